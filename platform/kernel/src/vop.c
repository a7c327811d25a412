/*
 * Vnode operation descriptors, operation vectors, and the VOP_* calls.
 * Each call checks the lock and reference contract of its operation on
 * entry and on return; a broken contract is a panic naming the operation.
 */
#include "kern.h"

/* Builds each filesystem's table of operation functions from its list of entries, and wraps every
   operation in a VOP_* call that checks the vnodes' references and locks around the dispatch. Each
   vnodeop_desc holds a slot index (VOFF_*), the operation's name, flags saying which vnodes the
   operation puts or releases, and the offsets of its vnode, result-vnode, credential and
   componentname arguments in its args struct. k_build_vector fills a table indexed by those same
   slots, and VCALL_OP indexes vp->v_op with them, so descriptors, tables and calls must all agree
   on one numbering. Setting k_contract_checks to zero turns off most checks, but not the vnode
   magic tests or the missing-table panic. */
int k_contract_checks = 1;

/* Builds an unnamed array of argument offsets ended by VDESC_NO_OFFSET; for example, VDESC_OFFS(a,
   b) is the array {a, b, VDESC_NO_OFFSET}. */
#define VDESC_OFFS(...)	(const int[]){ __VA_ARGS__, VDESC_NO_OFFSET }
/* The offset list for an operation that takes exactly one vnode, member m of args struct t. */
#define ONEVP(t, m)	VDESC_OFFS(VOPARG_OFFSETOF(t, m))

/* The X-macro gives each operation in VELKOR_VOPS a slot index, in list order starting at 0, and
   VOFF_COUNT ends up as their number. */
enum {
#define X(n) VOFF_##n,
	VELKOR_VOPS(X)
#undef X
	VOFF_COUNT
};
/* The tables are allocated and range-checked with VNODE_OPS_COUNT but indexed with VOFF_*, so both
   counts must match. */
_Static_assert(VOFF_COUNT == VNODE_OPS_COUNT, "operation count");

/* Defines vop_<n>_desc with fields in this order: slot, "vop_<n>" name, flags, vnode offset list,
   result-vnode offset, credential offset, componentname offset. */
#define DESC(n, flags, vps, vpp, cred, cnp)				\
	const struct vnodeop_desc vop_##n##_desc = { VOFF_##n, "vop_" #n, flags, \
		vps, vpp, cred, cnp };
/* NOVP means no vnode offset list; NO marks an argument the operation lacks; O(t, m) is the offset
   of m in struct vop_t_args. */
#define NOVP	NULL
#define NO	VDESC_NO_OFFSET
#define O(t, m)	VOPARG_OFFSETOF(struct vop_##t##_args, m)

/* The default descriptor takes no arguments. In an entry list it names the fallback function that
   k_build_vector puts into every slot the list leaves empty. */
DESC(default, 0, NOVP, NO, NO, NO)
DESC(lookup, 0, ONEVP(struct vop_lookup_args, a_dvp), O(lookup, a_vpp), NO, O(lookup, a_cnp))
DESC(create, VDESC_VP0_WILLPUT, ONEVP(struct vop_create_args, a_dvp), O(create, a_vpp), NO, O(create, a_cnp))
DESC(mknod, VDESC_VP0_WILLPUT, ONEVP(struct vop_mknod_args, a_dvp), O(mknod, a_vpp), NO, O(mknod, a_cnp))
DESC(open, 0, ONEVP(struct vop_open_args, a_vp), NO, O(open, a_cred), NO)
DESC(close, 0, ONEVP(struct vop_close_args, a_vp), NO, O(close, a_cred), NO)
DESC(access, 0, ONEVP(struct vop_access_args, a_vp), NO, O(access, a_cred), NO)
DESC(getattr, 0, ONEVP(struct vop_getattr_args, a_vp), NO, O(getattr, a_cred), NO)
DESC(setattr, 0, ONEVP(struct vop_setattr_args, a_vp), NO, O(setattr, a_cred), NO)
DESC(read, 0, ONEVP(struct vop_read_args, a_vp), NO, O(read, a_cred), NO)
DESC(write, 0, ONEVP(struct vop_write_args, a_vp), NO, O(write, a_cred), NO)
DESC(fcntl, 0, ONEVP(struct vop_fcntl_args, a_vp), NO, O(fcntl, a_cred), NO)
DESC(ioctl, 0, ONEVP(struct vop_ioctl_args, a_vp), NO, O(ioctl, a_cred), NO)
DESC(poll, 0, ONEVP(struct vop_poll_args, a_vp), NO, NO, NO)
DESC(kqfilter, 0, ONEVP(struct vop_kqfilter_args, a_vp), NO, NO, NO)
DESC(revoke, 0, ONEVP(struct vop_revoke_args, a_vp), NO, NO, NO)
DESC(mmap, 0, ONEVP(struct vop_mmap_args, a_vp), NO, O(mmap, a_cred), NO)
DESC(fsync, 0, ONEVP(struct vop_fsync_args, a_vp), NO, O(fsync, a_cred), NO)
DESC(seek, 0, ONEVP(struct vop_seek_args, a_vp), NO, O(seek, a_cred), NO)
DESC(remove, VDESC_VP0_WILLPUT | VDESC_VP1_WILLPUT,
    VDESC_OFFS(O(remove, a_dvp), O(remove, a_vp)), NO, NO, O(remove, a_cnp))
DESC(link, VDESC_VP0_WILLPUT, VDESC_OFFS(O(link, a_dvp), O(link, a_vp)), NO, NO, O(link, a_cnp))
DESC(rename, VDESC_VP0_WILLRELE | VDESC_VP1_WILLRELE | VDESC_VP2_WILLPUT | VDESC_VP3_WILLPUT,
    VDESC_OFFS(O(rename, a_fdvp), O(rename, a_fvp), O(rename, a_tdvp), O(rename, a_tvp)),
    NO, NO, O(rename, a_fcnp))
DESC(mkdir, VDESC_VP0_WILLPUT, ONEVP(struct vop_mkdir_args, a_dvp), O(mkdir, a_vpp), NO, O(mkdir, a_cnp))
DESC(rmdir, VDESC_VP0_WILLPUT | VDESC_VP1_WILLPUT,
    VDESC_OFFS(O(rmdir, a_dvp), O(rmdir, a_vp)), NO, NO, O(rmdir, a_cnp))
DESC(symlink, VDESC_VP0_WILLPUT, ONEVP(struct vop_symlink_args, a_dvp), O(symlink, a_vpp), NO, O(symlink, a_cnp))
DESC(readdir, 0, ONEVP(struct vop_readdir_args, a_vp), NO, O(readdir, a_cred), NO)
DESC(readlink, 0, ONEVP(struct vop_readlink_args, a_vp), NO, O(readlink, a_cred), NO)
DESC(abortop, 0, ONEVP(struct vop_abortop_args, a_dvp), NO, NO, O(abortop, a_cnp))
DESC(inactive, VDESC_VP0_WILLUNLOCK, ONEVP(struct vop_inactive_args, a_vp), NO, NO, NO)
DESC(reclaim, 0, ONEVP(struct vop_reclaim_args, a_vp), NO, NO, NO)
DESC(lock, 0, ONEVP(struct vop_lock_args, a_vp), NO, NO, NO)
DESC(unlock, 0, ONEVP(struct vop_unlock_args, a_vp), NO, NO, NO)
DESC(bmap, 0, ONEVP(struct vop_bmap_args, a_vp), O(bmap, a_vpp), NO, NO)
DESC(strategy, 0, ONEVP(struct vop_strategy_args, a_vp), NO, NO, NO)
DESC(print, 0, ONEVP(struct vop_print_args, a_vp), NO, NO, NO)
DESC(islocked, 0, ONEVP(struct vop_islocked_args, a_vp), NO, NO, NO)
DESC(pathconf, 0, ONEVP(struct vop_pathconf_args, a_vp), NO, NO, NO)
DESC(advlock, 0, ONEVP(struct vop_advlock_args, a_vp), NO, NO, NO)
DESC(whiteout, 0, ONEVP(struct vop_whiteout_args, a_dvp), NO, NO, O(whiteout, a_cnp))
DESC(getpages, 0, ONEVP(struct vop_getpages_args, a_vp), NO, NO, NO)
DESC(putpages, 0, ONEVP(struct vop_putpages_args, a_vp), NO, NO, NO)
DESC(bwrite, 0, NOVP, NO, NO, NO)

/* ---- vectors ---------------------------------------------------------------- */

void
k_build_vector(const struct vnodeopv_desc *opv)
{
	/* The table is zeroed, so every slot without an entry stays NULL until the third pass. */
	int (**vec)(void *) = k_zalloc(sizeof(*vec) * VNODE_OPS_COUNT);
	/* When the list has no default entry, or gives it a NULL function, empty slots get
	   vn_default_error. */
	int (*deflt)(void *) = vn_default_error;
	const struct vnodeopv_entry_desc *e;
	/* The first pass only finds the fallback. The entry list ends at the first entry whose
	   operation is NULL. */
	for (e = opv->opv_desc_ops; e->opve_op != NULL; e++)
		if (e->opve_op == &vop_default_desc && e->opve_impl != NULL)
			deflt = e->opve_impl;
	/* If the list names a slot twice, the later entry wins. An entry whose function is NULL leaves
	   its slot empty, and the third pass fills it. */
	for (e = opv->opv_desc_ops; e->opve_op != NULL; e++) {
		int off = e->opve_op->vdesc_offset;
		/* A slot outside the table cannot be stored, so it panics at attach time rather than
		   writing past the allocation. */
		if (off < 0 || off >= VNODE_OPS_COUNT)
			panic("vfs_attach: operation %s out of range", e->opve_op->vdesc_name);
		vec[off] = e->opve_impl;
	}
	/* After this pass no slot is NULL, so VCALL_OP never calls through a NULL entry of a built
	   table. */
	for (int i = 0; i < VNODE_OPS_COUNT; i++)
		if (vec[i] == NULL)
			vec[i] = deflt;
	*opv->opv_desc_vector_p = vec;
}

void
k_free_vector(const struct vnodeopv_desc *opv)
{
	/* Clears the pointer the table was stored through, so that pointer no longer refers to
	   released memory. */
	k_release(*opv->opv_desc_vector_p);
	*opv->opv_desc_vector_p = NULL;
}

/* ---- contract checks ---------------------------------------------------------- */

static const char *
vop_name(const struct vnodeop_desc *d)
{
	return d->vdesc_name;
}

static bool
checkable(struct vnode *vp)
{
	/* Lock and reference checks skip NULL vnodes, VBAD vnodes and vnodes marked VI_CLEAN or
	   VI_XLOCK; all of them are skipped when checks are off. */
	return k_contract_checks && vp != NULL && vp->v_type != VBAD &&
	    !(vp->v_iflag & (VI_CLEAN | VI_XLOCK));
}

static void
want_ref(const struct vnodeop_desc *d, struct vnode *vp, const char *arg)
{
	/* Runs even with checks off: a NULL pointer or a wrong magic always panics. */
	if (vp == NULL || vp->v_magic != KMAGIC_VNODE)
		panic("%s: %s is not a vnode", vop_name(d), arg);
	/* A count of zero or below means the caller passed a vnode it holds no reference to. */
	if (checkable(vp) && vp->v_usecount <= 0)
		panic("%s: %s (vnode %p) is not referenced", vop_name(d), arg, (void *)vp);
}

static void
want_locked(const struct vnodeop_desc *d, struct vnode *vp, const char *arg,
    const char *when)
{
	if (checkable(vp) && k_vislocked(vp) == 0)
		panic("%s: %s (vnode %p) not locked %s", vop_name(d), arg, (void *)vp, when);
}

static void
want_unlocked(const struct vnodeop_desc *d, struct vnode *vp, const char *arg,
    const char *when)
{
	if (checkable(vp) && k_vislocked(vp) != 0)
		panic("%s: %s (vnode %p) locked %s", vop_name(d), arg, (void *)vp, when);
}

/* before is the use count read just before the call. The check passes when the count dropped by
   exactly one or by more. With before = 3, a count of 2 or 1 passes and 3 panics. Marker vnodes,
   and vnodes whose magic has changed, are not checked. */
static void
want_released(const struct vnodeop_desc *d, struct vnode *vp, int before, const char *arg)
{
	/* the reference taken into the call must have been given up */
	if (k_contract_checks && vp->v_magic == KMAGIC_VNODE && !(vp->v_iflag & VI_MARKER) &&
	    vp->v_usecount != before - 1 && vp->v_usecount >= before)
		panic("%s: %s (vnode %p) not released", vop_name(d), arg, (void *)vp);
}

/* Dispatches through the operation table of the vnode given, for example fdvp for rename or dvp
   for remove, using the operation's slot. It panics if the vnode has no table. */
#define VCALL_OP(vp, n, ap)						\
	({ if ((vp)->v_op == NULL) panic("vop_" #n ": vnode without operations"); \
	   (*((vp)->v_op[VOFF_##n]))(ap); })

/* A locked-on-entry, locked-on-return operation on one vnode. */
#define LLL(n, vp, ap) do {						\
	want_ref(&vop_##n##_desc, vp, "vp");				\
	want_locked(&vop_##n##_desc, vp, "vp", "on entry");		\
	error = VCALL_OP(vp, n, ap);					\
	want_locked(&vop_##n##_desc, vp, "vp", "on return");		\
} while (0)
/* Like LLL, but the vnode must be unlocked both before and after the call. */
#define UUU(n, vp, ap) do {						\
	want_ref(&vop_##n##_desc, vp, "vp");				\
	want_unlocked(&vop_##n##_desc, vp, "vp", "on entry");		\
	error = VCALL_OP(vp, n, ap);					\
	want_unlocked(&vop_##n##_desc, vp, "vp", "on return");		\
} while (0)
/* Checks only the reference; the vnode may be locked or not. */
#define ANY(n, vp, ap) do {						\
	want_ref(&vop_##n##_desc, vp, "vp");				\
	error = VCALL_OP(vp, n, ap);					\
} while (0)

/* Lookup: dvp locked throughout; a found vnode is locked unless it is dvp. */
int
VOP_LOOKUP(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp)
{
	/* The args struct starts with the descriptor, followed by the arguments in the order the
	   operation's args struct declares them. */
	struct vop_lookup_args a = { &vop_lookup_desc, dvp, vpp, cnp };
	int error;
	*vpp = NULL;
	/* *vpp is cleared before the call, so a success that sets no vnode, or an error that leaves
	   one, can be detected afterward. */
	LLL(lookup, dvp, &a);
	if (error == 0) {
		if (*vpp == NULL)
			panic("vop_lookup: success without a vnode");
		want_ref(&vop_lookup_desc, *vpp, "*vpp");
		/* A lookup may return dvp itself. Its lock was already checked on return by LLL, so the
		   check is not repeated for it. */
		if (*vpp != dvp)
			want_locked(&vop_lookup_desc, *vpp, "*vpp", "on return");
	} else if (*vpp != NULL && k_contract_checks)
		panic("vop_lookup: error %d with a vnode", error);
	return error;
}

/* The creating operations consume dvp (vput) and return the new vnode locked. */
static void
create_exit(const struct vnodeop_desc *d, struct vnode *dvp, int before, int error,
    struct vnode **vpp)
{
	/* The creating operations carry VDESC_VP0_WILLPUT, so dvp's reference must be gone on return,
	   on success and on error alike. */
	want_released(d, dvp, before, "dvp");
	if (error == 0) {
		if (*vpp == NULL)
			panic("%s: success without a vnode", vop_name(d));
		want_ref(d, *vpp, "*vpp");
		want_locked(d, *vpp, "*vpp", "on return");
	}
}

/* Expects the caller to define dvp, vpp, a and error. The use count is read before dispatch so
   that create_exit can see the reference drop. */
#define CREATE_LIKE(n, ...) do {					\
	want_ref(&vop_##n##_desc, dvp, "dvp");				\
	want_locked(&vop_##n##_desc, dvp, "dvp", "on entry");		\
	int before = dvp->v_usecount;					\
	*vpp = NULL;							\
	error = VCALL_OP(dvp, n, &a);					\
	create_exit(&vop_##n##_desc, dvp, before, error, vpp);		\
} while (0)

int
VOP_CREATE(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp,
    struct vattr *vap)
{
	struct vop_create_args a = { &vop_create_desc, dvp, vpp, cnp, vap };
	int error;
	CREATE_LIKE(create);
	return error;
}

int
VOP_MKNOD(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp,
    struct vattr *vap)
{
	struct vop_mknod_args a = { &vop_mknod_desc, dvp, vpp, cnp, vap };
	int error;
	CREATE_LIKE(mknod);
	return error;
}

int
VOP_MKDIR(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp,
    struct vattr *vap)
{
	struct vop_mkdir_args a = { &vop_mkdir_desc, dvp, vpp, cnp, vap };
	int error;
	CREATE_LIKE(mkdir);
	return error;
}

int
VOP_SYMLINK(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp,
    struct vattr *vap, char *target)
{
	struct vop_symlink_args a = { &vop_symlink_desc, dvp, vpp, cnp, vap, target };
	int error;
	CREATE_LIKE(symlink);
	return error;
}

int
VOP_OPEN(struct vnode *vp, int mode, kauth_cred_t cred)
{
	struct vop_open_args a = { &vop_open_desc, vp, mode, cred };
	int error;
	LLL(open, vp, &a);
	return error;
}

int
VOP_CLOSE(struct vnode *vp, int fflag, kauth_cred_t cred)
{
	struct vop_close_args a = { &vop_close_desc, vp, fflag, cred };
	int error;
	LLL(close, vp, &a);
	return error;
}

int
VOP_ACCESS(struct vnode *vp, int mode, kauth_cred_t cred)
{
	struct vop_access_args a = { &vop_access_desc, vp, mode, cred };
	int error;
	LLL(access, vp, &a);
	return error;
}

int
VOP_GETATTR(struct vnode *vp, struct vattr *vap, kauth_cred_t cred)
{
	struct vop_getattr_args a = { &vop_getattr_desc, vp, vap, cred };
	int error;
	/* getattr may be called with the vnode locked or not; only the reference is checked. */
	ANY(getattr, vp, &a);
	return error;
}

int
VOP_SETATTR(struct vnode *vp, struct vattr *vap, kauth_cred_t cred)
{
	struct vop_setattr_args a = { &vop_setattr_desc, vp, vap, cred };
	int error;
	LLL(setattr, vp, &a);
	return error;
}

int
VOP_READ(struct vnode *vp, struct uio *uio, int ioflag, kauth_cred_t cred)
{
	struct vop_read_args a = { &vop_read_desc, vp, uio, ioflag, cred };
	int error;
	LLL(read, vp, &a);
	return error;
}

int
VOP_WRITE(struct vnode *vp, struct uio *uio, int ioflag, kauth_cred_t cred)
{
	struct vop_write_args a = { &vop_write_desc, vp, uio, ioflag, cred };
	int error;
	LLL(write, vp, &a);
	return error;
}

int
VOP_IOCTL(struct vnode *vp, u_long command, void *data, int fflag, kauth_cred_t cred)
{
	struct vop_ioctl_args a = { &vop_ioctl_desc, vp, command, data, fflag, cred };
	int error;
	/* ioctl does not check the lock state either. */
	ANY(ioctl, vp, &a);
	return error;
}




int
VOP_FSYNC(struct vnode *vp, kauth_cred_t cred, int flags, off_t offlo, off_t offhi)
{
	struct vop_fsync_args a = { &vop_fsync_desc, vp, cred, flags, offlo, offhi };
	int error;
	/* fsync requires the vnode to be locked on entry and still locked on return. */
	LLL(fsync, vp, &a);
	return error;
}


/* remove and rmdir consume both vnodes (vp may be dvp itself). */
#define REMOVE_LIKE(n) do {						\
	const struct vnodeop_desc *d = &vop_##n##_desc;			\
	want_ref(d, dvp, "dvp");					\
	want_ref(d, vp, "vp");						\
	want_locked(d, dvp, "dvp", "on entry");				\
	want_locked(d, vp, "vp", "on entry");				\
	int bd = dvp->v_usecount, bv = vp->v_usecount;			\
	error = VCALL_OP(dvp, n, &a);					\
	if (dvp == vp)							\
		want_released(d, vp, bv - 1, "vp");			\
	else {								\
		want_released(d, dvp, bd, "dvp");			\
		want_released(d, vp, bv, "vp");			\
	}								\
} while (0)

int
VOP_REMOVE(struct vnode *dvp, struct vnode *vp, struct componentname *cnp)
{
	struct vop_remove_args a = { &vop_remove_desc, dvp, vp, cnp };
	int error;
	/* When dvp and vp are the same vnode, both references are on it and the count must fall by
	   two. Passing bv - 1 as before does that: with bv = 4, a count of 2 passes and 3 panics. */
	REMOVE_LIKE(remove);
	return error;
}

int
VOP_RMDIR(struct vnode *dvp, struct vnode *vp, struct componentname *cnp)
{
	struct vop_rmdir_args a = { &vop_rmdir_desc, dvp, vp, cnp };
	int error;
	REMOVE_LIKE(rmdir);
	return error;
}

/* link puts only dvp (VDESC_VP0_WILLPUT). vp must be unlocked before and after the call, and its
   reference is not checked on return. */
int
VOP_LINK(struct vnode *dvp, struct vnode *vp, struct componentname *cnp)
{
	struct vop_link_args a = { &vop_link_desc, dvp, vp, cnp };
	const struct vnodeop_desc *d = &vop_link_desc;
	int error;
	want_ref(d, dvp, "dvp");
	want_ref(d, vp, "vp");
	want_locked(d, dvp, "dvp", "on entry");
	want_unlocked(d, vp, "vp", "on entry");
	int bd = dvp->v_usecount;
	error = VCALL_OP(dvp, link, &a);
	want_released(d, dvp, bd, "dvp");
	want_unlocked(d, vp, "vp", "on return");
	return error;
}

/* rename: fdvp, fvp referenced and unlocked; tdvp, tvp locked; all released. */
int
VOP_RENAME(struct vnode *fdvp, struct vnode *fvp, struct componentname *fcnp,
    struct vnode *tdvp, struct vnode *tvp, struct componentname *tcnp)
{
	struct vop_rename_args a = { &vop_rename_desc, fdvp, fvp, fcnp, tdvp, tvp, tcnp };
	const struct vnodeop_desc *d = &vop_rename_desc;
	int error;
	want_ref(d, fdvp, "fdvp");
	want_ref(d, fvp, "fvp");
	want_ref(d, tdvp, "tdvp");
	want_locked(d, tdvp, "tdvp", "on entry");
	if (tvp != NULL) {
		want_ref(d, tvp, "tvp");
		want_locked(d, tvp, "tvp", "on entry");
	}
	/* The source vnodes may be the same vnode as tdvp or tvp, which must be locked, so the
	   unlocked check applies only when they are distinct. */
	if (fdvp != tdvp && fdvp != tvp)
		want_unlocked(d, fdvp, "fdvp", "on entry");
	if (fvp != tdvp && fvp != tvp)
		want_unlocked(d, fvp, "fvp", "on entry");
	/* Dispatches through fdvp's table, even though the target vnodes may belong to other tables. */
	error = VCALL_OP(fdvp, rename, &a);
	/* the vnodes may be shared among the four: only locks are checked */
	if (k_contract_checks) {
		/* The return check runs only while k_locked_vnodes is nonzero. tvp may be NULL, and is
		   tested only when it is set. */
		if (k_locked_vnodes != 0 && (k_vislocked(tdvp) || (tvp && k_vislocked(tvp)) ||
		    k_vislocked(fdvp) || k_vislocked(fvp)))
			panic("vop_rename: a vnode is still locked on return");
	}
	return error;
}

int
VOP_READDIR(struct vnode *vp, struct uio *uio, kauth_cred_t cred, int *eofflag,
    off_t **cookies, int *ncookies)
{
	struct vop_readdir_args a = { &vop_readdir_desc, vp, uio, cred, eofflag, cookies,
		ncookies };
	int error;
	/* readdir requires the vnode to be locked on entry and still locked on return. */
	LLL(readdir, vp, &a);
	return error;
}

int
VOP_READLINK(struct vnode *vp, struct uio *uio, kauth_cred_t cred)
{
	struct vop_readlink_args a = { &vop_readlink_desc, vp, uio, cred };
	int error;
	LLL(readlink, vp, &a);
	return error;
}

int
VOP_ABORTOP(struct vnode *dvp, struct componentname *cnp)
{
	struct vop_abortop_args a = { &vop_abortop_desc, dvp, cnp };
	int error;
	/* abortop checks only dvp's reference, whatever its lock state. */
	ANY(abortop, dvp, &a);
	return error;
}

/* inactive makes no reference check and must unlock vp (VDESC_VP0_WILLUNLOCK). The return test
   uses k_vislocked directly, so even a VBAD or cleaned vnode panics if it is still locked. */
int
VOP_INACTIVE(struct vnode *vp, bool *recycle)
{
	struct vop_inactive_args a = { &vop_inactive_desc, vp, recycle };
	const struct vnodeop_desc *d = &vop_inactive_desc;
	int error;
	want_locked(d, vp, "vp", "on entry");
	error = VCALL_OP(vp, inactive, &a);
	if (k_contract_checks && k_vislocked(vp))
		panic("vop_inactive: vp (vnode %p) still locked on return", (void *)vp);
	return error;
}

/* reclaim makes no reference check, and requires vp unlocked on entry and on return, tested
   directly rather than through checkable. */
int
VOP_RECLAIM(struct vnode *vp)
{
	struct vop_reclaim_args a = { &vop_reclaim_desc, vp };
	int error;
	if (k_contract_checks && k_vislocked(vp))
		panic("vop_reclaim: vp (vnode %p) locked on entry", (void *)vp);
	error = VCALL_OP(vp, reclaim, &a);
	if (k_contract_checks && k_vislocked(vp))
		panic("vop_reclaim: vp (vnode %p) locked on return", (void *)vp);
	return error;
}

int
VOP_LOCK(struct vnode *vp, int flags)
{
	struct vop_lock_args a = { &vop_lock_desc, vp, flags };
	int error;
	/* The magic test runs whether or not checks are on. */
	if (vp == NULL || vp->v_magic != KMAGIC_VNODE)
		panic("vop_lock: not a vnode");
	error = VCALL_OP(vp, lock, &a);
	/* A failed lock checks nothing. After a success, checkable still exempts cleaned or VBAD
	   vnodes from the locked check. */
	if (error == 0)
		want_locked(&vop_lock_desc, vp, "vp", "after locking");
	return error;
}

int
VOP_UNLOCK(struct vnode *vp, int flags)
{
	struct vop_unlock_args a = { &vop_unlock_desc, vp, flags };
	int error;
	if (vp == NULL || vp->v_magic != KMAGIC_VNODE)
		panic("vop_unlock: not a vnode");
	/* Tested directly rather than through checkable, so unlocking any vnode that is not locked
	   panics while checks are on. */
	if (k_contract_checks && k_vislocked(vp) == 0)
		panic("vop_unlock: vnode %p is not locked", (void *)vp);
	error = VCALL_OP(vp, unlock, &a);
	return error;
}

int
VOP_BMAP(struct vnode *vp, daddr_t bn, struct vnode **vpp, daddr_t *bnp, int *runp)
{
	struct vop_bmap_args a = { &vop_bmap_desc, vp, bn, vpp, bnp, runp };
	/* bmap, strategy and print make no contract checks; only the missing-table panic in VCALL_OP
	   applies to them. */
	int error = VCALL_OP(vp, bmap, &a);
	return error;
}

int
VOP_STRATEGY(struct vnode *vp, struct buf *bp)
{
	struct vop_strategy_args a = { &vop_strategy_desc, vp, bp };
	return VCALL_OP(vp, strategy, &a);
}

int
VOP_PRINT(struct vnode *vp)
{
	struct vop_print_args a = { &vop_print_desc, vp };
	return VCALL_OP(vp, print, &a);
}

int
VOP_PATHCONF(struct vnode *vp, int name, register_t *retval)
{
	struct vop_pathconf_args a = { &vop_pathconf_desc, vp, name, retval };
	int error;
	/* pathconf requires the vnode to be locked on entry and still locked on return. */
	LLL(pathconf, vp, &a);
	return error;
}

int
VOP_ADVLOCK(struct vnode *vp, void *id, int op, struct flock *fl, int flags)
{
	struct vop_advlock_args a = { &vop_advlock_desc, vp, id, op, fl, flags };
	int error;
	/* advlock requires the vnode to be unlocked both on entry and on return. */
	UUU(advlock, vp, &a);
	return error;
}

/* The page operations are entered with the interlock held and release it. */
int
VOP_GETPAGES(struct vnode *vp, voff_t offset, struct vm_page **m, int *count,
    int centeridx, int access_type, int advice, int flags)
{
	struct vop_getpages_args a = { &vop_getpages_desc, vp, offset, m, count, centeridx,
		access_type, advice, flags };
	/* The caller must hold v_interlock, whether or not other checks apply. */
	if (k_contract_checks && !mutex_owned(&vp->v_interlock))
		panic("vop_getpages: interlock of vnode %p not held on entry", (void *)vp);
	int error = VCALL_OP(vp, getpages, &a);
	/* With PGO_LOCKED in flags the interlock may still be held on return, so it is checked only
	   without that flag. */
	if (k_contract_checks && !(flags & PGO_LOCKED) && mutex_owned(&vp->v_interlock))
		panic("vop_getpages: interlock of vnode %p still held on return", (void *)vp);
	return error;
}

int
VOP_PUTPAGES(struct vnode *vp, voff_t offlo, voff_t offhi, int flags)
{
	struct vop_putpages_args a = { &vop_putpages_desc, vp, offlo, offhi, flags };
	if (k_contract_checks && !mutex_owned(&vp->v_interlock))
		panic("vop_putpages: interlock of vnode %p not held on entry", (void *)vp);
	int error = VCALL_OP(vp, putpages, &a);
	/* putpages has no such exception: while checks are on, the interlock must always be released
	   by return. */
	if (k_contract_checks && mutex_owned(&vp->v_interlock))
		panic("vop_putpages: interlock of vnode %p still held on return", (void *)vp);
	return error;
}
