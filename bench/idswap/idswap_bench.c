/*
 * Speed of the id-mapping layer against the file system below it, in one
 * run of the kernel stand-in:
 *   idswap_bench [-f files] [-m mib] [-r runs] [-v vnodes] idswapfs.kmod
 * (-v: vnodes kept before recycling, default the kernel's).  Two measurements, each the best of 'runs' (default 5), taken in turns
 * through the layer and directly on the in-memory file system below:
 *   stat   every one of 'files' files (default 10000, in directories of 100);
 *   read   'mib' MiB (default 256) out of one 32 MiB file, 64 KiB at a time.
 * Both run under an ordinary user's credential (one group and three
 * supplementary ones) that the layer maps through full tables (64 user and
 * 16 group pairs): on /up the caller's pairs come first, on /upw last (the
 * longest scans).  Prints each time and the ratio layer/direct (targets: at
 * most 1.3 for stat, 1.1 for read).  Exits 1 only when a call fails or data differ.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vkern.h>

#include "idswapfs_args.h"

#define FILE_MIB	32
#define CHUNK		(64 * 1024)

static void
check(int error, const char *what)
{
	if (error) {
		fprintf(stderr, "idswap_bench: %s: error %d%s%s\n", what, error,
		    error == VK_EBALANCE ? ": " : "", error == VK_EBALANCE ? vk_report() : "");
		exit(1);
	}
}

static double
now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int nfiles;

static void
file_path(char *buf, size_t len, const char *top, int i)
{
	snprintf(buf, len, "%s/d%03d/f%05d", top, i / 100, i);
}

static double
stat_walk(const char *top)
{
	char path[256];
	struct vk_stat st;
	double t0 = now();
	for (int i = 0; i < nfiles; i++) {
		file_path(path, sizeof(path), top, i);
		check(vk_stat(path, &st), path);
	}
	return now() - t0;
}

static double
read_mib(const char *path, int mib, const uint8_t *want)
{
	static uint8_t buf[CHUNK];
	size_t total = (size_t)mib << 20, filelen = (size_t)FILE_MIB << 20, got = 0;
	uint64_t off = 0;
	int fd;
	double t0 = now();
	check(vk_open(path, VK_O_RDONLY, 0, &fd), path);
	while (got < total) {
		size_t n;
		check(vk_pread(fd, buf, CHUNK, off, &n), "read");
		if (n != CHUNK) {
			fprintf(stderr, "idswap_bench: short read at %llu\n",
			    (unsigned long long)off);
			exit(1);
		}
		got += n;
		off = (off + n) % filelen;
	}
	check(vk_close(fd), "close");
	double t = now() - t0;
	/* the last chunk read is the one before off */
	uint64_t last = (off + filelen - CHUNK) % filelen;
	if (memcmp(buf, want + last, CHUNK) != 0) {
		fprintf(stderr, "idswap_bench: %s: data differ\n", path);
		exit(1);
	}
	return t;
}

static double
best(double a, double b)
{
	return a < 0 || b < a ? b : a;
}

int
main(int argc, char **argv)
{
	int mib = 256, runs = 5, vnodes = 0, ch;
	nfiles = 10000;
	while ((ch = getopt(argc, argv, "f:m:r:v:h")) != -1) {
		switch (ch) {
		case 'f': nfiles = atoi(optarg); break;
		case 'm': mib = atoi(optarg); break;
		case 'r': runs = atoi(optarg); break;
		case 'v': vnodes = atoi(optarg); if (vnodes <= 0) return 2; break;
		case 'h':
			printf("usage: idswap_bench [-f files] [-m mib] [-r runs] [-v vnodes] idswapfs.kmod\n"
			    "  -f files  files to stat (default 10000)\n"
			    "  -m mib    MiB to read (default 256)\n"
			    "  -r runs   best of this many runs (default 5)\n"
			    "  -v vnodes vnodes kept before recycling (default: the kernel's)\n");
			return 0;
		default:
			return 2;
		}
	}
	if (optind != argc - 1 || nfiles <= 0 || mib <= 0 || runs <= 0) {
		fprintf(stderr, "usage: idswap_bench [-f files] [-m mib] [-r runs] "
		    "idswapfs.kmod\n");
		return 2;
	}

	check(vk_init(), "init");
	check(vk_modload(argv[optind]), argv[optind]);
	if (vnodes > 0)
		(void)vk_set_desiredvnodes(vnodes);
	check(vk_mount_memfs("/low", 0), "mount memfs");
	check(vk_mkdir("/low/d", 0755), "mkdir");
	char path[256];
	for (int i = 0; i < nfiles; i++) {
		if (i % 100 == 0) {
			snprintf(path, sizeof(path), "/low/d/d%03d", i / 100);
			check(vk_mkdir(path, 0755), path);
		}
		int fd;
		file_path(path, sizeof(path), "/low/d", i);
		check(vk_open(path, VK_O_WRONLY | VK_O_CREAT, 0644, &fd), path);
		check(vk_close(fd), "close");
	}
	size_t filelen = (size_t)FILE_MIB << 20;
	uint8_t *data = malloc(filelen);
	for (size_t i = 0; i < filelen; i++)
		data[i] = (uint8_t)(i * 7 + (i >> 12));
	int fd;
	size_t done;
	check(vk_open("/low/d/big", VK_O_WRONLY | VK_O_CREAT, 0644, &fd), "big");
	check(vk_write(fd, data, filelen, &done), "write big");
	check(vk_close(fd), "close big");

	/* full tables; the caller's pairs first on /up, last on /upw */
	static struct idswap_id_pair uids[64], gids[16];
	for (int i = 0; i < 64; i++)
		uids[i] = (struct idswap_id_pair){ (uint32_t)(5000 + i), (uint32_t)(6000 + i) };
	for (int i = 0; i < 16; i++)
		gids[i] = (struct idswap_id_pair){ (uint32_t)(700 + i), (uint32_t)(800 + i) };
	for (int last = 0; last < 2; last++) {
		uids[last ? 63 : 0] = (struct idswap_id_pair){ 1000, 2000 };
		gids[last ? 15 : 0] = (struct idswap_id_pair){ 100, 200 };
		struct idswap_mount_args a;
		memset(&a, 0, sizeof(a));
		a.ima_nuidpairs = 64;
		a.ima_ngidpairs = 16;
		check(vk_user_put(uids, sizeof(uids), &a.ima_uidpairs), "user table");
		check(vk_user_put(gids, sizeof(gids), &a.ima_gidpairs), "group table");
		check(vk_mount_layer("idswap", last ? "/upw" : "/up", "/low/d", 0, &a,
		    sizeof(a)), "mount layer");
		uids[last ? 63 : 0] = (struct idswap_id_pair){ 5000, 6000 };
		gids[last ? 15 : 0] = (struct idswap_id_pair){ 700, 800 };
	}

	const uint32_t groups[] = { 100, 701, 702, 703 };
	vk_cred_set(1000, 100, groups, 4);
	double sd = -1, sl = -1, sw = -1, rd = -1, rl = -1, rw = -1;
	for (int r = 0; r < runs; r++) {
		sd = best(sd, stat_walk("/low/d"));
		sl = best(sl, stat_walk("/up"));
		sw = best(sw, stat_walk("/upw"));
		rd = best(rd, read_mib("/low/d/big", mib, data));
		rl = best(rl, read_mib("/up/big", mib, data));
		rw = best(rw, read_mib("/upw/big", mib, data));
	}
	vk_cred_set(0, 0, NULL, 0);
	printf("stat %d files: direct %.3f s, layer %.3f s, ratio %.2f (target 1.3)%s; "
	    "pairs last: %.3f s, ratio %.2f\n", nfiles, sd, sl, sl / sd,
	    sl / sd > 1.3 ? " MISSED" : "", sw, sw / sd);
	printf("read %d MiB: direct %.3f s, layer %.3f s, ratio %.2f (target 1.1)%s; "
	    "pairs last: %.3f s, ratio %.2f\n", mib, rd, rl, rl / rd,
	    rl / rd > 1.1 ? " MISSED" : "", rw, rw / rd);

	check(vk_unmount("/upw", 0), "unmount layer");
	check(vk_unmount("/up", 0), "unmount layer");
	check(vk_unmount("/low", 0), "unmount memfs");
	check(vk_modunload("idswapfs"), "unload");
	if (vk_cred_live() != 0) {
		fprintf(stderr, "idswap_bench: %ld credentials left\n", vk_cred_live());
		return 1;
	}
	free(data);
	return 0;
}
