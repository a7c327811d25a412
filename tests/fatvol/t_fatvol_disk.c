/*
 * fatvol's on-disk layer: volume setup against what fsck.fat reports,
 * refused boot sectors, FAT entries of the three widths, allocation,
 * extension and freeing of chains, damaged chains, the FSInfo sector and
 * I/O errors.  Images are made by mkfs.fat and mtools in the work
 * directory.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fvt.h"
#include "fvt_glue.h"

/* Mount point of the volume under test; the vk_ file calls and the fvg_ probes reach the mounted
   volume through this path. */
#define MNT "/mnt"
/* Device name the image is attached as; vk_dev_fail, vk_dev_stats and vk_dev_detach name the same
   device. */
#define DEV "vk0"

/* The file-system type comes from the objects linked into this program. */
static void
attach(void)
{
	/* Sets up the test kernel before the file-system type is attached; every test body calls
	   attach first and detach last, and both steps are required to succeed. */
	fvt_kernel();
	FVT_REQUIRE_OK(fvg_attach());
}

static void
detach(void)
{
	FVT_REQUIRE_OK(fvg_detach());
}

/* Fills v from the mounted volume through MNT with its geometry, FAT mask, free count and bitmap
   clear bits; the call is required to succeed. */
static void
volinfo(struct fvg_vol *v)
{
	FVT_REQUIRE_OK(fvg_volinfo(MNT, v));
}

static unsigned
fat_bits(uint32_t mask)
{
	/* Turns the FAT entry mask into a width: 0xfff gives 12, 0xffff gives 16, and any other mask,
	   such as the 28-bit 0x0fffffff, counts as 32. */
	return mask == 0xfff ? 12 : mask == 0xffff ? 16 : 32;
}

VUP_TC(geometry);
VUP_TC_HEAD(geometry, tc)
{
	vup_tc_set_md_var(tc, "descr", "Geometry, FAT kind and free count "
	    "agree with fsck.fat for mkfs.fat images");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat");
}
VUP_TC_BODY(geometry, tc)
{
	/* Each entry gives mkfs.fat options and the image size in KiB, covering 512, 1024 and
	   4096-byte sectors for each FAT width. */
	static const struct {
		const char *opts;
		unsigned kib;
	} t[] = {
		{ "-F 12 -S 512 -s 1", 1440 },
		{ "-F 12 -S 1024 -s 2", 4096 },
		{ "-F 12 -S 4096 -s 1", 8192 },
		{ "-F 16 -S 512 -s 4", 16384 },
		{ "-F 16 -S 1024 -s 1", 20000 },
		{ "-F 16 -S 4096 -s 2", 65536 },
		{ "-F 32 -S 512 -s 1", 34000 },
		{ "-F 32 -S 1024 -s 1", 70000 },
		{ "-F 32 -S 4096 -s 1", 264000 },
		/* 4084 and 4083 data clusters: both FAT12. */
		{ "-a -F 12 -s 1 -R 1 -r 16", 2055 },
		{ "-a -F 12 -s 1 -R 2 -r 16", 2055 },
	};
	struct fvt_fsck f;
	struct fvg_vol v;
	struct vk_statvfs sv;
	size_t i;

	attach();
	for (i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		/* mkfs.fat -C creates a new image file of kib KiB, so the old one is removed first. */
		fvt_sh("rm -f img && mkfs.fat -C %s img %u >/dev/null",
		    t[i].opts, t[i].kib);
		/* The untouched copy lets the test prove later that a mount and unmount changed no byte. */
		fvt_sh("cp img img.orig");
		fvt_fsck("img", &f);
		VUP_CHECK_EQUAL(f.status, 0);
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		volinfo(&v);
		/* Every field must match fsck.fat at once. data_start is a sector number while fsck.fat
		   reports a byte offset, so it is scaled: sector 33 with 512-byte sectors is byte 16896.
		   The bitmap's clear bits must also equal the free count. */
		if (v.bytes_per_sector != f.sector_bytes ||
		    v.cluster_bytes != f.cluster_bytes ||
		    fat_bits(v.fat_mask) != f.fat_bits ||
		    v.cluster_count != f.clusters ||
		    v.total_sectors != f.sectors ||
		    (unsigned long)v.data_start * v.bytes_per_sector !=
		    f.data_start_byte ||
		    v.free_count != f.clusters - f.used ||
		    v.clear_bits != v.free_count)
			vup_tc_fail("%s: ours bps %u cl %u fat%u n %u total %u "
			    "data %u free %u bits %u; fsck bps %u cl %u fat%u "
			    "n %lu total %lu data@%lu free %lu", t[i].opts,
			    v.bytes_per_sector, v.cluster_bytes,
			    fat_bits(v.fat_mask), v.cluster_count,
			    v.total_sectors, v.data_start, v.free_count,
			    v.clear_bits, f.sector_bytes, f.cluster_bytes,
			    f.fat_bits, f.clusters, f.sectors,
			    f.data_start_byte, f.clusters - f.used);
		/* statvfs counts in clusters: blocks is the cluster count, bfree the free clusters, bsize
		   the cluster size. */
		FVT_REQUIRE_OK(vk_statvfs(MNT, &sv));
		VUP_CHECK_EQUAL(sv.blocks, f.clusters);
		VUP_CHECK_EQUAL(sv.bfree, f.clusters - f.used);
		VUP_CHECK_EQUAL(sv.bsize, f.cluster_bytes);
		fvt_unmount(DEV, MNT);
		/* Mounting and unmounting writes nothing. */
		if (!fvt_files_equal("img", "img.orig"))
			vup_tc_fail("%s: image changed by mount", t[i].opts);
	}
	detach();
}

/* One boot-sector change: off is the byte offset, width is 1, 2 or 4 little-endian bytes, and
   value is what is written there. */
struct patch {
	const char *what;
	char base;		/* '2' FAT12, '6' FAT16, '3' FAT32 */
	int off, width;
	uint32_t value;
	int off2;		/* a second field, or -1 */
	uint32_t value2;
};

VUP_TC(refusals);
VUP_TC_HEAD(refusals, tc)
{
	vup_tc_set_md_var(tc, "descr", "Boot sectors that cannot be served "
	    "are refused with EINVAL and the image stays as it was");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat");
}
VUP_TC_BODY(refusals, tc)
{
	/* Offsets follow the standard FAT boot sector: 11 bytes per sector, 13 sectors per cluster, 14
	   reserved sectors, 16 FAT count, 17 root entries, 19 16-bit total, 22 16-bit FAT size, 24
	   sectors per track, 32 32-bit total, 40 FAT32 flags, 42 version, 44 root cluster; 510 and 511
	   hold the signature. */
	static const struct patch t[] = {
		{ "no signature", '6', 510, 1, 0x00, -1, 0 },
		{ "no signature FAT12", '2', 511, 1, 0x00, -1, 0 },
		{ "bytes per sector 0", '6', 11, 2, 0, -1, 0 },
		{ "bytes per sector 256", '6', 11, 2, 256, -1, 0 },
		{ "bytes per sector 1536", '2', 11, 2, 1536, -1, 0 },
		{ "sectors per cluster 0", '6', 13, 1, 0, -1, 0 },
		{ "sectors per cluster 3", '6', 13, 1, 3, -1, 0 },
		{ "sectors per cluster 6", '3', 13, 1, 6, -1, 0 },
		{ "sectors per track 64", '6', 24, 2, 64, -1, 0 },
		{ "no FAT copies", '6', 16, 1, 0, -1, 0 },
		{ "no reserved sectors", '6', 14, 2, 0, -1, 0 },
		{ "FAT size 0", '6', 22, 2, 0, -1, 0 },
		{ "FAT too small", '6', 22, 2, 1, -1, 0 },
		{ "total below data", '6', 19, 2, 10, -1, 0 },
		{ "clusters hit reserved values", '6', 19, 2, 0, 32, 200000 },
		{ "root entries 0, FAT16 size set", '6', 17, 2, 0, -1, 0 },
		{ "FAT32 version 1", '3', 42, 2, 1, -1, 0 },
		{ "FAT32 16-bit total", '3', 19, 2, 100, -1, 0 },
		{ "FAT32 active FAT 2 of 2", '3', 40, 2, 0x0082, -1, 0 },
		{ "FAT32 root cluster 0", '3', 44, 4, 0, -1, 0 },
		{ "FAT32 root cluster 1", '3', 44, 4, 1, -1, 0 },
		{ "FAT32 root cluster past end", '3', 44, 4, 0x0ffffff0, -1, 0 },
	};
	const char *base;
	size_t i;
	int error;

	attach();
	/* Base images of each width; every entry copies one of them to img, so each patch starts from
	   an unchanged boot sector. */
	fvt_sh("mkfs.fat -C -F 12 b12 1440 >/dev/null");
	fvt_sh("mkfs.fat -C -F 16 -s 4 b16 16384 >/dev/null");
	fvt_sh("mkfs.fat -C -F 32 b32 34000 >/dev/null");
	/* The FATs lie in the first MiB: that is all these tests read. */
	fvt_sh("truncate -s 1M b16 b32");
	for (i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		/* Picks the base image from the base letter: '2' is b12, '6' is b16, and anything else is
		   b32. */
		base = t[i].base == '2' ? "b12" : t[i].base == '6' ? "b16" :
		    "b32";
		fvt_sh("cp %s img", base);
		/* Patched ahead of the table entry, so that its 16-bit total of 0 and 32-bit total of
		   200000 sectors are judged on a layout where the cluster count is what is out of range. */
		if (strcmp(t[i].what, "clusters hit reserved values") == 0) {
			/* One sector per cluster and a FAT big enough. */
			fvt_patch("img", 13, "\1", 1);
			fvt_patch_le16("img", 22, 1024);
		}
		/* Writes the field at its width; 2 and 4-byte values go in little-endian order. */
		if (t[i].width == 1)
			fvt_patch("img", t[i].off, &t[i].value, 1);
		else if (t[i].width == 2)
			fvt_patch_le16("img", t[i].off, (uint16_t)t[i].value);
		else
			fvt_patch_le32("img", t[i].off, t[i].value);
		if (t[i].off2 >= 0)
			fvt_patch_le32("img", t[i].off2, t[i].value2);
		/* The snapshot is taken after patching, so a refused mount must leave the patched bytes
		   exactly as they are. */
		fvt_sh("cp img img.orig");
		/* Any result but EINVAL fails the entry. A mount that wrongly succeeds is unmounted first,
		   so the later entries can mount at MNT again. */
		error = fvt_mount(DEV, "img", MNT, 0, 0);
		if (error != EINVAL) {
			if (error == 0)
				fvt_unmount(DEV, MNT);
			vup_tc_fail("%s: mount gave %d, expected EINVAL",
			    t[i].what, error);
		}
		/* A refused mount must release every buffer it read. */
		VUP_CHECK_EQUAL(vk_buf_held(), 0);
		if (!fvt_files_equal("img", "img.orig"))
			vup_tc_fail("%s: image changed", t[i].what);
	}
	/* The unpatched images mount. */
	FVT_REQUIRE_OK(fvt_mount(DEV, "b16", MNT, 0, 0));
	fvt_unmount(DEV, MNT);
	FVT_REQUIRE_OK(fvt_mount(DEV, "b32", MNT, 0, 0));
	fvt_unmount(DEV, MNT);
	detach();
}

/* Byte offset of FAT copy n of an image. */
static long
fat_offset(const char *img, int n)
{
	size_t len;
	uint8_t *d = fvt_read_file(img, &len);
	/* Reads the whole image and takes little-endian fields from the boot sector: bytes per sector
	   at 11, reserved sectors at 14 and the 16-bit FAT size at 22. */
	unsigned bps = d[11] | d[12] << 8, res = d[14] | d[15] << 8;
	uint32_t fs = d[22] | d[23] << 8;
	long off;

	/* A FAT32 boot sector has 0 in the 16-bit size, so the 32-bit FAT size at 36 is used instead. */
	if (fs == 0)
		fs = d[36] | d[37] << 8 | (uint32_t)d[38] << 16 |
		    (uint32_t)d[39] << 24;
	/* The FAT copies follow the reserved sectors back to back: 1 reserved sector, 9-sector FATs
	   and 512-byte sectors put copy 1 at (1 + 9) * 512 = 5120. */
	off = (long)(res + (uint32_t)n * fs) * bps;
	free(d);
	return off;
}

static void
read_at(const char *img, long off, void *buf, size_t len)
{
	size_t flen;
	uint8_t *d = fvt_read_file(img, &flen);

	/* Reads the whole file on every call; a range that runs past its end fails the test. */
	if ((size_t)off + len > flen)
		vup_tc_fail("read past the end of %s", img);
	memcpy(buf, d + off, len);
	free(d);
}

VUP_TC(device_queries);
VUP_TC_HEAD(device_queries, tc)
{
	vup_tc_set_md_var(tc, "descr", "The volume mounts through a wedge of "
	    "type fat or a device without a label; logical sectors need "
	    "512-byte device sectors and a partition that holds the volume");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat");
}
VUP_TC_BODY(device_queries, tc)
{
	/* A FAT16 volume of 32768 sectors of 512 bytes. */
	static const struct {
		/* what names the case, l is the label the device reports, opts holds the mount options,
		   and error is the result the mount must give. */
		const char *what;
		struct vk_label l;
		uint32_t opts;
		int error;
	} t[] = {
		{ "fat wedge", { VK_LABEL_WEDGE, 512, 0, 0, 0, 0, "fat" },
		    0, 0 },
		{ "no label", { VK_LABEL_NONE, 512, 0, 0, 0, 0, "" }, 0, 0 },
		/* A failed partition query falls back to the wedge query. */
		{ "partition query fails", { VK_LABEL_FAIL, 512, 0, 0, 0, EIO,
		    "" }, 0, 0 },
		{ "logical, 1024-byte sectors", { VK_LABEL_PART, 1024, 4, 255, 0,
		    0, "" }, OPT_LOGICAL_SECTORS, EINVAL },
		{ "logical, wedge below the volume", { VK_LABEL_WEDGE, 512, 0,
		    0, 32767, 0, "fat" }, OPT_LOGICAL_SECTORS, EINVAL },
		{ "logical, wedge of the volume", { VK_LABEL_WEDGE, 512, 0, 0,
		    32768, 0, "fat" }, OPT_LOGICAL_SECTORS, 0 },
	};
	struct fvg_vol v;
	size_t i;
	int error;

	attach();
	fvt_sh("mkfs.fat -C -F 16 -s 4 img 16384 >/dev/null");
	for (i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		/* Attaches the image with the device reporting label l instead of the default. */
		error = fvt_mount_label(DEV, "img", MNT, 0, t[i].opts, &t[i].l);
		if (error != t[i].error)
			vup_tc_fail("%s: mount gave %d, expected %d", t[i].what,
			    error, t[i].error);
		if (error == 0) {
			volinfo(&v);
			/* Every accepted label must leave the volume at its full 32768 sectors. */
			VUP_CHECK_EQUAL(v.total_sectors, 32768);
			fvt_unmount(DEV, MNT);
		}
		VUP_CHECK_EQUAL(vk_buf_held(), 0);
	}
	detach();
}

VUP_TC(fat_entries);
VUP_TC_HEAD(fat_entries, tc)
{
	vup_tc_set_md_var(tc, "descr", "FAT12 and FAT32 entry writes keep the "
	    "neighbouring nibble and the top four bits");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat");
}
VUP_TC_BODY(fat_entries, tc)
{
	uint8_t b[8], c[8];
	uint32_t v;
	struct fvg_vol vi;

	attach();

	/* FAT12: entries 2 and 3 share byte 4. */
	fvt_sh("mkfs.fat -C -F 12 img 1440 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_SET, 2, NULL, 0xabc));
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_SET, 3, NULL, 0x456));
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_GET, 2, &v, 0));
	VUP_CHECK_EQUAL(v, 0xabc);
	/* Entry 2 is rewritten; its high bits share byte 4 with entry 3, which must read back
	   unchanged. */
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_SET, 2, NULL, 0x111));
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_GET, 3, &v, 0));
	VUP_CHECK_EQUAL(v, 0x456);
	/* GET and SET together return the old value, 0x456, while storing 0x789. */
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_GET | FVG_SET, 3, &v, 0x789));
	VUP_CHECK_EQUAL(v, 0x456);
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_GET, 2, &v, 0));
	VUP_CHECK_EQUAL(v, 0x111);
	volinfo(&vi);
	/* Cluster numbers below 2 or above max_cluster have no FAT entry and are refused. */
	FVT_REQUIRE_ERR(fvg_fatentry(MNT, FVG_GET, 1, &v, 0), EINVAL);
	FVT_REQUIRE_ERR(fvg_fatentry(MNT, FVG_GET, vi.max_cluster + 1, &v, 0),
	    EINVAL);
	fvt_unmount(DEV, MNT);
	/* Entry 2 starts 3 bytes into the FAT (2 * 1.5), and entry 3 ends at byte 5. With 0x111 and
	   0x789 stored, the bytes are 0x11, then 0x91 (entry 3's low nibble 0x9 above entry 2's top
	   nibble 0x1), then 0x78, and copy 1 must match. */
	read_at("img", fat_offset("img", 0) + 3, b, 3);
	read_at("img", fat_offset("img", 1) + 3, c, 3);
	VUP_CHECK(b[0] == 0x11 && b[1] == 0x91 && b[2] == 0x78);
	VUP_CHECK(memcmp(b, c, 3) == 0);

	/* FAT32: the top four bits stay, reading masks them. */
	fvt_sh("mkfs.fat -C -F 32 img32 34000 >/dev/null");
	/* Entry 5 lies 5 * 4 = 20 bytes into each copy; only its top four bits are set, and these are
	   outside the entry's value. */
	fvt_patch_le32("img32", fat_offset("img32", 0) + 5 * 4, 0xf0000000u);
	fvt_patch_le32("img32", fat_offset("img32", 1) + 5 * 4, 0xf0000000u);
	FVT_REQUIRE_OK(fvt_mount(DEV, "img32", MNT, 0, 0));
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_GET, 5, &v, 0));
	VUP_CHECK_EQUAL(v, 0);
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_SET, 5, NULL, 0x0fffffff));
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_GET, 5, &v, 0));
	VUP_CHECK_EQUAL(v, 0x0fffffff);
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_SET, 5, NULL, 0x123));
	fvt_unmount(DEV, MNT);
	read_at("img32", fat_offset("img32", 0) + 5 * 4, b, 4);
	read_at("img32", fat_offset("img32", 1) + 5 * 4, c, 4);
	/* 0x123 stored little-endian, with the top nibble 0xf kept, gives the bytes 23 01 00 f0. */
	VUP_CHECK(b[0] == 0x23 && b[1] == 0x01 && b[2] == 0 && b[3] == 0xf0);
	VUP_CHECK(memcmp(b, c, 4) == 0);
	detach();
}

/* A free run of n clusters near the end of the volume. */
static uint32_t
free_run_near_end(const struct fvg_vol *v, uint32_t n)
{
	uint32_t s;

	/* Starts n + 8 clusters below max_cluster and steps down. fvg_chainlength counts how many
	   clusters from s on, up to n, are free in a row, so a result of n means the whole run is
	   free. */
	for (s = v->max_cluster - n - 8; s > 2; s--)
		if (fvg_chainlength(MNT, s, n) == n)
			return s;
	vup_tc_fail("no free run of %u clusters", n);
}

static void
check_map(void *node, uint32_t fcn, uint32_t expect)
{
	uint32_t cn;

	/* File clusters count from 0 at the node's start cluster; the map must succeed and give
	   expect. */
	FVT_REQUIRE_OK(fvg_node_map(node, fcn, &cn));
	if (cn != expect)
		vup_tc_fail("file cluster %u maps to %u, expected %u", fcn, cn,
		    expect);
}

static uint32_t
chain_length(void *node)
{
	uint32_t cn;

	/* Asks for a file cluster no chain reaches. The walk ends with E2BIG and leaves in cn the
	   number of clusters it passed, which is the chain's length. */
	FVT_REQUIRE_ERR(fvg_node_map(node, 0xffffffffu, &cn), E2BIG);
	return cn;
}

static void
allocation_on(const char *mkfs)
{
	struct fvg_vol v0, v;
	void *a, *b, *c;
	uint32_t s, first, cn, i;
	unsigned long fsck_free;
	long f0, f1;
	size_t len;
	uint8_t *d;

	/* The two 37 KiB files occupy clusters before the volume is mounted, so allocation must work
	   around used space. f2 is checked at the end for damage. */
	fvt_sh("rm -f img && mkfs.fat -C %s >/dev/null", mkfs);
	fvt_sh("dd if=/dev/urandom of=f1 bs=1k count=37 2>/dev/null && "
	    "mcopy -i img f1 ::f1 && mcopy -i img f1 ::f2");
	/* fvt_fsck_clean gives fsck.fat's free cluster count for the image. */
	fsck_free = fvt_fsck_clean("img");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	volinfo(&v0);
	VUP_CHECK_EQUAL(v0.free_count, fsck_free);

	/* A new file gets a run anywhere. */
	a = fvg_node_new(MNT, 0);
	/* A node made with start 0 has no clusters; its first extension gives the chain's start
	   cluster. */
	FVT_REQUIRE_OK(fvg_node_extend(a, 3, &first));
	VUP_CHECK_EQUAL(fvg_node_start(a), first);
	VUP_CHECK_EQUAL(chain_length(a), 3);

	/* Appending where the next clusters are free extends in place. */
	s = free_run_near_end(&v0, 12);
	/* Marks s as a one-cluster chain for b to start from; s + 1 to s + 11 stay free. */
	FVT_REQUIRE_OK(fvg_chainalloc(MNT, s, 1, &first));
	b = fvg_node_new(MNT, s);
	FVT_REQUIRE_OK(fvg_node_extend(b, 3, &first));
	VUP_CHECK_EQUAL(first, s + 1);
	for (i = 1; i <= 3; i++)
		check_map(b, i, s + i);

	/*
	 * Only 2 of 4 follow: a whole run of 4 found by the search wins
	 * over the partial run in place.
	 */
	FVT_REQUIRE_OK(fvg_chainalloc(MNT, s + 6, 1, &first));
	/* c takes s + 6, so after b's clusters s to s + 3, only s + 4 and s + 5 are free in place. */
	c = fvg_node_new(MNT, s + 6);
	FVT_REQUIRE_OK(fvg_node_extend(b, 4, &first));
	FVT_REQUIRE_OK(fvg_node_map(b, 4, &cn));
	VUP_CHECK_EQUAL(cn, first);
	for (i = 5; i <= 7; i++)
		check_map(b, i, first + i - 4);
	/* The partial run at s + 4 and s + 5 is left unused and still free. */
	VUP_CHECK(first != s + 4);
	VUP_CHECK_EQUAL(chain_length(b), 8);
	VUP_CHECK_EQUAL(fvg_chainlength(MNT, s + 4, 2), 2);

	volinfo(&v);
	/* a took 3 clusters, b took 8 (1 + 3 + 4) and c took 1, so 12 fewer are free. */
	VUP_CHECK_EQUAL(v.free_count, v0.free_count - 3 - 8 - 1);
	VUP_CHECK_EQUAL(v.clear_bits, v.free_count);

	/* Freeing gives everything back. */
	FVT_REQUIRE_OK(fvg_freechain(MNT, fvg_node_start(a)));
	FVT_REQUIRE_OK(fvg_freechain(MNT, fvg_node_start(b)));
	FVT_REQUIRE_OK(fvg_freechain(MNT, fvg_node_start(c)));
	/* Clusters 1 and past the end free nothing. */
	FVT_REQUIRE_OK(fvg_freechain(MNT, 1));
	FVT_REQUIRE_OK(fvg_freechain(MNT, v0.max_cluster + 1));
	volinfo(&v);
	VUP_CHECK_EQUAL(v.free_count, v0.free_count);
	VUP_CHECK_EQUAL(v.clear_bits, v.free_count);
	fvg_node_free(a);
	fvg_node_free(b);
	fvg_node_free(c);
	fvt_unmount(DEV, MNT);

	/* fsck agrees, and the FAT copies are equal. */
	VUP_CHECK_EQUAL(fvt_fsck_clean("img"), v0.free_count);
	f0 = fat_offset("img", 0);
	f1 = fat_offset("img", 1);
	d = fvt_read_file("img", &len);
	/* f1 - f0 is one FAT's length, so the whole of copy 0 is compared with copy 1. */
	VUP_CHECK(memcmp(d + f0, d + f1, (size_t)(f1 - f0)) == 0);
	free(d);
	/* f2 was copied in before the volume was mounted; its bytes must still match the random
	   source. */
	fvt_sh("mcopy -n -i img ::f2 f2.out && cmp f1 f2.out");
}

VUP_TC(allocation);
VUP_TC_HEAD(allocation, tc)
{
	vup_tc_set_md_var(tc, "descr", "Allocation, extension and freeing of "
	    "chains keep the FAT copies, FSInfo and the bitmap in step");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy");
}
VUP_TC_BODY(allocation, tc)
{
	attach();
	/* The three geometries cover FAT12, FAT16 with 1024-byte sectors and two-sector clusters, and
	   FAT32. */
	allocation_on("-F 12 -s 1 -S 512 img 2000");
	allocation_on("-F 16 -s 2 -S 1024 img 16384");
	allocation_on("-F 32 -s 1 -S 512 img 34000");
	detach();
}

VUP_TC(bitmap_end);
VUP_TC_HEAD(bitmap_end, tc)
{
	vup_tc_set_md_var(tc, "descr", "A file that ends at the last cluster "
	    "grows without touching memory past the in-use bitmap");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat");
}
VUP_TC_BODY(bitmap_end, tc)
{
	/*
	 * 4062 and 4094 clusters: the last cluster is the last bit of the
	 * bitmap, so the cluster after it lies in a word that is not there.
	 */
	static const char *images[] = {
	    "-a -F 12 -s 1 -R 1 -r 16 img 2044",
	    "-a -F 16 -s 1 -R 1 -r 16 img 2064" };
	struct fvg_vol v0, v;
	uint32_t first;
	void *n;
	size_t i;

	attach();
	for (i = 0; i < 2; i++) {
		fvt_sh("rm -f img && mkfs.fat -C %s >/dev/null", images[i]);
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		volinfo(&v0);
		/* No cluster past the end counts as free. At max_cluster exactly one does, even when 5 are
		   asked for. */
		VUP_CHECK_EQUAL(fvg_chainlength(MNT, v0.max_cluster + 1, 5), 0);
		VUP_CHECK_EQUAL(fvg_chainlength(MNT, v0.max_cluster, 5), 1);
		/* A run past the end is refused before anything is marked. */
		FVT_REQUIRE_ERR(fvg_chainalloc(MNT, v0.max_cluster, 2, &first),
		    EINVAL);
		/* The refused allocation must leave the free count and the bitmap untouched. */
		volinfo(&v);
		VUP_CHECK_EQUAL(v.free_count, v0.free_count);
		VUP_CHECK_EQUAL(v.clear_bits, v0.free_count);

		/* With max_cluster used as a one-cluster file, an extension by 2 cannot continue in place,
		   so the run has to come from lower clusters. */
		FVT_REQUIRE_OK(fvg_chainalloc(MNT, v0.max_cluster, 1, &first));
		n = fvg_node_new(MNT, v0.max_cluster);
		FVT_REQUIRE_OK(fvg_node_extend(n, 2, &first));
		VUP_CHECK(first < v0.max_cluster);
		VUP_CHECK_EQUAL(chain_length(n), 3);
		/* Freeing from max_cluster follows its link into the lower run and frees all three
		   clusters. */
		FVT_REQUIRE_OK(fvg_freechain(MNT, v0.max_cluster));
		volinfo(&v);
		VUP_CHECK_EQUAL(v.free_count, v0.free_count);
		VUP_CHECK_EQUAL(v.clear_bits, v.free_count);
		fvg_node_free(n);
		fvt_unmount(DEV, MNT);
		/* fsck.fat must find the image clean, with the free count it had after mkfs.fat. */
		VUP_CHECK_EQUAL(fvt_fsck_clean("img"), v0.free_count);
	}
	detach();
}

VUP_TC(damaged_chains);
VUP_TC_HEAD(damaged_chains, tc)
{
	vup_tc_set_md_var(tc, "descr", "Links to 0, 1 or past the end and "
	    "cycles give EIO; a reserved value ends a chain");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat");
}
VUP_TC_BODY(damaged_chains, tc)
{
	struct fvg_vol v0, v;
	uint32_t c[3], cn, first;
	uint32_t bad[3];
	void *n, *m;
	size_t i;

	attach();
	fvt_sh("mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	volinfo(&v0);
	/* Three one-cluster extensions build a 3-cluster chain; mapping file clusters 0 to 2 gives its
	   clusters c[0] to c[2]. */
	n = fvg_node_new(MNT, 0);
	FVT_REQUIRE_OK(fvg_node_extend(n, 1, &first));
	FVT_REQUIRE_OK(fvg_node_extend(n, 1, &first));
	FVT_REQUIRE_OK(fvg_node_extend(n, 1, &first));
	for (i = 0; i < 3; i++)
		FVT_REQUIRE_OK(fvg_node_map(n, (uint32_t)i, &c[i]));
	fvg_node_free(n);

	/* Each bad value is written as c[1]'s link. Mapping file cluster 2 and walking the whole chain
	   must both fail with EIO. */
	bad[0] = 0;
	bad[1] = 1;
	bad[2] = v0.max_cluster + 1;
	for (i = 0; i < 3; i++) {
		FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_SET, c[1], NULL, bad[i]));
		n = fvg_node_new(MNT, c[0]);
		FVT_REQUIRE_ERR(fvg_node_map(n, 2, &cn), EIO);
		FVT_REQUIRE_ERR(fvg_node_map(n, 0xffffffffu, &cn), EIO);
		fvg_node_free(n);
	}

	/* The bad-cluster mark ends the chain like end of chain. */
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_SET, c[1], NULL, v0.fat_mask - 8));
	n = fvg_node_new(MNT, c[0]);
	FVT_REQUIRE_ERR(fvg_node_map(n, 2, &cn), E2BIG);
	/* The walk passed c[0] and c[1] before the mark stopped it. */
	VUP_CHECK_EQUAL(cn, 2);
	fvg_node_free(n);

	/* A cycle: walks end with EIO, freeing stops at a free cluster. */
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_SET, c[1], NULL, c[2]));
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_SET, c[2], NULL, c[0]));
	n = fvg_node_new(MNT, c[0]);
	FVT_REQUIRE_ERR(fvg_node_map(n, 0xffffffffu, &cn), EIO);
	/* A fixed index still maps: c[0], c[1], c[2], c[0], c[1], c[2] puts index 5 at c[2]. */
	FVT_REQUIRE_OK(fvg_node_map(n, 5, &cn));
	VUP_CHECK_EQUAL(cn, c[2]);
	fvg_node_free(n);
	/* Freeing clears c[0], c[1] and c[2], then reaches c[0] already free and stops, so all three
	   come back. */
	FVT_REQUIRE_OK(fvg_freechain(MNT, c[0]));
	volinfo(&v);
	VUP_CHECK_EQUAL(v.free_count, v0.free_count);
	VUP_CHECK_EQUAL(v.clear_bits, v.free_count);

	/* Start clusters from entries are checked the same way. */
	m = fvg_node_new(MNT, 1);
	FVT_REQUIRE_ERR(fvg_node_map(m, 0, &cn), EIO);
	fvg_node_free(m);
	/* A start past max_cluster is refused for mapping and for extension alike. */
	m = fvg_node_new(MNT, v0.max_cluster + 5);
	FVT_REQUIRE_ERR(fvg_node_map(m, 0, &cn), EIO);
	FVT_REQUIRE_ERR(fvg_node_extend(m, 1, &first), EIO);
	fvg_node_free(m);
	fvt_unmount(DEV, MNT);
	detach();
}

static long
fsinfo_offset(const char *img)
{
	uint8_t b[2];

	/* The FSInfo sector number is the 16-bit field at 48 of a FAT32 boot sector. Multiplying by
	   512 assumes 512-byte sectors, as in the FAT32 images this test makes. */
	read_at(img, 48, b, 2);
	return (long)(b[0] | b[1] << 8) * 512;
}

static void
put_file(const char *name, size_t len)
{
	uint8_t *buf = malloc(len);
	char path[256];

	/* The fill is seeded with the length, so files of different sizes get different contents. */
	fvt_fill(buf, len, (unsigned)len);
	snprintf(path, sizeof(path), "%s/%s", MNT, name);
	fvt_put(path, buf, len);
	free(buf);
}

VUP_TC(fsinfo);
VUP_TC_HEAD(fsinfo, tc)
{
	vup_tc_set_md_var(tc, "descr", "The FSInfo sector follows the free "
	    "count; a bad one is never written; a wild hint is ignored, an "
	    "unknown one kept up");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat");
}
VUP_TC_BODY(fsinfo, tc)
{
	struct fvg_vol v;
	uint8_t before[512], after[512];
	uint32_t fr, nf;
	long fsi;

	attach();

	/* A hint beyond the volume. */
	fvt_sh("mkfs.fat -C -F 32 img 34000 >/dev/null");
	fsi = fsinfo_offset("img");
	/* In FSInfo, byte 488 holds the free count and byte 492 the next-free hint; here the hint is
	   set to a cluster past the volume. */
	fvt_patch_le32("img", fsi + 492, 0x0ffffff0);
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	volinfo(&v);
	VUP_CHECK(v.fsinfo_sector != 0);
	put_file("a", 70000);
	fvt_unmount(DEV, MNT);
	read_at("img", fsi, after, 512);
	/* After a 70000-byte write, the hint must name a real cluster, and the stored free count must
	   match fsck.fat. */
	fr = after[488] | after[489] << 8 | (uint32_t)after[490] << 16 |
	    (uint32_t)after[491] << 24;
	nf = after[492] | after[493] << 8 | (uint32_t)after[494] << 16 |
	    (uint32_t)after[495] << 24;
	VUP_CHECK(nf >= 2 && nf <= v.max_cluster);
	VUP_CHECK_EQUAL(fr, fvt_fsck_clean("img"));

	/* A wrong signature: FSInfo is left alone. */
	fvt_sh("rm -f img && mkfs.fat -C -F 32 img 34000 >/dev/null");
	/* fsi was taken from the first image and still holds, since the same mkfs.fat command rebuilds
	   the same layout. Overwriting the lead signature leaves the sector unrecognised. */
	fvt_patch("img", fsi, "XXXX", 4);
	read_at("img", fsi, before, 512);
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	volinfo(&v);
	/* A fsinfo_sector of 0 means the volume runs without FSInfo. */
	VUP_CHECK_EQUAL(v.fsinfo_sector, 0);
	put_file("a", 70000);
	fvt_unmount(DEV, MNT);
	read_at("img", fsi, after, 512);
	VUP_CHECK(memcmp(before, after, 512) == 0);

	/*
	 * A hint of all ones (not known) on a sound volume: the free count
	 * still follows every change, as fsck.fat counts it.
	 */
	fvt_sh("rm -f img && mkfs.fat -C -F 32 img 34000 >/dev/null");
	/* The hint becomes all ones; only the free count at 488 is checked afterwards. */
	fvt_patch_le32("img", fsi + 492, 0xffffffffu);
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	put_file("a", 100000);
	fvt_unmount(DEV, MNT);
	read_at("img", fsi, after, 512);
	fr = after[488] | after[489] << 8 | (uint32_t)after[490] << 16 |
	    (uint32_t)after[491] << 24;
	VUP_CHECK_EQUAL(fr, fvt_fsck_clean("img"));
	detach();
}

VUP_TC(active_fat);
VUP_TC_HEAD(active_fat, tc)
{
	vup_tc_set_md_var(tc, "descr", "FAT32 with mirroring off uses the "
	    "active copy only");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat");
}
VUP_TC_BODY(active_fat, tc)
{
	struct fvg_vol v;
	size_t len, len2;
	uint8_t *d0, *d1;
	long f0, f1;

	attach();
	fvt_sh("mkfs.fat -C -F 32 img 34000 >/dev/null");
	/* The flags at 40 become 0x0081: bit 7 turns mirroring off, and the low bits make FAT 1, the
	   second copy, active. */
	fvt_patch_le16("img", 40, 0x0081);
	fvt_sh("cp img img.orig");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	volinfo(&v);
	VUP_CHECK_EQUAL(v.active_fat, 1);
	VUP_CHECK((v.flags & 0x20000000u) == 0);
	put_file("a", 10000);
	fvt_unmount(DEV, MNT);
	f0 = fat_offset("img", 0);
	f1 = fat_offset("img", 1);
	d0 = fvt_read_file("img", &len);
	d1 = fvt_read_file("img.orig", &len2);
	/* Copy 0 must be as mkfs.fat left it, while copy 1 took the writes of file a. */
	VUP_CHECK(memcmp(d0 + f0, d1 + f0, (size_t)(f1 - f0)) == 0);
	VUP_CHECK(memcmp(d0 + f1, d1 + f1, (size_t)(f1 - f0)) != 0);
	free(d0);
	free(d1);
	detach();
}

VUP_TC(io_errors);
VUP_TC_HEAD(io_errors, tc)
{
	vup_tc_set_md_var(tc, "descr", "An I/O error in a FAT write surfaces "
	    "as an error and no buffer stays held");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat");
}
VUP_TC_BODY(io_errors, tc)
{
	struct fvg_vol v;
	uint32_t first;
	void *n;

	attach();
	fvt_sh("mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null");

	/* Synchronous mount: the write fails at once. */
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, VK_MNT_SYNCHRONOUS, 0));
	volinfo(&v);
	/* With a synchronous mount, the next device write is the FAT update of entry 10, and it is
	   made to fail. */
	FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_WRITE, 1, 0));
	FVT_REQUIRE_ERR(fvg_fatentry(MNT, FVG_SET, 10, NULL, 0xffff), EIO);
	VUP_CHECK_EQUAL(vk_buf_held(), 0);
	/* Armed again before the extension, so one of its FAT writes fails. */
	FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_WRITE, 1, 0));
	n = fvg_node_new(MNT, 0);
	FVT_REQUIRE_ERR(fvg_node_extend(n, 3, &first), EIO);
	VUP_CHECK_EQUAL(vk_buf_held(), 0);
	fvg_node_free(n);
	{
		struct fvg_vol after;

		/* The run whose FAT write failed is free again. */
		volinfo(&after);
		VUP_CHECK_EQUAL(after.free_count, v.free_count);
		VUP_CHECK_EQUAL(after.clear_bits, after.free_count);
	}
	/* With failures off, entry 10 is set back to 0 and the bitmap must again agree with the free
	   count. */
	FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_WRITE, 0, 0));
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_SET, 10, NULL, 0));
	volinfo(&v);
	VUP_CHECK_EQUAL(v.clear_bits, v.free_count);

	/*
	 * The run is written (two FAT copies), then the link to it fails:
	 * the run is given back.
	 */
	n = fvg_node_new(MNT, 0);
	FVT_REQUIRE_OK(fvg_node_extend(n, 2, &first));
	volinfo(&v);
	FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_WRITE, 3, 0));
	FVT_REQUIRE_ERR(fvg_node_extend(n, 50, &first), EIO);
	FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_WRITE, 0, 0));
	{
		struct fvg_vol after;

		volinfo(&after);
		VUP_CHECK_EQUAL(after.free_count, v.free_count);
		VUP_CHECK_EQUAL(after.clear_bits, after.free_count);
	}
	/* The node keeps its first 2 clusters. They are freed so the image ends as it began. */
	VUP_CHECK_EQUAL(chain_length(n), 2);
	FVT_REQUIRE_OK(fvg_freechain(MNT, fvg_node_start(n)));
	fvg_node_free(n);
	fvt_unmount(DEV, MNT);

	/* Delayed writes: the error comes with the sync. */
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	/* Without VK_MNT_SYNCHRONOUS, the set stays cached and succeeds; the armed failure then hits
	   the write-back that vk_sync starts. */
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_SET, 10, NULL, 0xffff));
	FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_WRITE, 1, 1));
	VUP_CHECK(vk_sync() != 0);
	VUP_CHECK_EQUAL(vk_buf_held(), 0);
	FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_WRITE, 0, 0));
	/* Failures off, entry 10 is cleared before unmounting. */
	FVT_REQUIRE_OK(fvg_fatentry(MNT, FVG_SET, 10, NULL, 0));
	fvt_unmount(DEV, MNT);
	detach();
}

/*
 * One write of a command fails, as a write into a hole of a sparse image
 * fails on a full host, while the writes before and after it go through.
 * Whatever reached the disk names no free cluster and the two FATs agree:
 * the FAT marks a cluster used, in both copies, before an entry or a link
 * names it, and a copy whose write failed leaves the other as it was.
 */
enum { WF_MKDIR, WF_MKDIR_SUB, WF_APPEND, WF_GROW, WF_PUT, WF_DIRGROW,
	WF_RM, WF_SHRINK, WF_REPLACE, WF_NOPS };
/* One name per op, in enum order, used only in the failure report. */
static const char *const wf_names[WF_NOPS] = { "mkdir /new", "mkdir /d/new",
	"write /f past its end", "truncate /f up", "put /g", "20 files in /d",
	"rm /d/x", "truncate /f down", "mv /d/x over /f" };
/* WF_OLD is the size of /f in the base image. WF_AT and WF_LEN are the offset and length of the
   append and the put. WF_GROWN and WF_SHRUNK are the sizes the truncates set. */
enum { WF_OLD = 1000, WF_AT = 700, WF_LEN = 3000, WF_GROWN = 5000,
	WF_SHRUNK = 100 };

static int
wf_run(int op, const uint8_t *data)
{
	/* Runs op on the mounted volume and returns its first error; for a written file, a write error
	   wins over the close error. */
	char path[64];
	size_t done;
	int fd, error, e;

	switch (op) {
	case WF_MKDIR:
		return vk_mkdir(MNT "/new", 0755);
	case WF_MKDIR_SUB:
		return vk_mkdir(MNT "/d/new", 0755);
	case WF_APPEND:
	case WF_PUT:
		error = vk_open(op == WF_PUT ? MNT "/g" : MNT "/f",
		    op == WF_PUT ? VK_O_CREAT | VK_O_EXCL | VK_O_WRONLY :
		    VK_O_WRONLY, 0644, &fd);
		if (error)
			return error;
		error = vk_pwrite(fd, data, WF_LEN, op == WF_PUT ? 0 : WF_AT,
		    &done);
		e = vk_close(fd);
		return error ? error : e;
	case WF_GROW:
		return vk_truncate(MNT "/f", WF_GROWN);
	case WF_RM:
		return vk_unlink(MNT "/d/x");
	case WF_SHRINK:
		return vk_truncate(MNT "/f", WF_SHRUNK);
	case WF_REPLACE:
		return vk_rename(MNT "/d/x", MNT "/f");
	/* The default case is WF_DIRGROW: 20 empty files, E00 to E19, are created in /d, stopping at
	   the first failure. */
	default:
		for (int i = 0; i < 20; i++) {
			snprintf(path, sizeof(path), MNT "/d/E%02d", i);
			if ((error = vk_open(path, VK_O_CREAT | VK_O_WRONLY,
			    0644, &fd)) != 0)
				return error;
			if ((error = vk_close(fd)) != 0)
				return error;
		}
		return 0;
	}
}

/* What fsck.fat -n finds worse than lost clusters in img: 0 for nothing. */
static int
wf_fsck_bad(const char *img)
{
	/* fsck.fat -n changes nothing. grep -v drops the banner, the image-name line, lost-cluster and
	   auto-correct lines and empty lines, and the leading ! makes the status 0 only when no other
	   line remains. */
	return fvt_sh_status("fsck.fat -n %s > fsck.out 2>&1; "
	    "! grep -v -e '^fsck.fat ' -e '^Leaving filesystem unchanged' "
	    "-e '^%s' -e '^Reclaimed [0-9]* unused cluster' "
	    "-e '^Free cluster summary' "
	    "-e '^  Auto-correcting' -e '^$' fsck.out >/dev/null", img, img);
}

VUP_TC(fat_first);
VUP_TC_HEAD(fat_first, tc)
{
	vup_tc_set_md_var(tc, "descr", "A command one of whose writes fails "
	    "leaves the FAT marking every cluster an entry or link names, "
	    "both copies alike, and the file as before or after; one that "
	    "reports success leaves the image as without the failure");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy");
	vup_tc_set_md_var(tc, "timeout", "500");
}
VUP_TC_BODY(fat_first, tc)
{
	/* Each width gets a base image with /f (WF_OLD bytes), a directory /d and /d/x (600 bytes of
	   data). Each op runs once cleanly to count its writes and record want.img, then once for each
	   write k with write k failing. */
	static const char *const mkfs[] = {
		"mkfs.fat -C -F 12 -s 1 base.img 2000",
		"mkfs.fat -C -F 16 -s 1 base.img 20000",
		"mkfs.fat -C -F 32 -s 1 base.img 40000",
	};
	/* Static, so the arrays start zeroed: grown is old followed by zeroes up to WF_GROWN, and
	   written is old's first WF_AT bytes followed by data. */
	static uint8_t old[WF_OLD], data[WF_LEN], grown[WF_GROWN],
	    written[WF_AT + WF_LEN];
	struct vk_dev_stats st;
	unsigned long k, nwrites;
	int fd, error, e, bad, nbad = 0;
	size_t done;

	(void)tc;
	/* the same dates in every run, so that images compare */
	vk_clock_set(1700000000, 0);
	fvt_fill(old, sizeof(old), 3);
	fvt_fill(data, sizeof(data), 5);
	memcpy(grown, old, sizeof(old));
	memcpy(written, old, WF_AT);
	memcpy(written + WF_AT, data, WF_LEN);
	/* Reference files for cmp: the contents /f or /g should have after each data op. */
	fvt_write_file("old", old, sizeof(old));
	fvt_write_file("grown", grown, sizeof(grown));
	fvt_write_file("written", written, sizeof(written));
	fvt_write_file("data", data, sizeof(data));
	fvt_write_file("shrunk", old, WF_SHRUNK);
	attach();
	for (size_t t = 0; t < sizeof(mkfs) / sizeof(mkfs[0]); t++) {
		fvt_sh("rm -f base.img && %s >/dev/null", mkfs[t]);
		FVT_REQUIRE_OK(fvt_mount(DEV, "base.img", MNT, 0, 0));
		fvt_put(MNT "/f", old, sizeof(old));
		FVT_REQUIRE_OK(vk_mkdir(MNT "/d", 0755));
		FVT_REQUIRE_OK(vk_open(MNT "/d/x", VK_O_CREAT | VK_O_WRONLY,
		    0644, &fd));
		FVT_REQUIRE_OK(vk_write(fd, data, 600, &done));
		FVT_REQUIRE_OK(vk_close(fd));
		fvt_unmount(DEV, MNT);
		for (int op = 0; op < WF_NOPS; op++) {
			nwrites = 0;
			/* k = 0 is the clean run that sets nwrites, so the loop then covers failing writes 1
			   through nwrites. */
			for (k = 0; k == 0 || k <= nwrites; k++) {
				fvt_sh("cp --sparse=always base.img img");
				FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0,
				    0));
				if (k > 0)
					FVT_REQUIRE_OK(vk_dev_fail(DEV,
					    VK_IO_WRITE, k, 0));
				error = wf_run(op, data);
				/* Unmount writes out what the command left cached, so it may be the call that
				   meets the failing write; the device stats then count every write of the run. */
				e = vk_unmount(MNT, 0);
				FVT_REQUIRE_OK(vk_dev_stats(DEV, &st));
				if (k == 0) {
					FVT_REQUIRE_OK(error);
					FVT_REQUIRE_OK(e);
					nwrites = (unsigned long)st.writes;
				}
				/* what reached the disk, vkfs gone */
				fvt_sh("cp img judged.img");
				if (k == 0)
					fvt_sh("cp img want.img");
				/* Failures are switched off before any cleanup. A failed unmount is retried so the
				   device can detach. */
				FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_WRITE,
				    0, 0));
				if (e != 0)
					FVT_REQUIRE_OK(vk_unmount(MNT, 0));
				FVT_REQUIRE_OK(vk_dev_detach(DEV));
				VUP_CHECK_EQUAL(vk_buf_held(), 0);
				/* bad starts from fsck.fat's verdict; bit 4 and bit 2 are added by the checks
				   below. */
				bad = wf_fsck_bad("judged.img");
				/* success said: nothing lost, not a cluster */
				if (k > 0 && error == 0 && e == 0 &&
				    fvt_sh_status("cmp -s judged.img want.img")
				    != 0)
					bad |= 4;
				/* a failed write-back names its files lost */
				if (e == 0 && (op == WF_APPEND ||
				    op == WF_GROW || op == WF_PUT ||
				    op == WF_SHRINK)) {
					/* want is what the file should hold after the op, and as_was what it held
					   before. For WF_PUT, /g did not exist, which compares as an empty file. */
					const char *want = op == WF_APPEND ?
					    "written" : op == WF_GROW ?
					    "grown" : op == WF_SHRINK ?
					    "shrunk" : "data";
					const char *as_was = op == WF_PUT ?
					    "/dev/null" : "old";
					int after, before;

					/* If mcopy cannot read the file, out is made empty. */
					fvt_sh("rm -f out; mcopy -n -i "
					    "judged.img ::%s out 2>/dev/null "
					    "|| : > out", op == WF_PUT ? "g" :
					    "f");
					after = fvt_sh_status("cmp -s out %s",
					    want) == 0;
					before = fvt_sh_status("cmp -s out %s",
					    as_was) == 0;
					/* done: as after; else either */
					if (error == 0 ? !after :
					    !after && !before)
						bad |= 2;
				}
				/* Each damaged run is reported with fsck.fat's output, and its image is kept as
				   bad-<width index>-<op>-<k>.img; the test fails once, at the end. */
				if (bad) {
					fprintf(stderr, "FAT%d, %s, write %lu "
					    "of %lu failing: command %d, "
					    "unmount %d, %s\n", t == 0 ? 12 :
					    t == 1 ? 16 : 32, wf_names[op], k,
					    nwrites, error, e, bad & 2 ?
					    "file neither as before nor after"
					    : bad & 4 ? "success said, but the "
					    "image is not as without the failure"
					    : "fsck.fat:");
					fvt_sh("cat fsck.out >&2; "
					    "cp judged.img bad-%zu-%d-%lu.img",
					    t, op, k);
					nbad++;
				}
			}
		}
	}
	vk_clock_set(-1, 0);
	if (nbad)
		vup_tc_fail("%d runs left the volume damaged", nbad);
	detach();
}

/*
 * A growth whose zeroes cannot reach the disk (the cluster of the file's
 * old end fails every write) fails at once and leaves nothing unwritten
 * behind: the file is not told lost at unmount, and the disk holds it as
 * it was.
 */
VUP_TC(grow_unwritten);
VUP_TC_HEAD(grow_unwritten, tc)
{
	vup_tc_set_md_var(tc, "descr", "A growing truncate whose zeroes fail "
	    "to be written fails with the file as before and nothing left to "
	    "write");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy");
}
VUP_TC_BODY(grow_unwritten, tc)
{
	static const char *const mkfs[] = {
		"mkfs.fat -C -F 12 img 2000",
		"mkfs.fat -C -F 16 img 20000",
		"mkfs.fat -C -F 32 -s 1 img 40000",
	};
	static const char mark[] = "old end of the file, hello";
	static const uint64_t lengths[] = { 100, 5000, 300000 };
	struct vk_stat st;
	uint8_t *d, *at;
	size_t len;
	int unwritten;

	(void)tc;
	/* want holds the mark bytes alone, which is what /f must still contain at the end. */
	fvt_write_file("want", mark, sizeof(mark) - 1);
	attach();
	for (size_t t = 0; t < sizeof(mkfs) / sizeof(mkfs[0]); t++)
		for (size_t l = 0; l < sizeof(lengths) / sizeof(lengths[0]);
		    l++) {
			fvt_sh("rm -f img && %s >/dev/null", mkfs[t]);
			FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
			fvt_put(MNT "/f", mark, sizeof(mark) - 1);
			fvt_unmount(DEV, MNT);
			/* Locates the mark in the image, which gives the byte offset of /f's only data
			   cluster, since the 26-byte mark fills less than one cluster. */
			d = fvt_read_file("img", &len);
			at = memmem(d, len, mark, sizeof(mark) - 1);
			if (at == NULL)
				vup_tc_fail("the file's bytes are not in img");
			FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
			/* Arms write failures at the mark's offset, so the cluster of the file's old end
			   cannot be written. */
			FVT_REQUIRE_OK(vk_dev_fail_range(DEV, VK_IO_WRITE,
			    (uint64_t)(at - d), 1));
			free(d);
			/* Each length grows the 26-byte file; the truncate must fail at once and leave the
			   size as it was. */
			FVT_REQUIRE_ERR(vk_truncate(MNT "/f", lengths[l]),
			    EIO);
			FVT_REQUIRE_OK(vk_stat(MNT "/f", &st));
			VUP_CHECK_EQUAL(st.size, sizeof(mark) - 1);
			/* vk_unwritten reports whether /f still holds cached data that has not reached the
			   disk; it must hold none. */
			FVT_REQUIRE_OK(vk_unwritten(MNT "/f", &unwritten));
			if (unwritten)
				vup_tc_fail("mkfs %zu, truncate to %llu: /f "
				    "holds unwritten data", t,
				    (unsigned long long)lengths[l]);
			/* unmounted with the cluster still failing */
			FVT_REQUIRE_OK(vk_unmount(MNT, 0));
			FVT_REQUIRE_OK(vk_dev_fail_range(DEV, VK_IO_WRITE, 0,
			    0));
			FVT_REQUIRE_OK(vk_dev_detach(DEV));
			VUP_CHECK_EQUAL(vk_buf_held(), 0);
			/* fsck.fat must find the image clean, and /f must hold only the mark. */
			fvt_fsck_clean("img");
			fvt_sh("rm -f out && mcopy -n -i img ::f out && "
			    "cmp want out");
		}
	detach();
}

VUP_TC(failed_shrink);
VUP_TC_HEAD(failed_shrink, tc)
{
	vup_tc_set_md_var(tc, "descr", "A shrink whose FAT read fails leaves "
	    "the size, the cached unsaved data (in the page of the new end and "
	    "past it) and the disk as they were");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy");
}
VUP_TC_BODY(failed_shrink, tc)
{
	enum { SIZE = 200000, NEWSIZE = 10000 };
	/* unsaved writes: one around the new end, one far past it */
	static const size_t at[] = { 8192, 100000 };
	static uint8_t want[SIZE], part[4096];
	struct vk_stat st;
	uint8_t *back;
	size_t done, len;
	int fd;

	attach();
	/* 512-byte clusters: the map of the new end walks the FAT */
	fvt_sh("mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	fvt_fill(want, SIZE, 31);
	fvt_put(MNT "/f", want, SIZE);
	fvt_unmount(DEV, MNT);
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	FVT_REQUIRE_OK(vk_open(MNT "/f", VK_O_WRONLY, 0, &fd));
	/* Two 4096-byte writes stay cached: the one at 8192 spans the new end at 10000, and the one at
	   100000 lies past it. want follows both. */
	for (size_t i = 0; i < sizeof(at) / sizeof(at[0]); i++) {
		fvt_fill(part, sizeof(part), 32 + (unsigned)i);
		FVT_REQUIRE_OK(vk_pwrite(fd, part, sizeof(part), at[i], &done));
		memcpy(want + at[i], part, sizeof(part));
	}
	FVT_REQUIRE_OK(vk_close(fd));
	/* Drops the file system's buffers, so the truncate must read the FAT from the device again. */
	FVT_REQUIRE_OK(fvg_drop_buffers(MNT));
	/* the directory read again, so that the look-up does not fail */
	FVT_REQUIRE_OK(vk_stat(MNT "/f", &st));
	/* Arms the next read to fail, so the FAT read of the shrink gets EIO. */
	FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_READ, 1, 1));
	FVT_REQUIRE_ERR(vk_truncate(MNT "/f", NEWSIZE), EIO);
	FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_READ, 0, 0));
	/* With failures off, the size and every byte, the unsaved pages included, must be as before
	   the truncate. */
	FVT_REQUIRE_OK(vk_stat(MNT "/f", &st));
	VUP_CHECK_EQUAL(st.size, SIZE);
	back = fvt_get(MNT "/f", &len);
	VUP_CHECK_EQUAL(len, SIZE);
	for (size_t i = 0; i < len && i < SIZE; i++)
		if (back[i] != want[i]) {
			vup_tc_fail("byte %zu: %#x, not %#x", i, back[i], want[i]);
			break;
		}
	free(back);
	fvt_unmount(DEV, MNT);
	/* After unmount, the unsaved writes must have reached the image, so mcopy's copy of /f equals
	   want. */
	fvt_fsck_clean("img");
	fvt_write_file("want", want, SIZE);
	fvt_sh("rm -f out && mcopy -n -i img ::f out && cmp want out");
	detach();
}

/* Registers each test case with the test program under its name. */
VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, geometry);
	VUP_TP_ADD_TC(tp, refusals);
	VUP_TP_ADD_TC(tp, device_queries);
	VUP_TP_ADD_TC(tp, fat_entries);
	VUP_TP_ADD_TC(tp, allocation);
	VUP_TP_ADD_TC(tp, bitmap_end);
	VUP_TP_ADD_TC(tp, damaged_chains);
	VUP_TP_ADD_TC(tp, fsinfo);
	VUP_TP_ADD_TC(tp, active_fat);
	VUP_TP_ADD_TC(tp, io_errors);
	VUP_TP_ADD_TC(tp, fat_first);
	VUP_TP_ADD_TC(tp, grow_unwritten);
	VUP_TP_ADD_TC(tp, failed_shrink);
	return vup_no_error();
}
