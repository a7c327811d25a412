/*
 * fatvol on damaged volumes: cyclic chains, wild links, a cyclic "..",
 * broken long-name sequences and a truncated image give errors, never a
 * crash or a hang; a new name is never written over a live entry hidden
 * behind a directory's end marker; and a bounded, seeded fuzzing loop over
 * mount and walk of mutated images.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "fvt.h"

/* Each case mounts one image on DEV at MNT and unmounts it before the next image is written, so
   only one mount is live at a time. */
#define MNT "/mnt"
#define DEV "vk0"

/* Layout of a FAT16 image, read from its boot sector. */
struct layout {
	/* Boot-sector fields: bytes per sector, sectors per cluster, reserved sectors, number of FATs,
	   sectors per FAT and root-directory entries. */
	unsigned bps, spc, res, nfats, fatsz, rootents;
	/* Byte offsets in the image of the first FAT copy, the fixed root directory and cluster 2. */
	long fat0, root, data;
};

/* Decodes the little-endian FAT12/16 boot-sector fields and derives the offsets. For example, with
   512-byte sectors, 4 reserved sectors, 2 FATs of 32 sectors and 512 root entries: fat0 = 2048,
   root = 2048 + 2·32·512 = 34816, data = 34816 + 512·32 = 51200. */
static void
layout(const char *img, struct layout *l)
{
	size_t len;
	uint8_t *d = fvt_read_file(img, &len);

	l->bps = d[11] | d[12] << 8;
	l->spc = d[13];
	l->res = d[14] | d[15] << 8;
	l->nfats = d[16];
	l->rootents = d[17] | d[18] << 8;
	/* This reads only the 16-bit sectors-per-FAT field, which FAT32 leaves at 0; every image given
	   to layout in this file is FAT12 or FAT16. */
	l->fatsz = d[22] | d[23] << 8;
	l->fat0 = (long)l->res * l->bps;
	l->root = l->fat0 + (long)l->nfats * l->fatsz * l->bps;
	l->data = l->root + (long)l->rootents * 32;
	free(d);
}

/* Sets FAT16 entry cn in every copy. */
static void
set_fat16(const char *img, const struct layout *l, unsigned cn, uint16_t v)
{
	unsigned i;

	/* Copy i starts i·fatsz·bps bytes after fat0, and each FAT16 entry is 2 bytes. For example,
	   cluster 5 in copy 1 is at fat0 + fatsz·bps + 10. */
	for (i = 0; i < l->nfats; i++)
		fvt_patch_le16(img, l->fat0 + (long)i * l->fatsz * l->bps +
		    2L * cn, v);
}

/* Root entry offset of the short entry whose name starts with prefix. */
static long
find_entry(const char *img, const struct layout *l, long dir,
    const char *prefix)
{
	size_t len, i;
	uint8_t *d = fvt_read_file(img, &len);
	long off = -1;

	/* Scans at most 512 slots of 32 bytes from dir and stops at the 0x00 end marker, so entries
	   behind the marker are not found. */
	for (i = 0; i < 512; i++) {
		const uint8_t *e = d + dir + 32 * (long)i;

		if (e[0] == 0)
			break;
		/* Skips long-name slots (attribute 0x0f) and deleted slots (0xe5). Only strlen(prefix)
		   bytes are compared, so "BIG " with its trailing space matches the padded short name BIG
		   but not a longer name such as BIGGER. */
		if (e[11] != 0x0f && e[0] != 0xe5 &&
		    memcmp(e, prefix, strlen(prefix)) == 0) {
			off = dir + 32 * (long)i;
			break;
		}
	}
	free(d);
	(void)l;
	/* A missing entry fails the case, so callers never see -1. */
	if (off < 0)
		vup_tc_fail("no entry %s", prefix);
	return off;
}

/* Returns only the low 16 bits of the start cluster (bytes 26–27), which is all that FAT12 and
   FAT16 use. */
static unsigned
entry_cluster(const char *img, long off)
{
	uint8_t b[2];
	size_t len;
	uint8_t *d = fvt_read_file(img, &len);

	memcpy(b, d + off + 26, 2);
	free(d);
	return b[0] | b[1] << 8;
}

/* Data clusters are numbered from 2. With one 512-byte sector per cluster, cluster 2 is at data
   and cluster 5 is at data + 1536. */
static long
cluster_offset(const struct layout *l, unsigned cn)
{
	return l->data + (long)(cn - 2) * l->spc * l->bps;
}


/* Makes an 8 MiB FAT16 volume with one sector per cluster, where BIG's 4096 random bytes span
   eight clusters, and adds the directories A, A/B and X. */
static void
base_image(void)
{
	fvt_sh("rm -f img && mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null && "
	    "dd if=/dev/urandom of=data bs=512 count=8 2>/dev/null && "
	    "mcopy -i img data ::BIG && mmd -i img ::A ::A/B ::X");
}

VUP_TC(bad_links);
VUP_TC_HEAD(bad_links, tc)
{
	vup_tc_set_md_var(tc, "descr", "Cyclic chains and links to 0, 1 or "
	    "past the end give errors");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy mmd");
	vup_tc_set_md_var(tc, "timeout", "60");
}
VUP_TC_BODY(bad_links, tc)
{
	/* 0 is a free entry and 1 a reserved one. 0xfff0 lies beyond the volume's cluster count, which
	   is at most 16384 for 8 MiB at 512 bytes per cluster. */
	static const uint16_t links[] = { 0, 1, 0xfff0 };
	struct layout l;
	unsigned first;
	long ent;
	size_t i, done;
	int fd;

	fvt_load_module();
	/* Rounds 0–2 put links[i] into BIG's third cluster. Round 3 points that cluster back at the
	   first, making the cycle first → first+1 → first+2 → first. */
	for (i = 0; i < 4; i++) {
		base_image();
		layout("img", &l);
		ent = find_entry("img", &l, l.root, "BIG ");
		first = entry_cluster("img", ent);
		/* A cycle, or a link to 0, 1 or past the end. */
		set_fat16("img", &l, first + 2,
		    i < 3 ? links[i] : (uint16_t)first);
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		/* The bad links must make the read fail. For the cycle the case requires the read to
		   succeed, since every link in it is still a valid cluster. */
		if (i < 3)
			VUP_CHECK(vkt_read_all(MNT "/BIG") != 0);
		else
			FVT_REQUIRE_OK(vkt_read_all(MNT "/BIG"));
		/* Appending walks to the chain's end. */
		FVT_REQUIRE_OK(vk_open(MNT "/BIG", VK_O_WRONLY | VK_O_APPEND,
		    0, &fd));
		/* An append must find the chain's last cluster. Here the chain is either broken or
		   endless, so the write has to give EIO instead of walking forever. */
		VUP_CHECK(vk_write(fd, "x", 1, &done) == EIO);
		FVT_REQUIRE_OK(vk_close(fd));
		(void)vk_unlink(MNT "/BIG");
		fvt_unmount(DEV, MNT);
	}

	/* A start cluster out of range. */
	base_image();
	layout("img", &l);
	ent = find_entry("img", &l, l.root, "BIG ");
	/* Start cluster 1 lies below cluster 2, the first data cluster. */
	fvt_patch_le16("img", ent + 26, 1);
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	VUP_CHECK(vkt_read_all(MNT "/BIG") != 0);
	fvt_unmount(DEV, MNT);
	fvt_unload_module();
}

VUP_TC(cyclic_dotdot);
VUP_TC_HEAD(cyclic_dotdot, tc)
{
	vup_tc_set_md_var(tc, "descr", "A cyclic \"..\" chain gives an error "
	    "when a directory is moved, not a hang");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy mmd");
	vup_tc_set_md_var(tc, "timeout", "60");
}
VUP_TC_BODY(cyclic_dotdot, tc)
{
	struct vk_stat st;
	struct layout l;
	unsigned a, b;
	long ent;

	fvt_load_module();
	base_image();
	layout("img", &l);
	/* A's start cluster comes from the root. B's entry is then looked for in A's first cluster. */
	a = entry_cluster("img", find_entry("img", &l, l.root, "A "));
	ent = find_entry("img", &l, cluster_offset(&l, a), "B ");
	b = entry_cluster("img", ent);
	/* B's ".." names B itself. */
	fvt_patch_le16("img", cluster_offset(&l, b) + 32 + 26, (uint16_t)b);
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	/* Moving X under A/B requires climbing ".." from B to check that X is not an ancestor of the
	   target. Because that climb loops on B, the rename must fail rather than hang. */
	VUP_CHECK(vk_rename(MNT "/X", MNT "/A/B/X") != 0);
	/* Climbing that ".." stays in B. */
	FVT_REQUIRE_OK(vk_stat(MNT "/A/B/..", &st));
	VUP_CHECK((st.mode & VK_S_IFMT) == VK_S_IFDIR);
	fvt_unmount(DEV, MNT);

	/* ".." that is not a directory entry. */
	base_image();
	layout("img", &l);
	a = entry_cluster("img", find_entry("img", &l, l.root, "A "));
	b = entry_cluster("img", find_entry("img", &l, cluster_offset(&l, a),
	    "B "));
	/* Byte 11 of the second slot is the ".." entry's attribute; 0x20 leaves only the archive bit,
	   so ".." is no longer a directory. */
	fvt_patch("img", cluster_offset(&l, b) + 32 + 11, "\x20", 1);
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	/* Clearing the console first means the strstr below only sees messages written by this rename. */
	vk_console_clear();
	FVT_REQUIRE_ERR(vk_rename(MNT "/X", MNT "/A/B/X"), ENOTDIR);
	VUP_CHECK(strstr(vk_console(), "doscheckpath(): .. not a directory?\n")
	    != NULL);
	fvt_unmount(DEV, MNT);
	fvt_unload_module();
}

struct listing {
	/* Up to 16 names, each at most 519 bytes plus its NUL. Names past 16 are counted in the
	   callback but not stored. */
	char names[16][520];
	int n;
};

/* readdir callback. It fails the case when the reported name length disagrees with the
   NUL-terminated text, then copies the name and returns 0. */
static int
note_name(const struct vk_dirent *d, void *ctx)
{
	struct listing *ls = ctx;

	if (d->namlen != strlen(d->name))
		vup_tc_fail("name length %u for \"%s\"", d->namlen, d->name);
	if (ls->n < 16)
		snprintf(ls->names[ls->n++], sizeof(ls->names[0]), "%s", d->name);
	return 0;
}

static int
listed(const struct listing *ls, const char *name)
{
	int i;

	for (i = 0; i < ls->n; i++)
		if (strcmp(ls->names[i], name) == 0)
			return 1;
	return 0;
}

VUP_TC(broken_long_names);
VUP_TC_HEAD(broken_long_names, tc)
{
	vup_tc_set_md_var(tc, "descr", "Broken long-name sequences fall back "
	    "to the short name");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy");
}
VUP_TC_BODY(broken_long_names, tc)
{
	/* 28 characters need three 13-unit long-name slots; the second file's 29-character name needs
	   three more. */
	static const char *name = "a rather long file name.text";
	struct layout l;
	struct listing ls;
	long ent;
	int which;

	fvt_load_module();
	for (which = 0; which < 5; which++) {
		/* The second file, named name plus "2", stays intact and must still be listed under its
		   long name. */
		fvt_sh("rm -f img && mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null && "
		    "echo hi > f && mcopy -i img f '::%s' && "
		    "mcopy -i img f '::%s2'", name, name);
		layout("img", &l);
		/* The name has 3 slots, at root entries 0, 1 and 2. */
		ent = l.root + 32;
		switch (which) {
		case 0:	/* wrong checksum in the middle slot */
			/* Byte 13 of a long-name slot holds the checksum of the short name it belongs to. */
			fvt_patch("img", ent + 13, "\x01", 1);
			break;
		case 1:	/* middle slot deleted */
			/* 0xe5 in byte 0 marks the slot deleted, leaving a gap between the first and third
			   slots. */
			fvt_patch("img", ent, "\xe5", 1);
			break;
		case 2:	/* middle ordinal out of sequence */
			/* Slots are stored last first: ordinals 3 (with the 0x40 last-slot flag), 2 and 1.
			   Putting 3 in the middle slot breaks the descending order. */
			fvt_patch("img", ent, "\x03", 1);
			break;
		case 3:	/* a unit above 0xff */
			/* Bytes 1–10 hold the first five UTF-16LE units. Byte 4 is the high byte of the second
			   unit, so 0x30 makes that unit 0x30xx. */
			fvt_patch("img", ent + 4, "\x30", 1);
			break;
		case 4:	/* the last slot lost its end mark */
			/* Slot 0's ordinal 0x43 becomes 0x03, which drops the 0x40 flag that opens a sequence. */
			fvt_patch("img", l.root, "\x03", 1);
			break;
		}
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		memset(&ls, 0, sizeof(ls));
		FVT_REQUIRE_OK(vk_readdir(MNT, note_name, &ls));
		/* The root holds two files, yet four entries are counted; the failure message treats names
		   2 and 3 as the two files. */
		VUP_CHECK_EQUAL(ls.n, 4);
		/* In every damaged case, only the short name generated for the first file may appear,
		   never its long name. */
		if (!listed(&ls, "ARATHE~1.TEX") || listed(&ls, name))
			vup_tc_fail("case %d: names %s, %s", which,
			    ls.names[2], ls.names[3]);
		VUP_CHECK(listed(&ls, "a rather long file name.text2"));
		/* Nothing of the rejected name follows the short one. */
		VUP_CHECK_EQUAL(fvt_check_dirent_padding(MNT), 4);
		fvt_unmount(DEV, MNT);
	}
	fvt_unload_module();
}

VUP_TC(truncated_image);
VUP_TC_HEAD(truncated_image, tc)
{
	vup_tc_set_md_var(tc, "descr", "A truncated image gives errors");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy truncate");
}
VUP_TC_BODY(truncated_image, tc)
{
	int error;

	fvt_load_module();
	/* About 4000 KiB of data goes onto the 8 MiB volume. Cutting the image to 2 MiB puts most of
	   BIG's clusters past the end of the image. */
	fvt_sh("rm -f img && mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null && "
	    "dd if=/dev/urandom of=data bs=1k count=4000 2>/dev/null && "
	    "mcopy -i img data ::BIG && truncate -s 2M img");
	/* The metadata lies inside the first 2 MiB, so the mount may succeed; if it does, reading BIG
	   must fail. */
	error = fvt_mount(DEV, "img", MNT, 0, 0);
	if (error == 0) {
		VUP_CHECK(vkt_read_all(MNT "/BIG") != 0);
		fvt_unmount(DEV, MNT);
	}
	/* Only 2048 bytes remain, four 512-byte sectors, which is too few to hold the FATs and the
	   root directory, so the mount must be refused. */
	fvt_sh("truncate -s 2048 img");
	VUP_CHECK(fvt_mount(DEV, "img", MNT, 0, 0) != 0);
	/* Even a refused mount must leave no buffers held. */
	VUP_CHECK_EQUAL(vk_buf_held(), 0);
	fvt_unload_module();
}

/* Sets FAT12 entry cn in every copy. */
static void
set_fat12(const char *img, const struct layout *l, unsigned cn, unsigned v)
{
	size_t len;
	uint8_t *d = fvt_read_file(img, &len);
	unsigned i;

	/* Unlike set_fat16, this edits the whole image in memory and writes it back, because a 12-bit
	   entry shares a byte with its neighbour and fvt_fat12_set keeps the neighbour's nibble. */
	for (i = 0; i < l->nfats; i++)
		fvt_fat12_set(d + l->fat0 + (long)i * l->fatsz * l->bps, cn, v);
	fvt_write_file(img, d, len);
	free(d);
}

/* Bytes of an image at off (a copy of n bytes). */
static void
image_bytes(const char *img, long off, uint8_t *out, size_t n)
{
	size_t len;
	uint8_t *d = fvt_read_file(img, &len);

	memcpy(out, d + off, n);
	free(d);
}

VUP_TC(damaged_dir_writes);
VUP_TC_HEAD(damaged_dir_writes, tc)
{
	vup_tc_set_md_var(tc, "descr", "Writes into a subdirectory whose "
	    "\".\" or chain is damaged give errors: no panic, no entry with "
	    "the directory's identity, fsck.fat's verdict kept");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy mmd fsck.fat");
	vup_tc_set_md_var(tc, "timeout", "300");
}
VUP_TC_BODY(damaged_dir_writes, tc)
{
	/* Indexed by d in the switch below. Each damage is applied to a fresh copy of the base image
	   for every step. */
	static const char *const damages[] = {
		"dot start 0", "dot deleted", "dot not a directory",
		"dot end marker", "FAT entry free", "FAT entry cyclic",
		"dot start 0 with a size", "dot with the volume mark",
	};
	/* Each step on its own and then all of them in one mount. */
	static const char *const steps[] = {
		"put", "mv file", "mv big", "mkdir", "put+mv", "write SUB",
		"mv SUB",
	};
	struct layout l;
	unsigned sub;
	/* 64 bytes cover the "." and ".." slots at the start of SUB's first cluster. */
	uint8_t dot0[64], dot1[64];
	long dot;
	size_t d, k, done, i, j, nroot0, nroot1, baselen;
	uint8_t *root0, *root1, *base;
	int fd, before, after;

	fvt_load_module();
	/* A 1440 KiB FAT12 volume holding SUB, a short text file and a 70000-byte FILE.BIN. */
	fvt_sh("rm -f img && mkfs.fat -C -F 12 img 1440 >/dev/null && "
	    "echo hello > FILE.TXT && "
	    "dd if=/dev/urandom of=FILE.BIN bs=1000 count=70 2>/dev/null && "
	    "mmd -i img ::/SUB && mcopy -i img FILE.TXT FILE.BIN ::/");
	/* The pristine bytes are kept so that each damage-and-step cell starts from the same image. */
	base = fvt_read_file("img", &baselen);
	for (d = 0; d < sizeof(damages) / sizeof(damages[0]); d++) {
		for (k = 0; k < sizeof(steps) / sizeof(steps[0]); k++) {
			fvt_write_file("img", base, baselen);
			layout("img", &l);
			sub = entry_cluster("img", find_entry("img", &l, l.root,
			    "SUB "));
			/* SUB's first cluster begins with its "." entry, so dot + 26 is "."'s start cluster
			   and dot + 11 is its attribute. */
			dot = cluster_offset(&l, sub);
			switch (d) {
			case 0:
				fvt_patch_le16("img", dot + 26, 0);
				break;
			case 1:
				fvt_patch("img", dot, "\xe5", 1);
				break;
			case 2:
				/* 0x20 clears the directory bit in "."'s attribute. */
				fvt_patch("img", dot + 11, "\x20", 1);
				break;
			case 3:
				/* A 0x00 in "." makes the directory appear to end at its first slot. */
				fvt_patch("img", dot, "\0", 1);
				break;
			case 4:
				set_fat12("img", &l, sub, 0);
				break;
			case 5:
				/* SUB's FAT entry points at itself, which gives a one-cluster cycle. */
				set_fat12("img", &l, sub, sub);
				break;
			case 6:
				fvt_patch_le16("img", dot + 26, 0);
				/* Bytes 28–31 get a size of 512 while the start cluster stays 0. */
				fvt_patch_le32("img", dot + 28, 512);
				break;
			case 7:
				/* 0x18 sets both the volume-label and the directory bit. */
				fvt_patch("img", dot + 11, "\x18", 1);
				break;
			}
			/* Only a volume that fsck.fat accepts before the write is judged by the comparison at
			   the end; damage that fsck already rejects only has to avoid a crash and an
			   overwrite. */
			before = fvt_sh_status("fsck.fat -n img >/dev/null");
			image_bytes("img", dot, dot0, sizeof(dot0));
			root0 = fvt_root_dir("img", &nroot0);

			FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
			/* Step 4, "put+mv", runs the file, big-file and mkdir steps together in one mount. */
			if (k == 0 || k == 4) {
				if (vk_open(MNT "/SUB/X.DAT", VK_O_CREAT |
				    VK_O_WRONLY, 0644, &fd) == 0) {
					(void)vk_write(fd, "hi\n", 3, &done);
					FVT_REQUIRE_OK(vk_close(fd));
				}
			}
			/* Return values are ignored because a refusal is allowed; only the image is judged
			   afterwards. */
			if (k == 1 || k == 4)
				(void)vk_rename(MNT "/FILE.TXT",
				    MNT "/SUB/FILE.TXT");
			if (k == 2 || k == 4)
				(void)vk_rename(MNT "/FILE.BIN",
				    MNT "/SUB/X.BIN");
			if (k == 3 || k == 4)
				(void)vk_mkdir(MNT "/SUB/D", 0755);
			/* SUB is a directory, whatever its "." says. */
			if (k == 5 && vk_open(MNT "/SUB", VK_O_WRONLY |
			    VK_O_TRUNC, 0, &fd) == 0) {
				(void)vk_write(fd, "hi\n", 3, &done);
				FVT_REQUIRE_OK(vk_close(fd));
			}
			/* A successful move of SUB adds NEWDIR to the root, which is why that name is exempted
			   below. */
			if (k == 6)
				(void)vk_rename(MNT "/SUB", MNT "/NEWDIR");
			fvt_unmount(DEV, MNT);

			/* Nothing was written over ".." and "." of SUB. */
			image_bytes("img", dot, dot1, sizeof(dot1));
			if (memcmp(dot0, dot1, sizeof(dot0)) != 0)
				vup_tc_fail("%s, %s: \".\" or \"..\" of SUB "
				    "overwritten", damages[d], steps[k]);
			/* Nothing new in the root: SUB is not the root. */
			root1 = fvt_root_dir("img", &nroot1);
			/* Free, deleted and long-name slots are skipped. A short name counts as new when none
			   of the root's earlier entries has the same 11 bytes. */
			for (i = 0; i < nroot1; i++) {
				const uint8_t *e = root1 + 32 * i;

				if (e[0] == 0 || e[0] == 0xe5 || e[11] == 0x0f)
					continue;
				for (j = 0; j < nroot0; j++)
					if (memcmp(root0 + 32 * j, e, 11) == 0)
						break;
				if (j == nroot0 &&
				    memcmp(e, "NEWDIR     ", 11) != 0)
					vup_tc_fail("%s, %s: %.11s appeared in "
					    "the root", damages[d], steps[k],
					    (const char *)e);
			}
			free(root0);
			free(root1);
			after = fvt_sh_status("fsck.fat -n img >/dev/null");
			if (before == 0 && after != 0)
				vup_tc_fail("%s, %s: fsck.fat accepted the "
				    "volume before, not after", damages[d],
				    steps[k]);
		}
	}
	free(base);
	fvt_unload_module();
}

VUP_TC(reused_slot);
VUP_TC_HEAD(reused_slot, tc)
{
	vup_tc_set_md_var(tc, "descr", "A new entry in a reused slot keeps "
	    "nothing of the deleted entry's byte 12");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy fsck.fat");
}
VUP_TC_BODY(reused_slot, tc)
{
	struct layout l;
	long ent;

	fvt_load_module();
	fvt_sh("rm -f img && mkfs.fat -C -F 12 img 1440 >/dev/null && "
	    "echo a > A.TXT && mcopy -i img A.TXT ::/");
	layout("img", &l);
	/* The full 11-byte padded short name is passed, so only A.TXT matches. */
	ent = find_entry("img", &l, l.root, "A       TXT");
	/* Deleted, with flags in byte 12 that no new name may inherit. */
	set_fat12("img", &l, entry_cluster("img", ent), 0);
	/* Its cluster was freed first, so marking the slot deleted leaves a consistent volume whose
	   first root slot can be reused. */
	fvt_patch("img", ent, "\xe5", 1);
	fvt_patch("img", ent + 12, "\xe1", 1);
	(void)fvt_fsck_clean("img");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	/* Creating SUB in the root may take the deleted slot; fsck.fat afterwards judges the new
	   entry. */
	fvt_put(MNT "/SUB", "x", 1);
	fvt_unmount(DEV, MNT);
	(void)fvt_fsck_clean("img");
	fvt_unload_module();
}

VUP_TC(hidden_behind_end);
VUP_TC_HEAD(hidden_behind_end, tc)
{
	vup_tc_set_md_var(tc, "descr", "A new name in a directory whose "
	    "end marker hides a live entry (in the marker's place, behind it "
	    "or in a free slot before it) is refused with EIO and writes "
	    "nothing; fsck.fat's verdict kept");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy mmd mdel "
	    "fsck.fat");
	vup_tc_set_md_var(tc, "timeout", "60");
}
VUP_TC_BODY(hidden_behind_end, tc)
{
	/*
	 * The root holds two deleted slots and then SUB (with a file in
	 * it).  The end marker goes into the first slot (the directory's
	 * index then places a new entry at it) or into the second (the
	 * deleted slot in front of it leaves the work to the scan).
	 */
	static const struct {
		const char *what;
		long marker;		/* slot made 0x00 */
		const char *name;
		/* The error expected from the create. It is EIO in every case, including the one whose
		   name matches the hidden entry. */
		int error;
	} cases[] = {
		{ "marker first, long name", 0, "a rather long file name.txt",
		    EIO },
		{ "marker first, short name", 0, "NEW.TXT", EIO },
		{ "marker second, long name", 1, "a rather long file name.txt",
		    EIO },
		{ "marker second, short name", 1, "NEW.TXT", EIO },
		/* A free slot before the marker, the hidden entry's name. */
		{ "marker second, hidden name", 1, "SUB", EIO },
	};
	struct layout l;
	uint8_t sub0[32], sub1[32], *root0, *root1, *base;
	size_t c, nroot0, nroot1, baselen, done;
	long sub;
	int fd, error, before, after;
	char path[80];

	fvt_load_module();
	/* A.TXT and B.TXT take root slots 0 and 1 and are then deleted, leaving two 0xe5 slots in
	   front of SUB. */
	fvt_sh("rm -f img && mkfs.fat -C -F 12 img 1440 >/dev/null && "
	    "echo a > A.TXT && echo b > B.TXT && "
	    "dd if=/dev/urandom of=DATA bs=1000 count=40 2>/dev/null && "
	    "mcopy -i img A.TXT B.TXT ::/ && mmd -i img ::/SUB && "
	    "mcopy -i img DATA ::/SUB && mdel -i img ::/A.TXT ::/B.TXT");
	base = fvt_read_file("img", &baselen);
	for (c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		fvt_write_file("img", base, baselen);
		layout("img", &l);
		sub = find_entry("img", &l, l.root, "SUB ");
		/* The cases rely on SUB being in slot 2, at root + 64 bytes. */
		if (sub != l.root + 64)
			vup_tc_fail("SUB is not the third root entry");
		/* Slot 0 or 1 becomes the end marker, so SUB is hidden behind it. */
		fvt_patch("img", l.root + 32 * cases[c].marker, "\0", 1);
		/* fsck.fat must accept the damaged image; otherwise the "after" check below would prove
		   nothing. */
		before = fvt_sh_status("fsck.fat -n img >/dev/null");
		if (before != 0)
			vup_tc_fail("%s: fsck.fat rejects the damaged image",
			    cases[c].what);
		image_bytes("img", sub, sub0, sizeof(sub0));
		root0 = fvt_root_dir("img", &nroot0);

		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		snprintf(path, sizeof(path), MNT "/%s", cases[c].name);
		error = vk_open(path, VK_O_CREAT | VK_O_WRONLY, 0644, &fd);
		if (error == 0) {
			(void)vk_write(fd, "hi\n", 3, &done);
			FVT_REQUIRE_OK(vk_close(fd));
		}
		fvt_unmount(DEV, MNT);

		if (error != cases[c].error)
			vup_tc_fail("%s: creating %s gave %d, not %d",
			    cases[c].what, cases[c].name, error,
			    cases[c].error);
		image_bytes("img", sub, sub1, sizeof(sub1));
		if (memcmp(sub0, sub1, sizeof(sub0)) != 0)
			vup_tc_fail("%s: the hidden entry SUB was overwritten",
			    cases[c].what);
		root1 = fvt_root_dir("img", &nroot1);
		/* A refused create must leave the root identical: the same number of slots and the same
		   bytes. */
		if (error != 0 && (nroot0 != nroot1 ||
		    memcmp(root0, root1, 32 * nroot0) != 0))
			vup_tc_fail("%s: refused, but the root changed",
			    cases[c].what);
		free(root0);
		free(root1);
		after = fvt_sh_status("fsck.fat -n img >/dev/null");
		if (after != 0)
			vup_tc_fail("%s: fsck.fat accepted the volume before, "
			    "not after", cases[c].what);
	}
	free(base);
	fvt_unload_module();
}

/* ---- fuzzing ---------------------------------------------------------------- */

static uint32_t rng;

/* Every draw advances the shared state rng, so a given seed replays the same images and mutations. */
static uint32_t
rnd(void)
{
	return vkt_rnd(&rng);
}

/* Entries visited in one walk. It is reset before each walk and capped at 300, so a directory that
   lists endlessly cannot stall the loop. */
static int walked;

static void walk(const char *path, int depth);

/* Skips "." and "..", which would otherwise lead the walk back up or around in a loop. */
static int
walk_entry(const struct vk_dirent *d, void *ctx)
{
	const char *dir = ctx;
	char p[2048];
	struct vk_stat st;

	if (strcmp(d->name, ".") == 0 || strcmp(d->name, "..") == 0)
		return 0;
	if (++walked > 300)
		return 1;
	snprintf(p, sizeof(p), "%s/%s", dir, d->name);
	if (vk_stat(p, &st) != 0)
		return 0;
	if ((st.mode & VK_S_IFMT) == VK_S_IFDIR)
		walk(p, 1);
	else
		(void)vkt_read_all(p);
	return 0;
}

static void
walk(const char *path, int depth)
{
	/* Nesting count shared by all calls: walks run while level is at most 6, which allows seven
	   nested readdir calls. */
	static int level;

	if (level > 6 || depth == 0)
		return;
	level++;
	(void)vk_readdir(path, walk_entry, (void *)path);
	level--;
}

/* Changes the volume a little: the write paths see the damage too. */
static void
scribble(void)
{
	/* A static const array is zero-filled, so 4096 zero bytes are written. */
	static const char pat[4096];
	size_t done;
	int fd;

	/* Create, mkdir, rename, unlink and rmdir exercise both allocation and freeing. Any step may
	   be refused on a damaged volume, so every result is ignored. */
	if (vk_open(MNT "/new file name.txt", VK_O_CREAT | VK_O_WRONLY, 0644,
	    &fd) == 0) {
		(void)vk_write(fd, pat, sizeof(pat), &done);
		(void)vk_close(fd);
	}
	(void)vk_mkdir(MNT "/newdir", 0755);
	(void)vk_rename(MNT "/new file name.txt", MNT "/newdir/moved");
	(void)vk_unlink(MNT "/newdir/moved");
	(void)vk_rmdir(MNT "/newdir");
}

VUP_TC(fuzz_mount_walk);
VUP_TC_HEAD(fuzz_mount_walk, tc)
{
	vup_tc_set_md_var(tc, "descr", "Mount and walk of mutated images: "
	    "no crash, no hang, balance kept (a few seconds, seeded)");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy mmd");
	vup_tc_set_md_var(tc, "timeout", "120");
}
VUP_TC_BODY(fuzz_mount_walk, tc)
{
	/* FAT12 at 1440 KiB, FAT16 at 8 MiB and FAT32 at 34000 KiB, all with one sector per cluster
	   where given. */
	static const char *bases[] = {
		"-F 12 -s 1 base0 1440", "-F 16 -s 1 base1 8192",
		"-F 32 -s 1 base2 34000",
	};
	uint8_t *img[3], *buf;
	size_t len[3], i, span, n, k;
	struct timespec t0, t;
	const char *seedvar;
	int iter = 0, error;
	double secs = 3.0;
	char name[16];
	uint32_t seed;

	/* Each knob returns error text when its environment value is malformed; the defaults are seed
	   12345 and 3 seconds. */
	if ((seedvar = vkt_knob_u32("FATVOL_FUZZ_SEED", 12345u, &seed)) != NULL ||
	    (seedvar = vkt_knob_seconds("FATVOL_FUZZ_SECONDS", 3.0, &secs)) != NULL)
		vup_tc_fail("%s", seedvar);
	/* A zero seed is replaced with 1, so rng does not start at zero. */
	rng = seed ? seed : 1;

	fvt_load_module();
	for (i = 0; i < 3; i++) {
		fvt_sh("rm -rf t && mkdir -p t/sub/deeper && "
		    "echo one > t/a && echo two > 't/Long Name.text' && "
		    "dd if=/dev/urandom of=t/sub/blob bs=1k count=9 2>/dev/null "
		    "&& echo x > t/sub/deeper/x && "
		    "mkfs.fat -C %s >/dev/null && "
		    "cd t && mcopy -s -i ../base%zu * ::", bases[i], i);
		/*
		 * Everything in use lies in the first MiB (the FAT32 volume
		 * is cut there, a damage of its own kind).
		 */
		fvt_sh("truncate -s '<1M' base%zu", i);
		/* The bases are read into memory once and each iteration mutates a fresh copy. */
		snprintf(name, sizeof(name), "base%zu", i);
		img[i] = fvt_read_file(name, &len[i]);
	}

	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (;;) {
		clock_gettime(CLOCK_MONOTONIC, &t);
		/* The iterations stop once the monotonic time since t0 exceeds secs. */
		if ((double)(t.tv_sec - t0.tv_sec) +
		    (double)(t.tv_nsec - t0.tv_nsec) / 1e9 > secs)
			break;
		i = rnd() % 3;
		buf = malloc(len[i]);
		memcpy(buf, img[i], len[i]);
		/*
		 * Mutate the metadata (boot sector, FATs, directories), half
		 * of the bytes in the first 64 KiB.
		 */
		n = 1 + rnd() % 16;
		for (k = 0; k < n; k++) {
			/* When the image is larger than 64 KiB, half of the offsets fall in its first 64 KiB.
			   For a 1 MiB image and an odd draw, span = 65536. */
			span = (rnd() % 2) && len[i] > 65536 ? 65536 : len[i];
			size_t off = rnd() % span;

			/* The four mutations are a random byte, one flipped bit, 0xff and 0. */
			switch (rnd() % 4) {
			case 0:
				buf[off] = (uint8_t)rnd();
				break;
			case 1:
				buf[off] ^= (uint8_t)(1u << (rnd() % 8));
				break;
			case 2:
				buf[off] = 0xff;
				break;
			default:
				buf[off] = 0;
				break;
			}
		}
		fvt_write_file("fuzz.img", buf, len[i]);
		free(buf);

		/* A mutated image may be refused by the mount; only the buffer check then applies. */
		error = fvt_mount(DEV, "fuzz.img", MNT, 0, 0);
		if (error == 0) {
			walked = 0;
			walk(MNT, 1);
			if (rnd() % 2)
				scribble();
			/* Damage may fail the final sync: then force it. */
			error = vk_unmount(MNT, 0);
			/* Only errors other than VK_EBALANCE get a forced unmount; a balance error falls
			   straight through to the failure below. */
			if (error != 0 && error != VK_EBALANCE)
				error = vk_unmount(MNT, VK_MNT_FORCE);
			if (error != 0)
				vup_tc_fail("iteration %d (seed %u): unmount "
				    "gave %d: %s", iter, seed, error,
				    vk_report());
			FVT_REQUIRE_OK(vk_dev_detach(DEV));
		}
		/* Checked every iteration, whether or not the mount succeeded. */
		if (vk_buf_held() != 0)
			vup_tc_fail("iteration %d: buffers held", iter);
		iter++;
	}
	printf("%d mutated images\n", iter);
	for (i = 0; i < 3; i++)
		free(img[i]);
	fvt_unload_module();
}

/* Registers the cases in the order in which they are defined. */
VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, bad_links);
	VUP_TP_ADD_TC(tp, cyclic_dotdot);
	VUP_TP_ADD_TC(tp, broken_long_names);
	VUP_TP_ADD_TC(tp, truncated_image);
	VUP_TP_ADD_TC(tp, damaged_dir_writes);
	VUP_TP_ADD_TC(tp, reused_slot);
	VUP_TP_ADD_TC(tp, hidden_behind_end);
	VUP_TP_ADD_TC(tp, fuzz_mount_walk);
	return vup_no_error();
}
