//
// Drives hx_misc, hx_pass and hx_fail from outside, as the self-tests of
// the test-running and report tools do, and runs the C++ self-test
// programs as a whole: each run is checked against its exact results
// stream, output and exit status.
//

#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "cases.hpp"
#include "tcvar.hpp"

using cases::run_case;

namespace {

// Builds the description of a helper binary: its source directory is the test-case variable
// bindir, read through tcvar::needed, and its path is that directory joined with name, so
// "hx_pass" becomes "<bindir>/hx_pass".
cases::program
helper(const vup::tests::tc& tc, const std::string& name)
{
    cases::program p;
    p.srcdir = tcvar::needed(tc, "bindir");
    p.path = p.srcdir + "/" + name;
    return p;
}

// A run whose outcome is not a plain results stream: listing, errors.
struct command {
    // Label handed to cases::failure when this row's run does not match.
    std::string what;
    // File name of the program inside bindir, resolved through helper.
    std::string prog;
    std::vector<std::string> args;   // after -r 3 -s <bindir> -w <dir>
    std::string testcase;            // TESTCASE; unset when empty
    // Exit status the run must end with, checked through outcome::exited.
    int exit;
    // The expected standard output, standard error and results stream are each compared byte for
    // byte with the run; an empty results string means the run must leave no results at all.
    std::string out;
    std::string err;
    std::string results;
};

// Runs each row in its own directory cmd1, cmd2 and so on below the current directory, each with
// an empty work subdirectory handed over through -w. It checks the exit status, the three streams
// and that the work directory is empty afterwards. The serial counter is local, so the numbering
// starts again at 1 with every call.
void
check_commands(const vup::tests::tc& tc, const std::vector<command>& table)
{
    const std::string parent = cases::cwd();
    int serial = 0;
    for (const command& c : table) {
        const cases::program p = helper(tc, c.prog);
        const std::string d = cases::make_dir(parent,
            "cmd" + std::to_string(++serial));
        const std::string w = cases::make_dir(d, "work");

        child::invocation s = cases::invoke(p.path);
        // The fixed options come before the row's own, so every row's arguments follow -r 3 -s
        // <bindir> -w <work>; -r 3 puts the results stream on descriptor 3, which is what
        // o.results holds.
        s.argv.insert(s.argv.end(), { "-r", "3", "-s", p.srcdir, "-w", w });
        s.argv.insert(s.argv.end(), c.args.begin(), c.args.end());
        // Listings are compared with their exact padding, so the width the program sees is fixed
        // here instead of coming from the caller's environment.
        s.setenv["COLUMNS"] = "200";
        // A row with an empty testcase adds no TESTCASE entry of its own.
        if (!c.testcase.empty())
            s.setenv["TESTCASE"] = c.testcase;
        const child::outcome o = child::run(s, d);

        // A mismatch in any one of the four values reports the outcome's whole description.
        if (!o.exited(c.exit) || o.out != c.out || o.err != c.err ||
            o.results != c.results)
            cases::failure(c.what, o.describe());
        // Checked on its own, so a run whose streams all match still fails when it leaves anything
        // in its work directory.
        if (!cases::is_empty_dir(w))
            cases::failure(c.what, "the work directory was not left empty");
    }
}

} // namespace

// Each row runs hx_misc twice: once with TESTCASE alone and once with the same test case also
// named on the command line. Both runs must give the same single-entry results stream, output and
// error.
class vupu_tc_hx_misc_run : public vup::tests::tc {
public:
    vupu_tc_hx_misc_run() : vup::tests::tc("hx_misc_run") {}

    void head() override
    {
        set_md_var("descr", "Runs each test case of hx_misc selected "
                   "through TESTCASE");
    }

    void body() const override
    {
        // Expected standard output of vup_report_diff, compared byte for byte: the leading blank
        // of each context line and the line that holds only a blank must come through unchanged.
        const std::string diff =
            "--- a\t2007-11-04 14:00:41.000000000 +0100\n"
            "+++ b\t2007-11-04 14:00:48.000000000 +0100\n"
            "@@ -1,7 +1,7 @@\n"
            " This test is meant to simulate a diff.\n"
            " Blank space at beginning of context lines must be preserved.\n"
            " \n"
            "-First original line.\n"
            "-Second original line.\n"
            "+First modified line.\n"
            "+Second modified line.\n"
            " \n"
            " EOF\n";

        // One test case of hx_misc: its name, the -v assignments it gets, the outcome text of its
        // results line, and its expected standard output and error.
        struct row {
            const char* tc;
            std::vector<std::string> vars;
            const char* outcome;
            std::string out;
            std::string err;
        };
        // The first vup_run_config row passes its variables as 4th, 2nd, 1st, 3rd and still
        // expects them printed from 1st to 4th. The second keeps values verbatim, so "3rd= spaced
        // " prints as "3rd:  spaced ". vup_run_testvar fails only when testvar is absent: an empty
        // value passes and prints "testvar: ".
        const row rows[] = {
            { "vup_run_config",
              { "4th=d", "2nd=b", "1st=a", "3rd=c" }, "passed",
              "1st: a\n2nd: b\n3rd: c\n4th: d\n", "" },
            { "vup_run_config",
              { "1st=", "2nd=two words", "3rd= spaced ", "4th=4" }, "passed",
              "1st: \n2nd: two words\n3rd:  spaced \n4th: 4\n", "" },
            { "vup_run_fds", {}, "passed",
              "msg1 to stdout\nmsg2 to stdout\n",
              "msg1 to stderr\nmsg2 to stderr\n" },
            { "vup_run_testvar", {},
              "failed, testvar variable not defined", "", "" },
            { "vup_run_testvar", { "testvar=" }, "passed", "testvar: \n", "" },
            { "vup_run_testvar", { "testvar=a value" }, "passed",
              "testvar: a value\n", "" },
            { "vup_report_diff", {}, "passed", diff, "" },
        };

        std::vector<run_case> table;
        for (const row& r : rows) {
            run_case c;
            // The label repeats every setting, for example "TESTCASE=vup_run_testvar -v 'testvar=a
            // value'", so a failure names the exact run.
            c.what = std::string("TESTCASE=") + r.tc;
            for (const auto& v : r.vars)
                c.what += " -v '" + v + "'";
            c.env = { { "TESTCASE", r.tc } };
            c.vars = r.vars;
            c.results = { { r.tc, r.outcome } };
            c.out = r.out;
            c.err = r.err;
            // The first copy is pushed before names is set, so it selects through TESTCASE alone.
            // The same object then gets the name and a suffix on its label and is pushed again,
            // which gives two entries per row: fourteen for the seven rows.
            table.push_back(c);

            // Selected by name, the one test case runs the same way.
            c.what += " by name";
            c.names = { r.tc };
            table.push_back(c);
        }
        // All fourteen runs go against the one hx_misc binary.
        cases::check_all(helper(*this, "hx_misc"), table);
    }
};

// Checks that TESTCASE narrows hx_misc to one test case only on an exact, case-sensitive match of
// the whole name, and that a name then given on the command line must be that same test case.
class vupu_tc_hx_misc_select : public vup::tests::tc {
public:
    vupu_tc_hx_misc_select() : vup::tests::tc("hx_misc_select") {}

    void head() override
    {
        set_md_var("descr", "TESTCASE makes hx_misc hold exactly one test "
                   "case, or none");
    }

    void body() const override
    {
        // Results stream of a program that holds no test case: the header block, a blank line and
        // a count of zero.
        const std::string empty =
            "Content-Type: application/X-vup-tcs; version=\"1\"\n\n"
            "tcs-count: 0\n";
        const std::string list_descr =
            "Helper test case for the sx_vup_run test program\n";
        // VUP_RUN_FDS and Vup_run_fds differ from vup_run_fds only in case, and vup_run is only a
        // prefix of real names. All three leave hx_misc with no test case, so -l prints nothing
        // and a run writes just the empty stream with exit status 0. Naming vup_run_config while
        // TESTCASE selects vup_run_fds counts as an unknown test case: exit 1, one error line and
        // no results.
        const std::vector<command> table = {
            { "-l with TESTCASE=vup_run_fds", "hx_misc", { "-l" },
              "vup_run_fds", 0, "vup_run_fds    " + list_descr, "", "" },
            { "-l with TESTCASE=vup_report_diff", "hx_misc", { "-l" },
              "vup_report_diff", 0,
              "vup_report_diff    Helper test case for the sx_vup_report "
              "test program\n", "", "" },
            { "-l with TESTCASE=VUP_RUN_FDS", "hx_misc", { "-l" },
              "VUP_RUN_FDS", 0, "", "", "" },
            { "-l with TESTCASE=vup_run", "hx_misc", { "-l" },
              "vup_run", 0, "", "", "" },
            { "run with TESTCASE=Vup_run_fds", "hx_misc", {},
              "Vup_run_fds", 0, "", "", empty },
            { "another test case by name", "hx_misc", { "vup_run_config" },
              "vup_run_fds", 1, "",
              "hx_misc: ERROR: Unknown test case `vup_run_config'\n", "" },
        };
        check_commands(*this, table);
    }
};

// Each of the two helper programs holds a single test case, called main.
class vupu_tc_hx_pass_fail : public vup::tests::tc {
public:
    vupu_tc_hx_pass_fail() : vup::tests::tc("hx_pass_fail") {}

    void head() override
    {
        set_md_var("descr", "hx_pass always passes and hx_fail always fails");
    }

    void body() const override
    {
        run_case pass;
        pass.what = "hx_pass";
        pass.results = { { "main", "passed" } };
        // Each program is checked on its own against its one expected results line; hx_fail's
        // reason is the text after "failed, ".
        cases::check_all(helper(*this, "hx_pass"), { pass });

        run_case fail;
        fail.what = "hx_fail";
        fail.results = { { "main", "failed, This always fails" } };
        cases::check_all(helper(*this, "hx_fail"), { fail });

        // Even with -r 3 and the other fixed options given, their listings print only the listing
        // line, on standard output.
        const std::vector<command> table = {
            { "hx_pass -l", "hx_pass", { "-l" }, "", 0,
              "main    Helper test case that always passes\n", "", "" },
            { "hx_fail -l", "hx_fail", { "-l" }, "", 0,
              "main    Helper test case that always fails\n", "", "" },
        };
        check_commands(*this, table);
    }
};

// Checks the two self-test programs as a whole: listing order, the verdict of each test case, the
// separators between their outputs, and that helper test cases cannot be run by name.
class vupu_tc_sx_programs : public vup::tests::tc {
public:
    vupu_tc_sx_programs() : vup::tests::tc("sx_programs") {}

    void head() override
    {
        set_md_var("descr", "sx_tests and sx_macros list and run their "
                   "test cases in order, and hide their helper test cases");
    }

    void body() const override
    {
        // Line the driver writes to both standard output and standard error between the outputs of
        // two neighbouring test cases.
        const std::string sep = "__vup_tc_separator__\n";
        // Six test cases give five separators. pass, fail and skip write nothing to standard
        // output, so three separators come first, then the two lines of check, a separator, the
        // four lines of check_equal, another separator and the five lines of check_throw.
        const std::string macros_out =
            sep + sep + sep +
            "Checking with a false value\n"
            "Checking with a true value\n" + sep +
            "Checking with 1, 1 and expecting true\n"
            "Checking with 1, 2 and expecting false\n"
            "Checking with 2, 1 and expecting false\n"
            "Checking with 2, 2 and expecting true\n" + sep +
            "Checking with throw_int and expecting false\n"
            "Checking that message contains 'unexpected error'\n"
            "Checking with throw_rt and expecting true\n"
            "Checking with no_throw_rt and expecting false\n"
            "Checking that message contains 'did not throw'\n";
        // sx_tests has two test cases, so each of its streams holds one separator; sx_macros
        // writes only separators to standard error. Neither h_check nor hx_pass appears in the
        // listing, and naming either one ends with exit status 1 and an unknown-test-case error.
        const std::vector<command> table = {
            { "sx_tests -l", "sx_tests", { "-l" }, "", 0,
              "tcr_ctor_wo_reason    Tests that the passed "
              "pseudo-constructor works.\n"
              "tcr_ctor_w_reason     Tests that the skipped "
              "pseudo-constructor works.\n", "", "" },
            { "sx_tests", "sx_tests", {}, "", 0, sep, sep,
              cases::tcs({ { "tcr_ctor_wo_reason", "passed" },
                             { "tcr_ctor_w_reason", "passed" } }) },
            { "sx_macros -l", "sx_macros", { "-l" }, "", 0,
              "pass           Tests the VUP_PASS macro\n"
              "fail           Tests the VUP_FAIL macro\n"
              "skip           Tests the VUP_SKIP macro\n"
              "check          Tests the VUP_CHECK macro\n"
              "check_equal    Tests the VUP_CHECK_EQUAL macro\n"
              "check_throw    Tests the VUP_CHECK_THROW macro\n", "", "" },
            { "sx_macros", "sx_macros", {}, "", 0, macros_out,
              sep + sep + sep + sep + sep,
              cases::tcs({ { "pass", "passed" }, { "fail", "passed" },
                             { "skip", "passed" }, { "check", "passed" },
                             { "check_equal", "passed" },
                             { "check_throw", "passed" } }) },
            { "sx_macros h_check", "sx_macros", { "h_check" }, "", 1, "",
              "sx_macros: ERROR: Unknown test case `h_check'\n", "" },
            { "sx_macros hx_pass", "sx_macros", { "hx_pass" }, "", 1, "",
              "sx_macros: ERROR: Unknown test case `hx_pass'\n", "" },
        };
        check_commands(*this, table);
    }
};

// Hands run_tp the four test cases, each created with new, in the order they are pushed.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_hx_misc_run());
    tcs.push_back(new vupu_tc_hx_misc_select());
    tcs.push_back(new vupu_tc_hx_pass_fail());
    tcs.push_back(new vupu_tc_sx_programs());
}

int
main(int argc, char* argv[])
{
    // Hands the whole program, command line included, to run_tp together with the initializer
    // above.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
