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
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using dwt::server;
using dwt::wait_exit;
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

// Waits up to timeout_ms for pid to hold want descriptors; the last count.
int
wait_fd_count(pid_t pid, int want, int timeout_ms = 5000)
{
    int n = fd_count(pid);
    for (int waited = 0; n != want && waited < timeout_ms; waited += 10) {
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
    client c(s.mountpoint(), 10000);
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

// Runs `setup' as nobody in a child, and returns the child's pid once
// `setup' has called the function it is given, which waits there, with
// everything `setup' holds still open, until the child is killed; fails the
// test case, naming `what', when the child does not get that far.
pid_t
nobody_client(const std::string &what,
              const std::function<int(const std::function<void()> &)> &setup)
{
    int ready[2];
    VUP_CHECK_EQUAL(pipe(ready), 0);
    pid_t pid = as_nobody([&]() {
        close(ready[0]);
        return setup([&]() {
            if (write(ready[1], "r", 1) == 1)
                for (;;)
                    pause();
        });
    });
    close(ready[1]);
    char b;
    struct pollfd p = {ready[0], POLLIN, 0};
    // Generous: a loaded machine may take long to start a sanitized client.
    bool up = poll(&p, 1, 30000) == 1 && read(ready[0], &b, 1) == 1;
    close(ready[0]);
    if (!up) {
        kill(pid, SIGKILL);
        VUP_FAIL(what + ": did not get ready; status " +
                 std::to_string(wait_exit(pid)));
    }
    return pid;
}

using dwt::open_path;

std::string
file_key(const std::string &name)
{
    return "file" + dwt::here(name);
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

// A field of /proc/PID/status in KiB, or -1.
long
status_kib(pid_t pid, const std::string &field)
{
    std::string st = dwt::read_file("/proc/" + std::to_string(pid) +
                                    "/status");
    size_t at = st.find("\n" + field + ":");
    if (at == std::string::npos)
        return -1;
    return strtol(st.c_str() + at + field.size() + 2, nullptr, 10);
}

// The message of a mount point refused for why.
std::string
refusal(const std::string &mnt, const std::string &why)
{
    return "vudex: refusing mount point \"" + mnt + "\": " + why +
           "\ndoorway: mount: Operation not permitted\n";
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
        client c(s.mountpoint(), 10000);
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
            client u(s.mountpoint(), 10000);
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
            client other(s.mountpoint(), 10000);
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
            client u(s.mountpoint(), 10000);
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
            client u(s.mountpoint(), 10000);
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
                   "descriptor in doorway and does not keep unmount busy");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("pub", "public\n", 0644);
        dwt::listener l;
        // The wfilter command never reads: its pipe fills up.
        server s(doorway(), "file/ file file/\ntcp/ tcp tcp/\n"
                            "w/ wfilter w/ sleep 20\n");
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
                client u(s.mountpoint(), 10000);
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
            if (r.st != OPEN) {
                // The waiting request is in progress: the client sent it
                // before it got ready, so it is served before this one.
                client c(s.mountpoint(), 10000);
                VUP_CHECK_EQUAL(c.unmount(), EBUSY);
            }
            VUP_CHECK(fd_count(s.pid()) > before);

            kill(pid, SIGKILL);
            const int st = wait_exit(pid);
            VUP_CHECK_EQUAL(st, 128 + SIGKILL);
            const int after = wait_fd_count(s.pid(), before);
            VUP_CHECK_EQUAL(std::string(r.what) + ": " + std::to_string(after),
                            std::string(r.what) + ": " + std::to_string(before));
            if (peer != -1) {
                // doorway's end of the connection was closed.
                VUP_CHECK_EQUAL(dwt::recv_n(peer, 1), "");
                close(peer);
            }
        }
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
        const std::string vudexctl = get_config_var("vudexctl");
        pid_t pid = as_nobody([&]() {
            client u(s.mountpoint(), 10000);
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
        client c(s.mountpoint(), 10000);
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
                client u(s.mountpoint(), 10000);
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
                   "message; on the others the channel is made for anyone "
                   "to use");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("portal.conf", "file/ file file/\n");
        const std::string mnt = dwt::here("mnt");
        struct row {
            mode_t mode;
            uid_t owner;
            std::string why; // empty: accepted
        };
        const std::vector<row> rows = {
            {0755, 0, ""},
            {01777, 0, ""},
            {01770, 0, ""},
            {0777, 0, "other users may write it (mode 0777) and it is not "
                      "sticky"},
            {0775, 0, "other users may write it (mode 0775) and it is not "
                      "sticky"},
            {0703, 0, "other users may write it (mode 0703) and it is not "
                      "sticky"},
            {0755, nobody_id, "it belongs to another user (65534)"},
        };
        for (const row &r : rows) {
            const std::string label = octal((int)r.mode) + " of " +
                                      std::to_string(r.owner) + ": ";
            rmdir("mnt");
            VUP_CHECK_EQUAL(mkdir("mnt", 0700), 0);
            VUP_CHECK_EQUAL(chown("mnt", r.owner, r.owner), 0);
            VUP_CHECK_EQUAL(chmod("mnt", r.mode), 0);
            if (!r.why.empty()) {
                std::string out, err;
                bool killed;
                int st = dwt::run_capture_for(
                    {doorway(), "-s", dwt::here("portal.conf"), "mnt"}, 10000,
                    out, err, &killed);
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
                    client u(mnt, 10000);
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
        set_md_var("timeout", "120");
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
        int timeout_ms = 3000;
        std::string first;
        while (starts < max_starts && time(nullptr) < until &&
               mode_of("secret") == 0600) {
            std::string out, err;
            bool killed;
            int st = dwt::run_capture_for(
                {doorway(), "-s", dwt::here("portal.conf"), mnt}, timeout_ms,
                out, err, &killed);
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
                   "reading a reply, on a yes filter or on a provider that "
                   "never writes, raises doorway's resident memory by at most "
                   "64 MiB; another client is served meanwhile");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        dwt::write_file("pub", "public\n", 0644);
        // A sanitizer's quarantine keeps freed memory resident on purpose;
        // held small, it does not count against doorway.
        const char *asan = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               ((asan != nullptr && *asan != '\0' ? std::string(asan) + ":"
                                                  : std::string()) +
                "quarantine_size_mb=8")
                   .c_str(),
               1);
        server s(doorway(), "file/ file file/\nyes/ rfilter yes/ yes\n"
                            "idle/ rfilter idle/ sleep 100\n");
        client c(s.mountpoint(), 10000);
        const long bound_kib = 64 * 1024;

        // The road of a full read once, before the baseline.
        int e;
        uint64_t node = open_path(c, "yes/y", vudex::FREAD, &e);
        VUP_CHECK_EQUAL(e, 0);
        std::string data;
        VUP_CHECK_EQUAL(c.read(node, VUDEX_PROTO_MAXDATA, data), 0);
        VUP_CHECK_EQUAL(data.size(), (size_t)VUDEX_PROTO_MAXDATA);
        VUP_CHECK_EQUAL(c.release(node), 0);
        const long base = status_kib(s.pid(), "VmHWM");
        VUP_CHECK(base > 0);

        for (const char *key : {"yes/y", "idle/x"}) {
            pid_t pid = nobody_client(key, [&](const auto &wait_killed) {
                const vudex::cred self(nobody_id, nobody_id);
                client u(s.mountpoint(), 10000);
                int oe;
                uint64_t n = open_path(u, key, vudex::FREAD, &oe, self);
                if (oe != 0)
                    return 1;
                for (int i = 0; i < 300; i++)
                    u.start(VUDEX_OP_READ, n, self, 0, 0, VUDEX_PROTO_MAXDATA);
                wait_killed();
                return 2;
            });

            // For two seconds: the other client is served, and doorway's
            // peak stays within the bound.
            long peak = base;
            int rounds = 0, served = 0;
            for (; rounds < 20 && peak - base <= bound_kib; rounds++) {
                uint64_t pn = open_path(c, file_key("pub"), vudex::FREAD, &e);
                if (e == 0 && c.read(pn, 4096, data) == 0 &&
                    data == "public\n" && c.release(pn) == 0)
                    served++;
                peak = status_kib(s.pid(), "VmHWM");
                usleep(100000);
            }
            kill(pid, SIGKILL);
            const int st = wait_exit(pid);
            VUP_CHECK_EQUAL(st, 128 + SIGKILL);
            VUP_CHECK_EQUAL(std::string(key) + ": served " +
                                std::to_string(served),
                            std::string(key) + ": served " +
                                std::to_string(rounds));
            VUP_CHECK(peak > 0);
            VUP_CHECK_EQUAL(std::string(key) + ": grew " +
                                (peak - base <= bound_kib
                                     ? std::string("within the bound")
                                     : std::to_string(peak - base) + " KiB"),
                            std::string(key) + ": grew within the bound");
        }
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_flood() : root_server_tc("flood") {}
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
}

int
main(int argc, char *argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
