/*
 * The module command and the file-system operations of portal: mount
 * (with the server's listening socket), unmount, root and statistics.
 */
#include "portal_kern.h"

MODULE(MODULE_CLASS_VFS, portal, NULL);

/* Records the sysctl nodes made at load, so that sysctl_teardown at unload removes exactly those. */
static struct sysctllog *portal_sysctl_log;

static int portal_mount(struct mount *, const char *, void *, size_t *);
static int portal_start(struct mount *, int);
static int portal_unmount(struct mount *, int);
static int portal_statvfs(struct mount *, struct statvfs *);
static int portal_sync(struct mount *, int, kauth_cred_t);
static int portal_vget(struct mount *, ino_t, struct vnode **);
static void portal_init(void);
static void portal_done(void);

/* Null-terminated list passed through vfs_opv_descs; attaching the file system fills
   portal_vnodeop_p from portal_vnodeop_opv_desc. */
static const struct vnodeopv_desc * const portal_vnodeopv_descs[] = {
	&portal_vnodeop_opv_desc,
	NULL,
};

/* Operation table; vfs_min_mount_data lets the mount path reject argument data shorter than struct
   portal_mount_args before portal_mount runs, and operations the file system lacks point at
   eopnotsupp. */
struct vfsops portal_vfsops = {
	.vfs_name = "portal",
	.vfs_min_mount_data = sizeof(struct portal_mount_args),
	.vfs_mount = portal_mount,
	.vfs_start = portal_start,
	.vfs_unmount = portal_unmount,
	.vfs_root = portal_root,
	.vfs_quotactl = (void *)eopnotsupp,
	.vfs_statvfs = portal_statvfs,
	.vfs_sync = portal_sync,
	.vfs_vget = portal_vget,
	.vfs_fhtovp = (void *)eopnotsupp,
	.vfs_vptofh = (void *)eopnotsupp,
	.vfs_init = portal_init,
	.vfs_reinit = NULL,
	.vfs_done = portal_done,
	.vfs_mountroot = NULL,
	.vfs_snapshot = (void *)eopnotsupp,
	.vfs_extattrctl = vfs_stdextattrctl,
	.vfs_suspendctl = (void *)eopnotsupp,
	.vfs_renamelock_enter = genfs_renamelock_enter,
	.vfs_renamelock_exit = genfs_renamelock_exit,
	.vfs_fsync = (void *)eopnotsupp,
	.vfs_opv_descs = portal_vnodeopv_descs,
};

/* On load, attach the operations and then create the vfs and vfs.portal sysctl nodes; on unload,
   detach first and tear the nodes down only when detaching succeeds, so the nodes stay as long as
   the file system does. Any other command gets ENOTTY. */
static int
portal_modcmd(modcmd_t cmd, void *arg)
{
	int error;

	(void)arg;
	switch (cmd) {
	case MODULE_CMD_INIT:
		error = vfs_attach(&portal_vfsops);
		/* A failed attach returns before any sysctl node exists, so there is nothing to undo. */
		if (error != 0)
			break;
		sysctl_createv(&portal_sysctl_log, 0, NULL, NULL,
		    CTLFLAG_PERMANENT, CTLTYPE_NODE, "vfs", NULL,
		    NULL, 0, NULL, 0, CTL_VFS, CTL_EOL);
		sysctl_createv(&portal_sysctl_log, 0, NULL, NULL,
		    CTLFLAG_PERMANENT, CTLTYPE_NODE, "portal", NULL,
		    NULL, 0, NULL, 0, CTL_VFS, 8, CTL_EOL);
		break;
	case MODULE_CMD_FINI:
		error = vfs_detach(&portal_vfsops);
		/* vfs_detach can fail, for example while the file system is still mounted; the sysctl
		   nodes are then kept. */
		if (error != 0)
			break;
		sysctl_teardown(&portal_sysctl_log);
		break;
	default:
		error = ENOTTY;
		break;
	}
	return error;
}

static void
portal_init(void)
{
}

static void
portal_done(void)
{
}

/* Takes a descriptor of the caller's for a local-domain socket, builds the root directory vnode
   and the mount record, and keeps the mount's own reference on the socket's file so that it
   outlives the caller's descriptor. MNT_GETARGS reports zeros, and updates are refused. */
static int
portal_mount(struct mount *mp, const char *path, void *data, size_t *data_len)
{
	struct lwp *l = curlwp;
	struct portal_mount_args *args = data;
	struct portal_mount_state *fmp;
	struct portal_keynode *pn;
	struct socket *so;
	struct vnode *rvp;
	file_t *fp;
	int error;

	if (*data_len < sizeof(*args))
		return EINVAL;

	/* The descriptor number and config address are not recorded, so both are reported as 0. */
	if (mp->mnt_flag & MNT_GETARGS) {
		fmp = VFSTOPORTAL(mp);
		if (fmp == NULL)
			return EIO;
		args->pma_config = 0;
		args->pma_server = 0;
		*data_len = sizeof(*args);
		return 0;
	}
	if (mp->mnt_flag & MNT_UPDATE)
		return EOPNOTSUPP;

	/* The server's listening socket, a local one. */
	if (args->pma_server < 0 ||
	    (fp = fd_getfile((unsigned)args->pma_server)) == NULL)
		return EBADF;
	/* Each return after a successful fd_getfile calls fd_putfile first, as each error path below
	   does. */
	if (fp->f_type != DTYPE_SOCKET) {
		fd_putfile((unsigned)args->pma_server);
		return ENOTSOCK;
	}
	so = fp->f_data;
	/* Only AF_LOCAL sockets are accepted; any other family gets ESOCKTNOSUPPORT. */
	if (so->so_proto->pr_domain->dom_family != AF_LOCAL) {
		fd_putfile((unsigned)args->pma_server);
		return ESOCKTNOSUPPORT;
	}

	error = getnewvnode(VT_PORTAL, mp, portal_vnodeop_p, &rvp);
	if (error) {
		fd_putfile((unsigned)args->pma_server);
		return error;
	}

	/* M_WAITOK allocations sleep until they succeed, so no null check follows. The root's key node
	   has no key (pt_arg null, size 0), a case portal_reclaim handles. */
	pn = malloc(sizeof(*pn), M_TEMP, M_WAITOK);
	fmp = malloc(sizeof(*fmp), M_UFSMNT, M_WAITOK);
	rvp->v_type = VDIR;
	rvp->v_vflag |= VV_ROOT;
	pn->pt_arg = NULL;
	pn->pt_size = 0;
	pn->pt_fileid = PORTAL_ROOTFILEID;
	rvp->v_data = pn;
	fmp->pm_root = rvp;
	fmp->pm_server = fp;

	/* The mount's own reference is taken under f_lock. It keeps the file alive after fd_putfile
	   and after the process closes its descriptor, and portal_unmount drops it with closef. */
	mutex_enter(&fp->f_lock);
	fp->f_count++;
	mutex_exit(&fp->f_lock);
	fd_putfile((unsigned)args->pma_server);

	mp->mnt_stat.f_namemax = 511;
	mp->mnt_flag |= MNT_LOCAL;
	mp->mnt_data = fmp;
	vfs_getnewfsid(mp);

	/* Records the mount point and copies the config pathname from user space as the mounted-from
	   name. */
	error = set_statvfs_info(path, UIO_USERSPACE,
	    UADDR32_PTR(args->pma_config), UIO_USERSPACE, "portal", mp, l);
	if (error) {
		/*
		 * The mount does not come about: nothing of it stays.  The
		 * server's socket is still the server's; only the mount's
		 * reference on it goes.
		 */
		mp->mnt_data = NULL;
		mp->mnt_flag &= ~MNT_LOCAL;
		/* Reclaiming the root frees pn through portal_reclaim, and closef drops the reference
		   taken above, so the failed mount leaves neither behind. */
		vgone(rvp);		/* reclaiming it frees its record */
		(void)closef(fp);
		free(fmp, M_UFSMNT);
	}
	return error;
}

static int
portal_start(struct mount *mp, int flags)
{
	(void)mp;
	(void)flags;
	return 0;
}

/* Refuses with EBUSY while the root is in use beyond the mount's own reference, unless forced. It
   then flushes the other vnodes (closing them by force under MNT_FORCE), removes the root, shuts
   the socket down in both directions and frees the mount state. */
static int
portal_unmount(struct mount *mp, int mntflags)
{
	struct portal_mount_state *fmp = VFSTOPORTAL(mp);
	struct vnode *rtvp = fmp->pm_root;
	int error, flags = 0;

	if (mntflags & MNT_FORCE)
		flags |= FORCECLOSE;
	/* The mount itself holds one use of the root, so a count above 1 means some other holder, such
	   as a process whose current directory is the root. */
	if (rtvp->v_usecount > 1 && (mntflags & MNT_FORCE) == 0)
		return EBUSY;
	if ((error = vflush(mp, rtvp, flags)) != 0)
		return error;

	vgone(rtvp);

	/* The server's socket goes: shut it down and drop our reference. */
	(void)soshutdown((struct socket *)fmp->pm_server->f_data, SHUT_RDWR);
	(void)closef(fmp->pm_server);

	free(mp->mnt_data, M_UFSMNT);
	mp->mnt_data = NULL;
	return 0;
}

/* Gives back the one root vnode with a new reference, locked exclusively. */
int
portal_root(struct mount *mp, struct vnode **vpp)
{
	struct vnode *vp = VFSTOPORTAL(mp)->pm_root;

	vref(vp);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
	*vpp = vp;
	return 0;
}

/* Fixed figures: two 512-byte blocks, none free, and one file; copy_statvfs_info adds the mount's
   recorded names and ids. */
static int
portal_statvfs(struct mount *mp, struct statvfs *sbp)
{
	sbp->f_bsize = 512;
	sbp->f_frsize = 512;
	sbp->f_iosize = 512;
	sbp->f_blocks = 2;
	sbp->f_bfree = 0;
	sbp->f_bavail = 0;
	sbp->f_bresvd = 0;
	sbp->f_files = 1;
	sbp->f_ffree = 0;
	sbp->f_favail = 0;
	sbp->f_fresvd = 0;
	copy_statvfs_info(sbp, mp);
	return 0;
}

static int
portal_sync(struct mount *mp, int waitfor, kauth_cred_t cred)
{
	(void)mp;
	(void)waitfor;
	(void)cred;
	return 0;
}

/* Vnodes come only from look-up, so there is no mapping from a number back to a vnode. */
static int
portal_vget(struct mount *mp, ino_t ino, struct vnode **vpp)
{
	(void)mp;
	(void)ino;
	(void)vpp;
	return EOPNOTSUPP;
}
