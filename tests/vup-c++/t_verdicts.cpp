//
// Drives cxx_verdicts from outside: only the body's own process gives the
// verdict, a verdict in a forked child ends that child with status 1, a
// "timeout" that is no number ends every run alike, and VUP_CHECK_EQUAL's
// reasons show what was compared.
//

#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "cases.hpp"
#include "tcvar.hpp"

namespace {

// Both the directory and the program come from the bindir variable, so the test case cannot run
// without it.
cases::program
subject_program(const vup::tests::tc& tc)
{
    cases::program p;
    p.srcdir = tcvar::needed(tc, "bindir");
    p.path = p.srcdir + "/cxx_verdicts";
    return p;
}

// Placed between the output of consecutive test cases in one run_case, in both out and err.
const std::string sep = "__vup_tc_separator__\n";

// `n' runs of test case `name' that each end with `outcome'.
cases::run_case
repeated(const std::string& name, size_t n, const std::string& outcome)
{
    // For n = 3 this gives three names and three results, and out and err each equal to sep + sep;
    // n = 0 leaves everything empty.
    cases::run_case c;
    c.what = std::to_string(n) + " runs of " + name;
    for (size_t i = 0; i < n; i++) {
        c.names.push_back(name);
        c.results.push_back({ name, outcome });
        // A separator is only placed before the second and later runs, so n runs get n - 1
        // separators.
        if (i != 0) {
            c.out += sep;
            c.err += sep;
        }
    }
    return c;
}

} // namespace

VUP_CXX_TC(body_only);
VUP_CXX_TC_HEAD(body_only)
{
    set_md_var("descr", "Four threads failing at once (20 runs) and a "
               "passed file at the old result file's name give the body's "
               "own verdict; checks and exceptions in forked children end "
               "those children with status 1");
}
VUP_CXX_TC_BODY(body_only)
{
    std::vector<cases::run_case> table;
    table.push_back(repeated("threads", 20, "failed, a thread failed"));
    // Two test cases run together here, so their streams hold one separator and nothing else.
    cases::run_case c;
    c.what = "verdicts elsewhere";
    c.names = { "own_result", "children" };
    c.results = { { "own_result", "failed, after its own passed" },
                  { "children", "passed" } };
    c.out = sep;
    c.err = sep;
    table.push_back(c);
    cases::check_all(subject_program(*this), table);
}

VUP_CXX_TC(timeout_text);
VUP_CXX_TC_HEAD(timeout_text)
{
    set_md_var("descr", "A \"timeout\" that is no number ends a quick "
               "body's test case with state 9 every time (30 runs); "
               "2147483647 seconds is the limit");
}
VUP_CXX_TC_BODY(timeout_text)
{
    const std::string msg = "Error programming test case's timeout: 'abc' "
        "is not a number: Invalid argument\n";
    cases::run_case bad = repeated("timeout_text", 30, "failed, Test case "
                                   "did not exit cleanly; state was 9");
    bad.vars = { "to=abc" };
    // repeated filled err with separators only, but each of these runs also reports the bad
    // timeout, so err is rebuilt as 30 copies of msg joined by 29 separators.
    bad.err.clear();
    for (size_t i = 0; i < 30; i++)
        bad.err += (i != 0 ? sep : "") + msg;
    // 2147483648 is one past the limit of 2147483647, so it is rejected as out of range, while the
    // limit itself passes in the next case.
    cases::run_case big = repeated("timeout_text", 1, "failed, Test case "
                                   "did not exit cleanly; state was 9");
    big.vars = { "to=2147483648" };
    big.err = "Error programming test case's timeout: '2147483648' is out "
        "of range: Numerical result out of range\n";
    cases::run_case limit = repeated("timeout_text", 1, "passed");
    limit.vars = { "to=2147483647" };
    cases::check_all(subject_program(*this), { bad, big, limit });
}

VUP_CXX_TC(check_equal);
VUP_CXX_TC_HEAD(check_equal)
{
    set_md_var("descr", "VUP_CHECK_EQUAL evaluates each operand once, "
               "shows characters as characters, unsigned ones as numbers, "
               "and a null string as such");
}
VUP_CXX_TC_BODY(check_equal)
{
    cases::run_case c;
    c.what = "reasons";
    c.names = { "equal_once", "equal_chars", "equal_null" };
    c.results = {
        { "equal_once", "failed, Line @: counter() != 5 (1 != 5)" },
        { "equal_chars", "failed, Line @: z != 'a' (z != a)" },
        { "equal_null", "failed, Line @: p != q (nullptr != text)" },
    };
    // Three test cases in one run give two separators.
    c.out = sep + sep;
    c.err = sep + sep;
    cases::run_case u;
    u.what = "unsigned characters are numbers";
    u.names = { "equal_chars" };
    u.vars = { "which=unsigned" };
    // With which=unsigned the same test case compares unsigned chars, which are printed as
    // numbers; 118 is 'v' shown that way.
    u.results = { { "equal_chars", "failed, Line @: u != static_cast<"
                    "unsigned char>('v') (117 != 118)" } };
    cases::check_all(subject_program(*this), { c, u });
}

VUP_CXX_TP_ADD_TCS(tcs)
{
    VUP_CXX_TP_ADD_TC(tcs, body_only);
    VUP_CXX_TP_ADD_TC(tcs, timeout_text);
    VUP_CXX_TP_ADD_TC(tcs, check_equal);
}
