// A test program with one passing test case, run as a child by t_cxxlib.
#include <vup-c++.hpp>

class vupu_tc_main : public vup::tests::tc {
    void head() override { set_md_var("descr", "Passes"); }
    void body() const override {}

public:
    vupu_tc_main() : vup::tests::tc("main") {}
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
