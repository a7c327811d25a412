/*
 * The virtual file system: vnodes and their operations, mounts and file
 * system operation tables, path look-up, attributes, directory records,
 * the page cache and the generic file-system routines.
 */
#ifndef VELKOR_K_VFS_H
#define VELKOR_K_VFS_H

#include <velkor/k_io.h>

/* ---- file modes, flags and open modes ------------------------------------ */
#define S_IFMT		0170000
/* File types are values of the S_IFMT field, not single bits, so test (mode & S_IFMT) == S_IFDIR.
   S_IFLNK (0120000) holds every bit of S_IFREG (0100000), so (mode & S_IFREG) is also true for a
   link, and S_IFBLK likewise holds S_IFDIR's bit. */
#define S_IFDIR		0040000
#define S_IFBLK		0060000
#define S_IFREG		0100000
#define S_IFLNK		0120000
#define S_ISUID		0004000
#define S_ISGID		0002000
#define S_ISTXT		0001000
#define S_IRWXU		0000700
#define S_IRUSR		0000400
#define S_IWUSR		0000200
#define S_IXUSR		0000100
#define S_IRWXG		0000070
#define S_IRGRP		0000040
#define S_IWGRP		0000020
#define S_IXGRP		0000010
#define S_IRWXO		0000007
#define S_IROTH		0000004
#define S_IWOTH		0000002
#define S_IXOTH		0000001
/* ACCESSPERMS is 0777, the nine read, write and execute bits of owner, group and others; ALLPERMS
   adds set-user-id, set-group-id and sticky to give 07777. */
#define ACCESSPERMS	(S_IRWXU | S_IRWXG | S_IRWXO)
#define ALLPERMS	(S_ISUID | S_ISGID | S_ISTXT | S_IRWXU | S_IRWXG | S_IRWXO)

/* file flags (va_flags) */
#define SF_ARCHIVED	0x00010000

/* open modes as the kernel sees them */
#define FREAD		0x00000001
/* FREAD and FWRITE are separate bits, so a file open for both carries 0x3, the same value as
   O_ACCMODE. */
#define FWRITE		0x00000002
#define FAPPEND		0x00000008
#define FFSYNC		0x00000080
#define O_ACCMODE	0x00000003
#define O_APPEND	FAPPEND
#define O_FSYNC		FFSYNC
#define O_CREAT		0x00000200
#define O_TRUNC		0x00000400
#define O_EXCL		0x00000800
/* Adding one turns the two-bit access field into FREAD/FWRITE bits: access value 0 gives 1
   (FREAD), 1 gives 2 (FWRITE), 2 gives 3 (both). Other flags pass through unchanged because an
   access value of at most 2 plus one never carries into bit 2; a value of 3 would. */
#define FFLAGS(o)	((o) + 1)

/* advisory locks */
struct flock {
	short	l_type;
};
#define F_GETLK		7
#define F_SETLK		8
#define F_UNLCK		2
#define F_WRLCK		3
#define F_POSIX		0x040
#define SEEK_SET	0
#define SEEK_CUR	1
#define SEEK_END	2

/* pathconf names */
#define _PC_LINK_MAX		1
#define _PC_MAX_CANON		2
#define _PC_MAX_INPUT		3
#define _PC_NAME_MAX		4
#define _PC_PATH_MAX		5
#define _PC_PIPE_BUF		6
#define _PC_CHOWN_RESTRICTED	7
#define _PC_NO_TRUNC		8
#define _PC_VDISABLE		9
#define _PC_SYNC_IO		10
#define _PC_FILESIZEBITS	11

/* events posted to watchers of a vnode */
#define NOTE_DELETE	0x0001
#define NOTE_WRITE	0x0002
#define NOTE_EXTEND	0x0004
#define NOTE_ATTRIB	0x0008
#define NOTE_LINK	0x0010
#define NOTE_RENAME	0x0020

/* ---- vnodes -------------------------------------------------------------- */
enum vtype { VNON, VREG, VDIR, VBLK, VCHR, VLNK, VBAD = 8 };
/*
 * Vnode tags: the file system a vnode belongs to.  Portal and idswapfs
 * vnodes are made with the numbers 8 and 10 themselves, so those two are
 * fixed; the others are free.
 */
enum vtagtype {
	VT_NON = 0,		/* no file system (test modules, dead vnodes) */
	VT_SPEC = 1,		/* device vnodes of the stand-in */
	VT_FATVOL = 2,
	VT_FILECORE = 3,	/* discvol */
	VT_PORTAL = 8,
	VT_IDSWAPFS = 10
};

struct vm_page;
/* The page object of a vnode; its pages are private to the page cache. */
struct uvm_object {
	kmutex_t	 vmobjlock;
	int		 uo_refs;
	int		 uo_npages;	/* resident pages */
	int		 uo_ndirty;	/* dirty resident pages */
	void		*uo_private;	/* page cache state */
};
/* Tests only the dirty count, so an object with resident pages of which none are dirty counts as
   clean. */
#define UVM_OBJ_IS_CLEAN(uobj)	((uobj)->uo_ndirty == 0)

struct vnlock {
	int	vl_excl;	/* exclusively locked */
	int	vl_shared;	/* shared holders */
	int	vl_recurse;
};
/* LK_TYPE_MASK selects the request kind, to be compared whole with LK_SHARED, LK_EXCLUSIVE or
   LK_RELEASE. LK_RELEASE (6) is a value of that field that contains LK_EXCLUSIVE's bit, so (flags
   & LK_EXCLUSIVE) is also true for a release. */
#define LK_TYPE_MASK	0x0000000f
#define LK_SHARED	0x00000001
#define LK_EXCLUSIVE	0x00000002
#define LK_RELEASE	0x00000006
/* The modifier bits lie above the mask and may be ORed onto any request kind. */
#define LK_NOWAIT	0x00000010
#define LK_CANRECURSE	0x00000040
#define LK_INTERLOCK	0x00010000
#define LK_RETRY	0x00020000

struct specinfo {
	struct mount	*si_mountpoint;
	dev_t		 si_rdev;
	int		 si_opencnt;
	int		 si_writecnt;
	void		*si_dev;	/* private */
};

TAILQ_HEAD(vnodelst, vnode);
/* A vnode can sit on three vnode queues at once through separate entries: a free list, its mount's
   mnt_vnodelist, and the list of all vnodes. Its buffers hang on two buf lists. */
struct vnode {
	/* Embedded so that its reference count and lock serve as the vnode's use count and interlock
	   through the v_usecount and v_interlock macros below. */
	struct uvm_object v_uobj;	/* page object, interlock, use count */
	voff_t		 v_size;	/* size known to the page cache */
	voff_t		 v_writesize;	/* size during a growing write */
	int		 v_iflag;	/* VI_* */
	int		 v_vflag;	/* VV_* */
	int		 v_writecount;	/* opens for writing */
	struct mount	*v_mount;
	int		 (**v_op)(void *);
	TAILQ_ENTRY(vnode) v_freelist;
	TAILQ_ENTRY(vnode) v_mntvnodes;
	TAILQ_ENTRY(vnode) v_allvnodes;	/* private */
	/* Both lists are linked through each buf's single b_vnbufs entry, so a buffer is on at most
	   one of them. */
	struct buflists	 v_cleanblkhd;
	struct buflists	 v_dirtyblkhd;
	union {
		struct specinfo	*vu_specinfo;
	} v_un;
	enum vtype	 v_type;
	enum vtagtype	 v_tag;
	struct vnlock	 v_lock;
	/* Being a pointer, v_vnlock can name a lock record other than this vnode's own v_lock. */
	struct vnlock	*v_vnlock;
	void		*v_data;	/* the file system's node */
	uint32_t	 v_magic;	/* private */
	int		 v_state;	/* private */
	int		 v_writeerr;	/* private: a lost background write */
};
/* These names are macros, so vp->v_usecount compiles to vp->v_uobj.uo_refs; any other variable or
   member spelled v_usecount, v_interlock, v_specinfo, v_rdev or v_specmountpoint after this header
   is rewritten as well. */
#define v_usecount	v_uobj.uo_refs
#define v_interlock	v_uobj.vmobjlock
#define v_specinfo	v_un.vu_specinfo
/* v_rdev and v_specmountpoint dereference v_specinfo, so they work only on a vnode whose
   v_specinfo has been set. */
#define v_rdev		v_specinfo->si_rdev
#define v_specmountpoint v_specinfo->si_mountpoint

/* v_vflag */
#define VV_ROOT		0x00000001	/* root of its file system */
#define VV_SYSTEM	0x00000004
/* v_iflag */
#define VI_XLOCK	0x00000800	/* being cleaned */
#define VI_MARKER	0x00008000	/* a marker in a mount's list */
#define VI_LAYER	0x00020000
#define VI_CLEAN	0x00080000	/* cleaned: dead */
#define VI_INACTNOW	0x00100000

extern int	desiredvnodes;	/* settable; above it vnodes are recycled */
extern int	numvnodes;
extern int	prtactive;
extern struct vnode *rootvp;
extern kmutex_t	mntvnode_lock;
extern kmutex_t	vnode_free_list_lock;

int	getnewvnode(enum vtagtype, struct mount *, int (**)(void *), struct vnode **);
void	ungetnewvnode(struct vnode *);
int	vget(struct vnode *, int);
void	vput(struct vnode *);
void	vrele(struct vnode *);
void	vref(struct vnode *);
void	vgone(struct vnode *);
void	vrevoke(struct vnode *);
int	vflush(struct mount *, struct vnode *, int);
#define SKIPSYSTEM	0x0001
#define FORCECLOSE	0x0002
#define WRITECLOSE	0x0004
#define DOCLOSE		0x0008
int	vn_lock(struct vnode *, int);
/* Lock operations (LK_* flags, LK_RELEASE to unlock) on a vnode lock. */
int	vlockmgr(struct vnlock *, int);
struct vnode *vnalloc(struct mount *);
void	vnfree(struct vnode *);
void	vmark(struct vnode *, struct vnode *);
struct vnode *vunmark(struct vnode *);
bool	vismarker(struct vnode *);
void	vprint(const char *, struct vnode *);
int	vaccess(enum vtype, mode_t, uid_t, gid_t, mode_t, kauth_cred_t);
/* These equal S_IRUSR, S_IWUSR and S_IXUSR (0400, 0200, 0100), the owner bits; shifting right by 3
   or 6 gives the group or other bit of the same right. */
#define VREAD		00400
#define VWRITE		00200
#define VEXEC		00100
extern const int vttoif_tab[];
/* Indexes vttoif_tab by the enum's number, so its entries follow enum vtype order (VNON 0 through
   VLNK 5, then VBAD 8) and each yields an S_IF* type value. */
#define VTTOIF(t)	(vttoif_tab[(int)(t)])
#define VN_KNOTE(vp, hint)	k_vn_knote(vp, hint)
void	k_vn_knote(struct vnode *, long);

/* ---- attributes ---------------------------------------------------------- */
struct vattr {
	enum vtype	va_type;
	mode_t		va_mode;
	nlink_t		va_nlink;
	uid_t		va_uid;
	gid_t		va_gid;
	dev_t		va_fsid;
	ino_t		va_fileid;
	u_quad_t	va_size;
	long		va_blocksize;
	struct timespec	va_atime;
	struct timespec	va_mtime;
	struct timespec	va_ctime;
	struct timespec	va_birthtime;
	u_long		va_gen;
	u_long		va_flags;
	dev_t		va_rdev;
	u_quad_t	va_bytes;
	u_quad_t	va_filerev;
	u_int		va_vaflags;
};
/* VNOVAL is -1. In an unsigned field it is stored as all ones, and comparing the field with VNOVAL
   matches only when the field is at least as wide as int, since a narrower one is promoted to a
   positive int first. */
#define VNOVAL		(-1)
#define VA_UTIMES_NULL	0x01	/* times given as "now" */
#define VA_EXCLUSIVE	0x02
/* Every field VNOVAL ("not given"), va_type VNON, va_vaflags 0. */
void	vattr_null(struct vattr *);

/* ---- I/O flags ---------------------------------------------------------- */
#define IO_ADV_MASK	0x00003
#define IO_ADV_SHIFT	0
/* With IO_ADV_SHIFT 0 the advice is simply the low two bits: flags 0x12 decode to 2. */
#define IO_ADV_DECODE(f) (((f) & IO_ADV_MASK) >> IO_ADV_SHIFT)
#define IO_UNIT		0x00010	/* all or nothing */
#define IO_APPEND	0x00020
#define IO_DSYNC	0x00200	/* data integrity */
/* IO_SYNC contains IO_DSYNC, so a test for IO_DSYNC also fires for IO_SYNC; (ioflag & IO_SYNC) ==
   IO_SYNC tells full file integrity apart. */
#define IO_SYNC		(0x00040 | IO_DSYNC)	/* file integrity */
/* Bits of VOP_FSYNC's flags argument; they may be combined. */
#define FSYNC_WAIT	0x0001
#define FSYNC_DATAONLY	0x0002
#define FSYNC_RECLAIM	0x0004
#define FSYNC_CACHE	0x0100

/* ---- directory records --------------------------------------------------- */
struct dirent {
	ino_t		d_fileno;
	uint16_t	d_reclen;
	uint16_t	d_namlen;
	uint8_t		d_type;
	char		d_name[MAXNAMLEN + 1];
};
#define DT_UNKNOWN	0
#define DT_DIR		4
#define DT_REG		8
#define _DIRENT_ALIGN(dp)	(sizeof((dp)->d_fileno) - 1)
#define _DIRENT_NAMEOFF(dp)	((char *)(void *)&(dp)->d_name - (char *)(void *)dp)
/* Record length is the name offset plus the name plus its NUL, rounded up to a multiple of
   sizeof(d_fileno). With an 8-byte ino_t the name starts at offset 13 and the mask is 7, so a
   5-byte name gives (13 + 5 + 1 + 7) & ~7 = 24. */
#define _DIRENT_RECLEN(dp, namlen) \
	((_DIRENT_NAMEOFF(dp) + (namlen) + 1 + _DIRENT_ALIGN(dp)) & ~_DIRENT_ALIGN(dp))
/* Reads d_namlen, so d_namlen must be set before this is used to fill d_reclen. */
#define _DIRENT_SIZE(dp)	_DIRENT_RECLEN(dp, (dp)->d_namlen)

/* ---- mounts --------------------------------------------------------------- */
typedef struct { int32_t __fsid_val[2]; } fsid_t;
#define VFS_NAMELEN	32
#define VFS_MNAMELEN	1024
struct statvfs {
	unsigned long	f_flag;
	unsigned long	f_bsize;
	unsigned long	f_frsize;
	unsigned long	f_iosize;
	fsblkcnt_t	f_blocks;
	fsblkcnt_t	f_bfree;
	fsblkcnt_t	f_bavail;
	fsblkcnt_t	f_bresvd;
	fsfilcnt_t	f_files;
	fsfilcnt_t	f_ffree;
	fsfilcnt_t	f_favail;
	fsfilcnt_t	f_fresvd;
	fsid_t		f_fsidx;
	unsigned long	f_fsid;
	unsigned long	f_namemax;
	uid_t		f_owner;
	char		f_fstypename[VFS_NAMELEN];
	char		f_mntonname[VFS_MNAMELEN];
	char		f_mntfromname[VFS_MNAMELEN];
};

#define MNT_RDONLY	0x00000001
#define MNT_SYNCHRONOUS	0x00000002
#define MNT_NOEXEC	0x00000004
#define MNT_NOSUID	0x00000008
#define MNT_NODEV	0x00000010
#define MNT_ASYNC	0x00000040
#define MNT_LOCAL	0x00001000
#define MNT_UPDATE	0x00010000
#define MNT_RELOAD	0x00040000
#define MNT_FORCE	0x00080000
#define MNT_GETARGS	0x00400000
#define MNT_NOATIME	0x04000000
#define MNT_WAIT	1
#define MNT_LAZY	3
#define IMNT_GONE	0x00000001
#define IMNT_UNMOUNT	0x00000002
#define IMNT_WANTRDWR	0x00000004	/* an update asks for writing */

/* The header every file handle starts with; the file system's own fields
 * follow it. */
struct fid {
	unsigned short	fid_len;
	unsigned short	fid_reserved;
	char		fid_data[];
};
/* The header is exactly fid_len and fid_reserved, so fid_data begins at byte 4 and a file system
   lays its own handle fields out from there. */
CTASSERT(sizeof(struct fid) == 4);

struct vfsops;
struct mount {
	TAILQ_ENTRY(mount) mnt_list;
	/* Linked through each vnode's v_mntvnodes; the list can also hold marker vnodes flagged
	   VI_MARKER. */
	struct vnodelst	 mnt_vnodelist;
	struct vfsops	*mnt_op;
	void		*mnt_data;	/* the file system's record */
	int		 mnt_refcnt;
	int		 mnt_flag;	/* MNT_* */
	int		 mnt_iflag;	/* IMNT_* */
	/* Both are shifts: a 4096-byte file-system block gives 12 and a 512-byte device block 9, so
	   one file-system block spans 1 << (12 - 9) = 8 device blocks. */
	int		 mnt_fs_bshift;	/* log2 of the file-system block */
	int		 mnt_dev_bshift;	/* log2 of the device block */
	struct statvfs	 mnt_stat;
	kmutex_t	 mnt_renamelock;
	int		 mnt_busy;	/* private */
	uint32_t	 mnt_magic;	/* private */
	void		*mnt_private;	/* private */
};
TAILQ_HEAD(mntlist, mount);
extern struct mntlist mountlist;
extern kmutex_t mountlist_lock;

struct vnodeopv_desc;
struct vfsops {
	const char *vfs_name;
	size_t	vfs_min_mount_data;
	int	(*vfs_mount)(struct mount *, const char *, void *, size_t *);
	int	(*vfs_start)(struct mount *, int);
	int	(*vfs_unmount)(struct mount *, int);
	int	(*vfs_root)(struct mount *, struct vnode **);
	int	(*vfs_quotactl)(struct mount *, int, uid_t, void *);
	int	(*vfs_statvfs)(struct mount *, struct statvfs *);
	int	(*vfs_sync)(struct mount *, int, kauth_cred_t);
	int	(*vfs_vget)(struct mount *, ino_t, struct vnode **);
	int	(*vfs_fhtovp)(struct mount *, struct fid *, struct vnode **);
	int	(*vfs_vptofh)(struct vnode *, struct fid *, size_t *);
	void	(*vfs_init)(void);
	void	(*vfs_reinit)(void);
	void	(*vfs_done)(void);
	int	(*vfs_mountroot)(void);
	int	(*vfs_snapshot)(struct mount *, struct vnode *, struct timespec *);
	int	(*vfs_extattrctl)(struct mount *, int, struct vnode *, int, const char *);
	int	(*vfs_suspendctl)(struct mount *, int);
	int	(*vfs_renamelock_enter)(struct mount *);
	void	(*vfs_renamelock_exit)(struct mount *);
	int	(*vfs_fsync)(struct vnode *, int);
	const struct vnodeopv_desc * const *vfs_opv_descs;
	int	vfs_refcount;		/* mounts using it */
	LIST_ENTRY(vfsops) vfs_list;
};
/* These call through mnt_op with no check, so the mount needs mnt_op set and the chosen member
   filled in. */
#define VFS_MOUNT(mp, a, b, c)	(*(mp)->mnt_op->vfs_mount)(mp, a, b, c)
#define VFS_START(mp, f)	(*(mp)->mnt_op->vfs_start)(mp, f)
#define VFS_UNMOUNT(mp, f)	(*(mp)->mnt_op->vfs_unmount)(mp, f)
#define VFS_ROOT(mp, vpp)	(*(mp)->mnt_op->vfs_root)(mp, vpp)
#define VFS_STATVFS(mp, sbp)	(*(mp)->mnt_op->vfs_statvfs)(mp, sbp)
#define VFS_SYNC(mp, w, c)	(*(mp)->mnt_op->vfs_sync)(mp, w, c)
#define VFS_VGET(mp, i, vpp)	(*(mp)->mnt_op->vfs_vget)(mp, i, vpp)
#define VFS_FHTOVP(mp, f, vpp)	(*(mp)->mnt_op->vfs_fhtovp)(mp, f, vpp)
/* Unlike the others this reaches the table through vp->v_mount, so the vnode must belong to a
   mount. */
#define VFS_VPTOFH(vp, f, s)	(*(vp)->v_mount->mnt_op->vfs_vptofh)(vp, f, s)

int	vfs_attach(struct vfsops *);
int	vfs_detach(struct vfsops *);
struct vfsops *vfs_getopsbyname(const char *);
void	vfs_unbusy(struct mount *, bool, struct mount **);
int	vfs_rootmountalloc(const char *, const char *, struct mount **);
void	vfs_destroy(struct mount *);
/* Gives the mount a file-system id no other mount has. */
void	vfs_getnewfsid(struct mount *);
struct mount *vfs_getvfs(fsid_t *);
int	set_statvfs_info(const char *, int, const char *, int, const char *,
	    struct mount *, struct lwp *);
void	copy_statvfs_info(struct statvfs *, const struct mount *);
long	makefstype(const char *);
int	vfs_stdextattrctl(struct mount *, int, struct vnode *, int, const char *);
int	eopnotsupp(void);
int	nullop(void *);

/* ---- path look-up ------------------------------------------------------- */
struct componentname {
	uint32_t	 cn_nameiop;	/* LOOKUP, CREATE, DELETE, RENAME */
	uint32_t	 cn_flags;
	kauth_cred_t	 cn_cred;
	char		*cn_pnbuf;	/* the whole path (a name buffer) */
	const char	*cn_nameptr;	/* this component */
	size_t		 cn_namelen;
	u_long		 cn_hash;
	size_t		 cn_consume;
};
struct nameidata {
	const char	*ni_dirp;	/* the path given */
	enum uio_seg	 ni_segflg;	/* where it lives */
	struct vnode	*ni_startdir;
	struct vnode	*ni_vp;		/* result */
	struct vnode	*ni_dvp;	/* its parent */
	size_t		 ni_pathlen;
	const char	*ni_next;
	struct componentname ni_cnd;
};
#define LOOKUP		0
#define CREATE		1
#define DELETE		2
#define RENAME		3
#define LOCKLEAF	0x00000004
#define LOCKPARENT	0x00000008
#define WANTPARENT	0x00000010
#define NOCACHE		0x00000020
#define FOLLOW		0x00000040
/* 0xfc covers LOCKLEAF, LOCKPARENT, WANTPARENT, NOCACHE and FOLLOW plus 0x80; HASBUF and the flags
   above it lie outside the mask. */
#define MODMASK		0x000000fc
#define HASBUF		0x00000400	/* cn_pnbuf is a name buffer to give back */
#define SAVENAME	0x00000800	/* keep the name buffer */
#define SAVESTART	0x00001000	/* keep ni_startdir referenced and the name */
#define ISDOTDOT	0x00002000
#define MAKEENTRY	0x00004000
#define ISLASTCN	0x00008000
#define REQUIREDIR	0x00080000
#define CREATEDIR	0x00200000
/* Sets only the operation, flags, segment, path and credential; ni_startdir and the result fields
   keep whatever they held. The credential is whatever kauth_cred_get() returns when the macro
   runs, not when namei does. */
#define NDINIT(ndp, op, flags, segflg, namep) do {			\
	(ndp)->ni_cnd.cn_nameiop = (op);				\
	(ndp)->ni_cnd.cn_flags = (flags);				\
	(ndp)->ni_segflg = (segflg);					\
	(ndp)->ni_dirp = (namep);					\
	(ndp)->ni_cnd.cn_cred = kauth_cred_get();			\
} while (0)
int	namei(struct nameidata *);
int	relookup(struct vnode *, struct vnode **, struct componentname *);
/* The name cache may always miss: cache_lookup answers -1 (not cached). */
int	cache_lookup(struct vnode *, struct vnode **, struct componentname *);
void	cache_enter(struct vnode *, struct vnode *, struct componentname *);
void	cache_purge1(struct vnode *, const struct componentname *, int);
#define PURGE_PARENTS	1
#define PURGE_CHILDREN	2
#define cache_purge(vp)	cache_purge1((vp), NULL, PURGE_PARENTS | PURGE_CHILDREN)

/* ---- vnode operations ------------------------------------------------------ */
struct vnodeop_desc {
	/* vdesc_offset is this operation's slot in every operation vector. The other offset fields are
	   byte offsets into the operation's args struct (see VOPARG_OFFSETOF), so generic code can
	   find the vnodes, credential and name of any call; VDESC_NO_OFFSET marks an args struct
	   lacking that item. */
	int		 vdesc_offset;
	const char	*vdesc_name;
	int		 vdesc_flags;
	const int	*vdesc_vp_offsets;
	int		 vdesc_vpp_offset;
	int		 vdesc_cred_offset;
	int		 vdesc_componentname_offset;
};
struct vnodeopv_entry_desc {
	const struct vnodeop_desc *opve_op;
	int (*opve_impl)(void *);
};
struct vnodeopv_desc {
	/* The address of a file system's vector pointer (spec_vnodeop_p, for instance, is of the
	   pointed-to type), so the vector built from opv_desc_ops can be stored into it. */
	int (***opv_desc_vector_p)(void *);
	const struct vnodeopv_entry_desc *opv_desc_ops;
};
#define VDESC_MAX_VPS		8
#define VDESC_NO_OFFSET		(-1)
/* These bits say which vnode arguments the operation gives back: VP0 to VP3 are the first four
   vnode arguments, WILLUNLOCK means the call unlocks one, and WILLPUT combines release and unlock
   as vput does. */
#define VDESC_VP0_WILLRELE	0x00000001	/* the call releases the reference */
#define VDESC_VP1_WILLRELE	0x00000002
#define VDESC_VP2_WILLRELE	0x00000004
#define VDESC_VP3_WILLRELE	0x00000008
#define VDESC_VP0_WILLUNLOCK	0x00000100	/* the call unlocks it */
#define VDESC_VP1_WILLUNLOCK	0x00000200
#define VDESC_VP2_WILLUNLOCK	0x00000400
#define VDESC_VP3_WILLUNLOCK	0x00000800
#define VDESC_VP0_WILLPUT	(VDESC_VP0_WILLRELE | VDESC_VP0_WILLUNLOCK)
#define VDESC_VP1_WILLPUT	(VDESC_VP1_WILLRELE | VDESC_VP1_WILLUNLOCK)
#define VDESC_VP2_WILLPUT	(VDESC_VP2_WILLRELE | VDESC_VP2_WILLUNLOCK)
#define VDESC_VP3_WILLPUT	(VDESC_VP3_WILLRELE | VDESC_VP3_WILLUNLOCK)
#define VDESC_NOMAP_VPP		0x00010000
#define VDESC_VPP_WILLRELE	0x00020000
/* For o = VOPARG_OFFSETOF(struct vop_lookup_args, a_dvp), VOPARG_OFFSETTO(struct vnode **, o, ap)
   yields &ap->a_dvp. */
#define VOPARG_OFFSETOF(s, m)	((int)offsetof(s, m))
#define VOPARG_OFFSETTO(t, o, a)	((t)(void *)((char *)(a) + (o)))
/* VOFFSET(vop_lookup) expands to vop_lookup_desc.vdesc_offset, the index of lookup in v_op. */
#define VOFFSET(op)	(op##_desc.vdesc_offset)

/* The operations, in vector order; index 0 is the default. */
#define VELKOR_VOPS(X)	\
	X(default) X(lookup) X(create) X(mknod) X(open) X(close) X(access)	\
	X(getattr) X(setattr) X(read) X(write) X(fcntl) X(ioctl) X(poll)	\
	X(kqfilter) X(revoke) X(mmap) X(fsync) X(seek) X(remove) X(link)	\
	X(rename) X(mkdir) X(rmdir) X(symlink) X(readdir) X(readlink)		\
	X(abortop) X(inactive) X(reclaim) X(lock) X(unlock) X(bmap)		\
	X(strategy) X(print) X(islocked) X(pathconf) X(advlock) X(whiteout)	\
	X(getpages) X(putpages) X(bwrite)
/* Each name in VELKOR_VOPS declares one vop_<name>_desc; the list has 42 names, matching
   VNODE_OPS_COUNT, so adding an operation means changing both. */
#define VELKOR_VOP_DECL(n)	extern const struct vnodeop_desc vop_##n##_desc;
VELKOR_VOPS(VELKOR_VOP_DECL)
#undef VELKOR_VOP_DECL
#define VNODE_OPS_COUNT	42

struct vop_generic_args { const struct vnodeop_desc *a_desc; };
/* Every args struct begins with a_desc, so a handler given only void * can read it as struct
   vop_generic_args to find which operation is being called. */
struct vop_lookup_args { const struct vnodeop_desc *a_desc; struct vnode *a_dvp;
	struct vnode **a_vpp; struct componentname *a_cnp; };
struct vop_create_args { const struct vnodeop_desc *a_desc; struct vnode *a_dvp;
	struct vnode **a_vpp; struct componentname *a_cnp; struct vattr *a_vap; };
struct vop_mknod_args { const struct vnodeop_desc *a_desc; struct vnode *a_dvp;
	struct vnode **a_vpp; struct componentname *a_cnp; struct vattr *a_vap; };
struct vop_open_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	int a_mode; kauth_cred_t a_cred; };
struct vop_close_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	int a_fflag; kauth_cred_t a_cred; };
struct vop_access_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	int a_mode; kauth_cred_t a_cred; };
struct vop_getattr_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	struct vattr *a_vap; kauth_cred_t a_cred; };
struct vop_setattr_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	struct vattr *a_vap; kauth_cred_t a_cred; };
struct vop_read_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	struct uio *a_uio; int a_ioflag; kauth_cred_t a_cred; };
struct vop_write_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	struct uio *a_uio; int a_ioflag; kauth_cred_t a_cred; };
struct vop_fcntl_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	u_int a_command; void *a_data; int a_fflag; kauth_cred_t a_cred; };
struct vop_ioctl_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	u_long a_command; void *a_data; int a_fflag; kauth_cred_t a_cred; };
struct vop_poll_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp; };
struct vop_kqfilter_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp; };
struct vop_revoke_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	int a_flags; };
struct vop_mmap_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	kauth_cred_t a_cred; };
struct vop_fsync_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	kauth_cred_t a_cred; int a_flags; off_t a_offlo; off_t a_offhi; };
struct vop_seek_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	off_t a_newoff; kauth_cred_t a_cred; };
struct vop_remove_args { const struct vnodeop_desc *a_desc; struct vnode *a_dvp;
	struct vnode *a_vp; struct componentname *a_cnp; };
struct vop_link_args { const struct vnodeop_desc *a_desc; struct vnode *a_dvp;
	struct vnode *a_vp; struct componentname *a_cnp; };
struct vop_rename_args { const struct vnodeop_desc *a_desc;
	struct vnode *a_fdvp; struct vnode *a_fvp; struct componentname *a_fcnp;
	struct vnode *a_tdvp; struct vnode *a_tvp; struct componentname *a_tcnp; };
struct vop_mkdir_args { const struct vnodeop_desc *a_desc; struct vnode *a_dvp;
	struct vnode **a_vpp; struct componentname *a_cnp; struct vattr *a_vap; };
struct vop_rmdir_args { const struct vnodeop_desc *a_desc; struct vnode *a_dvp;
	struct vnode *a_vp; struct componentname *a_cnp; };
struct vop_symlink_args { const struct vnodeop_desc *a_desc; struct vnode *a_dvp;
	struct vnode **a_vpp; struct componentname *a_cnp; struct vattr *a_vap;
	char *a_target; };
struct vop_readdir_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	struct uio *a_uio; kauth_cred_t a_cred; int *a_eofflag;
	off_t **a_cookies; int *a_ncookies; };
struct vop_readlink_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	struct uio *a_uio; kauth_cred_t a_cred; };
struct vop_abortop_args { const struct vnodeop_desc *a_desc; struct vnode *a_dvp;
	struct componentname *a_cnp; };
struct vop_inactive_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	bool *a_recycle; };
struct vop_reclaim_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp; };
struct vop_lock_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	int a_flags; };
struct vop_unlock_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	int a_flags; };
struct vop_bmap_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	daddr_t a_bn; struct vnode **a_vpp; daddr_t *a_bnp; int *a_runp; };
struct vop_strategy_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	struct buf *a_bp; };
struct vop_print_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp; };
struct vop_islocked_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp; };
struct vop_pathconf_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	int a_name; register_t *a_retval; };
struct vop_advlock_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	void *a_id; int a_op; struct flock *a_fl; int a_flags; };
struct vop_whiteout_args { const struct vnodeop_desc *a_desc; struct vnode *a_dvp;
	struct componentname *a_cnp; int a_flags; };
struct vop_getpages_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	voff_t a_offset; struct vm_page **a_m; int *a_count; int a_centeridx;
	int a_access_type; int a_advice; int a_flags; };
struct vop_putpages_args { const struct vnodeop_desc *a_desc; struct vnode *a_vp;
	voff_t a_offlo; voff_t a_offhi; int a_flags; };
struct vop_bwrite_args { const struct vnodeop_desc *a_desc; struct buf *a_bp; };

/* Calls through the vnode's operation vector; each checks the lock and
 * reference contract of its operation on entry and on return. */
int VOP_LOOKUP(struct vnode *, struct vnode **, struct componentname *);
int VOP_CREATE(struct vnode *, struct vnode **, struct componentname *, struct vattr *);
int VOP_MKNOD(struct vnode *, struct vnode **, struct componentname *, struct vattr *);
int VOP_OPEN(struct vnode *, int, kauth_cred_t);
int VOP_CLOSE(struct vnode *, int, kauth_cred_t);
int VOP_ACCESS(struct vnode *, int, kauth_cred_t);
int VOP_GETATTR(struct vnode *, struct vattr *, kauth_cred_t);
int VOP_SETATTR(struct vnode *, struct vattr *, kauth_cred_t);
int VOP_READ(struct vnode *, struct uio *, int, kauth_cred_t);
int VOP_WRITE(struct vnode *, struct uio *, int, kauth_cred_t);
int VOP_IOCTL(struct vnode *, u_long, void *, int, kauth_cred_t);
int VOP_FSYNC(struct vnode *, kauth_cred_t, int, off_t, off_t);
int VOP_REMOVE(struct vnode *, struct vnode *, struct componentname *);
int VOP_LINK(struct vnode *, struct vnode *, struct componentname *);
int VOP_RENAME(struct vnode *, struct vnode *, struct componentname *,
	struct vnode *, struct vnode *, struct componentname *);
int VOP_MKDIR(struct vnode *, struct vnode **, struct componentname *, struct vattr *);
int VOP_RMDIR(struct vnode *, struct vnode *, struct componentname *);
int VOP_SYMLINK(struct vnode *, struct vnode **, struct componentname *,
	struct vattr *, char *);
int VOP_READDIR(struct vnode *, struct uio *, kauth_cred_t, int *, off_t **, int *);
int VOP_READLINK(struct vnode *, struct uio *, kauth_cred_t);
int VOP_ABORTOP(struct vnode *, struct componentname *);
int VOP_INACTIVE(struct vnode *, bool *);
int VOP_RECLAIM(struct vnode *);
int VOP_LOCK(struct vnode *, int);
int VOP_UNLOCK(struct vnode *, int);
int VOP_BMAP(struct vnode *, daddr_t, struct vnode **, daddr_t *, int *);
int VOP_STRATEGY(struct vnode *, struct buf *);
int VOP_PRINT(struct vnode *);
int VOP_PATHCONF(struct vnode *, int, register_t *);
int VOP_ADVLOCK(struct vnode *, void *, int, struct flock *, int);
int VOP_GETPAGES(struct vnode *, voff_t, struct vm_page **, int *, int, int, int, int);
/* Called with the vnode's interlock held; returns with it released. */
int VOP_PUTPAGES(struct vnode *, voff_t, voff_t, int);

/* generic handlers for operation tables */
int	vn_default_error(void *);
/* Table entries get the operation's args struct as void *, and each must read it as the struct of
   the slot it is placed in. */
int	vn_bwrite(void *);
int	genfs_badop(void *);
int	genfs_nullop(void *);
int	genfs_enoioctl(void *);
int	genfs_einval(void *);
int	genfs_eopnotsupp(void *);
int	genfs_ebadf(void *);
int	genfs_fcntl(void *);
int	genfs_poll(void *);
int	genfs_kqfilter(void *);
int	genfs_revoke(void *);
int	genfs_mmap(void *);
int	genfs_seek(void *);
int	genfs_abortop(void *);
int	genfs_lock(void *);
int	genfs_unlock(void *);
int	genfs_islocked(void *);
int	genfs_getpages(void *);
int	genfs_putpages(void *);
int	genfs_null_putpages(void *);
int	genfs_pathconf(void *);
int	genfs_renamelock_enter(struct mount *);
void	genfs_renamelock_exit(struct mount *);
struct lockf;
int	lf_advlock(struct vop_advlock_args *, struct lockf **, off_t);

/* the generic-node header that the generic page routines use */
struct genfs_ops {
	void	(*gop_size)(struct vnode *, off_t, off_t *, int);
	int	(*gop_alloc)(struct vnode *, off_t, off_t, int, kauth_cred_t);
	int	(*gop_write)(struct vnode *, struct vm_page **, int, int);
	void	(*gop_markupdate)(struct vnode *, int);
};
/* VTOG casts v_data straight to a genfs_node, so a file system using the generic page routines
   must place a genfs_node at the start of its own node and set it up with genfs_node_init. */
struct genfs_node {
	const struct genfs_ops *g_op;
	krwlock_t	 g_glock;
	uint32_t	 g_magic;
};
#define VTOG(vp)	((struct genfs_node *)(vp)->v_data)
#define GOP_UPDATE_ACCESSED	1
#define GOP_UPDATE_MODIFIED	2
void	genfs_node_init(struct vnode *, const struct genfs_ops *);
void	genfs_node_destroy(struct vnode *);
void	genfs_size(struct vnode *, off_t, off_t *, int);
int	genfs_gop_write(struct vnode *, struct vm_page **, int, int);

/* ---- page cache -------------------------------------------------------- */
#define UVM_ADV_NORMAL		0
#define UBC_READ	0x001
#define UBC_WRITE	0x002
#define UBC_FAULTBUSY	0x004
#define UBC_WINSHIFT	16
/* 1 << 16 is 65536 bytes, the most one ubc_alloc window covers, so copying more takes several
   ubc_alloc and ubc_release rounds. */
#define UBC_WINSIZE	(1 << UBC_WINSHIFT)
/* The bits combine: PGO_CLEANIT | PGO_SYNCIO writes dirty pages and waits, adding PGO_FREE also
   drops them, and PGO_ALLPAGES makes a put ignore the offset range it is given. */
#define PGO_CLEANIT	0x001	/* write dirty pages */
#define PGO_SYNCIO	0x002	/* and wait for it */
#define PGO_FREE	0x008	/* drop the pages */
#define PGO_ALLPAGES	0x010	/* the whole object, range ignored */
#define PGO_LOCKED	0x040
#define VM_PROT_READ	0x01
#define VM_PROT_WRITE	0x02
/* A window onto at most *lenp bytes of the object's pages from offset
 * (cut at the window's end); ubc_release() puts the bytes back. */
void	*ubc_alloc(struct uvm_object *, voff_t, vsize_t *, int, int);
void	 ubc_release(void *, int);
void	 uvm_vnp_setsize(struct vnode *, voff_t);
void	 uvm_vnp_setwritesize(struct vnode *, voff_t);
int	 uvm_vnp_zerorange(struct vnode *, off_t, size_t);

/* ---- special (device) vnodes ------------------------------------------ */
extern int (**spec_vnodeop_p)(void *);
extern int (**dead_vnodeop_p)(void *);

#endif
