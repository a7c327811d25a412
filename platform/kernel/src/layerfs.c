/*
 * The layered-file-system library (see <velkor/layer.h>): node hash and
 * node creation, the file-system operations a layer takes over from the
 * file system below, and the generic layer vnode operations.
 */
#include "kern.h"
#include <velkor/layer.h>

MALLOC_DEFINE(M_LAYERNODE, "layer node", "layered file-system nodes");

/* Test hook: the nth next node creation fails with ENOMEM (0: never). */
static unsigned long layer_fail_countdown;

void
k_layer_fail(unsigned long n)
{
	layer_fail_countdown = n;
}

long
k_layer_nodes(void)
{
	return M_LAYERNODE->ks_inuse;
}

/* ---- node hash -------------------------------------------------------------- */

static struct layer_node_head *
layer_hash_head(struct layer_mount *lmp, struct vnode *lowervp)
{
	uint32_t key = (uint32_t)((uintptr_t)lowervp >> 4) * 2654435761u;
	return &lmp->lm_hashtbl[(key >> 8) & lmp->lm_hashmask];
}

/*
 * Keeps chains short: past two nodes a bucket the table grows fourfold.
 * The mount made the first table; the header always holds the current one,
 * which is what the mount frees at the end.
 */
static void
layer_hash_grow(struct layer_mount *lmp)
{
	u_long oldmask = lmp->lm_hashmask, newmask;
	struct layer_node_head *old = lmp->lm_hashtbl, *tbl;
	struct layer_node *ln;

	if (lmp->lm_hashcount <= 2 * (oldmask + 1) || oldmask >= (1u << 20))
		return;
	tbl = hashinit((u_int)(oldmask + 1) * 4, HASH_LIST, true, &newmask);
	lmp->lm_hashtbl = tbl;
	lmp->lm_hashmask = newmask;
	for (u_long i = 0; i <= oldmask; i++)
		while ((ln = LIST_FIRST(&old[i])) != NULL) {
			LIST_REMOVE(ln, ln_hash);
			LIST_INSERT_HEAD(layer_hash_head(lmp, ln->ln_lowervp), ln, ln_hash);
		}
	hashdone(old, HASH_LIST, oldmask);
}

/* The layer vnode over lowervp, referenced (not locked); NULL if none. */
static struct vnode *
layer_node_find(struct mount *mp, struct vnode *lowervp)
{
	struct layer_mount *lmp = MOUNTTOLAYERMOUNT(mp);
	struct layer_node *ln;
	struct vnode *vp;
again:
	mutex_enter(&lmp->lm_hashlock);
	LIST_FOREACH(ln, layer_hash_head(lmp, lowervp), ln_hash) {
		if (ln->ln_lowervp != lowervp || ln->ln_vnode->v_mount != mp)
			continue;
		vp = ln->ln_vnode;
		mutex_exit(&lmp->lm_hashlock);
		if (vget(vp, 0) != 0)
			goto again;
		return vp;
	}
	mutex_exit(&lmp->lm_hashlock);
	return NULL;
}

int
layer_node_alloc(struct mount *mp, struct vnode *lowervp, struct vnode **vpp)
{
	struct layer_mount *lmp = MOUNTTOLAYERMOUNT(mp);
	struct layer_node *ln;
	struct vnode *vp;
	int error;

	if (lmp->lm_nodesize < sizeof(struct layer_node))
		panic("layer_node_alloc: node size %zu too small", lmp->lm_nodesize);
	/* getnewvnode may recycle a vnode of this mount: no lock held here */
	error = getnewvnode(lmp->lm_tag, mp, lmp->lm_vnodeop_p, &vp);
	if (error)
		return error;
	ln = kern_malloc(lmp->lm_nodesize, M_LAYERNODE, M_WAITOK | M_ZERO);
	ln->ln_lowervp = lowervp;
	ln->ln_vnode = vp;
	vp->v_type = lowervp->v_type;
	vp->v_iflag |= VI_LAYER;
	vp->v_data = ln;
	vp->v_vnlock = lowervp->v_vnlock;	/* one lock for both */
	if (vp->v_type == VBLK || vp->v_type == VCHR)
		vp->v_un = lowervp->v_un;

	mutex_enter(&lmp->lm_hashlock);
	LIST_INSERT_HEAD(layer_hash_head(lmp, lowervp), ln, ln_hash);
	lmp->lm_hashcount++;
	layer_hash_grow(lmp);
	mutex_exit(&lmp->lm_hashlock);
	*vpp = vp;
	return 0;
}

int
layer_node_create(struct mount *mp, struct vnode *lowervp, struct vnode **vpp)
{
	struct vnode *vp;
	int error;

	if ((vp = layer_node_find(mp, lowervp)) != NULL) {
		/* the layer vnode holds its own reference on lowervp */
		vrele(lowervp);
		*vpp = vp;
		return 0;
	}
	if (layer_fail_countdown > 0 && --layer_fail_countdown == 0)
		return ENOMEM;
	error = (*MOUNTTOLAYERMOUNT(mp)->lm_nodealloc)(mp, lowervp, &vp);
	if (error)
		return error;
	*vpp = vp;
	return 0;
}

/* ---- file-system operations ------------------------------------------------ */

int
layerfs_start(struct mount *mp, int flags)
{
	(void)mp; (void)flags;
	return 0;
}

int
layerfs_root(struct mount *mp, struct vnode **vpp)
{
	struct layer_mount *lmp = MOUNTTOLAYERMOUNT(mp);
	struct vnode *vp;

	if (lmp == NULL || (vp = lmp->lm_rootvp) == NULL)
		return EIO;
	vref(vp);
	if (vn_lock(vp, LK_EXCLUSIVE) != 0) {
		vrele(vp);
		return EIO;
	}
	*vpp = vp;
	return 0;
}

int
layerfs_quotactl(struct mount *mp, int cmd, uid_t uid, void *arg)
{
	struct mount *lower = MOUNTTOLAYERMOUNT(mp)->lm_lowermount;
	if (lower->mnt_op->vfs_quotactl == NULL)
		return EOPNOTSUPP;
	return (*lower->mnt_op->vfs_quotactl)(lower, cmd, uid, arg);
}

int
layerfs_statvfs(struct mount *mp, struct statvfs *sbp)
{
	struct mount *lower = MOUNTTOLAYERMOUNT(mp)->lm_lowermount;
	struct statvfs sb;
	int error;

	memset(&sb, 0, sizeof(sb));
	error = VFS_STATVFS(lower, &sb);
	if (error)
		return error;
	sbp->f_bsize = sb.f_bsize;
	sbp->f_frsize = sb.f_frsize;
	sbp->f_iosize = sb.f_iosize;
	sbp->f_blocks = sb.f_blocks;
	sbp->f_bfree = sb.f_bfree;
	sbp->f_bavail = sb.f_bavail;
	sbp->f_bresvd = sb.f_bresvd;
	sbp->f_files = sb.f_files;
	sbp->f_ffree = sb.f_ffree;
	sbp->f_favail = sb.f_favail;
	sbp->f_fresvd = sb.f_fresvd;
	copy_statvfs_info(sbp, mp);
	if (sbp->f_namemax == 0)
		sbp->f_namemax = sb.f_namemax;
	return 0;
}

int
layerfs_sync(struct mount *mp, int waitfor, kauth_cred_t cred)
{
	/* the file system below is synced on its own */
	(void)mp; (void)waitfor; (void)cred;
	return 0;
}

/* Wraps a vnode of the lower mount that came back locked. */
static int
layerfs_wrap(struct mount *mp, struct vnode *lowervp, struct vnode **vpp)
{
	int error = layer_node_create(mp, lowervp, vpp);
	if (error) {
		vput(lowervp);
		*vpp = NULL;
	}
	return error;
}

int
layerfs_vget(struct mount *mp, ino_t ino, struct vnode **vpp)
{
	struct mount *lower = MOUNTTOLAYERMOUNT(mp)->lm_lowermount;
	struct vnode *lowervp;
	int error;

	if (lower->mnt_op->vfs_vget == NULL)
		return EOPNOTSUPP;
	error = VFS_VGET(lower, ino, &lowervp);
	if (error)
		return error;
	return layerfs_wrap(mp, lowervp, vpp);
}

int
layerfs_fhtovp(struct mount *mp, struct fid *fidp, struct vnode **vpp)
{
	struct mount *lower = MOUNTTOLAYERMOUNT(mp)->lm_lowermount;
	struct vnode *lowervp;
	int error;

	if (lower->mnt_op->vfs_fhtovp == NULL)
		return EOPNOTSUPP;
	error = VFS_FHTOVP(lower, fidp, &lowervp);
	if (error)
		return error;
	return layerfs_wrap(mp, lowervp, vpp);
}

int
layerfs_vptofh(struct vnode *vp, struct fid *fhp, size_t *fh_size)
{
	struct vnode *lowervp = LAYERVPTOLOWERVP(vp);
	if (lowervp->v_mount == NULL || lowervp->v_mount->mnt_op->vfs_vptofh == NULL)
		return EOPNOTSUPP;
	return VFS_VPTOFH(lowervp, fhp, fh_size);
}

void
layerfs_init(void)
{
}

void
layerfs_done(void)
{
}

int
layerfs_snapshot(struct mount *mp, struct vnode *vp, struct timespec *ts)
{
	(void)mp; (void)vp; (void)ts;
	return EOPNOTSUPP;
}

int
layerfs_renamelock_enter(struct mount *mp)
{
	struct mount *lower = MOUNTTOLAYERMOUNT(mp)->lm_lowermount;
	if (lower->mnt_op->vfs_renamelock_enter == NULL)
		return 0;
	return (*lower->mnt_op->vfs_renamelock_enter)(lower);
}

void
layerfs_renamelock_exit(struct mount *mp)
{
	struct mount *lower = MOUNTTOLAYERMOUNT(mp)->lm_lowermount;
	if (lower->mnt_op->vfs_renamelock_exit != NULL)
		(*lower->mnt_op->vfs_renamelock_exit)(lower);
}

/* ---- vnode operations ---------------------------------------------------------- */

/* The lock is the lower vnode's (or the vnode's own once it is reclaimed). */
int
layer_lock(void *v)
{
	struct vop_lock_args *ap = v;
	return vlockmgr(ap->a_vp->v_vnlock, ap->a_flags);
}

int
layer_unlock(void *v)
{
	struct vop_unlock_args *ap = v;
	return vlockmgr(ap->a_vp->v_vnlock, LK_RELEASE);
}

int
layer_islocked(void *v)
{
	struct vop_islocked_args *ap = v;
	struct vnlock *l = ap->a_vp->v_vnlock;
	return l->vl_excl ? LK_EXCLUSIVE : l->vl_shared ? LK_SHARED : 0;
}

int
layer_fsync(void *v)
{
	struct vop_fsync_args *ap = v;
	/* a reclaim leaves the lower vnode to its own file system */
	if (ap->a_flags & FSYNC_RECLAIM)
		return 0;
	return LAYERFS_DO_BYPASS(ap->a_vp, ap);
}

int
layer_inactive(void *v)
{
	struct vop_inactive_args *ap = v;
	struct vnode *vp = ap->a_vp;

	/* a removed file is dropped at once, letting its lower vnode go */
	*ap->a_recycle = (VTOLAYER(vp)->ln_flags & LAYER_NODE_REMOVED) != 0;
	VOP_UNLOCK(vp, 0);
	return 0;
}

int
layer_reclaim(void *v)
{
	struct vop_reclaim_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct layer_mount *lmp = MOUNTTOLAYERMOUNT(vp->v_mount);
	struct layer_node *ln = VTOLAYER(vp);
	struct vnode *lowervp = ln->ln_lowervp;

	if (lmp->lm_rootvp == vp)
		lmp->lm_rootvp = NULL;
	mutex_enter(&lmp->lm_hashlock);
	LIST_REMOVE(ln, ln_hash);
	lmp->lm_hashcount--;
	mutex_exit(&lmp->lm_hashlock);
	vp->v_data = NULL;
	vp->v_vnlock = &vp->v_lock;
	kern_free(ln, M_LAYERNODE);
	vrele(lowervp);
	return 0;
}

int
layer_open(void *v)
{
	struct vop_open_args *ap = v;
	return LAYERFS_DO_BYPASS(ap->a_vp, ap);
}

int
layer_setattr(void *v)
{
	struct vop_setattr_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;

	if ((vp->v_mount->mnt_flag & MNT_RDONLY) &&
	    (vap->va_flags != (u_long)VNOVAL || vap->va_uid != (uid_t)VNOVAL ||
	    vap->va_gid != (gid_t)VNOVAL || vap->va_atime.tv_sec != VNOVAL ||
	    vap->va_mtime.tv_sec != VNOVAL || vap->va_mode != (mode_t)VNOVAL))
		return EROFS;
	if (vap->va_size != (u_quad_t)VNOVAL) {
		switch (vp->v_type) {
		case VDIR:
			return EISDIR;
		case VREG:
		case VLNK:
			if (vp->v_mount->mnt_flag & MNT_RDONLY)
				return EROFS;
			break;
		default:
			break;
		}
	}
	return LAYERFS_DO_BYPASS(vp, ap);
}

int
layer_access(void *v)
{
	struct vop_access_args *ap = v;
	struct vnode *vp = ap->a_vp;

	if ((ap->a_mode & VWRITE) && (vp->v_mount->mnt_flag & MNT_RDONLY) &&
	    (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK))
		return EROFS;
	return LAYERFS_DO_BYPASS(vp, ap);
}

/* remove and rmdir: on success the node is marked removed, so that its
 * last release recycles it and lets the lower vnode go. */
static int
layer_remove_like(void *v, struct vnode *vp)
{
	int error;
	vref(vp);
	error = LAYERFS_DO_BYPASS(vp, v);
	if (error == 0)
		VTOLAYER(vp)->ln_flags |= LAYER_NODE_REMOVED;
	vrele(vp);
	return error;
}

int
layer_remove(void *v)
{
	struct vop_remove_args *ap = v;
	return layer_remove_like(v, ap->a_vp);
}

int
layer_rmdir(void *v)
{
	struct vop_rmdir_args *ap = v;
	return layer_remove_like(v, ap->a_vp);
}

int
layer_bwrite(void *v)
{
	/* layer vnodes have no buffers of their own */
	(void)v;
	return EOPNOTSUPP;
}

int
layer_bmap(void *v)
{
	struct vop_bmap_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct vnode *lowervp = LAYERVPTOLOWERVP(vp);
	int error;

	ap->a_vp = lowervp;
	error = (*lowervp->v_op[VOFFSET(vop_bmap)])(ap);
	ap->a_vp = vp;
	return error;
}

/* The page routines move the call to the lower vnode's own interlock. */
int
layer_getpages(void *v)
{
	struct vop_getpages_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct vnode *lowervp = LAYERVPTOLOWERVP(vp);
	int error;

	if (ap->a_flags & PGO_LOCKED)
		return EBUSY;
	mutex_exit(&vp->v_interlock);
	mutex_enter(&lowervp->v_interlock);
	ap->a_vp = lowervp;
	error = (*lowervp->v_op[VOFFSET(vop_getpages)])(ap);
	ap->a_vp = vp;
	return error;
}

int
layer_putpages(void *v)
{
	struct vop_putpages_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct vnode *lowervp;
	int error;

	if (vp->v_data == NULL) {
		mutex_exit(&vp->v_interlock);
		return 0;
	}
	lowervp = LAYERVPTOLOWERVP(vp);
	mutex_exit(&vp->v_interlock);
	mutex_enter(&lowervp->v_interlock);
	ap->a_vp = lowervp;
	error = (*lowervp->v_op[VOFFSET(vop_putpages)])(ap);
	ap->a_vp = vp;
	return error;
}

/* The mount a layer mount stands on (its target's), or NULL for a mount
 * that is no layer. */
struct mount *
k_layer_lower_mount(struct mount *mp)
{
	if (mp == NULL || mp->mnt_op->vfs_root != layerfs_root || mp->mnt_data == NULL)
		return NULL;
	return MOUNTTOLAYERMOUNT(mp)->lm_lowermount;
}

/* ---- the debug flag, for tests ------------------------------------------------- */

/* Sets or clears the bypass trace of a layer mount; EINVAL for other mounts. */
int
k_layer_set_debug(struct mount *mp, int on)
{
	if (mp == NULL || mp->mnt_op->vfs_root != layerfs_root || mp->mnt_data == NULL)
		return EINVAL;
	if (on)
		MOUNTTOLAYERMOUNT(mp)->lm_flags |= LAYER_MNT_DEBUG;
	else
		MOUNTTOLAYERMOUNT(mp)->lm_flags &= ~LAYER_MNT_DEBUG;
	return 0;
}
