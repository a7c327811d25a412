/*
 * Pools and pool caches: fixed-size items, counted per pool and owned by
 * the module that made the pool.  A pool keeps a few returned items for
 * the next gets; they count as returned (pr_nout) and go back to the host
 * when the pool is destroyed.  Under the address sanitizer every item goes
 * back at once, so that a use after return is still caught.
 */
#include "kern.h"

/* Links each pool to the module whose command was running when pool_init ran (k_current_module,
   NULL outside any command); k_pool_check_all and k_check_module_pools go through this list. */
struct pool_owner {
	struct pool	*pool;
	struct kmodule	*owner;
	struct pool_owner *next;
};
static struct pool_owner *pools;

void
pool_init(struct pool *pp, size_t size, u_int align, u_int ioff, int flags,
    const char *wchan, struct pool_allocator *pa, int ipl)
{
	(void)ioff; (void)flags; (void)pa; (void)ipl;
	memset(pp, 0, sizeof(*pp));
	pp->pr_size = size;
	pp->pr_align = align;
	pp->pr_wchan = wchan;
	pp->pr_live = 1;
	pp->pr_magic = KMAGIC_POOL;
	struct pool_owner *o = k_zalloc(sizeof(*o));
	o->pool = pp;
	o->owner = k_current_module;
	o->next = pools;
	pools = o;
}

#if defined(__SANITIZE_ADDRESS__)
/* With nothing kept, every pool_put hands the item straight back to the host. */
#define POOL_KEEP	0
#else
#define POOL_KEEP	64		/* returned items kept per pool */
#endif

/* Header stored just before each item's bytes; aligning it to max_align_t, with the size check
   below, makes h + 1 fit any type. */
struct pitem {
	_Alignas(max_align_t) struct pool *pool;
	uint64_t	 magic;
	struct pitem	*next, *prev;
};
_Static_assert(sizeof(struct pitem) % _Alignof(max_align_t) == 0,
    "pool item alignment");
/* Circular doubly linked list, with this sentinel, of every item currently out of any pool. */
static struct pitem live_items = { NULL, 0, &live_items, &live_items };

static void
pool_drain(struct pool *pp)
{
	struct pitem *h;
	while ((h = pp->pr_free) != NULL) {
		pp->pr_free = h->next;
		vkh_release(h);
	}
	pp->pr_nfree = 0;
}

void
pool_destroy(struct pool *pp)
{
	if (pp->pr_magic != KMAGIC_POOL || !pp->pr_live)
		panic("pool_destroy: pool not initialised");
	pool_drain(pp);
	/* Items kept for reuse already counted as returned, so only items still held by callers show
	   here. */
	if (pp->pr_nout != 0)
		k_violation("pool \"%s\" destroyed with %ld items out", pp->pr_wchan,
		    pp->pr_nout);
	for (struct pool_owner **op = &pools; *op; op = &(*op)->next)
		if ((*op)->pool == pp) {
			struct pool_owner *o = *op;
			*op = o->next;
			k_release(o);
			break;
		}
	pp->pr_live = 0;
}

void *
pool_get(struct pool *pp, int flags)
{
	if (pp->pr_magic != KMAGIC_POOL || !pp->pr_live)
		panic("pool_get: pool not initialised");
	/* A kept item is reused first, and its stale contents are cleared only when PR_ZERO asks. */
	struct pitem *h = pp->pr_free;
	if (h != NULL) {
		pp->pr_free = h->next;
		pp->pr_nfree--;
		if (flags & PR_ZERO)
			memset(h + 1, 0, pp->pr_size);
	} else
		h = vkh_alloc(sizeof(*h) + pp->pr_size);
	h->pool = pp;
	h->magic = KMAGIC_POOL;
	h->next = live_items.next;
	h->prev = &live_items;
	live_items.next->prev = h;
	live_items.next = h;
	/* Without PR_ZERO the item is filled with a fixed byte pattern, so reads of data never written
	   stand out. */
	if (!(flags & PR_ZERO))
		memset(h + 1, 0xa5, pp->pr_size);
	pp->pr_nout++;
	pp->pr_nget++;
	return h + 1;
}

void
pool_put(struct pool *pp, void *v)
{
	/* The header sits right before v; its magic is cleared below, so a second put of the same item
	   fails this check. */
	struct pitem *h = (struct pitem *)v - 1;
	if (v == NULL || h->magic != KMAGIC_POOL)
		panic("pool_put: %p is not a pool item", v);
	if (h->pool != pp)
		panic("pool_put: item of pool \"%s\" put to \"%s\"", h->pool->pr_wchan,
		    pp->pr_wchan);
	h->magic = 0;
	h->prev->next = h->next;
	h->next->prev = h->prev;
	pp->pr_nout--;
	pp->pr_nput++;
	/* Keeps up to POOL_KEEP returned items for later gets and releases the rest, e.g. the 65th
	   with 64 kept. */
	if (pp->pr_nfree < POOL_KEEP) {
		h->next = pp->pr_free;
		h->prev = NULL;
		pp->pr_free = h;
		pp->pr_nfree++;
	} else
		vkh_release(h);
}

int
k_pool_check_all(struct kmodule *only)
{
	int bad = 0;
	for (struct pool_owner *o = pools; o; o = o->next) {
		/* A NULL only checks the pools of every owner. */
		if (only != NULL && o->owner != only)
			continue;
		if (o->pool->pr_nout != 0) {
			k_violation("pool \"%s\": %ld items out", o->pool->pr_wchan,
			    o->pool->pr_nout);
			bad++;
		}
	}
	return bad;
}

int
k_check_module_pools(struct kmodule *m)
{
	int bad = 0;
	struct pool_owner *o;
	/* Rescans from the head each time because pool_destroy unlinks the owner entry; pr_nout is
	   zeroed so the destroy reports no second violation. */
	for (;;) {
		for (o = pools; o; o = o->next)
			if (o->owner == m)
				break;
		if (o == NULL)
			break;
		k_violation("pool \"%s\" not destroyed at unload", o->pool->pr_wchan);
		o->pool->pr_nout = 0;
		pool_destroy(o->pool);
		bad++;
	}
	return bad;
}

pool_cache_t
pool_cache_init(size_t size, u_int align, u_int aoff, u_int flags, const char *wchan,
    struct pool_allocator *pa, int ipl, int (*ctor)(void *, void *, int),
    void (*dtor)(void *, void *), void *arg)
{
	(void)aoff; (void)ctor; (void)dtor; (void)arg;
	/* The cache is a plain pool; the constructor, destructor and argument are ignored, and get and
	   put go straight to the pool. */
	pool_cache_t pc = k_zalloc(sizeof(*pc));
	pool_init(&pc->pc_pool, size, align, 0, (int)flags, wchan, pa, ipl);
	return pc;
}

void *
pool_cache_get(pool_cache_t pc, int flags)
{
	return pool_get(&pc->pc_pool, flags);
}

void
pool_cache_put(pool_cache_t pc, void *v)
{
	pool_put(&pc->pc_pool, v);
}

