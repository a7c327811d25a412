//
// Table-driven runs of a helper test program; see cases.hpp.
//

#include "cases.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <dirent.h>

#include <vup-c++.hpp>

namespace cases {

namespace {

std::string
quote(const std::string& text)
{
    return "[" + text + "]";
}

using child::replace_all;

} // namespace

std::string
expand(const std::string& text, const std::string& d, const std::string& w)
{
    return replace_all(replace_all(text, "@D", d), "@W", w);
}

void
failure(const std::string& what, const std::string& detail)
{
    // Show newlines as \n: a reason is one line.
    vup::tests::tc::fail(replace_all(what + ": " + detail, "\n", "\\n"));
}

std::string
cwd()
{
    return vup::fs::get_current_dir().str();
}

std::string
check(const program& p, const run_case& c, const std::string& parent)
{
    // The counter lives across calls, so each case of a run gets its own directory "case1",
    // "case2" and so on below the parent; make_dir throws if that name already exists there.
    static int serial = 0;
    const std::string d = make_dir(parent, "case" + std::to_string(++serial));
    const std::string w = make_dir(d, "work");

    // The setup hook runs after the scratch directories exist and before the child starts. The
    // options go in this order: -r 3, -s, -w, each -v, then the selected test case names.
    child::invocation s = invoke(p.path);
    if (c.setup)
        c.setup(d);
    s.argv.insert(s.argv.end(),
                  { "-r", "3", "-s",
                    c.srcdir.empty() ? p.srcdir : expand(c.srcdir, d, w),
                    "-w", w });
    for (const auto& v : c.vars) {
        s.argv.push_back("-v");
        s.argv.push_back(expand(v, d, w));
    }
    s.argv.insert(s.argv.end(), c.names.begin(), c.names.end());
    for (const auto& e : c.env)
        s.setenv[e.first] = expand(e.second, d, w);
    s.mask = c.mask;

    const child::outcome o = child::run(s, d);

    // A case expects exit status 1 when any expected outcome begins with "failed", and 0
    // otherwise. For example, {"a","passed"} and {"b","skipped, x"} expect 0, while adding
    // {"c","failed, y"} expects 1.
    bool failed = false;
    for (const auto& r : c.results)
        if (r.second.compare(0, 6, "failed") == 0)
            failed = true;
    // failure never returns, so the first difference ends the test case and the later comparisons
    // are not made.
    if (!o.exited(failed ? 1 : 0))
        failure(c.what, "expected exit status " +
                std::to_string(failed ? 1 : 0) + "; got " + o.describe());

    const std::string want = expand(tcs(c.results), d, w);
    // Line numbers in the program's reasons are masked before comparing, so expected results must
    // write "Line @: ".
    std::string got = mask_lines(o.results);
    if (c.addresses) {
        // Every hex run of four or more digits, such as 0x7ffd12ab, becomes "0x@", matching the
        // masked form in the expected text.
        static const std::regex address_re("0x[0-9a-f]{4,}");
        got = std::regex_replace(got, address_re, "0x@");
    }
    if (got != want)
        failure(c.what, "results stream " + quote(got) + " instead of " +
                quote(want));
    if (o.out != expand(c.out, d, w))
        failure(c.what, "standard output " + quote(o.out) + " instead of " +
                quote(expand(c.out, d, w)));
    if (o.err != expand(c.err, d, w))
        failure(c.what, "standard error " + quote(o.err) + " instead of " +
                quote(expand(c.err, d, w)));

    for (const auto& f : c.present)
        if (!exists(expand(f, d, w)))
            failure(c.what, expand(f, d, w) + " does not exist");
    for (const auto& f : c.absent)
        if (exists(expand(f, d, w)))
            failure(c.what, expand(f, d, w) + " exists");

    // Every work directory of the run has been removed again.
    if (!is_empty_dir(w))
        failure(c.what, "the work directory " + w + " was not left empty");

    return d;
}

void
check_all(const program& p, const std::vector<run_case>& table)
{
    // Scratch directories are made below whatever directory is current when the table runs.
    const std::string parent = cwd();
    for (const auto& c : table) {
        // Flushing before each run keeps this progress line ahead of any output that follows the
        // case's run.
        std::printf("Checking %s\n", c.what.c_str());
        std::fflush(stdout);
        (void)check(p, c, parent);
    }
}

child::invocation
invoke(const std::string& path)
{
    child::invocation inv;
    inv.path = path;
    // Only the part after the last '/' becomes argv[0]. With no '/', rfind yields npos, npos + 1
    // wraps to 0, and the whole path is used.
    inv.argv.push_back(path.substr(path.rfind('/') + 1));
    return inv;
}

std::string
mask_lines(const std::string& text)
{
    static const std::regex line_re("Line [0-9]+: ");
    return std::regex_replace(text, line_re, "Line @: ");
}

std::string
tcs(const std::vector<std::pair<std::string, std::string> >& tcs)
{
    std::ostringstream ss;
    // For {{"a","passed"}} this writes the header, a blank line, "tcs-count: 1", "tc-start: a" and
    // "tc-end: a, passed".
    ss << "Content-Type: application/X-vup-tcs; version=\"1\"\n\n"
       << "tcs-count: " << tcs.size() << "\n";
    for (const auto& t : tcs)
        ss << "tc-start: " << t.first << "\n"
           << "tc-end: " << t.first << ", " << t.second << "\n";
    return ss.str();
}

std::string
make_dir(const std::string& parent, const std::string& name)
{
    const std::string p = parent + "/" + name;
    // A failing mkdir, for example when the directory already exists, throws rather than failing
    // the test case.
    if (::mkdir(p.c_str(), 0755) == -1)
        throw std::runtime_error("mkdir " + p + ": " + std::strerror(errno));
    return p;
}

bool
is_empty_dir(const std::string& path)
{
    DIR* d = ::opendir(path.c_str());
    // A path that cannot be opened as a directory counts as not empty.
    if (d == nullptr)
        return false;
    bool empty = true;
    while (struct dirent* de = ::readdir(d)) {
        const std::string n = de->d_name;
        if (n != "." && n != "..")
            empty = false;
    }
    ::closedir(d);
    return empty;
}

bool
exists(const std::string& path)
{
    struct stat sb;
    return ::lstat(path.c_str(), &sb) == 0;
}

} // namespace cases
