// Frame I/O of the vudex stand-in: descriptors watched for the server,
// and requests suspended until a frame is received or sent.

#include "vudex.h"
#include "vudex_impl.hpp"

#include <errno.h>
#include <poll.h>

#include <iterator>

using namespace vudex_impl;

namespace {

// Turns poll results into VUDEX_FBIO bits; a hang-up counts as readable so a reader gets to see
// the end of the stream, and POLLERR or POLLNVAL become an error.
int
map_revents(short re)
{
    int ev = 0;
    if (re & (POLLIN | POLLHUP))
        ev |= VUDEX_FBIO_READ;
    if (re & POLLOUT)
        ev |= VUDEX_FBIO_WRITE;
    if (re & (POLLERR | POLLNVAL))
        ev |= VUDEX_FBIO_ERROR;
    return ev;
}

// Suspends cc on fd until the main loop wakes it; returns the waiter's result and, through seen,
// the events an event wait ended with.
int
enqueue(vudex_cc *cc, int fd, wait_kind kind, vudex_framebuf *fb, int what,
        int *seen)
{
    vudex_usermount *pu = cc->pu;
    auto it = pu->fios.find(fd);
    // Only the running continuation may wait, and only on a watched descriptor.
    if (it == pu->fios.end() || pu->current != cc)
        return EBADF;
    // Nobody is left to wait for: the requester has gone, or the file
    // system is being unmounted.
    if ((cc->conn != nullptr && cc->conn->dead) || pu->unmounting)
        return EINTR;
    // The waiter lives on the continuation's own stack, which stays in place while it is
    // suspended; each caller of wake in this file takes the waiter off the fd's list, so the list
    // holds only waiters whose continuation is still suspended.
    waiter w;
    w.deadline = now_ms() + pu->lim.wait_timeout_ms;
    w.cc = cc;
    w.kind = kind;
    w.fb = fb;
    w.what = what;
    it->second.waiters.push_back(&w);
    cc_yield(cc);
    if (seen != nullptr)
        *seen = w.what;
    return w.result;
}

} // namespace

namespace vudex_impl {

// Records the result and puts the continuation on the run queue; the caller removes the waiter
// from its list.
void
wake(vudex_usermount *pu, waiter *w, int result)
{
    w->result = result;
    pu->runq.push_back(w->cc);
}

void
fio_ready(vudex_usermount *pu, int fd, short re)
{
    auto it = pu->fios.find(fd);
    if (it == pu->fios.end())
        return;
    fio &f = it->second;
    // Once a receive (send) cannot finish, later receives (sends) on the same fd are not tried in
    // this round, so frames are filled in the order the waits were queued.
    bool rd_blocked = false, wr_blocked = false;
    for (auto wi = f.waiters.begin(); wi != f.waiters.end();) {
        waiter *w = *wi;
        bool done_waiting = false;
        // An invalid descriptor ends every wait on it: transfers with EBADF, event waits with an
        // error event.
        if (re & POLLNVAL) {
            if (w->kind == WAIT_EVENT)
                w->what = VUDEX_FBIO_ERROR;
            wake(pu, w, w->kind == WAIT_EVENT ? 0 : EBADF);
            done_waiting = true;
        } else if (w->kind == WAIT_RECV && f.rd && !rd_blocked &&
                   (re & (POLLIN | POLLHUP | POLLERR))) {
            int done = 0;
            // With no read function set the wait ends with EINVAL.
            int r = pu->rf != nullptr ? pu->rf(pu, w->fb, fd, &done) : EINVAL;
            if (r != 0 || done) {
                wake(pu, w, r);
                done_waiting = true;
            } else
                rd_blocked = true;
        } else if (w->kind == WAIT_SEND && f.wr && !wr_blocked &&
                   (re & (POLLOUT | POLLHUP | POLLERR))) {
            int done = 0;
            int r = pu->wf != nullptr ? pu->wf(pu, w->fb, fd, &done) : EINVAL;
            if (r != 0 || done) {
                wake(pu, w, r);
                done_waiting = true;
            } else
                wr_blocked = true;
        } else if (w->kind == WAIT_EVENT) {
            int seen = map_revents(re) & (w->what | VUDEX_FBIO_ERROR);
            // A hang-up wakes even a waiter that asked only for writing.
            if (seen == 0 && (re & POLLHUP))
                seen = VUDEX_FBIO_ERROR;
            if (seen != 0) {
                w->what = seen;
                wake(pu, w, 0);
                done_waiting = true;
            }
        } else if (w->kind == WAIT_RECV) {
            // A receive that cannot run now (reading turned off, or no input) still holds back the
            // receives queued after it.
            rd_blocked = true;
        } else if (w->kind == WAIT_SEND) {
            wr_blocked = true;
        }
        wi = done_waiting ? f.waiters.erase(wi) : std::next(wi);
    }
}

// Ends every wait whose deadline has passed and returns the earliest deadline still pending, or -1
// when none is.
int64_t
fio_expire(vudex_usermount *pu, int64_t now)
{
    int64_t next = -1;
    for (auto &f : pu->fios) {
        auto &ws = f.second.waiters;
        for (auto wi = ws.begin(); wi != ws.end();) {
            waiter *w = *wi;
            if (now < w->deadline) {
                if (next == -1 || w->deadline < next)
                    next = w->deadline;
                ++wi;
                continue;
            }
            // Past its deadline: a wait for events ends with none seen,
            // a transfer with ETIMEDOUT (what it moved stays in its frame).
            if (w->kind == WAIT_EVENT)
                w->what = 0;
            wake(pu, w, w->kind == WAIT_EVENT ? 0 : ETIMEDOUT);
            wi = ws.erase(wi);
        }
    }
    return next;
}

// Ends one wait, of the user other than asker and root who holds the most bytes, and only if that
// is more than part; ties go to the earliest deadline. With part 100 and two users holding 300
// each, the earlier of their waits ends; a user holding exactly 100 ends nothing. Returns whether
// a wait ended.
bool
fio_expire_one(vudex_usermount *pu, uid_t asker, size_t part)
{
    fio *in = nullptr;
    std::list<waiter *>::iterator oldest;
    size_t most = part; // what the chosen wait's user holds
    for (auto &f : pu->fios)
        for (auto wi = f.second.waiters.begin(); wi != f.second.waiters.end();
             ++wi) {
            // Waits not tied to a connection have no user to count against and are never chosen.
            if ((*wi)->cc->conn == nullptr)
                continue;
            const uid_t uid = (*wi)->cc->conn->peer_uid;
            auto u = pu->users.find(uid);
            if (uid == asker || uid == 0 || u == pu->users.end() ||
                u->second.bytes < most)
                continue;
            if (in == nullptr || u->second.bytes > most ||
                (*wi)->deadline < (*oldest)->deadline) {
                in = &f.second;
                oldest = wi;
                most = u->second.bytes;
            }
        }
    if (in == nullptr || most <= part)
        return false;
    waiter *w = *oldest;
    if (w->kind == WAIT_EVENT)
        w->what = 0;
    wake(pu, w, w->kind == WAIT_EVENT ? 0 : ETIMEDOUT);
    in->waiters.erase(oldest);
    return true;
}

// Wakes every waiter on every fd, transfers with error and event waits with an error event; the
// descriptors stay watched.
void
fio_end_all(vudex_usermount *pu, int error)
{
    for (auto &f : pu->fios) {
        for (waiter *w : f.second.waiters) {
            if (w->kind == WAIT_EVENT)
                w->what = VUDEX_FBIO_ERROR;
            wake(pu, w, w->kind == WAIT_EVENT ? 0 : error);
        }
        f.second.waiters.clear();
    }
}

// The poll mask for f: receives and sends count only while reading or writing is enabled, and
// event waits ask for what they named.
short
fio_events(const fio &f)
{
    short ev = 0;
    for (const waiter *w : f.waiters) {
        if (w->kind == WAIT_RECV && f.rd)
            ev |= POLLIN;
        else if (w->kind == WAIT_SEND && f.wr)
            ev |= POLLOUT;
        else if (w->kind == WAIT_EVENT) {
            if (w->what & VUDEX_FBIO_READ)
                ev |= POLLIN;
            if (w->what & VUDEX_FBIO_WRITE)
                ev |= POLLOUT;
            if (w->what & VUDEX_FBIO_ERROR)
                ev |= POLLERR;
        }
    }
    return ev;
}

} // namespace vudex_impl

// -------------------------------------------------------------------------
// Public interface

extern "C" int
vudex_framev_init(struct vudex_usermount *pu, vudex_framev_readframe_fn rf,
                  vudex_framev_writeframe_fn wf, vudex_framev_cmpframe_fn cmp,
                  vudex_framev_gotframe_fn got,
                  vudex_framev_fdnotify_fn notify)
{
    // Only direct receive and send are offered; any other callback is refused with EOPNOTSUPP.
    if (cmp != nullptr || got != nullptr || notify != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    pu->rf = rf;
    pu->wf = wf;
    pu->framev = true;
    return 0;
}

extern "C" int
vudex_framev_addfd(struct vudex_usermount *pu, int fd, int what)
{
    // Frame I/O must be initialised first, and what may name only reading and writing.
    if (!pu->framev || fd < 0 ||
        (what & ~(VUDEX_FBIO_READ | VUDEX_FBIO_WRITE)) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (pu->fios.count(fd) != 0) {
        errno = EEXIST;
        return -1;
    }
    fio &f = pu->fios[fd];
    f.rd = (what & VUDEX_FBIO_READ) != 0;
    f.wr = (what & VUDEX_FBIO_WRITE) != 0;
    return 0;
}

extern "C" int
vudex_framev_removefd(struct vudex_usermount *pu, int fd, int error)
{
    auto it = pu->fios.find(fd);
    if (it == pu->fios.end()) {
        errno = ENXIO;
        return -1;
    }
    for (waiter *w : it->second.waiters) {
        if (w->kind == WAIT_EVENT)
            w->what = VUDEX_FBIO_ERROR;
        // An error of 0 becomes ECONNRESET for transfers; the fd entry is dropped only after all
        // its waiters are woken.
        wake(pu, w, w->kind == WAIT_EVENT ? 0 : (error != 0 ? error : ECONNRESET));
    }
    pu->fios.erase(it);
    return 0;
}

// Turns reading, writing or both on fd on or off.
static int
switch_fd(struct vudex_usermount *pu, int fd, int what, bool on)
{
    auto it = pu->fios.find(fd);
    if (it == pu->fios.end()) {
        errno = ENXIO;
        return -1;
    }
    // Bits not named in what keep their state.
    if (what & VUDEX_FBIO_READ)
        it->second.rd = on;
    if (what & VUDEX_FBIO_WRITE)
        it->second.wr = on;
    return 0;
}

extern "C" int
vudex_framev_enablefd(struct vudex_usermount *pu, int fd, int what)
{
    return switch_fd(pu, fd, what, true);
}

extern "C" int
vudex_framev_disablefd(struct vudex_usermount *pu, int fd, int what)
{
    return switch_fd(pu, fd, what, false);
}

// A frame to receive into, or to send, from its start when fd is ready.
static int
enqueue_direct(struct vudex_cc *cc, int fd, struct vudex_framebuf *fb,
               wait_kind wait)
{
    if (cc == nullptr || fb == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A transfer always starts at the frame's beginning; enqueue's error number becomes errno.
    fb->off = 0;
    int r = enqueue(cc, fd, wait, fb, 0, nullptr);
    if (r != 0) {
        errno = r;
        return -1;
    }
    return 0;
}

extern "C" int
vudex_framev_enqueue_directreceive(struct vudex_cc *cc, int fd,
                                   struct vudex_framebuf *fb, int)
{
    return enqueue_direct(cc, fd, fb, WAIT_RECV);
}

extern "C" int
vudex_framev_enqueue_directsend(struct vudex_cc *cc, int fd,
                                struct vudex_framebuf *fb, int)
{
    return enqueue_direct(cc, fd, fb, WAIT_SEND);
}

extern "C" int
vudex_framev_enqueue_waitevent(struct vudex_cc *cc, int fd, int *what)
{
    // Unlike the direct calls, this returns the error number itself rather than -1 with errno, and
    // *what is left alone on failure; on success it may hold VUDEX_FBIO_ERROR even when that was
    // not asked for.
    if (cc == nullptr || what == nullptr ||
        (*what & (VUDEX_FBIO_READ | VUDEX_FBIO_WRITE | VUDEX_FBIO_ERROR)) == 0)
        return EINVAL;
    int seen = 0;
    int r = enqueue(cc, fd, WAIT_EVENT, nullptr, *what, &seen);
    if (r != 0)
        return r;
    *what = seen;
    return 0;
}
