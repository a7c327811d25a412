/*
 * The buffer cache.  Buffers are named by (vnode, logical block); on a
 * device vnode the logical block is the device block (DEV_BSIZE units).
 * Released buffers stay cached (clean ones up to a limit, delayed writes
 * until they are flushed).  The cache counts the buffers held by callers,
 * refuses two held buffers whose bytes overlap, and keeps overlapping
 * cached buffers coherent.
 */
#include "kern.h"

#define BUF_HASH	4096
#define BUF_MAX_CLEAN	8192		/* cached released buffers */
#define BUF_MAX_BYTES	(48u << 20)
#define BUF_MAX_DIRTY	512		/* delayed writes before pushing */

TAILQ_HEAD(bufq, buf);
static struct bufq *buf_hash;	/* from the heap: it is touched at once */
static struct bufq buf_lru;		/* released buffers, oldest first */
static int nbuf, nbuf_lru, nheld, ndirty;
static size_t buf_bytes;

void
k_buf_init(void)
{
	buf_hash = vkh_alloc_uncleared(BUF_HASH * sizeof(*buf_hash));
	for (int i = 0; i < BUF_HASH; i++)
		TAILQ_INIT(&buf_hash[i]);
	TAILQ_INIT(&buf_lru);
}

static struct bufq *
bucket(struct vnode *vp, daddr_t blkno)
{
	uintptr_t h = ((uintptr_t)vp >> 6) ^ (uintptr_t)blkno ^ ((uintptr_t)blkno >> 12);
	return &buf_hash[h % BUF_HASH];
}

int
k_buf_held(void)
{
	return nheld;
}

int
k_buf_dirty_count(void)
{
	return ndirty;
}

static void reg_remove(struct buf *);

static bool
is_dev(struct vnode *vp)
{
	return vp->v_type == VBLK;
}

/* byte range of a buffer on its device */
static void
brange(struct buf *bp, uint64_t *lo, uint64_t *hi)
{
	*lo = (uint64_t)bp->b_lblkno * DEV_BSIZE;
	*hi = *lo + (uint64_t)bp->b_bcount;
}

static void
buf_set_dirty(struct buf *bp, bool dirty)
{
	bool was = (bp->b_oflags & BO_DELWRI) != 0;
	if (was == dirty)
		return;
	LIST_REMOVE(bp, b_vnbufs);
	if (dirty) {
		bp->b_oflags |= BO_DELWRI;
		LIST_INSERT_HEAD(&bp->b_vp->v_dirtyblkhd, bp, b_vnbufs);
		ndirty++;
	} else {
		bp->b_oflags &= ~BO_DELWRI;
		LIST_INSERT_HEAD(&bp->b_vp->v_cleanblkhd, bp, b_vnbufs);
		ndirty--;
	}
}

static void
buf_destroy(struct buf *bp)
{
	if (bp->b_held)
		panic("buf_destroy: buffer held");
	if (bp->b_oflags & BO_DELWRI)
		ndirty--;
	TAILQ_REMOVE(bucket(bp->b_vp, bp->b_lblkno), bp, b_actq);
	TAILQ_REMOVE(&buf_lru, bp, b_lru);
	nbuf_lru--;
	LIST_REMOVE(bp, b_vnbufs);
	if (is_dev(bp->b_vp))
		reg_remove(bp);
	nbuf--;
	buf_bytes -= (size_t)bp->b_bufsize;
	bp->b_magic = 0;
	k_release(bp->b_data);
	k_release(bp);
}

/*
 * Writes of a device's buffers that failed: the bytes the file system
 * meant to write, and where, so that those who ran it can tell what did not
 * reach the device (a directory's entry, say).  A later write that reaches
 * the bytes makes the record void.  At most LOST_MAX_BYTES are kept; past
 * that, only the count of records not kept grows.
 */
#define LOST_MAX_BYTES	(4u << 20)
struct lost_write {
	struct lost_write *next;
	uint64_t	off;
	size_t		len;
	unsigned char	data[];
};
static struct lost_write *lost_writes;
static size_t lost_bytes;
static long lost_unkept;

static void
lost_record(struct buf *bp)
{
	uint64_t lo, hi;
	brange(bp, &lo, &hi);
	size_t len = (size_t)(hi - lo);
	if (lost_bytes + len > LOST_MAX_BYTES) {
		lost_unkept++;
		return;
	}
	struct lost_write *w = k_zalloc(sizeof(*w) + len);
	w->off = lo;
	w->len = len;
	memcpy(w->data, bp->b_data, len);
	w->next = lost_writes;
	lost_writes = w;
	lost_bytes += len;
}

/* Bytes [off, off + len) of the device have been written. */
void
k_buf_lost_forget(uint64_t off, size_t len)
{
	for (struct lost_write **p = &lost_writes; *p != NULL;) {
		struct lost_write *w = *p;
		if (w->off < off + len && off < w->off + w->len) {
			*p = w->next;
			lost_bytes -= w->len;
			k_release(w);
		} else
			p = &w->next;
	}
}

/*
 * Hands each record to fn (newest first) and forgets them all; the number
 * of records that were not kept in *unkept.
 */
int
k_buf_lost_take(int (*fn)(uint64_t, const void *, size_t, void *), void *ctx,
    long *unkept)
{
	int r = 0;
	while (lost_writes != NULL) {
		struct lost_write *w = lost_writes;
		lost_writes = w->next;
		lost_bytes -= w->len;
		if (r == 0 && fn != NULL)
			r = fn(w->off, w->data, w->len, ctx);
		k_release(w);
	}
	if (unkept != NULL)
		*unkept = lost_unkept;
	lost_unkept = 0;
	return r;
}

/* Performs the transfer of a buffer through its vnode's strategy. */
static int
buf_io(struct buf *bp, int write)
{
	bp->b_flags = (bp->b_flags & ~B_READ) | (write ? B_WRITE : B_READ);
	bp->b_error = 0;
	bp->b_resid = 0;
	bp->b_oflags &= ~BO_DONE;
	bp->b_blkno = bp->b_lblkno;	/* a file system's strategy maps it */
	VOP_STRATEGY(bp->b_vp, bp);
	if (!(bp->b_oflags & BO_DONE))
		panic("buffer I/O of block %lld not completed by the strategy",
		    (long long)bp->b_lblkno);
	if (write && bp->b_error == 0 && is_dev(bp->b_vp) && lost_writes != NULL) {
		uint64_t lo, hi;
		brange(bp, &lo, &hi);
		k_buf_lost_forget(lo, (size_t)(hi - lo));
	}
	return bp->b_error;
}

/* Writes a released dirty buffer and keeps it cached clean (or drops it). */
static int
buf_push(struct buf *bp)
{
	bp->b_held = 1;
	int error = buf_io(bp, 1);
	bp->b_held = 0;
	if (error) {
		/* kept for the next flush of the vnode to report */
		if (bp->b_vp->v_writeerr == 0)
			bp->b_vp->v_writeerr = error;
		if (is_dev(bp->b_vp))
			lost_record(bp);
		buf_destroy(bp);	/* the data could not be kept */
		return error;
	}
	buf_set_dirty(bp, false);
	bp->b_oflags |= BO_DONE;
	return 0;
}

static void
buf_trim(void)
{
	struct buf *bp, *next;
	if (ndirty > BUF_MAX_DIRTY) {
		for (bp = TAILQ_FIRST(&buf_lru); bp && ndirty > BUF_MAX_DIRTY / 2; bp = next) {
			next = TAILQ_NEXT(bp, b_lru);
			if (bp->b_oflags & BO_DELWRI)
				(void)buf_push(bp);
		}
	}
	for (bp = TAILQ_FIRST(&buf_lru); bp &&
	    (nbuf_lru > BUF_MAX_CLEAN || buf_bytes > BUF_MAX_BYTES); bp = next) {
		next = TAILQ_NEXT(bp, b_lru);
		if (bp->b_oflags & BO_DELWRI)
			continue;
		buf_destroy(bp);
	}
}

/* The host is out of memory: every clean buffer no caller holds goes. */
void
k_buf_reclaim(void)
{
	struct buf *bp, *next;
	for (bp = TAILQ_FIRST(&buf_lru); bp != NULL; bp = next) {
		next = TAILQ_NEXT(bp, b_lru);
		if (!(bp->b_oflags & BO_DELWRI))
			buf_destroy(bp);
	}
}

/* ... and before it ends, every delayed write no caller holds is done. */
void
k_buf_push_all(void)
{
	struct buf *bp;
	/* a write may drop other buffers (its strategy maps through them) */
	for (bp = TAILQ_FIRST(&buf_lru); bp != NULL; ) {
		if (bp->b_oflags & BO_DELWRI) {
			(void)buf_push(bp);	/* clean now, or dropped */
			bp = TAILQ_FIRST(&buf_lru);
		} else
			bp = TAILQ_NEXT(bp, b_lru);
	}
}

/*
 * Device buffers are also filed by the 64 KiB regions of the device they
 * cover, so that the buffers overlapping a byte range are found without
 * walking every buffer of the device.
 */
#define REG_SHIFT	16
#define REG_HASH	4096

struct regnode {
	struct buf	*bp;
	struct regnode	*next;
};
static struct regnode *reg_hash[REG_HASH];

static struct regnode **
reg_bucket(struct vnode *vp, uint64_t reg)
{
	uintptr_t h = ((uintptr_t)vp >> 6) ^ (uintptr_t)reg ^ (uintptr_t)(reg >> 12);
	return &reg_hash[h % REG_HASH];
}

/* The regions of a buffer, from its block and the size it was made with. */
static void
reg_span(struct buf *bp, uint64_t *first, uint64_t *last)
{
	uint64_t lo = (uint64_t)bp->b_lblkno * DEV_BSIZE;
	*first = lo >> REG_SHIFT;
	*last = (lo + (uint64_t)bp->b_bufsize - 1) >> REG_SHIFT;
}

static void
reg_add(struct buf *bp)
{
	uint64_t first, last;
	reg_span(bp, &first, &last);
	for (uint64_t r = first; r <= last; r++) {
		struct regnode **head = reg_bucket(bp->b_vp, r);
		struct regnode *n = k_zalloc(sizeof(*n));
		n->bp = bp;
		n->next = *head;
		*head = n;
	}
}

static void
reg_remove(struct buf *bp)
{
	uint64_t first, last;
	reg_span(bp, &first, &last);
	for (uint64_t r = first; r <= last; r++) {
		for (struct regnode **pp = reg_bucket(bp->b_vp, r); *pp; pp = &(*pp)->next)
			if ((*pp)->bp == bp) {
				struct regnode *n = *pp;
				*pp = n->next;
				k_release(n);
				break;
			}
	}
}

/*
 * The cached buffers of device vp other than self that overlap bytes
 * lo-hi are written back when they hold a delayed write, and with drop
 * dropped after; a held one is fatal to getblk and passed over otherwise.
 */
static void
buf_overlaps(struct vnode *vp, struct buf *self, uint64_t lo, uint64_t hi,
    int for_get, int drop)
{
	if (hi <= lo)
		return;
	for (uint64_t r = lo >> REG_SHIFT; r <= (hi - 1) >> REG_SHIFT; r++) {
		struct regnode *n = *reg_bucket(vp, r);
		while (n != NULL) {
			struct buf *bp = n->bp;
			uint64_t blo, bhi;
			n = n->next;
			if (bp->b_vp != vp || bp == self)
				continue;
			brange(bp, &blo, &bhi);
			if (bhi <= lo || blo >= hi)
				continue;
			if (bp->b_held) {
				if (for_get)
					panic("getblk: bytes %llu-%llu overlap held buffer %llu-%llu",
					    (unsigned long long)lo, (unsigned long long)hi - 1,
					    (unsigned long long)blo, (unsigned long long)bhi - 1);
				continue;
			}
			if (bp->b_oflags & BO_DELWRI)
				(void)buf_push(bp);	/* dropped when it fails */
			else if (drop)
				buf_destroy(bp);
			else
				continue;
			n = *reg_bucket(vp, r);		/* the bucket changed: again */
		}
	}
}

/* Overlapping cached buffers are written back and dropped. */
static void
buf_resolve_overlap(struct vnode *vp, struct buf *self, uint64_t lo, uint64_t hi, int for_get)
{
	buf_overlaps(vp, self, lo, hi, for_get, 1);
}

void
k_buf_coherent(struct vnode *devvp, uint64_t off, size_t len, int write)
{
	if (LIST_EMPTY(&devvp->v_dirtyblkhd) && (!write || LIST_EMPTY(&devvp->v_cleanblkhd)))
		return;
	buf_overlaps(devvp, NULL, off, off + len, 0, write);
}

struct buf *
incore(struct vnode *vp, daddr_t blkno)
{
	struct buf *bp;
	TAILQ_FOREACH(bp, bucket(vp, blkno), b_actq)
		if (bp->b_vp == vp && bp->b_lblkno == blkno)
			return bp;
	return NULL;
}

/*
 * A new buffer's data is zeroed, except where the caller reads the whole
 * buffer from a device at once (a failed read destroys the buffer, so its
 * unset bytes are never seen).
 */
static struct buf *
buf_get(struct vnode *vp, daddr_t blkno, int size, int cleared)
{
	if (size <= 0 || size > (1 << 21))
		panic("getblk: bad size %d", size);
	if (vp == NULL || vp->v_magic != KMAGIC_VNODE)
		panic("getblk: bad vnode");
	struct buf *bp = incore(vp, blkno);
	if (bp != NULL) {
		if (bp->b_held)
			panic("getblk: block %lld of this vnode is already held",
			    (long long)blkno);
		if (bp->b_bcount != size) {
			if (bp->b_oflags & BO_DELWRI)
				(void)buf_push(bp);
			bp = incore(vp, blkno);
			if (bp != NULL)
				buf_destroy(bp);
			bp = NULL;
		}
	}
	if (bp != NULL) {
		/*
		 * A cached device buffer overlaps no other one: each new
		 * buffer drops (or, when held, refuses) the ones it overlaps.
		 */
		TAILQ_REMOVE(&buf_lru, bp, b_lru);
		nbuf_lru--;
	} else {
		if (is_dev(vp)) {
			uint64_t lo = (uint64_t)blkno * DEV_BSIZE;
			buf_resolve_overlap(vp, NULL, lo, lo + (uint64_t)size, 1);
		}
		bp = k_zalloc(sizeof(*bp));
		bp->b_magic = KMAGIC_BUF;
		bp->b_vp = vp;
		bp->b_lblkno = blkno;
		bp->b_blkno = blkno;
		bp->b_bcount = size;
		bp->b_bufsize = size;
		bp->b_data = cleared ? k_zalloc((size_t)size) :
		    vkh_alloc_uncleared((size_t)size);
		bp->b_dev = is_dev(vp) ? vp->v_rdev : NODEV;
		if (is_dev(vp))
			reg_add(bp);
		TAILQ_INSERT_TAIL(bucket(vp, blkno), bp, b_actq);
		LIST_INSERT_HEAD(&vp->v_cleanblkhd, bp, b_vnbufs);
		nbuf++;
		buf_bytes += (size_t)size;
	}
	bp->b_held = 1;
	bp->b_cflags = BC_BUSY;
	bp->b_proc = curproc;
	nheld++;
	return bp;
}

struct buf *
getblk(struct vnode *vp, daddr_t blkno, int size, int slpflag, int slptimeo)
{
	(void)slpflag; (void)slptimeo;
	return buf_get(vp, blkno, size, 1);
}

int
bread(struct vnode *vp, daddr_t blkno, int size, kauth_cred_t cred, int flags,
    struct buf **bpp)
{
	(void)cred; (void)flags;
	struct buf *bp = buf_get(vp, blkno, size, !is_dev(vp));
	if (!(bp->b_oflags & BO_DONE)) {
		int error = buf_io(bp, 0);
		if (error) {
			brelse(bp, BC_INVAL);
			*bpp = NULL;
			return error;
		}
	}
	*bpp = bp;
	return 0;
}

static void
check_held(struct buf *bp, const char *who)
{
	if (bp == NULL || bp->b_magic != KMAGIC_BUF)
		panic("%s: not a buffer", who);
	if (!bp->b_held)
		panic("%s: buffer of block %lld not held", who, (long long)bp->b_lblkno);
}

static void
buf_unhold(struct buf *bp)
{
	bp->b_held = 0;
	bp->b_cflags &= ~BC_BUSY;
	nheld--;
	TAILQ_INSERT_TAIL(&buf_lru, bp, b_lru);
	nbuf_lru++;
}

void
brelse(struct buf *bp, int set)
{
	if (bp == NULL)
		return;
	check_held(bp, "brelse");
	bp->b_cflags |= (u_int)set;
	buf_unhold(bp);
	if ((set & BC_INVAL) || bp->b_error ||
	    (!(bp->b_oflags & BO_DONE) && !(bp->b_oflags & BO_DELWRI)) ||
	    ((set & BC_NOCACHE) && !(bp->b_oflags & BO_DELWRI)))
		buf_destroy(bp);
	else
		buf_trim();
}

int
bwrite(struct buf *bp)
{
	check_held(bp, "bwrite");
	int error = buf_io(bp, 1);
	if (error) {
		if (is_dev(bp->b_vp))
			lost_record(bp);
		if (bp->b_oflags & BO_DELWRI)
			buf_set_dirty(bp, false);
		buf_unhold(bp);
		buf_destroy(bp);
		return error;
	}
	buf_set_dirty(bp, false);
	bp->b_oflags |= BO_DONE;
	buf_unhold(bp);
	buf_trim();
	return 0;
}

void
bdwrite(struct buf *bp)
{
	check_held(bp, "bdwrite");
	buf_set_dirty(bp, true);
	bp->b_oflags |= BO_DONE;
	buf_unhold(bp);
	buf_trim();
}

int
vn_bwrite(void *v)
{
	struct vop_bwrite_args *ap = v;
	return bwrite(ap->a_bp);
}

void
biodone(struct buf *bp)
{
	bp->b_oflags |= BO_DONE;
	if (bp->b_iodone)
		bp->b_iodone(bp);
}

void
clrbuf(struct buf *bp)
{
	memset(bp->b_data, 0, (size_t)bp->b_bcount);
	bp->b_resid = 0;
}

/* Writes every dirty buffer of a vnode; with invalidate, drops them all. */
int
k_buf_sync_vnode(struct vnode *vp, bool invalidate)
{
	struct buf *bp;
	int error = 0;
	while ((bp = LIST_FIRST(&vp->v_dirtyblkhd)) != NULL) {
		if (bp->b_held)
			panic("flushing a vnode whose buffer is held");
		int e = buf_push(bp);	/* a failed buffer is dropped */
		if (e && !error)
			error = e;
	}
	if (invalidate)
		k_buf_purge_vnode(vp);
	if (vp->v_writeerr) {
		if (!error)
			error = vp->v_writeerr;
		vp->v_writeerr = 0;
	}
	return error;
}

void
k_buf_purge_vnode(struct vnode *vp)
{
	struct buf *bp;
	while ((bp = LIST_FIRST(&vp->v_dirtyblkhd)) != NULL || (bp = LIST_FIRST(&vp->v_cleanblkhd)) != NULL) {
		if (bp->b_held)
			panic("invalidating a vnode whose buffer is held");
		buf_destroy(bp);
	}
}

static int
vnode_pages(struct vnode *vp, voff_t lo, voff_t hi, int flags)
{
	if (vp->v_type != VREG && vp->v_type != VDIR && vp->v_type != VLNK)
		return 0;
	if (vp->v_uobj.uo_npages == 0)
		return 0;
	mutex_enter(&vp->v_interlock);
	return VOP_PUTPAGES(vp, lo, hi, flags);
}

int
vinvalbuf(struct vnode *vp, int flags, kauth_cred_t cred, struct lwp *l, bool catch_p,
    int slptimeo)
{
	(void)cred; (void)l; (void)catch_p; (void)slptimeo;
	int error = 0;
	if (flags & V_SAVE) {
		error = vnode_pages(vp, 0, 0, PGO_ALLPAGES | PGO_CLEANIT | PGO_SYNCIO | PGO_FREE);
		if (error)
			return error;
		return k_buf_sync_vnode(vp, true);
	} else {
		(void)vnode_pages(vp, 0, 0, PGO_ALLPAGES | PGO_FREE);
		k_buf_purge_vnode(vp);
	}
	return 0;
}

int
vtruncbuf(struct vnode *vp, daddr_t lbn, bool catch_p, int slptimeo)
{
	(void)catch_p; (void)slptimeo;
	voff_t off = vp->v_mount ? (voff_t)lbn << vp->v_mount->mnt_fs_bshift : 0;
	int error = vnode_pages(vp, off, 0, PGO_FREE | PGO_SYNCIO);
	struct buf *bp, *next;
	for (int pass = 0; pass < 2; pass++) {
		struct buflists *l = pass ? &vp->v_cleanblkhd : &vp->v_dirtyblkhd;
		for (bp = LIST_FIRST(l); bp; bp = next) {
			next = LIST_NEXT(bp, b_vnbufs);
			if (bp->b_lblkno < lbn)
				continue;
			if (bp->b_held)
				panic("vtruncbuf: buffer held");
			buf_destroy(bp);
		}
	}
	return error;
}

int
vflushbuf(struct vnode *vp, int sync)
{
	int error = vnode_pages(vp, 0, 0, PGO_ALLPAGES | PGO_CLEANIT |
	    (sync ? PGO_SYNCIO : 0));
	int e = k_buf_sync_vnode(vp, false);
	return error ? error : e;
}
