/*
 * The generic refusal of an operation: EOPNOTSUPP, after giving up the
 * locks and references the operation's contract hands to the file system
 * (a vnode named twice, such as dvp and vp of ".", is unlocked once).
 */
#include "kern.h"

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
