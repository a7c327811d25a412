// The launcher: the process that forks the provider children.
//
// Forking the serving process for every open costs what that process has
// grown to: its page tables are copied, and every page it writes while a
// child shares it is copied again (a filter's child lives as long as its
// command).  Under many users that was most of the loop's time.  So the
// server forks once, before it serves anything, a small process that takes
// the asks over a local socket pair and forks the children itself.
//
// The launcher is their parent: it alone collects them, so a process group
// it ends is still the child's own.  The server counts by the open's
// number; it tells the launcher what to start and what to end, and hears
// back which children ended and how (with SIGCHLD, which wakes its loop).
// Asks the socket cannot take wait in the server's own queue, root's first,
// so that the server never waits for the launcher: the launcher wakes the
// server (SIGCHLD) once it has taken asks, when the server has asked it to.
// The launcher ends once the server has: what the server asked before it
// is carried out first.

#include "children.h"
#include "portal.h"

#include <errno.h>
#include <stddef.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

enum : uint32_t {
    ask_start = 1, // start a child; its reply socket comes along
    ask_end = 2,   // end the child of serial, with its process group
    ask_end_later = 3, // the same, nwords milliseconds from now, unless it
                       // ends by itself first
};

// What the server asks.  A start is followed by the key and the entry's
// words, each ended by a NUL.
struct ask {
    uint32_t what;
    uint32_t nwords;
    uint64_t serial;
    portal_request_cred cred;
};

// Room for an ask: the key and a configuration line's words.
const size_t ask_max = sizeof(ask) + PORTAL_MAXKEY + 1 + 65536;

// What the launcher tells: a child ended, with its wait status (-1: it
// was never started), and whether an end asked for later ended it.
struct ended_note {
    uint64_t serial;
    int32_t status;
    int32_t overdue;
};

long long
now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Shared by the server and the launcher: set by the server when asks wait
// in its own queue, cleared by the launcher, which then wakes it.
std::atomic<int> *wants_room;
void *shared_page = MAP_FAILED;
size_t shared_size;

int server_end = -1;     // the server's end of the socket pair
pid_t launcher_pid = -1; // the launcher, while it runs
bool launcher_lost;      // it ended, or could not be reached

volatile sig_atomic_t launcher_sigchld;

void
launcher_cry(int)
{
    launcher_sigchld = 1;
}

// In a child: takes on the requester's identity, runs the provider and
// answers on reply.  Never returns.
[[noreturn]] void
run_child(int reply, const ask &a, const char *key, char **v)
{
    // Only the reply socket and the standard streams stay open, and
    // nothing of the launcher's is shared.
    close_all_but(reply);
    munmap(shared_page, shared_size);
    int fd = -1;
    int error = activate_argv(&a.cred, key, v, &fd);
    // Once answered, the server closes its end at once: from here on
    // that must not end this process, which may have a filter to wait
    // for.
    signal(SIGIO, SIG_IGN);
    // A failure shows as a missing reply.
    if (send_result(reply, error, fd) == 0 && error == 0)
        provider_child_linger(); // ends as the filter did
    _exit(0);
}

// A start ask waiting for its turn.
struct waiting {
    std::string text; // the ask as it came
    int reply;        // its reply socket
};

// The launcher's own state.
struct launcher {
    int so;       // its end of the socket pair
    pid_t server; // its parent
    std::map<pid_t, uint64_t> running; // child -> serial, until collected
    std::map<uint64_t, pid_t> by_serial;
    std::deque<ended_note> ended; // not yet told
    // Children to end at a time (now_ms) unless they end first, and those
    // so ended, until collected.
    std::map<uint64_t, long long> deadlines;
    std::map<uint64_t, bool> overdue;
    // Asks taken and not yet started: root's go first, so that a flood
    // of other users' never holds up the administrator's.
    std::deque<waiting> root_asks, user_asks;
    char buf[ask_max];

    // Starts a child for a start ask.
    void start(waiting &w)
    {
        ask a;
        memcpy(&a, w.text.data(), sizeof(a));
        // The key and the words, each ended in the ask itself.
        char *p = &w.text[sizeof(a)];
        char *end = &w.text[0] + w.text.size();
        std::vector<char *> v;
        const char *key = nullptr;
        for (uint32_t i = 0; i <= a.nwords; i++) {
            char *nul = static_cast<char *>(memchr(p, '\0', (size_t)(end - p)));
            if (nul == nullptr) {
                send_result(w.reply, EINVAL, -1);
                ended.push_back(ended_note{a.serial, -1, 0});
                return;
            }
            if (i == 0)
                key = p;
            else
                v.push_back(p);
            p = nul + 1;
        }
        v.push_back(nullptr);
        pid_t pid = fork();
        if (pid == -1) {
            send_result(w.reply, errno, -1);
            ended.push_back(ended_note{a.serial, -1, 0});
            return;
        }
        if (pid == 0)
            run_child(w.reply, a, key, v.data());
        // Its own group from the start, should it be ended before it
        // gets as far as making one.
        setpgid(pid, pid);
        running[pid] = a.serial;
        by_serial[a.serial] = pid;
    }

    // Ends a child not collected yet: its id, and so its group, are still
    // its own.  One not started yet is not started.
    void end(uint64_t serial)
    {
        deadlines.erase(serial);
        auto it = by_serial.find(serial);
        if (it != by_serial.end()) {
            kill(-it->second, SIGKILL);
            kill(it->second, SIGKILL); // should it not have its own group yet
            return;
        }
        for (auto *q : {&root_asks, &user_asks})
            for (auto w = q->begin(); w != q->end(); ++w) {
                ask a;
                memcpy(&a, w->text.data(), sizeof(a));
                if (a.serial != serial)
                    continue;
                close(w->reply); // the server reads the end of its answer
                q->erase(w);
                ended.push_back(ended_note{serial, -1, 0});
                return;
            }
    }

    void collect()
    {
        pid_t pid;
        int status;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            auto it = running.find(pid);
            if (it == running.end())
                continue;
            const bool late = overdue.erase(it->second) != 0 &&
                              WIFSIGNALED(status) &&
                              WTERMSIG(status) == SIGKILL;
            ended.push_back(ended_note{it->second, status, late ? 1 : 0});
            deadlines.erase(it->second);
            by_serial.erase(it->second);
            running.erase(it);
        }
    }

    // Tells the server what ended, as far as its socket takes it now.
    void tell()
    {
        bool told = false;
        while (!ended.empty()) {
            const ended_note note = ended.front();
            if (send(so, &note, sizeof(note), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                -1) {
                if (errno == EINTR)
                    continue;
                break; // EAGAIN: once the server has read; else it is gone
            }
            ended.pop_front();
            told = true;
        }
        // Its parent while it runs: a server that ended is not signalled.
        if (told && getppid() == server)
            kill(server, SIGCHLD);
    }

    enum class took { one, none, end };

    // Takes one ask, if one waits.
    took take()
    {
        int reply = -1, got = 0;
        ssize_t n = recv_data_fd(so, buf, sizeof(buf), &reply, MSG_DONTWAIT,
                                 &got);
        if (n == -1)
            return errno == EAGAIN || errno == EINTR ? took::none : took::end;
        if (n == 0) {
            if (reply != -1)
                close(reply);
            return took::end;
        }
        ask a;
        if ((size_t)n >= sizeof(a) && !(got & MSG_TRUNC)) {
            memcpy(&a, buf, sizeof(a));
            if (a.what == ask_start && reply != -1) {
                (a.cred.pcr_uid == 0 ? root_asks : user_asks)
                    .push_back(waiting{std::string(buf, (size_t)n), reply});
                return took::one;
            }
            if (a.what == ask_end)
                end(a.serial);
            if (a.what == ask_end_later) {
                if (by_serial.count(a.serial) != 0)
                    deadlines[a.serial] = now_ms() + a.nwords;
                else
                    end(a.serial); // not started yet: never is
            }
        }
        if (reply != -1)
            close(reply);
        return took::one;
    }

    [[noreturn]] void run()
    {
        for (;;) {
            // Every ask that came is taken before one is started.
            took t;
            while ((t = take()) == took::one)
                ;
            // Asks wait in the server for room on the socket, which there
            // is now.
            if (wants_room->exchange(0) != 0 && getppid() == server)
                kill(server, SIGCHLD);
            // Every pass, not only after SIGCHLD: under a stream of asks
            // the loop may not wait (and take the signal) for long.
            launcher_sigchld = 0;
            collect();
            // Those whose time ran out end now (the group of each is still
            // its own: it has not been collected).
            const long long now = now_ms();
            long long next = -1;
            for (auto d = deadlines.begin(); d != deadlines.end();) {
                if (d->second > now) {
                    if (next == -1 || d->second < next)
                        next = d->second;
                    ++d;
                    continue;
                }
                const uint64_t serial = d->first;
                d = deadlines.erase(d);
                overdue[serial] = true;
                end(serial);
            }
            tell();
            if (!root_asks.empty() || !user_asks.empty()) {
                auto &q = !root_asks.empty() ? root_asks : user_asks;
                waiting w = std::move(q.front());
                q.pop_front();
                start(w);
                close(w.reply);
                continue;
            }
            if (t == took::end)
                // The server has ended, after all it asked: the children
                // that run on are collected by the system.
                _exit(0);
            sigset_t none;
            sigemptyset(&none);
            struct pollfd p = {so, POLLIN, 0};
            if (!ended.empty())
                p.events |= POLLOUT;
            struct timespec wait;
            if (next != -1) {
                const long long ms = next - now;
                wait.tv_sec = (time_t)(ms / 1000);
                wait.tv_nsec = (long)(ms % 1000) * 1000000;
            }
            ppoll(&p, 1, next != -1 ? &wait : nullptr, &none);
        }
    }
};

} // namespace

int
launcher_start()
{
    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == -1)
        return errno;
    // Room for the asks that may wait at once: the server is never held
    // up by them, an ask that does not fit is refused.
    int room = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    const pid_t server = getpid();
    shared_size = (size_t)sysconf(_SC_PAGESIZE);
    shared_page = mmap(nullptr, shared_size, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared_page == MAP_FAILED) {
        int e = errno;
        close(sv[0]);
        close(sv[1]);
        return e;
    }
    wants_room = new (shared_page) std::atomic<int>(0);
    pid_t pid = fork();
    if (pid == -1) {
        int e = errno;
        close(sv[0]);
        close(sv[1]);
        return e;
    }
    if (pid == 0) {
        close(sv[0]);
        // It ends with the server, not with a signal meant for it (a
        // terminal's interrupt reaches the whole process group).
        for (int sig = 1; sig < NSIG; sig++)
            if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD)
                signal(sig, sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE ||
                                    sig == SIGILL || sig == SIGABRT ||
                                    sig == SIGTRAP || sig == SIGSYS
                                ? SIG_DFL
                                : SIG_IGN);
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = launcher_cry;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, nullptr);
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_SETMASK, &chld, nullptr);
        // Nothing of the server's but the socket and the standard streams.
        close_fds_but(sv[1]);
        static launcher l;
        l.so = sv[1];
        l.server = server;
        l.run();
    }
    close(sv[1]);
    server_end = sv[0];
    launcher_pid = pid;
    return 0;
}

namespace {

// The launcher has ended: say so once, and start nothing more.
void
lost()
{
    if (!launcher_lost)
        syslog(LOG_ERR,
               "the provider launcher has ended: no provider is started");
    launcher_lost = true;
}

bool
gone(int e)
{
    return e == EPIPE || e == ECONNRESET || e == ECONNREFUSED;
}

} // namespace

namespace {

// An ask that waits in the server for room on the socket.
struct backlog_ask {
    unsigned long serial;
    std::vector<char> text; // a start's; none for an end
    int reply;              // a start's reply socket
};
// Ends first (they give room back), then root's starts, then the others'.
std::deque<backlog_ask> backlog_ends, backlog_root, backlog_users;
// Starts ended while they waited here, not yet told to the loop hook.
std::deque<unsigned long> ended_here;

// Sends one ask: 0, EAGAIN when the socket has no room now, or another
// error number (the launcher is lost then).
int
send_ask(const void *data, size_t len, int reply)
{
    for (;;) {
        const ssize_t sent =
            reply != -1 ? send_data_fd(server_end, data, len, reply,
                                       MSG_DONTWAIT | MSG_NOSIGNAL)
                        : send(server_end, data, len,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent != -1)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == ENOBUFS)
            return EAGAIN;
        const int e = errno;
        if (gone(e))
            lost();
        else
            syslog(LOG_WARNING, "the provider launcher: %m");
        return e;
    }
}

bool
backlog_empty()
{
    return backlog_ends.empty() && backlog_root.empty() &&
           backlog_users.empty();
}

// Lets go of every ask that waits: the launcher cannot take them.  The
// starts' opens read the end of their answer (their reply socket closes).
void
backlog_drop()
{
    for (auto *q : {&backlog_root, &backlog_users})
        for (const backlog_ask &b : *q) {
            close(b.reply);
            ended_here.push_back(b.serial);
        }
    backlog_ends.clear();
    backlog_root.clear();
    backlog_users.clear();
    if (!ended_here.empty())
        sigchild = 1;
}

std::vector<char> end_text(unsigned long serial, long long after_ms)
{
    ask a;
    memset(&a, 0, sizeof(a));
    a.what = after_ms > 0 ? ask_end_later : ask_end;
    a.nwords = (uint32_t)std::min(after_ms, (long long)UINT32_MAX);
    a.serial = serial;
    return std::vector<char>(reinterpret_cast<const char *>(&a),
                             reinterpret_cast<const char *>(&a) + sizeof(a));
}

// Sends what waits, in its order, as far as the socket takes it now.
// When it takes no more, the launcher is asked to wake the server once it
// has taken asks: asked before the last try, so that no wake is lost.
void
backlog_flush()
{
    if (launcher_lost) {
        backlog_drop();
        return;
    }
    bool asked = false;
    for (auto *q : {&backlog_ends, &backlog_root, &backlog_users})
        while (!q->empty()) {
            backlog_ask &b = q->front();
            const int e = send_ask(b.text.data(), b.text.size(), b.reply);
            if (e == EAGAIN && !asked) {
                wants_room->store(1);
                asked = true;
                continue;
            }
            if (e == EAGAIN)
                return;
            if (e != 0 && launcher_lost) {
                backlog_drop();
                return;
            }
            // Taken, or refused for a cause of its own: a start so refused
            // is never started (its open reads the end of its answer).
            if (b.reply != -1) {
                close(b.reply);
                if (e != 0) {
                    ended_here.push_back(b.serial);
                    sigchild = 1;
                }
            }
            q->pop_front();
        }
}

} // namespace

int
launcher_spawn(unsigned long serial, const portal_request_cred *pcr,
               const char *key, char **v, int reply)
{
    if (launcher_lost || server_end == -1) {
        close(reply);
        return EIO;
    }
    std::vector<char> out;
    ask a;
    memset(&a, 0, sizeof(a));
    a.what = ask_start;
    a.serial = serial;
    a.cred = *pcr;
    out.assign(reinterpret_cast<const char *>(&a),
               reinterpret_cast<const char *>(&a) + sizeof(a));
    out.insert(out.end(), key, key + strlen(key) + 1);
    uint32_t n = 0;
    for (char **w = v; w != NULL && *w != NULL; w++, n++)
        out.insert(out.end(), *w, *w + strlen(*w) + 1);
    if (out.size() > ask_max) {
        close(reply);
        return E2BIG;
    }
    memcpy(out.data() + offsetof(ask, nwords), &n, sizeof(n));

    // Behind the asks that wait already (root's behind root's alone).
    backlog_flush();
    const bool root = pcr->pcr_uid == 0;
    auto &q = root ? backlog_root : backlog_users;
    if (backlog_ends.empty() && backlog_root.empty() &&
        (root || backlog_users.empty())) {
        const int e = send_ask(out.data(), out.size(), reply);
        if (e != EAGAIN) {
            close(reply);
            return e == 0 ? 0 : launcher_lost ? EIO : e;
        }
    }
    // No room on the socket now: it waits here for the launcher.
    q.push_back(backlog_ask{serial, std::move(out), reply});
    backlog_flush();
    return 0;
}

void
launcher_end(unsigned long serial, long long after_ms)
{
    // One that waits here is never started.
    for (auto *q : {&backlog_root, &backlog_users})
        for (auto b = q->begin(); b != q->end(); ++b)
            if (b->serial == serial) {
                close(b->reply);
                q->erase(b);
                ended_here.push_back(serial);
                sigchild = 1; // told at the next pass of the loop hook
                return;
            }
    if (launcher_lost || server_end == -1)
        return;
    backlog_flush();
    std::vector<char> text = end_text(serial, after_ms);
    if (backlog_ends.empty() &&
        send_ask(text.data(), text.size(), -1) != EAGAIN)
        return;
    backlog_ends.push_back(backlog_ask{serial, std::move(text), -1});
    backlog_flush();
}

void
launcher_collect(void (*ended)(unsigned long serial, int status,
                               bool overdue))
{
    while (!ended_here.empty()) {
        const unsigned long serial = ended_here.front();
        ended_here.pop_front();
        ended(serial, -1, false);
    }
    if (server_end == -1)
        return;
    for (;;) {
        ended_note note;
        ssize_t n = recv(server_end, &note, sizeof(note), MSG_DONTWAIT);
        if (n == (ssize_t)sizeof(note))
            ended((unsigned long)note.serial, (int)note.status,
                  note.overdue != 0);
        else if (n == -1 && errno == EINTR)
            continue;
        else
            break;
    }
    backlog_flush();
}

void
launcher_drain(long long deadline_ms)
{
    // The server ends: nothing else is served meanwhile, and a launcher
    // that takes nothing (stopped) is waited for a bounded time.
    const long long start = now_ms();
    while (!backlog_empty() && !launcher_lost && server_end != -1) {
        backlog_flush();
        if (backlog_empty() || launcher_lost)
            break;
        const long long now = now_ms();
        if (now >= deadline_ms) {
            syslog(LOG_WARNING,
                   "the provider launcher took no asks for %lld ms: "
                   "dropping what waits for it",
                   now - start);
            break;
        }
        struct pollfd p = {server_end, POLLOUT, 0};
        poll(&p, 1, (int)std::min(1000LL, deadline_ms - now));
    }
    // What is left is never started: its opens read the end of their
    // answer (EIO).
    backlog_drop();
}

bool
launcher_wait(long long timeout_ms)
{
    if (launcher_lost || server_end == -1)
        return false;
    struct pollfd p = {server_end, POLLIN, 0};
    const int n = poll(&p, 1, (int)timeout_ms);
    // A launcher that ended leaves the hang-up set: what it told before
    // is still read by the caller.
    return !(n == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)));
}

bool
launcher_reaped(pid_t pid)
{
    if (pid != launcher_pid || pid == -1)
        return false;
    launcher_pid = -1;
    lost();
    return true;
}
