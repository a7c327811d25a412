/*
 * discvol on damaged discs: disc records that would make the map
 * arithmetic undefined, map entries that run out of their zone, split
 * fragments, directory offsets past the block, node numbers of no slot,
 * failed node creation, cyclic parents, lengths beyond the fragment,
 * failed and truncated mounts; each gives an error, never a crash, a hang
 * or a read outside the image; and a bounded, seeded fuzzing loop over
 * mount and walk.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dvt.h"
#include "dvt_glue.h"

/* Mount point and device name shared by every test; each mount in this file uses this one pair, so
   a test must unmount before the next mount. */
#define MNT "/mnt"
#define DEV "fc0"

/* Returns the path under the mount point, or the mount point itself for an empty path. It
   alternates between two static buffers, so two results can be live at once, as in one call with
   two paths. A third call overwrites the first result, and paths beyond 511 bytes are cut short by
   snprintf. */
static const char *
at(const char *path)
{
	static char buf[2][512];
	static int k;

	k ^= 1;
	snprintf(buf[k], sizeof(buf[k]), "%s%s%s", MNT, *path ? "/" : "", path);
	return buf[k];
}

/* Returns a heap buffer of len bytes filled by dvt_fill with the given seed, which the caller
   frees. The extra byte keeps the request nonzero when len is 0. */
static uint8_t *
pattern(size_t len, unsigned seed)
{
	uint8_t *p = malloc(len + 1);

	dvt_fill(p, len, seed);
	return p;
}

/* A small disc: a file, a split file, a subdirectory with a file. */
struct small {
	/* Kept after the image is written so tests can ask it where objects lie, as split_runs does
	   with fcd_obj_disc_byte; small_free releases it. */
	struct fcd *d;		/* the builder's view, until small_free */
	/* Handles returned by fcd_file and fcd_dir_addr, and the split file's fragment id; the split
	   file's address is frag << 8. */
	uint32_t file, split, sub, subfile, frag;
	uint64_t map0, root;	/* image bytes of zone 0's map, the root */
	/* Owned copies of File's and Split's contents, used to check reads; small_free frees both. */
	uint8_t *data, *sdata;
	size_t len, slen;
};

/* Builds the small disc with geometry g, writes it to image and fills s; every field of s is
   overwritten, so s needs no setup. */
static void
small_disc(const char *image, struct fcd_geom g, struct small *s)
{
	struct fcd *d = fcd_new(&g);
	struct fcd_dir *sub;
	/* Zone numbers are taken modulo the zone count so the split fragment works on any geometry;
	   with 2 zones this is {1, 0, 0}. */
	uint32_t zones[3] = { 1 % g.nzones, 2 % g.nzones, 0 };
	uint64_t bytes[3] = { 12800, 8192, 20480 };

	memset(s, 0, sizeof(*s));
	s->len = 3000;
	s->data = pattern(s->len, 1);
	s->file = fcd_file(d, fcd_root(d), "File", 0, s->data, s->len, 0, 0,
	    FCD_ATTR_R);
	/* A three-piece fragment starting in zone 1 % nzones; its full size becomes Split's length, so
	   Split fills its fragment exactly. */
	s->frag = fcd_frag(d, 1 % g.nzones, 3, zones, bytes);
	s->slen = (size_t)fcd_frag_size(d, s->frag);
	s->sdata = pattern(s->slen, 2);
	s->split = fcd_file(d, fcd_root(d), "Split", s->frag << 8, s->sdata,
	    s->slen, 0, 0, FCD_ATTR_R);
	sub = fcd_mkdir(d, fcd_root(d), "Sub", 0, 0, 0, FCD_ATTR_R);
	s->sub = fcd_dir_addr(sub);
	s->subfile = fcd_file(d, sub, "Inner", 0, "inner", 5, 0, 0,
	    FCD_ATTR_R);
	dvt_write_disc(d, image);
	/* Image byte offsets are read after dvt_write_disc, from the same builder that wrote the
	   image. */
	s->map0 = fcd_map_byte(d, 0);
	s->root = fcd_dir_byte(d, fcd_root_addr(d));
	s->d = d;
}

/* Frees both patterns and the builder; s must not be used afterwards. */
static void
small_free(struct small *s)
{
	free(s->data);
	free(s->sdata);
	fcd_free(s->d);
}

/* ---- disc records ------------------------------------------------------------------- */

/* Mounts the disc and reads its files back: the volume is whole. */
static void
mount_and_read(const struct small *s, const char *what)
{
	uint8_t *data;
	size_t len;
	/* Flags 0, as in the other plain mounts here; the test fails at once if the mount does not
	   succeed. */
	int error = dvt_mount(DEV, "disc.img", MNT, 0);

	if (error != 0)
		vup_tc_fail("%s: mount gave %d", what, error);
	DVT_REQUIRE_OK(dvt_read_all(at("Split"), &data, &len));
	VUP_CHECK(len == s->slen && memcmp(data, s->sdata, len) == 0);
	free(data);
	DVT_REQUIRE_OK(dvt_read_all(at("Sub/Inner"), &data, &len));
	VUP_CHECK(len == 5 && memcmp(data, "inner", 5) == 0);
	free(data);
	dvt_unmount(DEV, MNT);
}

VUP_TC(bad_disc_records);
VUP_TC_HEAD(bad_disc_records, tc)
{
	vup_tc_set_md_var(tc, "descr", "Disc records with values that break "
	    "the map arithmetic are refused with EINVAL and the device is "
	    "closed again; of the boot block's record only the fields that "
	    "place the map are checked, whatever the others hold the disc "
	    "mounts and reads");
}
/* Each case patches one byte of the disc record on a freshly built image: first in the map's
   record when map is set, then in the boot block's record unless boot is -1. */
VUP_TC_BODY(bad_disc_records, tc)
{
	/* map: refused in the map's record; boot: 1 refused in the boot
	 * block's record, 0 mounts and reads, -1 moves the map elsewhere */
	static const struct {
		int at;
		uint8_t value;
		int map, boot;
	} cases[] = {
		{ 0, 8, 1, 1 }, { 0, 17, 1, 1 }, { 0, 64, 1, 1 },
		{ 0, 255, 1, 1 },				/* sector size */
		{ 4, 0, 1, 0 }, { 4, 32, 1, 0 }, { 4, 255, 1, 0 }, /* id length */
		{ 5, 17, 1, 1 }, { 5, 255, 1, 1 },		/* map bit */
		{ 9, 0, 1, -1 },				/* zones */
		{ 10, 0, 1, -1 }, { 11, 0xff, 1, 1 },		/* zone spare */
		{ 40, 32, 1, 0 }, { 40, 255, 1, 0 },		/* sharing unit */
		{ 12, 0xff, 0, 0 }, { 15, 0xff, 0, 0 },		/* root */
		{ 16, 0, 0, 0 }, { 19, 0xff, 0, 0 },		/* disc size */
		{ 36, 0xff, 0, 0 }, { 41, 0xff, 0, 0 },		/* high word, big flag */
	};
	const size_t n = sizeof(cases) / sizeof(cases[0]);
	/* Image byte of the boot block's disc record; the boot block itself starts at image byte 3072. */
	const uint64_t boot = 3072 + 0x1c0;
	struct small s;
	size_t i;

	dvt_load_module();
	for (i = 0; i < n; i++) {
		char what[64];

		/* the map's record */
		if (cases[i].map) {
			small_disc("disc.img", dvt_geom(9, 9, 3), &s);
			/* The map's record begins 4 bytes into zone 0's map block, so byte at of the record is
			   image byte map0 + 4 + at. */
			dvt_patch_byte("disc.img", s.map0 + 4 + (uint64_t)cases[i].at,
			    cases[i].value);
			/* Clearing byte 11 as well makes the two-byte zone spare zero as a whole, not only its
			   low byte. */
			if (cases[i].at == 10)
				dvt_patch_byte("disc.img", s.map0 + 4 + 11, 0);
			/* Anything but EINVAL fails the case, a successful mount included. */
			if (dvt_mount(DEV, "disc.img", MNT, 0) != EINVAL)
				vup_tc_fail("map record, byte %d = %u: mounted "
				    "or other error", cases[i].at, cases[i].value);
			small_free(&s);
		}
		/* the boot block's record */
		if (cases[i].boot < 0)
			continue;
		/* A new image per case keeps patches from piling up between cases. */
		small_disc("disc.img", dvt_geom(9, 9, 3), &s);
		dvt_patch_byte("disc.img", boot + (uint64_t)cases[i].at,
		    cases[i].value);
		/* Called after the patch, so the mount sees the patched boot block as written by the
		   builder apart from that one field. */
		fcd_fix_bootblock("disc.img");
		snprintf(what, sizeof(what), "boot record, byte %d = %u",
		    cases[i].at, cases[i].value);
		if (cases[i].boot == 0)
			mount_and_read(&s, what);
		else if (dvt_mount(DEV, "disc.img", MNT, 0) != EINVAL)
			vup_tc_fail("%s: mounted or other error", what);
		small_free(&s);
	}
	/* every field of the boot block's record that places no map at once */
	small_disc("disc.img", dvt_geom(9, 9, 3), &s);
	/* Every field whose boot case is 0 is patched on one image at once, to show that none of them
	   matters even in combination. */
	for (i = 0; i < n; i++)
		if (cases[i].boot == 0)
			dvt_patch_byte("disc.img", boot + (uint64_t)cases[i].at,
			    cases[i].value);
	/* Bytes 20 to 35 of the boot block's record are filled with 0xa5. */
	for (i = 20; i < 36; i++)	/* and what is not interpreted */
		dvt_patch_byte("disc.img", boot + i, 0xa5);
	fcd_fix_bootblock("disc.img");
	mount_and_read(&s, "boot record, all unused fields");
	small_free(&s);
	/* nothing of the failed mounts is left behind */
	dvt_unload_module();
}

/* ---- the zone map -------------------------------------------------------------------- */

VUP_TC(zone_walk_bounds);
VUP_TC_HEAD(zone_walk_bounds, tc)
{
	vup_tc_set_md_var(tc, "descr", "Map entries without their ending bit "
	    "end the zone's walk, fragment ids whose first zone is past the "
	    "last give EIO: errors, never reads past a map block");
}
VUP_TC_BODY(zone_walk_bounds, tc)
{
	/* Two zones, so the map has exactly two blocks: zone 0's at map0 and zone 1's at map0 + 512. */
	struct fcd_geom g = dvt_geom(9, 9, 2);
	uint8_t *blk, *data;
	struct small s;
	size_t len, blen;
	uint32_t done;
	uint8_t rec[26], buf[64];
	struct vk_stat st;
	int64_t off;
	int k, eof;

	dvt_load_module();
	/* every map block all zero bits: no entry ends anywhere */
	small_disc("disc.img", g, &s);
	blk = calloc(1, 512);
	/* Zeroes zone 1's whole map block; zone 0's block is cleared only after its first 64 bytes. */
	dvt_patch("disc.img", s.map0 + 512, blk, 512);
	{
		/* zone 0 keeps its disc record: clear only its area */
		dvt_patch("disc.img", s.map0 + 64, blk, 512 - 64);
	}
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
	/* With no entry ending anywhere, looking up File must fail rather than walk past the block. */
	VUP_CHECK(vk_stat(at("File"), &st) != 0);
	dvt_unmount(DEV, MNT);
	free(blk);
	small_free(&s);

	/* all one bits: entries of idlen + 1 bits of id 0x7fff everywhere */
	small_disc("disc.img", g, &s);
	blk = malloc(512);
	memset(blk, 0xff, 512);
	dvt_patch("disc.img", s.map0 + 512, blk, 512);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
	/* The results are ignored: the two reads only have to return without a crash or a hang. free
	   is still called because dvt_read_all leaves data set on failure as well. */
	for (k = 0; k < 2; k++)
		(void)dvt_read_all(at("Split"), &data, &len), free(data);
	dvt_unmount(DEV, MNT);
	free(blk);
	small_free(&s);

	/* the last entry of zone 1 loses its ending bit (the area's last bit) */
	small_disc("disc.img", g, &s);
	blk = dvt_read_file("disc.img", &blen);
	{
		/* Bits of the zone's map area: the block's 4096 bits less the zone spare. */
		uint32_t zonebits = 4096 - g.zone_spare;
		/* The area begins 32 bits into the block, so this is its last bit; with a zone spare of 32
		   it would be bit 4095, byte 511, bit 7. */
		uint64_t endbit = 32 + zonebits - 1;

		/* The bit is cleared in the loaded copy, and only that one byte is written back to the
		   image. */
		blk[s.map0 + 512 + endbit / 8] &= (uint8_t)~(1u << (endbit % 8));
		dvt_patch("disc.img", s.map0 + 512 + endbit / 8,
		    &blk[s.map0 + 512 + endbit / 8], 1);
	}
	free(blk);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
	/* The walk that runs to the area's end without an ending bit must still give Split whole. */
	DVT_REQUIRE_OK(dvt_read_all(at("Split"), &data, &len));
	VUP_CHECK_EQUAL(len, s.slen);
	VUP_CHECK(memcmp(data, s.sdata, len) == 0);
	free(data);
	dvt_unmount(DEV, MNT);
	small_free(&s);

	/* an object whose fragment id names a zone past the last */
	small_disc("disc.img", g, &s);
	/* A 26-byte root entry: the name Zz ended by a carriage return and padded to 10 bytes, the
	   rest zero except the fields set below. */
	memcpy(rec, "Zz\r\0\0\0\0\0\0\0", 10);
	memset(rec + 10, 0, 16);
	rec[18] = 100;
	rec[22] = 0;			/* sharing offset 0 */
	rec[23] = 0xff;			/* fragment 0x7fff: zone 131 */
	rec[24] = 0x7f;
	rec[25] = 0x09;			/* a directory */
	/* Written into the slot after the root's three entries, which a 5-byte header precedes. */
	dvt_patch("disc.img", s.root + 5 + 3 * 26, rec, 26);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
	/* As a directory, listing it must give EIO. */
	DVT_REQUIRE_ERR(dvg_readdir(at("Zz"), 0, buf, sizeof(buf), &done, &off,
	    &eof, NULL, NULL, 0), EIO);
	rec[25] = 0x01;			/* a file */
	/* The image is patched only after the unmount, so the next mount reads the file version of the
	   entry. */
	dvt_unmount(DEV, MNT);
	dvt_patch("disc.img", s.root + 5 + 3 * 26, rec, 26);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
	/* The read must fail and return no bytes. */
	VUP_CHECK(dvt_read_all(at("Zz"), &data, &len) != 0);
	VUP_CHECK_EQUAL(len, 0);
	free(data);
	dvt_unmount(DEV, MNT);
	small_free(&s);
	dvt_unload_module();
}

VUP_TC(split_runs);
VUP_TC_HEAD(split_runs, tc)
{
	vup_tc_set_md_var(tc, "descr", "The block map reports runs only as far "
	    "as the map entry that holds the block and the file reach, in disc "
	    "sectors, on 512- and 1024-byte sectors");
}
VUP_TC_BODY(split_runs, tc)
{
	/* Log2 of the sector sizes tried: 512 and 1024 bytes; the block size equals the sector size. */
	static const uint32_t secs[2] = { 9, 10 };
	struct fcd_geom g;
	struct small s;
	int64_t sector;
	int run, i;

	dvt_load_module();
	for (i = 0; i < 2; i++) {
		struct fcd *d;
		uint32_t bsize = 1u << secs[i], nblk;
		uint64_t b;

		g = dvt_geom(secs[i], secs[i], 3);
		small_disc("disc.img", g, &s);
		d = s.d;
		DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
		/* Only whole blocks are checked; a partial last block is left out. */
		nblk = (uint32_t)(s.slen / bsize);
		for (b = 0; b < nblk; b++) {
			/* Expected sector: the disc byte of block b, shifted down by the sector size. */
			uint64_t want = fcd_obj_disc_byte(d, s.frag << 8,
			    b * bsize) >> secs[i];
			int maxrun;

			DVT_REQUIRE_OK(dvg_bmap(at("Split"), (int64_t)b,
			    &sector, &run));
			if ((uint64_t)sector != want)
				vup_tc_fail("%u-byte sectors: block %llu at %lld, "
				    "expected %llu", bsize, (unsigned long long)b,
				    (long long)sector, (unsigned long long)want);
			/* blocks that follow on the disc, within the file */
			for (maxrun = 0; b + (uint64_t)maxrun + 1 < nblk &&
			    fcd_obj_disc_byte(d, s.frag << 8,
			    (b + (uint64_t)maxrun + 1) * bsize) >> secs[i] ==
			    want + (uint64_t)maxrun + 1; maxrun++)
				continue;
			/* Runs are capped at 64 KiB less one block: 127 for 512-byte blocks, 63 for 1024-byte
			   ones. */
			if (maxrun > (int)(65536 / bsize) - 1)
				maxrun = (int)(65536 / bsize) - 1;
			if (run != maxrun)
				vup_tc_fail("%u-byte sectors: block %llu run %d, "
				    "expected %d", bsize, (unsigned long long)b,
				    run, maxrun);
		}
		/* The first block past the last whole one gives EIO. */
		DVT_REQUIRE_ERR(dvg_bmap(at("Split"), (int64_t)nblk, &sector,
		    &run), EIO);
		dvt_unmount(DEV, MNT);
		small_free(&s);
	}
	dvt_unload_module();
}

/* ---- directories ----------------------------------------------------------------------- */

VUP_TC(directory_offsets);
VUP_TC_HEAD(directory_offsets, tc)
{
	vup_tc_set_md_var(tc, "descr", "Directory reads return the raw block "
	    "and never pass it; listings end at indexes of no entry slot, "
	    "refuse negative and odd offsets, stop when out of room, and hand "
	    "out offsets as cookies");
}
VUP_TC_BODY(directory_offsets, tc)
{
	struct fcd_geom g = dvt_geom(9, 9, 2);
	struct fcd *d;
	struct fcd_dir *full, *empty;
	uint8_t buf[4096], *img;
	uint64_t fullbyte;
	int64_t off, cookies[64];
	uint32_t done;
	size_t ilen;
	char name[8];
	int i, eof, n;

	dvt_load_module();
	d = fcd_new(&g);
	full = fcd_mkdir(d, fcd_root(d), "Full", 0, 0, 0, FCD_ATTR_R);
	empty = fcd_mkdir(d, fcd_root(d), "Empty", 0, 0, 0, FCD_ATTR_R);
	(void)empty;
	/* 77 files F00 to F76; with "." and ".." as indexes 0 and 1, F76 is index 78. */
	for (i = 0; i < 77; i++) {
		snprintf(name, sizeof(name), "F%02d", i);
		fcd_file(d, full, name, 0, "x", 1, 0, 0, FCD_ATTR_R);
	}
	dvt_write_disc(d, "disc.img");
	/* The directory's image offset is taken before the builder is freed. */
	fullbyte = fcd_dir_byte(d, fcd_dir_addr(full));
	fcd_free(d);
	/* the tail's last mark not 0, and the root says Full is 1 MB long */
	dvt_patch_byte("disc.img", fullbyte + 2007, 'Z');
	/* The image is read into memory so raw directory reads can be compared with it. */
	img = dvt_read_file("disc.img", &ilen);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));

	/* reads of the block */
	DVT_REQUIRE_OK(dvg_read(at("Full"), 0, buf, sizeof(buf), &done));
	/* A read of the directory gives exactly its 2048-byte block, even with a 4096-byte buffer. */
	VUP_CHECK_EQUAL(done, 2048);
	VUP_CHECK(memcmp(buf, img + fullbyte, 2048) == 0);
	/* From offset 2000 only the 48 bytes left in the block come back. */
	DVT_REQUIRE_OK(dvg_read(at("Full"), 2000, buf, sizeof(buf), &done));
	VUP_CHECK_EQUAL(done, 48);
	DVT_REQUIRE_OK(dvg_read(at("Full"), 2048, buf, sizeof(buf), &done));
	VUP_CHECK_EQUAL(done, 0);
	/* The offset reaches the 1 MB length the root claims, and still no byte comes back. */
	DVT_REQUIRE_OK(dvg_read(at("Full"), 1 << 20, buf, sizeof(buf), &done));
	VUP_CHECK_EQUAL(done, 0);
	DVT_REQUIRE_ERR(dvg_read(at("Full"), -1, buf, sizeof(buf), &done),
	    EINVAL);

	/* listings: the last entry, then the end, never the tail */
	DVT_REQUIRE_OK(dvg_readdir(at("Full"), 78 * 26, buf, sizeof(buf),
	    &done, &off, &eof, NULL, NULL, 0));
	VUP_CHECK_EQUAL(eof, 1);
	VUP_CHECK_EQUAL(off, 79 * 26);
	VUP_CHECK_EQUAL(done, 24);
	VUP_CHECK(memcmp(buf + 13, "F76", 4) == 0);
	/* Indexes 79, 96, up to 198 name no entry: nothing is returned, eof is set and the offset
	   stays. */
	for (i = 79; i < 200; i += 17) {
		DVT_REQUIRE_OK(dvg_readdir(at("Full"), i * 26, buf,
		    sizeof(buf), &done, &off, &eof, NULL, NULL, 0));
		VUP_CHECK_EQUAL(done, 0);
		VUP_CHECK_EQUAL(eof, 1);
		VUP_CHECK_EQUAL(off, i * 26);
	}
	DVT_REQUIRE_ERR(dvg_readdir(at("Full"), -26, buf, sizeof(buf), &done,
	    &off, &eof, NULL, NULL, 0), EINVAL);
	/* 27 is not a multiple of 26, so the offset is refused. */
	DVT_REQUIRE_ERR(dvg_readdir(at("Full"), 27, buf, sizeof(buf), &done,
	    &off, &eof, NULL, NULL, 0), EINVAL);
	DVT_REQUIRE_ERR(dvg_readdir(at("Full/F00"), 0, buf, sizeof(buf), &done,
	    &off, &eof, NULL, NULL, 0), ENOTDIR);

	/* out of room: nothing moved, the offset stays */
	DVT_REQUIRE_OK(dvg_readdir(at("Full"), 26, buf, 15, &done, &off, &eof,
	    NULL, NULL, 0));
	VUP_CHECK_EQUAL(done, 0);
	VUP_CHECK_EQUAL(off, 26);
	VUP_CHECK_EQUAL(eof, 0);

	/* an empty directory: ".", "..", the end; the offset is 52 */
	DVT_REQUIRE_OK(dvg_readdir(at("Empty"), 0, buf, sizeof(buf), &done,
	    &off, &eof, cookies, &n, 64));
	/* "." and ".." take 32 bytes together, and the offset after them is 2 * 26. */
	VUP_CHECK_EQUAL(done, 32);
	VUP_CHECK_EQUAL(off, 52);
	VUP_CHECK_EQUAL(eof, 1);
	VUP_CHECK_EQUAL(n, 2);
	VUP_CHECK_EQUAL(cookies[0], 0);
	VUP_CHECK_EQUAL(cookies[1], 26);
	DVT_REQUIRE_OK(dvg_readdir(at("Empty"), 52, buf, sizeof(buf), &done,
	    &off, &eof, NULL, NULL, 0));
	VUP_CHECK_EQUAL(eof, 1);
	VUP_CHECK_EQUAL(done, 0);

	/* one cookie per record, the offset of the record */
	DVT_REQUIRE_OK(dvg_readdir(at("Full"), 0, buf, 80, &done, &off, &eof,
	    cookies, &n, 64));
	VUP_CHECK_EQUAL(n, 4);
	VUP_CHECK_EQUAL(off, 4 * 26);
	VUP_CHECK_EQUAL(cookies[3], 3 * 26);
	dvt_unmount(DEV, MNT);
	free(img);
	dvt_unload_module();
}

/* ---- nodes -------------------------------------------------------------------------------- */

VUP_TC(node_numbers);
VUP_TC_HEAD(node_numbers, tc)
{
	vup_tc_set_md_var(tc, "descr", "Node numbers of no entry slot give "
	    "ESTALE without reading; a node whose directory cannot be read "
	    "fails cleanly and leaves nothing behind; '..' of the root is the "
	    "root with a second reference");
}
VUP_TC_BODY(node_numbers, tc)
{
	struct vk_dev_stats st0, st1;
	struct small s;
	uint64_t size;
	int type, same, k;

	dvt_load_module();
	small_disc("disc.img", dvt_geom(9, 9, 2), &s);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
	/* the device fails while the node's directory is read */
	DVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_READ, 1, 1));
	/* Node numbers here are the entry's index shifted left 24, ORed with the holding directory's
	   address; index 0 of Sub is Inner. */
	DVT_REQUIRE_ERR(dvg_vget(MNT, (3ull << 24) | s.sub, &size, &type),
	    EIO);
	DVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_READ, 0, 0));
	DVT_REQUIRE_OK(vk_dev_stats(DEV, &st0));
	/* Indexes 77, 106, up to 251 lie past the block's entry slots. */
	for (k = 77; k < 256; k += 29)
		DVT_REQUIRE_ERR(dvg_vget(MNT, ((uint64_t)k << 24) | s.sub,
		    &size, &type), ESTALE);
	DVT_REQUIRE_ERR(dvg_vget(MNT, (1ull << 32) | s.sub, &size, &type),
	    ESTALE);
	DVT_REQUIRE_OK(vk_dev_stats(DEV, &st1));
	/* The read count must not move: the ESTALE cases are decided without device I/O. */
	VUP_CHECK_EQUAL(st1.reads, st0.reads);
	DVT_REQUIRE_OK(dvg_vget(MNT, s.sub, &size, &type));
	VUP_CHECK_EQUAL(size, 5);
	VUP_CHECK_EQUAL(type, 1);

	/* the holding directory is no fragment of the map: EIO, many times */
	for (k = 0; k < 50; k++)
		DVT_REQUIRE_ERR(dvg_vget(MNT, ((uint64_t)(k % 77) << 24) |
		    0x7fff00, &size, &type), EIO);

	/* ".." of the root */
	DVT_REQUIRE_OK(dvg_lookup(MNT, "..", &same));
	VUP_CHECK_EQUAL(same, 1);
	DVT_REQUIRE_OK(dvg_lookup(MNT, ".", &same));
	VUP_CHECK_EQUAL(same, 1);
	/* Sub's ".." is a different vnode from Sub. */
	DVT_REQUIRE_OK(dvg_lookup(at("Sub"), "..", &same));
	VUP_CHECK_EQUAL(same, 0);
	dvt_unmount(DEV, MNT);
	small_free(&s);
	/* every node went back to the pool */
	dvt_unload_module();
}

/* ---- parents ---------------------------------------------------------------------------- */

static int walked;

static void
walk(const char *path, int depth);

/* A readdir callback: skips ".", counts each other entry in walked and stops the listing past 400.
   It recurses into subdirectories except "..", and reads files whole, freeing whatever buffer came
   back. */
static int
walk_entry(const struct vk_dirent *d, void *ctx)
{
	const char *dir = ctx;
	char p[1024];
	struct vk_stat st;
	uint8_t *data;
	size_t len;

	/* The return value becomes nonzero only once walked passes 400, which asks vk_readdir to stop. */
	if (strcmp(d->name, ".") == 0 || ++walked > 400)
		return walked > 400;
	snprintf(p, sizeof(p), "%s/%s", dir, d->name);
	/* An entry that cannot be stat'ed is skipped; this is expected on damaged discs. */
	if (vk_stat(p, &st) != 0)
		return 0;
	if ((st.mode & VK_S_IFMT) == VK_S_IFDIR) {
		if (strcmp(d->name, "..") != 0)
			walk(p, 1);
	} else if (dvt_read_all(p, &data, &len) == 0 || data != NULL)
		free(data);
	return 0;
}

/* Lists path through walk_entry, bounded to 8 nested levels and paths of at most 600 bytes, so
   cycles on disc cannot recurse without end. p in walk_entry has room for 600 bytes plus a name. */
static void
walk(const char *path, int depth)
{
	/* The current nesting depth, kept across the recursive calls; depth 0 from a caller lists
	   nothing. */
	static int level;

	if (level > 8 || depth == 0 || strlen(path) > 600)
		return;
	level++;
	(void)vk_readdir(path, walk_entry, (void *)path);
	level--;
}

VUP_TC(cyclic_parents);
VUP_TC_HEAD(cyclic_parents, tc)
{
	vup_tc_set_md_var(tc, "descr", "A directory whose tail names its own "
	    "child ends the parent chain with an error; directories that name "
	    "themselves and parents climbed to the top never loop");
}
VUP_TC_BODY(cyclic_parents, tc)
{
	struct fcd_geom g = dvt_geom(9, 9, 2);
	struct fcd *d;
	struct fcd_dir *a, *b, *x, *c;
	struct vk_stat st, root;
	char path[600];
	int i;

	dvt_load_module();
	d = fcd_new(&g);
	a = fcd_mkdir(d, fcd_root(d), "A", 0, 0, 0, FCD_ATTR_R);
	b = fcd_mkdir(d, a, "B", 0, 0, 0, FCD_ATTR_R);
	x = fcd_mkdir(d, a, "X", 0, 0, 0, FCD_ATTR_R);
	(void)x;
	/* A's tail names its child B, and B holds A again */
	fcd_dir_parent(a, fcd_dir_addr(b));
	fcd_mkdir(d, b, "Up", fcd_dir_addr(a), 0, 0, FCD_ATTR_R);
	/* C holds itself */
	c = fcd_mkdir(d, fcd_root(d), "C", 0, 0, 0, FCD_ATTR_R);
	/* C holds an entry Self whose address is C itself. */
	fcd_mkdir(d, c, "Self", fcd_dir_addr(c), 0, 0, FCD_ATTR_R);
	fcd_file(d, c, "f", 0, "f", 1, 0, 0, FCD_ATTR_R);
	dvt_write_disc(d, "disc.img");
	fcd_free(d);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));

	DVT_REQUIRE_OK(vk_stat(at("A/X"), &st));
	/* X's ".." is A, whose parent chain names its own child, so EIO; the same through Up. */
	DVT_REQUIRE_ERR(vk_stat(at("A/X/.."), &st), EIO);
	DVT_REQUIRE_ERR(vk_stat(at("A/B/Up/X/.."), &st), EIO);
	DVT_REQUIRE_OK(vk_stat(MNT, &root));
	/* climbing from C/Self/Self/... reaches the top */
	snprintf(path, sizeof(path), "%s", at("C"));
	/* 20 levels of Self and then f, a path of a little over 100 bytes. */
	for (i = 0; i < 20; i++)
		strcat(path, "/Self");
	strcat(path, "/f");
	DVT_REQUIRE_OK(vk_stat(path, &st));
	/* Ten ".." from two levels down climb past C and then stay at the root. */
	snprintf(path, sizeof(path), "%s", at("C/Self/Self"));
	for (i = 0; i < 10; i++)
		strcat(path, "/..");
	DVT_REQUIRE_OK(vk_stat(path, &st));
	VUP_CHECK_EQUAL(st.ino, root.ino);
	/* The walk over this volume has to end, despite the cycles, through walk's bounds. */
	walked = 0;
	walk(MNT, 1);
	dvt_unmount(DEV, MNT);
	dvt_unload_module();
}

/* ---- lengths ------------------------------------------------------------------------------- */

VUP_TC(length_beyond_fragment);
VUP_TC_HEAD(length_beyond_fragment, tc)
{
	vup_tc_set_md_var(tc, "descr", "Files whose length is far beyond "
	    "their fragment end their reads with an error and return no byte "
	    "from outside the object");
}
VUP_TC_BODY(length_beyond_fragment, tc)
{
	struct fcd_geom g = dvt_geom(9, 9, 2);
	struct fcd *d;
	uint32_t zones[1] = { 1 }, frag;
	/* One piece of 131072 bytes in zone 1, shared by all three objects below. */
	uint64_t bytes[1] = { 8192 * 16 };
	uint8_t *p, *data, buf[4096];
	size_t len, done, fsize;
	int fd;

	dvt_load_module();
	d = fcd_new(&g);
	frag = fcd_frag(d, 1, 1, zones, bytes);
	fsize = (size_t)fcd_frag_size(d, frag);
	p = pattern(fsize, 3);
	/* Each object claims far more than the fragment holds: 10 MiB, or 0xffffffff bytes. */
	fcd_file_len(d, fcd_root(d), "Long", frag << 8, 10u << 20, p, fsize,
	    0, 0, FCD_ATTR_R);
	fcd_file_len(d, fcd_root(d), "Huge", frag << 8, 0xffffffffu, p, fsize,
	    0, 0, FCD_ATTR_R);
	fcd_file_len(d, fcd_root(d), "Dir", frag << 8, 0xffffffffu, p, fsize,
	    0, 0, FCD_ATTR_R | FCD_ATTR_DIR);
	dvt_write_disc(d, "disc.img");
	fcd_free(d);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));

	/* The map's "not there" reaches the reader as a damaged disc's EIO. */
	VUP_CHECK_EQUAL(dvt_read_all(at("Long"), &data, &len), EIO);
	/* Whatever came back before the error is a prefix of the pattern and no longer than the
	   fragment. */
	VUP_CHECK(len <= fsize);
	VUP_CHECK(memcmp(data, p, len) == 0);
	free(data);
	/* reads below the fragment's end are served */
	DVT_REQUIRE_OK(vk_open(at("Huge"), VK_O_RDONLY, 0, &fd));
	DVT_REQUIRE_OK(vk_pread(fd, buf, sizeof(buf), 4096, &done));
	VUP_CHECK_EQUAL(done, sizeof(buf));
	VUP_CHECK(memcmp(buf, p + 4096, sizeof(buf)) == 0);
	/* 3 GiB is inside the claimed length but past the fragment: EIO and no bytes. */
	VUP_CHECK_EQUAL(vk_pread(fd, buf, sizeof(buf), 3ull << 30, &done), EIO);
	VUP_CHECK_EQUAL(done, 0);
	/* Offset 0xffffffff equals the claimed length, so this is a plain end of file: success with no
	   bytes. */
	DVT_REQUIRE_OK(vk_pread(fd, buf, sizeof(buf), 0xffffffffull, &done));
	VUP_CHECK_EQUAL(done, 0);
	DVT_REQUIRE_OK(vk_close(fd));
	/* a directory of that length still reads only its block */
	{
		uint32_t n;

		/* The directory reads its 2048-byte block, and nothing beyond it, despite its length. */
		DVT_REQUIRE_OK(dvg_read(at("Dir"), 0, buf, sizeof(buf), &n));
		VUP_CHECK_EQUAL(n, 2048);
		DVT_REQUIRE_OK(dvg_read(at("Dir"), 4096, buf, sizeof(buf), &n));
		VUP_CHECK_EQUAL(n, 0);
	}
	walked = 0;
	walk(MNT, 1);
	dvt_unmount(DEV, MNT);
	free(p);
	dvt_unload_module();
}

VUP_TC(unaligned_block);
VUP_TC_HEAD(unaligned_block, tc)
{
	vup_tc_set_md_var(tc, "descr", "An object that starts inside a block "
	    "of its fragment (sharing offset) and crosses the end of a map "
	    "entry: its bytes up to there read back, the rest is an error, "
	    "never the bytes after the entry");
}
VUP_TC_BODY(unaligned_block, tc)
{
	struct fcd_geom g = dvt_geom(9, 11, 2);	/* 2 KiB blocks, 512 B units */
	struct fcd *d;
	/* Two 32768-byte pieces, in zones 0 and 1. */
	uint32_t zones[2] = { 0, 1 }, frag, addr;
	uint64_t bytes[2] = { 32768, 32768 };
	uint8_t *p, *data;
	size_t len, olen;

	dvt_load_module();
	d = fcd_new(&g);
	frag = fcd_frag(d, 0, 2, zones, bytes);
	/* one sector into the fragment, to the end of its second piece */
	addr = (frag << 8) | 2;
	/* The object runs from its start in the fragment to the fragment's end, so it is 512 bytes
	   shorter than the fragment. */
	olen = (size_t)fcd_frag_size(d, frag) - 512;
	p = pattern(olen, 11);
	fcd_file(d, fcd_root(d), "Odd", addr, p, olen, 0, 0, FCD_ATTR_R);
	dvt_write_disc(d, "disc.img");
	fcd_free(d);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
	/* The read must fail, returning only a correct prefix of the object. */
	VUP_CHECK(dvt_read_all(at("Odd"), &data, &len) != 0);
	VUP_CHECK(len < olen);
	VUP_CHECK(memcmp(data, p, len) == 0);
	free(data);
	dvt_unmount(DEV, MNT);
	free(p);
	dvt_unload_module();
}

/* ---- failed mounts ---------------------------------------------------------------------------- */

VUP_TC(failed_mounts);
VUP_TC_HEAD(failed_mounts, tc)
{
	vup_tc_set_md_var(tc, "descr", "Mounts that fail after the device was "
	    "opened (read errors, truncated images, a failing statistics "
	    "name) close and release the device and free the volume");
}
VUP_TC_BODY(failed_mounts, tc)
{
	struct filecore_mount_args a;
	struct small s;
	char mnt[1100];
	size_t len, k;
	uint32_t ua;
	int n;

	dvt_load_module();
	/* 1024-byte sectors; the same disc serves the read-error cases and the long mount point case. */
	small_disc("disc.img", dvt_geom(10, 10, 3), &s);

	/* read errors: boot block, map block */
	for (n = 1; n <= 2; n++) {
		DVT_REQUIRE_OK(vk_dev_attach(DEV, "disc.img", VK_DEV_RDONLY));
		DVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_READ, (unsigned long)n, 0));
		memset(&a, 0, sizeof(a));
		/* "/dev/fc0" with its NUL is 9 bytes; the mount arguments hold its user address. */
		DVT_REQUIRE_OK(vk_user_put("/dev/" DEV, 9, &ua));
		a.devpath = ua;
		len = sizeof(a);
		DVT_REQUIRE_ERR(vk_mount("filecore", MNT, VK_MNT_RDONLY, &a,
		    &len), EIO);
		/* The detach must succeed, which needs the failed mount to have closed and released the
		   device. */
		DVT_REQUIRE_OK(vk_dev_detach(DEV));
	}

	/* a mount point name too long for the statistics: after the volume */
	memset(mnt, 'm', sizeof(mnt));
	mnt[0] = '/';
	mnt[1023] = 0;
	memset(&a, 0, sizeof(a));
	VUP_CHECK(dvt_mount_args(DEV, "disc.img", mnt, VK_MNT_RDONLY, &a) != 0);

	/* truncated images: before the boot block, the map, the directories */
	for (k = 0; k < 4; k++) {
		/* 2048 is before the boot block and 3500 is inside it; the last two cuts are set from the
		   disc below. */
		static const uint64_t cut[4] = { 2048, 3500, 0, 0 };
		uint64_t at_ = k < 2 ? cut[k] : k == 2 ? s.map0 + 100 :
		    s.root + 1000;
		char cmd[128];
		int error;

		/* Truncation destroys the image, so each case rebuilds it; the first pass frees the disc
		   built above. */
		small_free(&s);
		small_disc("disc.img", dvt_geom(10, 10, 3), &s);
		/* Recomputed from the rebuilt disc, since at_ was taken from the previous one. */
		if (k == 3)
			at_ = s.root + 1000;
		snprintf(cmd, sizeof(cmd), "truncate -s %llu disc.img",
		    (unsigned long long)at_);
		VUP_CHECK_EQUAL(system(cmd), 0);
		error = dvt_mount(DEV, "disc.img", MNT, 0);
		/* The first three cuts must fail the mount; a cut inside the root still mounts, and the
		   walk then meets short reads. */
		if (k < 3) {
			VUP_CHECK(error != 0);
		} else {
			DVT_REQUIRE_OK(error);
			walked = 0;
			walk(MNT, 1);
			dvt_unmount(DEV, MNT);
		}
	}
	small_free(&s);
	/* the volume, nodes and buffers of every failed mount are gone */
	dvt_unload_module();
}

/* ---- fuzzing ---------------------------------------------------------------------------------- */

static uint32_t rng;

static uint32_t
rnd(void)
{
	/* Advances the shared rng state; one seed repeats the whole sequence of mutations. */
	return vkt_rnd(&rng);
}

/* Walks the volume and asks for everything of each node. */
static void
fuzz_walk(void)
{
	uint8_t fh[64];
	struct vk_stat st;
	size_t len;

	/* Walks the volume, then tries a file handle of Sub and a lookup through "..". Every result is
	   ignored; only the absence of a crash counts. */
	walked = 0;
	walk(MNT, 1);
	len = sizeof(fh);
	if (vk_getfh(at("Sub"), fh, &len) == 0)
		(void)vk_fhstat(MNT, fh, 8, &st);
	(void)vk_stat(at("Sub/../File"), &st);
}

VUP_TC(fuzz_mount_walk);
VUP_TC_HEAD(fuzz_mount_walk, tc)
{
	vup_tc_set_md_var(tc, "descr", "Mount and walk of discs with mutated "
	    "boot blocks, maps and directories: no crash, no hang, balance "
	    "kept (a few seconds, seeded)");
	vup_tc_set_md_var(tc, "timeout", "120");
}
VUP_TC_BODY(fuzz_mount_walk, tc)
{
	struct {
		uint64_t off;
		uint32_t len;
	} areas[8];
	struct timespec t0, t;
	struct small s;
	const char *seedvar;
	double secs = 3.0;
	uint8_t *img, *buf;
	size_t ilen;
	int nareas = 0, iter = 0, error, mounted = 0;
	uint32_t seed;

	/* Seed and duration come from these knobs, with defaults 4242 and 3 seconds; a non-NULL return
	   is an error message. */
	if ((seedvar = vkt_knob_u32("DISCVOL_FUZZ_SEED", 4242u, &seed)) != NULL ||
	    (seedvar = vkt_knob_seconds("DISCVOL_FUZZ_SECONDS", 3.0, &secs)) != NULL)
		vup_tc_fail("%s", seedvar);
	/* A zero seed is replaced by 1. */
	rng = seed ? seed : 1;

	dvt_load_module();
	/* The base image is built once; each iteration mutates a copy of it. */
	small_disc("base.img", dvt_geom(9, 9, 3), &s);
	img = dvt_read_file("base.img", &ilen);
	/* the metadata: boot block, the map, the root and Sub */
	areas[nareas].off = 3072; areas[nareas++].len = 512;
	areas[nareas].off = s.map0; areas[nareas++].len = 3 * 512;
	areas[nareas].off = s.root; areas[nareas++].len = 2048;
	buf = malloc(ilen);

	/* The loop is bounded by wall time, not by an iteration count. */
	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (;;) {
		int n, k;

		clock_gettime(CLOCK_MONOTONIC, &t);
		if ((double)(t.tv_sec - t0.tv_sec) +
		    (double)(t.tv_nsec - t0.tv_nsec) / 1e9 > secs)
			break;
		/* Each iteration starts again from the unmutated image. */
		memcpy(buf, img, ilen);
		/* 1 to 12 mutations, each at a random byte of a random area. */
		n = 1 + (int)(rnd() % 12);
		for (k = 0; k < n; k++) {
			int ar = (int)(rnd() % (uint32_t)nareas);
			uint64_t off = areas[ar].off + rnd() % areas[ar].len;

			switch (rnd() % 5) {
			case 0:
				buf[off] = (uint8_t)rnd();
				break;
			case 1:
				buf[off] ^= (uint8_t)(1u << (rnd() % 8));
				break;
			case 2:
				buf[off] = 0xff;
				break;
			case 3:
				buf[off] = 0;
				break;
			default:
				buf[off] = (uint8_t)(buf[off] + 1);
				break;
			}
		}
		/* half the time the boot block keeps a good check byte */
		if (rnd() % 2) {
			uint32_t sum = 0;
			int i;

			for (i = 0; i < 511; i++)
				sum += buf[3072 + i];
			/* The check byte is ((sum - 1) % 255) + 1 over the first 511 bytes, so it lies in 1 to
			   255; a sum of 510 gives 255 and 256 gives 1. */
			buf[3072 + 511] = (uint8_t)(((sum - 1) % 255) + 1);
		}
		dvt_write_file("fuzz.img", buf, ilen);
		/* Mount flags are a random value from 0 to 15. */
		error = dvt_mount(DEV, "fuzz.img", MNT, rnd() % 16);
		if (error == 0) {
			mounted++;
			fuzz_walk();
			/* vk_unmount is called directly so a failed unmount fails the test with its report;
			   the device is then detached by hand. */
			error = vk_unmount(MNT, 0);
			if (error != 0)
				vup_tc_fail("iteration %d (seed %u): unmount gave "
				    "%d: %s", iter, seed, error, vk_report());
			DVT_REQUIRE_OK(vk_dev_detach(DEV));
		}
		/* No buffer may stay held after any iteration, mounted or not. */
		if (vk_buf_held() != 0)
			vup_tc_fail("iteration %d (seed %u): buffers held", iter,
			    seed);
		iter++;
	}
	printf("%d mutated discs, %d mounted\n", iter, mounted);
	free(buf);
	free(img);
	small_free(&s);
	dvt_unload_module();
}

/* Registers every test case of this program. */
VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, bad_disc_records);
	VUP_TP_ADD_TC(tp, zone_walk_bounds);
	VUP_TP_ADD_TC(tp, split_runs);
	VUP_TP_ADD_TC(tp, directory_offsets);
	VUP_TP_ADD_TC(tp, node_numbers);
	VUP_TP_ADD_TC(tp, cyclic_parents);
	VUP_TP_ADD_TC(tp, length_beyond_fragment);
	VUP_TP_ADD_TC(tp, unaligned_block);
	VUP_TP_ADD_TC(tp, failed_mounts);
	VUP_TP_ADD_TC(tp, fuzz_mount_walk);
	return vup_no_error();
}
