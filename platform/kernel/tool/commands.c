/*
 * vkfs: the command table and the commands that work on names: listing,
 * status, the directory commands, layers and credentials.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vkern.h>
#include <idswapfs/idswapfs_args.h>

#include "vkfs.h"

/*
 * The commands, what each takes and what -h says of it beyond that, in the
 * order -h lists them (two a line where neither has a note).
 */
const struct command commands[] = {
	{ "ls", "[-l] [dir]", NULL }, { "cat", "file", NULL },
	{ "get", "file hostfile", NULL }, { "put", "[-b size] hostfile file", NULL },
	{ "pwrite", "file offset text", NULL }, { "truncate", "file length", NULL },
	{ "mkdir", "dir", NULL }, { "rmdir", "dir", NULL },
	{ "rm", "file", NULL }, { "mv", "from to", NULL },
	{ "stat", "path", NULL }, { "df", "", NULL },
	{ "chmod", "mode path", NULL }, { "chown", "uid:gid path", NULL },
	{ "touch", "path [mtime]",
	  "makes path when missing; mtime is in seconds\n"
	  "since 1970 (UTC), the time now without it" },
	{ "sync", "", NULL },
	{ "mount", "type [-u up:low,...] [-g up:low,...] dir name",
	  "a layer (type idswap, module idswapfs) over dir,\n"
	  "reached below /name; -u and -g give its user\n"
	  "and group tables; 8 layers at most" },
	{ "umount", "name", "unmounts a layer that mount made" },
	{ "as", "uid:gid[:group,...] command [arg ...]",
	  "runs one command under that credential;\n"
	  "the others run as the stand-in's root" },
};
const size_t ncommands = sizeof(commands) / sizeof(commands[0]);

/* Command c cannot run with the arguments it was given, or is unknown. */
int
miswritten_command(const char *c)
{
	const struct command *k = NULL;
	for (size_t i = 0; i < ncommands; i++)
		if (strcmp(commands[i].name, c) == 0)
			k = &commands[i];
	if (k == NULL)
		fprintf(stderr, "%s: %s: unknown command (vkfs -h lists them)\n", prog, c);
	else
		fprintf(stderr, "%s: %s: wrong arguments (usage: %s%s%s)\n", prog, c, c,
		    *k->args ? " " : "", k->args);
	reported = 1;
	miswritten = 1;
	return EINVAL;
}

/* ---- layers ------------------------------------------------------------------- */

/* A 32-bit number, the whole of s; 0 when it is not one. */
static int
parse_u32(const char *s, uint32_t *v)
{
	char *end;
	if (s == NULL || *s < '0' || *s > '9')
		return 0;
	errno = 0;
	unsigned long n = strtoul(s, &end, 10);
	if (errno || *end != '\0' || n > 0xffffffffUL)
		return 0;
	*v = (uint32_t)n;
	return 1;
}

/* "up:low,up:low,..." into pairs of 32-bit words; the count, -1 if bad. */
static int
parse_pairs(const char *spec, uint32_t *pairs, int max)
{
	char *copy = strdup(spec), *save = NULL;
	int n = 0;
	for (char *tok = strtok_r(copy, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
		char *colon = strchr(tok, ':');
		if (colon == NULL || n == max) {
			n = -1;
			break;
		}
		*colon = '\0';
		if (!parse_u32(tok, &pairs[2 * n]) || !parse_u32(colon + 1, &pairs[2 * n + 1])) {
			n = -1;
			break;
		}
		n++;
	}
	free(copy);
	return n;
}

/* "idswap" (module idswapfs): the target's address (filled in by the
 * facade), the layer block, the two counts and the two table addresses. */
static int
idswap_args(int argc, char **argv, unsigned char *rec, size_t *len)
{
	uint32_t uids[2 * 64], gids[2 * 16], ua = 0, ga = 0;
	int nu = 0, ng = 0, i, seen_u = 0, seen_g = 0;
	for (i = 0; i + 1 < argc; i += 2) {
		int is_u = strcmp(argv[i], "-u") == 0, is_g = strcmp(argv[i], "-g") == 0;
		const char *why = NULL;
		if ((is_u && seen_u++) || (is_g && seen_g++))
			why = "given twice: one table of each";
		else if (is_u && (nu = parse_pairs(argv[i + 1], uids, 64)) >= 0)
			continue;
		else if (is_g && (ng = parse_pairs(argv[i + 1], gids, 16)) >= 0)
			continue;
		else if (is_u || is_g)
			why = is_u ? "not up:low,... (numbers, at most 64 pairs)" :
			    "not up:low,... (numbers, at most 16 pairs)";
		if (why != NULL)
			fprintf(stderr, "%s: mount: bad option %s %s: %s\n", prog, argv[i],
			    argv[i + 1], why);
		else
			fprintf(stderr, "%s: mount: bad option %s %s\n", prog, argv[i],
			    argv[i + 1]);
		reported = 1;
		miswritten = 1;
		return EINVAL;
	}
	if (i != argc)
		return EINVAL;
	if (nu > 0)
		vk_user_put(uids, (size_t)nu * 8, &ua);
	if (ng > 0)
		vk_user_put(gids, (size_t)ng * 8, &ga);
	struct idswap_mount_args a;
	memset(&a, 0, sizeof(a));
	a.ima_nuidpairs = nu;
	a.ima_ngidpairs = ng;
	a.ima_uidpairs = ua;
	a.ima_gidpairs = ga;
	memcpy(rec, &a, sizeof(a));
	*len = sizeof(a);
	return 0;
}

/* Layer types the mount command knows: type, module, options into record. */
typedef int layer_builder(int argc, char **argv, unsigned char *rec, size_t *len);
static const struct layertype {
	const char	*type;
	const char	*module;
	layer_builder	*args;
} layertypes[] = {
	{ "idswap", "idswapfs", idswap_args },
};

static char layer_mounts[MAXLAYERS][4096];	/* volume paths, in mount order */
static int nlayer_mounts;

/* The volume path p as a layer's name: the name the kernel keeps the
 * mount under ("//L/", "/./L" and "/d/../L" are "/L"). */
static void
layer_name(const char *p, char *name, size_t size)
{
	if (vk_mount_name(p, name, size) != 0)
		snprintf(name, size, "%s", p);	/* too long: the mount fails */
}

/* The index of the layer mounted at volume path p, or -1. */
static int
layer_at(const char *p)
{
	char name[sizeof(layer_mounts[0])];
	layer_name(p, name, sizeof(name));
	for (int i = 0; i < nlayer_mounts; i++)
		if (strcmp(layer_mounts[i], name) == 0)
			return i;
	return -1;
}
static char layer_modules[4][64];
static int nlayer_modules;

static int
cmd_mount(int argc, char **argv)
{
	const struct layertype *lt = NULL;
	unsigned char rec[256];
	size_t len = sizeof(rec);
	int e, i;

	if (argc < 4 || (argc - 4) % 2 != 0)
		return EINVAL;
	for (size_t k = 0; k < sizeof(layertypes) / sizeof(layertypes[0]); k++)
		if (strcmp(layertypes[k].type, argv[1]) == 0)
			lt = &layertypes[k];
	if (lt == NULL) {
		complain("mount", argv[1], ENODEV);
		return ENODEV;
	}
	if (nlayer_mounts == MAXLAYERS) {
		fprintf(stderr, "%s: mount: %s: %d layers are mounted, as many as can be\n",
		    prog, argv[argc - 1], MAXLAYERS);
		reported = 1;
		return EBUSY;
	}
	if ((e = lt->args(argc - 4, argv + 2, rec, &len)) != 0)
		return e;
	for (i = 0; i < nlayer_modules; i++)
		if (strcmp(layer_modules[i], lt->module) == 0)
			break;
	if (i == nlayer_modules) {
		const char *path = find_module(lt->module);
		if (path == NULL || nlayer_modules == 4) {
			fprintf(stderr, path == NULL && module_refused ?
			    "%s: mount: %s.kmod is not loaded\n" : "%s: mount: no %s.kmod found\n",
			    prog, lt->module);
			reported = 1;
			return ENOENT;
		}
		if ((e = vk_modload_name(path, layer_modules[i], sizeof(layer_modules[i]))) != 0)
			return simple("mount", path, e);
		nlayer_modules++;
	}
	/* the name as umount finds it; one longer than the kernel keeps is
	 * the name's fault, whatever the target */
	char name[sizeof(layer_mounts[0])];
	if (vk_mount_name(volpath(argv[argc - 1]), name, sizeof(name)) != 0)
		return simple("mount", argv[argc - 1], ENAMETOOLONG);
	if ((e = vk_mount_layer(lt->type, name, volpath(argv[argc - 2]), 0, rec, len)) != 0) {
		/* a layer or the volume at the name already, or a name in
		 * no directory, else the target is at fault */
		struct vk_stat st;
		int at_name = layer_at(name) >= 0 || strcmp(name, MNT) == 0 ||
		    ((e == ENOENT || e == ENOTDIR) && vk_stat(volpath(argv[argc - 2]), &st) == 0 &&
		    (st.mode & 0170000) == 0040000);
		return simple("mount", argv[argc - (at_name ? 1 : 2)], e);
	}
	snprintf(layer_mounts[nlayer_mounts++], sizeof(layer_mounts[0]), "%s", name);
	return 0;
}

/* umount takes only a layer that mount made: the volume stays. */
static int
cmd_umount(int argc, char **argv)
{
	if (argc != 2)
		return EINVAL;
	const char *name = volpath(argv[1]);
	int i = layer_at(name);
	if (i < 0) {
		fprintf(stderr, "%s: umount: %s: no layer is mounted there\n", prog,
		    *argv[1] ? argv[1] : "\"\"");
		reported = 1;
		return EINVAL;
	}
	int e = vk_unmount(layer_mounts[i], 0);
	if (e)
		return simple("umount", argv[1], e);
	memmove(layer_mounts[i], layer_mounts[i + 1],
	    (size_t)(nlayer_mounts - i - 1) * sizeof(layer_mounts[0]));
	nlayer_mounts--;
	return 0;
}

/*
 * "uid:gid[:g,g,...]", each a 32-bit number, none empty; at most 16 groups.
 * 1 when spec is one.
 */
static int
parse_cred(const char *spec, uint32_t *uid, uint32_t *gid, uint32_t *groups, int *ngroups)
{
	char *copy = strdup(spec);
	char *g = copy != NULL ? strchr(copy, ':') : NULL;
	int ok = 0;
	*ngroups = 0;
	if (g != NULL) {
		*g++ = '\0';
		char *list = strchr(g, ':');
		if (list != NULL)
			*list++ = '\0';
		ok = parse_u32(copy, uid) && parse_u32(g, gid);
		for (char *t = list; ok && t != NULL; ) {
			char *comma = strchr(t, ',');
			if (comma != NULL)
				*comma++ = '\0';
			if (*ngroups == 16 || !parse_u32(t, &groups[*ngroups]))
				ok = 0;
			else
				++*ngroups;
			t = comma;
		}
	}
	free(copy);
	return ok;
}

static int dispatch(int, char **);

static int
cmd_as(int argc, char **argv)
{
	uint32_t uid, gid, groups[16];
	int ngroups;
	if (argc < 3)
		return EINVAL;
	if (!parse_cred(argv[1], &uid, &gid, groups, &ngroups))
		return bad_argument("as", "uid:gid[:group,...]", argv[1]);
	vk_cred_set(uid, gid, groups, ngroups);
	int e = dispatch(argc - 2, argv + 2);
	vk_cred_set(0, 0, NULL, 0);
	/* the command run has wrong arguments, not as */
	if (e == EINVAL && !reported)
		miswritten_command(argv[2]);
	return e;
}

static int
cmd_chown(int argc, char **argv)
{
	uint32_t uid, gid, groups[16];
	int n;
	if (argc != 3)
		return EINVAL;
	if (!parse_cred(argv[1], &uid, &gid, groups, &n) || n != 0)
		return bad_argument("chown", "uid:gid", argv[1]);
	return simple("chown", argv[2], vk_chown(volpath(argv[2]), uid, gid));
}

/* Unmounts the layers (last first; one with a mount below its name waits
 * for that one) and unloads their modules. */
int
layers_down(void)
{
	int status = 0, e = 0;
	for (int progress = 1; progress && nlayer_mounts > 0; ) {
		progress = 0;
		for (int i = nlayer_mounts - 1; i >= 0; i--)
			if (vk_unmount(layer_mounts[i], 0) == 0) {
				memmove(layer_mounts[i], layer_mounts[i + 1],
				    (size_t)(nlayer_mounts - i - 1) * sizeof(layer_mounts[0]));
				nlayer_mounts--;
				progress = 1;
			}
	}
	while (nlayer_mounts > 0) {
		const char *name = layer_mounts[--nlayer_mounts];
		if ((e = vk_unmount(name, 0)) != 0) {
			fprintf(stderr, "%s: unmount %s: %s\n", prog, name, errtext(e));
			status = 1;
		}
	}
	while (nlayer_modules > 0) {
		const char *m = layer_modules[--nlayer_modules];
		if ((e = vk_modunload(m)) != 0) {
			fprintf(stderr, "%s: unload %s: %s\n", prog, m, errtext(e));
			status = 1;
		}
	}
	return status;
}


/* ---- commands ----------------------------------------------------------------- */

struct lsctx {
	int	 longfmt;
	char	 dir[4096];
};

static void
fmt_time(int64_t t, char *buf, size_t n)
{
	time_t tt = (time_t)t;
	struct tm tm;
	/* a time no date can show (beyond the host's time_t or years): its seconds */
	if ((int64_t)tt != t || gmtime_r(&tt, &tm) == NULL)
		snprintf(buf, n, "%llds", (long long)t);
	else
		strftime(buf, n, "%Y-%m-%d %H:%M:%S", &tm);
}

static int
ls_one(const struct vk_dirent *de, void *v)
{
	struct lsctx *c = v;
	if (!c->longfmt) {
		printf("%s\n", de->name);
		return 0;
	}
	char path[8192], tbuf[64];
	struct vk_stat st;
	snprintf(path, sizeof(path), "%s/%s", c->dir, de->name);
	int e = vk_stat(path, &st);
	if (e) {
		printf("? %10s %19s %s\n", "?", "?", de->name);
		return 0;
	}
	fmt_time(st.mtime_sec, tbuf, sizeof(tbuf));
	printf("%c %04o %10llu %s %s\n", (st.mode & VK_S_IFMT) == VK_S_IFDIR ? 'd' : '-',
	    st.mode & 07777, (unsigned long long)st.size, tbuf, de->name);
	return 0;
}

static int
cmd_ls(int argc, char **argv)
{
	struct lsctx c = { 0, "" };
	int i = 1;
	if (i < argc && strcmp(argv[i], "-l") == 0) {
		c.longfmt = 1;
		i++;
	}
	if (argc - i > 1)
		return EINVAL;
	snprintf(c.dir, sizeof(c.dir), "%s", volpath(i < argc ? argv[i] : "/"));
	int e = vk_readdir(c.dir, ls_one, &c);
	if (e)
		complain("ls", i < argc ? argv[i] : "/", e);
	return e;
}

static int
cmd_stat(int argc, char **argv)
{
	if (argc != 2)
		return EINVAL;
	struct vk_stat st;
	int e = vk_stat(volpath(argv[1]), &st);
	if (e)
		return simple("stat", argv[1], e);
	char a[64], m[64], c[64];
	fmt_time(st.atime_sec, a, sizeof(a));
	fmt_time(st.mtime_sec, m, sizeof(m));
	fmt_time(st.ctime_sec, c, sizeof(c));
	printf("type=%s mode=%04o size=%llu bytes=%llu blksize=%u uid=%u gid=%u ino=%llu "
	    "flags=%#x\natime=%s\nmtime=%s\nctime=%s\n",
	    (st.mode & VK_S_IFMT) == VK_S_IFDIR ? "dir" : "file", st.mode & 07777,
	    (unsigned long long)st.size, (unsigned long long)st.bytes, st.blksize, st.uid,
	    st.gid, (unsigned long long)st.ino, st.flags, a, m, c);
	return 0;
}

/*
 * mv: an error that concerns the destination (its directory missing, a
 * name there in the way) names it, when the source is there.
 */
static int
cmd_mv(const char *from, const char *to)
{
	int e = vk_rename(volpath(from), volpath(to));
	struct vk_stat st;
	int to_blame = (e == ENOENT || e == ENOTDIR || e == EISDIR || e == ENOTEMPTY ||
	    e == EEXIST) && vk_stat(volpath(from), &st) == 0;
	return simple("mv", to_blame ? to : from, e);
}

static int
cmd_df(int argc, char **argv)
{
	(void)argv;
	if (argc != 1)
		return EINVAL;
	struct vk_statvfs sv;
	int e = vk_statvfs(MNT, &sv);
	if (e)
		return simple("df", NULL, e);
	printf("bsize=%llu blocks=%llu bfree=%llu bavail=%llu files=%llu namemax=%llu type=%s\n",
	    (unsigned long long)sv.bsize, (unsigned long long)sv.blocks,
	    (unsigned long long)sv.bfree, (unsigned long long)sv.bavail,
	    (unsigned long long)sv.files, (unsigned long long)sv.namemax, sv.fstypename);
	return 0;
}

int
run(int argc, char **argv)
{
	const char *c = argv[0];
	int e = dispatch(argc, argv);
	if (e == EINVAL && !reported)
		miswritten_command(c);
	/* what the command printed has gone out, or the command failed */
	errno = 0;
	if ((fflush(stdout) != 0 || ferror(stdout)) && e == 0) {
		e = errno != 0 ? errno : EIO;
		complain(c, "standard output", e);
	}
	if (ferror(stdout)) {
		__fpurge(stdout);	/* what could not go out is dropped */
		clearerr(stdout);
	}
	reported = 0;
	return e;
}

/*
 * The names of one directory of the volume, as walk_one reads them for the
 * walks below (the files that hold data not written back, the entries whose
 * writes failed): a directory's name ends in a slash.
 */
struct unwritten_walk {
	char	**names;
	size_t	  n, cap;
};

static int
walk_one(const struct vk_dirent *d, void *ctx)
{
	struct unwritten_walk *w = ctx;
	if (strcmp(d->name, ".") == 0 || strcmp(d->name, "..") == 0)
		return 0;
	if (w->n == w->cap) {
		size_t cap = w->cap ? 2 * w->cap : 64;
		char **nn = realloc(w->names, cap * sizeof(*nn));
		if (nn == NULL)
			return ENOMEM;
		w->names = nn;
		w->cap = cap;
	}
	/* a directory is marked by a slash at its end */
	size_t len = strlen(d->name);
	char *name = malloc(len + 2);
	if (name == NULL)
		return ENOMEM;
	memcpy(name, d->name, len);
	name[len] = d->type == 4 ? '/' : '\0';
	name[len + 1] = '\0';
	w->names[w->n++] = name;
	return 0;
}

/*
 * One name of the lost-file list, a line of its own: as it is, or in
 * double quotes with \" \\ \n \t and \ooo for the bytes that would make
 * the line unclear (a name of the volume always starts with a slash, so a
 * line that starts with a quote is a quoted one).
 */
static void
put_lost_name(FILE *out, const char *name)
{
	int plain = 1;
	size_t len = strlen(name);
	for (size_t i = 0; i < len && plain; i++) {
		unsigned char ch = (unsigned char)name[i];
		plain = ch >= 0x20 && ch != 0x7f && ch != '"' && ch != '\\';
	}
	if (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\t'))
		plain = 0;
	if (plain) {
		fprintf(out, "%s\n", name);
		return;
	}
	fputc('"', out);
	for (size_t i = 0; i < len; i++) {
		unsigned char ch = (unsigned char)name[i];
		if (ch == '"' || ch == '\\')
			fprintf(out, "\\%c", ch);
		else if (ch == '\n')
			fputs("\\n", out);
		else if (ch == '\t')
			fputs("\\t", out);
		else if (ch < 0x20 || ch == 0x7f)
			fprintf(out, "\\%03o", ch);
		else
			fputc(ch, out);
	}
	fputs("\"\n", out);
}

/*
 * Walks the volume's tree below dir (a name inside the volume): visit is
 * called with each path and whether it is a directory, before the walk goes
 * into it; a visit that returns nonzero ends the walk.
 */
static int
walk_tree(const char *dir, int (*visit)(const char *path, int isdir, void *ctx),
    void *ctx)
{
	struct unwritten_walk w = { NULL, 0, 0 };
	int stop = 0;
	if (vk_readdir(volpath(dir), walk_one, &w) == 0) {
		for (size_t i = 0; i < w.n && !stop; i++) {
			char path[4096];
			size_t len = strlen(w.names[i]);
			int isdir = len > 0 && w.names[i][len - 1] == '/';
			if (isdir)
				w.names[i][len - 1] = '\0';
			if ((size_t)snprintf(path, sizeof(path), "%s/%s",
			    strcmp(dir, "/") == 0 ? "" : dir, w.names[i]) >= sizeof(path))
				continue;
			stop = visit(path, isdir, ctx);
			if (!stop && isdir)
				stop = walk_tree(path, visit, ctx);
		}
	}
	for (size_t i = 0; i < w.n; i++)
		free(w.names[i]);
	free(w.names);
	return stop;
}

/* Names the files that hold data not written back, until want are found. */
struct unwritten_find {
	long	 want, found;
	FILE	*out;
};

static int
unwritten_visit(const char *path, int isdir, void *ctx)
{
	struct unwritten_find *uf = ctx;
	(void)isdir;
	int yes = 0;
	if (vk_unwritten(volpath(path), &yes) == 0 && yes) {
		put_lost_name(uf->out, path);
		uf->found++;
	}
	return uf->found >= uf->want;
}

/*
 * After a write-back (sync, unmount) that failed: which files hold data
 * that has not reached the image, and so is lost at the end (lost) or
 * waits for a later sync.  Nothing is said when none does.
 */
void
report_unwritten(const char *cmd, int lost)
{
	long want = 0;
	if (vk_unwritten_count(MNT, &want) != 0 || want == 0)
		return;
	fprintf(stderr, "%s: %s: the data of %ld file%s %s:\n", prog,
	    cmd, want, want == 1 ? "" : "s", lost ? "did not reach the image and is lost" :
	    "has not reached the image yet");
	struct unwritten_find uf = { want, 0, stderr };
	walk_tree("/", unwritten_visit, &uf);
	if (uf.found < want)
		fprintf(stderr, "(%ld not found by name)\n", want - uf.found);
}

/*
 * Entries of a FAT volume whose update did not reach the image.  A file's
 * number there (as stat gives it) is the place of its entry: 32 bytes at
 * number x 32.  Each
 * delayed write that failed is compared with what the image holds; an
 * entry found by walking the volume whose bytes differ names its file.
 */
struct lost_block {
	uint64_t	 off;
	size_t		 len;
	unsigned char	*want;		/* what the write would have put there */
	unsigned char	*diff;		/* 1 where the image holds other bytes;
					 * 0 once an entry explains it */
};
struct lost_blocks {
	struct lost_block *b;
	size_t	n, cap;
	int	fd;			/* the image */
};

static int
take_lost(uint64_t off, const void *data, size_t len, void *ctx)
{
	struct lost_blocks *l = ctx;
	if (l->n == l->cap) {
		size_t cap = l->cap ? 2 * l->cap : 16;
		struct lost_block *nb = realloc(l->b, cap * sizeof(*nb));
		if (nb == NULL)
			return ENOMEM;
		l->b = nb;
		l->cap = cap;
	}
	struct lost_block *b = &l->b[l->n];
	b->off = off;
	b->len = len;
	b->want = malloc(len);
	b->diff = malloc(len);
	unsigned char *have = malloc(len);
	if (b->want == NULL || b->diff == NULL || have == NULL) {
		free(b->want);
		free(b->diff);
		free(have);
		return ENOMEM;
	}
	memcpy(b->want, data, len);
	ssize_t r = pread(l->fd, have, len, (off_t)off);
	for (size_t i = 0; i < len; i++)
		b->diff[i] = r != (ssize_t)len || have[i] != b->want[i];
	free(have);
	l->n++;
	return 0;
}

/* Files whose entries did not reach the image: atime-only ones in one list,
 * others in the other (each a newline-ended run of lines). */
struct entry_walk {
	struct lost_blocks *l;
	char	*atime, *other;
	size_t	 natime, nother;
	FILE	*fa, *fo;
};


/* The entry of a file numbered fileno (named path) against the writes that
 * failed. */
static void
entry_check(const char *path, uint64_t fileno, struct entry_walk *ew)
{
	if (fileno > UINT64_MAX / 32)
		return;
	uint64_t at = fileno * 32;
	for (size_t i = 0; i < ew->l->n; i++) {
		struct lost_block *b = &ew->l->b[i];
		if (at < b->off || at + 32 > b->off + b->len)
			continue;
		unsigned char *d = b->diff + (at - b->off);
		int any = 0, other = 0;
		for (int k = 0; k < 32; k++)
			if (d[k]) {
				any = 1;
				/* bytes 18 and 19: the access date */
				other |= k != 18 && k != 19;
			}
		if (!any)
			continue;
		put_lost_name(other ? ew->fo : ew->fa, path);
		if (other)
			ew->nother++;
		else {
			ew->natime++;
			d[18] = d[19] = 0;	/* explained */
		}
		return;
	}
}

static int
entry_visit(const char *path, int isdir, void *ctx)
{
	struct vk_stat st;
	if (!isdir && vk_stat(volpath(path), &st) == 0)
		entry_check(path, st.ino, ctx);
	return 0;
}

/*
 * After a write-back (sync, unmount) that failed: the files whose entries
 * (size, dates, attributes) did not reach the image, and those of which
 * only the access date was not updated, each list under a line of its own.
 * 1 when writes failed and what they did not bring to the image was access
 * dates alone (or nothing), 0 otherwise.
 */
int
report_entries(const char *cmd)
{
	struct lost_blocks l = { NULL, 0, 0, -1 };
	long unkept = 0;
	int fat = mounted_type != NULL && strcmp(mounted_type, "fat") == 0;
	if (fat && image_arg != NULL)
		l.fd = open(image_arg, O_RDONLY | O_CLOEXEC);
	if (vk_lost_writes(l.fd >= 0 ? take_lost : NULL, &l, &unkept) != 0)
		unkept++;
	int only_atime = unkept == 0 && (l.fd >= 0 || !fat);
	if (l.fd >= 0 && l.n > 0) {
		struct entry_walk ew = { &l, NULL, NULL, 0, 0, NULL, NULL };
		size_t sa = 0, so = 0;
		ew.fa = open_memstream(&ew.atime, &sa);
		ew.fo = open_memstream(&ew.other, &so);
		if (ew.fa != NULL && ew.fo != NULL)
			walk_tree("/", entry_visit, &ew);
		if (ew.fa != NULL)
			fclose(ew.fa);
		if (ew.fo != NULL)
			fclose(ew.fo);
		if (ew.nother > 0)
			fprintf(stderr, "%s: %s: the changes to the entr%s of %zu file%s did "
			    "not reach the image%s (size, dates and attributes there as "
			    "they were):\n%s", prog, cmd, ew.nother == 1 ? "y" : "ies",
			    ew.nother, ew.nother == 1 ? "" : "s",
			    strcmp(cmd, "unmount") == 0 ? " and are lost" : "", ew.other);
		if (ew.natime > 0)
			fprintf(stderr, "%s: %s: the access date of %zu file%s was not "
			    "updated:\n%s", prog, cmd, ew.natime, ew.natime == 1 ? "" : "s",
			    ew.atime);
		free(ew.atime);
		free(ew.other);
		/* any byte not explained by an access date: more was lost */
		for (size_t i = 0; i < l.n; i++)
			for (size_t k = 0; k < l.b[i].len && only_atime; k++)
				only_atime = !l.b[i].diff[k];
	}
	if (l.n == 0)
		only_atime = 0;		/* the write-back failed otherwise */
	if (l.fd >= 0)
		close(l.fd);
	for (size_t i = 0; i < l.n; i++) {
		free(l.b[i].want);
		free(l.b[i].diff);
	}
	free(l.b);
	return only_atime;
}

static int
cmd_sync(int argc, char **argv)
{
	(void)argv;
	if (argc != 1)
		return EINVAL;
	int e = simple("sync", NULL, vk_sync());
	if (e) {
		report_unwritten("sync", 0);
		(void)report_entries("sync");
	}
	return e;
}

/*
 * rm and rmdir: one that fails once the name is gone (its space could not
 * be freed on the image) says that the name went and the space stays in
 * use until the volume is checked.
 */
static int
cmd_remove(const char *c, const char *path, int e)
{
	struct vk_stat st;
	if (e == 0 || e == ENOENT || vk_stat(volpath(path), &st) != ENOENT)
		return simple(c, path, e);
	int fat = mounted_type != NULL && strcmp(mounted_type, "fat") == 0;
	reported = 1;
	fprintf(stderr, "%s: %s: %s: %s: removed, but its %s stay%s allocated "
	    "(%s)\n", prog, c, path, errtext(e), fat ? "clusters" : "space",
	    fat ? "" : "s", fat ? "lost clusters, which fsck.fat reclaims" :
	    "until the volume is checked");
	return e;
}

static int
dispatch(int argc, char **argv)
{
	const char *c = argv[0];
	if (strcmp(c, "ls") == 0) return cmd_ls(argc, argv);
	if (strcmp(c, "cat") == 0) return cmd_cat(argc, argv);
	if (strcmp(c, "get") == 0) return cmd_get(argc, argv);
	if (strcmp(c, "put") == 0) return cmd_put(argc, argv);
	if (strcmp(c, "pwrite") == 0) return cmd_pwrite(argc, argv);
	if (strcmp(c, "stat") == 0) return cmd_stat(argc, argv);
	if (strcmp(c, "df") == 0) return cmd_df(argc, argv);
	if (strcmp(c, "sync") == 0) return cmd_sync(argc, argv);
	if (strcmp(c, "mount") == 0) return cmd_mount(argc, argv);
	if (strcmp(c, "umount") == 0) return cmd_umount(argc, argv);
	if (strcmp(c, "as") == 0) return cmd_as(argc, argv);
	if (strcmp(c, "chown") == 0) return cmd_chown(argc, argv);
	if (argc == 2 && strcmp(c, "mkdir") == 0)
		return simple(c, argv[1], vk_mkdir(volpath(argv[1]), 0755));
	if (argc == 2 && strcmp(c, "rmdir") == 0)
		return cmd_remove(c, argv[1], vk_rmdir(volpath(argv[1])));
	if (argc == 2 && strcmp(c, "rm") == 0)
		return cmd_remove(c, argv[1], vk_unlink(volpath(argv[1])));
	if (argc == 3 && strcmp(c, "mv") == 0)
		return cmd_mv(argv[1], argv[2]);
	if (argc == 3 && strcmp(c, "truncate") == 0) {
		unsigned long long len;
		if (!parse_unsigned(argv[2], 0, INT64_MAX, &len))
			return bad_argument(c, "length", argv[2]);
		if (handover) {
			int hfd, e = open_handed(c, argv[1], VK_O_WRONLY, &hfd);
			if (e)
				return e;
			e = ftruncate(hfd, (off_t)len) != 0 ? errno : 0;
			return simple(c, argv[1], close_handed(hfd, e));
		}
		return simple(c, argv[1], vk_truncate(volpath(argv[1]), len));
	}
	if (argc == 3 && strcmp(c, "chmod") == 0) {
		unsigned long long mode;
		if (!parse_unsigned(argv[1], 8, 07777, &mode))
			return bad_argument(c, "mode", argv[1]);
		return simple(c, argv[2], vk_chmod(volpath(argv[2]), (uint32_t)mode));
	}
	if ((argc == 2 || argc == 3) && strcmp(c, "touch") == 0) {
		long long mtime = 0;
		if (argc == 3 && !parse_signed(argv[2], INT64_MIN, INT64_MAX, &mtime)) {
			fprintf(stderr, "%s: touch: bad mtime \"%s\" (seconds since 1970)\n",
			    prog, argv[2]);
			reported = 1;
			miswritten = 1;
			return EINVAL;
		}
		if (handover) {
			/* the times of the object, made when it is missing */
			int hfd, e = open_handed(c, argv[1], VK_O_WRONLY | VK_O_CREAT, &hfd);
			if (e)
				return e;
			struct timespec ts[2] = { { (time_t)mtime, 0 }, { (time_t)mtime, 0 } };
			if ((long long)ts[0].tv_sec != mtime)
				e = EOVERFLOW;	/* beyond the host's time_t */
			else if (futimens(hfd, argc == 3 ? ts : NULL) != 0)
				e = errno;
			return simple(c, argv[1], close_handed(hfd, e));
		}
		/* the kernel takes -1 for "no time given": it would be a no-op */
		if (argc == 3 && mtime == -1) {
			fprintf(stderr, "%s: touch: %s: mtime -1 cannot be set on a volume\n",
			    prog, argv[1]);
			reported = 1;
			return EINVAL;
		}
		const char *p = volpath(argv[1]);
		struct vk_stat st;
		/* a file that touch makes goes again when touch fails (as in
		 * put and pwrite) */
		int made = 0, e = 0;
		if (vk_stat(p, &st) == ENOENT) {
			int fd;
			e = vk_open(p, VK_O_WRONLY | VK_O_CREAT | VK_O_EXCL, 0644, &fd);
			if (e == EEXIST)
				e = 0;
			else if (e)
				return simple(c, argv[1], e);
			else {
				made = 1;
				e = vk_close(fd);
			}
		}
		if (!e && argc == 3) {
			int64_t t = mtime;
			e = vk_utimes(p, &t, &t);
		} else if (!e)
			e = vk_utimes(p, NULL, NULL);
		if (e && made) {
			complain(c, argv[1], e);
			int e2 = vk_unlink(p);
			if (e2)
				fprintf(stderr, "%s: touch: %s: the file made is left: %s\n",
				    prog, argv[1], errtext(e2));
			return e;
		}
		return simple(c, argv[1], e);
	}
	return miswritten_command(c);
}
