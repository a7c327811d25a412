/*
 * User memory: a 32-bit address space that tests fill (k_user_put), and
 * copyin/copyout/copyinstr over it; an address outside it gives EFAULT.
 */
#include "kern.h"

#define USER_BASE	0x00400000u
#define USER_MAX	((size_t)0x40000000u)	/* bytes the space holds */
static uint8_t *user_mem;
static size_t user_len, user_cap;

bool
k_user_range(const void *uaddr, size_t len, uint8_t **host)
{
	uintptr_t a = (uintptr_t)uaddr;
	/* Only 32-bit addresses at or above USER_BASE can fall in the space. */
	if (a < USER_BASE || a > 0xffffffffu)
		return false;
	uint64_t off = a - USER_BASE;
	/* Written as len > user_len - off so the sum cannot wrap: with user_len 16 and off 8, len 8
	   fits and len 9 gives false. */
	if (off > user_len || len > user_len - off)
		return false;
	*host = user_mem + off;
	return true;
}

int
k_user_put(const void *data, size_t len, uint32_t *uaddr)
{
	/* the space holds at most 1 GiB: checked before any sum can wrap */
	if (len > USER_MAX - user_len || (len + 7) / 8 > (USER_MAX - user_len) / 8)
		return ENOMEM;
	if (len > 0 && data == NULL)
		return EFAULT;
	/* Blocks are rounded up to 8 bytes, so every address handed out stays 8-aligned: len 5 takes 8
	   bytes, and the last 3 are zeroed below. */
	size_t need = user_len + ((len + 7) & ~(size_t)7);
	if (need > user_cap) {
		/* Capacity starts at 64 KiB and doubles until it covers need: a first need of 100000 gives
		   131072. */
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
k_user_get(uint32_t uaddr, void *data, size_t len)
{
	uint8_t *h;
	if (!k_user_range((const void *)(uintptr_t)uaddr, len, &h))
		return EFAULT;
	memcpy(data, h, len);
	return 0;
}

void
k_user_reset(void)
{
	/* Only the length is cleared. The buffer and its capacity are kept for reuse, and every
	   earlier address now fails k_user_range. */
	user_len = 0;
}

int
copyin(const void *uaddr, void *kaddr, size_t len)
{
	uint8_t *h;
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
	/* Each byte is range-checked on its own, so a string that runs past the filled space gives
	   EFAULT at that byte. */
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
	/* No terminator was found within len bytes: all len bytes were copied, done is len, and kaddr
	   holds no NUL. */
	if (done)
		*done = len;
	return ENAMETOOLONG;
}

int
copystr(const void *from, void *to, size_t len, size_t *done)
{
	const char *f = from;
	char *t = to;
	for (size_t i = 0; i < len; i++) {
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
