/*
 * The facade's path calls: look-up helpers, stat, access, pathconf, mkdir,
 * rmdir, unlink, rename, the attribute changes, and file handles.
 */
#include "facade_int.h"

void
f_nd_init(struct nameidata *nd, int op, int flags, const char *path)
{
	memset(nd, 0, sizeof(*nd));
	NDINIT(nd, op, flags, UIO_SYSSPACE, path);
}

/* Looks path up, following a final link; the vnode comes back locked. */
int
f_lookup_locked(const char *path, struct vnode **vpp)
{
	struct nameidata nd;
	f_nd_init(&nd, LOOKUP, FOLLOW | LOCKLEAF, path);
	int error = namei(&nd);
	if (error == 0)
		*vpp = nd.ni_vp;
	return error;
}

/*
 * Gives up a CREATE, DELETE or RENAME look-up: aborts the operation and
 * releases the locked parent, which may be the leaf vp itself (".").  The
 * leaf is the caller's to release.
 */
void
f_abort_parent(struct vnode *dvp, struct componentname *cnp, struct vnode *vp)
{
	VOP_ABORTOP(dvp, cnp);
	if (dvp == vp)
		vrele(dvp);
	else
		vput(dvp);
}

static void
attr_to_stat(const struct vattr *va, struct vk_stat *st)
{
	memset(st, 0, sizeof(*st));
	st->mode = (uint32_t)VTTOIF(va->va_type) | (va->va_mode & ALLPERMS);
	st->nlink = va->va_nlink;
	st->uid = va->va_uid;
	st->gid = va->va_gid;
	st->dev = va->va_fsid;
	st->ino = va->va_fileid;
	st->size = va->va_size;
	st->bytes = va->va_bytes;
	st->blksize = (uint32_t)va->va_blocksize;
	st->flags = (uint32_t)va->va_flags;
	st->atime_sec = va->va_atime.tv_sec;
	st->atime_nsec = va->va_atime.tv_nsec;
	st->mtime_sec = va->va_mtime.tv_sec;
	st->mtime_nsec = va->va_mtime.tv_nsec;
	st->ctime_sec = va->va_ctime.tv_sec;
	st->ctime_nsec = va->va_ctime.tv_nsec;
	st->birthtime_sec = va->va_birthtime.tv_sec;
	st->birthtime_nsec = va->va_birthtime.tv_nsec;
	st->gen = (uint32_t)va->va_gen;
}

int
f_getattr_locked(struct vnode *vp, struct vk_stat *st)
{
	struct vattr va;
	vattr_null(&va);
	int error = VOP_GETATTR(vp, &va, kauth_cred_get());
	if (error == 0)
		attr_to_stat(&va, st);
	return error;
}

/*
 * The look-up bracket of the path calls: looks path up (following a final
 * link), runs op on the locked vnode, releases it, and ends the call.
 */
static int
on_path(const char *path, int (*op)(struct vnode *, void *), void *arg)
{
	struct vnode *vp;
	int error = f_lookup_locked(path, &vp);
	if (error)
		return f_done(error);
	error = op(vp, arg);
	vput(vp);
	return f_done(error);
}

static int
stat_op(struct vnode *vp, void *st)
{
	return f_getattr_locked(vp, st);
}

int
vk_stat(const char *path, struct vk_stat *st)
{
	if (st == NULL)
		return EINVAL;
	return on_path(path, stat_op, st);
}

static int
unwritten_op(struct vnode *vp, void *arg)
{
	*(int *)arg = k_vnode_unwritten(vp);
	return 0;
}

int
vk_unwritten(const char *path, int *unwritten)
{
	if (unwritten == NULL)
		return EINVAL;
	return on_path(path, unwritten_op, unwritten);
}

static int
access_op(struct vnode *vp, void *arg)
{
	int m = *(int *)arg;
	return m ? VOP_ACCESS(vp, m, kauth_cred_get()) : 0;
}

int
vk_access(const char *path, int mode)
{
	int m = 0;
	if (mode & 4) m |= VREAD;
	if (mode & 2) m |= VWRITE;
	if (mode & 1) m |= VEXEC;
	return on_path(path, access_op, &m);
}

struct pathconf_arg {
	int	 name;
	long	*value;
};

static int
pathconf_op(struct vnode *vp, void *arg)
{
	struct pathconf_arg *a = arg;
	register_t v = 0;
	int error = VOP_PATHCONF(vp, a->name, &v);
	*a->value = v;
	return error;
}

int
vk_pathconf(const char *path, int name, long *value)
{
	struct pathconf_arg a = { name, value };
	if (value == NULL)
		return EINVAL;
	return on_path(path, pathconf_op, &a);
}

/*
 * Gives up a CREATE, DELETE or RENAME look-up made with LOCKPARENT and
 * LOCKLEAF: the parent goes, and the leaf, when there is one, with it.
 */
static void
abort_locked(struct nameidata *nd)
{
	struct vnode *vp = nd->ni_vp;
	f_abort_parent(nd->ni_dvp, &nd->ni_cnd, vp);
	if (vp != NULL)
		vput(vp);
}

/*
 * The last component of a successful look-up is "." or "..": it names the
 * parent itself, or the parent's parent (at the root of a mount, the
 * parent once more).  No entry of that name can be removed or replaced.
 */
static bool
names_a_parent(const struct nameidata *nd)
{
	return nd->ni_vp == nd->ni_dvp || (nd->ni_cnd.cn_flags & ISDOTDOT) != 0;
}

int
vk_mkdir(const char *path, uint32_t mode)
{
	struct nameidata nd;
	f_nd_init(&nd, CREATE, LOCKPARENT | LOCKLEAF | CREATEDIR, path);
	int error = namei(&nd);
	if (error)
		return f_done(error);
	if (nd.ni_vp != NULL) {
		abort_locked(&nd);
		return f_done(EEXIST);
	}
	struct vattr va;
	vattr_null(&va);
	va.va_type = VDIR;
	va.va_mode = mode & ACCESSPERMS;
	error = VOP_MKDIR(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va);
	if (error == 0)
		vput(nd.ni_vp);
	return f_done(error);
}

int
vk_rmdir(const char *path)
{
	struct nameidata nd;
	int error = f_holds_mount(path);
	if (error)
		return f_done(error);
	f_nd_init(&nd, DELETE, LOCKPARENT | LOCKLEAF, path);
	error = namei(&nd);
	if (error)
		return f_done(error);
	struct vnode *vp = nd.ni_vp;
	if (vp->v_type != VDIR)
		error = ENOTDIR;
	else if (names_a_parent(&nd))
		error = EINVAL;
	else if (vp->v_vflag & VV_ROOT)
		error = EBUSY;
	if (error) {
		abort_locked(&nd);
		return f_done(error);
	}
	error = VOP_RMDIR(nd.ni_dvp, vp, &nd.ni_cnd);
	return f_done(error);
}

int
vk_unlink(const char *path)
{
	struct nameidata nd;
	f_nd_init(&nd, DELETE, LOCKPARENT | LOCKLEAF, path);
	int error = namei(&nd);
	if (error)
		return f_done(error);
	if (names_a_parent(&nd))
		error = EINVAL;
	else if (nd.ni_vp->v_vflag & VV_ROOT)
		error = EBUSY;
	if (error) {
		abort_locked(&nd);
		return f_done(error);
	}
	error = VOP_REMOVE(nd.ni_dvp, nd.ni_vp, &nd.ni_cnd);
	return f_done(error);
}

static void
renamelock_exit(struct mount *fs)
{
	if (fs->mnt_op->vfs_renamelock_exit)
		fs->mnt_op->vfs_renamelock_exit(fs);
}

/* Gives up the source look-up of a rename: its parent and leaf are unlocked. */
static void
abort_from(struct nameidata *fromnd)
{
	VOP_ABORTOP(fromnd->ni_dvp, &fromnd->ni_cnd);
	vrele(fromnd->ni_dvp);
	vrele(fromnd->ni_vp);
}

int
vk_rename(const char *from, const char *to)
{
	struct nameidata fromnd, tond;
	int error;
	/* a directory that holds a mount point stays where it is, and so
	 * does one that would be replaced */
	if ((error = f_holds_mount(from)) != 0 || (error = f_holds_mount(to)) != 0)
		return f_done(error);
	f_nd_init(&fromnd, DELETE, WANTPARENT | SAVESTART, from);
	if ((error = namei(&fromnd)) != 0)
		return f_done(error);
	struct vnode *fdvp = fromnd.ni_dvp, *fvp = fromnd.ni_vp;
	if (fdvp == NULL) {
		/* the root of a mount cannot be renamed */
		vrele(fvp);
		PNBUF_PUT(fromnd.ni_cnd.cn_pnbuf);
		return f_done(EBUSY);
	}
	if (names_a_parent(&fromnd)) {
		abort_from(&fromnd);
		error = EINVAL;
		goto out1;
	}
	struct mount *fs = fvp->v_mount;
	error = fs->mnt_op->vfs_renamelock_enter ? fs->mnt_op->vfs_renamelock_enter(fs) : 0;
	if (error) {
		abort_from(&fromnd);
		goto out1;
	}
	f_nd_init(&tond, RENAME, LOCKPARENT | LOCKLEAF | NOCACHE | SAVESTART |
	    (fvp->v_type == VDIR ? CREATEDIR : 0), to);
	if ((error = namei(&tond)) != 0) {
		renamelock_exit(fs);
		abort_from(&fromnd);
		goto out1;
	}
	struct vnode *tdvp = tond.ni_dvp, *tvp = tond.ni_vp;
	if (tvp != NULL) {
		if (fvp->v_type == VDIR && tvp->v_type != VDIR)
			error = ENOTDIR;
		else if (fvp->v_type != VDIR && tvp->v_type == VDIR)
			error = EISDIR;
	}
	if (fvp == tdvp || names_a_parent(&tond))
		error = EINVAL;
	if (tdvp->v_mount != fs)
		error = EXDEV;
	if (error == 0) {
		error = VOP_RENAME(fdvp, fvp, &fromnd.ni_cnd, tdvp, tvp, &tond.ni_cnd);
		renamelock_exit(fs);
	} else {
		abort_locked(&tond);
		renamelock_exit(fs);
		abort_from(&fromnd);
	}
	if (tond.ni_startdir)
		vrele(tond.ni_startdir);
	if (tond.ni_cnd.cn_pnbuf)
		PNBUF_PUT(tond.ni_cnd.cn_pnbuf);
out1:
	if (fromnd.ni_startdir)
		vrele(fromnd.ni_startdir);
	if (fromnd.ni_cnd.cn_pnbuf)
		PNBUF_PUT(fromnd.ni_cnd.cn_pnbuf);
	return f_done(error);
}

static int
setattr_op(struct vnode *vp, void *va)
{
	return VOP_SETATTR(vp, va, kauth_cred_get());
}

static int
setattr_path(const char *path, struct vattr *va)
{
	return on_path(path, setattr_op, va);
}

static int
truncate_op(struct vnode *vp, void *arg)
{
	if (vp->v_type == VDIR)
		return EISDIR;
	int error = VOP_ACCESS(vp, VWRITE, kauth_cred_get());
	if (error == 0) {
		struct vattr va;
		vattr_null(&va);
		va.va_size = *(uint64_t *)arg;
		error = VOP_SETATTR(vp, &va, kauth_cred_get());
	}
	return error;
}

int
vk_truncate(const char *path, uint64_t len)
{
	if (len > INT64_MAX)
		return EINVAL;	/* a negative length, and no size a file has */
	return on_path(path, truncate_op, &len);
}

int
vk_chmod(const char *path, uint32_t mode)
{
	struct vattr va;
	vattr_null(&va);
	va.va_mode = mode & ALLPERMS;
	return setattr_path(path, &va);
}

int
vk_chflags(const char *path, uint32_t flags)
{
	struct vattr va;
	vattr_null(&va);
	va.va_flags = flags;
	return setattr_path(path, &va);
}

int
vk_chown(const char *path, uint32_t uid, uint32_t gid)
{
	struct vattr va;
	vattr_null(&va);
	va.va_uid = uid;
	va.va_gid = gid;
	return setattr_path(path, &va);
}

int
vk_utimens(const char *path, int64_t asec, long ansec, int64_t msec, long mnsec)
{
	struct vattr va;
	/* nanoseconds are of a second */
	if (ansec < 0 || ansec > 999999999 || mnsec < 0 || mnsec > 999999999)
		return EINVAL;
	vattr_null(&va);
	va.va_atime.tv_sec = asec;
	va.va_atime.tv_nsec = ansec;
	va.va_mtime.tv_sec = msec;
	va.va_mtime.tv_nsec = mnsec;
	return setattr_path(path, &va);
}

int
vk_utimes(const char *path, const int64_t *atime_sec, const int64_t *mtime_sec)
{
	struct vattr va;
	vattr_null(&va);
	if (atime_sec == NULL && mtime_sec == NULL) {
		struct timespec now;
		nanotime(&now);
		va.va_atime = va.va_mtime = now;
		va.va_vaflags |= VA_UTIMES_NULL;
	} else {
		if (atime_sec) {
			va.va_atime.tv_sec = *atime_sec;
			va.va_atime.tv_nsec = 0;
		}
		if (mtime_sec) {
			va.va_mtime.tv_sec = *mtime_sec;
			va.va_mtime.tv_nsec = 0;
		}
	}
	return setattr_path(path, &va);
}

struct getfh_arg {
	void	*fh;
	size_t	*len;
};

static int
getfh_op(struct vnode *vp, void *arg)
{
	struct getfh_arg *a = arg;
	return vp->v_mount && vp->v_mount->mnt_op->vfs_vptofh ?
	    VFS_VPTOFH(vp, (struct fid *)a->fh, a->len) : EOPNOTSUPP;
}

int
vk_getfh(const char *path, void *fh, size_t *len)
{
	struct getfh_arg a = { fh, len };
	if (fh == NULL || len == NULL)
		return EINVAL;
	/* a handle reaches its file past every directory's permissions */
	if (f_superuser() != 0)
		return EPERM;
	return on_path(path, getfh_op, &a);
}

int
vk_fhstat(const char *mntpoint, const void *fh, size_t len, struct vk_stat *st)
{
	struct mount *mp = f_mount_at(mntpoint);
	if (mp == NULL || fh == NULL || st == NULL)
		return EINVAL;
	if (f_superuser() != 0)
		return EPERM;
	if (len < sizeof(struct fid) || len > 64)
		return EINVAL;
	if (mp->mnt_op->vfs_fhtovp == NULL)
		return f_done(EOPNOTSUPP);
	uint64_t store[8];
	memset(store, 0, sizeof(store));
	memcpy(store, fh, len);
	struct fid *fid = (struct fid *)(void *)store;
	struct vnode *vp = NULL;
	int error = VFS_FHTOVP(mp, fid, &vp);
	if (error)
		return f_done(error);
	error = f_getattr_locked(vp, st);
	vput(vp);
	return f_done(error);
}
