/*
 * ktestfs: a small file system module for the kernel stand-in's own tests.
 * The root directory holds files "f0" ... "f<n-1>"; file i is block i of
 * the device (blocksize bytes each).  Flags switch on deliberate faults.
 * This header is shared by the module and the hosted tests.
 */
#ifndef KTESTFS_H
#define KTESTFS_H

#include <stdint.h>

/* The mount-argument record, in the 32-bit layout of the target. */
struct ktestfs_args {
	uint32_t	devpath;	/* user address of the device path */
	uint32_t	nfiles;
	uint32_t	blocksize;	/* a power of two, 512 ... 65536 */
	uint32_t	flags;
};

#define KTESTFS_BUG_UNLOCKED_LOOKUP	0x01	/* lookup returns the vnode unlocked */
#define KTESTFS_BUG_KEEP_DATA		0x02	/* reclaim leaves v_data set */
#define KTESTFS_BUG_LEAK		0x04	/* mount leaks an M_TEMP allocation */
#define KTESTFS_BUG_HOLD_BUFFER		0x08	/* getattr keeps a buffer held */
#define KTESTFS_BUG_LEAK_NAME		0x10	/* lookup keeps a name buffer */
#define KTESTFS_BUG_INACTIVE_LOCKED	0x20	/* inactive leaves the vnode locked */
#define KTESTFS_BUG_READ_UNLOCKS	0x40	/* read returns with the vnode unlocked */

#endif
