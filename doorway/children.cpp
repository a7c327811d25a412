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
// closed, the file system unmounted), when the server ends, and when a
// user within its part needs the room (its reader then reads EIO).  A
// write filter holds what its writer was told was written: it is never
// ended, gets the end of its input when its node is let go of, and counts
// in its user's part until it ends.  The server never waits for a child:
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
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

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
};
std::map<unsigned long, child> children; // by serial: started and not yet
                                         // collected
std::map<uid_t, unsigned> of_user; // their number per user, but ending
unsigned running; // the children not ending
std::set<unsigned long> preempted; // serials of children ended to make
                                   // room: their opens fail EAGAIN
unsigned long serials;

// The child no longer counts: it ends, or was collected.
void
uncount(const child &c)
{
    auto u = of_user.find(c.uid);
    if (u != of_user.end() && --u->second == 0)
        of_user.erase(u);
    running--;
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

// What one user may run when users run children (the asker among them).
unsigned
part_of(unsigned users)
{
    unsigned part = (children_max - children_reserve) / users;
    if (part < 1)
        part = 1;
    return part > children_user_max ? children_user_max : part;
}

// Makes room for a user within its part when all children run: ends the
// newest child that may be ended (an open in progress, or a read filter,
// whose reader then reads EIO) of the user running the most, more than
// the asker's part.  Write filters are never ended.  Whether one was.
bool
preempt(uid_t asker, unsigned part)
{
    uid_t top = asker;
    unsigned most = part;
    unsigned long victim = 0; // serials start at 1
    for (const auto &u : of_user) {
        if (u.first == asker || u.first == 0 || u.second <= most)
            continue;
        unsigned long newest = 0;
        for (const auto &c : children)
            if (c.second.uid == u.first && !c.second.ending &&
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

// Whether one more child fits uid.  Root is never refused for a share:
// its children are counted, and it may start one beyond them all.
bool
child_fits(uid_t uid)
{
    if (uid == 0)
        return true;
    auto mine = of_user.find(uid);
    const unsigned held = mine != of_user.end() ? mine->second : 0;
    const unsigned users = (unsigned)of_user.size() + (held == 0 ? 1 : 0);
    const unsigned part = part_of(users);
    if (held + 1 > part)
        return false;
    if (running + 1 <= children_max - children_reserve ||
        (held == 0 && running + 1 <= children_max))
        return true;
    return preempt(uid, part) && child_fits(uid);
}

} // namespace

unsigned long
child_started(uid_t uid)
{
    if (++serials == 0) // never 0: that marks none
        ++serials;
    children[serials] = child{uid, true, child_serves::other, NULL, false};
    of_user[uid]++;
    running++;
    return serials;
}

void
child_serving(unsigned long serial, child_serves what, int *cut)
{
    auto it = children.find(serial);
    if (it == children.end())
        return;
    it->second.serves = what;
    it->second.cut = what == child_serves::read_filter ? cut : NULL;
}

void
child_end(unsigned long serial)
{
    end_child(serial);
}

void
child_let_go(unsigned long serial)
{
    auto it = children.find(serial);
    if (it == children.end())
        return;
    it->second.cut = NULL; // the node goes
    end_child(serial);
}

void
children_end_all()
{
    for (const auto &c : children)
        end_child(c.first);
    preempted.clear();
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
    if (!it->second.ending)
        uncount(it->second);
    children.erase(it);
}

int
bounded_node_open(struct vudex_usermount *pu, vudex_cookie_t opc, int mode,
                  const struct vudex_cred *cred)
{
    if (opc == NULL) // the root: nothing to run
        return portal_node_open(pu, opc, mode, cred);
    uid_t uid = (uid_t)-1;
    vudex_cred_getuid(cred, &uid);
    if (!child_fits(uid))
        return EAGAIN;
    return portal_node_open(pu, opc, mode, cred);
}

void
provider_child_linger()
{
    if (provider_filter == NULL)
        return;
    // The server has the pipe's end now: this process waits for the
    // command instead (closing its own copy of the pipe's end first).
    pclose(provider_filter);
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
