/*
 * Vnode operations: file data, attributes, access, flushing, block
 * mapping, and the name-space operations create, mkdir, remove, rmdir,
 * rename and readdir.
 */

#include "fatvol.h"

/* "." and ".." of a new directory. */
static const uint8_t dosdirtemplate[2 * DIRENTRY_SIZE] = {
	'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ATTR_DIRECTORY,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ATTR_DIRECTORY,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

#define NOTE_WRITE_LINK	(NOTE_WRITE | NOTE_LINK)

/* Give the name buffer back unless the caller keeps it. */
static void
name_done(struct componentname *cnp)
{
	if ((cnp->cn_flags & (HASBUF | SAVESTART)) == HASBUF) {
		PNBUF_PUT(cnp->cn_pnbuf);
		cnp->cn_flags &= ~HASBUF;
	}
}

static int
is_rdonly(struct vnode *vp)
{
	return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0;
}

/* File number of a directory whose start cluster is cn (0 = root). */
static ino_t
dir_fileno(const struct fatvol_volume *vol, uint32_t cn)
{
	if (FAT32(vol) && cn == 0)
		cn = vol->root_start;
	if (cn == 0)
		return 1;
	return (ino_t)cntobn(vol, cn) * (vol->bytes_per_sector / DIRENTRY_SIZE);
}

int
fatvol_create(void *v)
{
	struct vop_create_args *ap = v;
	struct componentname *cnp = ap->a_cnp;
	struct denode ndirent;
	struct denode *dep;
	struct denode *pdep = VTODE(ap->a_dvp);
	struct fatvol_volume *vol = pdep->volume;
	int error;

	if (IS_FAT1216_ROOT(pdep) && pdep->found_offset >= pdep->size) {
		error = ENOSPC;
		goto bad;
	}

	memset(&ndirent, 0, sizeof(ndirent));
	error = uniqdosname(pdep, cnp, ndirent.name);
	if (error)
		goto bad;
	ndirent.attributes = (ap->a_vap->va_mode & S_IWUSR) ?
	    ATTR_ARCHIVE : ATTR_ARCHIVE | ATTR_READONLY;
	ndirent.start_cluster = 0;
	ndirent.size = 0;
	ndirent.dev = pdep->dev;
	ndirent.devvp = pdep->devvp;
	ndirent.volume = vol;
	ndirent.flag = NODE_ATIME | NODE_CTIME | NODE_MTIME;
	fatvol_detimes(&ndirent, NULL, NULL, NULL, vol->gmt_offset);

	error = createde(&ndirent, pdep, &dep, cnp);
	if (error)
		goto bad;
	name_done(cnp);
	VN_KNOTE(ap->a_dvp, NOTE_WRITE);
	vput(ap->a_dvp);
	*ap->a_vpp = DETOV(dep);
	return 0;

bad:
	name_done(cnp);
	vput(ap->a_dvp);
	return error;
}

int
fatvol_mknod(void *v)
{
	struct vop_mknod_args *ap = v;

	name_done(ap->a_cnp);
	vput(ap->a_dvp);
	return EINVAL;
}

int
fatvol_open(void *v)
{
	(void)v;
	return 0;
}

int
fatvol_close(void *v)
{
	struct vop_close_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct denode *dep = VTODE(vp);

	mutex_enter(&vp->v_interlock);
	if (vp->v_usecount > 1)
		while (dep->flag & (NODE_MTIME | NODE_CTIME | NODE_ATIME))
			fatvol_detimes(dep, NULL, NULL, NULL,
			    dep->volume->gmt_offset);
	mutex_exit(&vp->v_interlock);
	return 0;
}

static mode_t
de_mode(const struct denode *dep)
{
	const struct fatvol_volume *vol = dep->volume;
	mode_t mode;

	mode = (dep->attributes & ATTR_READONLY) ? 0555 : 0777;
	if (dep->attributes & ATTR_DIRECTORY)
		mode &= vol->dir_mask;
	else
		mode &= vol->file_mask;
	return mode;
}

int
fatvol_access(void *v)
{
	struct vop_access_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct denode *dep = VTODE(vp);
	struct fatvol_volume *vol = dep->volume;
	mode_t mode = ap->a_mode;

	if ((mode & VWRITE) && is_rdonly(vp)) {
		switch (vp->v_type) {
		case VDIR:
		case VLNK:
		case VREG:
			return EROFS;
		default:
			break;
		}
	}
	/* A volume whose root is in doubt is not written to. */
	if ((mode & VWRITE) && vol->root_suspect &&
	    (vp->v_type == VDIR || vp->v_type == VREG))
		return EIO;
	return vaccess(vp->v_type, de_mode(dep), vol->uid, vol->gid, mode,
	    ap->a_cred);
}

int
fatvol_getattr(void *v)
{
	struct vop_getattr_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct denode *dep = VTODE(vp);
	struct fatvol_volume *vol = dep->volume;
	struct vattr *vap = ap->a_vap;
	uint32_t cn;
	ino_t fileid;

	while (dep->flag & (NODE_MTIME | NODE_CTIME | NODE_ATIME))
		fatvol_detimes(dep, NULL, NULL, NULL, vol->gmt_offset);

	vattr_null(vap);
	vap->va_type = vp->v_type;
	vap->va_mode = de_mode(dep);
	vap->va_nlink = 1;
	vap->va_uid = vol->uid;
	vap->va_gid = vol->gid;
	vap->va_fsid = dep->dev;
	if (dep->attributes & ATTR_DIRECTORY) {
		cn = dep->start_cluster;
		fileid = cn == 0 ? 1 : (ino_t)cntobn(vol, cn) *
		    (vol->bytes_per_sector / DIRENTRY_SIZE);
	} else {
		cn = dep->dir_cluster;
		fileid = (ino_t)(cn == 0 ? vol->root_start :
		    cntobn(vol, cn)) * (vol->bytes_per_sector / DIRENTRY_SIZE) +
		    dep->dir_offset / DIRENTRY_SIZE;
	}
	vap->va_fileid = fileid;
	vap->va_size = vp->v_size;
	vap->va_blocksize = vol->cluster_bytes;
	vap->va_bytes = de_cn2off(vol, de_clcount(vol, vap->va_size));
	dos2unixtime(dep->mdate, dep->mtime, 0, vol->gmt_offset,
	    &vap->va_mtime);
	if (vol->flags & OPT_LONG_NAMES) {
		dos2unixtime(dep->adate, 0, 0, vol->gmt_offset,
		    &vap->va_atime);
		dos2unixtime(dep->cdate, dep->ctime, dep->ctime_hundredths,
		    vol->gmt_offset, &vap->va_ctime);
	} else {
		vap->va_atime = vap->va_mtime;
		vap->va_ctime = vap->va_mtime;
	}
	vap->va_flags = (dep->attributes & ATTR_ARCHIVE) ? 0 : SF_ARCHIVED;
	vap->va_gen = 0;
	vap->va_rdev = 0;
	vap->va_filerev = 0;
	return 0;
}

static int
is_owner_or_root(const struct fatvol_volume *vol, kauth_cred_t cred)
{
	return kauth_cred_geteuid(cred) == vol->uid ||
	    kauth_authorize_generic(cred, KAUTH_GENERIC_ISSUSER, NULL) == 0;
}

int
fatvol_setattr(void *v)
{
	struct vop_setattr_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct denode *dep = VTODE(vp);
	struct fatvol_volume *vol = dep->volume;
	struct vattr *vap = ap->a_vap;
	kauth_cred_t cred = ap->a_cred;
	int error = 0, de_changed = 0;

	if (vap->va_type != VNON || vap->va_nlink != (nlink_t)VNOVAL ||
	    vap->va_fsid != (dev_t)VNOVAL ||
	    vap->va_fileid != (ino_t)VNOVAL ||
	    vap->va_blocksize != (blksize_t)VNOVAL ||
	    vap->va_rdev != (dev_t)VNOVAL ||
	    vap->va_bytes != (u_quad_t)VNOVAL ||
	    vap->va_gen != (u_long)VNOVAL)
		return EINVAL;
	if ((vap->va_uid != (uid_t)VNOVAL && vap->va_uid != vol->uid) ||
	    (vap->va_gid != (gid_t)VNOVAL && vap->va_gid != vol->gid))
		return EINVAL;

	/* Directories keep their attributes. */
	if (vp->v_type == VDIR)
		return 0;
	if (vol->root_suspect && !is_rdonly(vp))
		return EIO;

	if (vap->va_size != (u_quad_t)VNOVAL) {
		if (is_rdonly(vp))
			return EROFS;
		/* The entry's size field has 32 bits. */
		if (vap->va_size > 0xffffffffu)
			return EFBIG;
		error = detrunc(dep, (uint32_t)vap->va_size, 0, cred);
		if (error)
			return error;
		de_changed = 1;
	}
	if (vap->va_atime.tv_sec != VNOVAL || vap->va_mtime.tv_sec != VNOVAL) {
		if (is_rdonly(vp))
			return EROFS;
		if (!is_owner_or_root(vol, cred) &&
		    (!(vap->va_vaflags & VA_UTIMES_NULL) ||
		    (error = VOP_ACCESS(vp, VWRITE, cred)) != 0))
			return error ? error : EPERM;
		if (!(vol->flags & OPT_NO_WIN95) &&
		    vap->va_atime.tv_sec != VNOVAL)
			unix2dostime(&vap->va_atime, vol->gmt_offset,
			    &dep->adate, NULL, NULL);
		if (vap->va_mtime.tv_sec != VNOVAL)
			unix2dostime(&vap->va_mtime, vol->gmt_offset,
			    &dep->mdate, &dep->mtime, NULL);
		dep->attributes |= ATTR_ARCHIVE;
		dep->flag |= NODE_DIRTY;
		de_changed = 1;
	}
	if (vap->va_mode != (mode_t)VNOVAL) {
		if (is_rdonly(vp))
			return EROFS;
		if (!is_owner_or_root(vol, cred))
			return EPERM;
		if (vap->va_mode & S_IWUSR)
			dep->attributes &= ~ATTR_READONLY;
		else
			dep->attributes |= ATTR_READONLY;
		dep->flag |= NODE_DIRTY;
		de_changed = 1;
	}
	if (vap->va_flags != (u_long)VNOVAL) {
		if (is_rdonly(vp))
			return EROFS;
		if (!is_owner_or_root(vol, cred))
			return EPERM;
		if (vap->va_flags & SF_ARCHIVED)
			dep->attributes &= ~ATTR_ARCHIVE;
		else
			dep->attributes |= ATTR_ARCHIVE;
		dep->flag |= NODE_DIRTY;
		de_changed = 1;
	}
	if (de_changed) {
		VN_KNOTE(vp, NOTE_ATTRIB);
		error = deupdat(dep, 1);
	}
	return error;
}

/*
 * Move len bytes between the page cache and the request.  A write window
 * that starts at or past fresh (bytes that were never part of the file)
 * is overwritten whole, so the page layer need not read or clear it; a
 * failed copy there is cut off again with the file's old size.
 */
static int
ubc_move(struct vnode *vp, struct uio *uio, size_t len, int ioflag, int rw,
    off_t fresh)
{
	vsize_t bytelen;
	void *win;
	int error, flags;

	while (len > 0) {
		bytelen = len;
		flags = rw;
		if (rw == UBC_WRITE && uio->uio_offset >= fresh)
			flags |= UBC_FAULTBUSY;
		win = ubc_alloc(&vp->v_uobj, uio->uio_offset, &bytelen,
		    IO_ADV_DECODE(ioflag), flags);
		if (win == NULL)
			return EIO;
		error = uiomove(win, bytelen, uio);
		ubc_release(win, 0);
		if (error)
			return error;
		len -= bytelen;
	}
	return 0;
}

/* Push the pages of [lo, hi) to disk (hi 0: to the end). */
static int
putpages(struct vnode *vp, off_t lo, off_t hi, int sync)
{
	mutex_enter(&vp->v_interlock);
	return VOP_PUTPAGES(vp, lo, hi, PGO_CLEANIT |
	    (sync ? PGO_SYNCIO : 0) | (hi == 0 ? PGO_ALLPAGES : 0));
}

int
fatvol_read(void *v)
{
	struct vop_read_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	struct denode *dep = VTODE(vp);
	struct fatvol_volume *vol = dep->volume;
	struct buf *bp;
	uint64_t diff;
	uint32_t lbn, on, n = 0;
	daddr_t bn;
	int error = 0, blsize;
	size_t bytelen;

	if (uio->uio_resid == 0)
		return 0;
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset >= dep->size)
		return 0;

	if (vp->v_type == VREG) {
		diff = dep->size - (uint64_t)uio->uio_offset;
		bytelen = uio->uio_resid < diff ? uio->uio_resid :
		    (size_t)diff;
		error = ubc_move(vp, uio, bytelen, ap->a_ioflag, UBC_READ, 0);
		dep->flag |= NODE_ATIME;
		goto out;
	}

	/* Directories are read through the buffer cache. */
	do {
		if ((uint64_t)uio->uio_offset >= dep->size)
			break;
		lbn = de_cluster(vol, uio->uio_offset);
		on = uio->uio_offset & vol->cluster_offset_mask;
		n = vol->cluster_bytes - on;
		if (n > uio->uio_resid)
			n = (uint32_t)uio->uio_resid;
		diff = dep->size - (uint64_t)uio->uio_offset;
		if (diff < n)
			n = (uint32_t)diff;
		error = pcbmap(dep, lbn, &bn, NULL, &blsize);
		if (error) {
			if (error == E2BIG)
				error = EIO;
			break;
		}
		error = fv_bread(vol, bn, (uint32_t)blsize, 0, &bp);
		if (error)
			break;
		if ((uint32_t)blsize <= on)
			n = 0;
		else if (n > (uint32_t)blsize - on)
			n = (uint32_t)blsize - on;
		error = uiomove(fv_bdata(bp) + on, n, uio);
		fv_brelse(bp);
	} while (error == 0 && uio->uio_resid > 0 && n != 0);

out:
	if ((ap->a_ioflag & IO_SYNC) == IO_SYNC) {
		int uerror = deupdat(dep, 1);

		if (error == 0)
			error = uerror;
	}
	return error;
}

int
fatvol_write(void *v)
{
	struct vop_write_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	int ioflag = ap->a_ioflag;
	kauth_cred_t cred = ap->a_cred;
	struct denode *dep = VTODE(vp);
	struct fatvol_volume *vol = dep->volume;
	struct lwp *l = curlwp;
	struct proc *p = l != NULL ? l->l_proc : NULL;
	struct chainmark m;
	struct desave sv;
	uint64_t end, limit;
	uint32_t osize, fsize, count, have;
	size_t resid, cut = 0;
	off_t oldoff, startoff;
	int error = 0, extended = 0, async, written = 0, tflags;

	switch (vp->v_type) {
	case VREG:
		if (ioflag & IO_APPEND)
			uio->uio_offset = dep->size;
		break;
	case VDIR:
		return EISDIR;
	default:
		panic("fatvol_write(): bad file type");
	}

	if (uio->uio_offset < 0)
		return EINVAL;
	if (uio->uio_resid == 0)
		return 0;
	end = (uint64_t)uio->uio_offset + uio->uio_resid;
	if (end > 0xffffffffu)
		return EFBIG;
	if (p != NULL && end > p->p_rlimit[RLIMIT_FSIZE].rlim_cur) {
		mutex_enter(proc_lock);
		psignal(p, SIGXFSZ);
		mutex_exit(proc_lock);
		return EFBIG;
	}

	/*
	 * A write relies only on what it has checked: the entry, and the
	 * chain as far as the write reaches, up to an end mark where it
	 * grows the file.  Nothing has changed yet.
	 */
	error = de_writable(dep);
	if (error)
		return error;
	if (end > dep->size) {
		error = chain_mark(dep, &m);
		if (error == 0 && m.len != de_clcount(vol, dep->size))
			error = EIO;
	} else {
		error = pcbmap(dep, de_cluster(vol, end - 1), NULL, NULL,
		    NULL);
		if (error == E2BIG)
			error = EIO;
	}
	if (error)
		return error;

	/*
	 * What to fall back to on failure is the file before any
	 * zero-extension: a failed write leaves no trace in the file.
	 */
	de_save(dep, &sv);
	osize = dep->size;
	if ((uint64_t)uio->uio_offset > dep->size) {
		error = deextend(dep, (uint32_t)uio->uio_offset, cred);
		if (error)
			return error;
		written = 1;
	}

	fsize = dep->size;
	resid = uio->uio_resid;
	startoff = uio->uio_offset;
	async = (vp->v_mount->mnt_flag & MNT_ASYNC) != 0;

	if (end > fsize) {
		count = de_clcount(vol, end) - de_clcount(vol, fsize);
		if (count > 0) {
			error = extendfile(dep, count, NULL, NULL, 0);
			if (error && (error != ENOSPC || (ioflag & IO_UNIT)))
				goto errexit;
		}
		if (error) {
			/*
			 * Out of space: write only what the clusters at hand
			 * hold, so that the size never runs past them.
			 */
			have = dep->start_cluster == 0 ? 0 :
			    dep->fat_cache[FC_LASTFC].fc_frcn + 1;
			limit = de_cn2off(vol, have);
			if (limit <= (uint64_t)uio->uio_offset)
				goto errexit;
			error = 0;
			cut = (size_t)(end - limit);
			uio->uio_resid -= cut;
			end = limit;
		}
		dep->size = (uint32_t)end;
		uvm_vnp_setwritesize(vp, dep->size);
		extended = 1;
		if (count > 0 && !async) {
			/*
			 * The clusters added are in the chain: the entry names
			 * the size that covers them before any data goes there,
			 * or an entry that failed to reach the disk later would
			 * leave a chain longer than the file, unnamed.  An entry
			 * that cannot be written fails the write at once, the
			 * file as it was.  Pending time stamps wait for the
			 * entry's usual update (this one reads no clock).
			 */
			tflags = dep->flag &
			    (NODE_MTIME | NODE_CTIME | NODE_ATIME);
			dep->flag = (dep->flag & ~tflags) | NODE_DIRTY;
			error = deupdat(dep, 1);
			dep->flag |= tflags;
			if (error)
				goto errexit;
			written = 1;
		}
	}

	while (uio->uio_resid > 0) {
		oldoff = uio->uio_offset;
		error = ubc_move(vp, uio, uio->uio_resid, ioflag, UBC_WRITE,
		    (off_t)fsize);
		if (error)
			break;
		if (!async && (oldoff >> 16) != (uio->uio_offset >> 16)) {
			error = putpages(vp, (oldoff >> 16) << 16,
			    (uio->uio_offset >> 16) << 16, 0);
			if (error)
				break;
		}
	}

	uvm_vnp_setsize(vp, dep->size);
	if (error == 0 && (ioflag & IO_SYNC) == IO_SYNC)
		error = putpages(vp, (off_t)trunc_page((vaddr_t)startoff),
		    (off_t)round_page((vaddr_t)uio->uio_offset), 1);
	dep->flag |= NODE_MTIME;

	if (resid - cut > uio->uio_resid)
		VN_KNOTE(vp, NOTE_WRITE | (extended ? NOTE_EXTEND : 0));

errexit:
	if (error) {
		/* The chain as it was, the entry as it was. */
		(void)de_restore(dep, &sv, end > osize ? &m : NULL, written);
		uio->uio_offset = startoff;
		uio->uio_resid = resid;
		return error;
	}
	uio->uio_resid += cut;
	if ((ioflag & IO_SYNC) == IO_SYNC)
		error = deupdat(dep, 1);
	return error;
}

int
fatvol_fsync(void *v)
{
	struct vop_fsync_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct denode *dep = VTODE(vp);
	int wait = (ap->a_flags & FSYNC_WAIT) != 0;
	int error;

	error = vflushbuf(vp, wait);
	if (error)
		return error;
	if ((ap->a_flags & FSYNC_DATAONLY) == 0) {
		error = fatvol_update(vp, NULL, NULL, wait ? UPDATE_WAIT : 0);
		if (error)
			return error;
	}
	if (ap->a_flags & FSYNC_CACHE) {
		int l = 0;

		error = VOP_IOCTL(dep->devvp, DIOCCACHESYNC, &l, FWRITE,
		    curlwp->l_cred);
	}
	return error;
}

int
fatvol_remove(void *v)
{
	struct vop_remove_args *ap = v;
	struct denode *dep = VTODE(ap->a_vp);
	struct denode *ddep = VTODE(ap->a_dvp);
	int error, unfreed = 0;

	if (ap->a_vp->v_type == VDIR)
		error = EPERM;
	else if ((error = de_check_owner(dep)) != 0)
		;	/* whose clusters these are cannot be told */
	else if (dep->start_cluster != 0 && !de_foreign(dep) &&
	    (error = chaincheck(dep, NULL)) != 0)
		;	/* the chain it would free is not sound */
	else
		error = removede(ddep, dep);
	/*
	 * The last user frees the chain now rather than when the node goes
	 * inactive, so that a FAT write that fails is the command's error:
	 * the file is gone, its clusters stay allocated (lost clusters).
	 */
	if (error == 0 && dep->refcnt <= 0 && ap->a_vp->v_usecount == 1 &&
	    dep->start_cluster != 0 && !de_foreign(dep) &&
	    !(ap->a_vp->v_mount->mnt_flag & MNT_RDONLY)) {
		error = detrunc_unfreed(dep, 0, 0, ap->a_cnp->cn_cred,
		    &unfreed);
		if (error == 0)
			error = unfreed;
	}
	VN_KNOTE(ap->a_vp, NOTE_DELETE);
	VN_KNOTE(ap->a_dvp, NOTE_WRITE);
	if (ap->a_dvp == ap->a_vp)
		vrele(ap->a_vp);
	else
		vput(ap->a_vp);
	vput(ap->a_dvp);
	return error;
}

/* A name that FAT cannot make: the look-up is given up, the parent put. */
static int
not_supported(struct vnode *dvp, struct componentname *cnp)
{
	VOP_ABORTOP(dvp, cnp);
	vput(dvp);
	return EOPNOTSUPP;
}

int
fatvol_link(void *v)
{
	struct vop_link_args *ap = v;

	return not_supported(ap->a_dvp, ap->a_cnp);
}

int
fatvol_symlink(void *v)
{
	struct vop_symlink_args *ap = v;

	return not_supported(ap->a_dvp, ap->a_cnp);
}

int
fatvol_readlink(void *v)
{
	(void)v;
	return EINVAL;
}

/* The cluster and the times of the "." or ".." entry at ep. */
static void
dot_entry(uint8_t *ep, const struct denode *times, uint32_t cluster)
{
	putle16(ep + DE_STARTCLUST, cluster & 0xffff);
	putle16(ep + DE_HIGHCLUST, FAT32(times->volume) ? cluster >> 16 : 0);
	ep[DE_CHUNDREDTH] = times->ctime_hundredths;
	putle16(ep + DE_CTIME, times->ctime);
	putle16(ep + DE_CDATE, times->cdate);
	putle16(ep + DE_ADATE, times->adate);
	putle16(ep + DE_MTIME, times->mtime);
	putle16(ep + DE_MDATE, times->mdate);
}

int
fatvol_mkdir(void *v)
{
	struct vop_mkdir_args *ap = v;
	struct componentname *cnp = ap->a_cnp;
	struct denode *pdep = VTODE(ap->a_dvp);
	struct fatvol_volume *vol = pdep->volume;
	struct denode ndirent, *dep;
	struct chainmark m;
	struct buf *bp;
	uint8_t *denp;
	uint32_t newcluster, pcl, next_free;
	int error;

	if (IS_FAT1216_ROOT(pdep) && pdep->found_offset >= pdep->size) {
		error = ENOSPC;
		goto bad2;
	}

	/*
	 * What may refuse the new entry is asked before a cluster is taken
	 * and written: its short name, and a parent that must grow but
	 * whose chain does not end in an end mark.
	 */
	memset(&ndirent, 0, sizeof(ndirent));
	ndirent.volume = vol;
	error = uniqdosname(pdep, cnp, ndirent.name);
	if (error)
		goto bad2;
	if (pdep->found_offset >= pdep->size &&
	    (error = chain_mark(pdep, &m)) != 0)
		goto bad2;

	next_free = vol->next_free;
	error = clusteralloc(vol, 0, 1, &newcluster, NULL);
	if (error)
		goto bad2;

	ndirent.flag = NODE_ATIME | NODE_CTIME | NODE_MTIME;
	fatvol_detimes(&ndirent, NULL, NULL, NULL, vol->gmt_offset);

	/* The new cluster is written before anything points at it. */
	bp = fv_getblk(vol, cntobn(vol, newcluster), vol->cluster_bytes);
	denp = fv_bdata(bp);
	memset(denp, 0, vol->cluster_bytes);
	memcpy(denp, dosdirtemplate, sizeof(dosdirtemplate));
	dot_entry(denp, &ndirent, newcluster);
	pcl = pdep->start_cluster;
	if (FAT32(vol) && pcl == vol->root_start)
		pcl = 0;
	dot_entry(denp + DIRENTRY_SIZE, &ndirent, pcl);
	if (vol->mount->mnt_flag & MNT_ASYNC)
		fv_bdwrite(bp);
	else if ((error = fv_bwrite(bp)) != 0)
		goto bad;

	ndirent.attributes = ATTR_DIRECTORY;
	ndirent.start_cluster = newcluster;
	ndirent.size = 0;
	ndirent.dev = pdep->dev;
	ndirent.devvp = pdep->devvp;
	error = createde(&ndirent, pdep, &dep, cnp);
	if (error)
		goto bad;
	name_done(cnp);
	VN_KNOTE(ap->a_dvp, NOTE_WRITE_LINK);
	vput(ap->a_dvp);
	*ap->a_vpp = DETOV(dep);
	return 0;

bad:
	vol->next_free = next_free;
	clusterfree(vol, newcluster, NULL);
bad2:
	name_done(cnp);
	vput(ap->a_dvp);
	return error;
}

int
fatvol_rmdir(void *v)
{
	struct vop_rmdir_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct vnode *dvp = ap->a_dvp;
	struct denode *ip = VTODE(vp), *dp = VTODE(dvp);
	int error, unfreed = 0;

	if (dp == ip) {
		vrele(dvp);
		vput(vp);
		return EINVAL;
	}
	if (ip->flag & NODE_RENAMING) {
		error = ENOTEMPTY;
		goto out;
	}
	/* Only an empty directory with a sound chain is freed. */
	error = dosdirempty(ip);
	if (error == 0)
		error = chaincheck(ip, NULL);
	if (error)
		goto out;
	error = removede(dp, ip);
	if (error)
		goto out;
	VN_KNOTE(dvp, NOTE_WRITE_LINK);
	cache_purge(dvp);
	vput(dvp);
	dvp = NULL;
	/* the directory is gone: clusters it cannot free are the error */
	error = detrunc_unfreed(ip, 0, IO_SYNC, ap->a_cnp->cn_cred, &unfreed);
	if (error == 0)
		error = unfreed;
	cache_purge(vp);
out:
	VN_KNOTE(vp, NOTE_DELETE);
	if (dvp != NULL)
		vput(dvp);
	vput(vp);
	return error;
}

/*
 * Rename.  The kernel serialises renames per mount.  The source is locked
 * only briefly and looked up again before it is changed; NODE_RENAMING
 * keeps a directory from being removed or renamed twice meanwhile.
 */
/*
 * Points the ".." of directory ip at cluster pcl (0 for the root), written
 * at once; the cluster it named before goes to *old (not NULL).
 */
static int
set_dotdot(struct denode *ip, uint32_t pcl, uint32_t *old)
{
	struct fatvol_volume *vol = ip->volume;
	struct buf *bp;
	uint8_t *dotdotp;
	int error;

	error = fv_bread(vol, cntobn(vol, ip->start_cluster),
	    vol->cluster_bytes, 1, &bp);
	if (error)
		return error;
	dotdotp = fv_bdata(bp) + DIRENTRY_SIZE;
	if (old != NULL)
		*old = entry_cluster(vol, dotdotp);
	putle16(dotdotp + DE_STARTCLUST, pcl & 0xffff);
	putle16(dotdotp + DE_HIGHCLUST, FAT32(vol) ? pcl >> 16 : 0);
	return fv_bwrite(bp);
}

int
fatvol_rename(void *v)
{
	struct vop_rename_args *ap = v;
	struct vnode *tvp = ap->a_tvp;
	struct vnode *tdvp = ap->a_tdvp;
	struct vnode *fvp = ap->a_fvp;
	struct vnode *fdvp = ap->a_fdvp;
	struct vnode *nfvp = NULL;
	struct componentname *tcnp = ap->a_tcnp;
	struct componentname *fcnp = ap->a_fcnp;
	struct denode *ip, *xp, *dp, *zp;
	struct fatvol_volume *vol;
	uint8_t toname[12], oldname[12];
	uint32_t from_diroffset, to_diroffset, to_count, cn, pcl, opcl = 0;
	int doingdirectory = 0, newparent = 0, error;
	int removed_target = 0, tdvp_locked = 1, late_error = 0, moved = 0;
	struct vnode *xvp = NULL;	/* a removed target, until the end */
	struct denode *xdp = NULL;
	uint8_t xslots[21 * DIRENTRY_SIZE];
	uint32_t xfrom = 0, xlen = 0;

	if ((tvp != NULL && fvp->v_mount != tvp->v_mount) ||
	    fvp->v_mount != tdvp->v_mount) {
		error = EXDEV;
		goto abortit;
	}
	/* A name onto itself: nothing to do. */
	if (tvp == fvp) {
		error = 0;
		goto abortit;
	}

	error = vn_lock(fvp, LK_EXCLUSIVE);
	if (error)
		goto abortit;
	dp = VTODE(fdvp);
	ip = VTODE(fvp);
	vol = ip->volume;

	if (ip->attributes & ATTR_DIRECTORY) {
		if ((fcnp->cn_namelen == 1 && fcnp->cn_nameptr[0] == '.') ||
		    dp == ip || (fcnp->cn_flags & ISDOTDOT) ||
		    (tcnp->cn_flags & ISDOTDOT) || (ip->flag & NODE_RENAMING)) {
			VOP_UNLOCK(fvp, 0);
			error = EINVAL;
			goto abortit;
		}
		ip->flag |= NODE_RENAMING;
		doingdirectory = 1;
	}
	VN_KNOTE(fdvp, NOTE_WRITE);

	/* Where the new name's slots go. */
	dp = VTODE(tdvp);
	to_diroffset = dp->found_offset;
	to_count = dp->found_count;

	error = VOP_ACCESS(fvp, VWRITE, tcnp->cn_cred);
	VOP_UNLOCK(fvp, 0);
	/*
	 * One directory has one node: a new parent is another vnode.  (Start
	 * clusters may agree on a damaged volume, where a directory's has
	 * become 0 like the root's; the locks below follow the vnodes.)
	 */
	if (fdvp != tdvp)
		newparent = 1;

	if (doingdirectory && newparent) {
		/* ".." will be rewritten: that needs write access. */
		if (error)
			goto done;
		if (tvp != NULL) {
			vput(tvp);
			tvp = NULL;
		}
		/* doscheckpath releases the target directory. */
		vref(tdvp);
		error = doscheckpath(ip, dp);
		tdvp_locked = 0;
		if (error)
			goto done;
		if ((tcnp->cn_flags & SAVESTART) == 0)
			panic("fatvol_rename: lost to startdir");
		vn_lock(tdvp, LK_EXCLUSIVE | LK_RETRY);
		tdvp_locked = 1;
		error = relookup(tdvp, &tvp, tcnp);
		if (error) {
			tvp = NULL;
			goto done;
		}
		dp = VTODE(tdvp);
		to_diroffset = dp->found_offset;
		to_count = dp->found_count;
	}
	error = 0;

	xp = tvp != NULL ? VTODE(tvp) : NULL;
	if (xp != NULL) {
		/* An existing target goes first. */
		if (xp->attributes & ATTR_DIRECTORY) {
			error = dosdirempty(xp);
			if (error)
				goto done;
			if (!doingdirectory) {
				error = ENOTDIR;
				goto done;
			}
			cache_purge(tdvp);
		} else if (doingdirectory) {
			error = EISDIR;
			goto done;
		}
		/*
		 * The target's clusters are freed: its chain must be sound.
		 * A start cluster that is not its own is not freed.
		 */
		if ((error = de_check_owner(xp)) != 0 ||
		    (xp->start_cluster != 0 && !de_foreign(xp) &&
		    (error = chaincheck(xp, NULL)) != 0))
			goto done;
		to_diroffset = dp->found_offset;
		to_count = dp->found_count;
		/*
		 * Until the source's old entry is gone, the target can come
		 * back: its slots are kept, and so are its node and clusters.
		 */
		error = save_slots(dp, to_diroffset, xslots, &xfrom, &xlen);
		if (error)
			goto done;
		error = removede(dp, xp);
		if (error)
			goto done;
		removed_target = 1;
		cache_purge(tvp);
		VOP_UNLOCK(tvp, 0);
		xvp = tvp;
		xdp = dp;
		tvp = NULL;
	}

	error = uniqdosname(dp, tcnp, toname);
	if (error)
		goto done;

	/* Look the source up again: it may have changed meanwhile. */
	fcnp->cn_flags &= ~MODMASK;
	fcnp->cn_flags |= LOCKPARENT | LOCKLEAF;
	if ((fcnp->cn_flags & SAVESTART) == 0)
		panic("fatvol_rename: lost from startdir");
	if (!newparent) {
		VOP_UNLOCK(tdvp, 0);
		tdvp_locked = 0;
	}
	vn_lock(fdvp, LK_EXCLUSIVE | LK_RETRY);
	error = relookup(fdvp, &nfvp, fcnp);
	if (error || nfvp == NULL || VTODE(nfvp) != ip) {
		if (error == 0 && doingdirectory)
			panic("rename: lost dir entry");
		if (nfvp != NULL) {
			if (nfvp == fdvp)
				vrele(nfvp);
			else
				vput(nfvp);
		}
		VOP_UNLOCK(fdvp, 0);
		/* Nothing moved; a target already removed is no success. */
		if (error == 0 && removed_target)
			error = ENOENT;
		goto done;
	}

	zp = VTODE(fdvp);
	from_diroffset = zp->found_offset;

	/*
	 * A directory with a new parent points its ".." there before either
	 * entry changes, and back again when the move fails: whatever write
	 * fails, the directory's ".." names the parent whose entry holds it.
	 */
	if (doingdirectory && newparent) {
		cn = ip->start_cluster;
		if (cn == 0)
			panic("fatvol_rename: updating .. in root directory?");
		pcl = dp->start_cluster;
		/* The root is always 0 in "..". */
		if (FAT32(vol) && pcl == vol->root_start)
			pcl = 0;
		error = set_dotdot(ip, pcl, &opcl);
		if (error)
			goto unlock_from;
	}

	memcpy(oldname, ip->name, 11);
	memcpy(ip->name, toname, 11);
	dp->found_offset = to_diroffset;
	dp->found_count = to_count;
	error = createde(ip, dp, NULL, tcnp);
	if (error) {
		memcpy(ip->name, oldname, 11);
		if (doingdirectory && newparent)
			(void)set_dotdot(ip, opcl, NULL);
		goto unlock_from;
	}
	ip->refcnt++;
	zp->found_offset = from_diroffset;
	error = removede(zp, ip);
	if (error && ip->refcnt > 1) {
		/*
		 * The old entry is still there: two entries would share the
		 * clusters, and removing either would free the other's
		 * data.  The new one is taken back; the old name keeps it.
		 */
		ip->refcnt--;
		(void)mark_slots_deleted(dp, to_diroffset, (int)to_count + 1);
		memcpy(ip->name, oldname, 11);
		if (doingdirectory && newparent)
			(void)set_dotdot(ip, opcl, NULL);
		goto unlock_from;
	}
	/*
	 * Else only slots of the old long name in an earlier cluster stayed:
	 * the short entry is gone, the move holds, the error is told.
	 */
	late_error = error;
	moved = 1;
	cache_purge(fvp);

	if (!doingdirectory) {
		error = pcbmap(dp, de_cluster(vol, to_diroffset), NULL,
		    &ip->dir_cluster, NULL);
		if (error) {
			if (error == E2BIG)
				error = EIO;
			goto unlock_from;
		}
		ip->dir_offset = to_diroffset;
		if (ip->dir_cluster != 0)
			ip->dir_offset &= vol->cluster_offset_mask;
	}
	reinsert(ip);

	VN_KNOTE(fvp, NOTE_RENAME);
	error = late_error;

unlock_from:
	vput(nfvp);
	if (newparent)
		VOP_UNLOCK(fdvp, 0);
	else
		tdvp_locked = 1;	/* the same directory, locked once */
done:
	if (xvp != NULL) {
		/* A move that did not happen puts the target back. */
		if (!moved && put_back_slots(xdp, xfrom, xslots, xlen) == 0)
			VTODE(xvp)->refcnt++;
		if (moved || VTODE(xvp)->refcnt <= 0) {
			VN_KNOTE(tdvp, NOTE_WRITE);
			VN_KNOTE(xvp, NOTE_DELETE);
		}
		vrele(xvp);
	}
	if (tvp != NULL) {
		if (tvp == tdvp)
			vrele(tvp);
		else
			vput(tvp);
	}
	if (tdvp_locked)
		vput(tdvp);
	else
		vrele(tdvp);
	if (doingdirectory)
		ip->flag &= ~NODE_RENAMING;
	vrele(fdvp);
	vrele(fvp);
	return error;

abortit:
	VOP_ABORTOP(tdvp, tcnp);
	if (tdvp == tvp)
		vrele(tdvp);
	else
		vput(tdvp);
	if (tvp != NULL)
		vput(tvp);
	VOP_ABORTOP(fdvp, fcnp);
	vrele(fdvp);
	vrele(fvp);
	return error;
}

/*
 * Ends the scratch record's name at namlen and sets its length; the name's
 * terminator and every byte up to the record's end are zeroed, so nothing
 * of an earlier (longer or rejected) name reaches the caller.
 */
static void
dirent_seal(struct dirent *dp, uint16_t namlen)
{
	size_t from = (size_t)_DIRENT_NAMEOFF(dp) + namlen;

	dp->d_namlen = namlen;
	dp->d_reclen = (uint16_t)_DIRENT_SIZE(dp);
	memset((char *)dp + from, 0, dp->d_reclen - from);
}

/* Fill the scratch record with "." or ".." and hand it out. */
static void
dirent_fill(struct dirent *dp, ino_t fileno, uint8_t type, const char *name,
    uint16_t namlen)
{
	dp->d_fileno = fileno;
	dp->d_type = type;
	memcpy(dp->d_name, name, namlen);
	dirent_seal(dp, namlen);
}

/* At most this many bytes of cookies per call. */
#define READDIR_COOKIE_BYTES	65536

int
fatvol_readdir(void *v)
{
	struct vop_readdir_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	struct denode *dep = VTODE(vp);
	struct fatvol_volume *vol = dep->volume;
	struct dirent *dirbuf;
	struct buf *bp;
	struct winrun wr;
	uint8_t *data, *dentp;
	off_t offset, resume, *cookies = NULL, *cookiep = NULL;
	uint32_t lbn, on, n, diroff, bias = 0, cn;
	size_t count, lost;
	int error = 0, blsize, ncookies = 0, nc = 0, isroot, namlen, slot;
	daddr_t bn;

	if (vp->v_type != VDIR)
		return ENOTDIR;
	if (dep->flag & NODE_DAMAGED)
		return EIO;

	offset = uio->uio_offset;
	count = uio->uio_resid & ~(size_t)(DIRENTRY_SIZE - 1);
	lost = uio->uio_resid - count;
	if (count < DIRENTRY_SIZE || (offset & (DIRENTRY_SIZE - 1)) != 0 ||
	    offset < 0)
		return EINVAL;
	uio->uio_resid = count;

	dirbuf = malloc(sizeof(*dirbuf), M_FATVOLTMP, M_WAITOK | M_ZERO);
	if (ap->a_ncookies != NULL) {
		nc = (int)(count / 16);
		if (nc > READDIR_COOKIE_BYTES / (int)sizeof(off_t))
			nc = READDIR_COOKIE_BYTES / (int)sizeof(off_t);
		cookies = malloc((unsigned long)nc * sizeof(off_t), M_TEMP,
		    M_WAITOK);
		cookiep = cookies;
	}

	resume = offset;
	isroot = dep->start_cluster == 0 ||
	    (FAT32(vol) && dep->start_cluster == vol->root_start);
	if (isroot) {
		bias = 2 * DIRENTRY_SIZE;
		for (slot = (int)(offset / DIRENTRY_SIZE); slot < 2; slot++) {
			dirent_fill(dirbuf, dir_fileno(vol, 0), DT_DIR, "..",
			    (uint16_t)(slot + 1));
			if (uio->uio_resid < dirbuf->d_reclen)
				goto out;
			error = uiomove(dirbuf, dirbuf->d_reclen, uio);
			if (error)
				goto out;
			offset += DIRENTRY_SIZE;
			resume = offset;
			if (cookies != NULL) {
				*cookiep++ = offset;
				if (++ncookies >= nc)
					goto out;
			}
		}
	}

	winrun_reset(&wr);
	while (uio->uio_resid > 0) {
		diroff = (uint32_t)(offset - bias);
		if (diroff >= dep->size)
			break;
		lbn = de_cluster(vol, diroff);
		on = diroff & vol->cluster_offset_mask;
		n = vol->cluster_bytes - on;
		if (n > dep->size - diroff)
			n = dep->size - diroff;
		error = pcbmap(dep, lbn, &bn, &cn, &blsize);
		if (error) {
			/* Shorter than its size: the chain was cut. */
			if (error == E2BIG)
				error = EIO;
			break;
		}
		error = fv_bread(vol, bn, (uint32_t)blsize, 0, &bp);
		if (error)
			goto out;
		if ((uint32_t)blsize <= on) {
			fv_brelse(bp);
			break;
		}
		if (n > (uint32_t)blsize - on)
			n = (uint32_t)blsize - on;
		data = fv_bdata(bp);
		for (dentp = data + on; dentp < data + on + n;
		    dentp += DIRENTRY_SIZE, offset += DIRENTRY_SIZE) {
			if (dentp[0] == SLOT_EMPTY) {
				fv_brelse(bp);
				goto out;
			}
			if (dentp[0] == SLOT_DELETED) {
				winrun_reset(&wr);
				continue;
			}
			if (dentp[DE_ATTR] == ATTR_WIN95) {
				if (vol->flags & OPT_SHORT_NAMES)
					continue;
				if (!winrun_order(&wr, dentp)) {
					winrun_reset(&wr);
					continue;
				}
				wr.chksum = win2unixfn(dentp, dirbuf,
				    wr.chksum);
				if (wr.chksum < 0)
					winrun_reset(&wr);
				continue;
			}
			if (dentp[DE_ATTR] & ATTR_VOLUME) {
				winrun_reset(&wr);
				continue;
			}

			if (dentp[DE_ATTR] & ATTR_DIRECTORY) {
				dirbuf->d_fileno = dir_fileno(vol,
				    entry_cluster(vol, dentp));
				dirbuf->d_type = DT_DIR;
			} else {
				dirbuf->d_fileno = (ino_t)offset /
				    DIRENTRY_SIZE;
				dirbuf->d_type = DT_REG;
			}
			/* A long name only when complete and whole. */
			if (winrun_matches(&wr, dentp) &&
			    dirbuf->d_namlen <= WIN_MAXLEN &&
			    memchr(dirbuf->d_name, 0, dirbuf->d_namlen) ==
			    NULL) {
				namlen = dirbuf->d_namlen;
			} else {
				namlen = dos2unixfn(dentp,
				    (uint8_t *)dirbuf->d_name,
				    (vol->flags & OPT_SHORT_NAMES) != 0);
			}
			dirent_seal(dirbuf, (uint16_t)namlen);
			winrun_reset(&wr);
			if (uio->uio_resid < dirbuf->d_reclen) {
				fv_brelse(bp);
				goto out;
			}
			error = uiomove(dirbuf, dirbuf->d_reclen, uio);
			if (error) {
				fv_brelse(bp);
				goto out;
			}
			resume = offset + DIRENTRY_SIZE;
			if (cookies != NULL) {
				*cookiep++ = resume;
				if (++ncookies >= nc) {
					fv_brelse(bp);
					goto out;
				}
			}
		}
		fv_brelse(bp);
	}

out:
	(void)cn;
	uio->uio_offset = resume;
	uio->uio_resid += lost;
	if (ap->a_eofflag != NULL)
		*ap->a_eofflag = (uint64_t)(resume - bias) >= dep->size;
	if (cookies != NULL) {
		if (error) {
			free(cookies, M_TEMP);
			*ap->a_ncookies = 0;
			*ap->a_cookies = NULL;
		} else {
			*ap->a_ncookies = ncookies;
			*ap->a_cookies = cookies;
		}
	}
	free(dirbuf, M_FATVOLTMP);
	return error;
}

int
fatvol_bmap(void *v)
{
	struct vop_bmap_args *ap = v;
	struct denode *dep = VTODE(ap->a_vp);
	struct fatvol_volume *vol = dep->volume;
	daddr_t bn, runbn;
	int64_t maxrun, run;
	uint32_t step;
	int error;

	if (ap->a_vpp != NULL)
		*ap->a_vpp = dep->devvp;
	if (ap->a_bnp == NULL)
		return 0;
	/*
	 * A block the chain does not reach is, to the caller, a read or
	 * write error of a damaged file (its size runs past its chain).
	 */
	if (ap->a_bn < 0 || ap->a_bn > 0xffffffffLL)
		return EIO;
	error = pcbmap(dep, (uint32_t)ap->a_bn, &bn, NULL, NULL);
	if (error)
		return error == E2BIG ? EIO : error;
	*ap->a_bnp = de_bn2kb(vol, bn);
	if (ap->a_runp != NULL) {
		maxrun = (int64_t)vol->max_cluster - ap->a_bn;
		if (maxrun > (int64_t)(MAXBSIZE / vol->cluster_bytes) - 1)
			maxrun = (int64_t)(MAXBSIZE / vol->cluster_bytes) - 1;
		step = vol->cluster_bytes >> vol->sector_shift;
		for (run = 1; run <= maxrun; run++) {
			if (pcbmap(dep, (uint32_t)(ap->a_bn + run), &runbn,
			    NULL, NULL) != 0 || runbn != bn + run * step)
				break;
		}
		*ap->a_runp = run - 1 < 0 ? 0 : (int)(run - 1);
	}
	return 0;
}

int
fatvol_strategy(void *v)
{
	struct vop_strategy_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct buf *bp = ap->a_bp;
	struct denode *dep = VTODE(vp);
	struct fatvol_volume *vol = dep->volume;
	daddr_t bn;
	int error = 0;

	if (vp->v_type == VBLK || vp->v_type == VCHR)
		panic("fatvol_strategy: spec");
	if (bp->b_blkno == bp->b_lblkno) {
		error = pcbmap(dep, (uint32_t)(bp->b_lblkno >>
		    (vol->cluster_shift - vol->sector_shift)), &bn, NULL,
		    NULL);
		if (error) {
			if (error == E2BIG)
				error = EIO;
			bp->b_blkno = -1;
			clrbuf(bp);
		} else if (bn == -1) {
			bp->b_blkno = -1;
			clrbuf(bp);
		} else
			bp->b_blkno = de_bn2kb(vol, bn);
	}
	if (bp->b_blkno == -1) {
		bp->b_error = error;
		biodone(bp);
		return error;
	}
	return VOP_STRATEGY(dep->devvp, bp);
}

int
fatvol_print(void *v)
{
	struct vop_print_args *ap = v;
	struct denode *dep = VTODE(ap->a_vp);

	printf("tag VT_FATVOL, startcluster %ld, dircluster %ld, "
	    "diroffset %ld ", (long)dep->start_cluster,
	    (long)dep->dir_cluster, (long)dep->dir_offset);
	printf(" dev %d, %d ", major(dep->dev), minor(dep->dev));
	printf("\n");
	return 0;
}

int
fatvol_pathconf(void *v)
{
	struct vop_pathconf_args *ap = v;
	struct denode *dep = VTODE(ap->a_vp);

	switch (ap->a_name) {
	case _PC_LINK_MAX:
		*ap->a_retval = 1;
		return 0;
	case _PC_NAME_MAX:
		*ap->a_retval = (register_t)
		    ap->a_vp->v_mount->mnt_stat.f_namemax;
		return 0;
	case _PC_PATH_MAX:
		*ap->a_retval = PATH_MAX;
		return 0;
	case _PC_CHOWN_RESTRICTED:
		*ap->a_retval = 1;
		return 0;
	case _PC_NO_TRUNC:
		*ap->a_retval = 0;
		return 0;
	case _PC_SYNC_IO:
		*ap->a_retval = 1;
		return 0;
	case _PC_FILESIZEBITS:
		*ap->a_retval = 32;
		return 0;
	default:
		(void)dep;
		return EINVAL;
	}
}

int
fatvol_advlock(void *v)
{
	struct vop_advlock_args *ap = v;
	struct denode *dep = VTODE(ap->a_vp);

	return lf_advlock(ap, &dep->lockf, dep->size);
}

/* ---- Operation tables ------------------------------------------------------ */

int (**fatvol_vnodeop_p)(void *);

static const struct vnodeopv_entry_desc fatvol_vnodeop_entries[] = {
	{ &vop_default_desc, vn_default_error },
	{ &vop_lookup_desc, fatvol_lookup },
	{ &vop_create_desc, fatvol_create },
	{ &vop_mknod_desc, fatvol_mknod },
	{ &vop_open_desc, fatvol_open },
	{ &vop_close_desc, fatvol_close },
	{ &vop_access_desc, fatvol_access },
	{ &vop_getattr_desc, fatvol_getattr },
	{ &vop_setattr_desc, fatvol_setattr },
	{ &vop_read_desc, fatvol_read },
	{ &vop_write_desc, fatvol_write },
	{ &vop_fcntl_desc, genfs_fcntl },
	{ &vop_ioctl_desc, genfs_enoioctl },
	{ &vop_poll_desc, genfs_poll },
	{ &vop_kqfilter_desc, genfs_kqfilter },
	{ &vop_revoke_desc, genfs_revoke },
	{ &vop_mmap_desc, genfs_mmap },
	{ &vop_fsync_desc, fatvol_fsync },
	{ &vop_seek_desc, genfs_seek },
	{ &vop_remove_desc, fatvol_remove },
	{ &vop_link_desc, fatvol_link },
	{ &vop_rename_desc, fatvol_rename },
	{ &vop_mkdir_desc, fatvol_mkdir },
	{ &vop_rmdir_desc, fatvol_rmdir },
	{ &vop_symlink_desc, fatvol_symlink },
	{ &vop_readdir_desc, fatvol_readdir },
	{ &vop_readlink_desc, fatvol_readlink },
	{ &vop_abortop_desc, genfs_abortop },
	{ &vop_inactive_desc, fatvol_inactive },
	{ &vop_reclaim_desc, fatvol_reclaim },
	{ &vop_lock_desc, genfs_lock },
	{ &vop_unlock_desc, genfs_unlock },
	{ &vop_bmap_desc, fatvol_bmap },
	{ &vop_strategy_desc, fatvol_strategy },
	{ &vop_print_desc, fatvol_print },
	{ &vop_islocked_desc, genfs_islocked },
	{ &vop_pathconf_desc, fatvol_pathconf },
	{ &vop_advlock_desc, fatvol_advlock },
	{ &vop_bwrite_desc, vn_bwrite },
	{ &vop_getpages_desc, genfs_getpages },
	{ &vop_putpages_desc, genfs_putpages },
	{ NULL, NULL }
};

static const struct vnodeopv_desc fatvol_vnodeop_opv_desc = {
	&fatvol_vnodeop_p, fatvol_vnodeop_entries
};

const struct vnodeopv_desc * const fatvol_vnodeopv_descs[] = {
	&fatvol_vnodeop_opv_desc,
	NULL,
};

const struct genfs_ops fatvol_genfsops = {
	.gop_size = genfs_size,
	.gop_alloc = fatvol_gop_alloc,
	.gop_write = genfs_gop_write,
	.gop_markupdate = fatvol_gop_markupdate,
};
