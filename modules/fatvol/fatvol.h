/*
 * fatvol: FAT12/16/32 file system with long names.
 *
 * Declarations shared by every source file of the module: the on-disk
 * layout, the per-volume record, the in-core node and the functions that
 * the files call of each other.  Every on-disk multi-byte field is
 * little-endian and goes through the get/put helpers below.
 */
#ifndef FATVOL_H
#define FATVOL_H

#include "fatvol_kern.h"

/* ---- On-disk layout ---------------------------------------------------- */

#define DIRENTRY_SIZE		32
#define DIRENTRY_SHIFT		5

/* First byte of a directory entry. */
#define SLOT_EMPTY		0x00	/* this and every later slot unused */
#define SLOT_E5			0x05	/* name really begins with 0xe5 */
#define SLOT_DELETED		0xe5	/* deleted slot */

/* Attribute byte. */
#define ATTR_NORMAL		0x00
#define ATTR_READONLY		0x01
#define ATTR_HIDDEN		0x02
#define ATTR_SYSTEM		0x04
#define ATTR_VOLUME		0x08
#define ATTR_DIRECTORY		0x10
#define ATTR_ARCHIVE		0x20
#define ATTR_WIN95		0x0f	/* exactly this: long-name slot */

/* Byte offsets inside a 32-byte directory entry. */
#define DE_NAME			0
#define DE_EXT			8
#define DE_ATTR			11
#define DE_RESERVED		12
#define DE_CHUNDREDTH		13
#define DE_CTIME		14
#define DE_CDATE		16
#define DE_ADATE		18
#define DE_HIGHCLUST		20
#define DE_MTIME		22
#define DE_MDATE		24
#define DE_STARTCLUST		26
#define DE_FILESIZE		28

/* Long-name slots. */
#define WIN_LAST		0x40
#define WIN_CNT			0x3f
#define WIN_CHARS		13
#define WIN_MAXLEN		255
#define WIN_MAXSLOTS		20

/* DOS time and date words. */
#define DT_2SECONDS_MASK	0x001f
#define DT_2SECONDS_SHIFT	0
#define DT_MINUTES_MASK		0x07e0
#define DT_MINUTES_SHIFT	5
#define DT_HOURS_MASK		0xf800
#define DT_HOURS_SHIFT		11
#define DD_DAY_MASK		0x001f
#define DD_DAY_SHIFT		0
#define DD_MONTH_MASK		0x01e0
#define DD_MONTH_SHIFT		5
#define DD_YEAR_MASK		0xfe00
#define DD_YEAR_SHIFT		9

/* Boot sector fields. */
#define BS_BYTESPERSEC		11
#define BS_SECPERCLUST		13
#define BS_RESSECTORS		14
#define BS_FATS			16
#define BS_ROOTDIRENTS		17
#define BS_SECTORS		19
#define BS_MEDIA		21
#define BS_FATSECS		22
#define BS_SECPERTRACK		24
#define BS_HEADS		26
#define BS_HIDDENSECS		28
#define BS_HUGESECTORS		32
#define BS_BIGFATSECS		36
#define BS_EXTFLAGS		40
#define BS_FSVERS		42
#define BS_ROOTCLUST		44
#define BS_FSINFO		48
#define BS_SIG0			510
#define BS_SIG1			511

#define FATMIRROR		0x80	/* extension flags: mirroring off */
#define FATNUM			0x0f	/* extension flags: active copy */

/* FSInfo sector fields. */
#define FSI_SIG1		0
#define FSI_SIG2		484
#define FSI_FREE		488
#define FSI_NEXTFREE		492
#define FSI_SIG3		508

/* Cluster numbers. */
#define CLUST_FREE		0
#define CLUST_FIRST		2
#define ROOT_OFFSET		0x1fffffffu
#define FAT12_MASK		0x00000fffu
#define FAT16_MASK		0x0000ffffu
#define FAT32_MASK		0x0fffffffu

/* ---- Little-endian field access ----------------------------------------- */

static inline uint16_t
getle16(const void *p)
{
	const uint8_t *b = p;

	return (uint16_t)(b[0] | b[1] << 8);
}

static inline uint32_t
getle32(const void *p)
{
	const uint8_t *b = p;

	return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
	    (uint32_t)b[3] << 24;
}

static inline void
putle16(void *p, uint32_t v)
{
	uint8_t *b = p;

	b[0] = (uint8_t)v;
	b[1] = (uint8_t)(v >> 8);
}

static inline void
putle32(void *p, uint32_t v)
{
	uint8_t *b = p;

	b[0] = (uint8_t)v;
	b[1] = (uint8_t)(v >> 8);
	b[2] = (uint8_t)(v >> 16);
	b[3] = (uint8_t)(v >> 24);
}

/* ---- Per-volume record --------------------------------------------------- */

struct fatvol_volume {
	struct mount *mount;
	dev_t dev;
	uid_t uid;
	gid_t gid;
	uint32_t file_mask;
	uint32_t dir_mask;
	int32_t gmt_offset;
	struct vnode *devvp;
	uint16_t bytes_per_sector;
	uint8_t sectors_per_cluster;
	uint16_t reserved_sectors;
	uint8_t fat_count;
	uint16_t root_entries;
	uint16_t total_sectors16;
	uint8_t media;
	uint16_t fat_sectors16;
	uint16_t sectors_per_track;
	uint16_t heads;
	uint32_t hidden_sectors;
	uint32_t total_sectors;
	uint32_t fat_sectors;
	uint32_t fat_start;
	uint32_t root_start;
	uint32_t root_sectors;
	uint32_t data_start;
	uint32_t cluster_count;
	uint32_t max_cluster;
	uint32_t free_count;
	uint32_t cluster_shift;
	uint32_t cluster_offset_mask;
	uint32_t sector_shift;
	uint32_t cluster_bytes;
	uint32_t fat_modified;
	uint32_t fat_block_bytes;
	uint32_t fat_block_sectors;
	uint32_t fat_bytes;
	uint32_t fat_mask;
	uint32_t fsinfo_sector;
	uint32_t next_free;
	uint32_t fat_mult;
	uint32_t fat_div;
	uint32_t active_fat;
	uint32_t *inuse_map;
	uint32_t flags;
	/* The FAT block changed since it last went through updatefats and
	 * the entries that changed in it (one bit each, by the entry's
	 * place in its block, and the lowest and highest place), for
	 * copying into the mirrors. */
	struct buf *fat_dirty_bp;
	uint32_t fat_dirty_lo, fat_dirty_hi;
	uint32_t *fat_dirty_map;
	/* Above 0 while clusters are taken: their FAT blocks are written at
	 * once, before anything names them (not on async mounts). */
	int fat_sync;
	/* The root's first cluster does not look like one: no writes. */
	int root_suspect;
	/* The error of a chain that a node going inactive could not free
	 * (lost clusters): said once, by the next sync or unmount. */
	int unfreed_error;
};

/* Volume state (the high bits; mount options OPT_* in fatvol_args.h). */
#define VOL_FAT_MIRROR		0x20000000u
#define VOL_SYNC_FAT		0x40000000u
#define VOL_READ_ONLY		0x80000000u

#define FAT12(vol)	((vol)->fat_mask == FAT12_MASK)
#define FAT16(vol)	((vol)->fat_mask == FAT16_MASK)
#define FAT32(vol)	((vol)->fat_mask == FAT32_MASK)

/* Values at or above these stop a chain walk / end a chain. */
#define CLUST_RSRVD(vol)	((vol)->fat_mask - 9)
#define CLUST_EOFS(vol)		((vol)->fat_mask - 7)
#define CLUST_EOF(vol)		((vol)->fat_mask)

/* Geometry. */
#define cntobn(vol, cn)	((vol)->data_start + \
	(((cn) - CLUST_FIRST) << ((vol)->cluster_shift - (vol)->sector_shift)))
#define de_bn2kb(vol, bn)	((daddr_t)(bn) << ((vol)->sector_shift - 9))
#define de_cluster(vol, off)	((uint32_t)((off) >> (vol)->cluster_shift))
#define de_clcount(vol, n)	\
	((uint32_t)(((uint64_t)(n) + (vol)->cluster_bytes - 1) >> \
	    (vol)->cluster_shift))
#define de_cn2off(vol, cn)	((uint64_t)(cn) << (vol)->cluster_shift)

#define VFSTOFATVOL(mp)	((struct fatvol_volume *)(mp)->mnt_data)

/* ---- In-core node --------------------------------------------------------- */

struct fatcache {
	uint32_t fc_frcn;	/* file-relative cluster */
	uint32_t fc_fsrcn;	/* volume cluster */
};

#define FC_SIZE			3
#define FC_LASTMAP		0
#define FC_LASTFC		1
#define FC_NEXTTOLASTFC		2
#define FCE_EMPTY		0xffffffffu

struct denode {
	struct genfs_node de_gnode;
	LIST_ENTRY(denode) de_hash;
	struct vnode *vnode;
	struct vnode *devvp;
	uint32_t flag;
	dev_t dev;
	uint32_t dir_cluster;
	uint32_t dir_offset;
	uint32_t found_offset;
	uint32_t found_count;
	int32_t refcnt;
	struct fatvol_volume *volume;
	struct lockf *lockf;
	uint8_t name[12];
	uint8_t attributes;
	uint8_t ctime_hundredths;
	uint16_t ctime;
	uint16_t cdate;
	uint16_t adate;
	uint16_t mtime;
	uint16_t mdate;
	uint32_t start_cluster;
	uint32_t size;
	struct fatcache fat_cache[FC_SIZE];
	struct fatvol_dirindex *dirindex; /* a directory's index, or NULL */
	int dirindex_never;		/* no index for this node's life */
	/* A file's: the first cluster of the directory it was found in,
	 * and the start cluster de_check_owner last vouched for against
	 * that directory's chain and by the cluster's first bytes. */
	uint32_t parent_start;
	uint32_t owner_checked;
	uint32_t head_checked;
};

/* Node flags. */
#define NODE_MTIME		0x01
#define NODE_CTIME		0x02
#define NODE_ATIME		0x04
#define NODE_DIRTY		0x08
#define NODE_RENAMING		0x10
#define NODE_DAMAGED		0x20	/* the directory's chain is broken */
#define NODE_FOREIGN		0x40	/* a file's start cluster is not its own */

#define VTODE(vp)	((struct denode *)(vp)->v_data)
#define DETOV(de)	((de)->vnode)

#define IS_FAT1216_ROOT(dep) \
	((dep)->start_cluster == 0 && ((dep)->attributes & ATTR_DIRECTORY))

/* ---- Module-wide state ---------------------------------------------------- */

MALLOC_DECLARE(M_FATVOLMNT);
MALLOC_DECLARE(M_FATVOLFAT);
MALLOC_DECLARE(M_FATVOLTMP);
MALLOC_DECLARE(M_FATVOLDIX);

/* ---- Name and time conversion: fatvol_conv.h ----------------------------- */

#include "fatvol_conv.h"

/* ---- FAT access and allocation ----------------------------------------- */

#define FAT_GET		0x0001
#define FAT_SET		0x0002
#define FAT_GET_AND_SET	(FAT_GET | FAT_SET)

#define DE_CLEAR	1	/* extendfile: zero new directory clusters */

int fatentry(int, struct fatvol_volume *, uint32_t, uint32_t *, uint32_t);
int pcbmap(struct denode *, uint32_t, daddr_t *, uint32_t *, int *);
int clusteralloc(struct fatvol_volume *, uint32_t, uint32_t, uint32_t *,
    uint32_t *);
int chainalloc(struct fatvol_volume *, uint32_t, uint32_t, uint32_t,
    uint32_t *, uint32_t *);
uint32_t chainlength(struct fatvol_volume *, uint32_t, uint32_t);
int freeclusterchain(struct fatvol_volume *, uint32_t);
int clusterfree(struct fatvol_volume *, uint32_t, uint32_t *);
int extendfile(struct denode *, uint32_t, struct buf **, uint32_t *, int);
int fillinusemap(struct fatvol_volume *);
int updatefats(struct fatvol_volume *, struct buf *, daddr_t);
void fc_purge(struct denode *, uint32_t);
int fatvol_cluster_valid(const struct fatvol_volume *, uint32_t);
int chaincheck(struct denode *, uint32_t *);
uint32_t fat_block_entries(const struct fatvol_volume *);

/* Where a file's chain ended before it grew (chain_mark). */
struct chainmark {
	uint32_t start;		/* start cluster, 0: none */
	uint32_t len;		/* clusters in the chain */
	uint32_t last;		/* its last cluster */
	uint32_t endmark;	/* the end mark that cluster held */
	uint32_t next_free;	/* the next-free hint */
};
int chain_mark(struct denode *, struct chainmark *);
int chain_restore(struct denode *, const struct chainmark *);

/* ---- Buffers: volume sectors to device blocks ---------------------------- */

static inline int
fv_bread(struct fatvol_volume *vol, daddr_t sec, uint32_t size, int modify,
    struct buf **bpp)
{
	return bread(vol->devvp, de_bn2kb(vol, sec), (int)size, NOCRED,
	    modify ? B_MODIFY : 0, bpp);
}

static inline struct buf *
fv_getblk(struct fatvol_volume *vol, daddr_t sec, uint32_t size)
{
	return getblk(vol->devvp, de_bn2kb(vol, sec), (int)size, 0, 0);
}

#define fv_bdata(bp)	((uint8_t *)(bp)->b_data)
#define fv_bsize(bp)	((uint32_t)(bp)->b_bcount)
#define fv_brelse(bp)	brelse((bp), 0)
#define fv_bwrite(bp)	bwrite(bp)
#define fv_bdwrite(bp)	bdwrite(bp)

/* ---- Nodes and directories ------------------------------------------------ */

extern int (**fatvol_vnodeop_p)(void *);
extern const struct genfs_ops fatvol_genfsops;
extern struct pool fatvol_denode_pool;

void fatvol_init(void);
void fatvol_reinit(void);
void fatvol_done(void);
int deget(struct fatvol_volume *, uint32_t, uint32_t, struct denode **);
int readep(struct fatvol_volume *, uint32_t, uint32_t, struct buf **,
    uint8_t **);
int readde(struct denode *, struct buf **, uint8_t **);
void de_to_entry(const struct denode *, uint8_t *);
int fatvol_update(struct vnode *, const struct timespec *,
    const struct timespec *, int);
int deupdat(struct denode *, int);
int fatvol_detimes(struct denode *, const struct timespec *,
    const struct timespec *, const struct timespec *, int);
int detrunc(struct denode *, uint32_t, int, kauth_cred_t);
int detrunc_unfreed(struct denode *, uint32_t, int, kauth_cred_t, int *);
int deextend(struct denode *, uint32_t, kauth_cred_t);

/* A file's node as a refused write puts it back (de_save). */
struct desave {
	uint32_t size;
	uint16_t mdate, mtime;
	uint8_t attributes;
	uint32_t flag;
};
void de_save(const struct denode *, struct desave *);
int de_restore(struct denode *, const struct desave *,
    const struct chainmark *, int);
int de_writable(struct denode *);
int de_foreign(const struct denode *);
int de_check_owner(struct denode *);
void reinsert(struct denode *);
int fatvol_inactive(void *);
int fatvol_reclaim(void *);
int fatvol_gop_alloc(struct vnode *, off_t, off_t, int, kauth_cred_t);
void fatvol_gop_markupdate(struct vnode *, int);

uint32_t entry_cluster(const struct fatvol_volume *, const uint8_t *);
int fatvol_lookup(void *);
int createde(struct denode *, struct denode *, struct denode **,
    struct componentname *);
int removede(struct denode *, struct denode *);
int mark_slots_deleted(struct denode *, uint32_t, int);
int save_slots(struct denode *, uint32_t, uint8_t *, uint32_t *, uint32_t *);
int put_back_slots(struct denode *, uint32_t, const uint8_t *, uint32_t);
int uniqdosname(struct denode *, struct componentname *, uint8_t *);
int dosdirempty(struct denode *);
int doscheckpath(struct denode *, struct denode *);
int findwin95(struct denode *);

/*
 * The in-memory index of a directory (fatvol_dirindex.c), used while the
 * directory's vnode is locked.  dirindex_absent: 1 when the name surely
 * has no entry (building the index first when there is none); then *endp
 * is where the end marker lies.  dirindex_find: as dirindex_absent (0),
 * or 1 with *offp where a scan for the name can start (no entry before it
 * matches), -1 without an index.  dirindex_short_taken: whether an entry
 * has this short name, -1 without an index.  dirindex_created: the entry
 * createde has just written (its first slot at first; whether the next
 * entry is the end marker or the end of the directory).  dirindex_drop
 * discards the index (it is built again when needed), dirindex_forget for
 * the rest of the node's life (the directory has deleted entries).
 */
struct fatvol_dirindex;
int dirindex_absent(struct denode *, const uint8_t *, int, const uint8_t *,
    uint32_t *);
int dirindex_find(struct denode *, const uint8_t *, int, const uint8_t *,
    uint32_t *);
int dirindex_short_taken(struct denode *, const uint8_t *);
void dirindex_created(struct denode *, const struct denode *, uint32_t, int,
    const uint8_t *, int, int);
void dirindex_drop(struct denode *);
void dirindex_forget(struct denode *);

/*
 * Running state of a long name being matched or assembled from its
 * slots: the checksum (-1 = none) and the ordinal the next slot must
 * carry, so that only complete, descending sequences count.
 */
struct winrun {
	int chksum;
	int expect;
};

static inline void
winrun_reset(struct winrun *wr)
{
	wr->chksum = -1;
	wr->expect = 0;
}

/* Does the run end here with a complete name for this short entry? */
static inline int
winrun_matches(const struct winrun *wr, const uint8_t *ep)
{
	return wr->chksum >= 0 && wr->expect == 0 &&
	    wr->chksum == winChksum(ep);
}

/* Check a slot's place in the sequence; 0 when it does not fit. */
static inline int
winrun_order(struct winrun *wr, const uint8_t *slot)
{
	int ord = slot[0] & WIN_CNT;

	if (slot[0] & WIN_LAST) {
		wr->expect = ord - 1;
		return ord != 0;
	}
	if (wr->chksum < 0 || ord == 0 || ord != wr->expect)
		return 0;
	wr->expect = ord - 1;
	return 1;
}

/* ---- Volume setup and file-system operations ------------------------------ */

int fatvol_mountfs(struct vnode *, struct mount *, struct lwp *,
    struct fatvol_args *);
int fatvol_root(struct mount *, struct vnode **);
extern const struct vnodeopv_desc * const fatvol_vnodeopv_descs[];

#endif /* FATVOL_H */
