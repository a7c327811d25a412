/*
 * The facade's mounts and modules: load, command and unload of modules,
 * mount (new, update, argument query), unmount, root mount, sync and
 * file-system statistics, with the balance checks at every unmount and
 * unload.
 */
#include "facade_int.h"
#include <velkor/layer.h>

/* A mount's name as kept: the name a look-up of mntpoint reaches (slashes
 * squeezed, no "." or ".."), so that the mount is found by every way of
 * writing it.  Fits in buf and is a name a mount keeps whole (its
 * f_mntonname, copied with room for the NUL) and a look-up reaches (no
 * part past NAME_MAX), else NULL. */
static const char *
mount_name(const char *mntpoint, char *buf, size_t len)
{
	if (mntpoint == NULL || strlen(mntpoint) >= len)
		return NULL;
	k_strlcpy(buf, mntpoint, len);
	if (buf[0] == '/')
		k_path_logical(buf);
	if (strlen(buf) + 1 >= sizeof(((struct statvfs *)NULL)->f_mntonname))
		return NULL;
	for (const char *p = buf; *p != '\0'; ) {
		size_t n = 0;
		while (p[n] != '\0' && p[n] != '/')
			n++;
		if (n > NAME_MAX)
			return NULL;
		p += n;
		while (*p == '/')
			p++;
	}
	return buf;
}

int
vk_mount_name(const char *mntpoint, char *name, size_t len)
{
	if (mntpoint == NULL || name == NULL || len == 0)
		return EINVAL;
	char buf[VFS_MNAMELEN];
	if (mount_name(mntpoint, buf, sizeof(buf)) == NULL ||
	    k_strlcpy(name, buf, len) >= len)
		return vkh_errno_to_host(ENAMETOOLONG);
	return 0;
}

struct mount *
f_mount_at(const char *mntpoint)
{
	struct mount *mp;
	char buf[VFS_MNAMELEN];
	if ((mntpoint = mount_name(mntpoint, buf, sizeof(buf))) == NULL)
		return NULL;
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		if (mp->mnt_private != NULL && strcmp(mp->mnt_private, mntpoint) == 0)
			return mp;
	return NULL;
}

/* The vnode at the bottom of a stack of layers: the directory itself. */
static struct vnode *
bottom_vnode(struct vnode *vp)
{
	while ((vp->v_iflag & VI_LAYER) && vp->v_data != NULL)
		vp = LAYERVPTOLOWERVP(vp);
	return vp;
}

/* The directory a look-up of path reaches, referenced, or NULL. */
static struct vnode *
dir_at(const char *path)
{
	struct nameidata nd;
	f_nd_init(&nd, LOOKUP, 0, path);
	nd.ni_cnd.cn_cred = FSCRED;
	if (namei(&nd) != 0)
		return NULL;
	if (nd.ni_vp->v_type != VDIR) {
		vrele(nd.ni_vp);
		return NULL;
	}
	return nd.ni_vp;
}

/*
 * EBUSY when the directory at path holds a mount point: a mount was made at
 * a name in it or in a directory below it, by whatever name (through a layer
 * too) the directory is reached; else 0.  Mounts are kept by their names,
 * so such a directory is not renamed or removed while they stand.  The root
 * of a mount is no such directory (it is never renamed, and a layer
 * follows the directory it was mounted over).
 */
int
f_holds_mount(const char *path)
{
	struct vnode *vp = dir_at(path);
	struct mount *mp;
	char name[VFS_MNAMELEN];
	int error = 0;

	if (vp == NULL)
		return 0;
	struct vnode *dir = bottom_vnode(vp);
	TAILQ_FOREACH(mp, &mountlist, mnt_list) {
		if (mp->mnt_private == NULL)
			continue;
		k_strlcpy(name, mp->mnt_private, sizeof(name));
		/* each directory on the way to the name, innermost first */
		for (size_t n = strlen(name); error == 0; ) {
			while (n > 0 && name[n - 1] != '/')
				n--;
			if (n <= 1)
				break;
			name[--n] = '\0';
			if (f_mount_at(name) != NULL)
				break;	/* a mount's root: the rest is above it */
			struct vnode *up = dir_at(name);
			if (up != NULL) {
				if (bottom_vnode(up) == dir)
					error = EBUSY;
				vrele(up);
			}
		}
		if (error)
			break;
	}
	vrele(vp);
	return error;
}

/* 1 when mount a must go before mount b can: a's name lies below b's, or
 * a is a layer over a directory of b. */
static int
goes_before(struct mount *a, struct mount *b)
{
	const char *an = a->mnt_private, *bn = b->mnt_private;
	if (an != NULL && bn != NULL) {
		size_t n = strlen(bn);
		if (strncmp(an, bn, n) == 0 && an[n] == '/')
			return 1;
	}
	return k_layer_lower_mount(a) == b;
}

/*
 * 1 when the new mount mp (not yet in the list) could never be unmounted:
 * a chain of mounts that must go before it leads back to it (a layer
 * mounted at a name on the way to another layer's, over a directory of
 * that layer, say).  Every mount would then wait for another.
 */
static int
unmount_cycle(struct mount *mp)
{
	struct mount *m;
	int n = 1, k = 0;
	TAILQ_FOREACH(m, &mountlist, mnt_list)
		n++;
	struct mount **seen = kern_malloc((unsigned long)n * sizeof(*seen), M_TEMP, M_ZERO);
	int nseen = 0, cycle = 0;
	seen[nseen++] = mp;
	/* every mount that must go before one already seen, and so on */
	for (k = 0; k < nseen && !cycle; k++) {
		TAILQ_FOREACH(m, &mountlist, mnt_list) {
			if (!goes_before(m, seen[k]))
				continue;
			int i;
			for (i = 0; i < nseen && seen[i] != m; i++)
				continue;
			if (i == nseen)
				seen[nseen++] = m;
		}
		/* and does mp itself come back? */
		if (goes_before(mp, seen[k]) && k > 0)
			cycle = 1;
	}
	kern_free(seen, M_TEMP);
	return cycle;
}

/* 0 when the caller is the superuser, else EPERM. */
int
f_superuser(void)
{
	return kauth_authorize_generic(kauth_cred_get(), KAUTH_GENERIC_ISSUSER, NULL) ?
	    EPERM : 0;
}

/* 0 when the caller may change or remove mount mp: the superuser or the
 * user who made it; else EPERM. */
static int
mount_owner(struct mount *mp)
{
	if (f_superuser() == 0 ||
	    kauth_cred_geteuid(kauth_cred_get()) == mp->mnt_stat.f_owner)
		return 0;
	return EPERM;
}

/* ---- modules ------------------------------------------------------------------ */

int
vk_modload(const char *path)
{
	return vk_modload_name(path, NULL, 0);
}

int
vk_modload_name(const char *path, char *name, size_t namelen)
{
	struct kmodule *m;
	if (path == NULL)
		return EINVAL;
	/* a name without a directory would be searched for by the loader:
	 * a module is loaded only from the file named */
	const char *c = path;
	while (*c != '\0' && *c != '/')
		c++;
	if (*c == '\0')
		return EINVAL;
	int error = f_superuser();
	if (error == 0)
		error = k_module_load(path, &m);
	if (error == 0 && name != NULL && namelen > 0)
		k_strlcpy(name, k_module_name(m), namelen);
	return vk_host_errno(error);
}

int
vk_modtypes(const char *name, char *types, size_t len)
{
	struct kmodule *m = name != NULL ? k_module_byname(name) : NULL;
	if (m == NULL)
		return ENOENT;
	k_vfs_names_of(m, types, len);
	return 0;
}

int
vk_modcmd(const char *name, int cmd, void *arg)
{
	if (name == NULL)
		return EINVAL;
	if (f_superuser() != 0)
		return EPERM;
	struct kmodule *m = k_module_byname(name);
	if (m == NULL)
		return ENOENT;
	return vk_host_errno(k_module_command(m, cmd, arg));
}

int
vk_modunload(const char *name)
{
	if (name == NULL)
		return EINVAL;
	if (f_superuser() != 0)
		return EPERM;
	struct kmodule *m = k_module_byname(name);
	if (m == NULL)
		return ENOENT;
	int error = k_module_command(m, MODULE_CMD_FINI, NULL);
	if (error)
		return vk_host_errno(error);
	int bad = k_module_leftovers(m);
	k_module_forget(m);
	/* the kernel's own types are the module's to answer for only when
	 * no other module is left that could hold them */
	if (k_vfs_count_mounts() == 0 && k_modules_none()) {
		bad += k_malloc_check_all(true, NULL);
		bad += k_pool_check_all(NULL);
	}
	(void)bad;
	return f_done(0);
}

/* ---- mounts ------------------------------------------------------------------- */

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
	int error;
	size_t len = lenp ? *lenp : 0;
	char namebuf[VFS_MNAMELEN];
	if (type == NULL || mntpoint == NULL || (len > 0 && args == NULL))
		return EINVAL;
	mntpoint = mount_name(mntpoint, namebuf, sizeof(namebuf));
	if (mntpoint == NULL)
		return vkh_errno_to_host(ENAMETOOLONG);
	if (mntpoint[0] != '/' || mntpoint[1] == '\0' ||
	    strncmp(mntpoint, "/dev/", 5) == 0 || mntpoint[strlen(mntpoint) - 1] == '/')
		return EINVAL;
	if (len > 65536)
		return EINVAL;
	const char *upath;
	if ((error = user_string(mntpoint, &upath)) != 0)
		return error;
	void *kargs = len ? kern_malloc(len, M_TEMP, M_ZERO) : NULL;
	if (len)
		memcpy(kargs, args, len);
	struct mount *mp = f_mount_at(mntpoint);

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
			return f_done(error);
		}
		if ((error = mount_owner(mp)) != 0) {
			kern_free(kargs, M_TEMP);
			return error;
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
		return f_done(error);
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
	if ((error = k_mount_point_check(mntpoint)) != 0) {
		kern_free(kargs, M_TEMP);
		return f_done(error);
	}
	mp = k_mount_alloc(vfs);
	mp->mnt_private = k_strdup(mntpoint);
	mp->mnt_flag = flags & (MNT_RDONLY | MNT_SYNCHRONOUS | MNT_ASYNC | MNT_NOATIME |
	    MNT_NOEXEC | MNT_NOSUID | MNT_NODEV);
	mp->mnt_busy = 1;
	/* whoever makes the mount may unmount it; the module says who may make it */
	mp->mnt_stat.f_owner = kauth_cred_geteuid(kauth_cred_get());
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
		return f_done(error);
	}
	if (unmount_cycle(mp)) {
		(void)VFS_UNMOUNT(mp, MNT_FORCE);
		k_mount_free(mp);
		return EBUSY;
	}
	mp->mnt_busy = 0;
	mutex_enter(&mountlist_lock);
	TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
	mutex_exit(&mountlist_lock);
	if (mp->mnt_op->vfs_start)
		(void)VFS_START(mp, 0);
	return f_done(0);
}

int
vk_unmount(const char *mntpoint, int flags)
{
	struct mount *mp = f_mount_at(mntpoint);
	if (mp == NULL)
		return EINVAL;
	int error = mount_owner(mp);
	if (error)
		return error;
	/* a mount made at a name below this one stays reachable only by it */
	const char *outer = mp->mnt_private;
	size_t n = strlen(outer);
	struct mount *inner;
	TAILQ_FOREACH(inner, &mountlist, mnt_list) {
		const char *in = inner->mnt_private;
		if (inner != mp && in != NULL && strncmp(in, outer, n) == 0 && in[n] == '/')
			return EBUSY;
	}
	mp->mnt_iflag |= IMNT_UNMOUNT;
	if (!(mp->mnt_flag & MNT_RDONLY) && !(flags & MNT_FORCE))
		error = VFS_SYNC(mp, MNT_WAIT, kauth_cred_get());
	if (error == 0 || (flags & MNT_FORCE))
		error = VFS_UNMOUNT(mp, flags & MNT_FORCE);
	if (error) {
		mp->mnt_iflag &= ~IMNT_UNMOUNT;
		return f_done(error);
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
		if (k_cred_live() != 0) {
			k_violation("%ld credentials still allocated", k_cred_live());
			bad++;
		}
	}
	return f_done(0);
}

int
vk_mountroot(const char *type, const char *dev, const char *mntpoint)
{
	if (type == NULL || mntpoint == NULL)
		return EINVAL;
	if (f_superuser() != 0)
		return EPERM;
	struct vfsops *vfs = vfs_getopsbyname(type);
	if (vfs == NULL)
		return ENODEV;
	if (vfs->vfs_mountroot == NULL)
		return vkh_errno_to_host(EOPNOTSUPP);
	char namebuf[VFS_MNAMELEN];
	if ((mntpoint = mount_name(mntpoint, namebuf, sizeof(namebuf))) == NULL)
		return vkh_errno_to_host(ENAMETOOLONG);
	if (mntpoint[0] != '/' || mntpoint[1] == '\0')
		return EINVAL;
	if (f_mount_at(mntpoint) != NULL)
		return EBUSY;
	struct mount *mp;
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
			return f_done(error);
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
	return f_done(error);
}

int
vk_sync(void)
{
	struct mount *mp;
	int error = 0;
	TAILQ_FOREACH(mp, &mountlist, mnt_list) {
		if (mp->mnt_flag & MNT_RDONLY)
			continue;
		int e = VFS_SYNC(mp, MNT_WAIT, kauth_cred_get());
		if (e && !error)
			error = e;
	}
	return f_done(error);
}

int
vk_unwritten_count(const char *mntpoint, long *files)
{
	struct mount *mp = f_mount_at(mntpoint);
	if (mp == NULL || files == NULL)
		return EINVAL;
	long n = 0;
	struct vnode *vp;
	TAILQ_FOREACH(vp, &mp->mnt_vnodelist, v_mntvnodes)
		if (!(vp->v_iflag & (VI_MARKER | VI_CLEAN)) && k_vnode_unwritten(vp))
			n++;
	*files = n;
	return f_done(0);
}

int
vk_statvfs(const char *path, struct vk_statvfs *out)
{
	if (path == NULL || out == NULL)
		return EINVAL;
	struct vnode *vp;
	int error = f_lookup_locked(path, &vp);
	if (error)
		return f_done(error);
	struct mount *mp = vp->v_mount;
	vput(vp);
	if (mp == NULL)
		return f_done(ENXIO);
	struct statvfs sb;
	memset(&sb, 0, sizeof(sb));
	error = VFS_STATVFS(mp, &sb);
	if (error)
		return f_done(error);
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
	return f_done(0);
}

/* ---- the in-memory file system and layers, for tests ------------------------- */

int
vk_mount_memfs(const char *mntpoint, int flags)
{
	const char *name;
	int error = k_memfs_attach(&name);
	if (error)
		return error;
	size_t len = 0;
	return vk_mount(name, mntpoint, flags, NULL, &len);
}

long vk_memfs_nodes(void) { return k_memfs_nodes(); }
void vk_memfs_size(uint64_t bytes, long files) { k_memfs_size(bytes, files); }

int
vk_mount_layer(const char *type, const char *mntpoint, const char *target, int flags,
    void *args, size_t len)
{
	uint32_t a;
	int error;
	if (args == NULL || len < 4 || target == NULL)
		return EINVAL;
	if ((error = k_user_put(target, strlen(target) + 1, &a)) != 0)
		return error;
	/* the target's address leads the record, in the machine's byte order */
	memcpy(args, &a, sizeof(a));
	size_t l = len;
	return vk_mount(type, mntpoint, flags, args, &l);
}

int
vk_layer_debug(const char *mntpoint, int on)
{
	if (f_superuser() != 0)
		return EPERM;
	return k_layer_set_debug(f_mount_at(mntpoint), on);
}

void vk_layer_fail(unsigned long n) { k_layer_fail(n); }
long vk_layer_nodes(void) { return k_layer_nodes(); }
