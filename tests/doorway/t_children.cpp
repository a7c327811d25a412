// doorway never waits for a child to end: a child whose end is held back
// (a tracer that does not collect it) leaves the server answering.  Apart
// from the other cases, as it needs ptrace, which the MIPS emulator lacks:
// there it shows as skipped.

#include <vup-c++.hpp>

#include "fixture.hpp"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using dwt::file_key;
using dwt::open_path;
using dwt::server;
using vudex::client;

namespace {

class vupu_tc_loop_never_waits : public dwt::root_server_tc {
    void head() override
    {
        set_common("doorway never waits for a child to end: a read filter "
                   "ended at its release whose end is held back (a tracer "
                   "that does not collect it) leaves the server answering, "
                   "and is collected once it ends");
        set_md_var("timeout", "180");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("pub", "public\n", 0644);
        server s(doorway(), "file/ file file/\nidle/ rfilter idle/ sleep 600\n");
        client c(s.mountpoint(), dwt::reply_wait);
        int e;
        uint64_t node = open_path(c, "idle/x", vudex::FREAD, &e);
        VUP_CHECK_EQUAL(e, 0);
        std::vector<pid_t> kids = dwt::provider_pids_of(s.pid());
        VUP_CHECK_EQUAL(kids.size(), 1u);
        const pid_t kid = kids[0];
        if (ptrace(PTRACE_SEIZE, kid, nullptr, nullptr) == -1)
            VUP_SKIP("cannot trace the provider child: " +
                     std::string(strerror(errno)));
        std::atomic<bool> released{false}, answered{false};
        std::thread rel([&]() {
            c.release(node);
            released = true;
        });
        // Ended by the release, it waits for its tracer.
        dwt::eventually([&]() {
            std::string st =
                dwt::read_file("/proc/" + std::to_string(kid) + "/stat");
            size_t paren = st.rfind(')');
            return released || (paren != std::string::npos &&
                                paren + 2 < st.size() && st[paren + 2] == 'Z');
        });
        std::thread probe([&]() {
            client p(s.mountpoint(), dwt::reply_wait);
            answered = dwt::serve_once(p, file_key("pub"), "public\n").empty();
        });
        // Budget: a minute for an answer that needs no time at all.
        for (int i = 0; i < 6000 && !(answered && released); i++)
            usleep(10000);
        const bool in_time = answered && released;
        int st;
        waitpid(kid, &st, __WALL); // the tracer lets it go
        rel.join();
        probe.join();
        VUP_CHECK(in_time);
        VUP_CHECK(answered);
        dwt::eventually(
            [&]() { return dwt::providers_of(s.pid()) == 0; });
        VUP_CHECK_EQUAL(dwt::provider_zombies_of(s.pid()), 0);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_loop_never_waits() : root_server_tc("loop_never_waits") {}
};

} // namespace

static void
vupu_init_tcs(std::vector<vup::tests::tc *> &tcs)
{
    tcs.push_back(new vupu_tc_loop_never_waits());
}

int
main(int argc, char *argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
