/*
 * The page cache: per-vnode pages of PAGE_SIZE bytes, windows onto them
 * (ubc_alloc/ubc_release), and the generic page routines that move pages
 * to and from the device through VOP_BMAP.  Bytes at or past the vnode's
 * size are never read from the device: such pages start zeroed.
 */
#include "kern.h"

/*
 * The cache keeps a vnode's bytes in chunks of at most one window
 * (UBC_WINSIZE, 64 KiB, aligned): a window always lies inside one chunk,
 * so ubc_alloc hands out the chunk's own memory and nothing is copied
 * twice.  A chunk has only as much memory as its file reaches into it (a
 * power of two of bytes, from 64 up, grown when a window reaches further:
 * a small file takes a few bytes, not a page), and knows page by page
 * which pages hold the file's bytes (valid) and which ones are still to be
 * written (dirty); of a page that its memory ends in, the bytes it has.  A page is filled only when it is used
 * and not about to be overwritten whole: from the device below the file's
 * size, with zeroes at and past it.
 */
#define CHUNK_SHIFT	UBC_WINSHIFT
#define CHUNK_SIZE	UBC_WINSIZE
#define CHUNK_PAGES	(CHUNK_SIZE >> PAGE_SHIFT)
#define CHUNK_MIN	64
/*
 * The memory of clean chunks, all vnodes together: past it, the clean
 * chunks used longest ago are dropped, whatever lies dirty beside them.
 */
#define CACHE_BYTES	((size_t)1 << 20)
/*
 * Memory of chunks with pages still to be written, all vnodes together:
 * past it, the vnode whose window is released writes its dirty pages, and
 * they join the clean ones, so a file written or grown by any amount, or
 * any number of files written a little, hold no more than this.  Dirty
 * pages are never dropped: only a write that fails keeps more.
 */
#define DIRTY_BYTES	((size_t)8 << 20)
/*
 * Spare chunks kept for reuse: as much memory as the dirty chunks leave of
 * their bound, at least SPARE_BYTES, so that chunks trimmed after a
 * write-behind become the next ones written; the rest goes to the host.
 */
#define SPARE_BYTES	((size_t)256 << 10)
#define NWINDOWS	8

typedef uint32_t pagemask_t;
_Static_assert(CHUNK_PAGES >= 1 && CHUNK_PAGES <= 32, "a chunk's pages fit one mask");

struct kpage {
	uint8_t		*data;		/* cap bytes */
	size_t		 cap;		/* a power of two, CHUNK_MIN to CHUNK_SIZE */
	struct vnode	*vp;
	size_t		 idx;
	pagemask_t	 valid;		/* pages holding the file's bytes */
	pagemask_t	 dirty;		/* valid pages not yet written */
	int		 pinned;	/* inside an open window */
	TAILQ_ENTRY(kpage) lru;
};

/*
 * A vnode's resident chunks, in the order of their index: memory in
 * proportion to what is resident, not to how far into the file it lies.
 */
struct pcache {
	struct kpage	**pages;
	size_t		 n, cap;
};

/*
 * What a resident chunk costs: its memory, its record, its place in the
 * vnode's list and the host's own keeping of both, so that many chunks of
 * a few bytes each count for what they hold.
 */
#define CHUNK_COST(cap)	((cap) + sizeof(struct kpage) + sizeof(struct kpage *) + 32)

/* the resident chunks, used longest ago first: clean ones, dirty ones */
TAILQ_HEAD(pagelist, kpage);
static struct pagelist page_lru = TAILQ_HEAD_INITIALIZER(page_lru);
static struct pagelist dirty_lru = TAILQ_HEAD_INITIALIZER(dirty_lru);
static long npages_total;
static size_t cache_bytes;		/* cost of the resident chunks, clean and dirty */
static size_t dirty_bytes;		/* of them, of chunks with dirty pages */
/* spare chunks, memory kept (linked by vp): whole ones and smaller ones */
static struct kpage *page_freelist[2];
static size_t spare_bytes;
/*
 * The error of the last write-back that wrote anything, 0 when all of it
 * was written: while it stands, a write that would take the dirty chunks
 * past their bound fails with it (see ubc_alloc), so that what cannot be
 * written does not pile up in memory.
 */
static int putback_error;

struct window {
	void		*va;
	struct kpage	*pg;
	pagemask_t	 mask;		/* the chunk's pages under the window */
	vsize_t		 len;
	int		 flags;
	int		 used;
	int		 deferred;	/* pages not got yet: see ubc_alloc */
	int		 error;		/* why the window failed (pg NULL) */
	uint8_t		*failed;	/* zeroes handed out when the read failed */
};
static struct window windows[NWINDOWS];

/* The window handed out at va, or NULL. */
static struct window *
window_at(const void *va)
{
	for (int i = 0; i < NWINDOWS; i++)
		if (windows[i].used && windows[i].va == va)
			return &windows[i];
	return NULL;
}

long
k_pages_total(void)
{
	return npages_total;
}

size_t
k_pages_dirty_bytes(void)
{
	return dirty_bytes;
}

static struct vnode *
uobj_vnode(struct uvm_object *uobj)
{
	return container_of(uobj, struct vnode, v_uobj);
}

/* Pages first..last of a chunk. */
static pagemask_t
page_range(unsigned first, unsigned last)
{
	pagemask_t upto = last + 1 >= 32 ? ~(pagemask_t)0 : ((pagemask_t)1 << (last + 1)) - 1;
	return upto & ~(((pagemask_t)1 << first) - 1);
}

/* Memory for the first 'need' bytes of a chunk. */
static size_t
chunk_cap(size_t need)
{
	size_t cap = CHUNK_MIN;
	while (cap < need && cap < CHUNK_SIZE)
		cap <<= 1;
	return cap;
}

static struct pcache *
pc_of(struct vnode *vp, bool create)
{
	struct pcache *pc = vp->v_uobj.uo_private;
	if (pc == NULL && create) {
		pc = k_zalloc(sizeof(*pc));
		vp->v_uobj.uo_private = pc;
	}
	return pc;
}

/* The place in pc of the first chunk whose index is idx or more. */
static size_t
pc_find(const struct pcache *pc, size_t idx)
{
	size_t lo = 0, hi = pc->n;
	if (hi > 0 && pc->pages[hi - 1]->idx < idx)
		return hi;	/* past the last: a file written on */
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		if (pc->pages[mid]->idx < idx)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

static struct kpage *
page_get(struct vnode *vp, size_t idx)
{
	struct pcache *pc = pc_of(vp, false);
	if (pc == NULL)
		return NULL;
	size_t i = pc_find(pc, idx);
	return i < pc->n && pc->pages[i]->idx == idx ? pc->pages[i] : NULL;
}

/* The list a chunk is on. */
static struct pagelist *
lru_of(const struct kpage *pg)
{
	return pg->dirty ? &dirty_lru : &page_lru;
}

static void
page_set_dirty(struct kpage *pg, pagemask_t dirty)
{
	if ((pg->dirty != 0) != (dirty != 0)) {
		TAILQ_REMOVE(lru_of(pg), pg, lru);
		pg->vp->v_uobj.uo_ndirty += dirty ? 1 : -1;
		if (dirty)
			dirty_bytes += CHUNK_COST(pg->cap);
		else
			dirty_bytes -= CHUNK_COST(pg->cap);
		pg->dirty = dirty;
		TAILQ_INSERT_TAIL(lru_of(pg), pg, lru);
	} else
		pg->dirty = dirty;
}

/* A chunk's memory changes from old to cap bytes. */
static void
page_resized(struct kpage *pg, size_t old, size_t cap)
{
	cache_bytes = cache_bytes - CHUNK_COST(old) + CHUNK_COST(cap);
	if (pg->dirty)
		dirty_bytes = dirty_bytes - CHUNK_COST(old) + CHUNK_COST(cap);
}

static size_t
spare_bound(void)
{
	return dirty_bytes + SPARE_BYTES < DIRTY_BYTES ? DIRTY_BYTES - dirty_bytes : SPARE_BYTES;
}

/* Spare chunks past their bound go to the host, smaller ones first. */
static void
spares_trim(void)
{
	for (int whole = 0; whole < 2; whole++) {
		struct kpage *pg;
		while (spare_bytes > spare_bound() && (pg = page_freelist[whole]) != NULL) {
			page_freelist[whole] = (struct kpage *)(void *)pg->vp;
			spare_bytes -= pg->cap;
			vkh_release(pg->data);
			k_release(pg);
		}
	}
}

static void
page_free(struct kpage *pg)
{
	struct vnode *vp = pg->vp;
	struct pcache *pc = pc_of(vp, false);
	page_set_dirty(pg, 0);
	size_t i = pc_find(pc, pg->idx);
	if (i >= pc->n || pc->pages[i] != pg)
		panic("page cache: chunk %zu is not in its vnode's list", pg->idx);
	for (pc->n--; i < pc->n; i++)
		pc->pages[i] = pc->pages[i + 1];
	TAILQ_REMOVE(&page_lru, pg, lru);
	vp->v_uobj.uo_npages--;
	npages_total--;
	cache_bytes -= CHUNK_COST(pg->cap);
	if (spare_bytes + pg->cap > spare_bound()) {
		vkh_release(pg->data);
		k_release(pg);
		return;
	}
	spare_bytes += pg->cap;
	int whole = pg->cap == CHUNK_SIZE;
	pg->vp = (struct vnode *)(void *)page_freelist[whole];
	page_freelist[whole] = pg;
}

/* The list of a vnode with no chunk left gives its memory back. */
static void
pc_shrink(struct vnode *vp)
{
	struct pcache *pc = pc_of(vp, false);
	if (pc == NULL || pc->cap == 0 || (pc->n > 0 && (pc->cap <= 16 || pc->n > pc->cap / 4)))
		return;
	size_t cap = pc->cap;
	while (cap > 16 && pc->n <= cap / 4)
		cap /= 2;
	if (pc->n == 0) {
		vkh_release(pc->pages);
		pc->pages = NULL;
		pc->cap = 0;
		return;
	}
	pc->pages = vkh_realloc(pc->pages, cap * sizeof(*pc->pages));
	pc->cap = cap;
}

/*
 * Past the bound on clean memory, the clean chunks used longest ago are
 * dropped; chunks inside a window are passed over.  Dirty chunks are not
 * on this list: their own bound has them written (see write_behind).
 */
static void
pages_trim(void)
{
	struct kpage *pg, *next;
	for (pg = TAILQ_FIRST(&page_lru); pg != NULL && cache_bytes - dirty_bytes > CACHE_BYTES;
	    pg = next) {
		next = TAILQ_NEXT(pg, lru);
		if (pg->pinned)
			continue;
		struct vnode *vp = pg->vp;
		page_free(pg);
		pc_shrink(vp);
	}
}

/* A new chunk with room for its first 'need' bytes, no page valid. */
static struct kpage *
page_new(struct vnode *vp, size_t idx, size_t need)
{
	pages_trim();
	spares_trim();
	struct pcache *pc = pc_of(vp, true);
	if (pc->n == pc->cap) {
		size_t cap = pc->cap ? pc->cap * 2 : 16;
		pc->pages = vkh_realloc(pc->pages, cap * sizeof(*pc->pages));
		pc->cap = cap;
	}
	size_t cap = chunk_cap(need);
	int whole = cap == CHUNK_SIZE;
	struct kpage *pg = page_freelist[whole];
	/* a page or more is likely written on: a whole spare saves growing it */
	if (pg == NULL && need >= PAGE_SIZE && page_freelist[1] != NULL)
		pg = page_freelist[whole = 1];
	if (pg != NULL) {
		page_freelist[whole] = (struct kpage *)(void *)pg->vp;
		uint8_t *data = pg->data;
		size_t have = pg->cap;
		spare_bytes -= have;
		memset(pg, 0, sizeof(*pg));
		if (have < cap) {
			vkh_release(data);
			data = vkh_alloc_uncleared(cap);
		} else
			cap = have;
		pg->data = data;
	} else {
		pg = k_zalloc(sizeof(*pg));
		pg->data = vkh_alloc_uncleared(cap);
	}
	pg->cap = cap;
	pg->vp = vp;
	pg->idx = idx;
	size_t i = pc_find(pc, idx);
	for (size_t j = pc->n++; j > i; j--)
		pc->pages[j] = pc->pages[j - 1];
	pc->pages[i] = pg;
	TAILQ_INSERT_TAIL(&page_lru, pg, lru);
	vp->v_uobj.uo_npages++;
	npages_total++;
	cache_bytes += CHUNK_COST(cap);
	return pg;
}

static int pages_fill(struct kpage *, unsigned, unsigned);
static int bmap_io(struct vnode *, int, voff_t, uint8_t *, size_t);

/*
 * Chunk idx of vp, resident, with memory for its first 'need' bytes.  A
 * valid first page whose memory grows gets the bytes it had no room for.
 */
static int
chunk_get(struct vnode *vp, size_t idx, size_t need, struct kpage **pgp)
{
	struct kpage *pg = page_get(vp, idx);
	*pgp = pg;
	if (pg == NULL) {
		*pgp = page_new(vp, idx, need);
		return 0;
	}
	if (pg->cap >= need)
		return 0;
	/* the memory moves: no window may point into it */
	if (pg->pinned)
		panic("page cache: a chunk grows under an open window");
	size_t old = pg->cap, cap = chunk_cap(need);
	/* kept while memory is got and read for it (see memory_short) */
	pg->pinned++;
	pg->data = vkh_realloc(pg->data, cap);
	pg->cap = cap;
	page_resized(pg, old, cap);
	if (old < PAGE_SIZE && (pg->valid & 1)) {
		voff_t base = (voff_t)idx << CHUNK_SHIFT;
		size_t end = cap < PAGE_SIZE ? cap : PAGE_SIZE, n = 0;
		if (base + (voff_t)old < vp->v_size)
			n = (base + (voff_t)end < vp->v_size ? end : (size_t)(vp->v_size - base)) - old;
		int error = n ? bmap_io(vp, 0, base + (voff_t)old, pg->data + old, n) : 0;
		if (error) {
			pg->data = vkh_realloc(pg->data, old);
			pg->cap = old;
			page_resized(pg, cap, old);
			pg->pinned--;
			return error;
		}
		memset(pg->data + old + n, 0, end - old - n);
	}
	/* the memory grown counts against the clean bound as well */
	pages_trim();
	pg->pinned--;
	return 0;
}

static void
page_touch(struct kpage *pg)
{
	TAILQ_REMOVE(lru_of(pg), pg, lru);
	TAILQ_INSERT_TAIL(lru_of(pg), pg, lru);
}

void
k_pages_free_vnode(struct vnode *vp)
{
	struct pcache *pc = pc_of(vp, false);
	if (pc == NULL)
		return;
	while (pc->n > 0)
		page_free(pc->pages[pc->n - 1]);
	vkh_release(pc->pages);
	k_release(pc);
	vp->v_uobj.uo_private = NULL;
}

/* ---- when the host is out of memory ------------------------------------- */

/* Held back from the start, given back to the host for the last writes. */
#define RESERVE_BYTES	((size_t)1 << 20)
static void *memory_reserve;

static int pages_put(struct vnode *, size_t, size_t, int);

/*
 * The host is out of memory.  First (last 0) the cache gives back every
 * chunk it holds clean and its spare ones, and the buffer cache its clean
 * buffers.  When that was not enough (last 1), before the stand-in ends,
 * the dirty pages and then the delayed writes are written with the
 * reserve's memory, so that what a command was told is written reaches
 * the device; not while a buffer is held, as a file system is then in
 * the middle of changing its blocks.
 */
static void
memory_short(int last)
{
	struct kpage *pg, *next;

	if (!last) {
		for (pg = TAILQ_FIRST(&page_lru); pg != NULL; pg = next) {
			next = TAILQ_NEXT(pg, lru);
			if (!pg->dirty && !pg->pinned)
				page_free(pg);
		}
		for (int whole = 0; whole < 2; whole++)
			while ((pg = page_freelist[whole]) != NULL) {
				page_freelist[whole] = (struct kpage *)(void *)pg->vp;
				vkh_release(pg->data);
				k_release(pg);
			}
		spare_bytes = 0;
		k_buf_reclaim();
		return;
	}
	if (memory_reserve != NULL) {
		vkh_release(memory_reserve);
		memory_reserve = NULL;
	}
	if (k_buf_held() != 0)
		return;
	/* a chunk written goes to the clean list */
	for (pg = TAILQ_FIRST(&dirty_lru); pg != NULL; pg = next) {
		next = TAILQ_NEXT(pg, lru);
		(void)pages_put(pg->vp, pg->idx, pg->idx, PGO_CLEANIT);
	}
	k_buf_push_all();
}

void
k_pages_init(void)
{
	memory_reserve = vkh_alloc(RESERVE_BYTES);
	vkh_set_memory_hook(memory_short);
}

/* ---- device transfers through the block map ------------------------------ */

/*
 * Moves len bytes of file offset off between buf and the device, mapping
 * each file-system block with VOP_BMAP.  Unmapped blocks (-1) read as zeroes
 * and are skipped on writing.
 */
static int
bmap_io(struct vnode *vp, int write, voff_t off, uint8_t *buf, size_t len)
{
	if (vp->v_mount == NULL)
		return EIO;
	int bshift = vp->v_mount->mnt_fs_bshift;
	/* VOP_BMAP's blocks are device blocks of the mount (DEV_BSIZE unless set) */
	int dshift = vp->v_mount->mnt_dev_bshift ? vp->v_mount->mnt_dev_bshift : DEV_BSHIFT;
	if (bshift < DEV_BSHIFT || bshift > 24)
		panic("page I/O: file-system block shift %d not set by the mount", bshift);
	if (dshift < DEV_BSHIFT || dshift > bshift)
		panic("page I/O: device block shift %d not set by the mount", dshift);
	voff_t bmask = ((voff_t)1 << bshift) - 1;
	while (len > 0) {
		daddr_t lbn = (daddr_t)(off >> bshift);
		struct vnode *devvp = NULL;
		daddr_t bn = -1;
		int run = 0;
		int error = VOP_BMAP(vp, lbn, &devvp, &bn, &run);
		if (error)
			return error;
		if (run < 0)
			run = 0;
		uint64_t avail = ((uint64_t)(run + 1) << bshift) - (uint64_t)(off & bmask);
		size_t n = avail < len ? (size_t)avail : len;
		if (bn == -1) {
			if (!write)
				memset(buf, 0, n);
		} else {
			if (devvp == NULL)
				panic("vop_bmap: no device vnode");
			uint64_t doff = ((uint64_t)bn << dshift) + (uint64_t)(off & bmask);
			error = k_devvp_rw(devvp, write, doff, buf, n);
			if (error)
				return error;
		}
		off += (voff_t)n;
		buf += n;
		len -= n;
	}
	return 0;
}

/*
 * Makes pages first..last of a chunk valid: bytes below the file's size
 * are read, the rest zeroed.  Pages already valid are left alone.
 */
static int
pages_fill(struct kpage *pg, unsigned first, unsigned last)
{
	struct vnode *vp = pg->vp;
	voff_t base = (voff_t)pg->idx << CHUNK_SHIFT;
	for (unsigned p = first; p <= last; p++) {
		if (pg->valid & ((pagemask_t)1 << p))
			continue;
		unsigned q = p;
		while (q < last && !(pg->valid & ((pagemask_t)1 << (q + 1))))
			q++;
		size_t a = (size_t)p << PAGE_SHIFT, b = (size_t)(q + 1) << PAGE_SHIFT;
		size_t n = 0;
		if (b > pg->cap)
			b = pg->cap;	/* a first page of less memory */
		if (a >= b)
			panic("page cache: filling a page the chunk has no memory for");
		if (base + (voff_t)a < vp->v_size)
			n = (base + (voff_t)b < vp->v_size ? b : (size_t)(vp->v_size - base)) - a;
		if (n > 0) {
			int error = bmap_io(vp, 0, base + (voff_t)a, pg->data + a, n);
			if (error)
				return error;
		}
		memset(pg->data + a + n, 0, b - a - n);
		pg->valid |= page_range(p, q);
		p = q;
	}
	return 0;
}

int
genfs_getpages(void *v)
{
	struct vop_getpages_args *ap = v;
	struct vnode *vp = ap->a_vp;
	if (!(ap->a_flags & PGO_LOCKED))
		mutex_exit(&vp->v_interlock);
	int count = ap->a_count ? *ap->a_count : 1;
	if (count <= 0)
		return 0;
	voff_t off = ap->a_offset & ~(voff_t)PAGE_MASK;
	voff_t end = ap->a_offset + (voff_t)count * PAGE_SIZE;
	while (off < end) {
		size_t idx = (size_t)(off >> CHUNK_SHIFT);
		voff_t base = (voff_t)idx << CHUNK_SHIFT;
		size_t lo = (size_t)(off - base);
		size_t hi = end - base < CHUNK_SIZE ? (size_t)(end - base) : CHUNK_SIZE;
		/* an open window has the memory it needs */
		struct kpage *pg = page_get(vp, idx);
		size_t need = pg != NULL && pg->pinned && pg->cap < hi ? pg->cap : hi;
		int error = lo < need ? chunk_get(vp, idx, need, &pg) : 0;
		if (!error && lo < need)
			error = pages_fill(pg, (unsigned)(lo >> PAGE_SHIFT),
			    (unsigned)((need - 1) >> PAGE_SHIFT));
		if (error) {
			if (pg == NULL)
				return error;
			if (pg->valid == 0 && !pg->pinned)
				page_free(pg);
			return error;
		}
		off = base + (voff_t)hi;
	}
	return 0;
}

/* Writes the dirty pages of chunks first..last; with PGO_FREE drops them after. */
static int
pages_put(struct vnode *vp, size_t first, size_t last, int flags)
{
	struct pcache *pc = pc_of(vp, false);
	int error = 0;
	if (pc == NULL || pc->n == 0 || first > last)
		return 0;
	voff_t limit = vp->v_size > vp->v_writesize ? vp->v_size : vp->v_writesize;
	int tried = 0;
	/* found again by index after each write: the host's want of memory drops clean chunks */
	for (size_t i = pc_find(pc, first); (flags & PGO_CLEANIT) && i < pc->n &&
	    pc->pages[i]->idx <= last; i = pc_find(pc, pc->pages[i]->idx + 1)) {
		struct kpage *pg = pc->pages[i];
		if (!pg->dirty)
			continue;
		size_t idx = pg->idx;
		voff_t base = (voff_t)idx << CHUNK_SHIFT;
		pagemask_t failed = 0;
		tried = 1;
		for (unsigned p = 0; p < CHUNK_PAGES; p++) {
			if (!(pg->dirty & ((pagemask_t)1 << p)))
				continue;
			unsigned q = p;
			while (q + 1 < CHUNK_PAGES && (pg->dirty & ((pagemask_t)1 << (q + 1))))
				q++;
			voff_t a = base + ((voff_t)p << PAGE_SHIFT);
			voff_t b = base + ((voff_t)(q + 1) << PAGE_SHIFT);
			if (b > base + (voff_t)pg->cap)
				b = base + (voff_t)pg->cap;
			if (b > limit)
				b = limit;
			if (a < b) {
				int e = bmap_io(vp, 1, a, pg->data + ((size_t)p << PAGE_SHIFT),
				    (size_t)(b - a));
				if (e) {
					if (!error)
						error = e;
					failed |= page_range(p, q);
				}
			}
			p = q;
		}
		page_set_dirty(pg, failed);
		i = pc_find(pc, idx);
		if (i >= pc->n || pc->pages[i] != pg)
			panic("page cache: chunk %zu left its vnode while written", idx);
	}
	if (tried)
		putback_error = error;
	if (flags & PGO_FREE) {
		for (size_t i = pc_find(pc, first); i < pc->n && pc->pages[i]->idx <= last; ) {
			struct kpage *pg = pc->pages[i];
			if (pg->pinned || (pg->dirty && (flags & PGO_CLEANIT)))
				i++;	/* in a window, or its write failed: kept */
			else
				page_free(pg);
		}
	}
	return error;
}

int
genfs_putpages(void *v)
{
	struct vop_putpages_args *ap = v;
	struct vnode *vp = ap->a_vp;
	mutex_exit(&vp->v_interlock);
	size_t first, last;
	if (ap->a_flags & PGO_ALLPAGES) {
		first = 0;
		last = SIZE_MAX;
	} else {
		if (ap->a_offhi != 0 && ap->a_offhi <= ap->a_offlo)
			return 0;
		first = (size_t)(ap->a_offlo >> CHUNK_SHIFT);
		last = ap->a_offhi == 0 ? SIZE_MAX : (size_t)((ap->a_offhi - 1) >> CHUNK_SHIFT);
		/* a chunk only partly in the range is written but kept */
		if ((ap->a_flags & PGO_FREE) && (ap->a_offlo & (CHUNK_SIZE - 1))) {
			int error = pages_put(vp, first, first, ap->a_flags & ~PGO_FREE);
			if (error || first == last)
				return error;
			first++;
		}
	}
	int error = pages_put(vp, first, last, ap->a_flags);
	/* what was written is clean now, and held within the clean bound */
	pages_trim();
	return error;
}

int
genfs_null_putpages(void *v)
{
	struct vop_putpages_args *ap = v;
	mutex_exit(&ap->a_vp->v_interlock);
	return 0;
}

/* ---- windows ------------------------------------------------------------------- */

/* The dirty memory a write window over chunk idx, 'need' bytes of it, adds. */
static size_t
dirty_growth(struct vnode *vp, size_t idx, size_t need)
{
	struct kpage *pg = page_get(vp, idx);
	size_t cap = chunk_cap(need);
	if (pg == NULL)
		return CHUNK_COST(cap);
	if (cap < pg->cap)
		cap = pg->cap;
	return pg->dirty ? CHUNK_COST(cap) - CHUNK_COST(pg->cap) : CHUNK_COST(cap);
}

void *
ubc_alloc(struct uvm_object *uobj, voff_t offset, vsize_t *lenp, int advice, int flags)
{
	struct vnode *vp = uobj_vnode(uobj);
	voff_t wend = (offset & ~(voff_t)(CHUNK_SIZE - 1)) + CHUNK_SIZE;
	vsize_t len = *lenp;
	if ((voff_t)len > wend - offset)
		len = (vsize_t)(wend - offset);
	*lenp = len;
	if (len == 0 || offset < 0)
		panic("ubc_alloc: bad window (offset %lld, length %zu)", (long long)offset, len);
	struct window *w = NULL;
	for (int i = 0; i < NWINDOWS; i++)
		if (!windows[i].used) {
			w = &windows[i];
			break;
		}
	if (w == NULL)
		panic("ubc_alloc: too many windows open");
	size_t idx = (size_t)(offset >> CHUNK_SHIFT);
	voff_t base = (voff_t)idx << CHUNK_SHIFT;
	size_t wlo = (size_t)(offset - base), whi = wlo + len;
	unsigned p0 = (unsigned)(wlo >> PAGE_SHIFT), p1 = (unsigned)((whi - 1) >> PAGE_SHIFT);
	/* memory for the window, and for the rest of its last page the file has */
	size_t need = whi;
	voff_t fend = (vp->v_size > vp->v_writesize ? vp->v_size : vp->v_writesize) - base;
	if (fend > (voff_t)whi) {
		size_t pend = ((whi - 1) | PAGE_MASK) + 1;
		need = fend < (voff_t)pend ? (size_t)fend : pend;
	}
	struct kpage *pg;
	/*
	 * A read window over a whole chunk of file bytes that nothing holds
	 * yet is got when it is copied from: a copy of all of it into the
	 * kernel's memory reads the device straight into the destination
	 * (see k_window_move), and the chunk is never filled.  Only the
	 * generic page routines are passed over this way.
	 */
	bool defer = !(flags & UBC_WRITE) && wlo == 0 && whi == CHUNK_SIZE &&
	    base + (voff_t)whi <= vp->v_size && page_get(vp, idx) == NULL &&
	    vp->v_op != NULL && vp->v_op[vop_getpages_desc.vdesc_offset] == genfs_getpages;
	int error = 0, refused = 0;
	pagemask_t marked = 0;
	/*
	 * Once write-back has failed, a write that would take the dirty
	 * chunks past their bound fails with its error.
	 */
	size_t growth = (flags & UBC_WRITE) && putback_error != 0 ?
	    dirty_growth(vp, idx, need) : 0;
	if (growth > 0 && dirty_bytes + growth > DIRTY_BYTES) {
		error = putback_error;
		refused = 1;
		pg = NULL;
		goto failed;
	}
	error = chunk_get(vp, idx, need, &pg);
	if (error)
		goto failed;
	pg->pinned++;	/* kept while its pages are got */
	if (defer) {
		page_touch(pg);
		w->used = 1;
		w->len = len;
		w->flags = flags;
		w->pg = pg;
		w->mask = page_range(p0, p1);
		w->deferred = 1;
		w->va = pg->data + wlo;
		return w->va;
	}
	if ((flags & (UBC_WRITE | UBC_FAULTBUSY)) == (UBC_WRITE | UBC_FAULTBUSY)) {
		/*
		 * The caller overwrites the whole window: a page it covers
		 * whole is neither read nor cleared, and of a page it covers
		 * in part that lies past the file's end only the rest is
		 * cleared.  Other pages are got as for any window.
		 */
		for (unsigned p = p0; p <= p1; p++) {
			pagemask_t bit = (pagemask_t)1 << p;
			size_t a = (size_t)p << PAGE_SHIFT, b = a + PAGE_SIZE;
			if (b > pg->cap)
				b = pg->cap;
			if (pg->valid & bit)
				continue;
			if (a < wlo || b > whi) {
				if (base + (voff_t)a < vp->v_size)
					continue;	/* file bytes around it: read */
				if (a < wlo)
					memset(pg->data + a, 0, wlo - a);
				if (b > whi)
					memset(pg->data + whi, 0, b - whi);
			}
			marked |= bit;
		}
		pg->valid |= marked;
	}
	pagemask_t mask = page_range(p0, p1);
	if ((pg->valid & mask) != mask) {
		int count = (int)(p1 - p0 + 1);
		mutex_enter(&vp->v_interlock);
		error = VOP_GETPAGES(vp, base + ((voff_t)p0 << PAGE_SHIFT), NULL, &count, 0,
		    (flags & UBC_WRITE) ? VM_PROT_WRITE : VM_PROT_READ, advice, 0);
		if (!error && (pg->valid & mask) != mask)
			error = pages_fill(pg, p0, p1);	/* the file system's own getpages */
	}
	if (error) {
		/* the pages marked for overwriting hold nothing of the file */
		pg->valid &= ~marked;
		pg->pinned--;
	}
failed:
	w->used = 1;
	w->len = len;
	w->flags = flags;
	if (error) {
		if (pg != NULL && pg->valid == 0 && !pg->pinned)
			page_free(pg);
		/* the caller sees the failure as a fault while copying */
		if (w->failed == NULL)
			w->failed = k_zalloc(CHUNK_SIZE);
		memset(w->failed, 0, len);
		w->pg = NULL;
		w->mask = 0;
		w->error = refused ? error : EIO;
		w->va = w->failed;
		return w->va;
	}
	page_touch(pg);
	w->pg = pg;
	w->mask = mask;
	w->va = pg->data + wlo;
	return w->va;
}

/*
 * Before uiomove copies n bytes at buf: a window whose pages could not be
 * read fails the copy (EIO).  A deferred window that the copy takes whole
 * into kernel memory is read from the device straight into it (*done set,
 * the request advanced); otherwise its pages are got first.
 */
int
k_window_move(void *buf, size_t n, struct uio *uio, int *done)
{
	*done = 0;
	struct window *w = NULL;
	for (int i = 0; i < NWINDOWS; i++)
		if (windows[i].used &&
		    (const uint8_t *)buf >= (const uint8_t *)windows[i].va &&
		    (const uint8_t *)buf < (const uint8_t *)windows[i].va + windows[i].len) {
			w = &windows[i];
			break;
		}
	if (w == NULL)
		return 0;
	if (w->pg == NULL)
		return w->error;
	if (!w->deferred)
		return 0;
	struct kpage *pg = w->pg;
	struct vnode *vp = pg->vp;
	voff_t off = ((voff_t)pg->idx << CHUNK_SHIFT) + ((uint8_t *)buf - pg->data);
	struct iovec *iov = uio->uio_iov;
	if (buf == w->va && n == w->len && uio->uio_rw == UIO_READ &&
	    VMSPACE_IS_KERNEL_P(uio->uio_vmspace) && uio->uio_iovcnt > 0 &&
	    iov->iov_len >= n && (size_t)uio->uio_resid >= n &&
	    pg->valid == 0 && pg->dirty == 0 && off + (voff_t)n <= vp->v_size) {
		int error = bmap_io(vp, 0, off, iov->iov_base, n);
		if (error)
			return error;
		iov->iov_base = (char *)iov->iov_base + n;
		iov->iov_len -= n;
		uio->uio_resid -= n;
		uio->uio_offset += (off_t)n;
		*done = 1;
		return 0;
	}
	unsigned p0 = 0, p1 = CHUNK_PAGES - 1;
	while (p0 < p1 && !(w->mask & ((pagemask_t)1 << p0)))
		p0++;
	while (p1 > p0 && !(w->mask & ((pagemask_t)1 << p1)))
		p1--;
	int error = pages_fill(pg, p0, p1);
	if (error)
		return error;
	w->deferred = 0;
	return 0;
}

/*
 * Past the bound on dirty memory, the vnode just written writes all its
 * dirty pages.  Every vnode that adds dirty pages beyond the bound is
 * left with none, so all of them together hold about the bound.  Pages
 * whose write fails stay dirty: the next flush of the vnode (fsync, sync,
 * unmount) tries them again and reports the failure.
 */
static void
write_behind(struct vnode *vp)
{
	if (dirty_bytes <= DIRTY_BYTES || vp->v_uobj.uo_ndirty == 0)
		return;
	mutex_enter(&vp->v_interlock);
	(void)VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_CLEANIT);
}

void
ubc_release(void *va, int flags)
{
	(void)flags;
	struct window *w = window_at(va);
	struct vnode *written = NULL;
	if (w == NULL)
		panic("ubc_release: %p is not a window", va);
	if (w->pg != NULL) {
		/* pages dropped meanwhile (the file shrank) stay dropped */
		if (w->flags & UBC_WRITE) {
			page_set_dirty(w->pg, w->pg->dirty | (w->mask & w->pg->valid));
			written = w->pg->vp;
		}
		w->pg->pinned--;
		/* a deferred window read straight through leaves nothing */
		if (w->deferred && w->pg->valid == 0 && !w->pg->pinned)
			page_free(w->pg);
	}
	w->used = 0;
	w->deferred = 0;
	w->pg = NULL;
	if (written != NULL)
		write_behind(written);
}

/*
 * Zeroes bytes of the page cache (reading the pages it covers only in
 * part).  A whole chunk that is not resident is zeroed on the device
 * itself, through the block map, and never brought into memory: a file
 * grown by any amount holds no more memory than a chunk.  EIO when a
 * window's pages could not be got: its zeroes are not in the cache, and
 * the zeroing stops there; a failed device write is returned as it is.
 */
int
uvm_vnp_zerorange(struct vnode *vp, off_t off, size_t len)
{
	static uint8_t *zeroes;
	bool direct = vp->v_op != NULL &&
	    vp->v_op[vop_getpages_desc.vdesc_offset] == genfs_getpages;
	while (len > 0) {
		size_t idx = (size_t)(off >> CHUNK_SHIFT);
		if (direct && (off & (CHUNK_SIZE - 1)) == 0 && len >= CHUNK_SIZE &&
		    page_get(vp, idx) == NULL) {
			if (zeroes == NULL)
				zeroes = k_zalloc(CHUNK_SIZE);
			int error = bmap_io(vp, 1, off, zeroes, CHUNK_SIZE);
			if (error)
				return error;
			off += CHUNK_SIZE;
			len -= CHUNK_SIZE;
			continue;
		}
		vsize_t n = len;
		void *win = ubc_alloc(&vp->v_uobj, off, &n, UVM_ADV_NORMAL,
		    UBC_WRITE | UBC_FAULTBUSY);
		struct window *w = window_at(win);
		int error = w->pg == NULL ? w->error : 0;
		memset(win, 0, n);
		ubc_release(win, 0);
		if (error)
			return error;
		off += (off_t)n;
		len -= n;
	}
	return 0;
}

/*
 * A file that shrinks drops its pages past the new end; the bytes past it
 * in the last page are zeroed, as a page past the end always reads.
 */
void
uvm_vnp_setsize(struct vnode *vp, voff_t newsize)
{
	voff_t old = vp->v_size;
	vp->v_size = vp->v_writesize = newsize;
	if (newsize >= old)
		return;
	struct pcache *pc = pc_of(vp, false);
	if (pc == NULL)
		return;
	size_t keep = (size_t)((newsize + CHUNK_SIZE - 1) >> CHUNK_SHIFT);
	for (size_t i = pc_find(pc, keep); i < pc->n; ) {
		struct kpage *pg = pc->pages[i];
		if (!pg->pinned)
			page_free(pg);
		else {
			pg->valid = 0;
			page_set_dirty(pg, 0);
			i++;
		}
	}
	size_t in = (size_t)(newsize & (CHUNK_SIZE - 1));
	struct kpage *pg = in ? page_get(vp, (size_t)(newsize >> CHUNK_SHIFT)) : NULL;
	if (pg != NULL) {
		unsigned p = (unsigned)(in >> PAGE_SHIFT);
		if (in & PAGE_MASK) {
			size_t end = ((in - 1) | PAGE_MASK) + 1;
			if (end > pg->cap)
				end = pg->cap;
			if ((pg->valid & ((pagemask_t)1 << p)) && in < end)
				memset(pg->data + in, 0, end - in);
			p++;
		}
		if (p < CHUNK_PAGES) {
			pagemask_t gone = page_range(p, CHUNK_PAGES - 1);
			pg->valid &= ~gone;
			page_set_dirty(pg, pg->dirty & ~gone);
		}
	}
}

void
uvm_vnp_setwritesize(struct vnode *vp, voff_t size)
{
	vp->v_writesize = size;
}

/* ---- generic nodes --------------------------------------------------------------- */

void
genfs_node_init(struct vnode *vp, const struct genfs_ops *ops)
{
	struct genfs_node *gp = VTOG(vp);
	if (gp == NULL)
		panic("genfs_node_init: the vnode has no node");
	gp->g_op = ops;
	rw_init(&gp->g_glock);
	gp->g_magic = KMAGIC_GENFS;
}

void
genfs_node_destroy(struct vnode *vp)
{
	struct genfs_node *gp = VTOG(vp);
	if (gp == NULL || gp->g_magic != KMAGIC_GENFS)
		panic("genfs_node_destroy: node not initialised");
	rw_destroy(&gp->g_glock);
	gp->g_magic = 0;
}

void
genfs_size(struct vnode *vp, off_t size, off_t *eobp, int flags)
{
	(void)vp; (void)flags;
	int bshift = vp->v_mount ? vp->v_mount->mnt_fs_bshift : PAGE_SHIFT;
	off_t bsize = (off_t)1 << bshift;
	*eobp = (size + bsize - 1) & ~(bsize - 1);
}

int
genfs_gop_write(struct vnode *vp, struct vm_page **pgs, int npages, int flags)
{
	(void)vp; (void)pgs; (void)npages; (void)flags;
	return 0;	/* the page routines write through VOP_BMAP themselves */
}
