// Provider children of the portal server.
//
// Every open forks a child that takes on the requester's identity and runs
// the provider, which may wait a long time (a TCP peer that never accepts).
// The children that run at once are bounded for the server and for each
// user, and a child whose requester has gone ends: the server then closes
// its end of the child's reply socket, and the child has asked for SIGIO,
// whose default action ends it, on that hang-up.

#include "children.h"
#include "portal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <map>

bool children_quiet;

namespace {

unsigned running;
std::map<uid_t, unsigned> running_of_user;

} // namespace

int
bounded_node_open(struct vudex_usermount *pu, vudex_cookie_t opc, int mode,
                  const struct vudex_cred *cred)
{
    if (opc == NULL) // the root: nothing to run
        return portal_node_open(pu, opc, mode, cred);
    uid_t uid = (uid_t)-1;
    vudex_cred_getuid(cred, &uid);
    unsigned &mine = running_of_user[uid];
    if (running >= children_max || mine >= children_user_max) {
        if (mine == 0)
            running_of_user.erase(uid);
        return EAGAIN;
    }
    // The count stays above 0, and so its place in the map, while this
    // open waits and others come and go.
    running++;
    mine++;
    int error = portal_node_open(pu, opc, mode, cred);
    running--;
    if (--mine == 0)
        running_of_user.erase(uid);
    return error;
}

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

    signal(SIGIO, SIG_DFL);
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_UNBLOCK, &io, NULL);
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
