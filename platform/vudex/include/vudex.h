/*
 * vudex: user-space file-system framework (Linux stand-in).
 *
 * A file server builds an operations table, initialises the framework,
 * mounts and runs the main loop.  Every request runs in a continuation of
 * its own; a request that waits for descriptor I/O (the vudex_framev_enqueue
 * calls) is suspended and other requests are served meanwhile.
 *
 * There is no kernel side here.  vudex_mount() makes the server reachable
 * through a request channel: a local stream socket named VUDEX_CHANNEL_NAME
 * inside the mount point directory.  The client library (vudex_client.hpp)
 * and the command-line client `vudexctl` send the requests the kernel would
 * send.  Credentials in requests are checked against the connecting peer:
 * only a peer running as root may speak for another user.
 */
#ifndef VUDEX_H
#define VUDEX_H

#include <stddef.h>
#include <stdint.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <mntutil.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VUDEX_VERSION 34
#define VUDEX_CHANNEL_NAME ".vudex-channel"

/* Framework flags (the "kernel" flags and the library flags share a word). */
#define VUDEX_KFLAG_NOCACHE_NAME     0x01       /* no name cache */
#define VUDEX_KFLAG_NOCACHE_PAGE     0x02       /* no page cache */
#define VUDEX_KFLAG_LOOKUP_FULLPNBUF 0x20       /* lookup gets the whole rest of the path */
#define VUDEX_FLAG_OPDUMP            0x40000000 /* dump every request on stderr */

/* Name-operation codes of a lookup. */
#define VUDEX_NAMEI_LOOKUP 0
#define VUDEX_NAMEI_CREATE 1
#define VUDEX_NAMEI_DELETE 2
#define VUDEX_NAMEI_RENAME 3

/* Lookup component flags. */
#define VUDEX_NAMEI_ISLASTCN   0x8000
#define VUDEX_NAMEI_REQUIREDIR 0x80000 /* the name must be a directory */

/* Setback requests (vudex_setback). */
#define VUDEX_SETBACK_NOREF_N1 0x04 /* reclaim the node when the request ends */
#define VUDEX_SETBACK_NOREF_N2 0x08

/* Open-mode bits handed to the node open operation. */
#define VUDEX_FREAD     0x1
#define VUDEX_FWRITE    0x2
#define VUDEX_FNONBLOCK 0x4

/* Read and write io flags. */
#define VUDEX_IO_NDELAY 0x100

/* Frame I/O: what to watch, and the events of vudex_framev_enqueue_waitevent. */
#define VUDEX_FBIO_READ  0x01
#define VUDEX_FBIO_WRITE 0x02
#define VUDEX_FBIO_ERROR 0x04

/* Poll bits of the node poll operation. */
#define VUDEX_POLLIN  0x01
#define VUDEX_POLLOUT 0x04
#define VUDEX_POLLERR 0x08

/* Node attributes. */
enum vtype { VNON = 0, VREG = 1, VDIR = 2, VBAD = 8 };

#define VNOVAL (-1)

struct vattr {
    enum vtype va_type;
    mode_t va_mode;
    nlink_t va_nlink;
    uid_t va_uid;
    gid_t va_gid;
    uint64_t va_fsid;
    uint64_t va_fileid;
    uint64_t va_size;
    int64_t va_blocksize;
    struct timespec va_atime;
    struct timespec va_mtime;
    struct timespec va_ctime;
    struct timespec va_birthtime;
    uint64_t va_gen;
    uint64_t va_flags;
    uint64_t va_rdev;
    uint64_t va_bytes;
    uint64_t va_filerev;
    unsigned int va_vaflags;
};

/* Marks every attribute as having no value. */
void vudex_vattr_null(struct vattr *va);

typedef void *vudex_cookie_t;

struct vudex_usermount;
struct vudex_cc;
struct vudex_cred;
struct vudex_newinfo;
struct vudex_framebuf;

/* The name being looked up. */
struct vudex_cn {
    uint32_t pcn_nameiop;      /* VUDEX_NAMEI_* */
    uint32_t pcn_flags;        /* VUDEX_NAMEI_* flags */
    const char *pcn_name;      /* the component; with LOOKUP_FULLPNBUF the
                                  text runs to the end of the whole path */
    size_t pcn_namelen;        /* length of this component */
    size_t pcn_consume;        /* further characters this lookup used up */
    const struct vudex_cred *pcn_cred;
};

int vudex_cred_getuid(const struct vudex_cred *cred, uid_t *uid);
int vudex_cred_getgid(const struct vudex_cred *cred, gid_t *gid);
/* *ngroups: room in groups on entry, the number stored on return. */
int vudex_cred_getgroups(const struct vudex_cred *cred, gid_t *groups,
                         short *ngroups);

void vudex_newinfo_setcookie(struct vudex_newinfo *ni, vudex_cookie_t cookie);
void vudex_newinfo_setvtype(struct vudex_newinfo *ni, enum vtype type);

struct vudex_ops {
    int (*vudex_fs_unmount)(struct vudex_usermount *, int flags);
    int (*vudex_fs_statvfs)(struct vudex_usermount *, struct statvfs *);
    int (*vudex_fs_sync)(struct vudex_usermount *, int waitfor,
                         const struct vudex_cred *);

    int (*vudex_node_lookup)(struct vudex_usermount *, vudex_cookie_t dir,
                             struct vudex_newinfo *, struct vudex_cn *);
    int (*vudex_node_getattr)(struct vudex_usermount *, vudex_cookie_t,
                              struct vattr *, const struct vudex_cred *);
    int (*vudex_node_setattr)(struct vudex_usermount *, vudex_cookie_t,
                              const struct vattr *, const struct vudex_cred *);
    int (*vudex_node_open)(struct vudex_usermount *, vudex_cookie_t, int mode,
                           const struct vudex_cred *);
    int (*vudex_node_read)(struct vudex_usermount *, vudex_cookie_t,
                           uint8_t *buf, off_t offset, size_t *resid,
                           const struct vudex_cred *, int ioflag);
    int (*vudex_node_write)(struct vudex_usermount *, vudex_cookie_t,
                            uint8_t *buf, off_t offset, size_t *resid,
                            const struct vudex_cred *, int ioflag);
    int (*vudex_node_seek)(struct vudex_usermount *, vudex_cookie_t,
                           off_t oldoff, off_t newoff,
                           const struct vudex_cred *);
    int (*vudex_node_poll)(struct vudex_usermount *, vudex_cookie_t,
                           int *events);
    int (*vudex_node_inactive)(struct vudex_usermount *, vudex_cookie_t);
    int (*vudex_node_reclaim)(struct vudex_usermount *, vudex_cookie_t);
};

/* Clears the table: every operation takes the framework's default. */
void vudex_ops_init(struct vudex_ops *ops);

/* No-op file-system operations. */
int vudex_fsnop_unmount(struct vudex_usermount *, int flags);
int vudex_fsnop_statvfs(struct vudex_usermount *, struct statvfs *);
int vudex_fsnop_sync(struct vudex_usermount *, int waitfor,
                     const struct vudex_cred *);

/* Mount options the framework understands (for getmntopts). */
extern const struct mntopt vudexmopts[];

/*
 * Initialisation: version must be VUDEX_VERSION.  Returns a handle, or NULL
 * with errno set.
 */
struct vudex_usermount *_vudex_init52(int version, struct vudex_ops *ops,
                                      const char *mntfromname,
                                      const char *fstype, void *priv,
                                      uint32_t flags);

typedef void (*vudex_ml_loop_fn)(struct vudex_usermount *);
void vudex_ml_setloopfn(struct vudex_usermount *pu, vudex_ml_loop_fn fn);

/*
 * Detaches into the background.  The calling process waits until the child
 * has mounted (vudex_mount) and exits 0, or 1 when mounting failed.
 * Returns 0 in the child, -1 with errno on failure.
 */
int vudex_daemon(struct vudex_usermount *pu, int nochdir, int noclose);

/* Mounts on dir (an existing directory); 0, or -1 with errno. */
int vudex_mount(struct vudex_usermount *pu, const char *dir, int mntflags,
                vudex_cookie_t rootcookie);

/* Serves requests until unmounted: 0, or -1 with errno. */
int vudex_mainloop(struct vudex_usermount *pu);

/*
 * The server ends by itself (a signal that ends it, say), as at an unmount:
 * the requests that wait end, new ones are refused, and once those in
 * progress have ended the nodes are reclaimed, the file system's unmount is
 * called and vudex_mainloop returns 0.  For the loop function.
 */
void vudex_ml_end(struct vudex_usermount *pu);

/* Continuations. */
struct vudex_cc *vudex_cc_getcc(struct vudex_usermount *pu);
void vudex_setback(struct vudex_cc *cc, int what);

/* Frame buffers: growable byte buffers with a current offset. */
struct vudex_framebuf *vudex_framebuf_make(void);
void vudex_framebuf_destroy(struct vudex_framebuf *fb);
int vudex_framebuf_putdata(struct vudex_framebuf *fb, const void *data,
                           size_t len);
int vudex_framebuf_putdata_atoff(struct vudex_framebuf *fb, size_t off,
                                 const void *data, size_t len);
int vudex_framebuf_getdata_atoff(struct vudex_framebuf *fb, size_t off,
                                 void *data, size_t len);
int vudex_framebuf_getwindow(struct vudex_framebuf *fb, size_t off,
                             void **data, size_t *len);
int vudex_framebuf_seekset(struct vudex_framebuf *fb, size_t off);
size_t vudex_framebuf_telloff(struct vudex_framebuf *fb);
size_t vudex_framebuf_tellsize(struct vudex_framebuf *fb);
size_t vudex_framebuf_remaining(struct vudex_framebuf *fb);

/*
 * Frame I/O.  A read function fills a frame from a ready descriptor, a
 * write function writes one out: 0 with *done set when complete, 0 without
 * it to be called again when the descriptor is ready, else an error
 * number (or -1 when the stream ended before anything was transferred).
 */
typedef int (*vudex_framev_readframe_fn)(struct vudex_usermount *,
                                         struct vudex_framebuf *, int fd,
                                         int *done);
typedef int (*vudex_framev_writeframe_fn)(struct vudex_usermount *,
                                          struct vudex_framebuf *, int fd,
                                          int *done);
typedef int (*vudex_framev_cmpframe_fn)(struct vudex_usermount *,
                                        struct vudex_framebuf *,
                                        struct vudex_framebuf *, int *);
typedef void (*vudex_framev_gotframe_fn)(struct vudex_usermount *,
                                         struct vudex_framebuf *);
typedef void (*vudex_framev_fdnotify_fn)(struct vudex_usermount *, int, int);

/* Only direct receive and send are offered: cmp, got and notify must be NULL. */
int vudex_framev_init(struct vudex_usermount *pu, vudex_framev_readframe_fn rf,
                      vudex_framev_writeframe_fn wf,
                      vudex_framev_cmpframe_fn cmp,
                      vudex_framev_gotframe_fn got,
                      vudex_framev_fdnotify_fn notify);

/* Watch fd (what: VUDEX_FBIO_READ and/or VUDEX_FBIO_WRITE); 0 or -1. */
int vudex_framev_addfd(struct vudex_usermount *pu, int fd, int what);
/* Stop watching fd; requests waiting on it fail with ECONNRESET. */
int vudex_framev_removefd(struct vudex_usermount *pu, int fd, int error);
int vudex_framev_enablefd(struct vudex_usermount *pu, int fd, int what);
int vudex_framev_disablefd(struct vudex_usermount *pu, int fd, int what);

/*
 * Suspend the current request until the read (write) function completes
 * the frame on fd.  The frame's offset is reset to 0 first.  0 on success;
 * -1 with errno set to the function's non-zero result on failure.
 */
int vudex_framev_enqueue_directreceive(struct vudex_cc *cc, int fd,
                                       struct vudex_framebuf *fb, int flags);
int vudex_framev_enqueue_directsend(struct vudex_cc *cc, int fd,
                                    struct vudex_framebuf *fb, int flags);
/*
 * Suspend until one of the events in *what (VUDEX_FBIO_*) occurs on fd;
 * the events seen are left in *what (an error is always reported).
 * 0, or an error number when fd cannot be waited on.
 */
int vudex_framev_enqueue_waitevent(struct vudex_cc *cc, int fd, int *what);

#ifdef __cplusplus
}
#endif

#endif
