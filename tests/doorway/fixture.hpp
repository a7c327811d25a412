// Helpers of the doorway tests: a doorway server started on a mount point
// below the test case's work directory, files, and a loopback TCP peer.
#ifndef DOORWAY_TESTS_FIXTURE_HPP
#define DOORWAY_TESTS_FIXTURE_HPP

#include <vudex_client.hpp>
#include <vup-c++.hpp>

#include "tcvar.hpp"
#include "vkhelper.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace dwt {

// What a test's client gives as its wait for a reply: no limit, so that a
// loaded machine slows a test down without failing it; the test case's
// time-out bounds the wait.
const int reply_wait = 0;

// Absolute path of name in the current (work) directory.
std::string here(const std::string &name);

void write_file(const std::string &path, const std::string &text,
                mode_t mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);

// Lines of the captured system log.
std::vector<std::string> log_lines();

// Children of pid that have ended but were not collected.
int zombies_of(pid_t pid);
// Children of pid still running, only those whose real user id is uid
// unless it is -1.
int running_children_of(pid_t pid, uid_t uid = (uid_t)-1);
// Processes of user uid (real user id) that have not ended.
int processes_of(uid_t uid);
// The provider children of a doorway server (pid server), which its
// launcher forks: those still running (of user uid only, unless it is -1),
// their pids, and those ended but not collected (the launcher's included).
int providers_of(pid_t server, uid_t uid = (uid_t)-1);
std::vector<pid_t> provider_pids_of(pid_t server);
int provider_zombies_of(pid_t server);
// The server's launcher, -1 when it has none (or more than one child).
pid_t launcher_of(pid_t server);

// doorway -s started as a child on ./mnt with ./portal.conf; its system log
// goes to ./syslog, its standard error to ./doorway.err and its process id
// to ./doorway.pid (for the cleanup of a failed test case).  Given a user,
// doorway runs as that user and group id, and ./mnt and ./syslog are its.
class server {
public:
    // fsize, when not -1: doorway's file-size limit in bytes.
    server(const std::string &program, const std::string &config_text,
           const std::vector<std::string> &extra_args = {},
           uid_t user = (uid_t)-1, long long fsize = -1);
    ~server();

    const std::string &mountpoint() const { return m_mnt; }
    const std::string &config() const { return m_cfg; }
    pid_t pid() const { return m_pid; }

    // Unmounts and returns doorway's exit status (-1 when it did not exit
    // normally).
    int stop();
    // Waits for doorway to exit after an unmount sent by other means.
    int stop_after_unmount();

private:
    std::string m_mnt;
    std::string m_cfg;
    pid_t m_pid;
};

// Polls every 10 ms until done() holds, however long a loaded machine
// takes to get there: the test case's time-out ends a wait that never does.
void eventually(const std::function<bool()> &done);

// Waits until a server answers on mnt, however long it takes, while its
// child pid runs; false when pid ended first (it is left to be collected).
bool mounted_by(const std::string &mnt, pid_t pid);

// Kills a server left behind by a failed test case.
void kill_leftover_server();

// Base of the test cases that run doorway: the common metadata, the program
// under test (configuration variable "doorway") and no server left behind.
class server_tc : public vup::tests::tc {
protected:
    explicit server_tc(const std::string &ident) : vup::tests::tc(ident) {}

    void set_common(const std::string &descr)
    {
        set_md_var("descr", descr);
        set_md_var("timeout", "60");
    }

    std::string doorway() const { return tcvar::needed(*this, "doorway"); }

    void cleanup() const override { kill_leftover_server(); }
};

// The same for test cases whose providers take on the requester's
// identity, which needs root.
class root_server_tc : public server_tc {
protected:
    using server_tc::server_tc;

    void set_common(const std::string &descr)
    {
        server_tc::set_common(descr);
        set_md_var("require.user", "root");
    }
};

// Looks path up and opens it through c; the node, or 0 with *error set.
uint64_t open_path(vudex::client &c, const std::string &path, int mode,
                   int *error, const vudex::cred &cr = vudex::cred());

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
// A full one takes no connection: its backlog is full, so a connect to it
// waits (the kernel drops the handshake) until it gives up, minutes later.
class listener {
public:
    explicit listener(bool full = false);
    ~listener();
    int port() const { return m_port; }
    // Accepts one connection, waiting for it as long as it takes unless a
    // time is given; -1 when none arrived.
    int accept_one(int timeout_ms = -1);

private:
    int m_fd;
    int m_port;
    std::vector<int> m_queued;
};

// Writes all of data to fd.
void send_all(int fd, const std::string &data);
// Reads exactly n bytes, or less at the end of the stream.
std::string recv_n(int fd, size_t n);

// Runs argv as a child with standard output and error captured; returns the
// exit status (-1 when it did not exit normally).
int run_capture(const std::vector<std::string> &argv, std::string &out,
                std::string &err);

// The same for at most timeout_ms (-1: no limit) or until stop() holds: a
// child still running then is killed, *killed is set and the result is -1.
int run_capture_for(const std::vector<std::string> &argv, int timeout_ms,
                    std::string &out, std::string &err, bool *killed,
                    const std::function<bool()> &stop = nullptr);

// Runs fn in a child as user and group id, with no other groups; its result
// is the child's exit status (100: the ids could not be taken, 101: fn
// threw).  The child is killed when the process that started it ends.
pid_t as_user(uid_t id, const std::function<int()> &fn);

// Runs setup as user and group id in a child (as_user), and returns the
// child's pid once setup has called the function it is given, which waits
// there, with everything setup holds still open, until the child is
// killed; throws, naming what, when the child does not get that far.
pid_t held_client(uid_t id, const std::string &what,
                  const std::function<int(const std::function<void()> &)> &setup);

// Waits for the child pid: its exit status, 128 + the number of the signal
// that ended it, or -1.
int wait_exit(pid_t pid);

// The key of the file provider for name in the work directory.
std::string file_key(const std::string &name);
// A field of /proc/PID/status in KiB, or -1.
long status_kib(pid_t pid, const std::string &field);
// Keeps a sanitizer's quarantine, which holds freed memory resident on
// purpose, small, so that it does not count against doorway.
void small_quarantine();
// One open, read and release of path by c (as cr): "" when it worked and
// read want, else what went wrong.
std::string serve_once(vudex::client &c, const std::string &path,
                       const std::string &want,
                       const vudex::cred &cr = vudex::cred());

// Kills every process of user id (filters that outlive their readers):
// only for an id of own_uid, since kill(-1) as that user reaches every
// process of it on the machine.
void end_user_processes(uid_t id);

// User id n (below 100000) of a range that this process holds alone on
// the machine while it runs: test suites that run side by side (two make
// test runs on one machine) never share one, so that ending or counting
// one user's processes never reaches another run's.
uid_t own_uid(uid_t n);

// held_client, failing the test case (naming what) when the child does
// not get ready.
pid_t user_client(uid_t id, const std::string &what,
                  const std::function<int(const std::function<void()> &)> &setup);

} // namespace dwt

#endif
