/*
 * ktestfs: see ktestfs.h.  Written as a file system module of the kernel:
 * kernel headers only.
 */
#include <velkor/kernel.h>

#include "ktestfs.h"

MALLOC_JUSTDEFINE(M_KTESTFS, "ktestfs mount", "ktestfs mount record");

/* Per-mount record hung off mnt_data. nodes has nfiles + 1 slots: slot k holds the vnode of file
   f<k>, and slot nfiles holds the root directory. A slot is non-NULL only while its vnode exists;
   kt_get fills it and kt_reclaim empties it. */
struct kt_mount {
	struct mount	*mp;
	struct vnode	*devvp;
	uint32_t	 nfiles;
	uint32_t	 bsize;
	uint32_t	 flags;
	struct vnode	**nodes;	/* node cache: index nfiles is the root */
	void		*leak;
};

struct kt_node {
	/* genfs treats v_data as a genfs_node, which is why gn must stay the first member. */
	struct genfs_node gn;		/* first */
	struct vnode	*vp;
	uint32_t	 idx;
};

static struct pool kt_pool;
static struct sysctllog *kt_log;
int (**kt_vnodeop_p)(void *);
static const struct genfs_ops kt_genfsops = { genfs_size, NULL, genfs_gop_write, NULL };

#define VTOK(vp)	((struct kt_node *)(vp)->v_data)
#define MTOK(mp)	((struct kt_mount *)(mp)->mnt_data)

/* The vnode of node idx, referenced and locked. */
static int
kt_get(struct kt_mount *km, uint32_t idx, struct vnode **vpp)
{
	struct vnode *vp;
	int error;
/* A cached vnode is taken with its interlock held, and vget releases that interlock. When vget
   fails because the vnode is being reclaimed, the slot is read again; by then it may be empty or
   hold a new vnode. */
again:
	if ((vp = km->nodes[idx]) != NULL) {
		mutex_enter(&vp->v_interlock);
		if (vget(vp, LK_EXCLUSIVE | LK_INTERLOCK) != 0)
			goto again;
		*vpp = vp;
		return 0;
	}
	error = getnewvnode(VT_NON, km->mp, kt_vnodeop_p, &vp);
	if (error)
		return error;
	struct kt_node *kn = pool_get(&kt_pool, PR_WAITOK);
	memset(kn, 0, sizeof(*kn));
	kn->vp = vp;
	kn->idx = idx;
	vp->v_data = kn;
	/* The index alone fixes the kind: idx == nfiles is the root directory, and any lower index is
	   a regular file. */
	vp->v_type = idx == km->nfiles ? VDIR : VREG;
	if (idx == km->nfiles)
		vp->v_vflag |= VV_ROOT;
	genfs_node_init(vp, &kt_genfsops);
	/* The new vnode is locked before it is published in nodes[], so a concurrent kt_get that finds
	   it waits in vget until it is complete. */
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
	km->nodes[idx] = vp;
	/* The root reports size 0, and each file is exactly one block of bsize bytes. */
	uvm_vnp_setsize(vp, idx == km->nfiles ? 0 : km->bsize);
	*vpp = vp;
	return 0;
}

static int
kt_lookup(void *v)
{
	struct vop_lookup_args *ap = v;
	struct vnode *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	struct kt_mount *km = MTOK(dvp->v_mount);
	int error;

	*ap->a_vpp = NULL;
	if ((error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred)) != 0)
		return error;
	if (km->flags & KTESTFS_BUG_LEAK_NAME)
		(void)PNBUF_GET();
	/* There is only one directory, so "." and ".." both resolve to dvp itself, given back with an
	   extra reference. */
	if ((cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.') ||
	    (cnp->cn_flags & ISDOTDOT)) {
		vref(dvp);
		*ap->a_vpp = dvp;
		return 0;
	}
	/* Only "f" followed by digits names a file, e.g. "f12" gives idx 12, and "f007" gives 7. The
	   idx > 100000 test runs before the next multiply, so idx cannot overflow. */
	uint32_t idx = 0;
	if (cnp->cn_namelen < 2 || cnp->cn_nameptr[0] != 'f')
		goto missing;
	for (size_t i = 1; i < cnp->cn_namelen; i++) {
		char c = cnp->cn_nameptr[i];
		if (c < '0' || c > '9' || idx > 100000)
			goto missing;
		idx = idx * 10 + (uint32_t)(c - '0');
	}
	if (idx >= km->nfiles)
		goto missing;
	/* An existing file given as the last component may only be looked up; create, delete and
	   rename get EROFS. */
	if ((cnp->cn_flags & ISLASTCN) && cnp->cn_nameiop != LOOKUP)
		return EROFS;
	error = kt_get(km, idx, ap->a_vpp);
	if (error == 0 && (km->flags & KTESTFS_BUG_UNLOCKED_LOOKUP))
		VOP_UNLOCK(*ap->a_vpp, 0);
	return error;
missing:
	/* Creating a name that does not exist gets EROFS rather than ENOENT. */
	if ((cnp->cn_flags & ISLASTCN) && cnp->cn_nameiop == CREATE)
		return EROFS;
	return ENOENT;
}

static int
kt_access(void *v)
{
	struct vop_access_args *ap = v;
	/* The modes are fixed: 0555 for the directory and 0644 for files, both owned by uid 0 and gid
	   0. */
	return vaccess(ap->a_vp->v_type, ap->a_vp->v_type == VDIR ? 0555 : 0644, 0, 0,
	    (mode_t)ap->a_mode, ap->a_cred);
}

static int
kt_getattr(void *v)
{
	struct vop_getattr_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct kt_mount *km = MTOK(vp->v_mount);
	struct vattr *va = ap->a_vap;
	vattr_null(va);
	va->va_type = vp->v_type;
	va->va_mode = vp->v_type == VDIR ? 0555 : 0644;
	va->va_nlink = 1;
	va->va_uid = va->va_gid = 0;
	/* f0 gets fileid 2, the same number kt_readdir reports as its d_fileno. */
	va->va_fileid = VTOK(vp)->idx + 2;
	va->va_size = (u_quad_t)vp->v_size;
	va->va_blocksize = (long)km->bsize;
	va->va_bytes = va->va_size;
	va->va_flags = 0;
	va->va_gen = 0;
	va->va_atime.tv_sec = va->va_mtime.tv_sec = va->va_ctime.tv_sec = 0;
	va->va_atime.tv_nsec = va->va_mtime.tv_nsec = va->va_ctime.tv_nsec = 0;
	if (km->flags & KTESTFS_BUG_HOLD_BUFFER) {
		struct buf *bp;
		if (bread(km->devvp, 0, 512, NOCRED, 0, &bp) != 0)
			return EIO;
	}
	return 0;
}

/* Moves the bytes of uio through the page cache, up to the file's end. */
static int
kt_ubc_move(struct vnode *vp, struct uio *uio, int ubcflags)
{
	int error = 0;
	/* Bytes are moved only up to v_size, so a read that starts at or past the end moves nothing.
	   ubc_alloc may shrink len to its window, and uiomove advances the offset and resid for the
	   next pass. Example: offset 500 in a 512-byte file with resid 100 gives len 12. */
	while (uio->uio_resid > 0 && uio->uio_offset < vp->v_size) {
		vsize_t len = (vsize_t)MIN((off_t)uio->uio_resid, vp->v_size - uio->uio_offset);
		void *win = ubc_alloc(&vp->v_uobj, uio->uio_offset, &len, UVM_ADV_NORMAL,
		    ubcflags);
		error = uiomove(win, len, uio);
		ubc_release(win, 0);
		if (error)
			break;
	}
	return error;
}

static int
kt_read(void *v)
{
	struct vop_read_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	if (vp->v_type == VDIR)
		return EISDIR;
	if (MTOK(vp->v_mount)->flags & KTESTFS_BUG_READ_UNLOCKS)
		VOP_UNLOCK(vp, 0);
	return kt_ubc_move(vp, uio, UBC_READ);
}

static int
kt_write(void *v)
{
	struct vop_write_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	if (vp->v_type == VDIR)
		return EISDIR;
	if (vp->v_mount->mnt_flag & MNT_RDONLY)
		return EROFS;
	/* Writes must lie inside the file: writing 10 bytes at offset 505 of a 512-byte file gets
	   EFBIG. This is why kt_ubc_move's stop at v_size never cuts a write short. */
	if (uio->uio_offset < 0 || uio->uio_offset + (off_t)uio->uio_resid > vp->v_size)
		return EFBIG;	/* files keep their size */
	return kt_ubc_move(vp, uio, UBC_WRITE);
}

static int
kt_fsync(void *v)
{
	struct vop_fsync_args *ap = v;
	return vflushbuf(ap->a_vp, ap->a_flags & FSYNC_WAIT);
}

static int
kt_readdir(void *v)
{
	struct vop_readdir_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct kt_mount *km = MTOK(vp->v_mount);
	struct uio *uio = ap->a_uio;
	struct dirent d;
	int error = 0;
	if (vp->v_type != VDIR)
		return ENOTDIR;
	/* offset = entry number: ".", "..", f0, f1, ... */
	off_t i = uio->uio_offset;
	/* uio_offset counts entries, not bytes: 0 is ".", 1 is "..", and 2 + k is f<k>. */
	uint32_t total = km->nfiles + 2;
	while ((uint64_t)i < total) {
		memset(&d, 0, sizeof(d));
		if (i < 2) {
			strlcpy(d.d_name, i == 0 ? "." : "..", sizeof(d.d_name));
			d.d_type = DT_DIR;
			d.d_fileno = 1;
		} else {
			snprintf(d.d_name, sizeof(d.d_name), "f%u", (unsigned)(i - 2));
			d.d_type = DT_REG;
			d.d_fileno = (ino_t)i;
		}
		d.d_namlen = (uint16_t)strlen(d.d_name);
		d.d_reclen = (uint16_t)_DIRENT_SIZE(&d);
		/* An entry that does not fit ends the call without being consumed, so the next call starts
		   again at that entry. If the first entry does not fit, the call returns 0 having moved
		   nothing. */
		if (uio->uio_resid < d.d_reclen)
			break;
		error = uiomove(&d, d.d_reclen, uio);
		if (error)
			break;
		i++;
		/* uiomove advanced uio_offset by bytes; it is reset here to the entry number. */
		uio->uio_offset = i;
	}
	if (ap->a_eofflag)
		*ap->a_eofflag = (uint64_t)i >= total;
	/* A single cookie is returned, the entry number after the last entry copied, rather than one
	   cookie per entry. */
	if (ap->a_cookies) {
		*ap->a_ncookies = 0;
		*ap->a_cookies = malloc(sizeof(off_t), M_TEMP, M_WAITOK);
		(*ap->a_cookies)[0] = i;
		*ap->a_ncookies = 1;
	}
	return error;
}

static int
kt_inactive(void *v)
{
	struct vop_inactive_args *ap = v;
	*ap->a_recycle = false;
	if (!(MTOK(ap->a_vp->v_mount)->flags & KTESTFS_BUG_INACTIVE_LOCKED))
		VOP_UNLOCK(ap->a_vp, 0);
	return 0;
}

static int
kt_reclaim(void *v)
{
	struct vop_reclaim_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct kt_mount *km = MTOK(vp->v_mount);
	struct kt_node *kn = VTOK(vp);
	/* The slot is emptied first, so a later kt_get builds a new vnode rather than finding this
	   one. */
	km->nodes[kn->idx] = NULL;
	genfs_node_destroy(vp);
	pool_put(&kt_pool, kn);
	if (!(km->flags & KTESTFS_BUG_KEEP_DATA))
		vp->v_data = NULL;
	return 0;
}

static int
kt_bmap(void *v)
{
	struct vop_bmap_args *ap = v;
	struct kt_mount *km = MTOK(ap->a_vp->v_mount);
	struct kt_node *kn = VTOK(ap->a_vp);
	if (ap->a_vpp)
		*ap->a_vpp = km->devvp;
	/* Each file is a single block, stored at device block idx * (bsize / DEV_BSIZE); e.g. with
	   bsize 2048, f3 starts at block 12. runp 0 means no further contiguous blocks follow. */
	if (ap->a_bn != 0)
		return E2BIG;	/* one block per file */
	if (ap->a_bnp)
		*ap->a_bnp = (daddr_t)kn->idx * (km->bsize / DEV_BSIZE);
	if (ap->a_runp)
		*ap->a_runp = 0;
	return 0;
}

static int
kt_print(void *v)
{
	struct vop_print_args *ap = v;
	printf("tag ktestfs, file %u\n", VTOK(ap->a_vp)->idx);
	return 0;
}

/* Any operation not listed falls to vn_default_error; open and close do nothing. */
static const struct vnodeopv_entry_desc kt_entries[] = {
	{ &vop_default_desc, vn_default_error },
	{ &vop_lookup_desc, kt_lookup },
	{ &vop_open_desc, genfs_nullop },
	{ &vop_close_desc, genfs_nullop },
	{ &vop_access_desc, kt_access },
	{ &vop_getattr_desc, kt_getattr },
	{ &vop_read_desc, kt_read },
	{ &vop_write_desc, kt_write },
	{ &vop_fsync_desc, kt_fsync },
	{ &vop_readdir_desc, kt_readdir },
	{ &vop_inactive_desc, kt_inactive },
	{ &vop_reclaim_desc, kt_reclaim },
	{ &vop_lock_desc, genfs_lock },
	{ &vop_unlock_desc, genfs_unlock },
	{ &vop_islocked_desc, genfs_islocked },
	{ &vop_abortop_desc, genfs_abortop },
	{ &vop_bmap_desc, kt_bmap },
	{ &vop_print_desc, kt_print },
	{ &vop_getpages_desc, genfs_getpages },
	{ &vop_putpages_desc, genfs_putpages },
	{ NULL, NULL }
};
/* kt_vnodeop_p is filled in from kt_entries when vfs_attach registers kt_opv_descs. */
static const struct vnodeopv_desc kt_opv = { &kt_vnodeop_p, kt_entries };
static const struct vnodeopv_desc * const kt_opv_descs[] = { &kt_opv, NULL };

static int
kt_mount(struct mount *mp, const char *path, void *data, size_t *data_len)
{
	struct ktestfs_args *args = data;
	struct nameidata nd;
	struct vnode *devvp;
	int error;

	if (*data_len < sizeof(*args))
		return EINVAL;
	/* MNT_GETARGS reports the mount's settings back; the device path is not kept, so devpath comes
	   back as 0. */
	if (mp->mnt_flag & MNT_GETARGS) {
		struct kt_mount *km = MTOK(mp);
		args->devpath = 0;
		args->nfiles = km->nfiles;
		args->blocksize = km->bsize;
		args->flags = km->flags;
		*data_len = sizeof(*args);
		return 0;
	}
	if (mp->mnt_flag & MNT_UPDATE)
		return EOPNOTSUPP;
	/* nfiles must be 1 to 4096, and blocksize a power of two from DEV_BSIZE up to MAXBSIZE. */
	if (args->nfiles == 0 || args->nfiles > 4096 || args->blocksize < DEV_BSIZE ||
	    args->blocksize > MAXBSIZE || !powerof2(args->blocksize))
		return EINVAL;
	NDINIT(&nd, LOOKUP, FOLLOW, UIO_USERSPACE, UADDR32_PTR(args->devpath));
	if ((error = namei(&nd)) != 0)
		return error;
	devvp = nd.ni_vp;
	if (devvp->v_type != VBLK || bdevsw_lookup(devvp->v_rdev) == NULL) {
		vrele(devvp);
		return ENOTBLK;
	}
	/* kt_unmount closes the device with the same mode, worked out again from mnt_flag. */
	int mode = (mp->mnt_flag & MNT_RDONLY) ? FREAD : FREAD | FWRITE;
	vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
	error = VOP_OPEN(devvp, mode, FSCRED);
	/* The lock is dropped, but the namei reference is kept in km->devvp until kt_unmount's vput. */
	VOP_UNLOCK(devvp, 0);
	if (error) {
		vrele(devvp);
		return error;
	}
	struct kt_mount *km = malloc(sizeof(*km), M_KTESTFS, M_WAITOK | M_ZERO);
	km->mp = mp;
	km->devvp = devvp;
	km->nfiles = args->nfiles;
	km->bsize = args->blocksize;
	km->flags = args->flags;
	km->nodes = malloc(sizeof(struct vnode *) * (km->nfiles + 1), M_KTESTFS,
	    M_WAITOK | M_ZERO);
	if (km->flags & KTESTFS_BUG_LEAK)
		km->leak = malloc(16, M_TEMP, M_WAITOK);
	mp->mnt_data = km;
	/* Example: a 4096-byte block size gives a shift of 12. */
	mp->mnt_fs_bshift = ilog2(km->bsize);
	mp->mnt_dev_bshift = DEV_BSHIFT;
	mp->mnt_stat.f_namemax = 255;
	/* Marks the device as carrying this mount. */
	devvp->v_specmountpoint = mp;
	return set_statvfs_info(path, UIO_USERSPACE, UADDR32_PTR(args->devpath),
	    UIO_USERSPACE, "ktestfs", mp, curlwp);
}

/* The root file system: 4 files of 512 bytes on the root disk. */
static int
kt_mountroot(void)
{
	struct mount *mp;
	int error;
	/* Only a disk root device can be used. The record is built by hand (4 files of 512 bytes,
	   flags 0) and rootvp is used without an open here. */
	if (device_class(root_device) != DV_DISK)
		return ENODEV;
	if ((error = vfs_rootmountalloc("ktestfs", "root_device", &mp)) != 0)
		return error;
	struct kt_mount *km = malloc(sizeof(*km), M_KTESTFS, M_WAITOK | M_ZERO);
	km->mp = mp;
	km->devvp = rootvp;
	km->nfiles = 4;
	km->bsize = 512;
	km->nodes = malloc(sizeof(struct vnode *) * 5, M_KTESTFS, M_WAITOK | M_ZERO);
	mp->mnt_data = km;
	mp->mnt_fs_bshift = 9;
	mp->mnt_dev_bshift = DEV_BSHIFT;
	rootvp->v_specmountpoint = mp;
	mutex_enter(&mountlist_lock);
	TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
	mutex_exit(&mountlist_lock);
	/* vfs_rootmountalloc returns the mount busy; it is released only once it is on mountlist. */
	vfs_unbusy(mp, false, NULL);
	return 0;
}

static int
kt_unmount(struct mount *mp, int mntflags)
{
	struct kt_mount *km = MTOK(mp);
	/* If vflush fails because vnodes are still in use, the mount is left untouched. FORCECLOSE,
	   used for forced unmounts, closes them anyway. */
	int error = vflush(mp, NULL, (mntflags & MNT_FORCE) ? FORCECLOSE : 0);
	if (error)
		return error;
	km->devvp->v_specmountpoint = NULL;
	vn_lock(km->devvp, LK_EXCLUSIVE | LK_RETRY);
	error = VOP_CLOSE(km->devvp, (mp->mnt_flag & MNT_RDONLY) ? FREAD : FREAD | FWRITE,
	    NOCRED);
	vput(km->devvp);
	free(km->nodes, M_KTESTFS);
	free(km, M_KTESTFS);
	mp->mnt_data = NULL;
	return error;
}

static int
kt_root(struct mount *mp, struct vnode **vpp)
{
	struct kt_mount *km = MTOK(mp);
	/* The root directory lives in the last slot, index nfiles. */
	return kt_get(km, km->nfiles, vpp);
}

static int
kt_statvfs(struct mount *mp, struct statvfs *sbp)
{
	struct kt_mount *km = MTOK(mp);
	sbp->f_bsize = sbp->f_frsize = sbp->f_iosize = km->bsize;
	/* Reports one block per file and none free. */
	sbp->f_blocks = km->nfiles;
	sbp->f_bfree = sbp->f_bavail = 0;
	sbp->f_files = km->nfiles;
	copy_statvfs_info(sbp, mp);
	return 0;
}

static int
kt_sync(struct mount *mp, int waitfor, kauth_cred_t cred)
{
	struct vnode *vp, *mvp;
	int error, allerror = 0;
	if ((mvp = vnalloc(mp)) == NULL)
		return ENOMEM;
	mutex_enter(&mntvnode_lock);
	/* The marker vnode mvp keeps the place in mnt_vnodelist while mntvnode_lock is dropped around
	   vget and the fsync. Clean vnodes are skipped, and LK_NOWAIT passes over vnodes locked
	   elsewhere instead of waiting. The last fsync error is the one returned, and the walk goes on
	   after any error. */
	for (vp = TAILQ_FIRST(&mp->mnt_vnodelist); vp != NULL; vp = vunmark(mvp)) {
		vmark(mvp, vp);
		if (vp->v_mount != mp || vismarker(vp))
			continue;
		mutex_enter(&vp->v_interlock);
		if (UVM_OBJ_IS_CLEAN(&vp->v_uobj)) {
			mutex_exit(&vp->v_interlock);
			continue;
		}
		mutex_exit(&mntvnode_lock);
		error = vget(vp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK);
		if (error) {
			mutex_enter(&mntvnode_lock);
			continue;
		}
		error = VOP_FSYNC(vp, cred, waitfor == MNT_WAIT ? FSYNC_WAIT : 0, 0, 0);
		if (error)
			allerror = error;
		vput(vp);
		mutex_enter(&mntvnode_lock);
	}
	mutex_exit(&mntvnode_lock);
	vnfree(mvp);
	return allerror;
}

static int
kt_start(struct mount *mp, int flags)
{
	(void)mp; (void)flags;
	return 0;
}

static void
kt_init(void)
{
	malloc_type_attach(M_KTESTFS);
	/* kt_node records come from this pool; M_KTESTFS covers the mount records and their node
	   arrays. */
	pool_init(&kt_pool, sizeof(struct kt_node), 0, 0, 0, "ktestfs", NULL, IPL_NONE);
}

static void
kt_done(void)
{
	pool_destroy(&kt_pool);
	malloc_type_detach(M_KTESTFS);
}

static int
kt_vget(struct mount *mp, ino_t ino, struct vnode **vpp)
{
	(void)mp; (void)ino; (void)vpp;
	return EOPNOTSUPP;
}

static struct vfsops kt_vfsops = {
	.vfs_name = "ktestfs",
	.vfs_min_mount_data = sizeof(struct ktestfs_args),
	.vfs_mount = kt_mount,
	.vfs_start = kt_start,
	.vfs_unmount = kt_unmount,
	.vfs_root = kt_root,
	.vfs_statvfs = kt_statvfs,
	.vfs_sync = kt_sync,
	.vfs_vget = kt_vget,
	.vfs_init = kt_init,
	.vfs_mountroot = kt_mountroot,
	.vfs_done = kt_done,
	.vfs_renamelock_enter = genfs_renamelock_enter,
	.vfs_renamelock_exit = genfs_renamelock_exit,
	.vfs_opv_descs = kt_opv_descs,
};

MODULE(MODULE_CLASS_VFS, ktestfs, NULL);

static int
ktestfs_modcmd(modcmd_t cmd, void *arg)
{
	(void)arg;
	int error;
	switch (cmd) {
	case MODULE_CMD_INIT:
		error = vfs_attach(&kt_vfsops);
		if (error)
			return error;
		/* Creates the vfs node, then vfs.ktestfs under number 99; kt_log records both so that FINI
		   can tear them down together. */
		sysctl_createv(&kt_log, 0, NULL, NULL, CTLFLAG_PERMANENT, CTLTYPE_NODE, "vfs",
		    NULL, NULL, 0, NULL, 0, CTL_VFS, CTL_EOL);
		sysctl_createv(&kt_log, 0, NULL, NULL, CTLFLAG_PERMANENT, CTLTYPE_NODE,
		    "ktestfs", NULL, NULL, 0, NULL, 0, CTL_VFS, 99, CTL_EOL);
		return 0;
	case MODULE_CMD_FINI:
		/* When vfs_detach refuses, the module stays attached and its sysctl nodes are kept. */
		error = vfs_detach(&kt_vfsops);
		if (error)
			return error;
		sysctl_teardown(&kt_log);
		return 0;
	default:
		return ENOTTY;
	}
}
