// Connections of the vudex stand-in under doorway: a looked-up node is
// reached only through the connection that looked it up, a client that is
// not root can release what it opened, and a connection that ends (a client
// killed mid-exchange) leaves neither a node nor a descriptor behind.  Only
// root and the user doorway runs as may unmount it.

#include <vup-c++.hpp>

#include "fixture.hpp"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

using dwt::server;
using dwt::wait_exit;
using dwt::user_client;
using vudex::client;

namespace {

const uid_t nobody_id = 65534;

// Descriptors open in process pid.
int
fd_count(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    struct dirent *de;
    while ((de = readdir(d)) != nullptr)
        if (de->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// Waits for pid to hold want descriptors, however long it takes (the test
// case's time-out ends a wait that never does, after a note of the count).
int
wait_fd_count(pid_t pid, int want)
{
    int n = fd_count(pid);
    for (int i = 1; n != want && n != -1; i++) {
        if (i == 3000)
            fprintf(stderr, "still waiting for %d descriptors in %ld: %d\n",
                    want, (long)pid, n);
        usleep(10000);
        n = fd_count(pid);
    }
    return n;
}

// Descriptors of a server without clients.  A connection closed before a
// request on a newer one was answered is gone by then; the newer one is
// not counted.
int
idle_fd_count(const server &s)
{
    client c(s.mountpoint(), dwt::reply_wait);
    vudex_proto_attr a;
    if (c.getattr(vudex::root_node, a) != 0)
        return -1;
    return fd_count(s.pid()) - 1;
}

pid_t
as_nobody(const std::function<int()> &fn)
{
    return dwt::as_user(nobody_id, fn);
}

pid_t
nobody_client(const std::string &what,
              const std::function<int(const std::function<void()> &)> &setup)
{
    return user_client(nobody_id, what, setup);
}

using dwt::open_path;
using dwt::file_key;
using dwt::serve_once;
using dwt::small_quarantine;
using dwt::status_kib;

// Ends a client that user_client started and that waits to be killed.
void
end_client(pid_t pid)
{
    kill(pid, SIGKILL);
    const int st = wait_exit(pid);
    VUP_CHECK_EQUAL(st, 128 + SIGKILL);
}

// Starts a client as user id that opens key on conns connections and
// sends reads reads of the largest size on each, and reads no reply.  It
// is ready once the reads are sent, or with ready_open once the nodes are
// open: doorway stops reading a connection whose replies wait at its
// bound, and more reads than the connection's buffer holds then wait in
// the send for ever.
pid_t
reads_unread(const server &s, uid_t id, const std::string &key, int conns,
             int reads, bool ready_open = false)
{
    return user_client(id, key, [&](const auto &wait_killed) {
        const vudex::cred self(id, id);
        std::vector<std::unique_ptr<client>> cs;
        std::vector<uint64_t> nodes;
        for (int k = 0; k < conns; k++) {
            cs.push_back(std::make_unique<client>(s.mountpoint(),
                                                  dwt::reply_wait));
            int e;
            nodes.push_back(open_path(*cs.back(), key, vudex::FREAD, &e, self));
            if (e != 0)
                return 1;
        }
        // With ready_open, a child that holds none of the connections
        // reports the client ready while it sends as far as doorway takes
        // the reads.
        const pid_t told = ready_open ? vkh_fork() : 0;
        if (told == -1)
            return 3;
        if (ready_open && told == 0) {
            cs.clear();
            wait_killed();
            _exit(0);
        }
        for (int k = 0; k < conns; k++)
            for (int i = 0; i < reads; i++)
                cs[k]->start(VUDEX_OP_READ, nodes[k], self, 0, 0,
                             VUDEX_PROTO_MAXDATA);
        if (!ready_open)
            wait_killed();
        for (;;)
            pause();
    });
}

// Every request on node through c fails with EBADF; a bit for each that
// did not.  c speaks as cr.
int
all_refused(client &c, uint64_t node, const vudex::cred &cr)
{
    int bad = 0;
    vudex_proto_attr a;
    std::string data;
    size_t written = 99;
    int events = VUDEX_POLLIN | VUDEX_POLLOUT;
    if (c.getattr(node, a, cr) != EBADF)
        bad |= 1;
    if (c.setattr(node, client::no_attr(), cr) != EBADF)
        bad |= 2;
    if (c.open(node, vudex::FREAD | vudex::FWRITE, cr) != EBADF)
        bad |= 4;
    if (c.read(node, 4096, data, 0, cr) != EBADF || !data.empty())
        bad |= 8;
    if (c.write(node, "spoiled\n", &written, 0, cr) != EBADF || written != 0)
        bad |= 16;
    if (c.poll(node, events, cr) != EBADF)
        bad |= 32;
    if (c.seek(node, 0, 0, cr) != EBADF)
        bad |= 64;
    if (c.release(node, nullptr, cr) != EBADF)
        bad |= 128;
    return bad;
}

// Mode bits of path itself, or -1.
int
mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

std::string
octal(int mode)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%04o", (unsigned)mode);
    return buf;
}

// The message of a mount point refused for why.
std::string
refusal(const std::string &mnt, const std::string &why)
{
    return "vudex: refusing mount point \"" + mnt + "\": " + why +
           "\ndoorway: mount: Operation not permitted\n";
}

// Clock ticks of CPU time that process pid has used, or -1.
long
cpu_ticks(pid_t pid)
{
    std::string st = dwt::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = st.rfind(')');
    if (paren == std::string::npos)
        return -1;
    // utime and stime are the 12th and 13th fields after the name.
    const char *p = st.c_str() + paren + 1;
    char *end;
    for (int field = 0; field < 11; field++) {
        strtol(p, &end, 10);
        while (*p == ' ')
            p++;
        while (*p != ' ' && *p != '\0')
            p++;
    }
    long utime = strtol(p, &end, 10);
    long stime = strtol(end, nullptr, 10);
    return utime + stime;
}

// Percent of one processor that pid uses over two seconds.
long
cpu_percent(pid_t pid)
{
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    long c0 = cpu_ticks(pid);
    sleep(2);
    long c1 = cpu_ticks(pid);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double secs = (double)(t1.tv_sec - t0.tv_sec) +
                  (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    return (long)(100.0 * (double)(c1 - c0) /
                  ((double)sysconf(_SC_CLK_TCK) * secs));
}

// A connection to the channel of the file system mounted on mnt, for
// requests written by hand; -1 on failure.
int
channel_socket(const std::string &mnt)
{
    std::string path = mnt + "/" VUDEX_CHANNEL_NAME;
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sun.sun_path))
        return -1;
    memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd != -1 &&
        connect(fd, (struct sockaddr *)&sun, sizeof(sun)) == -1) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Whether fd reaches its end of stream, whatever comes before it; however
// long that takes (the test case's time-out ends a wait that never does).
bool
ends(int fd)
{
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, -1) != 1) {
            if (errno == EINTR)
                continue;
            return false;
        }
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0 || (n == -1 && errno == ECONNRESET))
            return true;
        if (n == -1 && errno != EINTR)
            return false;
    }
}

// Sends on every connection of fds a write of the largest size, one byte
// short, as far as doorway takes it: until all is sent, or for half a
// second none of them took anything.
void
send_short(const std::vector<int> &fds, uid_t id)
{
    vudex_proto_req rq;
    memset(&rq, 0, sizeof(rq));
    rq.len = VUDEX_PROTO_MAXMSG;
    rq.op = VUDEX_OP_WRITE;
    rq.node = vudex::root_node;
    rq.cred.uid = id;
    rq.cred.gid = id;
    std::string msg(VUDEX_PROTO_MAXMSG - 1, 'i');
    memcpy(&msg[0], &rq, sizeof(rq));
    std::vector<size_t> sent(fds.size(), 0);
    for (;;) {
        std::vector<struct pollfd> pfds;
        for (size_t i = 0; i < fds.size(); i++)
            if (sent[i] < msg.size())
                pfds.push_back(pollfd{fds[i], POLLOUT, 0});
        if (pfds.empty() || ::poll(pfds.data(), pfds.size(), 500) <= 0)
            return;
        for (size_t i = 0; i < fds.size(); i++) {
            ssize_t n = send(fds[i], msg.data() + sent[i],
                             msg.size() - sent[i],
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent[i] += (size_t)n;
        }
    }
}

// Starts a client as user id that sends on conns connections a write of
// the largest size, one byte short, as far as doorway takes it.
pid_t
incomplete_writes(const server &s, uid_t id, int conns)
{
    return user_client(id, "incomplete writes", [&](const auto &wait_killed) {
        std::vector<int> fds;
        for (int k = 0; k < conns; k++) {
            int fd = channel_socket(s.mountpoint());
            if (fd == -1)
                return 1;
            fds.push_back(fd);
        }
        send_short(fds, id);
        wait_killed();
        return 2;
    });
}

// Starts a client as user id that looks key up n times, or until doorway
// refuses, and releases nothing.
pid_t
lookups_held(const server &s, uid_t id, const std::string &key, int n)
{
    return user_client(id, "lookups", [&](const auto &wait_killed) {
        const vudex::cred self(id, id);
        client u(s.mountpoint(), dwt::reply_wait);
        uint64_t node;
        for (int i = 0; i < n; i++)
            if (u.lookup(key, node, VUDEX_NAMEI_LOOKUP, self) != 0)
                break;
        wait_killed();
        return 2;
    });
}

// Configuration of the memory tests: a file, a filter that writes without
// end and one that never writes (not within the test case's time-out).
const char memory_config[] = "file/ file file/\nyes/ rfilter yes/ yes\n"
                             "idle/ rfilter idle/ sleep 600\n";
// What answers every read in full (a read of a pipe answers with what the
// pipe holds, a read of this with all it asks).
const char full_replies[] = "file/dev/zero";

// Takes doorway once through a full read by root's client c (of a file:
// a read of a pipe answers with what the pipe holds); its peak resident
// memory then, in KiB.
long
memory_base(const server &s, client &c)
{
    dwt::write_file("full", std::string(VUDEX_PROTO_MAXDATA, 'y'), 0644);
    int e;
    uint64_t node = open_path(c, dwt::file_key("full"), vudex::FREAD, &e);
    VUP_CHECK_EQUAL(e, 0);
    std::string data;
    VUP_CHECK_EQUAL(c.read(node, VUDEX_PROTO_MAXDATA, data), 0);
    VUP_CHECK_EQUAL(data.size(), (size_t)VUDEX_PROTO_MAXDATA);
    VUP_CHECK_EQUAL(c.release(node), 0);
    const long base = status_kib(s.pid(), "VmHWM");
    VUP_CHECK(base > 0);
    return base;
}

// While the clients pids hold their load, for rounds tenths of a second or
// until doorway's peak passes base by bound_kib: root is served through c
// and the peak is watched.  Then ends the clients and checks both.
void
watch_memory(const server &s, client &c, const std::string &what,
             const std::vector<pid_t> &pids, long base, long bound_kib,
             int rounds)
{
    std::string failed;
    long peak = base;
    for (int round = 0; round < rounds && peak - base <= bound_kib; round++) {
        std::string f = serve_once(c, file_key("pub"), "public\n");
        if (!f.empty())
            failed = f;
        peak = std::max(peak, status_kib(s.pid(), "VmHWM"));
        usleep(100000);
    }
    for (pid_t pid : pids)
        end_client(pid);
    VUP_CHECK_EQUAL(what + ": root: " + failed, what + ": root: ");
    VUP_CHECK_EQUAL(what + ": grew " +
                        (peak - base <= bound_kib
                             ? std::string("within the bound")
                             : std::to_string(peak - base) + " KiB"),
                    what + ": grew within the bound");
}

} // namespace

class vupu_tc_owner : public dwt::root_server_tc {
    void head() override
    {
        set_common("A node is reached only through the connection that "
                   "looked it up: another user's or root's other connection "
                   "neither reads nor writes what it opened");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("secret", "root only\n", 0600);
        dwt::write_file("target", "original\n", 0600);
        server s(doorway(), "file/ file file/\n");
        client c(s.mountpoint(), dwt::reply_wait);
        int e;
        uint64_t rnode = open_path(c, file_key("secret"), vudex::FREAD, &e);
        VUP_CHECK_EQUAL(e, 0);
        uint64_t wnode = open_path(c, file_key("target"),
                                   vudex::FREAD | vudex::FWRITE, &e);
        VUP_CHECK_EQUAL(e, 0);

        // nobody on its own connection, by the open nodes' numbers and by
        // every other number near them.
        const uint64_t last = wnode + 3;
        pid_t pid = as_nobody([&]() {
            const vudex::cred self(nobody_id, nobody_id);
            client u(s.mountpoint(), dwt::reply_wait);
            int bad = 0;
            if (all_refused(u, rnode, self) != 0)
                bad |= 1;
            if (all_refused(u, wnode, self) != 0)
                bad |= 2;
            for (uint64_t id = vudex::root_node + 1; id <= last; id++) {
                std::string data;
                size_t written = 0;
                int r = u.read(id, 4096, data, VUDEX_IO_NDELAY, self);
                int w = u.write(id, "x", &written, VUDEX_IO_NDELAY, self);
                if ((r != EBADF && r != ESTALE) || !data.empty() ||
                    (w != EBADF && w != ESTALE) || written != 0)
                    bad |= 4;
            }
            // Its own lookups work, and are out of root's reach in turn.
            uint64_t own;
            if (u.lookup(file_key("secret"), own, VUDEX_NAMEI_LOOKUP, self) != 0 ||
                u.open(own, vudex::FREAD, self) != EACCES)
                bad |= 8;
            return bad;
        });
        int st = wait_exit(pid);
        VUP_CHECK_EQUAL(st, 0);

        // Root's second connection holds none of them either.
        {
            client other(s.mountpoint(), dwt::reply_wait);
            VUP_CHECK_EQUAL(all_refused(other, rnode, vudex::cred()), 0);
            VUP_CHECK_EQUAL(all_refused(other, wnode, vudex::cred()), 0);
        }

        // Nothing was taken from or put into the owner's descriptors.
        std::string data;
        VUP_CHECK_EQUAL(c.read(rnode, 4096, data), 0);
        VUP_CHECK_EQUAL(data, "root only\n");
        VUP_CHECK_EQUAL(c.release(rnode), 0);
        VUP_CHECK_EQUAL(c.release(wnode), 0);
        VUP_CHECK_EQUAL(dwt::read_file("target"), "original\n");

        // The root directory is everyone's.
        pid = as_nobody([&]() {
            client u(s.mountpoint(), dwt::reply_wait);
            vudex_proto_attr a;
            return u.getattr(vudex::root_node, a,
                             vudex::cred(nobody_id, nobody_id)) == 0 &&
                           a.type == VDIR
                       ? 0
                       : 1;
        });
        st = wait_exit(pid);
        VUP_CHECK_EQUAL(st, 0);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_owner() : root_server_tc("owner") {}
};

class vupu_tc_release_own_ids : public dwt::root_server_tc {
    void head() override
    {
        set_common("A client that is not root polls and releases its nodes "
                   "with its own ids; every release frees the descriptor");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("pub", "public\n", 0644);
        server s(doorway(), "file/ file file/\n");
        const int before = idle_fd_count(s);
        VUP_CHECK(before > 0);

        // More opens than a small descriptor limit would allow if each
        // one leaked.
        pid_t pid = as_nobody([&]() {
            const vudex::cred self(nobody_id, nobody_id);
            client u(s.mountpoint(), dwt::reply_wait);
            for (int i = 0; i < 60; i++) {
                int e;
                uint64_t node = open_path(u, file_key("pub"), vudex::FREAD, &e,
                                          self);
                if (e != 0)
                    return 1;
                int events = VUDEX_POLLIN;
                if (u.poll(node, events) != 0 || events != VUDEX_POLLIN)
                    return 2;
                bool setback = false;
                if (u.release(node, &setback) != 0 || !setback)
                    return 3;
            }
            return 0;
        });
        const int st = wait_exit(pid);
        VUP_CHECK_EQUAL(st, 0);
        const int after = wait_fd_count(s.pid(), before);
        VUP_CHECK_EQUAL(after, before);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_release_own_ids() : root_server_tc("release_own_ids") {}
};

class vupu_tc_killed_clients : public dwt::root_server_tc {
    void head() override
    {
        set_common("A client killed with an open node, in a waiting read or "
                   "in a write waiting on a full provider leaves no "
                   "descriptor in doorway");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("pub", "public\n", 0644);
        dwt::listener l;
        // The wfilter command never reads, not within the test case's
        // time-out: its pipe fills up.
        server s(doorway(), "file/ file file/\ntcp/ tcp tcp/\n"
                            "w/ wfilter w/ sleep 600\n");
        const int before = idle_fd_count(s);
        VUP_CHECK(before > 0);

        enum stage { OPEN, READING, WRITING };
        struct row {
            const char *what;
            std::string key;
            int mode;
            stage st;
        };
        const std::vector<row> rows = {
            {"open node", file_key("pub"), vudex::FREAD, OPEN},
            {"waiting read", "tcp/127.0.0.1/" + std::to_string(l.port()),
             vudex::FREAD | vudex::FWRITE, READING},
            {"waiting write", "w/x", vudex::FWRITE, WRITING},
        };
        for (const row &r : rows) {
            pid_t pid = nobody_client(r.what, [&](const auto &wait_killed) {
                const vudex::cred self(nobody_id, nobody_id);
                client u(s.mountpoint(), dwt::reply_wait);
                int e;
                uint64_t node = open_path(u, r.key, r.mode, &e, self);
                if (e != 0)
                    return 1;
                if (r.st == READING)
                    u.start(VUDEX_OP_READ, node, self, 0, 0, 4096);
                if (r.st == WRITING) {
                    // The first write fills the pipe, the second waits.
                    std::string big(VUDEX_PROTO_MAXDATA, 'w');
                    size_t written = 0;
                    if (u.write(node, big, &written, 0, self) != 0 ||
                        written == 0 || written == big.size())
                        return 2;
                    u.start(VUDEX_OP_WRITE, node, self, 0, 0, 0, 0, 0, big);
                }
                wait_killed();
                return 3;
            });

            int peer = -1;
            if (r.st == READING)
                peer = l.accept_one();
            VUP_CHECK(fd_count(s.pid()) > before);

            end_client(pid);
            const int after = wait_fd_count(s.pid(), before);
            VUP_CHECK_EQUAL(std::string(r.what) + ": " + std::to_string(after),
                            std::string(r.what) + ": " + std::to_string(before));
            if (peer != -1) {
                // doorway's end of the connection was closed.
                VUP_CHECK_EQUAL(dwt::recv_n(peer, 1), "");
                close(peer);
            }
        }
        // doorway never ends a write filter: the one that never reads ends
        // with the case, its provider's process group killed here.
        for (const pid_t provider : dwt::provider_pids_of(s.pid()))
            (void)kill(-provider, SIGKILL);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_killed_clients() : root_server_tc("killed_clients") {}
};

class vupu_tc_unmount_others : public dwt::root_server_tc {
    void head() override
    {
        set_common("A user other than root cannot unmount root's doorway: "
                   "EPERM, and it goes on serving everyone; root's unmount "
                   "then ends it");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("pub", "public\n", 0644);
        server s(doorway(), "file/ file file/\n");
        const std::string vudexctl = tcvar::needed(*this, "vudexctl");
        pid_t pid = as_nobody([&]() {
            client u(s.mountpoint(), dwt::reply_wait);
            int bad = 0;
            if (u.unmount() != EPERM)
                bad |= 1;
            // The same connection is still served.
            vudex_proto_attr a;
            if (u.getattr(vudex::root_node, a,
                          vudex::cred(nobody_id, nobody_id)) != 0 ||
                a.type != VDIR)
                bad |= 2;
            std::string out, err;
            if (dwt::run_capture({vudexctl, s.mountpoint(), "unmount"}, out,
                                 err) != 1 ||
                !out.empty() ||
                err.find("unmount: Operation not permitted") ==
                    std::string::npos)
                bad |= 4;
            return bad;
        });
        const int st = wait_exit(pid);
        VUP_CHECK_EQUAL(st, 0);

        // Still mounted and serving root's requests.
        client c(s.mountpoint(), dwt::reply_wait);
        int e;
        uint64_t node = open_path(c, file_key("pub"), vudex::FREAD, &e);
        VUP_CHECK_EQUAL(e, 0);
        std::string data;
        VUP_CHECK_EQUAL(c.read(node, 4096, data), 0);
        VUP_CHECK_EQUAL(data, "public\n");
        VUP_CHECK_EQUAL(c.release(node), 0);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_unmount_others() : root_server_tc("unmount_others") {}
};

class vupu_tc_unmount_own : public dwt::root_server_tc {
    void head() override
    {
        set_common("A doorway run as nobody is unmounted by nobody and by "
                   "root, but not by a third user");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        const uid_t stranger = 4242;
        struct row {
            const char *who;
            uid_t id;
            int want;
        };
        const std::vector<row> rows = {
            {"nobody", nobody_id, 0},
            {"root", 0, 0},
            {"another user", stranger, EPERM},
        };
        for (const row &r : rows) {
            server s(doorway(), "file/ file file/\n", {}, nobody_id);
            auto unmount = [&]() {
                client u(s.mountpoint(), dwt::reply_wait);
                return u.unmount();
            };
            int got;
            if (r.id == 0) {
                got = unmount();
            } else {
                pid_t pid = dwt::as_user(r.id, [&]() {
                    int e = unmount();
                    return e == 0 ? 0 : e == EPERM ? 1 : 2;
                });
                const int st = wait_exit(pid);
                got = st == 0 ? 0 : st == 1 ? EPERM : -st;
            }
            VUP_CHECK_EQUAL(std::string(r.who) + ": " + std::to_string(got),
                            std::string(r.who) + ": " +
                                std::to_string(r.want));
            if (r.want != 0) {
                // Still mounted: its own user ends it.
                VUP_CHECK_EQUAL(kill(s.pid(), 0), 0);
                pid_t pid = as_nobody([&]() { return unmount(); });
                const int st = wait_exit(pid);
                VUP_CHECK_EQUAL(st, 0);
            }
            VUP_CHECK_EQUAL(std::string(r.who) + ": " +
                                std::to_string(s.stop_after_unmount()),
                            std::string(r.who) + ": 0");
        }
    }
public:
    vupu_tc_unmount_own() : root_server_tc("unmount_own") {}
};

class vupu_tc_mount_point : public dwt::root_server_tc {
    void head() override
    {
        set_common("A mount point that another user may write, and is not "
                   "sticky, or that another user owns, is refused with a "
                   "message; group write counts only where the group holds "
                   "another user; on the others the channel is made for "
                   "anyone to use");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("portal.conf", "file/ file file/\n");
        const std::string mnt = dwt::here("mnt");
        struct row {
            mode_t mode;
            uid_t owner;
            gid_t group; // root's holds root only; nobody's holds nobody
            std::string why; // empty: accepted
        };
        const std::vector<row> rows = {
            {0755, 0, 0, ""},
            {01777, 0, 0, ""},
            {01770, 0, 0, ""},
            {0775, 0, 0, ""},
            {0777, 0, 0, "other users may write it (mode 0777) and it is not "
                         "sticky"},
            {0775, 0, nobody_id, "other users may write it (mode 0775) and "
                                 "it is not sticky"},
            {0703, 0, 0, "other users may write it (mode 0703) and it is not "
                         "sticky"},
            {0755, nobody_id, nobody_id, "it belongs to another user (65534)"},
        };
        for (const row &r : rows) {
            const std::string label = octal((int)r.mode) + " of " +
                                      std::to_string(r.owner) + ":" +
                                      std::to_string(r.group) + ": ";
            rmdir("mnt");
            VUP_CHECK_EQUAL(mkdir("mnt", 0700), 0);
            VUP_CHECK_EQUAL(chown("mnt", r.owner, r.group), 0);
            VUP_CHECK_EQUAL(chmod("mnt", r.mode), 0);
            if (!r.why.empty()) {
                std::string out, err;
                bool killed;
                // Refused however slowly; one that serves is stopped.
                int st = dwt::run_capture_for(
                    {doorway(), "-s", dwt::here("portal.conf"), "mnt"}, -1,
                    out, err, &killed, [&]() {
                        return client::wait_mounted(mnt, 0);
                    });
                VUP_CHECK_EQUAL(label + std::to_string(st), label + "1");
                VUP_CHECK_EQUAL(label + out + err,
                                label + refusal("mnt", r.why));
                VUP_CHECK(!dwt::exists("mnt/" VUDEX_CHANNEL_NAME));
                continue;
            }
            server s(doorway(), "file/ file file/\n");
            struct stat st;
            VUP_CHECK_EQUAL(lstat((mnt + "/" VUDEX_CHANNEL_NAME).c_str(), &st),
                            0);
            VUP_CHECK_EQUAL(label + (S_ISSOCK(st.st_mode) ? "socket " : "? ") +
                                octal((int)(st.st_mode & 07777)),
                            label + "socket 0666");
            if (r.mode & S_IXOTH) {
                pid_t pid = as_nobody([&]() {
                    client u(mnt, dwt::reply_wait);
                    vudex_proto_attr a;
                    return u.getattr(vudex::root_node, a,
                                     vudex::cred(nobody_id, nobody_id));
                });
                const int st = wait_exit(pid);
                VUP_CHECK_EQUAL(label + std::to_string(st), label + "0");
            }
            VUP_CHECK_EQUAL(s.stop(), 0);
            VUP_CHECK(!dwt::exists("mnt/" VUDEX_CHANNEL_NAME));
        }
    }
public:
    vupu_tc_mount_point() : root_server_tc("mount_point") {}
};

class vupu_tc_channel_race : public dwt::root_server_tc {
    void head() override
    {
        set_common("A user who may write the mount point and swaps the "
                   "channel for a symbolic link to a root-owned 0600 file "
                   "while root's doorway starts, again and again, changes "
                   "nothing: every start is refused");
        set_md_var("timeout", "300");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("secret", "root only\n", 0600);
        dwt::write_file("portal.conf", "file/ file file/\n");
        VUP_CHECK_EQUAL(mkdir("mnt", 0777), 0);
        VUP_CHECK_EQUAL(chmod("mnt", 0777), 0);
        const std::string target = dwt::here("secret");
        const std::string mnt = dwt::here("mnt");

        // Makes room for the channel, then puts a link in its place.
        pid_t swapper = as_nobody([&]() {
            if (chdir(mnt.c_str()) == -1)
                return 1;
            for (;;) {
                unlink(VUDEX_CHANNEL_NAME);
                if (symlink(target.c_str(), ".link") == 0)
                    rename(".link", VUDEX_CHANNEL_NAME);
            }
        });

        // At most 300 starts or 30 seconds: without the checks, the mode
        // changed within a few dozen starts.
        const int max_starts = 300;
        const time_t until = time(nullptr) + 30;
        int starts = 0;
        int mounted = 0; // starts that were not refused
        // A refusal is quick, but a loaded machine may take seconds to
        // start doorway: a start that serves is stopped once its channel
        // answers, or after a minute (the swapper may have moved it).
        int timeout_ms = 60000;
        std::string first;
        while (starts < max_starts && time(nullptr) < until &&
               mode_of("secret") == 0600) {
            std::string out, err;
            bool killed;
            int st = dwt::run_capture_for(
                {doorway(), "-s", dwt::here("portal.conf"), mnt}, timeout_ms,
                out, err, &killed,
                [&]() { return client::wait_mounted(mnt, 0); });
            starts++;
            if (st != 1 || err.find("vudex: refusing mount point") ==
                               std::string::npos) {
                if (mounted++ == 0)
                    first = killed ? "still running"
                                   : err.substr(0, err.find('\n'));
                // Already failed: look only for what the race does.
                timeout_ms = 100;
            }
        }
        kill(swapper, SIGKILL);
        const int st = wait_exit(swapper);
        VUP_CHECK_EQUAL(st, 128 + SIGKILL);
        const int mode = mode_of("secret");
        VUP_CHECK_EQUAL("mode " + octal(mode) + " after " +
                            std::to_string(starts) + " starts",
                        "mode 0600 after " + std::to_string(starts) +
                            " starts");
        VUP_CHECK_EQUAL(std::to_string(mounted) + " not refused; first: " +
                            first,
                        "0 not refused; first: ");
    }
public:
    vupu_tc_channel_race() : root_server_tc("channel_race") {}
};

class vupu_tc_flood : public dwt::root_server_tc {
    void head() override
    {
        set_common("A client as nobody that sends 300 reads of 1 MiB without "
                   "reading a reply, on a yes filter, on /dev/zero or on a "
                   "provider that never writes, raises doorway's resident memory by at most "
                   "64 MiB; another client is served meanwhile");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("pub", "public\n", 0644);
        small_quarantine();
        server s(doorway(), memory_config);
        client c(s.mountpoint(), dwt::reply_wait);
        const long base = memory_base(s, c);
        for (const char *key : {"yes/y", full_replies, "idle/x"})
            watch_memory(s, c, key,
                         {reads_unread(s, nobody_id, key, 1, 300, true)},
                         base, 64 * 1024, 20);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_flood() : root_server_tc("flood") {}
};

class vupu_tc_memory_bound : public dwt::root_server_tc {
    void head() override
    {
        set_common("Three users other than root, on many connections each, "
                   "keep doorway within its memory bound (VUDEX_MEMORY_MAX, "
                   "here 32 MiB) whatever they do: reads waiting on a "
                   "provider that never writes, replies never read, requests "
                   "never completed, lookups never released; root is served "
                   "meanwhile");
        set_md_var("timeout", "300");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("pub", "public\n", 0644);
        small_quarantine();
        const long mem_max = 32L * 1024 * 1024;
        setenv("VUDEX_MEMORY_MAX", std::to_string(mem_max).c_str(), 1);
        server s(doorway(), memory_config);
        client c(s.mountpoint(), dwt::reply_wait);
        const long base = memory_base(s, c);
        // Twice the bound: what is counted is not all that is resident.
        const long bound_kib = 2 * mem_max / 1024;
        const int idle_fds = fd_count(s.pid());

        // Each load on many connections of one user; without the bounds
        // each would take doorway well past the bound.
        const std::string long_key = "file/" + std::string(2995, 'x');
        struct row {
            const char *what;
            std::function<pid_t(uid_t)> start;
        };
        const std::vector<row> rows = {
            {"incomplete requests",
             [&](uid_t id) { return incomplete_writes(s, id, 40); }},
            // A user runs at most 8 filters at once.
            {"waiting reads",
             [&](uid_t id) { return reads_unread(s, id, "idle/x", 8, 8); }},
            {"unread replies",
             [&](uid_t id) { return reads_unread(s, id, "yes/y", 8, 8); }},
            {"unread full replies",
             [&](uid_t id) {
                 return reads_unread(s, id, full_replies, 8, 8);
             }},
            {"lookups",
             [&](uid_t id) { return lookups_held(s, id, long_key, 12000); }},
        };
        for (const row &r : rows) {
            std::vector<pid_t> pids;
            // Users of this test alone: their processes are ended by
            // kill(-1) as each, which would reach any other test's
            // processes of a user shared with it (nobody among them).
            const std::vector<uid_t> ids = {
                dwt::own_uid(62001), dwt::own_uid(62002), dwt::own_uid(62003)};
            for (uid_t id : ids)
                pids.push_back(r.start(id));
            watch_memory(s, c, r.what, pids, base, bound_kib, 30);
            for (uid_t id : ids)
                dwt::end_user_processes(id);
            // The next load is of the same users: it starts once doorway
            // has seen every connection of this one close (however long a
            // loaded machine takes), else what those still hold counts
            // against the users, and their new connections are refused.
            VUP_CHECK_EQUAL(wait_fd_count(s.pid(), idle_fds), idle_fds);
        }
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_memory_bound() : root_server_tc("memory_bound") {}
};

class vupu_tc_incomplete_request : public dwt::root_server_tc {
    void head() override
    {
        set_common("A client that leaves a request incomplete, its length "
                   "or the data of a write, is dropped once the deadline "
                   "(VUDEX_REQUEST_TIMEOUT_MS, here 300 ms) has passed, "
                   "with a message; the same client's whole requests are "
                   "answered, and doorway's descriptors are back where they "
                   "were");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        setenv("VUDEX_REQUEST_TIMEOUT_MS", "300", 1);
        server s(doorway(), "file/ file file/\n");
        const int before = idle_fd_count(s);
        VUP_CHECK(before > 0);

        pid_t pid = as_nobody([&]() {
            const vudex::cred self(nobody_id, nobody_id);
            int bad = 0;
            int a = channel_socket(s.mountpoint());
            int b = channel_socket(s.mountpoint());
            if (a == -1 || b == -1)
                return 64;
            vudex_proto_req rq;
            memset(&rq, 0, sizeof(rq));
            rq.len = sizeof(rq) + 65536;
            rq.op = VUDEX_OP_WRITE;
            rq.node = vudex::root_node;
            rq.cred.uid = nobody_id;
            rq.cred.gid = nobody_id;
            std::string msg(reinterpret_cast<const char *>(&rq), sizeof(rq));
            msg += std::string(1000, 'd');
            dwt::send_all(a, msg.substr(0, 3));
            dwt::send_all(b, msg);
            // Dropped after the short deadline set above, however late.
            if (!ends(a))
                bad |= 1;
            if (!ends(b))
                bad |= 2;
            client u(s.mountpoint(), dwt::reply_wait);
            vudex_proto_attr at;
            if (u.getattr(vudex::root_node, at, self) != 0)
                bad |= 4;
            return bad;
        });
        const int st = wait_exit(pid);
        VUP_CHECK_EQUAL(st, 0);
        VUP_CHECK_EQUAL(wait_fd_count(s.pid(), before), before);
        const std::string err = dwt::read_file("doorway.err");
        VUP_CHECK(err.find("vudex: request incomplete after ") !=
                  std::string::npos);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_incomplete_request() : root_server_tc("incomplete_request") {}
};

class vupu_tc_unmount_unread : public dwt::root_server_tc {
    void head() override
    {
        set_common("An unmount ends doorway while a client that reads "
                   "nothing has 8 MiB of replies waiting for it");
        set_md_var("timeout", "180");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        server s(doorway(), "yes/ rfilter yes/ yes\n");
        pid_t pid = reads_unread(s, nobody_id, "yes/y", 1, 8);

        // The reads end on their own, however slowly a loaded machine runs
        // them; until then the unmount is busy.
        int e = EBUSY;
        {
            client c(s.mountpoint(), dwt::reply_wait);
            while ((e = c.unmount()) == EBUSY)
                usleep(100000);
        }
        VUP_CHECK_EQUAL(e, 0);
        // doorway ends (its own bound for the last replies is seconds);
        // one that stays is ended by the time-out of this case.
        siginfo_t si;
        while (waitid(P_PID, (id_t)s.pid(), &si, WEXITED | WNOWAIT) == -1 &&
               errno == EINTR)
            continue;
        // The client is still there, reading nothing.
        VUP_CHECK_EQUAL(kill(pid, 0), 0);
        end_client(pid);
        VUP_CHECK_EQUAL(s.stop_after_unmount(), 0);
    }
public:
    vupu_tc_unmount_unread() : root_server_tc("unmount_unread") {}
};

class vupu_tc_descriptors : public dwt::root_server_tc {
    void head() override
    {
        set_common("With doorway's descriptor limit at 64, four users other "
                   "than root that open nodes until refused and then try 100 "
                   "connections each neither pass the limit nor make doorway "
                   "spin; root is served meanwhile, and every descriptor "
                   "comes back when they go");
        set_md_var("timeout", "180");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("pub", "public\n", 0644);
        struct rlimit old;
        VUP_CHECK_EQUAL(getrlimit(RLIMIT_NOFILE, &old), 0);
        struct rlimit low = old;
        low.rlim_cur = 64;
        VUP_CHECK_EQUAL(setrlimit(RLIMIT_NOFILE, &low), 0);
        server s(doorway(), "file/ file file/\n");
        VUP_CHECK_EQUAL(setrlimit(RLIMIT_NOFILE, &old), 0);
        const int before = idle_fd_count(s);
        VUP_CHECK(before > 0);

        std::vector<pid_t> pids;
        for (uid_t id : {nobody_id, (uid_t)4242, (uid_t)4243, (uid_t)4244}) {
            pids.push_back(user_client(id, "holder", [&](const auto &wait_killed) {
                if (setrlimit(RLIMIT_NOFILE, &old) == -1)
                    return 1;
                const vudex::cred self(id, id);
                client u(s.mountpoint(), dwt::reply_wait);
                // Refused before 64.
                int e = 0;
                for (int i = 0; i < 64 && e == 0; i++)
                    open_path(u, file_key("pub"), vudex::FREAD, &e, self);
                if (e != EMFILE && e != ENFILE)
                    return 2;
                std::vector<std::unique_ptr<client>> cs;
                for (int i = 0; i < 100; i++)
                    cs.push_back(std::make_unique<client>(s.mountpoint(),
                                                          dwt::reply_wait));
                wait_killed();
                return 3;
            }));
        }

        VUP_CHECK(fd_count(s.pid()) <= 64);
        const long cpu = cpu_percent(s.pid());
        std::string failed;
        {
            client c(s.mountpoint(), dwt::reply_wait);
            for (int i = 0; i < 3; i++) {
                std::string f = serve_once(c, file_key("pub"), "public\n");
                if (!f.empty())
                    failed = f;
            }
        }
        for (pid_t pid : pids) {
            end_client(pid);
        }
        // Generous: a spinning server takes a whole processor.
        VUP_CHECK_EQUAL(std::string("cpu ") + (cpu < 30 ? "low" : std::to_string(cpu) + " %"),
                        "cpu low");
        VUP_CHECK_EQUAL("root: " + failed, std::string("root: "));
        VUP_CHECK_EQUAL(wait_fd_count(s.pid(), before), before);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_descriptors() : root_server_tc("descriptors") {}
};

class vupu_tc_refused_told : public dwt::root_server_tc {
    void head() override
    {
        set_common("With doorway's descriptor limit at 128 and root holding "
                   "every connection it may have, a client refused for want "
                   "of descriptors is told why: vudexctl cat, 20 times in a "
                   "row as root and as a user, fails naming the cause, "
                   "never a connection reset; once root lets go, they are "
                   "served");
        set_md_var("timeout", "180");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("pub", "public\n", 0644);
        const std::string ctl = tcvar::needed(*this, "vudexctl");
        struct rlimit old;
        VUP_CHECK_EQUAL(getrlimit(RLIMIT_NOFILE, &old), 0);
        struct rlimit low = old;
        low.rlim_cur = 128;
        VUP_CHECK_EQUAL(setrlimit(RLIMIT_NOFILE, &low), 0);
        server s(doorway(), "file/ file file/\n");
        VUP_CHECK_EQUAL(setrlimit(RLIMIT_NOFILE, &old), 0);
        const std::string told = dwt::here("told");
        // Root connects until it is refused: what it was told goes to
        // ./told.
        pid_t holder = user_client(0, "connections", [&](const auto &hold) {
            std::vector<std::unique_ptr<client>> cs;
            for (int i = 0; i < 400; i++) {
                try {
                    cs.push_back(std::make_unique<client>(s.mountpoint(),
                                                          dwt::reply_wait));
                    vudex_proto_attr a;
                    cs.back()->getattr(vudex::root_node, a);
                } catch (const std::system_error &e) {
                    dwt::write_file(told, e.what());
                    break;
                }
            }
            hold();
            return 2;
        });
        VUP_CHECK_EQUAL(dwt::read_file(told),
                        std::string("vudex client: the server refused the "
                                    "connection: ") +
                            strerror(ENFILE));
        const std::string key = dwt::file_key("pub");
        const std::string want =
            "vudexctl: vudex client: the server refused the connection: " +
            std::string(strerror(ENFILE)) + "\n";
        for (uid_t id : {(uid_t)0, nobody_id}) {
            pid_t pid = dwt::as_user(id, [&]() {
                for (int i = 0; i < 20; i++) {
                    std::string out, err;
                    const int st =
                        dwt::run_capture({ctl, s.mountpoint(), "cat", key},
                                         out, err);
                    if (st != 1 || out != "" || err != want) {
                        dwt::write_file(told + std::to_string(id),
                                        std::to_string(st) + ": " + err);
                        return 1;
                    }
                }
                return 0;
            });
            VUP_CHECK_EQUAL(std::to_string(id) + ": " +
                                std::to_string(dwt::wait_exit(pid)) + " " +
                                dwt::read_file(told + std::to_string(id)),
                            std::to_string(id) + ": 0 ");
        }
        kill(holder, SIGKILL);
        VUP_CHECK_EQUAL(wait_exit(holder), 128 + SIGKILL);
        // The connections it held are closed: both are served again.
        for (uid_t id : {(uid_t)0, nobody_id}) {
            pid_t pid = dwt::as_user(id, [&]() {
                for (int i = 0; i < 20; i++) {
                    std::string out, err;
                    int st;
                    // The server closes the holder's connections as it
                    // sees them end.
                    while ((st = dwt::run_capture(
                                {ctl, s.mountpoint(), "cat", key}, out,
                                err)) == 1 &&
                           err == want)
                        usleep(10000);
                    if (st != 0 || out != "public\n" || err != "")
                        return 1;
                }
                return 0;
            });
            VUP_CHECK_EQUAL(dwt::wait_exit(pid), 0);
        }
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_refused_told() : root_server_tc("refused_told") {}
};

static void
vupu_init_tcs(std::vector<vup::tests::tc *> &tcs)
{
    tcs.push_back(new vupu_tc_owner());
    tcs.push_back(new vupu_tc_release_own_ids());
    tcs.push_back(new vupu_tc_killed_clients());
    tcs.push_back(new vupu_tc_unmount_others());
    tcs.push_back(new vupu_tc_unmount_own());
    tcs.push_back(new vupu_tc_mount_point());
    tcs.push_back(new vupu_tc_channel_race());
    tcs.push_back(new vupu_tc_flood());
    tcs.push_back(new vupu_tc_memory_bound());
    tcs.push_back(new vupu_tc_incomplete_request());
    tcs.push_back(new vupu_tc_unmount_unread());
    tcs.push_back(new vupu_tc_descriptors());
    tcs.push_back(new vupu_tc_refused_told());
}

int
main(int argc, char *argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
