/*
 * I/O records: uio, the buffer cache, block devices and disk labels.
 */
#ifndef VELKOR_K_IO_H
#define VELKOR_K_IO_H

#include <velkor/k_core.h>

struct vnode;
struct mount;

/* ---- uio ---------------------------------------------------------------- */
struct iovec {
	void	*iov_base;
	size_t	 iov_len;
};
enum uio_rw { UIO_READ, UIO_WRITE };
enum uio_seg { UIO_USERSPACE, UIO_SYSSPACE };
struct vmspace;
struct uio {
	struct iovec	*uio_iov;
	int		 uio_iovcnt;
	off_t		 uio_offset;
	size_t		 uio_resid;
	enum uio_rw	 uio_rw;
	struct vmspace	*uio_vmspace;	/* kernel space or a user space */
};
struct vmspace *vmspace_kernel(void);
#define VMSPACE_IS_KERNEL_P(vm)	((vm) == vmspace_kernel())
#define UIO_SETUP_SYSSPACE(uio)	((uio)->uio_vmspace = vmspace_kernel())
/* Moves n bytes between buf and the request, advancing it. */
int	uiomove(void *buf, size_t n, struct uio *);

/* ---- buffer cache -------------------------------------------------------- */
LIST_HEAD(buflists, buf);
struct buf {
	TAILQ_ENTRY(buf) b_actq;	/* cache chains (private) */
	TAILQ_ENTRY(buf) b_lru;		/* private */
	LIST_ENTRY(buf)	 b_vnbufs;	/* on the vnode's clean or dirty list */
	int		 b_error;
	int		 b_resid;
	volatile int	 b_flags;	/* B_* */
	u_int		 b_oflags;	/* BO_* */
	u_int		 b_cflags;	/* BC_* */
	int		 b_bufsize;
	int		 b_bcount;
	dev_t		 b_dev;
	void		*b_data;
	daddr_t		 b_blkno;	/* device block (DEV_BSIZE units) */
	daddr_t		 b_lblkno;	/* logical block of b_vp */
	struct vnode	*b_vp;
	struct proc	*b_proc;
	void		(*b_iodone)(struct buf *);
	uint32_t	 b_magic;
	int		 b_held;	/* private: busy for a caller */
};
/* b_flags */
#define B_READ		0x00100000
#define B_WRITE		0x00000000
/* flag of bread(): the buffer will be modified and written */
#define B_MODIFY	0x01
/* b_oflags */
#define BO_DELWRI	0x00000080
#define BO_DONE		0x00000200
/* b_cflags, also the set argument of brelse() */
#define BC_AGE		0x00000001
#define BC_BUSY		0x00000010
#define BC_INVAL	0x00002000
#define BC_NOCACHE	0x00008000

/* Reads size bytes at block blkno of vp.  On error the buffer is released
 * and *bpp is NULL (brelse(NULL, 0) is harmless). */
int	 bread(struct vnode *, daddr_t, int, kauth_cred_t, int, struct buf **);
int	 bwrite(struct buf *);		/* synchronous, releases */
void	 bdwrite(struct buf *);		/* delayed, releases */
void	 brelse(struct buf *, int);
/* A held buffer of the block, contents as cached or unread. */
struct buf *getblk(struct vnode *, daddr_t, int, int, int);
struct buf *incore(struct vnode *, daddr_t);
void	 biodone(struct buf *);
void	 clrbuf(struct buf *);
#define V_SAVE		0x0001
int	 vinvalbuf(struct vnode *, int, kauth_cred_t, struct lwp *, bool, int);
int	 vtruncbuf(struct vnode *, daddr_t, bool, int);
int	 vflushbuf(struct vnode *, int);

/* ---- block devices ------------------------------------------------------ */
struct bdevsw {
	int	(*d_open)(dev_t, int, int, struct lwp *);
	int	(*d_close)(dev_t, int, int, struct lwp *);
	void	(*d_strategy)(struct buf *);
	int	(*d_ioctl)(dev_t, u_long, void *, int, struct lwp *);
	int	(*d_dump)(dev_t, daddr_t, void *, size_t);
	int	(*d_psize)(dev_t);
	int	d_flag;
};
#define D_DISK	0x0001
const struct bdevsw *bdevsw_lookup(dev_t);

/* ---- disk labels -------------------------------------------------------- */
#define MAXPARTITIONS	16
struct partition {
	uint32_t	p_size;
	uint32_t	p_offset;
};
struct disklabel {
	uint16_t	d_type;		/* DTYPE_* */
	uint32_t	d_secsize;	/* bytes per sector */
	uint32_t	d_nsectors;	/* sectors per track */
	uint32_t	d_ntracks;	/* tracks per cylinder (heads) */
	uint32_t	d_secperunit;
	uint16_t	d_npartitions;
	struct partition d_partitions[MAXPARTITIONS];
};
/* disk types (d_type) */
#define DTYPE_SCSI	4	/* the stand-in's devices */
#define DTYPE_FLOPPY	10	/* floppy */
#define DTYPE_VND	12	/* vnode-backed disk */
struct partinfo {
	struct disklabel *disklab;
	struct partition *part;
};
struct dkwedge_info {
	char		dkw_devname[16];
	char		dkw_parent[16];
	uint64_t	dkw_offset;	/* in DEV_BSIZE blocks */
	uint64_t	dkw_size;	/* in DEV_BSIZE blocks */
	char		dkw_ptype[32];
};
/* ioctl commands: the partition query, the wedge query, cache flush */
#define IOC_OUT		0x40000000UL
#define IOC_IN		0x80000000UL
#define _IOC(io, g, n, l)	((u_long)((io) | (((l) & 0x1fff) << 16) | ((g) << 8) | (n)))
#define _IOR(g, n, t)		_IOC(IOC_OUT, (g), (n), sizeof(t))
#define _IOW(g, n, t)		_IOC(IOC_IN, (g), (n), sizeof(t))
#define DIOCGDINFO	_IOR('d', 101, struct disklabel)
#define DIOCGPART	_IOW('d', 104, struct partinfo)
#define DIOCCACHESYNC	_IOW('d', 118, int)
#define DIOCGWEDGEINFO	_IOR('d', 122, struct dkwedge_info)

#endif
