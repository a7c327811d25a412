// Provider children of the portal server.
//
// Every open forks a child that takes on the requester's identity and runs
// the provider, which may wait a long time (a TCP peer that never accepts).
// The children that run at once are bounded for the server and shared
// among its users, and a child whose requester has gone ends: the server
// then closes its end of the child's reply socket, and the child has asked
// for SIGIO, whose default action ends it, on that hang-up.  Each child
// leads a process group of its own; a filter's child and its command end
// together when the node is let go of (released, its connection closed,
// the file system unmounted) and when the server ends.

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

namespace {

struct child {
    uid_t uid;
    bool exchange; // the open waits for its answer
    unsigned long serial; // tells this child from a later one of its id
    bool let_go; // a filter fed by a node let go of: counted to nobody
};
std::map<pid_t, child> children;    // started and not yet collected
std::map<uid_t, unsigned> of_user; // their number per user, but let go
std::set<pid_t> preempted; // ended to make room; their opens fail EAGAIN
unsigned long serials;

// Ends a child not yet collected, with its filter command and whatever
// that started in its process group, and collects it: its id is still its
// own until then, so the group is the child's.
void
end_child(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL); // should it not have its own group yet
    while (waitpid(pid, NULL, 0) == -1 && errno == EINTR)
        ;
    child_collected(pid);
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
// oldest filter let go of, else the newest child (an open in progress or a
// filter) of the user running the most, more than the asker's part.
// Whether one was ended.
bool
preempt(uid_t asker, unsigned part)
{
    for (const auto &c : children)
        if (c.second.let_go) {
            pid_t oldest = c.first;
            for (const auto &d : children)
                if (d.second.let_go && d.second.serial < c.second.serial)
                    oldest = d.first;
            end_child(oldest);
            return true;
        }
    uid_t top = asker;
    unsigned most = 0;
    for (const auto &u : of_user)
        if (u.first != asker && u.first != 0 && u.second > most) {
            most = u.second;
            top = u.first;
        }
    if (top == asker || most <= part)
        return false;
    pid_t victim = -1;
    unsigned long newest = 0;
    for (const auto &c : children)
        if (c.second.uid == top && c.second.serial >= newest) {
            newest = c.second.serial;
            victim = c.first;
        }
    if (victim == -1)
        return false;
    syslog(LOG_WARNING,
           "user %lu runs %u providers, more than its share: ending one",
           (unsigned long)top, most);
    if (children[victim].exchange)
        preempted.insert(victim);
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
    const unsigned total = (unsigned)children.size();
    if (total + 1 <= children_max - children_reserve ||
        (held == 0 && total + 1 <= children_max))
        return true;
    return preempt(uid, part) && child_fits(uid);
}

} // namespace

unsigned long
child_started(pid_t pid, uid_t uid)
{
    children[pid] = child{uid, true, ++serials, false};
    of_user[uid]++;
    return serials;
}

void
child_end(pid_t pid, unsigned long serial)
{
    auto it = children.find(pid);
    if (it != children.end() && it->second.serial == serial)
        end_child(pid);
}

void
child_let_go(pid_t pid, unsigned long serial)
{
    auto it = children.find(pid);
    if (it == children.end() || it->second.serial != serial ||
        it->second.let_go)
        return;
    it->second.let_go = true;
    auto u = of_user.find(it->second.uid);
    if (u != of_user.end() && --u->second == 0)
        of_user.erase(u);
}

void
children_end_all()
{
    while (!children.empty())
        end_child(children.begin()->first);
    preempted.clear();
}

bool
child_answered(pid_t pid)
{
    auto it = children.find(pid);
    if (it != children.end())
        it->second.exchange = false;
    return preempted.erase(pid) == 0;
}

void
child_collected(pid_t pid)
{
    auto it = children.find(pid);
    if (it == children.end())
        return;
    auto u = of_user.find(it->second.uid);
    if (!it->second.let_go && u != of_user.end() && --u->second == 0)
        of_user.erase(u);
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
