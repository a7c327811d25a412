/*
 * Kernel-side helpers of the idswapfs tests: they call the module's
 * functions and vnode operations directly and report through plain types.
 */
#ifndef ISTGLUE_H
#define ISTGLUE_H

#include <stdint.h>

#include "idswapfs_args.h"

/* A credential as the helpers take and give it. */
struct ist_cred {
	uint32_t	uid, gid;	/* real ids */
	uint32_t	euid, egid;
	uint32_t	ngroups;
	uint32_t	groups[16];
};

/* idswap_findid (reverse 0) or idswap_reverse_findid (reverse 1). */
uint32_t ist_findid(uint32_t id, const struct idswap_id_pair *, int32_t count, int reverse);

/*
 * Makes a credential as 'in' says, maps a copy of it through the tables
 * (as the bypass does) into 'out', and checks that the original kept its
 * ids (0) or not (1).  Both credentials are freed again.
 */
int	ist_mapids(const struct idswap_id_pair *uids, int32_t nuids,
	    const struct idswap_id_pair *gids, int32_t ngids,
	    const struct ist_cred *in, struct ist_cred *out);
/* Maps NOCRED (which 0) or FSCRED (which 1): 1 when it stayed unchanged. */
int	ist_map_special(int which);

/*
 * Looks "." up in the root of mount 'mnt': *same is 1 when the directory
 * itself came back, *delta the change of its use count by the look-up.
 */
int	ist_dot_lookup(const char *mnt, int *same, int *delta);
/* VOP_ACCESS(VREAD) on path with the kernel's special credential
 * NOCRED (which 0) or FSCRED (which 1). */
int	ist_access_special(const char *path, int which);

#endif
