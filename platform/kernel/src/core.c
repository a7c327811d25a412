/*
 * Core services of the stand-in: small library, console, panic, reports,
 * malloc types, kmem, pools, hash tables, locks, clock, credentials,
 * processes, user memory, uio and sysctl.
 */
#include "kern.h"

/* ---- small library ------------------------------------------------------ */

size_t
k_strlcpy(char *dst, const char *src, size_t size)
{
	/* Returns the full source length even when truncating, e.g. src "hello" with size 4 copies
	   "hel" and returns 5; size 0 writes nothing. */
	size_t n = strlen(src);
	if (size > 0) {
		size_t c = n < size - 1 ? n : size - 1;
		memcpy(dst, src, c);
		dst[c] = '\0';
	}
	return n;
}

size_t
k_strlcat(char *dst, const char *src, size_t size)
{
	/* If dst has no terminator within size, nothing is written and the result is size plus the
	   source length, so callers can still detect truncation by comparing with size. */
	size_t d = strnlen(dst, size);
	if (d == size)
		return size + strlen(src);
	return d + k_strlcpy(dst + d, src, size - d);
}

int
ilog2(uint32_t v)
{
	/* Counts shifts until v is empty: 1 gives 0, 8 and 10 give 3, and 0 gives -1. */
	int n = -1;
	while (v) {
		v >>= 1;
		n++;
	}
	return n;
}

static uint32_t rnd_state = 0x12345678u;

uint32_t
k_random(void)
{
	/* Xorshift with shifts 13, 17 and 5 on a fixed nonzero seed, so the sequence is the same on
	   every run and the state never reaches zero. */
	rnd_state ^= rnd_state << 13;
	rnd_state ^= rnd_state >> 17;
	rnd_state ^= rnd_state << 5;
	return rnd_state;
}

uint32_t
hash32_buf(const void *buf, size_t len, uint32_t h)
{
	const uint8_t *p = buf;
	/* Multiply-by-33 then add each byte, starting from the caller's h, e.g. "ab" from 0 gives 97,
	   then 97*33+98 = 3299. */
	while (len--)
		h = h * 33 + *p++;
	return h;
}

uint32_t
hash32_str(const void *buf, uint32_t h)
{
	const uint8_t *p = buf;
	/* Same step as hash32_buf but stops at the first NUL, which is not hashed. */
	while (*p)
		h = h * 33 + *p++;
	return h;
}

void *
k_zalloc(size_t n)
{
	return vkh_alloc(n);
}

void
k_release(void *p)
{
	vkh_release(p);
}

char *
k_strdup(const char *s)
{
	size_t n = strlen(s) + 1;
	char *p = k_zalloc(n);
	memcpy(p, s, n);
	return p;
}

/* ---- console, panic and reports ---------------------------------------- */

int
kvprintf(const char *fmt, va_list ap)
{
	char buf[1024];
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	if (n < 0)
		return n;
	/* Only the part that fits (at most 1023 bytes) reaches the console, but the full formatted
	   length is returned. */
	vkh_console_write(buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
	return n;
}

int
kprintf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = kvprintf(fmt, ap);
	va_end(ap);
	return n;
}

int
uprintf(const char *fmt, ...)
{
	/* Goes to the same console as kprintf; there is no separate user terminal. */
	va_list ap;
	va_start(ap, fmt);
	int n = kvprintf(fmt, ap);
	va_end(ap);
	return n;
}

void
klog(int level, const char *fmt, ...)
{
	va_list ap;
	(void)level;
	/* The level is ignored, so every klog message is printed whatever its priority. */
	va_start(ap, fmt);
	kvprintf(fmt, ap);
	va_end(ap);
}

void
panic(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	kprintf("panic: %s\n", buf);
	vkh_panic(buf);
}

/* Counts every k_violation call since start; k_violation_count exposes it so a run can tell
   whether any balance rule broke. */
static int violations;

void
k_violation(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	/* One byte is held back so the clamp below can always fit the newline and terminator. */
	int n = vsnprintf(buf, sizeof(buf) - 1, fmt, ap);
	va_end(ap);
	if (n < 0)
		n = 0;
	/* Caps n at 1022 so buf[n++] and buf[n] stay inside the 1024-byte buffer. */
	if ((size_t)n > sizeof(buf) - 2)
		n = sizeof(buf) - 2;
	buf[n++] = '\n';
	buf[n] = '\0';
	vkh_report_write("kernel balance: ", 16);
	vkh_report_write(buf, (size_t)n);
	violations++;
}

int
k_violation_count(void)
{
	return violations;
}

/* ---- malloc types ------------------------------------------------------- */

MALLOC_DEFINE(M_TEMP, "temp", "misc. temporary data buffers");
MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");
MALLOC_DEFINE(M_MOUNT, "mount", "vfs mount struct");
MALLOC_DEFINE(M_VNODE, "vnodes", "dynamically allocated vnodes");
MALLOC_DEFINE(M_IOCTLOPS, "ioctlops", "ioctl data buffer");
static MALLOC_DEFINE(M_KMEM, "kmem", "kmem_alloc memory");
static MALLOC_DEFINE(M_HASH, "hashtbl", "hash tables");

/* Records which module was current when a type was first attached, so per-module checks can find
   the types a module brought in. */
struct type_owner {
	struct malloc_type *type;
	struct kmodule	*owner;
	struct type_owner *next;
};
/* types is the attached-type chain through ks_next; owners holds one record per attached type and
   is what the balance checks walk. */
static struct malloc_type *types;
static struct type_owner *owners;

/* Live blocks stay linked, so what a module leaks is still found (and
 * reported by the balance checks) rather than lost. */
struct mhdr {
	/* Sits directly before each kern_malloc block; the payload is h + 1, and kern_free steps back
	   one header to recover type and size. */
	uint32_t	magic;
	uint32_t	pad;
	struct malloc_type *type;
	unsigned long	size;
	struct mhdr	*next, *prev;
	unsigned long	pad2;
};
_Static_assert(sizeof(struct mhdr) % 16 == 0, "allocation header alignment");
/* Sentinel of a circular doubly linked list; it is empty when next and prev both point back to the
   sentinel. */
static struct mhdr live_blocks = { 0, 0, NULL, 0, &live_blocks, &live_blocks, 0 };

static void
live_link(struct mhdr *h)
{
	/* Inserts at the head right after the sentinel, so the newest live block is first. */
	h->next = live_blocks.next;
	h->prev = &live_blocks;
	live_blocks.next->prev = h;
	live_blocks.next = h;
}

static void
live_unlink(struct mhdr *h)
{
	h->prev->next = h->next;
	h->next->prev = h->prev;
}

static void
type_attach(struct malloc_type *t)
{
	/* Attaching twice is a no-op, so the owner recorded is whatever module was current at the
	   first attach. */
	if (t->ks_attached)
		return;
	t->ks_attached = 1;
	t->ks_magic = KMAGIC_TYPE;
	t->ks_next = types;
	types = t;
	struct type_owner *o = k_zalloc(sizeof(*o));
	o->type = t;
	o->owner = k_current_module;
	o->next = owners;
	owners = o;
}

/* The kernel's own types belong to no module. */
void
k_malloc_init(void)
{
	/* Attaching these up front keeps the first module that allocates from them from being recorded
	   as their owner through kern_malloc's lazy attach. */
	struct malloc_type *own[] = { M_TEMP, M_DEVBUF, M_MOUNT, M_VNODE, M_IOCTLOPS,
		M_KMEM, M_HASH };
	for (size_t i = 0; i < __arraycount(own); i++)
		type_attach(own[i]);
}

void
malloc_type_attach(struct malloc_type *t)
{
	type_attach(t);
}

void
malloc_type_detach(struct malloc_type *t)
{
	/* Detaching an unattached type panics; detaching with live blocks only reports, and those
	   blocks stay on the live list. */
	if (!t->ks_attached)
		panic("malloc_type_detach: %s not attached", t->ks_shortdesc);
	if (t->ks_inuse != 0)
		k_violation("malloc type \"%s\" detached with %ld live allocations (%ld bytes)",
		    t->ks_shortdesc, t->ks_inuse, t->ks_memuse);
	for (struct malloc_type **pp = &types; *pp; pp = &(*pp)->ks_next)
		if (*pp == t) {
			*pp = t->ks_next;
			break;
		}
	for (struct type_owner **pp = &owners; *pp; pp = &(*pp)->next)
		if ((*pp)->type == t) {
			struct type_owner *o = *pp;
			*pp = o->next;
			k_release(o);
			break;
		}
	/* Clearing the flag lets a later kern_malloc or malloc_type_attach attach the type again with
	   a new owner record. */
	t->ks_attached = 0;
}

void *
kern_malloc(unsigned long size, struct malloc_type *t, int flags)
{
	/* A type is attached lazily on first use, owned by the module current at that moment. */
	if (!t->ks_attached)
		type_attach(t);
	/* Each block is a separate allocation holding header plus payload; flags other than M_ZERO are
	   ignored. */
	struct mhdr *h = vkh_alloc(sizeof(*h) + size);
	h->magic = KMAGIC_TYPE;
	h->type = t;
	h->size = size;
	live_link(h);
	if (!(flags & M_ZERO))
		memset(h + 1, 0xa5, size);	/* no hidden zeroes */
	t->ks_inuse++;
	t->ks_memuse += (long)size;
	t->ks_calls++;
	return h + 1;
}

void
kern_free(void *p, struct malloc_type *t)
{
	if (p == NULL)
		return;
	/* A NULL pointer is ignored; otherwise the header must carry the type magic and the same type
	   used at allocation, or the call panics. */
	struct mhdr *h = (struct mhdr *)p - 1;
	if (h->magic != KMAGIC_TYPE)
		panic("free: %p was not allocated by malloc (type %s)", p, t->ks_shortdesc);
	if (h->type != t)
		panic("free: %p allocated as \"%s\" freed as \"%s\"", p,
		    h->type->ks_shortdesc, t->ks_shortdesc);
	t->ks_inuse--;
	t->ks_memuse -= (long)h->size;
	live_unlink(h);
	/* Overwriting the magic means the header no longer passes the allocation check. */
	h->magic = 0xdeadbeefu;
	vkh_release(h);
}

void *
kern_realloc(void *p, unsigned long size, struct malloc_type *t, int flags)
{
	/* Always allocates a new block and frees the old one; a NULL p acts as plain malloc, and
	   copying takes the smaller size, e.g. 10 bytes shrunk to 4 copies 4. */
	void *q = kern_malloc(size, t, flags);
	if (p != NULL) {
		struct mhdr *h = (struct mhdr *)p - 1;
		memcpy(q, p, h->size < size ? h->size : size);
		kern_free(p, t);
	}
	return q;
}

void *
kmem_alloc(size_t n, km_flag_t f)
{
	(void)f;
	/* Every kmem allocation is accounted under M_KMEM, and the km_flag_t is not used. */
	return kern_malloc(n, M_KMEM, 0);
}

void *
kmem_zalloc(size_t n, km_flag_t f)
{
	(void)f;
	return kern_malloc(n, M_KMEM, M_ZERO);
}

void
kmem_free(void *p, size_t n)
{
	/* The size passed to kmem_free must equal the allocated size; a header without the magic is
	   left for kern_free to reject. */
	if (p != NULL) {
		struct mhdr *h = (struct mhdr *)p - 1;
		if (h->magic == KMAGIC_TYPE && h->size != n)
			panic("kmem_free: %p of %lu bytes freed as %zu", p, h->size, n);
	}
	kern_free(p, M_KMEM);
}

char *
kmem_strdup(const char *s, km_flag_t f)
{
	size_t n = strlen(s) + 1;
	char *p = kmem_alloc(n, f);
	memcpy(p, s, n);
	return p;
}

/* Every attached type (of one module, or all) must have no live allocation. */
int
k_malloc_check_all(bool with_hash, struct kmodule *only)
{
	/* A NULL only checks every owner; M_HASH is skipped unless with_hash, and the result counts
	   types with live blocks, not the blocks themselves. */
	int bad = 0;
	for (struct type_owner *o = owners; o; o = o->next) {
		struct malloc_type *t = o->type;
		if (only != NULL && o->owner != only)
			continue;
		if (t == M_HASH && !with_hash)
			continue;
		if (t->ks_inuse != 0) {
			k_violation("malloc type \"%s\": %ld live allocations (%ld bytes)",
			    t->ks_shortdesc, t->ks_inuse, t->ks_memuse);
			bad++;
		}
	}
	return bad;
}

/* Types a module attached and did not detach. */
int
k_check_module_types(struct kmodule *m)
{
	/* Scans from the head each round because malloc_type_detach frees the owner record found, and
	   stops once no record of m is left. */
	int bad = 0;
	struct type_owner *o;
	for (;;) {
		for (o = owners; o; o = o->next)
			if (o->owner == m)
				break;
		if (o == NULL)
			break;
		k_violation("malloc type \"%s\" still attached after unload",
		    o->type->ks_shortdesc);
		/* Zeroing the count stops malloc_type_detach from reporting the same type a second time. */
		o->type->ks_inuse = 0;
		malloc_type_detach(o->type);
		bad++;
	}
	return bad;
}

/* ---- pools ---------------------------------------------------------------- */

struct pool_owner {
	/* Links a pool to the module current at pool_init, for the per-module checks. */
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
	/* Only size, alignment and wchan are kept; the offset, flags, allocator and ipl arguments have
	   no effect. */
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

void
pool_destroy(struct pool *pp)
{
	/* The pool must have been through pool_init and not yet destroyed; items still out are
	   reported but not reclaimed. */
	if (pp->pr_magic != KMAGIC_POOL || !pp->pr_live)
		panic("pool_destroy: pool not initialised");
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

/* Header placed before each pool item; its size is a multiple of 16 so the item after it keeps
   that alignment relative to the allocation. */
struct pitem {
	struct pool	*pool;
	uint64_t	 magic;
	struct pitem	*next, *prev;
};
_Static_assert(sizeof(struct pitem) % 16 == 0, "pool item alignment");
static struct pitem live_items = { NULL, 0, &live_items, &live_items };

void *
pool_get(struct pool *pp, int flags)
{
	if (pp->pr_magic != KMAGIC_POOL || !pp->pr_live)
		panic("pool_get: pool not initialised");
	/* No free list is kept: every item is its own allocation, linked into the global live_items
	   list until pool_put. */
	struct pitem *h = vkh_alloc(sizeof(*h) + pp->pr_size);
	h->pool = pp;
	h->magic = KMAGIC_POOL;
	h->next = live_items.next;
	h->prev = &live_items;
	live_items.next->prev = h;
	live_items.next = h;
	if (!(flags & PR_ZERO))
		memset(h + 1, 0xa5, pp->pr_size);
	pp->pr_nout++;
	pp->pr_nget++;
	return h + 1;
}

void
pool_put(struct pool *pp, void *v)
{
	/* An item must carry the pool magic and be returned to the same pool it came from, or the call
	   panics. */
	struct pitem *h = (struct pitem *)v - 1;
	if (v == NULL || h->magic != KMAGIC_POOL)
		panic("pool_put: %p is not a pool item", v);
	if (h->pool != pp)
		panic("pool_put: item of pool \"%s\" put to \"%s\"", h->pool->pr_wchan,
		    pp->pr_wchan);
	/* Clearing the magic makes the header fail the pool_put check afterwards. */
	h->magic = 0;
	h->prev->next = h->next;
	h->next->prev = h->prev;
	pp->pr_nout--;
	pp->pr_nput++;
	vkh_release(h);
}

int
k_pool_check_all(struct kmodule *only)
{
	/* With only NULL every pool is checked; the result is the number of pools with items out. */
	int bad = 0;
	for (struct pool_owner *o = pools; o; o = o->next) {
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
	/* Restarts from the head each round since pool_destroy unlinks and frees the owner record;
	   zeroing pr_nout keeps pool_destroy from reporting the same pool again. */
	int bad = 0;
	struct pool_owner *o;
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
	/* The constructor, destructor and argument are dropped, so items come back filled or zeroed as
	   pool_get leaves them, never constructed. */
	pool_cache_t pc = k_zalloc(sizeof(*pc));
	pool_init(&pc->pc_pool, size, align, 0, (int)flags, wchan, pa, ipl);
	return pc;
}

void
pool_cache_destroy(pool_cache_t pc)
{
	pool_destroy(&pc->pc_pool);
	k_release(pc);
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

void *
pool_cache_get_paddr(pool_cache_t pc, int flags, paddr_t *pa)
{
	/* No physical address exists here, so any caller asking gets POOL_PADDR_INVALID. */
	if (pa)
		*pa = POOL_PADDR_INVALID;
	return pool_cache_get(pc, flags);
}

void
pool_cache_put_paddr(pool_cache_t pc, void *v, paddr_t pa)
{
	(void)pa;
	pool_cache_put(pc, v);
}

pool_cache_t pnbuf_cache;

/* ---- hash tables ---------------------------------------------------------- */

void *
hashinit(u_int elements, enum hashtype htype, bool waitok, u_long *hashmask)
{
	(void)waitok;
	/* Rounds elements up to a power of two, e.g. 100 gives 128 buckets and mask 127; 0 is treated
	   as 1, giving mask 0. */
	u_long n;
	if (elements == 0)
		elements = 1;
	for (n = 1; n < elements; n <<= 1)
		continue;
	size_t esize;
	switch (htype) {
	/* Head sizes do not depend on the element type, so vnode heads are used only to size the
	   buckets. */
	case HASH_LIST: esize = sizeof(LIST_HEAD(, vnode)); break;
	case HASH_SLIST: esize = sizeof(SLIST_HEAD(, vnode)); break;
	case HASH_TAILQ: esize = sizeof(TAILQ_HEAD(, vnode)); break;
	default: panic("hashinit: bad type %d", (int)htype);
	}
	char *tbl = kern_malloc(n * esize, M_HASH, M_ZERO);
	/* Zeroed LIST and SLIST heads are already empty, but a TAILQ head must point its last pointer
	   at its own first field. */
	if (htype == HASH_TAILQ) {
		for (u_long i = 0; i < n; i++)
			TAILQ_INIT((TAILQ_HEAD(, vnode) *)(void *)(tbl + i * esize));
	}
	*hashmask = n - 1;
	return tbl;
}

void
hashdone(void *tbl, enum hashtype htype, u_long mask)
{
	(void)htype; (void)mask;
	/* Only the table memory is released; type and mask are not checked. */
	kern_free(tbl, M_HASH);
}

/* ---- locks ---------------------------------------------------------------- */

int k_held_mutexes;

void
mutex_init(kmutex_t *m, kmutex_type_t t, int ipl)
{
	(void)t; (void)ipl;
	/* The type and ipl are ignored; only the init flag and a clear held state are set. */
	memset(m, 0, sizeof(*m));
	m->mtx_init = 1;
}

void
mutex_destroy(kmutex_t *m)
{
	if (m->mtx_held)
		panic("mutex_destroy: mutex held (taken at %s:%d)", m->mtx_file, m->mtx_line);
	m->mtx_init = 0;
}

void
mutex_enter_at(kmutex_t *m, const char *file, int line)
{
	/* With a single thread, entering a held mutex can never succeed, so it panics naming both the
	   new and the earlier call site. */
	if (m->mtx_held)
		panic("mutex_enter: locking against myself at %s:%d (held since %s:%d)",
		    file, line, m->mtx_file, m->mtx_line);
	m->mtx_held = 1;
	m->mtx_file = file;
	m->mtx_line = line;
	k_held_mutexes++;
}

void
mutex_exit(kmutex_t *m)
{
	/* Ownership is not tracked, only whether the mutex is held. */
	if (!m->mtx_held)
		panic("mutex_exit: mutex not held");
	m->mtx_held = 0;
	k_held_mutexes--;
}

int
mutex_tryenter(kmutex_t *m)
{
	if (m->mtx_held)
		return 0;
	mutex_enter_at(m, "mutex_tryenter", 0);
	return 1;
}

int
mutex_owned(const kmutex_t *m)
{
	return m->mtx_held;
}

void
rw_init(krwlock_t *rw)
{
	memset(rw, 0, sizeof(*rw));
	rw->rw_init = 1;
}

void
rw_destroy(krwlock_t *rw)
{
	if (rw->rw_readers || rw->rw_writer)
		panic("rw_destroy: lock held");
	rw->rw_init = 0;
}

void
rw_enter(krwlock_t *rw, krw_t op)
{
	if (!rw_tryenter(rw, op))
		panic("rw_enter: locking against myself");
}

int
rw_tryenter(krwlock_t *rw, krw_t op)
{
	/* A writer needs no holder at all; readers only need no writer and are counted, so nested read
	   holds are allowed. */
	if (op == RW_WRITER) {
		if (rw->rw_writer || rw->rw_readers)
			return 0;
		rw->rw_writer = 1;
	} else {
		if (rw->rw_writer)
			return 0;
		rw->rw_readers++;
	}
	return 1;
}

void
rw_exit(krwlock_t *rw)
{
	/* The role is inferred: a writer is released first, then one reader, and a lock with neither
	   panics. */
	if (rw->rw_writer)
		rw->rw_writer = 0;
	else if (rw->rw_readers > 0)
		rw->rw_readers--;
	else
		panic("rw_exit: lock not held");
}

int
rw_lock_held(krwlock_t *rw)
{
	return rw->rw_writer || rw->rw_readers;
}

int
rw_write_held(krwlock_t *rw)
{
	return rw->rw_writer;
}

/* With one thread nothing could wake a waiter, so cv_wait panics, cv_timedwait returns EWOULDBLOCK
   at once, and signalling does nothing. */
void cv_init(kcondvar_t *cv, const char *w) { (void)w; cv->cv_waiters = 0; }
void cv_destroy(kcondvar_t *cv) { (void)cv; }
void cv_wait(kcondvar_t *cv, kmutex_t *m)
{
	(void)cv; (void)m;
	panic("cv_wait: would sleep forever (one thread)");
}
int cv_timedwait(kcondvar_t *cv, kmutex_t *m, int t) { (void)cv; (void)m; (void)t; return EWOULDBLOCK; }
void cv_signal(kcondvar_t *cv) { (void)cv; }
void cv_broadcast(kcondvar_t *cv) { (void)cv; }
void kpause(const char *w, bool i, int t, kmutex_t *m) { (void)w; (void)i; (void)t; (void)m; }
void yield(void) { }

/* ---- clock ------------------------------------------------------------------ */

int hz = 100;
/* Both are refreshed only as a side effect of nanotime and its wrappers. */
volatile time_t time_second;
volatile time_t time_uptime;
/* A negative frozen_sec means read the clock through vkh_clock; vk_clock_set with a nonnegative
   second fixes the time instead. */
static int64_t frozen_sec = -1;
static long frozen_nsec;
static int64_t boot_sec = -1;

void
vk_clock_set(int64_t sec, long nsec)
{
	frozen_sec = sec;
	frozen_nsec = nsec;
}

void
nanotime(struct timespec *ts)
{
	int64_t s;
	long ns;
	if (frozen_sec >= 0) {
		s = frozen_sec;
		ns = frozen_nsec;
	} else
		vkh_clock(&s, &ns);
	/* The first reading ever taken becomes the boot time, so uptime counts from the first clock
	   call. */
	if (boot_sec < 0)
		boot_sec = s;
	ts->tv_sec = s;
	ts->tv_nsec = ns;
	time_second = s;
	time_uptime = s - boot_sec;
}

void getnanotime(struct timespec *ts) { nanotime(ts); }

void
microtime(struct timeval *tv)
{
	struct timespec ts;
	nanotime(&ts);
	tv->tv_sec = ts.tv_sec;
	/* Nanoseconds are truncated, e.g. 1999999 ns gives 1999 us. */
	tv->tv_usec = ts.tv_nsec / 1000;
}

void getmicrotime(struct timeval *tv) { microtime(tv); }

void
nanouptime(struct timespec *ts)
{
	/* Seconds become uptime, but the nanosecond part stays that of the wall-clock reading. */
	nanotime(ts);
	ts->tv_sec = time_uptime;
}

void getnanouptime(struct timespec *ts) { nanouptime(ts); }

/* ---- credentials and processes ------------------------------------------- */

struct kauth_cred {
	/* refs counts holders of a heap credential; groups holds the first ngroups entries, at most
	   NGROUPS. */
	int	refs;
	uid_t	uid, euid, svuid;
	gid_t	gid, egid;
	u_int	ngroups;
	gid_t	groups[NGROUPS];
};

/* The kernel credential is all zeros (uid and gid 0, no groups); its huge count and the early
   return in kauth_cred_free keep it from ever being released. */
static struct kauth_cred cred0 = { 1 << 30, 0, 0, 0, 0, 0, 0, { 0 } };
static struct kauth_cred *cur_cred = &cred0;
/* Incremented by kauth_cred_alloc and decremented when a credential's last reference goes. */
static long creds_live;
struct proc proc0;
struct lwp lwp0;
static kmutex_t proc_lock_store;
kmutex_t *proc_lock = &proc_lock_store;

void
k_cred_init(void)
{
	/* proc0 and lwp0 are the only process and thread; all resource limits start at infinity. */
	proc0.p_pid = 1;
	proc0.p_cred = cur_cred;
	for (int i = 0; i < RLIM_NLIMITS; i++)
		proc0.p_rlimit[i].rlim_cur = proc0.p_rlimit[i].rlim_max = RLIM_INFINITY;
	k_strlcpy(proc0.p_comm, "vkern", sizeof(proc0.p_comm));
	lwp0.l_proc = &proc0;
	lwp0.l_cred = cur_cred;
	lwp0.l_lid = 1;
	lwp0.l_dupfd = -1;
	mutex_init(proc_lock, MUTEX_DEFAULT, IPL_NONE);
}

kauth_cred_t
k_cred_kernel(void)
{
	return &cred0;
}

struct lwp *
k_curlwp(void)
{
	return &lwp0;
}

void
psignal(struct proc *p, int sig)
{
	/* Signal sig sets bit sig-1, e.g. 9 sets bit 8; numbers outside 1..64 are dropped. */
	if (sig > 0 && sig <= 64)
		p->p_sigpending |= (uint64_t)1 << (sig - 1);
}

static struct kauth_cred *
cred_of(kauth_cred_t c)
{
	/* NOCRED, FSCRED and NULL are all read as the kernel credential, so getters see root on them. */
	if (c == NOCRED || c == FSCRED || c == NULL)
		return &cred0;
	return c;
}

kauth_cred_t kauth_cred_get(void) { return lwp0.l_cred; }
uid_t kauth_cred_getuid(kauth_cred_t c) { return cred_of(c)->uid; }
uid_t kauth_cred_geteuid(kauth_cred_t c) { return cred_of(c)->euid; }
uid_t kauth_cred_getsvuid(kauth_cred_t c) { return cred_of(c)->svuid; }
gid_t kauth_cred_getgid(kauth_cred_t c) { return cred_of(c)->gid; }
gid_t kauth_cred_getegid(kauth_cred_t c) { return cred_of(c)->egid; }
u_int kauth_cred_ngroups(kauth_cred_t c) { return cred_of(c)->ngroups; }

gid_t
kauth_cred_group(kauth_cred_t c, u_int i)
{
	struct kauth_cred *k = cred_of(c);
	/* An index past ngroups yields (gid_t)-1 instead of reading stale entries. */
	return i < k->ngroups ? k->groups[i] : (gid_t)-1;
}

int
kauth_cred_groupmember(kauth_cred_t c, gid_t gid, int *member)
{
	struct kauth_cred *k = cred_of(c);
	*member = k->egid == gid;
	/* The effective gid counts as membership before the supplementary groups are searched. */
	for (u_int i = 0; i < k->ngroups && !*member; i++)
		if (k->groups[i] == gid)
			*member = 1;
	return 0;
}

int
kauth_cred_ismember_gid(kauth_cred_t c, gid_t gid, int *member)
{
	return kauth_cred_groupmember(c, gid, member);
}

kauth_cred_t
kauth_cred_alloc(void)
{
	struct kauth_cred *k = k_zalloc(sizeof(*k));
	k->refs = 1;
	creds_live++;
	return k;
}

kauth_cred_t
kauth_cred_dup(kauth_cred_t c)
{
	/* Copies every field from the source, then puts back the new credential's own count of 1. */
	struct kauth_cred *k = kauth_cred_alloc();
	int refs = k->refs;
	*k = *cred_of(c);
	k->refs = refs;
	return k;
}

void
kauth_cred_hold(kauth_cred_t c)
{
	/* The special credentials carry no count, so holding them does nothing. */
	if (c != NOCRED && c != FSCRED && c != NULL)
		c->refs++;
}

void
kauth_cred_free(kauth_cred_t c)
{
	/* The kernel credential and the special values are never freed; a count already at zero or
	   below panics. */
	if (c == NOCRED || c == FSCRED || c == NULL || c == &cred0)
		return;
	if (c->refs <= 0)
		panic("kauth_cred_free: credential already freed");
	if (--c->refs == 0) {
		creds_live--;
		k_release(c);
	}
}

void kauth_cred_seteuid(kauth_cred_t c, uid_t u) { c->euid = u; }
void kauth_cred_setegid(kauth_cred_t c, gid_t g) { c->egid = g; }
void kauth_cred_setuid(kauth_cred_t c, uid_t u) { c->uid = u; }
void kauth_cred_setgid(kauth_cred_t c, gid_t g) { c->gid = g; }

int
kauth_cred_setgroups(kauth_cred_t c, const gid_t *g, size_t n, uid_t gmuid, int seg)
{
	(void)gmuid; (void)seg;
	/* Too many groups is EINVAL and leaves the old list unchanged. */
	if (n > NGROUPS)
		return EINVAL;
	c->ngroups = (u_int)n;
	for (size_t i = 0; i < n; i++)
		c->groups[i] = g[i];
	return 0;
}

int
kauth_cred_getgroups(kauth_cred_t c, gid_t *g, size_t n, int seg)
{
	(void)seg;
	struct kauth_cred *k = cred_of(c);
	/* Copies at most n entries and does not report how many were copied. */
	for (size_t i = 0; i < n && i < k->ngroups; i++)
		g[i] = k->groups[i];
	return 0;
}

int
kauth_authorize_generic(kauth_cred_t c, int action, void *arg)
{
	(void)arg;
	/* Only the superuser question is answered, by effective uid 0; every other action is EPERM. */
	if (action != KAUTH_GENERIC_ISSUSER)
		return EPERM;
	return cred_of(c)->euid == 0 ? 0 : EPERM;
}

void
vk_cred_set(uint32_t uid, uint32_t gid, const uint32_t *groups, int ngroups)
{
	/* One static credential is reused, so each call overwrites the previous user identity. */
	static struct kauth_cred user;
	vk_init();
	memset(&user, 0, sizeof(user));
	user.refs = 1 << 30;
	user.uid = user.euid = user.svuid = uid;
	user.gid = user.egid = gid;
	if (ngroups > NGROUPS)
		ngroups = NGROUPS;
	for (int i = 0; i < ngroups; i++)
		user.groups[i] = groups[i];
	user.ngroups = ngroups > 0 ? (u_int)ngroups : 0;
	/* Root with no groups maps back to the kernel credential; anything else uses the static user
	   credential for both lwp0 and proc0. */
	cur_cred = (uid == 0 && gid == 0 && ngroups <= 0) ? &cred0 : &user;
	lwp0.l_cred = proc0.p_cred = cur_cred;
}

void
vk_fsize_limit(uint64_t bytes)
{
	vk_init();
	/* 0 means no file-size limit. */
	proc0.p_rlimit[RLIMIT_FSIZE].rlim_cur = bytes ? bytes : RLIM_INFINITY;
}

uint64_t
vk_signals_take(void)
{
	/* Pending signals are returned and cleared, so each one is seen once. */
	uint64_t s = proc0.p_sigpending;
	proc0.p_sigpending = 0;
	return s;
}

/* ---- user memory ------------------------------------------------------------ */

#define USER_BASE	0x00400000u
/* One buffer holds all user memory; user addresses are offsets from USER_BASE, and user_len bytes
   are in use out of user_cap. */
static uint8_t *user_mem;
static size_t user_len, user_cap;

bool
k_user_range(const void *uaddr, size_t len, uint8_t **host)
{
	uintptr_t a = (uintptr_t)uaddr;
	/* Only 32-bit addresses from USER_BASE up count; comparing len against user_len - off avoids
	   overflow, e.g. with 64 bytes in use, base+60 with len 8 fails since 8 > 4. */
	if (a < USER_BASE || a > 0xffffffffu)
		return false;
	uint64_t off = a - USER_BASE;
	if (off > user_len || len > user_len - off)
		return false;
	*host = user_mem + off;
	return true;
}

int
vk_user_put(const void *data, size_t len, uint32_t *uaddr)
{
	vk_init();
	/* Lengths are rounded up to 8 bytes, e.g. 5 becomes 8 with 3 zero bytes; requests that would
	   exceed 2^30 bytes in total get ENOMEM. */
	size_t need = user_len + ((len + 7) & ~(size_t)7);
	if (need > 0x40000000u)
		return ENOMEM;
	if (need > user_cap) {
		/* Capacity starts at 65536 and doubles until it covers the need. */
		size_t cap = user_cap ? user_cap : 65536;
		while (cap < need)
			cap *= 2;
		user_mem = vkh_realloc(user_mem, cap);
		user_cap = cap;
	}
	memcpy(user_mem + user_len, data, len);
	memset(user_mem + user_len + len, 0, need - user_len - len);
	*uaddr = USER_BASE + (uint32_t)user_len;
	user_len = need;
	return 0;
}

int
vk_user_get(uint32_t uaddr, void *data, size_t len)
{
	uint8_t *h;
	if (!k_user_range((const void *)(uintptr_t)uaddr, len, &h))
		return EFAULT;
	memcpy(data, h, len);
	return 0;
}

void
vk_user_reset(void)
{
	/* The buffer is kept but its length drops to zero, so earlier addresses fail k_user_range and
	   new ones start again at USER_BASE. */
	user_len = 0;
}

int
copyin(const void *uaddr, void *kaddr, size_t len)
{
	uint8_t *h;
	/* A zero length succeeds even for an address outside user memory. */
	if (len == 0)
		return 0;
	if (!k_user_range(uaddr, len, &h))
		return EFAULT;
	memcpy(kaddr, h, len);
	return 0;
}

int
copyout(const void *kaddr, void *uaddr, size_t len)
{
	uint8_t *h;
	if (len == 0)
		return 0;
	if (!k_user_range(uaddr, len, &h))
		return EFAULT;
	memcpy(h, kaddr, len);
	return 0;
}

int
copyinstr(const void *uaddr, void *kaddr, size_t len, size_t *done)
{
	uint8_t *h;
	char *k = kaddr;
	/* Each byte is range-checked alone, so a string may end right at the end of user memory; done
	   counts the NUL, e.g. "ab" gives 3. */
	for (size_t i = 0; i < len; i++) {
		if (!k_user_range((const char *)uaddr + i, 1, &h))
			return EFAULT;
		k[i] = (char)*h;
		if (*h == '\0') {
			if (done)
				*done = i + 1;
			return 0;
		}
	}
	if (done)
		*done = len;
	/* No NUL within len bytes: all len bytes are copied, unterminated, and ENAMETOOLONG is
	   returned. */
	return ENAMETOOLONG;
}

int
copyoutstr(const void *kaddr, void *uaddr, size_t len, size_t *done)
{
	const char *k = kaddr;
	size_t n = strnlen(k, len);
	/* "abc" with len 4 copies 4 bytes with its NUL and returns 0; "abcd" with len 4 copies 4 bytes
	   without a NUL and returns ENAMETOOLONG. */
	size_t c = n < len ? n + 1 : len;
	int error = copyout(kaddr, uaddr, c);
	if (error)
		return error;
	if (done)
		*done = c;
	return n < len ? 0 : ENAMETOOLONG;
}

int
copystr(const void *from, void *to, size_t len, size_t *done)
{
	const char *f = from;
	char *t = to;
	for (size_t i = 0; i < len; i++) {
		/* Kernel-to-kernel copy with the same result rules as copyinstr but no range checks. */
		t[i] = f[i];
		if (f[i] == '\0') {
			if (done)
				*done = i + 1;
			return 0;
		}
	}
	if (done)
		*done = len;
	return ENAMETOOLONG;
}

int
kcopy(const void *src, void *dst, size_t len)
{
	memcpy(dst, src, len);
	return 0;
}

/* The user flag tells the two address spaces apart; vmspace_kernel hands out the kernel one. */
static struct vmspace { int user; } kernel_space = { 0 }, user_space = { 1 };

struct vmspace *
vmspace_kernel(void)
{
	return &kernel_space;
}

int
uiomove(void *buf, size_t n, struct uio *uio)
{
	char *cp = buf;
	/* k_window_error is consulted on the kernel buffer before anything moves; a NULL vmspace is
	   taken as user space. */
	int error = k_window_error(buf);
	if (error)
		return error;
	if (uio->uio_vmspace == NULL)
		uio->uio_vmspace = &user_space;
	while (n > 0 && uio->uio_resid > 0) {
		struct iovec *iov = uio->uio_iov;
		if (uio->uio_iovcnt <= 0)
			panic("uiomove: request longer than its vectors");
		size_t cnt = iov->iov_len;
		/* Empty vectors are stepped over without counting against n. */
		if (cnt == 0) {
			uio->uio_iov++;
			uio->uio_iovcnt--;
			continue;
		}
		if (cnt > n)
			cnt = n;
		if (VMSPACE_IS_KERNEL_P(uio->uio_vmspace)) {
			/* UIO_READ moves data out of buf into the vectors, otherwise from the vectors into
			   buf. */
			if (uio->uio_rw == UIO_READ)
				memcpy(iov->iov_base, cp, cnt);
			else
				memcpy(cp, iov->iov_base, cnt);
		} else {
			if (uio->uio_rw == UIO_READ)
				error = copyout(cp, iov->iov_base, cnt);
			else
				error = copyin(iov->iov_base, cp, cnt);
			/* On a failed copy nothing of that vector is counted, but earlier vectors stay
			   advanced. */
			if (error)
				break;
		}
		iov->iov_base = (char *)iov->iov_base + cnt;
		iov->iov_len -= cnt;
		uio->uio_resid -= cnt;
		uio->uio_offset += (off_t)cnt;
		cp += cnt;
		n -= cnt;
	}
	return error;
}

int
uiomove_frombuf(void *buf, size_t buflen, struct uio *uio)
{
	if (uio->uio_offset < 0)
		return EINVAL;
	/* An offset at or past the end moves nothing and succeeds, e.g. buflen 10 and offset 4 moves
	   at most 6 bytes from buf+4. */
	if ((uint64_t)uio->uio_offset >= buflen)
		return 0;
	size_t off = (size_t)uio->uio_offset;
	return uiomove((char *)buf + off, buflen - off, uio);
}

/* ---- sysctl ------------------------------------------------------------------- */

static struct sysctlnode sysctl_root = { 0, CTLTYPE_NODE, CTLFLAG_PERMANENT, "", NULL,
	NULL, NULL, NULL, 1, 0, NULL, 0 };

/* Records every node a caller created or reused, with the module current when the log was made, so
   teardown can drop those references. */
struct sysctllog {
	struct kmodule	*owner;
	int		 n, cap;
	struct sysctlnode **nodes;
	struct sysctllog *next;
};
static struct sysctllog *logs;

static struct sysctlnode *
sysctl_child(struct sysctlnode *parent, int num, const char *name)
{
	/* A nonnegative num matches by number; a non-NULL name matches by name; either match returns
	   the first such child. */
	for (struct sysctlnode *c = parent->sysctl_child; c; c = c->sysctl_sibling)
		if ((num >= 0 && c->sysctl_num == num) ||
		    (name != NULL && strcmp(c->sysctl_name, name) == 0))
			return c;
	return NULL;
}

int
sysctl_createv(struct sysctllog **logp, int cflags, const struct sysctlnode **rnode,
    const struct sysctlnode **cnode, int flags, int type, const char *namep,
    const char *desc, sysctlfn func, u_quad_t qv, void *newp, size_t newlen, ...)
{
	(void)cflags; (void)func;
	/* Path numbers come from the varargs up to CTL_EOL, at most CTL_MAXNAME_K of them; all but the
	   last name existing node-type children to walk through. */
	int path[CTL_MAXNAME_K];
	int n = 0;
	va_list ap;
	va_start(ap, newlen);
	for (;;) {
		int v = va_arg(ap, int);
		if (v == CTL_EOL)
			break;
		if (n == CTL_MAXNAME_K) {
			va_end(ap);
			return EINVAL;
		}
		path[n++] = v;
	}
	va_end(ap);
	if (n == 0 || namep == NULL || strlen(namep) >= SYSCTL_NAMELEN)
		return EINVAL;
	/* Without a root node, the path starts at the top of the tree. */
	struct sysctlnode *parent = rnode && *rnode ? __UNCONST(*rnode) : &sysctl_root;
	for (int i = 0; i < n - 1; i++) {
		parent = sysctl_child(parent, path[i], NULL);
		if (parent == NULL || parent->sysctl_type != CTLTYPE_NODE)
			return ENOENT;
	}
	int num = path[n - 1];
	struct sysctlnode *node = sysctl_child(parent, -1, namep);
	if (node == NULL && num >= 0)
		node = sysctl_child(parent, num, NULL);
	/* An existing node is reused only if both are node types with the same name and number; its
	   reference count then rises, anything else is EEXIST. */
	if (node != NULL) {
		if (type != CTLTYPE_NODE || node->sysctl_type != CTLTYPE_NODE ||
		    strcmp(node->sysctl_name, namep) != 0 ||
		    (num >= 0 && node->sysctl_num != num))
			return EEXIST;
		node->sysctl_refs++;
	} else {
		/* CTL_CREATE takes the first free number from 1000, e.g. with 1000 and 1001 taken it picks
		   1002; any other negative number is EINVAL. */
		if (num == CTL_CREATE) {
			num = 1000;
			while (sysctl_child(parent, num, NULL))
				num++;
		} else if (num < 0)
			return EINVAL;
		node = k_zalloc(sizeof(*node));
		node->sysctl_num = num;
		node->sysctl_type = type;
		node->sysctl_flags = flags;
		k_strlcpy(node->sysctl_name, namep, sizeof(node->sysctl_name));
		node->sysctl_desc = desc;
		node->sysctl_parent = parent;
		node->sysctl_refs = 1;
		/* qv and newp are stored as given; func is never stored. */
		node->sysctl_qdata = (int64_t)qv;
		node->sysctl_data = newp;
		node->sysctl_size = newlen;
		node->sysctl_sibling = parent->sysctl_child;
		parent->sysctl_child = node;
	}
	if (logp != NULL) {
		struct sysctllog *log = *logp;
		/* The log is made on first use and stored back through logp; its array starts at 8 and
		   doubles. */
		if (log == NULL) {
			log = k_zalloc(sizeof(*log));
			log->owner = k_current_module;
			log->next = logs;
			logs = log;
			*logp = log;
		}
		if (log->n == log->cap) {
			log->cap = log->cap ? log->cap * 2 : 8;
			log->nodes = vkh_realloc(log->nodes, (size_t)log->cap * sizeof(*log->nodes));
		}
		log->nodes[log->n++] = node;
	}
	if (cnode)
		*cnode = node;
	return 0;
}

static void
sysctl_unref(struct sysctlnode *node)
{
	/* A node still with children is kept at count 1 instead of being unlinked. */
	if (--node->sysctl_refs > 0)
		return;
	if (node->sysctl_child != NULL) {
		node->sysctl_refs = 1;	/* still a parent: keep it */
		return;
	}
	struct sysctlnode **pp = &node->sysctl_parent->sysctl_child;
	while (*pp != node)
		pp = &(*pp)->sysctl_sibling;
	*pp = node->sysctl_sibling;
	k_release(node);
}

void
sysctl_teardown(struct sysctllog **logp)
{
	struct sysctllog *log = *logp;
	if (log == NULL)
		return;
	/* Released newest first, so children made after their parents go before them and parents can
	   then be freed. */
	for (int i = log->n - 1; i >= 0; i--)
		sysctl_unref(log->nodes[i]);
	for (struct sysctllog **pp = &logs; *pp; pp = &(*pp)->next)
		if (*pp == log) {
			*pp = log->next;
			break;
		}
	vkh_release(log->nodes);
	k_release(log);
	*logp = NULL;
}

int
k_sysctl_check_owner(struct kmodule *m)
{
	int bad = 0;
	struct sysctllog *l;
	/* Each round takes the first log of m; sysctl_teardown unlinks it, so the loop ends when none
	   is left. */
	for (;;) {
		for (l = logs; l; l = l->next)
			if (l->owner == m)
				break;
		if (l == NULL)
			break;
		k_violation("sysctl nodes of the module not torn down (%d)", l->n);
		sysctl_teardown(&l);
		bad++;
	}
	return bad;
}

int
k_sysctl_find(const char *dotted)
{
	/* Each dot-separated part must be non-empty and shorter than SYSCTL_NAMELEN; an empty string
	   stays at the root and gives 0. */
	struct sysctlnode *node = &sysctl_root;
	char name[SYSCTL_NAMELEN];
	const char *p = dotted;
	while (*p) {
		size_t n = 0;
		while (p[n] && p[n] != '.')
			n++;
		if (n == 0 || n >= sizeof(name))
			return 0;
		memcpy(name, p, n);
		name[n] = '\0';
		node = sysctl_child(node, -1, name);
		if (node == NULL)
			return 0;
		p += n;
		if (*p == '.')
			p++;
	}
	return node != &sysctl_root;
}

/* ---- devices of the machine ------------------------------------------------ */

struct device {
	enum devclass	 dv_class;
	char		 dv_xname[16];
};
device_t root_device;

enum devclass
device_class(device_t d)
{
	/* A NULL device has class DV_DULL and name "none". */
	return d ? d->dv_class : DV_DULL;
}

const char *
device_xname(device_t d)
{
	return d ? d->dv_xname : "none";
}

/* Makes the named block device the machine's root disk (NULL: none). */
void
k_set_root_device(const char *name)
{
	/* One static device is reused; the name is cut to 15 characters plus terminator. */
	static struct device root_disk;
	if (name == NULL) {
		root_device = NULL;
		return;
	}
	root_disk.dv_class = DV_DISK;
	k_strlcpy(root_disk.dv_xname, name, sizeof(root_disk.dv_xname));
	root_device = &root_disk;
}
