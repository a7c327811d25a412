/*
 * Stacked layers under a random script: vkfs mounts two id-mapping layers
 * over one directory, one over a subdirectory and one over that layer, and
 * one over a subdirectory seen through a layer, with a vnode cache of a few
 * vnodes, so that vnodes of every kind are recycled while lookups through
 * the layers hold the vnodes below.  Each script is made from a seed and
 * applied to a model of the files; every read, the final listings and the
 * final contents are compared with the model, and fsck.fat judges the FAT
 * image (read again by a second vkfs).  Configuration variables: "seed"
 * (the first seed), "runs" (seeds per volume type), "rounds" (commands a
 * script), "vnodes" (the cache).
 */
#define _POSIX_C_SOURCE 200809L
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vup-c.h>

#include "golden.h"
#include "tcvar.h"

#define MAXNODES	512
#define MAXDATA		256
#define MAXGETS		4096

struct node {
	int	used;
	int	dir;
	int	parent;			/* index, -1 for the top /d */
	char	name[16];
	size_t	size;
	unsigned char data[MAXDATA];
};

struct expected_get {
	size_t	size;
	unsigned char data[MAXDATA];
};

static struct node nodes[MAXNODES];
static struct expected_get *gets;
static int ngets;
static uint64_t rng;

static unsigned
rnd(unsigned n)
{
	rng = rng * 6364136223846793005ull + 1442695040888963407ull;
	return (unsigned)((rng >> 33) % n);
}

/* Node 0 is /d, 1 is /d/s (under layers C and D), 2 is /d/t (under E). */
static void
model_reset(void)
{
	memset(nodes, 0, sizeof(nodes));
	nodes[0] = (struct node){ .used = 1, .dir = 1, .parent = -1, .name = "d" };
	nodes[1] = (struct node){ .used = 1, .dir = 1, .parent = 0, .name = "s" };
	nodes[2] = (struct node){ .used = 1, .dir = 1, .parent = 0, .name = "t" };
	ngets = 0;
}

static int
under(int i, int top)
{
	for (; i >= 0; i = nodes[i].parent)
		if (i == top)
			return 1;
	return 0;
}

static void
relpath(int i, int top, char *buf, size_t size)
{
	if (i == top) {
		buf[0] = '\0';
		return;
	}
	relpath(nodes[i].parent, top, buf, size);
	size_t n = strlen(buf);
	snprintf(buf + n, size - n, "/%s", nodes[i].name);
}

/* The node's path through a prefix chosen at random among those that reach
 * it; with 'prefix' set, through that one (the prefix's index otherwise). */
static const struct { const char *name; int top; } prefixes[] = {
	{ "/d", 0 }, { "/A", 0 }, { "/B", 0 }, { "/C", 1 }, { "/D", 1 }, { "/E", 2 },
};

static int
pick_prefix(int i)
{
	for (;;) {
		int p = (int)rnd(sizeof(prefixes) / sizeof(prefixes[0]));
		if (under(i, prefixes[p].top))
			return p;
	}
}

static void
path_via(int i, int p, char *buf, size_t size)
{
	char rel[512];
	relpath(i, prefixes[p].top, rel, sizeof(rel));
	snprintf(buf, size, "%s%s", prefixes[p].name, rel);
}

static int
depth(int i)
{
	int d = 0;
	for (; nodes[i].parent >= 0; i = nodes[i].parent)
		d++;
	return d;
}

static int
pick(int want_dir, int want_file)
{
	int cand[MAXNODES], n = 0;
	for (int i = 0; i < MAXNODES; i++)
		if (nodes[i].used && ((nodes[i].dir && want_dir) || (!nodes[i].dir && want_file)))
			cand[n++] = i;
	return n ? cand[rnd((unsigned)n)] : -1;
}

static int
child(int dir, const char *name)
{
	for (int i = 0; i < MAXNODES; i++)
		if (nodes[i].used && nodes[i].parent == dir && strcmp(nodes[i].name, name) == 0)
			return i;
	return -1;
}

static int
has_children(int dir)
{
	for (int i = 0; i < MAXNODES; i++)
		if (nodes[i].used && nodes[i].parent == dir)
			return 1;
	return 0;
}

static int
new_node(int dir, const char *name, int isdir)
{
	for (int i = 3; i < MAXNODES; i++)
		if (!nodes[i].used) {
			nodes[i] = (struct node){ .used = 1, .dir = isdir, .parent = dir };
			snprintf(nodes[i].name, sizeof(nodes[i].name), "%s", name);
			return i;
		}
	return -1;
}

static void
fresh_name(char *buf, size_t size, int isdir)
{
	snprintf(buf, size, "%s%u", isdir ? "sub" : "f", rnd(isdir ? 8 : 40));
}

/* A file of a name drawn at random in a directory drawn at random: made
 * in the model when it is not there; -1 when the name is a directory's. */
static int
some_file(void)
{
	char name[16];
	int i = pick(1, 0), j;
	fresh_name(name, sizeof(name), 0);
	if ((j = child(i, name)) >= 0 && nodes[j].dir)
		return -1;
	return j >= 0 ? j : new_node(i, name, 0);
}

/* One random command, applied to the model; 0 when none fits. */
static int
one_command(FILE *f)
{
	char a[1024], b[1024], name[16];
	int i, j, p;
	switch (rnd(12)) {
	case 0:		/* mkdir */
		if ((i = pick(1, 0)) < 0 || depth(i) >= 3)
			return 0;
		fresh_name(name, sizeof(name), 1);
		if (child(i, name) >= 0 || (j = new_node(i, name, 1)) < 0)
			return 0;
		path_via(j, pick_prefix(j), a, sizeof(a));
		fprintf(f, "mkdir %s\n", a);
		return 1;
	case 1:		/* pwrite, to a new file or an old one */
	case 2: {
		if ((j = some_file()) < 0)
			return 0;
		size_t off = rnd(MAXDATA - 32), len = 1 + rnd(24);
		char text[32];
		for (size_t k = 0; k < len; k++)
			text[k] = (char)('a' + rnd(26));
		text[len] = '\0';
		if (off > nodes[j].size)
			memset(nodes[j].data + nodes[j].size, 0, off - nodes[j].size);
		memcpy(nodes[j].data + off, text, len);
		if (off + len > nodes[j].size)
			nodes[j].size = off + len;
		path_via(j, pick_prefix(j), a, sizeof(a));
		fprintf(f, "pwrite %s %zu %s\n", a, off, text);
		return 1;
	}
	case 3: {	/* truncate */
		if ((i = pick(0, 1)) < 0)
			return 0;
		size_t len = rnd(MAXDATA);
		if (len > nodes[i].size)
			memset(nodes[i].data + nodes[i].size, 0, len - nodes[i].size);
		nodes[i].size = len;
		path_via(i, pick_prefix(i), a, sizeof(a));
		fprintf(f, "truncate %s %zu\n", a, len);
		return 1;
	}
	case 4:		/* rm */
		if ((i = pick(0, 1)) < 0)
			return 0;
		path_via(i, pick_prefix(i), a, sizeof(a));
		nodes[i].used = 0;
		fprintf(f, "rm %s\n", a);
		return 1;
	case 5:		/* rmdir of an empty directory other than the mount points */
		if ((i = pick(1, 0)) < 3 || has_children(i))
			return 0;
		path_via(i, pick_prefix(i), a, sizeof(a));
		nodes[i].used = 0;
		fprintf(f, "rmdir %s\n", a);
		return 1;
	case 6: {	/* mv of a file, to a new name or over another file */
		if ((i = pick(0, 1)) < 0)
			return 0;
		p = pick_prefix(i);
		int d;
		do
			d = pick(1, 0);
		while (!under(d, prefixes[p].top));
		fresh_name(name, sizeof(name), 0);
		j = child(d, name);
		if (j == i || (j >= 0 && nodes[j].dir))
			return 0;
		path_via(i, p, a, sizeof(a));
		if (j >= 0)
			nodes[j].used = 0;
		nodes[i].parent = d;
		snprintf(nodes[i].name, sizeof(nodes[i].name), "%s", name);
		path_via(i, p, b, sizeof(b));
		fprintf(f, "mv %s %s\n", a, b);
		return 1;
	}
	case 7:		/* mv of a directory to a new name beside it */
		if ((i = pick(1, 0)) < 3)
			return 0;
		fresh_name(name, sizeof(name), 1);
		if (child(nodes[i].parent, name) >= 0)
			return 0;
		p = pick_prefix(i);
		path_via(i, p, a, sizeof(a));
		snprintf(nodes[i].name, sizeof(nodes[i].name), "%s", name);
		path_via(i, p, b, sizeof(b));
		fprintf(f, "mv %s %s\n", a, b);
		return 1;
	case 8:		/* stat, of anything */
		i = pick(1, 1);
		path_via(i, pick_prefix(i), a, sizeof(a));
		fprintf(f, "stat %s\n", a);
		return 1;
	case 9:		/* ls */
		i = pick(1, 0);
		path_via(i, pick_prefix(i), a, sizeof(a));
		fprintf(f, "ls %s\n", a);
		return 1;
	case 10:	/* touch, making the file when it is not there */
		if ((j = some_file()) < 0)
			return 0;
		path_via(j, pick_prefix(j), a, sizeof(a));
		fprintf(f, "touch %s\n", a);
		return 1;
	default:	/* get, compared later */
		if ((i = pick(0, 1)) < 0 || ngets == MAXGETS)
			return 0;
		path_via(i, pick_prefix(i), a, sizeof(a));
		gets[ngets].size = nodes[i].size;
		memcpy(gets[ngets].data, nodes[i].data, nodes[i].size);
		fprintf(f, "get %s got/%d\n", a, ngets++);
		return 1;
	}
}

static const char layers[] =
    "mkdir /d\nmkdir /d/s\nmkdir /d/t\n"
    "mount idswap -u 0:0 -g 0:0 /d A\n"
    "mount idswap -u 0:0 -g 0:0 /d B\n"
    "mount idswap -u 0:0 -g 0:0 /d/s C\n"
    "mount idswap -u 0:0 -g 0:0 /C D\n"
    "mount idswap -u 0:0 -g 0:0 /A/t E\n";

/* The check at the end: df marks its start, each directory's listing
 * follows a stat of it, and each file is copied out. */
static void
final_part(FILE *f)
{
	char a[1024];
	fprintf(f, "df\n");
	for (int i = 0; i < MAXNODES; i++) {
		if (!nodes[i].used)
			continue;
		path_via(i, 0, a, sizeof(a));
		if (nodes[i].dir)
			fprintf(f, "stat %s\nls %s\n", a, a);
		else
			fprintf(f, "get %s final/%d\n", a, i);
	}
}

/* 1 when host file path holds the size bytes at data; *n its size (up to
 * one byte past MAXDATA; 0 when it cannot be read). */
static int
file_holds(const char *path, const unsigned char *data, size_t size, size_t *n)
{
	unsigned char buf[MAXDATA + 1];
	FILE *g = fopen(path, "rb");
	*n = g ? fread(buf, 1, sizeof(buf), g) : 0;
	if (g == NULL)
		return 0;
	fclose(g);
	return *n == size && memcmp(buf, data, size) == 0;
}

static int
cmp_names(const void *x, const void *y)
{
	return strcmp(*(char *const *)x, *(char *const *)y);
}

/* Compares the listings after the df line and the files copied out with
 * the model; the number of differences, each shown on standard error. */
static int
check_final(const char *outfile, const char *what)
{
	int bad = 0;
	char *out = tsg_slurp(outfile);
	char *start = strstr(out, "bsize=");
	if (start == NULL) {
		fprintf(stderr, "%s: no df line in the output\n", what);
		free(out);
		return 1;
	}
	/* listings in model order: split the text at "type=" lines */
	char *line = strchr(start, '\n');
	line = line ? line + 1 : start + strlen(start);
	for (int i = 0; i < MAXNODES; i++) {
		if (!nodes[i].used || !nodes[i].dir)
			continue;
		if (strncmp(line, "type=", 5) != 0) {
			fprintf(stderr, "%s: no stat line for directory %d\n", what, i);
			bad++;
			break;
		}
		line = strchr(line, '\n');
		line = line ? line + 1 : line;
		char *names[MAXNODES], *want[MAXNODES];
		int n = 0, m = 0;
		while (line && *line && strncmp(line, "type=", 5) != 0 && n < MAXNODES) {
			char *nl = strchr(line, '\n');
			if (nl)
				*nl = '\0';
			/* the stat's further lines have an '=', no name has */
			if (strcmp(line, ".") != 0 && strcmp(line, "..") != 0 &&
			    strchr(line, '=') == NULL)
				names[n++] = line;
			line = nl ? nl + 1 : NULL;
		}
		for (int k = 0; k < MAXNODES; k++)
			if (nodes[k].used && nodes[k].parent == i)
				want[m++] = nodes[k].name;
		qsort(names, (size_t)n, sizeof(names[0]), cmp_names);
		qsort(want, (size_t)m, sizeof(want[0]), cmp_names);
		int same = n == m;
		for (int k = 0; same && k < n; k++)
			same = strcmp(names[k], want[k]) == 0;
		if (!same) {
			char a[1024];
			path_via(i, 0, a, sizeof(a));
			fprintf(stderr, "%s: %s lists %d names, the model %d:", what, a, n, m);
			for (int k = 0; k < n; k++)
				fprintf(stderr, " %s", names[k]);
			fprintf(stderr, " / model:");
			for (int k = 0; k < m; k++)
				fprintf(stderr, " %s", want[k]);
			fprintf(stderr, "\n");
			bad++;
		}
		if (line == NULL)
			line = "";
	}
	free(out);
	for (int i = 0; i < MAXNODES; i++) {
		if (!nodes[i].used || nodes[i].dir)
			continue;
		char file[64];
		size_t n;
		snprintf(file, sizeof(file), "final/%d", i);
		if (!file_holds(file, nodes[i].data, nodes[i].size, &n)) {
			char a[1024];
			path_via(i, 0, a, sizeof(a));
			fprintf(stderr, "%s: %s: %zu bytes, the model %zu, or other bytes\n",
			    what, a, n, nodes[i].size);
			bad++;
		}
	}
	return bad;
}

static int
check_gets(void)
{
	int bad = 0;
	for (int i = 0; i < ngets; i++) {
		char file[64];
		size_t n;
		snprintf(file, sizeof(file), "got/%d", i);
		if (!file_holds(file, gets[i].data, gets[i].size, &n)) {
			fprintf(stderr, "get %d: %zu bytes, the model %zu, or other bytes\n", i,
			    n, gets[i].size);
			bad++;
		}
	}
	return bad;
}

static unsigned long
config_num(const vup_tc_t *tc, const char *name, unsigned long def)
{
	if (!vup_tc_has_config_var(tc, name))
		return def;
	return strtoul(tcvar_needed(tc, name), NULL, 0);
}

/* Runs the seeds on one volume type: "fat" (an image made by mkfs.fat) or
 * "memfs". */
static void
run_seeds(const vup_tc_t *tc, const char *type)
{
	const char *vkfs = tcvar_needed(tc, "vkfs");
	unsigned long seed0 = config_num(tc, "seed", 1);
	unsigned long runs = config_num(tc, "runs", 6);
	unsigned long rounds = config_num(tc, "rounds", 700);
	const char *vnodes = vup_tc_has_config_var(tc, "vnodes") ?
	    tcvar_needed(tc, "vnodes") : "6";
	int fat = strcmp(type, "fat") == 0;

	gets = malloc(MAXGETS * sizeof(*gets));
	if (gets == NULL)
		vup_tc_fail("out of memory");
	for (unsigned long seed = seed0; seed < seed0 + runs; seed++) {
		rng = seed * 0x9e3779b97f4a7c15ull + 1;
		model_reset();
		VUP_CHECK_EQUAL(tsg_sh("rm -rf got final img && mkdir got final"), 0);
		FILE *f = fopen("script", "w");
		if (f == NULL)
			vup_tc_fail("cannot write the script");
		fputs(layers, f);
		for (unsigned long r = 0; r < rounds; )
			r += (unsigned long)one_command(f);
		final_part(f);
		if (fclose(f) != 0)
			vup_tc_fail("cannot write the script");
		if (fat)
			VUP_CHECK_EQUAL(tsg_sh("mkfs.fat -C -F 16 img 16384 > /dev/null"), 0);
		int st = tsg_sh("%s -v %s -t %s %s < script > out 2> err", vkfs, vnodes,
		    type, fat ? "img" : "-");
		char *err = tsg_slurp("err");
		char what[64];
		snprintf(what, sizeof(what), "%s, seed %lu", type, seed);
		int bad = 0;
		if (st != 0 || err[0] != '\0') {
			fprintf(stderr, "%s: status %d, standard error:\n%s", what, st, err);
			bad++;
		}
		free(err);
		if (!bad)
			bad += check_gets() + check_final("out", what);
		if (!bad && fat) {
			/* what reached the image: fsck.fat and a second vkfs */
			if (tsg_sh("fsck.fat -n img > fsck.out 2>&1") != 0) {
				fprintf(stderr, "%s: fsck.fat:\n", what);
				tsg_sh("cat fsck.out >&2");
				bad++;
			}
			f = fopen("script", "w");
			if (f == NULL)
				vup_tc_fail("cannot write the script");
			final_part(f);
			fclose(f);
			VUP_CHECK_EQUAL(tsg_sh("rm -rf final && mkdir final"), 0);
			if (tsg_sh("%s -r -t fat img < script > out 2> err", vkfs) != 0) {
				fprintf(stderr, "%s: the second vkfs failed\n", what);
				tsg_sh("cat err >&2");
				bad++;
			} else
				bad += check_final("out", what);
		}
		if (bad) {
			tsg_sh("cp script failed-script; true");
			vup_tc_fail("%s: %d differences from the model (the script: "
			    "failed-script, the seed: the \"seed\" variable)", what, bad);
		}
	}
	free(gets);
}

VUP_TC(over_fat);
VUP_TC_HEAD(over_fat, tc)
{
	vup_tc_set_md_var(tc, "descr", "Random scripts through five stacked layers "
	    "over a FAT volume with a vnode cache of a few vnodes: every read, "
	    "listing and file as the model has it, and fsck.fat passes");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat");
}
VUP_TC_BODY(over_fat, tc)
{
	run_seeds(tc, "fat");
}

VUP_TC(over_memfs);
VUP_TC_HEAD(over_memfs, tc)
{
	vup_tc_set_md_var(tc, "descr", "Random scripts through five stacked layers "
	    "over the in-memory volume with a vnode cache of a few vnodes: every "
	    "read, listing and file as the model has it");
}
VUP_TC_BODY(over_memfs, tc)
{
	run_seeds(tc, "memfs");
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, over_fat);
	VUP_TP_ADD_TC(tp, over_memfs);
	return vup_no_error();
}
