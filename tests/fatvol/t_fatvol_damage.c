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

/* Sets the FAT entry of cn in every copy (in memory). */
static void
fat_set(struct vol *v, uint32_t cn, uint32_t val)
{
	uint8_t *p;
	long i;
	unsigned k;

	for (i = 0; i < v->nfats; i++) {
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
};

/* ---- operations ------------------------------------------------------------- */

enum op {
	OP_CREATE, OP_MKDIR, OP_WRITE, OP_TRUNCATE, OP_RENAME, OP_MOVE,
	OP_ONTO, OP_MOVEDIR, OP_UNLINK, OP_RMDIR, OP_EMPTY_RMDIR, OP_COUNT
};

static const char *const op_names[OP_COUNT] = {
	"create", "mkdir", "write past the end", "truncate",
	"rename in its directory", "rename into another directory",
	"rename onto it", "move a directory", "unlink", "rmdir",
	"unlink, then rmdir",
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

static int
run_op(const struct damage *dm, enum op op)
{
	char path[160], from[160], to[160];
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
	case OP_TRUNCATE:
		return vk_truncate(path, 100);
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
		return error != 0 ? error : vk_rmdir(path);
	default:
		return EINVAL;
	}
}

/* ---- what reads before and after ------------------------------------------ */

static const char *const all_files[] = {
	"/FILE.TXT", "/V.DAT", "/FILE.BIN", "/VICTIM.DAT", "/SUB/A.TXT",
	"/Long Name Dir/deeper/x", "/Long Name Dir/Some file.text",
	"/A/B/C.TXT",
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
		if (error != 0)
			continue;
		if ((op == OP_WRITE || op == OP_TRUNCATE || op == OP_UNLINK ||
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
	    "mcopy -s -i ../img 'Long Name Dir' A ::/", mkfs[k]);
}

VUP_TC(damage_by_operation);
VUP_TC_HEAD(damage_by_operation, tc)
{
	vup_tc_set_md_var(tc, "descr", "Each damage of a table under each "
	    "write: fsck.fat's verdict no worse, every file that read before "
	    "and that the write did not touch reads the same, a refused "
	    "write changes nothing");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy mmd fsck.fat");
	vup_tc_set_md_var(tc, "timeout", "200");
}
VUP_TC_BODY(damage_by_operation, tc)
{
	const char *after_paths[NFILES], *why;
	char buf[NFILES][160];
	struct fvt_verdict vb, va;
	struct snap sb, sa;
	struct vol v;
	size_t dk, i;
	int k, op, error, bad = 0, cells = 0;

	fvt_load_module();
	for (k = 0; k < 3; k++) {
		make_image(k);
		for (dk = 0; dk < sizeof(damages) / sizeof(damages[0]); dk++) {
			vol_load(&v, "img", k == 0 ? 12 : k == 1 ? 16 : 32);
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
				fvt_sh("cp damaged case");
				FVT_REQUIRE_OK(fvt_mount(DEV, "case", MNT, 0, 0));
				error = run_op(&damages[dk], (enum op)op);
				cells++;
				why = NULL;
				if (vk_unmount(MNT, 0) != 0) {
					why = "the unmount failed";
					FVT_REQUIRE_OK(vk_unmount(MNT,
					    VK_MNT_FORCE));
				}
				FVT_REQUIRE_OK(vk_dev_detach(DEV));
				fvt_fsck_verdict("case", &va);
				if (why == NULL)
					why = fvt_fsck_worse(&vb, &va);
				if (why != NULL)
					fvt_fsck_show();
				paths_after(&damages[dk], (enum op)op, error,
				    after_paths, buf);
				snapshot("case", &sa, after_paths);
				for (i = 0; why == NULL && i < NFILES; i++) {
					if (sb.data[i] == NULL ||
					    after_paths[i] == NULL)
						continue;
					if (sa.data[i] == NULL ||
					    sa.len[i] != sb.len[i] ||
					    memcmp(sa.data[i], sb.data[i],
					    sb.len[i]) != 0)
						why = "a file that read before "
						    "reads otherwise";
				}
				if (why == NULL && error != 0 &&
				    !fvt_files_equal("damaged", "case"))
					why = "refused, but the image changed";
				snap_free(&sa);
				if (why != NULL) {
					printf("FAT%d, %s, %s (gave %d): %s\n",
					    k == 0 ? 12 : k == 1 ? 16 : 32,
					    damages[dk].what, op_names[op],
					    error, why);
					bad++;
				}
			}
			snap_free(&sb);
		}
	}
	printf("%d cells\n", cells);
	if (bad != 0)
		vup_tc_fail("%d of %d writes on damaged volumes made them "
		    "worse", bad, cells);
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
	VUP_TP_ADD_TC(tp, damage_by_operation);
	VUP_TP_ADD_TC(tp, damaged_reads);
	return vup_no_error();
}
