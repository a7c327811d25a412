/*
 * vkfs commands whose writes to the image fail: under a file-size limit
 * the write that reaches it fails (EFBIG), as a failing disk or a full host
 * would fail it.  A failed command leaves the volume as it was or as the
 * command completed, its status says which, and fsck.fat finds nothing
 * worse than lost clusters: never an entry on a free cluster, never two
 * entries on the same clusters.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vup-c.h>

#include "golden.h"
#include "tcvar.h"
#include "vkrnd.h"

static const char *vkfs, *kmod;

static void
head(vup_tc_t *tc, const char *descr)
{
	vup_tc_set_md_var(tc, "descr", "%s", descr);
	vup_tc_set_md_var(tc, "require.progs",
	    "mkfs.fat fsck.fat mattrib mcopy prlimit");
}

static void
setup(const vup_tc_t *tc)
{
	vkfs = tcvar_needed(tc, "vkfs");
	kmod = tcvar_needed(tc, "kmod");
	setenv("MTOOLS_SKIP_CHECK", "1", 1);
	setenv("TZ", "UTC", 1);
	tzset();
}

/* The whole of a small file as a string, "" when it cannot be read. */
static char *
slurp(const char *path)
{
	char *s = tsg_slurp(path);
	return s != NULL ? s : strdup("");
}

/* Byte offset of a FAT volume's data area (cluster 2). */
static long
data_start(const char *img)
{
	unsigned char b[64];
	FILE *f = fopen(img, "rb");
	if (f == NULL || fread(b, 1, sizeof(b), f) != sizeof(b)) {
		if (f != NULL)
			fclose(f);
		return -1;
	}
	fclose(f);
	long bps = b[11] | b[12] << 8, res = b[14] | b[15] << 8, nf = b[16];
	long roots = b[17] | b[18] << 8, fs = b[22] | b[23] << 8;
	if (fs == 0)
		fs = (long)((unsigned long)b[36] | (unsigned long)b[37] << 8 |
		    (unsigned long)b[38] << 16 | (unsigned long)b[39] << 24);
	return bps * (res + nf * fs) + roots * 32;
}

/*
 * What fsck.fat -n says of img: NULL when it finds nothing or only lost
 * clusters (and the free count they leave wrong), else its report.
 */
static char *
fsck_worse_than_lost(const char *img)
{
	tsg_sh("fsck.fat -n %s > fsck.out 2>&1", img);
	char *out = slurp("fsck.out"), *line, *save = NULL, *copy = strdup(out);
	int bad = 0;
	for (line = strtok_r(copy, "\n", &save); line != NULL;
	    line = strtok_r(NULL, "\n", &save)) {
		if (strncmp(line, "fsck.fat ", 9) == 0 ||
		    strcmp(line, "Leaving filesystem unchanged.") == 0 ||
		    strncmp(line, img, strlen(img)) == 0 ||
		    strstr(line, " unused clusters (") != NULL ||
		    strncmp(line, "Free cluster summary", 20) == 0 ||
		    strcmp(line, "  Auto-correcting.") == 0)
			continue;
		bad = 1;
	}
	free(copy);
	if (!bad) {
		free(out);
		return NULL;
	}
	return out;
}

/* The names vkfs's standard error (file err) reports as lost, one a line in
 * the file "lost" (names of the list "…is lost: /a, /b", or one a line
 * below it). */
static void
lost_names(const char *err)
{
	FILE *f = fopen("lost", "w");
	if (f == NULL)
		vup_tc_fail("lost: %s", strerror(errno));
	char *copy = strdup(err), *save = NULL, *line;
	int in = 0;
	for (line = strtok_r(copy, "\n", &save); line != NULL;
	    line = strtok_r(NULL, "\n", &save)) {
		char *p = strstr(line, "is lost:");
		if (p != NULL) {
			in = 1;
			p += 8;
		} else if (in && line[0] != '\0' && strncmp(line, "vkfs:", 5) != 0)
			p = line;
		else {
			in = 0;
			continue;
		}
		while (*p == ' ')
			p++;
		char *s2 = NULL;
		for (char *n = strtok_r(p, ",", &s2); n != NULL; n = strtok_r(NULL, ",", &s2)) {
			while (*n == ' ')
				n++;
			if (*n == '"') {
				n++;
				n[strcspn(n, "\"")] = '\0';
			}
			if (*n == '/')
				fprintf(f, "%s\n", n);
		}
	}
	free(copy);
	fclose(f);
}

/* The lines of a volume's state, gathered by a walk of the tree mcopy
 * extracted. */
static char **st_lines;
static size_t st_n, st_cap;
static char **st_lost;
static size_t st_nlost;

static void
st_add(const char *path, const char *what)
{
	for (size_t i = 0; i < st_nlost; i++)
		if (strcmp(st_lost[i], path) == 0)
			return;
	if (st_n == st_cap) {
		st_cap = st_cap ? 2 * st_cap : 64;
		st_lines = realloc(st_lines, st_cap * sizeof(*st_lines));
	}
	if (asprintf(&st_lines[st_n++], "%s|%s", path, what) < 0)
		vup_tc_fail("out of memory");
}

static int
st_walk(const char *fpath, const struct stat *sb, int type, struct FTW *ftw)
{
	(void)ftw;
	const char *p = fpath + strlen("x");
	if (*p == '\0')
		return 0;
	char what[128];
	if (type == FTW_D) {
		st_add(p, "d");
		return 0;
	}
	/* content by FNV-1a, modification time to the minute as mdir shows */
	uint64_t h = 1469598103934665603ull;
	FILE *f = fopen(fpath, "rb");
	int c;
	if (f != NULL) {
		while ((c = getc(f)) != EOF)
			h = (h ^ (uint64_t)c) * 1099511628211ull;
		fclose(f);
	}
	struct tm tm;
	time_t t = sb->st_mtime;
	gmtime_r(&t, &tm);
	snprintf(what, sizeof(what), "f %lld %04d-%02d-%02d %02d:%02d %016llx",
	    (long long)sb->st_size, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
	    tm.tm_hour, tm.tm_min, (unsigned long long)h);
	st_add(p, what);
	return 0;
}

static int
st_cmp(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

/*
 * The volume img as one string: for every path its attributes (mattrib),
 * type, size, modification time and content (through mcopy), leaving out
 * the names in the file "lost".
 */
static char *
state(const char *img)
{
	char *lost = slurp("lost"), *save = NULL;
	st_nlost = 0;
	st_lost = NULL;
	for (char *n = strtok_r(lost, "\n", &save); n != NULL; n = strtok_r(NULL, "\n", &save)) {
		st_lost = realloc(st_lost, (st_nlost + 1) * sizeof(*st_lost));
		st_lost[st_nlost++] = n;
	}
	st_n = 0;
	if (tsg_sh("rm -rf x && mkdir x && mattrib -/ -i %s :: > attr && "
	    "{ mcopy -s -n -m -i %s '::*' x/ 2> /dev/null; true; }", img, img) != 0)
		vup_tc_fail("mattrib could not read %s", img);
	char *attr = slurp("attr"), *s2 = NULL;
	for (char *l = strtok_r(attr, "\n", &s2); l != NULL; l = strtok_r(NULL, "\n", &s2)) {
		char *p = strstr(l, "::");
		if (p == NULL)
			continue;
		p[0] = '\0';
		st_add(p[2] != '\0' ? p + 2 : "/", l);
	}
	free(attr);
	nftw("x", st_walk, 16, FTW_PHYS);
	qsort(st_lines, st_n, sizeof(*st_lines), st_cmp);
	size_t len = 1;
	for (size_t i = 0; i < st_n; i++)
		len += strlen(st_lines[i]) + 1;
	char *out = malloc(len);
	out[0] = '\0';
	for (size_t i = 0; i < st_n; i++) {
		strcat(out, st_lines[i]);
		strcat(out, "\n");
		free(st_lines[i]);
	}
	free(st_lost);
	free(lost);
	return out;
}

/* Whether two files hold the same bytes. */
static int
same_file(const char *a, const char *b)
{
	FILE *fa = fopen(a, "rb"), *fb = fopen(b, "rb");
	int same = fa != NULL && fb != NULL;
	char ba[65536], bb[65536];
	while (same) {
		size_t ra = fread(ba, 1, sizeof(ba), fa), rb = fread(bb, 1, sizeof(bb), fb);
		if (ra != rb || memcmp(ba, bb, ra) != 0)
			same = 0;
		if (ra == 0 || ra != rb)
			break;
	}
	if (fa != NULL)
		fclose(fa);
	if (fb != NULL)
		fclose(fb);
	return same;
}

/*
 * Runs one vkfs command line (its words as the shell takes them) on img,
 * with the file-size limit limit (bytes, -1: none); its exit status, its
 * standard error in the file err.
 */
static int
run(const char *img, const char *cmd, long limit)
{
	char lim[64] = "";
	if (limit >= 0)
		snprintf(lim, sizeof(lim), "prlimit --fsize=%ld ", limit);
	return tsg_sh("VKFS_CLOCK_SEED=7 %s%s -m %s %s %s > /dev/null 2> err", lim,
	    vkfs, kmod, img, cmd);
}

/* The volumes and the tree on them each command starts from. */
static const struct {
	const char *name, *mkfs;
} vols[] = {
	{ "FAT12", "-F 12 img 1440" },
	{ "FAT16", "-F 16 -s 1 img 5000" },
	{ "FAT32", "-F 32 -s 1 img 34000" },
};

/* A text that grows a file by clusters (from the hole /fill left). */
#define LONG_TEXT \
	"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz" \
	"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz" \
	"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz" \
	"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz" \
	"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz" \
	"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz" \
	"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz" \
	"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz" \
	"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz" \
	"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"

/* Every command that changes the volume, in its forms. */
static const char *const cmds[] = {
	"put h /new",
	"put h /a",
	"put a /d/b",
	"pwrite /d/b 8000 XYZXYZ",
	"pwrite /d/b 100 XYZ",
	"pwrite /far/new 3000 MORE",
	"pwrite /far/old 1 " LONG_TEXT,
	"truncate /d/b 100",
	"truncate /a 0",
	"truncate /a 20000",
	"mv /d/b /d/b2",
	"mv '/d/A Long Name.txt' '/d/Another long name.txt'",
	"mv /far/old /x",
	"mv /d/e /e2",
	"mv /a /d/b",
	"mv /far/old /d/b",
	"mv /far /d/e/far",
	"rm /d/b",
	"rm /far/old",
	"mkdir /d/e/f",
	"mkdir /nd",
	"rmdir /empty",
	"touch /a 1000000000",
	"chmod 444 /d/b",
};

/* Host files of sizes the seed picks. */
static void
make_host_files(uint32_t seed)
{
	static const struct { const char *name; uint32_t lo, span; } f[] = {
		{ "a", 1, 6000 }, { "b", 4000, 6000 }, { "h", 1, 9000 },
		{ "fill", 20000, 20000 }, { "n", 1, 400 },
	};
	uint32_t st = vkt_case_seed(seed, 0);
	for (size_t i = 0; i < sizeof(f) / sizeof(f[0]); i++) {
		FILE *o = fopen(f[i].name, "wb");
		if (o == NULL)
			vup_tc_fail("%s: %s", f[i].name, strerror(errno));
		uint32_t n = f[i].lo + vkt_rnd(&st) % f[i].span;
		for (uint32_t k = 0; k < n; k++)
			putc((int)(vkt_rnd(&st) & 0xff), o);
		fclose(o);
	}
}

static const char base_script[] =
    "mkdir /d\nmkdir /d/e\nmkdir /empty\nput a /a\nput b /d/b\n"
    "put a \"/d/A Long Name.txt\"\nput fill /fill\nmkdir /far\n"
    "put n /far/old\nput b /d/e/c\nrm /fill\n";

/*
 * The offsets, in order, of the 512-byte sectors that differ between two
 * images: below the data area each, in it the first of each run (and one
 * more that the seed picks within a longer run).  At most max; their
 * number.
 */
static size_t
changed_sectors(const char *a, const char *b, long data, uint32_t *rnd,
    long *out, size_t max)
{
	FILE *fa = fopen(a, "rb"), *fb = fopen(b, "rb");
	size_t n = 0;
	long off = 0, run = -1, runlen = 0;
	unsigned char sa[512], sb[512];
	if (fa == NULL || fb == NULL)
		vup_tc_fail("cannot read %s or %s", a, b);
	for (;; off += 512) {
		size_t ra = fread(sa, 1, 512, fa), rb = fread(sb, 1, 512, fb);
		int differs = ra != rb || memcmp(sa, sb, ra) != 0;
		if (differs && (off < data || run < 0) && n < max)
			out[n++] = off;
		if (differs) {
			if (run < 0)
				run = off;
			runlen++;
		} else {
			if (runlen > 2 && n < max)
				out[n++] = run + 512 * (long)(1 + vkt_rnd(rnd) % (uint32_t)(runlen - 1));
			run = -1;
			runlen = 0;
		}
		if (ra == 0 || rb == 0)
			break;
	}
	fclose(fa);
	fclose(fb);
	return n;
}

VUP_TC(each_write);
VUP_TC_HEAD(each_write, tc)
{
	head(tc, "Every command that changes a FAT12, FAT16 or FAT32 volume "
	    "(put new and over, pwrite, truncate down and up, mv in a directory, "
	    "across, onto a file, of a directory, rm, mkdir, rmdir, touch, "
	    "chmod), with the image's writes failing from each sector it "
	    "changes on: status 0 leaves the volume as the command leaves it, "
	    "status 1 as it was or so, each file not named as lost; fsck.fat "
	    "finds at most lost clusters (seeded: FATVOL_WFAIL_SEED; "
	    "FATVOL_WFAIL_ROW runs one row of volume x command, from 0)");
	vup_tc_set_md_var(tc, "timeout", "1700");
}
VUP_TC_BODY(each_write, tc)
{
	const char *why;
	uint32_t seed, only = 0;
	setup(tc);
	if ((why = vkt_knob_u32("FATVOL_WFAIL_SEED", 1, &seed)) != NULL ||
	    (why = vkt_knob_u32("FATVOL_WFAIL_ROW", 0, &only)) != NULL)
		vup_tc_fail("%s", why);
	const char *v = getenv("FATVOL_WFAIL_ROW");
	int single = v != NULL && *v != '\0';
	make_host_files(seed);
	FILE *s = fopen("script", "w");
	fputs(base_script, s);
	fclose(s);
	const size_t ncmds = sizeof(cmds) / sizeof(cmds[0]);
	int bad = 0, runs = 0;
	for (size_t vi = 0; vi < sizeof(vols) / sizeof(vols[0]); vi++) {
		VUP_CHECK_EQUAL(tsg_sh("rm -f img && mkfs.fat -C -i 1234abcd %s > /dev/null && "
		    "VKFS_CLOCK_SEED=3 %s -m %s img < script && mv img base",
		    vols[vi].mkfs, vkfs, kmod), 0);
		long data = data_start("base");
		char *fb = fsck_worse_than_lost("base");
		if (fb != NULL)
			vup_tc_fail("%s: fsck.fat on the volume made:\n%s", vols[vi].name, fb);
		for (size_t ci = 0; ci < ncmds; ci++) {
			uint32_t row = (uint32_t)(vi * ncmds + ci);
			if (single && row != only)
				continue;
			uint32_t rnd = vkt_case_seed(seed, row + 1);
			const char *cmd = cmds[ci];
			tsg_sh(": > lost && cp base after");
			if (run("after", cmd, -1) != 0) {
				char *err = slurp("err");
				fprintf(stderr, "%s %s: fails without a limit: %s\n",
				    vols[vi].name, cmd, err);
				free(err);
				bad++;
				continue;
			}
			char *f = fsck_worse_than_lost("after");
			if (f != NULL) {
				fprintf(stderr, "%s %s: fsck.fat without a limit:\n%s\n",
				    vols[vi].name, cmd, f);
				free(f);
				bad++;
				continue;
			}
			char *before = state("base"), *after = state("after");
			long lim[256];
			size_t nl = changed_sectors("base", "after", data, &rnd, lim, 256);
			for (size_t li = 0; li < nl; li++) {
				runs++;
				tsg_sh("cp base t");
				int st = run("t", cmd, lim[li]);
				char *err = slurp("err");
				lost_names(err);
				/* an image the same as before or after reads the same */
				int eqa = same_file("t", "after"), eqb = !eqa && same_file("t", "base");
				char *got, *b = before, *a = after;
				char *lb = NULL, *la = NULL;
				struct stat lst;
				if (eqa || eqb)
					got = strdup(eqa ? after : before);
				else
					got = state("t");
				if (!eqa && !eqb && stat("lost", &lst) == 0 && lst.st_size > 0) {
					b = lb = state("base");
					a = la = state("after");
				}
				const char *what = NULL;
				if (st == 0 && strcmp(got, a) != 0)
					what = "status 0, but the volume is not as the command leaves it";
				else if (st == 1 && strcmp(got, a) != 0 && strcmp(got, b) != 0)
					what = "status 1, and the volume is neither as it was nor as the command leaves it";
				else if (st != 0 && st != 1)
					what = "an exit status other than 0 or 1";
				f = eqa || eqb ? NULL : fsck_worse_than_lost("t");
				if (what != NULL || f != NULL) {
					bad++;
					fprintf(stderr, "%s %s, writes failing from byte %ld on: %s%s%s"
					    "\n(status %d; standard error:\n%s)\n--- as it was:\n%s"
					    "--- as the command leaves it:\n%s--- found:\n%s"
					    "(repeat: FATVOL_WFAIL_SEED=%u FATVOL_WFAIL_ROW=%u)\n",
					    vols[vi].name, cmd, lim[li], what ? what : "",
					    what && f ? "; " : "", f ? f : "", st, err, b, a, got,
					    seed, row);
				}
				free(f);
				free(lb);
				free(la);
				free(got);
				free(err);
				tsg_sh(": > lost");
			}
			free(before);
			free(after);
		}
	}
	printf("seed %u: %d runs under a limit, %d bad\n", seed, runs, bad);
	if (bad)
		vup_tc_fail("%d runs left the volume otherwise (see standard error)", bad);
}

/*
 * The faults this program was written for, as they were found: the limit
 * at the sector of an entry that a command must update, then an ordinary
 * command that would take any cluster freed too early.
 */
VUP_TC(entry_fails);
VUP_TC_HEAD(entry_fails, tc)
{
	head(tc, "A truncate (down, to 0, up), a put over a file or a pwrite "
	    "that grows it, whose entry "
	    "cannot be written fails and leaves the file and its clusters as "
	    "they were; a mv whose old entry cannot be removed fails and "
	    "leaves one name on the data (a directory's \"..\" on its parent): "
	    "fsck.fat finds at most lost clusters, and a later put takes none "
	    "of the file's clusters");
	vup_tc_set_md_var(tc, "timeout", "300");
}
VUP_TC_BODY(entry_fails, tc)
{
	setup(tc);
	/*
	 * L: the byte offset the limit goes to; FAT16 the root directory,
	 * FAT32 the first cluster of /far (whose file number is its first
	 * sector times 16: 32 bytes a number).
	 */
	static const struct {
		const char *mkfs, *limit, *cmd, *name, *err;
	} t[] = {
		{ "-F 16 img 32768", "root", "truncate /f 0", "/f", "truncate: /f" },
		{ "-F 16 img 32768", "root", "truncate /f 5000", "/f", "truncate: /f" },
		{ "-F 16 img 32768", "root", "truncate /f 200000", "/f", "truncate: /f" },
		{ "-F 16 img 32768", "root", "put n /f", "/f", "put: /f" },
		{ "-F 32 img 65536", "far", "truncate /far/f 0", "/far/f", "truncate: /far/f" },
		{ "-F 32 img 65536", "far", "put n /far/f", "/far/f", "put: /far/f" },
		{ "-F 32 img 65536", "far", "mv /far/f /x", "/far/f", "mv: /far/f" },
		{ "-F 32 img 65536", "far", "mv /far/f /d/x", "/far/f", "mv: /far/f" },
		{ "-F 32 img 65536", "far", "mv /far/sub /d/sub", "/far/sub/f", "mv: /far/sub" },
		/* a write from the last cluster into new ones, the entry past
		 * the limit */
		{ "-F 32 -s 8 img 300000", "far",
		  "pwrite /far/f 99999 " LONG_TEXT LONG_TEXT LONG_TEXT LONG_TEXT, "/far/f",
		  "pwrite: /far/f" },
	};
	VUP_CHECK_EQUAL(tsg_sh("head -c 100000 /dev/urandom > d && echo new > n && "
	    "head -c 5000000 /dev/zero > fill && head -c 300000 /dev/urandom > other"), 0);
	int bad = 0;
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		int fat16 = strcmp(t[i].limit, "root") == 0;
		VUP_CHECK_EQUAL(tsg_sh("rm -f img && mkfs.fat -C %s > /dev/null", t[i].mkfs), 0);
		if (fat16)
			VUP_CHECK_EQUAL(tsg_sh("%s -m %s img put d /f", vkfs, kmod), 0);
		else
			VUP_CHECK_EQUAL(tsg_sh("printf 'put fill /fill\\nmkdir /d\\nmkdir /far\\n"
			    "put d /far/f\\nmkdir /far/sub\\nput d /far/sub/f\\nrm /fill\\n' | "
			    "%s -m %s img", vkfs, kmod), 0);
		long L;
		if (fat16) {
			long data = data_start("img");
			VUP_CHECK(data > 0);
			L = data - 512 * 32;	/* mkfs.fat's 512 root entries */
		} else {
			VUP_CHECK_EQUAL(tsg_sh("%s -m %s img stat /far | "
			    "sed -n 's/.* ino=\\([0-9]*\\).*/\\1/p' > ino", vkfs, kmod), 0);
			char *ino = slurp("ino");
			L = atol(ino) * 32;
			free(ino);
			VUP_CHECK(L > data_start("img"));
		}
		int st = tsg_sh("VKFS_CLOCK_SEED=9 prlimit --fsize=%ld %s -m %s img %s 2> err", L, vkfs, kmod,
		    t[i].cmd);
		char *err = slurp("err");
		char want[256];
		snprintf(want, sizeof(want), "vkfs: %s: File too large\n", t[i].err);
		char *f = fsck_worse_than_lost("img");
		/* the file as it was, under its old name, also once another
		 * file has taken what clusters are free */
		int same = tsg_sh("%s -m %s img put other /other && "
		    "%s -m %s -r img cat %s | cmp -s - d && "
		    "%s -m %s -r img cat /other | cmp -s - other",
		    vkfs, kmod, vkfs, kmod, t[i].name, vkfs, kmod) == 0;
		char *f2 = same ? fsck_worse_than_lost("img") : NULL;
		if (st != 1 || strncmp(err, want, strlen(want)) != 0 || f != NULL ||
		    !same || f2 != NULL) {
			bad++;
			fprintf(stderr, "%s, limit at %ld: %s: status %d, standard error:\n%s"
			    "fsck.fat:\n%s\n%sfsck.fat after a put:\n%s\n", t[i].mkfs, L,
			    t[i].cmd, st, err, f ? f : "(at most lost clusters)\n",
			    same ? "" : "the file is not as it was\n",
			    f2 ? f2 : "(at most lost clusters)\n");
		}
		free(f);
		free(f2);
		free(err);
	}
	if (bad)
		vup_tc_fail("%d of %zu commands left the volume otherwise (see standard "
		    "error)", bad, sizeof(t) / sizeof(t[0]));
}

/*
 * A host with less room than a FAT block needs where the image's FAT is a
 * hole: a command that frees or takes clusters fails or completes, and no
 * FAT copy is left half written.  A truncation that fails leaves the file
 * as it was, one that completes leaves it as asked; a put over the file
 * that completes leaves the new contents.  Each command runs on a fresh
 * copy of the image, with 4 to 64 KiB left on the host.
 */
static void
host_full_part(void)
{
	static const struct {
		const char *mkfs;
		unsigned long big, grown;
	} vols[] = {
		{ "-F 12 -s 1 img 2000", 300000, 700000 },
		{ "-F 16 img 32768", 300000, 900000 },
		{ "-F 32 -s 1 img 40000", 300000, 900000 },
	};
	static const char *const cmds[] = {
		"truncate /big 1000", "truncate /big (grown)", "rm /big",
		"put small /big",
	};
	static const unsigned lefts[] = { 4, 8, 16, 24, 32, 48, 64 };
	const size_t ncmds = sizeof(cmds) / sizeof(cmds[0]);
	const size_t nlefts = sizeof(lefts) / sizeof(lefts[0]);
	int bad = 0, st;

	for (size_t v = 0; v < sizeof(vols) / sizeof(vols[0]); v++) {
		/* the FAT's pages past the file's chain are holes */
		VUP_CHECK_EQUAL(tsg_sh("rm -f img base j.* && mkfs.fat -C "
		    "-i 1234abcd %s > /dev/null && head -c %lu /dev/urandom > big "
		    "&& head -c 5000 /dev/urandom > small && "
		    "head -c 1000 big > big1000 && cp big grown && "
		    "truncate -s %lu grown && "
		    "VKFS_CLOCK_SEED=1 %s -m %s img put big /big && "
		    "cp --sparse=always img base", vols[v].mkfs, vols[v].big,
		    vols[v].grown, vkfs, kmod), 0);
		st = tsg_sh("rm -rf host && mkdir host && unshare -m sh -c '"
		    "mount -t tmpfs -o size=8m tmpfs host || exit 77; "
		    "for left in 4 8 16 24 32 48 64; do for c in 0 1 2 3; do "
		    "  cp --sparse=always base host/a.img || exit 1; "
		    "  fallocate -l $(( $(stat -f -c %%a*%%S host) - left * 1024 ))"
		    "    host/fill || exit 1; "
		    "  case $c in "
		    "  0) set -- truncate /big 1000;; "
		    "  1) set -- truncate /big %lu;; "
		    "  2) set -- rm /big;; "
		    "  3) set -- put small /big;; "
		    "  esac; "
		    "  VKFS_CLOCK_SEED=2 %s -m %s host/a.img \"$@\" 2> j.$left.$c.err; "
		    "  echo $? > j.$left.$c.st; "
		    "  cp --sparse=always host/a.img j.$left.$c.img || exit 1; "
		    "  rm -f host/a.img host/fill; "
		    "done; done'", vols[v].grown, vkfs, kmod);
		if (st == 77)
			vup_tc_skip("cannot mount a tmpfs");
		VUP_CHECK_EQUAL(st, 0);
		for (size_t l = 0; l < nlefts; l++) {
			for (size_t c = 0; c < ncmds; c++) {
				char img[64], stf[64];
				snprintf(img, sizeof(img), "j.%u.%zu.img", lefts[l], c);
				snprintf(stf, sizeof(stf), "j.%u.%zu.st", lefts[l], c);
				char *sts = slurp(stf);
				int cst = atoi(sts);
				free(sts);
				char *f = fsck_worse_than_lost(img);
				/* what /big holds: as before, or as asked */
				const char *want = cst != 0 ? "big" : c == 0 ?
				    "big1000" : c == 1 ? "grown" : "small";
				int same = c == 2 || (c == 3 && cst != 0) ||
				    tsg_sh("%s -m %s -r %s cat /big | cmp -s - %s",
				    vkfs, kmod, img, want) == 0;
				/* an rm that fails with the name gone says so */
				if (c == 2 && cst != 0 && tsg_sh("%s -m %s -r %s "
				    "stat /big > /dev/null 2>&1", vkfs, kmod,
				    img) != 0 && tsg_sh("grep -q 'rm: /big: .*: "
				    "removed, but its clusters stay allocated' "
				    "j.%u.%zu.err", lefts[l], c) != 0) {
					bad++;
					fprintf(stderr, "mkfs.fat %s, %u KiB left: "
					    "rm failed, the name gone, but not said\n",
					    vols[v].mkfs, lefts[l]);
				}
				if (f != NULL || !same) {
					bad++;
					fprintf(stderr, "mkfs.fat %s, %u KiB left: "
					    "%s: status %d\n%s%s\n", vols[v].mkfs,
					    lefts[l], cmds[c], cst,
					    same ? "" : "/big is neither as before "
					    "nor as asked\n", f ? f : "");
				}
				free(f);
			}
		}
	}
	if (bad)
		vup_tc_fail("%d commands on a full host left the volume "
		    "otherwise (see standard error)", bad);
}

/*
 * A sparse image on a host file system that is full: a write into a hole
 * of the image fails with ENOSPC while writes into its written parts go
 * through, so a command can get an entry onto the image and not the FAT
 * block beside it.  The image holds a deleted file's data over FAT blocks
 * that are holes again; commands that take clusters fail or complete, and
 * fsck.fat finds nothing worse than lost clusters: never an entry on a
 * free cluster.  A private mount name space holds the host file system.
 */
VUP_TC(host_full);
VUP_TC_HEAD(host_full, tc)
{
	head(tc, "Commands that take clusters on a sparse image of a full "
	    "host leave no entry on a free cluster");
	vup_tc_set_md_var(tc, "require.user", "root");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mattrib "
	    "mcopy mdir prlimit unshare fallocate");
}
VUP_TC_BODY(host_full, tc)
{
	static const struct {
		const char *mkfs;
		unsigned long big;
	} vols[] = {
		{ "-F 12 -s 1 img 2000", 1500000 },
		{ "-F 16 -s 1 img 20000", 3000000 },
		{ "-F 32 -s 1 img 40000", 2000000 },
	};
	int st;

	setup(tc);
	if (tsg_sh("unshare -m true 2>/dev/null") != 0)
		vup_tc_skip("no mount name space here");
	for (size_t v = 0; v < sizeof(vols) / sizeof(vols[0]); v++) {
		VUP_CHECK_EQUAL(tsg_sh("rm -f img && mkfs.fat -C -i 1234abcd %s "
		    "> /dev/null && head -c %lu /dev/urandom > big && "
		    "head -c 3000 /dev/urandom > small && "
		    "VKFS_CLOCK_SEED=1 %s -m %s img put big /big && "
		    "VKFS_CLOCK_SEED=1 %s -m %s img put small /keep && "
		    "VKFS_CLOCK_SEED=1 %s -m %s img rm /big", vols[v].mkfs,
		    vols[v].big, vkfs, kmod, vkfs, kmod, vkfs, kmod), 0);
		st = tsg_sh("rm -rf host bad && mkdir host && : > bad && "
		    "unshare -m sh -c '"
		    "mount -t tmpfs -o size=8m tmpfs host || exit 77; "
		    "cp --sparse=always img host/a.img || exit 1; "
		    "dd if=/dev/zero of=host/fill bs=4k 2>/dev/null; "
		    "for i in $(seq 1 30); do "
		    "  VKFS_CLOCK_SEED=$i %s -m %s host/a.img mkdir /dir$i "
		    "    2>/dev/null && continue; "
		    "  mdir -b -i host/a.img ::dir$i >/dev/null 2>&1 && "
		    "    echo \"failed mkdir /dir$i made it\" >> bad; "
		    "done; "
		    "for i in $(seq 1 10); do "
		    "  VKFS_CLOCK_SEED=$i %s -m %s host/a.img put small /p$i "
		    "    2>/dev/null; "
		    "  VKFS_CLOCK_SEED=$i %s -m %s host/a.img pwrite /keep "
		    "    $((i * 3000)) grown 2>/dev/null; "
		    "  VKFS_CLOCK_SEED=$i %s -m %s host/a.img truncate /keep "
		    "    $((i * 9000)) 2>/dev/null; "
		    "done; "
		    "cp --sparse=always host/a.img judged.img'",
		    vkfs, kmod, vkfs, kmod, vkfs, kmod, vkfs, kmod);
		if (st == 77)
			vup_tc_skip("cannot mount a tmpfs");
		VUP_CHECK_EQUAL(st, 0);
		char *bad = slurp("bad");
		if (*bad != '\0') {
			fputs(bad, stderr);
			vup_tc_fail("mkfs.fat %s: a failed mkdir made its "
			    "directory", vols[v].mkfs);
		}
		free(bad);
		char *f = fsck_worse_than_lost("judged.img");
		if (f != NULL) {
			fputs(f, stderr);
			vup_tc_fail("mkfs.fat %s: fsck.fat -n finds worse "
			    "than lost clusters", vols[v].mkfs);
		}
	}
	host_full_part();
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, entry_fails);
	VUP_TP_ADD_TC(tp, each_write);
	VUP_TP_ADD_TC(tp, host_full);
	return vup_no_error();
}
