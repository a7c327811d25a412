/* Test glue over fatvol's internals (kernel code; see fvt_glue.h). */

#include "fatvol.h"
#include "fvt_glue.h"

/* Linked in from the module's objects: fvg_attach and fvg_detach drive the module through its
   command hook with no argument, so they need no mounted volume. */
extern const modinfo_t fatvol_modinfo;

int
fvg_attach(void)
{
	return fatvol_modinfo.mi_modcmd(MODULE_CMD_INIT, NULL);
}

int
fvg_detach(void)
{
	return fatvol_modinfo.mi_modcmd(MODULE_CMD_FINI, NULL);
}

/* Walks the mount list and returns the private data of the first mount whose mounted-on path
   equals mnt exactly and which has such data. That data is taken as the fatvol volume. Each call
   below that takes a path starts here. */
static struct fatvol_volume *
find_vol(const char *mnt)
{
	struct mount *mp;

	TAILQ_FOREACH(mp, &mountlist, mnt_list) {
		if (mp->mnt_data != NULL &&
		    strcmp(mp->mnt_stat.f_mntonname, mnt) == 0)
			return mp->mnt_data;
	}
	return NULL;
}

int
fvg_volinfo(const char *mnt, struct fvg_vol *out)
{
	struct fatvol_volume *vol = find_vol(mnt);
	uint32_t cn;

	if (vol == NULL)
		return ENOENT;
	out->bytes_per_sector = vol->bytes_per_sector;
	out->sectors_per_cluster = vol->sectors_per_cluster;
	out->cluster_bytes = vol->cluster_bytes;
	out->cluster_count = vol->cluster_count;
	out->max_cluster = vol->max_cluster;
	out->free_count = vol->free_count;
	out->clear_bits = 0;
	/* Counts over whole 32-bit words, so clear bits past max_cluster in the last word are counted
	   too. For example, max_cluster 100 gives (3 + 1) * 32 = 128 bits, clusters 0 to 127. */
	for (cn = 0; cn < (vol->max_cluster / 32 + 1) * 32; cn++)
		if (!(vol->inuse_map[cn / 32] & (1u << (cn % 32))))
			out->clear_bits++;
	out->fat_mask = vol->fat_mask;
	out->fat_count = vol->fat_count;
	out->fat_sectors = vol->fat_sectors;
	out->fat_start = vol->fat_start;
	out->root_start = vol->root_start;
	out->root_sectors = vol->root_sectors;
	out->data_start = vol->data_start;
	out->total_sectors = vol->total_sectors;
	out->fsinfo_sector = vol->fsinfo_sector;
	out->next_free = vol->next_free;
	out->active_fat = vol->active_fat;
	out->flags = vol->flags;
	return 0;
}

int
fvg_fatentry(const char *mnt, int fn, uint32_t cn, uint32_t *old,
    uint32_t newv)
{
	struct fatvol_volume *vol = find_vol(mnt);
	int f = 0;

	if (vol == NULL)
		return ENOENT;
	/* Maps the glue's flag bits to the kernel's, so the hosted side never sees FAT_GET or FAT_SET.
	   fn 3 asks for both; fn 0 passes 0 on. */
	if (fn & FVG_GET)
		f |= FAT_GET;
	if (fn & FVG_SET)
		f |= FAT_SET;
	return fatentry(f, vol, cn, old, newv);
}

int
fvg_chainalloc(const char *mnt, uint32_t start, uint32_t count,
    uint32_t *first)
{
	struct fatvol_volume *vol = find_vol(mnt);

	if (vol == NULL)
		return ENOENT;
	/* The new chain is ended with the volume's end-of-chain value. */
	return chainalloc(vol, start, count, CLUST_EOF(vol), first, NULL);
}

int
fvg_clusteralloc(const char *mnt, uint32_t pref, uint32_t count,
    uint32_t *first, uint32_t *got)
{
	struct fatvol_volume *vol = find_vol(mnt);

	if (vol == NULL)
		return ENOENT;
	return clusteralloc(vol, pref, count, first, got);
}

int
fvg_freechain(const char *mnt, uint32_t cn)
{
	struct fatvol_volume *vol = find_vol(mnt);

	if (vol == NULL)
		return ENOENT;
	return freeclusterchain(vol, cn);
}

uint32_t
fvg_chainlength(const char *mnt, uint32_t start, uint32_t count)
{
	struct fatvol_volume *vol = find_vol(mnt);

	/* Returns 0 both for an unknown mount and when chainlength returns 0, so callers cannot tell
	   the two apart. */
	return vol == NULL ? 0 : chainlength(vol, start, count);
}

int
fvg_drop_buffers(const char *mnt)
{
	struct fatvol_volume *vol = find_vol(mnt);
	int error;

	if (vol == NULL)
		return ENOENT;
	/* LK_RETRY waits for the lock. The vnode is unlocked whatever vinvalbuf returned. */
	vn_lock(vol->devvp, LK_EXCLUSIVE | LK_RETRY);
	error = vinvalbuf(vol->devvp, V_SAVE, NOCRED, curlwp, 0, 0);
	VOP_UNLOCK(vol->devvp, 0);
	return error;
}

void *
fvg_node_new(const char *mnt, uint32_t start)
{
	/* Builds a zeroed denode with no vnode behind it, carrying the volume, device and start
	   cluster. It must be released with fvg_node_free, which frees it as M_TEMP, the type it is
	   allocated with. */
	struct fatvol_volume *vol = find_vol(mnt);
	struct denode *dep;

	if (vol == NULL)
		return NULL;
	dep = malloc(sizeof(*dep), M_TEMP, M_WAITOK | M_ZERO);
	dep->volume = vol;
	dep->dev = vol->dev;
	dep->devvp = vol->devvp;
	dep->attributes = ATTR_ARCHIVE;
	dep->start_cluster = start;
	fc_purge(dep, 0);
	return dep;
}

int
fvg_node_extend(void *node, uint32_t count, uint32_t *first)
{
	/* The node travels as void * so the hosted tests never need struct denode. */
	return extendfile(node, count, NULL, first, 0);
}

int
fvg_node_map(void *node, uint32_t fcn, uint32_t *cn)
{
	return pcbmap(node, fcn, NULL, cn, NULL);
}

uint32_t
fvg_node_start(void *node)
{
	return ((struct denode *)node)->start_cluster;
}

void
fvg_node_free(void *node)
{
	free(node, M_TEMP);
}

void
fvg_unix2dostime(const struct fvg_time *t, int gmtoff, uint16_t *date,
    uint16_t *time, uint8_t *hund)
{
	struct timespec ts = { t->sec, (long)t->nsec };

	unix2dostime(&ts, gmtoff, date, time, hund);
}

void
fvg_dos2unixtime(unsigned date, unsigned time, unsigned hund, int gmtoff,
    struct fvg_time *t)
{
	struct timespec ts;

	dos2unixtime(date, time, hund, gmtoff, &ts);
	t->sec = ts.tv_sec;
	t->nsec = ts.tv_nsec;
}

int
fvg_win2unixfn(const uint8_t *slot, struct fvg_name *n, int chksum)
{
	struct dirent d;
	int r;

	/* The dirent's name buffer and fvg_name's are both 512 bytes, so each copy moves the whole
	   buffer. */
	CTASSERT(sizeof(d.d_name) == sizeof(n->name));
	memset(&d, 0, sizeof(d));
	/* namlen and name go in as well as out, so calls over a run of slots add to the name gathered
	   so far. The return is the running checksum or -1, which the caller passes back as chksum for
	   the next slot. */
	d.d_namlen = n->namlen;
	memcpy(d.d_name, n->name, sizeof(d.d_name));
	r = win2unixfn(slot, &d, chksum);
	n->namlen = d.d_namlen;
	memcpy(n->name, d.d_name, sizeof(n->name));
	return r;
}
