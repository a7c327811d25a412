// Helpers of the doorway tests.

#include "fixture.hpp"

#include "child.hpp"
#include "vkhelper.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace dwt {

namespace {

[[noreturn]] void
fail_sys(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void
nap_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

std::string
cwd()
{
    char buf[4096];
    if (getcwd(buf, sizeof(buf)) == nullptr)
        fail_sys("getcwd");
    return buf;
}

} // namespace

std::string
here(const std::string &name)
{
    return cwd() + "/" + name;
}

void
write_file(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  mode);
    if (fd == -1)
        fail_sys("open " + path);
    send_all(fd, text);
    if (fchmod(fd, mode) == -1)
        fail_sys("fchmod " + path);
    close(fd);
}

std::string
read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool
exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string>
log_lines()
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(here("syslog")));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

namespace {

// Children of pid (of any process when -1), those ended but not collected
// (zombies) or the others; of the others only those whose real user id is
// uid, unless it is -1.
int
count_children(pid_t pid, bool zombies, uid_t uid)
{
    int n = 0;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return 0;
    struct dirent *de;
    while ((de = readdir(d)) != nullptr) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9')
            continue;
        std::string proc = std::string("/proc/") + de->d_name;
        std::string stat = read_file(proc + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 4 >= stat.size())
            continue;
        char state = stat[paren + 2];
        long ppid = strtol(stat.c_str() + paren + 4, nullptr, 10);
        if ((pid != -1 && ppid != pid) || (state == 'Z') != zombies)
            continue;
        if (!zombies && uid != (uid_t)-1) {
            std::string status = read_file(proc + "/status");
            size_t u = status.find("\nUid:");
            if (u == std::string::npos ||
                strtoul(status.c_str() + u + 5, nullptr, 10) != uid)
                continue;
        }
        n++;
    }
    closedir(d);
    return n;
}

} // namespace

int
processes_of(uid_t uid)
{
    return count_children(-1, false, uid);
}

int
zombies_of(pid_t pid)
{
    return count_children(pid, true, (uid_t)-1);
}

int
running_children_of(pid_t pid, uid_t uid)
{
    return count_children(pid, false, uid);
}

// The children of a process that are still running (of a server: its
// launcher).
static std::vector<pid_t>
launchers_of(pid_t server)
{
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return found;
    struct dirent *de;
    while ((de = readdir(d)) != nullptr) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9')
            continue;
        std::string stat = read_file(std::string("/proc/") + de->d_name +
                                     "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 4 >= stat.size() ||
            stat[paren + 2] == 'Z')
            continue;
        if (strtol(stat.c_str() + paren + 4, nullptr, 10) == server)
            found.push_back((pid_t)atoi(de->d_name));
    }
    closedir(d);
    return found;
}

int
providers_of(pid_t server, uid_t uid)
{
    int n = 0;
    for (pid_t l : launchers_of(server))
        n += count_children(l, false, uid);
    return n;
}

pid_t
launcher_of(pid_t server)
{
    const std::vector<pid_t> ls = launchers_of(server);
    return ls.size() == 1 ? ls[0] : -1;
}

std::vector<pid_t>
provider_pids_of(pid_t server)
{
    std::vector<pid_t> found;
    const std::vector<pid_t> ls = launchers_of(server);
    for (pid_t l : ls)
        for (pid_t kid : launchers_of(l))
            found.push_back(kid);
    return found;
}

int
provider_zombies_of(pid_t server)
{
    int n = zombies_of(server);
    for (pid_t l : launchers_of(server))
        n += zombies_of(l);
    return n;
}

pid_t
held_client(uid_t id, const std::string &what,
            const std::function<int(const std::function<void()> &)> &setup)
{
    int ready[2];
    if (pipe(ready) == -1)
        fail_sys("pipe");
    // A test case that fails before it kills the client takes it along
    // (as_user).
    pid_t pid = as_user(id, [&]() {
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
    // However long a loaded machine takes to start a sanitized client: a
    // client that ends first closes the pipe.
    int n;
    while ((n = poll(&p, 1, -1)) == -1 && errno == EINTR)
        continue;
    bool up = n == 1 && read(ready[0], &b, 1) == 1;
    close(ready[0]);
    if (!up) {
        kill(pid, SIGKILL);
        throw std::runtime_error(what + ": did not get ready; status " +
                                 std::to_string(wait_exit(pid)));
    }
    return pid;
}

server::server(const std::string &program, const std::string &config_text,
               const std::vector<std::string> &extra_args, uid_t user,
               long long fsize)
    : m_mnt(here("mnt")), m_cfg(here("portal.conf")), m_pid(-1)
{
    if (mkdir(m_mnt.c_str(), 0755) == -1 && errno != EEXIST)
        fail_sys("mkdir " + m_mnt);
    write_file(m_cfg, config_text);
    std::string log = here("syslog");
    std::string err = here("doorway.err");
    if (user != (uid_t)-1) {
        write_file(log, "");
        if (chown(m_mnt.c_str(), user, user) == -1 ||
            chown(log.c_str(), user, user) == -1)
            fail_sys("chown");
    }

    std::vector<std::string> args = {program};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.push_back("-s");
    args.push_back(m_cfg);
    args.push_back(m_mnt);

    child::invocation inv;
    inv.argv = args;
    inv.setenv["VELKOR_SYSLOG"] = log;
    inv.results = false;
    inv.user = user;
    inv.fsize = fsize;
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (e == -1)
        fail_sys("open " + err);
    try {
        m_pid = child::start_fds(inv, e, e, -1);
    } catch (...) {
        close(e);
        throw;
    }
    close(e);
    write_file(here("doorway.pid"), std::to_string(m_pid) + "\n");
    if (!mounted_by(m_mnt, m_pid)) {
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        throw std::runtime_error("doorway ended without mounting: " +
                                 read_file(err));
    }
}

server::~server()
{
    if (m_pid != -1) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

int
server::stop()
{
    {
        vudex::client c(m_mnt, reply_wait);
        int e = c.unmount();
        if (e != 0)
            throw std::system_error(e, std::generic_category(), "unmount");
    }
    return stop_after_unmount();
}

int
server::stop_after_unmount()
{
    // doorway exits once the main loop returns; one that stays is ended
    // by the test case's time-out.
    const int status = child::wait_for(m_pid);
    m_pid = -1;
    unlink(here("doorway.pid").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void
eventually(const std::function<bool()> &done)
{
    while (!done())
        nap_ms(10);
}

bool
mounted_by(const std::string &mnt, pid_t pid)
{
    while (!vudex::client::wait_mounted(mnt, 100))
        if (child::has_ended(pid))
            return vudex::client::wait_mounted(mnt, 0);
    return true;
}

void
kill_leftover_server()
{
    std::string pid = read_file(here("doorway.pid"));
    long p = strtol(pid.c_str(), nullptr, 10);
    if (p > 1)
        kill((pid_t)p, SIGKILL);

    // A detached server is found through its channel.
    std::string chan = here("mnt/" VUDEX_CHANNEL_NAME);
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    if (chan.size() >= sizeof(sun.sun_path))
        return;
    memcpy(sun.sun_path, chan.c_str(), chan.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return;
    struct ucred uc;
    socklen_t len = sizeof(uc);
    if (connect(fd, (struct sockaddr *)&sun, sizeof(sun)) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0 && uc.pid > 1)
        kill(uc.pid, SIGKILL);
    close(fd);
}

listener::listener(bool full) : m_fd(-1), m_port(0)
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd == -1)
        fail_sys("socket");
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = 0;
    socklen_t len = sizeof(sin);
    if (bind(m_fd, (struct sockaddr *)&sin, sizeof(sin)) == -1 ||
        listen(m_fd, full ? 0 : 16) == -1 ||
        getsockname(m_fd, (struct sockaddr *)&sin, &len) == -1)
        fail_sys("listen on 127.0.0.1");
    m_port = ntohs(sin.sin_port);
    for (int i = 0; full && i < 3; i++) {
        int q = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (q == -1)
            fail_sys("socket");
        m_queued.push_back(q);
        if (connect(q, (struct sockaddr *)&sin, sizeof(sin)) == -1 &&
            errno != EINPROGRESS)
            fail_sys("connect to 127.0.0.1");
    }
}

listener::~listener()
{
    for (int q : m_queued)
        close(q);
    close(m_fd);
}

int
listener::accept_one(int timeout_ms)
{
    struct pollfd p = {m_fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, timeout_ms)) == -1 && errno == EINTR)
        continue;
    if (n != 1)
        return -1;
    return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

void
send_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            fail_sys("write");
        done += (size_t)n;
    }
}

std::string
recv_n(int fd, size_t n)
{
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        // However long the peer takes: one that never sends nor closes
        // is ended by the test case's time-out.
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, -1) == -1) {
            if (errno == EINTR)
                continue;
            fail_sys("poll");
        }
        size_t want = std::min(sizeof(buf), n - out.size());
        ssize_t r = read(fd, buf, want);
        if (r == -1 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        out.append(buf, (size_t)r);
    }
    return out;
}

int
run_capture(const std::vector<std::string> &argv, std::string &out,
            std::string &err)
{
    child::invocation inv;
    inv.argv = argv;
    const child::outcome o = child::run(inv);
    out = o.out;
    err = o.err;
    return o.exit_status();
}

int
run_capture_for(const std::vector<std::string> &argv, int timeout_ms,
                std::string &out, std::string &err, bool *killed,
                const std::function<bool()> &stop)
{
    child::invocation inv;
    inv.argv = argv;
    inv.results = false;
    child::running r = child::start(inv);
    *killed = false;
    for (int waited = 0;; waited++) {
        // Look without collecting: finish() does that.
        siginfo_t si;
        si.si_pid = 0;
        if (waitid(P_PID, (id_t)r.pid, &si, WEXITED | WNOHANG | WNOWAIT) ==
                0 &&
            si.si_pid == r.pid)
            break;
        if ((timeout_ms >= 0 && waited >= timeout_ms) || (stop && stop())) {
            kill(r.pid, SIGKILL);
            *killed = true;
            break;
        }
        nap_ms(1);
    }
    const child::outcome o = child::finish(r);
    out = o.out;
    err = o.err;
    return *killed ? -1 : o.exit_status();
}

pid_t
as_user(uid_t id, const std::function<int()> &fn)
{
    // Ends with the test case, however the case ends (vkhelper.h).
    pid_t pid = vkh_fork();
    if (pid != 0)
        return pid;
    int rc = 100;
    if (vkh_become(id, id) == 0) {
        try {
            rc = fn();
        } catch (...) {
            rc = 101;
        }
    }
    _exit(rc);
}

int
wait_exit(pid_t pid)
{
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

uint64_t
open_path(vudex::client &c, const std::string &path, int mode, int *error,
          const vudex::cred &cr)
{
    uint64_t node;
    *error = c.lookup(path, node, VUDEX_NAMEI_LOOKUP, cr);
    if (*error != 0)
        return 0;
    *error = c.open(node, mode, cr);
    if (*error != 0) {
        c.release(node);
        return 0;
    }
    return node;
}

std::string
file_key(const std::string &name)
{
    return "file" + dwt::here(name);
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

// Keeps a sanitizer's quarantine, which holds freed memory resident on
// purpose, small, so that it does not count against doorway.
void
small_quarantine()
{
    const char *asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           ((asan != nullptr && *asan != '\0' ? std::string(asan) + ":"
                                              : std::string()) +
            "quarantine_size_mb=8")
               .c_str(),
           1);
}

// One open, read and release of path by c, as cr: "" when it worked and
// read want, else what went wrong.
std::string
serve_once(vudex::client &c, const std::string &path, const std::string &want,
           const vudex::cred &cr)
{
    int e;
    uint64_t node = open_path(c, path, vudex::FREAD, &e, cr);
    if (e != 0)
        return std::string("open: ") + strerror(e);
    std::string data;
    e = c.read(node, 4096, data, 0, cr);
    int r = c.release(node, nullptr, cr);
    if (e != 0)
        return std::string("read: ") + strerror(e);
    if (r != 0)
        return std::string("release: ") + strerror(r);
    return data == want ? "" : "read \"" + data + "\"";
}

uid_t
own_uid(uid_t n)
{
    // A range of 100000 ids for each lock file that this process can
    // take; the lock is held as long as the descriptor, which its forked
    // children share and the programs they run do not get.
    static long base = -1;
    const int ranges = 200;
    for (int k = 0; base == -1 && k < ranges; k++) {
        const std::string lock =
            "/tmp/velkor-test-users." + std::to_string(k);
        int fd = open(lock.c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd == -1)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            base = 1000000L + 100000L * k;
        else
            close(fd);
    }
    if (base == -1)
        throw std::runtime_error("no range of user ids is free: all of "
                                 "/tmp/velkor-test-users.* are held");
    if (n >= 100000)
        throw std::logic_error("own_uid: " + std::to_string(n) +
                               " lies past the range");
    return (uid_t)(base + n);
}

void
end_user_processes(uid_t id)
{
    // kill(-1) as that user reaches all of its processes, the caller
    // among them: only for a user that no other test runs as, since the
    // tests run side by side.
    pid_t pid = as_user(id, []() {
        kill(-1, SIGKILL);
        return 0;
    });
    wait_exit(pid);
}

// Runs `setup' as user id in a child, and returns the child's pid once
// `setup' has called the function it is given, which waits there, with
// everything `setup' holds still open, until the child is killed; fails the
// test case, naming `what', when the child does not get that far.
pid_t
user_client(uid_t id, const std::string &what,
            const std::function<int(const std::function<void()> &)> &setup)
{
    try {
        return held_client(id, what, setup);
    } catch (const std::runtime_error &e) {
        VUP_FAIL(e.what());
    }
}

} // namespace dwt
