/*
 * The mount-argument record of the id-mapping layer (type "idswap") and the
 * element of its two id tables, as a mount program hands them to the kernel.
 * Words are in the machine's native byte order; addresses are 32-bit user
 * addresses.  Included both by kernel code and by hosted programs.
 */
#ifndef IDSWAPFS_ARGS_H
#define IDSWAPFS_ARGS_H

#include <stdint.h>

#ifndef _KERNEL
typedef uint32_t uaddr32_t;	/* a user address of the 32-bit target */
#endif

#define IDSWAP_MAX_UIDPAIRS	64
#define IDSWAP_MAX_GIDPAIRS	16
#define IDSWAP_NOBODY_UID	32767u	/* an upper user id without a pair */
#define IDSWAP_NOBODY_GID	65534u	/* an upper group id without a pair */

/* One id pair: the id seen through the layer and the id used below. */
struct idswap_id_pair {
	uint32_t	ip_upper;
	uint32_t	ip_lower;
};

struct idswap_mount_args {
	uaddr32_t	ima_target;	/* path of the target directory; 0 on
					 * return from an argument query */
	uint8_t		ima_layer[108];	/* rest of the layer's common block */
	int32_t		ima_nuidpairs;	/* 0 .. 64 */
	int32_t		ima_ngidpairs;	/* 0 .. 16 */
	uaddr32_t	ima_uidpairs;	/* the user-id table */
	uaddr32_t	ima_gidpairs;	/* the group-id table */
};

_Static_assert(sizeof(struct idswap_id_pair) == 8, "id pair size");
_Static_assert(sizeof(struct idswap_mount_args) == 128, "argument record size");
_Static_assert(__builtin_offsetof(struct idswap_mount_args, ima_nuidpairs) == 112,
    "user pair count offset");
_Static_assert(__builtin_offsetof(struct idswap_mount_args, ima_gidpairs) == 124,
    "group table offset");

#endif
