/*
 * The module's outer shell: module command, file-system operation table,
 * mount (new, update, argument query), root mount, unmount, root,
 * statistics, sync and file handles.
 */

#include "fatvol.h"

/* Registers the module in the VFS class with no prerequisite modules; fatvol_modcmd below handles
   its load and unload commands. */
MODULE(MODULE_CLASS_VFS, fatvol, NULL);

/* Records the sysctl nodes created at load, so that unload can remove all of them with one
   sysctl_teardown call. */
static struct sysctllog *fatvol_sysctl_log;

static int fatvol_mount(struct mount *, const char *, void *, size_t *);
static int fatvol_start(struct mount *, int);
static int fatvol_unmount(struct mount *, int);
static int fatvol_statvfs(struct mount *, struct statvfs *);
static int fatvol_sync(struct mount *, int, kauth_cred_t);
static int fatvol_vget(struct mount *, ino_t, struct vnode **);
static int fatvol_fhtovp(struct mount *, struct fid *, struct vnode **);
static int fatvol_vptofh(struct vnode *, struct fid *, size_t *);
static int fatvol_mountroot(void);
static int update_mp(struct mount *, struct fatvol_args *);

/* The name "fat" is also the one fatvol_mountroot passes to vfs_rootmountalloc. vfs_min_mount_data
   lets the VFS layer refuse argument buffers shorter than struct fatvol_args. Quotas, snapshots,
   suspension and whole-file-system fsync are answered with eopnotsupp. */
struct vfsops fatvol_vfsops = {
	.vfs_name = "fat",
	.vfs_min_mount_data = sizeof(struct fatvol_args),
	.vfs_mount = fatvol_mount,
	.vfs_start = fatvol_start,
	.vfs_unmount = fatvol_unmount,
	.vfs_root = fatvol_root,
	.vfs_quotactl = (void *)eopnotsupp,
	.vfs_statvfs = fatvol_statvfs,
	.vfs_sync = fatvol_sync,
	.vfs_vget = fatvol_vget,
	.vfs_fhtovp = fatvol_fhtovp,
	.vfs_vptofh = fatvol_vptofh,
	.vfs_init = fatvol_init,
	.vfs_reinit = fatvol_reinit,
	.vfs_done = fatvol_done,
	.vfs_mountroot = fatvol_mountroot,
	.vfs_snapshot = (void *)eopnotsupp,
	.vfs_extattrctl = vfs_stdextattrctl,
	.vfs_suspendctl = (void *)eopnotsupp,
	.vfs_renamelock_enter = genfs_renamelock_enter,
	.vfs_renamelock_exit = genfs_renamelock_exit,
	.vfs_fsync = (void *)eopnotsupp,
	.vfs_opv_descs = fatvol_vnodeopv_descs,
};

static int
fatvol_modcmd(modcmd_t cmd, void *arg)
{
	int error;

	(void)arg;
	/* INIT attaches the operation table first and creates the sysctl nodes only once that
	   succeeds. FINI tears the nodes down only after the detach succeeds, so a module still in use
	   keeps them. Any other command gets ENOTTY. */
	switch (cmd) {
	case MODULE_CMD_INIT:
		error = vfs_attach(&fatvol_vfsops);
		if (error != 0)
			break;
		/* The results of sysctl_createv are ignored: error still holds vfs_attach's 0, so a
		   missing node does not fail the load. */
		sysctl_createv(&fatvol_sysctl_log, 0, NULL, NULL,
		    CTLFLAG_PERMANENT, CTLTYPE_NODE, "vfs", NULL,
		    NULL, 0, NULL, 0, CTL_VFS, CTL_EOL);
		/* Creates the "fatvol" node under vfs with the fixed number 4. */
		sysctl_createv(&fatvol_sysctl_log, 0, NULL, NULL,
		    CTLFLAG_PERMANENT, CTLTYPE_NODE, "fatvol", NULL,
		    NULL, 0, NULL, 0, CTL_VFS, 4, CTL_EOL);
		break;
	case MODULE_CMD_FINI:
		error = vfs_detach(&fatvol_vfsops);
		if (error != 0)
			break;
		sysctl_teardown(&fatvol_sysctl_log);
		break;
	default:
		error = ENOTTY;
		break;
	}
	return error;
}

static int
update_mp(struct mount *mp, struct fatvol_args *argp)
{
	struct fatvol_volume *vol = VFSTOFATVOL(mp);
	struct vnode *rvp;
	int error;

	/* Owner, group and time offset come straight from the arguments. The masks are cut to
	   ALLPERMS. */
	vol->gid = argp->gid;
	vol->uid = argp->uid;
	vol->file_mask = argp->mask & ALLPERMS;
	vol->dir_mask = argp->dirmask & ALLPERMS;
	vol->gmt_offset = argp->gmtoff;
	/* Flags are ORed in, so an update can add an option but never clear one that was set earlier. */
	vol->flags |= argp->flags & OPT_MASK;

	/* The options imply one another: logical sectors imply no Windows 95 names, and those imply
	   short names. If neither short nor long names were asked for, FAT32 gets long names. FAT12/16
	   decides by whether findwin95 sees long-name slots in the root directory. */
	if (vol->flags & OPT_LOGICAL_SECTORS)
		vol->flags |= OPT_NO_WIN95;
	if (vol->flags & OPT_NO_WIN95)
		vol->flags |= OPT_SHORT_NAMES;
	if (!(vol->flags & (OPT_SHORT_NAMES | OPT_LONG_NAMES))) {
		if (FAT32(vol)) {
			vol->flags |= OPT_LONG_NAMES;
		} else {
			/* Gets the root node with a reference, which vput drops once the probe is done. */
			error = fatvol_root(mp, &rvp);
			if (error)
				return error;
			vol->flags |= findwin95(VTODE(rvp)) ?
			    OPT_LONG_NAMES : OPT_SHORT_NAMES;
			vput(rvp);
		}
	}
	/* 12 is an 8.3 name: eight characters, a dot and three more. */
	mp->mnt_stat.f_namemax = (vol->flags & OPT_LONG_NAMES) ? WIN_MAXLEN :
	    12;
	return 0;
}

static int
fatvol_mount(struct mount *mp, const char *path, void *data, size_t *data_len)
{
	struct lwp *l = curlwp;
	struct nameidata nd;
	struct vnode *devvp;
	struct fatvol_args *uargs = data, args;
	struct fatvol_volume *vol;
	int error, flags, xflags;
	mode_t accessmode;

	if (uargs == NULL || *data_len < sizeof(args))
		return EINVAL;

	/* Argument query: hands back the current settings, including the whole flags word, with
	   devpath zeroed and the newest argument version. */
	if (mp->mnt_flag & MNT_GETARGS) {
		vol = VFSTOFATVOL(mp);
		if (vol == NULL)
			return EIO;
		memset(uargs, 0, sizeof(*uargs));
		uargs->devpath = 0;
		uargs->uid = vol->uid;
		uargs->gid = vol->gid;
		uargs->mask = vol->file_mask;
		uargs->flags = vol->flags;
		uargs->version = FATVOL_ARGSVERSION;
		uargs->dirmask = vol->dir_mask;
		uargs->gmtoff = vol->gmt_offset;
		*data_len = sizeof(*uargs);
		return 0;
	}

	memcpy(&args, uargs, sizeof(args));
	/* Unversioned arguments count as version 1. Fields that older versions lack get defaults:
	   below version 2 dirmask copies mask, and below version 3 gmtoff is 0. For example, version 2
	   keeps its dirmask but gets gmtoff 0. */
	if (!(args.flags & OPT_VERSIONED))
		args.version = 1;
	if (args.version < 2)
		args.dirmask = args.mask;
	if (args.version < 3)
		args.gmtoff = 0;

	/* Going from read-write to read-only first flushes the vnodes open for writing; MNT_FORCE
	   closes them even if busy. Reload is refused. Going from read-only to read-write requires
	   read and write access to the device for anyone but the superuser. */
	if (mp->mnt_flag & MNT_UPDATE) {
		vol = VFSTOFATVOL(mp);
		error = 0;
		if (!(vol->flags & VOL_READ_ONLY) &&
		    (mp->mnt_flag & MNT_RDONLY)) {
			flags = WRITECLOSE;
			if (mp->mnt_flag & MNT_FORCE)
				flags |= FORCECLOSE;
			error = vflush(mp, NULL, flags);
		}
		if (!error && (mp->mnt_flag & MNT_RELOAD))
			error = EOPNOTSUPP;
		if (error)
			return error;
		if ((vol->flags & VOL_READ_ONLY) &&
		    (mp->mnt_iflag & IMNT_WANTRDWR)) {
			if (kauth_authorize_generic(l->l_cred,
			    KAUTH_GENERIC_ISSUSER, NULL) != 0) {
				devvp = vol->devvp;
				vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
				error = VOP_ACCESS(devvp, VREAD | VWRITE,
				    l->l_cred);
				VOP_UNLOCK(devvp, 0);
				if (error)
					return error;
			}
			vol->flags &= ~VOL_READ_ONLY;
		}
		/* An update must name the device, and the checks above have already taken effect by the
		   time this returns. */
		if (args.devpath == 0)
			return EINVAL;
	}

	/* The device path is looked up in user space, and the vnode comes back referenced. */
	NDINIT(&nd, LOOKUP, FOLLOW, UIO_USERSPACE, UADDR32_PTR(args.devpath));
	error = namei(&nd);
	if (error)
		return error;
	devvp = nd.ni_vp;

	if (devvp->v_type != VBLK) {
		vrele(devvp);
		return ENOTBLK;
	}
	if (bdevsw_lookup(devvp->v_rdev) == NULL) {
		vrele(devvp);
		return ENXIO;
	}

	/* Somebody other than the superuser needs access to the device. */
	if (kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER,
	    NULL) != 0) {
		/* A non-superuser needs read access to the device, and write access as well unless the
		   mount is read-only. */
		accessmode = VREAD;
		if (!(mp->mnt_flag & MNT_RDONLY))
			accessmode |= VWRITE;
		vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
		error = VOP_ACCESS(devvp, accessmode, l->l_cred);
		VOP_UNLOCK(devvp, 0);
		if (error) {
			vrele(devvp);
			return error;
		}
	}

	if (!(mp->mnt_flag & MNT_UPDATE)) {
		/* The open mode follows the read-only flag. A failed fatvol_mountfs closes the device with
		   the same mode. */
		xflags = (mp->mnt_flag & MNT_RDONLY) ? FREAD : FREAD | FWRITE;
		vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
		error = VOP_OPEN(devvp, xflags, FSCRED);
		VOP_UNLOCK(devvp, 0);
		if (error) {
			vrele(devvp);
			return error;
		}
		error = fatvol_mountfs(devvp, mp, l, &args);
		if (error) {
			vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
			(void)VOP_CLOSE(devvp, xflags, NOCRED);
			VOP_UNLOCK(devvp, 0);
			vrele(devvp);
			return error;
		}
	} else {
		/* On an update, the named device must be the one already mounted. Only pointer equality
		   matters, so the reference is dropped first. */
		vol = VFSTOFATVOL(mp);
		vrele(devvp);
		if (devvp != vol->devvp)
			return EINVAL;
	}

	/* A failure here tears down the whole mount with a forced unmount, whether it was new or an
	   update. */
	error = update_mp(mp, &args);
	if (error) {
		(void)fatvol_unmount(mp, MNT_FORCE);
		return error;
	}

	return set_statvfs_info(path, UIO_USERSPACE, UADDR32_PTR(args.devpath),
	    UIO_USERSPACE, mp->mnt_op->vfs_name, mp, l);
}

static int
fatvol_mountroot(void)
{
	struct mount *mp;
	struct lwp *l = curlwp;
	struct fatvol_args args;
	int error;

	/* Only a root device of the disk class can hold the root file system. */
	if (device_class(root_device) != DV_DISK)
		return ENODEV;

	error = vfs_rootmountalloc("fat", "root_device", &mp);
	if (error) {
		vrele(rootvp);
		return error;
	}

	/* Root mount defaults: owner and group 0, masks 0777, current argument version, no time
	   offset. */
	memset(&args, 0, sizeof(args));
	args.flags = OPT_VERSIONED;
	args.uid = 0;
	args.gid = 0;
	args.mask = 0777;
	args.version = FATVOL_ARGSVERSION;
	args.dirmask = 0777;
	args.gmtoff = 0;

	error = fatvol_mountfs(rootvp, mp, l, &args);
	if (error) {
		vfs_unbusy(mp, false, NULL);
		vfs_destroy(mp);
		return error;
	}
	error = update_mp(mp, &args);
	if (error) {
		(void)fatvol_unmount(mp, 0);
		vfs_unbusy(mp, false, NULL);
		vfs_destroy(mp);
		vrele(rootvp);
		return error;
	}

	/* Once mounted, the root file system joins the mount list and its statistics are filled in
	   before the mount is unbusied. */
	mutex_enter(&mountlist_lock);
	TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
	mutex_exit(&mountlist_lock);
	(void)fatvol_statvfs(mp, &mp->mnt_stat);
	vfs_unbusy(mp, false, NULL);
	return 0;
}

/* Nothing needs to happen when the mount starts. */
static int
fatvol_start(struct mount *mp, int flags)
{
	(void)mp;
	(void)flags;
	return 0;
}

static int
fatvol_unmount(struct mount *mp, int mntflags)
{
	struct fatvol_volume *vol;
	struct vnode *devvp;
	int error, flags;

	flags = 0;
	if (mntflags & MNT_FORCE)
		flags |= FORCECLOSE;
	/* Without MNT_FORCE, a vnode still in use makes the unmount fail before anything is released. */
	error = vflush(mp, NULL, flags);
	if (error)
		return error;

	vol = VFSTOFATVOL(mp);
	devvp = vol->devvp;
	/* A revoked device (VBAD) no longer records its mount point. */
	if (devvp->v_type != VBAD)
		devvp->v_specmountpoint = NULL;
	vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
	/* Delayed FAT and directory writes go out before the close. */
	(void)vinvalbuf(devvp, V_SAVE, NOCRED, curlwp, 0, 0);
	/* Closes with the mode the device was opened with, as recorded by VOL_READ_ONLY. The volume is
	   freed even if the close fails, and that error is returned. */
	error = VOP_CLOSE(devvp,
	    (vol->flags & VOL_READ_ONLY) ? FREAD : FREAD | FWRITE, NOCRED);
	vput(devvp);
	free(vol->inuse_map, M_FATVOLFAT);
	free(vol->fat_dirty_map, M_FATVOLFAT);
	free(vol, M_FATVOLMNT);
	mp->mnt_data = NULL;
	mp->mnt_flag &= ~MNT_LOCAL;
	return error;
}

int
fatvol_root(struct mount *mp, struct vnode **vpp)
{
	struct fatvol_volume *vol = VFSTOFATVOL(mp);
	struct denode *ndep;
	int error;

	/* The root's identity is directory cluster 0 with ROOT_OFFSET, on FAT32 as well. */
	error = deget(vol, 0, ROOT_OFFSET, &ndep);
	if (error)
		return error;
	*vpp = DETOV(ndep);
	return 0;
}

static int
fatvol_statvfs(struct mount *mp, struct statvfs *sbp)
{
	struct fatvol_volume *vol = VFSTOFATVOL(mp);

	/* Every size is counted in clusters. f_files is the fixed root-entry count, which is 0 on
	   FAT32. No free file count is kept. */
	sbp->f_bsize = vol->cluster_bytes;
	sbp->f_frsize = vol->cluster_bytes;
	sbp->f_iosize = vol->cluster_bytes;
	sbp->f_blocks = vol->cluster_count;
	sbp->f_bfree = vol->free_count;
	sbp->f_bavail = vol->free_count;
	sbp->f_bresvd = 0;
	sbp->f_files = vol->root_entries;
	sbp->f_ffree = 0;
	sbp->f_favail = 0;
	sbp->f_fresvd = 0;
	copy_statvfs_info(sbp, mp);
	return 0;
}

static int
fatvol_sync(struct mount *mp, int waitfor, kauth_cred_t cred)
{
	struct fatvol_volume *vol = VFSTOFATVOL(mp);
	struct vnode *vp, *mvp;
	struct denode *dep;
	int error, allerror = 0;

	/* A volume marked read-only must not hold FAT changes. */
	if (vol->fat_modified && (vol->flags & VOL_READ_ONLY))
		panic("fatvol_sync: rofs mod");

	/* The marker vnode keeps the walk's place in the vnode list while the list lock is dropped
	   around each fsync. */
	mvp = vnalloc(mp);
	if (mvp == NULL)
		return ENOMEM;

	mutex_enter(&mntvnode_lock);
	for (vp = TAILQ_FIRST(&mp->mnt_vnodelist); vp != NULL;
	    vp = vunmark(mvp)) {
		vmark(mvp, vp);
		if (vp->v_mount != mp || vismarker(vp))
			continue;
		mutex_enter(&vp->v_interlock);
		dep = VTODE(vp);
		/* Skipped vnodes: lazy syncs, vnodes not yet set up, and nodes with no pending times,
		   dirty flag, dirty buffers or dirty pages. */
		if (waitfor == MNT_LAZY || vp->v_type == VNON ||
		    dep == NULL ||
		    ((dep->flag & (NODE_MTIME | NODE_CTIME | NODE_ATIME |
		    NODE_DIRTY)) == 0 && LIST_EMPTY(&vp->v_dirtyblkhd) &&
		    UVM_OBJ_IS_CLEAN(&vp->v_uobj))) {
			mutex_exit(&vp->v_interlock);
			continue;
		}
		mutex_exit(&mntvnode_lock);
		/* LK_NOWAIT skips a vnode that is busy rather than waiting for it. */
		error = vget(vp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK);
		if (error) {
			mutex_enter(&mntvnode_lock);
			continue;
		}
		error = VOP_FSYNC(vp, cred,
		    waitfor == MNT_WAIT ? FSYNC_WAIT : 0, 0, 0);
		if (error)
			allerror = error;
		vput(vp);
		mutex_enter(&mntvnode_lock);
	}
	mutex_exit(&mntvnode_lock);
	vnfree(mvp);

	/* FAT and directory buffers live on the device vnode, so they are flushed after the files. */
	vn_lock(vol->devvp, LK_EXCLUSIVE | LK_RETRY);
	error = VOP_FSYNC(vol->devvp, cred,
	    waitfor == MNT_WAIT ? FSYNC_WAIT : 0, 0, 0);
	if (error)
		allerror = error;
	VOP_UNLOCK(vol->devvp, 0);
	/* clusters that a removed or replaced file left allocated */
	if (allerror == 0 && waitfor != MNT_LAZY && vol->unfreed_error) {
		allerror = vol->unfreed_error;
		vol->unfreed_error = 0;
	}
	return allerror;
}

static int
fatvol_vget(struct mount *mp, ino_t ino, struct vnode **vpp)
{
	(void)mp;
	(void)ino;
	(void)vpp;
	/* File numbers are not a lookup key here; nodes are found by directory cluster and offset. */
	return EOPNOTSUPP;
}

/*
 * Is (dirclust, diroff) the identity of a live node?  The handle comes
 * from outside, so its numbers are checked before anything is read.
 */
static int
fh_valid(struct fatvol_volume *vol, uint32_t dirclust, uint32_t diroff)
{
	struct buf *bp;
	uint8_t *ep;
	uint32_t limit;
	int ok;

	/* ROOT_OFFSET names the root only with directory cluster 0, or with the root's start cluster
	   on FAT32. */
	if (diroff == ROOT_OFFSET)
		return dirclust == 0 ||
		    (FAT32(vol) && dirclust == vol->root_start);
	/* The FAT12/16 root region is limited by its size in bytes; for example, 32 sectors of 512
	   bytes give 16384. Any other directory is limited to one cluster. */
	if (dirclust == 0 && !FAT32(vol))
		limit = vol->root_sectors << vol->sector_shift;
	else if (fatvol_cluster_valid(vol, dirclust))
		limit = vol->cluster_bytes;
	else
		return 0;
	/* The offset must fall on a 32-byte entry boundary inside that limit. */
	if ((diroff & (DIRENTRY_SIZE - 1)) != 0 || diroff >= limit)
		return 0;
	if (FAT32(vol) && dirclust == 0)
		return 0;

	if (readep(vol, dirclust, diroff, &bp, &ep) != 0)
		return 0;
	/* Only a live short entry that is not a volume label names a node. */
	ok = ep[0] != SLOT_EMPTY && ep[0] != SLOT_DELETED &&
	    ep[DE_ATTR] != ATTR_WIN95 && !(ep[DE_ATTR] & ATTR_VOLUME);
	if (ok && (ep[DE_ATTR] & ATTR_DIRECTORY)) {
		/* A directory is named by its own "." entry. */
		ok = diroff == 0 && memcmp(ep, ".          ", 11) == 0 &&
		    entry_cluster(vol, ep) == dirclust;
	}
	fv_brelse(bp);
	return ok;
}

static int
fatvol_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp)
{
	struct fatvol_volume *vol = VFSTOFATVOL(mp);
	struct fatvol_fid defh;
	struct denode *dep;
	int error;

	/* The length must match exactly. The handle is copied into a local so its fields are read from
	   an aligned struct. */
	if (fhp->fid_len != sizeof(struct fatvol_fid))
		return EINVAL;
	memcpy(&defh, fhp, sizeof(defh));
	if (!fh_valid(vol, defh.fid_dirclust, defh.fid_diroff)) {
		*vpp = NULL;
		return ESTALE;
	}
	error = deget(vol, defh.fid_dirclust, defh.fid_diroff, &dep);
	if (error) {
		*vpp = NULL;
		return error;
	}
	*vpp = DETOV(dep);
	return 0;
}

static int
fatvol_vptofh(struct vnode *vp, struct fid *fhp, size_t *fh_size)
{
	struct denode *dep = VTODE(vp);
	struct fatvol_fid defh;

	/* A buffer that is too small gets E2BIG with the size needed. */
	if (*fh_size < sizeof(struct fatvol_fid)) {
		*fh_size = sizeof(struct fatvol_fid);
		return E2BIG;
	}
	*fh_size = sizeof(struct fatvol_fid);
	/* Zeroing first keeps stack bytes out of the handle's padding. */
	memset(&defh, 0, sizeof(defh));
	defh.fid_len = sizeof(struct fatvol_fid);
	defh.fid_dirclust = dep->dir_cluster;
	defh.fid_diroff = dep->dir_offset;
	memcpy(fhp, &defh, sizeof(defh));
	return 0;
}
