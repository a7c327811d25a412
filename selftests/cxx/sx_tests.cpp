//
// Self-tests of the C++ test-case result class, vup::tests::tcr: a result
// holds the state in which a test case ended and, when the test case failed
// or was skipped, the reason for it.  The two test cases pin the result's
// constructors and accessors.  Making a result against the constructors'
// preconditions (a reason with the passed state, none with the others) is
// a programming error that aborts the process; nothing here provokes it.
// A failed check's reason quotes the check's source line and expression.
//

#include <string>
#include <vector>

#include <vup-c++.hpp>

// The class under test; its state constants are spelled through it too.
using vup::tests::tcr;

class vupu_tc_tcr_ctor_wo_reason : public vup::tests::tc {
public:
    vupu_tc_tcr_ctor_wo_reason() : vup::tests::tc("tcr_ctor_wo_reason") {}

    void head() override
    {
        set_md_var("descr", "Tests that the passed pseudo-constructor works.");
    }

    void body() const override;
};

class vupu_tc_tcr_ctor_w_reason : public vup::tests::tc {
public:
    vupu_tc_tcr_ctor_w_reason() : vup::tests::tc("tcr_ctor_w_reason") {}

    void head() override
    {
        set_md_var("descr", "Tests that the skipped pseudo-constructor works.");
    }

    void body() const override;
};

// A result made for the passed state alone reports that state.
void
vupu_tc_tcr_ctor_wo_reason::body() const
{
    tcr tcr(tcr::passed_state);
    VUP_CHECK(tcr.get_state() == tcr::passed_state);
}

// A result made for the skipped or the failed state with "Reason 1" or
// "Reason 2" reports exactly that state and exactly that reason, in all
// four combinations; the reasons are compared as whole strings.  Each
// result lives in a block of its own and is gone before the next one is
// made, so nothing can carry over from one result to the next: neither a
// state nor a reason.
void
vupu_tc_tcr_ctor_w_reason::body() const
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
