/*
 * The file allocation table: entry access for the three entry widths,
 * chain walks with the per-node cache of chain positions, the FAT copies
 * and the FSInfo sector, the cluster in-use bitmap and the allocator.
 */

#include "fatvol.h"

#define N_INUSEBITS	32

static inline int
inuse_isset(const struct fatvol_volume *vol, uint32_t cn)
{
	return (vol->inuse_map[cn / N_INUSEBITS] >> (cn % N_INUSEBITS)) & 1;
}

static inline void
inuse_set(struct fatvol_volume *vol, uint32_t cn)
{
	vol->inuse_map[cn / N_INUSEBITS] |= 1u << (cn % N_INUSEBITS);
}

static inline void
inuse_clear(struct fatvol_volume *vol, uint32_t cn)
{
	vol->inuse_map[cn / N_INUSEBITS] &= ~(1u << (cn % N_INUSEBITS));
}

/* A cluster number that may be followed to disk. */
int
fatvol_cluster_valid(const struct fatvol_volume *vol, uint32_t cn)
{
	return cn >= CLUST_FIRST && cn <= vol->max_cluster;
}

/* Bytes of one FAT entry as it is read (a FAT12 entry spans two bytes). */
static inline uint32_t
fat_entry_bytes(const struct fatvol_volume *vol)
{
	return FAT12(vol) ? 2 : vol->fat_mult;
}

/*
 * Locate the FAT block that holds byte offset ofs of the active copy:
 * its first sector, its size in bytes and the offset inside it.
 */
static void
fatblock(const struct fatvol_volume *vol, uint32_t ofs, daddr_t *bnp,
    uint32_t *sizep, uint32_t *bop)
{
	uint32_t bn, size;

	bn = ofs / vol->fat_block_bytes * vol->fat_block_sectors;
	size = vol->fat_sectors - bn;
	if (size > vol->fat_block_sectors)
		size = vol->fat_block_sectors;
	size *= vol->bytes_per_sector;
	bn += vol->fat_start + vol->active_fat * vol->fat_sectors;
	*bnp = bn;
	*sizep = size;
	*bop = ofs % vol->fat_block_bytes;
}

static inline uint32_t
fat_offset(const struct fatvol_volume *vol, uint32_t cn)
{
	return cn * vol->fat_mult / vol->fat_div;
}

/* Entry of cluster cn stored at p, masked. */
static uint32_t
fat_get(const struct fatvol_volume *vol, const uint8_t *p, uint32_t cn)
{
	uint32_t v;

	if (FAT32(vol))
		v = getle32(p);
	else
		v = getle16(p);
	if (FAT12(vol) && (cn & 1))
		v >>= 4;
	return v & vol->fat_mask;
}

/*
 * Store the entry of cluster cn at p; FAT12 keeps the nibble of the
 * neighbouring entry, FAT32 the top four bits.
 */
static void
fat_put(const struct fatvol_volume *vol, uint8_t *p, uint32_t cn,
    uint32_t value)
{
	uint32_t v;

	if (FAT12(vol)) {
		v = getle16(p);
		if (cn & 1)
			v = (v & 0x000f) | (value & FAT12_MASK) << 4;
		else
			v = (v & 0xf000) | (value & FAT12_MASK);
		putle16(p, v);
	} else if (FAT16(vol)) {
		putle16(p, value & FAT16_MASK);
	} else {
		v = getle32(p) & ~FAT32_MASK;
		putle32(p, v | (value & FAT32_MASK));
	}
}

/* Entries of one FAT block; a block starts at a multiple of them. */
uint32_t
fat_block_entries(const struct fatvol_volume *vol)
{
	return vol->fat_block_bytes * vol->fat_div / vol->fat_mult;
}

/* Forget which entries of the dirty FAT block changed. */
static void
fat_dirty_clear(struct fatvol_volume *vol)
{
	uint32_t i;

	if (vol->fat_dirty_bp != NULL)
		for (i = vol->fat_dirty_lo; i <= vol->fat_dirty_hi; i++)
			vol->fat_dirty_map[i / 32] &= ~(1u << (i % 32));
	vol->fat_dirty_bp = NULL;
}

/* Store an entry in a FAT block, noting which entry of it changed. */
static void
fat_set(struct fatvol_volume *vol, struct buf *bp, uint32_t bo, uint32_t cn,
    uint32_t value)
{
	uint32_t i = cn % fat_block_entries(vol);

	if (vol->fat_dirty_bp != bp) {
		fat_dirty_clear(vol);
		vol->fat_dirty_bp = bp;
		vol->fat_dirty_lo = vol->fat_dirty_hi = i;
	} else {
		if (i < vol->fat_dirty_lo)
			vol->fat_dirty_lo = i;
		if (i > vol->fat_dirty_hi)
			vol->fat_dirty_hi = i;
	}
	vol->fat_dirty_map[i / 32] |= 1u << (i % 32);
	fat_put(vol, fv_bdata(bp) + bo, cn, value);
}

/*
 * Copy the entries that changed in the FAT block src, whose first sector
 * is fatbn, into the mirror block dst: whole entries on FAT16 and FAT32,
 * only the entry's 12 bits on FAT12, whose entries share bytes.
 */
static void
fat_copy_dirty(const struct fatvol_volume *vol, const uint8_t *src,
    uint8_t *dst, daddr_t fatbn, uint32_t size)
{
	uint64_t ofs;
	uint32_t i, cn0, cn, bo, base;

	ofs = (uint64_t)(fatbn - vol->fat_start -
	    vol->active_fat * vol->fat_sectors) * vol->bytes_per_sector;
	cn0 = (uint32_t)(ofs * vol->fat_div / vol->fat_mult);
	base = fat_offset(vol, cn0);
	for (i = vol->fat_dirty_lo; i <= vol->fat_dirty_hi; i++) {
		if (!(vol->fat_dirty_map[i / 32] & (1u << (i % 32))))
			continue;
		cn = cn0 + i;
		bo = fat_offset(vol, cn) - base;
		if (bo + fat_entry_bytes(vol) > size)
			continue;
		if (FAT12(vol))
			fat_put(vol, dst + bo, cn, fat_get(vol, src + bo, cn));
		else
			memcpy(dst + bo, src + bo, vol->fat_mult);
	}
}

/* ---- Per-node FAT cache --------------------------------------------------- */

static inline void
fc_setcache(struct denode *dep, int slot, uint32_t frcn, uint32_t fsrcn)
{
	dep->fat_cache[slot].fc_frcn = frcn;
	dep->fat_cache[slot].fc_fsrcn = fsrcn;
}

/* The cached position closest below or at findcn. */
static void
fc_lookup(struct denode *dep, uint32_t findcn, uint32_t *frcnp,
    uint32_t *fsrcnp)
{
	uint32_t cn;
	int i, found = 0;

	/* Without a cached entry, the walk starts at the chain's head. */
	*frcnp = 0;
	*fsrcnp = dep->start_cluster;
	for (i = 0; i < FC_SIZE; i++) {
		cn = dep->fat_cache[i].fc_frcn;
		if (cn == FCE_EMPTY || cn > findcn)
			continue;
		if (!found || cn > *frcnp) {
			*frcnp = cn;
			*fsrcnp = dep->fat_cache[i].fc_fsrcn;
			found = 1;
		}
	}
}

void
fc_purge(struct denode *dep, uint32_t from)
{
	int i;

	for (i = 0; i < FC_SIZE; i++)
		if (dep->fat_cache[i].fc_frcn != FCE_EMPTY &&
		    dep->fat_cache[i].fc_frcn >= from)
			dep->fat_cache[i].fc_frcn = FCE_EMPTY;
}

/* ---- Entries -------------------------------------------------------------- */

int
fatentry(int function, struct fatvol_volume *vol, uint32_t cn,
    uint32_t *oldcontents, uint32_t newcontents)
{
	struct buf *bp;
	daddr_t bn;
	uint32_t bsize, bo;
	int error;

	if (!fatvol_cluster_valid(vol, cn))
		return EINVAL;

	fatblock(vol, fat_offset(vol, cn), &bn, &bsize, &bo);
	if (bo + fat_entry_bytes(vol) > bsize)
		return EIO;
	error = fv_bread(vol, bn, bsize, (function & FAT_SET) != 0, &bp);
	if (error)
		return error;

	if (function & FAT_GET)
		*oldcontents = fat_get(vol, fv_bdata(bp) + bo, cn);
	if (function & FAT_SET) {
		fat_set(vol, bp, bo, cn, newcontents);
		vol->fat_modified = 1;
		return updatefats(vol, bp, bn);
	} else
		fv_brelse(bp);
	return 0;
}

/* ---- Chain walk ----------------------------------------------------------- */

/*
 * The FAT entry of cn during a walk: *bpp holds the FAT block *curbnp
 * (none yet: NULL and -1) and is swapped for the block the entry lies in.
 * The caller releases *bpp when the walk ends.
 */
static int
walk_entry(struct fatvol_volume *vol, uint32_t cn, struct buf **bpp,
    daddr_t *curbnp, uint32_t *nextp)
{
	daddr_t bn;
	uint32_t bsize, bo;
	int error;

	fatblock(vol, fat_offset(vol, cn), &bn, &bsize, &bo);
	if (bn != *curbnp) {
		if (*bpp != NULL)
			fv_brelse(*bpp);
		*bpp = NULL;
		*curbnp = -1;
		error = fv_bread(vol, bn, bsize, 0, bpp);
		if (error)
			return error;
		*curbnp = bn;
	}
	if (bo + fat_entry_bytes(vol) > bsize)
		return EIO;
	*nextp = fat_get(vol, fv_bdata(*bpp) + bo, cn);
	return 0;
}

int
pcbmap(struct denode *dep, uint32_t findcn, daddr_t *bnp, uint32_t *cnp,
    int *sp)
{
	struct fatvol_volume *vol = dep->volume;
	struct buf *bp = NULL;
	daddr_t curbn = -1;
	uint32_t i, cn, prevcn = 0;
	int error = 0, walked = 0;

	if (bnp == NULL && cnp == NULL && sp == NULL)
		return 0;

	cn = dep->start_cluster;

	/* The FAT12/16 root directory lives in its own fixed area. */
	if (cn == 0 && (dep->attributes & ATTR_DIRECTORY)) {
		if (de_cn2off(vol, findcn) >= dep->size) {
			if (cnp != NULL)
				*cnp = vol->root_sectors >>
				    (vol->cluster_shift - vol->sector_shift);
			return E2BIG;
		}
		if (bnp != NULL)
			*bnp = vol->root_start +
			    (findcn << (vol->cluster_shift - vol->sector_shift));
		if (cnp != NULL)
			*cnp = 0;
		if (sp != NULL) {
			uint64_t rest = dep->size - de_cn2off(vol, findcn);

			*sp = (int)(rest < vol->cluster_bytes ?
			    rest : vol->cluster_bytes);
		}
		return 0;
	}

	/* No clusters at all: an empty file. */
	if (cn == 0) {
		if (cnp != NULL)
			*cnp = 0;
		return E2BIG;
	}

	if (sp != NULL)
		*sp = (int)vol->cluster_bytes;

	fc_lookup(dep, findcn, &i, &cn);
	if (cn < CLUST_RSRVD(vol) && !fatvol_cluster_valid(vol, cn))
		return EIO;

	while (i < findcn) {
		if (cn >= CLUST_RSRVD(vol))
			break;
		/* A chain longer than the volume has clusters is a loop. */
		if (i >= vol->cluster_count) {
			error = EIO;
			goto out;
		}
		prevcn = cn;
		error = walk_entry(vol, cn, &bp, &curbn, &cn);
		if (error)
			goto out;
		walked = 1;
		if (cn < CLUST_RSRVD(vol) && !fatvol_cluster_valid(vol, cn)) {
			error = EIO;
			goto out;
		}
		i++;
	}

	if (cn < CLUST_RSRVD(vol)) {
		if (bnp != NULL)
			*bnp = cntobn(vol, cn);
		if (cnp != NULL)
			*cnp = cn;
		fc_setcache(dep, FC_LASTMAP, i, cn);
		error = 0;
		goto out;
	}

	/* Past the end: report the chain's length. */
	if (cnp != NULL)
		*cnp = i;
	if (walked)
		fc_setcache(dep, FC_LASTFC, i - 1, prevcn);
	error = E2BIG;
out:
	if (bp != NULL)
		fv_brelse(bp);
	return error;
}

/*
 * Whether a node's chain may be relied on by a write that frees or links
 * clusters: it runs from a valid start cluster to an end mark without a
 * free, reserved or out-of-volume entry and without a loop, and it never
 * passes the FAT32 root's first cluster (unless it is the root's own
 * chain, which starts there).  A file without clusters must have size 0.
 * 0 with the chain's length in clusters, EIO, or a read error.
 */
int
chaincheck(struct denode *dep, uint32_t *lenp)
{
	struct fatvol_volume *vol = dep->volume;
	struct buf *bp = NULL;
	daddr_t curbn = -1;
	uint32_t n, cn = dep->start_cluster;
	int error = 0;

	if (cn == 0) {
		if (IS_FAT1216_ROOT(dep)) {
			n = de_clcount(vol, dep->size);
		} else {
			if (dep->size != 0)
				return EIO;
			n = 0;
		}
		if (lenp != NULL)
			*lenp = n;
		return 0;
	}
	if (!fatvol_cluster_valid(vol, cn) || (FAT32(vol) &&
	    cn == vol->root_start && !(DETOV(dep)->v_vflag & VV_ROOT)))
		return EIO;
	for (n = 1;; n++) {
		/* A chain longer than the volume has clusters is a loop. */
		if (n > vol->cluster_count) {
			error = EIO;
			break;
		}
		error = walk_entry(vol, cn, &bp, &curbn, &cn);
		if (error)
			break;
		/* The end, as the walk of the block map takes it. */
		if (cn >= CLUST_RSRVD(vol))
			break;
		if (!fatvol_cluster_valid(vol, cn) ||
		    (FAT32(vol) && cn == vol->root_start)) {
			error = EIO;
			break;
		}
	}
	if (bp != NULL)
		fv_brelse(bp);
	if (error == 0 && lenp != NULL)
		*lenp = n;
	return error;
}

/* ---- FAT copies and FSInfo ------------------------------------------------ */

/* Lowest free cluster of the volume, 0 when none is free. */
static uint32_t
lowest_free(const struct fatvol_volume *vol)
{
	uint32_t idx, nwords = vol->max_cluster / N_INUSEBITS + 1, map;

	for (idx = 0; idx < nwords; idx++) {
		map = vol->inuse_map[idx];
		if (map != ~0u)
			return idx * N_INUSEBITS + (uint32_t)ffs((int)~map) - 1;
	}
	return 0;
}

/* FAT blocks go to the disk at once rather than delayed. */
static int
fat_sync_now(const struct fatvol_volume *vol)
{
	return (vol->flags & VOL_SYNC_FAT) != 0 ||
	    (vol->fat_sync > 0 && !(vol->mount->mnt_flag & MNT_ASYNC));
}

/*
 * The FSInfo sector takes the free count and the next-free hint.  Written
 * at once, the error of its write is returned.
 */
static int
fsinfo_write(struct fatvol_volume *vol, int sync)
{
	struct buf *bpn;
	uint8_t *p;

	if (vol->fsinfo_sector == 0)
		return 0;
	/* A hint beyond the volume counts as a cluster in use. */
	if (vol->free_count != 0 &&
	    (vol->next_free > vol->max_cluster ||
	    inuse_isset(vol, vol->next_free)))
		vol->next_free = lowest_free(vol);
	if (fv_bread(vol, vol->fsinfo_sector, vol->bytes_per_sector, 1,
	    &bpn) != 0) {
		vol->fsinfo_sector = 0;
		return 0;
	}
	p = fv_bdata(bpn);
	putle32(p + FSI_FREE, vol->free_count);
	putle32(p + FSI_NEXTFREE, vol->next_free);
	if (sync)
		return fv_bwrite(bpn);
	fv_bdwrite(bpn);
	return 0;
}

/*
 * Write a modified FAT block at once, the mirrors first and the block
 * itself last.  A failed write leaves every copy as it was on the disk:
 * the mirrors already written get their old bytes back, and the block is
 * dropped from the cache, so that it is read again as the disk has it.
 */
static int
updatefats_sync(struct fatvol_volume *vol, struct buf *bp, daddr_t fatbn,
    int known)
{
	struct buf *bpn;
	daddr_t mbn;
	uint8_t *old = NULL, *have = NULL;
	uint32_t i, n, size, written = 0;
	int error = 0;

	size = fv_bsize(bp);
	n = (vol->flags & VOL_FAT_MIRROR) ? vol->fat_count - 1 : 0;
	if (n > 0) {
		old = malloc((size_t)n * size, M_FATVOLTMP, M_WAITOK);
		have = malloc(n, M_FATVOLTMP, M_WAITOK | M_ZERO);
	}
	for (i = 1; i <= n; i++) {
		mbn = fatbn + i * vol->fat_sectors;
		if (fv_bread(vol, mbn, size, 1, &bpn) == 0) {
			memcpy(old + (size_t)(i - 1) * size, fv_bdata(bpn),
			    size);
			have[i - 1] = 1;
			if (known)
				fat_copy_dirty(vol, fv_bdata(bp),
				    fv_bdata(bpn), fatbn, size);
			else
				memcpy(fv_bdata(bpn), fv_bdata(bp), size);
		} else {
			bpn = fv_getblk(vol, mbn, size);
			memcpy(fv_bdata(bpn), fv_bdata(bp), size);
		}
		error = fv_bwrite(bpn);
		if (error)
			break;
		written = i;
	}
	fat_dirty_clear(vol);
	if (error == 0)
		error = fv_bwrite(bp);
	else
		brelse(bp, BC_INVAL);
	if (error) {
		for (i = 1; i <= written; i++) {
			if (!have[i - 1])
				continue;
			mbn = fatbn + i * vol->fat_sectors;
			if (fv_bread(vol, mbn, size, 1, &bpn) != 0)
				continue;
			memcpy(fv_bdata(bpn), old + (size_t)(i - 1) * size,
			    size);
			(void)fv_bwrite(bpn);
		}
	}
	if (n > 0) {
		free(old, M_FATVOLTMP);
		free(have, M_FATVOLTMP);
	}
	return error;
}

/*
 * Write a modified FAT block and what must follow it.  Written at once
 * (VOL_SYNC_FAT, or while clusters are taken), the error of a failed FAT
 * write is returned, so that the caller does not report success for a
 * change that never reached the disk.
 */
int
updatefats(struct fatvol_volume *vol, struct buf *bp, daddr_t fatbn)
{
	struct buf *bpn;
	daddr_t mbn;
	uint32_t i, size;
	int error, known, sync;

	/* The changed entries are known only for the block they were set in. */
	known = vol->fat_dirty_bp == bp;
	if (!known)
		fat_dirty_clear(vol);
	sync = fat_sync_now(vol);

	error = fsinfo_write(vol, sync);
	if (error) {
		/*
		 * Written at once but the FSInfo sector failed: the block is
		 * not written either and is read again as the disk has it,
		 * so that the caller takes back a change that is nowhere.
		 */
		fat_dirty_clear(vol);
		brelse(bp, BC_INVAL);
		return error;
	}
	if (sync)
		return updatefats_sync(vol, bp, fatbn, known);

	if (vol->flags & VOL_FAT_MIRROR) {
		size = fv_bsize(bp);
		/*
		 * Only the entries changed since the block last went
		 * through here are copied, into the mirror block as it is
		 * on disk, so that damage in this copy never spreads to a
		 * sound mirror.  When the changed entries are not known, or
		 * the mirror block cannot be read, it gets the whole block.
		 */
		for (i = 1; i < vol->fat_count; i++) {
			mbn = fatbn + i * vol->fat_sectors;
			if (!known || fv_bread(vol, mbn, size, 1, &bpn) != 0) {
				bpn = fv_getblk(vol, mbn, size);
				memcpy(fv_bdata(bpn), fv_bdata(bp), size);
			} else
				fat_copy_dirty(vol, fv_bdata(bp),
				    fv_bdata(bpn), fatbn, size);
			fv_bdwrite(bpn);
		}
	}

	fat_dirty_clear(vol);
	fv_bdwrite(bp);
	return 0;
}

/* ---- Bitmap and allocation ------------------------------------------------ */

uint32_t
chainlength(struct fatvol_volume *vol, uint32_t start, uint32_t count)
{
	uint32_t idx, max_idx, pos, map, len;

	/* Nothing lies past the last cluster. */
	if (start > vol->max_cluster || count == 0)
		return 0;
	max_idx = vol->max_cluster / N_INUSEBITS;
	idx = start / N_INUSEBITS;
	pos = start % N_INUSEBITS;
	map = vol->inuse_map[idx] >> pos;
	if (map != 0) {
		len = (uint32_t)ffs((int)map) - 1;
		return len < count ? len : count;
	}
	len = N_INUSEBITS - pos;
	if (len >= count)
		return count;
	while (++idx <= max_idx) {
		map = vol->inuse_map[idx];
		if (map != 0) {
			len += (uint32_t)ffs((int)map) - 1;
			break;
		}
		len += N_INUSEBITS;
		if (len >= count)
			return count;
	}
	return len < count ? len : count;
}

int
chainalloc(struct fatvol_volume *vol, uint32_t start, uint32_t count,
    uint32_t fillwith, uint32_t *retcluster, uint32_t *got)
{
	struct buf *bp = NULL;
	daddr_t bn, curbn = -1;
	uint32_t cl, bsize, bo, end;
	int error, wrerror;

	/* Check the whole run before anything is marked. */
	if (count == 0 || start < CLUST_FIRST || start > vol->max_cluster ||
	    count > vol->max_cluster - start + 1)
		return EINVAL;
	if (chainlength(vol, start, count) != count)
		return EINVAL;

	end = start + count - 1;
	for (cl = start; cl <= end; cl++)
		inuse_set(vol, cl);
	vol->free_count -= count;

	/* The run is on the disk, both copies, before anything names it. */
	vol->fat_sync++;
	error = 0;
	for (cl = start; cl <= end; cl++) {
		fatblock(vol, fat_offset(vol, cl), &bn, &bsize, &bo);
		if (bn != curbn) {
			if (bp != NULL) {
				wrerror = updatefats(vol, bp, curbn);
				if (wrerror && error == 0)
					error = wrerror;
			}
			bp = NULL;
			wrerror = fv_bread(vol, bn, bsize, 1, &bp);
			if (wrerror) {
				vol->fat_sync--;
				error = wrerror;
				/* Give back what was not chained on disk. */
				for (; cl <= end; cl++) {
					inuse_clear(vol, cl);
					vol->free_count++;
				}
				return error;
			}
			curbn = bn;
		}
		fat_set(vol, bp, bo, cl, cl == end ? fillwith :
		    cl + 1);
	}
	if (bp != NULL) {
		wrerror = updatefats(vol, bp, curbn);
		if (wrerror && error == 0)
			error = wrerror;
	}
	vol->fat_sync--;
	vol->fat_modified = 1;
	if (error) {
		/* A FAT write failed: the run goes back whole. */
		(void)freeclusterchain(vol, start);
		for (cl = start; cl <= end; cl++) {
			if (inuse_isset(vol, cl)) {
				inuse_clear(vol, cl);
				vol->free_count++;
			}
		}
		/* Those the FAT never took count as free again. */
		(void)fsinfo_write(vol, fat_sync_now(vol));
		return error;
	}

	*retcluster = start;
	if (got != NULL)
		*got = count;
	return 0;
}

int
clusteralloc(struct fatvol_volume *vol, uint32_t start, uint32_t count,
    uint32_t *retcluster, uint32_t *got)
{
	struct timeval tv;
	uint32_t idx, len = 0, newst, foundl = 0, foundcn = 0, cn, l, map;
	int pass;

	if (start != 0) {
		len = chainlength(vol, start, count);
		if (len >= count)
			return chainalloc(vol, start, count, CLUST_EOF(vol),
			    retcluster, got);
	} else {
		microtime(&tv);
		start = (uint32_t)((tv.tv_usec >> 10) | tv.tv_usec);
		len = 0;
	}

	/* Start the search at a pseudo-random point. */
	newst = (uint32_t)(start * 1103515245u + 12345u) %
	    (vol->max_cluster + 1);

	for (pass = 0; pass < 2; pass++) {
		uint32_t from = pass == 0 ? newst : 0;
		uint32_t to = pass == 0 ? vol->max_cluster + 1 : newst;

		for (cn = from; cn < to;) {
			idx = cn / N_INUSEBITS;
			map = vol->inuse_map[idx];
			map |= (1u << (cn % N_INUSEBITS)) - 1;
			if (map == ~0u) {
				cn = (idx + 1) * N_INUSEBITS;
				continue;
			}
			cn = idx * N_INUSEBITS + (uint32_t)ffs((int)~map) - 1;
			if (cn >= to)
				break;
			l = chainlength(vol, cn, count);
			if (l >= count)
				return chainalloc(vol, cn, count,
				    CLUST_EOF(vol), retcluster, got);
			if (l > foundl) {
				foundcn = cn;
				foundl = l;
			}
			cn += l + 1;
		}
	}

	if (foundl == 0)
		return ENOSPC;
	if (len != 0)
		return chainalloc(vol, start, len, CLUST_EOF(vol), retcluster,
		    got);
	return chainalloc(vol, foundcn, foundl, CLUST_EOF(vol), retcluster,
	    got);
}

/*
 * The freeing of n clusters of a chain from cl on in FAT block bn did not
 * reach the disk: they count as in use again, as the disk still has them
 * (a block that cannot be read leaves them counted free: no entry names
 * them, and one that takes them writes the FAT anew).
 */
static void
unfree_run(struct fatvol_volume *vol, daddr_t bn, uint32_t bsize,
    uint32_t cl, uint32_t n)
{
	struct buf *bp;
	daddr_t cbn;
	uint32_t cbsize, bo;

	if (n == 0 || fv_bread(vol, bn, bsize, 0, &bp) != 0)
		return;
	for (; n > 0 && fatvol_cluster_valid(vol, cl) &&
	    !inuse_isset(vol, cl); n--) {
		fatblock(vol, fat_offset(vol, cl), &cbn, &cbsize, &bo);
		if (cbn != bn || bo + fat_entry_bytes(vol) > bsize)
			break;
		inuse_set(vol, cl);
		vol->free_count--;
		cl = fat_get(vol, fv_bdata(bp) + bo, cl);
	}
	fv_brelse(bp);
	(void)fsinfo_write(vol, fat_sync_now(vol));
}

/*
 * Free a chain.  Written at once, a FAT block whose write fails ends the
 * walk with its error: what it would have freed and the rest of the chain
 * stay allocated, as the disk has them.
 */
int
freeclusterchain(struct fatvol_volume *vol, uint32_t cluster)
{
	struct buf *bp = NULL;
	daddr_t bn, lbn = -1;
	uint32_t bsize, lbsize = 0, bo, next, runstart = 0, nrun = 0;
	int error, wrerror;

	while (fatvol_cluster_valid(vol, cluster)) {
		/*
		 * A cluster that is already free ends the walk, so that a
		 * damaged or cyclic chain never counts a cluster twice.
		 */
		if (!inuse_isset(vol, cluster))
			break;
		/* The root directory's first cluster is never given up. */
		if (FAT32(vol) && cluster == vol->root_start) {
			error = EIO;
			goto out;
		}
		fatblock(vol, fat_offset(vol, cluster), &bn, &bsize, &bo);
		if (bn != lbn) {
			if (bp != NULL) {
				error = updatefats(vol, bp, lbn);
				bp = NULL;
				if (error) {
					unfree_run(vol, lbn, lbsize, runstart,
					    nrun);
					return error;
				}
			}
			error = fv_bread(vol, bn, bsize, 1, &bp);
			if (error)
				return error;
			lbn = bn;
			lbsize = bsize;
			runstart = cluster;
			nrun = 0;
		}
		if (bo + fat_entry_bytes(vol) > bsize) {
			if (updatefats(vol, bp, lbn) != 0)
				unfree_run(vol, lbn, lbsize, runstart, nrun);
			return EIO;
		}
		nrun++;
		inuse_clear(vol, cluster);
		vol->free_count++;
		next = fat_get(vol, fv_bdata(bp) + bo, cluster);
		fat_set(vol, bp, bo, cluster, CLUST_FREE);
		cluster = next;
	}
	error = 0;
out:
	vol->fat_modified = 1;
	if (bp != NULL) {
		wrerror = updatefats(vol, bp, lbn);
		if (wrerror)
			unfree_run(vol, lbn, lbsize, runstart, nrun);
		if (error == 0)
			error = wrerror;
	}
	return error;
}

int
clusterfree(struct fatvol_volume *vol, uint32_t cluster, uint32_t *oldcnp)
{
	uint32_t oldcn;
	int error, was_inuse;

	/*
	 * The count is raised before the entry is written: the FSInfo
	 * sector goes out with that write and must show the freed cluster.
	 */
	if (FAT32(vol) && cluster == vol->root_start)
		return EIO;
	was_inuse = fatvol_cluster_valid(vol, cluster) &&
	    inuse_isset(vol, cluster);
	if (was_inuse) {
		inuse_clear(vol, cluster);
		vol->free_count++;
	}
	error = fatentry(FAT_GET_AND_SET, vol, cluster, &oldcn, CLUST_FREE);
	if (error) {
		if (was_inuse) {
			inuse_set(vol, cluster);
			vol->free_count--;
		}
		return error;
	}
	if (oldcnp != NULL)
		*oldcnp = oldcn;
	return 0;
}

int
fillinusemap(struct fatvol_volume *vol)
{
	struct buf *bp;
	const uint8_t *data;
	daddr_t bn;
	uint32_t cn, bsize, bo, ofs, start, end, nwords, v;
	int error;

	nwords = vol->max_cluster / N_INUSEBITS + 1;
	for (cn = 0; cn < nwords; cn++)
		vol->inuse_map[cn] = ~0u;
	vol->free_count = 0;

	/* Each FAT block is read once and its entries taken in one run. */
	for (cn = CLUST_FIRST; cn <= vol->max_cluster;) {
		ofs = fat_offset(vol, cn);
		fatblock(vol, ofs, &bn, &bsize, &bo);
		error = fv_bread(vol, bn, bsize, 0, &bp);
		if (error)
			return error;
		data = fv_bdata(bp);
		start = ofs - bo;
		end = start + vol->fat_block_bytes;
		for (; cn <= vol->max_cluster &&
		    (ofs = fat_offset(vol, cn)) < end; cn++) {
			bo = ofs - start;
			if (bo + fat_entry_bytes(vol) > bsize) {
				fv_brelse(bp);
				return EIO;
			}
			v = fat_get(vol, data + bo, cn);
			if (v == CLUST_FREE) {
				inuse_clear(vol, cn);
				vol->free_count++;
			}
			/* Nothing links to the FAT32 root's first cluster. */
			if (FAT32(vol) && v == vol->root_start)
				vol->root_suspect = 1;
		}
		fv_brelse(bp);
	}
	return 0;
}

/* ---- Growing a file ------------------------------------------------------- */

int
extendfile(struct denode *dep, uint32_t count, struct buf **bpp,
    uint32_t *ncp, int flags)
{
	struct fatvol_volume *vol = dep->volume;
	struct buf *bp;
	uint32_t frcn, cn, got, k, lastcn;
	int error;

	if (IS_FAT1216_ROOT(dep)) {
		printf("extendfile(): attempt to extend root directory\n");
		return ENOSPC;
	}

	/* Data without clusters: the start cluster was lost. */
	if (dep->start_cluster == 0 && dep->size != 0)
		return EIO;

	if (dep->fat_cache[FC_LASTFC].fc_frcn == FCE_EMPTY &&
	    dep->start_cluster != 0) {
		error = pcbmap(dep, 0xffffffffu, NULL, &cn, NULL);
		if (error != E2BIG)
			return error ? error : EIO;
		/* A start cluster that leads nowhere cannot be appended to. */
		if (dep->fat_cache[FC_LASTFC].fc_frcn == FCE_EMPTY)
			return EIO;
	}
	dep->fat_cache[FC_NEXTTOLASTFC] = dep->fat_cache[FC_LASTFC];

	while (count > 0) {
		lastcn = dep->start_cluster == 0 ? 0 :
		    dep->fat_cache[FC_LASTFC].fc_fsrcn + 1;
		error = clusteralloc(vol, lastcn, count, &cn, &got);
		if (error)
			return error;
		count -= got;

		if (ncp != NULL) {
			*ncp = cn;
			ncp = NULL;
		}

		if (dep->start_cluster == 0) {
			dep->start_cluster = cn;
			/*
			 * Free until now: no directory's, and its old bytes
			 * on disk say nothing of the file's written since.
			 */
			dep->owner_checked = dep->head_checked = cn;
			frcn = 0;
		} else {
			/* The link, too, before the entry or data follow. */
			vol->fat_sync++;
			error = fatentry(FAT_SET, vol,
			    dep->fat_cache[FC_LASTFC].fc_fsrcn, NULL, cn);
			vol->fat_sync--;
			if (error) {
				/*
				 * The link may have reached some FAT copies:
				 * end the file where it ended, then give the
				 * run back.
				 */
				(void)fatentry(FAT_SET, vol,
				    dep->fat_cache[FC_LASTFC].fc_fsrcn, NULL,
				    CLUST_EOF(vol));
				(void)freeclusterchain(vol, cn);
				return error;
			}
			frcn = dep->fat_cache[FC_LASTFC].fc_frcn + 1;
		}
		fc_setcache(dep, FC_LASTFC, frcn + got - 1, cn + got - 1);

		if ((flags & DE_CLEAR) && (dep->attributes & ATTR_DIRECTORY)) {
			for (k = 0; k < got; k++) {
				bp = fv_getblk(vol, cntobn(vol, cn + k),
				    vol->cluster_bytes);
				memset(fv_bdata(bp), 0, vol->cluster_bytes);
				if (bpp != NULL) {
					*bpp = bp;
					bpp = NULL;
				} else
					fv_bdwrite(bp);
			}
		}
	}
	return 0;
}

/* ---- Undoing a growth ----------------------------------------------------- */

/*
 * Note where a file's chain ends before it grows, so that a growth that
 * fails can be undone exactly: the chain's length, its last cluster, the
 * end mark that cluster holds and the next-free hint.  EIO when the chain
 * does not end with an end mark.
 */
int
chain_mark(struct denode *dep, struct chainmark *m)
{
	struct fatvol_volume *vol = dep->volume;
	uint32_t len = 0;	/* set by pcbmap on E2BIG */
	int error;

	m->start = dep->start_cluster;
	m->next_free = vol->next_free;
	m->len = m->last = m->endmark = 0;
	if (m->start == 0)
		return 0;
	error = pcbmap(dep, 0xffffffffu, NULL, &len, NULL);
	if (error != E2BIG)
		return error ? error : EIO;
	if (dep->fat_cache[FC_LASTFC].fc_frcn == FCE_EMPTY)
		return EIO;
	m->len = len;
	m->last = dep->fat_cache[FC_LASTFC].fc_fsrcn;
	error = fatentry(FAT_GET, vol, m->last, &m->endmark, 0);
	if (error)
		return error;
	return m->endmark < CLUST_EOFS(vol) ? EIO : 0;
}

/*
 * Give back what a growth linked after the mark: the old last cluster's
 * end mark is put back as it was and every cluster linked after it is
 * freed, so the chain is the one before the growth, not merely one of
 * the old length.
 */
int
chain_restore(struct denode *dep, const struct chainmark *m)
{
	struct fatvol_volume *vol = dep->volume;
	uint32_t added = 0;
	int error;

	if (m->start == 0) {
		added = dep->start_cluster;
		dep->start_cluster = 0;
		error = 0;
	} else {
		error = fatentry(FAT_GET, vol, m->last, &added, 0);
		if (error == 0 && added != m->endmark)
			error = fatentry(FAT_SET, vol, m->last, NULL,
			    m->endmark);
		if (added == m->endmark)
			added = 0;
	}
	fc_purge(dep, m->len);
	if (m->len != 0)
		fc_setcache(dep, FC_LASTFC, m->len - 1, m->last);
	vol->next_free = m->next_free;
	if (added != 0 && fatvol_cluster_valid(vol, added) &&
	    (m->start == 0 || error == 0)) {
		int ferror = freeclusterchain(vol, added);

		if (error == 0)
			error = ferror;
	}
	return error;
}
