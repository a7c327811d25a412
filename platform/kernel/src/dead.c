/*
 * Dead vnodes: a vnode whose file system let go of it (reclaim) gets these
 * operations; they fail, or give up what the caller handed over.
 */
#include "kern.h"

int (**dead_vnodeop_p)(void *);

static int
dead_lookup(void *v)
{
	struct vop_lookup_args *ap = v;
	*ap->a_vpp = NULL;
	return EIO;	/* the file system it was is gone: no directory to read */
}

static int
dead_inactive(void *v)
{
	struct vop_inactive_args *ap = v;
	*ap->a_recycle = false;
	VOP_UNLOCK(ap->a_vp, 0);
	return 0;
}

static int
dead_putpages(void *v)
{
	struct vop_putpages_args *ap = v;
	mutex_exit(&ap->a_vp->v_interlock);
	return 0;
}

static int
dead_getpages(void *v)
{
	struct vop_getpages_args *ap = v;
	if (!(ap->a_flags & PGO_LOCKED))
		mutex_exit(&ap->a_vp->v_interlock);
	return EFAULT;
}

static int
dead_rele_put(void *v)
{
	/* create-like calls on a dead directory: give up dvp */
	struct vop_create_args *ap = v;
	struct componentname *cnp = ap->a_cnp;
	if ((cnp->cn_flags & (HASBUF | SAVESTART)) == HASBUF) {
		PNBUF_PUT(cnp->cn_pnbuf);
		cnp->cn_flags &= ~HASBUF;
	}
	vput(ap->a_dvp);
	return EIO;
}

static const struct vnodeopv_entry_desc dead_entries[] = {
	{ &vop_default_desc, genfs_ebadf },
	{ &vop_lookup_desc, dead_lookup },
	{ &vop_create_desc, dead_rele_put },
	{ &vop_mkdir_desc, dead_rele_put },
	{ &vop_open_desc, genfs_ebadf },
	{ &vop_close_desc, genfs_nullop },
	{ &vop_read_desc, genfs_ebadf },
	{ &vop_write_desc, genfs_ebadf },
	{ &vop_fsync_desc, genfs_nullop },
	{ &vop_inactive_desc, dead_inactive },
	{ &vop_reclaim_desc, genfs_nullop },
	{ &vop_lock_desc, genfs_lock },
	{ &vop_unlock_desc, genfs_unlock },
	{ &vop_islocked_desc, genfs_islocked },
	{ &vop_abortop_desc, genfs_abortop },
	{ &vop_print_desc, genfs_nullop },
	{ &vop_putpages_desc, dead_putpages },
	{ &vop_getpages_desc, dead_getpages },
	{ &vop_bmap_desc, genfs_ebadf },
	{ &vop_strategy_desc, genfs_ebadf },
	{ &vop_bwrite_desc, vn_bwrite },
	{ NULL, NULL }
};
static const struct vnodeopv_desc dead_opv = { &dead_vnodeop_p, dead_entries };

void
k_dead_init(void)
{
	k_build_vector(&dead_opv);
}
