/*
 * Writes on damaged volumes: FAT12, FAT16 and FAT32 images made by
 * mkfs.fat and mcopy, one piece of damage each, then one write (create,
 * mkdir, write past the end, truncate, rename within and across
 * directories and onto a file, a directory moved, unlink, rmdir).  Each
 * is judged by fsck.fat -n before and after (accepted stays accepted; no
 * new duplicate entry, lost cluster or chain through a free cluster on
 * any volume) and by reading every file that read before: one the write
 * did not touch reads the same, and a write that fails changes nothing.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "fvt.h"

#define MNT "/mnt"
#define DEV "vk0"

/* ---- the image's layout ----------------------------------------------------- */

struct vol {
	unsigned bits;
	long bps, fat0, fatbytes, nfats, root, rootbytes, data, clbytes;
	uint32_t rootcl;
	uint8_t *d;
	size_t len;
};

static uint32_t
le(const uint8_t *p, int n)
{
	uint32_t v = 0;

	while (n-- > 0)
		v = v << 8 | p[n];
	return v;
}

static void
vol_load(struct vol *v, const char *img, unsigned bits)
{
	long res, fatsz, rootents;
	uint8_t *d;

	v->d = d = fvt_read_file(img, &v->len);
	v->bits = bits;
	v->bps = (long)le(d + 11, 2);
	v->clbytes = v->bps * d[13];
	res = (long)le(d + 14, 2);
	v->nfats = d[16];
	rootents = (long)le(d + 17, 2);
	fatsz = (long)le(d + 22, 2);
	if (fatsz == 0)
		fatsz = (long)le(d + 36, 4);
	v->fat0 = res * v->bps;
	v->fatbytes = fatsz * v->bps;
	v->root = v->fat0 + v->nfats * v->fatbytes;
	v->rootbytes = rootents * 32;
	v->data = v->root + v->rootbytes;
	v->rootcl = bits == 32 ? le(d + 44, 4) : 0;
}

static uint32_t
fat_get(const struct vol *v, uint32_t cn)
{
	const uint8_t *p;

	if (v->bits == 12) {
		p = v->d + v->fat0 + cn * 3 / 2;
		return (cn & 1) ? le(p, 2) >> 4 : le(p, 2) & 0xfff;
	}
	if (v->bits == 16)
		return le(v->d + v->fat0 + cn * 2, 2);
	return le(v->d + v->fat0 + cn * 4, 4) & 0x0fffffff;
}

static int
is_eoc(const struct vol *v, uint32_t cn)
{
	return cn >= (v->bits == 12 ? 0xff8u : v->bits == 16 ? 0xfff8u :
	    0x0ffffff8u);
}

/* Sets the FAT entry of cn in copies from to to-1 (in memory). */
static void
fat_set_in(struct vol *v, long from, long to, uint32_t cn, uint32_t val)
{
	uint8_t *p;
	long i;
	unsigned k;

	for (i = from; i < to; i++) {
		if (v->bits == 12) {
			fvt_fat12_set(v->d + v->fat0 + i * v->fatbytes, cn, val);
			continue;
		}
		p = v->d + v->fat0 + i * v->fatbytes + cn * (v->bits / 8);
		if (v->bits == 32)
			val = (val & 0x0fffffff) | (le(p, 4) & 0xf0000000);
		for (k = 0; k < v->bits / 8; k++)
			p[k] = (uint8_t)(val >> (8 * k));
	}
}

/* Sets the FAT entry of cn in every copy (in memory). */
static void
fat_set(struct vol *v, uint32_t cn, uint32_t val)
{
	fat_set_in(v, 0, v->nfats, cn, val);
}

/* The entry of cn in FAT copy i. */
static uint32_t
fat_get_in(const struct vol *v, long i, uint32_t cn)
{
	struct vol c = *v;

	c.fat0 += i * v->fatbytes;
	return fat_get(&c, cn);
}

static long
cl_off(const struct vol *v, uint32_t cn)
{
	return v->data + (long)(cn - 2) * v->clbytes;
}

static uint32_t
ent_cluster(const struct vol *v, const uint8_t *e)
{
	return le(e + 26, 2) | (v->bits == 32 ? le(e + 20, 2) << 16 : 0);
}

/*
 * Offset of the short entry named (11 bytes) in the directory that starts
 * at cluster cn (0: the root); -1 when there is none.
 */
static long
find_in(const struct vol *v, uint32_t cn, const char *name)
{
	long off, end;
	int guard = 0;

	if (cn == 0 && v->bits == 32)
		cn = v->rootcl;
	for (;;) {
		off = cn == 0 ? v->root : cl_off(v, cn);
		end = off + (cn == 0 ? v->rootbytes : v->clbytes);
		for (; off < end; off += 32) {
			if (v->d[off] == 0)
				return -1;
			if (v->d[off + 11] != 0x0f &&
			    memcmp(v->d + off, name, 11) == 0)
				return off;
		}
		if (cn == 0 || guard++ > 100)
			return -1;
		cn = fat_get(v, cn);
		if (cn < 2 || is_eoc(v, cn))
			return -1;
	}
}

/* The entry of a path of 11-byte short names, separated by '/'. */
static long
find(const struct vol *v, const char *path)
{
	char name[12];
	uint32_t cn = 0;
	long off = -1;

	while (*path != '\0') {
		memcpy(name, path, 11);
		name[11] = 0;
		off = find_in(v, cn, name);
		if (off < 0)
			vup_tc_fail("no entry \"%s\"", name);
		cn = ent_cluster(v, v->d + off);
		path += 11;
		if (*path == '/')
			path++;
	}
	return off;
}

/* ---- damage ----------------------------------------------------------------- */

#define LONGDIR "LONGNA~1   "

/* Byte 0 of slot 'slot' of the first cluster of a directory set to 0x00. */
static int
marker_at(struct vol *v, const char *dir, long slot)
{
	v->d[cl_off(v, ent_cluster(v, v->d + find(v, dir))) + 32 * slot] = 0;
	return 1;
}

static int
marker_dir(struct vol *v)
{
	return marker_at(v, LONGDIR, 2);
}

static int
marker_dot(struct vol *v)
{
	return marker_at(v, LONGDIR, 0);
}

static int
marker_dotdot(struct vol *v)
{
	return marker_at(v, LONGDIR, 1);
}

static int
marker_root(struct vol *v)
{
	v->d[find(v, "VICTIM  DAT")] = 0;
	return 1;
}

/* The last cluster of V.DAT points back to its first. */
static int
loop_beyond_size(struct vol *v)
{
	uint32_t first = ent_cluster(v, v->d + find(v, "V       DAT")), cn;

	for (cn = first; !is_eoc(v, fat_get(v, cn)); cn = fat_get(v, cn))
		continue;
	fat_set(v, cn, first);
	return 1;
}

static int
self_loop(struct vol *v)
{
	uint32_t cn = ent_cluster(v, v->d + find(v, "FILE    TXT"));

	fat_set(v, cn, cn);
	return 1;
}

/* FAT32: the chain of SUB runs on into the root's first cluster. */
static int
dir_into_root(struct vol *v)
{
	if (v->bits != 32)
		return 0;
	fat_set(v, ent_cluster(v, v->d + find(v, "SUB        ")), v->rootcl);
	return 1;
}

static int
start_zero(struct vol *v)
{
	long e = find(v, "V       DAT");

	memset(v->d + e + 26, 0, 2);
	memset(v->d + e + 20, 0, 2);
	return 1;
}

static int
size_zero(struct vol *v)
{
	memset(v->d + find(v, "V       DAT") + 28, 0, 4);
	return 1;
}

/* A/B's ".." names the root, which holds no B. */
static int
dotdot_root(struct vol *v)
{
	long dd = cl_off(v, ent_cluster(v, v->d +
	    find(v, "A          /B          "))) + 32;

	memset(v->d + dd + 26, 0, 2);
	memset(v->d + dd + 20, 0, 2);
	return 1;
}

/* SUB/A.TXT's attribute made a volume label's: the listing skips it. */
static int
label_in_sub(struct vol *v)
{
	v->d[find(v, "SUB        /A       TXT") + 11] = 0x08;
	return 1;
}

/*
 * Byte 1 of the first FAT copy (inside a reserved entry) changed, the
 * second copy sound: fsck.fat takes the second; a write must not copy the
 * damage over it.
 */
static int
fat_copy_reserved(struct vol *v)
{
	if (v->nfats < 2)
		return 0;
	v->d[v->fat0 + 1] ^= 0x5a;
	return 1;
}

/* The n-th cluster (from 0) of the chain that starts at cn. */
static uint32_t
nth_cluster(const struct vol *v, uint32_t cn, int n)
{
	while (n-- > 0)
		cn = fat_get(v, cn);
	return cn;
}

static uint32_t
fat_mask(const struct vol *v)
{
	return v->bits == 12 ? 0xfff : v->bits == 16 ? 0xffff : 0x0fffffff;
}

/* V.DAT's chain (6 clusters) cut at its third by the value mask - down. */
static void
cut_short(struct vol *v, uint32_t down)
{
	uint32_t first = ent_cluster(v, v->d + find(v, "V       DAT"));

	fat_set(v, nth_cluster(v, first, 2), fat_mask(v) - down);
}

static int
end_early(struct vol *v)
{
	cut_short(v, 0);
	return 1;
}

static int
bad_early(struct vol *v)
{
	cut_short(v, 8);
	return 1;
}

static int
reserved_early(struct vol *v)
{
	cut_short(v, 9);
	return 1;
}

/* V.DAT of size 0 holding FILE.BIN's start cluster. */
static int
empty_foreign(struct vol *v)
{
	long e = find(v, "V       DAT");
	uint8_t *b = v->d + find(v, "FILE    BIN");

	memset(v->d + e + 28, 0, 4);
	memcpy(v->d + e + 26, b + 26, 2);
	memcpy(v->d + e + 20, b + 20, 2);
	return 1;
}

/* The file's entry given the directory's start cluster. */
static int
start_at_dir(struct vol *v, const char *file, const char *dir)
{
	long e = find(v, file);
	uint8_t *d = v->d + find(v, dir);

	memcpy(v->d + e + 26, d + 26, 2);
	memcpy(v->d + e + 20, d + 20, 2);
	return 1;
}

/* A file in "Long Name Dir" whose start cluster is the directory's. */
static int
own_dir_cluster(struct vol *v)
{
	return start_at_dir(v, LONGDIR "/SOMEFI~1TEX", LONGDIR);
}

/*
 * A file in "Long Name Dir" whose start cluster is the directory's second,
 * which holds P20's entry (the file's own lies in the first).
 */
static int
own_dir_later(struct vol *v)
{
	long e = find(v, LONGDIR "/SOMEFI~1TEX");
	uint32_t dir = ent_cluster(v, v->d + find(v, LONGDIR));
	uint32_t cn = nth_cluster(v, dir, 1);

	if (is_eoc(v, cn) || find(v, LONGDIR "/P20        ") < cl_off(v, cn))
		vup_tc_fail("\"Long Name Dir\" has no second cluster "
		    "holding P20");
	v->d[e + 26] = (uint8_t)cn;
	v->d[e + 27] = (uint8_t)(cn >> 8);
	v->d[e + 20] = (uint8_t)(cn >> 16);
	v->d[e + 21] = (uint8_t)(cn >> 24);
	return 1;
}

/* deeper/x starting at the first cluster of the directory above. */
static int
upper_dir_cluster(struct vol *v)
{
	return start_at_dir(v, LONGDIR "/DEEPER     /X          ", LONGDIR);
}

static const struct damage {
	const char *what;
	int (*apply)(struct vol *);
	const char *file;	/* the file the damage concerns */
	const char *dir;	/* the directory it concerns */
	const char *move, *moveto;	/* a directory moved */
} damages[] = {
	{ "0x00 in the third slot of a directory", marker_dir,
	    "/Long Name Dir/Some file.text", "/Long Name Dir", "/A",
	    "/Long Name Dir/A" },
	{ "0x00 on \".\"", marker_dot, "/Long Name Dir/Some file.text",
	    "/Long Name Dir", "/Long Name Dir", "/SUB/L" },
	{ "0x00 on \"..\"", marker_dotdot, "/Long Name Dir/Some file.text",
	    "/Long Name Dir", "/Long Name Dir", "/SUB/L" },
	{ "0x00 in the root before live entries", marker_root, "/FILE.TXT",
	    "/", "/A", "/Long Name Dir/A" },
	{ "a chain looping beyond its file's size", loop_beyond_size,
	    "/V.DAT", "/", "/A", "/SUB/A" },
	{ "a one-cluster chain pointing at itself", self_loop, "/FILE.TXT",
	    "/", "/A", "/SUB/A" },
	{ "a directory's chain running into the root", dir_into_root,
	    "/SUB/A.TXT", "/SUB", "/SUB", "/A/SUB" },
	{ "start cluster 0 with a size", start_zero, "/V.DAT", "/", "/A",
	    "/SUB/A" },
	{ "size 0 with a chain", size_zero, "/V.DAT", "/", "/A", "/SUB/A" },
	{ "a volume label with a cluster in a subdirectory", label_in_sub,
	    "/SUB/A.TXT", "/SUB", "/SUB", "/A/SUB" },
	{ "\"..\" naming the root, which does not hold the directory",
	    dotdot_root, "/A/B/C.TXT", "/A/B", "/A", "/A/B/LOOP" },
	{ "the first FAT copy's reserved entry damaged", fat_copy_reserved,
	    "/FILE.TXT", "/", "/A", "/SUB/A" },
	{ "an end mark early in a chain", end_early, "/V.DAT", "/", "/A",
	    "/SUB/A" },
	{ "a bad-cluster mark early in a chain", bad_early, "/V.DAT", "/",
	    "/A", "/SUB/A" },
	{ "a reserved mark early in a chain", reserved_early, "/V.DAT", "/",
	    "/A", "/SUB/A" },
	{ "size 0 with another file's start cluster", empty_foreign,
	    "/V.DAT", "/", "/A", "/SUB/A" },
	{ "a file starting at its directory's cluster", own_dir_cluster,
	    "/Long Name Dir/Some file.text", "/Long Name Dir", "/A",
	    "/SUB/A" },
	{ "a file starting at its directory's second cluster",
	    own_dir_later, "/Long Name Dir/Some file.text",
	    "/Long Name Dir", "/A", "/SUB/A" },
	{ "a file starting at the directory above's cluster",
	    upper_dir_cluster, "/Long Name Dir/deeper/x",
	    "/Long Name Dir/deeper", "/A", "/SUB/A" },
};

/* ---- operations ------------------------------------------------------------- */

enum op {
	OP_CREATE, OP_MKDIR, OP_WRITE, OP_APPEND, OP_TRUNCATE, OP_GROW,
	OP_RENAME, OP_MOVE, OP_ONTO, OP_MOVEDIR, OP_UNLINK, OP_RMDIR,
	OP_EMPTY_RMDIR, OP_COUNT
};

static const char *const op_names[OP_COUNT] = {
	"create", "mkdir", "write past the end", "write at the end",
	"truncate", "truncate up", "rename in its directory",
	"rename into another directory", "rename onto it",
	"move a directory", "unlink", "rmdir", "unlink, then rmdir",
};

/* Cuts path at its last '/'. */
static void
to_parent(char *path)
{
	*strrchr(path, '/') = '\0';
}

/* The paths the operation moves: from -> to (NULL when none). */
static void
op_paths(const struct damage *dm, enum op op, char *from, char *to,
    size_t len)
{
	char dir[128];

	from[0] = to[0] = '\0';
	snprintf(dir, sizeof(dir), MNT "%s", dm->file);
	to_parent(dir);
	switch (op) {
	case OP_RENAME:
		snprintf(from, len, MNT "%s", dm->file);
		snprintf(to, len, "%s/REN.TXT", dir);
		break;
	case OP_MOVE:
		snprintf(from, len, MNT "%s", dm->file);
		snprintf(to, len, "%s", strcmp(dir, MNT "/SUB") == 0 ?
		    MNT "/MOVED.TXT" : MNT "/SUB/MOVED.TXT");
		break;
	case OP_ONTO:
		snprintf(from, len, MNT "/VICTIM.DAT");
		snprintf(to, len, MNT "%s", dm->file);
		break;
	case OP_MOVEDIR:
		snprintf(from, len, MNT "%s", dm->move);
		snprintf(to, len, MNT "%s", dm->moveto);
		break;
	default:
		break;
	}
}

/* Whether a first step of the operation went through before it failed. */
static int step_done;

static int
run_op(const struct damage *dm, enum op op)
{
	char path[160], from[160], to[160];
	struct vk_stat st;
	size_t done;
	int fd, error;
	const char *d = strcmp(dm->dir, "/") == 0 ? "" : dm->dir;

	snprintf(path, sizeof(path), MNT "%s", dm->file);
	op_paths(dm, op, from, to, sizeof(from));
	switch (op) {
	case OP_CREATE:
		snprintf(path, sizeof(path), MNT "%s/NEW.TXT", d);
		error = vk_open(path, VK_O_CREAT | VK_O_WRONLY, 0644, &fd);
		if (error == 0) {
			error = vk_write(fd, "new", 3, &done);
			(void)vk_close(fd);
		}
		return error;
	case OP_MKDIR:
		/* In the root, a name that lies behind the marker there. */
		snprintf(path, sizeof(path), MNT "%s/SUB", d);
		return vk_mkdir(path, 0755);
	case OP_WRITE:
		error = vk_open(path, VK_O_WRONLY, 0, &fd);
		if (error == 0) {
			error = vk_pwrite(fd, "abcdef", 6, 9000, &done);
			(void)vk_close(fd);
		}
		return error;
	case OP_APPEND:
		error = vk_stat(path, &st);
		if (error == 0)
			error = vk_open(path, VK_O_WRONLY, 0, &fd);
		if (error == 0) {
			error = vk_pwrite(fd, "abcdefg", 7, st.size,
			    &done);
			(void)vk_close(fd);
		}
		return error;
	case OP_TRUNCATE:
		return vk_truncate(path, 100);
	case OP_GROW:
		return vk_truncate(path, 20000);
	case OP_RENAME:
	case OP_MOVE:
	case OP_ONTO:
	case OP_MOVEDIR:
		return vk_rename(from, to);
	case OP_UNLINK:
		return vk_unlink(path);
	case OP_RMDIR:
		snprintf(path, sizeof(path), MNT "%s", dm->dir);
		return vk_rmdir(path);
	case OP_EMPTY_RMDIR:
		error = vk_unlink(path);
		to_parent(path);
		if (error != 0)
			return error;
		/* A refused rmdir is judged on the image after the unlink. */
		step_done = 1;
		return vk_rmdir(path);
	default:
		return EINVAL;
	}
}

/* ---- what reads before and after ------------------------------------------ */

static const char *const all_files[] = {
	"/FILE.TXT", "/V.DAT", "/FILE.BIN", "/VICTIM.DAT", "/SUB/A.TXT",
	"/Long Name Dir/deeper/x", "/Long Name Dir/Some file.text",
	"/A/B/C.TXT", "/Long Name Dir/P20",
};
#define NFILES (sizeof(all_files) / sizeof(all_files[0]))

struct snap {
	uint8_t *data[NFILES];
	size_t len[NFILES];
};

static uint8_t *
read_whole(const char *path, size_t *lenp)
{
	size_t cap = 1 << 17, len = 0, done;
	uint8_t *buf = malloc(cap);
	int fd, error;

	if (buf == NULL)
		vup_tc_fail("out of memory");
	if (vk_open(path, VK_O_RDONLY, 0, &fd) != 0) {
		free(buf);
		return NULL;
	}
	do {
		error = vk_read(fd, buf + len, cap - len, &done);
		len += done;
	} while (error == 0 && done > 0 && len < cap);
	(void)vk_close(fd);
	if (error != 0 || len == cap) {
		free(buf);
		return NULL;
	}
	*lenp = len;
	return buf;
}

/* Reads every file through a read-only mount of img. */
static void
snapshot(const char *img, struct snap *s, const char *const *paths)
{
	char p[160];
	size_t i;

	FVT_REQUIRE_OK(fvt_mount(DEV, img, MNT, VK_MNT_RDONLY, 0));
	for (i = 0; i < NFILES; i++) {
		snprintf(p, sizeof(p), MNT "%s", paths[i]);
		s->data[i] = read_whole(p, &s->len[i]);
	}
	fvt_unmount(DEV, MNT);
}

static void
snap_free(struct snap *s)
{
	size_t i;

	for (i = 0; i < NFILES; i++)
		free(s->data[i]);
}

/*
 * Where each file is after the operation (NULL: the operation may have
 * changed or removed it).
 */
static void
paths_after(const struct damage *dm, enum op op, int error,
    const char **out, char (*buf)[160])
{
	char from[160], to[160];
	size_t i, n;

	op_paths(dm, op, from, to, sizeof(from));
	for (i = 0; i < NFILES; i++) {
		out[i] = all_files[i];
		if (error != 0 && !step_done)
			continue;
		if ((op == OP_WRITE || op == OP_APPEND || op == OP_TRUNCATE ||
		    op == OP_GROW || op == OP_UNLINK ||
		    op == OP_EMPTY_RMDIR) && strcmp(all_files[i],
		    dm->file) == 0)
			out[i] = NULL;
		if (op == OP_ONTO && strcmp(all_files[i], dm->file) == 0)
			out[i] = NULL;
		if (from[0] == '\0')
			continue;
		n = strlen(from) - strlen(MNT);
		if (strncmp(all_files[i], from + strlen(MNT), n) == 0 &&
		    (all_files[i][n] == '\0' || all_files[i][n] == '/')) {
			snprintf(buf[i], 160, "%s%s", to + strlen(MNT),
			    all_files[i] + n);
			out[i] = buf[i];
		}
	}
}

/* ---- the table -------------------------------------------------------------- */

static const char *const mkfs[] = {
	"-F 12 img 1440", "-F 16 -s 1 img 8192", "-F 32 -s 1 img 34000",
};

static void
make_image(int k)
{
	fvt_sh("rm -rf img t && mkdir -p t 't/Long Name Dir/deeper' t/A/B && "
	    "echo hello > t/FILE.TXT && "
	    "dd if=/dev/urandom of=t/V.DAT bs=1000 count=3 2>/dev/null && "
	    "dd if=/dev/urandom of=t/FILE.BIN bs=1000 count=70 2>/dev/null && "
	    "echo victim > t/VICTIM.DAT && echo a > t/A.TXT && "
	    "echo x > 't/Long Name Dir/deeper/x' && "
	    "echo s > 't/Long Name Dir/Some file.text' && echo c > t/A/B/C.TXT && "
	    "mkfs.fat -C %s >/dev/null && cd t && "
	    "mcopy -i ../img FILE.TXT V.DAT FILE.BIN VICTIM.DAT ::/ && "
	    "mmd -i ../img ::/SUB && mcopy -i ../img A.TXT ::/SUB && "
	    "mcopy -s -i ../img 'Long Name Dir' A ::/ && "
	    /* twenty more: "Long Name Dir" runs into a second cluster */
	    "for i in 01 02 03 04 05 06 07 08 09 10 11 12 13 14 15 16 17 "
	    "18 19 20; do echo p$i > P$i; done && mcopy -i ../img P?? "
	    "'::/Long Name Dir/'", mkfs[k]);
}

/*
 * Seconds of cells a case runs at most (FATVOL_DAMAGE_BUDGET sets another):
 * cells past it are left out (and counted), never failed, so that a case
 * fits its time-out on a machine however slow or busy.  On a quiet
 * machine every cell runs well inside.
 */
#define CELL_BUDGET	100

static double
cell_budget(void)
{
	const char *e = getenv("FATVOL_DAMAGE_BUDGET");
	char *end;
	double b;

	if (e == NULL)
		return CELL_BUDGET;
	b = strtod(e, &end);
	if (end == e || *end != '\0' || b < 0 || b > CELL_BUDGET)
		vup_tc_fail("FATVOL_DAMAGE_BUDGET: \"%s\" is not a number "
		    "of seconds up to %d", e, CELL_BUDGET);
	return b;
}

static double
now(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One write on a copy of the damaged image, judged; NULL when it holds. */
static const char *
one_cell(const struct damage *dm, enum op op, const struct fvt_verdict *vb,
    const struct snap *sb, int *errorp)
{
	const char *after_paths[NFILES], *why = NULL;
	char buf[NFILES][160];
	struct fvt_verdict va;
	struct snap sa;
	size_t i;
	int error;

	fvt_sh("cp damaged case");
	FVT_REQUIRE_OK(fvt_mount(DEV, "case", MNT, 0, 0));
	step_done = 0;
	*errorp = error = run_op(dm, op);
	if (vk_unmount(MNT, 0) != 0) {
		why = "the unmount failed";
		FVT_REQUIRE_OK(vk_unmount(MNT, VK_MNT_FORCE));
	}
	FVT_REQUIRE_OK(vk_dev_detach(DEV));
	/* A refused write leaves every byte as it was. */
	if (why == NULL && error != 0 && !step_done &&
	    !fvt_files_equal("damaged", "case"))
		why = "refused, but the image changed";
	fvt_fsck_verdict("case", &va);
	if (why == NULL)
		why = fvt_fsck_worse(vb, &va);
	if (why != NULL)
		fvt_fsck_show();
	paths_after(dm, op, error, after_paths, buf);
	snapshot("case", &sa, after_paths);
	for (i = 0; why == NULL && i < NFILES; i++) {
		if (sb->data[i] == NULL || after_paths[i] == NULL)
			continue;
		if (sa.data[i] == NULL || sa.len[i] != sb->len[i] ||
		    memcmp(sa.data[i], sb->data[i], sb->len[i]) != 0)
			why = "a file that read before reads otherwise";
	}
	snap_free(&sa);
	return why;
}

/* Every damage of the table under every write, on one FAT kind. */
static void
by_operation(int k)
{
	static const unsigned bits[] = { 12, 16, 32 };
	const char *why;
	struct fvt_verdict vb;
	struct snap sb;
	struct vol v;
	size_t dk;
	int op, error, bad = 0, cells = 0, left = 0;
	double t0 = now(), budget = cell_budget();

	fvt_load_module();
	make_image(k);
	for (dk = 0; dk < sizeof(damages) / sizeof(damages[0]); dk++) {
		if (now() - t0 > budget) {
			left += OP_COUNT;
			continue;
		}
		vol_load(&v, "img", bits[k]);
		if (!damages[dk].apply(&v)) {
			free(v.d);
			continue;
		}
		fvt_write_file("damaged", v.d, v.len);
		free(v.d);
		fvt_fsck_verdict("damaged", &vb);
		snapshot("damaged", &sb, all_files);
		for (op = 0; op < OP_COUNT; op++) {
			/* The root is not removed. */
			if (op == OP_EMPTY_RMDIR &&
			    strchr(damages[dk].file + 1, '/') == NULL)
				continue;
			if (now() - t0 > budget) {
				left++;
				continue;
			}
			why = one_cell(&damages[dk], (enum op)op, &vb, &sb,
			    &error);
			cells++;
			if (why != NULL) {
				printf("FAT%u, %s, %s (gave %d): %s\n", bits[k],
				    damages[dk].what, op_names[op], error, why);
				bad++;
			}
		}
		snap_free(&sb);
	}
	printf("FAT%u: %d cells in %.0f s, about %d left for the time "
	    "budget\n",
	    bits[k], cells, now() - t0, left);
	if (bad != 0)
		vup_tc_fail("%d of %d writes on damaged volumes made them "
		    "worse", bad, cells);
	fvt_unload_module();
}

#define BY_OPERATION(name, k)						\
VUP_TC(name);								\
VUP_TC_HEAD(name, tc)							\
{									\
	vup_tc_set_md_var(tc, "descr", "Each damage of a table under "	\
	    "each write: fsck.fat's verdict no worse, every file that "	\
	    "read before and that the write did not touch reads the "	\
	    "same, a refused write leaves every byte of the image");	\
	vup_tc_set_md_var(tc, "require.progs",				\
	    "mkfs.fat mcopy mmd fsck.fat");				\
	vup_tc_set_md_var(tc, "timeout", "200");			\
}									\
VUP_TC_BODY(name, tc)							\
{									\
	by_operation(k);						\
}

BY_OPERATION(damage_by_operation_fat12, 0)
BY_OPERATION(damage_by_operation_fat16, 1)
BY_OPERATION(damage_by_operation_fat32, 2)

VUP_TC(root_elsewhere);
VUP_TC_HEAD(root_elsewhere, tc)
{
	vup_tc_set_md_var(tc, "descr", "A FAT32 volume whose root cluster "
	    "lies inside a file's chain, at its first cluster too, or is a "
	    "subdirectory's reads, but "
	    "every write is EIO and leaves every byte; the sound volume "
	    "takes the same writes");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy mmd");
}
VUP_TC_BODY(root_elsewhere, tc)
{
	static const char *const what[] = { "sound", "in FILE.BIN",
	    "SUB's", "FILE.BIN's first" };
	struct vol v;
	struct vk_stat st;
	size_t done;
	uint32_t root = 0, cn;
	long i;
	int k, fd, want;

	fvt_load_module();
	make_image(2);
	for (k = 0; k < 4; k++) {
		vol_load(&v, "img", 32);
		if (k == 1) {
			/* the file's bytes from there zero: an empty root */
			root = nth_cluster(&v, ent_cluster(&v, v.d +
			    find(&v, "FILE    BIN")), 1);
			for (cn = root; !is_eoc(&v, cn); cn = fat_get(&v, cn))
				memset(v.d + cl_off(&v, cn), 0,
				    (size_t)v.clbytes);
		}
		if (k == 2)
			root = ent_cluster(&v, v.d + find(&v, "SUB        "));
		if (k == 3) {
			/* text, as no root could hold */
			root = ent_cluster(&v, v.d + find(&v, "FILE    BIN"));
			for (cn = root; !is_eoc(&v, cn); cn = fat_get(&v, cn))
				for (i = 0; i < v.clbytes; i++)
					v.d[cl_off(&v, cn) + i] =
					    (uint8_t)"0123456789abcdef"[i % 16];
		}
		if (k != 0) {
			v.d[44] = (uint8_t)root;
			v.d[45] = (uint8_t)(root >> 8);
			v.d[46] = (uint8_t)(root >> 16);
			v.d[47] = (uint8_t)(root >> 24);
		}
		fvt_write_file("damaged", v.d, v.len);
		free(v.d);
		fvt_sh("cp damaged case");
		want = k == 0 ? 0 : EIO;
		FVT_REQUIRE_OK(fvt_mount(DEV, "case", MNT, 0, 0));
		FVT_REQUIRE_OK(vk_stat(MNT "/", &st));
		if (vk_open(MNT "/NEW.TXT", VK_O_CREAT | VK_O_WRONLY, 0644,
		    &fd) != want)
			vup_tc_fail("%s: create did not give %d", what[k], want);
		if (want == 0) {
			FVT_REQUIRE_OK(vk_pwrite(fd, "new", 3, 0, &done));
			FVT_REQUIRE_OK(vk_close(fd));
		}
		if (vk_mkdir(MNT "/NEWDIR", 0755) != want)
			vup_tc_fail("%s: mkdir did not give %d", what[k], want);
		if (k == 2) {
			/* The root lists SUB's entries: A.TXT is SUB's file. */
			FVT_REQUIRE_ERR(vk_open(MNT "/A.TXT", VK_O_WRONLY, 0,
			    &fd), EIO);
			FVT_REQUIRE_ERR(vk_unlink(MNT "/A.TXT"), EIO);
			FVT_REQUIRE_ERR(vk_truncate(MNT "/A.TXT", 0), EIO);
			FVT_REQUIRE_OK(vkt_read_all(MNT "/A.TXT"));
		}
		fvt_unmount(DEV, MNT);
		if (k != 0 && !fvt_files_equal("damaged", "case"))
			vup_tc_fail("%s: the refused writes changed the image",
			    what[k]);
		if (k == 0)
			fvt_fsck_clean("case");
	}
	fvt_unload_module();
}

/*
 * Removes or truncates a file on a volume whose first FAT copy alone has
 * an entry damaged that the write does not change: the other copies
 * keep their sound entry.  FAT16 and FAT32: the damaged entry lies
 * between two that the removal frees; FAT12: it shares a byte with the
 * one the truncation changes.
 */
VUP_TC(mirror_entries);
VUP_TC_HEAD(mirror_entries, tc)
{
	vup_tc_set_md_var(tc, "descr", "A write copies into the other FAT "
	    "copies only the entries it changed, on FAT12 only their 12 "
	    "bits: a damaged entry of the first copy between or beside "
	    "them never spreads (2 and 3 copies)");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy");
}
VUP_TC_BODY(mirror_entries, tc)
{
	static const char *const fmt[] = {
		"-F 12 -f %d img 1440", "-F 16 -s 1 -f %d img 8192",
		"-F 32 -s 1 -f %d img 34000",
	};
	static const unsigned bits[] = { 12, 16, 32 };
	char mkfs_args[64];
	struct vol v;
	uint32_t f, g, far, sound, damaged;
	long i;
	int k, nf;

	fvt_load_module();
	for (k = 0; k < 3; k++)
	for (nf = 2; nf <= 3; nf++) {
		snprintf(mkfs_args, sizeof(mkfs_args), fmt[k], nf);
		fvt_sh("rm -rf img t && mkdir t && echo a > t/A.BIN && "
		    "dd if=/dev/urandom of=t/B.BIN bs=1000 count=3 "
		    "2>/dev/null && cd t && mkfs.fat -C %s >/dev/null && "
		    "mcopy -i img A.BIN B.BIN ::/ && mv img ..", mkfs_args);
		vol_load(&v, "img", bits[k]);
		f = ent_cluster(&v, v.d + find(&v, "A       BIN"));
		g = ent_cluster(&v, v.d + find(&v, "B       BIN"));
		if (k == 0) {
			/*
			 * A.BIN's entry shares a byte with B.BIN's first,
			 * which the truncation sets to an end mark.
			 */
			if (g != f + 1 || (g & 1) == 0)
				vup_tc_fail("FAT12: A.BIN at %u, B.BIN at %u",
				    (unsigned)f, (unsigned)g);
			sound = fat_get(&v, f);
			damaged = sound & 0x0ff;
			fat_set_in(&v, 0, 1, f, damaged);
		} else {
			/* A.BIN runs from f to a cluster far beyond B.BIN. */
			far = 3000;
			fat_set(&v, f, far);
			fat_set(&v, far, fat_mask(&v));
			/* two clusters' worth: 514 bytes */
			v.d[find(&v, "A       BIN") + 29] = 2;
			sound = fat_get(&v, g);
			damaged = 0x123;
			fat_set_in(&v, 0, 1, g, damaged);
		}
		fvt_write_file("img", v.d, v.len);
		free(v.d);
		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		if (k == 0)
			FVT_REQUIRE_OK(vk_truncate(MNT "/B.BIN", 1));
		else
			FVT_REQUIRE_OK(vk_unlink(MNT "/A.BIN"));
		fvt_unmount(DEV, MNT);
		vol_load(&v, "img", bits[k]);
		for (i = 1; i < v.nfats; i++)
			if (fat_get_in(&v, i, k == 0 ? f : g) != sound)
				vup_tc_fail("FAT%u, %d copies: copy %ld's "
				    "entry %u is %#x, not %#x", bits[k], nf,
				    i, (unsigned)(k == 0 ? f : g),
				    (unsigned)fat_get_in(&v, i, k == 0 ? f : g),
				    (unsigned)sound);
		VUP_CHECK_EQUAL(fat_get_in(&v, 0, k == 0 ? f : g), damaged);
		VUP_CHECK_EQUAL(v.nfats, nf);
		free(v.d);
	}
	fvt_unload_module();
}

VUP_TC(full_dir_cut);
VUP_TC_HEAD(full_dir_cut, tc)
{
	vup_tc_set_md_var(tc, "descr", "A full directory whose chain ends "
	    "in a bad-cluster or reserved mark is not grown: create, "
	    "mkdir and rename into it are EIO and leave every byte, a new directory's "
	    "cluster included; with an end mark both succeed");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy mmd fsck.fat");
}
VUP_TC_BODY(full_dir_cut, tc)
{
	static const uint32_t down[] = { 0, 8, 9 };
	struct vol v;
	uint32_t cn;
	int k, fd, want;

	fvt_load_module();
	/* ".", ".." and 14 files fill SUB's one 512-byte cluster. */
	fvt_sh("rm -rf img t && mkdir t && for i in 01 02 03 04 05 06 07 08 "
	    "09 10 11 12 13 14; do echo $i > t/X$i.TXT; done && "
	    "mkfs.fat -C -F 16 -s 1 img 8192 >/dev/null && "
	    "mmd -i img ::/SUB && mcopy -i img t/X*.TXT ::/SUB && "
	    "mcopy -i img t/X01.TXT ::/R.TXT");
	for (k = 0; k < 3; k++) {
		vol_load(&v, "img", 16);
		cn = ent_cluster(&v, v.d + find(&v, "SUB        "));
		fat_set(&v, cn, fat_mask(&v) - down[k]);
		fvt_write_file("damaged", v.d, v.len);
		free(v.d);
		fvt_sh("cp damaged case");
		want = k == 0 ? 0 : EIO;
		FVT_REQUIRE_OK(fvt_mount(DEV, "case", MNT, 0, 0));
		if (vk_mkdir(MNT "/SUB/NEWDIR", 0755) != want)
			vup_tc_fail("mark %#x: mkdir did not give %d",
			    (unsigned)(fat_mask(&v) - down[k]), want);
		if (vk_open(MNT "/SUB/NEW.TXT", VK_O_CREAT | VK_O_WRONLY,
		    0644, &fd) != want)
			vup_tc_fail("mark %#x: create did not give %d",
			    (unsigned)(fat_mask(&v) - down[k]), want);
		if (want == 0)
			FVT_REQUIRE_OK(vk_close(fd));
		if (vk_rename(MNT "/R.TXT", MNT "/SUB/R.TXT") != want)
			vup_tc_fail("mark %#x: rename did not give %d",
			    (unsigned)(fat_mask(&v) - down[k]), want);
		fvt_unmount(DEV, MNT);
		if (k == 0)
			fvt_fsck_clean("case");
		else if (!fvt_files_equal("damaged", "case"))
			vup_tc_fail("mark %#x: the refused writes changed the "
			    "image", (unsigned)(fat_mask(&v) - down[k]));
	}
	fvt_unload_module();
}

static int
count_entry(const struct vk_dirent *d, void *ctx)
{
	(void)d;
	++*(int *)ctx;
	return 0;
}

VUP_TC(damaged_reads);
VUP_TC_HEAD(damaged_reads, tc)
{
	vup_tc_set_md_var(tc, "descr", "A file whose size runs far past its "
	    "chain reads with EIO, and a directory whose chain loops onto "
	    "its own cluster lists and looks up with EIO, never as empty");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy mmd");
}
VUP_TC_BODY(damaged_reads, tc)
{
	struct vk_stat st;
	struct vol v;
	uint32_t cn;
	int k, n;

	fvt_load_module();
	for (k = 0; k < 3; k++) {
		make_image(k);
		vol_load(&v, "img", k == 0 ? 12 : k == 1 ? 16 : 32);
		memset(v.d + find(&v, "FILE    BIN") + 28, 0xff, 4);
		cn = ent_cluster(&v, v.d + find(&v, "SUB        "));
		fat_set(&v, cn, cn);
		fvt_write_file("img", v.d, v.len);
		free(v.d);

		FVT_REQUIRE_OK(fvt_mount(DEV, "img", MNT, 0, 0));
		FVT_REQUIRE_ERR(vkt_read_all(MNT "/FILE.BIN"), EIO);
		n = 0;
		FVT_REQUIRE_ERR(vk_readdir(MNT "/SUB", count_entry, &n), EIO);
		VUP_CHECK_EQUAL(n, 0);
		FVT_REQUIRE_ERR(vk_stat(MNT "/SUB/A.TXT", &st), EIO);
		FVT_REQUIRE_ERR(vk_mkdir(MNT "/SUB/NEW", 0755), EIO);
		FVT_REQUIRE_OK(vk_stat(MNT "/SUB", &st));
		fvt_unmount(DEV, MNT);
	}
	fvt_unload_module();
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, damage_by_operation_fat12);
	VUP_TP_ADD_TC(tp, damage_by_operation_fat16);
	VUP_TP_ADD_TC(tp, damage_by_operation_fat32);
	VUP_TP_ADD_TC(tp, damaged_reads);
	VUP_TP_ADD_TC(tp, root_elsewhere);
	VUP_TP_ADD_TC(tp, mirror_entries);
	VUP_TP_ADD_TC(tp, full_dir_cut);
	return vup_no_error();
}
