/* Test glue: vnode operations called directly (kernel code; see dvt_glue.h). */

#include <velkor/kernel.h>

#include <vkern.h>
#include "dvt_glue.h"

/* The vnode of path, locked and referenced. */
static int
lookup(const char *path, struct vnode **vpp)
{
	struct nameidata nd;
	int error;

	memset(&nd, 0, sizeof(nd));
	/* The lookup follows symlinks and locks the leaf. On success the caller owns a locked,
	   referenced vnode and must vput it. */
	NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_SYSSPACE, path);
	error = namei(&nd);
	if (error == 0)
		*vpp = nd.ni_vp;
	return error;
}

static void
cn_init(struct componentname *cn, int op, const char *name)
{
	memset(cn, 0, sizeof(*cn));
	cn->cn_nameiop = (uint32_t)op;
	/* Only ISLASTCN is set, so each operation treats the name as the final component. The
	   credential is the current one. */
	cn->cn_flags = ISLASTCN;
	cn->cn_cred = kauth_cred_get();
	cn->cn_nameptr = name;
	cn->cn_namelen = strlen(name);
}

static int
k_dvg_change(const char *dir, const char *path, enum dvg_op op)
{
	struct vnode *dvp = NULL, *vp = NULL, *nvp = NULL;
	struct componentname cn, cn2;
	struct vattr va;
	struct uio uio;
	struct iovec iov;
	struct flock fl;
	char buf[8] = "data";
	int error;

	/* the object first: looking it up passes through its locked parent */
	if (path != NULL) {
		if ((error = lookup(path, &vp)) != 0)
			return error;
		/* Unlocked but still referenced, so the directory lookup that follows can lock the parent.
		   It is locked again once dvp is held. */
		VOP_UNLOCK(vp, 0);
	}
	/* If the directory lookup fails, only vp's reference is dropped, because vp is unlocked at
	   this point. */
	if ((error = lookup(dir, &dvp)) != 0) {
		if (vp != NULL)
			vrele(vp);
		return error;
	}
	if (vp != NULL)
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
	vattr_null(&va);
	va.va_type = VREG;
	va.va_mode = 0644;
	switch (op) {
	case DVG_CREATE:
		cn_init(&cn, CREATE, "newfile");
		/* dvp is cleared after each creating call, so the cleanup below does not release the
		   directory again. */
		error = VOP_CREATE(dvp, &nvp, &cn, &va);
		dvp = NULL;
		break;
	case DVG_MKNOD:
		cn_init(&cn, CREATE, "newnode");
		error = VOP_MKNOD(dvp, &nvp, &cn, &va);
		dvp = NULL;
		break;
	case DVG_MKDIR:
		va.va_type = VDIR;
		cn_init(&cn, CREATE, "newdir");
		error = VOP_MKDIR(dvp, &nvp, &cn, &va);
		dvp = NULL;
		break;
	case DVG_SYMLINK:
		cn_init(&cn, CREATE, "newlink");
		va.va_type = VLNK;
		error = VOP_SYMLINK(dvp, &nvp, &cn, &va, buf);
		dvp = NULL;
		break;
	case DVG_LINK:
		cn_init(&cn, CREATE, "newname");
		/* The link call gets vp unlocked, and afterwards only its reference is dropped. */
		VOP_UNLOCK(vp, 0);
		error = VOP_LINK(dvp, vp, &cn);
		dvp = NULL;
		vrele(vp);
		vp = NULL;
		break;
	case DVG_REMOVE:
	case DVG_RMDIR:
		cn_init(&cn, DELETE, "x");
		/* Both vnodes are handed over to the call and cleared, so the cleanup touches neither. */
		error = op == DVG_REMOVE ? VOP_REMOVE(dvp, vp, &cn) :
		    VOP_RMDIR(dvp, vp, &cn);
		dvp = vp = NULL;
		break;
	case DVG_RENAME:
		cn_init(&cn, RENAME, "x");
		cn_init(&cn2, RENAME, "y");
		/* from (dir, vp): referenced; to dir: locked */
		VOP_UNLOCK(vp, 0);
		/* dvp is passed as both source and target directory, so it gets an extra reference to
		   cover both uses. */
		vref(dvp);
		error = VOP_RENAME(dvp, vp, &cn, dvp, NULL, &cn2);
		dvp = vp = NULL;
		break;
	case DVG_SETATTR:
		vattr_null(&va);
		va.va_mode = 0600;
		/* setattr, write, advlock and readlink leave vp locked and referenced, and the vput below
		   releases it. */
		error = VOP_SETATTR(vp, &va, kauth_cred_get());
		break;
	case DVG_WRITE:
		/* Writes the 4 bytes "data" at offset 0. */
		iov.iov_base = buf;
		iov.iov_len = 4;
		uio.uio_iov = &iov;
		uio.uio_iovcnt = 1;
		uio.uio_offset = 0;
		uio.uio_resid = 4;
		uio.uio_rw = UIO_WRITE;
		UIO_SETUP_SYSSPACE(&uio);
		error = VOP_WRITE(vp, &uio, 0, kauth_cred_get());
		break;
	case DVG_ADVLOCK:
		memset(&fl, 0, sizeof(fl));
		fl.l_type = F_WRLCK;
		/* The advisory lock is requested with vp unlocked, then vp is locked again so the final
		   vput finds it locked. */
		VOP_UNLOCK(vp, 0);
		error = VOP_ADVLOCK(vp, NULL, F_SETLK, &fl, F_POSIX);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
		break;
	case DVG_READLINK:
		iov.iov_base = buf;
		iov.iov_len = sizeof(buf);
		uio.uio_iov = &iov;
		uio.uio_iovcnt = 1;
		uio.uio_offset = 0;
		/* The link text read into the 8-byte buffer is discarded. Only the error is returned. */
		uio.uio_resid = sizeof(buf);
		uio.uio_rw = UIO_READ;
		UIO_SETUP_SYSSPACE(&uio);
		error = VOP_READLINK(vp, &uio, kauth_cred_get());
		break;
	default:
		/* An unknown op gives EINVAL, and the vnodes are still released below. */
		error = EINVAL;
		break;
	}
	/* nvp is what a creating call returned. vp and dvp are whatever was not handed over above. */
	if (nvp != NULL)
		vput(nvp);
	if (vp != NULL)
		vput(vp);
	if (dvp != NULL)
		vput(dvp);
	return error;
}

static int
k_dvg_read(const char *path, int64_t off, void *buf, uint32_t len,
    uint32_t *done)
{
	struct vnode *vp;
	struct uio uio;
	struct iovec iov = { buf, len };
	int error;

	*done = 0;
	if ((error = lookup(path, &vp)) != 0)
		return error;
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = off;
	uio.uio_resid = len;
	uio.uio_rw = UIO_READ;
	UIO_SETUP_SYSSPACE(&uio);
	error = VOP_READ(vp, &uio, 0, kauth_cred_get());
	*done = len - (uint32_t)uio.uio_resid;
	vput(vp);
	return error;
}

static int
k_dvg_readdir(const char *path, int64_t off, void *buf, uint32_t len,
    uint32_t *done, int64_t *newoff, int *eof, int64_t *cookies,
    int *ncookies, int maxcookies)
{
	struct vnode *vp;
	struct uio uio;
	struct iovec iov = { buf, len };
	off_t *ck = NULL;
	int nck = 0, i, error;

	*done = 0;
	*eof = 0;
	if ((error = lookup(path, &vp)) != 0)
		return error;
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = off;
	uio.uio_resid = len;
	uio.uio_rw = UIO_READ;
	UIO_SETUP_SYSSPACE(&uio);
	/* Cookies are requested only when the caller passes an array for them. */
	error = VOP_READDIR(vp, &uio, kauth_cred_get(), eof,
	    cookies ? &ck : NULL, cookies ? &nck : NULL);
	*done = len - (uint32_t)uio.uio_resid;
	*newoff = uio.uio_offset;
	if (ncookies != NULL)
		*ncookies = nck;
	if (ck != NULL) {
		/* At most maxcookies are copied, while *ncookies reports the full count the call returned.
		   The cookie array is freed with M_TEMP. */
		for (i = 0; i < nck && i < maxcookies; i++)
			cookies[i] = ck[i];
		free(ck, M_TEMP);
	}
	vput(vp);
	return error;
}

static int
k_dvg_lookup(const char *dir, const char *name, int *same)
{
	struct vnode *dvp, *vp = NULL;
	struct componentname cn;
	int error;

	if ((error = lookup(dir, &dvp)) != 0)
		return error;
	cn_init(&cn, LOOKUP, name);
	/* ".." is flagged ISDOTDOT so the lookup treats it as the parent. */
	if (strcmp(name, "..") == 0)
		cn.cn_flags |= ISDOTDOT;
	error = VOP_LOOKUP(dvp, &vp, &cn);
	if (error == 0) {
		*same = vp == dvp;
		/* When the lookup returns the directory itself, that vnode is already locked through dvp,
		   so only its extra reference is dropped. *same is set only on success. */
		if (vp == dvp)
			vrele(vp);
		else
			vput(vp);
	}
	vput(dvp);
	return error;
}

static struct mount *
mount_named(const char *mnt)
{
	struct mount *mp;

	/* Takes the first mount whose mounted-on name matches exactly. No match makes k_dvg_vget
	   return ENOENT. */
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		if (strcmp(mp->mnt_stat.f_mntonname, mnt) == 0)
			return mp;
	return NULL;
}

static int
k_dvg_vget(const char *mnt, uint64_t ino, uint64_t *size, int *type)
{
	struct mount *mp = mount_named(mnt);
	struct vnode *vp = NULL;
	int error;

	if (mp == NULL)
		return ENOENT;
	/* On success this returns the size and a type code: 2 for a directory, 1 for a regular file, 0
	   for anything else. */
	error = VFS_VGET(mp, (ino_t)ino, &vp);
	if (error) {
		/* An error that still comes with a vnode is reported as EFAULT instead. */
		if (vp != NULL)
			return EFAULT;	/* an error must come without a vnode */
		return error;
	}
	*size = (uint64_t)vp->v_size;
	*type = vp->v_type == VDIR ? 2 : vp->v_type == VREG ? 1 : 0;
	vput(vp);
	return 0;
}

static int
k_dvg_bmap(const char *path, int64_t bn, int64_t *sector, int *run)
{
	struct vnode *vp, *devvp = NULL;
	daddr_t b = 0;
	int error;

	if ((error = lookup(path, &vp)) != 0)
		return error;
	/* The device vnode is unused. *sector is set even on error, and b starts at 0. */
	error = VOP_BMAP(vp, bn, &devvp, &b, run);
	*sector = b;
	vput(vp);
	return error;
}

static int
k_dvg_print(const char *path)
{
	struct vnode *vp;
	int error, saved = prtactive;

	if ((error = lookup(path, &vp)) != 0)
		return error;
	/* The result is VOP_PRINT's error. prtactive is set to 1 just for the vprint call and then
	   restored to its saved value. */
	error = VOP_PRINT(vp);
	prtactive = 1;
	vprint("glue", vp);
	prtactive = saved;
	vput(vp);
	return error;
}

/* The calls above answer with the kernel's error numbers; the tests compare
 * with the host's, which differ on some machines. */
int
dvg_change(const char *dir, const char *path, enum dvg_op op)
{
	return vk_host_errno(k_dvg_change(dir, path, op));
}

int
dvg_read(const char *path, int64_t off, void *buf, uint32_t len, uint32_t *done)
{
	return vk_host_errno(k_dvg_read(path, off, buf, len, done));
}

int
dvg_readdir(const char *path, int64_t off, void *buf, uint32_t len,
    uint32_t *done, int64_t *newoff, int *eof, int64_t *cookies,
    int *ncookies, int maxcookies)
{
	return vk_host_errno(k_dvg_readdir(path, off, buf, len, done, newoff, eof,
	    cookies, ncookies, maxcookies));
}

int
dvg_lookup(const char *dir, const char *name, int *same)
{
	return vk_host_errno(k_dvg_lookup(dir, name, same));
}

int
dvg_vget(const char *mnt, uint64_t ino, uint64_t *size, int *type)
{
	return vk_host_errno(k_dvg_vget(mnt, ino, size, type));
}

int
dvg_bmap(const char *path, int64_t bn, int64_t *sector, int *run)
{
	return vk_host_errno(k_dvg_bmap(path, bn, sector, run));
}

int
dvg_print(const char *path)
{
	return vk_host_errno(k_dvg_print(path));
}
