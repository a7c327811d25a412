/*
 * Test glue over fatvol's internals, compiled as kernel code and called
 * from the hosted test programs.  Only fixed-width types cross over.
 */
#ifndef FVT_GLUE_H
#define FVT_GLUE_H

struct fvg_vol {
	uint32_t bytes_per_sector;
	uint32_t sectors_per_cluster;
	uint32_t cluster_bytes;
	uint32_t cluster_count;
	uint32_t max_cluster;
	uint32_t free_count;
	uint32_t clear_bits;	/* clear bits of the in-use bitmap */
	uint32_t fat_mask;
	uint32_t fat_count;
	uint32_t fat_sectors;
	uint32_t fat_start;
	uint32_t root_start;
	uint32_t root_sectors;
	uint32_t data_start;
	uint32_t total_sectors;
	uint32_t fsinfo_sector;
	uint32_t next_free;
	uint32_t active_fat;
	uint32_t flags;
};

#define FVG_GET	1
#define FVG_SET	2

/* Attach / detach the file-system type from the objects linked in. */
int fvg_attach(void);
int fvg_detach(void);

int fvg_volinfo(const char *mnt, struct fvg_vol *);
int fvg_fatentry(const char *mnt, int fn, uint32_t cn, uint32_t *old,
    uint32_t newv);
int fvg_chainalloc(const char *mnt, uint32_t start, uint32_t count,
    uint32_t *first);
int fvg_clusteralloc(const char *mnt, uint32_t pref, uint32_t count,
    uint32_t *first, uint32_t *got);
int fvg_freechain(const char *mnt, uint32_t cn);
uint32_t fvg_chainlength(const char *mnt, uint32_t start, uint32_t count);

/*
 * Writes the volume's delayed buffers and drops every cached one, as a
 * cache short of memory lets go of them: the next FAT or directory access
 * reads the device.
 */
int fvg_drop_buffers(const char *mnt);

/* The conversions that take kernel records, over fixed-width ones. */
struct fvg_time {
	int64_t sec;
	int64_t nsec;
};
void fvg_unix2dostime(const struct fvg_time *, int gmtoff, uint16_t *date,
    uint16_t *time, uint8_t *hund);
void fvg_dos2unixtime(unsigned date, unsigned time, unsigned hund, int gmtoff,
    struct fvg_time *);
/* A long name gathered from slots (win2unixfn's directory record). */
struct fvg_name {
	uint16_t namlen;
	char name[512];
};
int fvg_win2unixfn(const uint8_t *slot, struct fvg_name *, int chksum);

/* Bare file nodes (no vnode) for chain tests. */
void *fvg_node_new(const char *mnt, uint32_t start);
int fvg_node_extend(void *node, uint32_t count, uint32_t *first);
/* pcbmap: 0 with the cluster, E2BIG with the chain length, or an error. */
int fvg_node_map(void *node, uint32_t fcn, uint32_t *cn);
uint32_t fvg_node_start(void *node);
void fvg_node_free(void *node);

#endif
