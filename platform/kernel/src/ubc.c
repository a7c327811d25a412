/*
 * The page cache: per-vnode pages of PAGE_SIZE bytes, windows onto them
 * (ubc_alloc/ubc_release), and the generic page routines that move pages
 * to and from the device through VOP_BMAP.  Bytes at or past the vnode's
 * size are never read from the device: such pages start zeroed.
 */
#include "kern.h"

/*
 * The cache keeps a vnode's bytes in chunks of one window (UBC_WINSIZE,
 * 64 KiB, aligned): a window always lies inside one chunk, so ubc_alloc
 * hands out the chunk's own memory and nothing is copied twice.
 */
#define CHUNK_SHIFT	UBC_WINSHIFT
#define CHUNK_SIZE	UBC_WINSIZE
#define CHUNKS_MAX	128		/* resident chunks before clean ones are dropped */
#define NWINDOWS	8

struct kpage {
	uint8_t		*data;		/* CHUNK_SIZE bytes */
	struct vnode	*vp;
	size_t		 idx;
	int		 dirty;
	int		 pinned;	/* inside an open window */
	TAILQ_ENTRY(kpage) lru;
};

struct pcache {
	struct kpage	**pages;
	size_t		 cap;
};

static TAILQ_HEAD(, kpage) page_lru = TAILQ_HEAD_INITIALIZER(page_lru);
static long npages_total;
static struct kpage *page_freelist;	/* spare chunks, memory kept (linked by vp) */

struct window {
	void		*va;
	struct kpage	*pg;
	vsize_t		 len;
	int		 flags;
	int		 used;
	uint8_t		*failed;	/* zeroes handed out when the read failed */
};
static struct window windows[NWINDOWS];

long
k_pages_total(void)
{
	return npages_total;
}

static struct vnode *
uobj_vnode(struct uvm_object *uobj)
{
	return container_of(uobj, struct vnode, v_uobj);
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

static struct kpage *
page_get(struct vnode *vp, size_t idx)
{
	struct pcache *pc = pc_of(vp, false);
	if (pc == NULL || idx >= pc->cap)
		return NULL;
	return pc->pages[idx];
}

static void
page_set_dirty(struct kpage *pg, int dirty)
{
	if (pg->dirty == dirty)
		return;
	pg->dirty = dirty;
	pg->vp->v_uobj.uo_ndirty += dirty ? 1 : -1;
}

static void
page_free(struct kpage *pg)
{
	struct vnode *vp = pg->vp;
	struct pcache *pc = pc_of(vp, false);
	page_set_dirty(pg, 0);
	pc->pages[pg->idx] = NULL;
	TAILQ_REMOVE(&page_lru, pg, lru);
	vp->v_uobj.uo_npages--;
	npages_total--;
	pg->vp = (struct vnode *)(void *)page_freelist;
	page_freelist = pg;
}

static void
pages_trim(void)
{
	struct kpage *pg, *next;
	int budget = 64;
	for (pg = TAILQ_FIRST(&page_lru); pg && npages_total > CHUNKS_MAX && budget > 0;
	    pg = next) {
		next = TAILQ_NEXT(pg, lru);
		budget--;
		if (pg->dirty || pg->pinned)
			continue;
		page_free(pg);
	}
}

/* A new chunk; its bytes are zero when asked, else undefined. */
static struct kpage *
page_new(struct vnode *vp, size_t idx, bool zero)
{
	pages_trim();
	struct pcache *pc = pc_of(vp, true);
	if (idx >= pc->cap) {
		size_t cap = pc->cap ? pc->cap : 16;
		while (cap <= idx)
			cap *= 2;
		pc->pages = vkh_realloc(pc->pages, cap * sizeof(*pc->pages));
		memset(pc->pages + pc->cap, 0, (cap - pc->cap) * sizeof(*pc->pages));
		pc->cap = cap;
	}
	struct kpage *pg = page_freelist;
	if (pg != NULL) {
		page_freelist = (struct kpage *)(void *)pg->vp;
		uint8_t *data = pg->data;
		memset(pg, 0, sizeof(*pg));
		pg->data = data;
		if (zero)
			memset(data, 0, CHUNK_SIZE);
	} else {
		pg = k_zalloc(sizeof(*pg));
		pg->data = zero ? k_zalloc(CHUNK_SIZE) : vkh_alloc_uncleared(CHUNK_SIZE);
	}
	pg->vp = vp;
	pg->idx = idx;
	pc->pages[idx] = pg;
	TAILQ_INSERT_TAIL(&page_lru, pg, lru);
	vp->v_uobj.uo_npages++;
	npages_total++;
	return pg;
}

static void
page_touch(struct kpage *pg)
{
	TAILQ_REMOVE(&page_lru, pg, lru);
	TAILQ_INSERT_TAIL(&page_lru, pg, lru);
}

void
k_pages_free_vnode(struct vnode *vp)
{
	struct pcache *pc = pc_of(vp, false);
	if (pc == NULL)
		return;
	for (size_t i = 0; i < pc->cap; i++)
		if (pc->pages[i] != NULL)
			page_free(pc->pages[i]);
	vkh_release(pc->pages);
	k_release(pc);
	vp->v_uobj.uo_private = NULL;
}

bool
uvn_clean_p(struct uvm_object *uobj)
{
	return uobj->uo_ndirty == 0;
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

/* Makes chunk idx resident, reading what lies below v_size. */
static int
chunk_fill(struct vnode *vp, size_t idx)
{
	if (page_get(vp, idx) != NULL)
		return 0;
	voff_t off = (voff_t)idx << CHUNK_SHIFT;
	voff_t size = vp->v_size;
	if (off >= size) {
		page_new(vp, idx, true);
		return 0;
	}
	struct kpage *pg = page_new(vp, idx, false);
	voff_t rend = off + CHUNK_SIZE < size ? off + CHUNK_SIZE : size;
	size_t n = (size_t)(rend - off);
	memset(pg->data + n, 0, CHUNK_SIZE - n);
	int error = bmap_io(vp, 0, off, pg->data, n);
	if (error)
		page_free(pg);
	return error;
}

static int
chunks_fill(struct vnode *vp, size_t first, size_t last)
{
	for (size_t i = first; i <= last; i++) {
		int error = chunk_fill(vp, i);
		if (error)
			return error;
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
	voff_t end = ap->a_offset + (voff_t)count * PAGE_SIZE;
	return chunks_fill(vp, (size_t)(ap->a_offset >> CHUNK_SHIFT),
	    (size_t)((end - 1) >> CHUNK_SHIFT));
}

/* Writes the dirty chunks first..last; with PGO_FREE drops them after. */
static int
pages_put(struct vnode *vp, size_t first, size_t last, int flags)
{
	struct pcache *pc = pc_of(vp, false);
	int error = 0;
	if (pc == NULL || pc->cap == 0)
		return 0;
	if (last >= pc->cap)
		last = pc->cap - 1;
	voff_t limit = vp->v_size > vp->v_writesize ? vp->v_size : vp->v_writesize;
	for (size_t i = first; i <= last; i++) {
		struct kpage *pg = pc->pages[i];
		if (pg == NULL || !pg->dirty || !(flags & PGO_CLEANIT))
			continue;
		voff_t off = (voff_t)i << CHUNK_SHIFT;
		voff_t end = off + CHUNK_SIZE < limit ? off + CHUNK_SIZE : limit;
		if (off < end) {
			int e = bmap_io(vp, 1, off, pg->data, (size_t)(end - off));
			if (e) {
				if (!error)
					error = e;
				continue;
			}
		}
		page_set_dirty(pg, 0);
	}
	if (flags & PGO_FREE) {
		for (size_t i = first; i <= last; i++) {
			struct kpage *pg = pc->pages[i];
			if (pg == NULL || pg->pinned)
				continue;
			if (pg->dirty && (flags & PGO_CLEANIT))
				continue;	/* its write failed: keep the data */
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
	return pages_put(vp, first, last, ap->a_flags);
}

int
genfs_null_putpages(void *v)
{
	struct vop_putpages_args *ap = v;
	mutex_exit(&ap->a_vp->v_interlock);
	return 0;
}

/* ---- windows ------------------------------------------------------------------- */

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
	if ((flags & UBC_WRITE) && page_get(vp, idx) == NULL) {
		voff_t cstart = (voff_t)idx << CHUNK_SHIFT;
		voff_t wstart = offset, wstop = offset + (voff_t)len;
		if (flags & UBC_FAULTBUSY) {
			/*
			 * The caller overwrites the whole window: unless bytes of
			 * the file around it must be read, nothing is read or
			 * cleared but what lies outside the window.
			 */
			bool before = wstart > cstart && cstart < vp->v_size;
			bool after = wstop < cstart + CHUNK_SIZE && wstop < vp->v_size;
			if (!before && !after) {
				struct kpage *pg = page_new(vp, idx, false);
				memset(pg->data, 0, (size_t)(wstart - cstart));
				memset(pg->data + (wstop - cstart), 0,
				    (size_t)(cstart + CHUNK_SIZE - wstop));
			}
		} else if (len == CHUNK_SIZE)
			page_new(vp, idx, true);	/* nothing to read */
	}
	int count = (int)((((offset + (voff_t)len - 1) >> PAGE_SHIFT) - (offset >> PAGE_SHIFT)) + 1);
	mutex_enter(&vp->v_interlock);
	int error = VOP_GETPAGES(vp, offset & ~(voff_t)PAGE_MASK, NULL, &count, 0,
	    (flags & UBC_WRITE) ? VM_PROT_WRITE : VM_PROT_READ, advice, 0);
	struct kpage *pg = error ? NULL : page_get(vp, idx);
	if (!error && pg == NULL) {
		/* dropped again to make room: read it once more */
		error = chunk_fill(vp, idx);
		pg = error ? NULL : page_get(vp, idx);
	}
	w->used = 1;
	w->len = len;
	w->flags = flags;
	if (pg == NULL) {
		/* the caller sees the failure as a fault while copying */
		if (w->failed == NULL)
			w->failed = k_zalloc(CHUNK_SIZE);
		memset(w->failed, 0, len);
		w->pg = NULL;
		w->va = w->failed;
		return w->va;
	}
	pg->pinned++;
	page_touch(pg);
	w->pg = pg;
	w->va = pg->data + (offset & (CHUNK_SIZE - 1));
	return w->va;
}

/* A window whose pages could not be read: copying from or into it fails. */
int
k_window_error(const void *buf)
{
	for (int i = 0; i < NWINDOWS; i++)
		if (windows[i].used && windows[i].pg == NULL &&
		    (const uint8_t *)buf >= (const uint8_t *)windows[i].va &&
		    (const uint8_t *)buf < (const uint8_t *)windows[i].va + windows[i].len)
			return EIO;
	return 0;
}

void
ubc_release(void *va, int flags)
{
	(void)flags;
	struct window *w = NULL;
	for (int i = 0; i < NWINDOWS; i++)
		if (windows[i].used && windows[i].va == va) {
			w = &windows[i];
			break;
		}
	if (w == NULL)
		panic("ubc_release: %p is not a window", va);
	if (w->pg != NULL) {
		if (w->flags & UBC_WRITE)
			page_set_dirty(w->pg, 1);
		w->pg->pinned--;
	}
	w->used = 0;
	w->pg = NULL;
}

int
ubc_uiomove(struct uvm_object *uobj, struct uio *uio, vsize_t todo, int advice, int flags)
{
	int error = 0;
	while (todo > 0) {
		vsize_t len = todo;
		void *win = ubc_alloc(uobj, uio->uio_offset, &len, advice, flags);
		error = uiomove(win, len, uio);
		ubc_release(win, 0);
		if (error)
			break;
		todo -= len;
	}
	return error;
}

/* Zeroes bytes of the page cache (reading the chunks that hold data). */
void
uvm_vnp_zerorange(struct vnode *vp, off_t off, size_t len)
{
	while (len > 0) {
		vsize_t n = len;
		void *win = ubc_alloc(&vp->v_uobj, off, &n, UVM_ADV_NORMAL, UBC_WRITE);
		memset(win, 0, n);
		ubc_release(win, 0);
		off += (off_t)n;
		len -= n;
	}
}

void
ubc_zerorange(struct uvm_object *uobj, off_t off, size_t len, int flags)
{
	(void)flags;
	uvm_vnp_zerorange(uobj_vnode(uobj), off, len);
}

void
uvm_vnp_setsize(struct vnode *vp, voff_t newsize)
{
	voff_t old = vp->v_size;
	vp->v_size = vp->v_writesize = newsize;
	if (newsize < old) {
		struct pcache *pc = pc_of(vp, false);
		if (pc == NULL)
			return;
		size_t keep = (size_t)((newsize + CHUNK_SIZE - 1) >> CHUNK_SHIFT);
		for (size_t i = keep; i < pc->cap; i++)
			if (pc->pages[i] != NULL && !pc->pages[i]->pinned)
				page_free(pc->pages[i]);
		if (newsize & (CHUNK_SIZE - 1)) {
			struct kpage *pg = page_get(vp, (size_t)(newsize >> CHUNK_SHIFT));
			if (pg != NULL)
				memset(pg->data + (newsize & (CHUNK_SIZE - 1)), 0,
				    CHUNK_SIZE - (size_t)(newsize & (CHUNK_SIZE - 1)));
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

int
genfs_compat_gop_write(struct vnode *vp, struct vm_page **pgs, int npages, int flags)
{
	return genfs_gop_write(vp, pgs, npages, flags);
}
