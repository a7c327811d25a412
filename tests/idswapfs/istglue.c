/* Kernel-side helpers of the idswapfs tests (see istglue.h). */
#include "idswapfs.h"
#include "istglue.h"

uint32_t
ist_findid(uint32_t id, const struct idswap_id_pair *t, int32_t count, int reverse)
{
	return reverse ? idswap_reverse_findid(id, t, count) : idswap_findid(id, t, count);
}

static void
fake_mount(struct mount *mp, struct idswap_tables *it,
    const struct idswap_id_pair *uids, int32_t nuids,
    const struct idswap_id_pair *gids, int32_t ngids)
{
	/* Only what idswap_mapids reads is set up: a zeroed mount whose mnt_data points at the tables;
	   a count of 0 or less copies no pairs. */
	memset(mp, 0, sizeof(*mp));
	memset(it, 0, sizeof(*it));
	it->it_nuids = nuids;
	it->it_ngids = ngids;
	memcpy(it->it_uids, uids, (size_t)(nuids > 0 ? nuids : 0) * sizeof(*uids));
	memcpy(it->it_gids, gids, (size_t)(ngids > 0 ? ngids : 0) * sizeof(*gids));
	mp->mnt_data = it;
}

static void
cred_out(kauth_cred_t c, struct ist_cred *out)
{
	memset(out, 0, sizeof(*out));
	out->uid = kauth_cred_getuid(c);
	out->gid = kauth_cred_getgid(c);
	out->euid = kauth_cred_geteuid(c);
	out->egid = kauth_cred_getegid(c);
	out->ngroups = kauth_cred_ngroups(c);
	/* At most 16 groups are copied out, while ngroups keeps the credential's full count. */
	for (u_int i = 0; i < out->ngroups && i < 16; i++)
		out->groups[i] = kauth_cred_group(c, i);
}

int
ist_mapids(const struct idswap_id_pair *uids, int32_t nuids,
    const struct idswap_id_pair *gids, int32_t ngids,
    const struct ist_cred *in, struct ist_cred *out)
{
	/* The tables are static, so the fake mount's mnt_data points at storage that outlives the
	   call; each call overwrites them. */
	static struct idswap_tables it;
	struct mount m;
	struct ist_cred after;
	int error;

	fake_mount(&m, &it, uids, nuids, gids, ngids);
	kauth_cred_t orig = kauth_cred_alloc();
	kauth_cred_setuid(orig, in->uid);
	kauth_cred_setgid(orig, in->gid);
	kauth_cred_seteuid(orig, in->euid);
	kauth_cred_setegid(orig, in->egid);
	/* Groups are given from kernel space; on failure only the original exists and is freed, and -1
	   sets this case apart from the results 0 and 1. */
	error = kauth_cred_setgroups(orig, in->groups, in->ngroups, (uid_t)-1, UIO_SYSSPACE);
	if (error) {
		kauth_cred_free(orig);
		return -1;
	}
	kauth_cred_t copy = kauth_cred_dup(orig);
	idswap_mapids(&m, copy);
	cred_out(copy, out);
	/* Both credentials are read out before either is freed. */
	cred_out(orig, &after);
	kauth_cred_free(copy);
	kauth_cred_free(orig);
	/* Only the effective ids and the groups of the original are compared; its real uid and gid are
	   not checked. */
	return after.euid != in->euid || after.egid != in->egid ||
	    after.ngroups != in->ngroups ||
	    memcmp(after.groups, in->groups, in->ngroups * sizeof(uint32_t)) != 0;
}

int
ist_map_special(int which)
{
	static struct idswap_tables it;
	struct mount m;
	kauth_cred_t c = which ? FSCRED : NOCRED, k = c;

	fake_mount(&m, &it, NULL, 0, NULL, 0);
	idswap_mapids(&m, k);
	/* 1 only when k still equals c and the special credential's effective uid is 0. */
	return k == c && kauth_cred_geteuid(c) == 0;
}

static struct mount *
mount_named(const char *mnt)
{
	struct mount *mp;
	/* Mounts are found by the name kept in mnt_private; a mount without one is passed over. */
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		if (mp->mnt_private != NULL && strcmp(mp->mnt_private, mnt) == 0)
			return mp;
	return NULL;
}

int
ist_dot_lookup(const char *mnt, int *same, int *delta)
{
	struct mount *mp = mount_named(mnt);
	struct componentname cn;
	struct vnode *dvp, *vp;
	int error;

	if (mp == NULL)
		return ENOENT;
	if ((error = VFS_ROOT(mp, &dvp)) != 0)
		return error;
	memset(&cn, 0, sizeof(cn));
	cn.cn_nameiop = LOOKUP;
	cn.cn_flags = ISLASTCN;
	cn.cn_cred = kauth_cred_get();
	cn.cn_nameptr = ".";
	cn.cn_namelen = 1;
	/* The use count is read just before the look-up, so delta is the number of references the
	   look-up added. */
	int before = dvp->v_usecount;
	error = VOP_LOOKUP(dvp, &vp, &cn);
	if (error == 0) {
		*same = vp == dvp;
		*delta = dvp->v_usecount - before;
		/* When the look-up gave back the root itself, vrele drops only the added reference, since
		   the one lock on it came from VFS_ROOT and the final vput releases it; any other vnode is
		   unlocked and released by vput. */
		if (vp == dvp)
			vrele(vp);
		else
			vput(vp);
	}
	vput(dvp);
	return error;
}

int
ist_access_special(const char *path, int which)
{
	struct nameidata nd;
	int error;

	memset(&nd, 0, sizeof(nd));
	/* LOCKLEAF hands back the vnode locked for VOP_ACCESS, and vput then both unlocks and releases
	   it. */
	NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_SYSSPACE, path);
	if ((error = namei(&nd)) != 0)
		return error;
	error = VOP_ACCESS(nd.ni_vp, VREAD, which ? FSCRED : NOCRED);
	vput(nd.ni_vp);
	return error;
}
