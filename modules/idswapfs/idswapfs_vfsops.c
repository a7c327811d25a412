/*
 * The module command, the file-system operation table, mount (with the
 * argument query) and unmount.  Everything else a mount does is the
 * layered-file-system library's.
 */
#include "idswapfs.h"

/* Registers the "idswap" file-system type as a loadable module and mounts it. A mount looks up the
   target directory, copies the two id tables into zeroed per-mount state, sets up the layer's node
   hash and lock, and makes the root layer node over the target. Every other mount operation goes
   to the layered-file-system library, and vnodes get the operation vectors named in
   idswapfs_vnodeopv_descs. A failed mount and an unmount tear down in the same order: the root
   node (or target vnode), then the hash and lock, then the state, with mnt_data cleared last. */
MODULE(MODULE_CLASS_VFS, idswapfs, NULL);

static struct sysctllog *idswapfs_sysctl_log;

static int idswapfs_mount(struct mount *, const char *, void *, size_t *);
static int idswapfs_unmount(struct mount *, int);

struct vfsops idswapfs_vfsops = {
	.vfs_name = "idswap",
	.vfs_min_mount_data = sizeof(struct idswap_mount_args),
	.vfs_mount = idswapfs_mount,
	.vfs_start = layerfs_start,
	.vfs_unmount = idswapfs_unmount,
	.vfs_root = layerfs_root,
	.vfs_quotactl = layerfs_quotactl,
	.vfs_statvfs = layerfs_statvfs,
	.vfs_sync = layerfs_sync,
	.vfs_vget = layerfs_vget,
	.vfs_fhtovp = layerfs_fhtovp,
	.vfs_vptofh = layerfs_vptofh,
	.vfs_init = layerfs_init,
	.vfs_reinit = NULL,
	.vfs_done = layerfs_done,
	.vfs_mountroot = NULL,
	.vfs_snapshot = layerfs_snapshot,
	.vfs_extattrctl = vfs_stdextattrctl,
	.vfs_suspendctl = (void *)eopnotsupp,
	.vfs_renamelock_enter = layerfs_renamelock_enter,
	.vfs_renamelock_exit = layerfs_renamelock_exit,
	.vfs_fsync = (void *)eopnotsupp,
	.vfs_opv_descs = idswapfs_vnodeopv_descs,
};

static int
idswapfs_modcmd(modcmd_t cmd, void *arg)
{
	int error;

	(void)arg;
	switch (cmd) {
	/* When vfs_attach fails, no sysctl nodes are made; when vfs_detach fails at FINI, the nodes
	   stay, so the type and its nodes come and go together. */
	case MODULE_CMD_INIT:
		error = vfs_attach(&idswapfs_vfsops);
		if (error != 0)
			break;
		sysctl_createv(&idswapfs_sysctl_log, 0, NULL, NULL,
		    CTLFLAG_PERMANENT, CTLTYPE_NODE, "vfs", NULL,
		    NULL, 0, NULL, 0, CTL_VFS, CTL_EOL);
		sysctl_createv(&idswapfs_sysctl_log, 0, NULL, NULL,
		    CTLFLAG_PERMANENT, CTLTYPE_NODE, "idswap", NULL,
		    NULL, 0, NULL, 0, CTL_VFS, 10, CTL_EOL);
		break;
	case MODULE_CMD_FINI:
		error = vfs_detach(&idswapfs_vfsops);
		if (error != 0)
			break;
		sysctl_teardown(&idswapfs_sysctl_log);
		break;
	default:
		error = ENOTTY;
		break;
	}
	return error;
}

/*
 * Undoes a mount from the point where the per-mount state exists: the root
 * node (which holds the target's reference) or else the target vnode, the
 * node hash and its lock, and the state.
 */
static void
idswapfs_mount_undo(struct mount *mp, struct vnode *targetvp, struct vnode *rootvp)
{
	struct idswap_tables *it = MOUNTTOIDSWAP(mp);
	struct layer_mount *lm = &it->it_layer;

	if (rootvp != NULL) {
		lm->lm_rootvp = NULL;
		vgone(rootvp);		/* reclaiming it releases the target */
	} else
		vput(targetvp);
	/* The state was zeroed by M_ZERO, so a failure before hashinit finds a NULL table here and
	   skips the hash and lock teardown. */
	if (lm->lm_hashtbl != NULL) {
		hashdone(lm->lm_hashtbl, HASH_LIST, lm->lm_hashmask);
		mutex_destroy(&lm->lm_hashlock);
	}
	free(it, M_UFSMNT);
	mp->mnt_data = NULL;
}

static int
idswapfs_mount(struct mount *mp, const char *path, void *data, size_t *data_len)
{
	struct idswap_mount_args *args = data;
	struct idswap_tables *it = MOUNTTOIDSWAP(mp);
	struct layer_mount *lm;
	struct lwp *l = curlwp;
	struct nameidata nd;
	struct vnode *targetvp, *vp;
	int error;

	/* This size check runs before the argument query as well, so a query with a short buffer also
	   gets EINVAL. */
	if (*data_len < sizeof(struct idswap_mount_args))
		return EINVAL;
	/* The query returns only the two counts and a zero target; the tables themselves are not
	   copied back. */
	if (mp->mnt_flag & MNT_GETARGS) {
		if (it == NULL)
			return EIO;
		args->ima_target = 0;
		args->ima_nuidpairs = it->it_nuids;
		args->ima_ngidpairs = it->it_ngids;
		*data_len = sizeof(struct idswap_mount_args);
		return 0;
	}
	error = kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, NULL);
	if (error)
		return error;
	/* An update is refused only after the superuser check, so a caller who is not the superuser
	   gets that check's error first. */
	if (mp->mnt_flag & MNT_UPDATE)
		return EOPNOTSUPP;

	memset(&nd, 0, sizeof(nd));
	NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_USERSPACE, UADDR32_PTR(args->ima_target));
	if ((error = namei(&nd)) != 0)
		return error;
	targetvp = nd.ni_vp;
	if (targetvp->v_type != VDIR) {
		vput(targetvp);
		return EINVAL;
	}

	it = malloc(sizeof(*it), M_UFSMNT, M_WAITOK | M_ZERO);
	mp->mnt_data = it;
	lm = &it->it_layer;
	lm->lm_lowermount = targetvp->v_mount;
	if (targetvp->v_mount->mnt_flag & MNT_LOCAL)
		mp->mnt_flag |= MNT_LOCAL;

	/* both counts are checked before either table is read */
	if (args->ima_nuidpairs < 0 || args->ima_nuidpairs > IDSWAP_MAX_UIDPAIRS ||
	    args->ima_ngidpairs < 0 || args->ima_ngidpairs > IDSWAP_MAX_GIDPAIRS) {
		/* The state is already attached to mp, so the undo frees it and puts the locked target
		   vnode. */
		error = EINVAL;
		goto fail;
	}
	it->it_nuids = args->ima_nuidpairs;
	it->it_ngids = args->ima_ngidpairs;
	/* Each copy is count times 8 bytes: 64 user pairs are 512 bytes, exactly filling it_uids, and
	   a count of 0 copies nothing. */
	error = copyin(UADDR32_PTR(args->ima_uidpairs), it->it_uids,
	    (size_t)it->it_nuids * sizeof(struct idswap_id_pair));
	if (error == 0)
		error = copyin(UADDR32_PTR(args->ima_gidpairs), it->it_gids,
		    (size_t)it->it_ngids * sizeof(struct idswap_id_pair));
	if (error)
		goto fail;

	vfs_getnewfsid(mp);
	lm->lm_nodesize = sizeof(struct layer_node);
	lm->lm_tag = IDSWAP_VTAG;
	lm->lm_bypass = idswap_bypass;
	lm->lm_nodealloc = layer_node_alloc;
	lm->lm_vnodeop_p = idswap_vnodeop_p;
	mutex_init(&lm->lm_hashlock, MUTEX_DEFAULT, IPL_NONE);
	lm->lm_hashtbl = hashinit(16, HASH_LIST, true, &lm->lm_hashmask);

	/* From here the root node holds the target's reference, so a later failure hands the undo vp
	   instead of targetvp. */
	error = layer_node_create(mp, targetvp, &vp);
	if (error)
		goto fail;
	vp->v_vflag |= VV_ROOT;
	VOP_UNLOCK(vp, 0);
	lm->lm_rootvp = vp;

	error = set_statvfs_info(path, UIO_USERSPACE, UADDR32_PTR(args->ima_target),
	    UIO_USERSPACE, mp->mnt_op->vfs_name, mp, l);
	if (error)
		idswapfs_mount_undo(mp, NULL, vp);
	return error;

fail:
	idswapfs_mount_undo(mp, targetvp, NULL);
	return error;
}

static int
idswapfs_unmount(struct mount *mp, int mntflags)
{
	struct idswap_tables *it = MOUNTTOIDSWAP(mp);
	struct layer_mount *lm = &it->it_layer;
	struct vnode *rootvp = lm->lm_rootvp;
	bool force = (mntflags & MNT_FORCE) != 0;
	int error;

	/* The root's own reference counts as one; any other holder makes the mount busy unless it is
	   forced. */
	if (rootvp->v_usecount > 1 && !force)
		return EBUSY;
	error = vflush(mp, rootvp, force ? FORCECLOSE : 0);
	if (error)
		return error;
	/* The root is reclaimed before the state is freed, because reclaiming it releases the target
	   vnode. */
	vgone(rootvp);
	mutex_destroy(&lm->lm_hashlock);
	hashdone(lm->lm_hashtbl, HASH_LIST, lm->lm_hashmask);
	free(it, M_UFSMNT);
	mp->mnt_data = NULL;
	return 0;
}
