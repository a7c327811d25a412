/*
 * The layer's vnode operations: the bypass, which hands every operation to
 * the file system below with the caller's credential mapped, and the
 * operations that need more than that (lookup, rename, getattr, setattr,
 * print).  The rest come from the layered-file-system library.
 */
#include "idswapfs.h"

int (**idswap_vnodeop_p)(void *);

static const struct vnodeopv_entry_desc idswap_vnodeop_entries[] = {
	{ &vop_default_desc, idswap_bypass },
	{ &vop_lookup_desc, idswap_lookup },
	{ &vop_getattr_desc, idswap_getattr },
	{ &vop_print_desc, idswap_print },
	{ &vop_rename_desc, idswap_rename },
	{ &vop_lock_desc, layer_lock },
	{ &vop_unlock_desc, layer_unlock },
	{ &vop_islocked_desc, layer_islocked },
	{ &vop_fsync_desc, layer_fsync },
	{ &vop_inactive_desc, layer_inactive },
	{ &vop_reclaim_desc, layer_reclaim },
	{ &vop_open_desc, layer_open },
	{ &vop_setattr_desc, idswap_setattr },
	{ &vop_access_desc, layer_access },
	{ &vop_remove_desc, layer_remove },
	{ &vop_rmdir_desc, layer_rmdir },
	{ &vop_bwrite_desc, layer_bwrite },
	{ &vop_bmap_desc, layer_bmap },
	{ &vop_getpages_desc, layer_getpages },
	{ &vop_putpages_desc, layer_putpages },
	{ NULL, NULL }
};
static const struct vnodeopv_desc idswapfs_vnodeop_opv_desc =
	{ &idswap_vnodeop_p, idswap_vnodeop_entries };
const struct vnodeopv_desc * const idswapfs_vnodeopv_descs[] =
	{ &idswapfs_vnodeop_opv_desc, NULL };

static bool
debugging(struct mount *mp)
{
	return (MOUNTTOLAYERMOUNT(mp)->lm_flags & LAYER_MNT_DEBUG) != 0;
}

static bool
real_cred(kauth_cred_t cred)
{
	return cred != NULL && cred != NOCRED && cred != FSCRED;
}

/* Whether a trace about this credential is printed. */
static bool
traced(bool debug, kauth_cred_t cred)
{
	return debug && kauth_cred_geteuid(cred) != 0;
}

/*
 * Replaces *credp by a copy mapped through mp's tables (when it is a real
 * credential) and returns the copy, or NULL when none was made.  'what'
 * names the credential in the trace lines.
 */
static kauth_cred_t
map_copy(struct mount *mp, kauth_cred_t *credp, const char *who, const char *what)
{
	bool debug = debugging(mp);
	kauth_cred_t copy;

	if (!real_cred(*credp))
		return NULL;
	copy = kauth_cred_dup(*credp);
	*credp = copy;
	if (traced(debug, copy))
		printf("%s: %suser was %d, group %d\n", who, what,
		    (int)kauth_cred_geteuid(copy), (int)kauth_cred_getegid(copy));
	idswap_mapids(mp, copy);
	if (traced(debug, copy))
		printf("%s: %suser now %d, group %d\n", who, what,
		    (int)kauth_cred_geteuid(copy), (int)kauth_cred_getegid(copy));
	return copy;
}

int
idswap_bypass(void *v)
{
	struct vop_generic_args *ap = v;
	const struct vnodeop_desc *descp = ap->a_desc;
	int flags = descp->vdesc_flags;
	struct vnode **vps_p[VDESC_MAX_VPS];
	struct vnode *old_vps[VDESC_MAX_VPS];
	struct vnode *vp0;
	int (**our_vnodeop_p)(void *);
	kauth_cred_t *credpp = NULL, savecred = NULL, credcopy = NULL;
	struct componentname *cnp = NULL;
	kauth_cred_t savecompcred = NULL, compcopy = NULL;
	struct mount *mp;
	int i, nvps, error;
	bool debug;

	if (descp->vdesc_vp_offsets == NULL ||
	    descp->vdesc_vp_offsets[0] == VDESC_NO_OFFSET)
		return EOPNOTSUPP;
	vp0 = *VOPARG_OFFSETTO(struct vnode **, descp->vdesc_vp_offsets[0], ap);
	mp = vp0->v_mount;
	debug = debugging(mp);
	if (debug)
		printf("%s: %s\n", "idswap_bypass", descp->vdesc_name);

	/* this layer's vnodes become the ones below */
	our_vnodeop_p = vp0->v_op;
	for (i = 0; i < VDESC_MAX_VPS; i++) {
		if (descp->vdesc_vp_offsets[i] == VDESC_NO_OFFSET)
			break;
		vps_p[i] = VOPARG_OFFSETTO(struct vnode **, descp->vdesc_vp_offsets[i], ap);
		old_vps[i] = NULL;
		if (i > 0 && (*vps_p[i] == NULL || (*vps_p[i])->v_op != our_vnodeop_p))
			continue;
		old_vps[i] = *vps_p[i];
		*vps_p[i] = LAYERVPTOLOWERVP(old_vps[i]);
		if (flags & (VDESC_VP0_WILLRELE << i))
			vref(*vps_p[i]);
	}
	nvps = i;

	if (descp->vdesc_cred_offset != VDESC_NO_OFFSET) {
		credpp = VOPARG_OFFSETTO(kauth_cred_t *, descp->vdesc_cred_offset, ap);
		savecred = *credpp;
		credcopy = map_copy(mp, credpp, "idswap_bypass", "");
	}
	if (descp->vdesc_componentname_offset != VDESC_NO_OFFSET) {
		cnp = *VOPARG_OFFSETTO(struct componentname **,
		    descp->vdesc_componentname_offset, ap);
		savecompcred = cnp->cn_cred;
		compcopy = map_copy(mp, &cnp->cn_cred, "idswap_bypass", "component credit ");
	}

	/* the same operation one layer down */
	error = (*(*vps_p[0])->v_op[descp->vdesc_offset])(ap);

	for (i = 0; i < nvps; i++) {
		if (old_vps[i] == NULL)
			continue;
		*vps_p[i] = old_vps[i];
		if ((flags & (VDESC_VP0_WILLUNLOCK << i)) && old_vps[i]->v_vnlock == NULL)
			(void)vlockmgr(&old_vps[i]->v_lock, LK_RELEASE);
	}

	/*
	 * A vnode handed back is wrapped in one of this layer.  The upper
	 * vnodes that the operation releases are released only after that:
	 * making the new node may recycle a vnode that nobody holds, and the
	 * directory the operation worked in must not be that one while the
	 * operation is still under way.
	 */
	if (descp->vdesc_vpp_offset != VDESC_NO_OFFSET && !(flags & VDESC_NOMAP_VPP) &&
	    error == 0 && !(flags & VDESC_VPP_WILLRELE)) {
		struct vnode **vpp = *VOPARG_OFFSETTO(struct vnode ***,
		    descp->vdesc_vpp_offset, ap);
		if (*vpp != NULL) {
			struct vnode *lowervp = *vpp;
			error = layer_node_create(mp, lowervp, vpp);
			if (error) {
				vput(lowervp);
				*vpp = NULL;
			}
		}
	}
	for (i = 0; i < nvps; i++)
		if (old_vps[i] != NULL && (flags & (VDESC_VP0_WILLRELE << i)))
			vrele(old_vps[i]);

	if (credcopy != NULL) {
		if (traced(debug, credcopy))
			printf("idswap_bypass: returning-user was %d\n",
			    (int)kauth_cred_geteuid(credcopy));
		kauth_cred_free(credcopy);
		*credpp = savecred;
		if (traced(debug, savecred))
			printf("idswap_bypass: returning-user now %d\n\n",
			    (int)kauth_cred_geteuid(savecred));
	}
	if (compcopy != NULL) {
		if (traced(debug, compcopy))
			printf("idswap_bypass: returning-component-user was %d\n",
			    (int)kauth_cred_geteuid(compcopy));
		kauth_cred_free(compcopy);
		cnp->cn_cred = savecompcred;
		if (traced(debug, savecompcred))
			printf("idswap_bypass: returning-component-user now %d\n",
			    (int)kauth_cred_geteuid(savecompcred));
	}
	return error;
}

int
idswap_lookup(void *v)
{
	struct vop_lookup_args *ap = v;
	struct vnode *dvp = ap->a_dvp, *ldvp, *vp;
	struct componentname *cnp = ap->a_cnp;
	struct mount *mp = dvp->v_mount;
	int flags = cnp->cn_flags, nameiop = cnp->cn_nameiop;
	bool rdonly = (mp->mnt_flag & MNT_RDONLY) != 0;
	bool debug = debugging(mp);
	kauth_cred_t savecred, copy;
	int error;

	if ((flags & ISLASTCN) && rdonly && (nameiop == DELETE || nameiop == RENAME))
		return EROFS;
	if (debug)
		printf("idswap_lookup\n");
	savecred = cnp->cn_cred;
	copy = map_copy(mp, &cnp->cn_cred, "idswap_lookup", "component credit ");

	ldvp = LAYERVPTOLOWERVP(dvp);
	ap->a_dvp = ldvp;
	error = (*ldvp->v_op[VOFFSET(vop_lookup)])(ap);
	ap->a_dvp = dvp;
	vp = *ap->a_vpp;
	*ap->a_vpp = NULL;

	if (error == EJUSTRETURN && (flags & ISLASTCN) && rdonly &&
	    (nameiop == CREATE || nameiop == RENAME))
		error = EROFS;
	if (vp != NULL && vp == ldvp) {
		/* "." : this directory itself */
		vref(dvp);
		*ap->a_vpp = dvp;
		vrele(vp);
	} else if (vp != NULL) {
		int cerror = layer_node_create(mp, vp, ap->a_vpp);
		if (cerror) {
			vput(vp);
			*ap->a_vpp = NULL;
			error = cerror;
		}
	}

	if (copy != NULL) {
		if (traced(debug, copy))
			printf("idswap_lookup: returning-component-user was %d\n",
			    (int)kauth_cred_geteuid(copy));
		kauth_cred_free(copy);
		cnp->cn_cred = savecred;
		if (traced(debug, savecred))
			printf("idswap_lookup: returning-component-user now %d\n",
			    (int)kauth_cred_geteuid(savecred));
	}
	return error;
}

int
idswap_rename(void *v)
{
	struct vop_rename_args *ap = v;
	struct componentname *tcnp = ap->a_tcnp;
	struct vnode *tvp = ap->a_tvp;
	struct mount *mp = ap->a_fdvp->v_mount;
	kauth_cred_t savecred = tcnp->cn_cred, copy;
	int error;

	copy = map_copy(mp, &tcnp->cn_cred, "idswap_rename", "rename component credit ");
	if (tvp != NULL && tvp->v_mount == mp) {
		/* the replaced file goes as soon as it is released */
		vref(tvp);
		error = idswap_bypass(ap);
		if (error == 0)
			VTOLAYER(tvp)->ln_flags |= LAYER_NODE_REMOVED;
		vrele(tvp);
	} else
		error = idswap_bypass(ap);
	if (copy != NULL) {
		kauth_cred_free(copy);
		tcnp->cn_cred = savecred;
	}
	return error;
}

int
idswap_getattr(void *v)
{
	struct vop_getattr_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	struct mount *mp = vp->v_mount;
	struct idswap_tables *it = MOUNTTOIDSWAP(mp);
	bool debug = debugging(mp);
	uint32_t lower, id;
	int error;

	if ((error = idswap_bypass(ap)) != 0)
		return error;
	vap->va_fsid = (dev_t)mp->mnt_stat.f_fsidx.__fsid_val[0];
	if (debug)
		printf("idswap_getattr: mapped uid = %d, mapped gid = %d\n",
		    (int)vap->va_uid, (int)vap->va_gid);

	lower = vap->va_uid;
	id = idswap_reverse_findid(lower, it->it_uids, it->it_nuids);
	vap->va_uid = id == IDSWAP_NONE ? IDSWAP_NOBODY_UID : id;
	if (debug)
		printf("idswap_getattr: original uid = %d\n", (int)lower);

	lower = vap->va_gid;
	id = idswap_reverse_findid(lower, it->it_gids, it->it_ngids);
	vap->va_gid = id == IDSWAP_NONE ? IDSWAP_NOBODY_GID : id;
	if (debug)
		printf("idswap_getattr: original gid = %d\n", (int)lower);
	return 0;
}

/*
 * A new owner or group is mapped down like the caller's ids; an id without
 * a pair cannot be given below, so the change is refused and nothing moves.
 */
int
idswap_setattr(void *v)
{
	struct vop_setattr_args *ap = v;
	struct vattr *vap = ap->a_vap, mapped;
	struct idswap_tables *it = MOUNTTOIDSWAP(ap->a_vp->v_mount);
	uint32_t id;
	int error;

	if (vap->va_uid == (uid_t)VNOVAL && vap->va_gid == (gid_t)VNOVAL)
		return layer_setattr(ap);
	mapped = *vap;
	if (vap->va_uid != (uid_t)VNOVAL) {
		id = idswap_findid(vap->va_uid, it->it_uids, it->it_nuids);
		if (id == IDSWAP_NONE)
			return EPERM;
		mapped.va_uid = id;
	}
	if (vap->va_gid != (gid_t)VNOVAL) {
		id = idswap_findid(vap->va_gid, it->it_gids, it->it_ngids);
		if (id == IDSWAP_NONE)
			return EPERM;
		mapped.va_gid = id;
	}
	ap->a_vap = &mapped;
	error = layer_setattr(ap);
	ap->a_vap = vap;
	return error;
}

int
idswap_print(void *v)
{
	struct vop_print_args *ap = v;
	struct vnode *vp = ap->a_vp;
	printf("\ttag VT_IDSWAPFS, vp=%p, lowervp=%p\n", (void *)vp,
	    (void *)LAYERVPTOLOWERVP(vp));
	return 0;
}
