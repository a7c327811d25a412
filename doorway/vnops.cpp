// Name space of the portal server and the data transfer on opened nodes.

#include "portal.h"
#include "children.h"

#include <mntutil.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

const char *cfg;
volatile sig_atomic_t readcfg;
volatile sig_atomic_t sigchild;
volatile sig_atomic_t endsig;
int32_t fakeid = 3;

void
sighup(int)
{
    readcfg = 1;
}

void
sigcry(int)
{
    sigchild = 1;
}

// SIGTERM, SIGINT and the other signals that would end the server: it ends,
// and what its users run with it.
void
sigend(int sig)
{
    endsig = sig;
}

void
end_by_signal(int sig)
{
    signal(sig, SIG_DFL);
    raise(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    _exit(1); // should the signal be ignored after all
}

void
portal_loopfn(struct vudex_usermount *pu)
{
    static bool ending;
    if (endsig != 0 && !ending) {
        // Every filter and provider child but the write filters ends
        // first, and the file system goes as at an unmount: what waits is
        // answered (an open with EIO).  Then the signal ends the server
        // as it would have (main).
        ending = true;
        children_end_all();
        vudex_ml_end(pu);
    }
    if (readcfg)
        conf_read(&q, cfg); // a failure keeps the entries in force
    readcfg = 0;

    // Every pass: asks that waited in the server go to the launcher as it
    // takes them.
    do {
        // The launcher ended (or another child of the server's own), or
        // it tells of provider children that ended, or has taken asks.
        sigchild = 0;
        pid_t pid;
        while ((pid = waitpid(-1, NULL, WNOHANG)) > 0)
            launcher_reaped(pid);
        launcher_collect(child_ended);
    } while (sigchild);
}

// The node's descriptor is closed: a filter that reads from it ends, as
// nobody takes its output; one that writes to it has the end of its input
// now and runs to its end.
static void
let_go(const portal_node *pn)
{
    child_let_go(pn->serial);
}

int
portal_node_lookup(struct vudex_usermount *, vudex_cookie_t opc,
                   struct vudex_newinfo *pni, struct vudex_cn *pcn)
{
    if (opc != NULL)
        return ENOTDIR;
    if (pcn->pcn_nameiop > VUDEX_NAMEI_CREATE)
        return EOPNOTSUPP;

    portal_node *pn = static_cast<portal_node *>(emalloc(sizeof(*pn)));
    pn->path = estrdup(pcn->pcn_name);
    pn->fd = -1;
    pn->readers = 0;
    pn->serial = 0;
    pn->mode = 0;
    pn->cut = 0;
    vudex_newinfo_setcookie(pni, pn);
    vudex_newinfo_setvtype(pni, VREG);

    // The whole rest of the path is this one node's key.
    pcn->pcn_flags &= ~VUDEX_NAMEI_REQUIREDIR;
    pcn->pcn_consume = strlen(pcn->pcn_name) - pcn->pcn_namelen;
    return 0;
}

int
portal_node_getattr(struct vudex_usermount *, vudex_cookie_t opc,
                    struct vattr *va, const struct vudex_cred *)
{
    struct timeval tv;
    struct timespec ts;

    vudex_vattr_null(va);
    if (opc == NULL) {
        va->va_type = VDIR;
        va->va_mode = 0777;
        va->va_nlink = 2;
    } else {
        va->va_type = VREG;
        va->va_mode = 0666;
        va->va_nlink = 1;
    }
    va->va_uid = 0;
    va->va_gid = 0;
    va->va_fileid = (uint64_t)(int64_t)fakeid;
    fakeid = (int32_t)((uint32_t)fakeid + 1);
    va->va_size = va->va_bytes = 0;
    va->va_gen = 0;
    va->va_rdev = (uint64_t)VNOVAL;
    va->va_blocksize = 512;

    gettimeofday(&tv, NULL);
    ts.tv_sec = tv.tv_sec;
    ts.tv_nsec = tv.tv_usec * 1000;
    va->va_atime = va->va_ctime = va->va_mtime = va->va_birthtime = ts;
    return 0;
}

int
portal_node_setattr(struct vudex_usermount *, vudex_cookie_t opc,
                    const struct vattr *va, const struct vudex_cred *)
{
    // A size for a node opened to write cuts the regular file its open
    // holds down to it, as truncating that descriptor would: so a client
    // can leave exactly what it writes.  Nothing grows a file this way, a
    // pipe or socket has no size and is left alone, and every other change
    // is accepted and does nothing.
    portal_node *pn = static_cast<portal_node *>(opc);
    if (pn == NULL || pn->fd == -1 || !(pn->mode & VUDEX_FWRITE) ||
        va->va_size == (uint64_t)VNOVAL)
        return 0;
    struct stat st;
    if (fstat(pn->fd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) || (uint64_t)st.st_size <= va->va_size)
        return 0;
    if (ftruncate(pn->fd, (off_t)va->va_size) != 0)
        return errno;
    return 0;
}

// What a child runs for the entry's words v.
static child_serves
serves_of(char **v)
{
    return v[0] == NULL                     ? child_serves::other
           : strcmp(v[0], "rfilter") == 0 ? child_serves::read_filter
           : strcmp(v[0], "wfilter") == 0 ? child_serves::write_filter
                                          : child_serves::other;
}

int
portal_node_open(struct vudex_usermount *pu, vudex_cookie_t opc, int mode,
                 const struct vudex_cred *pcr)
{
    portal_node *pn = static_cast<portal_node *>(opc);
    if (pn == NULL)
        return 0;
    if (mode & VUDEX_FNONBLOCK)
        return EOPNOTSUPP;

    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
    vudex_cred_getuid(pcr, &uid);
    vudex_cred_getgid(pcr, &gid);
    char **v;
    child_serves serves;
    unsigned long serial;
    for (;;) {
        v = conf_match(&q, pn->path);
        if (v == NULL)
            return ENOENT;
        // Known now: the entries may be read again while the child runs.
        serves = serves_of(v);
        bool waited;
        const int admitted = child_admit(pu, uid, serves, &serial, &waited);
        if (admitted != 0)
            return admitted;
        if (!waited)
            break;
        // It waited its turn: the entries may have been read again.
        char **now = conf_match(&q, pn->path);
        if (now != NULL && serves_of(now) == serves) {
            v = now;
            break;
        }
        child_collected(serial); // never started
        if (now == NULL)
            return ENOENT;
    }

    portal_request_cred req;
    memset(&req, 0, sizeof(req));
    req.pcr_flag = mode;
    req.pcr_uid = uid;
    req.pcr_gid = gid;
    gid_t groups[PORTAL_MAXGROUPS];
    short ngroups = PORTAL_MAXGROUPS;
    if (vudex_cred_getgroups(pcr, groups, &ngroups) != 0)
        ngroups = 0;
    req.pcr_ngroups = ngroups;
    for (short i = 0; i < ngroups; i++)
        req.pcr_groups[i] = groups[i];

    struct vudex_cc *pcc = vudex_cc_getcc(pu);
    struct vudex_framebuf *pufbuf = vudex_framebuf_make();
    if (pufbuf == NULL) {
        child_collected(serial); // never started
        return ENOMEM;
    }
    int tag = PORTAL_FRAME_REPLY;
    if (vudex_framebuf_putdata(pufbuf, &tag, sizeof(tag)) == -1) {
        int e = errno;
        child_collected(serial);
        vudex_framebuf_destroy(pufbuf);
        return e;
    }

    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == -1) {
        int e = errno;
        child_collected(serial);
        vudex_framebuf_destroy(pufbuf);
        return e;
    }
    // The launcher forks the child; it answers on sv[1], which goes to
    // the launcher: without a copy here, a child that dies without a word
    // shows up at once as the end of the stream.
    const int asked = launcher_spawn(serial, &req, pn->path, v, sv[1]);
    if (asked != 0) {
        child_collected(serial); // never started
        close(sv[0]);
        vudex_framebuf_destroy(pufbuf);
        return asked;
    }

    vudex_framev_addfd(pu, sv[0], VUDEX_FBIO_READ);
    int waited = vudex_framev_enqueue_directreceive(pcc, sv[0], pufbuf, 0) ==
                         -1
                     ? errno
                     : 0;
    vudex_framev_removefd(pu, sv[0], 0);
    close(sv[0]); // a child still at work ends on this
    const bool own_end = child_answered(serial);

    if (vudex_framebuf_tellsize(pufbuf) != 2 * sizeof(int) || !own_end) {
        // Ended to make room for another user, even after it answered:
        // its filter is gone with it.
        if (vudex_framebuf_tellsize(pufbuf) == 2 * sizeof(int)) {
            int got = -1;
            vudex_framebuf_getdata_atoff(pufbuf, sizeof(int), &got,
                                         sizeof(got));
            if (got != -1)
                close(got);
        }
        vudex_framebuf_destroy(pufbuf);
        // A filter it started ends with it.
        child_end(serial);
        if (!own_end)
            return EAGAIN;
        // A provider that did not answer in time (a TCP peer that never
        // takes the connection) fails the open with ETIMEDOUT; one cut
        // short otherwise (an unmount) with EIO.
        return waited == ETIMEDOUT ? waited : EIO;
    }
    int error, fd;
    vudex_framebuf_getdata_atoff(pufbuf, 0, &error, sizeof(error));
    vudex_framebuf_getdata_atoff(pufbuf, sizeof(int), &fd, sizeof(fd));
    vudex_framebuf_destroy(pufbuf);
    if (error != 0 || fd == -1) {
        if (fd != -1)
            close(fd);
        child_end(serial);
        return error != 0 ? error : EIO;
    }

    int one = 1;
    if (ioctl(fd, FIONBIO, &one) == -1 ||
        vudex_framev_addfd(pu, fd, VUDEX_FBIO_WRITE) == -1) {
        int e = errno;
        close(fd);
        child_end(serial);
        return e;
    }
    if (pn->fd != -1) {
        // Opened again: the node keeps only the newest descriptor, and
        // the filter behind the one it had ends.
        vudex_framev_removefd(pu, pn->fd, 0);
        close(pn->fd);
        let_go(pn);
    }
    pn->fd = fd;
    pn->serial = serial;
    pn->mode = mode;
    pn->cut = 0;
    child_serving(serial, serves, &pn->cut, pn->path, gid);
    return 0;
}

int
portal_frame_rf(struct vudex_usermount *, struct vudex_framebuf *pufbuf,
                int fd, int *done)
{
    int type;
    if (vudex_framebuf_getdata_atoff(pufbuf, 0, &type, sizeof(type)) != 0)
        return EINVAL;
    if (type == PORTAL_FRAME_DATA)
        return readdata(pufbuf, fd, done);
    if (type != PORTAL_FRAME_REPLY)
        return EINVAL;

    int error;
    int rfd;
    ssize_t n = recv_error_fd(fd, &error, &rfd, MSG_DONTWAIT);
    if (n == -1) {
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        return errno;
    }
    if (n == 0)
        return ECONNRESET;

    if (n != (ssize_t)sizeof(error)) {
        if (rfd != -1)
            close(rfd);
        return EIO;
    }
    if (vudex_framebuf_putdata_atoff(pufbuf, 0, &error, sizeof(error)) != 0 ||
        vudex_framebuf_putdata_atoff(pufbuf, sizeof(int), &rfd,
                                     sizeof(rfd)) != 0) {
        int e = errno;
        if (rfd != -1)
            close(rfd);
        return e;
    }
    *done = 1;
    return 0;
}

// Data frame: bytes 0-3 the tag, 4-7 the most to read, the data from 8.
#define DATA_OFF 8

int
readdata(struct vudex_framebuf *pufbuf, int fd, int *done)
{
    char buf[1024];

    if (vudex_framebuf_telloff(pufbuf) == 0)
        vudex_framebuf_seekset(pufbuf, DATA_OFF);
    uint32_t max;
    if (vudex_framebuf_getdata_atoff(pufbuf, 4, &max, sizeof(max)) != 0)
        return EINVAL;
    size_t moved = vudex_framebuf_tellsize(pufbuf) - DATA_OFF;
    if (moved > max)
        moved = max;
    size_t left = max - moved;

    while (left > 0) {
        size_t want = left < sizeof(buf) ? left : sizeof(buf);
        ssize_t n = read(fd, buf, want);
        if (n == 0) {
            if (moved > 0) {
                *done = 1;
                return 0;
            }
            return -1;
        }
        if (n < 0) {
            // What the descriptor had is the read's answer, as read(2)
            // of a socket or pipe gives it: it waits only while nothing
            // came.
            if (moved > 0) {
                *done = 1;
                return 0;
            }
            if (errno == EAGAIN || errno == EINTR)
                return 0;
            return errno;
        }
        if (vudex_framebuf_putdata(pufbuf, buf, (size_t)n) == -1)
            return errno;
        moved += (size_t)n;
        left -= (size_t)n;
    }
    *done = 1;
    return 0;
}

// Reading stays watched until the last of the reads on the node ends.
static void
stop_reading(struct vudex_usermount *pu, portal_node *pn)
{
    if (--pn->readers == 0)
        vudex_framev_disablefd(pu, pn->fd, VUDEX_FBIO_READ);
}

int
portal_node_read(struct vudex_usermount *pu, vudex_cookie_t opc,
                 uint8_t *buf, off_t, size_t *resid,
                 const struct vudex_cred *, int ioflag)
{
    portal_node *pn = static_cast<portal_node *>(opc);
    if (pn == NULL)
        return EOPNOTSUPP; // the mount point itself
    // Nothing asked, nothing to wait for: as read(2), 0 bytes at once.
    if (*resid == 0)
        return 0;
    // Its filter was ended to make room for another user: what it would
    // have written is lost, and no end of file may pass for its end.
    if (pn->cut)
        return EIO;
    struct vudex_cc *pcc = vudex_cc_getcc(pu);

    if (vudex_framev_enablefd(pu, pn->fd, VUDEX_FBIO_READ) == -1)
        return 0;
    pn->readers++;

    struct vudex_framebuf *pufbuf = vudex_framebuf_make();
    if (pufbuf == NULL) {
        stop_reading(pu, pn);
        return ENOMEM;
    }
    int tag = PORTAL_FRAME_DATA;
    uint32_t max = *resid > UINT32_MAX ? UINT32_MAX : (uint32_t)*resid;
    int rv = 0;
    if (vudex_framebuf_putdata(pufbuf, &tag, sizeof(tag)) == -1 ||
        vudex_framebuf_putdata(pufbuf, &max, sizeof(max)) == -1)
        rv = errno;
    else if (ioflag & VUDEX_IO_NDELAY) {
        int done = 0;
        rv = readdata(pufbuf, pn->fd, &done);
    } else if (vudex_framev_enqueue_directreceive(pcc, pn->fd, pufbuf, 0) ==
               -1) {
        rv = errno;
        // A read that waited its time ends as a socket's with a receive
        // time-out: with what came, or EAGAIN.
        if (rv == ETIMEDOUT)
            rv = 0;
    }

    if (pn->cut)
        rv = EIO; // ended while this read waited
    if (rv == -1)
        child_output_ended(pn->serial); // a read filter's has ended
    if (rv != 0) {
        stop_reading(pu, pn);
        vudex_framebuf_destroy(pufbuf);
        return rv == -1 ? 0 : rv;
    }

    size_t moved = vudex_framebuf_tellsize(pufbuf) - DATA_OFF;
    if (moved > *resid)
        moved = *resid;
    if (moved == 0)
        rv = EAGAIN;
    else {
        size_t off = 0;
        while (off < moved) {
            void *win;
            size_t winlen = moved - off;
            if (vudex_framebuf_getwindow(pufbuf, DATA_OFF + off, &win,
                                         &winlen) == -1 ||
                winlen == 0) {
                rv = EIO;
                break;
            }
            memcpy(buf + off, win, winlen);
            off += winlen;
        }
        if (rv == 0)
            *resid -= moved;
    }
    stop_reading(pu, pn);
    vudex_framebuf_destroy(pufbuf);
    return rv;
}

int
portal_frame_wf(struct vudex_usermount *, struct vudex_framebuf *pufbuf,
                int fd, int *done)
{
    size_t count = vudex_framebuf_telloff(pufbuf);
    size_t size = vudex_framebuf_tellsize(pufbuf);
    if (size == 0) {
        *done = 1;
        return 0;
    }

    while (count < size) {
        void *win;
        size_t winlen = size - count;
        if (vudex_framebuf_getwindow(pufbuf, count, &win, &winlen) == -1)
            return errno;
        ssize_t n = write(fd, win, winlen);
        if (n == 0) {
            if (count > 0)
                break;
            return -1;
        }
        if (n < 0) {
            if (count > 0)
                break; // a short write
            if (errno == EAGAIN || errno == EINTR)
                return 0;
            return errno;
        }
        count += (size_t)n;
        vudex_framebuf_seekset(pufbuf, count);
    }
    *done = 1;
    uint32_t written = (uint32_t)count;
    if (vudex_framebuf_putdata_atoff(pufbuf, 0, &written, sizeof(written)) != 0)
        return errno;
    return 0;
}

int
portal_node_write(struct vudex_usermount *pu, vudex_cookie_t opc,
                  uint8_t *buf, off_t, size_t *resid,
                  const struct vudex_cred *, int ioflag)
{
    portal_node *pn = static_cast<portal_node *>(opc);
    if (pn == NULL)
        return EOPNOTSUPP; // the mount point itself
    struct vudex_cc *pcc = vudex_cc_getcc(pu);

    struct vudex_framebuf *pufbuf = vudex_framebuf_make();
    if (pufbuf == NULL)
        return ENOMEM;
    int rv = 0;
    if (vudex_framebuf_putdata(pufbuf, buf, *resid) == -1)
        rv = errno;
    else if (ioflag & VUDEX_IO_NDELAY) {
        int done = 0;
        vudex_framebuf_seekset(pufbuf, 0);
        rv = portal_frame_wf(pu, pufbuf, pn->fd, &done);
        if (rv == 0 && !done)
            rv = EAGAIN;
    } else if (vudex_framev_enqueue_directsend(pcc, pn->fd, pufbuf, 0) == -1)
        rv = errno;

    // A write that waited its time counts what went (the frame's offset),
    // or fails with EAGAIN, as a socket's with a send time-out.
    size_t sent = vudex_framebuf_telloff(pufbuf);
    if (rv == ETIMEDOUT && sent == 0)
        rv = EAGAIN;
    if (rv != 0 && rv != ETIMEDOUT) {
        vudex_framebuf_destroy(pufbuf);
        return rv == -1 ? 0 : rv;
    }

    uint32_t written = 0;
    if (rv == ETIMEDOUT)
        written = (uint32_t)sent;
    else if (vudex_framebuf_getdata_atoff(pufbuf, 0, &written,
                                          sizeof(written)) != 0)
        written = 0;
    if (written > *resid)
        written = (uint32_t)*resid;
    *resid -= written;
    vudex_framebuf_destroy(pufbuf);
    return 0;
}

int
portal_node_seek(struct vudex_usermount *, vudex_cookie_t opc, off_t,
                 off_t newoff, const struct vudex_cred *)
{
    portal_node *pn = static_cast<portal_node *>(opc);
    if (pn == NULL || pn->fd == -1)
        return EOPNOTSUPP;
    if (lseek(pn->fd, newoff, SEEK_SET) == -1)
        return errno;
    return 0;
}

int
portal_node_poll(struct vudex_usermount *pu, vudex_cookie_t opc, int *events)
{
    portal_node *pn = static_cast<portal_node *>(opc);
    if (pn == NULL) {
        *events = VUDEX_POLLERR;
        return EOPNOTSUPP; // the mount point itself
    }
    int what = 0;
    if (*events & VUDEX_POLLIN)
        what |= VUDEX_FBIO_READ;
    if (*events & VUDEX_POLLOUT)
        what |= VUDEX_FBIO_WRITE;
    if (*events & VUDEX_POLLERR)
        what |= VUDEX_FBIO_ERROR;

    int rv = vudex_framev_enqueue_waitevent(vudex_cc_getcc(pu), pn->fd, &what);
    if (rv != 0) {
        *events = VUDEX_POLLERR;
        return rv;
    }
    *events = 0;
    if (what & VUDEX_FBIO_READ)
        *events |= VUDEX_POLLIN;
    if (what & VUDEX_FBIO_WRITE)
        *events |= VUDEX_POLLOUT;
    if (what & VUDEX_FBIO_ERROR)
        *events |= VUDEX_POLLERR;
    return 0;
}

int
portal_node_inactive(struct vudex_usermount *pu, vudex_cookie_t opc)
{
    if (opc != NULL)
        vudex_setback(vudex_cc_getcc(pu), VUDEX_SETBACK_NOREF_N1);
    return 0;
}

int
portal_node_reclaim(struct vudex_usermount *pu, vudex_cookie_t opc)
{
    portal_node *pn = static_cast<portal_node *>(opc);
    if (pn == NULL)
        return 0;
    if (pn->fd != -1) {
        vudex_framev_removefd(pu, pn->fd, 0);
        close(pn->fd);
    }
    let_go(pn);
    free(pn->path);
    free(pn);
    return 0;
}
