//
// Installing by link: every -l letter, the later letter winning, links across
// file systems, -r links, and a link onto its own source.
//

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "runner.hpp"

namespace {

// Returns the text a symbolic link holds, not what it leads to. readlink writes no terminating
// NUL, so the string is built from the byte count it returns; a negative count, as for a path that
// is not a symbolic link, fails the test case naming the path.
std::string
link_text(const std::string& path)
{
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    if (n < 0)
        VUP_FAIL("readlink " + path + " failed");
    return std::string(buf, size_t(n));
}

// True when both names are one inode on one device. lstat does not follow links, so a hard link of
// a file matches it while a symbolic link to it does not, which lets the checks tell the two kinds
// of link apart.
bool
same_file(const std::string& a, const std::string& b)
{
    const struct stat sa = runner::lstat_of(a), sb = runner::lstat_of(b);
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Leftovers of -r: temporary names beside the target.
std::string
leftovers(const std::string& dir)
{
    // Lists every name in dir, dot files included, and keeps those starting with "inst."; the
    // trailing "|| true" makes the pipeline exit 0 when grep matches nothing, so an empty result
    // means no temporary name is left.
    return runner::shell("cd '" + dir + "' && ls -a | grep '^inst\\.' || true");
}

// A directory on another file system than the work directory, or "".
std::string
other_device_dir()
{
    // The work directory's device is compared with each base in turn; the first base that exists,
    // lies on another device and accepts a new directory from mkdtemp is used.
    const struct stat here = runner::lstat_of(".");
    for (const char* base : { "/dev/shm", "/run", "/tmp" }) {
        struct stat sb;
        if (::stat(base, &sb) == -1 || sb.st_dev == here.st_dev)
            continue;
        char templ[64];
        // mkdtemp replaces the six X in place, so the buffer itself becomes the returned name; the
        // longest template, under /dev/shm, is 28 characters plus the NUL.
        snprintf(templ, sizeof(templ), "%s/deploy-links.XXXXXX", base);
        if (mkdtemp(templ) != nullptr)
            return templ;
    }
    return "";
}

} // namespace

// Runs one install per row into a name not used before, then checks from lstat whether a hard or a
// symbolic link was made and, for a symbolic one, its exact text.
class vupu_tc_kinds : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Each -l letter makes its kind of link; within a "
                            "group the later letter wins");
    }
    void body() const override
    {
        const std::string top = runner::cwd();
        runner::make_dir("lib");
        runner::make_dir("bin");
        runner::write_file("lib/a", "content");

        struct kind {
            const char* letters;
            const char* source;
            const char* target;
            const char* expected; // link text, or "" for a hard link
        };
        // -l s keeps the source text as given: from bin/ it does not resolve.
        const std::string abs = top + "/lib/a";
        // Two-letter rows show the later letter winning: "sr" and "ar" give a relative text, "ra"
        // an absolute one, "hs" a symbolic link and "sh" a hard link. For lib/a.so the target lies
        // beside the source, so the text is just "a"; for lib/../bin/up the target directory is
        // bin, so the text is "../lib/a". abs lives through the loop, so the pointers taken from
        // it stay valid.
        const std::vector<kind> kinds = {
            { "h", "lib/a", "bin/hard", "" },
            { "m", "lib/a", "bin/mixed", "" },
            { "s", "lib/a", "bin/sym", "lib/a" },
            { "a", "lib/a", "bin/abs", abs.c_str() },
            { "r", "lib/a", "bin/rel", "../lib/a" },
            { "sr", "lib/a", "bin/sr", "../lib/a" },
            { "ra", "lib/a", "bin/ra", abs.c_str() },
            { "ar", "lib/a", "bin/ar", "../lib/a" },
            { "hs", "lib/a", "bin/hs", "lib/a" },
            { "sh", "lib/a", "bin/sh", "" },
            { "r", "lib/a", "lib/a.so", "a" },
            { "r", "lib/a", "lib/../bin/up", "../lib/a" },
        };
        for (const auto& k : kinds) {
            runner::check_ok(runner::deploy(*this, { "-l", k.letters, k.source, k.target }));
            const struct stat sb = runner::lstat_of(k.target);
            // An empty expected text marks a hard link: a regular file that is the same inode as
            // lib/a.
            if (*k.expected == '\0') {
                VUP_CHECK(S_ISREG(sb.st_mode));
                VUP_CHECK(same_file(k.target, "lib/a"));
            } else {
                VUP_CHECK(S_ISLNK(sb.st_mode));
                VUP_CHECK_EQUAL(link_text(k.target), k.expected);
                // Content is read through the link only when its text differs from the source as
                // typed: the text "lib/a" of -l s and -l hs would resolve from bin/ to bin/lib/a,
                // which does not exist.
                if (std::string(k.expected) != k.source)
                    VUP_CHECK_EQUAL(runner::read_file(k.target), "content");
            }
        }
    }
public:
    vupu_tc_kinds() : vup::tests::tc("kinds") {}
};

// Installs one source under several targets with -l r and checks that each text climbs exactly as
// many levels as the resolved target directory lies below usr.
class vupu_tc_relative_deep : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Relative links between directories of different "
                            "depths, through a symbolic link in the path");
    }
    void body() const override
    {
        // Makes usr/lib/libx.so.1 holding "data\n" and l, a symbolic link to usr/local.
        runner::shell("mkdir -p usr/lib usr/local/share/x && "
                      "echo data > usr/lib/libx.so.1 && ln -s usr/local l");
        struct kind {
            const char* target;
            const char* expected;
        };
        // Worked rows: usr/local/share/x/y lies three levels below usr, giving
        // "../../../lib/libx.so.1"; l/share/z lies in usr/local/share once l is followed, two
        // levels below usr, giving "../../lib/libx.so.1" rather than a text counted from the name
        // as typed; usr/libx lies in usr itself, giving "lib/libx.so.1".
        const std::vector<kind> kinds = {
            { "usr/lib/libx.so", "libx.so.1" },
            { "usr/local/share/x/y", "../../../lib/libx.so.1" },
            { "l/share/z", "../../lib/libx.so.1" },
            { "usr/libx", "lib/libx.so.1" },
        };
        for (const auto& k : kinds) {
            runner::check_ok(runner::deploy(*this, { "-l", "r", "usr/lib/libx.so.1",
                                             k.target }));
            VUP_CHECK_EQUAL(link_text(k.target), k.expected);
            // Reading through the link proves that the text resolves from the target's directory
            // to the source.
            VUP_CHECK_EQUAL(runner::read_file(k.target), "data\n");
        }
    }
public:
    vupu_tc_relative_deep() : vup::tests::tc("relative_deep") {}
};

// Installs by hard link and by mixed link onto a directory on another device: the first must fail
// with EXDEV, the second must make an absolute symbolic link, logged as type=link.
class vupu_tc_cross_device : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Across file systems -l h fails and -l m falls "
                            "back to a symbolic link");
    }
    void body() const override
    {
        const std::string other = other_device_dir();
        if (other.empty())
            VUP_SKIP("no writable directory on another file system");
        runner::write_file("src", "x");
        // Absolute, so a link made in the other directory leads back to it.
        const std::string src = runner::cwd() + "/src";

        // Both results and the mixed target's state are taken before the other directory is
        // removed, so the checks below need nothing left there and the removal happens whatever
        // they find.
        const runner::result h = runner::deploy(*this, { "-l", "h", src, other + "/h" });
        const runner::result m =
            runner::deploy(*this, { "-l", "m", "-M", "log", src, other + "/m" });
        const bool m_is_link = runner::exists(other + "/m") &&
                               S_ISLNK(runner::lstat_of(other + "/m").st_mode);
        const std::string m_text = m_is_link ? link_text(other + "/m") : "";
        runner::shell("rm -rf '" + other + "'");

        VUP_CHECK_EQUAL(h.status, 1);
        VUP_CHECK_EQUAL(h.err, "deploy: link " + src + " -> " + other + "/h: " +
                                   runner::error_text(EXDEV) + "\n");
        runner::check_ok(m);
        VUP_CHECK(m_is_link);
        VUP_CHECK_EQUAL(m_text, src);
        // The target is absolute, so its logged name is "." followed by that name, e.g.
        // "./dev/shm/deploy-links.ab12cd/m"; without -m the mode logged is 0755.
        VUP_CHECK_EQUAL(runner::read_file("log"),
                        "." + other + "/m type=link mode=0755 link=" + src + "\n");
    }
public:
    vupu_tc_cross_device() : vup::tests::tc("cross_device") {}
};

// Installs with -r over plain files and then over the links already there, checking the results
// and that no name starting with "inst." remains in d.
class vupu_tc_rename : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-r links replace the target in one rename and "
                            "leave no temporary name");
    }
    void body() const override
    {
        runner::make_dir("d");
        runner::write_file("src", "new");
        runner::write_file("d/hard", "old");
        runner::write_file("d/sym", "old");
        runner::check_ok(runner::deploy(*this, { "-r", "-l", "h", "src", "d/hard" }));
        // The text "../src" is kept as typed and resolves from d/ to the source.
        runner::check_ok(runner::deploy(*this, { "-r", "-l", "s", "../src", "d/sym" }));
        VUP_CHECK(same_file("src", "d/hard"));
        VUP_CHECK_EQUAL(link_text("d/sym"), "../src");
        // Again, onto links that are already in place.
        runner::check_ok(runner::deploy(*this, { "-r", "-l", "h", "src", "d/hard" }));
        runner::check_ok(runner::deploy(*this, { "-r", "-l", "s", "../src", "d/sym" }));
        // Without -r, a hard link onto a name that is already a hard link of the source under
        // another name succeeds; onto_source shows what is refused instead.
        runner::check_ok(runner::deploy(*this, { "-l", "h", "src", "d/hard" }));
        VUP_CHECK(same_file("src", "d/hard"));
        VUP_CHECK_EQUAL(leftovers("d"), "");
        // Replacing hard links to src never writes into src: its content stays "new".
        VUP_CHECK_EQUAL(runner::read_file("src"), "new");
    }
public:
    vupu_tc_rename() : vup::tests::tc("rename") {}
};

// Each row names the source's own entry as target, directly, through "." or "..", through a
// symbolic link or through a target directory, and expects exit 1, "are the same file", and d
// untouched.
class vupu_tc_onto_source : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A link onto the source's own name, or onto the "
                            "file the source leads to, is refused and the "
                            "source stays");
    }
    void body() const override
    {
        runner::make_dir("d");
        runner::write_file("d/f", "keep");
        VUP_CHECK_EQUAL(::symlink("f", "d/flnk"), 0);
        struct kind {
            std::vector<std::string> args;
            const char* shown;
        };
        // The second name of shown is the target as deploy forms it: with target d the source's
        // base name is appended, giving d/f or d/flnk.
        const std::vector<kind> kinds = {
            { { "-l", "h", "d/f", "d/f" }, "d/f and d/f" },
            { { "-l", "s", "d/f", "./d/f" }, "d/f and ./d/f" },
            { { "-r", "-l", "s", "d/f", "d/../d/f" }, "d/f and d/../d/f" },
            { { "-l", "m", "d/f", "d" }, "d/f and d/f" },
            // A source that leads to the target through a link.
            { { "-l", "h", "d/flnk", "d/f" }, "d/flnk and d/f" },
            { { "-l", "ma", "d/flnk", "d/./f" }, "d/flnk and d/./f" },
            { { "-r", "-l", "r", "d/flnk", "d/f" }, "d/flnk and d/f" },
            { { "-b", "-l", "s", "d/flnk", "d" }, "d/flnk and d/flnk" },
        };
        for (const auto& k : kinds) {
            const runner::result r = runner::deploy(*this, k.args);
            VUP_CHECK_EQUAL(r.status, 1);
            VUP_CHECK_EQUAL(r.err, std::string("deploy: ") + k.shown +
                                       " are the same file\n");
            // After every refused run d/f must still be a regular file holding "keep", and d must
            // hold only f and flnk: no backup and no temporary name.
            VUP_CHECK(S_ISREG(runner::lstat_of("d/f").st_mode));
            VUP_CHECK_EQUAL(runner::read_file("d/f"), "keep");
            VUP_CHECK_EQUAL(runner::shell("ls -A d | tr '\\n' ' '"), "f flnk ");
        }
    }
public:
    vupu_tc_onto_source() : vup::tests::tc("onto_source") {}
};

// Needs root to bind-mount r onto b, so that b/f is r/f's own directory entry reached through a
// second mount point, with no directory name in common.
class vupu_tc_bind_mount : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A target that is the source's own entry seen "
                            "through a second mount of its directory is "
                            "refused in every form, before anything is "
                            "touched; GNU install agrees where it can judge");
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        runner::private_mounts();
        const std::string top = runner::cwd();
        runner::make_dir("r");
        runner::make_dir("b");
        runner::write_file("r/f", "keep");
        VUP_CHECK_EQUAL(::symlink("f", "r/flnk"), 0);
        runner::bind_mount(top + "/r", top + "/b");

        struct row {
            std::vector<std::string> args;
            std::string shown; // "X and Y"
        };
        const std::string rf = top + "/r/f", bf = top + "/b/f";
        // Rows cover each -l letter, -r, -b, a target directory, sources that are symbolic links,
        // and plain copies; shown is the message's "X and Y".
        const std::vector<row> rows = {
            { { "-l", "h", "r/f", "b/f" }, "r/f and b/f" },
            { { "-l", "s", "r/f", "b/f" }, "r/f and b/f" },
            { { "-l", "m", "r/f", "b/f" }, "r/f and b/f" },
            { { "-l", "a", "r/f", "b/f" }, "r/f and b/f" },
            { { "-l", "r", "r/f", "b/f" }, "r/f and b/f" },
            { { "-l", "h", rf, bf }, rf + " and " + bf },
            { { "-r", "-l", "h", "r/f", "b/f" }, "r/f and b/f" },
            { { "-b", "-l", "s", "r/f", "b/f" }, "r/f and b/f" },
            { { "-l", "h", "r/f", "b" }, "r/f and b/f" },
            { { "-l", "h", "r/flnk", "b/f" }, "r/flnk and b/f" },
            { { "-l", "s", "b/flnk", "r/./f" }, "b/flnk and r/./f" },
            // Copies: GNU install's verdict as well.
            { { "r/f", "b/f" }, "r/f and b/f" },
            { { "-r", "r/f", "b/f" }, "r/f and b/f" },
            { { "-b", "r/f", "b" }, "r/f and b/f" },
        };
        for (const row& r : rows) {
            // The arguments joined with leading blanks, e.g. " -l h r/f b", put before both sides
            // of each check so that a failure names its row.
            std::string shown;
            for (const auto& a : r.args)
                shown += " " + a;
            const runner::result d = runner::deploy(*this, r.args);
            VUP_CHECK_EQUAL(shown + ": " + std::to_string(d.status), shown + ": 1");
            VUP_CHECK_EQUAL(shown + ": " + d.err, shown + ": deploy: " + r.shown +
                                                      " are the same file\n");
            VUP_CHECK(S_ISREG(runner::lstat_of("r/f").st_mode));
            VUP_CHECK_EQUAL(shown + ": " + runner::read_file("r/f"), shown + ": keep");
            VUP_CHECK_EQUAL(shown + ": " + runner::shell("ls -A r | tr '\\n' ' '"),
                            shown + ": f flnk ");
            // GNU install has neither -l nor -r.
            const auto has = [&r](const char* option) {
                return std::find(r.args.begin(), r.args.end(), option) != r.args.end();
            };
            // Rows with -l or -r are not given to the other program, and no row is when
            // /usr/bin/install is absent.
            if (has("-l") || has("-r") || !runner::exists("/usr/bin/install"))
                continue;
            const runner::result g = runner::run("/usr/bin/install", r.args);
            VUP_CHECK_EQUAL(shown + ": " + std::to_string(g.status), shown + ": 1");
            // Only the text from "are" on is compared, since the other program writes the names
            // its own way; if " are " is missing, npos + 1 wraps to 0 and the whole message is
            // compared, so the check fails.
            VUP_CHECK_EQUAL(shown + ": " + g.err.substr(g.err.find(" are ") + 1),
                            shown + ": are the same file\n");
            VUP_CHECK_EQUAL(runner::read_file("r/f"), "keep");
        }
    }
public:
    vupu_tc_bind_mount() : vup::tests::tc("bind_mount") {}
};

class vupu_tc_missing_source : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A link install whose source is missing fails "
                            "before the target is touched: the target stays, "
                            "no backup is made");
    }
    void body() const override
    {
        const std::string noent = runner::error_text(ENOENT);
        runner::make_dir("d");
        struct row {
            std::vector<std::string> args;
            std::string err;
        };
        // -l a and -l r resolve the source first, so their message is "NAME: realpath: cause"; -l
        // h, m and ma try the link itself and report "link SOURCE -> TARGET: cause". With target d
        // the target name becomes d/t_a.
        const std::vector<row> rows = {
            { { "-l", "a", "nonexist", "t_a" }, "nonexist: realpath: " + noent },
            { { "-l", "r", "nonexist", "t_a" }, "nonexist: realpath: " + noent },
            { { "-l", "h", "nonexist", "t_a" }, "link nonexist -> t_a: " + noent },
            { { "-l", "m", "nonexist", "t_a" }, "link nonexist -> t_a: " + noent },
            { { "-l", "ma", "nonexist", "t_a" }, "link nonexist -> t_a: " + noent },
            { { "-b", "-l", "a", "nonexist", "t_a" }, "nonexist: realpath: " + noent },
            { { "-r", "-b", "-l", "h", "nonexist", "t_a" },
              "link nonexist -> t_a: " + noent },
            { { "-l", "r", "t_a", "d" }, "t_a: realpath: " + noent },
            { { "-b", "-l", "h", "t_a", "d" }, "link t_a -> d/t_a: " + noent },
            { { "-l", "a", "no/t_a", "d" }, "no/t_a: realpath: " + noent },
        };
        for (const row& r : rows) {
            // Both possible targets hold "old" again before every row, so each row starts alike.
            runner::write_file("t_a", "old");
            runner::write_file("d/t_a", "old");
            // A source in another directory with the target's name.
            if (r.args.back() == "d")
                runner::shell("rm -f t_a");
            const runner::result res = runner::deploy(*this, r.args);
            std::string shown;
            for (const auto& a : r.args)
                shown += " " + a;
            VUP_CHECK_EQUAL(shown + ": " + std::to_string(res.status), shown + ": 1");
            VUP_CHECK_EQUAL(res.err, "deploy: " + r.err + "\n");
            // ls on two directories prints a "NAME:" heading for each and a blank line between;
            // with new lines turned to blanks that gives ".: d  d: t_a " when t_a was removed and
            // ".: d t_a  d: t_a " otherwise. A backup or temporary name would show here.
            VUP_CHECK_EQUAL(shown + ": " + runner::shell("ls -A . d | tr '\\n' ' '"),
                            shown + ": " + (r.args.back() == "d"
                                                ? ".: d  d: t_a "
                                                : ".: d t_a  d: t_a "));
            // A missing file reads as "(gone)", so the check reports it instead of read_file
            // failing.
            const auto content = [](const std::string& path) {
                return runner::exists(path) ? runner::read_file(path)
                                            : std::string("(gone)");
            };
            VUP_CHECK_EQUAL(content("d/t_a"), "old");
            if (r.args.back() != "d")
                VUP_CHECK_EQUAL(content("t_a"), "old");
        }

        // A plain symbolic link may point at nothing yet.
        runner::write_file("t_a", "old");
        // With no source to resolve or link, -l s still makes the link, replacing the file.
        runner::check_ok(runner::deploy(*this, { "-l", "s", "nonexist", "t_a" }));
        VUP_CHECK(S_ISLNK(runner::lstat_of("t_a").st_mode));
    }
public:
    vupu_tc_missing_source() : vup::tests::tc("missing_source") {}
};

// Installs a relative link into a directory whose absolute name is 1010 bytes: a 20-byte name must
// be refused and "short" must succeed, so the buffer's limit lies between the two lengths.
class vupu_tc_long_link : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A relative link whose resolved name does not fit "
                            "the name buffer is refused");
    }
    void body() const override
    {
        // A directory whose absolute name is 1010 bytes long.
        const std::string top = runner::cwd();
        // With a 60-byte top, 200-byte components are added while 60 + 1 + size + 200 < 1010, so
        // dir grows 1, 201, 401, 601, 801 and stops; the y component is then 1010 - 60 - 1 - 801 -
        // 1 = 147 bytes, making dir 949 bytes and top + "/" + dir exactly 1010.
        std::string dir = "d";
        while (top.size() + 1 + dir.size() + 200 < 1010)
            dir += "/" + std::string(199, 'x');
        dir += "/" + std::string(1010 - top.size() - 1 - dir.size() - 1, 'y');
        runner::shell("mkdir -p " + dir);
        runner::write_file("src", "x");

        runner::result r = runner::deploy(*this, { "-l", "r", "src",
                                                   dir + "/" + std::string(20, 'n') });
        VUP_CHECK_EQUAL(r.status, 1);
        VUP_CHECK_EQUAL(r.err, "deploy: resolved pathname too long\n");

        r = runner::deploy(*this, { "-l", "r", "src", dir + "/short" });
        VUP_CHECK_EQUAL(r.status, 0);
        VUP_CHECK_EQUAL(runner::read_file(dir + "/short"), "x");
    }
public:
    vupu_tc_long_link() : vup::tests::tc("long_link") {}
};

namespace {

// Gives dir an access list that lets the user uid write it (as setfacl -m
// u:UID:rwx would): the list's mask becomes the mode's group bits.
void
grant_write(const std::string& dir, uint32_t uid)
{
    // The attribute value is built byte by byte: a 4-byte version, then entries of a 2-byte tag, a
    // 2-byte permission set and a 4-byte id, each least significant byte first; e.g. le(2, 4)
    // appends 02 00 00 00, and five entries make 4 + 5 × 8 = 44 bytes.
    std::string acl;
    const auto le = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            acl += char((v >> (8 * i)) & 0xff);
    };
    const auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        le(tag, 2), le(perm, 2), le(id, 4);
    };
    le(2, 4); // version
    entry(0x01, 7, ~0u); // owner
    entry(0x02, 7, uid); // the named user
    entry(0x04, 5, ~0u); // group
    entry(0x10, 7, ~0u); // mask
    entry(0x20, 5, ~0u); // others
    // setxattr with flags 0 creates the attribute or replaces one already there; on failure the
    // test case fails with errno's text.
    if (::setxattr(dir.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == -1)
        VUP_FAIL("access list on " + dir + ": " + runner::error_text(errno));
}

} // namespace

// Installs through loc/man, a symbolic link to ../share/man, with loc owned by root and given each
// row's group, mode and access list, then checks the exit, the message and whether share/man/f was
// made.
class vupu_tc_group_writable : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A symbolic link of root's in a directory of "
                            "root's that its group may write (as /usr/local, "
                            "2775 root:staff, with its man link) is followed "
                            "when that group holds no user but root and no "
                            "access list lets more write it; else refused with "
                            "the cause");
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        // Databases of our own: group 4242 holds only root, 4243 lists
        // nobody, 65534 is nobody's own; 4244 is no group.
        runner::own_user_db("root:x:0:\nalone:x:4242:root\n"
                            "shared:x:4243:root,nobody\nnogroup:x:65534:\n");
        runner::write_file("src", "new\n");
        const std::string refused = "deploy: loc/man: a symbolic link in a "
                                    "directory that others may write is not "
                                    "followed\n";
        // err empty means the install must go through. Group 4242 with 02775 is followed; 0755 is
        // followed even for group 65534, since its group cannot write; groups 4243, 65534 and 4244
        // with 02775 are refused; an access list granting 65534 write refuses even group 4242;
        // 0777 is refused.
        const struct {
            std::string name;
            gid_t gid;
            mode_t mode;
            bool acl;
            std::string err; // empty: installed through the link
        } rows[] = {
            { "a group of root's alone", 4242, 02775, false, "" },
            { "not writable by its group", 65534, 0755, false, "" },
            { "a group that lists nobody", 4243, 02775, false, refused },
            { "nobody's own group", 65534, 02775, false, refused },
            { "an unknown group", 4244, 02775, false, refused },
            { "an access list that lets nobody write", 4242, 0775, true, refused },
            { "writable by all", 4242, 0777, false, refused },
        };
        for (const auto& r : rows) {
            // The tree is made anew for every row, so no row sees a mode or file left by the one
            // before.
            runner::shell("rm -rf loc share && mkdir -p loc share/man && "
                          "ln -s ../share/man loc/man");
            if (::chown("loc", 0, r.gid) == -1 || ::chmod("loc", r.mode) == -1)
                fail("Cannot set up loc");
            if (r.acl)
                grant_write("loc", 65534);
            const runner::result d = runner::deploy(*this, { "-m", "644", "src",
                                                             "loc/man/f" });
            // Status and message in one check, prefixed by the row's name, so a failure shows
            // both.
            VUP_CHECK_EQUAL(r.name + ": " + std::to_string(d.status) + " " + d.err,
                            r.name + ": " + (r.err.empty() ? "0 " : "1 ") + r.err);
            VUP_CHECK_EQUAL(r.name + ": " + (runner::exists("share/man/f") ? "made" : "not made"),
                            r.name + ": " + (r.err.empty() ? "made" : "not made"));
        }
    }
public:
    vupu_tc_group_writable() : vup::tests::tc("group_writable") {}
};

// Hands the test program one instance of each test case, in this order.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_kinds());
    tcs.push_back(new vupu_tc_relative_deep());
    tcs.push_back(new vupu_tc_cross_device());
    tcs.push_back(new vupu_tc_rename());
    tcs.push_back(new vupu_tc_onto_source());
    tcs.push_back(new vupu_tc_long_link());
    tcs.push_back(new vupu_tc_missing_source());
    tcs.push_back(new vupu_tc_bind_mount());
    tcs.push_back(new vupu_tc_group_writable());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
