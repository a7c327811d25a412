/*
 * Hash tables: power-of-two arrays of list heads, accounted to a malloc
 * type of their own.
 */
#include "kern.h"

void *
hashinit(u_int elements, enum hashtype htype, bool waitok, u_long *hashmask)
{
	(void)waitok;
	u_long n;
	if (elements == 0)
		elements = 1;
	/* Rounds the count up to a power of two so the mask selects a bucket: 5 elements give n = 8
	   and mask 7. A count of 0 is taken as 1, giving one bucket and mask 0. */
	for (n = 1; n < elements; n <<= 1)
		continue;
	size_t esize;
	switch (htype) {
	case HASH_LIST: esize = sizeof(LIST_HEAD(, vnode)); break;
	case HASH_SLIST: esize = sizeof(SLIST_HEAD(, vnode)); break;
	case HASH_TAILQ: esize = sizeof(TAILQ_HEAD(, vnode)); break;
	default: panic("hashinit: bad type %d", (int)htype);
	}
	char *tbl = kern_malloc(n * esize, M_HASH, M_ZERO);
	/* M_ZERO already leaves list and slist heads empty, but an empty tail queue's last pointer
	   must point back at its own head, so each bucket is initialised. */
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
	kern_free(tbl, M_HASH);
}
