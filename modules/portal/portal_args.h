/*
 * Records that pass between the portal file system and the programs
 * around it: the credential record of a portal request and the mount
 * arguments.  Both are in the machine's native byte order (they never
 * leave the machine).  This header compiles as kernel code and as hosted
 * C or C++: it needs only the fixed-width integer types.
 */
#ifndef PORTAL_ARGS_H
#define PORTAL_ARGS_H

#include <stdint.h>	/* the compiler's own, also for kernel code */

#define PORTAL_NGROUPS	16

/* Sent ahead of the NUL-terminated key on every request: 80 bytes. */
struct portal_request_cred {
	int32_t		pcr_flag;	/* open mode: FREAD 1, FWRITE 2, ... */
	uint32_t	pcr_uid;	/* effective user id of the opener */
	uint32_t	pcr_gid;	/* effective group id of the opener */
	int16_t		pcr_ngroups;	/* supplementary groups, at most 16 */
	uint16_t	pcr_pad;	/* zero */
	uint32_t	pcr_groups[PORTAL_NGROUPS];	/* unused slots zero */
};

/* Mount arguments: 8 bytes. */
struct portal_mount_args {
	uint32_t	pma_config;	/* user address of the configuration text */
	int32_t		pma_server;	/* descriptor of the server's listening socket */
};

#define PORTAL_CRED_SIZE	80
#define PORTAL_MOUNT_ARGS_SIZE	8

#ifdef __cplusplus
static_assert(sizeof(struct portal_request_cred) == PORTAL_CRED_SIZE,
    "credential record");
static_assert(sizeof(struct portal_mount_args) == PORTAL_MOUNT_ARGS_SIZE,
    "mount arguments");
#else
_Static_assert(sizeof(struct portal_request_cred) == PORTAL_CRED_SIZE,
    "credential record");
_Static_assert(sizeof(struct portal_mount_args) == PORTAL_MOUNT_ARGS_SIZE,
    "mount arguments");
#endif

#endif
