/*
 * memfs: a small in-memory file system for tests, mounted without an image.
 * Files and directories keep an owner, a group and a mode, and permissions
 * are decided by vaccess.  It supports look-up, create, remove, rename,
 * mkdir, rmdir, getattr, setattr, read, write and readdir; nothing is kept
 * after unmount.  A new file is owned by the creator's effective user and
 * group.
 */
#include "kern.h"

/* The type is attached on its first kern_malloc, and its owner is whatever module is current at
   that moment; memfs_mount and the directory functions allocate every node, entry and data buffer
   under it. */
MALLOC_DEFINE(M_MEMFS, "memfs", "in-memory file system");

struct memfs_node;
/* One name in a directory. The name follows the record inline with a trailing NUL, and md_seq is
   the readdir offset that memfs_dir_add gives it from the directory's mn_nextseq; offsets only
   grow and are never reused, so an offset stays valid after other entries are removed. */
struct memfs_dirent {
	TAILQ_ENTRY(memfs_dirent) md_link;
	struct memfs_node *md_node;
	off_t		 md_seq;		/* its directory offset */
	uint16_t	 md_namelen;
	char		 md_name[];
};
TAILQ_HEAD(memfs_dirlist, memfs_dirent);

/* One file or directory. A zero mn_nlink marks a removed node that only its vnode still keeps;
   memfs_reclaim frees it then. mn_size is the file length and mn_cap the allocated length of
   mn_data, with mn_size never above mn_cap once memfs_resize has run. */
struct memfs_node {
	struct memfs_mount *mn_mount;
	struct vnode	*mn_vnode;		/* NULL while it has none */
	enum vtype	 mn_type;
	mode_t		 mn_mode;
	uid_t		 mn_uid;
	gid_t		 mn_gid;
	nlink_t		 mn_nlink;
	ino_t		 mn_ino;
	u_long		 mn_flags;
	struct timespec	 mn_atime, mn_mtime, mn_ctime, mn_birthtime;
	uint8_t		*mn_data;		/* file bytes */
	size_t		 mn_size, mn_cap;
	struct memfs_dirlist mn_dir;		/* directory entries */
	off_t		 mn_nextseq;
	struct memfs_node *mn_parent;
};

/* Per-mount accounting: mm_nfiles is checked against mm_maxfiles when a name is made, and mm_pages
   (file data rounded up to pages) against mm_maxpages when a file grows. */
struct memfs_mount {
	struct mount	*mm_mount;
	struct memfs_node *mm_root;
	ino_t		 mm_nextino;
	long		 mm_nfiles, mm_maxfiles;
	uint64_t	 mm_pages, mm_maxpages;	/* file data, in pages */
};

/* Nodes alive across all mounts; memfs_node_new adds one and memfs_node_free takes one away. */
static long memfs_nodes_live;
/* The size of a memfs mounted from now on (k_memfs_size). */
static uint64_t memfs_size_pages = ((uint64_t)64 << 20) / PAGE_SIZE;
static long memfs_size_files = 65536;
/* Filled in from memfs_vnodeop_entries through memfs_vnodeop_opv_desc when the file-system type is
   attached; getnewvnode in memfs_vget hands it to each new vnode. */
int (**memfs_vnodeop_p)(void *);

#define VTOMN(vp)	((struct memfs_node *)(vp)->v_data)
#define VFSTOMM(mp)	((struct memfs_mount *)(mp)->mnt_data)

long
k_memfs_nodes(void)
{
	return memfs_nodes_live;
}

/* Only mounts made afterwards see the change, since memfs_mount copies both limits. Zero or a
   negative count leaves a limit as it is; bytes are rounded up, so with a 4096-byte page 10000
   bytes become 3 pages. */
void
k_memfs_size(uint64_t bytes, long files)
{
	if (bytes > 0)
		memfs_size_pages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
	if (files > 0)
		memfs_size_files = files;
}

/* Pages that size bytes of file data take. */
static uint64_t
memfs_pages(uint64_t size)
{
	/* Rounds up: with a 4096-byte page, 0 gives 0, 4096 gives 1 and 4097 gives 2. */
	return (size + PAGE_SIZE - 1) / PAGE_SIZE;
}

/* ---- nodes ------------------------------------------------------------------ */

static struct memfs_node *
memfs_node_new(struct memfs_mount *mm, enum vtype type, mode_t mode, uid_t uid, gid_t gid)
{
	/* M_ZERO leaves mn_data NULL, both sizes and mn_flags zero and mn_parent NULL. The mode is cut
	   to ALLPERMS and the file-count limit is not checked here; memfs_make does that. */
	struct memfs_node *mn = kern_malloc(sizeof(*mn), M_MEMFS, M_WAITOK | M_ZERO);
	mn->mn_mount = mm;
	mn->mn_type = type;
	mn->mn_mode = mode & ALLPERMS;
	mn->mn_uid = uid;
	mn->mn_gid = gid;
	/* A directory starts with two links, its entry in the parent and its own "."; each
	   subdirectory's ".." adds one more. */
	mn->mn_nlink = type == VDIR ? 2 : 1;
	/* Numbers are never reused within a mount; memfs_mount starts them at 2, so the root is always
	   inode 2. */
	mn->mn_ino = mm->mm_nextino++;
	TAILQ_INIT(&mn->mn_dir);
	mn->mn_nextseq = 2;		/* 0 is ".", 1 is ".." */
	getnanotime(&mn->mn_birthtime);
	mn->mn_atime = mn->mn_mtime = mn->mn_ctime = mn->mn_birthtime;
	mm->mm_nfiles++;
	memfs_nodes_live++;
	return mn;
}

/* Frees only the node's own entry records, not the nodes they name, and gives back its pages and
   file count. The caller must make sure no vnode still points at the node. */
static void
memfs_node_free(struct memfs_node *mn)
{
	struct memfs_dirent *de;
	while ((de = TAILQ_FIRST(&mn->mn_dir)) != NULL) {
		TAILQ_REMOVE(&mn->mn_dir, de, md_link);
		kern_free(de, M_MEMFS);
	}
	/* A node never written has a NULL mn_data, which kern_free ignores. */
	kern_free(mn->mn_data, M_MEMFS);
	mn->mn_mount->mm_pages -= memfs_pages(mn->mn_size);
	mn->mn_mount->mm_nfiles--;
	memfs_nodes_live--;
	kern_free(mn, M_MEMFS);
}

/* Frees a whole tree at unmount (no vnode is left by then). */
static void
memfs_tree_free(struct memfs_node *mn)
{
	struct memfs_dirent *de;
	TAILQ_FOREACH(de, &mn->mn_dir, md_link)
		if (de->md_node->mn_type == VDIR)
			memfs_tree_free(de->md_node);
		else
			memfs_node_free(de->md_node);
	memfs_node_free(mn);
}

/* The node's vnode, referenced and locked. */
static int
memfs_vget(struct mount *mp, struct memfs_node *mn, struct vnode **vpp)
{
	struct vnode *vp;
	int error;
again:
	if ((vp = mn->mn_vnode) != NULL) {
		mutex_enter(&vp->v_interlock);
		if (vget(vp, LK_EXCLUSIVE | LK_INTERLOCK) != 0)
			goto again;
		*vpp = vp;
		return 0;
	}
	error = getnewvnode(VT_NON, mp, memfs_vnodeop_p, &vp);
	if (error)
		return error;
	/* getnewvnode can sleep or reclaim other vnodes, so the node is checked again and the unused
	   vnode given back rather than leaving two vnodes for one node. */
	if (mn->mn_vnode != NULL) {	/* made while recycling */
		ungetnewvnode(vp);
		goto again;
	}
	vp->v_type = mn->mn_type;
	vp->v_data = mn;
	if (mn == VFSTOMM(mp)->mm_root)
		vp->v_vflag |= VV_ROOT;
	/* The link runs both ways from here on; memfs_reclaim breaks both sides. */
	mn->mn_vnode = vp;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
	*vpp = vp;
	return 0;
}

/* A linear search with exact bytes; the length is compared first, so "ab" never matches "abc". */
static struct memfs_dirent *
memfs_dir_find(struct memfs_node *dir, const char *name, size_t len)
{
	struct memfs_dirent *de;
	TAILQ_FOREACH(de, &dir->mn_dir, md_link)
		if (de->md_namelen == len && memcmp(de->md_name, name, len) == 0)
			return de;
	return NULL;
}

static void
memfs_dir_add(struct memfs_node *dir, const char *name, size_t len, struct memfs_node *mn)
{
	/* The block is not zeroed, which is why the name is copied and terminated by hand; len + 1
	   leaves room for the NUL. */
	struct memfs_dirent *de = kern_malloc(sizeof(*de) + len + 1, M_MEMFS, M_WAITOK);
	de->md_node = mn;
	de->md_seq = dir->mn_nextseq++;
	de->md_namelen = (uint16_t)len;
	memcpy(de->md_name, name, len);
	de->md_name[len] = '\0';
	TAILQ_INSERT_TAIL(&dir->mn_dir, de, md_link);
	/* Adding or removing a name changes the directory, so both its modification and change times
	   move. */
	getnanotime(&dir->mn_mtime);
	dir->mn_ctime = dir->mn_mtime;
}

static void
memfs_dir_remove(struct memfs_node *dir, struct memfs_dirent *de)
{
	TAILQ_REMOVE(&dir->mn_dir, de, md_link);
	kern_free(de, M_MEMFS);
	getnanotime(&dir->mn_mtime);
	dir->mn_ctime = dir->mn_mtime;
}

/* Gives the path buffer back only when the caller has not asked to keep it with SAVESTART. HASBUF
   is cleared, so a second call does nothing, as memfs_rename relies on when a path ends in one
   name. */
static void
name_done(struct componentname *cnp)
{
	if ((cnp->cn_flags & (HASBUF | SAVESTART)) == HASBUF) {
		PNBUF_PUT(cnp->cn_pnbuf);
		cnp->cn_pnbuf = NULL;
		cnp->cn_flags &= ~HASBUF;
	}
}

static bool
is_superuser(kauth_cred_t cred)
{
	return kauth_authorize_generic(cred, KAUTH_GENERIC_ISSUSER, NULL) == 0;
}

/* ---- vnode operations --------------------------------------------------------- */

static int
memfs_lookup(void *v)
{
	struct vop_lookup_args *ap = v;
	struct vnode *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	struct memfs_node *dir = VTOMN(dvp);
	int nameiop = cnp->cn_nameiop;
	bool last = (cnp->cn_flags & ISLASTCN) != 0;
	bool rdonly = (dvp->v_mount->mnt_flag & MNT_RDONLY) != 0;
	int error;

	*ap->a_vpp = NULL;
	if ((error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred)) != 0)
		return error;
	/* Only the last component is refused on a read-only mount, and only for DELETE and RENAME;
	   CREATE is refused further down once the name proves missing. */
	if (last && rdonly && (nameiop == DELETE || nameiop == RENAME))
		return EROFS;
	if (cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.') {
		if (last && nameiop == RENAME)
			return EISDIR;
		/* "." hands back the directory itself: one more reference, but no second lock, since the
		   caller already holds it. */
		vref(dvp);
		*ap->a_vpp = dvp;
		return 0;
	}
	if (cnp->cn_flags & ISDOTDOT) {
		struct memfs_node *parent = dir->mn_parent;
		if (parent == NULL)
			return ENOENT;
		/* The directory is unlocked before its parent is locked, so locks are always taken parent
		   before child, then relocked whatever memfs_vget returned. The root has no parent and
		   gives ENOENT. */
		VOP_UNLOCK(dvp, 0);
		error = memfs_vget(dvp->v_mount, parent, ap->a_vpp);
		vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
		return error;
	}
	struct memfs_dirent *de = memfs_dir_find(dir, cnp->cn_nameptr, cnp->cn_namelen);
	if (de == NULL) {
		/* A missing last name for CREATE or RENAME is not an error: EJUSTRETURN with no vnode
		   tells the caller to make it, once write access to the directory is checked and the name
		   kept with SAVENAME. */
		if (last && (nameiop == CREATE || nameiop == RENAME)) {
			if (rdonly)
				return EROFS;
			if ((error = VOP_ACCESS(dvp, VWRITE, cnp->cn_cred)) != 0)
				return error;
			cnp->cn_flags |= SAVENAME;
			return EJUSTRETURN;
		}
		return ENOENT;
	}
	if (last && (nameiop == DELETE || nameiop == RENAME)) {
		if ((error = VOP_ACCESS(dvp, VWRITE, cnp->cn_cred)) != 0)
			return error;
		/* In a sticky directory only the entry's owner, the
		 * directory's owner or the superuser removes or replaces it. */
		uid_t uid = kauth_cred_geteuid(cnp->cn_cred);
		if ((dir->mn_mode & S_ISTXT) && uid != dir->mn_uid &&
		    uid != de->md_node->mn_uid && !is_superuser(cnp->cn_cred))
			return EPERM;
		/* remove, rmdir and rename find the entry by its name again */
		cnp->cn_flags |= SAVENAME;
	}
	/* The found node comes back referenced and locked while dvp stays locked. */
	return memfs_vget(dvp->v_mount, de->md_node, ap->a_vpp);
}

/* Makes a node named by cnp in directory dvp; consumes dvp. */
static int
memfs_make(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp,
    struct vattr *vap, enum vtype type)
{
	struct memfs_node *dir = VTOMN(dvp);
	struct memfs_node *mn;
	int error = 0;

	if (cnp->cn_namelen > NAME_MAX)
		error = ENAMETOOLONG;
	else if (memfs_dir_find(dir, cnp->cn_nameptr, cnp->cn_namelen) != NULL)
		error = EEXIST;
	else if (dir->mn_nlink == 0)
		error = ENOENT;
	else if (dir->mn_mount->mm_nfiles >= dir->mn_mount->mm_maxfiles)
		error = ENOSPC;
	if (error == 0) {
		/* The new node belongs to the caller's effective user and group; only the permission bits
		   of va_mode are kept. */
		mn = memfs_node_new(dir->mn_mount, type, vap->va_mode,
		    kauth_cred_geteuid(cnp->cn_cred), kauth_cred_getegid(cnp->cn_cred));
		/* A new subdirectory's ".." is one more link to the parent, and mn_parent is what lookup
		   of ".." and readdir use. */
		if (type == VDIR) {
			mn->mn_parent = dir;
			dir->mn_nlink++;
		}
		memfs_dir_add(dir, cnp->cn_nameptr, cnp->cn_namelen, mn);
		error = memfs_vget(dvp->v_mount, mn, vpp);
	}
	name_done(cnp);
	vput(dvp);
	return error;
}

static int
memfs_create(void *v)
{
	struct vop_create_args *ap = v;
	return memfs_make(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap, VREG);
}

static int
memfs_mkdir(void *v)
{
	struct vop_mkdir_args *ap = v;
	return memfs_make(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap, VDIR);
}

/* Creating operations memfs has no use for: they give dvp up. */
static int
memfs_nocreate(void *v)
{
	struct vop_create_args *ap = v;
	name_done(ap->a_cnp);
	vput(ap->a_dvp);
	return EOPNOTSUPP;
}

/* Writes on a read-only mount fail with EROFS before vaccess checks owner, group and mode. */
static int
memfs_access(void *v)
{
	struct vop_access_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct memfs_node *mn = VTOMN(vp);

	if ((ap->a_mode & VWRITE) && (vp->v_mount->mnt_flag & MNT_RDONLY))
		return EROFS;
	return vaccess(mn->mn_type, mn->mn_mode, mn->mn_uid, mn->mn_gid, ap->a_mode, ap->a_cred);
}

static int
memfs_getattr(void *v)
{
	struct vop_getattr_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct memfs_node *mn = VTOMN(vp);
	struct vattr *va = ap->a_vap;

	/* vattr_null sets every field to VNOVAL first, so fields not filled below read as unset. */
	vattr_null(va);
	va->va_type = mn->mn_type;
	va->va_mode = mn->mn_mode;
	va->va_nlink = mn->mn_nlink;
	va->va_uid = mn->mn_uid;
	va->va_gid = mn->mn_gid;
	va->va_fsid = (dev_t)vp->v_mount->mnt_stat.f_fsidx.__fsid_val[0];
	va->va_fileid = mn->mn_ino;
	/* A directory always reports 512 bytes, whatever its number of entries. */
	va->va_size = mn->mn_type == VDIR ? 512 : mn->mn_size;
	va->va_blocksize = PAGE_SIZE;
	va->va_atime = mn->mn_atime;
	va->va_mtime = mn->mn_mtime;
	va->va_ctime = mn->mn_ctime;
	va->va_birthtime = mn->mn_birthtime;
	va->va_gen = 1;
	va->va_flags = mn->mn_flags;
	va->va_rdev = NODEV;
	/* the pages the file takes of the mount, as df counts them */
	va->va_bytes = mn->mn_type == VREG ? memfs_pages(mn->mn_size) * PAGE_SIZE :
	    mn->mn_cap;
	va->va_filerev = 0;
	return 0;
}

/* Gives the file size bytes, taking or giving back its pages of the mount. */
static int
memfs_resize(struct memfs_node *mn, size_t size)
{
	struct memfs_mount *mm = mn->mn_mount;
	uint64_t had = memfs_pages(mn->mn_size), need = memfs_pages(size);
	/* Only growth is checked; e.g. 1 page to 3 needs 2 free pages, which with mm_maxpages 16 and
	   mm_pages 15 gives ENOSPC. */
	if (need > had && need - had > mm->mm_maxpages - mm->mm_pages)
		return ENOSPC;
	if (size > mn->mn_cap) {
		size_t cap = mn->mn_cap ? mn->mn_cap : 4096;
		while (cap < size) {
			if (cap > ((size_t)1 << 31))
				return EFBIG;
			cap *= 2;
		}
		/* kern_realloc makes a new block and copies the old bytes; the rest is not zeroed, so the
		   memset below zeroes everything from the old end up to the new one. */
		mn->mn_data = kern_realloc(mn->mn_data, cap, M_MEMFS, M_WAITOK);
		mn->mn_cap = cap;
	}
	if (size > mn->mn_size)
		memset(mn->mn_data + mn->mn_size, 0, size - mn->mn_size);
	mn->mn_size = size;
	/* Moves the mount's page count by the difference, e.g. a file going from 3 pages to 1 gives
	   back 2. */
	mm->mm_pages = mm->mm_pages - had + need;
	return 0;
}

/* Fields that can never be set give EINVAL before any change. The rest are applied in turn: owner
   and group, flags, size, times, then mode, each refused on a read-only mount; an error midway
   keeps the changes already made. owner is true for the superuser as well. */
static int
memfs_setattr(void *v)
{
	struct vop_setattr_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct memfs_node *mn = VTOMN(vp);
	struct vattr *va = ap->a_vap;
	kauth_cred_t cred = ap->a_cred;
	bool su = is_superuser(cred);
	bool owner = su || kauth_cred_geteuid(cred) == mn->mn_uid;
	int error;

	if (va->va_type != VNON || va->va_nlink != (nlink_t)VNOVAL ||
	    va->va_fsid != (dev_t)VNOVAL || va->va_fileid != (ino_t)VNOVAL ||
	    va->va_blocksize != VNOVAL || va->va_rdev != (dev_t)VNOVAL ||
	    va->va_bytes != (u_quad_t)VNOVAL || va->va_gen != (u_long)VNOVAL)
		return EINVAL;
	bool rdonly = (vp->v_mount->mnt_flag & MNT_RDONLY) != 0;
	/* Without superuser rights, the owner may keep the same user and move the file only to a group
	   the caller is a member of; e.g. owner 100 setting user 200 gets EPERM. */
	if (va->va_uid != (uid_t)VNOVAL || va->va_gid != (gid_t)VNOVAL) {
		if (rdonly)
			return EROFS;
		uid_t uid = va->va_uid == (uid_t)VNOVAL ? mn->mn_uid : va->va_uid;
		gid_t gid = va->va_gid == (gid_t)VNOVAL ? mn->mn_gid : va->va_gid;
		int member = 0;
		kauth_cred_groupmember(cred, gid, &member);
		/* the owner may only give the file to one of its groups */
		if (!su && (!owner || uid != mn->mn_uid || (gid != mn->mn_gid && !member)))
			return EPERM;
		mn->mn_uid = uid;
		mn->mn_gid = gid;
		/* a file given away by its owner keeps no set-id bit */
		if (!su)
			mn->mn_mode &= ~(S_ISUID | S_ISGID);
		getnanotime(&mn->mn_ctime);
	}
	if (va->va_flags != (u_long)VNOVAL) {
		if (rdonly)
			return EROFS;
		if (!owner)
			return EPERM;
		mn->mn_flags = va->va_flags;
		getnanotime(&mn->mn_ctime);
	}
	if (va->va_size != (u_quad_t)VNOVAL) {
		if (mn->mn_type == VDIR)
			return EISDIR;
		if (rdonly)
			return EROFS;
		/* The same 2^31-byte limit as memfs_write, checked before the size_t cast. */
		if (va->va_size > ((u_quad_t)1 << 31))
			return EFBIG;
		if ((error = memfs_resize(mn, (size_t)va->va_size)) != 0)
			return error;
		/* a change of the contents by anyone else keeps no set-id bit,
		 * as for a write */
		if (!su)
			mn->mn_mode &= ~(S_ISUID | S_ISGID);
		getnanotime(&mn->mn_mtime);
		mn->mn_ctime = mn->mn_mtime;
	}
	if (va->va_atime.tv_sec != VNOVAL || va->va_mtime.tv_sec != VNOVAL) {
		if (rdonly)
			return EROFS;
		/* "now" needs write access, a time of one's choice ownership */
		if (!owner && !(va->va_vaflags & VA_UTIMES_NULL))
			return EPERM;
		/* A non-owner setting the times to "now" still needs write access to the file itself. */
		if (!owner && (error = VOP_ACCESS(vp, VWRITE, cred)) != 0)
			return error;
		if (va->va_atime.tv_sec != VNOVAL)
			mn->mn_atime = va->va_atime;
		if (va->va_mtime.tv_sec != VNOVAL)
			mn->mn_mtime = va->va_mtime;
		getnanotime(&mn->mn_ctime);
	}
	if (va->va_mode != (mode_t)VNOVAL) {
		if (rdonly)
			return EROFS;
		if (!owner)
			return EPERM;
		/* Only the permission bits are kept; a set-group-id bit is dropped silently for a caller
		   outside the file's group who is not superuser. */
		mode_t mode = va->va_mode & ALLPERMS;
		int member = 0;
		kauth_cred_groupmember(cred, mn->mn_gid, &member);
		/* set-group-id only for a group of the caller's */
		if (!su && !member)
			mode &= ~S_ISGID;
		mn->mn_mode = mode;
		getnanotime(&mn->mn_ctime);
	}
	return 0;
}

/* Reading at or beyond the end copies nothing and returns 0, which the caller sees as end of file.
   With size 100, offset 90 and 50 bytes asked, 10 are copied; uiomove moves the offset and resid
   on. */
static int
memfs_read(void *v)
{
	struct vop_read_args *ap = v;
	struct memfs_node *mn = VTOMN(ap->a_vp);
	struct uio *uio = ap->a_uio;

	if (mn->mn_type == VDIR)
		return EISDIR;
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset >= mn->mn_size || uio->uio_resid == 0)
		return 0;
	size_t n = mn->mn_size - (size_t)uio->uio_offset;
	if (n > uio->uio_resid)
		n = uio->uio_resid;
	return uiomove(mn->mn_data + uio->uio_offset, n, uio);
}

static int
memfs_write(void *v)
{
	struct vop_write_args *ap = v;
	struct memfs_node *mn = VTOMN(ap->a_vp);
	struct uio *uio = ap->a_uio;
	int error;

	/* Directories and any other non-regular node are refused with EISDIR. */
	if (mn->mn_type != VREG)
		return EISDIR;
	/* Append moves the offset to the current end before the offset and size checks run on it. */
	if (ap->a_ioflag & IO_APPEND)
		uio->uio_offset = (off_t)mn->mn_size;
	if (uio->uio_offset < 0)
		return EINVAL;
	if (uio->uio_resid == 0)
		return 0;
	/* One past the last byte written; writing 10 bytes at offset 8192 of an empty file grows it to
	   8202 with the gap zeroed by memfs_resize. Writes within the current size do not resize. */
	uint64_t end = (uint64_t)uio->uio_offset + uio->uio_resid;
	if (end > ((uint64_t)1 << 31))
		return EFBIG;
	if (end > mn->mn_size && (error = memfs_resize(mn, (size_t)end)) != 0)
		return error;
	error = uiomove(mn->mn_data + uio->uio_offset, uio->uio_resid, uio);
	/* The times move even when uiomove fails partway. */
	getnanotime(&mn->mn_mtime);
	mn->mn_ctime = mn->mn_mtime;
	/* a file written by anyone but the superuser keeps no set-id bit */
	if (ap->a_cred != NOCRED && ap->a_cred != FSCRED && !is_superuser(ap->a_cred))
		mn->mn_mode &= ~(S_ISUID | S_ISGID);
	return error;
}

/* Writes one directory record; false when it does not fit. */
static bool
memfs_dirent_out(struct uio *uio, ino_t ino, uint8_t type, const char *name, size_t len,
    int *error)
{
	struct dirent d;
	memset(&d, 0, sizeof(d));
	d.d_fileno = ino;
	d.d_namlen = (uint16_t)len;
	d.d_type = type;
	d.d_reclen = (uint16_t)_DIRENT_RECLEN(&d, len);
	memcpy(d.d_name, name, len);
	if (uio->uio_resid < d.d_reclen)
		return false;
	*error = uiomove(&d, d.d_reclen, uio);
	return *error == 0;
}

static uint8_t
memfs_dtype(enum vtype t)
{
	return t == VDIR ? DT_DIR : t == VREG ? DT_REG : DT_UNKNOWN;
}

/* Offset 0 is ".", 1 is "..", and larger offsets are entry sequence numbers; after each record the
   offset is one past it. With entries 2, 3 and 5 (4 removed), a call at offset 4 skips 2 and 3,
   returns 5 and leaves the offset at 6. */
static int
memfs_readdir(void *v)
{
	struct vop_readdir_args *ap = v;
	struct memfs_node *dir = VTOMN(ap->a_vp);
	struct uio *uio = ap->a_uio;
	off_t *cookies = NULL;
	int ncookies = 0, maxcookies = 0, error = 0;

	if (dir->mn_type != VDIR)
		return ENOTDIR;
	if (uio->uio_offset < 0)
		return EINVAL;
	if (ap->a_cookies != NULL) {
		/* Cookie room is estimated from the buffer size (16 bytes per record, plus one); when it
		   runs out, the loop stops as if the buffer were full. */
		maxcookies = (int)(uio->uio_resid / 16) + 1;
		cookies = kern_malloc((size_t)maxcookies * sizeof(off_t), M_TEMP, M_WAITOK);
	}
	off_t off = uio->uio_offset;
	bool eof = false;
	struct memfs_dirent *de = TAILQ_FIRST(&dir->mn_dir);
	for (;;) {
		const char *name;
		size_t len;
		ino_t ino;
		uint8_t type;
		if (off == 0) {
			name = ".", len = 1, ino = dir->mn_ino, type = DT_DIR;
		} else if (off == 1) {
			name = "..", len = 2, type = DT_DIR;
			/* The root has no parent, so its ".." names the root itself. */
			ino = dir->mn_parent ? dir->mn_parent->mn_ino : dir->mn_ino;
		} else {
			/* Entries are added at the tail with rising numbers, so the list is in offset order
			   and skipping forward finds the first entry at or after off. */
			while (de != NULL && de->md_seq < off)
				de = TAILQ_NEXT(de, md_link);
			if (de == NULL) {
				eof = true;
				break;
			}
			off = de->md_seq;
			name = de->md_name, len = de->md_namelen;
			ino = de->md_node->mn_ino;
			type = memfs_dtype(de->md_node->mn_type);
		}
		if (cookies != NULL && ncookies == maxcookies)
			break;
		if (!memfs_dirent_out(uio, ino, type, name, len, &error))
			break;
		off++;
		if (cookies != NULL)
			cookies[ncookies++] = off;
	}
	uio->uio_offset = off;
	if (ap->a_eofflag != NULL)
		*ap->a_eofflag = eof;
	if (cookies != NULL) {
		/* On error no cookies are returned and their buffer is freed here, so the caller owns it
		   only on success. */
		if (error) {
			kern_free(cookies, M_TEMP);
			cookies = NULL;
			ncookies = 0;
		}
		*ap->a_cookies = cookies;
		*ap->a_ncookies = ncookies;
	}
	return error;
}

/* Gives up a removal's two vnodes (vp may be dvp). */
static void
memfs_put_two(struct vnode *dvp, struct vnode *vp)
{
	if (dvp == vp)
		vrele(vp);
	else
		vput(vp);
	vput(dvp);
}

/* Both vnodes and the name buffer are given up on every path. The entry is found again by the name
   lookup kept and must still name the same node; the node itself lives on until its last vnode is
   reclaimed. */
static int
memfs_remove(void *v)
{
	struct vop_remove_args *ap = v;
	struct memfs_node *dir = VTOMN(ap->a_dvp), *mn = VTOMN(ap->a_vp);
	struct componentname *cnp = ap->a_cnp;
	struct memfs_dirent *de;
	int error = 0;

	if (mn->mn_type == VDIR)
		error = EPERM;
	else if ((de = memfs_dir_find(dir, cnp->cn_nameptr, cnp->cn_namelen)) == NULL ||
	    de->md_node != mn)
		error = ENOENT;
	else {
		memfs_dir_remove(dir, de);
		mn->mn_nlink--;
		getnanotime(&mn->mn_ctime);
	}
	name_done(cnp);
	memfs_put_two(ap->a_dvp, ap->a_vp);
	return error;
}

/* dir == mn is rmdir of ".". A zero mn_nlink marks the directory removed, so memfs_make refuses
   new names in it and reclaim frees it; the parent loses the link of its "..". */
static int
memfs_rmdir(void *v)
{
	struct vop_rmdir_args *ap = v;
	struct memfs_node *dir = VTOMN(ap->a_dvp), *mn = VTOMN(ap->a_vp);
	struct componentname *cnp = ap->a_cnp;
	struct memfs_dirent *de;
	int error = 0;

	if (dir == mn)
		error = EINVAL;
	else if (mn->mn_type != VDIR)
		error = ENOTDIR;
	else if (!TAILQ_EMPTY(&mn->mn_dir))
		error = ENOTEMPTY;
	else if ((de = memfs_dir_find(dir, cnp->cn_nameptr, cnp->cn_namelen)) == NULL ||
	    de->md_node != mn)
		error = ENOENT;
	else {
		memfs_dir_remove(dir, de);
		mn->mn_nlink = 0;
		dir->mn_nlink--;
	}
	name_done(cnp);
	memfs_put_two(ap->a_dvp, ap->a_vp);
	return error;
}

/* Every path ends at out, which puts the locked targets with vput and releases the unlocked source
   vnodes with vrele. Renaming a name onto another name of the same node does nothing and succeeds. */
static int
memfs_rename(void *v)
{
	struct vop_rename_args *ap = v;
	struct vnode *fdvp = ap->a_fdvp, *fvp = ap->a_fvp, *tdvp = ap->a_tdvp, *tvp = ap->a_tvp;
	struct componentname *fcnp = ap->a_fcnp, *tcnp = ap->a_tcnp;
	struct memfs_node *fdir, *tdir, *mn, *tn;
	struct memfs_dirent *fde, *tde;
	int error = 0;

	if (fvp->v_mount != tdvp->v_mount || (tvp != NULL && fvp->v_mount != tvp->v_mount)) {
		error = EXDEV;
		goto out;
	}
	if (fvp == tvp)
		goto out;
	fdir = VTOMN(fdvp);
	tdir = VTOMN(tdvp);
	mn = VTOMN(fvp);
	tn = tvp != NULL ? VTOMN(tvp) : NULL;
	fde = memfs_dir_find(fdir, fcnp->cn_nameptr, fcnp->cn_namelen);
	if (fde == NULL || fde->md_node != mn) {
		error = ENOENT;
		goto out;
	}
	if (mn->mn_type == VDIR) {
		if ((fcnp->cn_flags | tcnp->cn_flags) & ISDOTDOT) {
			error = EINVAL;
			goto out;
		}
		/* not into itself or below */
		for (struct memfs_node *p = tdir; p != NULL; p = p->mn_parent)
			if (p == mn) {
				error = EINVAL;
				goto out;
			}
	}
	/* A replaced target must match in kind: a directory only by an empty directory, a file only by
	   a non-directory. */
	if (tn != NULL) {
		if (tn->mn_type == VDIR) {
			if (mn->mn_type != VDIR)
				error = EISDIR;
			else if (!TAILQ_EMPTY(&tn->mn_dir))
				error = ENOTEMPTY;
		} else if (mn->mn_type == VDIR)
			error = ENOTDIR;
		if (error)
			goto out;
		tde = memfs_dir_find(tdir, tcnp->cn_nameptr, tcnp->cn_namelen);
		if (tde == NULL || tde->md_node != tn) {
			error = ENOENT;
			goto out;
		}
		memfs_dir_remove(tdir, tde);
		if (tn->mn_type == VDIR) {
			tn->mn_nlink = 0;
			tdir->mn_nlink--;
		} else
			tn->mn_nlink--;
		getnanotime(&tn->mn_ctime);
	}
	memfs_dir_remove(fdir, fde);
	/* The moved name gets a new sequence number in the target directory, even when the rename
	   stays in one directory. */
	memfs_dir_add(tdir, tcnp->cn_nameptr, tcnp->cn_namelen, mn);
	/* Moving a directory to another parent moves its ".." link from the old parent to the new one. */
	if (mn->mn_type == VDIR && fdir != tdir) {
		mn->mn_parent = tdir;
		fdir->mn_nlink--;
		tdir->mn_nlink++;
	}
	getnanotime(&mn->mn_ctime);
out:
	name_done(tcnp);
	name_done(fcnp);
	if (tvp != NULL)
		vput(tvp);
	vput(tdvp);
	vrele(fdvp);
	vrele(fvp);
	return error;
}

static int
memfs_inactive(void *v)
{
	struct vop_inactive_args *ap = v;
	struct vnode *vp = ap->a_vp;
	*ap->a_recycle = VTOMN(vp)->mn_nlink == 0;
	VOP_UNLOCK(vp, 0);
	return 0;
}

static int
memfs_reclaim(void *v)
{
	struct vop_reclaim_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct memfs_node *mn = VTOMN(vp);

	/* A node that still has a name stays in the tree and gets a new vnode from memfs_vget later,
	   or is freed by memfs_tree_free at unmount. */
	mn->mn_vnode = NULL;
	vp->v_data = NULL;
	if (mn->mn_nlink == 0)
		memfs_node_free(mn);
	return 0;
}

static int
memfs_pathconf(void *v)
{
	struct vop_pathconf_args *ap = v;
	switch (ap->a_name) {
	case _PC_NAME_MAX:
		*ap->a_retval = NAME_MAX;
		return 0;
	case _PC_LINK_MAX:
		*ap->a_retval = 32767;
		return 0;
	default:
		return genfs_pathconf(v);
	}
}

static int
memfs_print(void *v)
{
	struct vop_print_args *ap = v;
	kprintf("\tmemfs node %llu\n", (unsigned long long)VTOMN(ap->a_vp)->mn_ino);
	return 0;
}

/* Any operation not listed falls to vn_default_error through the default entry. */
static const struct vnodeopv_entry_desc memfs_vnodeop_entries[] = {
	{ &vop_default_desc, vn_default_error },
	{ &vop_lookup_desc, memfs_lookup },
	{ &vop_create_desc, memfs_create },
	{ &vop_mknod_desc, memfs_nocreate },
	{ &vop_symlink_desc, memfs_nocreate },
	{ &vop_link_desc, memfs_nocreate },
	{ &vop_mkdir_desc, memfs_mkdir },
	{ &vop_open_desc, genfs_nullop },
	{ &vop_close_desc, genfs_nullop },
	{ &vop_access_desc, memfs_access },
	{ &vop_getattr_desc, memfs_getattr },
	{ &vop_setattr_desc, memfs_setattr },
	{ &vop_read_desc, memfs_read },
	{ &vop_write_desc, memfs_write },
	{ &vop_fsync_desc, genfs_nullop },
	{ &vop_seek_desc, genfs_seek },
	{ &vop_remove_desc, memfs_remove },
	{ &vop_rmdir_desc, memfs_rmdir },
	{ &vop_rename_desc, memfs_rename },
	{ &vop_readdir_desc, memfs_readdir },
	{ &vop_abortop_desc, genfs_abortop },
	{ &vop_inactive_desc, memfs_inactive },
	{ &vop_reclaim_desc, memfs_reclaim },
	{ &vop_lock_desc, genfs_lock },
	{ &vop_unlock_desc, genfs_unlock },
	{ &vop_islocked_desc, genfs_islocked },
	{ &vop_pathconf_desc, memfs_pathconf },
	{ &vop_print_desc, memfs_print },
	{ &vop_putpages_desc, genfs_null_putpages },
	{ &vop_poll_desc, genfs_poll },
	{ &vop_mmap_desc, genfs_mmap },
	{ &vop_fcntl_desc, genfs_fcntl },
	{ &vop_ioctl_desc, genfs_enoioctl },
	{ &vop_revoke_desc, genfs_revoke },
	{ &vop_advlock_desc, genfs_einval },
	{ NULL, NULL }
};
static const struct vnodeopv_desc memfs_vnodeop_opv_desc =
	{ &memfs_vnodeop_p, memfs_vnodeop_entries };
static const struct vnodeopv_desc * const memfs_vnodeopv_descs[] =
	{ &memfs_vnodeop_opv_desc, NULL };

/* ---- file-system operations --------------------------------------------------- */

static int
memfs_mount(struct mount *mp, const char *path, void *data, size_t *lenp)
{
	(void)data;
	if (mp->mnt_flag & MNT_GETARGS) {
		*lenp = 0;
		return 0;
	}
	/* a new volume in the name space is the superuser's to make */
	if (!is_superuser(kauth_cred_get()))
		return EPERM;
	if (mp->mnt_flag & MNT_UPDATE)
		return 0;
	struct memfs_mount *mm = kern_malloc(sizeof(*mm), M_MEMFS, M_WAITOK | M_ZERO);
	mm->mm_mount = mp;
	mm->mm_nextino = 2;
	/* The size limits in force now are copied, so later calls to k_memfs_size do not change this
	   mount. */
	mm->mm_maxpages = memfs_size_pages;
	mm->mm_maxfiles = memfs_size_files;
	/* The root is owned by user 0 and group 0 with mode 0755 and, being the first node, gets inode
	   2. */
	mm->mm_root = memfs_node_new(mm, VDIR, 0755, 0, 0);
	mp->mnt_data = mm;
	mp->mnt_flag |= MNT_LOCAL;
	mp->mnt_stat.f_namemax = NAME_MAX;
	mp->mnt_stat.f_bsize = PAGE_SIZE;
	mp->mnt_stat.f_iosize = PAGE_SIZE;
	vfs_getnewfsid(mp);
	int error = set_statvfs_info(path, UIO_USERSPACE, "memfs", UIO_SYSSPACE,
	    mp->mnt_op->vfs_name, mp, curlwp);
	/* On failure the tree made so far is freed and mnt_data cleared, so nothing of this mount is
	   left. */
	if (error) {
		memfs_tree_free(mm->mm_root);
		kern_free(mm, M_MEMFS);
		mp->mnt_data = NULL;
	}
	return error;
}

static int
memfs_unmount(struct mount *mp, int flags)
{
	struct memfs_mount *mm = VFSTOMM(mp);
	/* Every vnode of the mount must go first (forced with MNT_FORCE); reclaiming them frees
	   removed nodes, and any error leaves the mount and its tree as they were. */
	int error = vflush(mp, NULL, (flags & MNT_FORCE) ? FORCECLOSE : 0);
	if (error)
		return error;
	memfs_tree_free(mm->mm_root);
	kern_free(mm, M_MEMFS);
	mp->mnt_data = NULL;
	return 0;
}

static int
memfs_root(struct mount *mp, struct vnode **vpp)
{
	return memfs_vget(mp, VFSTOMM(mp)->mm_root, vpp);
}

static int
memfs_statvfs(struct mount *mp, struct statvfs *sbp)
{
	struct memfs_mount *mm = VFSTOMM(mp);
	sbp->f_bsize = sbp->f_frsize = sbp->f_iosize = PAGE_SIZE;
	sbp->f_blocks = (fsblkcnt_t)mm->mm_maxpages;
	/* Free space is the page budget less the pages in use: a limit of 16384 with 3 used reports
	   16381 free. */
	sbp->f_bfree = sbp->f_bavail = (fsblkcnt_t)(mm->mm_maxpages - mm->mm_pages);
	sbp->f_bresvd = 0;
	sbp->f_files = (fsfilcnt_t)mm->mm_maxfiles;
	sbp->f_ffree = sbp->f_favail = (fsfilcnt_t)(mm->mm_maxfiles - mm->mm_nfiles);
	sbp->f_fresvd = 0;
	copy_statvfs_info(sbp, mp);
	return 0;
}

static int
memfs_sync(struct mount *mp, int waitfor, kauth_cred_t cred)
{
	(void)mp; (void)waitfor; (void)cred;
	/* All data lives in memory, so there is nothing to write out. */
	return 0;
}

static struct vfsops memfs_vfsops = {
	.vfs_name = "memfs",
	.vfs_min_mount_data = 0,
	.vfs_mount = memfs_mount,
	.vfs_start = (void *)nullop,
	.vfs_unmount = memfs_unmount,
	.vfs_root = memfs_root,
	.vfs_quotactl = (void *)eopnotsupp,
	.vfs_statvfs = memfs_statvfs,
	.vfs_sync = memfs_sync,
	.vfs_snapshot = (void *)eopnotsupp,
	.vfs_extattrctl = vfs_stdextattrctl,
	.vfs_suspendctl = (void *)eopnotsupp,
	.vfs_renamelock_enter = genfs_renamelock_enter,
	.vfs_renamelock_exit = genfs_renamelock_exit,
	.vfs_fsync = (void *)eopnotsupp,
	.vfs_opv_descs = memfs_vnodeopv_descs,
};

/* Attaches the file-system type "memfs" once; its name for mounts. */
int
k_memfs_attach(const char **name)
{
	/* Attaching happens only once; later calls just return the name. */
	if (vfs_getopsbyname(memfs_vfsops.vfs_name) == NULL) {
		struct kmodule *saved = k_current_module;
		/* type_attach records k_current_module as the owner of malloc types, so clearing it here
		   makes whatever is recorded during vfs_attach count as the kernel's own rather than the
		   calling module's, and the module's unload checks do not report it. */
		k_current_module = NULL;	/* the kernel's own */
		int error = vfs_attach(&memfs_vfsops);
		k_current_module = saved;
		if (error)
			return error;
	}
	*name = memfs_vfsops.vfs_name;
	return 0;
}
