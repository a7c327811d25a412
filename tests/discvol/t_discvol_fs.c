/*
 * discvol as a file system: discs made by the test builder are mounted
 * through the loaded module and every name, number, size, byte, mode and
 * time stamp read back is the one put on the disc; every change is
 * refused; mounts, argument queries, file handles and statistics; the
 * module loads and unloads with the kernel's balance kept.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dvt.h"
#include "dvt_glue.h"

/* The mount point that at() builds paths under, and the device name passed to every mount and
   unmount; the mounts test expects "/dev/" DEV back as the mounted-from name. */
#define MNT "/mnt"
#define DEV "fc0"

/* ---- the test disc ------------------------------------------------------------- */

struct obj {
	/* The name as it reads back through the mount, which can differ from the name given to
	   fcd_file: "ABC/DEF" reads back as "ABC.DEF" and "Hi\xa0there" as "Hi". */
	const char	*path;		/* under the mount, as listed */
	uint32_t	 addr;
	/* The bytes put on the disc, owned by this record and freed by free_disc; check_tree compares
	   what is read back against them. */
	uint8_t		*data;
	size_t		 len;
	/* The stamp pair as stored; check_tree derives the expected time stamps from the low byte of
	   load and all of exec. */
	uint32_t	 load, exec;
	uint8_t		 attr;
};

/* One built disc as check_tree expects to find it: make_disc adds 10 objects to the 16 slots, and
   n counts those in use. */
struct disc {
	struct obj	 o[16];
	int		 n;
	/* Directory addresses from the builder; the low 24 bits of root, sub or deeper, with an
	   entry's slot in the top 8 bits, make the file numbers check_tree expects. */
	uint32_t	 root, sub, deeper, full;
	/* The expected statvfs block count and the expected stat and statvfs block size, both computed
	   by make_disc from the geometry. */
	uint64_t	 blocks;
	uint32_t	 bsize;
};

/* Appends one object with no bound check, so the caller keeps n below 16. */
static void
obj_add(struct disc *t, const char *path, uint32_t addr, uint8_t *data,
    size_t len, uint32_t load, uint32_t exec, uint8_t attr)
{
	t->o[t->n++] = (struct obj){ path, addr, data, len, load, exec, attr };
}

static uint8_t *
pattern(size_t len, unsigned seed)
{
	/* One spare byte so that even a length of 0, as for the file "Empty", gets a real allocation
	   that free_disc can free. */
	uint8_t *p = malloc(len + 1);

	/* The same seed gives the same bytes again, which big_disc relies on when it rebuilds patterns
	   to compare instead of keeping them. */
	dvt_fill(p, len, seed);
	return p;
}

/* 1970-01-01 00:00:00 as the format stores it. */
#define LOAD_1970	0xffffff33u
/* The format counts centiseconds from 1900 in 40 bits: the low byte of load above the 32 bits of
   exec. Here 0x33 << 32 plus 0x6e996a00 is 220898880000, the 1970 offset check_tree subtracts. */
#define EXEC_1970	0x6e996a00u

/*
 * The tree every geometry gets: names of every kind, a file split into
 * three pieces in three zones, three small files sharing one fragment,
 * an empty file, nested directories and a full directory of 77 entries.
 */
static void
make_disc(const char *image, struct fcd_geom g, struct disc *t)
{
	struct fcd *d;
	struct fcd_dir *root, *sub, *deeper, *full;
	uint32_t load, exec, frag, zones[3], shared, a, secsize;
	uint64_t bytes[3];
	uint8_t *p;
	char name[8];
	int i;

	/* Zeroing sets n to 0, so free_disc later frees only the objects of this disc. */
	memset(t, 0, sizeof(*t));
	d = fcd_new(&g);
	root = fcd_root(d);
	/* Every root entry's file number carries the low 24 bits of this address. */
	t->root = fcd_root_addr(d);
	secsize = 1u << g.log2secsize;

	p = pattern(100, 1);
	a = fcd_file(d, root, "ABC/DEF", 0, p, 100, LOAD_1970, EXEC_1970,
	    FCD_ATTR_R | FCD_ATTR_OR);
	obj_add(t, "ABC.DEF", a, p, 100, LOAD_1970, EXEC_1970,
	    FCD_ATTR_R | FCD_ATTR_OR);

	/* The 37 centiseconds must read back as 370000000 ns, which check_tree checks on its own after
	   the loop. */
	fcd_stamp(fcd_unix_cs(1700000000, 37), &load, &exec);
	p = pattern(5000, 2);
	a = fcd_file(d, root, "TenCharNam", 0, p, 5000, load, exec, FCD_ATTR_R);
	obj_add(t, "TenCharNam", a, p, 5000, load, exec, FCD_ATTR_R);

	fcd_stamp(fcd_unix_cs(86400 * 365, 99), &load, &exec);
	p = pattern(10, 3);
	/* The name byte 0xa0 ends the stored name, so the object is listed and recorded under "Hi". */
	a = fcd_file(d, root, "Hi\xa0there", 0, p, 10, load, exec, 0);
	obj_add(t, "Hi", a, p, 10, load, exec, 0);

	/* three pieces, searched from zone 1: zone 1, then 2, then 0 */
	zones[0] = 1 % g.nzones;
	/* Modulo the zone count, so smaller discs fold the list: on two zones it becomes 1, 0, 0 and
	   on one zone all three are zone 0. */
	zones[1] = 2 % g.nzones;
	zones[2] = 0;
	/* 12800, 8192 and 20480 bytes for the three pieces. */
	bytes[0] = 3 * 4096 + 512;
	bytes[1] = 2 * 4096;
	bytes[2] = 5 * 4096;
	frag = fcd_frag(d, 1 % g.nzones, 3, zones, bytes);
	/* The test is marked failed but goes on, so the later checks of "Frag" fail too. */
	if (frag == 0)
		vup_tc_fail("no room for the fragmented file");
	{
		/* 1000 bytes short of the fragment, so the file ends inside its last piece rather than at
		   the fragment's end. */
		size_t len = (size_t)fcd_frag_size(d, frag) - 1000;

		p = pattern(len, 4);
		/* The fragment id goes above the low 8 bits; those stay 0 here, while the shared objects
		   below put a sharing offset there. */
		a = fcd_file(d, root, "Frag", frag << 8, p, len, 0, 0,
		    FCD_ATTR_R | FCD_ATTR_W);
		obj_add(t, "Frag", a, p, len, 0, 0, FCD_ATTR_R | FCD_ATTR_W);
	}

	/* three small objects in one fragment, at sharing offsets */
	bytes[0] = 8 * (uint64_t)secsize;
	zones[0] = g.nzones - 1;
	/* One fragment of 8 sectors in the last zone, holding all three Shared objects. */
	shared = fcd_frag(d, g.nzones - 1, 1, zones, bytes);
	p = pattern(700, 5);
	/* The low byte differs for each object (1, 3, 6), placing the three files at different offsets
	   within the one fragment. */
	a = fcd_file(d, root, "Shared1", (shared << 8) | 1, p, 700, 0, 0,
	    FCD_ATTR_R);
	obj_add(t, "Shared1", a, p, 700, 0, 0, FCD_ATTR_R);
	p = pattern(900, 6);
	a = fcd_file(d, root, "Shared2", (shared << 8) | 3, p, 900, 0, 0,
	    FCD_ATTR_R);
	obj_add(t, "Shared2", a, p, 900, 0, 0, FCD_ATTR_R);
	p = pattern(100, 7);
	a = fcd_file(d, root, "Shared3", (shared << 8) | 6, p, 100, 0, 0,
	    FCD_ATTR_OR);
	obj_add(t, "Shared3", a, p, 100, 0, 0, FCD_ATTR_OR);

	p = pattern(0, 8);
	a = fcd_file(d, root, "Empty", 0, p, 0, 0, 0, FCD_ATTR_R);
	obj_add(t, "Empty", a, p, 0, 0, 0, FCD_ATTR_R);

	sub = fcd_mkdir(d, root, "Sub", 0, 0, 0, FCD_ATTR_R);
	deeper = fcd_mkdir(d, sub, "deeper", 0, 0, 0, 0);
	p = pattern(3000, 9);
	a = fcd_file(d, deeper, "file", 0, p, 3000, 0, 0, FCD_ATTR_R);
	obj_add(t, "Sub/deeper/file", a, p, 3000, 0, 0, FCD_ATTR_R);
	t->sub = fcd_dir_addr(sub);
	t->deeper = fcd_dir_addr(deeper);

	/* A directory of 77 entries, which must list whole and end cleanly after F76. */
	full = fcd_mkdir(d, root, "Full", 0, 0, 0, FCD_ATTR_R);
	p = pattern(20, 10);
	a = fcd_file(d, full, "F00", 0, p, 20, 0, 0, FCD_ATTR_R);
	for (i = 1; i < 77; i++) {
		snprintf(name, sizeof(name), "F%02d", i);
		/* F01 to F76 reuse F00's address and put no data of their own, so only F00 is recorded and
		   read back. */
		if (fcd_file(d, full, name, a, NULL, 0, 0, 0, FCD_ATTR_R) == 0)
			vup_tc_fail("cannot add %s", name);
	}
	obj_add(t, "Full/F00", a, p, 20, 0, 0, FCD_ATTR_R);
	t->full = fcd_dir_addr(full);

	/* The image is written before the builder is freed; t->bsize and t->blocks depend only on the
	   geometry. */
	dvt_write_disc(d, image);
	/* The larger of the sector size and the bytes per map bit: 1024 for 1024-byte sectors with
	   1024-byte map bits, as mounts expects. */
	t->bsize = 1u << (g.log2secsize > g.log2bpmb ? g.log2secsize :
	    g.log2bpmb);
	/* With no disc size given, each zone's map holds 8 << log2secsize bits less the zone spare,
	   the disc as a whole gives up 480 bits, and each remaining bit covers 2^log2bpmb bytes. */
	t->blocks = g.disc_size ? g.disc_size / t->bsize :
	    (((uint64_t)g.nzones * ((8u << g.log2secsize) - g.zone_spare) -
	    480) << g.log2bpmb) / t->bsize;
	fcd_free(d);
}

static void
free_disc(struct disc *t)
{
	int i;

	/* Only valid after make_disc has filled t; freeing twice would free the same pointers again. */
	for (i = 0; i < t->n; i++)
		free(t->o[i].data);
}

/* Returns MNT joined to path, or MNT alone for an empty path, in one of two alternating static
   buffers. */
static const char *
at(const char *path)
{
	static char buf[2][512];
	static int k;

	/* Alternating keeps two results valid at once, as vk_rename(at(a), at(b)) needs; a third call
	   overwrites the first. */
	k ^= 1;
	snprintf(buf[k], sizeof(buf[k]), "%s%s%s", MNT, *path ? "/" : "", path);
	return buf[k];
}

/* ---- what is read back ---------------------------------------------------------- */

struct listing {
	/* At most 90 entries are kept and each name is cut to 15 bytes; the largest directory here
	   lists 79. */
	int		 n;
	char		 name[90][16];
	uint64_t	 ino[90];
	uint8_t		 type[90];
};

static int
collect(const struct vk_dirent *d, void *ctx)
{
	struct listing *l = ctx;

	/* Entries past 90 are dropped without error, so a caller checking n sees the cap, not the
	   directory's true size. */
	if (l->n < 90) {
		size_t n = d->namlen < 15 ? d->namlen : 15;

		memcpy(l->name[l->n], d->name, n);
		l->name[l->n][n] = 0;
		l->ino[l->n] = d->fileno;
		l->type[l->n] = d->type;
		l->n++;
	}
	return 0;
}

static void
list_dir(const char *path, struct listing *l)
{
	/* Zeroing resets n so that collect fills from slot 0. */
	memset(l, 0, sizeof(*l));
	DVT_REQUIRE_OK(vk_readdir(path, collect, l));
}

/* Every object of the tree reads back as put on the disc. */
static void
check_tree(const struct disc *t)
{
	/* The exact order the root must list in: the dots first, then the entries sorted by name
	   regardless of case. */
	static const char *root_names[] = { ".", "..", "ABC.DEF", "Empty",
	    "Frag", "Full", "Hi", "Shared1", "Shared2", "Shared3", "Sub",
	    "TenCharNam" };
	struct listing l;
	struct vk_stat st;
	uint8_t *data;
	size_t len;
	int i;

	list_dir(MNT, &l);
	/* The two dots plus the 10 root entries. */
	VUP_CHECK_EQUAL(l.n, 12);
	for (i = 0; i < 12 && i < l.n; i++) {
		if (strcmp(l.name[i], root_names[i]) != 0)
			vup_tc_fail("root entry %d is %s, expected %s", i,
			    l.name[i], root_names[i]);
		/* An entry's slot sits in the top bits: "Frag", listed at index 4, is slot 2, so its
		   number is (2 << 24) | (root & 0xffffff). */
		if (i >= 2 && l.ino[i] != (((uint64_t)(i - 2) << 24) |
		    (t->root & 0xffffff)))
			vup_tc_fail("%s: file number %#llx", l.name[i],
			    (unsigned long long)l.ino[i]);
	}
	/* Both dots of the root give the root's own number, the one vk_stat of MNT gives below. */
	VUP_CHECK_EQUAL(l.ino[0], 0xffffffffull);
	VUP_CHECK_EQUAL(l.ino[1], 0xffffffffull);
	/* Directory-entry type 4 is a directory and 8 a regular file. */
	VUP_CHECK_EQUAL(l.type[10], 4);	/* Sub */
	VUP_CHECK_EQUAL(l.type[4], 8);	/* Frag */

	for (i = 0; i < t->n; i++) {
		const struct obj *o = &t->o[i];
		uint64_t cs;

		DVT_REQUIRE_OK(vk_stat(at(o->path), &st));
		if (st.size != o->len)
			vup_tc_fail("%s: size %llu, expected %zu", o->path,
			    (unsigned long long)st.size, o->len);
		/* The byte count equals the length, not rounded up to whole blocks. */
		VUP_CHECK_EQUAL(st.bytes, o->len);
		/* With no mount arguments the owner is 1000 and the group 100, the same values the
		   argument query reports in mounts. */
		VUP_CHECK_EQUAL(st.uid, 1000);
		VUP_CHECK_EQUAL(st.gid, 100);
		VUP_CHECK_EQUAL(st.nlink, 1);
		VUP_CHECK_EQUAL(st.gen, 1);
		VUP_CHECK_EQUAL(st.blksize, t->bsize);
		VUP_CHECK_EQUAL(st.mode & VK_S_IFMT, VK_S_IFREG);
		/* centiseconds from 1970, before it too: whole seconds down */
		cs = ((uint64_t)(o->load & 0xff) << 32) + o->exec;
		int64_t rel = (int64_t)cs - INT64_C(220898880000);
		/* Rounds down for stamps before 1970: rel = -1 gives (99 + 1) / 100 = 1, so sec is -1 and
		   the fraction is 99 centiseconds, 990000000 ns. */
		int64_t sec = rel >= 0 ? rel / 100 : -((99 - rel) / 100);
		/* Access, change and modification times must all be the one stored stamp. */
		if (st.mtime_sec != sec ||
		    st.mtime_nsec != (long)(rel - sec * 100) * 10000000L ||
		    st.atime_sec != st.mtime_sec || st.ctime_sec != st.mtime_sec ||
		    st.ctime_nsec != st.mtime_nsec)
			vup_tc_fail("%s: time %lld.%09ld", o->path,
			    (long long)st.mtime_sec, st.mtime_nsec);
		/* dvt_read_all allocates data, which is freed after the comparison. */
		DVT_REQUIRE_OK(dvt_read_all(at(o->path), &data, &len));
		if (len != o->len || memcmp(data, o->data, len) != 0)
			vup_tc_fail("%s: %zu bytes read differ from the %zu "
			    "put on the disc", o->path, len, o->len);
		free(data);
	}

	/* the 1970 example and a stamp with centiseconds */
	DVT_REQUIRE_OK(vk_stat(at("ABC.DEF"), &st));
	VUP_CHECK_EQUAL(st.mtime_sec, 0);
	VUP_CHECK_EQUAL(st.mtime_nsec, 0);
	DVT_REQUIRE_OK(vk_stat(at("TenCharNam"), &st));
	VUP_CHECK_EQUAL(st.mtime_sec, 1700000000);
	VUP_CHECK_EQUAL(st.mtime_nsec, 370000000);

	/* the root */
	DVT_REQUIRE_OK(vk_stat(MNT, &st));
	VUP_CHECK_EQUAL(st.ino, 0xffffffffull);
	VUP_CHECK_EQUAL(st.size, 2048);
	VUP_CHECK_EQUAL(st.mode, VK_S_IFDIR | 0551);

	/* parents: the root's is the root, Sub/deeper's is Sub */
	list_dir(at("Sub"), &l);
	VUP_CHECK_EQUAL(l.n, 3);
	VUP_CHECK_EQUAL(l.ino[1], 0xffffffffull);
	VUP_CHECK_EQUAL(l.ino[0], ((uint64_t)8 << 24) | (t->root & 0xffffff));
	list_dir(at("Sub/deeper"), &l);
	VUP_CHECK_EQUAL(l.n, 3);
	VUP_CHECK_EQUAL(l.ino[1], ((uint64_t)8 << 24) | (t->root & 0xffffff));
	/* "file" is slot 0 of deeper, so its number is deeper's low 24 bits alone. */
	VUP_CHECK_EQUAL(l.ino[2], t->deeper & 0xffffff);
	/* ".." resolved by look-up must agree with the listing: Sub, then the root. */
	DVT_REQUIRE_OK(vk_stat(at("Sub/deeper/.."), &st));
	VUP_CHECK_EQUAL(st.ino, ((uint64_t)8 << 24) | (t->root & 0xffffff));
	DVT_REQUIRE_OK(vk_stat(at("Sub/deeper/../.."), &st));
	VUP_CHECK_EQUAL(st.ino, 0xffffffffull);

	/* a full directory: 77 entries, then the end */
	list_dir(at("Full"), &l);
	/* The 77 entries plus the two dots; the last, F76, is slot 76. */
	VUP_CHECK_EQUAL(l.n, 79);
	VUP_CHECK_EQUAL(strcmp(l.name[78], "F76"), 0);
	VUP_CHECK_EQUAL(l.ino[78], ((uint64_t)76 << 24) | t->full);
}

/* One disc shape: log2 of the sector size and of the bytes per map bit, the zone count, the
   sharing shift and the id length. */
struct geometry {
	const char	*what;
	uint32_t	 log2sec, log2bpmb, nzones, share, idlen;
};

static const struct geometry geometries[] = {
	{ "512-byte sectors, one zone", 9, 9, 1, 0, 15 },
	{ "512-byte sectors, four zones, 19-bit ids", 9, 9, 4, 0, 19 },
	{ "512-byte sectors, 2 KiB map bits, sharing in pairs, 12-bit ids",
	    9, 11, 3, 1, 12 },
	{ "512-byte sectors, two zones, 10-bit ids", 9, 9, 2, 0, 10 },
	{ "1024-byte sectors, three zones", 10, 10, 3, 0, 15 },
	{ "1024-byte sectors, 4 KiB map bits, twelve zones, 21-bit ids",
	    10, 12, 12, 2, 21 },
	{ "2048-byte sectors, two zones, 17-bit ids", 11, 11, 2, 0, 17 },
};

VUP_TC(tree_geometries);
VUP_TC_HEAD(tree_geometries, tc)
{
	vup_tc_set_md_var(tc, "descr", "Names, numbers, sizes, bytes, times "
	    "and parents of one tree read back on discs of several sector "
	    "sizes, map-bit sizes, zone counts and sharing units");
	/* Seven discs are built, mounted and read back in one test, hence the longer limit. */
	vup_tc_set_md_var(tc, "timeout", "120");
}
VUP_TC_BODY(tree_geometries, tc)
{
	struct disc t;
	size_t i;

	/* The module is loaded once for all geometries; each disc is unmounted before the next
	   overwrites disc.img. */
	dvt_load_module();
	for (i = 0; i < sizeof(geometries) / sizeof(geometries[0]); i++) {
		const struct geometry *gm = &geometries[i];
		struct fcd_geom g = dvt_geom(gm->log2sec, gm->log2bpmb,
		    gm->nzones);

		printf("geometry: %s\n", gm->what);
		/* Set after dvt_geom, which takes only the sector size, the map-bit size and the zone
		   count. */
		g.log2share = gm->share;
		g.idlen = gm->idlen;
		make_disc("disc.img", g, &t);
		DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
		check_tree(&t);
		dvt_unmount(DEV, MNT);
		free_disc(&t);
	}
	dvt_unload_module();
}

/* ---- names and look-ups ------------------------------------------------------------ */

VUP_TC(lookups);
VUP_TC_HEAD(lookups, tc)
{
	vup_tc_set_md_var(tc, "descr", "Look-ups ignore the case of ASCII "
	    "letters, take '.' for '/', and find names of 10 characters; "
	    "longer names and missing ones give ENOENT");
}
VUP_TC_BODY(lookups, tc)
{
	static const struct {
		const char *path;
		int error;
	} cases[] = {
		{ "abc.def", 0 }, { "ABC.DEF", 0 }, { "aBc.DeF", 0 },
		{ "abc/def", ENOENT }, { "tencharnam", 0 },
		{ "TenCharNam1", ENOENT }, { "TenCharNa", ENOENT },
		{ "hi", 0 }, { "Hi\xa0there", ENOENT }, { "sub/DEEPER/FILE", 0 },
		{ "frag/x", ENOTDIR }, { "nothing", ENOENT }, { "sub/..", 0 },
		{ "shared3", 0 }, { "full/f76", 0 }, { "full/f77", ENOENT },
	};
	struct vk_stat st;
	struct disc t;
	size_t i;
	int old;

	dvt_load_module();
	make_disc("disc.img", dvt_geom(9, 9, 2), &t);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int error = vk_stat(at(cases[i].path), &st);

		if (error != cases[i].error)
			vup_tc_fail("look-up of %s gave %d, expected %d",
			    cases[i].path, error, cases[i].error);
	}
	/* few vnodes: nodes are recycled and the node hash is remade */
	old = vk_set_desiredvnodes(10);
	for (i = 0; i < 77; i++) {
		char p[32];

		snprintf(p, sizeof(p), "Full/F%02zu", i);
		DVT_REQUIRE_OK(vk_stat(at(p), &st));
		/* Each entry's number is its slot above Full's address, so a recycled node that came back
		   wrong would show here. */
		VUP_CHECK_EQUAL(st.ino, ((uint64_t)i << 24) | t.full);
	}
	VUP_CHECK(vk_numvnodes() <= 12);
	vk_set_desiredvnodes(old);
	check_tree(&t);
	dvt_unmount(DEV, MNT);
	free_disc(&t);
	dvt_unload_module();
}

VUP_TC(lookup_order);
VUP_TC_HEAD(lookup_order, tc)
{
	vup_tc_set_md_var(tc, "descr", "A look-up that starts at the last "
	    "name found wraps and finds names before it; in a directory out "
	    "of order a name after a greater one is not found");
}
VUP_TC_BODY(lookup_order, tc)
{
	struct fcd_geom g = dvt_geom(9, 9, 2);
	struct fcd *d;
	struct fcd_dir *sorted, *unsorted;
	struct vk_stat st;
	char name[8];
	int i;

	dvt_load_module();
	d = fcd_new(&g);
	sorted = fcd_mkdir(d, fcd_root(d), "Sorted", 0, 0, 0, FCD_ATTR_R);
	unsorted = fcd_mkdir(d, fcd_root(d), "Unsorted", 0, 0, 0, FCD_ATTR_R);
	for (i = 0; i < 60; i++) {
		snprintf(name, sizeof(name), "N%02d", i);
		fcd_file(d, sorted, name, 0, name, 3, 0, 0, FCD_ATTR_R);
	}
	/* The builder keeps this directory in insertion order: Bbb, Ccc, Aaa. */
	fcd_dir_unsorted(unsorted);
	fcd_file(d, unsorted, "Bbb", 0, "b", 1, 0, 0, FCD_ATTR_R);
	fcd_file(d, unsorted, "Ccc", 0, "c", 1, 0, 0, FCD_ATTR_R);
	fcd_file(d, unsorted, "Aaa", 0, "a", 1, 0, 0, FCD_ATTR_R);
	dvt_write_disc(d, "disc.img");
	fcd_free(d);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));

	/* remembered start 50, then names before and after it */
	DVT_REQUIRE_OK(vk_stat(at("Sorted/N50"), &st));
	VUP_CHECK_EQUAL(st.ino >> 24, 50);
	DVT_REQUIRE_OK(vk_stat(at("Sorted/N03"), &st));
	VUP_CHECK_EQUAL(st.ino >> 24, 3);
	DVT_REQUIRE_OK(vk_stat(at("Sorted/N59"), &st));
	DVT_REQUIRE_OK(vk_stat(at("Sorted/N00"), &st));
	VUP_CHECK_EQUAL(st.ino >> 24, 0);
	DVT_REQUIRE_ERR(vk_stat(at("Sorted/N60"), &st), ENOENT);
	DVT_REQUIRE_ERR(vk_stat(at("Sorted/M"), &st), ENOENT);

	/* the walk stops at "Ccc", which sorts after "Aaa" */
	DVT_REQUIRE_OK(vk_stat(at("Unsorted/Bbb"), &st));
	DVT_REQUIRE_OK(vk_stat(at("Unsorted/Ccc"), &st));
	DVT_REQUIRE_ERR(vk_stat(at("Unsorted/Aaa"), &st), ENOENT);
	dvt_unmount(DEV, MNT);
	dvt_unload_module();
}

/* ---- modes ------------------------------------------------------------------------ */

VUP_TC(modes);
VUP_TC_HEAD(modes, tc)
{
	vup_tc_set_md_var(tc, "descr", "Modes under every combination of the "
	    "mount flags; owner and group from the arguments or the mounter");
}
VUP_TC_BODY(modes, tc)
{
	/* attributes: none, owner-readable, others-readable, both; a dir */
	static const uint8_t attrs[5] = { 0, 0x01, 0x20, 0x21, 0x08 };
	static const char *names[5] = { "A0", "A1", "A20", "A21", "D8" };
	/* expected permission bits per mount flags 0..7 (flag 8 aside) */
	static const uint32_t want[8][5] = {
		/* 0 */ { 0500, 0550, 0505, 0555, 0551 },
		/* 1 */ { 0000, 0500, 0055, 0555, 0511 },
		/* 2 */ { 0500, 0555, 0555, 0555, 0555 },
		/* 3 */ { 0500, 0555, 0555, 0555, 0555 },
		/* 4 */ { 0550, 0550, 0555, 0555, 0551 },
		/* 5 */ { 0500, 0500, 0555, 0555, 0511 },
		/* 6 */ { 0555, 0555, 0555, 0555, 0555 },
		/* 7 */ { 0555, 0555, 0555, 0555, 0555 },
	};
	struct fcd_geom g = dvt_geom(9, 9, 1);
	struct filecore_mount_args a;
	struct vk_stat st;
	struct fcd *d;
	/* The mounter's supplementary groups, set only for the mount call itself. */
	uint32_t flags, groups[2] = { 77, 5 };	/* 5: the devices' group */
	int i;

	dvt_load_module();
	d = fcd_new(&g);
	for (i = 0; i < 4; i++)
		fcd_file(d, fcd_root(d), names[i], 0, "x", 1, 0, 0, attrs[i]);
	fcd_mkdir(d, fcd_root(d), names[4], 0, 0, 0, 0);
	dvt_write_disc(d, "disc.img");
	fcd_free(d);

	for (flags = 0; flags < 16; flags++) {
		memset(&a, 0, sizeof(a));
		a.uid = 1234;
		a.gid = 567;
		a.flags = flags;
		/* The mount is made as 4321/8765; credentials go back to 0 before stat, so only flag bit 8
		   decides whose ids the files show. */
		vk_cred_set(4321, 8765, groups, 2);
		DVT_REQUIRE_OK(dvt_mount_args(DEV, "disc.img", MNT,
		    VK_MNT_RDONLY, &a));
		vk_cred_set(0, 0, NULL, 0);
		for (i = 0; i < 5; i++) {
			uint32_t w = want[flags & 7][i];

			DVT_REQUIRE_OK(vk_stat(at(names[i]), &st));
			if ((st.mode & 07777) != w)
				vup_tc_fail("flags %u, %s: mode %04o, expected "
				    "%04o", flags, names[i], st.mode & 07777, w);
			/* Bit 8 takes the owner and group from the mounter instead of the arguments' 1234 and
			   567. */
			VUP_CHECK_EQUAL(st.uid, (flags & 8) ? 4321u : 1234u);
			VUP_CHECK_EQUAL(st.gid, (flags & 8) ? 8765u : 567u);
		}
		dvt_unmount(DEV, MNT);
	}
	dvt_unload_module();
}

/* ---- refusals ---------------------------------------------------------------------- */

VUP_TC(changes_refused);
VUP_TC_HEAD(changes_refused, tc)
{
	vup_tc_set_md_var(tc, "descr", "Every change is refused: through the "
	    "system calls with EROFS, the operations themselves with "
	    "EOPNOTSUPP (create, remove, rename, mkdir, setattr, ...) or "
	    "EROFS (link, symlink)");
}
VUP_TC_BODY(changes_refused, tc)
{
	/* Vnode operations called directly, below the system calls; a NULL path passes no target
	   object to dvg_change. */
	static const struct {
		enum dvg_op op;
		const char *path;
		int error;
	} ops[] = {
		{ DVG_CREATE, NULL, EOPNOTSUPP }, { DVG_MKNOD, NULL, EOPNOTSUPP },
		{ DVG_MKDIR, NULL, EOPNOTSUPP },
		{ DVG_REMOVE, "ABC.DEF", EOPNOTSUPP },
		{ DVG_RMDIR, "Sub", EOPNOTSUPP },
		{ DVG_RENAME, "ABC.DEF", EOPNOTSUPP },
		{ DVG_SETATTR, "ABC.DEF", EOPNOTSUPP },
		{ DVG_WRITE, "ABC.DEF", EOPNOTSUPP },
		{ DVG_ADVLOCK, "ABC.DEF", EOPNOTSUPP },
		{ DVG_LINK, "ABC.DEF", EROFS }, { DVG_SYMLINK, NULL, EROFS },
		{ DVG_READLINK, "ABC.DEF", EINVAL },
	};
	struct disc t;
	long v;
	int fd;
	size_t i;

	dvt_load_module();
	make_disc("disc.img", dvt_geom(9, 9, 2), &t);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));

	/* Through the system calls the read-only mount gives EROFS for every write, except chmod,
	   which reaches the file system and gets EOPNOTSUPP. */
	DVT_REQUIRE_ERR(vk_open(at("ABC.DEF"), VK_O_WRONLY, 0, &fd), EROFS);
	DVT_REQUIRE_ERR(vk_open(at("ABC.DEF"), VK_O_RDWR, 0, &fd), EROFS);
	DVT_REQUIRE_ERR(vk_open(at("new"), VK_O_CREAT | VK_O_WRONLY, 0644,
	    &fd), EROFS);
	/* Access mode 2 asks for writing and 4 for reading; reading alone is allowed. */
	DVT_REQUIRE_ERR(vk_access(at("ABC.DEF"), 2), EROFS);
	DVT_REQUIRE_ERR(vk_access(at("Sub"), 2), EROFS);
	DVT_REQUIRE_OK(vk_access(at("ABC.DEF"), 4));
	DVT_REQUIRE_ERR(vk_mkdir(at("newdir"), 0755), EROFS);
	DVT_REQUIRE_ERR(vk_unlink(at("ABC.DEF")), EROFS);
	DVT_REQUIRE_ERR(vk_rmdir(at("Sub/deeper")), EROFS);
	DVT_REQUIRE_ERR(vk_rename(at("ABC.DEF"), at("X")), EROFS);
	DVT_REQUIRE_ERR(vk_chmod(at("ABC.DEF"), 0777), EOPNOTSUPP);
	DVT_REQUIRE_ERR(vk_truncate(at("ABC.DEF"), 0), EROFS);

	for (i = 0; i < sizeof(ops) / sizeof(ops[0]); i++) {
		char path[64];
		int error;

		snprintf(path, sizeof(path), "%s/%s", MNT,
		    ops[i].path ? ops[i].path : "");
		error = dvg_change(MNT, ops[i].path ? path : NULL, ops[i].op);
		if (error != ops[i].error)
			vup_tc_fail("operation %d gave %d, expected %d",
			    (int)ops[i].op, error, ops[i].error);
		/* Each refused operation must release every reference it took, which the kernel's balance
		   shows. */
		DVT_REQUIRE_OK(vk_check_balance());
	}

	/* path configuration */
	DVT_REQUIRE_OK(vk_pathconf(at("ABC.DEF"), 4 /* name max */, &v));
	/* Names are at most 10 bytes, matching the stored names. */
	VUP_CHECK_EQUAL(v, 10);
	DVT_REQUIRE_OK(vk_pathconf(at("ABC.DEF"), 11 /* file-size bits */, &v));
	VUP_CHECK_EQUAL(v, 32);
	DVT_REQUIRE_OK(vk_pathconf(at("ABC.DEF"), 5 /* path max */, &v));
	VUP_CHECK_EQUAL(v, 256);
	DVT_REQUIRE_ERR(vk_pathconf(at("ABC.DEF"), 9, &v), EINVAL);

	dvt_unmount(DEV, MNT);
	free_disc(&t);
	dvt_unload_module();
}

/* ---- mounts ------------------------------------------------------------------------- */

static void
put_fspec(const char *path, struct filecore_mount_args *a)
{
	uint32_t ua;

	/* The path, with its terminating NUL, is copied into the simulated user space, and only its
	   user address goes into the arguments. */
	DVT_REQUIRE_OK(vk_user_put(path, strlen(path) + 1, &ua));
	a->devpath = ua;
}

VUP_TC(mounts);
VUP_TC_HEAD(mounts, tc)
{
	vup_tc_set_md_var(tc, "descr", "Mounts refused without read-only, on "
	    "a non-device and with a bad boot block (device closed); the "
	    "argument query; update mounts; statistics");
}
VUP_TC_BODY(mounts, tc)
{
	struct filecore_mount_args a, q;
	struct vk_statvfs sv;
	struct vk_dev_stats ds;
	struct disc t;
	size_t len;

	dvt_load_module();
	make_disc("disc.img", dvt_geom(10, 10, 3), &t);

	/* read-only is checked before the device path is even looked up */
	memset(&a, 0, sizeof(a));
	put_fspec("/dev/none", &a);
	len = sizeof(a);
	/* Without read-only, EROFS comes before "/dev/none" would give ENOENT; arguments one byte
	   short give EINVAL. */
	DVT_REQUIRE_ERR(vk_mount("filecore", MNT, 0, &a, &len), EROFS);
	len = sizeof(a) - 1;
	DVT_REQUIRE_ERR(vk_mount("filecore", MNT, VK_MNT_RDONLY, &a, &len),
	    EINVAL);
	len = sizeof(a);
	DVT_REQUIRE_ERR(vk_mount("filecore", MNT, VK_MNT_RDONLY, &a, &len),
	    ENOENT);
	DVT_REQUIRE_ERR(dvt_mount_args(DEV, "disc.img", MNT, 0, &a), EROFS);

	/* a user who may not read the device */
	vk_cred_set(4321, 8765, NULL, 0);
	DVT_REQUIRE_ERR(dvt_mount(DEV, "disc.img", MNT, 0), EACCES);
	vk_cred_set(0, 0, NULL, 0);

	/* a bad boot block: EINVAL, and the device is closed again */
	fcd_fix_bootblock("disc.img");
	/* Clearing this byte breaks the boot block written by fcd_fix_bootblock; the image is fixed
	   again so later mounts succeed. */
	dvt_patch_byte("disc.img", 3072 + 511, 0);
	DVT_REQUIRE_ERR(dvt_mount(DEV, "disc.img", MNT, 0), EINVAL);
	fcd_fix_bootblock("disc.img");

	/* a mounted file is no device */
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
	memset(&q, 0, sizeof(q));
	/* A file on the mounted disc as device path gives ENOTBLK. */
	put_fspec(at("ABC.DEF"), &q);
	len = sizeof(q);
	DVT_REQUIRE_ERR(vk_mount("filecore", "/other", VK_MNT_RDONLY, &q, &len),
	    ENOTBLK);
	DVT_REQUIRE_OK(vk_dev_stats(DEV, &ds));
	/* Only the live mount holds the device open, showing that the failed mounts above closed
	   theirs. */
	VUP_CHECK_EQUAL(ds.opens, 1);

	/* the argument query */
	memset(&q, 0xa5, sizeof(q));
	len = sizeof(q);
	DVT_REQUIRE_OK(vk_mount("filecore", MNT, VK_MNT_GETARGS, &q, &len));
	VUP_CHECK_EQUAL(len, 124);
	VUP_CHECK_EQUAL(q.devpath, 0);
	VUP_CHECK_EQUAL(q.uid, 1000);
	VUP_CHECK_EQUAL(q.gid, 100);
	VUP_CHECK_EQUAL(q.flags, 0);

	/* updates: the same device only, never writable */
	memset(&q, 0, sizeof(q));
	len = sizeof(q);
	/* An update with no device path gives EINVAL; the same device succeeds; dropping read-only
	   gives EROFS; another device, fc1, gives EINVAL. */
	DVT_REQUIRE_ERR(vk_mount("filecore", MNT, VK_MNT_UPDATE | VK_MNT_RDONLY,
	    &q, &len), EINVAL);
	put_fspec("/dev/" DEV, &q);
	DVT_REQUIRE_OK(vk_mount("filecore", MNT, VK_MNT_UPDATE | VK_MNT_RDONLY,
	    &q, &len));
	DVT_REQUIRE_ERR(vk_mount("filecore", MNT, VK_MNT_UPDATE, &q, &len),
	    EROFS);
	DVT_REQUIRE_OK(vk_dev_attach("fc1", "disc.img", VK_DEV_RDONLY));
	put_fspec("/dev/fc1", &q);
	DVT_REQUIRE_ERR(vk_mount("filecore", MNT, VK_MNT_UPDATE | VK_MNT_RDONLY,
	    &q, &len), EINVAL);
	DVT_REQUIRE_OK(vk_dev_detach("fc1"));

	/* statistics */
	DVT_REQUIRE_OK(vk_statvfs(MNT, &sv));
	VUP_CHECK_EQUAL(sv.bsize, 1024);
	VUP_CHECK_EQUAL(sv.frsize, 1024);
	VUP_CHECK_EQUAL(sv.iosize, 1024);
	/* The block count must equal the one make_disc computed; free blocks and file slots are
	   reported as 0. */
	VUP_CHECK_EQUAL(sv.blocks, t.blocks);
	VUP_CHECK_EQUAL(sv.bfree, 0);
	VUP_CHECK_EQUAL(sv.bavail, 0);
	VUP_CHECK_EQUAL(sv.files, 0);
	VUP_CHECK_EQUAL(sv.ffree, 0);
	VUP_CHECK_EQUAL(sv.namemax, 10);
	VUP_CHECK_EQUAL(strcmp(sv.fstypename, "filecore"), 0);
	VUP_CHECK_EQUAL(strcmp(sv.mntfromname, "/dev/" DEV), 0);
	/* Bit 1 of the mount flags marks the read-only mount. */
	VUP_CHECK((sv.flag & 1) != 0);	/* read-only */
	dvt_unmount(DEV, MNT);
	free_disc(&t);
	dvt_unload_module();
}

/* ---- file handles ------------------------------------------------------------------ */

VUP_TC(file_handles);
VUP_TC_HEAD(file_handles, tc)
{
	vup_tc_set_md_var(tc, "descr", "File handles of 8 bytes round trip; "
	    "handles of empty slots or of slots past the last are stale; a "
	    "small buffer gives E2BIG with the size needed");
}
VUP_TC_BODY(file_handles, tc)
{
	static const char *paths[] = { "", "ABC.DEF", "Sub", "Sub/deeper/file",
	    "Full/F76", "Shared2" };
	uint8_t fh[64];
	struct vk_stat st, st2;
	struct disc t;
	uint32_t ino;
	uint16_t fidlen;
	size_t len, i;

	dvt_load_module();
	make_disc("disc.img", dvt_geom(9, 9, 3), &t);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
	for (i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
		len = sizeof(fh);
		DVT_REQUIRE_OK(vk_getfh(at(paths[i]), fh, &len));
		/* The first two bytes give the id length in host byte order: 8 for each object, the root
		   included. */
		memcpy(&fidlen, fh, 2);		/* host byte order */
		VUP_CHECK_EQUAL(fidlen, 8);
		/* The returned size is expected to stay at the 64-byte buffer size. */
		VUP_CHECK_EQUAL(len, sizeof(fh));
		DVT_REQUIRE_OK(vk_fhstat(MNT, fh, 8, &st));
		DVT_REQUIRE_OK(vk_stat(at(paths[i]), &st2));
		VUP_CHECK_EQUAL(st.ino, st2.ino);
		VUP_CHECK_EQUAL(st.size, st2.size);
	}
	len = 4;
	DVT_REQUIRE_ERR(vk_getfh(at("ABC.DEF"), fh, &len), E2BIG);
	/* A 4-byte buffer gives E2BIG and reports the 8 bytes needed. */
	VUP_CHECK_EQUAL(len, 8);

	/* entry 20 of the root is empty; 77 names no slot; bad lengths */
	len = sizeof(fh);
	DVT_REQUIRE_OK(vk_getfh(at("ABC.DEF"), fh, &len));
	/* Bytes 4 to 7 hold the file number; the directory's 24 bits are kept and only the slot above
	   them changes. */
	memcpy(&ino, fh + 4, 4);
	ino = (ino & 0xffffff) | (20u << 24);
	memcpy(fh + 4, &ino, 4);
	/* The root has 10 entries, in slots 0 to 9, so slot 20 is empty, and 77 and 200 lie past the
	   last slot: all stale. */
	DVT_REQUIRE_ERR(vk_fhstat(MNT, fh, 8, &st), ESTALE);
	ino = (ino & 0xffffff) | (77u << 24);
	memcpy(fh + 4, &ino, 4);
	DVT_REQUIRE_ERR(vk_fhstat(MNT, fh, 8, &st), ESTALE);
	ino = (ino & 0xffffff) | (200u << 24);
	memcpy(fh + 4, &ino, 4);
	DVT_REQUIRE_ERR(vk_fhstat(MNT, fh, 8, &st), ESTALE);
	/* A handle claiming 12 bytes is refused with EINVAL. */
	fidlen = 12;
	memcpy(fh, &fidlen, 2);
	DVT_REQUIRE_ERR(vk_fhstat(MNT, fh, 12, &st), EINVAL);
	dvt_unmount(DEV, MNT);
	free_disc(&t);
	dvt_unload_module();
}

/* ---- large discs ------------------------------------------------------------------- */

VUP_TC(big_disc);
VUP_TC_HEAD(big_disc, tc)
{
	vup_tc_set_md_var(tc, "descr", "A sparse disc of more than 4 GiB in "
	    "80 zones (map beyond 2^31 bytes, big flag): files above 4 GiB and "
	    "a fragment whose search wraps from the last zone to zones 0 and 1");
	vup_tc_set_md_var(tc, "timeout", "120");
}
VUP_TC_BODY(big_disc, tc)
{
	/* 512-byte sectors, 16 KiB per map bit and 80 zones; the big flag must be set before fcd_new. */
	struct fcd_geom g = dvt_geom(9, 14, 80);
	struct vk_statvfs sv;
	struct fcd *d;
	uint32_t zones[3], frag, a, ipz, last;
	uint64_t bytes[3], size;
	uint8_t *p, *data;
	size_t len;
	int i;

	dvt_load_module();
	g.big = 1;
	d = fcd_new(&g);
	/* Ids per zone: dividing a fragment id by it gives the zone, as checked for the wrapped
	   fragment. */
	ipz = fcd_ids_per_zone(d);
	/* a file in each of the zones above 4 GiB */
	for (i = 70; i < 80; i += 3) {
		char name[8];

		zones[0] = (uint32_t)i;
		bytes[0] = 100000;
		frag = fcd_frag(d, (uint32_t)i, 1, zones, bytes);
		VUP_CHECK(frag != 0);
		snprintf(name, sizeof(name), "Z%d", i);
		p = pattern(100000, (unsigned)i);
		a = fcd_file(d, fcd_root(d), name, frag << 8, p, 100000, 0, 0,
		    FCD_ATTR_R);
		VUP_CHECK(fcd_obj_disc_byte(d, a, 0) > (4ull << 30));
		/* The pattern is rebuilt from the same seed when read back, so it is freed here. */
		free(p);
	}
	/* the search starts in the last zone and wraps to zones 0 and 1 */
	last = g.nzones - 1;
	zones[0] = last;
	zones[1] = 0;
	zones[2] = 1;
	bytes[0] = bytes[1] = bytes[2] = 300000;
	frag = fcd_frag(d, last, 3, zones, bytes);
	/* The fragment's id belongs to the last zone, where the search began, although two of its
	   pieces lie in zones 0 and 1. */
	VUP_CHECK(frag / ipz == last);
	size = fcd_frag_size(d, frag);
	p = pattern((size_t)size, 99);
	fcd_file(d, fcd_root(d), "Wrap", frag << 8, p, (size_t)size, 0, 0,
	    FCD_ATTR_R);
	dvt_write_disc(d, "big.img");
	fcd_free(d);

	DVT_REQUIRE_OK(dvt_mount(DEV, "big.img", MNT, 0));
	DVT_REQUIRE_OK(vk_statvfs(MNT, &sv));
	/* The product exceeds 4 GiB, so the statistics cannot have been cut to 32 bits. */
	VUP_CHECK(sv.blocks * sv.bsize > (4ull << 30));
	DVT_REQUIRE_OK(dvt_read_all(at("Wrap"), &data, &len));
	VUP_CHECK_EQUAL(len, size);
	VUP_CHECK(memcmp(data, p, len) == 0);
	free(data);
	free(p);
	for (i = 70; i < 80; i += 3) {
		char name[16];

		snprintf(name, sizeof(name), "Z%d", i);
		p = pattern(100000, (unsigned)i);
		DVT_REQUIRE_OK(dvt_read_all(at(name), &data, &len));
		VUP_CHECK_EQUAL(len, 100000);
		VUP_CHECK(memcmp(data, p, len) == 0);
		free(data);
		free(p);
	}
	dvt_unmount(DEV, MNT);
	dvt_unload_module();
}

/* ---- the module ---------------------------------------------------------------------- */

VUP_TC(module);
VUP_TC_HEAD(module, tc)
{
	vup_tc_set_md_var(tc, "descr", "The module registers its type and "
	    "sysctl nodes, answers other commands with ENOTTY, refuses to "
	    "unload while mounted, and leaves nothing behind");
}
VUP_TC_BODY(module, tc)
{
	struct disc t;

	/* The kernel is started without the module, so loading it is part of the test. */
	dvt_kernel();
	make_disc("disc.img", dvt_geom(9, 9, 2), &t);
	DVT_REQUIRE_OK(vk_modload(DISCVOL_KMOD));
	VUP_CHECK_EQUAL(vk_sysctl_exists("vfs.filecore"), 1);
	/* A command the module does not handle gives ENOTTY. */
	VUP_CHECK_EQUAL(vk_modcmd("discvol", 2, NULL), ENOTTY);
	DVT_REQUIRE_OK(dvt_mount(DEV, "disc.img", MNT, 0));
	/* Unloading must fail while the disc is mounted, and succeed after the unmount. */
	VUP_CHECK(vk_modunload("discvol") != 0);
	/* Printing a vnode of the mount must name the filecore tag on the console. */
	DVT_REQUIRE_OK(dvg_print(at("ABC.DEF")));
	VUP_CHECK(strstr(vk_console(), "tag VT_FILECORE, filecore vnode") !=
	    NULL);
	dvt_unmount(DEV, MNT);
	DVT_REQUIRE_OK(vk_modunload("discvol"));
	/* After unloading, the sysctl node is gone. */
	VUP_CHECK_EQUAL(vk_sysctl_exists("vfs.filecore"), 0);
	free_disc(&t);
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, tree_geometries);
	VUP_TP_ADD_TC(tp, lookups);
	VUP_TP_ADD_TC(tp, lookup_order);
	VUP_TP_ADD_TC(tp, modes);
	VUP_TP_ADD_TC(tp, changes_refused);
	VUP_TP_ADD_TC(tp, mounts);
	VUP_TP_ADD_TC(tp, file_handles);
	VUP_TP_ADD_TC(tp, big_disc);
	VUP_TP_ADD_TC(tp, module);
	return vup_no_error();
}
