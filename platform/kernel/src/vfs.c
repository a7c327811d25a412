/*
 * File-system types and mounts: attach and detach of operation tables,
 * mount records and the mount list, and statistics helpers.
 */
#include "kern.h"

/* The list of mounts that vfs_getvfs and k_vfs_count_mounts walk; k_vfs_init must run before
   mountlist_lock is used. */
struct mntlist mountlist = TAILQ_HEAD_INITIALIZER(mountlist);
kmutex_t mountlist_lock;

void
k_vfs_init(void)
{
	mutex_init(&mountlist_lock, MUTEX_DEFAULT, IPL_NONE);
}

/* One record per attached file-system type, linked newest first, with the module that was current
   when the type was attached. */
struct vfs_entry {
	struct vfsops	*ops;
	struct kmodule	*owner;
	struct vfs_entry *next;
};
static struct vfs_entry *vfs_list;

struct vfsops *
vfs_getopsbyname(const char *name)
{
	/* Lookup by vfs_name, returning the first match; attach keeps names unique. */
	for (struct vfs_entry *e = vfs_list; e; e = e->next)
		if (strcmp(e->ops->vfs_name, name) == 0)
			return e->ops;
	return NULL;
}

int
vfs_attach(struct vfsops *vfs)
{
	/* A duplicate name is refused before any vector is built or any record is made. */
	if (vfs_getopsbyname(vfs->vfs_name) != NULL)
		return EEXIST;
	if (vfs->vfs_opv_descs != NULL)
		for (int i = 0; vfs->vfs_opv_descs[i] != NULL; i++)
			k_build_vector(vfs->vfs_opv_descs[i]);
	struct vfs_entry *e = k_zalloc(sizeof(*e));
	e->ops = vfs;
	/* The owner is what k_vfs_names_of and k_vfs_check_owner match on. */
	e->owner = k_current_module;
	e->next = vfs_list;
	vfs_list = e;
	/* vfs_refcount counts mounts, raised by k_mount_alloc and lowered by k_mount_free. Detach
	   refuses while it is above zero. */
	vfs->vfs_refcount = 0;
	if (vfs->vfs_init)
		vfs->vfs_init();
	return 0;
}

int
vfs_detach(struct vfsops *vfs)
{
	struct vfs_entry **pp;
	/* The walk goes through a pointer to the link, so the head and a middle entry are unlinked the
	   same way. */
	for (pp = &vfs_list; *pp; pp = &(*pp)->next)
		if ((*pp)->ops == vfs)
			break;
	if (*pp == NULL)
		return ESRCH;
	if (vfs->vfs_refcount > 0)
		return EBUSY;
	struct vfs_entry *e = *pp;
	*pp = e->next;
	k_release(e);
	/* vfs_done runs and the operation vectors are freed only after the type is off the list. */
	if (vfs->vfs_done)
		vfs->vfs_done();
	if (vfs->vfs_opv_descs != NULL)
		for (int i = 0; vfs->vfs_opv_descs[i] != NULL; i++)
			k_free_vector(vfs->vfs_opv_descs[i]);
	return 0;
}

/* The vnode limit changed: every file system resizes its tables. */
void
k_vfs_reinit_all(void)
{
	for (struct vfs_entry *e = vfs_list; e; e = e->next)
		if (e->ops->vfs_reinit)
			e->ops->vfs_reinit();
}

/* The names of the types module m attached, apart by ", ", into buf. */
void
k_vfs_names_of(struct kmodule *m, char *buf, size_t len)
{
	/* With types "a" and "bc" attached by m, buf becomes "bc, a", newest first. A separator is
	   added only after something has been written. */
	if (len == 0)
		return;
	size_t at = 0;
	buf[0] = '\0';
	for (struct vfs_entry *e = vfs_list; e; e = e->next)
		if (e->owner == m) {
			if (at > 0 && at < len)
				at += k_strlcpy(buf + at, ", ", len - at);
			if (at < len)
				at += k_strlcpy(buf + at, e->ops->vfs_name, len - at);
		}
}

int
k_vfs_check_owner(struct kmodule *m)
{
	int bad = 0;
	/* Every entry m still owns is reported, unlinked and counted. pp stays put after a removal
	   because *pp is now the following entry. */
	for (struct vfs_entry **pp = &vfs_list; *pp;) {
		if ((*pp)->owner == m) {
			k_violation("file system \"%s\" still attached after unload",
			    (*pp)->ops->vfs_name);
			struct vfs_entry *e = *pp;
			*pp = e->next;
			k_release(e);
			bad++;
		} else
			pp = &(*pp)->next;
	}
	return bad;
}

int
k_vfs_count_mounts(void)
{
	int n = 0;
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		n++;
	return n;
}

/* ---- mount records ---------------------------------------------------------- */

struct mount *
k_mount_alloc(struct vfsops *vfs)
{
	struct mount *mp = k_zalloc(sizeof(*mp));
	mp->mnt_magic = KMAGIC_MOUNT;
	TAILQ_INIT(&mp->mnt_vnodelist);
	mp->mnt_op = vfs;
	/* A new mount holds one reference, which vfs_destroy drops, and it counts as one use of its
	   type. */
	mp->mnt_refcnt = 1;
	mutex_init(&mp->mnt_renamelock, MUTEX_DEFAULT, IPL_NONE);
	k_strlcpy(mp->mnt_stat.f_fstypename, vfs->vfs_name, sizeof(mp->mnt_stat.f_fstypename));
	vfs->vfs_refcount++;
	return mp;
}

void
k_mount_free(struct mount *mp)
{
	mp->mnt_op->vfs_refcount--;
	mp->mnt_magic = 0;
	k_release(mp->mnt_private);
	k_release(mp);
}

int
vfs_rootmountalloc(const char *fstypename, const char *devname, struct mount **mpp)
{
	struct vfsops *vfs = vfs_getopsbyname(fstypename);
	if (vfs == NULL)
		return ENODEV;
	struct mount *mp = k_mount_alloc(vfs);
	/* The root mount is read-only and busy, mounted on "/" from devname. It is not put on
	   mountlist here. */
	mp->mnt_flag = MNT_RDONLY;
	mp->mnt_busy = 1;
	k_strlcpy(mp->mnt_stat.f_mntonname, "/", sizeof(mp->mnt_stat.f_mntonname));
	k_strlcpy(mp->mnt_stat.f_mntfromname, devname, sizeof(mp->mnt_stat.f_mntfromname));
	*mpp = mp;
	return 0;
}

void
vfs_destroy(struct mount *mp)
{
	/* The record is freed only when the last reference goes. */
	if (--mp->mnt_refcnt > 0)
		return;
	k_mount_free(mp);
}

void
vfs_unbusy(struct mount *mp, bool keepref, struct mount **nextp)
{
	/* The next mount is read before unbusying, so a caller can go on walking mountlist. */
	if (nextp)
		*nextp = TAILQ_NEXT(mp, mnt_list);
	if (mp->mnt_busy > 0)
		mp->mnt_busy--;
	/* This never drops the last reference; only vfs_destroy does that. */
	if (!keepref && mp->mnt_refcnt > 1)
		mp->mnt_refcnt--;
}

void
vfs_getnewfsid(struct mount *mp)
{
	static uint32_t next = 1;
	fsid_t fsid;
	/* The second word is the type-name hash, and the first is makedev(0xfe, next), with next
	   wrapping at 16 bits. The loop runs until no mounted file system on mountlist has the same
	   pair. */
	fsid.__fsid_val[1] = (int32_t)makefstype(mp->mnt_op->vfs_name);
	do {
		fsid.__fsid_val[0] = (int32_t)makedev(0xfe, next);
		next = (next + 1) & 0xffff;
	} while (vfs_getvfs(&fsid) != NULL);
	mp->mnt_stat.f_fsidx = fsid;
	mp->mnt_stat.f_fsid = (unsigned long)(uint32_t)fsid.__fsid_val[0];
}

struct mount *
vfs_getvfs(fsid_t *fsid)
{
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		if (mp->mnt_stat.f_fsidx.__fsid_val[0] == fsid->__fsid_val[0] &&
		    mp->mnt_stat.f_fsidx.__fsid_val[1] == fsid->__fsid_val[1])
			return mp;
	return NULL;
}

long
makefstype(const char *type)
{
	long rv = 0;
	/* The hash shifts left by 2 and XORs each character: "ab" gives 97, then (97<<2)^98 = 486. */
	for (; *type; type++) {
		rv <<= 2;
		rv ^= *type;
	}
	return rv;
}

int
set_statvfs_info(const char *onp, int ukon, const char *fromp, int ukfrom,
    const char *vfsname, struct mount *mp, struct lwp *l)
{
	(void)l;
	int error;
	size_t size;
	struct statvfs *sfs = &mp->mnt_stat;
	k_strlcpy(sfs->f_fstypename, vfsname, sizeof(sfs->f_fstypename));
	if (onp != NULL) {
		/* The limit is the buffer size minus one, so size is at most that and the NUL written at
		   size stays inside f_mntonname. */
		if (ukon == UIO_SYSSPACE)
			error = copystr(onp, sfs->f_mntonname, sizeof(sfs->f_mntonname) - 1, &size);
		else
			error = copyinstr(onp, sfs->f_mntonname, sizeof(sfs->f_mntonname) - 1, &size);
		if (error)
			return error;
		sfs->f_mntonname[size] = '\0';
	}
	if (fromp != NULL) {
		if (ukfrom == UIO_SYSSPACE)
			error = copystr(fromp, sfs->f_mntfromname, sizeof(sfs->f_mntfromname) - 1, &size);
		else
			error = copyinstr(fromp, sfs->f_mntfromname, sizeof(sfs->f_mntfromname) - 1, &size);
		if (error)
			return error;
		sfs->f_mntfromname[size] = '\0';
	}
	return 0;
}

void
copy_statvfs_info(struct statvfs *sbp, const struct mount *mp)
{
	const struct statvfs *mbp = &mp->mnt_stat;
	/* Copying a mount's statistics onto itself is skipped. */
	if (sbp == mbp)
		return;
	/* Only these mount flags are passed on into f_flag; the others are dropped. */
	sbp->f_flag = (unsigned long)mp->mnt_flag & (MNT_RDONLY | MNT_SYNCHRONOUS |
	    MNT_NOEXEC | MNT_NOSUID | MNT_NODEV | MNT_ASYNC | MNT_LOCAL | MNT_NOATIME);
	sbp->f_fsidx = mbp->f_fsidx;
	sbp->f_fsid = mbp->f_fsid;
	sbp->f_owner = mbp->f_owner;
	sbp->f_namemax = mbp->f_namemax;
	memcpy(sbp->f_fstypename, mbp->f_fstypename, sizeof(sbp->f_fstypename));
	memcpy(sbp->f_mntonname, mbp->f_mntonname, sizeof(sbp->f_mntonname));
	memcpy(sbp->f_mntfromname, mbp->f_mntfromname, sizeof(sbp->f_mntfromname));
}

int
vfs_stdextattrctl(struct mount *mp, int cmd, struct vnode *vp, int attrnamespace,
    const char *attrname)
{
	(void)mp; (void)cmd; (void)attrnamespace; (void)attrname;
	/* A vnode passed in is unlocked before EOPNOTSUPP is reported. */
	if (vp != NULL)
		VOP_UNLOCK(vp, 0);
	return EOPNOTSUPP;
}
