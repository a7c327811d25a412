/* Helpers of the discvol test programs (see dvt.h). */

#define _GNU_SOURCE
#include "dvt.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Whether this process has loaded the module, so that loading and unloading each happen at most
   once. */
static int loaded;

void
dvt_kernel(void)
{
	static int started;

	/* The kernel is started at most once per process. A failing vk_init fails the test case
	   through DVT_REQUIRE_OK. */
	if (!started) {
		DVT_REQUIRE_OK(vk_init());
		started = 1;
	}
}

void
dvt_load_module(void)
{
	/* Loading the module needs a running kernel, so one is started first if none is running. */
	dvt_kernel();
	if (!loaded) {
		DVT_REQUIRE_OK(vk_modload(DISCVOL_KMOD));
		loaded = 1;
	}
}

void
dvt_unload_module(void)
{
	if (loaded) {
		/* Unloading goes by the module name "discvol", while loading took the DISCVOL_KMOD path. */
		DVT_REQUIRE_OK(vk_modunload("discvol"));
		loaded = 0;
	}
}

int
dvt_mount_args(const char *dev, const char *image, const char *mnt,
    int mntflags, struct filecore_mount_args *a)
{
	char path[64];
	uint32_t ua;
	size_t len = sizeof(*a);
	int error;

	/* The image is attached read-only before mounting. An attach error is returned without trying
	   the mount. */
	error = vk_dev_attach(dev, image, VK_DEV_RDONLY);
	if (error)
		return error;
	snprintf(path, sizeof(path), "/dev/%s", dev);
	/* The device path, with its terminating zero, goes to vk_user_put, and the address it returns
	   becomes devpath in the mount arguments. */
	DVT_REQUIRE_OK(vk_user_put(path, strlen(path) + 1, &ua));
	a->devpath = ua;
	error = vk_mount("filecore", mnt, mntflags, a, &len);
	/* A failed mount detaches the device again, so a later attach under the same name can work. A
	   failing detach fails the test case, and either way the mount error is returned. */
	if (error) {
		int e2 = vk_dev_detach(dev);

		if (e2 != 0)
			vup_tc_fail("failed mount (%d) left the device busy "
			    "(%d)", error, e2);
	}
	return error;
}

int
dvt_mount(const char *dev, const char *image, const char *mnt, uint32_t flags)
{
	struct filecore_mount_args a;

	memset(&a, 0, sizeof(a));
	/* Every mount made through dvt_mount gets owner 1000 and group 100, and is read-only. */
	a.uid = 1000;
	a.gid = 100;
	a.flags = flags;
	return dvt_mount_args(dev, image, mnt, VK_MNT_RDONLY, &a);
}

void
dvt_unmount(const char *dev, const char *mnt)
{
	DVT_REQUIRE_OK(vk_unmount(mnt, 0));
	DVT_REQUIRE_OK(vk_dev_detach(dev));
	/* Any buffers still held after unmount and detach fail the test case, with their count. */
	if (vk_buf_held() != 0)
		vup_tc_fail("%d buffers held after unmount", vk_buf_held());
}

int
dvt_read_all(const char *path, uint8_t **data, size_t *lenp)
{
	/* The buffer starts at 64 KiB and doubles whenever less than 64 KiB is free, so each read asks
	   for at least 65536 bytes. For example, after one full read len is 65536, free space is 0 and
	   cap becomes 131072. */
	size_t cap = 1 << 16, len = 0, done;
	uint8_t *buf = malloc(cap);
	int fd, error;

	*data = NULL;
	*lenp = 0;
	error = vk_open(path, VK_O_RDONLY, 0, &fd);
	if (error) {
		free(buf);
		return error;
	}
	for (;;) {
		if (cap - len < 65536) {
			cap *= 2;
			buf = realloc(buf, cap);
		}
		error = vk_read(fd, buf + len, cap - len, &done);
		len += done;
		/* The loop stops on an error or on a zero-byte read. Bytes read before an error are still
		   counted and returned with that error. */
		if (error || done == 0)
			break;
	}
	/* The buffer goes back to the caller even when an error is returned, so the caller must free
	   it. */
	DVT_REQUIRE_OK(vk_close(fd));
	*data = buf;
	*lenp = len;
	return error;
}

static int
list_one(const struct vk_dirent *d, void *ctx)
{
	char **out = ctx;
	/* Each name is appended after the current text, with room for a newline and a terminating
	   zero. For example, "" plus "a" gives "a\n". */
	size_t n = strlen(*out);

	*out = realloc(*out, n + d->namlen + 2);
	memcpy(*out + n, d->name, d->namlen);
	(*out)[n + d->namlen] = '\n';
	(*out)[n + d->namlen + 1] = 0;
	return 0;
}

char *
dvt_list(const char *path)
{
	/* Starts as an empty string, so the first strlen in list_one is 0 and an empty directory
	   yields "". */
	char *out = calloc(1, 1);

	DVT_REQUIRE_OK(vk_readdir(path, list_one, &out));
	return out;
}

void
dvt_fill(uint8_t *buf, size_t len, unsigned seed)
{
	/* Each byte is bits 16 to 23 of the next linear congruential state, so the same seed and
	   length always give the same bytes. */
	uint32_t x = seed * 2654435761u + 1;
	size_t i;

	for (i = 0; i < len; i++) {
		x = x * 1103515245u + 12345u;
		buf[i] = (uint8_t)(x >> 16);
	}
}

uint8_t *
dvt_read_file(const char *path, size_t *len)
{
	FILE *f = fopen(path, "rb");
	uint8_t *buf;
	long n;

	/* The size comes from seeking to the end. One spare byte is allocated past the data. */
	if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) < 0)
		vup_tc_fail("cannot read %s", path);
	rewind(f);
	buf = malloc((size_t)n + 1);
	if (fread(buf, 1, (size_t)n, f) != (size_t)n)
		vup_tc_fail("cannot read %s", path);
	fclose(f);
	*len = (size_t)n;
	return buf;
}

void
dvt_write_file(const char *path, const void *data, size_t len)
{
	FILE *f = fopen(path, "wb");

	/* The result of fclose is checked as well, so a write error that only shows up when the file
	   is flushed also fails the test case. */
	if (f == NULL || fwrite(data, 1, len, f) != len || fclose(f) != 0)
		vup_tc_fail("cannot write %s", path);
}

void
dvt_patch(const char *path, uint64_t offset, const void *data, size_t len)
{
	int fd = open(path, O_WRONLY);

	if (fd < 0 || pwrite(fd, data, len, (off_t)offset) != (ssize_t)len)
		vup_tc_fail("cannot patch %s", path);
	close(fd);
}

void
dvt_patch_byte(const char *path, uint64_t offset, uint8_t v)
{
	dvt_patch(path, offset, &v, 1);
}

struct fcd_geom
dvt_geom(uint32_t log2secsize, uint32_t log2bpmb, uint32_t nzones)
{
	struct fcd_geom g;

	memset(&g, 0, sizeof(g));
	g.log2secsize = log2secsize;
	g.log2bpmb = log2bpmb;
	g.nzones = nzones;
	/* zone_spare works out to 96 bytes, and log2share is 0. */
	g.idlen = 15;
	/* a little spare beyond the zone header, as real discs have */
	g.zone_spare = 32 + 8 * 8;
	g.log2share = 0;
	return g;
}

void
dvt_write_disc(struct fcd *d, const char *path)
{
	int error = fcd_write(d, path);

	if (error)
		vup_tc_fail("cannot write disc %s: %s", path, strerror(error));
}
