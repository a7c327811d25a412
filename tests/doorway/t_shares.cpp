// What many users together make doorway hold: memory as its buffers hold
// it, descriptors, provider children and filters, and waits on peers that
// never answer.  Twenty users other than root bring each to exhaustion
// while a small user (60000) and root are still served: served at all,
// however long a loaded machine takes, within the test case's time-out.

#include <vup-c++.hpp>

#include "fixture.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

using dwt::file_key;
using dwt::open_path;
using dwt::server;
using dwt::status_kib;
using dwt::user_client;
using vudex::client;

namespace {

// Size of every crowd: the crowd class starts this many users, children_users waits for 2 * users
// = 40 waiting children, and filters_let_go runs this many users in each of its rounds.
const int users = 20;
// The crowd's users: ids of this run alone, as their processes are ended
// by user.
uid_t
first_user()
{
    // The crowd, memory_held and connection_records all count their users up from this id, so the
    // crowd's destructor can end any process left by first_user() to first_user() + 19.
    return dwt::own_uid(61000);
}
// The probes' user, a plain user apart from root; launcher_stopped also uses it as its one user.
const uid_t small_user = 60000;

// The twenty users, each started by start(id), held until the end of the
// case.
class crowd {
public:
    // Calls start once per user, in order first_user() + 0 to + 19, and keeps each pid it returns;
    // start runs in this process, so each user is started before the next one is.
    explicit crowd(const std::function<pid_t(uid_t)> &start)
    {
        for (int i = 0; i < users; i++)
            m_pids.push_back(start(first_user() + (uid_t)i));
    }
    // Each client is killed and reaped before its user's processes are swept, so its connections
    // close first; end_user_processes then ends whatever else still runs as that user, such as
    // filters or children it made.
    ~crowd()
    {
        for (pid_t pid : m_pids) {
            kill(pid, SIGKILL);
            dwt::wait_exit(pid);
        }
        // A second pass by id catches processes that are not children of this process, which the
        // pid list above cannot reach.
        for (int i = 0; i < users; i++)
            dwt::end_user_processes(first_user() + (uid_t)i);
    }

private:
    // One pid per user, in the same order as the ids.
    std::vector<pid_t> m_pids;
};

// The probes: the small user and root each open, read and release the
// file pub; "" when both were served, else what went wrong.
std::string
probes_served(const server &s)
{
    // The small user's probe runs in a process of its own under that uid; it exits 0 only when
    // serve_once gave an empty string, so any other text becomes exit status 1.
    pid_t pid = dwt::as_user(small_user, [&]() {
        client u(s.mountpoint(), dwt::reply_wait);
        return dwt::serve_once(u, file_key("pub"), "public\n",
                               vudex::cred(small_user, small_user))
                       .empty()
                   ? 0
                   : 1;
    });
    // The text starts empty and collects one clause per probe that failed, so a failure message
    // names the small user, root or both.
    std::string failed;
    // The small user is waited for before root probes, so the two probes never overlap.
    if (dwt::wait_exit(pid) != 0)
        failed = "user " + std::to_string(small_user) + " not served; ";
    // Root's probe runs in the test process itself with the client's default credentials.
    client c(s.mountpoint(), dwt::reply_wait);
    std::string r = dwt::serve_once(c, file_key("pub"), "public\n");
    if (!r.empty())
        failed += "root: " + r;
    return failed;
}

// Prepares what every case's probes read: the work directory must be searchable by users other
// than root, and pub must hold "public\n".
void
setup_files()
{
    // chmod here, not mkdir, so the mode does not depend on the umask.
    VUP_CHECK_EQUAL(chmod(".", 0755), 0);
    dwt::write_file("pub", "public\n", 0644);
    dwt::small_quarantine();
}

// The processes of the users first to first + n - 1.
int
processes_of_users(uid_t first, uid_t n)
{
    // Counts processes by scanning /proc, because the users' processes need not be children of the
    // test process.
    int found = 0;
    // When /proc cannot be opened the count is 0.
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return 0;
    struct dirent *de;
    while ((de = readdir(d)) != nullptr) {
        // Only numeric entries are processes; names such as self are skipped.
        if (de->d_name[0] < '0' || de->d_name[0] > '9')
            continue;
        const std::string st =
            dwt::read_file(std::string("/proc/") + de->d_name + "/status");
        // The newline before "Uid:" keeps the match from landing inside another field.
        const size_t u = st.find("\nUid:");
        if (u == std::string::npos)
            continue;
        // The five characters of "Uid:" come first after the newline; strtoul skips the tab and
        // reads the first id on the line, the real uid.
        const unsigned long id = strtoul(st.c_str() + u + 5, nullptr, 10);
        // Written as id - first < n rather than id < first + n so the sum cannot overflow; with
        // first 64500 and n 8, uid 64507 counts and 64508 does not.
        found += id >= first && id - first < n;
    }
    closedir(d);
    return found;
}

// A directory every user may write: ./out.
void
out_dir()
{
    // mkdir's mode is cut by the umask, so chmod sets 0777 afterwards; users other than root write
    // their marks and filter output here. A second call in the same work directory fails the
    // check, because mkdir then returns -1.
    VUP_CHECK_EQUAL(mkdir("out", 0777), 0);
    VUP_CHECK_EQUAL(chmod("out", 0777), 0);
}

// An executable script of the work directory, given its text.
std::string
script(const std::string &name, const std::string &text)
{
    // The "#!/bin/sh" line comes first so that the file can be run directly.
    dwt::write_file(name, "#!/bin/sh\n" + text, 0755);
    // As in out_dir, chmod makes the mode independent of the umask.
    VUP_CHECK_EQUAL(chmod(name.c_str(), 0755), 0);
    // The full path is returned because configuration lines name the command by it.
    return dwt::here(name);
}

// A line of a gate's loop: a filter left waiting by a case that failed
// ends once the work directory is gone, so that it is not counted to the
// users of a later run.
std::string
gone_ends()
{
    // The gate loops run this test on every pass, so a filter never waits longer than one pass of
    // its loop after out is removed.
    return "[ -d " + dwt::here("out") + " ] || exit 1\n";
}

// The entry w/: a write filter that waits until ./gate exists, then
// writes its input to out/<the rest of the path>.
std::string
gated_write_filter()
{
    // Calls out_dir, so a case may call this only once per work directory; write_filters_kept
    // builds its configuration once and reuses it for each server.
    out_dir();
    // The %s is where the rest of the key goes, so a put through w/z0 ends up in out/z0. The
    // script checks once per second for gate and ends at once if out is gone, then replaces itself
    // with cat, which writes its input to the file named by its first argument.
    return "w/ wfilter w/ " +
           script("wf.sh", "while [ ! -e " + dwt::here("gate") + " ]; do\n" +
                               gone_ends() + "sleep 1\ndone\n"
                               "exec cat > \"$1\"\n") +
           " " + dwt::here("out") + "/%s\n";
}

// As user id, one put of text through w/name: 0 when its open, write
// and release all succeeded, 11 when the open was refused with EAGAIN.
pid_t
put_as(const server &s, uid_t id, const std::string &name,
       const std::string &text)
{
    // Runs in a forked process under uid id; the lambda's return value becomes the exit status
    // that wait_exit reports.
    return dwt::as_user(id, [&]() {
        const vudex::cred self(id, id);
        client u(s.mountpoint(), dwt::reply_wait);
        int e;
        // open_path reports its error through e, and node is used only when e is 0.
        uint64_t node = open_path(u, "w/" + name, vudex::FWRITE, &e, self);
        // A refusal is told apart (11) from other failures (1), so callers can accept the put
        // being turned away.
        if (e == EAGAIN)
            return 11;
        size_t written;
        // The whole text must go in one write at offset 0; a short count is a failure just as an
        // error is.
        if (e != 0 || u.write(node, text, &written, 0, self) != 0 ||
            written != text.size() || u.release(node, nullptr, self) != 0)
            return 1;
        return 0;
    });
}

// As user id, a read of rd/x through a read filter that echoes its key,
// then of the file pub: 0 when both gave what they hold.
pid_t
reads_as(const server &s, uid_t id)
{
    // Shows, as one exit status, whether a user is served both a read filter and a plain file
    // while other users hold doorway's resources.
    return dwt::as_user(id, [&]() {
        const vudex::cred self(id, id);
        client u(s.mountpoint(), dwt::reply_wait);
        int e;
        // With the configuration "rd/ rfilter rd/ echo", the rest of the key (x) reaches echo, so
        // its whole output is "x\n".
        uint64_t node = open_path(u, "rd/x", vudex::FREAD, &e, self);
        std::string data;
        // One read of up to 100 bytes must return exactly "x\n"; a refused open shows up as 1.
        if (e != 0 || u.read(node, 100, data, 0, self) != 0 ||
            data != "x\n" || u.release(node, nullptr, self) != 0)
            return 1;
        // The pub read reuses the same connection; its failure gives 2, so the exit status shows
        // which of the two reads failed.
        return dwt::serve_once(u, file_key("pub"), "public\n", self).empty()
                   ? 0
                   : 2;
    });
}

// As user id, a put of "name\n" through w/name whose open is to wait its
// turn: once the open is asked and the server still answers a getattr,
// the file mark is made; then the open's answer is waited for and the line
// written: 0 when all succeeded.
pid_t
waiting_put_as(const server &s, uid_t id, const std::string &name,
               const std::string &mark)
{
    // The mark lets the parent, which cannot see this process's requests, know that the open is
    // already queued in doorway before it changes anything that would let the open go through.
    return dwt::as_user(id, [&]() {
        const vudex::cred self(id, id);
        client u(s.mountpoint(), dwt::reply_wait);
        uint64_t node;
        // A failed lookup exits 1 before anything is sent, so the parent's wait for the mark then
        // runs until the case's time-out.
        if (u.lookup("w/" + name, node, VUDEX_NAMEI_LOOKUP, self) != 0)
            return 1;
        // start sends the open without waiting; its answer is collected later by wait(tag).
        const uint32_t tag = u.start(VUDEX_OP_OPEN, node, self,
                                     vudex::FWRITE);
        // Answered after the open, which waits by then.
        vudex_proto_attr a;
        // The getattr goes on the same connection after the open; the existing comment's ordering
        // is what makes the mark below mean the open is waiting.
        if (u.getattr(vudex::root_node, a, self) != 0)
            return 2;
        // The mark is made by this user, so it must be in a directory the user can write, such as
        // out.
        dwt::write_file(mark, "", 0644);
        size_t written;
        const std::string text = name + "\n";
        // The open's answer is collected only now; a nonzero error, a short write or a failed
        // release all exit 3.
        if (u.wait(tag).error != 0 ||
            u.write(node, text, &written, 0, self) != 0 ||
            written != text.size() || u.release(node, nullptr, self) != 0)
            return 3;
        return 0;
    });
}

std::string
tcp_key(int port)
{
    return "tcp/127.0.0.1/" + std::to_string(port);
}

// "what within" when held KiB are within bound KiB, else how far past.
std::string
within(const std::string &what, long held, long bound)
{
    // The check compares the result with what + " within", so a failure message shows the excess;
    // for example held 70000 and bound 65536 give "resident 4464 KiB past".
    return what + (held <= bound ? std::string(" within")
                                 : " " + std::to_string(held - bound) +
                                       " KiB past");
}

// A process that takes every connection to l and never sends.
pid_t
silent_peer(dwt::listener &l)
{
    // The child never leaves the accept loop, so it only ends when killed; check_peak kills and
    // reaps it.
    const pid_t peer = vkh_fork();
    if (peer == 0)
        for (;;)
            l.accept_one();
    return peer;
}

// Sets doorway's memory bound to mem_max bytes and makes waits on peers
// last as long as the case runs (what serves the probes is the share, not
// the waits' end); the name of the variable, for the member list below.
const char *
memory_env(long mem_max)
{
    // The variables are set in the test process before doorway starts, so the server inherits
    // them.
    setup_files();
    setenv("VUDEX_MEMORY_MAX", std::to_string(mem_max).c_str(), 1);
    // An hour, longer than any case's time-out, so no wait is ended by its deadline while the case
    // runs.
    setenv("VUDEX_WAIT_TIMEOUT_MS", "3600000", 1);
    // The name is returned only so that setting the variables can be a member initializer that
    // runs in order.
    return "VUDEX_MEMORY_MAX";
}

// A doorway of mem_max bytes serving files and TCP connections, with a
// peer on l that takes every connection and never sends.
struct silent_peers {
    // The bound in bytes; check_peak turns it into KiB.
    const long mem_max;
    // Initialized by memory_env; because env is declared before s, the environment is set before
    // the server starts.
    const char *env;
    // Declared before peer so it is already listening when silent_peer forks.
    dwt::listener l;
    // Declared after l and before s, so the silent peer is running before doorway can connect to
    // it.
    const pid_t peer;
    // Serves both file keys for the probes and tcp keys for the waits.
    server s;
    // VmHWM right after the server started: the peak is measured from here, so startup memory is
    // not charged to the case.
    const long base;

    // Members are initialized in declaration order (mem_max, env, l, peer, s, base), and the list
    // here follows that order; moving a member's declaration changes when it is set up.
    silent_peers(const std::string &program, long max)
        : mem_max(max), env(memory_env(max)), peer(silent_peer(l)),
          s(program, "file/ file file/\ntcp/ tcp tcp/\n"),
          base(status_kib(s.pid(), "VmHWM"))
    {
    }
    // Ends the peer, checks doorway's peak memory against the bound and
    // stops it.
    void check_peak()
    {
        // VmHWM is the peak resident size in KiB since the process started, so even a peak that
        // has since been freed counts.
        const long peak = status_kib(s.pid(), "VmHWM") - base;
        // A suspended request's stack is counted at what an uninstrumented
        // build uses; the sanitizer's frames take several times that.
#if defined(__SANITIZE_ADDRESS__)
        const long bound_kib = 4 * mem_max / 1024;
#else
        // For a 32 MiB bound, 2 * 33554432 / 1024 = 65536 KiB.
        const long bound_kib = 2 * mem_max / 1024;
#endif
        // The peer is killed and reaped before doorway is stopped.
        kill(peer, SIGKILL);
        dwt::wait_exit(peer);
        // Gives "peak within" or "peak N KiB past", so a failure shows how far past the bound it
        // went.
        VUP_CHECK_EQUAL(within("peak", peak, bound_kib), "peak within");
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
};

} // namespace

// Checks that large request and reply buffers are given back after use: one user keeps 90 idle
// connections that each moved VUDEX_PROTO_MAXDATA bytes, and doorway's resident memory must stay
// within twice VUDEX_MEMORY_MAX.
class vupu_tc_memory_held : public dwt::root_server_tc {
    void head() override
    {
        set_common("Buffers that held a large request or reply are given "
                   "back once it is done: 60 idle connections that each "
                   "sent a write of 1 MiB, and 30 that each took a read of "
                   "1 MiB, leave doorway's resident memory within its "
                   "bound (VUDEX_MEMORY_MAX, here 32 MiB)");
        // Time-out of the case, as the test harness reads it.
        set_md_var("timeout", "240");
    }
    void body() const override
    {
        // pub must exist before the warm-up read below.
        setup_files();
        // 32 * 1024 * 1024 = 33554432 bytes.
        const long mem_max = 32L * 1024 * 1024;
        // Set before the server is constructed, so doorway inherits it.
        setenv("VUDEX_MEMORY_MAX", std::to_string(mem_max).c_str(), 1);
        server s(doorway(), "file/ file file/\n");
        {
            // One request is served before the base is taken, so memory allocated on the first use
            // of a connection is not counted as held.
            client c(s.mountpoint(), dwt::reply_wait);
            VUP_CHECK_EQUAL(dwt::serve_once(c, file_key("pub"), "public\n"),
                            "");
        }
        // Resident size in KiB; the checks compare against it rather than against zero.
        const long base = status_kib(s.pid(), "VmRSS");
        VUP_CHECK(base > 0);

        const uid_t id = first_user();
        // The user's client keeps every connection open from hold() onwards; the lambda's codes 1
        // and 2 tell which phase failed, and 3 is returned only if hold() returns.
        pid_t pid = user_client(id, "large requests", [&](const auto &hold) {
            const vudex::cred self(id, id);
            std::vector<std::unique_ptr<client>> cs;
            // A full-size payload, so each write makes doorway take in the largest request it
            // allows.
            const std::string big(VUDEX_PROTO_MAXDATA, 'w');
            // Sixty connections, each with one full-size write that is refused after it has been
            // read.
            for (int k = 0; k < 60; k++) {
                cs.push_back(std::make_unique<client>(s.mountpoint(),
                                                      dwt::reply_wait));
                size_t written;
                // The root takes no data: refused once read whole.
                if (cs.back()->write(vudex::root_node, big, &written, 0,
                                     self) != EOPNOTSUPP)
                    return 1;
            }
            // Thirty connections, each reading a full VUDEX_PROTO_MAXDATA bytes through the file
            // provider.
            for (int k = 0; k < 30; k++) {
                cs.push_back(std::make_unique<client>(s.mountpoint(),
                                                      dwt::reply_wait));
                int e;
                uint64_t node = open_path(*cs.back(), "file/dev/zero",
                                          vudex::FREAD, &e, self);
                std::string data;
                // A short read is a failure too, so every reply really was full size.
                if (e != 0 || cs.back()->read(node, VUDEX_PROTO_MAXDATA, data,
                                              0, self) != 0 ||
                    data.size() != VUDEX_PROTO_MAXDATA)
                    return 2;
            }
            // Every connection stays open while RSS is measured; their buffers are what must have
            // been given back.
            hold();
            return 3;
        });
        // Memory held since the warm-up, in KiB, read while the 90 connections are still open.
        const long held = status_kib(s.pid(), "VmRSS") - base;
        // What is counted is not all that is resident: twice the bound.
        const long bound_kib = 2 * mem_max / 1024;
        // For 32 MiB the bound is 65536 KiB.
        VUP_CHECK_EQUAL(within("resident", held, bound_kib),
                        "resident within");
        // The held client is ended before doorway stops.
        kill(pid, SIGKILL);
        dwt::wait_exit(pid);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_memory_held() : root_server_tc("memory_held") {}
};

// Twenty users each keep 56 reads waiting on a silent TCP peer; the small user and root must still
// be served, and doorway's peak memory must stay within the silent_peers bound.
class vupu_tc_memory_users : public dwt::root_server_tc {
    void head() override
    {
        set_common("Twenty users keep reads waiting on TCP peers that never "
                   "send, as many as doorway lets each (until it refuses "
                   "them with ENOMEM), the size of the probes' own; user "
                   "60000 and root are served, and doorway's peak memory "
                   "stays within its bound");
        set_md_var("timeout", "240");
    }
    void body() const override
    {
        // Sets VUDEX_MEMORY_MAX to 32 MiB and a one-hour wait before the server starts, then
        // starts the peer and the server.
        silent_peers t(doorway(), 32L * 1024 * 1024);
        const server &s = t.s;
        dwt::listener &l = t.l;
        {
            // The crowd lives to the end of this block, so the probes below run while all twenty
            // users still hold their reads.
            crowd many([&](uid_t id) {
                return user_client(id, "waiting reads", [&](const auto &hold) {
                    const vudex::cred self(id, id);
                    std::vector<std::unique_ptr<client>> cs;
                    std::vector<uint64_t> nodes;
                    // Eight connections per user, each with an open node on the silent peer; a
                    // failed open exits 1.
                    for (int k = 0; k < 8; k++) {
                        cs.push_back(std::make_unique<client>(
                            s.mountpoint(), dwt::reply_wait));
                        int e;
                        nodes.push_back(open_path(*cs.back(),
                                                  tcp_key(l.port()),
                                                  vudex::FREAD, &e, self));
                        if (e != 0)
                            return 1;
                    }
                    // Seven reads of 4096 bytes per connection, none waited for: 8 * 7 = 56 per
                    // user and 1120 in all, of which doorway may refuse some with ENOMEM.
                    for (size_t k = 0; k < cs.size(); k++)
                        for (int i = 0; i < 7; i++)
                            cs[k]->start(VUDEX_OP_READ, nodes[k], self, 0, 0,
                                         4096);
                    // Answered (or refused) after the reads of its
                    // connection: they wait, or were refused, by then.
                    for (const auto &c : cs) {
                        vudex_proto_attr a;
                        // The result is ignored, since a refused connection is an accepted
                        // outcome; only the ordering matters.
                        c->getattr(vudex::root_node, a, self);
                    }
                    hold();
                    return 3;
                });
            });
            // Both probes run while the crowd still holds its reads.
            VUP_CHECK_EQUAL(probes_served(s), "");
        }
        // Runs after the crowd's destructor has ended the users, so the peak covers the whole time
        // the reads were held.
        t.check_peak();
    }
public:
    vupu_tc_memory_users() : root_server_tc("memory_users") {}
};

// Two hundred users, each with one connection and one 7600-byte read waiting on a silent peer,
// under an 8 MiB bound; 200 * 7600 = 1520000 bytes of reads. The probes must be served and the
// peak must stay within the bound.
class vupu_tc_memory_many_users : public dwt::root_server_tc {
    void head() override
    {
        set_common("Two hundred users (VUDEX_MEMORY_MAX 8 MiB) each keep "
                   "one connection, one node and one 7600-byte read "
                   "waiting on a TCP peer that never sends, each within "
                   "the small amount: more than the memory holds; user "
                   "60000 and root are served, by ending waits of the "
                   "users most over their part, and doorway's peak memory "
                   "stays within its bound");
        set_md_var("timeout", "600");
    }
    void body() const override
    {
        // 8 * 1024 * 1024 = 8388608 bytes; check_peak allows twice that, 16384 KiB, without the
        // sanitizer.
        silent_peers t(doorway(), 8L * 1024 * 1024);
        const server &s = t.s;
        dwt::listener &l = t.l;
        const int many = 200;
        // Ids first to first + 199, apart from the crowd's.
        const uid_t first = dwt::own_uid(63000);
        std::vector<pid_t> pids;
        for (int i = 0; i < many; i++) {
            const uid_t id = first + (uid_t)i;
            pids.push_back(user_client(id, "a waiting read",
                                       [&](const auto &hold) {
                const vudex::cred self(id, id);
                // A user that doorway refuses holds what it got.
                std::unique_ptr<client> u;
                // The client constructor may throw when doorway refuses the connection; the catch
                // below swallows it, so that user just holds what it got.
                try {
                    u = std::make_unique<client>(s.mountpoint(),
                                                 dwt::reply_wait);
                    int e;
                    uint64_t node = open_path(*u, tcp_key(l.port()),
                                              vudex::FREAD, &e, self);
                    if (e == 0) {
                        // One read of 7600 bytes, not waited for.
                        u->start(VUDEX_OP_READ, node, self, 0, 0, 7600);
                        // Answered after the read, which waits by then.
                        vudex_proto_attr a;
                        // Sent only after the read, on the same connection.
                        u->getattr(vudex::root_node, a, self);
                    }
                } catch (const std::exception &) {
                }
                hold();
                return 2;
            }));
        }
        // The probes run twice, and both rounds must be served while all 200 users still hold
        // their reads.
        VUP_CHECK_EQUAL(probes_served(s), "");
        VUP_CHECK_EQUAL(probes_served(s), "");
        // Every user is killed and reaped before the peak is checked and doorway stops.
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            dwt::wait_exit(pid);
        }
        t.check_peak();
    }
public:
    vupu_tc_memory_many_users() : root_server_tc("memory_many_users") {}
};

// Five users each open connections until doorway refuses one, under a 1 MiB bound; resident memory
// must stay within the bound and the probes must be served.
class vupu_tc_connection_records : public dwt::root_server_tc {
    void head() override
    {
        set_common("Five users each open idle connections until doorway "
                   "refuses one: each connection's record is counted as "
                   "memory, so doorway's resident memory stays within its "
                   "bound (VUDEX_MEMORY_MAX, here 1 MiB), and user 60000 "
                   "and root are served");
        set_md_var("timeout", "240");
    }
    void body() const override
    {
        setup_files();
        // 1024 * 1024 = 1048576 bytes.
        const long mem_max = 1024L * 1024;
        setenv("VUDEX_MEMORY_MAX", std::to_string(mem_max).c_str(), 1);
        // As many descriptors as may be had: the memory bound, not the
        // descriptors, is what keeps the connections few.
        struct rlimit old, high;
        VUP_CHECK_EQUAL(getrlimit(RLIMIT_NOFILE, &old), 0);
        high = old;
        // The soft limit becomes 65536, or rlim_max if that is lower; for example, a hard limit of
        // 4096 gives 4096.
        high.rlim_cur = old.rlim_max == RLIM_INFINITY
                            ? 1 << 16
                            : std::min(old.rlim_max, (rlim_t)1 << 16);
        // Raised in the test process so that the server, started next, inherits it.
        VUP_CHECK_EQUAL(setrlimit(RLIMIT_NOFILE, &high), 0);
        server s(doorway(), "file/ file file/\n");
        // Base taken right after startup, before any user connects.
        const long base = status_kib(s.pid(), "VmRSS");
        {
            std::vector<pid_t> pids;
            // Ids first_user() to first_user() + 4.
            for (uid_t id = first_user(); id < first_user() + 5; id++)
                pids.push_back(user_client(id, "idle connections",
                                           [&](const auto &hold) {
                    const vudex::cred self(id, id);
                    std::vector<std::unique_ptr<client>> cs;
                    // Loops until a connection throws on being refused or its getattr fails, so
                    // each user ends up holding as many connections as doorway let it keep.
                    for (;;) {
                        try {
                            cs.push_back(std::make_unique<client>(
                                s.mountpoint(), dwt::reply_wait));
                            vudex_proto_attr a;
                            // The getattr shows the connection was really accepted; a failure ends
                            // the loop without counting it as an error.
                            if (cs.back()->getattr(vudex::root_node, a,
                                                   self) != 0)
                                break;
                        } catch (const std::system_error &) {
                            break; // refused: closed at once
                        }
                    }
                    hold();
                    return 1;
                }));
            // Read while all five users still hold their connections.
            const long held = status_kib(s.pid(), "VmRSS") - base;
            // The probes also run while the connections are held.
            VUP_CHECK_EQUAL(probes_served(s), "");
            for (pid_t pid : pids) {
                kill(pid, SIGKILL);
                dwt::wait_exit(pid);
            }
            // What is counted is not all that is resident: twice the bound.
            // The sanitizer's allocator keeps much more around each small
            // record (and its own tables) than the C library's.
#if defined(__SANITIZE_ADDRESS__)
            const long bound_kib = 16 * mem_max / 1024;
#else
            // For 1 MiB, 2 * 1048576 / 1024 = 2048 KiB.
            const long bound_kib = 2 * mem_max / 1024;
#endif
            VUP_CHECK_EQUAL(within("resident", held, bound_kib),
                            "resident within");
        }
        // The limit is restored only after the server has been started under the raised one.
        VUP_CHECK_EQUAL(setrlimit(RLIMIT_NOFILE, &old), 0);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_connection_records() : root_server_tc("connection_records") {}
};

// Twenty users each try for 100 idle connections under a soft descriptor limit of 256; the small
// user and root must still be served.
class vupu_tc_descriptor_users : public dwt::root_server_tc {
    void head() override
    {
        set_common("With doorway's descriptor limit at 256, twenty users "
                   "each open idle connections until doorway refuses one; "
                   "user 60000 and root are served (a user over its share "
                   "loses an idle connection to them)");
        set_md_var("timeout", "240");
    }
    void body() const override
    {
        setup_files();
        struct rlimit old, low;
        VUP_CHECK_EQUAL(getrlimit(RLIMIT_NOFILE, &old), 0);
        low = old;
        // Only the soft limit changes; the hard limit stays as it was.
        low.rlim_cur = 256;
        VUP_CHECK_EQUAL(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::unique_ptr<server> s;
        // A throw from the server's constructor would skip the restore below, so the catch
        // restores the limit and rethrows.
        try {
            s.reset(new server(doorway(), "file/ file file/\n"));
        } catch (...) {
            setrlimit(RLIMIT_NOFILE, &old);
            throw;
        }
        // The limit has already been inherited by the server, so the test process gets its own
        // limit back at once.
        VUP_CHECK_EQUAL(setrlimit(RLIMIT_NOFILE, &old), 0);
        {
            crowd many([&](uid_t id) {
                return user_client(id, "idle connections",
                                   [&](const auto &hold) {
                    const vudex::cred self(id, id);
                    std::vector<std::unique_ptr<client>> cs;
                    // At most 100 connections per user, 2000 in all, far more than 256
                    // descriptors.
                    for (int k = 0; k < 100; k++) {
                        try {
                            // A refusal throws here.
                            cs.push_back(std::make_unique<client>(
                                s->mountpoint(), dwt::reply_wait));
                            vudex_proto_attr a;
                            if (cs.back()->getattr(vudex::root_node, a,
                                                   self) != 0)
                                break;
                        } catch (const std::system_error &) {
                            // Refused: closed at once.
                            hold();
                        }
                    }
                    // Reached only if all 100 connections were accepted, or a getattr failed,
                    // without a refusal.
                    return 1; // never refused
                });
            });
            // Runs while all twenty users hold their connections, so serving the probes needs
            // doorway to free a descriptor from some user.
            VUP_CHECK_EQUAL(probes_served(*s), "");
        }
        VUP_CHECK_EQUAL(s->stop(), 0);
    }
public:
    vupu_tc_descriptor_users() : root_server_tc("descriptor_users") {}
};

// Twenty users each start eight opens to a peer that never takes the connection; at least 40 and
// at most 64 provider children may run, and the probes must be served.
class vupu_tc_children_users : public dwt::root_server_tc {
    void head() override
    {
        set_common("Twenty users each keep eight opens waiting on a TCP "
                   "peer that never takes the connection; at most 64 "
                   "provider children run, and user 60000 and root are "
                   "served");
        set_md_var("timeout", "240");
    }
    void body() const override
    {
        setup_files();
        // The opens wait as long as the case runs, however slowly a loaded
        // machine starts the users.
        setenv("VUDEX_WAIT_TIMEOUT_MS", "3600000", 1);
        // A listener constructed with true, the same kind wait_deadline uses for a peer that never
        // takes the connection.
        dwt::listener l(true);
        // Both file and tcp keys are served.
        server s(doorway(), "file/ file file/\ntcp/ tcp tcp/\n");
        // The tcp provider keeps the server's identity: the opens that
        // wait are root's children.
        auto waiting = [&]() { return dwt::providers_of(s.pid(), 0); };
        {
            crowd many([&](uid_t id) {
                // One connection per user, with eight lookups of the same key; a failed lookup
                // exits 1.
                return user_client(id, "waiting opens", [&](const auto &hold) {
                    const vudex::cred self(id, id);
                    client u(s.mountpoint(), dwt::reply_wait);
                    std::vector<uint64_t> nodes(8);
                    for (uint64_t &node : nodes)
                        if (u.lookup(tcp_key(l.port()), node,
                                     VUDEX_NAMEI_LOOKUP, self) != 0)
                            return 1;
                    // Eight opens started and not waited for; each one that runs holds a provider
                    // child.
                    for (uint64_t node : nodes)
                        u.start(VUDEX_OP_OPEN, node, self, vudex::FREAD);
                    hold();
                    return 2;
                });
            });
            // Every user runs at least its part: 56 / 20, two.
            dwt::eventually([&]() { return waiting() >= 2 * users; });
            VUP_CHECK_EQUAL(probes_served(s), "");
            // Read after the probes have been served, while all users still hold their opens.
            VUP_CHECK(waiting() <= 64);
        }
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_children_users() : root_server_tc("children_users") {}
};

// One user's filters: their signal state is checked, twelve released filters end, eight kept ones
// fill the user's part, a ninth open waits without a child until one is released, and root is
// served.
class vupu_tc_filters : public dwt::root_server_tc {
    void head() override
    {
        set_common("A filter command starts with every signal's default "
                   "action and none blocked; a filter that never ends, "
                   "its node released, ends; kept open, such filters count "
                   "in their user's part of the children (8 when alone): "
                   "a ninth open waits, holding no child, and is served "
                   "once one of the eight is released; root is served "
                   "meanwhile");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        setup_files();
        // st/ shows the filter's own /proc status; idle/ is a filter that never writes or ends by
        // itself.
        server s(doorway(), "file/ file file/\n"
                            "st/ rfilter st/ cat /proc/self/status\n"
                            "idle/ rfilter idle/ sleep 600\n");
        // A user of this case alone: it waits for its processes to end.
        const uid_t id = dwt::own_uid(64100);
        pid_t pid = dwt::as_user(id, [&]() {
            const vudex::cred self(id, id);
            client u(s.mountpoint(), dwt::reply_wait);
            int e;
            uint64_t node = open_path(u, "st/x", vudex::FREAD, &e, self);
            std::string status, data;
            // Reads 4096 bytes at a time at offset 0 until an empty read, so status holds cat's
            // whole output.
            while (e == 0 && u.read(node, 4096, data, 0, self) == 0 &&
                   !data.empty())
                status += data;
            // A failed open or release exits 1, before the status is looked at.
            if (e != 0 || u.release(node, nullptr, self) != 0)
                return 1;
            // The signals that doorway ignores or blocks (the two that the
            // C library keeps for itself cannot be reset, by anyone).
            const unsigned long long own =
                (1ULL << (SIGPIPE - 1)) | (1ULL << (SIGCHLD - 1)) |
                (1ULL << (SIGHUP - 1)) | (1ULL << (SIGIO - 1)) |
                (1ULL << (SIGXFSZ - 1));
            // Both field names have six letters, so "\n", the name, ":" and a tab take 9
            // characters and strtoull starts at the hexadecimal mask; a signal n is bit n - 1 of
            // that mask, as own is built.
            for (const char *f : {"SigIgn", "SigBlk"}) {
                size_t at = status.find(std::string("\n") + f + ":\t");
                // A missing field also exits 2.
                if (at == std::string::npos ||
                    (strtoull(status.c_str() + at + 9, nullptr, 16) & own) != 0)
                    return 2;
            }
            // Opens of a filter that never writes, each released at once:
            // the filter ends with its node.
            for (int i = 0; i < 12; i++) {
                // Each open is released at once; if released filters stayed, the count checked
                // below would exceed 8.
                node = open_path(u, "idle/x", vudex::FREAD, &e, self);
                if (e != 0 || u.release(node, nullptr, self) != 0)
                    return 3;
            }
            // Kept open, they count: eight.
            std::vector<uint64_t> kept;
            // Exactly the user's part of eight; a refusal here exits 4.
            for (int i = 0; i < 8; i++) {
                node = open_path(u, "idle/x", vudex::FREAD, &e, self);
                if (e != 0)
                    return 4;
                kept.push_back(node);
            }
            // A ninth waits its turn (answered after the open, which waits
            // by then), without a child of its own.
            client other(s.mountpoint(), dwt::reply_wait);
            uint64_t ninth;
            if (other.lookup("idle/x", ninth, VUDEX_NAMEI_LOOKUP, self) != 0)
                return 5;
            const uint32_t tag =
                other.start(VUDEX_OP_OPEN, ninth, self, vudex::FREAD);
            vudex_proto_attr a;
            // Answered after the open, which is waiting by then.
            if (other.getattr(vudex::root_node, a, self) != 0)
                return 7;
            // The twelve released end; the eight kept stay, and no more.
            dwt::eventually(
                [&]() { return dwt::providers_of(s.pid(), id) == 8; });
            // Its turn comes as one of the eight goes.
            if (u.release(kept.back(), nullptr, self) != 0)
                return 6;
            kept.pop_back();
            // The ninth open must succeed once its turn comes; it is then released like the
            // others.
            if (other.wait(tag).error != 0 ||
                other.release(ninth, nullptr, self) != 0)
                return 8;
            // Releases the remaining seven.
            for (uint64_t k : kept)
                if (u.release(k, nullptr, self) != 0)
                    return 6;
            return 0;
        });
        // Nonzero statuses 1 to 8 each name the step that failed.
        const int st = dwt::wait_exit(pid);
        VUP_CHECK_EQUAL(st, 0);
        // Every filter was let go of, and ends with its provider child
        // (doorway does not wait for that).
        dwt::eventually(
            [&]() { return dwt::providers_of(s.pid()) == 0; });
        // Root is served once the user's filters have gone.
        client c(s.mountpoint(), dwt::reply_wait);
        VUP_CHECK_EQUAL(dwt::serve_once(c, file_key("pub"), "public\n"), "");
        // Nothing at all runs as the user, the filters' commands included.
        dwt::eventually([&]() { return dwt::processes_of(id) == 0; });
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_filters() : root_server_tc("filters") {}
};

// Filters that never end: in a first round each of twenty users opens and releases eight in turn,
// then twenty users open eight each at once and each must keep at least two; the probes must be
// served, everything ends when the connections close, and an unmount ends the kept filters of a
// last user.
class vupu_tc_filters_let_go : public dwt::root_server_tc {
    void head() override
    {
        set_common("Filters that never end: twenty users one after another "
                   "open and release eight each, and none runs on; twenty "
                   "users opening eight each at once (those beyond their "
                   "part wait), the first ones alone, "
                   "keep at least their part (2) each, user 60000 and root "
                   "are served by ending filters of users over their "
                   "part, and every filter ends once its user's "
                   "connections close; an unmount ends the filters of "
                   "nodes kept open, their commands with them");
        set_md_var("timeout", "300");
    }
    void body() const override
    {
        setup_files();
        // Set before the server starts, so the waiting opens are not ended by their deadline.
        setenv("VUDEX_WAIT_TIMEOUT_MS", "3600000", 1);
        // Users of this case alone: it waits for all their processes to
        // end.
        const uid_t own_users = dwt::own_uid(64000);
        server s(doorway(), "file/ file file/\n"
                            "idle/ rfilter idle/ sleep 600\n");
        // Opens idle/x eight times on one connection and keeps each node that opened; EAGAIN is
        // tolerated, and any other error gives false. A caller needing all eight checks
        // kept.size().
        auto filters = [&](const client &u, const vudex::cred &self,
                           std::vector<uint64_t> &kept) {
            for (int i = 0; i < 8; i++) {
                int e;
                // open_path takes a non-const client, hence the cast.
                uint64_t node = open_path(const_cast<client &>(u), "idle/x",
                                          vudex::FREAD, &e, self);
                if (e == 0)
                    kept.push_back(node);
                else if (e != EAGAIN)
                    return false;
            }
            return true;
        };
        // One user at a time: each gets all eight, which takes its whole part while it is alone.
        for (int i = 0; i < users; i++) {
            const uid_t id = own_users + (uid_t)i;
            pid_t pid = dwt::as_user(id, [&]() {
                const vudex::cred self(id, id);
                client u(s.mountpoint(), dwt::reply_wait);
                std::vector<uint64_t> kept;
                // A user alone must not be refused even once.
                if (!filters(u, self, kept) || kept.size() != 8)
                    return 1;
                // Releasing the nodes ends the filters.
                for (uint64_t node : kept)
                    if (u.release(node, nullptr, self) != 0)
                        return 2;
                return 0;
            });
            // Each user is waited for before the next starts.
            VUP_CHECK_EQUAL(dwt::wait_exit(pid), 0);
        }
        // After the first round no filter of any user runs on.
        dwt::eventually(
            [&]() { return dwt::providers_of(s.pid()) == 0; });
        {
            std::vector<pid_t> pids;
            for (int i = 0; i < users; i++) {
                const uid_t id = own_users + (uid_t)i;
                pids.push_back(user_client(id, "kept filters",
                                           [&](const auto &hold) {
                    const vudex::cred self(id, id);
                    // Opens beyond the user's part wait their turn: seven
                    // on one connection, one on another, none waited for.
                    client u(s.mountpoint(), dwt::reply_wait);
                    client v(s.mountpoint(), dwt::reply_wait);
                    for (int k = 0; k < 8; k++) {
                        client &on = k < 7 ? u : v;
                        uint64_t node;
                        if (on.lookup("idle/x", node, VUDEX_NAMEI_LOOKUP,
                                      self) != 0)
                            return 1;
                        // Started and not waited for; the user holds whatever it gets.
                        on.start(VUDEX_OP_OPEN, node, self, vudex::FREAD);
                    }
                    hold();
                    return 2;
                }));
            }
            // The users that came last took their part from the first.
            for (int i = 0; i < users; i++)
                dwt::eventually([&]() {
                    // At least two children for each user while everyone holds, 40 in all.
                    return dwt::providers_of(s.pid(), own_users + (uid_t)i) >= 2;
                });
            VUP_CHECK_EQUAL(probes_served(s), "");
            // Read after the probes, while all users still hold.
            VUP_CHECK(dwt::providers_of(s.pid()) <= 64);
            // Killing each client closes its connections.
            for (pid_t pid : pids) {
                kill(pid, SIGKILL);
                dwt::wait_exit(pid);
            }
        }
        // Their connections closed: nobody holds the filters.
        dwt::eventually([&]() {
            return dwt::providers_of(s.pid()) == 0;
        });
        // No process of any of the twenty users is left, so each filter's command has ended too.
        for (int i = 0; i < users; i++)
            dwt::eventually([&]() {
                return dwt::processes_of(own_users + (uid_t)i) == 0;
            });

        // Reuses the first user of the case for the unmount round.
        const uid_t id = own_users;
        pid_t held = user_client(id, "filters at unmount",
                                 [&](const auto &hold) {
            const vudex::cred self(id, id);
            client u(s.mountpoint(), dwt::reply_wait);
            std::vector<uint64_t> kept;
            // The user is alone again, so all eight open.
            if (!filters(u, self, kept) || kept.size() != 8)
                return 1;
            hold();
            return 2;
        });
        // Stopped while the eight nodes are held open; the filters must end with the unmount.
        VUP_CHECK_EQUAL(s.stop(), 0);
        // Only the holding client may still run as the user.
        dwt::eventually([&]() { return dwt::processes_of(id) <= 1; });
        kill(held, SIGKILL);
        dwt::wait_exit(held);
        // Once the client is gone, nothing of the user remains.
        VUP_CHECK_EQUAL(dwt::processes_of(id), 0);
    }
public:
    vupu_tc_filters_let_go() : root_server_tc("filters_let_go") {}
};

// For each signal row a fresh server with three filters held by one user is signalled, to itself
// alone or to its launcher too; the server must end every filter, the ignoring ones among them,
// die by the signal, and the write filter must still write what it was given.
class vupu_tc_filters_server_ends : public dwt::root_server_tc {
    void head() override
    {
        set_common("doorway ended by SIGTERM, SIGINT or SIGUSR1, to it alone or "
                   "to its launcher too, ends first every "
                   "read filter and provider child its users run, those "
                   "whose commands ignore the signals among them, and then "
                   "ends by that signal; a write filter, kept open, gets "
                   "the end of its input and writes what it was handed");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        setup_files();
        out_dir();
        // Set before the servers start, so the waits are not ended by their deadline.
        setenv("VUDEX_WAIT_TIMEOUT_MS", "3600000", 1);
        // Users of this case alone: it waits for all their processes to
        // end.
        // The signal reaches the launcher too where it goes to the whole
        // process group (a terminal's interrupt): that must not keep the
        // server from ending what it should.
        const struct {
            // The signal sent.
            int sig;
            // Base passed to own_uid, a different one for each row.
            uid_t id;
            // Whether the launcher gets the signal as well.
            bool group;
        } rows[] = {{SIGTERM, 64200, false},
                    {SIGINT, 64201, false},
                    {SIGUSR1, 64202, false},
                    {SIGINT, 64203, true},
                    {SIGTERM, 64204, true}};
        // Each row has its own server and user, so the rows do not affect each other.
        for (const auto &r : rows) {
            // The idle filter sleeps; the deaf one ignores TERM, INT and HUP; wdeaf ignores them
            // too and writes its input to out/<rest of key>, so the put through wdeaf/x ends up in
            // out/x.
            server s(doorway(),
                     "idle/ rfilter idle/ sleep 600\n"
                     "deaf/ rfilter deaf/ sh -c \"trap '' TERM INT HUP; "
                     "sleep 600\"\n"
                     "wdeaf/ wfilter wdeaf/ sh -c \"trap '' TERM INT HUP; "
                     "exec cat > " + dwt::here("out") + "/%s\"\n");
            const uid_t id = dwt::own_uid(r.id);
            pid_t held = user_client(id, "filters when the server ends",
                                     [&](const auto &hold) {
                const vudex::cred self(id, id);
                client u(s.mountpoint(), dwt::reply_wait);
                // One node of each; the paths' first letters i, d and w tell read from write.
                for (const char *path : {"idle/x", "deaf/x", "wdeaf/x"}) {
                    int e;
                    // Only wdeaf/x is opened for writing.
                    uint64_t node = open_path(
                        u, path, path[0] == 'w' ? vudex::FWRITE : vudex::FREAD,
                        &e, self);
                    if (e != 0)
                        return 1;
                    size_t written;
                    // Five bytes go to the write filter and are not released, so the filter still
                    // has its input open when the signal comes.
                    if (path[0] == 'w' &&
                        (u.write(node, "kept\n", &written, 0, self) != 0 ||
                         written != 5))
                        return 3;
                }
                hold();
                return 2;
            });
            // The three filters are running for this user.
            dwt::eventually([&]() {
                return dwt::providers_of(s.pid(), id) == 3;
            });
            // The launcher is signalled first, as a terminal's interrupt to the whole group would
            // do.
            if (r.group) {
                const pid_t launcher = dwt::launcher_of(s.pid());
                // VUP_FAIL ends the case when doorway has no launcher.
                if (launcher == -1)
                    VUP_FAIL("doorway has no launcher");
                VUP_CHECK_EQUAL(kill(launcher, r.sig), 0);
            }
            // Sent in both kinds of row.
            VUP_CHECK_EQUAL(kill(s.pid(), r.sig), 0);
            // Ended by the signal, not by an exit of its own.
            VUP_CHECK_EQUAL(s.stop_after_unmount(), -1);
            // Nothing of the user's runs on but its client; a filter left
            // behind keeps the case waiting to its time-out.
            dwt::eventually([&]() { return dwt::processes_of(id) <= 1; });
            kill(held, SIGKILL);
            dwt::wait_exit(held);
            // Nothing is left once the client is reaped.
            VUP_CHECK_EQUAL(dwt::processes_of(id), 0);
            // What the write filter was handed, it wrote.
            VUP_CHECK_EQUAL(dwt::read_file("out/x"), "kept\n");
            // Removed so that the next row's check cannot pass on this row's file.
            VUP_CHECK_EQUAL(unlink("out/x"), 0);
        }
    }
public:
    vupu_tc_filters_server_ends() : root_server_tc("filters_server_ends") {}
};

// Waits on a peer end after VUDEX_WAIT_TIMEOUT_MS: an untaken connection gives ETIMEDOUT, a read
// with nothing sent gives EAGAIN, and a read after a short send returns what came.
class vupu_tc_wait_deadline : public dwt::root_server_tc {
    void head() override
    {
        set_common("Waits on a peer have a deadline (VUDEX_WAIT_TIMEOUT_MS, "
                   "here 300): an open whose TCP peer never takes the "
                   "connection fails with ETIMEDOUT, a read from a peer "
                   "that sends nothing with EAGAIN, one from a peer that "
                   "sent less than asked returns what came");
    }
    void body() const override
    {
        // 300 ms, set before the server starts.
        setenv("VUDEX_WAIT_TIMEOUT_MS", "300", 1);
        // The peer that never takes the connection, constructed with true.
        dwt::listener full(true);
        dwt::listener l;
        server s(doorway(), "tcp/ tcp tcp/\n");
        client c(s.mountpoint(), dwt::reply_wait);
        int e;
        // Only the error matters; the node is not used.
        open_path(c, tcp_key(full.port()), vudex::FREAD, &e);
        VUP_CHECK_EQUAL(e, ETIMEDOUT);

        // Opened for both reading and writing on the peer that does accept.
        uint64_t node = open_path(c, tcp_key(l.port()),
                                  vudex::FREAD | vudex::FWRITE, &e);
        VUP_CHECK_EQUAL(e, 0);
        // The test takes the connection itself, so it can send to it later.
        int peer = l.accept_one();
        VUP_CHECK(peer != -1);
        std::string data;
        // Nothing sent yet: the read fails with EAGAIN once the 300 ms pass.
        VUP_CHECK_EQUAL(c.read(node, 100, data), EAGAIN);
        dwt::send_all(peer, "some");
        // Four bytes sent and 100 asked: the read returns the four.
        VUP_CHECK_EQUAL(c.read(node, 100, data), 0);
        VUP_CHECK_EQUAL(data, "some");
        // The peer's socket is closed before the node is released.
        close(peer);
        VUP_CHECK_EQUAL(c.release(node), 0);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_wait_deadline() : root_server_tc("wait_deadline") {}
};

// An unmount with a read and an open still waiting ends them with EINTR and EIO and doorway with
// status 0.
class vupu_tc_unmount_waiting : public dwt::root_server_tc {
    void head() override
    {
        set_common("An unmount with a read waiting on a TCP peer that never "
                   "sends, and an open waiting on one that never takes the "
                   "connection, ends the read with EINTR, the open with EIO "
                   "(its provider gave no answer) and doorway with "
                   "status 0");
    }
    void body() const override
    {
        // An hour, so nothing ends by its deadline before the unmount.
        setenv("VUDEX_WAIT_TIMEOUT_MS", "3600000", 1);
        // l accepts connections but sends nothing; full never takes one.
        dwt::listener l;
        dwt::listener full(true);
        server s(doorway(), "tcp/ tcp tcp/\n");
        client c(s.mountpoint(), dwt::reply_wait);
        int e;
        // As root, with the default credentials.
        uint64_t node = open_path(c, tcp_key(l.port()), vudex::FREAD, &e);
        VUP_CHECK_EQUAL(e, 0);
        // A read of up to 100 bytes at offset 0, not waited for.
        uint32_t tag = c.start(VUDEX_OP_READ, node, vudex::cred(), 0, 0, 100);
        uint64_t waits;
        // A lookup alone, so the open below can be started without waiting.
        VUP_CHECK_EQUAL(c.lookup(tcp_key(full.port()), waits), 0);
        uint32_t opening = c.start(VUDEX_OP_OPEN, waits, vudex::cred(),
                                   vudex::FREAD);
        // Taken after the read and the open, which wait by then.
        vudex_proto_attr a;
        // This answer, on the same connection after both, shows the read and the open are waiting.
        VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
        // A second connection sends the unmount, while c still has its two requests outstanding.
        client other(s.mountpoint(), dwt::reply_wait);
        VUP_CHECK_EQUAL(other.unmount(), 0);
        VUP_CHECK_EQUAL(c.wait(tag).error, EINTR);
        VUP_CHECK_EQUAL(c.wait(opening).error, EIO);
        // The stop after an unmount reports 0: doorway exits normally.
        VUP_CHECK_EQUAL(s.stop_after_unmount(), 0);
    }
public:
    vupu_tc_unmount_waiting() : root_server_tc("unmount_waiting") {}
};

// A gated write filter whose writer has released or still holds the node survives an unmount or
// SIGTERM and writes all it was given, checked for six kinds of writer, server end and user.
class vupu_tc_write_filters_kept : public dwt::root_server_tc {
    void head() override
    {
        set_common("A write filter still at work when its writer released "
                   "the node (or still holds it) is not ended by an unmount "
                   "nor by SIGTERM: it gets the end of its input and writes "
                   "all it was handed, as root and as a user");
        set_md_var("timeout", "180");
    }
    void body() const override
    {
        setup_files();
        // Built once, since gated_write_filter creates out and a second call would fail.
        const std::string conf = gated_write_filter();
        const struct {
            // Whether SIGTERM ends the server; false means an unmount.
            bool sigterm; // else an unmount
            // True when a user_client keeps the node open through the server's end.
            bool kept;    // the writer still holds the node
            // Whether root writes; otherwise a user of the row's own id.
            bool root;
        } rows[] = {
            {false, false, false}, {true, false, false}, {false, true, false},
            {true, true, false},   {false, false, true}, {true, true, true},
        };
        int row = 0;
        for (const auto &r : rows) {
            // The gate is removed each row, so each filter waits again; the unlink's result is not
            // checked because the first row has no gate.
            unlink("gate");
            const std::string name = "z" + std::to_string(row);
            const std::string text = "data " + std::to_string(row) + "\n";
            // Row 0 uses own_uid(64300), row 1 own_uid(64301), and so on; root rows use 0.
            const uid_t id = r.root ? 0 : dwt::own_uid(64300 + (uid_t)row);
            // Incremented here, after name, text and id have taken this row's number.
            row++;
            if (id != 0)
                dwt::end_user_processes(id); // what a failed run left
            // A new server each row, with the same configuration.
            server s(doorway(), conf);
            pid_t held = -1;
            // The holding writer writes the text and keeps the node open; a failure exits 1.
            if (r.kept)
                held = user_client(id, "a writer holding its node",
                                   [&](const auto &hold) {
                    const vudex::cred self(id, id);
                    client u(s.mountpoint(), dwt::reply_wait);
                    int e;
                    uint64_t node =
                        open_path(u, "w/" + name, vudex::FWRITE, &e, self);
                    size_t written;
                    if (e != 0 || u.write(node, text, &written, 0, self) != 0)
                        return 1;
                    hold();
                    return 2;
                });
            else
                VUP_CHECK_EQUAL(dwt::wait_exit(put_as(s, id, name, text)), 0);
            if (r.sigterm) {
                VUP_CHECK_EQUAL(kill(s.pid(), SIGTERM), 0);
                // Ended by the signal, so the stop reports -1.
                VUP_CHECK_EQUAL(s.stop_after_unmount(), -1);
            } else
                VUP_CHECK_EQUAL(s.stop(), 0);
            // Opened only after the server has ended, so the filter was still waiting on the gate
            // when doorway went.
            dwt::write_file("gate", "", 0644);
            // A user's filter has ended once nothing of the user's runs but
            // the writer holding the node; root's is waited for by its file.
            if (id != 0)
                dwt::eventually([&]() {
                    // One process remains when the writer still holds the node, the writer itself;
                    // none otherwise.
                    return dwt::processes_of(id) == (r.kept ? 1 : 0);
                });
            else
                dwt::eventually(
                    [&]() { return dwt::read_file("out/" + name) == text; });
            // Checked again after the wait, so that a failure shows the content.
            VUP_CHECK_EQUAL(dwt::read_file("out/" + name), text);
            // -1 means no holding writer.
            if (held != -1) {
                kill(held, SIGKILL);
                dwt::wait_exit(held);
            }
        }
    }
public:
    vupu_tc_write_filters_kept() : root_server_tc("write_filters_kept") {}
};

// A write filter that fails with status 3 right after its writer released the node is waited for
// and logged once by a server ending by unmount or SIGTERM, and its data are written; one still
// running past the bound is logged as left to finish and still writes.
class vupu_tc_write_filters_end_logged : public dwt::root_server_tc {
    void head() override
    {
        set_common("A write filter that fails after its writer released "
                   "the node just before an unmount or SIGTERM is waited "
                   "for (within the server's bounded end) and logged, its "
                   "data written, as root and as a user, every time; one "
                   "still running past the bound is logged as left to "
                   "finish, not ended, and writes what it was handed");
        set_md_var("timeout", "240");
    }
    void body() const override
    {
        setup_files();
        out_dir();
        const std::string out = dwt::here("out");
        // Makes the configuration with a failing filter: cat writes all its input to out/<rest of
        // key>, then runs after, then exits 3. wfail.sh is rewritten on each call.
        const auto conf = [&](const std::string &after) {
            return "w/ wfilter w/ " +
                   script("wfail.sh", "cat > \"$1\"\n" + after + "exit 3\n") +
                   " " + out + "/%s\n";
        };
        // Counts whole log lines equal to want, so a line cut short or written twice fails the
        // check for exactly one.
        const auto count = [](const std::string &want) {
            int n = 0;
            for (const std::string &l : dwt::log_lines())
                n += l == want;
            return n;
        };
        const uid_t user = dwt::own_uid(64310);
        struct row {
            bool sigterm; // else an unmount
            uid_t id;
            const char *after; // what the filter does before it fails
        };
        // Each row is run five times; the sleep 1 rows make the filter still be running while the
        // server waits for it.
        const row rows[] = {{false, user, ""},       {true, user, ""},
                            {false, 0, ""},          {true, 0, ""},
                            {false, user, "sleep 1\n"}, {true, 0, "sleep 1\n"}};
        // Gives each run a name of its own, e0 to e29, across all rows.
        int n = 0;
        for (const row &r : rows)
            for (int again = 0; again < 5; again++) {
                const std::string name = "e" + std::to_string(n++);
                const std::string text = name + " data\n";
                // A new server per run.
                server s(doorway(), conf(r.after));
                // The put is released before the server is ended.
                VUP_CHECK_EQUAL(dwt::wait_exit(put_as(s, r.id, name, text)),
                                0);
                if (r.sigterm) {
                    VUP_CHECK_EQUAL(kill(s.pid(), SIGTERM), 0);
                    VUP_CHECK_EQUAL(s.stop_after_unmount(), -1);
                } else
                    VUP_CHECK_EQUAL(s.stop(), 0);
                // Logged by the server before it ended.
                const std::string ids = std::to_string(r.id);
                // Each name must have exactly one warning line; the name is part of both sides so
                // a failure names the run.
                VUP_CHECK_EQUAL(
                    name + ": " +
                        std::to_string(count("warning: write filter \"w/" +
                                             name + "\" of user " + ids +
                                             ", group " + ids +
                                             ": exit status 3")),
                    name + ": 1");
                // The data reached the file although the filter then failed.
                VUP_CHECK_EQUAL(dwt::read_file("out/" + name), text);
            }
        // Past the bound: the server ends without it, says so, and the
        // filter still writes what it was handed.
        {
            // The filter sleeps 30 seconds before failing, longer than the server waits at its
            // end.
            server s(doorway(), conf("sleep 30\n"));
            VUP_CHECK_EQUAL(dwt::wait_exit(put_as(s, user, "late", "late\n")),
                            0);
            // A plain unmount; it returns 0 without waiting for the filter to finish.
            VUP_CHECK_EQUAL(s.stop(), 0);
            const std::string ids = std::to_string(user);
            VUP_CHECK_EQUAL(count("warning: write filter \"w/late\" of user " +
                                  ids + ", group " + ids +
                                  ": still running as the server ended: left "
                                  "to finish, its end not logged"),
                            1);
            // cat has already written before the sleep.
            VUP_CHECK_EQUAL(dwt::read_file("out/late"), "late\n");
            // The sleeping filter still runs after the server is gone.
            VUP_CHECK_EQUAL(dwt::processes_of(user) > 0, true);
            // Ends the filter that was left to finish.
            dwt::end_user_processes(user);
        }
    }
public:
    vupu_tc_write_filters_end_logged()
        : root_server_tc("write_filters_end_logged")
    {
    }
};

// Released write filters leave their user's part and count only among write filters: one user puts
// 16 and is still served, a 17th waits; seven users with 16 and a newcomer fill the bound, the
// newcomer's next put waits, others are served, and every put is written once the gate opens.
class vupu_tc_write_filters_share : public dwt::root_server_tc {
    void head() override
    {
        set_common("A write filter whose node was released has all its data: "
                   "it leaves its user's part of the children and counts "
                   "among the user's write filters alone (16 each, 128 in "
                   "all). One user puts 16 through filters that have not "
                   "ended, then reads a file and a read filter; a 17th put "
                   "waits its turn, holding no child; seven users with 16 "
                   "each and a newcomer fill the bound: the newcomer's next "
                   "put waits, other users' reads and root are served; "
                   "every put is written once the filters end");
        set_md_var("timeout", "600");
    }
    void body() const override
    {
        setup_files();
        // An hour, so the waiting puts are not ended by their deadline.
        setenv("VUDEX_WAIT_TIMEOUT_MS", "3600000", 1);
        // The gated filter, plain files and an echo read filter; gated_write_filter also creates
        // out.
        server s(doorway(), gated_write_filter() +
                                "file/ file file/\n"
                                "rd/ rfilter rd/ echo\n");
        // The single user of the first part.
        const uid_t one = dwt::own_uid(64400);
        // The crowd users many to many + 7.
        const uid_t many = dwt::own_uid(64500);
        // Nothing of an earlier run that failed runs as these users.
        dwt::end_user_processes(one);
        for (uid_t i = 0; i < 10; i++)
            dwt::end_user_processes(many + i);
        // A read of rd/x as id: 0 when served.
        auto read_as = [&](uid_t id) {
            return dwt::as_user(id, [&]() {
                const vudex::cred self(id, id);
                client u(s.mountpoint(), dwt::reply_wait);
                int e;
                uint64_t node = open_path(u, "rd/x", vudex::FREAD, &e, self);
                std::string data;
                if (e != 0 || u.read(node, 100, data, 0, self) != 0 ||
                    data != "x\n" || u.release(node, nullptr, self) != 0)
                    return e == EAGAIN ? 11 : 1;
                return dwt::serve_once(u, file_key("pub"), "public\n",
                                       self)
                               .empty()
                           ? 0
                           : 2;
            });
        };
        std::vector<std::string> accepted;
        // Sixteen puts are released but their filters wait on the gate, so all sixteen still run.
        for (int i = 0; i < 16; i++) {
            const std::string name = "one" + std::to_string(i);
            VUP_CHECK_EQUAL(dwt::wait_exit(put_as(s, one, name, name + "\n")),
                            0);
            accepted.push_back(name);
        }
        // Served although the user has 16 write filters running: these do not take its read part.
        VUP_CHECK_EQUAL(dwt::wait_exit(read_as(one)), 0);
        // The 17th waits for one of the 16 to end.
        const pid_t waiting = waiting_put_as(s, one, "one16", "out/waits");
        // The 17th open is waiting in doorway before any more is done.
        dwt::eventually([&]() { return dwt::exists("out/waits"); });
        // Its read filter ends; the 16 write filters stay, and no more.
        dwt::eventually(
            [&]() { return dwt::providers_of(s.pid(), one) == 16; });

        // Seven users more with 16 each (the first's among them), and a
        // newcomer with one from the reserve: its next waits as well.
        for (uid_t u = 0; u < 6; u++)
            for (int i = 0; i < 16; i++) {
                const std::string name =
                    "u" + std::to_string(u) + "-" + std::to_string(i);
                VUP_CHECK_EQUAL(
                    dwt::wait_exit(put_as(s, many + u, name, name + "\n")),
                    0);
                accepted.push_back(name);
            }
        // The seventh crowd user, newcomer with a single put.
        const uid_t late = many + 6;
        VUP_CHECK_EQUAL(dwt::wait_exit(put_as(s, late, "late0", "late0\n")),
                        0);
        accepted.push_back("late0");
        // Its second put must wait, although the user has only one filter.
        const pid_t late_waits = waiting_put_as(s, late, "late1", "out/late-waits");
        dwt::eventually([&]() { return dwt::exists("out/late-waits"); });
        // 16 + 96 + 1 = 113 write filters running, all waiting on the gate.
        dwt::eventually([&]() { return dwt::providers_of(s.pid()) == 113; });
        // Everyone else is served: a user of the crowd, a newcomer, root.
        VUP_CHECK_EQUAL(dwt::wait_exit(read_as(many)), 0);
        VUP_CHECK_EQUAL(dwt::wait_exit(read_as(many + 7)), 0);
        client c(s.mountpoint(), dwt::reply_wait);
        // Root is served as well.
        VUP_CHECK_EQUAL(dwt::serve_once(c, file_key("pub"), "public\n"), "");

        // The gate lets every filter write and end, which gives the waiting puts their turn.
        dwt::write_file("gate", "", 0644);
        VUP_CHECK_EQUAL(dwt::wait_exit(waiting), 0);
        VUP_CHECK_EQUAL(dwt::wait_exit(late_waits), 0);
        // Their names are added only after they exit 0.
        accepted.push_back("one16");
        accepted.push_back("late1");
        // The users' filters have all ended: one and the eight ids from many.
        dwt::eventually([&]() {
            return dwt::processes_of(one) == 0 &&
                   processes_of_users(many, 8) == 0;
        });
        // Every accepted put wrote its name and a newline to its own file.
        for (const std::string &name : accepted)
            VUP_CHECK_EQUAL(dwt::read_file("out/" + name), name + "\n");
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_write_filters_share() : root_server_tc("write_filters_share") {}
};

// Write filters have a pool apart from read children: with 64 write filters held open by fifteen
// users and 132 released root puts waiting, a newcomer's read filter, file read and put and root's
// read are all served, and no filter is ended.
class vupu_tc_write_filters_pool : public dwt::root_server_tc {
    void head() override
    {
        set_common("Write filters have a pool of their own: seven users "
                   "each write to eight write filters they keep open, eight "
                   "users more to one each, and root puts 132 through write "
                   "filters that have not ended; a newcomer's read of a "
                   "file and of a read filter and its put are served, and "
                   "so is root; no write filter is ended: every put is "
                   "written once the filters end");
        set_md_var("timeout", "600");
    }
    void body() const override
    {
        setup_files();
        // What should be served at once waits, on a tree that gets this
        // wrong, until the case runs out of time.
        setenv("VUDEX_WAIT_TIMEOUT_MS", "3600000", 1);
        // The write filters wait at a fifo, ./gate.fifo, until it is
        // opened (nearly 200 of them: none may poll), then write their
        // input to out/<the rest of the path>.
        out_dir();
        // A fifo the filters read a line from before writing; no filter polls, whatever their
        // number.
        VUP_CHECK_EQUAL(mkfifo("gate.fifo", 0644), 0);
        // chmod makes the mode independent of the umask, so users other than root can open the
        // fifo.
        VUP_CHECK_EQUAL(chmod("gate.fifo", 0644), 0);
        // The filter blocks reading a line from the fifo, then replaces itself with cat writing to
        // out/<its first argument>.
        const std::string filter =
            script("wf.sh", "read go < " + dwt::here("gate.fifo") + "\n" +
                                "exec cat > " + dwt::here("out") + "/\"$1\"\n");
        // However the case ends, the filters go on to their end.
        struct gate {
            // -1 until the gate has been opened; open_it does nothing after the first time.
            int fd = -1;
            void open_it()
            {
                if (fd != -1)
                    return;
                // O_RDWR does not wait for a reader, as opening a fifo only for writing would.
                fd = open("gate.fifo", O_RDWR | O_CLOEXEC);
                // One newline per waiting filter's read, with room to spare for about 200 filters;
                // the descriptor stays open, so the fifo keeps a writer.
                const std::string lines(1000, '\n');
                if (fd != -1 &&
                    write(fd, lines.data(), lines.size()) != (ssize_t)lines.size())
                    VUP_FAIL("cannot write the gate");
            }
            // Opens the gate if the case did not, so the filters end however the case ends; g is
            // declared before s, so this runs after the server is destroyed.
            ~gate()
            {
                open_it();
                if (fd != -1)
                    close(fd);
            }
        } g;
        // The filter is given the rest of the key as its argument, so w/h0-0 writes to out/h0-0.
        server s(doorway(), "w/ wfilter w/ " + filter + " %s\n"
                                "file/ file file/\n"
                                "rd/ rfilter rd/ echo\n");
        const uid_t first = dwt::own_uid(65000);
        // The sixteenth id, not used by the holders.
        const uid_t newcomer = first + 15;
        for (uid_t i = 0; i <= 15; i++)
            dwt::end_user_processes(first + i); // what a failed run left
        std::vector<std::string> accepted;
        std::vector<pid_t> holders;
        // Declared after s and so destroyed before it: the holding clients are killed before the
        // server stops, even when a check fails.
        struct end_holders {
            std::vector<pid_t> &pids;
            ~end_holders()
            {
                for (pid_t pid : pids) {
                    kill(pid, SIGKILL);
                    dwt::wait_exit(pid);
                }
            }
        } holding{holders};
        // Seven users with eight filters and eight users with one: 7 * 8 + 8 = 64 write filters
        // kept open.
        for (uid_t i = 0; i < 15; i++) {
            const uid_t id = first + i;
            // The names are added before each fork, so the parent's list has them.
            const int n = i < 7 ? 8 : 1;
            for (int k = 0; k < n; k++)
                accepted.push_back("h" + std::to_string(i) + "-" +
                                   std::to_string(k));
            // Each holder writes its text to every node and keeps all of them open; the nodes are
            // not released.
            holders.push_back(user_client(
                id, "write filters kept open", [&](const auto &hold) {
                    const vudex::cred self(id, id);
                    client u(s.mountpoint(), dwt::reply_wait);
                    for (int k = 0; k < n; k++) {
                        const std::string name = "h" + std::to_string(i) +
                                                 "-" + std::to_string(k);
                        const std::string text = name + "\n";
                        int e;
                        size_t written;
                        uint64_t node = open_path(u, "w/" + name,
                                                  vudex::FWRITE, &e, self);
                        if (e != 0 ||
                            u.write(node, text, &written, 0, self) != 0 ||
                            written != text.size())
                            return 1;
                    }
                    hold();
                    return 2;
                }));
        }
        client c(s.mountpoint(), dwt::reply_wait);
        // 132 root puts, each released at once; their filters wait on the gate.
        for (int k = 0; k < 132; k++) {
            const std::string name = "root" + std::to_string(k);
            const std::string text = name + "\n";
            int e;
            size_t written;
            uint64_t node = open_path(c, "w/" + name, vudex::FWRITE, &e);
            VUP_CHECK_EQUAL(e, 0);
            VUP_CHECK_EQUAL(c.write(node, text, &written), 0);
            VUP_CHECK_EQUAL(written, text.size());
            VUP_CHECK_EQUAL(c.release(node), 0);
            accepted.push_back(name);
        }
        // The newcomer: a read filter, a file and a put.
        pid_t reader = reads_as(s, newcomer);
        VUP_CHECK_EQUAL(dwt::wait_exit(reader), 0);
        // The newcomer's put must open and write as well.
        VUP_CHECK_EQUAL(
            dwt::wait_exit(put_as(s, newcomer, "new", "new\n")), 0);
        accepted.push_back("new");
        VUP_CHECK_EQUAL(dwt::serve_once(c, file_key("pub"), "public\n"), "");
        // Every write filter was kept: 64 written to, 133 finishing (the
        // newcomer's read filter ends once released).
        dwt::eventually([&]() { return dwt::providers_of(s.pid()) <= 197; });
        // 64 kept by holders plus 132 root puts plus the newcomer's one.
        VUP_CHECK_EQUAL(dwt::providers_of(s.pid()), 64 + 133);

        // The writers go (their nodes released), the gate opens: every
        // filter writes what it was handed.
        for (pid_t pid : holders) {
            // Killing the holders releases their 64 nodes, so their filters see the end of input
            // once the gate opens.
            kill(pid, SIGKILL);
            dwt::wait_exit(pid);
        }
        // Cleared so end_holders does not kill them again.
        holders.clear();
        // Every filter reads its line and goes on to cat.
        g.open_it();
        dwt::eventually([&]() { return dwt::providers_of(s.pid()) == 0; });
        // No filter was ended: each accepted name wrote its file.
        for (const std::string &name : accepted)
            VUP_CHECK_EQUAL(dwt::read_file("out/" + name), name + "\n");
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_write_filters_pool() : root_server_tc("write_filters_pool") {}
};

// Root keeps 70 read filters open, more than 64 children, and is never refused; a user's reads are
// still served.
class vupu_tc_root_takes_no_room : public dwt::root_server_tc {
    void head() override
    {
        set_common("Root keeps 70 read filters open, more than the 64 "
                   "children: it is never refused, and a user's read of a "
                   "file and of a read filter is still served");
        set_md_var("timeout", "180");
    }
    void body() const override
    {
        setup_files();
        // What should be served at once waits, on a tree that counts
        // root, until the case runs out of time.
        setenv("VUDEX_WAIT_TIMEOUT_MS", "3600000", 1);
        server s(doorway(), "file/ file file/\n"
                            "rd/ rfilter rd/ echo\n"
                            "idle/ rfilter idle/ sleep 600\n");
        client c(s.mountpoint(), dwt::reply_wait);
        std::vector<uint64_t> kept;
        // Seventy opens on one connection, all kept; each must succeed.
        for (int i = 0; i < 70; i++) {
            int e;
            kept.push_back(open_path(c, "idle/x", vudex::FREAD, &e));
            VUP_CHECK_EQUAL(e, 0);
        }
        const uid_t id = dwt::own_uid(64960);
        // A user's read filter and file read, while root holds 70 children.
        pid_t reader = reads_as(s, id);
        VUP_CHECK_EQUAL(dwt::wait_exit(reader), 0);
        // Releasing the nodes ends the 70 filters.
        for (uint64_t node : kept)
            VUP_CHECK_EQUAL(c.release(node), 0);
        dwt::eventually([&]() { return dwt::providers_of(s.pid()) == 0; });
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_root_takes_no_room() : root_server_tc("root_takes_no_room") {}
};

// A read filter ended to make room for a newcomer gives its reader EIO, never a short end of file;
// the other filters' output is whole.
class vupu_tc_read_filter_cut : public dwt::root_server_tc {
    void head() override
    {
        set_common("A read filter ended to make room for another user gives "
                   "its reader EIO, never an end of file after part of its "
                   "output; the others' output is whole");
        set_md_var("timeout", "300");
    }
    void body() const override
    {
        setup_files();
        out_dir();
        const std::string gate = dwt::here("gate");
        // The filter writes "part1\n", waits for gate checking once per second, then writes
        // "part2\n".
        server s(doorway(),
                 "r/ rfilter r/ " +
                     script("rf.sh", "echo part1\nwhile [ ! -e " + gate +
                                         " ]; do\n" + gone_ends() +
                                         "sleep 1\ndone\necho part2\n") +
                     "\n");
        // Seven users with eight filters each, then eight with one each
        // (the reserve): all 64 run.
        const uid_t first = dwt::own_uid(64600);
        // Seven users with 8 filters and eight with 1: 64 in all, first to first + 14.
        std::vector<pid_t> readers;
        for (int i = 0; i < 15; i++) {
            const uid_t id = first + (uid_t)i;
            const int count = i < 7 ? 8 : 1;
            // Each reader makes its own ready mark in out.
            const std::string ready = "out/ready" + std::to_string(i);
            readers.push_back(dwt::as_user(id, [&]() {
                const vudex::cred self(id, id);
                client u(s.mountpoint(), dwt::reply_wait);
                std::vector<uint64_t> nodes;
                // The first six bytes of each filter are "part1\n"; anything else exits 5.
                for (int k = 0; k < count; k++) {
                    int e;
                    uint64_t node = open_path(u, "r/a", vudex::FREAD, &e, self);
                    std::string data;
                    if (e != 0 || u.read(node, 6, data, 0, self) != 0 ||
                        data != "part1\n")
                        return 5;
                    nodes.push_back(node);
                }
                // Made only once all of this user's filters are running.
                dwt::write_file(ready, "", 0644);
                // Polls every 20 ms until the parent allows the rest to be read.
                while (!dwt::exists("out/go"))
                    usleep(20000);
                bool cut = false;
                for (uint64_t node : nodes) {
                    std::string all, data;
                    int e;
                    // Reads to an empty read; an EIO in between marks that filter as cut.
                    while ((e = u.read(node, 100, data, 0, self)) == 0 &&
                           !data.empty())
                        all += data;
                    if (e == EIO)
                        cut = true;
                    else if (e != 0)
                        return 4;
                    else if (all != "part2\n")
                        return 1; // a cut output passed for a whole one
                    // The release's result is not checked.
                    u.release(node, nullptr, self);
                }
                // 3 means at least one of this user's filters was cut.
                return cut ? 3 : 0;
            }));
            // Each reader is ready before the next user starts, so all 64 run before the newcomer
            // asks.
            dwt::eventually([&]() { return dwt::exists(ready); });
        }
        // A newcomer is served by ending one of theirs.
        const uid_t late = first + 15;
        pid_t asker = dwt::as_user(late, [&]() {
            const vudex::cred self(late, late);
            client u(s.mountpoint(), dwt::reply_wait);
            int e;
            uint64_t node = open_path(u, "r/a", vudex::FREAD, &e, self);
            std::string all, data;
            // The first line first (its filter then waits for the gate).
            if (e != 0 || u.read(node, 6, all, 0, self) != 0 ||
                all != "part1\n")
                return 2;
            // Made once the newcomer's filter runs; some other user's filter has been ended by
            // then.
            dwt::write_file("out/asked", "", 0644);
            while ((e = u.read(node, 100, data, 0, self)) == 0 &&
                   !data.empty())
                all += data;
            // The newcomer's output must be whole: both lines.
            return e == 0 && all == "part1\npart2\n" ? 0 : 1;
        });
        dwt::eventually([&]() { return dwt::exists("out/asked"); });
        // The gate opens only after the newcomer's filter is running.
        dwt::write_file("gate", "", 0644);
        dwt::write_file("out/go", "", 0644);
        VUP_CHECK_EQUAL(dwt::wait_exit(asker), 0);
        int cut = 0;
        for (pid_t pid : readers) {
            const int st = dwt::wait_exit(pid);
            // Only 0 or 3 are allowed: every other status is a failure.
            VUP_CHECK(st == 0 || st == 3);
            cut += st == 3;
        }
        // At least one filter was ended for the newcomer.
        VUP_CHECK(cut >= 1);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_read_filter_cut() : root_server_tc("read_filter_cut") {}
};

// Thirty opens of slow read filters by one user all wait their turn and get their own output while
// root and another user are served; then, with a 3 s time-out, an open beyond the part of eight
// fails with EAGAIN.
class vupu_tc_opens_wait_turn : public dwt::root_server_tc {
    void head() override
    {
        set_common("One user alone opens 30 slow read filters at once, more "
                   "than its part of 8: every open waits its turn and is "
                   "served, with its own output, while root and another "
                   "user are served; with a wait time-out of 3 s an "
                   "open beyond the part fails with EAGAIN once that "
                   "passed");
        set_md_var("timeout", "300");
    }
    void body() const override
    {
        setup_files();
        out_dir();
        // An hour, so none of the thirty opens times out.
        setenv("VUDEX_WAIT_TIMEOUT_MS", "3600000", 1);
        const uid_t id = dwt::own_uid(64700);
        const uid_t other = dwt::own_uid(64701);
        // Ends anything a failed earlier run left as the user.
        dwt::end_user_processes(id);
        {
            // The inner server is stopped and destroyed at the end of this block, before the
            // second one starts.
            server s(doorway(),
                     "file/ file file/\n"
                     "rf/ rfilter rf/ " +
                         script("slow.sh", "sleep 1\necho \"$1\"\n") + "\n");
            std::vector<pid_t> readers;
            // Thirty processes of the same user, started at once.
            for (int i = 0; i < 30; i++)
                readers.push_back(dwt::as_user(id, [&]() {
                    const vudex::cred self(id, id);
                    client u(s.mountpoint(), dwt::reply_wait);
                    // Each reader's own name, to check it got its own filter's output.
                    const std::string name = "c" + std::to_string(i);
                    int e;
                    uint64_t node =
                        open_path(u, "rf/" + name, vudex::FREAD, &e, self);
                    // A refused open exits 11, which the check below counts as not served.
                    if (e == EAGAIN)
                        return 11;
                    std::string all, data;
                    while (e == 0 &&
                           (e = u.read(node, 100, data, 0, self)) == 0 &&
                           !data.empty())
                        all += data;
                    // The output must be the reader's own name and newline.
                    if (e != 0 || all != name + "\n" ||
                        u.release(node, nullptr, self) != 0)
                        return 1;
                    return 0;
                }));
            // Another user, served while the thirty wait.
            pid_t probe = dwt::as_user(other, [&]() {
                client u(s.mountpoint(), dwt::reply_wait);
                return dwt::serve_once(u, file_key("pub"), "public\n",
                                       vudex::cred(other, other))
                               .empty()
                           ? 0
                           : 1;
            });
            client c(s.mountpoint(), dwt::reply_wait);
            VUP_CHECK_EQUAL(dwt::serve_once(c, file_key("pub"), "public\n"),
                            "");
            VUP_CHECK_EQUAL(dwt::wait_exit(probe), 0);
            int served = 0;
            for (pid_t pid : readers)
                served += dwt::wait_exit(pid) == 0;
            // All thirty served, none refused.
            VUP_CHECK_EQUAL(served, 30);
            VUP_CHECK_EQUAL(s.stop(), 0);
        }

        // The same time-out bounds a provider's answer: on a slow machine
        // one of the 8 may miss it (ETIMEDOUT) and is asked again.
        setenv("VUDEX_WAIT_TIMEOUT_MS", "3000", 1);
        server s(doorway(), "idle/ rfilter idle/ sleep 600\n");
        pid_t pid = dwt::as_user(id, [&]() {
            const vudex::cred self(id, id);
            client u(s.mountpoint(), dwt::reply_wait);
            std::vector<uint64_t> kept;
            int e;
            // Retries after ETIMEDOUT only, for at most 41 opens; any other error, or a time-out
            // on the 41st open, exits 1.
            for (int tries = 0; kept.size() < 8; tries++) {
                const uint64_t node =
                    open_path(u, "idle/x", vudex::FREAD, &e, self);
                if (e == 0)
                    kept.push_back(node);
                else if (e != ETIMEDOUT || tries == 40)
                    return 1;
            }
            // A ninth open beyond the part must fail with EAGAIN once the 3 s pass.
            open_path(u, "idle/x", vudex::FREAD, &e, self);
            return e == EAGAIN ? 0 : 2;
        });
        VUP_CHECK_EQUAL(dwt::wait_exit(pid), 0);
        VUP_CHECK_EQUAL(s.stop(), 0);
        // Stopping the server ends the eight idle filters.
        dwt::eventually([&]() { return dwt::processes_of(id) == 0; });
    }
public:
    vupu_tc_opens_wait_turn() : root_server_tc("opens_wait_turn") {}
};

// Filters that fail or die by a signal are logged once, with an escaped and shortened key, user,
// group and status; successful ones are not; read filters ended by the server are logged as ended,
// both as root and as a user.
class vupu_tc_write_filter_failures : public dwt::root_server_tc {
    void head() override
    {
        set_common("A filter that ends with a non-zero status or by a "
                   "signal (a write filter once its node is released, a "
                   "read filter that ended by itself) is logged with its "
                   "key (bytes that are no printing characters, \\ and \" "
                   "escaped; a long key shortened, never the ids and the "
                   "status), its user and group ids and the status; one "
                   "that succeeds is not; a read filter that the server "
                   "ends (let go of before its output ended, or running "
                   "on after its output ended) is logged as ended; as "
                   "root and as a user");
        set_md_var("timeout", "240");
    }
    void body() const override
    {
        setup_files();
        out_dir();
        // kill.sh ends its whole process group, the shell that runs it
        // among them; cat.sh is ended itself, as its cat would be by a
        // kill -9 of another user of the machine: either is a signal.
        server s(doorway(),
                 "fail/ wfilter fail/ " +
                     script("fail.sh", "cat > /dev/null\nexit 3\n") + "\n" +
                     "kill/ wfilter kill/ " +
                     script("kill.sh", "cat > /dev/null\nkill -9 0\n") +
                     "\n" + "cat/ wfilter cat/ " +
                     script("cat.sh", "cat > /dev/null\nkill -9 $$\n") +
                     " %s\n" + "ok/ wfilter ok/ " +
                     script("ok.sh", "cat > " + dwt::here("out") +
                                         "/ok.$$\n") +
                     "\n" + "bad/ rfilter bad/ sh -c 'exit 7'\n" +
                     "rok/ rfilter rok/ echo\n" +
                     "said/ rfilter said/ sh -c 'echo out; exit 5'\n" +
                     "stay/ rfilter stay/ " +
                     script("stay.sh", "exec >&-\nsleep 300\n") + "\n" +
                     "yes/ rfilter yes/ yes\n");
        // The user of the user rows.
        const uid_t id = dwt::own_uid(64800);
        // A key with a quote, shell syntax, a backslash and a newline; the log must escape it, and
        // no shell may ever run it, which the pwned check at the end shows.
        const std::string hostile = "fail/x\"; id > " + dwt::here("pwned") +
                                    "; echo \"\\y\nwarning: forged";
        const struct {
            // 0 for root, else id.
            uid_t uid;
            // The key opened.
            std::string key;
            // "write" or "read", as the log names it; its first letter chooses the open mode.
            const char *kind;
            // Ends with the closing quote, or quote and "...", so one key's head does not match
            // another key's lines.
            std::string shown; // the key as the log shows it
            // nullptr when no line may be logged.
            const char *line;  // what the log says after the ids
            // Stops reading after the first read, so the filter is let go of while it still
            // writes.
            bool early = false; // a read let go of after its first read
        } rows[] = {
            {id, "fail/a", "write", "fail/a\"", "exit status 3"},
            {id, "kill/b", "write", "kill/b\"", "ended by signal 9"},
            {id, "cat/b", "write", "cat/b\"", "ended by signal 9"},
            {0, "fail/c\nforged line", "write", "fail/c\\012forged line\"",
             "exit status 3"},
            {id, hostile, "write",
             "fail/x\\042; id > " + dwt::here("pwned") +
                 "; echo \\042\\134y\\012warning: forged\"",
             "exit status 3"},
            {id, "fail/" + std::string(3000, 'a'), "write",
             "fail/" + std::string(507, 'a') + "\"...", "exit status 3"},
            {0, "fail/" + std::string(600, '\001'), "write",
             [] {
                 // 600 bytes of \001 shown as 126 escapes of four characters: "fail/" plus 504
                 // characters is 509, where the 3000-byte key shows "fail/" plus 507 letters, 512
                 // characters; an escape is never cut apart.
                 std::string k = "fail/";
                 for (int i = 0; i < 126; i++)
                     k += "\\001";
                 return k + "\"...";
             }(),
             "exit status 3"},
            {id, "ok/d", "write", "ok/d\"", nullptr},
            {0, "ok/e", "write", "ok/e\"", nullptr},
            {id, "bad/f", "read", "bad/f\"", "exit status 7"},
            {0, "bad/g", "read", "bad/g\"", "exit status 7"},
            {id, "rok/h", "read", "rok/h\"", nullptr},
            // Output, then a failure.
            {id, "said/i", "read", "said/i\"", "exit status 5"},
            {0, "said/j", "read", "said/j\"", "exit status 5"},
            // Its output ends, but it runs on: ended after its time.
            {id, "stay/k", "read", "stay/k\"",
             "still running after its output ended: ended"},
            // Let go of while it still writes.
            {id, "yes/l", "read", "yes/l\"",
             "let go of before its output ended: ended", true},
            {0, "yes/m", "read", "yes/m\"",
             "let go of before its output ended: ended", true},
        };
        for (const auto &r : rows) {
            // The first letter of kind picks write or read.
            const bool write = r.kind[0] == 'w';
            pid_t pid = dwt::as_user(r.uid, [&]() {
                const vudex::cred self(r.uid, r.uid);
                client u(s.mountpoint(), dwt::reply_wait);
                int e;
                // A refused open exits 1.
                uint64_t node = open_path(
                    u, r.key, write ? vudex::FWRITE : vudex::FREAD, &e, self);
                if (e != 0)
                    return 1;
                if (write) {
                    size_t written;
                    // A write filter gets five bytes, then its node is released below.
                    if (u.write(node, "data\n", &written, 0, self) != 0 ||
                        written != 5)
                        return 1;
                } else {
                    // Read to the end: the failing one's is empty.
                    std::string data;
                    // Reads until an empty read; an early row stops after the first read whatever
                    // it returned.
                    while ((e = u.read(node, 4096, data, 0, self)) == 0 &&
                           !data.empty() && !r.early)
                        ;
                    // A read error exits 2.
                    if (e != 0)
                        return 2;
                }
                // A failed release exits 3.
                return u.release(node, nullptr, self) != 0 ? 3 : 0;
            });
            // The key is put on both sides, so a failure message names the row.
            VUP_CHECK_EQUAL(r.shown + " " + std::to_string(dwt::wait_exit(pid)),
                            r.shown + " 0");
        }
        // The two that succeeded have written; every filter has ended.
        dwt::eventually([&]() {
            return dwt::providers_of(s.pid()) == 0 &&
                   dwt::provider_zombies_of(s.pid()) == 0;
        });
        // Stopped before the log is read, so every line has been written.
        VUP_CHECK_EQUAL(s.stop(), 0);
        const std::vector<std::string> lines = dwt::log_lines();
        for (const auto &r : rows) {
            const std::string ids = std::to_string(r.uid);
            const std::string head =
                std::string("warning: ") + r.kind + " filter \"" + r.shown;
            const std::string want = head + " of user " + ids + ", group " +
                                     ids + ": " +
                                     (r.line != nullptr ? r.line : "");
            int found = 0, whole = 0;
            for (const std::string &l : lines) {
                // found counts any line about the key; whole counts those exactly as expected: "1
                // 1" for logged rows, "0 0" otherwise.
                found += l.compare(0, head.size(), head) == 0;
                whole += l == want;
            }
            VUP_CHECK_EQUAL(r.shown + ": " + std::to_string(found) + " " +
                                std::to_string(whole),
                            r.shown + ": " +
                                (r.line != nullptr ? "1 1" : "0 0"));
        }
        // No line starts with anything else, so no newline in a key made a line of its own.
        for (const std::string &l : lines)
            VUP_CHECK(l.compare(0, 7, "warning") == 0 ||
                      l.compare(0, 3, "err") == 0);
        // The hostile key's shell text never ran.
        VUP_CHECK(!dwt::exists("pwned"));
    }
public:
    vupu_tc_write_filter_failures() : root_server_tc("write_filter_failures") {}
};

// Under an 8192-byte file-size limit the log keeps whole lines only, says once on standard error
// that it is full, and serving goes on.
class vupu_tc_log_size_limit : public dwt::root_server_tc {
    void head() override
    {
        set_common("Under a file-size limit the log keeps whole lines: a "
                   "line cut short is taken back, later lines that fit "
                   "are whole lines of their own, and that the log is full "
                   "is said once on standard error; serving goes on");
        set_md_var("timeout", "300");
    }
    void body() const override
    {
        setup_files();
        out_dir();
        const long long limit = 8192;
        // The extra arguments give the server a file-size limit of 8192 bytes.
        server s(doorway(),
                 "fail/ wfilter fail/ " +
                     script("fail.sh", "cat > /dev/null\nexit 3\n") + "\n" +
                     "ok/ wfilter ok/ " +
                     script("ok.sh", "cat > " + dwt::here("out") + "/ok\n") +
                     "\n",
                 {}, (uid_t)-1, limit);
        const uid_t id = dwt::own_uid(64801);
        // Lines of many lengths, so that one meets the limit part way;
        // after it, a short one may still fit.
        std::vector<std::string> keys;
        // 140 keys of differing lengths: i * 7 % 61 letters, for example i = 9 gives 63 % 61 = 2.
        for (int i = 0; i < 140; i++)
            keys.push_back("fail/" + std::string((size_t)(i * 7) % 61, 'k') +
                           "/" + std::to_string(i));
        // Five short keys after them, which may still fit.
        for (int i = 0; i < 5; i++)
            keys.push_back("fail/" + std::to_string(i));
        // The put after the log is full is written all the same.
        keys.push_back("ok/x");
        pid_t pid = dwt::as_user(id, [&]() {
            const vudex::cred self(id, id);
            client u(s.mountpoint(), dwt::reply_wait);
            for (const std::string &key : keys) {
                int e;
                uint64_t node = open_path(u, key, vudex::FWRITE, &e, self);
                size_t written;
                // Each put is opened, written and released; a failure exits 1.
                if (e != 0 || u.write(node, "data\n", &written, 0, self) != 0 ||
                    written != 5 || u.release(node, nullptr, self) != 0)
                    return 1;
            }
            return 0;
        });
        VUP_CHECK_EQUAL(dwt::wait_exit(pid), 0);
        // Every filter has ended and been logged, or failed to be.
        dwt::eventually([&]() {
            return dwt::providers_of(s.pid()) == 0 &&
                   dwt::provider_zombies_of(s.pid()) == 0;
        });
        // Serving went on after the log was full.
        VUP_CHECK_EQUAL(dwt::read_file("out/ok"), "data\n");
        VUP_CHECK_EQUAL(s.stop(), 0);

        const std::string log = dwt::read_file("syslog");
        // The log is at most 8192 bytes and within 200 of it, and ends in a newline, so no line
        // was cut short.
        VUP_CHECK(log.size() <= (size_t)limit);
        VUP_CHECK(log.size() > (size_t)limit - 200);
        VUP_CHECK(!log.empty() && log.back() == '\n');
        const std::string ids = std::to_string(id);
        size_t n = 0;
        // Every line in the log is a whole warning line: the head at its start and the ids and
        // status at its end.
        for (const std::string &l : dwt::log_lines()) {
            const std::string head = "warning: write filter \"fail/";
            const std::string tail =
                "\" of user " + ids + ", group " + ids + ": exit status 3";
            VUP_CHECK_EQUAL(l.compare(0, head.size(), head), 0);
            VUP_CHECK(l.size() > tail.size() &&
                      l.compare(l.size() - tail.size(), tail.size(), tail) == 0);
            n++;
        }
        // Some lines did not fit.
        VUP_CHECK(n < keys.size());
        const std::string err = dwt::read_file("doorway.err");
        // The expected complaint, with the log's path and the variable name.
        const std::string full = "doorway: the log \"" + dwt::here("syslog") +
                                 "\" (VELKOR_SYSLOG) is full: File too large; "
                                 "lines that do not fit are lost\n";
        // Said once, by whichever process met the limit first.
        const size_t at = err.find(full);
        // The message must be there.
        VUP_CHECK(at != std::string::npos);
        // No later "is full" after it.
        VUP_CHECK(err.find("is full", at + full.size()) == std::string::npos);
        // The first "is full" in the file is the one inside this message, so nothing came before
        // it.
        VUP_CHECK(err.find("is full") == at + full.find("is full"));
    }
public:
    vupu_tc_log_size_limit() : root_server_tc("log_size_limit") {}
};

// Under a 4096-byte file-size limit doorway's complaints on standard error stay whole lines, and
// serving goes on.
class vupu_tc_complaints_size_limit : public dwt::root_server_tc {
    void head() override
    {
        set_common("Under a file-size limit the server's own complaints on "
                   "standard error (the log, in the background) are whole "
                   "lines: one cut short is taken back, and the next starts "
                   "a line of its own; serving goes on");
        set_md_var("timeout", "300");
    }
    void body() const override
    {
        setup_files();
        const long long limit = 4096;
        server s(doorway(), "file/ file file/\n", {}, (uid_t)-1, limit);
        // The channel path comes from string literals joined at compile time, so
        // VUDEX_CHANNEL_NAME must be a literal.
        const std::string chan = s.mountpoint() + "/" VUDEX_CHANNEL_NAME;
        // Requests of lengths no server takes, of many widths, so that a
        // complaint meets the limit part way.
        const size_t sends = 160;
        // Each request on a connection of its own, since doorway drops the client.
        for (size_t i = 0; i < sends; i++) {
            struct sockaddr_un sun;
            memset(&sun, 0, sizeof(sun));
            sun.sun_family = AF_UNIX;
            // The path must fit sun_path with its terminating NUL.
            VUP_CHECK(chan.size() < sizeof(sun.sun_path));
            memcpy(sun.sun_path, chan.c_str(), chan.size() + 1);
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            VUP_CHECK(fd != -1);
            VUP_CHECK(connect(fd, (struct sockaddr *)&sun, sizeof(sun)) == 0);
            // Every third length is small, from 0 to 6 (i = 3 gives 3); the others are huge, for
            // example i = 1 gives 0xfffffff0 - 977, so the numbers in the complaint lines have
            // many widths.
            const uint32_t len = i % 3 == 0 ? (uint32_t)(i % 7)
                                            : 0xfffffff0u - (uint32_t)i * 977u;
            char req[64];
            memset(req, 0, sizeof(req));
            // Length in the host's byte order in the first four bytes, the rest zero.
            memcpy(req, &len, sizeof(len));
            // MSG_NOSIGNAL keeps a closed connection from killing the test with SIGPIPE.
            VUP_CHECK(send(fd, req, sizeof(req), MSG_NOSIGNAL) ==
                        (ssize_t)sizeof(req));
            // Dropped once read.
            char c;
            // Reads until doorway closes the connection.
            while (read(fd, &c, 1) > 0)
                ;
            close(fd);
        }
        // Still serving.
        dwt::write_file("f", "data\n");
        client u(s.mountpoint(), dwt::reply_wait);
        int e;
        // An absolute path after "file/".
        uint64_t node = open_path(u, "file/" + dwt::here("f"), vudex::FREAD,
                                  &e, vudex::cred(0, 0));
        VUP_CHECK_EQUAL(e, 0);
        std::string data;
        VUP_CHECK_EQUAL(u.read(node, 4096, data, 0, vudex::cred(0, 0)), 0);
        VUP_CHECK_EQUAL(data, "data\n");
        VUP_CHECK_EQUAL(s.stop(), 0);

        std::string err = dwt::read_file("doorway.err");
        // At most 4096 bytes and within 100 of it.
        VUP_CHECK(err.size() <= (size_t)limit);
        VUP_CHECK(err.size() > (size_t)limit - 100);
        // A sanitizer's own reports ("==PID==WARNING: ...", written by the
        // sanitizer, not the server, and cut by the limit like any write)
        // are not the server's lines.
        std::string ours;
        // Copies only lines that do not start with "==", each with its newline.
        for (size_t from = 0; from < err.size();) {
            size_t nl = err.find('\n', from);
            // nl points past the newline, or to the end when the last line has none.
            nl = nl == std::string::npos ? err.size() : nl + 1;
            if (err.compare(from, 2, "==") != 0)
                ours += err.substr(from, nl - from);
            from = nl;
        }
        err = ours;
        // What is left ends in a newline: a complaint cut short was taken back.
        VUP_CHECK(!err.empty() && err.back() == '\n');
        const std::string head = "vudex: bad request length ";
        const std::string tail = ", dropping client";
        size_t n = 0, from = 0;
        // Every remaining line is a whole complaint, with the head at its start and the tail at
        // its end.
        while (from < err.size()) {
            size_t nl = err.find('\n', from);
            if (nl == std::string::npos)
                nl = err.size();
            const std::string l = err.substr(from, nl - from);
            VUP_CHECK_EQUAL(l.compare(0, head.size(), head), 0);
            VUP_CHECK(l.size() > head.size() + tail.size() &&
                      l.compare(l.size() - tail.size(), tail.size(), tail) ==
                          0);
            n++;
            from = nl + 1;
        }
        // At least one complaint kept and not all 160.
        VUP_CHECK(n > 0 && n < sends);
    }
public:
    vupu_tc_complaints_size_limit()
        : root_server_tc("complaints_size_limit") {}
};

// A test case that stops doorway's launcher (SIGSTOP) and fills its socket
// with long asks; its cleanup lets the launcher go on should the case run
// out of time.
class stopped_launcher_tc : public dwt::root_server_tc {
protected:
    using dwt::root_server_tc::root_server_tc;

    // Long asks fill the socket sooner: a key of over 800 bytes that names
    // the file pub, and a configuration with a long line.
    static std::string long_key()
    {
        // "file" then "/." until 800 characters: 4 + 2 * 398 = 800, so 398 pairs before pub's
        // path.
        std::string key = "file";
        while (key.size() < 800)
            key += "/.";
        return key + dwt::here("pub");
    }
    static std::string long_conf()
    {
        // A line with 1500 x's.
        return "file/ file file/ " + std::string(1500, 'x') + "\n";
    }

    // Once an open of key is served (the launcher is running by then),
    // stops the launcher, its pid noted for the cleanup.
    pid_t stop_launcher(const server &s, const std::string &key) const
    {
        {
            // Served once before anything else; the existing comment's reason is that the launcher
            // is running by then.
            client c(s.mountpoint(), dwt::reply_wait);
            VUP_CHECK_EQUAL(dwt::serve_once(c, key, "public\n"), "");
        }
        const pid_t launcher = dwt::launcher_of(s.pid());
        if (launcher == -1)
            VUP_FAIL("doorway has no launcher");
        // Written to a file because cleanup runs apart from the body and can only learn the pid
        // from it.
        dwt::write_file("launcher.pid", std::to_string(launcher));
        // Stopped after its pid is saved, so cleanup can always let it go on.
        VUP_CHECK_EQUAL(kill(launcher, SIGSTOP), 0);
        return launcher;
    }

    void cleanup() const override
    {
        // The server is ended first, then the launcher is let go on.
        dwt::kill_leftover_server();
        // An empty or missing file gives 0.
        const long pid = strtol(dwt::read_file(dwt::here("launcher.pid")).c_str(),
                                nullptr, 10);
        // Above 1 only: kill(0, ...) would signal the test's own process group and kill(-1, ...)
        // every process it can.
        if (pid > 1)
            kill((pid_t)pid, SIGCONT);
    }
};

// With the launcher stopped, 805 root opens fill its socket; once their client dies the server
// still answers, root's later opens wait and are served after the launcher goes on, and every
// child ends.
class vupu_tc_launcher_stopped : public stopped_launcher_tc {
    void head() override
    {
        set_common("With the launcher stopped (SIGSTOP), 805 root opens fill "
                   "its socket and their client is killed: the server "
                   "still answers, root's opens asked meanwhile wait in the "
                   "server and are all served once the launcher goes on, "
                   "and every child ends");
        set_md_var("timeout", "300");
    }
    void body() const override
    {
        setup_files();
        // An hour, so the waiting opens end only by being served or dropped.
        setenv("VUDEX_WAIT_TIMEOUT_MS", "3600000", 1);
        const std::string key = long_key();
        server s(doorway(), long_conf());
        // Whatever happens below, the launcher goes on at the end (in the
        // cleanup when the case runs out of time), and ends with the
        // server.
        const pid_t launcher = stop_launcher(s, key);
        // Lets the launcher go on when the body leaves, even after a failed check.
        struct go_on {
            pid_t pid;
            ~go_on() { kill(pid, SIGCONT); }
        } cont{launcher};
        // Root's holding client, whose 805 opens are ended by killing it.
        pid_t many = dwt::held_client(0, "opens", [&](const auto &hold) {
            std::vector<std::unique_ptr<client>> cs;
            // Seven a connection, and the getattr below: a connection has
            // at most eight requests in progress.
            for (int k = 0; k < 115; k++) {
                cs.push_back(
                    std::make_unique<client>(s.mountpoint(), dwt::reply_wait));
                for (int i = 0; i < 7; i++) {
                    uint64_t node;
                    if (cs.back()->lookup(key, node) != 0)
                        return 1;
                    // As root, not waited for.
                    cs.back()->start(VUDEX_OP_OPEN, node, vudex::cred(),
                                     vudex::FREAD);
                }
            }
            // Answered after the opens, which wait by then.
            for (const auto &c : cs) {
                vudex_proto_attr a;
                // One getattr per connection, the eighth request.
                c->getattr(vudex::root_node, a);
            }
            hold();
            return 2;
        });
        // Root's opens asked now: the socket has no room for them.
        client later(s.mountpoint(), dwt::reply_wait);
        std::vector<uint64_t> nodes(7);
        std::vector<uint32_t> tags;
        for (uint64_t &node : nodes) {
            VUP_CHECK_EQUAL(later.lookup(key, node), 0);
            tags.push_back(
                later.start(VUDEX_OP_OPEN, node, vudex::cred(), vudex::FREAD));
        }
        vudex_proto_attr a;
        // Answered after the seven opens were sent.
        VUP_CHECK_EQUAL(later.getattr(vudex::root_node, a), 0);
        // Their client gone, the 805 are ended: the server answers still
        // (within two generous minutes, the launcher still stopped).
        kill(many, SIGKILL);
        dwt::wait_exit(many);
        pid_t probe = dwt::as_user(0, [&]() {
            // A 120000 ms wait, as the existing comment says: two minutes.
            client c(s.mountpoint(), 120000);
            vudex_proto_attr attr;
            // Two getattrs in a row must both be answered.
            return c.getattr(vudex::root_node, attr) == 0 &&
                           c.getattr(vudex::root_node, attr) == 0
                       ? 0
                       : 1;
        });
        VUP_CHECK_EQUAL(dwt::wait_exit(probe), 0);
        // The launcher goes on only now; go_on sends SIGCONT again at the end.
        VUP_CHECK_EQUAL(kill(launcher, SIGCONT), 0);
        for (size_t i = 0; i < tags.size(); i++) {
            // Each of the seven waited opens must succeed and read pub.
            VUP_CHECK_EQUAL(later.wait(tags[i]).error, 0);
            std::string data;
            VUP_CHECK_EQUAL(later.read(nodes[i], 100, data), 0);
            VUP_CHECK_EQUAL(data, "public\n");
            VUP_CHECK_EQUAL(later.release(nodes[i]), 0);
        }
        // All provider children have ended and been reaped.
        dwt::eventually([&]() {
            return dwt::providers_of(s.pid()) == 0 &&
                   dwt::provider_zombies_of(s.pid()) == 0;
        });
        // A plain user is served once everything has ended.
        const uid_t id = small_user;
        pid_t user = dwt::as_user(id, [&]() {
            client u(s.mountpoint(), dwt::reply_wait);
            return dwt::serve_once(u, key, "public\n", vudex::cred(id, id))
                           .empty()
                       ? 0
                       : 1;
        });
        VUP_CHECK_EQUAL(dwt::wait_exit(user), 0);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_launcher_stopped() : stopped_launcher_tc("launcher_stopped") {}
};

// With the launcher stopped and 805 opens waiting for it, SIGTERM or an unmount ends doorway;
// every waiting open gets EIO, and the launcher, let go on, ends.
class vupu_tc_launcher_stopped_end : public stopped_launcher_tc {
    void head() override
    {
        set_common("With the launcher stopped (SIGSTOP) and 805 root opens "
                   "waiting for it, SIGTERM, and an unmount, each end "
                   "doorway: what the launcher has not taken is dropped "
                   "after a bounded wait, every waiting open is answered "
                   "with EIO, and the launcher, let go on, ends");
        set_md_var("timeout", "300");
    }
    void body() const override
    {
        setup_files();
        setenv("VUDEX_WAIT_TIMEOUT_MS", "3600000", 1);
        const std::string key = long_key();
        // First SIGTERM, then an unmount, each with a new server and a newly stopped launcher.
        for (bool sigterm : {true, false}) {
            server s(doorway(), long_conf());
            const pid_t launcher = stop_launcher(s, key);
            struct go_on {
                pid_t pid;
                ~go_on() { kill(pid, SIGCONT); }
            } cont{launcher};
            // Seven a connection, and a getattr answered once they wait: a
            // connection has at most eight requests in progress.
            std::vector<std::unique_ptr<client>> cs;
            // One list of open tags per connection, 115 connections.
            std::vector<std::vector<uint32_t>> tags(115);
            for (auto &t : tags) {
                cs.push_back(
                    std::make_unique<client>(s.mountpoint(), dwt::reply_wait));
                for (int i = 0; i < 7; i++) {
                    uint64_t node;
                    VUP_CHECK_EQUAL(cs.back()->lookup(key, node), 0);
                    t.push_back(cs.back()->start(VUDEX_OP_OPEN, node,
                                                 vudex::cred(), vudex::FREAD));
                }
            }
            for (const auto &c : cs) {
                vudex_proto_attr a;
                // Must be answered, so all seven opens of the connection were waiting by then.
                VUP_CHECK_EQUAL(c->getattr(vudex::root_node, a), 0);
            }
            if (sigterm) {
                VUP_CHECK_EQUAL(kill(s.pid(), SIGTERM), 0);
                // Ended by the signal, so the stop reports -1.
                VUP_CHECK_EQUAL(s.stop_after_unmount(), -1);
            } else
                VUP_CHECK_EQUAL(s.stop(), 0);
            std::string answers;
            // Every one of the 805 must answer EIO; the text of any other error is collected for
            // the message.
            for (size_t k = 0; k < cs.size(); k++)
                for (uint32_t tag : tags[k]) {
                    const int e = cs[k]->wait(tag).error;
                    if (e != EIO)
                        answers += std::string(strerror(e)) + "; ";
                }
            VUP_CHECK_EQUAL(answers, "");
            // The launcher is let go on and must end by itself.
            VUP_CHECK_EQUAL(kill(launcher, SIGCONT), 0);
            // kill with signal 0 only checks that the process still exists.
            dwt::eventually([&]() { return kill(launcher, 0) != 0; });
        }
    }
public:
    vupu_tc_launcher_stopped_end() : stopped_launcher_tc("launcher_stopped_end") {}
};

// Registers every case with the harness in this order.
static void
vupu_init_tcs(std::vector<vup::tests::tc *> &tcs)
{
    tcs.push_back(new vupu_tc_memory_held());
    tcs.push_back(new vupu_tc_memory_users());
    tcs.push_back(new vupu_tc_memory_many_users());
    tcs.push_back(new vupu_tc_descriptor_users());
    tcs.push_back(new vupu_tc_connection_records());
    tcs.push_back(new vupu_tc_children_users());
    tcs.push_back(new vupu_tc_filters());
    tcs.push_back(new vupu_tc_filters_let_go());
    tcs.push_back(new vupu_tc_filters_server_ends());
    tcs.push_back(new vupu_tc_wait_deadline());
    tcs.push_back(new vupu_tc_unmount_waiting());
    tcs.push_back(new vupu_tc_write_filters_kept());
    tcs.push_back(new vupu_tc_write_filters_end_logged());
    tcs.push_back(new vupu_tc_write_filters_share());
    tcs.push_back(new vupu_tc_write_filters_pool());
    tcs.push_back(new vupu_tc_root_takes_no_room());
    tcs.push_back(new vupu_tc_read_filter_cut());
    tcs.push_back(new vupu_tc_opens_wait_turn());
    tcs.push_back(new vupu_tc_write_filter_failures());
    tcs.push_back(new vupu_tc_log_size_limit());
    tcs.push_back(new vupu_tc_complaints_size_limit());
    tcs.push_back(new vupu_tc_launcher_stopped());
    tcs.push_back(new vupu_tc_launcher_stopped_end());
}

int
main(int argc, char *argv[])
{
    // The harness gets the command line and the registration function.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
