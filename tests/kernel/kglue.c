/*
 * Kernel-side helpers of the stand-in's tests (kernel code: kernel headers).
 */
#include <velkor/kernel.h>

#include <vkern.h>
#include "kglue.h"
#include "ktestfs.h"

/* Buffers that kg_bread keeps busy when asked to hold them, at most eight, with nheld counting
   them; kg_release_held hands them back to the cache, the newest first. */
static struct buf *held[8];
static int nheld;

/* Resolves "/dev/<name>" with namei, following symbolic links; on success the vnode comes back
   referenced but not locked, so each caller drops it with vrele, or locks it and then uses vput. */
static int
devvp(const char *name, struct vnode **vpp)
{
	char path[64];
	struct nameidata nd;
	snprintf(path, sizeof(path), "/dev/%s", name);
	NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, path);
	int error = namei(&nd);
	if (error == 0)
		*vpp = nd.ni_vp;
	return error;
}

int
kg_bread(const char *dev, long blk, int size, int hold, uint8_t *first)
{
	struct vnode *vp;
	struct buf *bp;
	int error = devvp(dev, &vp);
	if (error)
		return error;
	/* With hold set and fewer than eight buffers held, the buffer stays busy in held until
	   kg_release_held. Once eight are held, hold is ignored and the buffer is released at once. */
	error = bread(vp, blk, size, NOCRED, 0, &bp);
	if (error == 0) {
		if (first)
			*first = ((uint8_t *)bp->b_data)[0];
		if (hold && nheld < 8)
			held[nheld++] = bp;
		else
			brelse(bp, 0);
	} else
		brelse(bp, 0);	/* a released buffer is NULL: harmless */
	/* The device reference is dropped in every case; held buffers keep their own hold on the
	   device's blocks. */
	vrele(vp);
	return error;
}

int
kg_release_held(void)
{
	/* Returns the count that was held, e.g. 3 after three holding reads, and leaves nheld at 0. */
	int n = nheld;
	while (nheld > 0)
		brelse(held[--nheld], 0);
	return n;
}

int
kg_bwrite(const char *dev, long blk, int size, uint8_t fill, int delayed)
{
	struct vnode *vp;
	int error = devvp(dev, &vp);
	if (error)
		return error;
	/* getblk hands back the buffer without reading it, which is enough because every byte is
	   overwritten with fill. bdwrite only marks it dirty and returns, leaving error 0; bwrite
	   waits for the write. */
	struct buf *bp = getblk(vp, blk, size, 0, 0);
	memset(bp->b_data, fill, (size_t)size);
	if (delayed)
		bdwrite(bp);
	else
		error = bwrite(bp);
	vrele(vp);
	return error;
}

int
kg_fsync_dev(const char *dev)
{
	struct vnode *vp;
	int error = devvp(dev, &vp);
	if (error)
		return error;
	/* VOP_FSYNC needs the vnode locked; vput then both unlocks it and drops the reference devvp
	   took. */
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
	error = VOP_FSYNC(vp, NOCRED, FSYNC_WAIT, 0, 0);
	vput(vp);
	return error;
}

int
kg_copyin_args(uint32_t uaddr, uint32_t *nfiles, char *path, size_t pathlen)
{
	struct ktestfs_args a;
	size_t done;
	/* The record is copied first because the device path's user address is stored inside it, in
	   a.devpath. */
	int error = copyin(UADDR32_PTR(uaddr), &a, sizeof(a));
	if (error)
		return error;
	*nfiles = a.nfiles;
	return vk_host_errno(copyinstr(UADDR32_PTR(a.devpath), path, pathlen, &done));
}

int
kg_copyin(uint32_t uaddr, void *out, size_t len)
{
	return vk_host_errno(copyin(UADDR32_PTR(uaddr), out, len));
}

int
kg_label(const char *dev, int which, uint32_t *secsize, uint32_t *dtype, uint64_t *size,
    char *ptype)
{
	struct vnode *vp;
	int error = devvp(dev, &vp);
	if (error)
		return error;
	if (which == 0) {
		struct partinfo pi;
		error = VOP_IOCTL(vp, DIOCGPART, &pi, FREAD, NOCRED);
		if (error == 0) {
			*secsize = pi.disklab->d_secsize;
			*dtype = pi.disklab->d_type;
			*size = pi.part->p_size;
		}
	} else {
		/* A wedge's answer carries no sector size or disk type, so 512 and 0 are reported for
		   them; ptype receives the whole dkw_ptype array. */
		struct dkwedge_info dkw;
		error = VOP_IOCTL(vp, DIOCGWEDGEINFO, &dkw, FREAD, NOCRED);
		if (error == 0) {
			*secsize = 512;
			*dtype = 0;
			*size = dkw.dkw_size;
			memcpy(ptype, dkw.dkw_ptype, sizeof(dkw.dkw_ptype));
		}
	}
	vrele(vp);
	return error;
}

int
kg_open_dev(const char *dev, int write)
{
	struct vnode *vp;
	int error = devvp(dev, &vp);
	if (error)
		return error;
	int mode = write ? FREAD | FWRITE : FREAD;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
	/* The device is opened and closed again at once, which only tests whether it accepts that
	   mode. */
	error = VOP_OPEN(vp, mode, FSCRED);
	if (error == 0)
		error = VOP_CLOSE(vp, mode, FSCRED);
	vput(vp);
	return error;
}

/*
 * Allocates size bytes (type temp), scribbles on them and frees them, then
 * allocates the size again cleared and then uncleared.  Returns 0, or the
 * faults seen: 1 the cleared block is not all zeroes, 2 the uncleared one
 * is not all 0xa5, 4 the type's live count is not back to what it was.
 */
int
kg_malloc_again(size_t size)
{
	/* Every malloc below is paired with a free, so M_TEMP's live count should be back at this
	   value at the end. */
	long inuse = M_TEMP->ks_inuse;
	int faults = 0;
	uint8_t *p = malloc(size, M_TEMP, M_WAITOK);
	memset(p, 0x5c, size);
	free(p, M_TEMP);
	p = malloc(size, M_TEMP, M_WAITOK | M_ZERO);
	for (size_t i = 0; i < size; i++)
		if (p[i] != 0)
			faults |= 1;
	memset(p, 0x5c, size);
	free(p, M_TEMP);
	p = malloc(size, M_TEMP, M_WAITOK);
	for (size_t i = 0; i < size; i++)
		if (p[i] != 0xa5)
			faults |= 2;
	free(p, M_TEMP);
	if (M_TEMP->ks_inuse != inuse)
		faults |= 4;
	return faults;
}
