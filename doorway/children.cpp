// Provider children of the portal server.
//
// Every open has a child (forked by the launcher, launcher.cpp) that takes
// on the requester's identity and runs the provider, which may wait a long
// time (a TCP peer that never accepts).
// The children that run at once are bounded for the server and shared
// among its users, and a child whose requester has gone ends: the server
// then closes its end of the child's reply socket, and the child has asked
// for SIGIO, whose default action ends it, on that hang-up.  Each child
// leads a process group of its own.  A read filter's child and its command
// end together when the node is let go of (released, its connection
// closed, the file system unmounted; one whose output was read to its end
// first has a bounded time to end by itself and tell how), when the server
// ends, and when a user within its part needs the room (its reader then
// reads EIO).  A
// write filter holds what its writer was told was written: it is never
// ended, and gets the end of its input when its node is let go of, then
// runs to its end (one that fails is logged).  Write filters, written to
// or finishing, count among their user's write filters alone, which have
// bounds of their own, so that they never take the children other opens
// need; root's children count in no user's bounds.  An open beyond its
// user's part waits for its turn without a child.  The server
// never waits for a child:
// the loop hook takes the launcher's word of those that ended (SIGCHLD
// wakes it).  Children are known here by their open's number.

#include "children.h"
#include "portal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

bool children_quiet;
FILE *provider_filter;
int fsize_was_ignored;

namespace {

struct child {
    uid_t uid;
    bool exchange; // the open waits for its answer
    child_serves serves; // once the open succeeded
    int *cut; // a read filter's node, marked when the filter is ended
    bool ending; // sent SIGKILL: counted to nobody, collected as it ends
    bool in_part; // counted in its user's part of the children
    bool in_wfilters; // counted in its user's write filters
    gid_t gid;        // a filter's: what its log line names
    std::string key;
    bool output_ended; // a read filter's output was read to its end
    bool lingering;    // let go of after that: given its time to end
    bool cut_short;    // a read filter ended as it was let go of before
                       // its output ended
    bool input_ended;  // a write filter has the end of its input
};
std::map<unsigned long, child> children; // by serial: started and not yet
                                         // collected
// A count of children per user and in all, for one bound.
struct tally {
    std::map<uid_t, unsigned> of_user;
    unsigned all = 0;

    void add(uid_t uid)
    {
        of_user[uid]++;
        all++;
    }
    void remove(uid_t uid)
    {
        auto u = of_user.find(uid);
        if (u != of_user.end() && --u->second == 0)
            of_user.erase(u);
        all--;
    }
    unsigned of(uid_t uid) const
    {
        auto u = of_user.find(uid);
        return u != of_user.end() ? u->second : 0;
    }
};
tally part;      // the children the server serves, but ending
tally wfilters;  // the write filters, at work or finishing
std::set<unsigned long> preempted; // serials of children ended to make
                                   // room: their opens fail EAGAIN
unsigned long serials;
bool room; // a child left a count: opens that wait may have their turn

// The child no longer counts in its user's part.
void
leave_part(child &c)
{
    if (!c.in_part)
        return;
    c.in_part = false;
    part.remove(c.uid);
    room = true;
}

// The child no longer counts at all: it ends, or was collected.
void
uncount(child &c)
{
    leave_part(c);
    if (c.in_wfilters) {
        c.in_wfilters = false;
        wfilters.remove(c.uid);
        room = true;
    }
}

bool
never_ended(const child &c)
{
    return !c.exchange && c.serves == child_serves::write_filter;
}

// Ends a child not yet collected, with its filter command and whatever
// that started in its process group (the launcher, its parent, does).  The
// loop hook collects it.
void
end_child(unsigned long serial)
{
    auto it = children.find(serial);
    if (it == children.end() || it->second.ending ||
        never_ended(it->second))
        return;
    launcher_end(serial);
    it->second.ending = true;
    it->second.cut = NULL;
    uncount(it->second);
}

// What one user may hold of a bound of max, reserve kept, at most
// user_max each, when users hold some (the asker among them).
unsigned
part_of(unsigned users, unsigned max, unsigned reserve, unsigned user_max)
{
    unsigned p = (max - reserve) / users;
    if (p < 1)
        p = 1;
    return p > user_max ? user_max : p;
}

// Whether one more fits uid in t, bounded by max with reserve kept and
// user_max each: within its even part and the bound less the reserve, or
// the first of its own in the reserve.  *mine gets its part.
bool
fits_tally(const tally &t, uid_t uid, unsigned max, unsigned reserve,
           unsigned user_max, unsigned *mine)
{
    const unsigned held = t.of(uid);
    const unsigned users = (unsigned)t.of_user.size() + (held == 0 ? 1 : 0);
    *mine = part_of(users, max, reserve, user_max);
    if (held + 1 > *mine)
        return false;
    return t.all + 1 <= max - reserve || (held == 0 && t.all + 1 <= max);
}

// Makes room for a user within its part when all children run: ends the
// newest child that may be ended (an open in progress, or a read filter,
// whose reader then reads EIO) of the user running the most, more than
// the asker's part.  Write filters are never ended.  Whether one was.
bool
preempt(uid_t asker, unsigned mine)
{
    uid_t top = asker;
    unsigned most = mine;
    unsigned long victim = 0; // serials start at 1
    for (const auto &u : part.of_user) {
        if (u.first == asker || u.first == 0 || u.second <= most)
            continue;
        unsigned long newest = 0;
        for (const auto &c : children)
            if (c.second.uid == u.first && c.second.in_part &&
                !never_ended(c.second))
                newest = c.first; // in serial order: the newest is last
        if (newest != 0) {
            most = u.second;
            top = u.first;
            victim = newest;
        }
    }
    if (victim == 0)
        return false;
    syslog(LOG_WARNING,
           "user %lu runs %u providers, more than its share: ending one",
           (unsigned long)top, most);
    child &v = children[victim];
    if (v.exchange)
        preempted.insert(victim);
    if (v.cut != NULL)
        *v.cut = 1;
    end_child(victim);
    return true;
}

// Whether one more child fits uid (a write filter: wfilter).  A write
// filter is held to the write filters' bounds alone, every other child to
// the children's.  Root is never refused, and counted in neither: its
// children take no user's room.
bool
child_fits(uid_t uid, bool wfilter)
{
    if (uid == 0)
        return true;
    unsigned mine;
    if (wfilter)
        return fits_tally(wfilters, uid, wfilters_max, wfilters_reserve,
                          wfilters_user_max, &mine);
    for (;;) {
        if (fits_tally(part, uid, children_max, children_reserve,
                       children_user_max, &mine))
            return true;
        if (part.of(uid) + 1 > mine || !preempt(uid, mine))
            return false;
    }
}

unsigned long
child_started(uid_t uid, child_serves kind)
{
    if (++serials == 0) // never 0: that marks none
        ++serials;
    child c{uid,   true,  child_serves::other, NULL, false, false, false, 0,
            {},    false, false,               false, false};
    if (uid == 0)
        ; // root's take no user's room
    else if (kind == child_serves::write_filter) {
        c.in_wfilters = true;
        wfilters.add(uid);
    } else {
        c.in_part = true;
        part.add(uid);
    }
    children[serials] = std::move(c);
    return serials;
}

// An open that waits for its turn.
struct turn {
    uid_t uid;
    bool wfilter;
    int wake; // an event descriptor: written when its turn comes
    unsigned long granted; // the child counted for it then, or 0
};
std::list<turn *> turns; // in the order asked

// Whether an open of uid (of that kind) waits already: a later one waits
// behind it.
bool
turns_waiting(uid_t uid, bool wfilter)
{
    for (const turn *t : turns)
        if (t->uid == uid && t->wfilter == wfilter)
            return true;
    return false;
}

// Gives the opens that wait their turn, in the order asked, the room there
// is: each user's first, and after it the next of that user.
void
serve_turns()
{
    static bool serving;
    if (serving)
        return;
    serving = true;
    bool granted = true;
    while (room && granted) {
        room = false;
        granted = false;
        std::set<std::pair<uid_t, bool>> stuck;
        for (auto it = turns.begin(); it != turns.end();) {
            turn *t = *it;
            const auto who = std::make_pair(t->uid, t->wfilter);
            if (stuck.count(who) != 0 || !child_fits(t->uid, t->wfilter)) {
                stuck.insert(who);
                ++it;
                continue;
            }
            t->granted = child_started(
                t->uid, t->wfilter ? child_serves::write_filter
                                   : child_serves::other);
            const uint64_t one = 1;
            if (write(t->wake, &one, sizeof(one)) != (ssize_t)sizeof(one))
                syslog(LOG_WARNING, "an open's turn: %m");
            it = turns.erase(it);
            granted = true;
        }
    }
    room = false;
    serving = false;
}

// A key as a log line shows it: bytes that are no printing characters,
// the backslash and the double quote, as \ and three octal digits.  A long
// one is shortened to its first 512 bytes as shown (never an escape cut in
// two), and "..." follows its closing quote: what the line is for, the ids
// and the status after the key, always fits.
const size_t shown_max = 512;

std::string
shown(const std::string &key, bool *shortened)
{
    std::string out;
    *shortened = false;
    for (unsigned char ch : key) {
        char buf[5];
        if (ch < 0x20 || ch >= 0x7f || ch == '\\' || ch == '"')
            snprintf(buf, sizeof(buf), "\\%03o", ch);
        else
            buf[0] = (char)ch, buf[1] = '\0';
        if (out.size() + strlen(buf) > shown_max) {
            *shortened = true;
            break;
        }
        out += buf;
    }
    return out;
}

// Logs a filter that failed: its kind, key, ids and how it ended.
void
log_failed(const child &c, const char *kind, int status)
{
    bool shortened;
    const std::string key = shown(c.key, &shortened);
    const char *more = shortened ? "..." : "";
    if (WIFSIGNALED(status))
        syslog(LOG_WARNING,
               "%s \"%s\"%s of user %lu, group %lu: ended by signal %d", kind,
               key.c_str(), more, (unsigned long)c.uid, (unsigned long)c.gid,
               WTERMSIG(status));
    else
        syslog(LOG_WARNING,
               "%s \"%s\"%s of user %lu, group %lu: exit status %d", kind,
               key.c_str(), more, (unsigned long)c.uid, (unsigned long)c.gid,
               WEXITSTATUS(status));
}

// Logs a read filter that the server ended, and why.
void
log_ended(const child &c, const char *why)
{
    bool shortened;
    const std::string key = shown(c.key, &shortened);
    syslog(LOG_WARNING, "read filter \"%s\"%s of user %lu, group %lu: %s",
           key.c_str(), shortened ? "..." : "", (unsigned long)c.uid,
           (unsigned long)c.gid, why);
}

} // namespace

int
child_admit(struct vudex_usermount *pu, uid_t uid, child_serves kind,
            unsigned long *serial, bool *waited)
{
    const bool wfilter = kind == child_serves::write_filter;
    *waited = false;
    if (!turns_waiting(uid, wfilter) && child_fits(uid, wfilter)) {
        *serial = child_started(uid, kind);
        return 0;
    }
    // Its turn comes when one of its user's children ends; till then it
    // holds an event descriptor, within the two an open is counted.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake == -1)
        return EAGAIN;
    if (vudex_framev_addfd(pu, wake, VUDEX_FBIO_READ) == -1) {
        close(wake);
        return EAGAIN;
    }
    turn t{uid, wfilter, wake, 0};
    turns.push_back(&t);
    *waited = true;
    int what = VUDEX_FBIO_READ;
    const int r =
        vudex_framev_enqueue_waitevent(vudex_cc_getcc(pu), wake, &what);
    turns.remove(&t);
    vudex_framev_removefd(pu, wake, 0);
    close(wake);
    const int error = r != 0                      ? r
                      : (what & VUDEX_FBIO_ERROR) ? EIO // an unmount
                      : t.granted == 0            ? EAGAIN // its time ran out
                                                  : 0;
    if (error != 0 && t.granted != 0) {
        child_collected(t.granted); // never started
        return error;
    }
    if (error != 0) {
        // The next of its user may fit where this one waited.
        room = true;
        serve_turns();
        return error;
    }
    auto granted = children.find(t.granted);
    if (granted == children.end() || granted->second.ending) {
        // Ended to make room (or at unmount) before it could start: the
        // launcher never heard of it.
        preempted.erase(t.granted);
        child_collected(t.granted);
        return EAGAIN;
    }
    *serial = t.granted;
    return 0;
}

void
child_serving(unsigned long serial, child_serves what, int *cut,
              const char *key, gid_t gid)
{
    auto it = children.find(serial);
    if (it == children.end())
        return;
    child &c = it->second;
    c.serves = what;
    c.cut = what == child_serves::read_filter ? cut : NULL;
    if (what != child_serves::other) {
        c.key = key;
        c.gid = gid;
    }
}

void
child_output_ended(unsigned long serial)
{
    auto it = children.find(serial);
    if (it != children.end() && it->second.serves == child_serves::read_filter)
        it->second.output_ended = true;
}

void
child_end(unsigned long serial)
{
    end_child(serial);
    serve_turns();
}

void
child_let_go(unsigned long serial)
{
    auto it = children.find(serial);
    if (it == children.end())
        return;
    child &c = it->second;
    c.cut = NULL; // the node goes
    if (c.serves == child_serves::read_filter && c.output_ended &&
        !c.ending && !c.lingering) {
        // Its command has closed its output, and is ending or has ended:
        // its child is given a bounded time to pass its status on (a
        // failure is logged), counted to its user meanwhile.
        c.lingering = true;
        launcher_end(serial, linger_max_ms);
    } else if (never_ended(c)) {
        c.input_ended = true;
    } else if (!c.lingering) {
        if (c.serves == child_serves::read_filter && !c.ending)
            c.cut_short = true;
        end_child(serial);
    }
    // else it has its whole input, and finishes among its user's write
    // filters.
    serve_turns();
}

void
children_end_all()
{
    for (const auto &c : children)
        end_child(c.first);
    preempted.clear();
}

void
children_finish(long long deadline_ms)
{
    auto finishing = []() {
        for (const auto &c : children)
            if (never_ended(c.second) && c.second.input_ended)
                return true;
        return false;
    };
    for (;;) {
        launcher_collect(child_ended);
        if (!finishing())
            return;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left =
            deadline_ms - ((long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
        if (left <= 0 || !launcher_wait(std::min(left, 1000LL)))
            break;
    }
    launcher_collect(child_ended);
    // Those that run on are left to finish what their writers were told
    // was written; that they ended is not seen.
    for (const auto &c : children)
        if (never_ended(c.second) && c.second.input_ended) {
            bool shortened;
            const std::string key = shown(c.second.key, &shortened);
            syslog(LOG_WARNING,
                   "write filter \"%s\"%s of user %lu, group %lu: still "
                   "running as the server ended: left to finish, its end "
                   "not logged",
                   key.c_str(), shortened ? "..." : "",
                   (unsigned long)c.second.uid, (unsigned long)c.second.gid);
        }
}

bool
child_answered(unsigned long serial)
{
    auto it = children.find(serial);
    if (it != children.end())
        it->second.exchange = false;
    return preempted.erase(serial) == 0;
}

void
child_collected(unsigned long serial)
{
    auto it = children.find(serial);
    if (it == children.end())
        return;
    uncount(it->second);
    children.erase(it);
    serve_turns();
}

void
child_ended(unsigned long serial, int status, bool overdue)
{
    auto it = children.find(serial);
    if (it == children.end())
        return;
    const child &c = it->second;
    if (c.serves == child_serves::read_filter && !c.exchange &&
        status != -1) {
        // A read filter that ended only as the server ended it: its
        // reader may have missed a failure, so that it was ended is
        // logged (not one ended to make room, which is logged as that,
        // nor at unmount or the server's end).
        const bool killed = WIFSIGNALED(status) ||
                            WEXITSTATUS(status) == 128 + SIGKILL ||
                            WEXITSTATUS(status) == 128 + SIGPIPE;
        const char *why =
            c.lingering && overdue
                ? "still running after its output ended: ended"
            : c.cut_short && killed
                ? "let go of before its output ended: ended"
                : nullptr;
        if (why != nullptr) {
            log_ended(c, why);
            child_collected(serial);
            return;
        }
    }
    // The writer was told its data was written: this line is all that
    // is left of a filter that failed to write it.
    if (never_ended(c) && status != -1 && status != 0)
        log_failed(c, "write filter", status);
    // A read filter's reader saw only an end of its output.  One the
    // server ended (its node let go of, room made, an unmount) ends by
    // SIGKILL, or by SIGPIPE where its output was let go of first (the
    // shell reports either as 128 and the signal): not logged.
    if (c.serves == child_serves::read_filter && !c.exchange &&
        status != -1 && status != 0 &&
        !(c.ending &&
          (WIFSIGNALED(status) ||
           WEXITSTATUS(status) == 128 + SIGKILL ||
           WEXITSTATUS(status) == 128 + SIGPIPE)))
        log_failed(c, "read filter", status);
    child_collected(serial);
}

void
provider_child_linger()
{
    if (provider_filter == NULL)
        _exit(0);
    // The server has the pipe's end now: this process waits for the
    // command instead (closing its own copy of the pipe's end first).
    const int status = pclose(provider_filter);
    if (status == -1 || !WIFSIGNALED(status))
        _exit(status == -1 ? 0 : WEXITSTATUS(status));
    // Ended by a signal: so is this process, without leaving a core.
    const int sig = WTERMSIG(status);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    raise(sig);
    _exit(128 + sig); // a signal that does not end a process
}

namespace {

// The shell looks commands up in the directories of PATH: one named
// relative (or an empty entry, the working directory) is found from the
// server's working directory, which another user may be able to write, so
// a filter command of root's would run that user's file.  Only directories
// named from the root stay.
void
keep_absolute_search_path()
{
    const char *path = getenv("PATH");
    if (path == NULL)
        return;
    std::string kept;
    for (const char *p = path;; p++) {
        const char *end = strchr(p, ':');
        const size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
        if (len > 0 && *p == '/') {
            if (!kept.empty())
                kept += ':';
            kept.append(p, len);
        }
        if (end == NULL)
            break;
        p = end;
    }
    if (kept.empty())
        unsetenv("PATH"); // the shell's own search then
    else
        setenv("PATH", kept.c_str(), 1);
}

} // namespace

void
provider_child_tie(int reply)
{
    if (children_quiet) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null != -1) {
            dup2(null, 2);
            close(null);
        }
    }

    // The provider, and the filter commands it starts, begin with every
    // signal's default action and none blocked: an ignored SIGPIPE, say,
    // would keep a filter writing to a reader that has gone.
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            signal(sig, SIG_DFL);
    // All but a file-size limit, which fails the provider's own writes (to
    // the log) rather than ending it; its filter command gets the signal
    // back as it starts.
    signal(SIGXFSZ, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    keep_absolute_search_path();
    // Its own process group, which the filter command and what that
    // starts join: the server ends them together.
    setpgid(0, 0);
    int flags = fcntl(reply, F_GETFL);
    if (flags == -1 || fcntl(reply, F_SETOWN, getpid()) == -1 ||
        fcntl(reply, F_SETFL, flags | O_ASYNC) == -1)
        _exit(1); // it could not be ended: nobody will wait for it
    // Gone before the signal was asked for.  The server never writes on
    // the socket: anything to read is its end.
    struct pollfd p = {reply, POLLIN, 0};
    if (poll(&p, 1, 0) != 0)
        _exit(0);
}
