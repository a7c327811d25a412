/*
 * Kernel-side helpers of the stand-in's tests: each runs kernel calls and
 * reports through plain types, so hosted test code can call it.
 */
#ifndef KGLUE_H
#define KGLUE_H

#include <stddef.h>
#include <stdint.h>

/* Buffer-cache calls on device "name" (block numbers in 512-byte units). */
int	kg_bread(const char *dev, long blk, int size, int hold, uint8_t *first);
int	kg_bwrite(const char *dev, long blk, int size, uint8_t fill, int delayed);
int	kg_release_held(void);			/* releases what kg_bread held */
int	kg_fsync_dev(const char *dev);
/* Copies a ktestfs argument record in from user memory, then its path. */
int	kg_copyin_args(uint32_t uaddr, uint32_t *nfiles, char *path, size_t pathlen);
int	kg_copyin(uint32_t uaddr, void *out, size_t len);


/* Disk-label queries of device "dev": which 0 = partition, 1 = wedge; the
 * answers go to secsize/dtype/size (sectors or 512-byte blocks) and, for
 * the wedge, its partition type to ptype (32 bytes). */
int	kg_label(const char *dev, int which, uint32_t *secsize, uint32_t *dtype,
	    uint64_t *size, char *ptype);
/* Opens and closes the device vnode with the given FREAD/FWRITE mode. */
int	kg_open_dev(const char *dev, int write);

/* Frees and allocates size bytes again: 0, or 1 (a cleared block is not
 * zero), 2 (an uncleared one is not filled), 4 (live count off), or'ed. */
int	kg_malloc_again(size_t size);
#endif
