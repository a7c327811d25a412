/*
 * idswapfs: a layer over a directory that maps user and group ids through
 * two tables given at mount time.  Private declarations of the module.
 */
#ifndef IDSWAPFS_H
#define IDSWAPFS_H

#include <velkor/kernel.h>
#include <velkor/layer.h>
#include "idswapfs_args.h"

/* The per-mount state; the layer header comes first. */
struct idswap_tables {
	struct layer_mount	it_layer;
	int32_t			it_nuids;
	int32_t			it_ngids;
	struct idswap_id_pair	it_uids[IDSWAP_MAX_UIDPAIRS];
	struct idswap_id_pair	it_gids[IDSWAP_MAX_GIDPAIRS];
};
#define MOUNTTOIDSWAP(mp)	((struct idswap_tables *)(mp)->mnt_data)

#define IDSWAP_VTAG	VT_IDSWAPFS	/* the kernel's tag for the type */
#define IDSWAP_NONE	0xffffffffu		/* no pair */

extern struct vfsops idswapfs_vfsops;
extern int (**idswap_vnodeop_p)(void *);
extern const struct vnodeopv_desc * const idswapfs_vnodeopv_descs[];

uint32_t idswap_findid(uint32_t, const struct idswap_id_pair *, int32_t);
uint32_t idswap_reverse_findid(uint32_t, const struct idswap_id_pair *, int32_t);
void	idswap_mapids(struct mount *, kauth_cred_t);

int	idswap_bypass(void *);
int	idswap_lookup(void *);
int	idswap_getattr(void *);
int	idswap_setattr(void *);
int	idswap_print(void *);
int	idswap_rename(void *);

#endif
