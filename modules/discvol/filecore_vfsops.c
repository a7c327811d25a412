/*
 * The module's frame: module command, file-system operations (mount,
 * unmount, root, statistics, nodes by number, file handles), the node hash
 * and pool, and the end of a node's life.
 */

#include "filecore.h"

/* Registers the module as a file-system class module with no required modules; discvol_modcmd
   below handles its load and unload. */
MODULE(MODULE_CLASS_VFS, discvol, NULL);

/* Used for the volume structure that filecore_mountfs allocates; attached in filecore_init and
   detached in filecore_done. */
MALLOC_JUSTDEFINE(M_FILECOREMNT, "filecore mount", "filecore mount structures");
/* Used for the single dirent buffer that filecore_readdir allocates per call. */
MALLOC_JUSTDEFINE(M_FILECORETMP, "filecore temp", "filecore temporary structures");

/* Collects the sysctl nodes made on MODULE_CMD_INIT so that MODULE_CMD_FINI can remove them
   together. */
static struct sysctllog *filecore_sysctl_log;
/* Holds every filecore_node; created in filecore_init and destroyed in filecore_done, so nodes
   exist only while the file system is attached. */
static struct pool filecore_node_pool;
/* Chains of nodes keyed by device and node number, linked through i_hash; filecorehash is the mask
   hashinit returns, not a count of chains. */
static LIST_HEAD(filecore_ihashhead, filecore_node) *filecorehashtbl;
static u_long filecorehash;

/* Adds the device to the node number shifted right 12 bits, then masks; e.g. dev 0x402 and ino
   0x02001234 give 0x402 + 0x2001 = 0x2403, which becomes chain 0x03 with a mask of 0xff. */
#define INOHASH(dev, ino) \
	(((uint32_t)(dev) + (uint32_t)((ino) >> 12)) & filecorehash)

/* File handle: 8 bytes, host byte order. */
struct filecore_fid {
	/* Holds the handle's own size, 8; filecore_fhtovp refuses a handle of any other length. */
	uint16_t	ifid_len;
	uint16_t	ifid_pad;
	uint32_t	ifid_ino;	/* node number, low 32 bits */
};
/* Keeps the layout at exactly the 8 bytes that filecore_fhtovp demands and filecore_vptofh
   reports. */
CTASSERT(sizeof(struct filecore_fid) == 8);

static int filecore_mount(struct mount *, const char *, void *, size_t *);
static int filecore_start(struct mount *, int);
static int filecore_unmount(struct mount *, int);
static int filecore_root(struct mount *, struct vnode **);
static int filecore_statvfs(struct mount *, struct statvfs *);
static int filecore_sync(struct mount *, int, kauth_cred_t);
static int filecore_fhtovp(struct mount *, struct fid *, struct vnode **);
static int filecore_vptofh(struct vnode *, struct fid *, size_t *);
static void filecore_init(void);
static void filecore_reinit(void);
static void filecore_done(void);

/* Only the size hook is given; the genfs page code uses it for the nodes set up in filecore_vget. */
static const struct genfs_ops filecore_genfsops = {
	.gop_size = genfs_size,
};

/* Quotas, snapshots, suspension and fsync are refused outright; vfs_min_mount_data is the smallest
   mount argument block the framework hands to filecore_mount. */
struct vfsops filecore_vfsops = {
	.vfs_name = "filecore",
	.vfs_min_mount_data = sizeof(struct filecore_mount_args),
	.vfs_mount = filecore_mount,
	.vfs_start = filecore_start,
	.vfs_unmount = filecore_unmount,
	.vfs_root = filecore_root,
	.vfs_quotactl = (void *)eopnotsupp,
	.vfs_statvfs = filecore_statvfs,
	.vfs_sync = filecore_sync,
	.vfs_vget = filecore_vget,
	.vfs_fhtovp = filecore_fhtovp,
	.vfs_vptofh = filecore_vptofh,
	.vfs_init = filecore_init,
	.vfs_reinit = filecore_reinit,
	.vfs_done = filecore_done,
	.vfs_mountroot = NULL,
	.vfs_snapshot = (void *)eopnotsupp,
	.vfs_extattrctl = vfs_stdextattrctl,
	.vfs_suspendctl = (void *)eopnotsupp,
	.vfs_renamelock_enter = genfs_renamelock_enter,
	.vfs_renamelock_exit = genfs_renamelock_exit,
	.vfs_fsync = (void *)eopnotsupp,
	.vfs_opv_descs = filecore_vnodeopv_descs,
};

static int
discvol_modcmd(modcmd_t cmd, void *arg)
{
	int error;

	(void)arg;
	/* INIT attaches the operations first and makes the sysctl nodes only if that worked; FINI
	   tears the nodes down only after a detach that worked, so a busy file system keeps both; any
	   other command gives ENOTTY. */
	switch (cmd) {
	case MODULE_CMD_INIT:
		error = vfs_attach(&filecore_vfsops);
		if (error != 0)
			break;
		sysctl_createv(&filecore_sysctl_log, 0, NULL, NULL,
		    CTLFLAG_PERMANENT, CTLTYPE_NODE, "vfs", NULL,
		    NULL, 0, NULL, 0, CTL_VFS, CTL_EOL);
		sysctl_createv(&filecore_sysctl_log, 0, NULL, NULL,
		    CTLFLAG_PERMANENT, CTLTYPE_NODE, "filecore", NULL,
		    NULL, 0, NULL, 0, CTL_VFS, 19, CTL_EOL);
		break;
	case MODULE_CMD_FINI:
		error = vfs_detach(&filecore_vfsops);
		if (error != 0)
			break;
		sysctl_teardown(&filecore_sysctl_log);
		break;
	default:
		error = ENOTTY;
		break;
	}
	return error;
}

/* ---- mount ------------------------------------------------------------------------ */

/* Closes and releases the device of a mount that did not come about. */
static void
close_device(struct vnode *devvp)
{
	/* VOP_CLOSE needs the vnode locked; the vrele then drops the reference namei gave
	   filecore_mount. */
	vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
	(void)VOP_CLOSE(devvp, FREAD, NOCRED);
	VOP_UNLOCK(devvp, 0);
	vrele(devvp);
}

/*
 * Reads the boot block and zone 0's map block of the opened device and
 * makes the volume; on failure nothing is left but the open device.
 */
static int
filecore_mountfs(struct vnode *devvp, struct mount *mp,
    const struct filecore_mount_args *args, kauth_cred_t cred)
{
	struct filecore_volume *fcmp;
	struct buf *bp = NULL;
	uint8_t bootrec[FILECORE_DISCREC_SIZE];
	const uint8_t *dr;
	uint64_t mapstart, size;
	int error;

	/* The boot block's checksum routine must give 0; any other value makes the mount fail with
	   EINVAL. */
	error = bread(devvp, FILECORE_BOOTBLOCK_BLKNO, FILECORE_BOOTBLOCK_SIZE,
	    NOCRED, 0, &bp);
	if (error)
		goto out;
	if (filecore_bbchecksum(bp->b_data) != 0) {
		error = EINVAL;
		goto out;
	}
	/* The disc record is copied out because the buffer is released before the record is checked
	   and used. */
	memcpy(bootrec, (uint8_t *)bp->b_data + FILECORE_BB_DISCREC,
	    sizeof(bootrec));
	brelse(bp, BC_AGE);
	bp = NULL;
	if ((error = filecore_bootrec_valid(bootrec)) != 0)
		goto out;
	/* mapstart counts sectors of the boot record's size; the read below turns them into DEV_BSIZE
	   blocks, e.g. 1024-byte sectors (log2 10) with DEV_BSHIFT 9 make sector 0x1000 device block
	   0x2000, and read one 1024-byte sector. */
	mapstart = filecore_mapstart(bootrec);

	/* The map's first block, in device blocks of the boot record's sectors. */
	error = bread(devvp,
	    (daddr_t)(mapstart << (bootrec[DR_LOG2SECSIZE] - DEV_BSHIFT)),
	    1 << bootrec[DR_LOG2SECSIZE], NOCRED, 0, &bp);
	if (error)
		goto out;
	/* The map block's own disc record starts 4 bytes in; it is this record, not the boot block's,
	   that the volume keeps. */
	dr = (const uint8_t *)bp->b_data + 4;
	if ((error = filecore_discrec_valid(dr)) != 0)
		goto out;

	/* M_WAITOK means the allocation does not fail, and every failure path above comes before it,
	   so out never has a volume to free. */
	fcmp = malloc(sizeof(*fcmp), M_FILECOREMNT, M_WAITOK | M_ZERO);
	/* dr points into the buffer, so the record is copied before brelse and dr is then pointed at
	   the copy. */
	memcpy(fcmp->fv_drec, dr, FILECORE_DISCREC_SIZE);
	brelse(bp, BC_AGE);
	bp = NULL;
	dr = fcmp->fv_drec;
	fcmp->fv_log2secsize = dr[DR_LOG2SECSIZE];
	fcmp->fv_idlen = dr[DR_IDLEN];
	fcmp->fv_log2bpmb = dr[DR_LOG2BPMB];
	fcmp->fv_nzones = dr[DR_NZONES];
	/* Bits of one sector less the spare bits of a zone, e.g. 512-byte sectors give 4096 bits, and
	   1568 spare bits leave 2528. */
	fcmp->fv_zonebits = (8u << fcmp->fv_log2secsize) -
	    le16dec(dr + DR_ZONE_SPARE);
	fcmp->fv_share = dr[DR_SHARE_SIZE];
	fcmp->fv_map = mapstart;
	/* The block size is the larger of the sector size and the bytes per map bit, e.g. 2^9 and 2^10
	   give 1024. */
	fcmp->fv_log2bsize = MAX(fcmp->fv_log2secsize, fcmp->fv_log2bpmb);
	fcmp->fv_bsize = 1u << fcmp->fv_log2bsize;
	/* e.g. 2528 zone bits with an idlen of 15 give 2528 / 16 = 158; idmask is then 0x7fff. */
	fcmp->fv_nzones_per = fcmp->fv_zonebits / (fcmp->fv_idlen + 1);
	fcmp->fv_idmask = (1u << fcmp->fv_idlen) - 1;
	/* With bit 0 of the big flag set, the size is 64 bits from two words; otherwise only the low
	   word counts. Either way, the bytes are divided down to whole blocks. */
	if (dr[DR_BIG_FLAG] & 1) {
		size = ((uint64_t)le32dec(dr + DR_DISC_SIZE_HI) << 32) |
		    le32dec(dr + DR_DISC_SIZE);
		fcmp->fv_nblocks = size / fcmp->fv_bsize;
	} else
		fcmp->fv_nblocks = le32dec(dr + DR_DISC_SIZE) / fcmp->fv_bsize;

	/* From here on the mount is visible through VFSTOFILECORE; the fsid comes from the device
	   number and the type name. */
	mp->mnt_data = fcmp;
	mp->mnt_stat.f_fsidx.__fsid_val[0] = (int32_t)devvp->v_rdev;
	mp->mnt_stat.f_fsidx.__fsid_val[1] = (int32_t)makefstype("filecore");
	mp->mnt_stat.f_fsid = (unsigned long)(uint32_t)devvp->v_rdev;
	mp->mnt_stat.f_namemax = FILECORE_NAME_MAX;
	mp->mnt_flag |= MNT_LOCAL;
	mp->mnt_dev_bshift = (int)fcmp->fv_log2secsize;
	mp->mnt_fs_bshift = (int)fcmp->fv_log2bsize;
	fcmp->fv_devvp = devvp;
	fcmp->fv_dev = devvp->v_rdev;
	fcmp->fv_mount = mp;
	fcmp->fv_flags = args->flags;
	/* File owners are either the mounting credentials or the ids given in the arguments;
	   filecore_getattr and filecore_access report these for every node. */
	if (args->flags & FILECORE_MF_MOUNTER_IDS) {
		fcmp->fv_uid = kauth_cred_getuid(cred);
		fcmp->fv_gid = kauth_cred_getgid(cred);
	} else {
		fcmp->fv_uid = args->uid;
		fcmp->fv_gid = args->gid;
	}
	return 0;

out:
	if (bp != NULL)
		brelse(bp, 0);
	return error;
}

/* Undoes filecore_mountfs. */
static void
filecore_unmountfs(struct mount *mp)
{
	/* Frees only the volume; the device's open state and reference are left to the caller. */
	free(mp->mnt_data, M_FILECOREMNT);
	mp->mnt_data = NULL;
	mp->mnt_flag &= ~MNT_LOCAL;
}

static int
filecore_mount(struct mount *mp, const char *path, void *data,
    size_t *data_len)
{
	struct lwp *l = curlwp;
	kauth_cred_t cred = l->l_cred;
	struct filecore_mount_args *uargs = data, args;
	struct filecore_volume *fcmp;
	struct nameidata nd;
	struct vnode *devvp;
	int error, update;

	/* The argument block must be at least as large as struct filecore_mount_args, and this
	   includes the GETARGS case that writes into it. */
	if (uargs == NULL || *data_len < sizeof(args))
		return EINVAL;

	/* GETARGS reports the stored flags and ids and always gives the device path as 0. */
	if (mp->mnt_flag & MNT_GETARGS) {
		fcmp = VFSTOFILECORE(mp);
		if (fcmp == NULL)
			return EIO;
		uargs->flags = fcmp->fv_flags;
		uargs->uid = fcmp->fv_uid;
		uargs->gid = fcmp->fv_gid;
		uargs->devpath = 0;
		*data_len = sizeof(*uargs);
		return 0;
	}
	/* From here on only the kernel copy is read. */
	memcpy(&args, uargs, sizeof(args));

	/* Never writable, also not by an update that asks for writing. */
	if (!(mp->mnt_flag & MNT_RDONLY) || (mp->mnt_iflag & IMNT_WANTRDWR))
		return EROFS;
	update = (mp->mnt_flag & MNT_UPDATE) != 0;
	/* An update must name the device, because it is looked up only to be compared with the mounted
	   one. */
	if (update && args.devpath == 0)
		return EINVAL;

	/* devpath is a 32-bit user address and is widened to a pointer here. */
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
	/* A caller who is not superuser needs read access to the device node. */
	if (kauth_authorize_generic(cred, KAUTH_GENERIC_ISSUSER, NULL) != 0) {
		vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
		error = VOP_ACCESS(devvp, VREAD, cred);
		VOP_UNLOCK(devvp, 0);
		if (error) {
			vrele(devvp);
			return error;
		}
	}

	/* An update changes nothing; it succeeds only when the device named is the one already
	   mounted. The reference is dropped first, since only the pointer is compared. */
	if (update) {
		fcmp = VFSTOFILECORE(mp);
		vrele(devvp);
		if (fcmp == NULL || devvp != fcmp->fv_devvp)
			return EINVAL;
	} else {
		/* Writes back and discards the device's cached buffers before it is opened read-only for
		   this mount. */
		error = vinvalbuf(devvp, V_SAVE, cred, l, false, 0);
		if (error) {
			vrele(devvp);
			return error;
		}
		vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
		error = VOP_OPEN(devvp, FREAD, FSCRED);
		VOP_UNLOCK(devvp, 0);
		if (error) {
			vrele(devvp);
			return error;
		}
		/* filecore_mountfs leaves only the open device behind when it fails, so close_device is
		   all that needs undoing here. */
		error = filecore_mountfs(devvp, mp, &args, cred);
		if (error) {
			close_device(devvp);
			return error;
		}
	}

	/* A failed update is returned without undoing anything, because nothing was set up for it. */
	error = set_statvfs_info(path, UIO_USERSPACE, UADDR32_PTR(args.devpath),
	    UIO_USERSPACE, "filecore", mp, l);
	if (error && !update) {
		/* The mount does not come about: nothing of it stays. */
		filecore_unmountfs(mp);
		close_device(devvp);
	}
	return error;
}

static int
filecore_start(struct mount *mp, int flags)
{
	(void)mp;
	(void)flags;
	return 0;
}

static int
filecore_unmount(struct mount *mp, int mntflags)
{
	struct filecore_volume *fcmp = VFSTOFILECORE(mp);
	struct vnode *devvp;
	int error, flags = 0;

	/* Without MNT_FORCE, a node still in use makes vflush fail and the mount stays as it is. */
	if (mntflags & MNT_FORCE)
		flags |= FORCECLOSE;
	error = vflush(mp, NULL, flags);
	if (error)
		return error;
	devvp = fcmp->fv_devvp;
	/* The specinfo link is cleared only when the device vnode is not VBAD. */
	if (devvp->v_type != VBAD)
		devvp->v_specmountpoint = NULL;
	vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
	error = VOP_CLOSE(devvp, FREAD, NOCRED);
	/* vput unlocks the device and drops the reference held since mount; the volume is freed even
	   when the close failed, and that error is returned. */
	vput(devvp);
	filecore_unmountfs(mp);
	return error;
}

static int
filecore_root(struct mount *mp, struct vnode **vpp)
{
	struct vnode *nvp;
	int error;

	/* Gives the root node locked and referenced, as filecore_vget returns every node. */
	error = VFS_VGET(mp, FILECORE_ROOTINO, &nvp);
	if (error)
		return error;
	*vpp = nvp;
	return 0;
}

static int
filecore_statvfs(struct mount *mp, struct statvfs *sbp)
{
	struct filecore_volume *fcmp = VFSTOFILECORE(mp);

	/* Nothing is free, reserved or counted as files: every free and file count is reported as 0. */
	sbp->f_bsize = fcmp->fv_bsize;
	sbp->f_frsize = fcmp->fv_bsize;
	sbp->f_iosize = fcmp->fv_bsize;
	sbp->f_blocks = fcmp->fv_nblocks;
	sbp->f_bfree = 0;
	sbp->f_bavail = 0;
	sbp->f_bresvd = 0;
	sbp->f_files = 0;
	sbp->f_ffree = 0;
	sbp->f_favail = 0;
	sbp->f_fresvd = 0;
	copy_statvfs_info(sbp, mp);
	return 0;
}

static int
filecore_sync(struct mount *mp, int waitfor, kauth_cred_t cred)
{
	(void)mp;
	(void)waitfor;
	(void)cred;
	/* Nothing is ever written, so there is nothing to sync. */
	return 0;
}

/* ---- nodes ------------------------------------------------------------------------- */

static void
filecore_init(void)
{
	malloc_type_attach(M_FILECOREMNT);
	malloc_type_attach(M_FILECORETMP);
	/* Sets up the pool and a hash table sized to desiredvnodes. */
	pool_init(&filecore_node_pool, sizeof(struct filecore_node), 0, 0, 0,
	    "filecrnopl", NULL, IPL_NONE);
	filecorehashtbl = hashinit(desiredvnodes, HASH_LIST, true,
	    &filecorehash);
}

static void
filecore_reinit(void)
{
	struct filecore_ihashhead *oldhash, *hash;
	struct filecore_node *ip;
	u_long oldmask, mask, i;

	hash = hashinit(desiredvnodes, HASH_LIST, true, &mask);
	oldhash = filecorehashtbl;
	oldmask = filecorehash;
	/* The new mask is installed before the move, because INOHASH reads filecorehash; each node is
	   then rehashed into the new table and the old table is freed. */
	filecorehashtbl = hash;
	filecorehash = mask;
	for (i = 0; i <= oldmask; i++) {
		while ((ip = LIST_FIRST(&oldhash[i])) != NULL) {
			LIST_REMOVE(ip, i_hash);
			LIST_INSERT_HEAD(&hash[INOHASH(ip->i_dev, ip->i_number)],
			    ip, i_hash);
		}
	}
	hashdone(oldhash, HASH_LIST, oldmask);
}

static void
filecore_done(void)
{
	/* Releases everything in the reverse order of filecore_init. */
	hashdone(filecorehashtbl, HASH_LIST, filecorehash);
	pool_destroy(&filecore_node_pool);
	malloc_type_detach(M_FILECORETMP);
	malloc_type_detach(M_FILECOREMNT);
}

struct vnode *
filecore_ihashget(dev_t dev, ino_t inum)
{
	struct filecore_node *ip;
	struct vnode *vp;

/* Scans the chain for a node that matches both number and device. If vget fails, for example
   because the vnode is being reclaimed, the scan starts over, since the chain may have changed.
   The result is a locked vnode or NULL. */
loop:
	LIST_FOREACH(ip, &filecorehashtbl[INOHASH(dev, inum)], i_hash) {
		if (inum == ip->i_number && dev == ip->i_dev) {
			vp = ITOV(ip);
			mutex_enter(&vp->v_interlock);
			if (vget(vp, LK_EXCLUSIVE | LK_INTERLOCK))
				goto loop;
			return vp;
		}
	}
	return NULL;
}

void
filecore_ihashins(struct filecore_node *ip)
{
	/* The node is hashed, then locked. Anyone who finds it in filecore_ihashget waits in vget for
	   that lock until filecore_vget has filled the node in. */
	LIST_INSERT_HEAD(&filecorehashtbl[INOHASH(ip->i_dev, ip->i_number)],
	    ip, i_hash);
	vlockmgr(ITOV(ip)->v_vnlock, LK_EXCLUSIVE);
}

void
filecore_ihashrem(struct filecore_node *ip)
{
	LIST_REMOVE(ip, i_hash);
}

int
filecore_vget(struct mount *mp, ino_t ino, struct vnode **vpp)
{
	struct filecore_volume *fcmp = VFSTOFILECORE(mp);
	struct filecore_node *ip;
	struct buf *bp;
	struct vnode *vp;
	uint32_t root;
	dev_t dev = fcmp->fv_dev;
	int error;

	/* A node number holds a directory block address in its low 24 bits and an entry slot of that
	   block from bit 24 up; an existing node is returned at once. */
	if ((*vpp = filecore_ihashget(dev, ino)) != NULL)
		return 0;
	/* A number from a file handle may name no entry slot of a block. */
	if (ino != FILECORE_ROOTINO && (ino >> 24) >= FILECORE_DIR_ENTRIES)
		return ESTALE;

	error = getnewvnode(VT_FILECORE, mp, filecore_vnodeop_p, &vp);
	if (error) {
		*vpp = NULL;
		return error;
	}
	/* PR_WAITOK lets pool_get sleep instead of failing; the zeroing leaves i_devvp NULL, which
	   filecore_reclaim checks. */
	ip = pool_get(&filecore_node_pool, PR_WAITOK);
	memset(ip, 0, sizeof(*ip));
	vp->v_data = ip;
	ip->i_vnode = vp;
	ip->i_dev = dev;
	ip->i_number = ino;
	ip->i_block = ~(uint64_t)0;
	ip->i_parent = FILECORE_INO_INVALID;
	genfs_node_init(vp, &filecore_genfsops);
	/* The node goes into the hash before any disc read, so later look-ups of this number find it
	   there. */
	filecore_ihashins(ip);

	/* The root has no entry on disc, so one is built: named "root", FILECORE_DIR_SIZE long, with
	   the low 24 bits of the disc record's root address, and the directory and read attributes. */
	if (ino == FILECORE_ROOTINO) {
		root = le32dec(fcmp->fv_drec + DR_ROOT);
		memcpy(ip->i_dirent + DE_NAME, "root", 4);
		le32enc(ip->i_dirent + DE_LEN, FILECORE_DIR_SIZE);
		ip->i_dirent[DE_ADDR] = (uint8_t)root;
		ip->i_dirent[DE_ADDR + 1] = (uint8_t)(root >> 8);
		ip->i_dirent[DE_ADDR + 2] = (uint8_t)(root >> 16);
		ip->i_dirent[DE_ATTR] = FILECORE_ATTR_DIR | FILECORE_ATTR_READ;
	} else {
		/* e.g. ino 0x03001234 reads block 0x001234 and copies slot 3, at FILECORE_DIR_FIRST + 3 *
		   FILECORE_DIRENT_SIZE in the block. */
		error = filecore_bread(fcmp, (uint32_t)(ino & 0xffffff),
		    FILECORE_DIR_SIZE, NOCRED, &bp);
		if (error) {
			/* i_devvp is not set yet: reclaim copes with that */
			vput(vp);
			brelse(bp, 0);
			*vpp = NULL;
			return error;
		}
		memcpy(ip->i_dirent, (uint8_t *)bp->b_data + FILECORE_DIR_FIRST +
		    (ino >> 24) * FILECORE_DIRENT_SIZE, FILECORE_DIRENT_SIZE);
		brelse(bp, 0);
	}

	/* The node takes its own device reference, which filecore_reclaim drops. */
	ip->i_mnt = fcmp;
	ip->i_devvp = fcmp->fv_devvp;
	vref(ip->i_devvp);
	ip->i_diroff = 0;

	/* The type comes only from the entry's directory attribute, and the size only from its length
	   field. */
	vp->v_type = (fc_attr(ip) & FILECORE_ATTR_DIR) ? VDIR : VREG;
	if (ino == FILECORE_ROOTINO)
		vp->v_vflag |= VV_ROOT;
	uvm_vnp_setsize(vp, fc_len(ip));
	*vpp = vp;
	return 0;
}

int
filecore_inactive(void *v)
{
	struct vop_inactive_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct filecore_node *ip = VTOI(vp);

	/* A node whose entry has an empty name is marked for recycling at once. */
	ip->i_flag = 0;
	*ap->a_recycle = ip->i_dirent[DE_NAME] == 0;
	VOP_UNLOCK(vp, 0);
	return 0;
}

int
filecore_reclaim(void *v)
{
	struct vop_reclaim_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct filecore_node *ip = VTOI(vp);

	if (prtactive && vp->v_usecount > 1)
		vprint("filecore_reclaim: pushing active", vp);
	/* The node leaves the hash and the name cache before its memory goes back to the pool. */
	filecore_ihashrem(ip);
	cache_purge1(vp, NULL, PURGE_PARENTS | PURGE_CHILDREN);
	/* A node whose vget failed early has no device reference. */
	if (ip->i_devvp != NULL) {
		vrele(ip->i_devvp);
		ip->i_devvp = NULL;
	}
	genfs_node_destroy(vp);
	pool_put(&filecore_node_pool, ip);
	vp->v_data = NULL;
	return 0;
}

/* ---- file handles ----------------------------------------------------------------- */

static int
filecore_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp)
{
	struct filecore_fid ifh;
	struct vnode *nvp;
	int error;

	/* The length must equal 8 exactly. */
	if (fhp->fid_len != sizeof(struct filecore_fid))
		return EINVAL;
	/* The whole 8-byte handle is copied, including the length field at its start. */
	memcpy(&ifh, fhp, sizeof(ifh));
	error = VFS_VGET(mp, (ino_t)ifh.ifid_ino, &nvp);
	if (error) {
		*vpp = NULL;
		return error;
	}
	/* A slot with an empty name holds no entry, so the handle is stale; the node fetched for it is
	   released with vput. */
	if (VTOI(nvp)->i_dirent[DE_NAME] == 0) {
		vput(nvp);
		*vpp = NULL;
		return ESTALE;
	}
	*vpp = nvp;
	return 0;
}

static int
filecore_vptofh(struct vnode *vp, struct fid *fhp, size_t *fh_size)
{
	struct filecore_node *ip = VTOI(vp);
	struct filecore_fid ifh;

	/* A buffer that is too small gets the needed size written back along with E2BIG. */
	if (*fh_size < sizeof(struct filecore_fid)) {
		*fh_size = sizeof(struct filecore_fid);
		return E2BIG;
	}
	memset(&ifh, 0, sizeof(ifh));
	ifh.ifid_len = sizeof(struct filecore_fid);
	/* Only the low 32 bits of the node number are kept, which is the whole of slot and address as
	   filecore_vget builds them; the padding stays zero from the memset. */
	ifh.ifid_ino = (uint32_t)ip->i_number;
	memcpy(fhp, &ifh, sizeof(ifh));
	return 0;
}
