/*
 * Vnode operations of portal: look-up makes a fresh key node for the rest
 * of the path; open forwards to the server and hands its descriptor to the
 * open system call; the rest describes a name space that holds nothing.
 */
#include "portal_kern.h"

/* Next id for key vnodes, one above the root's. Each look-up takes one and increments it, and ids
   are not reused when vnodes go away. */
int32_t portal_fileid = PORTAL_ROOTFILEID + 1;

static int portal_lookup(void *);
static int portal_open(void *);
static int portal_getattr(void *);
static int portal_setattr(void *);
static int portal_link(void *);
static int portal_symlink(void *);
static int portal_readdir(void *);
static int portal_inactive(void *);
static int portal_reclaim(void *);
static int portal_print(void *);
static int portal_pathconf(void *);

/* Filled from the table below when the file system is attached; getnewvnode uses it for every
   portal vnode. */
int (**portal_vnodeop_p)(void *);

/* Unlisted operations fall to vn_default_error. Name changes such as create, remove, rename and
   mkdir get EOPNOTSUPP, link and symlink get EROFS, and close, access and fsync succeed without
   doing anything. */
static const struct vnodeopv_entry_desc portal_vnodeop_entries[] = {
	{ &vop_default_desc, vn_default_error },
	{ &vop_lookup_desc, portal_lookup },
	{ &vop_create_desc, genfs_eopnotsupp },
	{ &vop_mknod_desc, genfs_eopnotsupp },
	{ &vop_open_desc, portal_open },
	{ &vop_close_desc, genfs_nullop },
	{ &vop_access_desc, genfs_nullop },
	{ &vop_getattr_desc, portal_getattr },
	{ &vop_setattr_desc, portal_setattr },
	{ &vop_read_desc, genfs_eopnotsupp },
	{ &vop_write_desc, genfs_eopnotsupp },
	{ &vop_fcntl_desc, genfs_fcntl },
	{ &vop_ioctl_desc, genfs_enoioctl },
	{ &vop_poll_desc, genfs_eopnotsupp },
	{ &vop_revoke_desc, genfs_revoke },
	{ &vop_fsync_desc, genfs_nullop },
	{ &vop_seek_desc, genfs_seek },
	{ &vop_remove_desc, genfs_eopnotsupp },
	{ &vop_link_desc, portal_link },
	{ &vop_rename_desc, genfs_eopnotsupp },
	{ &vop_mkdir_desc, genfs_eopnotsupp },
	{ &vop_rmdir_desc, genfs_eopnotsupp },
	{ &vop_symlink_desc, portal_symlink },
	{ &vop_readdir_desc, portal_readdir },
	{ &vop_readlink_desc, genfs_eopnotsupp },
	{ &vop_abortop_desc, genfs_abortop },
	{ &vop_inactive_desc, portal_inactive },
	{ &vop_reclaim_desc, portal_reclaim },
	{ &vop_lock_desc, genfs_lock },
	{ &vop_unlock_desc, genfs_unlock },
	{ &vop_bmap_desc, genfs_badop },
	{ &vop_strategy_desc, genfs_badop },
	{ &vop_print_desc, portal_print },
	{ &vop_islocked_desc, genfs_islocked },
	{ &vop_pathconf_desc, portal_pathconf },
	{ &vop_advlock_desc, genfs_eopnotsupp },
	{ &vop_bwrite_desc, genfs_eopnotsupp },
	{ &vop_putpages_desc, genfs_null_putpages },
	{ NULL, NULL }
};

const struct vnodeopv_desc portal_vnodeop_opv_desc = {
	&portal_vnodeop_p, portal_vnodeop_entries
};

/* Closes descriptor fd of l's process through the close system call; a failure is only printed,
   never returned. */
void
portal_closefd(struct lwp *l, int fd)
{
	struct sys_close_args ua;
	register_t retval[2];
	int error;

	ua.fd = fd;
	error = sys_close(l, &ua, retval);
	if (error)
		printf("portal_closefd: error = %d\n", error);
}

/* Each look-up of a name below the root makes a new vnode for the whole remaining path, with no
   cache, so looking up the same name twice gives two vnodes with different ids. "." returns the
   directory itself with a new reference. */
static int
portal_lookup(void *v)
{
	struct vop_lookup_args *ap = v;
	struct componentname *cnp = ap->a_cnp;
	struct vnode **vpp = ap->a_vpp;
	struct vnode *dvp = ap->a_dvp;
	const char *pname = cnp->cn_nameptr;
	struct portal_keynode *pt;
	struct vnode *fvp;
	size_t size;
	int error;

	*vpp = NULL;

	/* Portal names cannot be removed or renamed, and EROFS ends such look-ups. */
	if (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME)
		return EROFS;

	if (cnp->cn_namelen == 1 && *pname == '.') {
		*vpp = dvp;
		vref(dvp);
		return 0;
	}

	/* The new vnode is an empty regular file, and its key node is freed by portal_reclaim. */
	error = getnewvnode(VT_PORTAL, dvp->v_mount, portal_vnodeop_p, &fvp);
	if (error)
		return error;
	fvp->v_type = VREG;
	uvm_vnp_setsize(fvp, 0);
	pt = malloc(sizeof(*pt), M_TEMP, M_WAITOK);
	fvp->v_data = pt;

	/* The key is the rest of the path: the name look-up goes no further. */
	size = strlen(pname);
	/* Example: remaining path "tcp/host/port" with the component "tcp" (namelen 3) gives size 13,
	   so namei consumes 10 more bytes and the key is all of "tcp/host/port". Clearing REQUIREDIR
	   stops a trailing slash from requiring a directory. */
	cnp->cn_consume = size - cnp->cn_namelen;
	cnp->cn_flags &= ~REQUIREDIR;

	pt->pt_arg = malloc(size + 1, M_TEMP, M_WAITOK);
	/* pt_size counts the terminating null, so the example key is 14 bytes. */
	pt->pt_size = (int32_t)(size + 1);
	memcpy(pt->pt_arg, pname, size);
	pt->pt_arg[size] = '\0';
	pt->pt_fileid = portal_fileid++;

	*vpp = fvp;
	/* Look-up results are returned locked. */
	vn_lock(fvp, LK_EXCLUSIVE | LK_RETRY);
	return 0;
}

/* Opening a key asks the server, through portal_request, for a descriptor and returns EMOVEFD with
   it in l_dupfd; the open system call then puts that descriptor in place of the one it was
   opening. */
static int
portal_open(void *v)
{
	struct vop_open_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct portal_keynode *pt = VTOPORTAL(vp);
	struct portal_mount_state *fmp;
	struct lwp *l = curlwp;
	int error, fd;

	/* The root directory opens as itself. */
	if (vp->v_vflag & VV_ROOT)
		return 0;

	/* A read-only mount opens nothing for writing or truncating. */
	if ((vp->v_mount->mnt_flag & MNT_RDONLY) && (ap->a_mode & (FWRITE | O_TRUNC)))
		return EROFS;

	/* A descriptor to duplicate is already on its way: pass it on. */
	if (l->l_dupfd >= 0)
		return EDUPFD;

	fmp = VFSTOPORTAL(vp->v_mount);
	if (fmp->pm_server == NULL)
		return ECONNREFUSED;

	/* The key goes with its null byte (pt_size), together with the open mode and credentials; on
	   success fd is a descriptor in the calling process. */
	error = portal_request(l, fmp->pm_server, pt->pt_arg,
	    (size_t)pt->pt_size, ap->a_mode, ap->a_cred, &fd);
	if (error)
		return error;

	/* The open system call moves the descriptor into place. */
	l->l_dupfd = fd;
	return EMOVEFD;
}

/* Attributes are made up on each call, with root as owner, size 512 and the current time for all
   three times. The root is a directory open to all with two links, and keys are regular files
   readable and writable by all, carrying their look-up id. */
static int
portal_getattr(void *v)
{
	struct vop_getattr_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	struct timespec ts;

	/* vattr_null marks every field VNOVAL, and the assignments below then give each reported field
	   a value. */
	memset(vap, 0, sizeof(*vap));
	vattr_null(vap);
	vap->va_uid = 0;
	vap->va_gid = 0;
	vap->va_fsid = vp->v_mount->mnt_stat.f_fsidx.__fsid_val[0];
	vap->va_size = 512;
	vap->va_blocksize = 512;
	getnanotime(&ts);
	vap->va_atime = ts;
	vap->va_mtime = ts;
	vap->va_ctime = ts;
	vap->va_gen = 0;
	vap->va_flags = 0;
	vap->va_rdev = 0;
	vap->va_bytes = 0;
	if (vp->v_vflag & VV_ROOT) {
		vap->va_type = VDIR;
		vap->va_mode = S_IRUSR | S_IWUSR | S_IXUSR | S_IRGRP | S_IWGRP |
		    S_IXGRP | S_IROTH | S_IWOTH | S_IXOTH;
		vap->va_nlink = 2;
		vap->va_fileid = PORTAL_ROOTFILEID;
	} else {
		vap->va_type = VREG;
		vap->va_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP |
		    S_IROTH | S_IWOTH;
		vap->va_nlink = 1;
		vap->va_fileid = (ino_t)(int64_t)VTOPORTAL(vp)->pt_fileid;
	}
	return 0;
}

/* Changes to keys are accepted and ignored; only the root refuses them. */
static int
portal_setattr(void *v)
{
	struct vop_setattr_args *ap = v;

	/* Can't mess with the root vnode. */
	if (ap->a_vp->v_vflag & VV_ROOT)
		return EACCES;
	return 0;
}

/* Succeeds with no entries, so listing the root shows nothing. */
static int
portal_readdir(void *v)
{
	(void)v;
	return 0;
}

/* No state is kept between uses; only the lock held on entry is released. */
static int
portal_inactive(void *v)
{
	struct vop_inactive_args *ap = v;

	VOP_UNLOCK(ap->a_vp, 0);
	return 0;
}

/* Frees the key text (null on the root) and then the key node, and clears v_data so nothing
   reaches the freed record. */
static int
portal_reclaim(void *v)
{
	struct vop_reclaim_args *ap = v;
	struct portal_keynode *pt = VTOPORTAL(ap->a_vp);

	if (pt->pt_arg != NULL) {
		free(pt->pt_arg, M_TEMP);
		pt->pt_arg = NULL;
	}
	free(ap->a_vp->v_data, M_TEMP);
	ap->a_vp->v_data = NULL;
	return 0;
}

/* Fixed limits; any name not listed gets EINVAL. */
static int
portal_pathconf(void *v)
{
	struct vop_pathconf_args *ap = v;

	switch (ap->a_name) {
	case _PC_LINK_MAX:
		*ap->a_retval = 32767;
		return 0;
	case _PC_MAX_CANON:
		*ap->a_retval = 255;
		return 0;
	case _PC_MAX_INPUT:
		*ap->a_retval = 255;
		return 0;
	case _PC_PIPE_BUF:
		*ap->a_retval = 512;
		return 0;
	case _PC_CHOWN_RESTRICTED:
		*ap->a_retval = 1;
		return 0;
	case _PC_VDISABLE:
		*ap->a_retval = 255;
		return 0;
	case _PC_SYNC_IO:
		*ap->a_retval = 1;
		return 0;
	default:
		return EINVAL;
	}
}

static int
portal_print(void *v)
{
	(void)v;
	printf("tag VT_PORTAL, portal vnode\n");
	return 0;
}

/* Aborts the pending name operation and releases the locked directory, as link's contract requires
   of the file system, then refuses with EROFS. */
static int
portal_link(void *v)
{
	struct vop_link_args *ap = v;

	VOP_ABORTOP(ap->a_dvp, ap->a_cnp);
	vput(ap->a_dvp);
	return EROFS;
}

/* Same handling as portal_link. */
static int
portal_symlink(void *v)
{
	struct vop_symlink_args *ap = v;

	VOP_ABORTOP(ap->a_dvp, ap->a_cnp);
	vput(ap->a_dvp);
	return EROFS;
}
