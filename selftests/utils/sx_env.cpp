//
// Self-tests of the environment functions has, get, set and unset.
//
// The bodies expect "PATH" to be set to a non-empty value and
// "_UNDEFINED_VARIABLE_" to be unset when they start.  Every body runs in
// a child process of its own, so its changes are gone for the next.
//

#include <string>
#include <vector>

#include <vup-c++.hpp>

class vupu_tc_has_get : public vup::tests::tc {
public:
    vupu_tc_has_get() : vup::tests::tc("has_get") {}
    void head() override { set_md_var("descr", "Tests the has and get functions"); }
    void body() const override;
};

class vupu_tc_set : public vup::tests::tc {
public:
    vupu_tc_set() : vup::tests::tc("set") {}
    void head() override { set_md_var("descr", "Tests the set function"); }
    void body() const override;
};

class vupu_tc_unset : public vup::tests::tc {
public:
    vupu_tc_unset() : vup::tests::tc("unset") {}
    void head() override { set_md_var("descr", "Tests the unset function"); }
    void body() const override;
};

// A set variable is reported as such and its value can be read; an unset
// one is reported as missing.
void
vupu_tc_has_get::body() const
{
    VUP_CHECK(vup::env::has("PATH"));
    VUP_CHECK(!vup::env::get("PATH").empty());

    VUP_CHECK(!vup::env::has("_UNDEFINED_VARIABLE_"));
}

// Setting an existing variable replaces its value; setting a missing one
// creates it.  On a failed comparison the value is read again to show it,
// so the reason names the value that the variable has at that time.
//
void
vupu_tc_set::body() const
{
    VUP_CHECK(vup::env::has("PATH"));
    std::string oldval = vup::env::get("PATH");
    vup::env::set("PATH", "foo-bar");
    VUP_CHECK(vup::env::get("PATH") != oldval);
    VUP_CHECK_EQUAL(vup::env::get("PATH"), "foo-bar");

    VUP_CHECK(!vup::env::has("_UNDEFINED_VARIABLE_"));
    vup::env::set("_UNDEFINED_VARIABLE_", "foo2-bar2");
    VUP_CHECK_EQUAL(vup::env::get("_UNDEFINED_VARIABLE_"), "foo2-bar2");
}

// A removed variable is no longer reported.  The result of the removal
// itself is not examined: unset never fails, and a variable that was not
// there stays absent.
//
void
vupu_tc_unset::body() const
{
    VUP_CHECK(vup::env::has("PATH"));
    vup::env::unset("PATH");
    VUP_CHECK(!vup::env::has("PATH"));
}

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_has_get());
    tcs.push_back(new vupu_tc_set());
    tcs.push_back(new vupu_tc_unset());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
