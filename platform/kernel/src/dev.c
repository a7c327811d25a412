/*
 * Block devices over disk-image files: read-only enforcement, the disk
 * label and wedge queries answered from per-device settings, cache flush,
 * injected I/O errors, and the operations of device vnodes.
 */
#include "kern.h"
#include "vkern.h"		/* the device settings: struct vk_label, VK_DEV_* */

/* The minor number is the device's slot in devs: slot 3 is makedev(4, 3). */
#define KDEV_MAJOR	4
#define KDEV_MAX	16

/* One attached image file; the fail arrays are indexed by VK_IO_READ or VK_IO_WRITE. */
struct kdev {
	int		 used;
	char		 name[16];
	dev_t		 dev;
	int		 fd;
	int		 flags;		/* VK_DEV_* */
	uint64_t	 size;		/* bytes */
	struct vk_label	 label;
	/* Kept in the device, not on the stack, because DIOCGPART hands out pointers into it. */
	struct disklabel dl;
	/* Counts transfers down: with n = 3 the third transfer fails, and the count then stays at
	   zero. */
	unsigned long	 fail_n[3];	/* countdown per VK_IO_*; 0 = off */
	int		 fail_sticky[3];
	/* Set when a sticky countdown fires; every later transfer of that kind fails until
	   k_dev_set_fail is called again. */
	int		 failing[3];
	uint64_t	 fail_off[3], fail_len[3];	/* bytes that fail; 0: none */
	struct vk_dev_stats stats;
	struct vnode	*vp;
};

static struct kdev devs[KDEV_MAX];

static int spec_open(void *);
static int spec_close(void *);
static int spec_ioctl(void *);
static int spec_strategy(void *);
static int spec_fsync(void *);
static int spec_access(void *);
static int spec_getattr(void *);
static int spec_inactive(void *);
static int spec_reclaim(void *);
static int spec_bmap(void *);
static int spec_print(void *);
static int spec_putpages(void *);
static int spec_lookup(void *);

int (**spec_vnodeop_p)(void *);
static const struct vnodeopv_entry_desc spec_entries[] = {
	{ &vop_default_desc, genfs_eopnotsupp },
	{ &vop_lookup_desc, spec_lookup },
	{ &vop_open_desc, spec_open },
	{ &vop_close_desc, spec_close },
	{ &vop_access_desc, spec_access },
	{ &vop_getattr_desc, spec_getattr },
	{ &vop_ioctl_desc, spec_ioctl },
	{ &vop_fsync_desc, spec_fsync },
	{ &vop_strategy_desc, spec_strategy },
	{ &vop_inactive_desc, spec_inactive },
	{ &vop_reclaim_desc, spec_reclaim },
	{ &vop_lock_desc, genfs_lock },
	{ &vop_unlock_desc, genfs_unlock },
	{ &vop_islocked_desc, genfs_islocked },
	{ &vop_bmap_desc, spec_bmap },
	{ &vop_print_desc, spec_print },
	{ &vop_putpages_desc, spec_putpages },
	{ &vop_bwrite_desc, vn_bwrite },
	{ &vop_abortop_desc, genfs_abortop },
	{ &vop_seek_desc, genfs_seek },
	{ &vop_poll_desc, genfs_poll },
	{ NULL, NULL }
};
static const struct vnodeopv_desc spec_vnodeop_opv_desc = { &spec_vnodeop_p, spec_entries };

void
k_dev_init(void)
{
	k_build_vector(&spec_vnodeop_opv_desc);
}

/* Shared by all attached devices; bdevsw_lookup returns it only for a dev_t found in the table. */
static const struct bdevsw kdev_bdevsw = { NULL, NULL, NULL, NULL, NULL, NULL, D_DISK };

struct kdev *
k_dev_byname(const char *name)
{
	for (int i = 0; i < KDEV_MAX; i++)
		if (devs[i].used && strcmp(devs[i].name, name) == 0)
			return &devs[i];
	return NULL;
}

struct kdev *
k_dev_bydev(dev_t d)
{
	for (int i = 0; i < KDEV_MAX; i++)
		if (devs[i].used && devs[i].dev == d)
			return &devs[i];
	return NULL;
}

struct vnode *
k_dev_vnode(struct kdev *d)
{
	return d->vp;
}

const struct bdevsw *
bdevsw_lookup(dev_t d)
{
	return k_dev_bydev(d) ? &kdev_bdevsw : NULL;
}

int
k_dev_attach(const char *name, const char *image, int flags)
{
	/* A name must be 1 to 15 characters, so it fits with its terminator, and must contain no
	   slash. */
	if (strlen(name) == 0 || strlen(name) >= sizeof(devs[0].name) || strchr(name, '/'))
		return EINVAL;
	if (k_dev_byname(name))
		return EEXIST;
	int slot = -1;
	for (int i = 0; i < KDEV_MAX; i++)
		if (!devs[i].used) {
			slot = i;
			break;
		}
	if (slot < 0)
		return ENOSPC;
	struct kdev *d = &devs[slot];
	/* used stays 0 until both the open and the size query succeed, so a failure leaves the slot
	   free and the host file closed. */
	memset(d, 0, sizeof(*d));
	int error = vkh_file_open(image, !(flags & VK_DEV_RDONLY), &d->fd);
	if (error)
		return error;
	error = vkh_file_size(d->fd, &d->size);
	if (error) {
		vkh_file_close(d->fd);
		return error;
	}
	d->used = 1;
	k_strlcpy(d->name, name, sizeof(d->name));
	d->dev = makedev(KDEV_MAJOR, slot);
	d->flags = flags;
	/* Default label: one partition over the whole image, 512-byte sectors; k_dev_set_label
	   replaces it. */
	d->label.mode = VK_LABEL_PART;
	d->label.secsize = 512;
	d->label.dtype = DTYPE_SCSI;
	d->label.ntracks = 255;

	struct vnode *vp = k_vnode_alloc_raw();
	vp->v_type = VBLK;
	vp->v_tag = VT_SPEC;
	vp->v_op = spec_vnodeop_p;
	vp->v_specinfo = k_zalloc(sizeof(struct specinfo));
	vp->v_specinfo->si_rdev = d->dev;
	vp->v_specinfo->si_dev = d;
	vp->v_usecount = 1;		/* the device table's reference */
	d->vp = vp;
	return 0;
}

int
k_dev_detach(const char *name)
{
	struct kdev *d = k_dev_byname(name);
	if (d == NULL)
		return ENXIO;
	struct vnode *vp = d->vp;
	/* Any reference besides the table's own, any open, or a mount on the device refuses the
	   detach. */
	if (vp->v_usecount > 1 || vp->v_specinfo->si_opencnt > 0 ||
	    vp->v_specmountpoint != NULL)
		return EBUSY;
	/* Buffers are written back and dropped while the image file is still open. */
	k_buf_sync_vnode(vp, true);
	vkh_file_close(d->fd);
	k_release(vp->v_specinfo);
	vp->v_specinfo = NULL;
	vp->v_usecount = 0;
	vp->v_type = VBAD;
	vp->v_magic = 0;
	k_release(vp);
	d->used = 0;
	return 0;
}

int
k_dev_set_label(const char *name, const struct vk_label *l)
{
	struct kdev *d = k_dev_byname(name);
	if (d == NULL)
		return ENXIO;
	d->label = *l;
	/* spec_ioctl divides the image size by this when the label gives no size, so zero becomes 512. */
	if (d->label.secsize == 0)
		d->label.secsize = 512;
	/* Forces a terminator so the later copy of ptype stays inside the field. */
	d->label.ptype[sizeof(d->label.ptype) - 1] = '\0';
	return 0;
}

int
k_dev_set_fail(const char *name, int which, unsigned long n, int sticky)
{
	struct kdev *d = k_dev_byname(name);
	if (d == NULL)
		return ENXIO;
	if (which != VK_IO_READ && which != VK_IO_WRITE)
		return EINVAL;
	d->fail_n[which] = n;
	d->fail_sticky[which] = sticky;
	/* Clearing failing ends an earlier sticky failure; n = 0 switches the countdown off. */
	d->failing[which] = 0;
	return 0;
}

int
k_dev_get_stats(const char *name, struct vk_dev_stats *st)
{
	struct kdev *d = k_dev_byname(name);
	if (d == NULL)
		return ENXIO;
	*st = d->stats;
	/* Open counts come from the vnode's specinfo, not from the stored stats. */
	st->opens = d->vp->v_specinfo->si_opencnt;
	st->writeopens = d->vp->v_specinfo->si_writecnt;
	return 0;
}

int
k_dev_set_fail_range(const char *name, int which, uint64_t off, uint64_t len)
{
	struct kdev *d = k_dev_byname(name);
	if (d == NULL)
		return ENXIO;
	if (which != VK_IO_READ && which != VK_IO_WRITE)
		return EINVAL;
	d->fail_off[which] = off;
	d->fail_len[which] = len;
	return 0;
}

/* Whether this transfer is one that must fail. */
static int
io_fails(struct kdev *d, int which, uint64_t off, size_t len)
{
	/* Ranges overlap when each starts before the other ends: with fail_off 4096 and fail_len 512,
	   200 bytes at 4000 fail but 4096 bytes at 0 do not. A range match does not use up the
	   countdown. */
	if (d->fail_len[which] != 0 && off < d->fail_off[which] +
	    d->fail_len[which] && d->fail_off[which] < off + len)
		return 1;
	if (d->failing[which])
		return 1;
	if (d->fail_n[which] == 0)
		return 0;
	/* Only the transfer that takes the count to zero fails; without sticky the ones after it pass
	   again. */
	if (--d->fail_n[which] == 0) {
		if (d->fail_sticky[which])
			d->failing[which] = 1;
		return 1;
	}
	return 0;
}

int
k_dev_rw(struct kdev *d, int write, uint64_t off, void *buf, size_t len)
{
	if (write && (d->flags & VK_DEV_RDONLY))
		return EROFS;
	/* Compared with the room left after off, so off + len cannot overflow: with size 1000 and off
	   900, a length of 200 exceeds the 100 left. */
	if (off > d->size || len > d->size - off)
		return EIO;	/* past the end of the device */
	/* Refused writes and out-of-range transfers return before this, so they do not use up a
	   countdown. */
	if (io_fails(d, write ? VK_IO_WRITE : VK_IO_READ, off, len))
		return EIO;
	int error;
	if (write) {
		d->stats.writes++;
		d->stats.bytes_written += len;
		error = vkh_file_pwrite(d->fd, buf, len, off);
	} else {
		d->stats.reads++;
		d->stats.bytes_read += len;
		error = vkh_file_pread(d->fd, buf, len, off);
	}
	/* a host file system that is full, or a limit on the image's size,
	 * is said as such; anything else is the device failing */
	if (write && (error == ENOSPC || error == EDQUOT || error == EFBIG))
		return error;
	return error ? EIO : 0;
}

int
k_devvp_rw(struct vnode *devvp, int write, uint64_t off, void *buf, size_t len)
{
	if (devvp->v_type != VBLK || devvp->v_specinfo == NULL)
		panic("device I/O on a vnode that is no device");
	/* The buffer cache is brought into step with the range before the raw transfer touches the
	   image. */
	k_buf_coherent(devvp, off, len, write);
	int error = k_dev_rw(devvp->v_specinfo->si_dev, write, off, buf, len);
	if (write && error == 0)
		k_buf_lost_forget(off, len);
	return error;
}

static struct kdev *
vp_dev(struct vnode *vp)
{
	if (vp->v_type != VBLK || vp->v_specinfo == NULL)
		panic("not a device vnode");
	return vp->v_specinfo->si_dev;
}

static int
spec_lookup(void *v)
{
	struct vop_lookup_args *ap = v;
	*ap->a_vpp = NULL;
	return ENOTDIR;
}

static int
spec_open(void *v)
{
	struct vop_open_args *ap = v;
	struct kdev *d = vp_dev(ap->a_vp);
	/* A write open of a read-only device fails before any count changes. */
	if ((ap->a_mode & FWRITE) && (d->flags & VK_DEV_RDONLY))
		return EROFS;
	ap->a_vp->v_specinfo->si_opencnt++;
	if (ap->a_mode & FWRITE)
		ap->a_vp->v_specinfo->si_writecnt++;
	return 0;
}

static int
spec_close(void *v)
{
	struct vop_close_args *ap = v;
	struct specinfo *si = ap->a_vp->v_specinfo;
	/* Closing more often than opening is reported as a violation and otherwise ignored. */
	if (si->si_opencnt <= 0) {
		k_violation("device %s closed more often than opened", vp_dev(ap->a_vp)->name);
		return 0;
	}
	si->si_opencnt--;
	if ((ap->a_fflag & FWRITE) && si->si_writecnt > 0)
		si->si_writecnt--;
	if (si->si_opencnt == 0)
		return k_buf_sync_vnode(ap->a_vp, true);	/* last close: write back, forget */
	return 0;
}

static int
spec_ioctl(void *v)
{
	struct vop_ioctl_args *ap = v;
	struct kdev *d = vp_dev(ap->a_vp);
	uint32_t secsize = d->label.secsize;
	/* The label's size, or the image size over the sector size: a 1 MiB image with 512-byte
	   sectors gives 2048, stored in 32 bits. */
	uint64_t sectors = d->label.size ? d->label.size : d->size / secsize;

	switch (ap->a_command) {
	case DIOCGPART:
	case DIOCGDINFO:
		/* VK_LABEL_FAIL makes both label queries return the configured error. */
		if (d->label.mode == VK_LABEL_FAIL)
			return d->label.error;
		if (d->label.mode != VK_LABEL_PART)
			return ENOTTY;
		memset(&d->dl, 0, sizeof(d->dl));
		d->dl.d_type = (uint16_t)d->label.dtype;
		d->dl.d_secsize = secsize;
		d->dl.d_ntracks = d->label.ntracks;
		d->dl.d_nsectors = 63;
		d->dl.d_secperunit = (uint32_t)sectors;
		d->dl.d_npartitions = 1;
		d->dl.d_partitions[0].p_size = (uint32_t)sectors;
		d->dl.d_partitions[0].p_offset = 0;
		if (ap->a_command == DIOCGDINFO) {
			*(struct disklabel *)ap->a_data = d->dl;
		} else {
			struct partinfo *pi = ap->a_data;
			/* These pointers stay valid after return because they point into the device's own dl. */
			pi->disklab = &d->dl;
			pi->part = &d->dl.d_partitions[0];
		}
		return 0;
	case DIOCGWEDGEINFO: {
		if (d->label.mode != VK_LABEL_WEDGE)
			return ENOTTY;
		struct dkwedge_info *dkw = ap->a_data;
		memset(dkw, 0, sizeof(*dkw));
		k_strlcpy(dkw->dkw_devname, d->name, sizeof(dkw->dkw_devname));
		k_strlcpy(dkw->dkw_parent, d->name, sizeof(dkw->dkw_parent));
		dkw->dkw_offset = 0;
		dkw->dkw_size = d->label.size ? d->label.size : d->size / 512;
		k_strlcpy(dkw->dkw_ptype, d->label.ptype, sizeof(dkw->dkw_ptype));
		return 0;
	}
	case DIOCCACHESYNC:
		d->stats.cache_flushes++;
		/* The flush is counted even when the host sync fails, which shows as EIO. */
		return vkh_file_sync(d->fd) ? EIO : 0;
	default:
		return ENOTTY;
	}
}

static int
spec_strategy(void *v)
{
	struct vop_strategy_args *ap = v;
	struct buf *bp = ap->a_bp;
	struct kdev *d = vp_dev(ap->a_vp);
	/* b_blkno counts DEV_BSIZE units; a negative block is refused without touching the image. */
	uint64_t off = (uint64_t)bp->b_blkno * DEV_BSIZE;
	int write = !(bp->b_flags & B_READ);
	if (bp->b_blkno < 0) {
		bp->b_error = EINVAL;
	} else {
		/* A buffer owned by another vnode is not one of the device vnode's own, so the device's
		   buffers over the range are made coherent first. */
		if (bp->b_vp != ap->a_vp)
			k_buf_coherent(ap->a_vp, off, (size_t)bp->b_bcount, write);
		bp->b_error = k_dev_rw(d, write, off, bp->b_data, (size_t)bp->b_bcount);
	}
	/* On error nothing counts as transferred, otherwise all of b_bcount; biodone runs in both
	   cases. */
	bp->b_resid = bp->b_error ? bp->b_bcount : 0;
	biodone(bp);
	return bp->b_error;
}

static int
spec_fsync(void *v)
{
	struct vop_fsync_args *ap = v;
	/* Buffers are written back but kept, unlike on the last close; FSYNC_CACHE only adds to the
	   flush count here. */
	int error = k_buf_sync_vnode(ap->a_vp, false);
	if (ap->a_flags & FSYNC_CACHE)
		vp_dev(ap->a_vp)->stats.cache_flushes++;
	return error;
}

static int
spec_access(void *v)
{
	struct vop_access_args *ap = v;
	/* Device nodes are owned by root, group operator (5), mode 0640. */
	return vaccess(VBLK, 0640, 0, 5, (mode_t)ap->a_mode, ap->a_cred);
}

static int
spec_getattr(void *v)
{
	struct vop_getattr_args *ap = v;
	struct vattr *va = ap->a_vap;
	struct kdev *d = vp_dev(ap->a_vp);
	/* Attributes are fixed apart from rdev and size, matching the owner and mode spec_access
	   checks. */
	vattr_null(va);
	va->va_type = VBLK;
	va->va_mode = 0640;
	va->va_nlink = 1;
	va->va_uid = 0;
	va->va_gid = 5;
	va->va_rdev = d->dev;
	va->va_size = d->size;
	va->va_blocksize = DEV_BSIZE;
	va->va_flags = 0;
	return 0;
}

static int
spec_inactive(void *v)
{
	struct vop_inactive_args *ap = v;
	*ap->a_recycle = false;
	VOP_UNLOCK(ap->a_vp, 0);
	return 0;
}

static int
spec_reclaim(void *v)
{
	(void)v;
	return 0;
}

static int
spec_bmap(void *v)
{
	/* Block numbers map one to one onto the device itself, with no run of following blocks. */
	struct vop_bmap_args *ap = v;
	if (ap->a_vpp)
		*ap->a_vpp = ap->a_vp;
	if (ap->a_bnp)
		*ap->a_bnp = ap->a_bn;
	if (ap->a_runp)
		*ap->a_runp = 0;
	return 0;
}

static int
spec_print(void *v)
{
	struct vop_print_args *ap = v;
	kprintf("tag VT_SPEC, device %s\n", vp_dev(ap->a_vp)->name);
	return 0;
}

static int
spec_putpages(void *v)
{
	struct vop_putpages_args *ap = v;
	/* Entered with v_interlock held; this releases it and writes no pages. */
	mutex_exit(&ap->a_vp->v_interlock);
	return 0;
}
