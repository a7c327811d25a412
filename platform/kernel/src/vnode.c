/*
 * Vnode life cycle and locks: allocation with recycling above a settable
 * limit, references, inactivation, cleaning (reclaim), the free list,
 * markers in a mount's vnode list, vflush, permissions and attributes.
 */
#include "kern.h"

/* Once numvnodes reaches desiredvnodes, getnewvnode tries to reuse a free vnode. numvnodes counts
   only the vnodes getnewvnode allocates, not markers. */
int desiredvnodes = 1024;
int numvnodes;
int prtactive;
struct vnode *rootvp;
kmutex_t mntvnode_lock;
kmutex_t vnode_free_list_lock;
/* The number of lock holds taken minus those released, over all vnode locks. Recursive holds are
   not counted. */
int k_locked_vnodes;

/* A vnode's v_state is 1 while it is on this list and 2 while it is a marker placed in a mount
   list. */
static struct vnodelst vnode_free_list;	/* unreferenced, oldest first */
static struct vnodelst vnode_all;	/* every vnode of file systems */

void
k_vnode_init(void)
{
	TAILQ_INIT(&vnode_free_list);
	TAILQ_INIT(&vnode_all);
	mutex_init(&mntvnode_lock, MUTEX_DEFAULT, IPL_NONE);
	mutex_init(&vnode_free_list_lock, MUTEX_DEFAULT, IPL_NONE);
}

/* A new vnode limit: every file system resizes its tables.  Returns the old one. */
int
k_set_desiredvnodes(int n)
{
	int old = desiredvnodes;
	/* A non-positive or unchanged value leaves the limit alone and skips the reinit pass. The old
	   value is returned either way. */
	if (n > 0 && n != old) {
		desiredvnodes = n;
		k_vfs_reinit_all();
	}
	return old;
}

struct vnode *
k_vnode_alloc_raw(void)
{
	struct vnode *vp = k_zalloc(sizeof(*vp));
	vp->v_magic = KMAGIC_VNODE;
	mutex_init(&vp->v_interlock, MUTEX_DEFAULT, IPL_NONE);
	LIST_INIT(&vp->v_cleanblkhd);
	LIST_INIT(&vp->v_dirtyblkhd);
	/* v_vnlock starts at the vnode's own lock, and every lock call goes through this pointer. */
	vp->v_vnlock = &vp->v_lock;
	return vp;
}

bool
k_vnode_dead(struct vnode *vp)
{
	return (vp->v_iflag & VI_CLEAN) != 0;
}

/* ---- locks ---------------------------------------------------------------- */

/* Lock operations on a vnode lock (which layered vnodes may share). */
int
vlockmgr(struct vnlock *l, int flags)
{
	/* Nothing waits here. A conflicting request recurses if allowed, returns EBUSY under
	   LK_NOWAIT, or panics as locking against oneself. */
	int type = flags & LK_TYPE_MASK;
	if (type == LK_EXCLUSIVE) {
		if (l->vl_excl || l->vl_shared) {
			if ((flags & LK_CANRECURSE) && l->vl_excl) {
				/* A recursive hold leaves k_locked_vnodes as it is. Exclusive plus two recursive
				   locks adds 1; three releases take vl_recurse from 2 to 0, then clear vl_excl and
				   subtract 1. */
				l->vl_recurse++;
				return 0;
			}
			if (flags & LK_NOWAIT)
				return EBUSY;
			panic("vnode lock: locking against myself (lock %p, %s)", (void *)l,
			    l->vl_excl ? "held exclusive" : "held shared");
		}
		l->vl_excl = 1;
	} else if (type == LK_SHARED) {
		if (l->vl_excl) {
			if (flags & LK_NOWAIT)
				return EBUSY;
			panic("vnode lock: shared lock of an exclusively held lock %p",
			    (void *)l);
		}
		/* Shared holds stack: each one adds 1 to vl_shared, and each release takes 1 away. */
		l->vl_shared++;
	} else if (type == LK_RELEASE) {
		if (l->vl_excl) {
			if (l->vl_recurse > 0) {
				l->vl_recurse--;
				return 0;
			}
			l->vl_excl = 0;
		} else if (l->vl_shared > 0)
			l->vl_shared--;
		else
			panic("vnode unlock: lock %p not held", (void *)l);
		k_locked_vnodes--;
		return 0;
	} else
		panic("vnode lock: bad lock type %#x", flags);
	k_locked_vnodes++;
	return 0;
}

int
k_vlock(struct vnode *vp, int flags)
{
	return vlockmgr(vp->v_vnlock, flags);
}

int
k_vunlock(struct vnode *vp)
{
	return vlockmgr(vp->v_vnlock, LK_RELEASE);
}

int
k_vislocked(struct vnode *vp)
{
	struct vnlock *l = vp->v_vnlock;
	if (l->vl_excl)
		return LK_EXCLUSIVE;
	if (l->vl_shared)
		return LK_SHARED;
	return 0;
}

int
vn_lock(struct vnode *vp, int flags)
{
	if (vp == NULL || vp->v_magic != KMAGIC_VNODE)
		panic("vn_lock: not a vnode");
	/* With LK_INTERLOCK the caller holds the interlock, and it is dropped first. */
	if (flags & LK_INTERLOCK)
		mutex_exit(&vp->v_interlock);
	/* A vnode being cleaned, or already clean, gives ENOENT unless LK_RETRY is set; block-device
	   vnodes are exempt. LK_RETRY and LK_INTERLOCK are stripped before VOP_LOCK. */
	if ((vp->v_iflag & (VI_XLOCK | VI_CLEAN)) && !(flags & LK_RETRY) &&
	    vp->v_type != VBLK)
		return ENOENT;
	return VOP_LOCK(vp, flags & ~(LK_RETRY | LK_INTERLOCK));
}

/* ---- references -------------------------------------------------------- */

static void
check_vnode(struct vnode *vp, const char *who)
{
	if (vp == NULL || vp->v_magic != KMAGIC_VNODE)
		panic("%s: not a vnode (%p)", who, (void *)vp);
}

static void
freelist_remove(struct vnode *vp)
{
	/* Removing a vnode that is not on the free list does nothing. */
	if (vp->v_state == 1) {
		TAILQ_REMOVE(&vnode_free_list, vp, v_freelist);
		vp->v_state = 0;
	}
}

static void
freelist_add(struct vnode *vp, bool head)
{
	/* Block-device vnodes never go on the free list, so they are never recycled. */
	if (vp->v_type == VBLK)
		return;
	if (head)
		TAILQ_INSERT_HEAD(&vnode_free_list, vp, v_freelist);
	else
		TAILQ_INSERT_TAIL(&vnode_free_list, vp, v_freelist);
	vp->v_state = 1;
}

void
vref(struct vnode *vp)
{
	check_vnode(vp, "vref");
	/* vref only adds to a reference that already exists. Going from zero is vget's job, since it
	   also takes the vnode off the free list. */
	if (vp->v_usecount <= 0)
		panic("vref: vnode %p is not referenced", (void *)vp);
	vp->v_usecount++;
}


int
vget(struct vnode *vp, int flags)
{
	check_vnode(vp, "vget");
	if (flags & LK_INTERLOCK) {
		if (!mutex_owned(&vp->v_interlock))
			panic("vget: LK_INTERLOCK without the interlock");
		mutex_exit(&vp->v_interlock);
	}
	if (vp->v_iflag & (VI_XLOCK | VI_CLEAN))
		return ENOENT;
	/* The first reference takes the vnode off the free list, so freelist_reusable cannot hand it
	   out. */
	if (vp->v_usecount == 0)
		freelist_remove(vp);
	vp->v_usecount++;
	if (flags & LK_TYPE_MASK) {
		int error = VOP_LOCK(vp, flags & (LK_TYPE_MASK | LK_NOWAIT | LK_CANRECURSE));
		if (error) {
			/* If the lock fails, the reference just taken is dropped, and at zero that puts the
			   vnode back on the free list. */
			vrele(vp);
			return error;
		}
	}
	return 0;
}

bool
k_vnode_unwritten(struct vnode *vp)
{
	return vp->v_uobj.uo_ndirty > 0 || !LIST_EMPTY(&vp->v_dirtyblkhd);
}

/* Writes back a vnode's dirty pages and buffers; 0, or the error of the write. */
static int
vnode_writeback(struct vnode *vp)
{
	if ((vp->v_iflag & VI_CLEAN) || vp->v_op == NULL || vp->v_type == VBAD)
		return 0;
	/* VI_XLOCK makes vget, vn_lock and freelist_reusable treat the vnode as busy while it is
	   written. */
	vp->v_iflag |= VI_XLOCK;
	int error = vinvalbuf(vp, V_SAVE, NOCRED, curlwp, false, 0);
	vp->v_iflag &= ~VI_XLOCK;
	return error;
}

/* Removes the file system's hold on a vnode: reclaim, dead operations. */
void
k_vclean(struct vnode *vp, int flags)
{
	(void)flags;
	/* A clean vnode is left as it is, so cleaning twice is harmless. */
	if (vp->v_iflag & VI_CLEAN)
		return;
	vp->v_iflag |= VI_XLOCK;
	bool active = vp->v_usecount > 0;
	/* write back what is cached: pages and buffers */
	if (vp->v_op != NULL && vp->v_type != VBAD)
		(void)vinvalbuf(vp, V_SAVE, NOCRED, curlwp, false, 0);
	/* A referenced vnode is inactivated first. VOP_INACTIVE sees a use count of 1, the real count
	   is put back after, and its recycle answer is ignored. */
	if (active && vp->v_op != NULL) {
		bool recycle = false;
		VOP_LOCK(vp, LK_EXCLUSIVE);
		vp->v_iflag |= VI_INACTNOW;
		int saved = vp->v_usecount;
		vp->v_usecount = 1;
		VOP_INACTIVE(vp, &recycle);
		vp->v_usecount = saved;
		vp->v_iflag &= ~VI_INACTNOW;
	}
	k_pages_free_vnode(vp);
	k_buf_purge_vnode(vp);
	if (vp->v_op != NULL) {
		/* VOP_RECLAIM sees a use count of 0, and the caller's count is put back after. */
		int saved = vp->v_usecount;
		vp->v_usecount = 0;
		VOP_RECLAIM(vp);
		vp->v_usecount = saved;
		if (vp->v_data != NULL)
			k_violation("reclaim left the file system's node attached to vnode %p",
			    (void *)vp);
	}
	if (vp->v_mount != NULL) {
		TAILQ_REMOVE(&vp->v_mount->mnt_vnodelist, vp, v_mntvnodes);
		vp->v_mount = NULL;
	}
	/* Once clean, the vnode has dead operations and type VBAD and is off its mount, and VI_CLEAN
	   makes any later cleaning a no-op. */
	vp->v_data = NULL;
	vp->v_op = dead_vnodeop_p;
	vp->v_tag = VT_NON;
	vp->v_type = VBAD;
	vp->v_vflag = 0;
	vp->v_iflag = (vp->v_iflag & ~VI_XLOCK) | VI_CLEAN;
}

/* The last reference goes: inactivate, then free list (or recycle). */
static void
vrelel(struct vnode *vp)
{
	/* Above one reference, only the count is lowered. */
	if (vp->v_usecount > 1) {
		vp->v_usecount--;
		return;
	}
	/* The last reference must be dropped unlocked (vput unlocks first), except for block devices. */
	if (k_vislocked(vp) && vp->v_type != VBLK)
		panic("vrele: last reference to locked vnode %p dropped (use vput)",
		    (void *)vp);
	bool recycle = false;
	/* The file system's inactive routine runs under the exclusive lock and decides whether to
	   recycle. */
	if (!(vp->v_iflag & VI_CLEAN)) {
		VOP_LOCK(vp, LK_EXCLUSIVE);
		vp->v_iflag |= VI_INACTNOW;
		VOP_INACTIVE(vp, &recycle);
		vp->v_iflag &= ~VI_INACTNOW;
	}
	/* The inactive routine must leave the count at exactly 1. */
	if (vp->v_usecount != 1)
		panic("vrele: reference count of vnode %p changed during inactive",
		    (void *)vp);
	vp->v_usecount = 0;
	/* Recycled and clean vnodes go to the head of the free list so they are reused first; others
	   go to the tail, keeping the list oldest first. */
	if (recycle) {
		k_vclean(vp, DOCLOSE);
		freelist_add(vp, true);
	} else
		freelist_add(vp, (vp->v_iflag & VI_CLEAN) != 0);
}

void
vrele(struct vnode *vp)
{
	check_vnode(vp, "vrele");
	if (vp->v_usecount <= 0)
		panic("vrele: vnode %p is not referenced", (void *)vp);
	vrelel(vp);
}

void
vput(struct vnode *vp)
{
	check_vnode(vp, "vput");
	if (vp->v_usecount <= 0)
		panic("vput: vnode %p is not referenced", (void *)vp);
	VOP_UNLOCK(vp, 0);
	vrelel(vp);
}

void
vgone(struct vnode *vp)
{
	check_vnode(vp, "vgone");
	if (vp->v_usecount <= 0)
		panic("vgone: vnode %p is not referenced", (void *)vp);
	/* vgone unlocks first, so that vrelel does not panic on a locked last reference. */
	if (k_vislocked(vp))
		VOP_UNLOCK(vp, 0);
	k_vclean(vp, DOCLOSE);
	vrelel(vp);
}

void
vrevoke(struct vnode *vp)
{
	/* An unreferenced vnode is left alone. Otherwise the extra reference taken here is the one
	   vgone's vrelel drops, after cleaning. */
	if (vp->v_usecount > 0) {
		vref(vp);
		vgone(vp);
	}
}

/* ---- new vnodes ------------------------------------------------------------- */

/*
 * The oldest free vnode that can be cleaned now, or NULL.  Nobody references
 * a free vnode, but a layer vnode shares the lock of the vnode below it, and
 * whoever holds that one (a lookup that is about to wrap it in a new layer
 * vnode, say) holds the free vnode's lock too: such a vnode stays until its
 * lock is free, and a new vnode is made meanwhile.
 */
static struct vnode *
freelist_reusable(void)
{
	struct vnode *vp;
	TAILQ_FOREACH(vp, &vnode_free_list, v_freelist) {
		/* Referenced, busy or inactivating vnodes are skipped, and so are vnodes whose lock is
		   held. */
		if (vp->v_usecount != 0 || (vp->v_iflag & (VI_XLOCK | VI_INACTNOW)))
			continue;
		if (vp->v_vnlock->vl_excl || vp->v_vnlock->vl_shared)
			continue;
		return vp;
	}
	return NULL;
}

int
getnewvnode(enum vtagtype tag, struct mount *mp, int (**vops)(void *), struct vnode **vpp)
{
	struct vnode *vp = NULL;
	if (vops == NULL)
		panic("getnewvnode: no operation vector (file system not attached?)");
	/* Below the limit a new vnode is always allocated. At or above it, a free vnode is reused if
	   one can be cleaned now. */
	if (numvnodes >= desiredvnodes && (vp = freelist_reusable()) != NULL) {
		freelist_remove(vp);
		/*
		 * What it caches is written back first; a vnode whose write
		 * fails keeps its pages and goes to the end of the list, to be
		 * written by a later sync, and a new vnode is made instead.
		 */
		if (vnode_writeback(vp) != 0) {
			freelist_add(vp, false);
			vp = NULL;
		}
	}
	if (vp != NULL) {
		vp->v_usecount = 0;
		k_vclean(vp, DOCLOSE);	/* the file system lets go of it */
		/* reuse the storage */
		struct vnode keep = *vp;
		memset(vp, 0, sizeof(*vp));
		vp->v_magic = KMAGIC_VNODE;
		vp->v_allvnodes = keep.v_allvnodes;
		mutex_init(&vp->v_interlock, MUTEX_DEFAULT, IPL_NONE);
		LIST_INIT(&vp->v_cleanblkhd);
		LIST_INIT(&vp->v_dirtyblkhd);
		vp->v_vnlock = &vp->v_lock;
	} else {
		vp = k_vnode_alloc_raw();
		/* Only newly allocated vnodes join vnode_all and raise numvnodes. */
		TAILQ_INSERT_TAIL(&vnode_all, vp, v_allvnodes);
		numvnodes++;
	}
	vp->v_tag = tag;
	vp->v_op = vops;
	vp->v_type = VNON;
	/* The vnode comes back unlocked, with one reference and type VNON, and is on mp's vnode list
	   if mp is given. */
	vp->v_usecount = 1;
	vp->v_mount = mp;
	if (mp != NULL)
		TAILQ_INSERT_TAIL(&mp->mnt_vnodelist, vp, v_mntvnodes);
	*vpp = vp;
	return 0;
}

void
ungetnewvnode(struct vnode *vp)
{
	check_vnode(vp, "ungetnewvnode");
	/* ungetnewvnode undoes getnewvnode and needs exactly one reference. The vnode is marked clean
	   without VOP_RECLAIM and goes to the head of the free list. */
	if (vp->v_usecount != 1)
		panic("ungetnewvnode: vnode %p busy", (void *)vp);
	if (k_vislocked(vp))
		k_vunlock(vp);
	vp->v_usecount = 0;
	if (vp->v_mount != NULL) {
		TAILQ_REMOVE(&vp->v_mount->mnt_vnodelist, vp, v_mntvnodes);
		vp->v_mount = NULL;
	}
	vp->v_data = NULL;
	vp->v_op = dead_vnodeop_p;
	vp->v_type = VBAD;
	vp->v_iflag |= VI_CLEAN;
	freelist_add(vp, true);
}

/* ---- markers ---------------------------------------------------------------- */

struct vnode *
vnalloc(struct mount *mp)
{
	struct vnode *vp = k_vnode_alloc_raw();
	/* A marker is counted nowhere and linked nowhere until vmark places it in its mount's list. */
	vp->v_iflag = VI_MARKER;
	vp->v_type = VNON;
	vp->v_mount = mp;
	return vp;
}

void
vnfree(struct vnode *vp)
{
	if (!(vp->v_iflag & VI_MARKER))
		panic("vnfree: not a marker");
	vp->v_magic = 0;
	k_release(vp);
}

void
vmark(struct vnode *mvp, struct vnode *vp)
{
	struct mount *mp = mvp->v_mount;
	if (!mutex_owned(&mntvnode_lock))
		panic("vmark: mntvnode_lock not held");
	/* The marker goes right after vp. vmark needs mntvnode_lock held. */
	TAILQ_INSERT_AFTER(&mp->mnt_vnodelist, vp, mvp, v_mntvnodes);
	mvp->v_state = 2;
}

struct vnode *
vunmark(struct vnode *mvp)
{
	struct mount *mp = mvp->v_mount;
	/* A marker that was never placed gives NULL. Otherwise the vnode after it is returned and the
	   marker is removed, so a walk can go on from where it stopped. */
	if (mvp->v_state != 2)
		return NULL;
	struct vnode *vp = TAILQ_NEXT(mvp, v_mntvnodes);
	TAILQ_REMOVE(&mp->mnt_vnodelist, mvp, v_mntvnodes);
	mvp->v_state = 0;
	return vp;
}

bool
vismarker(struct vnode *vp)
{
	return (vp->v_iflag & VI_MARKER) != 0;
}

/* ---- flushing a mount --------------------------------------------------------- */

int
vflush(struct mount *mp, struct vnode *skipvp, int flags)
{
	int busy = 0;
	struct vnode *vp, *next;
	for (vp = TAILQ_FIRST(&mp->mnt_vnodelist); vp; vp = next) {
		/* The next vnode is read first, because k_vclean unlinks vp from the mount's list. */
		next = TAILQ_NEXT(vp, v_mntvnodes);
		if (vismarker(vp) || vp == skipvp)
			continue;
		if ((flags & SKIPSYSTEM) && (vp->v_vflag & VV_SYSTEM))
			continue;
		if ((flags & WRITECLOSE) && (vp->v_writecount == 0 || vp->v_type != VREG))
			continue;
		if (vp->v_usecount == 0) {
			/* a free layer vnode whose lower vnode is held */
			if (k_vislocked(vp)) {
				busy++;
				continue;
			}
			/* Removing and then re-adding moves the cleaned vnode to the head of the free list. */
			freelist_remove(vp);
			k_vclean(vp, DOCLOSE);
			freelist_add(vp, true);
			continue;
		}
		/* FORCECLOSE cleans a referenced vnode but leaves its references; it stays off the free
		   list until they are dropped. */
		if (flags & FORCECLOSE) {
			k_vclean(vp, DOCLOSE);
			continue;
		}
		busy++;
	}
	/* Every vnode is still visited, and EBUSY is returned if any remained in use. */
	return busy ? EBUSY : 0;
}

int
k_mount_vnode_count(struct mount *mp)
{
	int n = 0;
	struct vnode *vp;
	TAILQ_FOREACH(vp, &mp->mnt_vnodelist, v_mntvnodes)
		if (!vismarker(vp))
			n++;
	return n;
}

/* ---- permissions and attributes --------------------------------------------- */

int
vaccess(enum vtype type, mode_t file_mode, uid_t uid, gid_t gid, mode_t acc_mode,
    kauth_cred_t cred)
{
	(void)type;
	/* The superuser gets every access except execute on a non-directory that has no execute bit at
	   all. */
	if (kauth_authorize_generic(cred, KAUTH_GENERIC_ISSUSER, NULL) == 0) {
		/* the superuser may execute only what someone may execute */
		if ((acc_mode & VEXEC) && type != VDIR &&
		    (file_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
			return EACCES;
		return 0;
	}
	mode_t mask = 0;
	/* Only one class is tried. Mode 0644 lets the owner have VREAD|VWRITE (mask 0600), but a group
	   member asking for VWRITE (mask 0020) gets EACCES, whatever the other bits allow. */
	if (kauth_cred_geteuid(cred) == uid) {
		if (acc_mode & VEXEC) mask |= S_IXUSR;
		if (acc_mode & VREAD) mask |= S_IRUSR;
		if (acc_mode & VWRITE) mask |= S_IWUSR;
		return (file_mode & mask) == mask ? 0 : EACCES;
	}
	int ismember = 0;
	kauth_cred_groupmember(cred, gid, &ismember);
	if (ismember) {
		if (acc_mode & VEXEC) mask |= S_IXGRP;
		if (acc_mode & VREAD) mask |= S_IRGRP;
		if (acc_mode & VWRITE) mask |= S_IWGRP;
		return (file_mode & mask) == mask ? 0 : EACCES;
	}
	if (acc_mode & VEXEC) mask |= S_IXOTH;
	if (acc_mode & VREAD) mask |= S_IROTH;
	if (acc_mode & VWRITE) mask |= S_IWOTH;
	return (file_mode & mask) == mask ? 0 : EACCES;
}

void
vattr_null(struct vattr *va)
{
	/* VNOVAL marks a field as not given. The memset clears everything else, including padding. */
	memset(va, 0, sizeof(*va));
	va->va_type = VNON;
	va->va_mode = (mode_t)VNOVAL;
	va->va_nlink = (nlink_t)VNOVAL;
	va->va_uid = (uid_t)VNOVAL;
	va->va_gid = (gid_t)VNOVAL;
	va->va_fsid = (dev_t)VNOVAL;
	va->va_fileid = (ino_t)VNOVAL;
	va->va_size = (u_quad_t)VNOVAL;
	va->va_blocksize = VNOVAL;
	va->va_atime.tv_sec = va->va_mtime.tv_sec = va->va_ctime.tv_sec =
	    va->va_birthtime.tv_sec = VNOVAL;
	va->va_atime.tv_nsec = va->va_mtime.tv_nsec = va->va_ctime.tv_nsec =
	    va->va_birthtime.tv_nsec = VNOVAL;
	va->va_gen = (u_long)VNOVAL;
	va->va_flags = (u_long)VNOVAL;
	va->va_rdev = (dev_t)VNOVAL;
	va->va_bytes = (u_quad_t)VNOVAL;
	va->va_filerev = (u_quad_t)VNOVAL;
	va->va_vaflags = 0;
}

const int vttoif_tab[9] = { 0, S_IFREG, S_IFDIR, S_IFBLK, 0020000, S_IFLNK, 0, 0,
	S_IFMT };

static long knotes;

void
k_vn_knote(struct vnode *vp, long hint)
{
	(void)vp; (void)hint;
	/* A note is only counted here; vp and hint are not used. */
	knotes++;
}

void
vprint(const char *label, struct vnode *vp)
{
	if (label != NULL)
		kprintf("%s: ", label);
	kprintf("vnode %p: type %d, usecount %d, writecount %d\n", (void *)vp,
	    (int)vp->v_type, vp->v_usecount, vp->v_writecount);
	/* VOP_PRINT is called only when the vnode has file-system data and operations. */
	if (vp->v_data != NULL && vp->v_op != NULL)
		VOP_PRINT(vp);
}
