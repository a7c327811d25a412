//
// Helper test cases for the self-tests of the test-running tool and of the
// report tool.  The program holds only the one test case that the
// environment variable TESTCASE names, so that a caller can make it contain
// exactly that test case.
//

#include <iostream>
#include <string>

#include <vup-c++.hpp>

// Prints configuration variables 1st to 4th, in that order, each on its own labelled line, so that
// a caller can compare the output with the values it passed in.
class vupu_tc_vup_run_config : public vup::tests::tc {
public:
    vupu_tc_vup_run_config() : vup::tests::tc("vup_run_config") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_vup_run test program");
    }

    void body() const override
    {
        std::cout << "1st: " << get_config_var("1st") << std::endl;
        std::cout << "2nd: " << get_config_var("2nd") << std::endl;
        std::cout << "3rd: " << get_config_var("3rd") << std::endl;
        std::cout << "4th: " << get_config_var("4th") << std::endl;
    }
};

// Writes two lines to standard output and then two to standard error, so that a caller can check
// that each stream is captured on its own and keeps its order.
class vupu_tc_vup_run_fds : public vup::tests::tc {
public:
    vupu_tc_vup_run_fds() : vup::tests::tc("vup_run_fds") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_vup_run test program");
    }

    void body() const override
    {
        std::cout << "msg1 to stdout" << std::endl;
        std::cout << "msg2 to stdout" << std::endl;
        std::cerr << "msg1 to stderr" << std::endl;
        std::cerr << "msg2 to stderr" << std::endl;
    }
};

class vupu_tc_vup_run_testvar : public vup::tests::tc {
public:
    vupu_tc_vup_run_testvar() : vup::tests::tc("vup_run_testvar") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_vup_run test program");
    }

    void body() const override
    {
        // A missing testvar is reported as the failure reason before the value is read.
        if (!has_config_var("testvar"))
            fail("testvar variable not defined");
        std::cout << "testvar: " << get_config_var("testvar") << std::endl;
    }
};

// Prints fixed text shaped like a unified diff: a header, a hunk marker, then context lines that
// start with a space, and removed and added lines.
class vupu_tc_vup_report_diff : public vup::tests::tc {
public:
    vupu_tc_vup_report_diff() : vup::tests::tc("vup_report_diff") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_vup_report test program");
    }

    void body() const override
    {
        std::cout << "--- a\t2007-11-04 14:00:41.000000000 +0100" << std::endl;
        std::cout << "+++ b\t2007-11-04 14:00:48.000000000 +0100" << std::endl;
        std::cout << "@@ -1,7 +1,7 @@" << std::endl;
        std::cout << " This test is meant to simulate a diff." << std::endl;
        std::cout << " Blank space at beginning of context lines must be "
                     "preserved." << std::endl;
        // This context line is a single space and nothing else, so any trimming of leading blanks
        // in the report tool makes it visibly differ.
        std::cout << " " << std::endl;
        std::cout << "-First original line." << std::endl;
        std::cout << "-Second original line." << std::endl;
        std::cout << "+First modified line." << std::endl;
        std::cout << "+Second modified line." << std::endl;
        std::cout << " " << std::endl;
        std::cout << " EOF" << std::endl;
    }
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    // TESTCASE picks the one test case that the program holds; any other value leaves the list
    // empty.
    const std::string which = vup::env::get("TESTCASE");

    if (which == "vup_run_config")
        tcs.push_back(new vupu_tc_vup_run_config());
    else if (which == "vup_run_fds")
        tcs.push_back(new vupu_tc_vup_run_fds());
    else if (which == "vup_run_testvar")
        tcs.push_back(new vupu_tc_vup_run_testvar());
    else if (which == "vup_report_diff")
        tcs.push_back(new vupu_tc_vup_report_diff());
}

int
main(int argc, char* argv[])
{
    // run_tp calls vupu_init_tcs to fill the list of test cases it runs.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
