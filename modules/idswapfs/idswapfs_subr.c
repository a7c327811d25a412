/*
 * Id translation through the mount's tables, and the mapping of a private
 * credential copy from upper to lower ids.
 */
#include "idswapfs.h"

/*
 * The pair index of the first pair whose upper (or lower) id is id, or
 * count.  The scan takes four pairs a step, each compared on its own, so
 * that a match early in the table ends it at once.
 */
#define IDSWAP_SCAN(table, count, id, field) do {				\
	int32_t i_ = 0;							\
	for (; i_ + 4 <= (count); i_ += 4) {				\
		if ((table)[i_].field == (id))				\
			return i_;					\
		if ((table)[i_ + 1].field == (id))			\
			return i_ + 1;					\
		if ((table)[i_ + 2].field == (id))			\
			return i_ + 2;					\
		if ((table)[i_ + 3].field == (id))			\
			return i_ + 3;					\
	}								\
	for (; i_ < (count); i_++)					\
		if ((table)[i_].field == (id))				\
			return i_;					\
	return (count);							\
} while (0)

static inline int32_t
scan_upper(uint32_t id, const struct idswap_id_pair *table, int32_t count)
{
	IDSWAP_SCAN(table, count, id, ip_upper);
}

static inline int32_t
scan_lower(uint32_t id, const struct idswap_id_pair *table, int32_t count)
{
	IDSWAP_SCAN(table, count, id, ip_lower);
}

/* idswap_findid, kept inline for the mapping of every call's credential. */
static inline uint32_t
findid(uint32_t id, const struct idswap_id_pair *table, int32_t count)
{
	int32_t i = scan_upper(id, table, count);
	return i < count ? table[i].ip_lower : IDSWAP_NONE;
}

/* The lower id of the first pair whose upper id is id; IDSWAP_NONE if none. */
uint32_t
idswap_findid(uint32_t id, const struct idswap_id_pair *table, int32_t count)
{
	return findid(id, table, count);
}

/* The upper id of the first pair whose lower id is id; IDSWAP_NONE if none. */
uint32_t
idswap_reverse_findid(uint32_t id, const struct idswap_id_pair *table, int32_t count)
{
	int32_t i = scan_lower(id, table, count);
	return i < count ? table[i].ip_upper : IDSWAP_NONE;
}

void
idswap_mapids(struct mount *mp, kauth_cred_t cred)
{
	struct idswap_tables *it = MOUNTTOIDSWAP(mp);
	gid_t groups[NGROUPS];
	uint32_t id;
	u_int ngroups, i;

	if (cred == NOCRED || cred == FSCRED)
		return;

	id = findid(kauth_cred_geteuid(cred), it->it_uids, it->it_nuids);
	kauth_cred_seteuid(cred, id == IDSWAP_NONE ? IDSWAP_NOBODY_UID : id);
	id = findid(kauth_cred_getegid(cred), it->it_gids, it->it_ngids);
	kauth_cred_setegid(cred, id == IDSWAP_NONE ? IDSWAP_NOBODY_GID : id);

	/* exactly the credential's groups, in order, never past the count */
	ngroups = kauth_cred_ngroups(cred) & 0xffff;
	if (ngroups > NGROUPS)
		ngroups = NGROUPS;	/* no credential holds more */
	for (i = 0; i < ngroups; i++) {
		id = findid(kauth_cred_group(cred, i), it->it_gids, it->it_ngids);
		groups[i] = id == IDSWAP_NONE ? IDSWAP_NOBODY_GID : id;
	}
	(void)kauth_cred_setgroups(cred, groups, ngroups, (uid_t)-1, UIO_SYSSPACE);
}
