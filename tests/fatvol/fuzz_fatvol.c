/*
 * libFuzzer entry point: mount and walk of an arbitrary image through
 * fatvol on the kernel stand-in.  Built only where the compiler offers
 * -fsanitize=fuzzer; the bounded loop in t_fatvol_corrupt runs everywhere.
 *   fuzz_fatvol [corpus-dir]   (FATVOL_KMOD names the module)
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vkern.h>
#include <fatvol/fatvol_args.h>

int LLVMFuzzerTestOneInput(const uint8_t *, size_t);

static char image[64];
static int walked;

static int
walk_entry(const struct vk_dirent *d, void *ctx)
{
	const char *dir = ctx;
	static char buf[65536];
	char p[2048];
	struct vk_stat st;
	size_t done;
	int fd;

	if (strcmp(d->name, ".") == 0 || strcmp(d->name, "..") == 0)
		return 0;
	if (++walked > 200)
		return 1;
	snprintf(p, sizeof(p), "%s/%s", dir, d->name);
	if (vk_stat(p, &st) != 0)
		return 0;
	if ((st.mode & VK_S_IFMT) == VK_S_IFDIR) {
		if (strlen(p) < 200)
			(void)vk_readdir(p, walk_entry, p);
	} else if (vk_open(p, VK_O_RDONLY, 0, &fd) == 0) {
		while (vk_read(fd, buf, sizeof(buf), &done) == 0 && done > 0)
			continue;
		(void)vk_close(fd);
	}
	return 0;
}

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int ready;
	struct fatvol_args args;
	size_t len = sizeof(args);
	uint32_t ua;
	FILE *f;
	int error;

	if (!ready) {
		const char *kmod = getenv("FATVOL_KMOD");

		snprintf(image, sizeof(image), "/tmp/fuzz_fatvol.%d", getpid());
		if (vk_init() != 0 || vk_modload(kmod ? kmod : "fatvol.kmod"))
			abort();
		ready = 1;
	}
	f = fopen(image, "wb");
	if (f == NULL)
		abort();
	if (size > 0)
		fwrite(data, size, 1, f);
	fclose(f);
	if (vk_dev_attach("fz0", image, 0) != 0)
		return 0;
	memset(&args, 0, sizeof(args));
	if (vk_user_put("/dev/fz0", 9, &ua) != 0)
		abort();
	args.devpath = ua;
	args.flags = OPT_VERSIONED;
	args.version = FATVOL_ARGSVERSION;
	args.mask = args.dirmask = 0755;
	if (vk_mount("fat", "/fz", 0, &args, &len) == 0) {
		walked = 0;
		(void)vk_readdir("/fz", walk_entry, "/fz");
		error = vk_unmount("/fz", 0);
		if (error != 0 && error != VK_EBALANCE)
			error = vk_unmount("/fz", 0x00080000 /* force */);
		if (error != 0)
			abort();	/* a balance violation is a finding */
	}
	(void)vk_dev_detach("fz0");
	vk_user_reset();
	return 0;
}
