/*
 * The layered-file-system library: a file system mounted over a directory
 * of another one, whose vnodes each stand for one vnode below and pass
 * operations down.  A layer module keeps the common per-mount header first
 * in its mount record, gives the library its bypass routine, and takes the
 * node hash, node creation, the root, statistics, sync, file handles and
 * the generic vnode operations (layer_*) from here.
 *
 * Each layer vnode shares the lock of the vnode below (v_vnlock points at
 * it), holds one reference on it, and keeps its node in the mount's hash
 * until it is reclaimed.
 */
#ifndef VELKOR_LAYER_H
#define VELKOR_LAYER_H

#include <velkor/kernel.h>

MALLOC_DECLARE(M_LAYERNODE);	/* layer nodes */

struct layer_node;
LIST_HEAD(layer_node_head, layer_node);

/* The common per-mount header; first in a layer's mount record. */
struct layer_mount {
	struct mount	*lm_lowermount;	/* the mount of the target */
	struct vnode	*lm_rootvp;	/* this layer's root (referenced) */
	uint32_t	 lm_flags;	/* LAYER_MNT_* */
	size_t		 lm_nodesize;	/* bytes of one node record */
	enum vtagtype	 lm_tag;	/* tag of the layer's vnodes */
	int		(*lm_bypass)(void *);	/* the default operation */
	int		(*lm_nodealloc)(struct mount *, struct vnode *, struct vnode **);
	int		(**lm_vnodeop_p)(void *);
	struct layer_node_head *lm_hashtbl;	/* node hash (grown as it fills) */
	u_long		 lm_hashmask;
	u_long		 lm_hashcount;	/* nodes in the hash */
	kmutex_t	 lm_hashlock;	/* serialises the hash and node creation */
};
#define LAYER_MNT_DEBUG		0x00000001	/* trace the bypass */

/* The node record of a layer vnode. */
struct layer_node {
	LIST_ENTRY(layer_node) ln_hash;
	struct vnode	*ln_lowervp;	/* referenced */
	struct vnode	*ln_vnode;	/* the layer vnode itself */
	uint32_t	 ln_flags;	/* LAYER_NODE_* */
};
#define LAYER_NODE_REMOVED	0x00000001	/* recycle when inactive */

#define MOUNTTOLAYERMOUNT(mp)	((struct layer_mount *)(mp)->mnt_data)
#define VTOLAYER(vp)		((struct layer_node *)(vp)->v_data)
#define LAYERVPTOLOWERVP(vp)	(VTOLAYER(vp)->ln_lowervp)

/*
 * The layer vnode over lowervp, which comes referenced and locked: an
 * existing one gets a reference and the lower reference is dropped; a new
 * one takes the lower reference over.  Either way *vpp comes back
 * referenced and locked (the lock is the lower vnode's).  On failure
 * lowervp is left as it came.
 */
int	layer_node_create(struct mount *, struct vnode *, struct vnode **);
/* Makes a new layer vnode over lowervp and enters it in the hash. */
int	layer_node_alloc(struct mount *, struct vnode *, struct vnode **);

/* file-system operations */
int	layerfs_start(struct mount *, int);
int	layerfs_root(struct mount *, struct vnode **);
int	layerfs_quotactl(struct mount *, int, uid_t, void *);
int	layerfs_statvfs(struct mount *, struct statvfs *);
int	layerfs_sync(struct mount *, int, kauth_cred_t);
int	layerfs_vget(struct mount *, ino_t, struct vnode **);
int	layerfs_fhtovp(struct mount *, struct fid *, struct vnode **);
int	layerfs_vptofh(struct vnode *, struct fid *, size_t *);
void	layerfs_init(void);
void	layerfs_done(void);
int	layerfs_snapshot(struct mount *, struct vnode *, struct timespec *);
int	layerfs_renamelock_enter(struct mount *);
void	layerfs_renamelock_exit(struct mount *);

/* vnode operations */
int	layer_lock(void *);
int	layer_unlock(void *);
int	layer_islocked(void *);
int	layer_fsync(void *);
int	layer_inactive(void *);
int	layer_reclaim(void *);
int	layer_open(void *);
int	layer_setattr(void *);
int	layer_access(void *);
int	layer_remove(void *);
int	layer_rmdir(void *);
int	layer_bwrite(void *);
int	layer_bmap(void *);
int	layer_getpages(void *);
int	layer_putpages(void *);

/* Runs the mount's bypass routine for an operation on layer vnode vp. */
#define LAYERFS_DO_BYPASS(vp, ap) \
	(*MOUNTTOLAYERMOUNT((vp)->v_mount)->lm_bypass)(ap)

#endif
