//
// Self-tests of the check and verdict macros of the C++ binding: VUP_PASS,
// VUP_FAIL, VUP_SKIP, VUP_CHECK, VUP_CHECK_EQUAL and VUP_CHECK_THROW.
//
// A macro that ends a test case cannot be watched from inside the test case
// it ends, so each checking test case runs a helper test case that calls
// the macro, in a child process of its own, and looks at what came back:
// the result of the run and the control files that the helper left in the
// checking test case's work directory.  The helpers take their input from
// configuration variables: "ctldir" (where the control files go) and
// "condition", "v1" and "v2", or "what" (what the macro is given).
//
// Each check stays on one line, whatever its length: that is the line that
// a failed check reports, on every compiler.
//

#include <fcntl.h>

#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include <vup-c++.hpp>

// A configuration that sends the control files to the current directory.
static std::map<std::string, std::string>
init_config(void)
{
    std::map<std::string, std::string> config;
    config["ctldir"] = vup::fs::get_current_dir().str();
    return config;
}

// Initialises the helper test case with the given configuration, which
// runs its head here, and runs it in a subdirectory of the current one.
static vup::tests::tcr
run_helper(vup::tests::tc& tc, const std::map<std::string, std::string>& config)
{
    tc.init(config);
    return tc.run(vup::fs::get_current_dir());
}

// Creates the control file `name' in the "ctldir" directory, empty.
static void
create_ctl_file(const vup::tests::tc& tc, const char* name)
{
    vup::fs::path p = vup::fs::path(tc.get_config_var("ctldir")) / name;
    // The descriptor is left open: the body may end before it could close it.
    VUP_CHECK(open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644) != -1);
}

// ------------------------------------------------------------------------
// Helper test cases.
//
// None of them is registered with the driver, so they can be neither
// listed nor selected.  Each body calls one macro between creating the
// control files "before" and "after": a missing "after" proves that the
// macro did not return, and the result shows which verdict it recorded.
// Each one lives for a single run: a checking test case makes it, runs it
// with a fresh configuration and lets it go again.
// ------------------------------------------------------------------------

class vupu_tc_hx_pass : public vup::tests::tc {
public:
    vupu_tc_hx_pass() : vup::tests::tc("hx_pass") {}
    void head() override { set_md_var("descr", "Helper test case"); }

    void body() const override
    {
        create_ctl_file(*this, "before");
        VUP_PASS();
        create_ctl_file(*this, "after");
    }
};

class vupu_tc_hx_fail : public vup::tests::tc {
public:
    vupu_tc_hx_fail() : vup::tests::tc("hx_fail") {}
    void head() override { set_md_var("descr", "Helper test case"); }

    void body() const override
    {
        create_ctl_file(*this, "before");
        VUP_FAIL("Failed on purpose");
        create_ctl_file(*this, "after");
    }
};

class vupu_tc_h_skip : public vup::tests::tc {
public:
    vupu_tc_h_skip() : vup::tests::tc("h_skip") {}
    void head() override { set_md_var("descr", "Helper test case"); }

    void body() const override
    {
        create_ctl_file(*this, "before");
        VUP_SKIP("Skipped on purpose");
        create_ctl_file(*this, "after");
    }
};

class vupu_tc_h_check : public vup::tests::tc {
public:
    vupu_tc_h_check() : vup::tests::tc("h_check") {}
    void head() override { set_md_var("descr", "Helper test case"); }

    void body() const override
    {
        bool condition = vup::text::to_bool(get_config_var("condition"));
        create_ctl_file(*this, "before");
        VUP_CHECK(condition);
        create_ctl_file(*this, "after");
    }
};

class vupu_tc_h_check_equal : public vup::tests::tc {
public:
    vupu_tc_h_check_equal() : vup::tests::tc("h_check_equal") {}
    void head() override { set_md_var("descr", "Helper test case"); }

    void body() const override
    {
        long v1 = vup::text::to_type<long>(get_config_var("v1"));
        long v2 = vup::text::to_type<long>(get_config_var("v2"));
        create_ctl_file(*this, "before");
        VUP_CHECK_EQUAL(v1, v2);
        create_ctl_file(*this, "after");
    }
};

class vupu_tc_h_check_throw : public vup::tests::tc {
public:
    vupu_tc_h_check_throw() : vup::tests::tc("h_check_throw") {}
    void head() override { set_md_var("descr", "Helper test case"); }

    void body() const override
    {
        create_ctl_file(*this, "before");
        const std::string what = get_config_var("what");
        if (what == "throw_int") {
            VUP_CHECK_THROW(if (1) throw int(5), std::runtime_error);
        } else if (what == "throw_rt") {
            // The expected type: the check catches it and returns.
            VUP_CHECK_THROW(if (1) throw std::runtime_error("e"), std::runtime_error);
        } else if (what == "no_throw_rt") {
            // Nothing is thrown at all.
            VUP_CHECK_THROW(if (0) throw std::runtime_error("e"), std::runtime_error);
        }
        create_ctl_file(*this, "after");
    }
};

// ------------------------------------------------------------------------
// Checking test cases.
// ------------------------------------------------------------------------

class vupu_tc_pass : public vup::tests::tc {
public:
    vupu_tc_pass() : vup::tests::tc("pass") {}
    void head() override { set_md_var("descr", "Tests the VUP_PASS macro"); }

    void body() const override
    {
        vupu_tc_hx_pass tcaux;
        vup::tests::tcr tcr = run_helper(tcaux, init_config());

        VUP_CHECK(tcr.get_state() == vup::tests::tcr::passed_state);
        VUP_CHECK(vup::fs::exists(vup::fs::path("before")));
        VUP_CHECK(!vup::fs::exists(vup::fs::path("after")));
    }
};

class vupu_tc_fail : public vup::tests::tc {
public:
    vupu_tc_fail() : vup::tests::tc("fail") {}
    void head() override { set_md_var("descr", "Tests the VUP_FAIL macro"); }

    void body() const override
    {
        vupu_tc_hx_fail tcaux;
        vup::tests::tcr tcr = run_helper(tcaux, init_config());

        VUP_CHECK(tcr.get_state() == vup::tests::tcr::failed_state);
        VUP_CHECK(tcr.get_reason() == "Failed on purpose");
        VUP_CHECK(vup::fs::exists(vup::fs::path("before")));
        VUP_CHECK(!vup::fs::exists(vup::fs::path("after")));
    }
};

class vupu_tc_skip : public vup::tests::tc {
public:
    vupu_tc_skip() : vup::tests::tc("skip") {}
    void head() override { set_md_var("descr", "Tests the VUP_SKIP macro"); }

    void body() const override
    {
        vupu_tc_h_skip tcaux;
        vup::tests::tcr tcr = run_helper(tcaux, init_config());

        VUP_CHECK(tcr.get_state() == vup::tests::tcr::skipped_state);
        VUP_CHECK(tcr.get_reason() == "Skipped on purpose");
        VUP_CHECK(vup::fs::exists(vup::fs::path("before")));
        VUP_CHECK(!vup::fs::exists(vup::fs::path("after")));
    }
};

class vupu_tc_check : public vup::tests::tc {
public:
    vupu_tc_check() : vup::tests::tc("check") {}
    void head() override { set_md_var("descr", "Tests the VUP_CHECK macro"); }

    void body() const override
    {
        struct test {
            const char* cond;
            bool ok;
        } *t, tests[] = {
            { "false", false },
            { "true", true },
            { nullptr, false }
        };

        const vup::fs::path before("before");
        const vup::fs::path after("after");

        for (t = &tests[0]; t->cond != nullptr; t++) {
            std::map<std::string, std::string> config = init_config();
            config["condition"] = t->cond;

            std::cout << "Checking with a " << t->cond << " value" << std::endl;

            vupu_tc_h_check tcaux;
            vup::tests::tcr tcr = run_helper(tcaux, config);

            VUP_CHECK(vup::fs::exists(before));
            if (t->ok) {
                VUP_CHECK(tcr.get_state() == vup::tests::tcr::passed_state);
                VUP_CHECK(vup::fs::exists(after));
            } else {
                VUP_CHECK(tcr.get_state() == vup::tests::tcr::failed_state);
                // The helper's reason: "Line N: condition not met".
                VUP_CHECK(tcr.get_reason().find("condition not met") != std::string::npos);
                VUP_CHECK(!vup::fs::exists(after));
            }

            vup::fs::remove(before);
            if (t->ok)
                vup::fs::remove(after);
        }
    }
};

class vupu_tc_check_equal : public vup::tests::tc {
public:
    vupu_tc_check_equal() : vup::tests::tc("check_equal") {}
    void head() override { set_md_var("descr", "Tests the VUP_CHECK_EQUAL macro"); }

    void body() const override
    {
        struct test {
            const char* v1;
            const char* v2;
            bool ok;
        } *t, tests[] = {
            { "1", "1", true },
            { "1", "2", false },
            { "2", "1", false },
            { "2", "2", true },
            { nullptr, nullptr, false }
        };

        const vup::fs::path before("before");
        const vup::fs::path after("after");

        for (t = &tests[0]; t->v1 != nullptr; t++) {
            std::map<std::string, std::string> config = init_config();
            config["v1"] = t->v1;
            config["v2"] = t->v2;

            std::cout << "Checking with " << t->v1 << ", " << t->v2
                      << " and expecting " << (t->ok ? "true" : "false")
                      << std::endl;

            vupu_tc_h_check_equal tcaux;
            vup::tests::tcr tcr = run_helper(tcaux, config);

            VUP_CHECK(vup::fs::exists(before));
            if (t->ok) {
                VUP_CHECK(tcr.get_state() == vup::tests::tcr::passed_state);
                VUP_CHECK(vup::fs::exists(after));
            } else {
                VUP_CHECK(tcr.get_state() == vup::tests::tcr::failed_state);
                // The helper's reason: "Line N: v1 != v2 (<v1> != <v2>)".
                VUP_CHECK(tcr.get_reason().find("v1 != v2") != std::string::npos);
                VUP_CHECK(!vup::fs::exists(after));
            }

            vup::fs::remove(before);
            if (t->ok)
                vup::fs::remove(after);
        }
    }
};

class vupu_tc_check_throw : public vup::tests::tc {
public:
    vupu_tc_check_throw() : vup::tests::tc("check_throw") {}
    void head() override { set_md_var("descr", "Tests the VUP_CHECK_THROW macro"); }

    void body() const override
    {
        struct test {
            const char* what;
            bool ok;
            const char* msg;
        } *t, tests[] = {
            { "throw_int", false, "unexpected error" },
            { "throw_rt", true, nullptr },
            { "no_throw_rt", false, "did not throw" },
            { nullptr, false, nullptr }
        };

        const vup::fs::path before("before");
        const vup::fs::path after("after");

        for (t = &tests[0]; t->what != nullptr; t++) {
            std::map<std::string, std::string> config = init_config();
            config["what"] = t->what;

            std::cout << "Checking with " << t->what << " and expecting "
                      << (t->ok ? "true" : "false") << std::endl;

            vupu_tc_h_check_throw tcaux;
            vup::tests::tcr tcr = run_helper(tcaux, config);

            VUP_CHECK(vup::fs::exists(before));
            if (t->ok) {
                VUP_CHECK(tcr.get_state() == vup::tests::tcr::passed_state);
                VUP_CHECK(vup::fs::exists(after));
            } else {
                VUP_CHECK(tcr.get_state() == vup::tests::tcr::failed_state);
                std::cout << "Checking that message contains '" << t->msg
                          << "'" << std::endl;
                VUP_CHECK(tcr.get_reason().find(t->msg) != std::string::npos);
                VUP_CHECK(!vup::fs::exists(after));
            }

            vup::fs::remove(before);
            if (t->ok)
                vup::fs::remove(after);
        }
    }
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_pass());
    tcs.push_back(new vupu_tc_fail());
    tcs.push_back(new vupu_tc_skip());
    tcs.push_back(new vupu_tc_check());
    tcs.push_back(new vupu_tc_check_equal());
    tcs.push_back(new vupu_tc_check_throw());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
