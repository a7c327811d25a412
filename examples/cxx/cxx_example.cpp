// An example C++ test program: one test case passes, one fails and one is
// skipped.

#include <vup-c++.hpp>

class vupu_tc_passes : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Checks some arithmetic and passes");
    }

    void body() const override
    {
        VUP_CHECK_EQUAL(6 * 7, 42);
        VUP_CHECK(vup::text::trim("  answer  ") == "answer");
        VUP_CHECK_THROW(vup::text::to_type<int>("forty-two"),
                        std::runtime_error);
    }

public:
    vupu_tc_passes() : vup::tests::tc("passes") {}
};

class vupu_tc_fails : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Compares two different numbers and fails");
    }

    void body() const override
    {
        int answer = 6 * 9;
        VUP_CHECK_EQUAL(answer, 42);
    }

public:
    vupu_tc_fails() : vup::tests::tc("fails") {}
};

class vupu_tc_skipped : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Needs a program that is not installed and is "
                            "skipped");
    }

    void body() const override
    {
        require_prog("vup-example-no-such-program");
        VUP_FAIL("The missing program was found");
    }

public:
    vupu_tc_skipped() : vup::tests::tc("skipped") {}
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_passes());
    tcs.push_back(new vupu_tc_fails());
    tcs.push_back(new vupu_tc_skipped());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
