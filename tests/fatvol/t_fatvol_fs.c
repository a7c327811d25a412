/*
 * fatvol as a file system: trees written by mcopy are read back through
 * the module, trees written through the module are read back by mtools
 * and judged by fsck.fat, and the name-space, attribute and module
 * operations keep the kernel's balance.
 */

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fvt.h"

/* Runs a FAT file system module through its mounted interface and checks the results against host
   files, mtools and fsck.fat. Each test case loads the module, formats an image file "img" with
   mkfs.fat, mounts it from device DEV at MNT, works on it through the vk_ calls, unmounts, and
   usually has fvt_fsck_clean judge the image before unloading the module. The both_* helpers
   repeat every change on a host copy under "exp", so compare_tree can walk the mounted tree
   against "exp" or against a tree that mcopy copied in. long255 is shared state that init_names
   must fill before any test uses it. All cases are registered in VUP_TP_ADD_TCS at the end. */
#define MNT "/mnt"
#define DEV "vk0"

/* ---- host trees ----------------------------------------------------------- */

static void
host_write(const char *path, size_t len, unsigned seed)
{
	/* One byte more than needed, so a zero-length file still gets a buffer; malloc(0) may return
	   NULL. */
	uint8_t *buf = malloc(len + 1);

	fvt_fill(buf, len, seed);
	fvt_write_file(path, buf, len);
	free(buf);
}

/* A name of 255 characters plus its terminator, the name-length limit that the attributes test
   reads from pathconf. It holds only zeros until init_names has run. */
static char long255[256];

static void
init_names(void)
{
	int i;

	/* The letters cycle through the alphabet: index 26 is 'a' again, and index 254 (254 % 26 = 20)
	   is 'u'. */
	for (i = 0; i < 255; i++)
		long255[i] = (char)('a' + i % 26);
	long255[255] = 0;
}

/* The tree of the read test, with sizes around the cluster size. */
static void
make_host_tree(const char *root, unsigned cl, size_t big)
{
	/* Holds root, a slash and the longest relative name; the 255-character name fits easily in
	   1024 bytes. */
	char p[1024];

	/*
	 * Every name needs a long name: mcopy stores lower-case 8.3 names
	 * as short names with case bits that this file system does not keep.
	 */
	fvt_sh("rm -rf %s && mkdir -p '%s/A b/Sub.Dir/Deeper' %s/Names", root,
	    root, root);
/* Builds root/name in p and writes len bytes of pattern seed there. Each file gets its own seed,
   so two files swapped or mixed up would compare unequal. */
#define HW(name, len, seed) \
	do { snprintf(p, sizeof(p), "%s/%s", root, name); \
	    host_write(p, len, seed); } while (0)
	HW("Empty", 0, 1);
	HW("One", 1, 2);
	/* Sizes on both sides of one cluster. With cl = 1024 they are 1023, 1024 and 1025 bytes: the
	   last one needs a second cluster that holds a single byte. */
	HW("ClusterMinus1", cl - 1, 3);
	HW("Cluster", cl, 4);
	HW("ClusterPlus1", cl + 1, 5);
	HW("Big.bin", big, 6);
	/* 3 * cl + 7 bytes is 3079 at cl = 1024, which spreads over four clusters, three levels below
	   root. */
	HW("A b/Sub.Dir/Deeper/deep file.txt", 3 * cl + 7, 7);
	HW("A b/Sub.Dir/Xy", 100, 8);
	/* 13, 14 and 26 characters: the first fits exactly in one long-name slot of 13 characters, the
	   second needs two and the third needs two full ones. */
	HW("Names/abcdefghijklm", 13, 9);
	HW("Names/abcdefghijklmn", 14, 10);
	HW("Names/abcdefghijklmnopqrstuvwxyz", 26, 11);
	HW("Names/several.dots.in.name.txt", 33, 12);
	HW("Names/with blank.txt", 44, 13);
	/* Latin-1 bytes rather than UTF-8; mcopy later runs under LC_ALL=C.UTF-8 and has to take these
	   bytes as they are. */
	HW("Names/caf\xe9.txt", 55, 14);
	HW("Names/\xc4rger \xfc.dat", 66, 15);
	HW("Names/UPPER.TXT", 77, 16);
	/* The one entry whose name is not a literal, so it is formatted here with long255 as its last
	   component. */
	snprintf(p, sizeof(p), "%s/Names/%s", root, long255);
	host_write(p, 88, 17);
#undef HW
}

/* ---- comparing a mounted tree with a host tree ------------------------------ */

struct names {
	/* v holds cap slots, of which the first n are in use; each slot is a strdup copy that
	   compare_tree frees. */
	char **v;
	int n, cap;
};

/* vk_readdir callback that gathers every name except "." and ".." into the struct names passed as
   ctx. It returns 0 for every entry. */
static int
collect(const struct vk_dirent *d, void *ctx)
{
	struct names *ns = ctx;

	if (strcmp(d->name, ".") == 0 || strcmp(d->name, "..") == 0)
		return 0;
	/* Grows by doubling from 16 slots, so 40 names cost three allocations: 16, 32 and 64 slots. */
	if (ns->n == ns->cap) {
		ns->cap = ns->cap ? 2 * ns->cap : 16;
		ns->v = realloc(ns->v, (size_t)ns->cap * sizeof(char *));
	}
	ns->v[ns->n++] = strdup(d->name);
	/* The record's length field must agree with the string it carries; a mismatch fails the case
	   at once. */
	if ((unsigned)d->namlen != strlen(d->name))
		vup_tc_fail("name length %u of \"%s\"", d->namlen, d->name);
	return 0;
}

/* Recursively checks that the mounted directory mpath holds the same names as host directory
   hpath, with matching types, sizes and bytes. Equal counts, together with every mounted name
   being found on the host, make the two name sets equal. */
static void
compare_tree(const char *mpath, const char *hpath)
{
	struct names ns = { NULL, 0, 0 };
	struct vk_stat vs;
	struct stat hs;
	char mp[2048], hp[2048];
	DIR *dir;
	struct dirent *de;
	int i, nhost = 0;
	size_t mlen, hlen;
	uint8_t *md, *hd;

	FVT_REQUIRE_OK(vk_readdir(mpath, collect, &ns));
	dir = opendir(hpath);
	if (dir == NULL)
		vup_tc_fail("opendir %s", hpath);
	/* Only counts the host's names. The per-name lookup below is done from the module's list, so a
	   name that exists only on the host shows up as a count mismatch. */
	while ((de = readdir(dir)) != NULL)
		if (strcmp(de->d_name, ".") != 0 &&
		    strcmp(de->d_name, "..") != 0)
			nhost++;
	closedir(dir);
	if (nhost != ns.n)
		vup_tc_fail("%s: %d entries, host has %d", mpath, ns.n, nhost);

	for (i = 0; i < ns.n; i++) {
		snprintf(mp, sizeof(mp), "%s/%s", mpath, ns.v[i]);
		snprintf(hp, sizeof(hp), "%s/%s", hpath, ns.v[i]);
		/* lstat, so a host symbolic link is not followed, and a name that differs in any byte
		   (case, Latin-1 bytes) fails here. */
		if (lstat(hp, &hs) != 0)
			vup_tc_fail("%s: not on the host", mp);
		FVT_REQUIRE_OK(vk_stat(mp, &vs));
		/* Directories are matched by type only and then descended into with the extended paths; mp
		   and hp are local to each call, so the recursion does not overwrite the caller's paths. */
		if (S_ISDIR(hs.st_mode)) {
			if ((vs.mode & VK_S_IFMT) != VK_S_IFDIR)
				vup_tc_fail("%s: not a directory", mp);
			compare_tree(mp, hp);
		} else {
			/* Type and size are checked through vk_stat before any bytes are read, so a wrong size
			   is reported with both numbers rather than as "contents differ". */
			if ((vs.mode & VK_S_IFMT) != VK_S_IFREG ||
			    vs.size != (uint64_t)hs.st_size)
				vup_tc_fail("%s: size %llu, host %lld", mp,
				    (unsigned long long)vs.size,
				    (long long)hs.st_size);
			/* Reads the whole file once through the module and once from the host; both buffers
			   are freed after the comparison. */
			md = fvt_get(mp, &mlen);
			hd = fvt_read_file(hp, &hlen);
			if (mlen != hlen || memcmp(md, hd, mlen) != 0)
				vup_tc_fail("%s: contents differ", mp);
			free(md);
			free(hd);
		}
		free(ns.v[i]);
	}
	free(ns.v);
}

/* Three formats, one per FAT type. cl is the cluster size the mkfs arguments give: 4 sectors of
   512 bytes = 2048, 2 × 512 = 1024 and 1 × 1024 = 1024. big is the size of the largest file in the
   read test. */
static const struct {
	const char *mkfs;
	unsigned cl;
	size_t big;
} images[] = {
	{ "-F 12 -s 4 img 8000", 2048, 3u << 20 },
	{ "-F 16 -s 2 -S 512 img 20000", 1024, 5u << 20 },
	{ "-F 32 -s 1 -S 1024 img 70000", 1024, 5u << 20 },
};

VUP_TC(read_tree);
VUP_TC_HEAD(read_tree, tc)
{
	vup_tc_set_md_var(tc, "descr", "Trees copied in by mcopy read back "
	    "with their names, sizes and bytes");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy");
}
VUP_TC_BODY(read_tree, tc)
{
	size_t i;

	init_names();
	fvt_load_module();
	/* For every format the host tree is rebuilt from scratch, because make_host_tree sizes files
	   from that format's cl. */
	for (i = 0; i < sizeof(images) / sizeof(images[0]); i++) {
		make_host_tree("src", images[i].cl, images[i].big);
		/* -C creates the image file; the size argument at the end of each mkfs string is in KiB. */
		fvt_sh("rm -f img && mkfs.fat -C %s >/dev/null",
		    images[i].mkfs);
		/* The shell expands * to the names at the top of src, and -s copies each subtree into the
		   image root. */
		fvt_sh("cd src && LC_ALL=C.UTF-8 mcopy -s -i ../img * ::");
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		compare_tree(MNT, "src");
		fvt_unmount(DEV, MNT);
	}
	fvt_unload_module();
}

/* ---- writing a tree through the module ------------------------------------ */

static void
both_mkdir(const char *rel)
{
	char p[1024];

	snprintf(p, sizeof(p), "%s/%s", MNT, rel);
	FVT_REQUIRE_OK(vk_mkdir(p, 0755));
	snprintf(p, sizeof(p), "exp/%s", rel);
	if (mkdir(p, 0755) != 0)
		vup_tc_fail("mkdir %s", p);
}

/* Writes len bytes of pattern seed at off in both trees. */
static void
both_pwrite(const char *rel, uint64_t off, size_t len, unsigned seed)
{
	char p[1024];
	/* One byte more than len, so the zero-length write of "empty" still has a buffer. */
	uint8_t *buf = malloc(len + 1);
	size_t done;
	int fd;

	fvt_fill(buf, len, seed);
	snprintf(p, sizeof(p), "%s/%s", MNT, rel);
	/* VK_O_CREAT without truncation: later calls on the same name write into the existing file,
	   which lets write_tree build holes and overwrite parts of a file. */
	FVT_REQUIRE_OK(vk_open(p, VK_O_CREAT | VK_O_RDWR, 0644, &fd));
	FVT_REQUIRE_OK(vk_pwrite(fd, buf, len, off, &done));
	/* A short write through the module fails the check here, because the host side always writes
	   all len bytes. */
	VUP_CHECK_EQUAL(done, len);
	FVT_REQUIRE_OK(vk_close(fd));
	snprintf(p, sizeof(p), "exp/%s", rel);
	/* The same flags on the host side, so both files grow, and a write past the end leaves a
	   zero-filled gap in both. */
	fd = open(p, O_CREAT | O_RDWR, 0644);
	if (fd < 0 || pwrite(fd, buf, len, (off_t)off) != (ssize_t)len)
		vup_tc_fail("host write %s", p);
	close(fd);
	free(buf);
}

/* Sets rel to len bytes in both trees; a size above the current one adds zeroes, and a smaller one
   drops the tail. */
static void
both_truncate(const char *rel, uint64_t len)
{
	char p[1024];

	snprintf(p, sizeof(p), "%s/%s", MNT, rel);
	FVT_REQUIRE_OK(vk_truncate(p, len));
	snprintf(p, sizeof(p), "exp/%s", rel);
	if (truncate(p, (off_t)len) != 0)
		vup_tc_fail("host truncate %s", p);
}

/* Renames in the module first and then on the host, so a failure on either side stops the case
   before the trees drift apart. */
static void
both_rename(const char *from, const char *to)
{
	char a[1024], b[1024];

	snprintf(a, sizeof(a), "%s/%s", MNT, from);
	snprintf(b, sizeof(b), "%s/%s", MNT, to);
	FVT_REQUIRE_OK(vk_rename(a, b));
	snprintf(a, sizeof(a), "exp/%s", from);
	snprintf(b, sizeof(b), "exp/%s", to);
	if (rename(a, b) != 0)
		vup_tc_fail("host rename %s", a);
}

/* Removes a file in both trees; used for the thinned-out directory and before rmdir of "gone". */
static void
both_unlink(const char *rel)
{
	char p[1024];

	snprintf(p, sizeof(p), "%s/%s", MNT, rel);
	FVT_REQUIRE_OK(vk_unlink(p));
	snprintf(p, sizeof(p), "exp/%s", rel);
	if (unlink(p) != 0)
		vup_tc_fail("host unlink %s", p);
}

/* The host rmdir fails unless the directory is empty there, which holds the module's directory to
   the same condition. */
static void
both_rmdir(const char *rel)
{
	char p[1024];

	snprintf(p, sizeof(p), "%s/%s", MNT, rel);
	FVT_REQUIRE_OK(vk_rmdir(p));
	snprintf(p, sizeof(p), "exp/%s", rel);
	if (rmdir(p) != 0)
		vup_tc_fail("host rmdir %s", p);
}

/* Builds the same tree through the module and in "exp". The file sizes follow cl, so every format
   gets holes and truncations at cluster edges. The directories must exist before files and renames
   use them. */
static void
write_tree(unsigned cl)
{
	char rel[512];
	int i;

	both_mkdir("d1");
	both_mkdir("d1/d2");
	both_mkdir("d1/d2/deeper");
	both_mkdir("d3");
	both_mkdir("gone");
	both_mkdir("d1/moved dir");

	/* Mixed sizes and offsets, a hole, growth and shrinking. */
	both_pwrite("d1/mixed.bin", 0, 1000, 1);
	/* Leaves a hole from 1000 to 5000. With cl = 1024 this write ends at 5000 + 3077 = 8077. */
	both_pwrite("d1/mixed.bin", 5000, 3 * cl + 5, 2);
	/* Overwrites 7 bytes inside the first write without changing the size. */
	both_pwrite("d1/mixed.bin", 100, 7, 3);
	/* Appends at the current end, 8077 for cl = 1024, growing the file to 8077 + 65539 = 73616
	   bytes. */
	both_pwrite("d1/mixed.bin", 5000 + 3 * cl + 5, 65536 + 3, 4);
	/* Cuts down to 2049 bytes and then regrows to 4107 (cl = 1024); the regrown part must read as
	   zeroes in both trees. */
	both_truncate("d1/mixed.bin", 2 * cl + 1);
	both_truncate("d1/mixed.bin", 4 * cl + 11);
	/* Exactly one cluster, and then one byte that needs a second cluster. */
	both_pwrite("d1/d2/deeper/f", 0, cl, 5);
	both_pwrite("d1/d2/deeper/f", cl, 1, 6);
	/* Zero bytes at offset 0 only creates the file, giving a size-0 entry. */
	both_pwrite("empty", 0, 0, 0);
	both_pwrite("longfilename.txt", 0, 12345, 7);
	both_pwrite("several.dots.in.name.txt", 0, 10, 8);
	both_pwrite("with blank.txt", 0, 11, 9);
	both_pwrite("caf\xe9.txt", 0, 12, 10);
	both_pwrite("UPPER.TXT", 0, 13, 11);
	/* The 255-character name at the root of the mount. */
	both_pwrite(long255, 0, 14, 12);
	/* Three clusters that are freed again when gone/x is unlinked at the end of write_tree. */
	both_pwrite("gone/x", 0, 3 * cl, 13);
	both_pwrite("d3/target", 0, 99, 14);
	both_pwrite("d3/src", 0, 2 * cl + 3, 15);
	both_pwrite("d1/a", 0, 77, 16);

	/* Many names in one directory: it grows by clusters. */
	for (i = 0; i < 60; i++) {
		snprintf(rel, sizeof(rel), "d3/file number %03d with a long "
		    "name.text", i);
		both_pwrite(rel, 0, (size_t)i * 37, (unsigned)i);
	}
	/* Removes names 0, 3, …, 57, twenty in all, leaving 40 files and free entries scattered
	   through the grown directory. */
	for (i = 0; i < 60; i += 3) {
		snprintf(rel, sizeof(rel), "d3/file number %03d with a long "
		    "name.text", i);
		both_unlink(rel);
	}

	/* Renames: in a directory, across, onto a file, into the root. */
	both_rename("d1/a", "d1/b");
	both_rename("d1/b", "d3/b moved");
	/* Onto an existing file: target is replaced and must hold src's 2 * cl + 3 bytes afterwards. */
	both_rename("d3/src", "d3/target");
	/* A whole subtree moves to the root, so the ".." of d1/d2 must now point at the root. */
	both_rename("d1/d2", "d2 in root");
	both_rename("d1/moved dir", "d3/moved dir");
	/* The long name is changed in case only; mdir later looks for the short name LONGFI~1 TXT next
	   to it. */
	both_rename("longfilename.txt", "d3/LongFileName.TXT");

	/* gone has to be emptied first, since both_rmdir needs an empty directory on the host. */
	both_unlink("gone/x");
	both_rmdir("gone");
}

VUP_TC(write_tree);
VUP_TC_HEAD(write_tree, tc)
{
	vup_tc_set_md_var(tc, "descr", "A tree written through the module is "
	    "clean for fsck.fat and copies out equal with mcopy");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy mdir "
	    "diff");
}
VUP_TC_BODY(write_tree, tc)
{
	struct vk_statvfs sv;
	unsigned long fsck_free;
	size_t i;
	char *out;

	init_names();
	fvt_load_module();
	/* Each pass starts from an empty exp, an empty out and a new image. */
	for (i = 0; i < sizeof(images) / sizeof(images[0]); i++) {
		fvt_sh("rm -rf img exp out && mkdir exp out && "
		    "mkfs.fat -C %s >/dev/null", images[i].mkfs);
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		write_tree(images[i].cl);
		compare_tree(MNT, "exp");
		/* The free-block count is taken while mounted and later compared with what fsck.fat counts
		   in the unmounted image. */
		FVT_REQUIRE_OK(vk_statvfs(MNT, &sv));
		fvt_unmount(DEV, MNT);

		/* Returns the free count that the bfree check on the next line compares against. */
		fsck_free = fvt_fsck_clean("img");
		VUP_CHECK_EQUAL(sv.bfree, fsck_free);
		/* mtools names the Latin-1 file in UTF-8. */
		fvt_sh("cd out && LC_ALL=C.UTF-8 mcopy -s -n -m -i ../img '::*' . "
		    "&& mv \"$(printf 'caf\\303\\251.txt')\" "
		    "\"$(printf 'caf\\351.txt')\" && cd .. && diff -r exp out");
		/* The mdir listing must show the short name the module generated, the long name, and the
		   replaced target. */
		out = fvt_sh_out("mdir -i img ::/d3");
		VUP_CHECK(strstr(out, "LONGFI~1 TXT") != NULL);
		VUP_CHECK(strstr(out, "LongFileName.TXT") != NULL);
		VUP_CHECK(strstr(out, "target") != NULL);
		free(out);

		/* The tree reads back the same after a fresh mount. */
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		compare_tree(MNT, "exp");
		fvt_unmount(DEV, MNT);
	}
	fvt_unload_module();
}

VUP_TC(read_only);
VUP_TC_HEAD(read_only, tc)
{
	vup_tc_set_md_var(tc, "descr", "A read-only mount leaves the image's "
	    "bytes unchanged");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy");
}
VUP_TC_BODY(read_only, tc)
{
	int fd;

	init_names();
	fvt_load_module();
	/* The FAT16 image from read_tree: 2 sectors of 512 bytes give a cluster of 1024, and the big
	   file is 100000 bytes. */
	make_host_tree("src", 1024, 100000);
	fvt_sh("mkfs.fat -C -F 16 -s 2 img 20000 >/dev/null");
	fvt_sh("cd src && LC_ALL=C.UTF-8 mcopy -s -i ../img * ::");
	/* A byte copy taken before the mount; fvt_files_equal compares it with the image after the
	   unmount. */
	fvt_sh("cp img img.orig");
	/* VK_MNT_RDONLY in the flags argument makes the mount read-only. */
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, VK_MNT_RDONLY, 0));
	/* Reading has to work normally before the refused writes are tried. */
	compare_tree(MNT, "src");
	/* Every way of changing the name space or a file's size must give EROFS, including an open
	   that only asks to create. */
	FVT_REQUIRE_ERR(vk_open(MNT "/new", VK_O_CREAT | VK_O_WRONLY, 0644,
	    &fd), EROFS);
	FVT_REQUIRE_ERR(vk_mkdir(MNT "/newdir", 0755), EROFS);
	FVT_REQUIRE_ERR(vk_unlink(MNT "/One"), EROFS);
	FVT_REQUIRE_ERR(vk_rename(MNT "/One", MNT "/two"), EROFS);
	FVT_REQUIRE_ERR(vk_truncate(MNT "/One", 0), EROFS);
	fvt_unmount(DEV, MNT);
	VUP_CHECK(fvt_files_equal("img", "img.orig"));
	fvt_unload_module();
}

VUP_TC(timestamps);
VUP_TC_HEAD(timestamps, tc)
{
	vup_tc_set_md_var(tc, "descr", "Modification times round-trip with "
	    "mcopy -m");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy touch");
}
VUP_TC_BODY(timestamps, tc)
{
	struct vk_stat st;
	struct stat hs;
	/* Used both as the access time and as the modification time. */
	int64_t t = 1234567890;	/* 2009-02-13 23:31:30 UTC */

	/* Both the module's view and the host's stat and mtools then share UTC, so seconds from the
	   epoch compare directly. */
	setenv("TZ", "UTC", 1);
	fvt_load_module();
	fvt_sh("mkfs.fat -C -F 16 img 20000 >/dev/null");
	fvt_sh("echo hello > in && touch -d '2001-02-03 04:05:06 UTC' in && "
	    "mcopy -m -i img in ::in");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	FVT_REQUIRE_OK(vk_stat(MNT "/in", &st));
	/* 981173106 is the time the touch line set, counted in seconds from the epoch in UTC, read
	   back through the module. */
	VUP_CHECK_EQUAL(st.mtime_sec, 981173106);

	/* Set through the module, read by mtools. */
	fvt_put(MNT "/out", "abc", 3);
	/* Both times are passed by pointer as whole seconds; the check below reads mtime back through
	   the module. */
	FVT_REQUIRE_OK(vk_utimes(MNT "/out", &t, &t));
	FVT_REQUIRE_OK(vk_stat(MNT "/out", &st));
	VUP_CHECK_EQUAL(st.mtime_sec, t);
	fvt_unmount(DEV, MNT);
	/* -m keeps the stored time on the copy made on the host, and stat then reads it as the host's
	   st_mtime. */
	fvt_sh("mcopy -m -n -i img ::out out");
	if (stat("out", &hs) != 0)
		vup_tc_fail("no out");
	VUP_CHECK_EQUAL((int64_t)hs.st_mtime, t);
	fvt_unload_module();
}

VUP_TC(full_volume);
VUP_TC_HEAD(full_volume, tc)
{
	vup_tc_set_md_var(tc, "descr", "Filling the volume gives ENOSPC and "
	    "leaves a clean image");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat");
}
VUP_TC_BODY(full_volume, tc)
{
	/* 48 KiB per write. The 1440 KiB image cannot take 1000 of them, so the loop must end early. */
	static uint8_t buf[48 * 1024];
	struct vk_statvfs sv;
	struct vk_stat st;
	size_t done;
	int fd, error = 0, n;

	fvt_load_module();
	/* A FAT12 image of 1440 KiB with 1 KiB clusters. */
	fvt_sh("mkfs.fat -C -F 12 -s 2 img 1440 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	fvt_fill(buf, sizeof(buf), 3);
	FVT_REQUIRE_OK(vk_open(MNT "/fill", VK_O_CREAT | VK_O_WRONLY, 0644,
	    &fd));
	/* Stops at the first error or short write; if all 1000 writes (about 47 MiB) succeeded, the
	   check below would fail. */
	for (n = 0; n < 1000; n++) {
		error = vk_write(fd, buf, sizeof(buf), &done);
		if (error || done < sizeof(buf))
			break;
	}
	/* Either way of reporting a full volume is accepted: ENOSPC, or success with fewer bytes
	   written than asked. */
	VUP_CHECK(error == ENOSPC || (error == 0 && done < sizeof(buf)));
	FVT_REQUIRE_OK(vk_close(fd));
	FVT_REQUIRE_OK(vk_stat(MNT "/fill", &st));
	/* The allocated bytes cover the size; a size beyond the clusters actually held would fail
	   here. */
	VUP_CHECK(st.size <= st.bytes);
	FVT_REQUIRE_OK(vk_statvfs(MNT, &sv));
	VUP_CHECK_EQUAL(sv.bfree, 0);
	/* A new directory needs a cluster, and none is left. */
	FVT_REQUIRE_ERR(vk_mkdir(MNT "/nodir", 0755), ENOSPC);
	fvt_unmount(DEV, MNT);
	/* fvt_fsck_clean reports 0 free clusters, the same as the module's bfree. */
	VUP_CHECK_EQUAL(fvt_fsck_clean("img"), 0);

	/*
	 * The bytes that were written are there.  They are read back through
	 * the module: the file ends in the volume's last cluster, and mtools
	 * refuses a link to that cluster from anywhere but its predecessor,
	 * though the format (and fsck.fat) allow it.
	 */
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	{
		static uint8_t back[sizeof(buf)];
		size_t got, total = 0;

		FVT_REQUIRE_OK(vk_open(MNT "/fill", VK_O_RDONLY, 0, &fd));
		for (;;) {
			FVT_REQUIRE_OK(vk_read(fd, back, sizeof(back), &got));
			if (got == 0)
				break;
			/* Each write repeated the same buffer, so the byte at file offset total is buf[total %
			   49152]. VUP_CHECK runs only on a mismatch, so a long matching file does not add a
			   check per byte. */
			for (size_t i = 0; i < got; i++, total++)
				if (back[i] != buf[total % sizeof(buf)])
					VUP_CHECK(back[i] == buf[total % sizeof(buf)]);
		}
		FVT_REQUIRE_OK(vk_close(fd));
		/* The readable byte count equals the size seen before the unmount. */
		VUP_CHECK_EQUAL(total, (size_t)st.size);
	}
	FVT_REQUIRE_OK(vk_unlink(MNT "/fill"));
	FVT_REQUIRE_OK(vk_statvfs(MNT, &sv));
	/* Removing the only file frees every data block, since the FAT12 root needs none of them. */
	VUP_CHECK(sv.bfree == sv.blocks);
	fvt_unmount(DEV, MNT);
	fvt_fsck_clean("img");
	fvt_unload_module();
}

VUP_TC(module_balance);
VUP_TC_HEAD(module_balance, tc)
{
	vup_tc_set_md_var(tc, "descr", "The module loads, mounts, unmounts and "
	    "unloads with the balance checks holding");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat");
}
VUP_TC_BODY(module_balance, tc)
{
	struct fatvol_args a;
	size_t len = sizeof(a);

	/* fvt_kernel is called before the module is loaded, so the sysctl check below sees the state
	   without the module. */
	fvt_kernel();
	VUP_CHECK_EQUAL(vk_sysctl_exists("vfs.fatvol"), 0);
	fvt_load_module();
	VUP_CHECK_EQUAL(vk_sysctl_exists("vfs.fatvol"), 1);
	fvt_sh("mkfs.fat -C -F 16 img 20000 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, OPT_LONG_NAMES));
	/* Unloading must be refused while a mount exists. */
	FVT_REQUIRE_ERR(vk_modunload("fatvol"), EBUSY);
	/* Something is written before the argument query, so a live mount is queried and then
	   unmounted. */
	fvt_put(MNT "/f", "x", 1);
	FVT_REQUIRE_OK(vk_mkdir(MNT "/d", 0700));

	/* The argument query reports version 3 and the whole flags word. */
	memset(&a, 0, sizeof(a));
	FVT_REQUIRE_OK(vk_mount("fat", MNT, VK_MNT_GETARGS, &a, &len));
	/* VK_MNT_GETARGS writes the arguments into a and sets len to the bytes it filled, 140 here. */
	VUP_CHECK_EQUAL(len, 140);
	VUP_CHECK_EQUAL(a.version, 3);
	VUP_CHECK(a.flags & OPT_LONG_NAMES);
	VUP_CHECK(a.flags & 0x20000000u);
	VUP_CHECK_EQUAL(a.mask, 0755);

	fvt_unmount(DEV, MNT);
	fvt_unload_module();
	VUP_CHECK_EQUAL(vk_sysctl_exists("vfs.fatvol"), 0);
	/* Run after the unload and the sysctl check, so the balance covers the whole load, mount,
	   unmount and unload cycle. */
	FVT_REQUIRE_OK(vk_check_balance());
}

VUP_TC(rename_rules);
VUP_TC_HEAD(rename_rules, tc)
{
	vup_tc_set_md_var(tc, "descr", "Renames onto directories, into "
	    "themselves and into the FAT32 root");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat");
}
VUP_TC_BODY(rename_rules, tc)
{
	fvt_load_module();
	/* FAT32 keeps its root in clusters, so the ".." rule for moves into the root is covered here. */
	fvt_sh("mkfs.fat -C -F 32 img 34000 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	FVT_REQUIRE_OK(vk_mkdir(MNT "/a", 0755));
	FVT_REQUIRE_OK(vk_mkdir(MNT "/a/b", 0755));
	FVT_REQUIRE_OK(vk_mkdir(MNT "/a/b/c", 0755));
	FVT_REQUIRE_OK(vk_mkdir(MNT "/full", 0755));
	fvt_put(MNT "/full/f", "1", 1);
	fvt_put(MNT "/file", "2", 1);
	FVT_REQUIRE_OK(vk_mkdir(MNT "/empty", 0755));

	/* A directory moved into its own subtree gives EINVAL. */
	FVT_REQUIRE_ERR(vk_rename(MNT "/a", MNT "/a/b/c/a"), EINVAL);
	/* The remaining refusals are: a directory onto a non-empty one, a directory onto a file, and a
	   file onto a directory. */
	FVT_REQUIRE_ERR(vk_rename(MNT "/a", MNT "/full"), ENOTEMPTY);
	FVT_REQUIRE_ERR(vk_rename(MNT "/a", MNT "/file"), ENOTDIR);
	FVT_REQUIRE_ERR(vk_rename(MNT "/file", MNT "/empty"), EISDIR);
	FVT_REQUIRE_ERR(vk_rmdir(MNT "/full"), ENOTEMPTY);
	/* A directory onto an empty directory succeeds: /empty is replaced and now holds b/c. */
	FVT_REQUIRE_OK(vk_rename(MNT "/a", MNT "/empty"));
	/* Renaming a name to itself succeeds. */
	FVT_REQUIRE_OK(vk_rename(MNT "/file", MNT "/file"));
	/* A directory moved into the root: ".." becomes 0. */
	FVT_REQUIRE_OK(vk_rename(MNT "/empty/b/c", MNT "/c"));
	/* Through another directory and then into the root, so ".." is rewritten twice. */
	FVT_REQUIRE_OK(vk_rename(MNT "/empty/b", MNT "/full/b"));
	FVT_REQUIRE_OK(vk_rename(MNT "/full/b", MNT "/b"));
	fvt_unmount(DEV, MNT);
	/* fsck.fat then checks the "." and ".." entries and the cluster chains left by all these
	   moves. */
	fvt_fsck_clean("img");
	fvt_unload_module();
}

VUP_TC(attributes);
VUP_TC_HEAD(attributes, tc)
{
	vup_tc_set_md_var(tc, "descr", "Modes, flags, sizes and the limits of "
	    "32-bit sizes");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat");
}
VUP_TC_BODY(attributes, tc)
{
	struct vk_stat st;
	size_t done;
	long v;
	int fd;

	fvt_load_module();
	fvt_sh("mkfs.fat -C -F 16 img 20000 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	/* The 0444 mode asks for a file that cannot be written. */
	FVT_REQUIRE_OK(vk_open(MNT "/ro", VK_O_CREAT | VK_O_WRONLY, 0444,
	    &fd));
	FVT_REQUIRE_OK(vk_close(fd));
	FVT_REQUIRE_OK(vk_stat(MNT "/ro", &st));
	/* The file shows 0555: with the default mask of 0755, a file that cannot be written keeps only
	   the read and execute bits. */
	VUP_CHECK_EQUAL(st.mode & 0777, 0555 & 0755);
	FVT_REQUIRE_OK(vk_chmod(MNT "/ro", 0644));
	FVT_REQUIRE_OK(vk_stat(MNT "/ro", &st));
	/* After chmod 0644 the file shows 0755, the whole mask, so mode bits only decide whether the
	   file can be written. */
	VUP_CHECK_EQUAL(st.mode & 0777, 0755);
	VUP_CHECK_EQUAL(st.flags, 0);
	FVT_REQUIRE_OK(vk_chflags(MNT "/ro", 0x10000));
	FVT_REQUIRE_OK(vk_stat(MNT "/ro", &st));
	VUP_CHECK_EQUAL(st.flags, 0x10000);

	/* Sizes of 4 GiB and more do not fit the entry. */
	FVT_REQUIRE_ERR(vk_truncate(MNT "/ro", 0x100000000ull), EFBIG);
	FVT_REQUIRE_ERR(vk_truncate(MNT "/ro", 0x100000005ull), EFBIG);
	FVT_REQUIRE_OK(vk_open(MNT "/ro", VK_O_WRONLY, 0, &fd));
	/* Two bytes at 0xffffffff would end at 0x100000001, past the 32-bit size, so the write is
	   refused. */
	FVT_REQUIRE_ERR(vk_pwrite(fd, "ab", 2, 0xffffffffull, &done), EFBIG);
	FVT_REQUIRE_OK(vk_close(fd));
	FVT_REQUIRE_OK(vk_stat(MNT "/ro", &st));
	/* None of the refused calls may change the size. */
	VUP_CHECK_EQUAL(st.size, 0);

	FVT_REQUIRE_OK(vk_pathconf(MNT "/ro", 4 /* _PC_NAME_MAX */, &v));
	VUP_CHECK_EQUAL(v, 255);
	FVT_REQUIRE_OK(vk_mkdir(MNT "/d", 0755));
	/* Directories keep 0755 whatever chmod asks. */
	FVT_REQUIRE_OK(vk_chmod(MNT "/d", 0500));
	FVT_REQUIRE_OK(vk_stat(MNT "/d", &st));
	VUP_CHECK_EQUAL(st.mode & 0777, 0755);
	fvt_unmount(DEV, MNT);
	fvt_unload_module();
}

VUP_TC(file_handles);
VUP_TC_HEAD(file_handles, tc)
{
	vup_tc_set_md_var(tc, "descr", "File handles map back to their files; "
	    "forged handles give ESTALE");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat");
}
VUP_TC_BODY(file_handles, tc)
{
	/* fh has room for 32 bytes, but the handle only takes 12. */
	uint8_t fh[32], bad[12];
	size_t len = sizeof(fh), small = 10;
	struct vk_stat st, st2;
	uint32_t v;
	static const struct {
		/* The forged values are handed over as cluster and offset words. The offsets of 7 and
		   0x100000 are tried with cluster 0, and 5000 with offset 32. */
		uint32_t clust, off;
	} forged[] = {
		{ 1, 0 }, { 0x0ffffff0, 0 }, { 0, 7 }, { 0, 0x100000 },
		{ 5000, 32 },
	};
	size_t i;

	fvt_load_module();
	fvt_sh("mkfs.fat -C -F 16 img 20000 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	fvt_put(MNT "/f", "hello", 5);
	FVT_REQUIRE_OK(vk_mkdir(MNT "/d", 0755));
	/* len goes in as the buffer size and comes back as the handle size. */
	FVT_REQUIRE_OK(vk_getfh(MNT "/f", fh, &len));
	VUP_CHECK_EQUAL(len, 12);
	FVT_REQUIRE_OK(vk_fhstat(MNT, fh, len, &st));
	FVT_REQUIRE_OK(vk_stat(MNT "/f", &st2));
	/* fhstat reaches the same file, with the same inode number, as a stat by path. */
	VUP_CHECK_EQUAL(st.ino, st2.ino);
	VUP_CHECK_EQUAL(st.size, 5);
	/* A 10-byte buffer is refused with E2BIG, and small is set to the 12 bytes needed. */
	FVT_REQUIRE_ERR(vk_getfh(MNT "/f", fh, &small), E2BIG);
	VUP_CHECK_EQUAL(small, 12);

	for (i = 0; i < sizeof(forged) / sizeof(forged[0]); i++) {
		/* The length word comes first, then two zero bytes, the cluster at byte 4 and the offset
		   at byte 8. */
		uint16_t fidlen = 12;	/* the handle's length, in host order */

		memset(bad, 0, sizeof(bad));
		memcpy(bad, &fidlen, 2);
		v = forged[i].clust;
		memcpy(bad + 4, &v, 4);
		v = forged[i].off;
		memcpy(bad + 8, &v, 4);
		FVT_REQUIRE_ERR(vk_fhstat(MNT, bad, 12, &st), ESTALE);
	}
	/* A removed file's handle is stale. */
	FVT_REQUIRE_OK(vk_unlink(MNT "/f"));
	/* The handle taken before the unlink no longer names a file. */
	FVT_REQUIRE_ERR(vk_fhstat(MNT, fh, len, &st), ESTALE);
	fvt_unmount(DEV, MNT);
	fvt_unload_module();
}

/* Counts directory records, and fails if the first is not "." or the second is not "..". */
static int
count_entries(const struct vk_dirent *d, void *ctx)
{
	int *n = ctx;

	if (*n == 0 && strcmp(d->name, ".") != 0)
		vup_tc_fail("listing starts with \"%s\"", d->name);
	if (*n == 1 && strcmp(d->name, "..") != 0)
		vup_tc_fail("second entry is \"%s\"", d->name);
	(*n)++;
	return 0;
}

VUP_TC(listing);
VUP_TC_HEAD(listing, tc)
{
	vup_tc_set_md_var(tc, "descr", "Root listings start with . and ..; "
	    "a buffer below one slot is refused; no record carries bytes "
	    "after its name");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat");
}
VUP_TC_BODY(listing, tc)
{
	uint8_t buf[4096];
	size_t done;
	int n = 0, fd, i;
	char p[64];

	fvt_load_module();
	fvt_sh("mkfs.fat -C -F 12 img 1440 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	/* Thirty long names, each needing slots in front of its entry, fill part of the fixed FAT12
	   root. */
	for (i = 0; i < 30; i++) {
		snprintf(p, sizeof(p), MNT "/some longer name %d", i);
		fvt_put(p, "", 0);
	}
	/* Long names followed by shorter ones, in the root and below. */
	FVT_REQUIRE_OK(vk_mkdir(MNT "/d", 0755));
	/* The same three names in the root (i = 0) and in /d (i = 1): a long name and then shorter
	   ones after it. */
	for (i = 0; i < 2; i++) {
		fvt_put(i ? MNT "/d/a name of forty characters, or so.txt" :
		    MNT "/a name of forty characters, or so.txt", "", 0);
		fvt_put(i ? MNT "/d/ab" : MNT "/ab", "", 0);
		fvt_put(i ? MNT "/d/X.Y" : MNT "/X.Y", "", 0);
	}
	FVT_REQUIRE_OK(vk_readdir(MNT, count_entries, &n));
	/* 30 + /d + 3 names = 34 entries, plus "." and ".." = 36. The root holds no "." or ".."
	   entries of its own, yet the listing starts with them. */
	VUP_CHECK_EQUAL(n, 36);
	VUP_CHECK_EQUAL(fvt_check_dirent_padding(MNT), 36);
	/* In /d: ".", "..", and the three names = 5. */
	VUP_CHECK_EQUAL(fvt_check_dirent_padding(MNT "/d"), 5);
	FVT_REQUIRE_OK(vk_open(MNT, VK_O_RDONLY | VK_O_DIRECTORY, 0, &fd));
	/* A 31-byte buffer is smaller than one record, so getdents refuses it. */
	FVT_REQUIRE_ERR(vk_getdents(fd, buf, 31, &done, 0), EINVAL);
	FVT_REQUIRE_OK(vk_getdents(fd, buf, sizeof(buf), &done, 1));
	VUP_CHECK(done > 0);
	FVT_REQUIRE_OK(vk_close(fd));
	fvt_unmount(DEV, MNT);
	fvt_unload_module();
}

/* Appends each name and a "|" to the string at ctx, so the order of the listing can be checked in
   one strcmp. */
static int
note_names(const struct vk_dirent *d, void *ctx)
{
	char *buf = ctx;

	strcat(buf, d->name);
	strcat(buf, "|");
	return 0;
}

VUP_TC(mount_options);
VUP_TC_HEAD(mount_options, tc)
{
	vup_tc_set_md_var(tc, "descr", "Name mode from the root directory, "
	    "unversioned arguments, and updates of a mount");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy");
}
VUP_TC_BODY(mount_options, tc)
{
	struct fatvol_args a;
	struct vk_stat st;
	char names[1024];
	size_t len;
	uint32_t ua;

	fvt_load_module();

	/* A FAT12 root of 8.3 names only: short names, shown lower-case. */
	fvt_sh("mkfs.fat -C -F 12 img 1440 >/dev/null && echo x > README.TXT "
	    "&& mcopy -i img README.TXT ::README.TXT");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	names[0] = 0;
	FVT_REQUIRE_OK(vk_readdir(MNT, note_names, names));
	/* In short-name mode the name comes back in lower case, and "." and ".." come first. */
	VUP_CHECK(strcmp(names, ".|..|readme.txt|") == 0);
	memset(&a, 0, sizeof(a));
	len = sizeof(a);
	/* The name mode that the module chose from the root shows up in the flags. */
	FVT_REQUIRE_OK(vk_mount("fat", MNT, VK_MNT_GETARGS, &a, &len));
	VUP_CHECK(a.flags & OPT_SHORT_NAMES);
	fvt_unmount(DEV, MNT);

	/* An empty FAT12 root: long names. */
	fvt_sh("rm -f img && mkfs.fat -C -F 12 img 1440 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	len = sizeof(a);
	FVT_REQUIRE_OK(vk_mount("fat", MNT, VK_MNT_GETARGS, &a, &len));
	VUP_CHECK(a.flags & OPT_LONG_NAMES);
	VUP_CHECK(!(a.flags & OPT_SHORT_NAMES));
	fvt_unmount(DEV, MNT);

	/* Unversioned arguments: directories take the file mask. */
	memset(&a, 0, sizeof(a));
	a.mask = 0640;
	a.dirmask = 0777;
	a.gmtoff = 3600;
	FVT_REQUIRE_OK(fvt_mount_args(DEV, "img", MNT, 0, &a));
	FVT_REQUIRE_OK(vk_mkdir(MNT "/d", 0777));
	FVT_REQUIRE_OK(vk_stat(MNT "/d", &st));
	/* mkdir asked for 0777 and gets 0640, the file mask. */
	VUP_CHECK_EQUAL(st.mode & 0777, 0640);
	len = sizeof(a);
	FVT_REQUIRE_OK(vk_mount("fat", MNT, VK_MNT_GETARGS, &a, &len));
	VUP_CHECK_EQUAL(a.dirmask, 0640);
	VUP_CHECK_EQUAL(a.gmtoff, 0);
	fvt_unmount(DEV, MNT);

	/* Read-only, then writable by an update; option bits only add. */
	FVT_REQUIRE_OK(vk_dev_attach(DEV, "img", 0));
	FVT_REQUIRE_OK(vk_user_put("/dev/" DEV, sizeof("/dev/" DEV), &ua));
	memset(&a, 0, sizeof(a));
	a.devpath = ua;
	a.flags = OPT_VERSIONED | OPT_LONG_NAMES;
	a.version = 3;
	a.mask = a.dirmask = 0755;
	len = sizeof(a);
	FVT_REQUIRE_OK(vk_mount("fat", MNT, VK_MNT_RDONLY, &a, &len));
	FVT_REQUIRE_ERR(vk_mkdir(MNT "/e", 0755), EROFS);
	/* The update asks for short names only, and makes the mount writable by leaving out
	   VK_MNT_RDONLY. */
	a.flags = OPT_VERSIONED | OPT_SHORT_NAMES;
	len = sizeof(a);
	FVT_REQUIRE_OK(vk_mount("fat", MNT, VK_MNT_UPDATE, &a, &len));
	FVT_REQUIRE_OK(vk_mkdir(MNT "/e", 0755));
	len = sizeof(a);
	FVT_REQUIRE_OK(vk_mount("fat", MNT, VK_MNT_GETARGS, &a, &len));
	/* Both bits are set after the update: the earlier long-name bit stays, and the new bit is
	   added to it. */
	VUP_CHECK(a.flags & OPT_LONG_NAMES);
	VUP_CHECK(a.flags & OPT_SHORT_NAMES);
	/* An update needs the device path. */
	a.devpath = 0;
	len = sizeof(a);
	/* With a zero device path the update gives EINVAL. */
	FVT_REQUIRE_ERR(vk_mount("fat", MNT, VK_MNT_UPDATE, &a, &len), EINVAL);
	/* fsck.fat then checks the image that the directory e was written into. */
	fvt_unmount(DEV, MNT);
	fvt_fsck_clean("img");
	fvt_unload_module();
}

VUP_TC(remove_write_error);
VUP_TC_HEAD(remove_write_error, tc)
{
	vup_tc_set_md_var(tc, "descr", "A remove whose entry write fails "
	    "keeps the file and its clusters");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat");
}
VUP_TC_BODY(remove_write_error, tc)
{
	/* 20000 bytes take 40 clusters of 512 bytes, the cluster size that -s 1 gives. */
	static uint8_t data[20000];
	uint8_t *back;
	size_t len;

	fvt_load_module();
	fvt_sh("mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null");
	fvt_fill(data, sizeof(data), 99);
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	fvt_put(MNT "/keep me.bin", data, sizeof(data));
	/* Sync first, so the file and its entry are on disk before writes start to fail. */
	FVT_REQUIRE_OK(vk_sync());
	/* Makes writes to the device fail while the unlink runs; the next vk_dev_fail call turns this
	   off again. */
	FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_WRITE, 1, 1));
	VUP_CHECK(vk_unlink(MNT "/keep me.bin") != 0);
	FVT_REQUIRE_OK(vk_dev_fail(DEV, VK_IO_WRITE, 0, 0));
	(void)vk_unmount(MNT, 0);
	(void)vk_unmount(MNT, VK_MNT_FORCE);
	(void)vk_dev_detach(DEV);

	/* fsck.fat is run on the image left by the failed remove before it is mounted again. */
	fvt_fsck_clean("img");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	back = fvt_get(MNT "/keep me.bin", &len);
	/* The file must still be there in full, with its bytes. */
	VUP_CHECK(len == sizeof(data) && memcmp(back, data, len) == 0);
	free(back);
	fvt_unmount(DEV, MNT);
	fvt_unload_module();
}

VUP_TC(entry_layout);
VUP_TC_HEAD(entry_layout, tc)
{
	vup_tc_set_md_var(tc, "descr", "Where entries and their long-name "
	    "slots go, what removal marks, and the no-Win95 mode");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy");
}
VUP_TC_BODY(entry_layout, tc)
{
	uint8_t *root, *e;
	size_t n, k, done;
	struct vk_stat st;
	uint8_t buf[10001];
	int fd;

	fvt_load_module();

	/*
	 * A free run of 2 slots followed by the end: a name of 3 slots puts
	 * its short entry one slot past the run's last free slot.
	 */
	fvt_sh("mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null && echo x > f && "
	    "mcopy -i img f ::A1 && mcopy -i img f ::A2 && mcopy -i img f ::A3");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, OPT_LONG_NAMES));
	/* A2 and A3 are removed, leaving slots 1 and 2 free in front of the end. */
	FVT_REQUIRE_OK(vk_unlink(MNT "/A2"));
	FVT_REQUIRE_OK(vk_unlink(MNT "/A3"));
	/* 28 characters need 3 slots of 13 characters (26 is not enough), plus the short entry. */
	fvt_put(MNT "/twenty-eight characters long", "y", 1);
	fvt_unmount(DEV, MNT);
	root = fvt_root_dir("img", &n);
	/* 0x43 is the last-slot flag 0x40 with sequence number 3. The highest-numbered slot is stored
	   first, so slot 3 holds sequence 1. Byte 11 of a slot is 0x0f, the long-name attribute. */
	VUP_CHECK_EQUAL(root[32 * 1], 0x43);		/* slots in 1, 2, 3 */
	VUP_CHECK_EQUAL(root[32 * 1 + 11], 0x0f);
	VUP_CHECK_EQUAL(root[32 * 3], 0x01);
	/* The short entry is in slot 4, and slot 5 holds the new end marker. */
	VUP_CHECK(memcmp(root + 32 * 4, "TWENTY~1   ", 11) == 0);
	VUP_CHECK_EQUAL(root[32 * 5], 0);
	free(root);

	/* Removal marks the short entry and every slot in front of it. */
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, OPT_LONG_NAMES));
	FVT_REQUIRE_OK(vk_unlink(MNT "/twenty-eight characters long"));
	fvt_unmount(DEV, MNT);
	root = fvt_root_dir("img", &n);
	/* 0xe5 marks a deleted entry: slots 1 to 4 carry it, and A1 in slot 0 keeps its name. */
	for (k = 1; k <= 4; k++)
		VUP_CHECK_EQUAL(root[32 * k], 0xe5);
	VUP_CHECK(memcmp(root, "A1         ", 11) == 0);
	free(root);
	fvt_fsck_clean("img");

	/* No Win95: no slots, only the modification time, short names. */
	fvt_sh("rm -f img && mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null");
	/* OPT_NO_WIN95 mode: the file gets a short name only, and vk_stat finds it by that generated
	   short name. */
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, OPT_NO_WIN95));
	fvt_put(MNT "/" "twenty-six characters long", "z", 1);
	FVT_REQUIRE_OK(vk_stat(MNT "/TWENTY~1", &st));
	/* Only the modification time is kept, so the access and change times read back equal to it. */
	VUP_CHECK_EQUAL(st.atime_sec, st.mtime_sec);
	VUP_CHECK_EQUAL(st.ctime_sec, st.mtime_sec);
	fvt_unmount(DEV, MNT);
	root = fvt_root_dir("img", &n);
	e = root;
	VUP_CHECK(memcmp(e, "TWENTY~1   ", 11) == 0);
	VUP_CHECK_EQUAL(e[16] | e[17] << 8, 0);	/* creation date */
	VUP_CHECK_EQUAL(e[18] | e[19] << 8, 0);	/* access date */
	VUP_CHECK((e[24] | e[25] << 8) != 0);	/* modification date */
	/* Without slots the root holds only the one short entry, and slot 1 is the end marker. */
	VUP_CHECK_EQUAL(root[32], 0);
	free(root);

	/* One byte at 10000 of an empty file: zeros before it. */
	fvt_sh("rm -f img && mkfs.fat -C -F 16 -s 8 img 20000 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	FVT_REQUIRE_OK(vk_open(MNT "/sparse", VK_O_CREAT | VK_O_RDWR, 0644,
	    &fd));
	FVT_REQUIRE_OK(vk_pwrite(fd, "!", 1, 10000, &done));
	FVT_REQUIRE_OK(vk_fstat(fd, &st));
	VUP_CHECK_EQUAL(st.size, 10001);
	/* 10001 bytes need ceil(10001 / 4096) = 3 clusters, and the hole in front of the one byte is
	   allocated. */
	VUP_CHECK_EQUAL(st.bytes, 3 * 4096);
	/* buf is filled with 0x55 first, so a byte that the read does not write cannot pass as a zero. */
	memset(buf, 0x55, sizeof(buf));
	FVT_REQUIRE_OK(vk_pread(fd, buf, sizeof(buf), 0, &done));
	VUP_CHECK_EQUAL(done, 10001);
	for (k = 0; k < 10000; k++)
		if (buf[k] != 0)
			vup_tc_fail("byte %zu is %u", k, buf[k]);
	VUP_CHECK_EQUAL(buf[10000], '!');
	/* Down to one byte: one cluster, the rest of it zero. */
	FVT_REQUIRE_OK(vk_ftruncate(fd, 1));
	FVT_REQUIRE_OK(vk_ftruncate(fd, 5000));
	FVT_REQUIRE_OK(vk_pread(fd, buf, sizeof(buf), 0, &done));
	VUP_CHECK_EQUAL(done, 5000);
	for (k = 0; k < 5000; k++)
		if (buf[k] != 0)
			vup_tc_fail("byte %zu is %u after truncation", k,
			    buf[k]);
	FVT_REQUIRE_OK(vk_close(fd));
	fvt_unmount(DEV, MNT);
	fvt_fsck_clean("img");
	fvt_unload_module();
}

VUP_TC(unique_short_names);
VUP_TC_HEAD(unique_short_names, tc)
{
	vup_tc_set_md_var(tc, "descr", "Names created one after another in a "
	    "directory: generation numbers, names that exist in another case, "
	    "deleted entries, and entries hidden behind the end marker");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy mdir");
}
VUP_TC_BODY(unique_short_names, tc)
{
	static const char *const taken[] = {
		"SAMEBA~1 TXT", "SAMEBA~2 TXT", "SAMEBA~3 TXT", "SAMEBA~9 TXT",
		"SAMEB~10 TXT", "SAMEB~12 TXT", "SAMEB~13 TXT", "A~BLON~1 TXT",
		"A~BLON~2 TXT", "A~BLON~3 TXT",
	};
	char path[64], *out;
	size_t i, n;
	uint8_t *root, *back;
	long rootoff;
	int fd;

	fvt_load_module();
	fvt_sh("mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	FVT_REQUIRE_OK(vk_mkdir(MNT "/d", 0755));
	/* Each long name needs a short one built from the basis SAMEBA: ~1 to ~9, then SAMEB~10 to
	   SAMEB~12, because a two-digit number takes one more character. */
	for (i = 1; i <= 12; i++) {
		snprintf(path, sizeof(path), MNT "/d/Same basis %zu.txt", i);
		fvt_put(path, "s", 1);
	}
	fvt_put(MNT "/d/README.TXT", "r", 1);
	/* A "~" of the name's own before the generation's. */
	fvt_put(MNT "/d/a~b long one.txt", "a", 1);
	fvt_put(MNT "/d/a~b long two.txt", "b", 1);
	/* Names that exist in another case open the existing file. */
	fvt_put(MNT "/d/SAME BASIS 7.TXT", "S", 1);
	fvt_put(MNT "/d/readme.txt", "R", 1);
	/* readme.txt has overwritten README.TXT, which now holds "R". */
	back = fvt_get(MNT "/d/README.TXT", &n);
	VUP_CHECK(n == 1 && back[0] == 'R');
	free(back);
	/* A deleted entry: its generation number is free again. */
	FVT_REQUIRE_OK(vk_unlink(MNT "/d/Same basis 3.txt"));
	/* The freed number 3 is taken before the next unused number, as the mdir check below shows. */
	fvt_put(MNT "/d/Same basis 99.txt", "n", 1);
	fvt_unmount(DEV, MNT);
	out = fvt_sh_out("mdir -i img ::/d | grep 'Same basis 99'");
	VUP_CHECK(strncmp(out, "SAMEBA~3 TXT", 12) == 0);
	free(out);

	/* Afresh, with a deleted entry that new names do not fit in. */
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	/* README.TXT was one entry, too small for a long name with its slots, so the next two names go
	   elsewhere. */
	FVT_REQUIRE_OK(vk_unlink(MNT "/d/README.TXT"));
	fvt_put(MNT "/d/Same basis 100.txt", "h", 1);
	fvt_put(MNT "/d/a~b long three.txt", "c", 1);
	fvt_unmount(DEV, MNT);
	fvt_fsck_clean("img");

	out = fvt_sh_out("mdir -i img ::/d");
	/* taken lists short names that must all be present, including SAMEB~13 and A~BLON~3. */
	for (i = 0; i < sizeof(taken) / sizeof(taken[0]); i++)
		if (strstr(out, taken[i]) == NULL)
			vup_tc_fail("no entry %s in:\n%s", taken[i], out);
	free(out);
	out = fvt_sh_out("mdir -b -i img ::/d | wc -l && "
	    "mtype -i img '::/d/Same basis 7.txt'");
	/* Sixteen names: 11 of the original twelve (3 is gone), 99, 100 and the three a~b names. mtype
	   prints the "S" written through the upper-case name. */
	VUP_CHECK(strcmp(out, "16\nS") == 0);
	free(out);

	/*
	 * An entry behind the end marker of the root: a new entry in the
	 * marker's place would bring it back into the directory, so the
	 * name is refused as damage and the root stays as it was.
	 */
	fvt_sh("rm -f img && mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null && "
	    "echo x > f && mcopy -i img f ::A1");
	root = fvt_read_file("img", &n);
	/* The standard FAT boot sector fields give the FAT16 root's start: (reserved sectors + number
	   of FATs × sectors per FAT) × bytes per sector. For example, 4 reserved sectors, 2 FATs of 32
	   sectors and 512-byte sectors give (4 + 64) × 512 = 34816. */
	rootoff = (long)((root[14] | root[15] << 8) +
	    root[16] * (root[22] | root[23] << 8)) * (root[11] | root[12] << 8);
	free(root);
	/* A1 is in slot 0 and the end marker in slot 1, so the 11-byte name and its attribute byte are
	   written into slot 2, behind the marker. */
	fvt_patch("img", rootoff + 64, "JUNK    TXT\x20", 12);
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, OPT_LONG_NAMES));
	/* Lookup stops at the end marker, so the entry behind it is not found. */
	FVT_REQUIRE_ERR(vk_open(MNT "/junk.txt", VK_O_RDONLY, 0, &fd), ENOENT);
	FVT_REQUIRE_ERR(vk_open(MNT "/B1", VK_O_CREAT | VK_O_WRONLY, 0644,
	    &fd), EIO);
	FVT_REQUIRE_ERR(vk_open(MNT "/junk.txt", VK_O_CREAT | VK_O_WRONLY,
	    0644, &fd), EIO);
	fvt_unmount(DEV, MNT);
	root = fvt_root_dir("img", &n);
	/* After the refusals the marker is still in slot 1, JUNK is untouched in slot 2, and slot 3 is
	   zero. */
	VUP_CHECK_EQUAL(root[32], 0);
	VUP_CHECK(memcmp(root + 64, "JUNK    TXT", 11) == 0);
	VUP_CHECK_EQUAL(root[96], 0);
	free(root);
	fvt_unload_module();
}

VUP_TC(full_root);
VUP_TC_HEAD(full_root, tc)
{
	vup_tc_set_md_var(tc, "descr", "A full FAT16 root cannot grow: create, "
	    "mkdir and rename into it give ENOSPC and change nothing");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat");
}
VUP_TC_BODY(full_root, tc)
{
	struct vk_statvfs sv0, sv;
	struct vk_stat st;
	char p[64];
	int i, fd;

	fvt_load_module();
	/* -r 16 fixes the FAT16 root at 16 entries; a FAT16 root cannot take on clusters. */
	fvt_sh("mkfs.fat -C -F 16 -s 1 -r 16 img 8192 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	FVT_REQUIRE_OK(vk_mkdir(MNT "/sub", 0755));
	fvt_put(MNT "/sub/a file with a long name", "q", 1);
	/* "sub" takes 2 of the 16 slots (a long name and its entry). */
	for (i = 0; i < 14; i++) {
		snprintf(p, sizeof(p), MNT "/F%d", i);
		fvt_put(p, "", 0);
	}
	/* The free count is taken here, so the refused calls below must leave it unchanged. */
	FVT_REQUIRE_OK(vk_statvfs(MNT, &sv0));
	FVT_REQUIRE_ERR(vk_open(MNT "/F99", VK_O_CREAT | VK_O_WRONLY, 0644,
	    &fd), ENOSPC);
	FVT_REQUIRE_ERR(vk_mkdir(MNT "/D99", 0755), ENOSPC);
	/* Clears the console, so the check after the rename sees only that call's message. */
	vk_console_clear();
	/* The long name needs 2 root entries, none are free, and the rename fails with the kernel
	   message checked below. */
	FVT_REQUIRE_ERR(vk_rename(MNT "/sub/a file with a long name",
	    MNT "/a file with a long name"), ENOSPC);
	VUP_CHECK(strstr(vk_console(), "extendfile(): attempt to extend root "
	    "directory\n") != NULL);
	/* The source file still exists under its old name after the failed rename. */
	FVT_REQUIRE_OK(vk_stat(MNT "/sub/a file with a long name", &st));
	FVT_REQUIRE_OK(vk_statvfs(MNT, &sv));
	VUP_CHECK_EQUAL(sv.bfree, sv0.bfree);
	fvt_unmount(DEV, MNT);
	fvt_fsck_clean("img");
	fvt_unload_module();
}

VUP_TC(root_mount);
VUP_TC_HEAD(root_mount, tc)
{
	vup_tc_set_md_var(tc, "descr", "Mounting a FAT volume as the root "
	    "file system; no root disk gives ENODEV");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy");
}
VUP_TC_BODY(root_mount, tc)
{
	struct fatvol_args a;
	size_t len = sizeof(a), glen;
	uint8_t *back;

	fvt_load_module();
	/* With no device given, the root mount gives ENODEV. */
	FVT_REQUIRE_ERR(vk_mountroot("fat", NULL, "/root"), ENODEV);
	fvt_sh("mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null && "
	    "echo 'root file' > f && mcopy -i img f '::A Root File'");
	FVT_REQUIRE_OK(vk_dev_attach(DEV, "img", 0));
	/* After DEV is attached, the same call mounts the volume at /root. */
	FVT_REQUIRE_OK(vk_mountroot("fat", DEV, "/root"));
	back = fvt_get("/root/A Root File", &glen);
	/* echo wrote "root file" with a newline, 10 bytes in all. */
	VUP_CHECK(glen == 10 && memcmp(back, "root file\n", 10) == 0);
	free(back);
	FVT_REQUIRE_OK(vk_mount("fat", "/root", VK_MNT_GETARGS, &a, &len));
	/* The root mount uses 0777 for both masks and long names. */
	VUP_CHECK_EQUAL(a.mask, 0777);
	VUP_CHECK_EQUAL(a.dirmask, 0777);
	VUP_CHECK(a.flags & OPT_LONG_NAMES);
	fvt_unmount(DEV, "/root");
	fvt_unload_module();
}

VUP_TC(small_vnode_limit);
VUP_TC_HEAD(small_vnode_limit, tc)
{
	vup_tc_set_md_var(tc, "descr", "With few vnodes nodes are recycled "
	    "and the node table resized; files stay right");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat");
}
VUP_TC_BODY(small_vnode_limit, tc)
{
	char p[128];
	uint8_t *back, data[3000];
	size_t len;
	int i, old;

	fvt_load_module();
	fvt_sh("mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	FVT_REQUIRE_OK(vk_mkdir(MNT "/d", 0755));
	/* With only 8 vnodes wanted, writing 40 files must recycle nodes. The old value is restored at
	   the end of the case. */
	old = vk_set_desiredvnodes(8);
	for (i = 0; i < 40; i++) {
		snprintf(p, sizeof(p), MNT "/d/file %d of many", i);
		fvt_fill(data, sizeof(data), (unsigned)i);
		/* File i gets 3000 - i bytes of pattern i, so a recycled node attached to the wrong file
		   shows up as a wrong size or wrong bytes. */
		fvt_put(p, data, sizeof(data) - (size_t)i);
	}
	(void)vk_set_desiredvnodes(64);
	for (i = 0; i < 40; i++) {
		snprintf(p, sizeof(p), MNT "/d/file %d of many", i);
		fvt_fill(data, sizeof(data), (unsigned)i);
		back = fvt_get(p, &len);
		VUP_CHECK(len == sizeof(data) - (size_t)i &&
		    memcmp(back, data, len) == 0);
		free(back);
	}
	(void)vk_set_desiredvnodes(old);
	fvt_unmount(DEV, MNT);
	fvt_fsck_clean("img");
	fvt_unload_module();
}

/*
 * Writes that cover pages of the page cache only in part, within the file,
 * across its end, past it and across a 64 KiB chunk: each step is applied
 * to a host copy as well, and the file must equal it while cached, after a
 * fresh mount and as mcopy copies it out.
 */
#define PC_MAX	(150 * 1024)
/* A write or truncation on one of three files, or a fresh mount. Every offset plus length stays
   below PC_MAX; the highest end is 131083 + 3 = 131086 bytes. */
static const struct pc_step {
	int file;		/* 0..2 */
	char op;		/* 'w' write len bytes at off, 't' truncate to off,
				   'm' mount afresh */
	uint32_t off, len;
} pc_steps[] = {
	{ 0, 'w', 0, 30 },		/* a small file */
	{ 0, 'w', 30, 100 },		/* grows inside its first page */
	{ 0, 'w', 5000, 5 },		/* past the end: the gap reads zero */
	{ 0, 'w', 4095, 3 },		/* across a page boundary, in and past the gap */
	{ 1, 'w', 1000, 10000 },	/* starts past the end, pages covered in part */
	{ 1, 'w', 4000, 200 },		/* overwrites across a page boundary */
	{ 1, 't', 4100, 0 },		/* shrinks into a page */
	{ 1, 't', 70000, 0 },		/* grows across a chunk: zeroes */
	{ 1, 'w', 65530, 12 },		/* across the chunk boundary */
	{ 2, 'w', 0, 65536 + 4096 + 7 },	/* whole windows, then a tail */
	{ 2, 't', 65536 + 100, 0 },
	{ 2, 'w', 65536 + 4000, 50 },	/* past the new end, in a dropped page */
	{ 2, 'w', 131072 + 10, 1 },	/* two chunks on: all zero between */
	{ 0, 'm', 0, 0 },		/* remount: nothing cached */
	{ 1, 'w', 8190, 5 },		/* pages in part, their bytes on disk */
	{ 2, 'w', 100, 10 },
	{ 0, 'w', 5005, 4 },		/* appends to a page begun on disk */
	{ 2, 'w', 131083, 3 },
};

VUP_TC(partial_pages);
VUP_TC_HEAD(partial_pages, tc)
{
	vup_tc_set_md_var(tc, "descr", "Writes and truncations that cover "
	    "pages in part read back right, with zeroes past the old end");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy");
}
VUP_TC_BODY(partial_pages, tc)
{
	/* Static, so the models start zeroed. A gap that a write leaves past a file's end is already
	   zero in the model, as it must be in the file. */
	static uint8_t model[3][PC_MAX], data[PC_MAX];
	size_t size[3] = { 0, 0, 0 }, done, len, i;
	char path[64], host[64];
	uint8_t *back;
	int f, fd, pass;

	fvt_load_module();
	/* -s 8 gives 4096-byte clusters. 300000 KiB is enough for FAT32. */
	fvt_sh("mkfs.fat -C -F 32 -s 8 img 300000 >/dev/null");
	FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	for (i = 0; i < sizeof(pc_steps) / sizeof(pc_steps[0]); i++) {
		const struct pc_step *st = &pc_steps[i];

		/* A remount drops the cache, so the steps after it work on pages whose bytes are read from
		   disk. */
		if (st->op == 'm') {
			fvt_unmount(DEV, MNT);
			FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
			continue;
		}
		snprintf(path, sizeof(path), MNT "/file %d", st->file);
		/* Each step opens and closes the file, so the steps after a close find only what the
		   module kept. */
		FVT_REQUIRE_OK(vk_open(path, VK_O_CREAT | VK_O_WRONLY, 0644, &fd));
		if (st->op == 'w') {
			/* The seed is the step number plus one, so overlapping writes leave different bytes at
			   each position. */
			fvt_fill(data, st->len, (unsigned)i + 1);
			FVT_REQUIRE_OK(vk_pwrite(fd, data, st->len, st->off, &done));
			if (done != st->len)
				vup_tc_fail("step %zu: short write", i);
			memcpy(model[st->file] + st->off, data, st->len);
			/* The model size grows only when the write ends past it, as the file's size does. */
			if (st->off + st->len > size[st->file])
				size[st->file] = st->off + st->len;
		} else {
			FVT_REQUIRE_OK(vk_ftruncate(fd, st->off));
			/* A shrink zeroes the model's cut-off tail, so a later growth or write past the end
			   expects zeroes there, as the file must give. */
			if (st->off < size[st->file])
				memset(model[st->file] + st->off, 0,
				    size[st->file] - st->off);
			size[st->file] = st->off;
		}
		FVT_REQUIRE_OK(vk_close(fd));
	}
	/* Pass 0 reads with the cache still full. The remount then makes pass 1 read the image, and
	   the mount is left unmounted after pass 1. */
	for (pass = 0; pass < 2; pass++) {
		for (f = 0; f < 3; f++) {
			snprintf(path, sizeof(path), MNT "/file %d", f);
			back = fvt_get(path, &len);
			if (len != size[f] || memcmp(back, model[f], len) != 0)
				vup_tc_fail("file %d differs (%s)", f,
				    pass ? "fresh mount" : "cached");
			free(back);
		}
		fvt_unmount(DEV, MNT);
		if (pass == 0)
			FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
	}
	fvt_fsck_clean("img");
	for (f = 0; f < 3; f++) {
		snprintf(host, sizeof(host), "out%d", f);
		/* mcopy reads the image on its own, so it also checks sizes and bytes that only reached
		   the disk. */
		fvt_sh("rm -f %s && mcopy -n -i img '::file %d' %s", host, f, host);
		back = fvt_read_file(host, &len);
		if (len != size[f] || memcmp(back, model[f], len) != 0)
			vup_tc_fail("mcopy reads file %d differently", f);
		free(back);
	}
	fvt_unload_module();
}

/* Registers the test cases in the order they are listed. */
VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, read_tree);
	VUP_TP_ADD_TC(tp, write_tree);
	VUP_TP_ADD_TC(tp, read_only);
	VUP_TP_ADD_TC(tp, timestamps);
	VUP_TP_ADD_TC(tp, full_volume);
	VUP_TP_ADD_TC(tp, module_balance);
	VUP_TP_ADD_TC(tp, rename_rules);
	VUP_TP_ADD_TC(tp, attributes);
	VUP_TP_ADD_TC(tp, file_handles);
	VUP_TP_ADD_TC(tp, listing);
	VUP_TP_ADD_TC(tp, mount_options);
	VUP_TP_ADD_TC(tp, remove_write_error);
	VUP_TP_ADD_TC(tp, entry_layout);
	VUP_TP_ADD_TC(tp, unique_short_names);
	VUP_TP_ADD_TC(tp, full_root);
	VUP_TP_ADD_TC(tp, root_mount);
	VUP_TP_ADD_TC(tp, small_vnode_limit);
	VUP_TP_ADD_TC(tp, partial_pages);
	return vup_no_error();
}
