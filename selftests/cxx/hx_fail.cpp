//
// Helper test program with a single test case that always fails, for
// callers that need a test program whose outcome is known in advance.
//

#include <vup-c++.hpp>

class vupu_tc_main : public vup::tests::tc {
public:
    vupu_tc_main() : vup::tests::tc("main") {}

    void head() override
    {
        set_md_var("descr", "Helper test case that always fails");
    }

    void body() const override
    {
        fail("This always fails");
    }
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_main());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
