/*
 * The generic handlers that file systems put in their operation vectors
 * and tables: fixed answers, the vnode lock handlers, seek, abortop,
 * pathconf, revoke, the rename lock, and advisory locks of one process.
 * The generic page handlers (genfs_getpages, genfs_putpages, genfs_node_*)
 * live with the page cache in ubc.c.
 */
#include "kern.h"

int vn_default_error(void *v) { (void)v; return EOPNOTSUPP; }
int genfs_badop(void *v) { (void)v; panic("genfs: bad operation"); }
int genfs_nullop(void *v) { (void)v; return 0; }
int genfs_enoioctl(void *v) { (void)v; return EPASSTHROUGH; }
int genfs_einval(void *v) { (void)v; return EINVAL; }
int genfs_ebadf(void *v) { (void)v; return EBADF; }
int genfs_fcntl(void *v) { (void)v; return EOPNOTSUPP; }
int genfs_poll(void *v) { (void)v; return 0x0001 | 0x0004; /* readable, writable */ }
int genfs_kqfilter(void *v) { (void)v; return EOPNOTSUPP; }
int genfs_mmap(void *v) { (void)v; return 0; }

int
genfs_revoke(void *v)
{
	struct vop_revoke_args *ap = v;
	vrevoke(ap->a_vp);
	return 0;
}

int
genfs_seek(void *v)
{
	struct vop_seek_args *ap = v;
	return ap->a_newoff < 0 ? EINVAL : 0;
}

int
genfs_abortop(void *v)
{
	struct vop_abortop_args *ap = v;
	struct componentname *cnp = ap->a_cnp;
	if ((cnp->cn_flags & (HASBUF | SAVESTART)) == HASBUF) {
		PNBUF_PUT(cnp->cn_pnbuf);
		cnp->cn_pnbuf = NULL;
		cnp->cn_flags &= ~HASBUF;
	}
	return 0;
}

int
genfs_pathconf(void *v)
{
	struct vop_pathconf_args *ap = v;
	switch (ap->a_name) {
	case _PC_PATH_MAX:
		*ap->a_retval = PATH_MAX;
		return 0;
	default:
		return EINVAL;
	}
}

int
lf_advlock(struct vop_advlock_args *ap, struct lockf **head, off_t size)
{
	(void)head; (void)size;
	/* One process: every lock is granted and nothing conflicts. */
	if (ap->a_op == F_GETLK)
		ap->a_fl->l_type = F_UNLCK;
	return 0;
}

int eopnotsupp(void) { return EOPNOTSUPP; }
int nullop(void *v) { (void)v; return 0; }

/* ---- vnode locks ---------------------------------------------------------- */

int
genfs_lock(void *v)
{
	struct vop_lock_args *ap = v;
	return k_vlock(ap->a_vp, ap->a_flags);
}

int
genfs_unlock(void *v)
{
	struct vop_unlock_args *ap = v;
	return k_vunlock(ap->a_vp);
}

int
genfs_islocked(void *v)
{
	struct vop_islocked_args *ap = v;
	return k_vislocked(ap->a_vp);
}

/* ---- rename lock ---------------------------------------------------------- */

int
genfs_renamelock_enter(struct mount *mp)
{
	mutex_enter(&mp->mnt_renamelock);
	return 0;
}

void
genfs_renamelock_exit(struct mount *mp)
{
	mutex_exit(&mp->mnt_renamelock);
}

/*
 * The generic refusal of an operation: EOPNOTSUPP, after giving up the
 * locks and references the operation's contract hands to the file system
 * (a vnode named twice, such as dvp and vp of ".", is unlocked once).
 */
int
genfs_eopnotsupp(void *v)
{
	const struct vop_generic_args *ap = v;
	const struct vnodeop_desc *desc = ap->a_desc;
	struct vnode *unlocked[VDESC_MAX_VPS];
	int nunlocked = 0;

	if (desc == NULL || desc->vdesc_vp_offsets == NULL)
		return EOPNOTSUPP;
	for (int i = 0; i < VDESC_MAX_VPS &&
	    desc->vdesc_vp_offsets[i] != VDESC_NO_OFFSET; i++) {
		struct vnode *vp = *VOPARG_OFFSETTO(struct vnode **,
		    desc->vdesc_vp_offsets[i], __UNCONST(ap));
		int rele = desc->vdesc_flags & (VDESC_VP0_WILLRELE << i);
		int unlock = desc->vdesc_flags & (VDESC_VP0_WILLUNLOCK << i);
		if (vp == NULL)
			continue;
		if (unlock) {
			bool done = false;
			for (int k = 0; k < nunlocked; k++)
				if (unlocked[k] == vp)
					done = true;
			if (!done) {
				VOP_UNLOCK(vp, 0);
				unlocked[nunlocked++] = vp;
			}
		}
		if (rele)
			vrele(vp);
	}
	return EOPNOTSUPP;
}
