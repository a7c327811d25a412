/*
 * discvol: FileCore discs, read only.  The on-disc layout, the per-mount
 * volume, the in-core node, and the routines the three parts of the module
 * share (format layer, mount and node cache, vnode operations).
 */
#ifndef FILECORE_H
#define FILECORE_H

#include <velkor/kernel.h>

#include "discvol_args.h"

/* ---- on the disc (every field little-endian) ---------------------------- */

#define FILECORE_BOOTBLOCK_BLKNO	6	/* 512-byte block of the boot block */
#define FILECORE_BOOTBLOCK_SIZE		512
#define FILECORE_BB_DISCREC		0x1c0	/* disc record inside the boot block */
#define FILECORE_BB_CHECK		511

/* Disc record (60 bytes). */
#define FILECORE_DISCREC_SIZE		60
#define DR_LOG2SECSIZE			0
#define DR_IDLEN			4
#define DR_LOG2BPMB			5
#define DR_NZONES			9
#define DR_ZONE_SPARE			10	/* 16 bits */
#define DR_ROOT				12	/* 32 bits */
#define DR_DISC_SIZE			16	/* 32 bits, low word */
#define DR_DISC_SIZE_HI			36	/* 32 bits */
#define DR_SHARE_SIZE			40
#define DR_BIG_FLAG			41	/* bit 0 */

#define FILECORE_DISCREC_BITS		(FILECORE_DISCREC_SIZE * 8)	/* 480 */
#define FILECORE_ZONE0_AREA		64	/* allocation bytes of zone 0 start here */
#define FILECORE_ZONE_AREA		4	/* ... and of the other zones here */

/* Directory block. */
#define FILECORE_DIR_SIZE		2048
#define FILECORE_DIR_ENTRIES		77
#define FILECORE_DIRENT_SIZE		26
#define FILECORE_DIR_FIRST		5	/* entry 0 */
#define FILECORE_DIR_TAIL		2007
#define FILECORE_TAIL_PARENT		3	/* 24 bits */

/* Directory entry (26 bytes). */
#define DE_NAME				0
#define DE_NAMELEN			10
#define DE_LOAD				10
#define DE_EXEC				14
#define DE_LEN				18
#define DE_ADDR				22	/* 24 bits */
#define DE_ATTR				25

#define FILECORE_ATTR_READ		0x01
#define FILECORE_ATTR_DIR		0x08
#define FILECORE_ATTR_OREAD		0x20

#define FILECORE_ROOTINO		((ino_t)0xffffffffu)
#define FILECORE_INO_INVALID		(~(ino_t)1)	/* parent not yet known */
#define FILECORE_NAME_MAX		10

/* ---- per mount ------------------------------------------------------------- */

struct filecore_volume {
	struct mount	*fv_mount;
	dev_t		 fv_dev;
	struct vnode	*fv_devvp;
	uint32_t	 fv_bsize;	/* 1 << fv_log2bsize */
	uint32_t	 fv_log2bsize;
	uint64_t	 fv_map;	/* sector of zone 0's map block */
	uint32_t	 fv_nzones_per;	/* ids per zone */
	uint32_t	 fv_idmask;
	uint64_t	 fv_nblocks;
	uid_t		 fv_uid;
	gid_t		 fv_gid;
	uint32_t	 fv_flags;	/* FILECORE_MF_* */
	uint8_t		 fv_drec[FILECORE_DISCREC_SIZE];	/* zone 0's copy */
	/* the fields of fv_drec, decoded once */
	uint32_t	 fv_log2secsize;
	uint32_t	 fv_idlen;
	uint32_t	 fv_log2bpmb;
	uint32_t	 fv_nzones;
	uint32_t	 fv_zonebits;	/* allocation bits of each zone's block */
	uint32_t	 fv_share;	/* log2 sharing unit in sectors */
};

#define VFSTOFILECORE(mp)	((struct filecore_volume *)(mp)->mnt_data)

/* ---- per node ----------------------------------------------------------------- */

struct filecore_node {
	struct genfs_node	 i_gnode;	/* first: the page cache's part */
	LIST_ENTRY(filecore_node) i_hash;
	struct vnode		*i_vnode;
	struct vnode		*i_devvp;
	uint32_t		 i_flag;
	dev_t			 i_dev;
	ino_t			 i_number;
	uint64_t		 i_block;	/* sector of the directory block */
	ino_t			 i_parent;
	struct filecore_volume	*i_mnt;
	uint32_t		 i_diroff;	/* lookup start */
	uint8_t			 i_dirent[FILECORE_DIRENT_SIZE];
};

#define FILECORE_ACCESSED	0x20	/* i_flag: read since it went inactive */

#define VTOI(vp)	((struct filecore_node *)(vp)->v_data)
#define ITOV(ip)	((ip)->i_vnode)

/* Fields of a node's entry copy. */
#define fc_len(ip)	le32dec((ip)->i_dirent + DE_LEN)
#define fc_addr(ip)	fc_le24((ip)->i_dirent + DE_ADDR)
#define fc_attr(ip)	((ip)->i_dirent[DE_ATTR])

static inline uint32_t
fc_le24(const uint8_t *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
}

/* ---- shared state and routines ------------------------------------------- */

MALLOC_DECLARE(M_FILECOREMNT);
MALLOC_DECLARE(M_FILECORETMP);
extern int (**filecore_vnodeop_p)(void *);
extern const struct vnodeopv_desc * const filecore_vnodeopv_descs[];
extern struct filecore_nchstats_rec filecore_nchstats;

/*
 * Look-up statistics of this file system: searches that began at a
 * remembered start (two passes), and of those the names found before the
 * search wrapped.
 */
struct filecore_nchstats_rec {
	uint64_t	fn_twopass;
	uint64_t	fn_firstpass;
};

/* format layer */
int	filecore_bbchecksum(const void *);
int	filecore_bootrec_valid(const uint8_t *);
int	filecore_discrec_valid(const uint8_t *);
uint64_t filecore_mapstart(const uint8_t *);
int	filecore_map(struct filecore_volume *, uint32_t, daddr_t, daddr_t *);
int	filecore_map_run(struct filecore_volume *, uint32_t, daddr_t, daddr_t *,
	    uint64_t *);
int	filecore_bread(struct filecore_volume *, uint32_t, int, kauth_cred_t,
	    struct buf **);
int	filecore_dbread(struct filecore_node *, struct buf **);
mode_t	filecore_mode(struct filecore_node *);
struct timespec filecore_time(struct filecore_node *);
int	filecore_fn2unix(const uint8_t *, char *, uint16_t *);
int	filecore_fncmp(const uint8_t *, const char *, uint16_t);
int	filecore_getparent(struct filecore_node *, ino_t *);
daddr_t	filecore_devblk(struct filecore_volume *, uint64_t);

/* mount and nodes */
int	filecore_vget(struct mount *, ino_t, struct vnode **);
struct vnode *filecore_ihashget(dev_t, ino_t);
void	filecore_ihashins(struct filecore_node *);
void	filecore_ihashrem(struct filecore_node *);
int	filecore_inactive(void *);
int	filecore_reclaim(void *);

/* vnode operations */
int	filecore_lookup(void *);
int	filecore_access(void *);
int	filecore_getattr(void *);
int	filecore_read(void *);
int	filecore_readdir(void *);
int	filecore_readlink(void *);
int	filecore_link(void *);
int	filecore_symlink(void *);
int	filecore_bmap(void *);
int	filecore_strategy(void *);
int	filecore_print(void *);
int	filecore_pathconf(void *);

#endif /* FILECORE_H */
