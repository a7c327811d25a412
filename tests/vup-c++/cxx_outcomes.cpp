//
// The C++ twin of c_outcomes: the same test cases with the same output and
// outcomes.
//

#include <iostream>
#include <string>

#include <vup-c++.hpp>

class vupu_tc_passes : public vup::tests::tc {
public:
    vupu_tc_passes() : vup::tests::tc("passes") {}

    void head() override
    {
        set_md_var("descr", "Passes after some output");
    }

    void body() const override
    {
        // std::endl flushes each line, so the text reaches standard output before the body returns
        // instead of waiting in the buffer.
        std::cout << "out of passes" << std::endl;
        std::cout << "more out of passes" << std::endl;
        // One line on standard error beside the two on standard output, so the two streams can be
        // told apart in what the run collects.
        std::cerr << "err of passes" << std::endl;
    }
};

class vupu_tc_fails : public vup::tests::tc {
public:
    vupu_tc_fails() : vup::tests::tc("fails") {}

    void head() override
    {
        set_md_var("descr", "Fails with a comma and a colon");
    }

    void body() const override
    {
        std::cout << "out of fails" << std::endl;
        // The reason holds both a comma and a colon, the same characters that separate the fields
        // of a results line such as "tc-end: fails, failed, <reason>".
        fail("Failed reason, comma: colon");
    }
};

class vupu_tc_skips : public vup::tests::tc {
public:
    vupu_tc_skips() : vup::tests::tc("skips") {}

    void head() override
    {
        set_md_var("descr", "Skips after output on stderr");
    }

    void body() const override
    {
        std::cerr << "err of skips" << std::endl;
        // skip() comes after the standard error write, and std::endl has already flushed that line
        // when the case ends skipped.
        skip("Skipped on purpose");
    }
};

class vupu_tc_newlines : public vup::tests::tc {
public:
    vupu_tc_newlines() : vup::tests::tc("newlines") {}

    void head() override
    {
        set_md_var("descr", "Fails with a two-line reason");
    }

    void body() const override
    {
        // The reason itself contains a newline, so it does not fit on one tc-end line as written.
        fail("First line\nSecond line");
    }
};

class vupu_tc_silent : public vup::tests::tc {
public:
    vupu_tc_silent() : vup::tests::tc("silent") {}

    void head() override
    {
        set_md_var("descr", "Passes without output");
    }

    // An empty body: the case passes with nothing on either stream.
    void body() const override
    {
    }
};

class vupu_tc_verbose : public vup::tests::tc {
public:
    vupu_tc_verbose() : vup::tests::tc("verbose") {}

    void head() override
    {
        set_md_var("descr", "Fails with a long reason");
    }

    // The reason is "Long: " followed by 20000 'v' characters, 20006 characters in all.
    void body() const override
    {
        // Longer than any buffer a driver writes its results through.
        fail("Long: " + std::string(20000, 'v'));
    }
};

// Builds the list that run_tp is given; each class is added once, in the order shown.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_passes());
    tcs.push_back(new vupu_tc_fails());
    tcs.push_back(new vupu_tc_skips());
    tcs.push_back(new vupu_tc_newlines());
    tcs.push_back(new vupu_tc_silent());
    tcs.push_back(new vupu_tc_verbose());
}

int
main(int argc, char* argv[])
{
    // run_tp receives the command line and the function above, which fills its list of test cases.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
