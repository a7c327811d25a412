/*
 * The mount-argument record of the "filecore" file system, as a mount
 * program hands it to the kernel (124 bytes, the machine's own byte order).
 * Fixed-width types only: the module, vkfs and the tests all include it.
 */
#ifndef DISCVOL_ARGS_H
#define DISCVOL_ARGS_H

#include <stdint.h>

struct filecore_mount_args {
	uint32_t	devpath;		/* user address of the device path;
					 * 0 on return from an argument query */
	uint8_t		reserved[108];	/* not read */
	uint32_t	uid;		/* owner of every file (unless
					 * FILECORE_MF_MOUNTER_IDS) */
	uint32_t	gid;		/* group of every file (likewise) */
	uint32_t	flags;		/* FILECORE_MF_* */
};
_Static_assert(sizeof(struct filecore_mount_args) == 124,
    "filecore_mount_args is 124 bytes");

/* Mount flags. */
#define FILECORE_MF_OWNER_ONLY	1	/* group and others only with attribute 0x20 */
#define FILECORE_MF_EVERYONE	2	/* owner always r-x, others when readable */
#define FILECORE_MF_OWNER_READS	4	/* every object counts as readable */
#define FILECORE_MF_MOUNTER_IDS	8	/* owner and group are the mounter's */

#endif
