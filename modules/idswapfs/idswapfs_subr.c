/*
 * Id translation through the mount's tables, and the mapping of a private
 * credential copy from upper to lower ids.
 */
#include "idswapfs.h"

/* The lower id of the first pair whose upper id is id; IDSWAP_NONE if none. */
uint32_t
idswap_findid(uint32_t id, const struct idswap_id_pair *table, int32_t count)
{
	for (int32_t i = 0; i < count; i++)
		if (table[i].ip_upper == id)
			return table[i].ip_lower;
	return IDSWAP_NONE;
}

/* The upper id of the first pair whose lower id is id; IDSWAP_NONE if none. */
uint32_t
idswap_reverse_findid(uint32_t id, const struct idswap_id_pair *table, int32_t count)
{
	for (int32_t i = 0; i < count; i++)
		if (table[i].ip_lower == id)
			return table[i].ip_upper;
	return IDSWAP_NONE;
}

void
idswap_mapids(struct mount *mp, kauth_cred_t cred)
{
	struct idswap_tables *it = MOUNTTOIDSWAP(mp);
	gid_t groups[IDSWAP_MAXGROUPS];
	uint32_t id;
	u_int ngroups, i;

	if (cred == NOCRED || cred == FSCRED)
		return;

	id = idswap_findid(kauth_cred_geteuid(cred), it->it_uids, it->it_nuids);
	kauth_cred_seteuid(cred, id == IDSWAP_NONE ? IDSWAP_NOBODY_UID : id);
	id = idswap_findid(kauth_cred_getegid(cred), it->it_gids, it->it_ngids);
	kauth_cred_setegid(cred, id == IDSWAP_NONE ? IDSWAP_NOBODY_GID : id);

	/* exactly the credential's groups, in order, never past the count */
	ngroups = kauth_cred_ngroups(cred) & 0xffff;
	if (ngroups > IDSWAP_MAXGROUPS)
		ngroups = IDSWAP_MAXGROUPS;
	for (i = 0; i < ngroups; i++) {
		id = idswap_findid(kauth_cred_group(cred, i), it->it_gids, it->it_ngids);
		groups[i] = id == IDSWAP_NONE ? IDSWAP_NOBODY_GID : id;
	}
	(void)kauth_cred_setgroups(cred, groups, ngroups, (uid_t)-1, UIO_SYSSPACE);
}
