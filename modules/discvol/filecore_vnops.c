/*
 * Vnode operations: look-up in a directory block, directory listings,
 * reading files and directories, block mapping for the page cache,
 * attributes, access, path configuration, and the refusal of every change.
 */

#include "filecore.h"

/* Filled from filecore_vnodeop_opv_desc when the operations are attached; filecore_vget passes it
   to getnewvnode. */
int (**filecore_vnodeop_p)(void *);
/* Counts look-ups that searched in two passes, and those of them that were answered in the first
   pass. */
struct filecore_nchstats_rec filecore_nchstats;

/* ---- look-up ------------------------------------------------------------------ */

static const uint8_t *
dir_entry(struct buf *bp, int i)
{
	/* Gives the address of slot i of a directory block held in bp, without checking bounds;
	   callers keep i below FILECORE_DIR_ENTRIES. */
	return (const uint8_t *)bp->b_data + FILECORE_DIR_FIRST +
	    i * FILECORE_DIRENT_SIZE;
}

int
filecore_lookup(void *v)
{
	struct vop_lookup_args *ap = v;
	struct vnode *vdp = ap->a_dvp;
	struct vnode **vpp = ap->a_vpp;
	struct componentname *cnp = ap->a_cnp;
	struct filecore_node *dp = VTOI(vdp);
	struct vnode *tdp;
	struct buf *bp = NULL;
	const char *name = cnp->cn_nameptr;
	uint16_t namelen = (uint16_t)cnp->cn_namelen;
	int flags = cnp->cn_flags, nameiop = cnp->cn_nameiop;
	int error, i, pass, passes, first, stop, found = -1;
	ino_t ino;

	*vpp = NULL;
	/* The directory must grant search permission before any name in it is sought. */
	error = VOP_ACCESS(vdp, VEXEC, cnp->cn_cred);
	if (error)
		return error;
	if ((flags & ISLASTCN) && (vdp->v_mount->mnt_flag & MNT_RDONLY) &&
	    (nameiop == DELETE || nameiop == RENAME))
		return EROFS;

	/* Any result that is not negative (a hit, or a cached absence) ends the look-up with that
	   result. */
	error = cache_lookup(vdp, vpp, cnp);
	if (error >= 0)
		return error;

	/* A plain look-up starts where the last one here succeeded. */
	first = 0;
	passes = 1;
	/* With i_diroff between 1 and the last slot, pass 0 scans from it to the end and pass 1 scans
	   from 0 up to it; e.g. with i_diroff 5, pass 0 covers slots 5 onward and pass 1 covers slots
	   0 to 4. */
	if (nameiop == LOOKUP && dp->i_diroff >= 1 &&
	    dp->i_diroff < FILECORE_DIR_ENTRIES) {
		first = (int)dp->i_diroff;
		passes = 2;
		filecore_nchstats.fn_twopass++;
	}

	/* "." and ".." read no block; -2 marks "..", -3 marks ".", and pass 0 lets them count as
	   first-pass hits. */
	if ((flags & ISDOTDOT) || (namelen == 1 && name[0] == '.')) {
		found = (flags & ISDOTDOT) ? -2 : -3;
		pass = 0;
	} else {
		error = filecore_dbread(dp, &bp);
		if (error) {
			brelse(bp, 0);
			return error;
		}
		for (pass = 0; pass < passes && found < 0; pass++) {
			i = pass == 0 ? first : 0;
			stop = pass == 0 ? FILECORE_DIR_ENTRIES : first;
			for (; i < stop; i++) {
				const uint8_t *ep = dir_entry(bp, i);
				int c;

				/* An empty name ends the used entries of the block, and a negative comparison also
				   ends the pass, so the slots after it are not compared. */
				if (ep[DE_NAME] == 0)
					break;
				c = filecore_fncmp(ep + DE_NAME, name, namelen);
				if (c == 0) {
					found = i;
					break;
				}
				if (c < 0)
					break;
			}
		}
		/* The loop leaves pass one past the pass that ended, so the decrement makes it 0 or 1, the
		   pass that stopped. */
		pass--;
	}

	/* A name not found is cached as absent when asked. CREATE and RENAME get EROFS, since nothing
	   can be made, and other look-ups get ENOENT. */
	if (found == -1) {
		brelse(bp, 0);
		if (flags & MAKEENTRY)
			cache_enter(vdp, NULL, cnp);
		return (nameiop == CREATE || nameiop == RENAME) ? EROFS : ENOENT;
	}
	if (passes == 2 && pass == 0)
		filecore_nchstats.fn_firstpass++;
	/* The slot is remembered only for a plain look-up of the last component, and never for "." or
	   "..". */
	if (nameiop == LOOKUP && (flags & ISLASTCN) && found >= 0)
		dp->i_diroff = (uint32_t)found;

	if (found == -2) {
		/* ".." */
		error = filecore_getparent(dp, &ino);
		if (error)
			return error;
		if (ino == dp->i_number) {
			/* its own parent, as the root is */
			vref(vdp);
			*vpp = vdp;
		} else {
			/* The directory's lock is dropped while the parent is fetched and taken back after, so
			   the child's lock is never held while waiting for the parent's. */
			VOP_UNLOCK(vdp, 0);
			error = VFS_VGET(vdp->v_mount, ino, &tdp);
			vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY);
			if (error)
				return error;
			*vpp = tdp;
		}
	} else if (found == -3) {
		vref(vdp);
		*vpp = vdp;
	} else {
		/* The block is released before VFS_VGET, which reads a block itself. */
		brelse(bp, 0);
		/* e.g. slot 2 of the directory at 0x001234 gives node 0x02001234, the numbering that
		   filecore_vget takes apart. */
		ino = ((ino_t)found << 24) | fc_addr(dp);
		if (ino == dp->i_number) {
			/* a directory that holds itself: as "." */
			vref(vdp);
			*vpp = vdp;
		} else {
			error = VFS_VGET(vdp->v_mount, ino, &tdp);
			if (error)
				return error;
			*vpp = tdp;
		}
	}
	if (flags & MAKEENTRY)
		cache_enter(vdp, *vpp, cnp);
	return 0;
}

/* ---- listings ----------------------------------------------------------------- */

/* Listing records of this file system: index 0 ".", 1 "..", k entry k - 2. */
#define FILECORE_LIST_END	(FILECORE_DIR_ENTRIES + 2)

int
filecore_readdir(void *v)
{
	struct vop_readdir_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	struct filecore_node *dp = VTOI(vp);
	struct dirent *de;
	struct buf *bp = NULL;
	off_t *cookies = NULL;
	int ncookies = 0, maxcookies = 0, error = 0;
	off_t off, idx;
	ino_t parent = 0;

	if (!(fc_attr(dp) & FILECORE_ATTR_DIR))
		return ENOTDIR;
	off = uio->uio_offset;
	/* e.g. an offset of 3 * FILECORE_DIRENT_SIZE gives index 3, which is entry slot 1. */
	if (off % FILECORE_DIRENT_SIZE != 0 || off < 0)
		return EINVAL;
	idx = off / FILECORE_DIRENT_SIZE;

	*ap->a_eofflag = 0;
	/* The parent comes first: no other block is read while one is held. */
	if (idx <= 1) {
		error = filecore_getparent(dp, &parent);
		if (error)
			return error;
	}
	error = filecore_dbread(dp, &bp);
	if (error) {
		brelse(bp, 0);
		return error;
	}
	if (ap->a_ncookies != NULL) {
		*ap->a_ncookies = 0;
		/* The smallest record is 16 bytes (a 1-byte name: (1 + 21) & ~7), so resid / 16 bounds the
		   number of records; at least one cookie is allocated. */
		maxcookies = (int)(uio->uio_resid / 16);
		cookies = malloc((size_t)(maxcookies > 0 ? maxcookies : 1) *
		    sizeof(off_t), M_TEMP, M_WAITOK);
	}
	de = malloc(sizeof(*de), M_FILECORETMP, M_WAITOK | M_ZERO);

	for (;; idx++) {
		if (idx == 0) {
			de->d_fileno = dp->i_number;
			de->d_type = DT_DIR;
			de->d_namlen = 1;
			memcpy(de->d_name, ".", 2);
		} else if (idx == 1) {
			de->d_fileno = parent;
			de->d_type = DT_DIR;
			de->d_namlen = 2;
			memcpy(de->d_name, "..", 3);
		} else {
			const uint8_t *ep;

			/* Past the last entry slot: the end of the listing. */
			if (idx >= FILECORE_LIST_END) {
				*ap->a_eofflag = 1;
				break;
			}
			ep = dir_entry(bp, (int)idx - 2);
			/* A non-zero result here ends the listing and sets the end flag. */
			if (filecore_fn2unix(ep + DE_NAME, de->d_name,
			    &de->d_namlen) != 0) {
				*ap->a_eofflag = 1;
				break;
			}
			de->d_type = (ep[DE_ATTR] & FILECORE_ATTR_DIR) ?
			    DT_DIR : DT_REG;
			/* Built the same way as in filecore_lookup: slot number shifted up 24 bits, plus the
			   directory's address. */
			de->d_fileno = ((ino_t)(idx - 2) << 24) + fc_addr(dp);
		}
		/* The name length plus 21, rounded down to a multiple of 8; e.g. 1 gives 16 and 10 gives
		   24. */
		de->d_reclen = (uint16_t)((de->d_namlen + 21) & ~7);
		/* A record that does not fit ends the call without moving the offset, so the next call
		   starts with it. */
		if (uio->uio_resid < de->d_reclen)
			break;
		error = uiomove(de, de->d_reclen, uio);
		if (error)
			break;
		/* The offset moves past a record only after the record has been copied out. */
		off = (idx + 1) * FILECORE_DIRENT_SIZE;
		if (cookies != NULL) {
			cookies[ncookies++] = idx * FILECORE_DIRENT_SIZE;
			/* A full cookie array ends the call, even if buffer space remains. */
			if (ncookies >= maxcookies)
				break;
		}
		/* Cleared so that no bytes of a longer earlier name are left in the next record. */
		memset(de, 0, sizeof(*de));
	}

	if (cookies != NULL) {
		/* After an error, the cookies are freed and none are reported. */
		if (error) {
			free(cookies, M_TEMP);
			*ap->a_cookies = NULL;
			*ap->a_ncookies = 0;
		} else {
			*ap->a_cookies = cookies;
			*ap->a_ncookies = ncookies;
		}
	}
	uio->uio_offset = off;
	brelse(bp, 0);
	free(de, M_FILECORETMP);
	return error;
}

/* ---- reading ------------------------------------------------------------------ */

int
filecore_read(void *v)
{
	struct vop_read_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	struct filecore_node *ip = VTOI(vp);
	int64_t size = fc_len(ip);
	struct buf *bp;
	int error = 0;

	if (uio->uio_resid == 0)
		return 0;
	if (uio->uio_offset < 0)
		return EINVAL;
	/* Reading at or past the entry's length gives nothing and is not an error. */
	if (uio->uio_offset >= size)
		return 0;
	ip->i_flag |= FILECORE_ACCESSED;

	/* Regular files are read through page-cache windows. bytelen is first clipped to the bytes
	   left before the end, and ubc_alloc may shrink it further to its window. */
	if (vp->v_type == VREG) {
		int advice = IO_ADV_DECODE(ap->a_ioflag);

		while (uio->uio_resid > 0) {
			vsize_t bytelen = (vsize_t)MIN((uint64_t)(size -
			    uio->uio_offset), uio->uio_resid);
			void *win;

			if (bytelen == 0)
				break;
			win = ubc_alloc(&vp->v_uobj, uio->uio_offset, &bytelen,
			    advice, UBC_READ);
			error = uiomove(win, bytelen, uio);
			ubc_release(win, 0);
			if (error)
				break;
		}
		return error;
	}

	/* A directory: the raw bytes of its block, never past it. */
	for (;;) {
		off_t on;
		size_t n;

		if (size - uio->uio_offset <= 0)
			return 0;
		error = filecore_dbread(ip, &bp);
		if (error) {
			brelse(bp, 0);
			return error;
		}
		on = uio->uio_offset;
		/* b_resid counts bytes the device did not fill, so offsets at or past the filled part read
		   as the end. */
		if (on >= FILECORE_DIR_SIZE - bp->b_resid) {
			brelse(bp, 0);
			return 0;
		}
		/* Copies whatever the block has left after the offset, up to the bytes asked for. */
		n = MIN((size_t)(FILECORE_DIR_SIZE - bp->b_resid - on),
		    uio->uio_resid);
		error = uiomove((uint8_t *)bp->b_data + on, n, uio);
		brelse(bp, 0);
		if (error || uio->uio_resid == 0 || n == 0)
			return error;
	}
}

/*
 * The disc sector of a block.  The run reaches only as far as the map
 * entry that holds the block, and the object, go: the pieces of a
 * fragment need not follow one another on the disc.
 */
int
filecore_bmap(void *v)
{
	struct vop_bmap_args *ap = v;
	struct filecore_node *ip = VTOI(ap->a_vp);
	struct filecore_volume *fcmp = ip->i_mnt;
	/* The log2 of sectors per block, e.g. 1024-byte blocks over 512-byte sectors give 1. */
	uint32_t spb_shift = fcmp->fv_log2bsize - fcmp->fv_log2secsize;
	uint64_t left, size = fc_len(ip), blocks, maxrun;
	daddr_t bn = ap->a_bn;
	int error;

	if (ap->a_vpp != NULL)
		*ap->a_vpp = ip->i_devvp;
	/* A caller that wants only the device vnode gets it without any map look-up. */
	if (ap->a_bnp == NULL)
		return 0;
	/* A block the map does not hold is a read error of a damaged disc. */
	if (bn < 0 || bn > 0xffffffffLL)
		return EIO;
	/* Gives the sector of block bn and, in left, the sectors from there to the end of its run;
	   E2BIG is reported as EIO. */
	error = filecore_map_run(fcmp, fc_addr(ip), bn, ap->a_bnp, &left);
	if (error)
		return error == E2BIG ? EIO : error;
	/* Whole blocks of the entry from this one on, this one included. */
	blocks = left >> spb_shift;
	if (blocks == 0) {
		/*
		 * The block runs past its entry: only a block that the
		 * object ends inside it can be served.
		 */
		if (((uint64_t)bn << fcmp->fv_log2bsize) +
		    (left << fcmp->fv_log2secsize) < size)
			return EIO;
		blocks = 1;
	}
	if (ap->a_runp != NULL) {
		/* Whole blocks of the object; e.g. 5000 bytes in 1024-byte blocks give 4. */
		uint64_t inobj = (size >> fcmp->fv_log2bsize);

		maxrun = (uint64_t)(MAXBSIZE >> fcmp->fv_log2bsize) - 1;
		/* The run counts blocks after bn and stays inside the whole blocks of the object, and
		   under MAXBSIZE; e.g. with 4 whole blocks, bn 2 allows at most 1 more and bn 3 none. */
		blocks--;
		if (inobj <= (uint64_t)bn + 1)
			blocks = 0;
		else if (blocks > inobj - (uint64_t)bn - 1)
			blocks = inobj - (uint64_t)bn - 1;
		*ap->a_runp = (int)MIN(blocks, maxrun);
	}
	return 0;
}

int
filecore_strategy(void *v)
{
	struct vop_strategy_args *ap = v;
	struct buf *bp = ap->a_bp;
	struct vnode *vp = ap->a_vp;
	struct filecore_node *ip = VTOI(vp);
	int error;

	/* A device block number that still equals the logical one is taken as not yet mapped. */
	if (bp->b_blkno == bp->b_lblkno) {
		daddr_t sector;

		error = VOP_BMAP(vp, bp->b_lblkno, NULL, &sector, NULL);
		if (error) {
			bp->b_error = error;
			biodone(bp);
			return error;
		}
		/* the device counts in its own blocks */
		bp->b_blkno = filecore_devblk(ip->i_mnt, (uint64_t)sector);
	}
	/* Every transfer is then done by the device vnode. */
	return VOP_STRATEGY(ip->i_devvp, bp);
}

/* ---- attributes and access ------------------------------------------------------ */

int
filecore_getattr(void *v)
{
	struct vop_getattr_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct filecore_node *ip = VTOI(vp);
	struct vattr *vap = ap->a_vap;
	/* One time from the entry serves as the access, modify and change times. */
	struct timespec ts = filecore_time(ip);

	vap->va_type = vp->v_type;
	vap->va_mode = filecore_mode(ip) & ALLPERMS;
	/* Every node reports one link, owner and group from the mount, and generation 1. */
	vap->va_nlink = 1;
	vap->va_uid = ip->i_mnt->fv_uid;
	vap->va_gid = ip->i_mnt->fv_gid;
	vap->va_fsid = ip->i_dev;
	vap->va_fileid = ip->i_number;
	vap->va_size = fc_len(ip);
	vap->va_bytes = vap->va_size;
	vap->va_blocksize = ip->i_mnt->fv_bsize;
	vap->va_atime = ts;
	vap->va_mtime = ts;
	vap->va_ctime = ts;
	vap->va_gen = 1;
	vap->va_flags = 0;
	vap->va_rdev = 0;
	return 0;
}

int
filecore_access(void *v)
{
	struct vop_access_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct filecore_node *ip = VTOI(vp);

	/* Write access is refused for directories, links and regular files; other types fall through
	   to the permission check. */
	if (ap->a_mode & VWRITE) {
		switch (vp->v_type) {
		case VDIR:
		case VLNK:
		case VREG:
			return EROFS;
		default:
			break;
		}
	}
	/* Permissions come from the entry's mode bits, checked against the mount-wide owner and group. */
	return vaccess(vp->v_type, filecore_mode(ip) & ALLPERMS,
	    ip->i_mnt->fv_uid, ip->i_mnt->fv_gid, ap->a_mode, ap->a_cred);
}

int
filecore_pathconf(void *v)
{
	struct vop_pathconf_args *ap = v;

	/* Names are limited to the mount's f_namemax, and sizes to 32 bits; any name not listed gives
	   EINVAL. */
	switch (ap->a_name) {
	case _PC_LINK_MAX:
		*ap->a_retval = 1;
		return 0;
	case _PC_NAME_MAX:
		*ap->a_retval = (register_t)ap->a_vp->v_mount->mnt_stat.f_namemax;
		return 0;
	case _PC_PATH_MAX:
		*ap->a_retval = 256;
		return 0;
	case _PC_CHOWN_RESTRICTED:
	case _PC_NO_TRUNC:
	case _PC_SYNC_IO:
		*ap->a_retval = 1;
		return 0;
	case _PC_FILESIZEBITS:
		*ap->a_retval = 32;
		return 0;
	default:
		return EINVAL;
	}
}

/* ---- refusals ----------------------------------------------------------------- */

int
filecore_readlink(void *v)
{
	(void)v;
	/* There are no symbolic links to read. */
	return EINVAL;
}

int
filecore_link(void *v)
{
	struct vop_link_args *ap = v;

	/* The directory is aborted and released with vput before refusing, so the caller holds nothing
	   afterwards. */
	VOP_ABORTOP(ap->a_dvp, ap->a_cnp);
	vput(ap->a_dvp);
	return EROFS;
}

int
filecore_symlink(void *v)
{
	struct vop_symlink_args *ap = v;

	/* Released in the same way as in filecore_link before refusing. */
	VOP_ABORTOP(ap->a_dvp, ap->a_cnp);
	vput(ap->a_dvp);
	return EROFS;
}

int
filecore_print(void *v)
{
	(void)v;
	printf("tag VT_FILECORE, filecore vnode\n");
	return 0;
}

/* ---- the operation table --------------------------------------------------------- */

static const struct vnodeopv_entry_desc filecore_vnodeop_entries[] = {
	{ &vop_default_desc, vn_default_error },
	{ &vop_lookup_desc, filecore_lookup },
	{ &vop_create_desc, genfs_eopnotsupp },
	{ &vop_mknod_desc, genfs_eopnotsupp },
	{ &vop_open_desc, genfs_nullop },
	{ &vop_close_desc, genfs_nullop },
	{ &vop_access_desc, filecore_access },
	{ &vop_getattr_desc, filecore_getattr },
	{ &vop_setattr_desc, genfs_eopnotsupp },
	{ &vop_read_desc, filecore_read },
	{ &vop_write_desc, genfs_eopnotsupp },
	{ &vop_fcntl_desc, genfs_fcntl },
	{ &vop_ioctl_desc, genfs_enoioctl },
	{ &vop_poll_desc, genfs_poll },
	{ &vop_kqfilter_desc, genfs_kqfilter },
	{ &vop_revoke_desc, genfs_revoke },
	{ &vop_mmap_desc, genfs_mmap },
	{ &vop_fsync_desc, genfs_nullop },
	{ &vop_seek_desc, genfs_seek },
	{ &vop_remove_desc, genfs_eopnotsupp },
	{ &vop_link_desc, filecore_link },
	{ &vop_rename_desc, genfs_eopnotsupp },
	{ &vop_mkdir_desc, genfs_eopnotsupp },
	{ &vop_rmdir_desc, genfs_eopnotsupp },
	{ &vop_symlink_desc, filecore_symlink },
	{ &vop_readdir_desc, filecore_readdir },
	{ &vop_readlink_desc, filecore_readlink },
	{ &vop_abortop_desc, genfs_abortop },
	{ &vop_inactive_desc, filecore_inactive },
	{ &vop_reclaim_desc, filecore_reclaim },
	{ &vop_lock_desc, genfs_lock },
	{ &vop_unlock_desc, genfs_unlock },
	{ &vop_bmap_desc, filecore_bmap },
	{ &vop_strategy_desc, filecore_strategy },
	{ &vop_print_desc, filecore_print },
	{ &vop_islocked_desc, genfs_islocked },
	{ &vop_pathconf_desc, filecore_pathconf },
	{ &vop_advlock_desc, genfs_eopnotsupp },
	{ &vop_bwrite_desc, vn_bwrite },
	{ &vop_getpages_desc, genfs_getpages },
	{ &vop_putpages_desc, genfs_putpages },
	{ NULL, NULL }
};

/* Ties the table to filecore_vnodeop_p, which is filled when the operations are attached. */
static const struct vnodeopv_desc filecore_vnodeop_opv_desc = {
	&filecore_vnodeop_p, filecore_vnodeop_entries
};

/* The NULL-terminated list that filecore_vfsops passes on as vfs_opv_descs. */
const struct vnodeopv_desc * const filecore_vnodeopv_descs[] = {
	&filecore_vnodeop_opv_desc,
	NULL,
};
