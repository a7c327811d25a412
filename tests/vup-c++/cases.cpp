//
// Table-driven runs of a helper test program; see cases.hpp.
//

#include "cases.hpp"

#include <sys/wait.h>

#include <cstdio>

#include <vup-c++.hpp>

namespace cases {

namespace {

std::string
replace_all(std::string text, const std::string& from, const std::string& to)
{
    std::string::size_type pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.length(), to);
        pos += to.length();
    }
    return text;
}

std::string
quote(const std::string& text)
{
    return "[" + text + "]";
}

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
    static int serial = 0;
    const std::string d = subject::make_dir(parent,
                                            "case" + std::to_string(++serial));
    const std::string w = subject::make_dir(d, "work");

    subject::spec s;
    s.prog = p.path;
    if (c.setup)
        c.setup(d);
    s.args = { "-r", "3", "-s",
               c.srcdir.empty() ? p.srcdir : expand(c.srcdir, d, w),
               "-w", w };
    for (const auto& v : c.vars) {
        s.args.push_back("-v");
        s.args.push_back(expand(v, d, w));
    }
    s.args.insert(s.args.end(), c.names.begin(), c.names.end());
    for (const auto& e : c.env)
        s.setenv[e.first] = expand(e.second, d, w);
    s.mask = c.mask;

    const subject::outcome o = subject::run(s, d);

    bool failed = false;
    for (const auto& r : c.results)
        if (r.second.compare(0, 6, "failed") == 0)
            failed = true;
    if (!o.exited(failed ? 1 : 0))
        failure(c.what, "expected exit status " +
                std::to_string(failed ? 1 : 0) + "; got " + o.describe());

    const std::string want = expand(subject::tcs(c.results), d, w);
    const std::string got = subject::mask_lines(o.results);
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
        if (!subject::exists(expand(f, d, w)))
            failure(c.what, expand(f, d, w) + " does not exist");
    for (const auto& f : c.absent)
        if (subject::exists(expand(f, d, w)))
            failure(c.what, expand(f, d, w) + " exists");

    // Every work directory of the run has been removed again.
    if (!subject::is_empty_dir(w))
        failure(c.what, "the work directory " + w + " was not left empty");

    return d;
}

void
check_all(const program& p, const std::vector<run_case>& table)
{
    const std::string parent = cwd();
    for (const auto& c : table) {
        std::printf("Checking %s\n", c.what.c_str());
        std::fflush(stdout);
        (void)check(p, c, parent);
    }
}

} // namespace cases
