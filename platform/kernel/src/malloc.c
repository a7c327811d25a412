/*
 * Memory: malloc types with live counts (every live block stays linked,
 * so what a module leaks is found).
 */
#include "kern.h"

MALLOC_DEFINE(M_TEMP, "temp", "misc. temporary data buffers");
MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");
MALLOC_DEFINE(M_MOUNT, "mount", "vfs mount struct");
MALLOC_DEFINE(M_VNODE, "vnodes", "dynamically allocated vnodes");
MALLOC_DEFINE(M_IOCTLOPS, "ioctlops", "ioctl data buffer");
MALLOC_DEFINE(M_UFSMNT, "fs mount", "per-mount records of file systems");
MALLOC_DEFINE(M_HASH, "hashtbl", "hash tables");	/* hash.c */

struct type_owner {
	struct malloc_type *type;
	struct kmodule	*owner;
	struct type_owner *next;
};
static struct malloc_type *types;
static struct type_owner *owners;

/* Live blocks stay linked, so what a module leaks is still found (and
 * reported by the balance checks) rather than lost. */
struct mhdr {
	_Alignas(max_align_t) uint32_t magic;
	uint32_t	pad;
	struct malloc_type *type;
	unsigned long	size;
	struct mhdr	*next, *prev;
	unsigned long	pad2;
};
_Static_assert(sizeof(struct mhdr) % _Alignof(max_align_t) == 0,
    "allocation header alignment");
static struct mhdr live_blocks = { 0, 0, NULL, 0, &live_blocks, &live_blocks, 0 };

static void
live_link(struct mhdr *h)
{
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
	struct malloc_type *own[] = { M_TEMP, M_DEVBUF, M_MOUNT, M_VNODE, M_IOCTLOPS,
		M_HASH };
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
	t->ks_attached = 0;
}

/*
 * Small blocks are freed and made again all the time (a layer's nodes, for
 * one), so a few freed ones of the same size are kept for the next
 * allocations instead of going back to the host's allocator: a few bins,
 * each of one size while it holds blocks.  Sanitizer builds give every
 * block back, so that a use after the free is still caught.
 */
#if defined(__SANITIZE_ADDRESS__)
#define SPARE_BINS	0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPARE_BINS	0
#endif
#endif
#ifndef SPARE_BINS
#define SPARE_BINS	4
#endif
#define SPARE_DEPTH	8
#define SPARE_MAX	256		/* largest block kept */

#if SPARE_BINS > 0
static struct spare_bin {
	unsigned long	 size;
	int		 n;
	struct mhdr	*blocks[SPARE_DEPTH];
} spares[SPARE_BINS];
#endif

static struct mhdr *
block_get(unsigned long size, int flags)
{
#if SPARE_BINS > 0
	for (int i = 0; i < SPARE_BINS; i++) {
		struct spare_bin *b = &spares[i];
		if (b->n > 0 && b->size == size) {
			struct mhdr *h = b->blocks[--b->n];
			if (flags & M_ZERO)
				memset(h + 1, 0, size);
			return h;
		}
	}
#else
	(void)flags;
#endif
	return vkh_alloc(sizeof(struct mhdr) + size);
}

static void
block_put(struct mhdr *h)
{
#if SPARE_BINS > 0
	if (h->size <= SPARE_MAX) {
		struct spare_bin *empty = NULL;
		for (int i = 0; i < SPARE_BINS; i++) {
			struct spare_bin *b = &spares[i];
			if (b->n == 0) {
				if (empty == NULL)
					empty = b;
			} else if (b->size == h->size) {
				if (b->n < SPARE_DEPTH)
					b->blocks[b->n++] = h;
				else
					vkh_release(h);
				return;
			}
		}
		if (empty != NULL) {
			empty->size = h->size;
			empty->blocks[empty->n++] = h;
			return;
		}
	}
#endif
	vkh_release(h);
}

void *
kern_malloc(unsigned long size, struct malloc_type *t, int flags)
{
	if (!t->ks_attached)
		type_attach(t);
	struct mhdr *h = block_get(size, flags);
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
	struct mhdr *h = (struct mhdr *)p - 1;
	if (h->magic != KMAGIC_TYPE)
		panic("free: %p was not allocated by malloc (type %s)", p, t->ks_shortdesc);
	if (h->type != t)
		panic("free: %p allocated as \"%s\" freed as \"%s\"", p,
		    h->type->ks_shortdesc, t->ks_shortdesc);
	t->ks_inuse--;
	t->ks_memuse -= (long)h->size;
	live_unlink(h);
	h->magic = 0xdeadbeefu;
	block_put(h);
}

void *
kern_realloc(void *p, unsigned long size, struct malloc_type *t, int flags)
{
	void *q = kern_malloc(size, t, flags);
	if (p != NULL) {
		struct mhdr *h = (struct mhdr *)p - 1;
		memcpy(q, p, h->size < size ? h->size : size);
		kern_free(p, t);
	}
	return q;
}

/* Every attached type (of one module, or all) must have no live allocation. */
int
k_malloc_check_all(bool with_hash, struct kmodule *only)
{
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
		o->type->ks_inuse = 0;
		malloc_type_detach(o->type);
		bad++;
	}
	return bad;
}
