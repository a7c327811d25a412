//
// Self-tests of the C++ test-case result class: the constructors keep the
// state and, for failed and skipped results, the reason.
//

#include <vup-c++.hpp>

using vup::tests::tcr;

class vupu_tc_tcr_ctor_wo_reason : public vup::tests::tc {
public:
    vupu_tc_tcr_ctor_wo_reason() : vup::tests::tc("tcr_ctor_wo_reason") {}

    void head() override
    {
        set_md_var("descr", "Tests that the passed pseudo-constructor works.");
    }

    void body() const override
    {
        tcr tcr(tcr::passed_state);
        VUP_CHECK(tcr.get_state() == tcr::passed_state);
    }
};

class vupu_tc_tcr_ctor_w_reason : public vup::tests::tc {
public:
    vupu_tc_tcr_ctor_w_reason() : vup::tests::tc("tcr_ctor_w_reason") {}

    void head() override
    {
        set_md_var("descr", "Tests that the skipped pseudo-constructor works.");
    }

    void body() const override
    {
        {
            tcr t(tcr::skipped_state, "Reason 1");
            VUP_CHECK(t.get_state() == tcr::skipped_state);
            VUP_CHECK_EQUAL(t.get_reason(), "Reason 1");
        }

        {
            tcr t(tcr::skipped_state, "Reason 2");
            VUP_CHECK(t.get_state() == tcr::skipped_state);
            VUP_CHECK_EQUAL(t.get_reason(), "Reason 2");
        }

        {
            tcr t(tcr::failed_state, "Reason 1");
            VUP_CHECK(t.get_state() == tcr::failed_state);
            VUP_CHECK_EQUAL(t.get_reason(), "Reason 1");
        }

        {
            tcr t(tcr::failed_state, "Reason 2");
            VUP_CHECK(t.get_state() == tcr::failed_state);
            VUP_CHECK_EQUAL(t.get_reason(), "Reason 2");
        }
    }
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_tcr_ctor_wo_reason());
    tcs.push_back(new vupu_tc_tcr_ctor_w_reason());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
