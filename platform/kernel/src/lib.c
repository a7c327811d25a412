/*
 * The small library of kernel code: bounded string copies, integer
 * logarithm, a pseudo-random source, string hashes, and the stand-in's own
 * unaccounted allocations.
 */
#include "kern.h"

size_t
k_strlcpy(char *dst, const char *src, size_t size)
{
	size_t n = strlen(src);
	if (size > 0) {
		size_t c = n < size - 1 ? n : size - 1;
		memcpy(dst, src, c);
		dst[c] = '\0';
	}
	return n;
}


int
ilog2(uint32_t v)
{
	int n = -1;
	while (v) {
		v >>= 1;
		n++;
	}
	return n;
}

uint32_t
hash32_buf(const void *buf, size_t len, uint32_t h)
{
	const uint8_t *p = buf;
	while (len--)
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
