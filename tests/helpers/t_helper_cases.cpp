//
// Test cases that start helpers the ways the tests do and then end badly:
// run only as a child of t_helpers, which looks at what they leave behind.
//

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "child.hpp"
#include "vkhelper.h"

namespace {

// Starts one helper each way the tests start them, each of which runs on
// until it is killed: a fork of the body, a second user, a program.  Every
// one turns SIGTERM away, as a helper busy in a system call or a program
// that handles it may.  With untied, one more that nothing ties: it leaves
// the body's process group and session at once.
void
start_helpers(bool untied)
{
    const pid_t forked = vkh_fork();
    if (forked == 0) {
        ::signal(SIGTERM, SIG_IGN);
        for (;;)
            ::pause();
    }
    if (forked == -1)
        vup::tests::tc::fail("fork failed");
    if (child::start_as_user("/", 65534, 65534,
                             [](int, const std::function<void()>& ready) {
                                 ::signal(SIGTERM, SIG_IGN);
                                 ready();
                                 for (;;)
                                     ::pause();
                             }) == -1)
        vup::tests::tc::fail("the second user did not start");
    child::invocation inv;
    inv.argv = { "/bin/sh", "-c", "trap '' TERM; exec sleep 86400" };
    inv.results = false;
    (void)child::start(inv);
    if (untied) {
        const pid_t loose = ::fork();
        if (loose == 0) {
            ::setsid();
            ::signal(SIGTERM, SIG_IGN);
            for (;;)
                ::pause();
        }
    }
}

} // namespace

class vupu_tc_failing : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Starts helpers, then fails");
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        start_helpers(false);
        fail("failed on purpose");
    }
public:
    vupu_tc_failing() : vup::tests::tc("failing") {}
};

class vupu_tc_aborting : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Starts helpers, then aborts");
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        start_helpers(false);
        std::abort();
    }
public:
    vupu_tc_aborting() : vup::tests::tc("aborting") {}
};

class vupu_tc_waiting : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Starts helpers, then waits to be killed");
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        start_helpers(false);
        for (;;)
            ::pause();
    }
public:
    vupu_tc_waiting() : vup::tests::tc("waiting") {}
};

class vupu_tc_timed_out : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Starts helpers, one of them untied, then waits "
                            "past its time-out");
        set_md_var("timeout", "2");
    }
    void body() const override
    {
        start_helpers(true);
        ::signal(SIGTERM, SIG_IGN);
        for (;;)
            ::pause();
    }
public:
    vupu_tc_timed_out() : vup::tests::tc("timed_out") {}
};

void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_failing());
    tcs.push_back(new vupu_tc_aborting());
    tcs.push_back(new vupu_tc_waiting());
    tcs.push_back(new vupu_tc_timed_out());
}

int
main(int argc, char** argv)
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
