//
// What test cases leave running when they end badly: the race test cases
// of the installer and the portal server run by hand without their
// configuration variables, or killed mid-race, and the ways the tests start
// helpers under a body that fails, aborts, is killed or times out.  Every
// helper must end with its test case.
//
// The test programs run as children of the test case, which takes in what
// they leave behind (it is their child subreaper), so that a leftover is
// found wherever it went.
//

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vup-c++.hpp>

#include "child.hpp"
#include "tcvar.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// How long a SIGKILLed helper may take to be gone on a loaded machine, and
// how long a race test case may take to get its helper going.  Only a
// fault makes a run wait for the whole of either.
const auto ending_bound = std::chrono::seconds(30);
const auto starting_bound = std::chrono::seconds(120);

void
nap()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The children of process pid (of its main thread).
std::vector<pid_t>
children_of(pid_t pid)
{
    std::istringstream in(child::read_file("/proc/" + std::to_string(pid) +
                                           "/task/" + std::to_string(pid) +
                                           "/children"));
    std::vector<pid_t> kids;
    for (long k; in >> k;)
        kids.push_back(pid_t(k));
    return kids;
}

// A field of /proc/pid/status ("Uid:" gives the real one first).
std::string
status_field(pid_t pid, const std::string& name)
{
    std::istringstream in(child::read_file("/proc/" + std::to_string(pid) +
                                           "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, name.size(), name) == 0) {
            std::istringstream fields(line.substr(name.size()));
            std::string first;
            fields >> first;
            return first;
        }
    return "";
}

// A process for a report: its id, user and command line.
std::string
describe(pid_t pid)
{
    std::string cmd = child::read_file("/proc/" + std::to_string(pid) +
                                       "/cmdline");
    for (char& c : cmd)
        if (c == '\0')
            c = ' ';
    return "process " + std::to_string(pid) + " (uid " +
           status_field(pid, "Uid:") + ", state " +
           status_field(pid, "State:") + "): " + cmd;
}

// Collects the children of this process that have ended.
void
reap()
{
    while (::waitpid(-1, nullptr, WNOHANG) > 0)
        continue;
}

// What is left of a run: every process that came to this test case and
// has not ended within the bound, each described on a line and then
// killed; empty when none.
std::string
leftovers()
{
    const auto until = clock_type::now() + ending_bound;
    std::vector<pid_t> left;
    for (;;) {
        reap();
        left = children_of(::getpid());
        if (left.empty() || clock_type::now() >= until)
            break;
        nap();
    }
    std::string found;
    for (pid_t p : left)
        found += "\n  " + describe(p);
    // Theirs come here as they go; a few rounds end them all.
    for (int round = 0; round < 100 && !left.empty(); round++) {
        for (pid_t p : left)
            (void)::kill(p, SIGKILL);
        nap();
        reap();
        left = children_of(::getpid());
    }
    return found;
}

// One run of a test program's test case by hand: the program from the
// configuration variable prog, its results on descriptor 3, its own
// directory as source directory and a fresh work directory.
struct by_hand {
    std::string prog;                 // configuration variable of the program
    std::string tcase;                // test case to run
    std::vector<std::string> vars;    // -v settings, each "name=value"
};

struct ended {
    child::outcome o;
    std::string left;                 // leftovers() after the run
};

// Runs r; meanwhile, during (given the driver's pid) may act on the run.
ended
run_by_hand(const vup::tests::tc& tc, const by_hand& r,
    const std::function<void(pid_t)>& during = nullptr)
{
    static int runs = 0;
    const std::string prog = tcvar::needed(tc, r.prog);
    const std::string work = "w" + std::to_string(runs++);
    if (::mkdir(work.c_str(), 0755) == -1)
        tc.fail("Cannot make " + work);
    child::invocation inv;
    inv.argv = { prog, "-r", "3", "-s", prog.substr(0, prog.rfind('/')),
                 "-w", work };
    for (const std::string& v : r.vars) {
        inv.argv.push_back("-v");
        inv.argv.push_back(v);
    }
    inv.argv.push_back(r.tcase);
    child::running started = child::start(inv);
    if (during)
        during(started.pid);
    ended e;
    e.o = child::finish(started);
    e.left = leftovers();
    return e;
}

// The result line of a test case in a results stream, or "".
std::string
end_line(const std::string& results, const std::string& tcase)
{
    std::istringstream in(results);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 8 + tcase.size() + 1, "tc-end: " + tcase + ",") == 0)
            return line;
    return "";
}

// Checks a run's end line and that it left nothing running; each fault
// found as a line.
std::string
judge(const std::string& what, const ended& e, const std::string& tcase,
      const std::string& expected)
{
    std::string faults;
    const std::string line = end_line(e.o.results, tcase);
    if (line != "tc-end: " + tcase + ", failed, " + expected)
        faults += "\n" + what + ": expected the reason \"" + expected +
                  "\", got [" + line + "]; " + e.o.describe();
    if (!e.left.empty())
        faults += "\n" + what + " left running:" + e.left;
    return faults;
}

// Makes this test case the child subreaper of what it starts.
void
take_in_leftovers(const vup::tests::tc& tc)
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == -1)
        tc.skip("This system does not let a process take in orphans");
    // A second user's helper must reach the work directories.
    if (::chmod(".", 0755) == -1)
        tc.fail("Cannot open the work directory to the second user");
}

// The body of the test case run by driver, once it has n children of its
// own, or -1 when the run ended (or took longer than the bound) first;
// with user set, only children of that user count.
pid_t
body_with_helpers(pid_t driver, size_t n, const std::string& user = "")
{
    const auto until = clock_type::now() + starting_bound;
    while (clock_type::now() < until && !child::has_ended(driver)) {
        for (pid_t body : children_of(driver)) {
            size_t found = 0;
            for (pid_t k : children_of(body))
                if (user.empty() || status_field(k, "Uid:") == user)
                    found++;
            if (found >= n)
                return body;
        }
        nap();
    }
    return -1;
}

void
report(const vup::tests::tc& tc, const std::string& faults)
{
    if (!faults.empty()) {
        std::cout << faults.substr(1) << std::endl;
        tc.fail("Helpers outlived their test case or a reason was wrong; "
                "see standard output");
    }
}

} // namespace

class vupu_tc_without_variables : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "The race test cases run by hand without their "
                            "configuration variables fail naming the "
                            "variable, and leave none of their helpers "
                            "running");
        set_md_var("require.user", "root");
        set_md_var("timeout", "600");
    }
    void body() const override
    {
        take_in_leftovers(*this);
        struct row {
            by_hand r;
            std::string variable;
        };
        const std::vector<row> rows = {
            { { "swap", "swap_race", {} }, "deploy" },
            { { "swap", "exchange_race", {} }, "deploy" },
            { { "swap", "in_place_exchange", {} }, "deploy" },
            { { "swap", "shrinking_source", {} }, "deploy" },
            { { "swap", "linked_exchange", {} }, "deploy" },
            { { "swap", "dir_messages", {} }, "deploy" },
            { { "log", "held_lock", {} }, "hideonce" },
            { { "conns", "channel_race", {} }, "doorway" },
        };
        std::string faults;
        for (const row& x : rows)
            faults += judge(x.r.prog + " " + x.r.tcase, run_by_hand(*this, x.r),
                            x.r.tcase, "Configuration variable " + x.variable +
                            " is not set; give it with -v " + x.variable +
                            "=VALUE");
        report(*this, faults);
    }
public:
    vupu_tc_without_variables() : vup::tests::tc("without_variables") {}
};

class vupu_tc_killed_mid_race : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A race test case whose body is killed while "
                            "its second user's helper runs leaves no helper "
                            "running");
        set_md_var("require.user", "root");
        set_md_var("timeout", "600");
    }
    void body() const override
    {
        take_in_leftovers(*this);
        const std::string deploy = "deploy=" + tcvar::needed(*this, "deploy");
        const std::string hide = "hideonce=" + tcvar::needed(*this, "hideonce");
        const std::vector<by_hand> races = {
            { "swap", "swap_race", { deploy, hide, "swap_budget=300" } },
            { "swap", "exchange_race", { deploy, hide, "swap_budget=300" } },
            { "conns", "channel_race",
              { "doorway=" + tcvar::needed(*this, "doorway") } },
        };
        std::string faults;
        for (const by_hand& r : races) {
            bool killed = false;
            const ended e = run_by_hand(*this, r, [&](pid_t driver) {
                const pid_t body = body_with_helpers(driver, 1, "65534");
                killed = body != -1 && ::kill(body, SIGKILL) == 0;
            });
            if (!killed)
                faults += "\n" + r.prog + " " + r.tcase +
                          ": no helper of the second user showed; " +
                          e.o.describe();
            else
                faults += judge(r.prog + " " + r.tcase + " killed", e, r.tcase,
                                "Test case did not exit cleanly; state was 9");
        }
        report(*this, faults);
    }
public:
    vupu_tc_killed_mid_race() : vup::tests::tc("killed_mid_race") {}
};

class vupu_tc_bad_ends : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Helpers started each way the tests start them "
                            "end with a body that fails, aborts, is killed "
                            "or times out");
        set_md_var("require.user", "root");
        set_md_var("timeout", "300");
    }
    void body() const override
    {
        take_in_leftovers(*this);
        std::string faults;
        faults += judge("failing", run_by_hand(*this, { "cases", "failing", {} }),
                        "failing", "failed on purpose");
        faults += judge("aborting", run_by_hand(*this, { "cases", "aborting", {} }),
                        "aborting", "Test case did not exit cleanly; state "
                        "was " + std::to_string(SIGABRT));
        bool killed = false;
        const ended e = run_by_hand(*this, { "cases", "waiting", {} }, [&](pid_t driver) {
            const pid_t body = body_with_helpers(driver, 3);
            killed = body != -1 && ::kill(body, SIGKILL) == 0;
        });
        faults += killed ? judge("killed", e, "waiting", "Test case did not "
                                 "exit cleanly; state was " +
                                 std::to_string(SIGKILL))
                         : "\nkilled: the helpers did not show; " +
                               e.o.describe();
        faults += judge("timed out", run_by_hand(*this, { "cases", "timed_out", {} }),
                        "timed_out", "Test case timed out after 2 seconds");
        report(*this, faults);
    }
public:
    vupu_tc_bad_ends() : vup::tests::tc("bad_ends") {}
};

void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_without_variables());
    tcs.push_back(new vupu_tc_killed_mid_race());
    tcs.push_back(new vupu_tc_bad_ends());
}

int
main(int argc, char** argv)
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
