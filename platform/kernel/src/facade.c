/*
 * The facade for tests: system-call shaped entry points over the kernel,
 * each following the kernel's calling protocols (namei, VOP_* with their
 * lock and reference rules), and the balance checks after every call, at
 * every unmount and at every unload.
 */
#include "kern.h"
#include "ksock.h"

static int inited;

int
vk_init(void)
{
	if (inited)
		return 0;
	inited = 1;
	k_malloc_init();
	k_vnode_init();
	k_cred_init();
	k_vop_init();
	mutex_init(&mountlist_lock, MUTEX_DEFAULT, IPL_NONE);
	pnbuf_cache = pool_cache_init(MAXPATHLEN, 0, 0, 0, "pnbufpl", NULL, IPL_NONE,
	    NULL, NULL, NULL);
	return 0;
}

const char *vk_console(void) { return vkh_console_text(); }
void vk_console_clear(void) { vkh_console_clear(); }
void vk_console_echo(int on) { vkh_console_set_echo(on); }
void vk_set_panic_hook(void (*hook)(const char *)) { vkh_set_panic_hook(hook); }
const char *vk_report(void) { return vkh_report_text(); }
int vk_violations(void) { return k_violation_count(); }

/* What must hold between two calls from outside. */
int
k_check_ops(void)
{
	int bad = 0;
	if (k_buf_held() != 0) {
		k_violation("%d buffers still held", k_buf_held());
		bad++;
	}
	if (pnbuf_cache->pc_pool.pr_nout != 0) {
		k_violation("%ld name buffers not given back", pnbuf_cache->pc_pool.pr_nout);
		pnbuf_cache->pc_pool.pr_nout = 0;
		bad++;
	}
	if (k_locked_vnodes != 0) {
		k_violation("%d vnode locks still held", k_locked_vnodes);
		bad++;
	}
	if (k_held_mutexes != 0) {
		k_violation("%d mutexes still held", k_held_mutexes);
		bad++;
	}
	return bad;
}

int
vk_check_balance(void)
{
	vk_init();
	return k_check_ops() ? VK_EBALANCE : 0;
}

static int seen_violations;

/* The result of a call from outside: a violation seen during it wins. */
static int
done(int error)
{
	k_check_ops();
	int now = k_violation_count();
	int bad = now != seen_violations;
	seen_violations = now;
	return (bad && (error == 0 || error == EJUSTRETURN)) ? VK_EBALANCE : error;
}

int
k_done(int error)
{
	return done(error);
}

/* ---- descriptors ---------------------------------------------------------- */

#define NFILES 256
struct kfile {
	int		 used;
	struct vnode	*vp;
	int		 fflags;
	off_t		 off;
};
static struct kfile files[NFILES];

static struct kfile *
getfile(int fd)
{
	if (fd < 0 || fd >= NFILES || !files[fd].used)
		return NULL;
	return &files[fd];
}

/* ---- mounts ------------------------------------------------------------------ */

static int
user_string(const char *s, const char **uaddr)
{
	uint32_t a;
	int error = vk_user_put(s, strlen(s) + 1, &a);
	*uaddr = (const char *)(uintptr_t)a;
	return error;
}

int
vk_mount(const char *type, const char *mntpoint, int flags, void *args, size_t *lenp)
{
	vk_init();
	int error;
	size_t len = lenp ? *lenp : 0;
	if (mntpoint == NULL || mntpoint[0] != '/' || mntpoint[1] == '\0' ||
	    strncmp(mntpoint, "/dev/", 5) == 0 || strlen(mntpoint) >= VFS_MNAMELEN ||
	    mntpoint[strlen(mntpoint) - 1] == '/')
		return EINVAL;
	if (len > 65536)
		return EINVAL;
	const char *upath;
	if ((error = user_string(mntpoint, &upath)) != 0)
		return error;
	void *kargs = len ? kern_malloc(len, M_TEMP, M_ZERO) : NULL;
	if (len)
		memcpy(kargs, args, len);
	struct mount *mp = NULL;
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		if (strcmp(mp->mnt_private, mntpoint) == 0)
			break;

	if (flags & (MNT_UPDATE | MNT_GETARGS)) {
		if (mp == NULL) {
			kern_free(kargs, M_TEMP);
			return EINVAL;
		}
		int saved = mp->mnt_flag;
		if (flags & MNT_GETARGS) {
			mp->mnt_flag |= MNT_GETARGS;
			error = VFS_MOUNT(mp, upath, kargs, &len);
			mp->mnt_flag = saved;
			if (error == 0 && lenp) {
				if (len > *lenp)
					len = *lenp;
				memcpy(args, kargs, len);
				*lenp = len;
			}
			kern_free(kargs, M_TEMP);
			return done(error);
		}
		/* update: the new flags apply, asking for writing is marked */
		if ((mp->mnt_flag & MNT_RDONLY) && !(flags & MNT_RDONLY))
			mp->mnt_iflag |= IMNT_WANTRDWR;
		mp->mnt_flag = (mp->mnt_flag & ~(MNT_SYNCHRONOUS | MNT_ASYNC | MNT_NOATIME)) |
		    (flags & (MNT_UPDATE | MNT_RELOAD | MNT_FORCE | MNT_SYNCHRONOUS |
		    MNT_ASYNC | MNT_NOATIME));
		if (flags & MNT_RDONLY)
			mp->mnt_flag |= MNT_RDONLY;
		error = VFS_MOUNT(mp, upath, kargs, &len);
		if (error == 0 && (mp->mnt_iflag & IMNT_WANTRDWR))
			mp->mnt_flag &= ~MNT_RDONLY;
		if (error)
			mp->mnt_flag = saved;
		mp->mnt_flag &= ~(MNT_UPDATE | MNT_RELOAD | MNT_FORCE);
		mp->mnt_iflag &= ~IMNT_WANTRDWR;
		kern_free(kargs, M_TEMP);
		return done(error);
	}
	if (mp != NULL) {
		kern_free(kargs, M_TEMP);
		return EBUSY;
	}
	struct vfsops *vfs = vfs_getopsbyname(type);
	if (vfs == NULL) {
		kern_free(kargs, M_TEMP);
		return ENODEV;
	}
	mp = k_mount_alloc(vfs);
	mp->mnt_private = k_strdup(mntpoint);
	mp->mnt_flag = flags & (MNT_RDONLY | MNT_SYNCHRONOUS | MNT_ASYNC | MNT_NOATIME |
	    MNT_NOEXEC | MNT_NOSUID | MNT_NODEV);
	mp->mnt_busy = 1;
	error = VFS_MOUNT(mp, upath, kargs, &len);
	kern_free(kargs, M_TEMP);
	if (error) {
		if (k_mount_vnode_count(mp) != 0) {
			k_violation("failed mount left %d vnodes", k_mount_vnode_count(mp));
			struct vnode *vp;
			while ((vp = TAILQ_FIRST(&mp->mnt_vnodelist)) != NULL) {
				TAILQ_REMOVE(&mp->mnt_vnodelist, vp, v_mntvnodes);
				vp->v_mount = NULL;
			}
		}
		k_mount_free(mp);
		return done(error);
	}
	mp->mnt_busy = 0;
	mutex_enter(&mountlist_lock);
	TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
	mutex_exit(&mountlist_lock);
	if (mp->mnt_op->vfs_start)
		(void)VFS_START(mp, 0);
	return done(0);
}

int
vk_unmount(const char *mntpoint, int flags)
{
	vk_init();
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		if (strcmp(mp->mnt_private, mntpoint) == 0)
			break;
	if (mp == NULL)
		return EINVAL;
	int error = 0;
	mp->mnt_iflag |= IMNT_UNMOUNT;
	if (!(mp->mnt_flag & MNT_RDONLY) && !(flags & MNT_FORCE))
		error = VFS_SYNC(mp, MNT_WAIT, kauth_cred_get());
	if (error == 0 || (flags & MNT_FORCE))
		error = VFS_UNMOUNT(mp, flags & MNT_FORCE);
	if (error) {
		mp->mnt_iflag &= ~IMNT_UNMOUNT;
		return done(error);
	}
	int bad = 0;
	(void)bad;
	int left = k_mount_vnode_count(mp);
	if (left) {
		k_violation("unmount of %s left %d vnodes of the mount", mntpoint, left);
		bad++;
		struct vnode *vp;
		while ((vp = TAILQ_FIRST(&mp->mnt_vnodelist)) != NULL) {
			TAILQ_REMOVE(&mp->mnt_vnodelist, vp, v_mntvnodes);
			vp->v_mount = NULL;
		}
	}
	mutex_enter(&mountlist_lock);
	TAILQ_REMOVE(&mountlist, mp, mnt_list);
	mutex_exit(&mountlist_lock);
	mp->mnt_iflag |= IMNT_GONE;
	k_mount_free(mp);
	if (k_vfs_count_mounts() == 0) {
		bad += k_malloc_check_all(false, NULL);
		bad += k_pool_check_all(NULL);
	}
	return done(0);
}

int
vk_mountroot(const char *type, const char *dev, const char *mntpoint)
{
	vk_init();
	struct vfsops *vfs = vfs_getopsbyname(type);
	if (vfs == NULL)
		return ENODEV;
	if (vfs->vfs_mountroot == NULL)
		return EOPNOTSUPP;
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		if (mp->mnt_private && strcmp(mp->mnt_private, mntpoint) == 0)
			return EBUSY;
	struct vnode *devvp = NULL;
	if (dev != NULL) {
		struct kdev *d = k_dev_byname(dev);
		if (d == NULL)
			return ENXIO;
		devvp = k_dev_vnode(d);
		vref(devvp);		/* the reference rootvp carries */
		/* the kernel opens the root disk for reading before mounting it */
		vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
		int error = VOP_OPEN(devvp, FREAD, FSCRED);
		VOP_UNLOCK(devvp, 0);
		if (error) {
			vrele(devvp);
			return done(error);
		}
	}
	k_set_root_device(dev);
	rootvp = devvp;
	int error = vfs->vfs_mountroot();
	if (error && devvp != NULL) {
		vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
		VOP_CLOSE(devvp, FREAD, FSCRED);
		VOP_UNLOCK(devvp, 0);
		/* the reference of rootvp, unless the file system let it go */
		if (devvp->v_usecount > 1 && devvp->v_specmountpoint == NULL)
			vrele(devvp);
	}
	if (error == 0) {
		TAILQ_FOREACH(mp, &mountlist, mnt_list)
			if (mp->mnt_private == NULL) {
				mp->mnt_private = k_strdup(mntpoint);
				break;
			}
		if (mp == NULL)
			k_violation("mountroot succeeded without a mount on the list");
	}
	rootvp = NULL;
	k_set_root_device(NULL);
	return done(error);
}

int
vk_sync(void)
{
	vk_init();
	struct mount *mp;
	int error = 0;
	TAILQ_FOREACH(mp, &mountlist, mnt_list) {
		if (mp->mnt_flag & MNT_RDONLY)
			continue;
		int e = VFS_SYNC(mp, MNT_WAIT, kauth_cred_get());
		if (e && !error)
			error = e;
	}
	return done(error);
}

int
vk_statvfs(const char *path, struct vk_statvfs *out)
{
	vk_init();
	struct mount *mp = k_mount_for_path(path, NULL);
	if (mp == NULL)
		return ENOENT;
	struct statvfs sb;
	memset(&sb, 0, sizeof(sb));
	int error = VFS_STATVFS(mp, &sb);
	if (error)
		return done(error);
	memset(out, 0, sizeof(*out));
	out->bsize = sb.f_bsize;
	out->frsize = sb.f_frsize;
	out->iosize = sb.f_iosize;
	out->blocks = sb.f_blocks;
	out->bfree = sb.f_bfree;
	out->bavail = sb.f_bavail;
	out->bresvd = sb.f_bresvd;
	out->files = sb.f_files;
	out->ffree = sb.f_ffree;
	out->namemax = sb.f_namemax ? sb.f_namemax : mp->mnt_stat.f_namemax;
	out->flag = sb.f_flag;
	k_strlcpy(out->fstypename, sb.f_fstypename[0] ? sb.f_fstypename :
	    mp->mnt_stat.f_fstypename, sizeof(out->fstypename));
	k_strlcpy(out->mntonname, mp->mnt_stat.f_mntonname, sizeof(out->mntonname));
	k_strlcpy(out->mntfromname, mp->mnt_stat.f_mntfromname, sizeof(out->mntfromname));
	return done(0);
}

/* ---- look-up helpers ---------------------------------------------------------- */

static void
nd_init(struct nameidata *nd, int op, int flags, const char *path)
{
	memset(nd, 0, sizeof(*nd));
	NDINIT(nd, op, flags, UIO_SYSSPACE, path);
}

/* Looks path up, following a final link; the vnode comes back locked. */
static int
lookup_locked(const char *path, struct vnode **vpp)
{
	struct nameidata nd;
	nd_init(&nd, LOOKUP, FOLLOW | LOCKLEAF, path);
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
static void
abort_parent(struct vnode *dvp, struct componentname *cnp, struct vnode *vp)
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

static int
getattr_locked(struct vnode *vp, struct vk_stat *st)
{
	struct vattr va;
	vattr_null(&va);
	int error = VOP_GETATTR(vp, &va, kauth_cred_get());
	if (error == 0)
		attr_to_stat(&va, st);
	return error;
}

/* ---- files -------------------------------------------------------------------- */

int
vk_open(const char *path, int oflags, uint32_t cmode, int *fdp)
{
	vk_init();
	struct nameidata nd;
	struct vnode *vp;
	kauth_cred_t cred = kauth_cred_get();
	int fmode = FFLAGS(oflags & (O_ACCMODE | O_APPEND | O_CREAT | O_TRUNC | O_EXCL |
	    O_FSYNC));
	int error;
	int fd;
	for (fd = 0; fd < NFILES && files[fd].used; fd++)
		continue;
	if (fd == NFILES)
		return EMFILE;
	if ((fmode & (FREAD | FWRITE)) == 0)
		return EINVAL;

	if (fmode & O_CREAT) {
		nd_init(&nd, CREATE, LOCKPARENT | LOCKLEAF | ((fmode & O_EXCL) ? 0 : FOLLOW), path);
		if ((error = namei(&nd)) != 0)
			return done(error);
		if (nd.ni_vp == NULL) {
			struct vattr va;
			vattr_null(&va);
			va.va_type = VREG;
			va.va_mode = cmode & ALLPERMS;
			if (fmode & O_EXCL)
				va.va_vaflags |= VA_EXCLUSIVE;
			error = VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va);
			if (error)
				return done(error);
			fmode &= ~O_TRUNC;
			vp = nd.ni_vp;
		} else {
			abort_parent(nd.ni_dvp, &nd.ni_cnd, nd.ni_vp);
			vp = nd.ni_vp;
			if (fmode & O_EXCL) {
				error = EEXIST;
				goto bad;
			}
			fmode &= ~O_CREAT;
		}
	} else {
		if ((error = lookup_locked(path, &vp)) != 0)
			return done(error);
	}
	if ((oflags & VK_O_DIRECTORY) && vp->v_type != VDIR) {
		error = ENOTDIR;
		goto bad;
	}
	if (!(fmode & O_CREAT)) {
		if ((fmode & FREAD) && (error = VOP_ACCESS(vp, VREAD, cred)) != 0)
			goto bad;
		if (fmode & (FWRITE | O_TRUNC)) {
			if (vp->v_type == VDIR) {
				error = EISDIR;
				goto bad;
			}
			if ((error = VOP_ACCESS(vp, VWRITE, cred)) != 0)
				goto bad;
		}
	}
	if (fmode & O_TRUNC) {
		struct vattr va;
		vattr_null(&va);
		va.va_size = 0;
		if ((error = VOP_SETATTR(vp, &va, cred)) != 0)
			goto bad;
	}
	curlwp->l_dupfd = -1;
	if ((error = VOP_OPEN(vp, fmode, cred)) != 0) {
		if (error == EMOVEFD || error == EDUPFD) {
			/* the file system handed over a descriptor */
			vput(vp);
			*fdp = -1;
			return done(k_open_handover(error));
		}
		goto bad;
	}
	if (fmode & FWRITE)
		vp->v_writecount++;
	VOP_UNLOCK(vp, 0);
	files[fd].used = 1;
	files[fd].vp = vp;
	files[fd].fflags = fmode;
	files[fd].off = 0;
	*fdp = fd;
	return done(0);
bad:
	vput(vp);
	return done(error);
}

int
vk_close(int fd)
{
	vk_init();
	struct kfile *f = getfile(fd);
	if (f == NULL)
		return EBADF;
	struct vnode *vp = f->vp;
	f->used = 0;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
	if (f->fflags & FWRITE)
		vp->v_writecount--;
	int error = VOP_CLOSE(vp, f->fflags, kauth_cred_get());
	vput(vp);
	return done(error);
}

static int
rw(int fd, void *buf, size_t len, off_t off, bool use_off, bool write, size_t *donep)
{
	vk_init();
	struct kfile *f = getfile(fd);
	if (donep)
		*donep = 0;
	if (f == NULL)
		return EBADF;
	if (write ? !(f->fflags & FWRITE) : !(f->fflags & FREAD))
		return EBADF;
	struct vnode *vp = f->vp;
	if (!write && vp->v_type == VDIR)
		return EISDIR;
	struct iovec iov = { buf, len };
	struct uio uio;
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = use_off ? off : f->off;
	uio.uio_resid = len;
	uio.uio_rw = write ? UIO_WRITE : UIO_READ;
	UIO_SETUP_SYSSPACE(&uio);
	int ioflag = 0;
	if (write) {
		if ((f->fflags & FAPPEND) && !use_off)
			ioflag |= IO_APPEND;
		if ((f->fflags & FFSYNC) || (vp->v_mount && (vp->v_mount->mnt_flag & MNT_SYNCHRONOUS)))
			ioflag |= IO_SYNC;
	}
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
	int error = write ? VOP_WRITE(vp, &uio, ioflag, kauth_cred_get()) :
	    VOP_READ(vp, &uio, ioflag, kauth_cred_get());
	VOP_UNLOCK(vp, 0);
	size_t n = len - uio.uio_resid;
	if (!use_off)
		f->off = uio.uio_offset;
	if (donep)
		*donep = n;
	return done(error);
}

int vk_read(int fd, void *buf, size_t len, size_t *d) { return rw(fd, buf, len, 0, false, false, d); }
int vk_write(int fd, const void *buf, size_t len, size_t *d)
{ return rw(fd, __UNCONST(buf), len, 0, false, true, d); }
int vk_pread(int fd, void *buf, size_t len, uint64_t off, size_t *d)
{ return rw(fd, buf, len, (off_t)off, true, false, d); }
int vk_pwrite(int fd, const void *buf, size_t len, uint64_t off, size_t *d)
{ return rw(fd, __UNCONST(buf), len, (off_t)off, true, true, d); }

int
vk_seek(int fd, int64_t off, int whence, uint64_t *pos)
{
	vk_init();
	struct kfile *f = getfile(fd);
	if (f == NULL)
		return EBADF;
	int64_t base = 0;
	if (whence == SEEK_CUR)
		base = f->off;
	else if (whence == SEEK_END) {
		struct vk_stat st;
		vn_lock(f->vp, LK_EXCLUSIVE | LK_RETRY);
		int error = getattr_locked(f->vp, &st);
		VOP_UNLOCK(f->vp, 0);
		if (error)
			return done(error);
		base = (int64_t)st.size;
	} else if (whence != SEEK_SET)
		return EINVAL;
	if (base + off < 0)
		return EINVAL;
	f->off = base + off;
	if (pos)
		*pos = (uint64_t)f->off;
	return 0;
}

int
vk_ftruncate(int fd, uint64_t len)
{
	vk_init();
	struct kfile *f = getfile(fd);
	if (f == NULL)
		return EBADF;
	if (!(f->fflags & FWRITE))
		return EINVAL;
	struct vattr va;
	vattr_null(&va);
	va.va_size = len;
	vn_lock(f->vp, LK_EXCLUSIVE | LK_RETRY);
	int error = f->vp->v_type == VDIR ? EISDIR : VOP_SETATTR(f->vp, &va, kauth_cred_get());
	VOP_UNLOCK(f->vp, 0);
	return done(error);
}

int
vk_fsync(int fd)
{
	vk_init();
	struct kfile *f = getfile(fd);
	if (f == NULL)
		return EBADF;
	vn_lock(f->vp, LK_EXCLUSIVE | LK_RETRY);
	int error = VOP_FSYNC(f->vp, kauth_cred_get(), FSYNC_WAIT, 0, 0);
	VOP_UNLOCK(f->vp, 0);
	return done(error);
}

int
vk_fsync_flags(int fd, int flags)
{
	vk_init();
	struct kfile *f = getfile(fd);
	if (f == NULL)
		return EBADF;
	vn_lock(f->vp, LK_EXCLUSIVE | LK_RETRY);
	int error = VOP_FSYNC(f->vp, kauth_cred_get(), flags & (FSYNC_WAIT | FSYNC_DATAONLY |
	    FSYNC_CACHE), 0, 0);
	VOP_UNLOCK(f->vp, 0);
	return done(error);
}

int
vk_fstat(int fd, struct vk_stat *st)
{
	vk_init();
	struct kfile *f = getfile(fd);
	if (f == NULL)
		return EBADF;
	vn_lock(f->vp, LK_EXCLUSIVE | LK_RETRY);
	int error = getattr_locked(f->vp, st);
	VOP_UNLOCK(f->vp, 0);
	return done(error);
}

static int
getdents_vp(struct vnode *vp, off_t *offp, void *buf, size_t len, size_t *donep,
    int cookies, int *eofp)
{
	struct iovec iov = { buf, len };
	struct uio uio;
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = *offp;
	uio.uio_resid = len;
	uio.uio_rw = UIO_READ;
	UIO_SETUP_SYSSPACE(&uio);
	int eof = 0;
	off_t *ck = NULL;
	int nck = 0;
	int error = VOP_READDIR(vp, &uio, kauth_cred_get(), &eof, cookies ? &ck : NULL,
	    cookies ? &nck : NULL);
	if (ck != NULL) {
		if (error)
			k_violation("readdir failed (%d) but returned cookies", error);
		/* each cookie must be the offset of a following record */
		if (nck < 0 || (size_t)nck > len / 16 + 1)
			k_violation("readdir returned %d cookies for %zu bytes", nck, len);
		kern_free(ck, M_TEMP);
	}
	*donep = len - uio.uio_resid;
	*offp = uio.uio_offset;
	if (eofp)
		*eofp = eof;
	return error;
}

int
vk_getdents(int fd, void *buf, size_t len, size_t *donep, int cookies)
{
	vk_init();
	struct kfile *f = getfile(fd);
	*donep = 0;
	if (f == NULL)
		return EBADF;
	if (f->vp->v_type != VDIR)
		return ENOTDIR;
	vn_lock(f->vp, LK_EXCLUSIVE | LK_RETRY);
	int error = getdents_vp(f->vp, &f->off, buf, len, donep, cookies, NULL);
	VOP_UNLOCK(f->vp, 0);
	return done(error);
}

int
vk_readdir(const char *path, int (*fn)(const struct vk_dirent *, void *), void *ctx)
{
	int fd, error;
	vk_init();
	if ((error = vk_open(path, VK_O_RDONLY | VK_O_DIRECTORY, 0, &fd)) != 0)
		return error;
	struct kfile *f = getfile(fd);
	size_t bufsize = 8192;
	char *buf = kern_malloc(bufsize, M_TEMP, 0);
	int stop = 0;
	while (!stop) {
		size_t n;
		int eof = 0;
		vn_lock(f->vp, LK_EXCLUSIVE | LK_RETRY);
		error = getdents_vp(f->vp, &f->off, buf, bufsize, &n, 0, &eof);
		VOP_UNLOCK(f->vp, 0);
		if (error || n == 0)
			break;
		size_t pos = 0;
		while (pos < n && !stop) {
			struct dirent *dp = (struct dirent *)(void *)(buf + pos);
			if (dp->d_reclen == 0 || pos + dp->d_reclen > n) {
				k_violation("readdir produced a bad record length %u", dp->d_reclen);
				error = EIO;
				stop = 1;
				break;
			}
			struct vk_dirent de;
			memset(&de, 0, sizeof(de));
			de.fileno = dp->d_fileno;
			de.type = dp->d_type;
			de.namlen = dp->d_namlen < sizeof(de.name) ? dp->d_namlen :
			    sizeof(de.name) - 1;
			memcpy(de.name, dp->d_name, de.namlen);
			pos += dp->d_reclen;
			if (fn(&de, ctx) != 0)
				stop = 1;
		}
		if (eof)
			break;
	}
	kern_free(buf, M_TEMP);
	int e2 = vk_close(fd);
	return error ? error : e2;
}

int
vk_stat(const char *path, struct vk_stat *st)
{
	vk_init();
	struct vnode *vp;
	int error = lookup_locked(path, &vp);
	if (error)
		return done(error);
	error = getattr_locked(vp, st);
	vput(vp);
	return done(error);
}

int
vk_access(const char *path, int mode)
{
	vk_init();
	struct vnode *vp;
	int error = lookup_locked(path, &vp);
	if (error)
		return done(error);
	int m = 0;
	if (mode & 4) m |= VREAD;
	if (mode & 2) m |= VWRITE;
	if (mode & 1) m |= VEXEC;
	error = m ? VOP_ACCESS(vp, m, kauth_cred_get()) : 0;
	vput(vp);
	return done(error);
}

int
vk_pathconf(const char *path, int name, long *value)
{
	vk_init();
	struct vnode *vp;
	int error = lookup_locked(path, &vp);
	if (error)
		return done(error);
	register_t v = 0;
	error = VOP_PATHCONF(vp, name, &v);
	vput(vp);
	*value = v;
	return done(error);
}

int
vk_mkdir(const char *path, uint32_t mode)
{
	vk_init();
	struct nameidata nd;
	nd_init(&nd, CREATE, LOCKPARENT | CREATEDIR, path);
	int error = namei(&nd);
	if (error)
		return done(error);
	if (nd.ni_vp != NULL) {
		abort_parent(nd.ni_dvp, &nd.ni_cnd, nd.ni_vp);
		vrele(nd.ni_vp);
		return done(EEXIST);
	}
	struct vattr va;
	vattr_null(&va);
	va.va_type = VDIR;
	va.va_mode = mode & ACCESSPERMS;
	error = VOP_MKDIR(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va);
	if (error == 0)
		vput(nd.ni_vp);
	return done(error);
}

static void
abort_delete(struct nameidata *nd)
{
	abort_parent(nd->ni_dvp, &nd->ni_cnd, nd->ni_vp);
	vput(nd->ni_vp);
}

int
vk_rmdir(const char *path)
{
	vk_init();
	struct nameidata nd;
	nd_init(&nd, DELETE, LOCKPARENT | LOCKLEAF, path);
	int error = namei(&nd);
	if (error)
		return done(error);
	struct vnode *vp = nd.ni_vp;
	if (vp->v_type != VDIR)
		error = ENOTDIR;
	else if (nd.ni_dvp == vp)
		error = EINVAL;
	else if (vp->v_vflag & VV_ROOT)
		error = EBUSY;
	if (error) {
		abort_delete(&nd);
		return done(error);
	}
	error = VOP_RMDIR(nd.ni_dvp, vp, &nd.ni_cnd);
	return done(error);
}

int
vk_unlink(const char *path)
{
	vk_init();
	struct nameidata nd;
	nd_init(&nd, DELETE, LOCKPARENT | LOCKLEAF, path);
	int error = namei(&nd);
	if (error)
		return done(error);
	if (nd.ni_vp->v_vflag & VV_ROOT) {
		abort_delete(&nd);
		return done(EBUSY);
	}
	error = VOP_REMOVE(nd.ni_dvp, nd.ni_vp, &nd.ni_cnd);
	return done(error);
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
	vk_init();
	struct nameidata fromnd, tond;
	int error;
	nd_init(&fromnd, DELETE, WANTPARENT | SAVESTART, from);
	if ((error = namei(&fromnd)) != 0)
		return done(error);
	struct vnode *fdvp = fromnd.ni_dvp, *fvp = fromnd.ni_vp;
	if (fdvp == NULL) {
		/* the root of a mount cannot be renamed */
		vrele(fvp);
		PNBUF_PUT(fromnd.ni_cnd.cn_pnbuf);
		return done(EBUSY);
	}
	struct mount *fs = fvp->v_mount;
	error = fs->mnt_op->vfs_renamelock_enter ? fs->mnt_op->vfs_renamelock_enter(fs) : 0;
	if (error) {
		abort_from(&fromnd);
		goto out1;
	}
	nd_init(&tond, RENAME, LOCKPARENT | LOCKLEAF | NOCACHE | SAVESTART |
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
	if (fvp == tdvp)
		error = EINVAL;
	if (tdvp->v_mount != fs)
		error = EXDEV;
	if (error == 0) {
		error = VOP_RENAME(fdvp, fvp, &fromnd.ni_cnd, tdvp, tvp, &tond.ni_cnd);
		renamelock_exit(fs);
	} else {
		abort_parent(tdvp, &tond.ni_cnd, tvp);
		if (tvp != NULL)
			vput(tvp);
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
	return done(error);
}

static int
setattr_path(const char *path, struct vattr *va)
{
	struct vnode *vp;
	int error = lookup_locked(path, &vp);
	if (error)
		return done(error);
	error = VOP_SETATTR(vp, va, kauth_cred_get());
	vput(vp);
	return done(error);
}

int
vk_truncate(const char *path, uint64_t len)
{
	vk_init();
	struct vnode *vp;
	int error = lookup_locked(path, &vp);
	if (error)
		return done(error);
	if (vp->v_type == VDIR)
		error = EISDIR;
	else if ((error = VOP_ACCESS(vp, VWRITE, kauth_cred_get())) == 0) {
		struct vattr va;
		vattr_null(&va);
		va.va_size = len;
		error = VOP_SETATTR(vp, &va, kauth_cred_get());
	}
	vput(vp);
	return done(error);
}

int
vk_chmod(const char *path, uint32_t mode)
{
	vk_init();
	struct vattr va;
	vattr_null(&va);
	va.va_mode = mode & ALLPERMS;
	return setattr_path(path, &va);
}

int
vk_chflags(const char *path, uint32_t flags)
{
	vk_init();
	struct vattr va;
	vattr_null(&va);
	va.va_flags = flags;
	return setattr_path(path, &va);
}

int
vk_chown(const char *path, uint32_t uid, uint32_t gid)
{
	vk_init();
	struct vattr va;
	vattr_null(&va);
	va.va_uid = uid;
	va.va_gid = gid;
	return setattr_path(path, &va);
}

int
vk_utimens(const char *path, int64_t asec, long ansec, int64_t msec, long mnsec)
{
	vk_init();
	struct vattr va;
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
	vk_init();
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

int
vk_getfh(const char *path, void *fh, size_t *len)
{
	vk_init();
	struct vnode *vp;
	int error = lookup_locked(path, &vp);
	if (error)
		return done(error);
	error = vp->v_mount && vp->v_mount->mnt_op->vfs_vptofh ?
	    VFS_VPTOFH(vp, (struct fid *)fh, len) : EOPNOTSUPP;
	vput(vp);
	return done(error);
}

int
vk_fhstat(const char *mntpoint, const void *fh, size_t len, struct vk_stat *st)
{
	vk_init();
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		if (strcmp(mp->mnt_private, mntpoint) == 0)
			break;
	if (mp == NULL)
		return EINVAL;
	if (len < sizeof(struct fid) || len > 64)
		return EINVAL;
	uint64_t store[8];
	memset(store, 0, sizeof(store));
	memcpy(store, fh, len);
	struct fid *fid = (struct fid *)(void *)store;
	struct vnode *vp = NULL;
	int error = VFS_FHTOVP(mp, fid, &vp);
	if (error)
		return done(error);
	error = getattr_locked(vp, st);
	vput(vp);
	return done(error);
}
