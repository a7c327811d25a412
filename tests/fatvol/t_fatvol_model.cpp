//
// Differential testing of the FAT module against a model, through vkfs.
//
// A case makes an image with mkfs.fat (FAT12, FAT16 or FAT32, one of
// several cluster sizes, one or two FATs, sometimes all but a few clusters
// marked bad so that the volume is nearly full), fills it with mtools (long
// names, a deep tree, files of several clusters), and then runs rounds of
// random operations through vkfs: creating, writing past the end,
// truncating down and up, replacing a file with put, making, removing and
// moving files and directories across directories, sync, and remounts (a
// round is one to three vkfs runs), sometimes with a small vnode cache
// (-v 4).  The model holds what every file and directory must be, given
// what each operation reported; each operation's result must be one the
// model allows.  Each file written is read back at once, and the free
// cluster count after each operation must have moved by what the operation
// took or gave back.  After each round every file and listing is read back
// through the same vkfs run, through a fresh read-only mount and through
// mtools, and must match the model; fsck.fat -n must find nothing; and the
// free count vkfs's df reports must equal fsck.fat's.
//
// The kernel's clock is seeded for each vkfs run (VKFS_CLOCK_SEED), so a
// case repeats from the run's seed and its number.
//
//   FATVOL_MODEL_SEED       the run's seed (default 1)
//   FATVOL_MODEL_SECONDS    how long to run (default 5); a round that has
//                           begun is finished
//   FATVOL_MODEL_CASE       run only this case of the seed (a finding names
//                           it)
//   FATVOL_MODEL_VERBOSE    1: print every vkfs script with its results
//   FATVOL_MODEL_KEEP       an absolute path: a directory where the case's
//                           images, before each vkfs run, and the scripts
//                           are kept
//   FATVOL_MODEL_KEEPGOING  1: after a finding, go on with the next case and
//                           fail at the end with every finding
//
// A bad value fails the run.  SIGTERM to the test case's process ends the
// run after the case in hand, with what was found so far.
//

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vup-c++.hpp>

#include "child.hpp"
#include "vkrnd.h"

namespace {

// ---- random numbers ----------------------------------------------------------

struct random_stream {
    uint32_t state;

    // A seed of 0 is turned into 1, so seeds 0 and 1 give the same stream; any other seed is used
    // as it is.
    explicit random_stream(uint32_t seed) : state(seed != 0 ? seed : 1) {}
    uint32_t next() { return vkt_rnd(&state); }
    // A bound of 0 returns 0 without drawing, so the stream does not move; any other bound takes
    // the draw modulo n. For example, below(3) gives 0, 1 or 2.
    uint32_t below(uint64_t n) { return n == 0 ? 0 : (uint32_t)(next() % n); }
    // Both one_in(0) and one_in(1) are always true, since below then yields 0; one_in(4) is true
    // for about a quarter of the draws.
    bool one_in(uint32_t n) { return below(n) == 0; }
};

// ---- findings -------------------------------------------------------------------

// What the model or an outside judge does not accept.
struct finding : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void
found(const std::string& what)
{
    // The test body catches this and reports where the case stood. It then prints the case's log
    // and either stops or, with FATVOL_MODEL_KEEPGOING, goes on with the next case.
    throw finding(what);
}

// A fault of the test's own making (a tool that cannot run, a script the
// driver does not understand): the test fails, but it is no finding.
[[noreturn]] void
broken(const std::string& what)
{
    // The message is flattened to a single line before it goes to VUP_FAIL, since tool output such
    // as mkfs.fat's standard error can span several lines.
    std::string w = what;
    std::replace(w.begin(), w.end(), '\n', ' ');
    VUP_FAIL("test setup: " + w);
}

// mtools could not fill a new image as the case wanted (it has limits of
// its own): the case is left out.
struct unfilled : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string
err_name(int e)
{
    if (e == 0)
        return "success";
    // 1000 lies above the range errno_of searches through strerror, so it cannot collide with a
    // real error number. The two functions map it to and from vkfs's balance text.
    if (e == 1000)
        return "kernel balance check failed";
    return std::strerror(e);
}

// The error number whose text vkfs printed; -1 for none.
int
errno_of(const std::string& text)
{
    if (text == "kernel balance check failed")
        return 1000;
    // Searches error numbers 1 to 255 for one whose strerror text matches exactly, and the first
    // match wins. run_session treats a result of -1 as a broken test, not a finding.
    for (int e = 1; e < 256; e++)
        if (text == std::strerror(e))
            return e;
    return -1;
}

// ---- programs -------------------------------------------------------------------

std::string
find_program(const std::string& name)
{
    const char* p = std::getenv("PATH");
    // The sbin directories are added after PATH because mkfs.fat and fsck.fat are looked up there
    // too. Without PATH, /usr/bin and /bin are searched first.
    std::string path = std::string(p != nullptr ? p : "/usr/bin:/bin") +
                       ":/usr/local/sbin:/usr/sbin:/sbin";
    std::istringstream dirs(path);
    std::string d;
    // Empty PATH entries are skipped rather than read as the current directory. The first
    // executable match wins, and an empty result makes the test body skip.
    while (std::getline(dirs, d, ':')) {
        if (d.empty())
            continue;
        const std::string f = d + "/" + name;
        if (::access(f.c_str(), X_OK) == 0)
            return f;
    }
    return "";
}

struct programs {
    std::string vkfs, kmod, mkfs, fsck, mcopy;
};

struct ran {
    // -1 until a child has been waited for. ok() holds only for a normal exit with status 0; a
    // signal or any other status is shown by how().
    int status = -1;
    std::string out, err;

    bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    std::string how() const
    {
        if (WIFEXITED(status))
            return "exit status " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status))
            return "signal " + std::to_string(WTERMSIG(status));
        return "wait status " + std::to_string(status);
    }
};

ran
run(const std::vector<std::string>& argv)
{
    child::invocation inv;
    inv.argv = argv;
    // Every tool runs with UTC time and with MTOOLS_SKIP_CHECK set, so mtools does not refuse
    // images over its own consistency checks.
    inv.setenv = {{"MTOOLS_SKIP_CHECK", "1"}, {"TZ", "UTC"}};
    inv.results = false;
    const child::outcome o = child::run(inv);
    ran r;
    r.status = o.status;
    r.out = o.out;
    r.err = o.err;
    return r;
}

void
write_file(const std::string& path, const std::string& data)
{
    try {
        child::write_file(path, data);
    } catch (const std::runtime_error& e) {
        broken(e.what());
    }
}

// Copies an image keeping its holes (images are mostly empty).
void
copy_sparse(const std::string& from, const std::string& to)
{
    // Both descriptors are checked together, so one failed open is enough to fail the test.
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0)
        broken("cannot copy " + from);
    static char buf[65536];
    // The end is taken first so that trailing holes can be restored by the ftruncate below, which
    // copies no bytes for them.
    off_t at = 0, data, hole, end = ::lseek(in, 0, SEEK_END);
    // SEEK_DATA fails past the last data, which ends the walk. For example, a 1 MiB image with
    // data only at 0-8 KiB and 512-516 KiB copies those two extents and is then extended to 1 MiB.
    while ((data = ::lseek(in, at, SEEK_DATA)) >= 0) {
        hole = ::lseek(in, data, SEEK_HOLE);
        for (at = data; at < hole;) {
            const ssize_t n = ::pread(in, buf, (size_t)std::min<off_t>(
                                          (off_t)sizeof(buf), hole - at), at);
            // A short or failed read or write fails the test rather than leaving a partial copy
            // unnoticed. A read is never longer than the 64 KiB buffer or the extent that is left.
            if (n <= 0 || ::pwrite(out, buf, (size_t)n, at) != n)
                broken("cannot copy " + from);
            at += n;
        }
    }
    if (::ftruncate(out, end) != 0)
        broken("cannot copy " + from);
    ::close(in);
    ::close(out);
}

// Removes a host tree that the test made, if it is there.
void
remove_tree(const std::string& path)
{
    struct stat st;
    // lstat first, so that cleanup runs only on a path that exists; a missing tree is not an
    // error.
    if (::lstat(path.c_str(), &st) == 0)
        vup::fs::cleanup(vup::fs::path(path));
}

// ---- names ----------------------------------------------------------------------

std::string
fold(const std::string& s)
{
    // ASCII only: the model's keys and every case-insensitive comparison in this file rely on this
    // fold.
    std::string r = s;
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return r;
}

std::string
upper(const std::string& s)
{
    std::string r = s;
    for (auto& c : r)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return r;
}

// A name that a short entry can hold alone, in either case: a tool may
// then show it in upper or in lower case.  (Blanks inside the base are
// kept in a short name.)
bool
plain_short(const std::string& n)
{
    // The name is split at its first dot, so a second dot lands in the extension and fails the
    // character check. For example, "v1.2" passes, while "a.b.c", "abc.", "Read.txt" (mixed case
    // in the base) and "x.longextension" fail.
    const size_t dot = n.find('.');
    const std::string base = n.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : n.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || base[0] == ' ' ||
        (dot != std::string::npos && ext.empty()))
        return false;
    // Pass 0 checks the base and pass 1 the extension. Each must be all upper or all lower case,
    // and a blank is allowed only in the base.
    for (int k = 0; k < 2; k++) {
        bool lo = false, up = false;
        for (char c : k == 0 ? base : ext) {
            if (c >= 'a' && c <= 'z')
                lo = true;
            else if (c >= 'A' && c <= 'Z')
                up = true;
            else if (!(c >= '0' && c <= '9') && !std::strchr("!#$%&'()-@^_`{}", c) &&
                     !(c == ' ' && k == 0))
                return false;
        }
        if (lo && up)
            return false;
    }
    return true;
}

// Whether a name shown by vkfs or mtools is the name the model holds.
bool
same_name(const std::string& model, const std::string& shown, bool loose_case)
{
    // A mixed-case long name must match exactly. For example, model "notes.txt" against shown
    // "NOTES.TXT" is accepted, but "Mixed Case" against "MIXED CASE" is not, unless the node took
    // its name by a rename onto another entry.
    return model == shown ||
           ((loose_case || plain_short(model)) && upper(model) == upper(shown));
}

// A short name with blanks inside its base (which the module writes
// without long-name slots where the name fits) reads in mtools only up to
// the first blank.
std::string
mtools_form(const std::string& name, bool loose_case = false)
{
    const size_t blank = name.find(' '), dot = name.find('.');
    // Only names held as short names are cut. For example, "a b.txt" becomes "a.txt", while "x & y
    // (2).dat", which is no plain short name, is returned unchanged.
    if (!(loose_case || plain_short(name)) || blank == std::string::npos)
        return name;
    return name.substr(0, blank) + (dot == std::string::npos ? "" : name.substr(dot));
}

// ---- the model ------------------------------------------------------------------

struct node {
    // Kept in the case it was created in; comparisons that allow another case go through
    // same_name.
    std::string name;   // as it was created
    bool dir = false;
    std::string data;   // a file's contents
    // Keyed by the folded name, so a lookup, a clash or a replacement is case-insensitive, as on
    // the volume. Each name appears at most once whatever its case.
    std::map<std::string, std::unique_ptr<node>> kids;  // by fold(name)
    // Renamed onto an entry of the same name in another case: the new
    // entry may take that entry's short name only, in upper case.
    bool loose_case = false;

    node* kid(const std::string& name) const
    {
        // Returns null when nothing by that name exists in any case.
        auto it = kids.find(fold(name));
        return it == kids.end() ? nullptr : it->second.get();
    }
    std::unique_ptr<node> clone() const
    {
        // A deep copy. round uses it to predict a run's results on a copy while m_root stays as
        // confirmed by replay.
        auto n = std::make_unique<node>();
        n->name = name;
        n->dir = dir;
        n->data = data;
        n->loose_case = loose_case;
        for (const auto& k : kids)
            n->kids[k.first] = k.second->clone();
        return n;
    }
};

std::string
join(const std::string& dir, const std::string& name)
{
    // Only the root needs no separator, so a file at the top level gets "/name" and not "//name".
    return dir == "/" ? "/" + name : dir + "/" + name;
}

std::vector<std::string>
components(const std::string& path)
{
    std::vector<std::string> v;
    size_t i = 0;
    while (i < path.size()) {
        // Runs of slashes are skipped, so "/a//b/" gives {"a", "b"} and "/" gives an empty list,
        // which resolve reads as the root.
        while (i < path.size() && path[i] == '/')
            i++;
        const size_t j = path.find('/', i);
        if (i < path.size())
            v.push_back(path.substr(i, j == std::string::npos ? std::string::npos : j - i));
        i = j == std::string::npos ? path.size() : j;
    }
    return v;
}

// A path looked up in the model.
struct lookup {
    int err = 0;              // ENOENT or ENOTDIR on the way
    node* parent = nullptr;   // the directory that holds the last name
    node* target = nullptr;   // what the last name names, if anything
    std::string leaf;
    bool root = false;
};

lookup
resolve(node* root, const std::string& path)
{
    lookup l;
    const auto comps = components(path);
    if (comps.empty()) {
        l.root = true;
        l.target = root;
        return l;
    }
    node* cur = root;
    // Only the names before the last must exist and be directories; the last may be missing, which
    // leaves target null with err 0. For example, with /f a file, "/f/x" gives ENOTDIR and no
    // parent.
    for (size_t i = 0; i + 1 < comps.size(); i++) {
        node* k = cur->kid(comps[i]);
        if (k == nullptr) {
            l.err = ENOENT;
            return l;
        }
        if (!k->dir) {
            l.err = ENOTDIR;
            return l;
        }
        cur = k;
    }
    l.parent = cur;
    l.leaf = comps.back();
    l.target = cur->kid(l.leaf);
    return l;
}

// Every directory and file path of the model, directories first from the
// root down.
void
walk(const node* n, const std::string& path, std::vector<std::string>& dirs,
     std::vector<std::string>& files)
{
    if (n->dir) {
        // Pre-order, so dirs[0] is always the path passed in. some_path relies on this to leave
        // the root out of its existing directories.
        dirs.push_back(path);
        for (const auto& k : n->kids)
            walk(k.second.get(), join(path, k.second->name), dirs, files);
    } else {
        files.push_back(path);
    }
}

uint64_t
total_data(const node* n)
{
    // Sums file contents over the whole subtree. generate compares this with its cap to steer
    // toward operations that free space.
    uint64_t t = n->data.size();
    for (const auto& k : n->kids)
        t += total_data(k.second.get());
    return t;
}

// ---- operations -----------------------------------------------------------------

enum class opk { touch, pwrite, truncate, put, mkdir, rmdir, rm, mv, sync };

struct op {
    opk kind;
    std::string a, b;       // paths
    uint64_t n = 0;         // pwrite's offset, truncate's length
    std::string data;       // pwrite's text, put's contents
    uint64_t bs = 0;        // put's block size
};

// What the model allows an operation to report.
struct expectation {
    // Several members mean that any of them is an acceptable report.
    std::set<int> errs;     // empty: success
    bool any_error = false; // the root as an operand: any failure will do
    bool success() const { return errs.empty() && !any_error; }
};

bool
is_under(const std::string& path, const std::string& dir)
{
    // A case-insensitive strict prefix that ends at a component boundary. "/a/b" is under "/a",
    // but "/ab" is not, and "/a" is not under itself.
    const std::string p = fold(path), d = fold(dir);
    return p.size() > d.size() && p.compare(0, d.size(), d) == 0 &&
           (d == "/" || p[d.size()] == '/');
}

bool
dir_nonempty(const node* n)
{
    return n != nullptr && n->dir && !n->kids.empty();
}

// A pure prediction from the model's current tree: it changes nothing. replay and add_op both call
// it before apply.
expectation
expect(node* root, const op& o)
{
    expectation x;
    const lookup a = resolve(root, o.a);
    switch (o.kind) {
    case opk::touch:
        // vkfs's touch makes a file only where there is nothing.
        if (a.err)
            x.errs = {a.err};
        break;
    case opk::pwrite:
    case opk::put:
        // pwrite and put create a missing file, so only a bad path or a directory is an error.
        if (a.root)
            x.errs = {EISDIR};
        else if (a.err)
            x.errs = {a.err};
        else if (a.target != nullptr && a.target->dir)
            x.errs = {EISDIR};
        break;
    case opk::truncate:
        if (a.root)
            x.errs = {EISDIR};
        else if (a.err)
            x.errs = {a.err};
        else if (a.target == nullptr)
            x.errs = {ENOENT};
        else if (a.target->dir)
            x.errs = {EISDIR};
        break;
    case opk::mkdir:
        if (a.root)
            x.any_error = true;
        else if (a.err)
            x.errs = {a.err};
        else if (a.target != nullptr)
            x.errs = {EEXIST};
        break;
    case opk::rmdir:
        if (a.root)
            x.any_error = true;
        else if (a.err)
            x.errs = {a.err};
        else if (a.target == nullptr)
            x.errs = {ENOENT};
        else if (!a.target->dir)
            x.errs = {ENOTDIR};
        else if (!a.target->kids.empty())
            x.errs = {ENOTEMPTY, EEXIST};
        // A non-empty directory may be refused with either error.
        break;
    case opk::rm:
        if (a.root)
            x.any_error = true;
        else if (a.err)
            x.errs = {a.err};
        else if (a.target == nullptr)
            x.errs = {ENOENT};
        else if (a.target->dir)
            x.errs = {EISDIR, EPERM};
        // Removing a directory with rm may be refused with either error.
        break;
    case opk::mv: {
        const lookup b = resolve(root, o.b);
        if (a.root || b.root) {
            x.any_error = true;
            break;
        }
        // Errors from both paths are gathered and any of them is accepted. Checks on the targets
        // come only when both paths resolve.
        if (a.err)
            x.errs.insert(a.err);
        else if (a.target == nullptr)
            x.errs.insert(ENOENT);
        if (b.err)
            x.errs.insert(b.err);
        if (!x.errs.empty())
            break;
        // Moving a directory into its own subtree.
        if (a.target->dir && is_under(o.b, o.a))
            x.errs.insert(EINVAL);
        // The destination exists and contains the source, so it is a non-empty ancestor of the
        // source.
        if (a.target->dir && b.target != nullptr && is_under(o.a, o.b))
            x.errs.insert(EINVAL);
        // Replacing an entry needs matching kinds, and a directory may only replace an empty one.
        // Moving an entry onto itself passes all these checks, and apply then does nothing.
        if (b.target != nullptr) {
            if (!a.target->dir && b.target->dir)
                x.errs.insert(EISDIR);
            if (a.target->dir && !b.target->dir)
                x.errs.insert(ENOTDIR);
            if (a.target->dir && dir_nonempty(b.target))
                x.errs.insert({ENOTEMPTY, EEXIST});
        }
        break;
    }
    case opk::sync:
        break;
    }
    return x;
}

void
resize(std::string& data, uint64_t len)
{
    // Growth is padded with NUL bytes, since that is what a file's unwritten gap or extended end
    // must read as.
    data.resize((size_t)len, '\0');
}

// Applies an operation that succeeded.
void
apply(node* root, const op& o)
{
    // Called only after expect predicted success, so a.parent is set wherever make or erase use
    // it.
    lookup a = resolve(root, o.a);
    auto make = [&](bool dir) {
        auto n = std::make_unique<node>();
        n->name = a.leaf;
        n->dir = dir;
        node* p = n.get();
        // Any entry of the same folded name is replaced; the new node is owned by its parent, and
        // the raw pointer is returned for use.
        a.parent->kids[fold(a.leaf)] = std::move(n);
        return p;
    };
    switch (o.kind) {
    case opk::touch:
        if (a.target == nullptr)
            make(false);
        break;
    case opk::pwrite: {
        node* f = a.target != nullptr ? a.target : make(false);
        // Writing past the end pads with zeros first. For example, data "abc" with offset 5 and
        // text "XY" becomes "abc\0\0XY", 7 bytes.
        if (f->data.size() < o.n + o.data.size())
            resize(f->data, o.n + o.data.size());
        f->data.replace((size_t)o.n, o.data.size(), o.data);
        break;
    }
    case opk::put: {
        node* f = a.target != nullptr ? a.target : make(false);
        // put replaces the whole contents, whatever their earlier size.
        f->data = o.data;
        break;
    }
    case opk::truncate:
        resize(a.target->data, o.n);
        break;
    case opk::mkdir:
        make(true);
        break;
    case opk::rmdir:
    case opk::rm:
        a.parent->kids.erase(fold(a.leaf));
        break;
    case opk::mv: {
        // A destination that differs only in case resolves to the same node, so the model keeps
        // the old spelling then.
        if (resolve(root, o.b).target == a.target)
            break;      // onto itself: nothing is done
        // The source is unlinked before the destination is resolved. This is safe because expect
        // refused a destination inside the moved directory. Assigning into b.parent then discards
        // any entry being replaced.
        auto moving = std::move(a.parent->kids[fold(a.leaf)]);
        a.parent->kids.erase(fold(a.leaf));
        const lookup b = resolve(root, o.b);
        moving->name = b.leaf;
        // Set only when an existing entry was replaced; this is the case same_name and mtools_form
        // then treat loosely.
        moving->loose_case = b.target != nullptr;
        b.parent->kids[fold(b.leaf)] = std::move(moving);
        break;
    }
    case opk::sync:
        break;
    }
}

// Whether the operation may need clusters (and so may fail with ENOSPC).
bool
allocates(const op& o)
{
    // rm, rmdir and sync only give space back. mv is included because the destination directory
    // may need another cluster for the new entry.
    return o.kind == opk::touch || o.kind == opk::pwrite || o.kind == opk::put ||
           o.kind == opk::truncate || o.kind == opk::mkdir || o.kind == opk::mv;
}

std::string
quote(const std::string& s)
{
    // No escaping: a path with a double quote would break the script line, and none of the
    // generated names holds one.
    return "\"" + s + "\"";
}

// ---- a vkfs run -----------------------------------------------------------------

enum class cmdk { op, get, df, ls };

struct cmd {
    cmdk kind;
    std::string line;       // the script line
    // Commands and operations are kept in separate lists because gets and dfs are interleaved with
    // the operations.
    size_t op = 0;          // cmdk::op: index into the run's operations
    std::string path;       // get, ls: the volume path
    // Bare file names relative to the run's directory, where vkfs runs.
    std::string host;       // get: the host file; put: the host file read
    // 0 until run_session reads a "vkfs: line N" error for this command, then the errno (or 1000).
    int err = 0;            // what vkfs reported
    std::vector<std::string> out;   // df, ls: the lines printed
};

struct session {
    std::vector<op> ops;
    std::vector<cmd> cmds;
    std::vector<std::string> console;   // other lines on standard error
    ran result;
    std::string flags;                  // the options, for the log
};

struct volume_info {
    unsigned fatbits = 0, bps = 0, spc = 0, nfats = 0, rootents = 0;
    // fat0 is the byte offset of the first FAT, fatbytes the size of one FAT, and data the byte
    // offset of cluster 2.
    uint64_t fat0 = 0, fatbytes = 0, data = 0;
    // maxcl is the highest cluster number, which is the cluster count plus 1. fsinfo is the FSInfo
    // sector number, or 0 when the boot sector has none (FAT12/16).
    uint32_t maxcl = 0, fsinfo = 0;
    uint32_t cs() const { return bps * spc; }
};

struct config {
    unsigned fat = 12, spc = 1, nfats = 2, rootents = 0;
    unsigned long kb = 0;
    bool nearfull = false;
    std::string describe() const
    {
        std::ostringstream s;
        s << "FAT" << fat << ", " << spc * 512 << "-byte clusters, " << nfats
          << (nfats == 1 ? " FAT" : " FATs");
        if (rootents != 0)
            s << ", " << rootents << " root entries";
        s << ", " << kb << " KiB" << (nearfull ? ", nearly full" : "");
        return s.str();
    }
};

struct stats {
    unsigned long cases = 0, rounds = 0, sessions = 0, ops = 0, failed = 0,
                  nospace = 0, findings = 0;
};

// One case: the image, the confirmed model m_root and every random choice. All choices come from
// m_rnd, so a case repeats from the seed and case number.
class tester {
    const programs& m_prog;
    const uint32_t m_seed, m_case;
    random_stream m_rnd;
    const bool m_verbose;
    const std::string m_keep;
    config m_cfg;
    volume_info m_vol;
    std::unique_ptr<node> m_root;
    std::string m_dir;      // the case's directory
    std::string m_img;
    std::ostringstream m_log;
    unsigned m_round = 0, m_session = 0;
    stats& m_stats;

public:
    tester(const programs& p, uint32_t seed, uint32_t n, bool verbose,
           const std::string& keep, stats& st)
        : m_prog(p), m_seed(seed), m_case(n), m_rnd(vkt_case_seed(seed, n)),
          m_verbose(verbose), m_keep(keep), m_stats(st)
    {
    }

    std::string where() const
    {
        std::ostringstream s;
        s << "seed " << m_seed << " case " << m_case << " (" << m_cfg.describe()
          << "), round " << m_round << ", vkfs run " << m_session;
        return s.str();
    }
    std::string log() const { return m_log.str(); }

    void setup(const std::string& dir);
    void round();
    void check_volume(const char* when);

private:
    uint32_t cs() const { return m_vol.cs(); }
    // Rounds up: with 512-byte clusters, 513 bytes take 2 clusters and 0 bytes take none.
    uint64_t clusters(uint64_t bytes) const { return (bytes + cs() - 1) / cs(); }
    // How many clusters a directory may grow by when it gets a new entry: 2 for clusters under
    // 1024 bytes, otherwise 1. It widens the lower bound of each free-count check that adds an
    // entry.
    unsigned slack() const { return cs() >= 1024 ? 1 : 2; }

    void make_image();
    void prefill();
    void read_layout();
    void fill_up();

    std::string new_name(const node* dir);
    std::string any_name(const node* dir);
    std::string some_path(node* root, bool want_dir, bool existing);
    uint64_t some_size();
    std::string text(uint64_t len);
    void add_op(session& s, node* pm, const op& o);
    void generate(session& s, node* pm, unsigned count);
    void readback(session& s, const node* root);
    void run_session(session& s, bool readonly, bool small_cache,
                     const std::string& opts);
    void replay(session& s);
    void check_readback(session& s, size_t from, const char* who);
    void check_listing(const node* dir, const std::string& path,
                       const std::vector<std::string>& lines, const char* who);
    void check_host_tree(const node* dir, const std::string& host,
                         const std::string& path);
    uint64_t df_free(const cmd& c, uint64_t* blocks = nullptr);
    std::string mount_options(const std::string& opts) const;
};

// A FAT12/16 volume whose root holds no long name is mounted with short
// names only, unless told otherwise; the model's names are long names, so
// such a volume is mounted with -o longnames.
std::string
tester::mount_options(const std::string& opts) const
{
    // FAT32 gets the options as they are. Otherwise a single long name at the root is enough to
    // leave them alone; for example, "sync" with only plain short names at the root becomes
    // "sync,longnames".
    if (m_vol.fatbits == 32)
        return opts;
    for (const auto& k : m_root->kids)
        if (!plain_short(k.second->name) && !k.second->loose_case)
            return opts;
    return opts.empty() ? "longnames" : opts + ",longnames";
}

std::string
describe_difference(const std::string& got, const std::string& want)
{
    std::ostringstream s;
    // Only the first run of differing bytes within the common length is named. For example, got
    // "abXYe" against "abcde" gives "bytes 2-3 of the first 5 differ (got 0x58, expected 0x63)".
    // Equal inputs give an empty string.
    if (got.size() != want.size())
        s << got.size() << " bytes, expected " << want.size();
    const size_t n = std::min(got.size(), want.size());
    for (size_t i = 0; i < n; i++)
        if (got[i] != want[i]) {
            size_t j = i;
            while (j < n && got[j] != want[j])
                j++;
            if (s.tellp() > 0)
                s << "; ";
            s << "bytes " << i << "-" << j - 1 << " of the first " << n
              << " differ (got 0x" << std::hex << (unsigned)(uint8_t)got[i]
              << ", expected 0x" << (unsigned)(uint8_t)want[i] << std::dec << ")";
            break;
        }
    return s.str();
}

// ---- the image -----------------------------------------------------------------

void
tester::make_image()
{
    // The draws come in a fixed order (type, FAT count, cluster size, root entries, clusters,
    // nearfull), so a case number always makes the same image.
    config& c = m_cfg;
    static const unsigned fats[] = {12, 16, 32};
    c.fat = fats[m_rnd.below(3)];
    c.nfats = 1 + m_rnd.below(2);
    unsigned long cl;
    unsigned entry_bits = c.fat;
    switch (c.fat) {
    case 12: {
        static const unsigned spcs[] = {1, 2, 4, 8};
        static const unsigned roots[] = {16, 64, 112, 224, 512};
        c.spc = spcs[m_rnd.below(4)];
        c.rootents = roots[m_rnd.below(5)];
        // The cluster count ranges are FAT12 200-3999, FAT16 4300-16299 and FAT32 66000-69999.
        // read_layout checks afterwards that mkfs.fat made the type asked for.
        cl = 200 + m_rnd.below(3800);
        break;
    }
    case 16: {
        static const unsigned spcs[] = {1, 2, 4, 8, 16};
        static const unsigned roots[] = {32, 224, 512, 1024};
        c.spc = spcs[m_rnd.below(5)];
        c.rootents = roots[m_rnd.below(4)];
        cl = 4300 + m_rnd.below(12000);
        break;
    }
    default: {
        static const unsigned spcs[] = {1, 2, 4, 8};
        c.spc = spcs[m_rnd.below(4)];
        c.rootents = 0;
        cl = 66000 + m_rnd.below(4000);
        entry_bits = 32;
        break;
    }
    }
    const unsigned long reserved = c.fat == 32 ? 32 : 1;
    // Worked example: FAT12 with 1 sector per cluster, 2 FATs, 224 root entries and cl 1000 gives
    // fatsec (1002*12/8+511)/512 = 3 and rootsec 14. That makes 1+6+14+1000+2 = 1023 sectors, so
    // kb is 512.
    const unsigned long fatsec = ((cl + 2) * entry_bits / 8 + 511) / 512;
    const unsigned long rootsec = c.rootents * 32 / 512;
    const unsigned long sectors =
        reserved + c.nfats * fatsec + rootsec + cl * c.spc + 2 * c.spc;
    c.kb = (sectors + 1) / 2;
    c.nearfull = m_rnd.one_in(3);

    // -C makes a new image file of the given KiB, and -F, -s and -f set the type, sectors per
    // cluster and FAT count. The volume id given with -i is fixed, so repeated cases make alike
    // images.
    std::vector<std::string> argv = {m_prog.mkfs, "-C", "-F", std::to_string(c.fat),
                                     "-s", std::to_string(c.spc), "-f",
                                     std::to_string(c.nfats), "-i", "1234abcd"};
    if (c.rootents != 0) {
        argv.push_back("-r");
        argv.push_back(std::to_string(c.rootents));
    }
    argv.push_back(m_img);
    argv.push_back(std::to_string(c.kb));
    const ran r = run(argv);
    if (!r.ok())
        broken("mkfs.fat (" + c.describe() + "): " + r.how() + ": " + r.err);
}

uint32_t
le(const std::string& d, size_t off, int bytes)
{
    uint32_t v = 0;
    // Little-endian: the bytes 0x34 0x12 read as 0x1234. bytes may be 1 to 4.
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | (uint8_t)d[off + (size_t)i];
    return v;
}

void
put_le(std::string& d, size_t off, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        d[off + (size_t)i] = (char)(v >> (8 * i));
}

void
tester::read_layout()
{
    const int fd = ::open(m_img.c_str(), O_RDONLY);
    std::string b(512, '\0');
    if (fd < 0 || ::pread(fd, &b[0], 512, 0) != 512)
        broken("cannot read " + m_img);
    ::close(fd);
    volume_info& v = m_vol;
    // Boot sector fields: bytes per sector at 11, sectors per cluster at 13, reserved sectors at
    // 14, FAT count at 16 and root entries at 17. The 16-bit total at 19 is used unless it is 0,
    // in which case the 32-bit total at 32 is used.
    v.bps = le(b, 11, 2);
    v.spc = (uint8_t)b[13];
    const uint32_t res = le(b, 14, 2);
    v.nfats = (uint8_t)b[16];
    v.rootents = le(b, 17, 2);
    uint32_t total = le(b, 19, 2);
    if (total == 0)
        total = le(b, 32, 4);
    uint32_t fatsz = le(b, 22, 2);
    // A 16-bit FAT size of 0 marks a FAT32 boot sector, whose 32-bit FAT size is at 36 and FSInfo
    // sector number at 48.
    if (fatsz == 0) {
        fatsz = le(b, 36, 4);
        v.fsinfo = le(b, 48, 2);
    }
    v.fat0 = (uint64_t)res * v.bps;
    v.fatbytes = (uint64_t)fatsz * v.bps;
    const uint64_t rootsec = ((uint64_t)v.rootents * 32 + v.bps - 1) / v.bps;
    const uint64_t datasec = res + (uint64_t)v.nfats * fatsz + rootsec;
    v.data = datasec * v.bps;
    // Clusters are numbered from 2, so the highest number is the count plus 1. For the 1023-sector
    // example, data starts at sector 21 and maxcl is 1003.
    v.maxcl = (uint32_t)((total - datasec) / v.spc + 1);
    // The type is told by the root entry count (0 only on FAT32) and the 4085 bound. The bound is
    // held against maxcl here, not against the count.
    v.fatbits = v.rootents == 0 ? 32 : v.maxcl < 4085 ? 12 : 16;
    if (v.fatbits != m_cfg.fat)
        broken("mkfs.fat made FAT" + std::to_string(v.fatbits) + " for " +
               m_cfg.describe());
}

uint32_t
fat_get(const volume_info& v, const std::string& fat, uint32_t cn)
{
    if (v.fatbits == 12) {
        // FAT12 packs two entries into 3 bytes at offset cn*3/2: an even cluster takes the low 12
        // bits of the 16-bit word there, an odd one the high 12. For example, cluster 3 reads
        // bytes 4 and 5, shifted right by 4.
        const uint32_t w = le(fat, cn * 3 / 2, 2);
        return cn & 1 ? w >> 4 : w & 0xfff;
    }
    if (v.fatbits == 16)
        return le(fat, cn * 2, 2);
    // The top 4 bits of a FAT32 entry are not part of the cluster value and are masked off.
    return le(fat, cn * 4, 4) & 0x0fffffff;
}

void
fat_set(const volume_info& v, std::string& fat, uint32_t cn, uint32_t val)
{
    if (v.fatbits == 12) {
        uint32_t w = le(fat, cn * 3 / 2, 2);
        // Keeps the neighbouring entry's nibble in the shared byte: the low 4 bits for an odd
        // cluster, the high 4 for an even one.
        w = cn & 1 ? (w & 0x000f) | val << 4 : (w & 0xf000) | val;
        put_le(fat, cn * 3 / 2, w, 2);
    } else if (v.fatbits == 16) {
        put_le(fat, cn * 2, val, 2);
    } else {
        // The top 4 bits already in the entry are kept.
        put_le(fat, cn * 4, (le(fat, cn * 4, 4) & 0xf0000000) | val, 4);
    }
}

// Marks all but a few free clusters bad, in runs, so that the volume is
// nearly full and its free space is scattered.
void
tester::fill_up()
{
    const volume_info& v = m_vol;
    const int fd = ::open(m_img.c_str(), O_RDWR);
    std::string fat(v.fatbytes, '\0');
    if (fd < 0 || ::pread(fd, &fat[0], fat.size(), (off_t)v.fat0) != (ssize_t)fat.size())
        broken("cannot read the FAT of " + m_img);
    std::vector<uint32_t> freecl;
    // Collected after prefill, so the clusters mcopy used stay as they are and only free ones are
    // marked bad.
    for (uint32_t c = 2; c <= v.maxcl; c++)
        if (fat_get(v, fat, c) == 0)
            freecl.push_back(c);
    // Between 1 and 24 (half the time) or 1 and 150 clusters stay free, never more than the free
    // count.
    uint64_t keep_n =
        1 + m_rnd.below(std::min<uint64_t>(freecl.size(), m_rnd.one_in(2) ? 24 : 150));
    std::vector<bool> keep(freecl.size(), false);
    uint64_t kept = 0;
    while (kept < keep_n) {
        size_t i = m_rnd.below(freecl.size());
        // Each draw keeps a run of 1 to 6 neighbouring entries of the free list. These are
        // consecutive free clusters, not necessarily adjacent ones. Already kept entries do not
        // count twice.
        for (uint32_t l = 1 + m_rnd.below(6); l > 0 && i < freecl.size() && kept < keep_n;
             l--, i++)
            if (!keep[i]) {
                keep[i] = true;
                kept++;
            }
    }
    // The bad-cluster marker for each FAT width.
    const uint32_t bad = v.fatbits == 12 ? 0xff7 : v.fatbits == 16 ? 0xfff7 : 0x0ffffff7;
    uint32_t first_free = 0;
    for (size_t i = 0; i < freecl.size(); i++) {
        if (!keep[i])
            fat_set(v, fat, freecl[i], bad);
        else if (first_free == 0)
            first_free = freecl[i];
    }
    // The same FAT is written to every copy, so the copies stay identical.
    for (unsigned i = 0; i < v.nfats; i++)
        if (::pwrite(fd, fat.data(), fat.size(), (off_t)(v.fat0 + i * v.fatbytes)) !=
            (ssize_t)fat.size())
            broken("cannot write the FAT of " + m_img);
    if (v.fsinfo != 0) {
        // The free count and the next-free hint of the FSInfo sector.
        std::string s(8, '\0');
        // At byte 488 of the FSInfo sector, the kept count becomes the free count, and the first
        // kept cluster the hint. Without this the free count there would still count the clusters
        // now marked bad.
        put_le(s, 0, (uint32_t)kept, 4);
        put_le(s, 4, first_free, 4);
        if (::pwrite(fd, s.data(), 8, (off_t)v.fsinfo * v.bps + 488) != 8)
            broken("cannot write the FSInfo sector of " + m_img);
    }
    ::close(fd);
}

// ---- random names, sizes and texts -------------------------------------------------

std::string
tester::any_name(const node* dir)
{
    static const char* const words[] = {
        "data", "Notes", "REPORT", "a", "x", "Mixed Case", "long file name",
        "archive", "UPPER", "lower", "Dir", "sub", "deeper level", "photo",
        "z9", "file", "Read Me", "v1.2", "tmp", "Q",
    };
    static const char* const exts[] = {
        "", "", "", ".TXT", ".txt", ".c", ".Dat", ".jpeg", ".html", ".BIN",
        ".longextension", ".tar.gz",
    };
    static const char* const odd[] = {
        "a+b,c;d=e[1].txt", "x & y (2).dat", "#hash$", "pct%20", "it's",
        "na@me", "b{r}ace", "caret^", "dash-under_score", "back`tick",
        "many.dots.in.a.name", "inner  blanks  x", "!bang",
        " lead", "  two.txt", " .x", "end .txt", " a b",
    };
    std::string n;
    // Draws 0 to 4 pick a special shape. Draw 5 copies an existing name when there is one. Draws 6
    // to 9, and 5 in an empty directory, join a word, an optional number and an extension.
    switch (m_rnd.below(10)) {
    case 0: {   // short, upper case
        const unsigned len = 1 + m_rnd.below(8);
        for (unsigned i = 0; i < len; i++)
            n += "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"[m_rnd.below(37)];
        if (m_rnd.one_in(2)) {
            n += '.';
            for (unsigned i = 1 + m_rnd.below(3); i > 0; i--)
                n += "ABCDEFGHXYZ019"[m_rnd.below(14)];
        }
        break;
    }
    case 1: {   // short, lower case
        const unsigned len = 1 + m_rnd.below(8);
        for (unsigned i = 0; i < len; i++)
            n += "abcdefghijklmnopqrstuvwxyz0123456789"[m_rnd.below(36)];
        if (m_rnd.one_in(2))
            n += std::string(".") + "txtdatcbin"[m_rnd.below(8)] + "tx"[m_rnd.below(2)];
        break;
    }
    case 2:     // many names that differ late: short-name generation numbers
        n = "Similar name " + std::to_string(1 + m_rnd.below(40)) + ".txt";
        break;
    case 3: {   // long
        // 30 to 229 characters of words and blanks. Trailing blanks and dots are cut, so the name
        // ends in neither.
        const unsigned len = 30 + m_rnd.below(200);
        while (n.size() < len) {
            n += words[m_rnd.below(sizeof(words) / sizeof(words[0]))];
            n += ' ';
        }
        n.resize(len);
        while (n.back() == ' ' || n.back() == '.')
            n.pop_back();
        break;
    }
    case 4:
        n = odd[m_rnd.below(sizeof(odd) / sizeof(odd[0]))];
        break;
    case 5:     // a name of the directory in another case
        if (!dir->kids.empty()) {
            auto it = dir->kids.begin();
            std::advance(it, m_rnd.below(dir->kids.size()));
            n = it->second->name;
            // Each letter's case is flipped with even odds, so the result usually names the same
            // entry in another case. This drives the case-insensitive replacement and clash paths.
            for (auto& c : n)
                if (m_rnd.one_in(2))
                    c = (char)(std::islower((unsigned char)c) ? std::toupper((unsigned char)c)
                                                              : std::tolower((unsigned char)c));
            break;
        }
        [[fallthrough]];
    default:
        n = words[m_rnd.below(sizeof(words) / sizeof(words[0]))];
        if (m_rnd.one_in(2))
            n += " " + std::to_string(m_rnd.below(100));
        n += exts[m_rnd.below(sizeof(exts) / sizeof(exts[0]))];
        break;
    }
    return n;
}

// A name for dir: any_name's, but none that mtools would show like the
// name of another entry there (it could not copy both out).
std::string
tester::new_name(const node* dir)
{
    for (;;) {
        const std::string n = any_name(dir);
        const std::string form = fold(mtools_form(n));
        bool clash = false;
        // Only another entry (a different fold) counts as a clash. For example, with "a b.txt" in
        // the directory, "a.txt" is drawn again, since mcopy would show both as "a.txt".
        for (const auto& k : dir->kids)
            clash = clash || (k.first != fold(n) &&
                              fold(mtools_form(k.second->name, true)) == fold(mtools_form(n, true)));
        if (!clash)
            return n;
    }
}

uint64_t
tester::some_size()
{
    const uint64_t c = cs();
    uint64_t s;
    // Sizes gather around cluster boundaries: 0, within one cluster, whole clusters, one past or
    // one short, and up to 40 clusters. All are capped at 300000 bytes.
    switch (m_rnd.below(9)) {
    case 0:
        s = 0;
        break;
    case 1:
        s = 1 + m_rnd.below(c);
        break;
    case 2:
        s = c * (1 + m_rnd.below(4));
        break;
    case 3:
        s = c * (1 + m_rnd.below(4)) + 1;
        break;
    case 4:
        s = c * (1 + m_rnd.below(4)) - 1;
        break;
    case 5:
        s = m_rnd.below(4 * c);
        break;
    case 6:
        s = m_rnd.below(40 * c);
        break;
    default:
        s = m_rnd.below(3000);
        break;
    }
    return std::min<uint64_t>(s, 300000);
}

std::string
tester::text(uint64_t len)
{
    static const char alnum[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string t;
    // Letters and digits only, so pwrite's text needs no escaping in its quoted script argument.
    for (uint64_t i = 0; i < len; i++)
        t += alnum[m_rnd.below(62)];
    return t;
}

std::string
random_bytes(random_stream& r, uint64_t len)
{
    std::string d((size_t)len, '\0');
    // One draw gives 4 bytes, lowest first, and a final partial word still takes a whole draw. A
    // length of 10 therefore uses 3 draws.
    for (size_t i = 0; i < d.size(); i += 4) {
        const uint32_t v = r.next();
        for (size_t k = 0; k < 4 && i + k < d.size(); k++)
            d[i + k] = (char)(v >> (8 * k));
    }
    return d;
}

// A path: an existing file or directory, or a new name in an existing
// directory; now and then one through something that is not there.
std::string
tester::some_path(node* root, bool want_dir, bool existing)
{
    std::vector<std::string> dirs, files;
    walk(root, "/", dirs, files);
    if (existing) {
        const auto& pool = want_dir ? dirs : files;
        // The root is never picked as an existing directory. If there is none besides it, or no
        // file, a new path is made below.
        if (want_dir && pool.size() > 1)
            return pool[1 + m_rnd.below(pool.size() - 1)];
        if (!want_dir && !pool.empty())
            return pool[m_rnd.below(pool.size())];
    }
    // Paths through a missing directory (1 in 40) or through a file (1 in 60) lead to ENOENT and
    // ENOTDIR.
    if (m_rnd.one_in(40))
        return "/no such dir/" + new_name(root);
    if (m_rnd.one_in(60) && !files.empty())
        return files[m_rnd.below(files.size())] + "/x";
    const std::string d = dirs[m_rnd.below(dirs.size())];
    const node* dn = resolve(root, d).target;
    std::string n = new_name(dn);
    // A long path is given a short name of "S" and a number instead, which keeps paths bounded as
    // directories nest.
    if (d.size() + n.size() > 900)
        n = "S" + std::to_string(m_rnd.below(1000));
    return join(d, n);
}

// ---- scripts ---------------------------------------------------------------------

void
tester::add_op(session& s, node* pm, const op& o)
{
    const size_t i = s.ops.size();
    s.ops.push_back(o);
    cmd c;
    c.kind = cmdk::op;
    c.op = i;
    switch (o.kind) {
    case opk::touch:
        c.line = "touch " + quote(o.a);
        break;
    case opk::pwrite:
        c.line = "pwrite " + quote(o.a) + " " + std::to_string(o.n) + " " + quote(o.data);
        break;
    case opk::truncate:
        c.line = "truncate " + quote(o.a) + " " + std::to_string(o.n);
        break;
    case opk::put:
        // Named after the put's own 1-based script line, so each put's host file is distinct;
        // run_session writes it before vkfs runs.
        c.host = "p" + std::to_string(s.cmds.size() + 1);
        c.line = "put -b " + std::to_string(o.bs) + " " + c.host + " " + quote(o.a);
        break;
    case opk::mkdir:
        c.line = "mkdir " + quote(o.a);
        break;
    case opk::rmdir:
        c.line = "rmdir " + quote(o.a);
        break;
    case opk::rm:
        c.line = "rm " + quote(o.a);
        break;
    case opk::mv:
        c.line = "mv " + quote(o.a) + " " + quote(o.b);
        break;
    case opk::sync:
        c.line = "sync";
        break;
    }
    s.cmds.push_back(c);
    // A file written is read back at once.
    if (o.kind == opk::touch || o.kind == opk::pwrite || o.kind == opk::put ||
        o.kind == opk::truncate) {
        cmd g;
        g.kind = cmdk::get;
        g.path = o.a;
        g.host = "g" + std::to_string(s.cmds.size() + 1);
        g.line = "get " + quote(o.a) + " " + g.host;
        s.cmds.push_back(g);
    }
    // A df follows every operation but sync, so replay can hold each operation's free-count move
    // against the model.
    if (o.kind != opk::sync) {
        cmd d;
        d.kind = cmdk::df;
        d.line = "df";
        s.cmds.push_back(d);
    }
    // pm moves only on a predicted success; a predicted error leaves it unchanged, as vkfs should.
    if (expect(pm, o).success())
        apply(pm, o);
}

// Appends count random operations, chosen on what the model pm predicts
// (which assumes that each succeeds as far as the model can tell).
void
tester::generate(session& s, node* pm, unsigned count)
{
    // Half of the volume's bytes, at most 3000000. Above it, four in ten of the choices are moved
    // elsewhere, so that the files do not fill the volume.
    const uint64_t cap = std::min<uint64_t>((uint64_t)cs() * m_vol.maxcl / 2, 3000000);
    for (unsigned k = 0; k < count; k++) {
        op o;
        const bool heavy = total_data(pm) > cap;
        unsigned pickop = m_rnd.below(100);
        if (heavy && pickop < 40)
            pickop = m_rnd.one_in(2) ? 60 : 92;     // truncate, rm
        // Weights out of 100: touch 4, pwrite 16, truncate 20, put 12, mkdir 8, rmdir 5, rm 7 plus
        // 10, mv 14 and sync 4.
        if (pickop < 4) {
            o.kind = opk::touch;
            o.a = some_path(pm, false, m_rnd.one_in(4));
        } else if (pickop < 20) {
            o.kind = opk::pwrite;
            o.a = some_path(pm, false, !m_rnd.one_in(4));
            const node* f = resolve(pm, o.a).target;
            const uint64_t size = f != nullptr ? f->data.size() : 0;
            // Offsets at the end, a little past it (a gap inside a cluster), at a cluster boundary
            // beyond the last cluster, inside the file, or further out. For example, with 700
            // bytes and 512-byte clusters, case 2 gives 1024, 1536, 2048 or 2560.
            switch (m_rnd.below(6)) {
            case 0:
                o.n = size;
                break;
            case 1:
                o.n = size + 1 + m_rnd.below(cs());
                break;
            case 2:
                o.n = clusters(size) * cs() + cs() * m_rnd.below(4);
                break;
            case 3:
                o.n = m_rnd.below(size + 1);
                break;
            default:
                o.n = size + some_size();
                break;
            }
            o.n = std::min<uint64_t>(o.n, 400000);
            // 1 to 3000 characters one time in three, otherwise 1 to 40.
            o.data = text(1 + (m_rnd.one_in(3) ? m_rnd.below(3000) : m_rnd.below(40)));
        } else if (pickop < 40) {
            o.kind = opk::truncate;
            o.a = some_path(pm, false, !m_rnd.one_in(20));
            const node* f = resolve(pm, o.a).target;
            const uint64_t size = f != nullptr ? f->data.size() : 0;
            const bool shrink_then_grow = pickop >= 34 && size > 0;
            // A cut is to a random length, or to a whole number of clusters (one time in three);
            // otherwise the file grows by some_size.
            if (m_rnd.one_in(2) || shrink_then_grow)
                o.n = m_rnd.one_in(3) ? clusters(m_rnd.below(size + 1)) * cs() / 2 * 2
                                      : m_rnd.below(size + 1);
            else
                o.n = size + some_size();
            o.n = std::min<uint64_t>(o.n, 400000);
            // For picks 34 to 39 on a non-empty file, a truncate down is emitted first, then one
            // to a length above it. For example, 3000 bytes cut to 1024 then grown to 1025 or
            // more.
            if (shrink_then_grow) {
                // The same file cut down and grown again at once.
                add_op(s, pm, o);
                o.n = o.n + 1 + some_size();
            }
        } else if (pickop < 52) {
            o.kind = opk::put;
            o.a = some_path(pm, false, m_rnd.one_in(2));
            // Up to 1.2 MB when quadrupled. The block sizes include ones that are not a power of
            // two and ones larger than some clusters.
            o.data = random_bytes(m_rnd, some_size() * (m_rnd.one_in(4) ? 4 : 1));
            static const uint64_t sizes[] = {512, 1000, 4096, 65536, 100000};
            o.bs = sizes[m_rnd.below(5)];
        } else if (pickop < 60) {
            o.kind = opk::mkdir;
            // One time in ten an existing directory is given, which should give EEXIST.
            o.a = m_rnd.one_in(10) ? some_path(pm, true, true) : some_path(pm, true, false);
        } else if (pickop < 65) {
            o.kind = opk::rmdir;
            // One time in eight a file is given, which should give ENOTDIR, and rarely the root,
            // which may fail in any way.
            o.a = m_rnd.one_in(8) ? some_path(pm, false, true) : some_path(pm, true, true);
            if (m_rnd.one_in(60))
                o.a = "/";
        } else if (pickop < 72) {
            o.kind = opk::rm;
            // Directories (1 in 8) and paths that do not exist (1 in 10) test rm's refusals.
            o.a = m_rnd.one_in(8) ? some_path(pm, true, true) : some_path(pm, false, true);
            if (m_rnd.one_in(10))
                o.a = some_path(pm, false, false);
        } else if (pickop < 86) {
            o.kind = opk::mv;
            // Picks 80 to 85 move a directory, 72 to 79 a file.
            const bool dir = pickop >= 80;
            o.a = some_path(pm, dir, true);
            switch (m_rnd.below(6)) {
            case 0:     // onto something that is there
                o.b = some_path(pm, m_rnd.one_in(3) ? !dir : dir, true);
                break;
            case 1:     // into itself, or below
                // A name made for the root is joined under the source. For a directory this is a
                // move into itself, and for a file a path through a file.
                o.b = join(o.a, new_name(pm));
                break;
            default:
                o.b = some_path(pm, dir, false);
                break;
            }
            if (m_rnd.one_in(80))
                o.b = "/";
            const lookup la = resolve(pm, o.a), lb = resolve(pm, o.b);
            // Skipped without an operation, so a run may have fewer than count operations.
            if (la.target != nullptr && la.target == lb.target)
                continue;   // a rename onto itself
        } else if (pickop < 90) {
            o.kind = opk::sync;
        } else {
            o.kind = opk::rm;
            o.a = some_path(pm, false, true);
        }
        add_op(s, pm, o);
    }
}

// Reads everything back: df, and for each directory a df (which parts the
// listings) and its listing, then every file.
void
tester::readback(session& s, const node* root)
{
    std::vector<std::string> dirs, files;
    walk(root, "/", dirs, files);
    // The df lines also split the output: run_session takes ls lines only up to the next non-ls
    // line.
    cmd d;
    d.kind = cmdk::df;
    d.line = "df";
    for (const auto& p : dirs) {
        s.cmds.push_back(d);
        cmd l;
        l.kind = cmdk::ls;
        l.path = p;
        l.line = "ls -l " + quote(p);
        s.cmds.push_back(l);
    }
    s.cmds.push_back(d);
    for (const auto& p : files) {
        cmd g;
        g.kind = cmdk::get;
        g.path = p;
        g.host = "g" + std::to_string(s.cmds.size() + 1);
        g.line = "get " + quote(p) + " " + g.host;
        s.cmds.push_back(g);
    }
}

void
tester::run_session(session& s, bool readonly, bool small_cache, const std::string& opts)
{
    m_session++;
    m_stats.sessions++;
    const std::string sdir = m_dir + "/s" + std::to_string(m_round) + "." +
                             std::to_string(m_session);
    ::mkdir(sdir.c_str(), 0755);
    std::string script;
    // Host files for put are written before vkfs starts, under the names add_op gave them.
    for (const auto& c : s.cmds) {
        script += c.line + "\n";
        if (c.kind == cmdk::op && s.ops[c.op].kind == opk::put)
            write_file(sdir + "/" + c.host, s.ops[c.op].data);
    }
    std::vector<std::string> argv = {m_prog.vkfs, "-k"};
    if (readonly)
        argv.push_back("-r");
    if (small_cache) {
        argv.push_back("-v");
        argv.push_back("4");
    }
    if (!opts.empty()) {
        argv.push_back("-o");
        argv.push_back(opts);
    }
    argv.push_back(m_img);
    // The options without the program and the image, for the log line; the image appears there as
    // IMAGE.
    for (size_t i = 1; i + 1 < argv.size(); i++)
        s.flags += argv[i] + " ";
    // Drawn from the case's stream, so a repeated case seeds the clock of each run with the same
    // value.
    const std::string clock = std::to_string(m_rnd.next());
    s.flags = "VKFS_CLOCK_SEED=" + clock + " vkfs " + s.flags + "IMAGE";
    if (!m_keep.empty()) {
        // With FATVOL_MODEL_KEEP, the image as it was before this run is kept, with the script, so
        // a finding can be replayed.
        copy_sparse(m_img, sdir + "/image.before");
        write_file(sdir + "/script", script);
    }

    // vkfs runs in the session's directory, where put and get find their
    // host files.
    child::invocation inv;
    inv.argv = argv;
    inv.input = script;
    inv.chdir = sdir;
    inv.setenv = {{"VKFS_MODULE", m_prog.kmod}, {"VKFS_CLOCK_SEED", clock},
                  {"VKFS_CONSOLE", "1"}, {"TZ", "UTC"}};
    inv.results = false;
    const child::outcome o = child::run(inv);
    s.result.status = o.status;
    s.result.out = o.out;
    s.result.err = o.err;

    // Standard error: "vkfs: line N: ...: TEXT" for a failed command.
    std::istringstream err(o.err);
    std::string line;
    while (std::getline(err, line)) {
        unsigned long n = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "vkfs: line %lu: %n", &n, &used) == 1 && used > 0 &&
            n >= 1 && n <= s.cmds.size()) {
            const size_t colon = line.rfind(": ");
            const int e = errno_of(line.substr(colon + 2));
            // An unknown error text means the driver cannot judge the run, so it fails the test.
            if (e < 0)
                broken("vkfs said \"" + line + "\" to \"" + s.cmds[n - 1].line + "\"");
            s.cmds[n - 1].err = e;
        } else {
            // Other lines are kept as console output; lines naming a line outside the script also
            // end up there.
            s.console.push_back(line);
        }
    }
    // Standard output, in the order of the commands that print.
    std::istringstream out(o.out);
    std::vector<std::string> lines;
    while (std::getline(out, line))
        lines.push_back(line);
    size_t at = 0;
    // A failed command prints nothing. A df takes one line that begins "bsize=". An ls takes lines
    // of a type character (d, - or ?) and a blank, up to the next line of another shape.
    for (auto& c : s.cmds) {
        if (c.err != 0)
            continue;
        if (c.kind == cmdk::df && at < lines.size() && lines[at].compare(0, 6, "bsize=") == 0)
            c.out.push_back(lines[at++]);
        else if (c.kind == cmdk::ls)
            while (at < lines.size() && lines[at].size() > 2 && lines[at][1] == ' ' &&
                   std::strchr("d-?", lines[at][0]) != nullptr)
                c.out.push_back(lines[at++]);
    }
    // The host file is read only for a get that succeeded; check code indexes out[0] only then.
    for (auto& c : s.cmds)
        if (c.kind == cmdk::get && c.err == 0)
            c.out.push_back(child::read_file(sdir + "/" + c.host));

    std::ostringstream l;
    l << "-- round " << m_round << ", vkfs run " << m_session << ": " << s.flags
      << " (" << (WIFEXITED(o.status) ? "exit status " + std::to_string(WEXITSTATUS(o.status))
                                      : "killed by signal " + std::to_string(WTERMSIG(o.status)))
      << ")\n";
    for (size_t i = 0; i < s.cmds.size(); i++) {
        const cmd& c = s.cmds[i];
        std::string text = c.line;
        if (text.size() > 150)
            text = text.substr(0, 120) + "...\" (" + std::to_string(c.line.size()) + " chars)";
        l << "  " << i + 1 << ": " << text;
        if (c.kind == cmdk::op && s.ops[c.op].kind == opk::put)
            l << "  [" << s.ops[c.op].data.size() << " bytes]";
        if (c.err != 0)
            l << "  -> " << err_name(c.err);
        else if (c.kind == cmdk::df && !c.out.empty())
            l << "  -> " << c.out[0];
        else if (c.kind == cmdk::get && !c.out.empty())
            l << "  -> " << c.out[0].size() << " bytes";
        l << "\n";
    }
    for (const auto& c : s.console)
        l << "  stderr: " << c << "\n";
    m_log << l.str();
    if (m_verbose)
        std::cout << l.str() << std::flush;

    // An exit status of 0 or 1 passes; a higher status or a signal is a finding.
    if (!WIFEXITED(o.status) || WEXITSTATUS(o.status) > 1)
        found("vkfs ended with " + s.result.how() +
              (s.console.empty() ? "" : ": " + s.console.back()));
    // Unmatched vkfs lines, and any mention of balance or panic on the console, are findings even
    // when the commands succeeded.
    for (const auto& c : s.console)
        if (c.compare(0, 6, "vkfs: ") == 0 || c.find("balance") != std::string::npos ||
            c.find("panic") != std::string::npos)
            found("vkfs: " + c);
    for (const auto& c : s.cmds)
        if (c.err == 1000)
            found("\"" + c.line + "\": kernel balance check failed");
    for (auto& c : s.cmds) {
        if (c.kind == cmdk::op && c.err != 0)
            m_stats.failed++;
        if (c.kind == cmdk::op && c.err == ENOSPC)
            m_stats.nospace++;
    }
    m_stats.ops += s.ops.size();
    if (m_keep.empty())
        remove_tree(sdir);
}

uint64_t
tester::df_free(const cmd& c, uint64_t* blocks)
{
    unsigned long long bsize, b, f;
    // A df that printed nothing it can parse is a finding. The block size must equal the cluster
    // size for free counts to be in clusters.
    if (c.out.empty() ||
        std::sscanf(c.out[0].c_str(), "bsize=%llu blocks=%llu bfree=%llu", &bsize, &b, &f) != 3)
        found("df printed \"" + (c.out.empty() ? std::string() : c.out[0]) + "\"");
    if (bsize != cs())
        found("df's block size is " + std::to_string(bsize) + ", the cluster " +
              std::to_string(cs()));
    if (blocks != nullptr)
        *blocks = b;
    return f;
}

// Walks a run's operations with what vkfs reported, holding each result
// against the model and moving the model along.
void
tester::replay(session& s)
{
    // Commands are walked in script order. An operation sets the pending record p, the get of its
    // path judges a failed write, and the next df judges the free-count move. free_now is the last
    // df's free count, or none after a failed df.
    const uint64_t none = UINT64_MAX;
    uint64_t free_now = none;
    // The last operation, for the get and the df that follow it.
    struct pending {
        const cmd* c = nullptr;
        op o;
        bool existed = false, enospc = false, resolved = false;
        uint64_t old_size = 0, new_size = 0;
        bool absent_after = false;
        // The allowed range of the change from the previous df's free count to the next. open_hi
        // drops the upper bound.
        int64_t lo = 0, hi = 0;     // the free count's move
        bool open_hi = false;
        bool fixed_root = false;    // the new entry's directory cannot grow
    } p;

    auto line_of = [&](const cmd& c) {
        return "line " + std::to_string(&c - &s.cmds[0] + 1) + " \"" +
               (c.line.size() > 100 ? c.line.substr(0, 100) + "...\"" : c.line + "\"");
    };
    auto fixed_root_parent = [&](const lookup& l) {
        // On FAT12/16 the root directory has a fixed size. An ENOSPC there is fair whatever the
        // free count.
        return m_vol.fatbits != 32 && l.parent == m_root.get();
    };

    for (auto& c : s.cmds) {
        if (c.kind == cmdk::op) {
            const op& o = s.ops[c.op];
            p = pending();
            p.c = &c;
            p.o = o;
            const lookup a = resolve(m_root.get(), o.a);
            const expectation x = expect(m_root.get(), o);
            p.existed = a.target != nullptr;
            p.old_size = a.target != nullptr ? a.target->data.size() : 0;
            p.fixed_root = fixed_root_parent(a);
            // A move adds its entry at the destination, so the destination's parent counts.
            if (o.kind == opk::mv)
                p.fixed_root = fixed_root_parent(resolve(m_root.get(), o.b));
            // What the free count may do if the operation succeeds.
            const int64_t sl = slack();
            switch (o.kind) {
            case opk::touch:
            case opk::pwrite:
            case opk::put:
            case opk::truncate: {
                uint64_t ns = p.old_size;
                if (o.kind == opk::pwrite)
                    ns = std::max<uint64_t>(ns, o.n + o.data.size());
                else if (o.kind == opk::put)
                    ns = o.data.size();
                else if (o.kind == opk::truncate)
                    ns = o.n;
                p.new_size = ns;
                // The change is the clusters given back minus the clusters taken. For example,
                // with 512-byte clusters, a 700-byte file truncated to 100 frees 1 cluster, so lo
                // = hi = 1. A new file also lets the directory grow by up to slack.
                p.lo = p.hi = (int64_t)clusters(p.old_size) - (int64_t)clusters(ns);
                if (!p.existed)
                    p.lo -= sl;
                break;
            }
            case opk::mkdir:
                // The new directory's first cluster, and up to slack more for its parent.
                p.lo = -1 - sl;
                p.hi = -1;
                break;
            case opk::rmdir:
                // At least the directory's own cluster; a directory that grew may free more.
                p.lo = 1;
                p.open_hi = true;
                break;
            case opk::rm:
                // A file's clusters come back exactly.
                p.lo = p.hi = (int64_t)clusters(p.old_size);
                break;
            case opk::mv: {
                const lookup b = resolve(m_root.get(), o.b);
                // The destination directory may grow. Replacing a directory frees at least its
                // cluster. Replacing a file frees its clusters.
                p.lo = -sl;
                if (b.target != nullptr && b.target->dir) {
                    p.lo = 1 - sl;
                    p.open_hi = true;
                } else if (b.target != nullptr) {
                    p.hi = (int64_t)clusters(b.target->data.size());
                    p.lo = p.hi - sl;
                }
                break;
            }
            case opk::sync:
                break;
            }
            if (x.success()) {
                // A predicted success may fail only for want of space, and only for an operation
                // that can take clusters.
                if (c.err == 0) {
                    apply(m_root.get(), o);
                } else if (c.err == ENOSPC && allocates(o)) {
                    p.enospc = true;
                    // Nothing changes; a write may leave part of its data
                    // or a new empty file (the get that follows tells).
                    p.lo = p.hi = 0;
                    p.open_hi = false;
                    // A new file that failed may still hold a cluster of its directory's new
                    // entry.
                    if (!p.existed && o.kind != opk::mkdir && o.kind != opk::mv)
                        p.lo = -sl;
                } else {
                    found(line_of(c) + " reported \"" + err_name(c.err) +
                          "\"; the model expected success");
                }
            } else {
                p.lo = p.hi = 0;
                p.open_hi = false;
                // Success where the model wants an error is a finding, and so is an error outside
                // the allowed set.
                if (c.err == 0)
                    found(line_of(c) + " succeeded; the model expected \"" +
                          (x.any_error ? std::string("an error")
                                       : err_name(*x.errs.begin())) + "\"");
                if (!x.any_error && x.errs.count(c.err) == 0)
                    found(line_of(c) + " reported \"" + err_name(c.err) +
                          "\"; the model expected \"" + err_name(*x.errs.begin()) + "\"");
            }
        } else if (c.kind == cmdk::get) {
            node* f = resolve(m_root.get(), c.path).target;
            // Only the first get of the operation's own path, before the next df, judges it.
            const bool after_op = p.c != nullptr && !p.resolved && p.o.a == c.path;
            if (after_op && p.enospc) {
                // The write failed: which of the states it may leave is it?
                p.resolved = true;
                const op& o = p.o;
                // A write that fails leaves the file as it was; but a
                // short write, which vkfs reports as a want of space too,
                // leaves the start of what was to be written: put may have
                // written a part of its data, pwrite a part of its text.
                const std::string old = f != nullptr ? f->data : std::string();
                auto allowed = [&](const std::string& got) {
                    if (got == old)
                        return true;
                    if (o.kind == opk::put)
                        return got.size() < o.data.size() &&
                               o.data.compare(0, got.size(), got) == 0;
                    if (o.kind != opk::pwrite || got.size() <= o.n)
                        return false;
                    // k is how much of the text matches at the offset. For example, old "abcdef",
                    // offset 2 and text "XYZ" with got "abXdef" give k = 1 and want "abXdef",
                    // which is allowed because k < 3.
                    size_t k = 0;   // the longest start of the text written
                    while (k < o.data.size() && o.n + k < got.size() &&
                           got[o.n + k] == o.data[k])
                        k++;
                    std::string want = old;
                    if (want.size() < o.n + k)
                        resize(want, o.n + k);
                    want.replace((size_t)o.n, k, o.data, 0, k);
                    return k < o.data.size() && got == want;
                };
                // The failed write left no file, and none was held before.
                if (c.err == ENOENT && f == nullptr) {
                    p.absent_after = true;
                } else if (c.err != 0) {
                    found(line_of(c) + " reported \"" + err_name(c.err) +
                          "\" after a write that failed");
                } else {
                    const std::string& got = c.out[0];
                    if (!allowed(got))
                        found(line_of(*p.c) + " failed with \"" + err_name(ENOSPC) +
                              "\", then " + line_of(c) + " read " +
                              std::to_string(got.size()) + " bytes that are neither " +
                              "the old contents nor what a failed write may leave: " +
                              (o.kind == opk::put
                                   ? "against the start of the data: " +
                                         describe_difference(got, o.data.substr(
                                             0, std::min(got.size(), o.data.size())))
                                   : describe_difference(got, old)));
                    // The model now takes what was read, making the file if the write left one.
                    // The free count range is then recomputed from the size kept.
                    if (f == nullptr) {
                        op t;
                        t.kind = opk::touch;
                        t.a = o.a;
                        apply(m_root.get(), t);
                        f = resolve(m_root.get(), c.path).target;
                    }
                    f->data = got;
                    p.new_size = got.size();
                    // The free count moves by what is kept.
                    p.lo = p.hi = (int64_t)clusters(p.old_size) - (int64_t)clusters(got.size());
                    if (!p.existed)
                        p.lo -= slack();
                }
                continue;
            }
            if (after_op)
                p.resolved = true;
            // A get on a directory is neither checked nor counted as an error.
            if (f != nullptr && f->dir)
                continue;   // vkfs may read a directory's bytes
            if (f == nullptr) {
                if (c.err == 0)
                    found(line_of(c) + " read a file that the model does not hold");
                continue;
            }
            if (c.err != 0)
                found(line_of(c) + " reported \"" + err_name(c.err) + "\"; the file holds " +
                      std::to_string(f->data.size()) + " bytes");
            if (c.out[0] != f->data)
                found(line_of(c) + ": " + describe_difference(c.out[0], f->data) +
                      (after_op ? " (right after " + line_of(*p.c) + ")" : ""));
        } else if (c.kind == cmdk::df) {
            if (c.err != 0) {
                free_now = none;
                continue;
            }
            const uint64_t f = df_free(c);
            if (p.c != nullptr && free_now != none) {
                // For example, a mkdir with 512-byte clusters allows lo = -3 and hi = -1, so going
                // from 100 to 98 free passes.
                const int64_t d = (int64_t)f - (int64_t)free_now;
                if (d < p.lo || (!p.open_hi && d > p.hi)) {
                    std::ostringstream m;
                    m << line_of(*p.c) << " ("
                      << (p.c->err ? err_name(p.c->err) : std::string("succeeded"))
                      << ") moved the free count by " << d << " clusters, from " << free_now
                      << " to " << f << "; the model expected " << p.lo;
                    if (p.open_hi)
                        m << " or more";
                    else if (p.hi != p.lo)
                        m << " to " << p.hi;
                    found(m.str());
                }
                if (p.enospc) {
                    // Was the space really not there?
                    const op& o = p.o;
                    // Fair at once when the root cannot grow or fewer than slack + 1 clusters were
                    // free.
                    bool fair = p.fixed_root || free_now < slack() + 1;
                    if (!p.absent_after && o.kind != opk::mkdir && o.kind != opk::mv) {
                        uint64_t base = p.old_size, want = p.new_size;
                        // For a put, base is what was kept and want is one more block past it. For
                        // example, with 512-byte clusters and kept 1024, bs 1000 and 4000 bytes of
                        // data, need is 4 - 2 = 2 clusters.
                        if (o.kind == opk::put) {
                            // Cut to nothing, then written block by block.
                            base = p.new_size;
                            want = std::min<uint64_t>(o.data.size(), base + o.bs);
                        } else if (o.kind == opk::pwrite) {
                            want = std::max<uint64_t>(p.old_size, o.n + o.data.size());
                        } else if (o.kind == opk::truncate) {
                            want = o.n;
                        }
                        const int64_t need =
                            (int64_t)clusters(want) - (int64_t)clusters(base);
                        // avail counts the free clusters plus those the old contents held beyond
                        // base, less the slack a new file may need. For example, with a new
                        // 600-byte pwrite and slack 2: 3 free gives avail 1 < need 2, which is
                        // fair; 10 free is not.
                        const int64_t avail = (int64_t)free_now +
                                              (int64_t)clusters(p.old_size) -
                                              (int64_t)clusters(base) -
                                              (p.existed ? 0 : (int64_t)slack());
                        fair = fair || need > avail;
                    } else if (p.absent_after && o.kind == opk::put && !p.existed) {
                        // A put that fails removes the file it made: the
                        // whole of the data did not fit.
                        fair = fair || (int64_t)clusters(o.data.size()) >
                                           (int64_t)free_now - (int64_t)slack();
                    }
                    if (!fair)
                        found(line_of(*p.c) + " reported \"" + err_name(ENOSPC) + "\" with " +
                              std::to_string(free_now) + " clusters free");
                }
            }
            free_now = f;
            // Only the first df after an operation judges it; later dfs just move the baseline.
            p.c = nullptr;
        }
    }
}

// ---- reading back ------------------------------------------------------------------

void
tester::check_listing(const node* dir, const std::string& path,
                      const std::vector<std::string>& lines, const char* who)
{
    std::map<std::string, std::pair<bool, uint64_t>> shown;  // by fold(name)
    std::map<std::string, std::string> names;
    for (const auto& l : lines) {
        char type;
        unsigned mode;
        unsigned long long size;
        char date[16], time[16];
        int n = 0;
        // A line is "type mode size date time name", and the name is everything after the blank
        // that follows the time, so names may hold blanks.
        if (std::sscanf(l.c_str(), "%c %o %llu %15s %15s%n", &type, &mode, &size, date,
                        time, &n) != 5 || n == 0 || (size_t)n + 1 >= l.size())
            found(std::string(who) + ": ls -l \"" + path + "\" printed \"" + l + "\"");
        const std::string name = l.substr((size_t)n + 1);
        if (name == "." || name == "..")
            continue;
        if (type == '?')
            found(std::string(who) + ": ls -l \"" + path + "\" cannot stat \"" + name + "\"");
        // Names are compared folded, so two entries that differ only in case are a finding.
        if (shown.count(fold(name)) != 0)
            found(std::string(who) + ": ls -l \"" + path + "\" shows \"" + name + "\" twice");
        shown[fold(name)] = {type == 'd', size};
        names[fold(name)] = name;
    }
    for (const auto& k : dir->kids) {
        const node* n = k.second.get();
        auto it = shown.find(k.first);
        if (it == shown.end())
            found(std::string(who) + ": \"" + join(path, n->name) + "\" is missing from " +
                  "ls -l \"" + path + "\"");
        if (!same_name(n->name, names[k.first], n->loose_case))
            found(std::string(who) + ": ls -l \"" + path + "\" shows \"" + names[k.first] +
                  "\" for \"" + n->name + "\"");
        if (it->second.first != n->dir)
            found(std::string(who) + ": \"" + join(path, n->name) + "\" is listed as a " +
                  (it->second.first ? "directory" : "file"));
        // A directory's size is not checked, only a file's.
        if (!n->dir && it->second.second != n->data.size())
            found(std::string(who) + ": ls -l \"" + path + "\" shows " +
                  std::to_string(it->second.second) + " bytes for \"" + n->name +
                  "\", which holds " + std::to_string(n->data.size()));
        shown.erase(it);
    }
    if (!shown.empty())
        found(std::string(who) + ": ls -l \"" + path + "\" shows \"" +
              names[shown.begin()->first] + "\", which the model does not hold");
}

// Checks the listings and files of a run's read-back part (the commands
// from 'from' on) and returns through the last df.
void
tester::check_readback(session& s, size_t from, const char* who)
{
    for (size_t i = from; i < s.cmds.size(); i++) {
        cmd& c = s.cmds[i];
        // The paths come from the model, and round runs this only when the read-back's shape
        // matches it, so l.target exists here.
        const lookup l = resolve(m_root.get(), c.path);
        if (c.kind == cmdk::ls) {
            if (c.err != 0)
                found(std::string(who) + ": ls -l \"" + c.path + "\" reported \"" +
                      err_name(c.err) + "\"");
            check_listing(l.target, c.path, c.out, who);
        } else if (c.kind == cmdk::get) {
            if (c.err != 0)
                found(std::string(who) + ": get \"" + c.path + "\" reported \"" +
                      err_name(c.err) + "\"");
            if (c.out[0] != l.target->data)
                found(std::string(who) + ": \"" + c.path + "\": " +
                      describe_difference(c.out[0], l.target->data));
        } else if (c.kind == cmdk::df) {
            if (c.err != 0)
                found(std::string(who) + ": df reported \"" + err_name(c.err) + "\"");
        }
    }
}

void
tester::check_host_tree(const node* dir, const std::string& host, const std::string& path)
{
    std::map<std::string, std::string> names;   // fold(name) -> name
    if (DIR* d = ::opendir(host.c_str())) {
        while (const struct dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names[fold(e->d_name)] = e->d_name;
        ::closedir(d);
    }
    // Names that mtools shows alike cannot be told apart on the host.
    std::map<std::string, int> forms;
    // Counts how many of the model's entries map to each folded mtools form. A shared form cannot
    // be told apart on the host, so name and contents are checked only for unique ones.
    for (const auto& k : dir->kids)
        forms[fold(mtools_form(k.second->name, k.second->loose_case))]++;
    for (const auto& k : dir->kids) {
        const node* n = k.second.get();
        auto it = names.find(k.first);
        // A host name is found by the full name first, then by the mtools form. An entry found in
        // neither is a finding.
        if (it == names.end())
            it = names.find(fold(mtools_form(n->name, n->loose_case)));
        if (it == names.end())
            found("mtools: \"" + join(path, n->name) + "\" is missing");
        if (forms[fold(mtools_form(n->name, n->loose_case))] > 1 || forms[k.first] > 1) {
            // One host entry is used up for an ambiguous name, so the leftover check stays exact.
            names.erase(it);
            continue;
        }
        if (!same_name(n->name, it->second, n->loose_case) &&
            !same_name(mtools_form(n->name, n->loose_case), it->second, n->loose_case))
            found("mtools: \"" + join(path, it->second) + "\" stands for \"" + n->name + "\"");
        const std::string h = host + "/" + it->second;
        struct stat st;
        if (::lstat(h.c_str(), &st) != 0 || S_ISDIR(st.st_mode) != n->dir)
            found("mtools: \"" + join(path, n->name) + "\" is not a " +
                  (n->dir ? "directory" : "file"));
        if (n->dir) {
            check_host_tree(n, h, join(path, n->name));
        } else {
            const std::string got = child::read_file(h);
            if (got != n->data)
                found("mtools: \"" + join(path, n->name) + "\": " +
                      describe_difference(got, n->data));
        }
        names.erase(it);
    }
    if (!names.empty())
        found("mtools: \"" + join(path, names.begin()->second) +
              "\" is there, which the model does not hold");
}

// The outside judges and a fresh read-only mount, after a round.
void
tester::check_volume(const char* when)
{
    // fsck.fat -n must find nothing.
    const ran f = run({m_prog.fsck, "-n", "-v", m_img});
    unsigned long used = 0, total = 0;
    // The summary line reads "N files, used/total clusters"; both numbers are parsed from the text
    // after " files, ".
    const size_t at = f.out.find(" files, ");
    if (at != std::string::npos)
        std::sscanf(f.out.c_str() + at + 8, "%lu/%lu", &used, &total);
    if (!f.ok() || total == 0) {
        std::string msgs;
        std::istringstream in(f.out + f.err);
        std::string l;
        bool verbose_part = true;
        while (std::getline(in, l)) {
            // The -v preamble ends at the "Checking" line; later lines other than the summary are
            // gathered into the finding.
            if (l.compare(0, 8, "Checking") == 0) {
                verbose_part = false;
                continue;
            }
            if (!verbose_part && l.find(" files, ") == std::string::npos)
                msgs += (msgs.empty() ? "" : " | ") + l;
        }
        found(std::string("fsck.fat -n ") + when + ": " + f.how() + ": " + msgs);
    }

    // A fresh read-only mount reads everything back.
    session s;
    readback(s, m_root.get());
    run_session(s, true, m_rnd.one_in(3), mount_options(""));
    check_readback(s, 0, "read-only mount");
    uint64_t blocks = 0;
    // Each df of the read-only run must agree with fsck.fat on the free and total clusters, so
    // nothing may have moved between them.
    for (const auto& c : s.cmds)
        if (c.kind == cmdk::df) {
            const uint64_t fr = df_free(c, &blocks);
            if (fr != total - used)
                found(std::string("df on a read-only mount ") + when + " shows " +
                      std::to_string(fr) + " free clusters, fsck.fat " +
                      std::to_string(total - used));
            if (blocks != total)
                found("df shows " + std::to_string(blocks) + " clusters, fsck.fat " +
                      std::to_string(total));
        }

    // And so does mtools.
    const std::string out = m_dir + "/mtools";
    remove_tree(out);
    ::mkdir(out.c_str(), 0755);
    if (!m_root->kids.empty()) {
        // "::*" copies every root entry. With an empty root mcopy is not run, and the empty host
        // tree must match.
        const ran m = run({m_prog.mcopy, "-s", "-n", "-i", m_img, "::*", out + "/"});
        if (!m.ok())
            found(std::string("mcopy -s ") + when + ": " + m.how() + ": " + m.err);
    }
    check_host_tree(m_root.get(), out, "/");
    remove_tree(out);
}

// ---- a case ------------------------------------------------------------------------

void
tester::prefill()
{
    // A tree on the host, copied in with mcopy -s: long names, a deep
    // chain of directories, files of several clusters.
    m_root = std::make_unique<node>();
    m_root->dir = true;
    const std::string host = m_dir + "/prefill";
    ::mkdir(host.c_str(), 0755);
    // A third of the volume's bytes, at most 1500000; files over the budget are made empty
    // instead.
    const uint64_t budget = std::min<uint64_t>((uint64_t)cs() * m_vol.maxcl / 3, 1500000);
    uint64_t used = 0;
    // A root of at most 64 entries takes no more than two prefilled entries, which are named T and
    // the index.
    const unsigned top = m_vol.rootents != 0 && m_vol.rootents <= 64 ? 2 : 6;
    unsigned nfiles = 3 + m_rnd.below(25), ndirs = 1 + m_rnd.below(8);
    std::vector<std::string> dirs = {"/"};
    for (unsigned i = 0; i < ndirs + nfiles; i++) {
        const bool dir = i < ndirs;
        std::string d = dirs[m_rnd.below(dirs.size())];
        // Half the new directories go under the last one made, building a chain.
        if (dir && m_rnd.one_in(2))
            d = dirs.back();    // deeper
        node* dn = resolve(m_root.get(), d).target;
        if (dn == m_root.get() && dn->kids.size() >= top)
            continue;
        std::string name = new_name(dn);
        if (dn == m_root.get() && top == 2)
            name = "T" + std::to_string(i);
        // Entries with a name already in the directory in any case, or paths over 600 bytes, are
        // left out.
        if (dn->kid(name) != nullptr || d.size() + name.size() > 600)
            continue;
        auto n = std::make_unique<node>();
        n->name = name;
        n->dir = dir;
        const std::string p = join(d, name);
        if (dir) {
            dirs.push_back(p);
            ::mkdir((host + p).c_str(), 0755);
        } else {
            // One time in three a file of 2 to 13 whole clusters plus part of one.
            uint64_t size = m_rnd.one_in(3) ? cs() * (2 + m_rnd.below(12)) + m_rnd.below(cs())
                                            : some_size();
            if (used + size > budget)
                size = 0;
            used += size;
            n->data = random_bytes(m_rnd, size);
            write_file(host + p, n->data);
        }
        dn->kids[fold(name)] = std::move(n);
    }
    std::vector<std::string> argv = {m_prog.mcopy, "-s", "-n", "-i", m_img};
    for (const auto& k : m_root->kids)
        argv.push_back(host + "/" + k.second->name);
    argv.push_back("::");
    // The five fixed arguments and "::" make 6, so mcopy runs only when the root holds at least
    // one entry.
    if (argv.size() > 6) {
        const ran r = run(argv);
        if (!r.ok())
            throw unfilled("mcopy -s into " + m_cfg.describe() + ": " + r.how() + ": " + r.err);
    }
    remove_tree(host);
}

void
tester::setup(const std::string& dir)
{
    m_dir = dir;
    m_img = dir + "/image";
    // The order is needed: read_layout needs the image, prefill the cluster size, and fill_up runs
    // after prefill so that mcopy has space. check_volume sets the baseline every round is judged
    // from.
    make_image();
    read_layout();
    prefill();
    if (m_cfg.nearfull)
        fill_up();
    m_log << "case " << m_case << " of seed " << m_seed << ": " << m_cfg.describe() << "\n";
    if (m_verbose)
        std::cout << "case " << m_case << ": " << m_cfg.describe() << std::endl;
    check_volume("after mkfs.fat and mcopy");
}

// One round: one to three vkfs runs of operations (each a remount), the
// last one reading everything back before it unmounts; then the outside
// judges.
void
tester::round()
{
    m_round++;
    m_session = 0;
    m_stats.rounds++;
    const unsigned runs = 1 + m_rnd.below(3);
    for (unsigned r = 0; r < runs; r++) {
        session s;
        cmd d;
        d.kind = cmdk::df;
        d.line = "df";
        // The leading df gives replay its first free count, so the first operation is judged too.
        s.cmds.push_back(d);
        auto pm = m_root->clone();
        // pm is a copy of the model. generate steers by it, and the read-back is built from its
        // prediction.
        generate(s, pm.get(), 4 + m_rnd.below(22));
        const size_t from = s.cmds.size();
        if (r + 1 == runs)
            readback(s, pm.get());
        const bool small = m_rnd.one_in(3);
        const char* const sync = m_rnd.one_in(8) ? "sync" : "";
        run_session(s, false, small, mount_options(sync));
        // replay moves m_root by what vkfs reported. m_root may then differ from pm when an
        // operation failed for want of space.
        replay(s);
        if (r + 1 == runs) {
            // The read-back was chosen on the prediction: read what the
            // model now holds, in the same order, if they differ.
            session t;
            readback(t, m_root.get());
            // The same commands in the same order with the same paths; otherwise the read-back
            // would check the wrong tree.
            bool same = t.cmds.size() == s.cmds.size() - from;
            for (size_t i = 0; same && i < t.cmds.size(); i++)
                same = t.cmds[i].kind == s.cmds[from + i].kind &&
                       t.cmds[i].path == s.cmds[from + i].path;
            if (same) {
                check_readback(s, from, "the same vkfs run");
            } else {
                m_log << "  (the run's read-back missed the model: another run reads back)\n";
                // The run may have taken the root's last long name: the
                // volume's name mode is decided again at this mount.
                run_session(t, false, small, mount_options(sync));
                check_readback(t, 0, "a second vkfs run");
            }
        }
    }
    check_volume(("after round " + std::to_string(m_round)).c_str());
}

double
seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

VUP_CXX_TC(model);
VUP_CXX_TC_HEAD(model)
{
    set_md_var("descr",
               "Random operation sequences through vkfs on FAT12/16/32 images made "
               "by mkfs.fat and filled by mtools, held against a model of what each "
               "operation reported and judged by a read-only remount, mtools and "
               "fsck.fat (seeded; set by FATVOL_MODEL_SEED, _SECONDS, _CASE, "
               "_VERBOSE, _KEEP and _KEEPGOING)");
    const char* v = std::getenv("FATVOL_MODEL_SECONDS");
    // The timeout is the run's seconds plus 600, and never under 300.
    const long secs = v != nullptr ? std::atol(v) : 5;
    set_md_var("timeout", std::to_string(std::max(300L, secs + 600)));
}
VUP_CXX_TC_BODY(model)
{
    programs p;
    p.vkfs = get_config_var("vkfs", VKFS_PROGRAM);
    p.kmod = get_config_var("fatvol", FATVOL_KMOD);
    p.mkfs = find_program("mkfs.fat");
    p.fsck = find_program("fsck.fat");
    p.mcopy = find_program("mcopy");
    for (const auto& [name, path] :
         {std::pair<std::string, std::string>{"mkfs.fat", p.mkfs}, {"fsck.fat", p.fsck},
          {"mcopy", p.mcopy}})
        if (path.empty())
            VUP_SKIP("no " + name + " on the PATH nor in /usr/sbin or /sbin");

    uint32_t seed, only;
    double secs;
    int verbose, keepgoing;
    for (const char* bad :
         {vkt_knob_u32("FATVOL_MODEL_SEED", 1, &seed),
          vkt_knob_seconds("FATVOL_MODEL_SECONDS", 5.0, &secs),
          vkt_knob_u32("FATVOL_MODEL_CASE", 0, &only),
          vkt_knob_flag("FATVOL_MODEL_VERBOSE", &verbose),
          vkt_knob_flag("FATVOL_MODEL_KEEPGOING", &keepgoing)})
        if (bad != nullptr)
            VUP_FAIL(bad);
    const char* v = std::getenv("FATVOL_MODEL_CASE");
    // Any non-empty FATVOL_MODEL_CASE selects a single case, even 0.
    const bool single = v != nullptr && *v != '\0';
    v = std::getenv("FATVOL_MODEL_KEEP");
    const std::string keep = v != nullptr ? v : "";
    if (!keep.empty()) {
        // The case runs in a scratch directory of its own.
        if (keep[0] != '/')
            VUP_FAIL("bad FATVOL_MODEL_KEEP \"" + keep + "\": not an absolute path");
        if (::mkdir(keep.c_str(), 0755) != 0 && errno != EEXIST)
            VUP_FAIL("FATVOL_MODEL_KEEP: cannot make " + keep + ": " + std::strerror(errno));
    }
    // SIGTERM ends the run after the case in hand (the test program itself
    // holds SIGINT until the case has ended).
    vkt_catch_stop();

    const auto t0 = std::chrono::steady_clock::now();
    const std::string cwd = vup::fs::get_current_dir().str();
    stats st;
    std::vector<std::string> findings;
    for (uint32_t n = single ? only : 0;; n++) {
        // At least one case runs, however short the time.
        if (single ? n != only : n > 0 && (seconds_since(t0) > secs || vkt_stopped()))
            break;
        const std::string dir =
            (keep.empty() ? cwd : keep) + "/case" + std::to_string(n);
        remove_tree(dir);
        ::mkdir(dir.c_str(), 0755);
        tester t(p, seed, n, verbose, keep, st);
        st.cases++;
        try {
            t.setup(dir);
            // A case goes on for a few rounds, or one past the time.
            const unsigned rounds = 2 + (unsigned)(vkt_case_seed(n, seed) % 5);
            for (unsigned r = 0; r < rounds; r++) {
                t.round();
                if (!single && (seconds_since(t0) > secs || vkt_stopped()))
                    break;
            }
        } catch (const unfilled& u) {
            std::string w = u.what();
            std::replace(w.begin(), w.end(), '\n', ' ');
            std::cout << "case " << n << " left out: " << w << std::endl;
        } catch (const finding& f) {
            st.findings++;
            std::ostringstream m;
            m << "FINDING at " << t.where() << ": " << f.what() << "\n"
              << "  repeat with FATVOL_MODEL_SEED=" << seed << " FATVOL_MODEL_CASE=" << n
              << " (FATVOL_MODEL_VERBOSE=1 lists every run, FATVOL_MODEL_KEEP=DIR keeps "
                 "the images)\n";
            std::cout << m.str() << "What the case did:\n" << t.log() << std::flush;
            findings.push_back(t.where() + ": " + f.what() + " (repeat with "
                               "FATVOL_MODEL_SEED=" + std::to_string(seed) +
                               " FATVOL_MODEL_CASE=" + std::to_string(n) + ")");
            // Without FATVOL_MODEL_KEEPGOING the first finding ends the run; the summary and the
            // failure still follow.
            if (!keepgoing)
                break;
        }
        // The case's directory is kept only with FATVOL_MODEL_KEEP.
        if (keep.empty())
            remove_tree(dir);
    }
    std::cout << "seed " << seed << ": " << st.cases << " cases, " << st.rounds
              << " rounds, " << st.sessions << " vkfs runs, " << st.ops << " operations ("
              << st.failed << " failed, " << st.nospace << " of them for want of space), "
              << st.findings << " findings in " << (long)seconds_since(t0) << " s"
              << (vkt_stopped() ? " (stopped by SIGTERM)" : "") << std::endl;
    if (!findings.empty()) {
        std::string all;
        for (const auto& f : findings)
            all += (all.empty() ? "" : "; ") + f;
        // All findings make one failure message on a single line.
        std::replace(all.begin(), all.end(), '\n', ' ');
        VUP_FAIL(all);
    }
}

VUP_CXX_TP_ADD_TCS(tcs)
{
    VUP_CXX_TP_ADD_TC(tcs, model);
}
