/*
 * Files that shrink and grow again: the grown part reads as zeroes, the
 * clusters a shrink gave up and another file took stay that file's, and a
 * growth that does not fit leaves the file, the page cache's size and the
 * FAT as they were.  Judged through the module, by mtools and by fsck.fat.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fvt.h"
#include "tcvar.h"

#define MNT "/mnt"
#define DEV "vk0"

/*
 * Volumes with clusters below, at and above the page size.  Where the
 * volume is large, the blocks from bad_from KiB on (but the last few, which
 * may lie past its last cluster) are marked bad when it
 * is made, so that a few hundred clusters are free and filling them is
 * quick (fsck.fat -a then mends the free count that mkfs.fat leaves).
 */
static const struct geom {
	const char *name;
	const char *mkfs;
	unsigned long kib;
	unsigned long bad_from;		/* KiB; 0: none */
} geoms[] = {
	{ "FAT12, 2 KiB clusters", "-F 12 -s 4", 2000, 1024 },
	{ "FAT16, 512-byte clusters", "-F 16 -s 1", 5000, 1024 },
	{ "FAT32, 512-byte clusters", "-F 32 -s 1", 34000, 1024 },
	{ "FAT32, 8 KiB clusters", "-F 32 -s 16", 540000, 2048 },
};

static void
make_volume(const struct geom *g)
{
	if (g->bad_from != 0) {
		fvt_sh("rm -f img && seq %lu %lu > bad && "
		    "mkfs.fat -C %s -l bad img %lu > /dev/null && "
		    "{ fsck.fat -a img > /dev/null || true; }",
		    g->bad_from, g->kib - 128, g->mkfs, g->kib);
	} else
		fvt_sh("rm -f img && mkfs.fat -C %s img %lu > /dev/null", g->mkfs,
		    g->kib);
	fvt_fsck_clean("img");
}

static uint64_t
free_bytes(void)
{
	struct vk_statvfs sv;

	FVT_REQUIRE_OK(vk_statvfs(MNT, &sv));
	return sv.bfree * sv.frsize;
}

/* The FAT copies of the image (malloc'd), *len bytes. */
static uint8_t *
read_fats(const char *image, size_t *len)
{
	uint8_t bs[512], *fats;
	FILE *f = fopen(image, "rb");

	if (f == NULL || fread(bs, 1, sizeof(bs), f) != sizeof(bs))
		vup_tc_fail("%s: no boot sector", image);
	unsigned long bps = bs[11] | bs[12] << 8, reserved = bs[14] | bs[15] << 8;
	unsigned long fatsz = bs[22] | bs[23] << 8;
	if (fatsz == 0)
		fatsz = bs[36] | bs[37] << 8 | (unsigned long)bs[38] << 16 |
		    (unsigned long)bs[39] << 24;
	*len = (size_t)(bs[16] * fatsz * bps);
	fats = malloc(*len);
	if (fseek(f, (long)(reserved * bps), SEEK_SET) != 0 ||
	    fread(fats, 1, *len, f) != *len)
		vup_tc_fail("%s: cannot read the FATs", image);
	fclose(f);
	return fats;
}

/* The file reads as want[0..len) through the module and through mtools. */
static void
check_file(const char *what, const char *name, const uint8_t *want, size_t len,
    int mounted)
{
	char path[64];
	uint8_t *back;
	size_t got;

	if (mounted) {
		struct vk_stat st;
		size_t done;
		int fd, error;

		snprintf(path, sizeof(path), MNT "/%s", name);
		FVT_REQUIRE_OK(vk_stat(path, &st));
		back = malloc((size_t)st.size + 1);
		FVT_REQUIRE_OK(vk_open(path, VK_O_RDONLY, 0, &fd));
		for (got = 0; got < st.size; got += done) {
			error = vk_read(fd, back + got, (size_t)st.size - got, &done);
			if (error)
				vup_tc_fail("%s: reading %s at %zu: error %d", what, name,
				    got, error);
			if (done == 0)
				break;
		}
		FVT_REQUIRE_OK(vk_close(fd));
	} else {
		fvt_sh("rm -f out && mcopy -n -i img ::%s out", name);
		back = fvt_read_file("out", &got);
	}
	if (got != len)
		vup_tc_fail("%s: %s has %zu bytes, not %zu (%s)", what, name, got, len,
		    mounted ? "module" : "mtools");
	for (size_t i = 0; i < len; i++)
		if (back[i] != want[i])
			vup_tc_fail("%s: %s differs at byte %zu: %#x, not %#x (%s)", what,
			    name, i, back[i], want[i], mounted ? "module" : "mtools");
	free(back);
}

#define A_SIZE	197608		/* three 64 KiB stretches and a bit */
#define A_SHORT	40008		/* inside a cluster of every geometry */
#define A_LONG	301156		/* its last page begins before its last cluster */

VUP_TC(regrow_after_reuse);
VUP_TC_HEAD(regrow_after_reuse, tc)
{
	vup_tc_set_md_var(tc, "descr", "A file shrunk (inside a cluster, its "
	    "tail not cached) whose freed clusters another file takes, then grown "
	    "again: the grown part reads as zeroes, the other file keeps its "
	    "bytes, sync and unmount succeed, and mtools and fsck.fat agree");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy seq");
}
VUP_TC_BODY(regrow_after_reuse, tc)
{
	static uint8_t a[A_LONG], a0[A_SIZE];
	uint8_t *b;
	uint64_t bsize;
	size_t done;
	int fd;

	fvt_load_module();
	for (size_t gi = 0; gi < sizeof(geoms) / sizeof(geoms[0]); gi++) {
		const struct geom *g = &geoms[gi];

		vk_clock_seed(gi + 1);
		make_volume(g);
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		fvt_fill(a0, A_SIZE, 11);
		fvt_put(MNT "/a", a0, A_SIZE);
		/* the rest of the volume: only what the shrink frees is left */
		bsize = free_bytes();
		b = malloc(bsize + 1);
		fvt_fill(b, bsize, 12);
		fvt_put(MNT "/c", b, bsize);
		VUP_CHECK_EQUAL(free_bytes(), 0);
		/* nothing of a in the page cache */
		fvt_unmount(DEV, MNT);
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));

		FVT_REQUIRE_OK(vk_truncate(MNT "/a", A_SHORT));
		bsize = free_bytes();
		VUP_CHECK(bsize > 0);
		free(b);
		b = malloc(bsize + 1);
		fvt_fill(b, bsize, 13);
		fvt_put(MNT "/b", b, bsize);
		VUP_CHECK_EQUAL(free_bytes(), 0);
		FVT_REQUIRE_OK(vk_unlink(MNT "/c"));
		FVT_REQUIRE_OK(vk_truncate(MNT "/a", A_LONG));

		memset(a, 0, sizeof(a));
		memcpy(a, a0, A_SHORT);
		memcpy(a + 250000, "mark", 4);
		FVT_REQUIRE_OK(vk_open(MNT "/a", VK_O_WRONLY, 0, &fd));
		FVT_REQUIRE_OK(vk_pwrite(fd, "mark", 4, 250000, &done));
		FVT_REQUIRE_OK(vk_close(fd));
		check_file(g->name, "a", a, A_LONG, 1);
		check_file(g->name, "b", b, bsize, 1);
		FVT_REQUIRE_OK(vk_sync());
		fvt_unmount(DEV, MNT);
		fvt_fsck_clean("img");
		check_file(g->name, "a", a, A_LONG, 0);
		check_file(g->name, "b", b, bsize, 0);
		free(b);
	}
	fvt_unload_module();
}

/*
 * Ways a growth fails: a truncation or a write past the end that needs
 * more clusters than are free, and (on a synchronous mount) a FAT write
 * that fails while the clusters are taken.
 */
static const struct failed_grow {
	const char *what;
	int how;		/* 't' truncate, 'w' write past the end, 'e' FAT write fails */
	size_t size;		/* of the file before */
} failed_grows[] = {
	{ "truncate of a file with data", 't', 5 },
	{ "truncate of an empty file", 't', 0 },
	{ "write past the end", 'w', 5 },
	{ "truncate whose FAT write fails", 'e', 5 },
	{ "truncate of an empty file whose FAT write fails", 'e', 0 },
};

VUP_TC(failed_grow);
VUP_TC_HEAD(failed_grow, tc)
{
	vup_tc_set_md_var(tc, "descr", "A growth that fails (no space, a FAT "
	    "write error) leaves the size, what stat and read see, the free "
	    "clusters and the FAT as they were");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy");
}
VUP_TC_BODY(failed_grow, tc)
{
	static const uint8_t hello[] = "hello";
	struct vk_statvfs sv;
	struct vk_stat st;
	uint64_t fill, before;
	uint8_t *c, *fats, *after;
	size_t done, fatlen, len;
	int fd;

	fvt_load_module();
	for (size_t gi = 0; gi < sizeof(geoms) / sizeof(geoms[0]); gi++) {
		const struct geom *g = &geoms[gi];

		for (size_t fi = 0; fi < sizeof(failed_grows) / sizeof(failed_grows[0]);
		    fi++) {
			const struct failed_grow *f = &failed_grows[fi];
			int sync = f->how == 'e';
			uint64_t want;
			char what[128];
			int error;

			snprintf(what, sizeof(what), "%s, %s", g->name, f->what);
			vk_clock_seed(gi * 16 + fi);
			make_volume(g);
			FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
			/* a few clusters stay free */
			fill = free_bytes() - 4 * 8192;
			c = malloc(fill + 1);
			fvt_fill(c, fill, 21);
			fvt_put(MNT "/c", c, fill);
			fvt_put(MNT "/f", hello, f->size);
			fvt_unmount(DEV, MNT);
			fats = read_fats("img", &fatlen);
			FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT,
			    sync ? VK_MNT_SYNCHRONOUS : 0, 0));
			before = free_bytes();
			FVT_REQUIRE_OK(vk_statvfs(MNT, &sv));
			/* more than is free, or (a write error) what fits */
			want = f->how == 'e' ? 3 * 8192 : before + 2 * sv.frsize;
			/*
			 * The first FAT write of the growth fails: on FAT32 the
			 * FSInfo sector goes first, and its failure is ignored.
			 */
			if (f->how == 'e')
				FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_WRITE,
				    strncmp(g->name, "FAT32", 5) == 0 ? 2 : 1, 0));
			if (f->how == 'w') {
				FVT_REQUIRE_OK(vk_open(MNT "/f", VK_O_WRONLY, 0, &fd));
				error = vk_pwrite(fd, "x", 1, want, &done);
				FVT_REQUIRE_OK(vk_close(fd));
			} else
				error = vk_truncate(MNT "/f", want);
			FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_WRITE, 0, 0));
			if (error != (f->how == 'e' ? EIO : ENOSPC))
				vup_tc_fail("%s: error %d", what, error);
			FVT_REQUIRE_OK(vk_stat(MNT "/f", &st));
			if (st.size != f->size)
				vup_tc_fail("%s: size %llu after the failure", what,
				    (unsigned long long)st.size);
			check_file(what, "f", hello, f->size, 1);
			if (free_bytes() != before)
				vup_tc_fail("%s: %llu bytes free, not %llu", what,
				    (unsigned long long)free_bytes(),
				    (unsigned long long)before);
			fvt_unmount(DEV, MNT);
			fvt_fsck_clean("img");
			check_file(what, "f", hello, f->size, 0);
			check_file(what, "c", c, fill, 0);
			/* the FAT copies as before */
			after = read_fats("img", &len);
			if (len != fatlen || memcmp(fats, after, len) != 0)
				vup_tc_fail("%s: the FAT changed", what);
			free(fats);
			free(after);
			free(c);
		}
	}
	fvt_unload_module();
}

/*
 * A growth past a shrunk file's end: the disk still holds the old bytes
 * in the rest of its last cluster, so the grown part is zeroed in the page
 * cache.  When the page around the old end fails to read, the growth fails
 * and the file and the free clusters stay as they were; once the device
 * reads again, it grows with zeroes.  With 8 KiB clusters the growth stays
 * inside the last cluster, with 2 KiB ones it takes clusters (given back
 * when it fails).
 */
/*
 * Where the first cluster of the root directory's file 'name' (11 bytes,
 * as stored) lies in a FAT12/16 image, and the cluster's size.
 */
static uint64_t
first_cluster(const char *image, const char *name, uint64_t *clsize)
{
	size_t len, n;
	uint8_t *d = fvt_read_file(image, &len), *root = fvt_root_dir(image, &n);
	unsigned bps = d[11] | d[12] << 8, res = d[14] | d[15] << 8;
	unsigned nf = d[16], ents = d[17] | d[18] << 8, fs = d[22] | d[23] << 8;
	uint64_t data = ((uint64_t)res + nf * fs) * bps + (uint64_t)ents * 32;
	uint64_t off = 0;

	*clsize = (uint64_t)d[13] * bps;
	for (size_t i = 0; i < n; i++)
		if (memcmp(root + i * 32, name, 11) == 0) {
			off = data + ((uint64_t)(root[i * 32 + 26] |
			    root[i * 32 + 27] << 8) - 2) * *clsize;
			break;
		}
	if (off == 0)
		vup_tc_fail("%s: no %.11s in the root directory", image, name);
	free(root);
	free(d);
	return off;
}

VUP_TC(failed_zeroing);
VUP_TC_HEAD(failed_zeroing, tc)
{
	vup_tc_set_md_var(tc, "descr", "A file shrunk and grown again inside "
	    "its last cluster reads zeroes past the old end, through the module "
	    "and mtools; a growth whose zeroing fails to read the page around "
	    "the old end fails and leaves the file as it was");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy");
}
VUP_TC_BODY(failed_zeroing, tc)
{
	enum { OLD = 5000, SHORT = 100, GROWN = 6000 };
	static const int hows[] = { 't', 'w' };	/* truncate, write past the end */
	static const int spc[] = { 16, 4 };		/* sectors per cluster */
	uint8_t old[OLD], want[GROWN + 1];
	struct vk_stat st;
	uint64_t before, page, clsize;
	size_t done;
	int fd, error;

	fvt_load_module();
	for (size_t i = 0; i < 4; i++) {
		int how = hows[i % 2];
		char what[64];

		snprintf(what, sizeof(what), "%d-sector clusters, %s", spc[i / 2],
		    how == 't' ? "truncate" : "write past the end");
		fvt_sh("rm -f img && mkfs.fat -C -F 12 -s %d img 2000 > /dev/null",
		    spc[i / 2]);
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		fvt_fill(old, OLD, 41);
		fvt_put(MNT "/f", old, OLD);
		/* on the disk before the shrink, so that they stay there */
		FVT_REQUIRE_OK(vk_sync());
		FVT_REQUIRE_OK(vk_truncate(MNT "/f", SHORT));
		fvt_unmount(DEV, MNT);
		page = first_cluster("img", "F          ", &clsize);
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		FVT_REQUIRE_OK(vk_stat(MNT "/f", &st));
		before = free_bytes();
		for (int pass = 0; pass < 2; pass++) {
			/* the page around the old end, whatever else is read */
			if (pass == 0)
				FVT_REQUIRE_OK(vk_dev_fail_range(DEV, VK_IO_READ,
				    page, clsize));
			if (how == 'w') {
				FVT_REQUIRE_OK(vk_open(MNT "/f", VK_O_WRONLY, 0, &fd));
				error = vk_pwrite(fd, "x", 1, GROWN, &done);
				FVT_REQUIRE_OK(vk_close(fd));
			} else
				error = vk_truncate(MNT "/f", GROWN);
			FVT_REQUIRE_OK(vk_dev_fail_range(DEV, VK_IO_READ, 0, 0));
			if (error != (pass == 0 ? EIO : 0))
				vup_tc_fail("%s, pass %d: error %d", what, pass, error);
			memset(want, 0, sizeof(want));
			memcpy(want, old, SHORT);
			want[GROWN] = 'x';
			check_file(what, "f", want, pass == 0 ? SHORT :
			    how == 'w' ? GROWN + 1 : GROWN, 1);
			if (pass == 0 && free_bytes() != before)
				vup_tc_fail("%s: %llu bytes free, not %llu", what,
				    (unsigned long long)free_bytes(),
				    (unsigned long long)before);
		}
		fvt_unmount(DEV, MNT);
		fvt_fsck_clean("img");
		check_file(what, "f", want, how == 'w' ? GROWN + 1 : GROWN, 0);
	}
	fvt_unload_module();
}

/*
 * In a FAT16 image, the end mark of the root file 'name' (11 bytes) set
 * to mark in every FAT copy.
 */
static void
set_end_mark(const char *image, const char *name, uint16_t mark)
{
	size_t len, n, i;
	uint8_t *d = fvt_read_file(image, &len), *root = fvt_root_dir(image, &n);
	unsigned bps = d[11] | d[12] << 8, res = d[14] | d[15] << 8;
	unsigned nf = d[16], fs = d[22] | d[23] << 8, cn = 0, next, k;
	uint8_t *fat = d + (size_t)res * bps;

	for (i = 0; i < n; i++)
		if (memcmp(root + i * 32, name, 11) == 0)
			cn = root[i * 32 + 26] | root[i * 32 + 27] << 8;
	if (cn < 2)
		vup_tc_fail("%s: no %.11s with clusters", image, name);
	for (i = 0; i < 100000; i++) {
		next = fat[cn * 2] | fat[cn * 2 + 1] << 8;
		if (next >= 0xfff8)
			break;
		cn = next;
	}
	for (k = 0; k < nf; k++) {
		fat[(size_t)k * fs * bps + cn * 2] = (uint8_t)mark;
		fat[(size_t)k * fs * bps + cn * 2 + 1] = (uint8_t)(mark >> 8);
	}
	fvt_write_file(image, d, len);
	free(root);
	free(d);
}

VUP_TC(refused_grow_as_before);
VUP_TC_HEAD(refused_grow_as_before, tc)
{
	vup_tc_set_md_var(tc, "descr", "A growth (truncate, write past the "
	    "end) that links clusters and then fails puts the old chain back "
	    "as it was, end mark and all, and leaves the file's entry: the "
	    "image is unchanged to the byte");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat");
}
VUP_TC_BODY(refused_grow_as_before, tc)
{
	enum { OLD = 5000, GROWN = 20000 };
	uint8_t old[OLD];
	uint64_t page, clsize;
	size_t done;
	int how, fd, error;

	fvt_load_module();
	for (how = 0; how < 2; how++) {
		fvt_sh("rm -f img && mkfs.fat -C -F 16 -s 4 img 10000 "
		    "> /dev/null");
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		fvt_fill(old, OLD, 43);
		fvt_put(MNT "/f", old, OLD);
		fvt_unmount(DEV, MNT);
		/* an end mark other than the one the module writes */
		set_end_mark("img", "F          ", 0xfff8);
		fvt_sh("cp img before");
		page = first_cluster("img", "F          ", &clsize);
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		/* the file's clusters fail to read: the zeroing fails */
		FVT_REQUIRE_OK(vk_dev_fail_range(DEV, VK_IO_READ, page,
		    8 * clsize));
		if (how == 0)
			error = vk_truncate(MNT "/f", GROWN);
		else {
			FVT_REQUIRE_OK(vk_open(MNT "/f", VK_O_WRONLY, 0, &fd));
			error = vk_pwrite(fd, "x", 1, GROWN, &done);
			FVT_REQUIRE_OK(vk_close(fd));
		}
		FVT_REQUIRE_OK(vk_dev_fail_range(DEV, VK_IO_READ, 0, 0));
		if (error != EIO)
			vup_tc_fail("%s: error %d, not EIO", how == 0 ?
			    "truncate" : "write", error);
		fvt_unmount(DEV, MNT);
		if (!fvt_files_equal("before", "img"))
			vup_tc_fail("%s: the refused growth changed the image",
			    how == 0 ? "truncate" : "write");
	}
	fvt_unload_module();
}

VUP_TC(fixture_replay);
VUP_TC_HEAD(fixture_replay, tc)
{
	vup_tc_set_md_var(tc, "descr", "The grow-after-shrink fixture (82 vkfs "
	    "commands on a FAT16 volume in use) under seeded clocks, two of which "
	    "made a file grown after a shrink walk into another file's clusters: "
	    "every command succeeds, the file holds its bytes and zeroes through "
	    "the module and mtools, and fsck.fat is content");
	vup_tc_set_md_var(tc, "require.progs", "fsck.fat mcopy python3");
}
VUP_TC_BODY(fixture_replay, tc)
{
	static const unsigned seeds[] = { 1, 159, 1588 };
	const char *vkfs = tcvar_needed(tc, "vkfs");
	const char *dir = tcvar_needed(tc, "fixture");
	char *err;

	fvt_sh("python3 -c 'import lzma, shutil; shutil.copyfileobj("
	    "lzma.open(\"%s/fixture.img.xz\"), open(\"fixture.img\", \"wb\"))' && "
	    "python3 %s/make-inputs.py && "
	    "{ head -c 56840 put26 && head -c 114144 /dev/zero; } > want", dir, dir);
	/* the grown file, as the last truncate names it */
	fvt_sh("sed -n '$!{h;d}; x; s/^truncate \"\\(.*\\)\" 170984$/\\1/p' "
	    "%s/steps.vkfs > path && test -s path", dir);
	for (size_t i = 0; i < sizeof(seeds) / sizeof(seeds[0]); i++) {
		int status = fvt_sh_status("cp fixture.img q.img && VKFS_CLOCK_SEED=%u "
		    "%s -m %s -t fat -o longnames -k q.img < %s/steps.vkfs > out 2> err",
		    seeds[i], vkfs, FATVOL_KMOD, dir);
		err = fvt_sh_out("tr '\\n' ' ' < err");
		if (status != 0 || *err != '\0')
			vup_tc_fail("seed %u: status %d: %s", seeds[i], status, err);
		free(err);
		fvt_fsck_clean("q.img");
		fvt_sh("rm -f got && %s -m %s -t fat -o longnames -r q.img get "
		    "\"$(cat path)\" got && cmp want got", vkfs, FATVOL_KMOD);
		/* mtools reads the whole tree (a name holds mtools' wildcards) */
		fvt_sh("rm -rf tree && mkdir tree && mcopy -s -n -i q.img '::*' tree && "
		    "cmp want \"tree$(cat path)\"");
	}
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, regrow_after_reuse);
	VUP_TP_ADD_TC(tp, failed_grow);
	VUP_TP_ADD_TC(tp, failed_zeroing);
	VUP_TP_ADD_TC(tp, refused_grow_as_before);
	VUP_TP_ADD_TC(tp, fixture_replay);
	return vup_no_error();
}
