// The vudex stand-in: the public interface (initialisation, mount on a
// request channel, the main loop).  Continuations, replies, requests,
// frame I/O and signals have files of their own.

#include "vudex.h"
#include "vudex_impl.hpp"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <velkor-trust.h>

using namespace vudex_impl;

namespace {

// Whether the only users who may write the directory dir (status sb)
// through its group bits are root, this process's user and its owner.
bool
group_writers_trusted(int dir, const struct stat &sb)
{
    const std::string held = "/proc/self/fd/" + std::to_string(dir);
    return velkor_group_writers_trusted(held.c_str(), 1, sb.st_uid,
                                        sb.st_gid) != 0;
}

void
daemon_report(vudex_usermount *pu, int error)
{
    if (pu->daemon_fd == -1)
        return;
    ssize_t r = write(pu->daemon_fd, &error, sizeof(error));
    (void)r;
    close(pu->daemon_fd);
    pu->daemon_fd = -1;
}

// Binds the channel with its final mode in one step: anyone may talk to
// the file system; what they may claim, and whether they may unmount, is
// checked per request against the peer's credentials.  The mask is the
// process's; the framework runs in one thread.
int
bind_channel(int fd, const struct sockaddr_un &sun)
{
    mode_t old = umask(0111);
    int r = bind(fd, (const struct sockaddr *)&sun, sizeof(sun));
    int e = errno;
    umask(old);
    errno = e;
    return r;
}

} // namespace

// -------------------------------------------------------------------------
// Public interface

extern "C" void
vudex_vattr_null(struct vattr *va)
{
    va->va_type = VNON;
    va->va_mode = (mode_t)VNOVAL;
    va->va_nlink = (nlink_t)VNOVAL;
    va->va_uid = (uid_t)VNOVAL;
    va->va_gid = (gid_t)VNOVAL;
    va->va_fsid = (uint64_t)VNOVAL;
    va->va_fileid = (uint64_t)VNOVAL;
    va->va_size = (uint64_t)VNOVAL;
    va->va_blocksize = VNOVAL;
    va->va_atime.tv_sec = va->va_mtime.tv_sec = va->va_ctime.tv_sec =
        va->va_birthtime.tv_sec = VNOVAL;
    va->va_atime.tv_nsec = va->va_mtime.tv_nsec = va->va_ctime.tv_nsec =
        va->va_birthtime.tv_nsec = VNOVAL;
    va->va_gen = (uint64_t)VNOVAL;
    va->va_flags = (uint64_t)VNOVAL;
    va->va_rdev = (uint64_t)VNOVAL;
    va->va_bytes = (uint64_t)VNOVAL;
    va->va_filerev = (uint64_t)VNOVAL;
    va->va_vaflags = 0;
}

extern "C" int
vudex_cred_getuid(const struct vudex_cred *cred, uid_t *uid)
{
    if (cred == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    *uid = cred->uid;
    return 0;
}

extern "C" int
vudex_cred_getgid(const struct vudex_cred *cred, gid_t *gid)
{
    if (cred == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    *gid = cred->gid;
    return 0;
}

extern "C" int
vudex_cred_getgroups(const struct vudex_cred *cred, gid_t *groups,
                     short *ngroups)
{
    if (cred == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    short n = std::min(*ngroups, cred->ngroups);
    if (n < 0)
        n = 0;
    for (short i = 0; i < n; i++)
        groups[i] = cred->groups[i];
    *ngroups = n;
    return 0;
}

extern "C" void
vudex_newinfo_setcookie(struct vudex_newinfo *ni, vudex_cookie_t cookie)
{
    ni->cookie = cookie;
    ni->cookie_set = true;
}

extern "C" void
vudex_newinfo_setvtype(struct vudex_newinfo *ni, enum vtype type)
{
    ni->type = type;
}

extern "C" void
vudex_ops_init(struct vudex_ops *ops)
{
    memset(ops, 0, sizeof(*ops));
}

extern "C" int
vudex_fsnop_unmount(struct vudex_usermount *, int)
{
    return 0;
}

extern "C" int
vudex_fsnop_statvfs(struct vudex_usermount *, struct statvfs *sv)
{
    memset(sv, 0, sizeof(*sv));
    sv->f_bsize = 512;
    sv->f_frsize = 512;
    sv->f_namemax = 255;
    return 0;
}

extern "C" int
vudex_fsnop_sync(struct vudex_usermount *, int, const struct vudex_cred *)
{
    return 0;
}

extern "C" const struct mntopt vudexmopts[] = {
    MOPT_RDONLY,
    MOPT_RO,
    MOPT_RW,
    MOPT_NOSUID,
    MOPT_NODEV,
    MOPT_NOEXEC,
    MOPT_SYNC,
    MOPT_ASYNC,
    MOPT_NOATIME,
    {"opdump", 0, (int)VUDEX_FLAG_OPDUMP, 1},
    {"namecache", 1, VUDEX_KFLAG_NOCACHE_NAME, 1},
    {"pagecache", 1, VUDEX_KFLAG_NOCACHE_PAGE, 1},
    MOPT_NULL,
};

extern "C" struct vudex_usermount *
_vudex_init52(int version, struct vudex_ops *ops, const char *mntfromname,
              const char *fstype, void *priv, uint32_t flags)
{
    if (version != VUDEX_VERSION || ops == nullptr || fstype == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    vudex_usermount *pu = new (std::nothrow) vudex_usermount;
    if (pu == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pu->ops = *ops;
    pu->mntfrom = mntfromname != nullptr ? mntfromname : "";
    pu->fstype = fstype;
    (void)priv;  // the stand-in keeps no private data of the server
    pu->flags = flags;
    return pu;
}

extern "C" void
vudex_ml_setloopfn(struct vudex_usermount *pu, vudex_ml_loop_fn fn)
{
    pu->loopfn = fn;
}

extern "C" void
vudex_ml_end(struct vudex_usermount *pu)
{
    pu->end_asked = true;
}

extern "C" int
vudex_daemon(struct vudex_usermount *pu, int nochdir, int noclose)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) == -1)
        return -1;
    pid_t pid = fork();
    if (pid == -1) {
        int e = errno;
        close(p[0]);
        close(p[1]);
        errno = e;
        return -1;
    }
    if (pid != 0) {
        // Wait for the child's word on the mount.
        close(p[1]);
        int status = -1;
        ssize_t n;
        do
            n = read(p[0], &status, sizeof(status));
        while (n == -1 && errno == EINTR);
        _exit(n == (ssize_t)sizeof(status) && status == 0 ? 0 : 1);
    }
    close(p[0]);
    pu->daemon_fd = p[1];
    if (setsid() == -1)
        return -1;
    if (!nochdir && chdir("/") == -1)
        return -1;
    if (!noclose) {
        int fd = open("/dev/null", O_RDWR);
        if (fd == -1)
            return -1;
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2)
            close(fd);
    }
    return 0;
}

extern "C" int
vudex_mount(struct vudex_usermount *pu, const char *dir, int mntflags,
            vudex_cookie_t rootcookie)
{
    int error = 0;
    struct stat st;
    struct sockaddr_un sun;
    int fd = -1;
    int dfd = -1;
    std::string bindpath;
    const uid_t me = geteuid();

    if (pu->mounted) {
        error = EBUSY;
        goto out;
    }
    error = limits_init(pu);
    if (error != 0)
        goto out;
    // The directory is held open: everything below works in the one that
    // was checked, whatever its path names later.
    dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd == -1) {
        error = errno;
        mntutil_eprintf("vudex: cannot use mount point \"%s\": %s\n", dir,
                strerror(error));
        goto out;
    }
    if (fstat(dfd, &st) == -1) {
        error = errno;
        goto out;
    }
    // Whoever else may write the directory could put a socket of their own,
    // or a link, in the channel's place: refuse it, unless it is sticky
    // (then only its owner or root removes or renames what is in it).  Group
    // write is others' only where the group holds another user.
    if (st.st_uid != me && st.st_uid != 0) {
        mntutil_eprintf(
                "vudex: refusing mount point \"%s\": it belongs to another "
                "user (%lu)\n",
                dir, (unsigned long)st.st_uid);
        error = EPERM;
        goto out;
    }
    if (((st.st_mode & S_IWOTH) ||
         ((st.st_mode & S_IWGRP) && !group_writers_trusted(dfd, st))) &&
        (st.st_mode & S_ISVTX) == 0) {
        mntutil_eprintf(
                "vudex: refusing mount point \"%s\": other users may write "
                "it (mode %04o) and it is not sticky\n",
                dir, (unsigned)(st.st_mode & 07777));
        error = EPERM;
        goto out;
    }
    pu->mountpoint = dir;
    // Clients reach the channel by its full name: it must fit an address.
    if (pu->mountpoint.size() + 1 + strlen(VUDEX_CHANNEL_NAME) >=
        sizeof(sun.sun_path)) {
        error = ENAMETOOLONG;
        goto out;
    }
    // The server binds through its descriptor of the directory.
    bindpath = "/proc/self/fd/" + std::to_string(dfd) + "/" +
               VUDEX_CHANNEL_NAME;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, bindpath.c_str(), bindpath.size() + 1);

    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        error = errno;
        goto out;
    }
    if (bind_channel(fd, sun) == -1) {
        if (errno != EADDRINUSE) {
            error = errno;
            goto out;
        }
        // Something has the name: a channel that someone serves (busy), one
        // left by a server that ended (replaced), or anything else (left
        // alone, and never followed).
        struct stat cst;
        if (fstatat(dfd, VUDEX_CHANNEL_NAME, &cst, AT_SYMLINK_NOFOLLOW) == -1) {
            error = errno;
            goto out;
        }
        if (!S_ISSOCK(cst.st_mode)) {
            error = EADDRINUSE;
            goto out;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool alive = probe != -1 &&
                     connect(probe, (struct sockaddr *)&sun, sizeof(sun)) == 0;
        if (probe != -1)
            close(probe);
        if (alive) {
            mntutil_eprintf(
                    "vudex: mount point \"%s\" is served already: a server "
                    "listens on its %s\n",
                    dir, VUDEX_CHANNEL_NAME);
            error = EBUSY;
            goto out;
        }
        if (unlinkat(dfd, VUDEX_CHANNEL_NAME, 0) == -1 ||
            bind_channel(fd, sun) == -1) {
            error = errno;
            goto out;
        }
    }
    if (fstatat(dfd, VUDEX_CHANNEL_NAME, &st, AT_SYMLINK_NOFOLLOW) == -1 ||
        listen(fd, 128) == -1) {
        error = errno;
        unlinkat(dfd, VUDEX_CHANNEL_NAME, 0);
        goto out;
    }
    pu->chan_dev = st.st_dev;
    pu->chan_ino = st.st_ino;
    pu->mnt_fd = dfd;
    dfd = -1;
    pu->listen_fd = fd;
    fd = -1;
    pu->mntflags = mntflags;
    pu->mounter = me;
    pu->nodes[VUDEX_ROOT_NODE] = vudex_impl::node{rootcookie, VDIR};
    pu->mounted = true;

out:
    if (fd != -1)
        close(fd);
    if (dfd != -1)
        close(dfd);
    daemon_report(pu, error);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

namespace {

// How long the last replies are given to leave after the unmount.
const int64_t unmount_flush_ms = 2000;

// Sends what is queued for the clients that take it, for at most
// unmount_flush_ms: a client that reads nothing does not hold the unmount.
void
flush_all(vudex_usermount *pu)
{
    const int64_t until = now_ms() + unmount_flush_ms;
    std::vector<pollfd> pfds;
    std::vector<conn *> cs;
    for (;;) {
        pfds.clear();
        cs.clear();
        for (auto &c : pu->conns) {
            conn_flush(pu, c.get());
            if (!c->dead && !c->out.empty()) {
                pfds.push_back(pollfd{c->fd, POLLOUT, 0});
                cs.push_back(c.get());
            }
        }
        const int64_t left = until - now_ms();
        if (pfds.empty() || left <= 0)
            return;
        if (poll(pfds.data(), pfds.size(), (int)left) == -1 && errno != EINTR)
            return;
        for (size_t i = 0; i < cs.size(); i++)
            if (pfds[i].revents & (POLLHUP | POLLERR | POLLNVAL))
                cs[i]->dead = true;
    }
}

} // namespace

extern "C" int
vudex_mainloop(struct vudex_usermount *pu)
{
    if (!pu->mounted) {
        errno = ENXIO;
        return -1;
    }
    std::vector<pollfd> pfds;
    std::vector<std::shared_ptr<conn>> pconns;
    std::vector<int> pfios;

    while (!pu->unmounted) {
        // Ended connections first: what they left waiting is run below.
        for (auto it = pu->conns.begin(); it != pu->conns.end();) {
            conn &c = **it;
            if (!c.dead) {
                ++it;
                continue;
            }
            conn_close(pu, c);
            it = pu->conns.erase(it);
        }

        // The server ends: as at an unmount, what waits ends and nothing
        // new starts (unless an unmount is under way already).
        if (pu->end_asked && !pu->unmounting) {
            pu->unmounting = true;
            fio_end_all(pu, EINTR);
        }

        // Run what is ready: the requests woken (those woken meanwhile wait
        // for the next pass), then new ones in turn (start_new).
        for (size_t ready = pu->runq.size(); ready > 0 && !pu->runq.empty() &&
                                             !pu->unmounted;
             ready--) {
            vudex_cc *cc = pu->runq.front();
            pu->runq.pop_front();
            cc_resume(pu, cc);
        }
        const bool more = !pu->unmounted && start_new(pu);
        pu->reclaimed = false;
        // Every request has ended: the file system goes, whatever its
        // unmount answers.
        if (pu->end_asked && !pu->unmounted && pu->outstanding == 0) {
            unmount_fs(pu, 0);
            pu->unmounted = true;
        }
        if (pu->unmounted)
            break;
        reap_orphans(pu);
        trim(pu);

        sigset_t old;
        block_signals(&old);
        if (pu->loopfn != nullptr)
            pu->loopfn(pu);

        const int64_t now = now_ms();
        int64_t wake_at = -1; // the next deadline, -1 for none
        auto wake_by = [&wake_at](int64_t t) {
            if (wake_at == -1 || t < wake_at)
                wake_at = t;
        };
        if (pu->accept_paused && now >= pu->accept_retry)
            pu->accept_paused = false;
        // Even at the descriptor bound: a user within its share may take
        // the place of another's idle connection.
        const bool listening = !pu->accept_paused;
        if (pu->accept_paused)
            wake_by(pu->accept_retry);
        const int64_t expires = fio_expire(pu, now);
        if (expires != -1)
            wake_by(expires);

        pfds.clear();
        pconns.clear();
        pfios.clear();
        pfds.push_back(pollfd{pu->listen_fd, (short)(listening ? POLLIN : 0),
                              0});
        // A connection that ended while requests ran is closed on the next
        // pass, without waiting.
        bool again = false;
        for (const auto &cp : pu->conns) {
            if (cp->dead) {
                again = true;
                continue;
            }
            // Requests that waited for the bound go first; a connection at
            // its bound is not read.
            conn_dispatch(pu, cp);
            bool own = false;
            const bool readable = !cp->dead && may_read(pu, *cp, &own);
            // A client is given a bounded time to send the rest of a
            // request, counted while the server would read it, or while
            // it is its own user's bound that keeps the server from it.
            if (cp->partial && !readable && !own)
                cp->partial_since = now;
            if (cp->partial &&
                now - cp->partial_since >= pu->lim.request_timeout_ms) {
                mntutil_eprintf(
                        "vudex: request incomplete after %lld ms, dropping "
                        "client (user %lu)\n",
                        (long long)(now - cp->partial_since),
                        (unsigned long)cp->peer_uid);
                cp->dead = true;
            }
            if (cp->dead) {
                again = true;
                continue;
            }
            if (cp->partial)
                wake_by(cp->partial_since + pu->lim.request_timeout_ms);
            short ev = readable ? POLLIN : 0;
            if (!cp->out.empty())
                ev |= POLLOUT;
            pfds.push_back(pollfd{cp->fd, ev, 0});
            pconns.push_back(cp);
        }
        for (const auto &f : pu->fios) {
            short ev = fio_events(f.second);
            if (ev == 0)
                continue;
            pfds.push_back(pollfd{f.first, ev, 0});
            pfios.push_back(f.first);
        }

        struct timespec ts = {0, 0};
        const struct timespec *tsp = &ts;
        // Memory is on its way back (a wait ended, a connection dropped):
        // what waits for it is taken again at once; and a request taken
        // above, from what a connection had sent, is started at once.
        if (!again && !more && pu->runq.empty() && pu->newq.empty() &&
            !pu->reclaimed && !pu->end_asked) {
            if (wake_at == -1)
                tsp = nullptr;
            else if (wake_at > now) {
                ts.tv_sec = (time_t)((wake_at - now) / 1000);
                ts.tv_nsec = (long)((wake_at - now) % 1000) * 1000000L;
            }
        }
        int n = ppoll(pfds.data(), pfds.size(), tsp, &old);
        int saved = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (n == -1) {
            if (saved == EINTR)
                continue;
            errno = saved;
            return -1;
        }

        size_t i = 1 + pconns.size();
        for (int fd : pfios) {
            short re = pfds[i++].revents;
            if (re != 0)
                fio_ready(pu, fd, re);
        }
        for (size_t k = 0; k < pconns.size(); k++) {
            short re = pfds[1 + k].revents;
            conn &c = *pconns[k];
            if (re & POLLOUT)
                conn_flush(pu, &c);
            // A peer that hung up while its connection is not read is not
            // waited for: nothing it still sends could be answered.
            if ((pfds[1 + k].events & POLLIN) == 0 &&
                (re & (POLLHUP | POLLERR)))
                c.dead = true;
            else if (re & (POLLIN | POLLHUP | POLLERR))
                conn_read(pu, pconns[k]);
        }
        if (pfds[0].revents & POLLIN)
            conn_accept(pu);
    }

    // Unmounted: deliver the last replies, for a bounded time, then take
    // the channel down.
    flush_all(pu);
    for (auto &c : pu->conns)
        conn_close(pu, *c);
    pu->conns.clear();
    // Only the channel's own name goes, and only while it is still ours.
    struct stat st;
    if (fstatat(pu->mnt_fd, VUDEX_CHANNEL_NAME, &st, AT_SYMLINK_NOFOLLOW) ==
            0 &&
        st.st_dev == pu->chan_dev && st.st_ino == pu->chan_ino)
        unlinkat(pu->mnt_fd, VUDEX_CHANNEL_NAME, 0);
    close(pu->mnt_fd);
    pu->mnt_fd = -1;
    close(pu->listen_fd);
    pu->listen_fd = -1;
    pu->mounted = false;
    // Requests still suspended can never complete now.
    for (vudex_cc *cc : pu->runq)
        cc_destroy(pu, cc);
    pu->runq.clear();
    for (auto &q : pu->newq)
        for (vudex_cc *cc : q.second)
            cc_destroy(pu, cc);
    pu->newq.clear();
    return 0;
}
