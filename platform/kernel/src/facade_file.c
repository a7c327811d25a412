/*
 * The facade's descriptor calls: a small table of open files (vnode, open
 * mode, offset) and open, close, read, write, seek, truncate, fsync, stat
 * and directory reading on them.
 */
#include "facade_int.h"

#define NFILES 256
/* The vnode stays referenced but unlocked between calls; off is the position read, write, seek and
   getdents use. */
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

/*
 * The bracket of the calls on a descriptor: runs op on the descriptor's
 * vnode, locked, and ends the call.
 */
static int
on_file(int fd, int (*op)(struct kfile *, void *), void *arg)
{
	/* An unknown descriptor returns EBADF without f_done, so no balance check runs for it. */
	struct kfile *f = getfile(fd);
	if (f == NULL)
		return EBADF;
	vn_lock(f->vp, LK_EXCLUSIVE | LK_RETRY);
	int error = op(f, arg);
	VOP_UNLOCK(f->vp, 0);
	return f_done(error);
}

int
vk_open(const char *path, int oflags, uint32_t cmode, int *fdp)
{
	struct nameidata nd;
	struct vnode *vp;
	kauth_cred_t cred = kauth_cred_get();
	/* FFLAGS turns the access mode into FREAD and FWRITE bits; other flags pass only if listed. */
	int fmode = FFLAGS(oflags & (O_ACCMODE | O_APPEND | O_CREAT | O_TRUNC | O_EXCL |
	    O_FSYNC));
	int error;
	int fd;
	if (fdp == NULL)
		return EINVAL;
	/* The lowest free slot is chosen first but marked used only once the open succeeds. */
	for (fd = 0; fd < NFILES && files[fd].used; fd++)
		continue;
	if (fd == NFILES)
		return EMFILE;
	if ((fmode & (FREAD | FWRITE)) == 0)
		return EINVAL;

	if (fmode & O_CREAT) {
		/* A trailing symbolic link is followed only without O_EXCL. */
		f_nd_init(&nd, CREATE, LOCKPARENT | LOCKLEAF | ((fmode & O_EXCL) ? 0 : FOLLOW), path);
		error = namei(&nd);
		if (error == EEXIST && !(fmode & O_EXCL)) {
			/*
			 * The name exists but takes no new entry (a mount's
			 * root): without O_EXCL it is opened as it stands.
			 */
			if ((error = f_lookup_locked(path, &vp)) != 0)
				return f_done(error);
			/* O_CREAT is cleared so the access checks below apply to the existing vnode. */
			fmode &= ~O_CREAT;
		} else if (error != 0)
			return f_done(error);
		else if (nd.ni_vp == NULL) {
			struct vattr va;
			vattr_null(&va);
			va.va_type = VREG;
			va.va_mode = cmode & ALLPERMS;
			if (fmode & O_EXCL)
				va.va_vaflags |= VA_EXCLUSIVE;
			error = VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va);
			if (error)
				return f_done(error);
			/* A new file is empty, so truncation is dropped; O_CREAT stays set, which skips the
			   access checks for the creator. */
			fmode &= ~O_TRUNC;
			vp = nd.ni_vp;
		} else {
			/* The parent's lock and name buffer are given up; the existing vnode stays locked. */
			f_abort_parent(nd.ni_dvp, &nd.ni_cnd, nd.ni_vp);
			vp = nd.ni_vp;
			if (fmode & O_EXCL) {
				error = EEXIST;
				goto bad;
			}
			fmode &= ~O_CREAT;
		}
	} else {
		if ((error = f_lookup_locked(path, &vp)) != 0)
			return f_done(error);
	}
	if ((oflags & VK_O_DIRECTORY) && vp->v_type != VDIR) {
		error = ENOTDIR;
		goto bad;
	}
	/* O_CREAT asks for a file: an existing directory is not one */
	if ((oflags & VK_O_CREAT) && vp->v_type == VDIR) {
		error = EISDIR;
		goto bad;
	}
	/* Only files that already existed are checked: read for FREAD, write for FWRITE or O_TRUNC,
	   and a directory is refused for either of the last two. */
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
	/* Cleared before VOP_OPEN, whose EMOVEFD or EDUPFD answer goes to k_open_handover; then no
	   slot is taken and *fdp is -1. */
	curlwp->l_dupfd = -1;
	if ((error = VOP_OPEN(vp, fmode, cred)) != 0) {
		if (error == EMOVEFD || error == EDUPFD) {
			/* the file system handed over a descriptor */
			vput(vp);
			*fdp = -1;
			return f_done(k_open_handover(error));
		}
		goto bad;
	}
	/* vk_close drops this write count for the same fflags. */
	if (fmode & FWRITE)
		vp->v_writecount++;
	/* The vnode is unlocked but keeps its reference, which the table now holds. */
	VOP_UNLOCK(vp, 0);
	files[fd].used = 1;
	files[fd].vp = vp;
	files[fd].fflags = fmode;
	files[fd].off = 0;
	*fdp = fd;
	return f_done(0);
bad:
	/* Every failure after the vnode was obtained drops its lock and reference together. */
	vput(vp);
	return f_done(error);
}

int
vk_close(int fd)
{
	struct kfile *f = getfile(fd);
	if (f == NULL)
		return EBADF;
	struct vnode *vp = f->vp;
	/* The slot is freed first, so the descriptor is gone even if VOP_CLOSE fails; vput drops the
	   reference vk_open kept. */
	f->used = 0;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
	if (f->fflags & FWRITE)
		vp->v_writecount--;
	int error = VOP_CLOSE(vp, f->fflags, kauth_cred_get());
	vput(vp);
	return f_done(error);
}

static int
rw(int fd, void *buf, size_t len, off_t off, bool use_off, bool write, size_t *donep)
{
	struct kfile *f = getfile(fd);
	/* Zeroed before any check, so *donep is 0 on every early error. */
	if (donep)
		*donep = 0;
	if (f == NULL)
		return EBADF;
	if (buf == NULL && len > 0)
		return EFAULT;
	/* A request of SIZE_MAX, past the signed range, fails with EINVAL. */
	if (len > SIZE_MAX / 2)	/* past the largest signed size */
		return EINVAL;
	if (write ? !(f->fflags & FWRITE) : !(f->fflags & FREAD))
		return EBADF;
	struct vnode *vp = f->vp;
	if (!write && vp->v_type == VDIR)
		return EISDIR;
	struct iovec iov = { buf, len };
	struct uio uio;
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	/* pread and pwrite use the given offset and leave f->off alone; read and write start at f->off
	   and advance it. */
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
	/* The count comes from the residual even after an error, so a partial transfer is still
	   reported. */
	size_t n = len - uio.uio_resid;
	if (!use_off)
		f->off = uio.uio_offset;
	if (donep)
		*donep = n;
	return f_done(error);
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
	struct kfile *f = getfile(fd);
	if (f == NULL)
		return EBADF;
	int64_t base = 0;
	if (whence == SEEK_CUR)
		base = f->off;
	else if (whence == SEEK_END) {
		struct vk_stat st;
		vn_lock(f->vp, LK_EXCLUSIVE | LK_RETRY);
		int error = f_getattr_locked(f->vp, &st);
		VOP_UNLOCK(f->vp, 0);
		if (error)
			return f_done(error);
		/* The check below refuses base INT64_MAX - 5 with off 10 as EOVERFLOW. */
		base = (int64_t)st.size;
	} else if (whence != SEEK_SET)
		return EINVAL;
	/* the sum is made only once it is known to fit */
	if (off > 0 && base > INT64_MAX - off)
		return vkh_errno_to_host(EOVERFLOW);
	/* A result below zero, such as -1 from SEEK_SET, is refused and f->off stays as it was. */
	if (base + off < 0)
		return EINVAL;
	f->off = base + off;
	if (pos)
		*pos = (uint64_t)f->off;
	return 0;
}

static int
truncate_op(struct kfile *f, void *arg)
{
	struct vattr va;
	vattr_null(&va);
	va.va_size = *(uint64_t *)arg;
	return f->vp->v_type == VDIR ? EISDIR : VOP_SETATTR(f->vp, &va, kauth_cred_get());
}

int
vk_ftruncate(int fd, uint64_t len)
{
	struct kfile *f = getfile(fd);
	/* A descriptor opened without write gets EINVAL before locking; an unknown one gets EBADF from
	   on_file. */
	if (f != NULL && !(f->fflags & FWRITE))
		return EINVAL;
	if (len > INT64_MAX)
		return EINVAL;	/* a negative length, and no size a file has */
	return on_file(fd, truncate_op, &len);
}

static int
fsync_op(struct kfile *f, void *arg)
{
	int flags = *(int *)arg;
	return VOP_FSYNC(f->vp, kauth_cred_get(), flags, 0, 0);
}

int
vk_fsync(int fd)
{
	int flags = FSYNC_WAIT;
	return on_file(fd, fsync_op, &flags);
}

int
vk_fsync_flags(int fd, int flags)
{
	/* Other bits are masked off; vk_fsync passes FSYNC_WAIT alone. */
	flags &= FSYNC_WAIT | FSYNC_DATAONLY | FSYNC_CACHE;
	return on_file(fd, fsync_op, &flags);
}

static int
fstat_op(struct kfile *f, void *st)
{
	return f_getattr_locked(f->vp, st);
}

int
vk_fstat(int fd, struct vk_stat *st)
{
	if (st == NULL)
		return EINVAL;
	return on_file(fd, fstat_op, st);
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
	/* Cookies are asked for only when cookies is non-zero; they are checked and freed, never
	   returned. */
	int error = VOP_READDIR(vp, &uio, kauth_cred_get(), &eof, cookies ? &ck : NULL,
	    cookies ? &nck : NULL);
	/* The bound is len / 16 + 1: a 512-byte buffer may come with at most 33 cookies. */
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

struct getdents_arg {
	void	*buf;
	size_t	 len;
	size_t	*donep;
	int	 cookies;
};

static int
getdents_op(struct kfile *f, void *arg)
{
	struct getdents_arg *a = arg;
	int error = getdents_vp(f->vp, &f->off, a->buf, a->len, a->donep, a->cookies, NULL);
	if (error == 0 && *a->donep == 0 && a->len > 0) {
		/* nothing came: the end, or a next entry the buffer cannot
		 * hold, which must not pass for the end */
		off_t off = f->off;
		size_t n;
		char *probe = kern_malloc(sizeof(struct dirent), M_TEMP, 0);
		/* The probe reads from a copy of the offset, so f->off does not move; any entry it finds
		   means the caller's buffer was too small, reported as EINVAL. */
		error = getdents_vp(f->vp, &off, probe, sizeof(struct dirent), &n, 0, NULL);
		kern_free(probe, M_TEMP);
		if (error == 0 && n > 0)
			error = EINVAL;
	}
	return error;
}

int
vk_getdents(int fd, void *buf, size_t len, size_t *donep, int cookies)
{
	if (donep == NULL || (buf == NULL && len > 0))
		return EINVAL;
	struct kfile *f = getfile(fd);
	*donep = 0;
	/* A non-directory is refused before locking; an unknown descriptor gets EBADF from on_file. */
	if (f != NULL && f->vp->v_type != VDIR)
		return ENOTDIR;
	struct getdents_arg a = { buf, len, donep, cookies };
	return on_file(fd, getdents_op, &a);
}

int
vk_readdir(const char *path, int (*fn)(const struct vk_dirent *, void *), void *ctx)
{
	int fd, error;
	if (fn == NULL)
		return EINVAL;
	/* vk_open already returns host error numbers, so its result passes through unchanged. */
	if ((error = vk_open(path, VK_O_RDONLY | VK_O_DIRECTORY, 0, &fd)) != 0)
		return error;
	struct kfile *f = getfile(fd);
	/* Entries are read 8192 bytes at a time through the descriptor's own offset. */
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
			/* A zero length would never advance pos and one past n would read beyond the bytes
			   returned, so either ends the walk with EIO. */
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
			/* Names are cut to one less than the field, so the cleared entry keeps a terminator. */
			de.namlen = dp->d_namlen < sizeof(de.name) ? dp->d_namlen :
			    sizeof(de.name) - 1;
			memcpy(de.name, dp->d_name, de.namlen);
			pos += dp->d_reclen;
			/* A non-zero return from fn stops the walk after the current entry. */
			if (fn(&de, ctx) != 0)
				stop = 1;
		}
		if (eof)
			break;
	}
	kern_free(buf, M_TEMP);
	int e2 = vk_close(fd);
	/* A read error wins over the close result; otherwise the close decides. */
	return error ? vk_host_errno(error) : e2;
}

/* ---- descriptors of the calling process: files and sockets -------------------- */

int
vk_fd_import(int hostfd, int *fdp)
{
	if (fdp == NULL)
		return EINVAL;
	return f_done(k_fd_install_host(hostfd, fdp));
}

int vk_fd_close(int fd) { return f_done(k_fd_close(fd)); }
int vk_fd_close_later(int fd, unsigned ms) { return k_fd_close_later(fd, ms); }
int vk_fd_count(void) { return k_fd_count(); }
long vk_file_count(void) { return k_file_count(); }
long vk_socket_count(void) { return k_socket_count(); }

int
vk_open_fd(const char *path, int flags, int *hostfd)
{
	int fd = -1;
	if (hostfd == NULL)
		return EINVAL;
	*hostfd = -1;
	/* The caller's variable is registered only around this one open, so later opens cannot write
	   into it. */
	k_open_set_taker(hostfd);
	int error = vk_open(path, flags, 0, &fd);
	k_open_set_taker(NULL);
	/* An open that delivered no host descriptor is undone and reported as ENXIO. */
	if (error == 0 && *hostfd < 0) {
		/* an ordinary vnode: nothing of the host to hand out */
		(void)vk_close(fd);
		error = ENXIO;
	}
	return error;
}
