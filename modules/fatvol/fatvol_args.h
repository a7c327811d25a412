/*
 * The records of fatvol that cross between a user program and the kernel:
 * the mount-argument record with its option bits, and the file handle.
 * Fixed-width types only: this header is compiled both as kernel code and
 * as hosted C (vkfs, the tests).  The records are in the machine's own
 * byte order.
 */
#ifndef FATVOL_ARGS_H
#define FATVOL_ARGS_H

#include <stdint.h>

/* Mount-argument record (140 bytes, the target's 32-bit layout). */
#define FATVOL_ARGSVERSION	3
struct fatvol_args {
	uint32_t	devpath;	/* user address of the device path */
	uint8_t		reserved[108];	/* not read */
	uint32_t	uid;		/* owner of every file */
	uint32_t	gid;		/* group of every file */
	uint32_t	mask;		/* file permission mask */
	uint32_t	flags;		/* OPT_* */
	uint32_t	version;	/* with OPT_VERSIONED */
	uint32_t	dirmask;	/* directory permission mask (version 2 on) */
	int32_t		gmtoff;		/* seconds east of UTC (version 3 on) */
};
_Static_assert(sizeof(struct fatvol_args) == 140, "fatvol_args is 140 bytes");

/* Mount options, the low five bits of flags. */
#define OPT_SHORT_NAMES		0x01
#define OPT_LONG_NAMES		0x02
#define OPT_NO_WIN95		0x04
#define OPT_LOGICAL_SECTORS	0x08
#define OPT_VERSIONED		0x10
#define OPT_MASK		0x1f

/* File handle: the node identity. */
struct fatvol_fid {
	uint16_t	fid_len;	/* 12 */
	uint16_t	fid_pad;
	uint32_t	fid_dirclust;
	uint32_t	fid_diroff;
};
_Static_assert(sizeof(struct fatvol_fid) == 12, "fatvol_fid is 12 bytes");

#endif /* FATVOL_ARGS_H */
