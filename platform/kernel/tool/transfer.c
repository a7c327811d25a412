/*
 * vkfs: the commands that move file data between the host and the volume
 * (cat, get, put, pwrite), directly or through a descriptor the file
 * system hands over.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vkern.h>

#include "vkfs.h"

/*
 * File data passes between the host and the volume through one buffer,
 * kept for the whole run.  Writes go by one page-cache window (64 KiB):
 * small enough that it and the cache's chunks stay in the processor's
 * cache while the bytes are copied.  Reads take several windows at a
 * time: whole windows come from the device straight into the buffer, so
 * fewer, larger transfers are cheaper.
 */
#define IOBUF_SIZE	(64 * 1024)
#define READBUF_SIZE	(256 * 1024)
static char *iobuf;
static size_t iobuf_size;

static char *
io_buffer(size_t size)
{
	if (size > iobuf_size) {
		free(iobuf);
		iobuf = malloc(size);
		iobuf_size = iobuf != NULL ? size : 0;
	}
	return iobuf;
}

int handover;

/* Opens file through the hand-over; *hfd is the host's descriptor. */
int
open_handed(const char *cmd, const char *file, int flags, int *hfd)
{
	int e = vk_open_fd(volpath(file), flags, hfd);
	if (e)
		complain(cmd, file, e);
	return e;
}

/* Writes all n bytes to a host descriptor, at off unless off < 0. */
static int
write_all(int fd, const char *buf, size_t n, long long off)
{
	while (n > 0) {
		ssize_t w = off < 0 ? write(fd, buf, n) : pwrite(fd, buf, n, (off_t)off);
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0)
			return errno;
		if (w == 0)
			return EIO;
		buf += w;
		n -= (size_t)w;
		if (off >= 0)
			off += w;
	}
	return 0;
}

/* Closes a handed-over descriptor; e, else the close's error. */
int
close_handed(int hfd, int e)
{
	if (close(hfd) != 0 && e == 0)
		e = errno;
	return e;
}

/*
 * Copies host descriptor in to out until in ends, through buf of bs bytes.
 * *read_failed, when given, is set when the error is in reading in.
 */
static int
copy_fd(int in, int out, char *buf, size_t bs, int *read_failed)
{
	for (;;) {
		ssize_t n = read(in, buf, bs);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			int e = errno;
			if (read_failed != NULL)
				*read_failed = 1;
			return e;
		}
		if (n == 0)
			return 0;
		int e = write_all(out, buf, (size_t)n, -1);
		if (e)
			return e;
	}
}

static int
copy_out(const char *src, int outfd, const char *cmd)
{
	char *buf = io_buffer(READBUF_SIZE);
	if (buf == NULL) {
		complain(cmd, src, ENOMEM);
		return ENOMEM;
	}
	int fd, e;
	if (handover) {
		/* the file system hands over a descriptor of its own */
		int hfd;
		if ((e = open_handed(cmd, src, VK_O_RDONLY, &hfd)) != 0)
			return e;
		e = close_handed(hfd, copy_fd(hfd, outfd, buf, READBUF_SIZE, NULL));
		if (e)
			complain(cmd, src, e);
		return e;
	}
	e = vk_open(volpath(src), VK_O_RDONLY, 0, &fd);
	if (e) {
		complain(cmd, src, e);
		return e;
	}
	for (;;) {
		size_t n;
		e = vk_read(fd, buf, READBUF_SIZE, &n);
		if (e || n == 0)
			break;
		if ((e = write_all(outfd, buf, n, -1)) != 0)
			break;
	}
	int e2 = vk_close(fd);
	if (!e)
		e = e2;
	if (e)
		complain(cmd, src, e);
	return e;
}

int
cmd_cat(int argc, char **argv)
{
	if (argc != 2)
		return EINVAL;
	fflush(stdout);
	return copy_out(argv[1], 1, "cat");
}

int
cmd_get(int argc, char **argv)
{
	if (argc != 3)
		return EINVAL;
	int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (out < 0) {
		complain("get", argv[2], errno);
		return errno;
	}
	int e = copy_out(argv[1], out, "get");
	close(out);
	return e;
}

/*
 * put through the hand-over: the server may open the object without
 * truncating it, so a file of its own is cut to nothing here first.
 */
static int
put_handed(int in, const char *host, const char *file, char *buf, size_t bs)
{
	int hfd, e = open_handed("put", file, VK_O_WRONLY | VK_O_CREAT | VK_O_TRUNC, &hfd);
	if (e) {
		close(in);
		return e;
	}
	struct stat st;
	int read_failed = 0;
	if (fstat(hfd, &st) != 0)
		e = errno;
	else if (S_ISREG(st.st_mode) && ftruncate(hfd, 0) != 0)
		e = errno;
	else
		e = copy_fd(in, hfd, buf, bs, &read_failed);
	close(in);
	e = close_handed(hfd, e);
	if (e)
		complain("put", read_failed ? host : file, e);
	return e;
}

int
cmd_put(int argc, char **argv)
{
	size_t bs = IOBUF_SIZE;
	int i = 1;
	if (i + 1 < argc && strcmp(argv[i], "-b") == 0) {
		unsigned long long v;
		if (!parse_unsigned(argv[i + 1], 0, 1u << 30, &v) || v == 0)
			return bad_argument("put", "size", argv[i + 1]);
		bs = (size_t)v;
		i += 2;
	}
	if (argc - i != 2)
		return EINVAL;
	char *buf = io_buffer(bs);
	if (buf == NULL) {
		complain("put", argv[i], ENOMEM);
		return ENOMEM;
	}
	int e, in = open(argv[i], O_RDONLY);
	struct stat hst;
	if (in < 0)
		e = errno;
	else if (fstat(in, &hst) != 0)
		e = errno;
	else
		e = S_ISDIR(hst.st_mode) ? EISDIR : 0;
	if (e) {
		/* the host file is at fault: the volume is not touched */
		if (in >= 0)
			close(in);
		complain("put", argv[i], e);
		return e;
	}
	if (handover)
		return put_handed(in, argv[i], argv[i + 1], buf, bs);
	int fd;
	e = vk_open(volpath(argv[i + 1]), VK_O_WRONLY | VK_O_CREAT | VK_O_TRUNC, 0644, &fd);
	if (e) {
		close(in);
		complain("put", argv[i + 1], e);
		return e;
	}
	const char *failed = argv[i + 1];
	for (;;) {
		ssize_t n = read(in, buf, bs);
		if (n < 0) {
			e = errno;
			failed = argv[i];	/* reading the host file */
			break;
		}
		if (n == 0)
			break;
		size_t done;
		e = vk_write(fd, buf, (size_t)n, &done);
		if (!e && done != (size_t)n)
			e = ENOSPC;
		if (e)
			break;
	}
	close(in);
	int e2 = vk_close(fd);
	if (!e)
		e = e2;
	if (e)
		complain("put", failed, e);
	return e;
}

int
cmd_pwrite(int argc, char **argv)
{
	unsigned long long off;
	if (argc != 4)
		return EINVAL;
	if (!parse_unsigned(argv[2], 0, INT64_MAX, &off))
		return bad_argument("pwrite", "offset", argv[2]);
	if (handover) {
		int hfd, e = open_handed("pwrite", argv[1], VK_O_WRONLY | VK_O_CREAT, &hfd);
		if (e)
			return e;
		e = close_handed(hfd, write_all(hfd, argv[3], strlen(argv[3]), (long long)off));
		return simple("pwrite", argv[1], e);
	}
	int fd, e = vk_open(volpath(argv[1]), VK_O_WRONLY | VK_O_CREAT, 0644, &fd);
	if (e) {
		complain("pwrite", argv[1], e);
		return e;
	}
	size_t done;
	e = vk_pwrite(fd, argv[3], strlen(argv[3]), off, &done);
	/* a short write: the volume had no room for the rest (as in put) */
	if (!e && done != strlen(argv[3]))
		e = ENOSPC;
	int e2 = vk_close(fd);
	if (!e)
		e = e2;
	if (e)
		complain("pwrite", argv[1], e);
	return e;
}

