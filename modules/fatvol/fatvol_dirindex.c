/*
 * An in-memory index of one directory, so that creating a name need not
 * read the whole directory twice (once to learn that the name is absent,
 * once more to make its short name unique).
 *
 * The index holds what a scan of the directory would match: the short
 * names of its entries (exactly) and a hash of every long name its slots
 * spell (folded as the long-name match folds them), each with where the
 * first entry of that name or hash starts (its first long-name slot),
 * plus where the directory's end marker lies.  It answers "absent for
 * sure", "the short name is taken", or where a scan for a name can start:
 * no entry before that offset can match it, so a look-up reads a few
 * slots, not the whole directory.  It is
 * kept only for directories without deleted entries (there the new entry
 * always goes at the end), grows with every entry createde writes at the
 * end, and is given up for good (for the life of the node) as soon as an
 * entry is deleted.  It lives as long as the directory's node, and only
 * while the directory's vnode lock is held is it read or changed.
 */
#include "fatvol.h"

MALLOC_JUSTDEFINE(M_FATVOLDIX, "FATVOL dirindex", "FATVOL directory indexes");

struct fatvol_dirindex {
	uint32_t	 end;		/* offset of the end marker (or size) */
	uint32_t	 nlong, longcap; /* long-name hashes, 0 = free */
	uint32_t	*longs;
	uint32_t	*longat;	/* where the first entry of each starts */
	uint32_t	 nshort, shortcap; /* short names: 11 bytes, in use, */
	uint8_t		*shorts;	/* and where the entry starts */
};

#define SHORT_REC	16
#define SHORT_AT	12
#define LONG_REC	(2 * sizeof(uint32_t))

/*
 * The memory of all indexes together is bounded: an index that would
 * grow past it is not made (or given up), and its directory is scanned.
 */
#define INDEX_BYTES_MAX	((size_t)32 << 20)
static size_t index_bytes;

static int
index_grow(size_t from, size_t to)
{
	if (index_bytes - from + to > INDEX_BYTES_MAX)
		return 0;
	index_bytes = index_bytes - from + to;
	return 1;
}
#define FIRST_CAP	64		/* a power of two */

static uint32_t
hash_bytes(uint32_t h, const uint8_t *p, size_t n)
{
	while (n-- > 0)
		h = (h ^ *p++) * 16777619u;
	return h;
}

/* The hash of a folded long name of len bytes; never 0. */
static uint32_t
long_hash(const uint8_t *folded, int len)
{
	uint32_t h = hash_bytes(2166136261u, folded, (size_t)len);

	h = (h ^ (uint32_t)len) * 16777619u;
	return h == 0 ? 1 : h;
}

/* Files h with where it starts; an h already there keeps its place. */
static int
long_insert(uint32_t *tab, uint32_t *at, uint32_t cap, uint32_t h,
    uint32_t start)
{
	uint32_t i;

	for (i = h & (cap - 1); tab[i] != 0 && tab[i] != h;
	    i = (i + 1) & (cap - 1))
		continue;
	if (tab[i] == h)
		return 0;
	tab[i] = h;
	at[i] = start;
	return 1;
}

/* 0, or -1 when the index may not grow. */
static int
long_add(struct fatvol_dirindex *dix, uint32_t h, uint32_t start)
{
	uint32_t *ntab, *nat, i;

	if (2 * (dix->nlong + 1) > dix->longcap) {
		uint32_t ncap = dix->longcap ? 2 * dix->longcap : FIRST_CAP;

		if (!index_grow(dix->longcap * LONG_REC, ncap * LONG_REC))
			return -1;

		ntab = malloc(ncap * sizeof(uint32_t), M_FATVOLDIX,
		    M_WAITOK | M_ZERO);
		nat = malloc(ncap * sizeof(uint32_t), M_FATVOLDIX,
		    M_WAITOK | M_ZERO);
		for (i = 0; i < dix->longcap; i++)
			if (dix->longs[i] != 0)
				(void)long_insert(ntab, nat, ncap,
				    dix->longs[i], dix->longat[i]);
		if (dix->longs != NULL) {
			free(dix->longs, M_FATVOLDIX);
			free(dix->longat, M_FATVOLDIX);
		}
		dix->longs = ntab;
		dix->longat = nat;
		dix->longcap = ncap;
	}
	dix->nlong += (uint32_t)long_insert(dix->longs, dix->longat,
	    dix->longcap, h, start);
	return 0;
}

/* Where the first entry of hash h starts, or UINT32_MAX. */
static uint32_t
long_at(const struct fatvol_dirindex *dix, uint32_t h)
{
	uint32_t i;

	if (dix->longcap == 0)
		return UINT32_MAX;
	for (i = h & (dix->longcap - 1); dix->longs[i] != 0;
	    i = (i + 1) & (dix->longcap - 1))
		if (dix->longs[i] == h)
			return dix->longat[i];
	return UINT32_MAX;
}

/* The slot of name in tab: where it is, or the free one it would take. */
static uint8_t *
short_slot(uint8_t *tab, uint32_t cap, const uint8_t *name)
{
	uint32_t i = hash_bytes(2166136261u, name, 11) & (cap - 1);
	uint8_t *r;

	for (;; i = (i + 1) & (cap - 1)) {
		r = tab + (size_t)i * SHORT_REC;
		if (r[11] == 0 || memcmp(r, name, 11) == 0)
			return r;
	}
}

static int
short_add(struct fatvol_dirindex *dix, const uint8_t *name, uint32_t start)
{
	uint8_t *ntab, *r;
	uint32_t i;

	if (2 * (dix->nshort + 1) > dix->shortcap) {
		uint32_t ncap = dix->shortcap ? 2 * dix->shortcap : FIRST_CAP;

		if (!index_grow((size_t)dix->shortcap * SHORT_REC,
		    (size_t)ncap * SHORT_REC))
			return -1;

		ntab = malloc((size_t)ncap * SHORT_REC, M_FATVOLDIX,
		    M_WAITOK | M_ZERO);
		for (i = 0; i < dix->shortcap; i++) {
			r = dix->shorts + (size_t)i * SHORT_REC;
			if (r[11] != 0)
				memcpy(short_slot(ntab, ncap, r), r, SHORT_REC);
		}
		if (dix->shorts != NULL)
			free(dix->shorts, M_FATVOLDIX);
		dix->shorts = ntab;
		dix->shortcap = ncap;
	}
	r = short_slot(dix->shorts, dix->shortcap, name);
	if (r[11] == 0) {
		memcpy(r, name, 11);
		r[11] = 1;
		memcpy(r + SHORT_AT, &start, sizeof(start));
		dix->nshort++;
	}
	return 0;
}

/* Where the first entry of this short name starts, or UINT32_MAX. */
static uint32_t
short_at(const struct fatvol_dirindex *dix, const uint8_t *name)
{
	const uint8_t *r;
	uint32_t start;

	if (dix->shortcap == 0)
		return UINT32_MAX;
	r = short_slot(dix->shorts, dix->shortcap, name);
	if (r[11] == 0)
		return UINT32_MAX;
	memcpy(&start, r + SHORT_AT, sizeof(start));
	return start;
}

static int
short_has(const struct fatvol_dirindex *dix, const uint8_t *name)
{
	return short_at(dix, name) != UINT32_MAX;
}

static void
dix_free(struct fatvol_dirindex *dix)
{
	index_bytes -= dix->longcap * LONG_REC +
	    (size_t)dix->shortcap * SHORT_REC;
	if (dix->longs != NULL) {
		free(dix->longs, M_FATVOLDIX);
		free(dix->longat, M_FATVOLDIX);
	}
	if (dix->shorts != NULL)
		free(dix->shorts, M_FATVOLDIX);
	free(dix, M_FATVOLDIX);
}

void
dirindex_drop(struct denode *dep)
{
	if (dep->dirindex != NULL) {
		dix_free(dep->dirindex);
		dep->dirindex = NULL;
	}
}

void
dirindex_forget(struct denode *dep)
{
	dirindex_drop(dep);
	dep->dirindex_never = 1;
}

/* The long name a name is matched as: folded, trailing blanks and dots
 * left out, as the long-name match compares it. */
static uint32_t
name_hash(const uint8_t *un, int unlen)
{
	uint8_t folded[WIN_MAXSLOTS * WIN_CHARS];
	int i;

	while (unlen > 0 && (un[unlen - 1] == ' ' || un[unlen - 1] == '.'))
		unlen--;
	if (unlen > (int)sizeof(folded))
		return 0;	/* no slots can spell it */
	for (i = 0; i < unlen; i++)
		folded[i] = u2l[un[i]];
	return long_hash(folded, unlen);
}

/*
 * Reads the directory as the lookup scan does and builds its index: 0
 * and the index, or no index (a deleted entry, a read error, a chain of
 * clusters that ends before the directory's size).
 */
static struct fatvol_dirindex *
dix_build(struct denode *dp)
{
	struct fatvol_volume *vol = dp->volume;
	struct fatvol_dirindex *dix;
	struct buf *bp;
	uint8_t folded[WIN_MAXSLOTS * WIN_CHARS], *ep;
	uint32_t frcn, blkoff, diroff = 0, runstart = 0;
	int error, blsize, ord, n, namelen = 0, expect = -1, shortonly;
	daddr_t bn;

	shortonly = (vol->flags & OPT_SHORT_NAMES) != 0;
	dix = malloc(sizeof(*dix), M_FATVOLDIX, M_WAITOK | M_ZERO);
	for (frcn = 0; diroff < dp->size; frcn++) {
		error = pcbmap(dp, frcn, &bn, NULL, &blsize);
		if (error)
			goto fail;	/* E2BIG: shorter than its size */
		error = fv_bread(vol, bn, (uint32_t)blsize, 0, &bp);
		if (error)
			goto fail;
		for (blkoff = 0; blkoff < (uint32_t)blsize;
		    blkoff += DIRENTRY_SIZE, diroff += DIRENTRY_SIZE) {
			ep = (uint8_t *)fv_bdata(bp) + blkoff;
			if (ep[0] == SLOT_EMPTY) {
				fv_brelse(bp);
				dix->end = diroff;
				return dix;
			}
			if (ep[0] == SLOT_DELETED) {
				fv_brelse(bp);
				goto fail;
			}
			if (ep[DE_ATTR] == ATTR_WIN95) {
				if (shortonly)
					continue;
				/*
				 * A descending run of slots spells a name:
				 * the slot with the last-slot mark its end
				 * (up to a 0 unit), every other slot 13
				 * units; a unit above 0xff matches nothing.
				 */
				ord = ep[0] & WIN_CNT;
				if (ep[0] & WIN_LAST) {
					expect = -1;
					if (ord == 0 || ord > WIN_MAXSLOTS)
						continue;
					n = winSlotChars(ep, folded +
					    (ord - 1) * WIN_CHARS);
					if (n < 0)
						continue;
					namelen = (ord - 1) * WIN_CHARS + n;
					expect = ord - 1;
					runstart = diroff;
				} else if (expect > 0 && ord == expect) {
					n = winSlotChars(ep, folded +
					    (ord - 1) * WIN_CHARS);
					expect = n == WIN_CHARS ? ord - 1 : -1;
				} else
					expect = -1;
				continue;
			}
			if (ep[DE_ATTR] & ATTR_VOLUME) {
				expect = -1;
				continue;
			}
			if (expect == 0) {
				for (n = 0; n < namelen; n++)
					folded[n] = u2l[folded[n]];
				if (long_add(dix, long_hash(folded, namelen),
				    runstart) != 0) {
					fv_brelse(bp);
					goto fail;
				}
			} else
				runstart = diroff;
			expect = -1;
			if (short_add(dix, ep, runstart) != 0) {
				fv_brelse(bp);
				goto fail;
			}
		}
		fv_brelse(bp);
	}
	dix->end = diroff;
	return dix;
fail:
	dix_free(dix);
	return NULL;
}

int
dirindex_absent(struct denode *dp, const uint8_t *name, int namelen,
    const uint8_t *dosname, uint32_t *endp)
{
	struct fatvol_dirindex *dix = dp->dirindex;
	uint32_t h;

	if (dix == NULL) {
		if (dp->dirindex_never)
			return 0;
		dix = dp->dirindex = dix_build(dp);
		if (dix == NULL) {
			dp->dirindex_never = 1;
			return 0;
		}
	}
	if (dosname != NULL && short_has(dix, dosname))
		return 0;
	if (!(dp->volume->flags & OPT_SHORT_NAMES)) {
		h = name_hash(name, namelen);
		if (h == 0 || long_at(dix, h) != UINT32_MAX)
			return 0;
	}
	*endp = dix->end;
	return 1;
}

int
dirindex_find(struct denode *dp, const uint8_t *name, int namelen,
    const uint8_t *dosname, uint32_t *offp)
{
	struct fatvol_dirindex *dix;
	uint32_t from = UINT32_MAX, at, h;

	if (dirindex_absent(dp, name, namelen, dosname, offp))
		return 0;
	dix = dp->dirindex;
	if (dix == NULL)
		return -1;
	if (dosname != NULL)
		from = short_at(dix, dosname);
	if (!(dp->volume->flags & OPT_SHORT_NAMES)) {
		h = name_hash(name, namelen);
		if (h == 0)
			return -1;
		at = long_at(dix, h);
		if (at < from)
			from = at;
	}
	if (from == UINT32_MAX)
		return -1;
	*offp = from;
	return 1;
}

int
dirindex_short_taken(struct denode *dp, const uint8_t *dosname)
{
	if (dp->dirindex == NULL)
		return -1;
	return short_has(dp->dirindex, dosname);
}

void
dirindex_created(struct denode *ddep, const struct denode *dep,
    uint32_t first, int next_is_end, const uint8_t *name, int namelen,
    int longname)
{
	struct fatvol_dirindex *dix = ddep->dirindex;
	uint32_t h = 0;

	if (dix == NULL)
		return;
	if (longname && !(ddep->volume->flags & OPT_SHORT_NAMES))
		h = name_hash(name, namelen);
	/* Only an entry that took the place of the end marker is known. */
	if (first != dix->end || !next_is_end ||
	    (dep->attributes & ATTR_VOLUME) ||
	    (longname && !(ddep->volume->flags & OPT_SHORT_NAMES) && h == 0)) {
		dirindex_drop(ddep);
		return;
	}
	dix->end = ddep->found_offset + DIRENTRY_SIZE;
	if (short_add(dix, dep->name, first) != 0 ||
	    (h != 0 && long_add(dix, h, first) != 0))
		dirindex_drop(ddep);
}
