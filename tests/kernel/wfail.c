/*
 * Loaded before a program under test (LD_PRELOAD): its writes at an offset
 * fail with EIO, the WFAIL_AT-th of them (counted from 1), or with
 * WFAIL_FROM set every one from that on, as a disk that dies does.
 * WFAIL_COUNT names a file that gets the number of such writes made.
 */
/* both names of pwrite are defined here, so neither may stand for the other */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static long writes;

static void
count_out(void)
{
	const char *name = getenv("WFAIL_COUNT");
	if (name == NULL)
		return;
	int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	char b[32];
	int n = snprintf(b, sizeof(b), "%ld\n", writes);
	if (write(fd, b, (size_t)n) != n)
		(void)0;
	close(fd);
}

static int
fails(void)
{
	static int once;
	if (!once) {
		once = 1;
		atexit(count_out);
	}
	writes++;
	const char *at = getenv("WFAIL_AT");
	if (at == NULL)
		return 0;
	long k = atol(at);
	return writes == k || (getenv("WFAIL_FROM") != NULL && k > 0 && writes >= k);
}

ssize_t
pwrite64(int fd, const void *buf, size_t n, off64_t off)
{
	static ssize_t (*real)(int, const void *, size_t, off64_t);
	if (real == NULL)
		real = (ssize_t (*)(int, const void *, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
	if (fails()) {
		errno = EIO;
		return -1;
	}
	return real(fd, buf, n, off);
}

ssize_t
pwrite(int fd, const void *buf, size_t n, off_t off)
{
	return pwrite64(fd, buf, n, (off64_t)off);
}
