/*
 * vkern: the kernel stand-in as seen by test programs and tools.
 *
 * One kernel lives in each process.  Every call returns 0 or an error
 * number (the host's errno values, translated by name; VK_EBALANCE for a
 * failed balance check, VK_EFTYPE for a file that is no module).
 * Paths name either a device ("/dev/<name>") or a file below a mount point
 * given to vk_mount() (for example "/mnt/dir/file").
 *
 * This header needs only <stddef.h> and <stdint.h>, so hosted programs and
 * kernel code can both include it.
 */
#ifndef VKERN_H
#define VKERN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VK_EBALANCE	1000	/* a balance check failed; see vk_report() */
/* The kernel's "inappropriate file type or format" (a module file that is
 * none), for which the host has no number of its own. */
#define VK_EFTYPE	1001

/* ---- kernel ------------------------------------------------------------- */
int	vk_init(void);			/* idempotent: the kernel starts once, when this library is loaded */
/* Text the kernel printed (printf, log, panic) since the last clear. */
const char *vk_console(void);
void	vk_console_clear(void);
void	vk_console_echo(int on);	/* also copy it to stderr (default off) */
/* Called instead of aborting when the kernel panics; may longjmp away. */
void	vk_set_panic_hook(void (*hook)(const char *msg));
/* The last balance or contract report. */
const char *vk_report(void);
/* Number of balance and contract violations found so far. */
int	vk_violations(void);
/* Checks now: no held buffer, no vnode in use by the facade ... */
int	vk_check_balance(void);

/* Clock: frozen at the given time, or (sec < 0) following the host clock. */
void	vk_clock_set(int64_t sec, long nsec);
/*
 * Clock: seeded.  Every later reading is a function of the seed and of the
 * number of readings before it since this call: it advances by about a
 * millisecond a reading, its part below the millisecond taken from the
 * seed, so a run that depends on the clock repeats.  vk_clock_set ends it.
 */
void	vk_clock_seed(uint64_t seed);
/* Credential of the calling "process" (default root, groups empty).  A
 * credential holds at most VK_NGROUPS groups: more, a negative count or
 * no list for a count give EINVAL and the credential stays as it was. */
#define VK_NGROUPS	16
int	vk_cred_set(uint32_t uid, uint32_t gid, const uint32_t *groups, int ngroups);
/* File-size limit of the calling process (default none). */
void	vk_fsize_limit(uint64_t bytes);
/* Signals posted to the calling process since the last call (bit n-1 = n). */
uint64_t vk_signals_take(void);
/* Vnodes kept before recycling starts (desiredvnodes), 1 to VK_MAXVNODES
 * (file systems size their tables by it); returns the old one.  A value
 * out of that range changes nothing. */
#define VK_MAXVNODES	1048576
int	vk_set_desiredvnodes(int);
int	vk_numvnodes(void);

/* ---- user memory: a 32-bit address space ----------------------------- */
/* Copies bytes into new user memory; *uaddr receives the 32-bit address. */
int	vk_user_put(const void *data, size_t len, uint32_t *uaddr);
int	vk_user_get(uint32_t uaddr, void *data, size_t len);
void	vk_user_reset(void);		/* forget all user memory */
/* The host's number for an error that kernel code returned: for test glue
 * that calls kernel functions directly and hands their errors to a test. */
int	vk_host_errno(int kernel_error);

/* ---- modules ------------------------------------------------------------ */
/* Loads a module file (*.kmod) and runs its command "initialise". */
int	vk_modload(const char *path);
/* The same, also giving the module's name (for vk_modunload). */
int	vk_modload_name(const char *path, char *name, size_t namelen);
/* The file-system types that the loaded module 'name' serves, apart by
 * ", " ("" for none); ENOENT when no such module is loaded. */
int	vk_modtypes(const char *name, char *types, size_t len);
/* Runs "finish" and unloads; then checks the balance of its types/pools. */
int	vk_modunload(const char *name);
int	vk_modcmd(const char *name, int cmd, void *arg);
int	vk_sysctl_exists(const char *dotted);	/* 1 when the node exists */

/* ---- block devices ------------------------------------------------------- */
#define VK_DEV_RDONLY	0x01		/* writes fail with EROFS */
int	vk_dev_attach(const char *name, const char *image, int flags);
int	vk_dev_detach(const char *name);
/* How the device answers the disk-label queries. */
#define VK_LABEL_PART	0	/* partition query answers (default) */
#define VK_LABEL_WEDGE	1	/* only the wedge query answers */
#define VK_LABEL_NONE	2	/* neither: ENOTTY */
#define VK_LABEL_FAIL	3	/* the partition query fails with 'error' */
struct vk_label {
	int		mode;		/* VK_LABEL_* */
	uint32_t	secsize;	/* sector size (0: 512) */
	uint32_t	dtype;		/* disk type (4 SCSI before any setting) */
	uint32_t	ntracks;	/* heads (default 255) */
	uint64_t	size;		/* partition size in sectors (0: image size) */
	int		error;		/* for VK_LABEL_FAIL */
	char		ptype[32];	/* partition type the wedge query gives
					 * ("" before any setting) */
};
int	vk_dev_label(const char *name, const struct vk_label *);
/* Makes the nth next read or write of the device fail with EIO
 * (n = 1: the very next); 0 cancels.  'sticky' keeps failing from then on. */
#define VK_IO_READ	1
#define VK_IO_WRITE	2
int	vk_dev_fail(const char *name, int which, unsigned long n, int sticky);
/* Makes every read or write of the device that touches bytes
 * [off, off + len) fail with EIO, whatever the count; len 0 cancels. */
int	vk_dev_fail_range(const char *name, int which, uint64_t off,
	    uint64_t len);
struct vk_dev_stats {
	uint64_t	reads, writes;		/* device transfers */
	uint64_t	bytes_read, bytes_written;
	uint64_t	cache_flushes;
	int		opens, writeopens;
};
int	vk_dev_stats(const char *name, struct vk_dev_stats *);

/* ---- buffer cache -------------------------------------------------------- */
int	vk_buf_held(void);		/* buffers held right now */
int	vk_buf_dirty(void);		/* delayed writes not yet done */
/* What the page cache holds in chunks with pages not yet written, in bytes
 * (with its own keeping): at most 8 MiB, and one write more, once a
 * write-back has failed. */
long	vk_pages_dirty(void);
/*
 * The host gives the kernel only this many bytes more (-1: all it has), as
 * a host whose memory runs out: the kernel then gives back what it holds
 * clean, and when that is not enough writes what waits and ends.
 */
void	vk_memory_limit(long long bytes);

/* ---- mounts ------------------------------------------------------------ */
#define VK_MNT_RDONLY	0x00000001
#define VK_MNT_SYNCHRONOUS 0x00000002
#define VK_MNT_ASYNC	0x00000040
#define VK_MNT_UPDATE	0x00010000
#define VK_MNT_RELOAD	0x00040000
#define VK_MNT_FORCE	0x00080000
#define VK_MNT_GETARGS	0x00400000
/* Mounts file-system type 'type' at 'mntpoint' (a new absolute name such as
 * "/mnt").  'args' is the type's argument record as user memory would hold
 * it (pointers inside it are 32-bit user addresses, see vk_user_put).
 * With VK_MNT_GETARGS the record is filled in and *len updated. */
int	vk_mount(const char *type, const char *mntpoint, int flags, void *args,
	    size_t *len);
/* Unmounts; then checks the balance (no vnode, no held buffer, no name
 * buffer, no live allocation of the file system's types and pools). */
int	vk_unmount(const char *mntpoint, int flags);
/* The name a mount at 'mntpoint' is kept under and found by: runs of
 * slashes as one, no "." or trailing slash, ".." resolved as a look-up
 * resolves it.  0, EINVAL, or ENAMETOOLONG when 'len' bytes do not hold it. */
int	vk_mount_name(const char *mntpoint, char *name, size_t len);
int	vk_sync(void);
/* Files of the volume mounted at 'mntpoint' that hold data their device has
 * not taken yet (a write-back that failed keeps it): their number in *files.
 * Data that nobody syncs is lost at the end of the process. */
int	vk_unwritten_count(const char *mntpoint, long *files);
/* Whether the file at 'path' holds such data: 1 or 0 in *unwritten. */
int	vk_unwritten(const char *path, int *unwritten);
/* Delayed writes of devices that failed and were not written since: each
 * one's device offset, the bytes it would have written and their length go
 * to fn (a non-zero return stops), then they are forgotten; *unkept gets
 * the number of those not kept (past 4 MiB of them). */
int	vk_lost_writes(int (*fn)(uint64_t off, const void *data, size_t len, void *ctx),
	    void *ctx, long *unkept);
/* Mounts the root file system of type 'type' from device 'dev' (a disk) the
 * way the kernel does at boot, through the type's mountroot operation, and
 * names it 'mntpoint'.  A dev of NULL means no root device (not a disk). */
int	vk_mountroot(const char *type, const char *dev, const char *mntpoint);

struct vk_statvfs {
	uint64_t	bsize, frsize, iosize;
	uint64_t	blocks, bfree, bavail, bresvd;
	uint64_t	files, ffree;
	uint64_t	namemax;
	uint64_t	flag;
	char		fstypename[32];
	char		mntonname[1024];
	char		mntfromname[1024];
};
int	vk_statvfs(const char *path, struct vk_statvfs *);

/* ---- files --------------------------------------------------------------- */
#define VK_O_RDONLY	0x0000
#define VK_O_WRONLY	0x0001
#define VK_O_RDWR	0x0002
#define VK_O_APPEND	0x0008
#define VK_O_CREAT	0x0200
#define VK_O_TRUNC	0x0400
#define VK_O_EXCL	0x0800
#define VK_O_SYNC	0x0080
#define VK_O_DIRECTORY	0x20000

#define VK_S_IFMT	0170000
#define VK_S_IFDIR	0040000
#define VK_S_IFREG	0100000
#define VK_S_IFBLK	0060000
struct vk_stat {
	uint32_t	mode;		/* type and permission bits */
	uint32_t	nlink;
	uint32_t	uid, gid;
	uint32_t	dev;
	uint64_t	ino;
	uint64_t	size;
	uint64_t	bytes;		/* space used */
	uint32_t	blksize;
	uint32_t	flags;		/* file flags, e.g. 0x10000 archived */
	int64_t		atime_sec, mtime_sec, ctime_sec, birthtime_sec;
	long		atime_nsec, mtime_nsec, ctime_nsec, birthtime_nsec;
	uint32_t	gen;
};

int	vk_open(const char *path, int flags, uint32_t mode, int *fd);
int	vk_close(int fd);
int	vk_read(int fd, void *buf, size_t len, size_t *done);
int	vk_write(int fd, const void *buf, size_t len, size_t *done);
int	vk_pread(int fd, void *buf, size_t len, uint64_t off, size_t *done);
int	vk_pwrite(int fd, const void *buf, size_t len, uint64_t off, size_t *done);
int	vk_seek(int fd, int64_t off, int whence, uint64_t *pos);
int	vk_ftruncate(int fd, uint64_t len);
int	vk_fsync(int fd);
#define VK_FSYNC_WAIT		0x0001
#define VK_FSYNC_DATAONLY	0x0002
#define VK_FSYNC_CACHE		0x0100	/* also flush the device's write cache */
int	vk_fsync_flags(int fd, int flags);
int	vk_fstat(int fd, struct vk_stat *);
/* Raw directory records (the kernel's dirent layout) from the fd's offset;
 * *done = bytes, 0 at the end. 'cookies' asks the file system for them. */
int	vk_getdents(int fd, void *buf, size_t len, size_t *done, int cookies);

int	vk_stat(const char *path, struct vk_stat *);
int	vk_mkdir(const char *path, uint32_t mode);
int	vk_rmdir(const char *path);
int	vk_unlink(const char *path);
int	vk_rename(const char *from, const char *to);
int	vk_truncate(const char *path, uint64_t len);
int	vk_chmod(const char *path, uint32_t mode);
int	vk_chflags(const char *path, uint32_t flags);
int	vk_chown(const char *path, uint32_t uid, uint32_t gid);
/* NULL times: both "now" (as utimes(path, NULL)). */
int	vk_utimes(const char *path, const int64_t *atime_sec, const int64_t *mtime_sec);
/* Nanoseconds 0 to 999999999, else EINVAL. */
int	vk_utimens(const char *path, int64_t asec, long ansec, int64_t msec, long mnsec);
int	vk_access(const char *path, int mode);	/* mode: 4 r, 2 w, 1 x */
int	vk_pathconf(const char *path, int name, long *value);

struct vk_dirent {
	uint64_t	fileno;
	uint8_t		type;		/* 4 directory, 8 regular file */
	uint16_t	namlen;
	char		name[512];
};
/* Calls fn for each entry of a directory ("." and ".." included) in the
 * order the file system lists them; a non-zero return of fn stops. */
int	vk_readdir(const char *path, int (*fn)(const struct vk_dirent *, void *),
	    void *ctx);

/* File handles: vptofh and fhtovp of the file system; the superuser's only
 * (a handle reaches its file past every directory's permissions), else
 * EPERM.  A file system that makes no handles: EOPNOTSUPP. */
int	vk_getfh(const char *path, void *fh, size_t *len);
int	vk_fhstat(const char *mntpoint, const void *fh, size_t len, struct vk_stat *);

/* ---- credentials ---------------------------------------------------------- */
/* Credential objects alive now (copies made by kauth_cred_dup/alloc and not
 * yet freed); 0 whenever no call is running. */
long	vk_cred_live(void);

/* ---- the in-memory file system (type "memfs", for tests) ----------------- */
/* Mounts a new, empty in-memory file system at mntpoint: no image; files
 * and directories keep owner, group and mode.  The root is owned by root,
 * mode 0755.  Unmount it with vk_unmount. */
int	vk_mount_memfs(const char *mntpoint, int flags);
/* Nodes (files and directories) alive in all in-memory file systems. */
long	vk_memfs_nodes(void);
/* The size of every in-memory file system mounted from now on: bytes of
 * file data (counted in whole pages, as statvfs reports them) and nodes;
 * 0 keeps the present value.  At first 64 MiB and 65536 nodes.  Past it a
 * write, a truncation or a new node fails with ENOSPC. */
void	vk_memfs_size(uint64_t bytes, long files);

/* ---- layered file systems ------------------------------------------------- */
/* Mounts layer type 'type' at mntpoint over the directory 'target' (a path
 * as vk_stat takes): 'target' is put in user memory and its 32-bit address
 * written into the first 4 bytes of the argument record 'args' (len bytes),
 * which then goes to vk_mount. */
int	vk_mount_layer(const char *type, const char *mntpoint, const char *target,
	    int flags, void *args, size_t len);
/* Switches the bypass trace of a layer mount on or off. */
int	vk_layer_debug(const char *mntpoint, int on);
/* Layer nodes alive now. */
long	vk_layer_nodes(void);
/* Makes the nth next creation of a layer node fail with ENOMEM (n = 1: the
 * very next); 0 cancels. */
void	vk_layer_fail(unsigned long n);

/* ---- descriptors of the calling process ----------------------------------- */
/* Enters a host descriptor (taken over: the caller gives up its own) into
 * the kernel's descriptor table: a socket as a socket file, anything else as
 * a host object.  *fd receives the kernel's descriptor number. */
int	vk_fd_import(int hostfd, int *fd);
int	vk_fd_close(int fd);		/* the close system call */
/* Closes fd as another thread of the process would, ms milliseconds from
 * now: the kernel's thread runs it when it sleeps or waits then. */
int	vk_fd_close_later(int fd, unsigned ms);
int	vk_fd_count(void);		/* open descriptors of the table */
long	vk_file_count(void);		/* live files (also those of mounts) */
long	vk_socket_count(void);		/* live sockets */
/* Opens a file whose file system hands the open a descriptor of its own
 * (a portal key, for example); *hostfd receives a descriptor of the host
 * for that object.  An ordinary file gives ENXIO. */
int	vk_open_fd(const char *path, int flags, int *hostfd);

/* Lock-contract checks of VOP calls (on by default). */
void	vk_contract_checks(int on);

#ifdef __cplusplus
}
#endif
#endif
