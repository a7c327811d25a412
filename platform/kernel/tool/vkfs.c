/*
 * vkfs: mounts a disk image through a kernel file-system module running on
 * the kernel stand-in and runs file commands on it, given on the command
 * line or, without one, read as a script from standard input.
 *
 *   vkfs [-h] [-m module.kmod] [-t type] [-o options] [-r] [-k] [-v vnodes]
 *        image [command [arg ...]]
 *
 * -m names the module file (else $VKFS_MODULE, else the module of the type
 * -t names, looked for in ../lib/velkor from vkfs's directory, beside vkfs
 * and, by the build tree's vkfs only, in the build tree; a named one too
 * must be a file no other user can change, see module_trusted); -t names the file-system type (else the type of the loaded
 * module); -o options build the type's argument record (table fstypes); -h
 * prints the commands, options and known types.  -r mounts read-only on a
 * read-only device, -k goes on after a failed command of a script, -v sets
 * the number of vnodes kept before recycling.
 *
 * The type "portal" takes no image: the image argument is the server's
 * socket, made by vkfs and handed to the server -o server=COMMAND starts;
 * the commands that open a file work through the descriptor it hands over.
 *
 * Paths inside the volume are absolute ("/dir/file").  The commands and
 * what they take are in the table `commands' (commands.c), which -h lists.
 *
 * With -t memfs the volume is a new in-memory file system and the image
 * operand is "-".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <vkern.h>
#include <velkor-stdfds.h>
#include <velkor-trust.h>

#include "vkfs.h"

const char *image_arg;
int reported;
int miswritten;

const char *prog = "vkfs";
int stop_on_error = 1;

const char *
errtext(int e)
{
	if (e == VK_EBALANCE)
		return "kernel balance check failed";
	if (e == VK_EFTYPE)
		return "Inappropriate file type or format";
	return strerror(e);
}

void
complain(const char *cmd, const char *what, int e)
{
	reported = 1;
	if (what != NULL && *what == '\0')
		what = "\"\"";	/* an empty operand, shown as one */
	if (portal_server_ended && e == EINTR) {
		fprintf(stderr, "%s: %s: %s%sthe portal server has ended\n", prog, cmd,
		    what ? what : "", what ? ": " : "");
		return;
	}
	fprintf(stderr, "%s: %s: %s%s%s\n", prog, cmd, what ? what : "", what ? ": " : "",
	    errtext(e));
}

char *
volpath(const char *p)
{
	static char buf[2][4096];
	static int which;
	which ^= 1;
	if (p != NULL && p[0] == '\0')
		buf[which][0] = '\0';	/* no name: not the root, but nothing (ENOENT) */
	else if (p == NULL || strcmp(p, "/") == 0)
		snprintf(buf[which], sizeof(buf[which]), "%s", MNT);
	else if (p[0] == '/')
		snprintf(buf[which], sizeof(buf[which]), "%s%s", MNT, p);
	else
		snprintf(buf[which], sizeof(buf[which]), "%s/%s", MNT, p);
	return buf[which];
}

/*
 * Reads the whole text as an unsigned number in the base (0: 0x.. hex,
 * 0.. octal, else decimal) up to max; returns 0 when it is not one.
 */
int
parse_unsigned(const char *s, int base, unsigned long long max, unsigned long long *out)
{
	if (s == NULL || *s < '0' || *s > '9')
		return 0;
	char *end;
	errno = 0;
	unsigned long long v = strtoull(s, &end, base);
	if (errno != 0 || *end != '\0' || v > max)
		return 0;
	*out = v;
	return 1;
}

/* Reads the whole text as a signed number (C notation) from min to max. */
int
parse_signed(const char *s, long long min, long long max, long long *out)
{
	if (s == NULL || *s == '\0' || *s == ' ' || *s == '\t')
		return 0;
	char *end;
	errno = 0;
	long long v = strtoll(s, &end, 0);
	if (errno != 0 || *end != '\0' || v < min || v > max)
		return 0;
	*out = v;
	return 1;
}

int
bad_value(const char *opt, const char *val)
{
	if (val == NULL)
		fprintf(stderr, "%s: option %s needs a value\n", prog, opt);
	else
		fprintf(stderr, "%s: bad value \"%s\" for option %s\n", prog, val, opt);
	return EINVAL;
}

int
bad_argument(const char *cmd, const char *what, const char *val)
{
	fprintf(stderr, "%s: %s: bad %s \"%s\"\n", prog, cmd, what, val);
	reported = 1;
	miswritten = 1;
	return EINVAL;
}

int
simple(const char *cmd, const char *arg, int e)
{
	if (e)
		complain(cmd, arg, e);
	return e;
}

/*
 * The file of module 'name', looked for from the directory that holds
 * vkfs, the program file itself (never argv[0], the current directory or
 * another searched place): in ../lib/velkor from there (an installed tree:
 * bin/vkfs, lib/velkor/NAME.kmod; the installed libraries' directory,
 * whatever it is called) and beside vkfs; the vkfs of the build tree, and
 * only it, also looks where the build tree puts the modules.  A module
 * file found, and every directory and link on the way to it, must belong
 * to root or the caller, and no other user may write them (group write
 * counts only where the group holds no other user): else vkfs names the
 * one that failed and uses none.  NULL when none is found.
 */
#ifndef VKFS_KERNEL_DIR
#define VKFS_KERNEL_DIR "../lib/velkor"	/* from bin/ to the modules */
#endif

static int
mine(uid_t uid)
{
	return uid == 0 || uid == geteuid();
}

/* Whether the only users who may write the file or directory at path
 * (status st, its last name not followed) through its group bits are
 * root, the caller and its owner. */
static int
group_writers_trusted(const char *path, const struct stat *st)
{
	return velkor_group_writers_trusted(path, 0, st->st_uid, st->st_gid);
}

/* Why resolve_trusted refused: the host's error (0: the rule), and for the
 * rule what it refused and why. */
static int trust_errno;
static char trust_what[PATH_MAX];
static const char *trust_why;

/* -1, noting what refused path and why. */
static int
refuse(const char *path, size_t len, const char *why)
{
	snprintf(trust_what, sizeof(trust_what), "%.*s", (int)len, path);
	trust_why = why;
	return -1;
}

/* Whether users other than root, the caller and its owner may write the
 * file or directory at path (status st). */
static int
others_write(const char *path, const struct stat *st)
{
	return (st->st_mode & S_IWOTH) ||
	    ((st->st_mode & S_IWGRP) && !group_writers_trusted(path, st));
}

/* 1 when no other user can put, take away or rename the entry e (at
 * path) in the directory d (its name the first dlen bytes of path): d
 * belongs to root or the caller and no other user may write it, or it is
 * sticky and e belongs to root or the caller.  Else -1, saying why: in a
 * sticky directory that others write, the entry of another user is what
 * failed. */
static int
entry_trusted(const char *path, size_t dlen, const struct stat *d, const struct stat *e)
{
	char dir[PATH_MAX];
	if (!mine(d->st_uid))
		return refuse(path, dlen, "a directory of another user");
	snprintf(dir, sizeof(dir), "%.*s", (int)dlen, path);
	if (others_write(dir, d) && !((d->st_mode & S_ISVTX) && mine(e->st_uid))) {
		if (!(d->st_mode & S_ISVTX))
			return refuse(path, dlen, "a directory that other users may write");
		return refuse(path, strlen(path), S_ISDIR(e->st_mode) ?
		    "a directory of another user in a sticky directory" : S_ISLNK(e->st_mode) ?
		    "a link of another user in a sticky directory" :
		    "a file of another user in a sticky directory");
	}
	return 1;
}

/*
 * Resolves path one name at a time into real (PATH_MAX bytes), following
 * a symbolic link only where it belongs to root or the caller and its
 * directory is one no other user can change; every directory on the way, and the file, must be such.  Then
 * no other user can make real name another file before it is loaded.
 * 1: real names a module file that may be loaded; 0: there is none; -1:
 * something on the way another user could have put or changed.
 */
static int
resolve_trusted(const char *path, char *real)
{
	char todo[PATH_MAX], link[PATH_MAX];
	struct stat dst, st;
	int links = 0;

	trust_errno = 0;
	if (path[0] != '/')
		return 0;
	if (strlen(path) >= sizeof(todo)) {
		trust_errno = ENAMETOOLONG;
		return -1;
	}
	snprintf(todo, sizeof(todo), "%s", path);
	strcpy(real, "/");
	if (lstat(real, &dst) != 0)
		return 0;
	char *p = todo;
	for (;;) {
		while (*p == '/')
			p++;
		if (*p == '\0') {
			trust_errno = EISDIR;	/* a directory, not a file */
			return -1;
		}
		char *end = p + strcspn(p, "/");
		int last = *end == '\0';
		*end = '\0';
		size_t rl = strlen(real);
		if (strcmp(p, ".") == 0 || strcmp(p, "..") == 0) {
			if (p[1] == '.' && rl > 1) {
				while (rl > 1 && real[rl - 1] != '/')
					rl--;
				real[rl > 1 ? rl - 1 : 1] = '\0';
				if (lstat(real, &dst) != 0) {
					trust_errno = errno;
					return -1;
				}
			}
			if (last) {
				trust_errno = EISDIR;
				return -1;
			}
			p = end + 1;
			continue;
		}
		size_t pl = strlen(p);
		if (rl + 1 + pl >= PATH_MAX) {
			trust_errno = ENAMETOOLONG;
			return -1;
		}
		if (rl > 1)
			real[rl++] = '/';
		memcpy(real + rl, p, pl + 1);
		rl -= rl > 1;	/* the directory's length again */
		if (lstat(real, &st) != 0) {
			trust_errno = errno;
			return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
		}
		if (entry_trusted(real, rl, &dst, &st) < 0)
			return -1;
		if (S_ISLNK(st.st_mode)) {
			if (!mine(st.st_uid))
				return refuse(real, strlen(real), "a link of another user");
			ssize_t n = readlink(real, link, sizeof(link) - 1);
			if (n <= 0 || ++links > 40) {
				trust_errno = n < 0 ? errno : ELOOP;
				return -1;
			}
			link[n] = '\0';
			/* on from the link's text, then the rest of the path */
			char rest[PATH_MAX];
			size_t restl = last ? 0 : strlen(end + 1);
			if ((size_t)n + 1 + restl >= sizeof(todo)) {
				trust_errno = ENAMETOOLONG;
				return -1;
			}
			memcpy(rest, last ? "" : end + 1, restl + 1);
			memcpy(todo, link, (size_t)n);
			todo[n] = '/';
			memcpy(todo + n + (restl > 0), rest, restl + 1);
			real[rl > 1 ? rl : 1] = '\0';
			if (link[0] == '/')
				strcpy(real, "/");
			if (lstat(real, &dst) != 0) {
				trust_errno = errno;
				return -1;
			}
			p = todo;
			continue;
		}
		if (last) {
			if (S_ISDIR(st.st_mode)) {
				trust_errno = EISDIR;
				return -1;
			}
			if (!S_ISREG(st.st_mode))
				return refuse(real, strlen(real), "not a regular file");
			if (!mine(st.st_uid))
				return refuse(real, strlen(real), "a file of another user");
			if (others_write(real, &st))
				return refuse(real, strlen(real), "a file that other users may write");
			return 1;
		}
		if (!S_ISDIR(st.st_mode))
			return 0;
		dst = st;
		p = end + 1;
	}
}

/* 1: path is a module file vkfs may load, its resolved name in real; 0:
 * there is none; -1: there is one that another user could have put or
 * changed, or reached through a directory or link such a user could
 * change (said so). */
static int
module_trusted(const char *path, char *real)
{
	int t = resolve_trusted(path, real);
	if (t < 0 && trust_errno != 0)
		fprintf(stderr, "%s: %s: not loaded: %s\n", prog, path, strerror(trust_errno));
	else if (t < 0)
		fprintf(stderr, "%s: %s: not loaded: %s: %s (a module, and every "
		    "directory and link on the way to it, must belong to root or the "
		    "caller, and no other user may write them)\n", prog, path,
		    trust_what, trust_why);
	return t;
}

/*
 * A module that -m or VKFS_MODULE names is held to the same rule, a
 * relative name taken from the current directory.  1: real names it; 0:
 * there is no such file (the load says so); -1: refused (said so).
 */
static int
named_module_trusted(const char *name, char *real)
{
	char cwd[PATH_MAX], path[2 * PATH_MAX];
	if (name[0] == '/')
		snprintf(path, sizeof(path), "%s", name);
	else if (getcwd(cwd, sizeof(cwd)) != NULL)
		snprintf(path, sizeof(path), "%s/%s", cwd, name);
	else {
		fprintf(stderr, "%s: %s: not loaded: the current directory: %s\n", prog,
		    name, strerror(errno));
		return -1;
	}
	return module_trusted(path, real);
}

/* set when find_module found a module file but did not trust it */
int module_refused;

const char *
find_module(const char *name)
{
	static char real[PATH_MAX];
	char buf[PATH_MAX + 512], self[PATH_MAX];

	if (strlen(name) > 256)
		return NULL;
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	if (n <= 0 || (size_t)n >= sizeof(self) - 1)
		return NULL;	/* no place of its own: -m names the module */
	self[n] = '\0';
	*strrchr(self, '/') = '\0';
	int places = 2;
#ifdef VKFS_BUILD_DIR
	char build[PATH_MAX];
	if (realpath(VKFS_BUILD_DIR, build) != NULL && strcmp(build, self) == 0)
		places = 3;
#endif
	for (int i = 0; i < places; i++) {
		if (i == 0)
			snprintf(buf, sizeof(buf), "%s/" VKFS_KERNEL_DIR "/%s.kmod", self, name);
		else if (i == 1)
			snprintf(buf, sizeof(buf), "%s/%s.kmod", self, name);
#ifdef VKFS_BUILD_MODULES
		else
			snprintf(buf, sizeof(buf), VKFS_BUILD_MODULES "/%s/%s.kmod", name, name);
#endif
		int t = module_trusted(buf, real);
		if (t < 0)
			module_refused = 1;
		if (t != 0)
			return t > 0 ? real : NULL;
	}
	return NULL;
}

/*
 * Output and messages must not land on the volume: standard output or
 * standard error that is the image, or a device that holds it (the
 * image itself, the disk of the file system the image file lies on, or a
 * loop device backed by the image), makes vkfs refuse to start.  The message goes to standard error only
 * when that is not the one at fault.  0, else 1.
 */
static int
outputs_apart(const char *image)
{
	struct stat st;
	int bad[3] = { 0, 0, 0 };
	transfer_image(image);
	for (int fd = 1; fd <= 2; fd++)
		if (fstat(fd, &st) == 0)
			bad[fd] = image_reach(fd, &st);
	if (!bad[1] && !bad[2])
		return 0;
	if (!bad[2]) {
		fprintf(stderr, "%s: standard output: %s: %s\n", prog, image,
		    bad[1] == 1 ? "is the image of the volume" :
		    "is the device that holds the image of the volume");
	}
	return 1;
}

/* -v: the kernel sizes tables by it */
#define VNODES_MAX VK_MAXVNODES

#define USAGE "usage: %s [-h] [-m module.kmod] [-t type] [-o options] [-r] [-k] " \
	"[-v vnodes] image [command [arg ...]]\n"

static void
usage(void)
{
	fprintf(stderr, USAGE, prog);
	exit(2);
}

/* -h's list of the commands: a command, and its note or the next command. */
static void
help_commands(void)
{
	char syn[2][80];
	for (size_t i = 0; i < ncommands; i++) {
		const struct command *k = &commands[i];
		for (size_t j = 0; j < 2 && i + j < ncommands; j++)
			snprintf(syn[j], sizeof(syn[j]), "%s%s%s", k[j].name,
			    *k[j].args ? " " : "", k[j].args);
		if (k->note == NULL && i + 1 < ncommands && k[1].note == NULL) {
			printf("  %-26s%s\n", syn[0], syn[1]);
			i++;
			continue;
		}
		if (k->note == NULL) {
			printf("  %s\n", syn[0]);
			continue;
		}
		/* the note beside a short synopsis, else below it */
		if (strlen(syn[0]) < 26)
			printf("  %-26s", syn[0]);
		else
			printf("  %s\n%28s", syn[0], "");
		for (const char *p = k->note; *p; p++) {
			putchar(*p);
			if (*p == '\n')
				printf("%28s", "");
		}
		putchar('\n');
	}
}

static void
help(void)
{
	printf(USAGE, prog);
	fputs("\n"
	    "Mounts a disk image through a kernel file-system module running on the\n"
	    "kernel stand-in and runs one command, or a script read from standard input\n"
	    "(one command a line, \"...\" quotes, # comments).\n"
	    "\n"
	    "Options:\n"
	    "  -h              print this help\n"
	    "  -m module.kmod  the module to load (else $VKFS_MODULE, else the module\n"
	    "                  of the type -t names, found in ../lib/velkor from\n"
	    "                  vkfs's directory or beside vkfs, and by the vkfs of\n"
	    "                  the build tree in that tree; a module file, or a\n"
	    "                  directory or link on its way, that others could\n"
	    "                  change is not loaded, also when -m or $VKFS_MODULE\n"
	    "                  names it; a relative name is taken from the\n"
	    "                  current directory)\n"
	    "  -t type         the file-system type (else the type of the loaded module)\n"
	    "  -o options      mount options, separated by commas (see Types)\n"
	    "  -r              read-only device and mount (-o ro: the same)\n"
	    "  -k              go on after a failed command of a script\n"
	    "  -v vnodes       vnodes kept before they are recycled, 1 to 1048576\n"
	    "\n"
	    "Commands (paths inside the volume start with /):\n", stdout);
	help_commands();
	fputs("\n"
	    "Types:\n", stdout);
	for (size_t i = 0; i < nfstypes; i++) {
		printf("  %s (module %s)\n    -o %s\n", fstypes[i].type, fstypes[i].module,
		    fstypes[i].options);
		if (fstypes[i].notes)
			printf("    %s\n", fstypes[i].notes);
	}
	fputs("  memfs: an empty in-memory file system for trying layers; the image\n"
	    "    is \"-\", no module and no options\n"
	    "  any other type: a record of the device only\n"
	    "    -o ro,sync,async\n"
	    "  N is a number (0x.. hex, 0.. octal), OOO octal permission bits, SECONDS\n"
	    "  the offset of local time east of UTC, -86400 to 86400.\n"
	    "\n"
	    "Exit status: 0, 1 when a command or a kernel balance check failed, 2 for\n"
	    "a bad command line, also when the command on it is unknown or has wrong\n"
	    "arguments (in a script such a command fails: status 1).  With VKFS_CONSOLE\n"
	    "set, the kernel console is copied to standard error at the end.  With\n"
	    "VKFS_CLOCK_SEED=N (a number), the kernel's clock is seeded: every reading\n"
	    "is a function of N and of the readings before it, so a run that depends on\n"
	    "the clock repeats.  SIGINT, SIGTERM or SIGHUP: the command in hand\n"
	    "finishes (one that waits on the host, as on a FIFO that gives or takes\n"
	    "nothing, fails at once), the volume is unmounted, and vkfs ends by the\n"
	    "signal (a portal server still there 5 seconds after SIGTERM is killed);\n"
	    "SIGPIPE fails the command that writes.\n"
	    "\n"
	    "An image has one writer or any number of readers: vkfs locks it (flock)\n"
	    "exclusively, with -r or -o ro shared, and a vkfs that finds it locked\n"
	    "against it fails at once (a loop device is locked with the files it\n"
	    "lies in).  A put that fails removes the file it made, a get that fails\n"
	    "the host file it made.  A put over a file on FAT writes the new\n"
	    "contents beside it, and they take its place once on the image: a put\n"
	    "that fails leaves the old file; where the volume has no room for both,\n"
	    "it writes in place, and a failure then says the old contents are lost.\n"
	    "A command's data reaches the image when it is written back: at sync, at\n"
	    "the unmount at the end, or earlier when memory is needed.  A write-back\n"
	    "can still fail after the command has succeeded (a full host file system,\n"
	    "a file-size limit) and lose that data: sync and the unmount then name\n"
	    "the files that hold data that did not reach the image, one a line (in\n"
	    "\"...\" with \\ escapes where a name holds a control character, \" or \\);\n"
	    "on FAT, also the files whose entries (size, dates) did not reach it, and\n"
	    "those whose access date was not updated: a run that lost no more than\n"
	    "access dates keeps its status;\n"
	    "from then on, a write that would take the data waiting past 8 MiB fails\n"
	    "with that error.  A file-size limit (ulimit -f) fails the write that\n"
	    "reaches it with \"File too large\", on the image as on the host files\n"
	    "that get and cat write.\n"
	    "Standard output or standard error on the image, or on the\n"
	    "device that holds it, is refused before anything is mounted.  A script\n"
	    "line longer than 65536 bytes fails; the script reads on to its end.\n", stdout);
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "%s: standard output: %s\n", prog, strerror(errno));
		exit(1);
	}
	exit(0);
}

/* 1 when the mount options hold "ro": the device is then opened for
 * reading only, as with -r, and the image is locked as by a reader. */
static int
options_say_ro(const char *opts)
{
	for (const char *p = opts; p != NULL && *p != '\0'; ) {
		size_t n = strcspn(p, ",");
		if (n == 2 && strncmp(p, "ro", 2) == 0)
			return 1;
		p += n + (p[n] == ',');
	}
	return 0;
}

static int
vkfs_main(int argc, char **argv)
{
	const char *module = NULL, *type = NULL, *opts = NULL;
	int rdonly = 0, ch, vnodes = 0;
	/* getopt's messages name the program as every other message does */
	static char name[] = "vkfs";
	if (argc > 0)
		argv[0] = name;
	while ((ch = getopt(argc, argv, "+hm:t:o:rkv:")) != -1) {
		unsigned long long v;
		switch (ch) {
		case 'h': help(); break;
		case 'm':
			/* an empty name would load vkfs itself */
			if (*optarg == '\0') {
				bad_value("-m", optarg);
				usage();
			}
			module = optarg;
			break;
		case 't': type = optarg; break;
		case 'o': opts = optarg; break;
		case 'r': rdonly = 1; break;
		case 'k': stop_on_error = 0; break;
		case 'v':
			if (!parse_unsigned(optarg, 10, VNODES_MAX, &v) || v == 0) {
				bad_value("-v", optarg);
				usage();
			}
			vnodes = (int)v;
			break;
		default: usage();
		}
	}
	if (optind >= argc) {
		fprintf(stderr, "%s: no image given\n", prog);
		usage();
	}
	const char *image = argv[optind++];
	/* No command starts with "-": that is an option put after the image. */
	if (optind < argc && argv[optind][0] == '-') {
		fprintf(stderr, "%s: %s: options go before the image\n", prog, argv[optind]);
		usage();
	}
	int memfs = type != NULL && strcmp(type, "memfs") == 0;
	if (memfs && (module != NULL || opts != NULL || rdonly || strcmp(image, "-") != 0)) {
		fprintf(stderr, "%s: -t memfs takes no module and no options, and \"-\" as its image\n",
		    prog);
		return 2;
	}
	const struct fstype *fst = type ? fstype_by(type, NULL) : NULL;
	if (!memfs && module == NULL && getenv("VKFS_MODULE") && *getenv("VKFS_MODULE"))
		module = getenv("VKFS_MODULE");
	static char named_real[PATH_MAX];
	int named = module != NULL ? named_module_trusted(module, named_real) : 0;
	if (named < 0)
		return 1;
	if (module != NULL && named == 0) {
		/* never loaded by its name: it could be put there meanwhile */
		fprintf(stderr, "%s: load %s: %s\n", prog, module, strerror(ENOENT));
		return 1;
	}
	if (module == NULL && fst != NULL && (module = find_module(fst->module)) == NULL) {
		if (module_refused)
			fprintf(stderr, "%s: %s.kmod for type %s is not loaded (-m or "
			    "VKFS_MODULE names another)\n", prog, fst->module, type);
		else
			fprintf(stderr, "%s: no %s.kmod found for type %s (-m or VKFS_MODULE)\n",
			    prog, fst->module, type);
		/* a module refused for trust is no fault of the command line */
		return module_refused ? 1 : 2;
	}
	if (module == NULL && !memfs) {
		if (type == NULL) {
			fprintf(stderr, "%s: no module given (-m, VKFS_MODULE or -t)\n", prog);
			return 2;
		}
		fprintf(stderr, "%s: no module is known for type %s (known types:", prog, type);
		for (size_t i = 0; i < nfstypes; i++)
			fprintf(stderr, " %s,", fstypes[i].type);
		fprintf(stderr, " memfs); -m or VKFS_MODULE names a module\n");
		return 2;
	}
	const char *seed = getenv("VKFS_CLOCK_SEED");
	if (seed != NULL) {
		unsigned long long v;
		if (!parse_unsigned(seed, 0, UINT64_MAX, &v)) {
			fprintf(stderr, "%s: bad value \"%s\" for VKFS_CLOCK_SEED\n", prog, seed);
			return 2;
		}
		vk_clock_seed(v);
	}
	vk_init();
	char modname[64] = "";
	int e;
	int noimage = memfs;
	if (memfs) {
		if (vnodes > 0)
			vk_set_desiredvnodes(vnodes);
		if ((e = vk_mount_memfs(MNT, 0)) != 0) {
			fprintf(stderr, "%s: mount memfs: %s\n", prog, errtext(e));
			return 1;
		}
		goto mounted;
	}
	/*
	 * The module's resolved name, from the root: one named without a
	 * directory is the file of that name here, never one that the loader
	 * would find along its search path.
	 */
	char modpath[4096];
	snprintf(modpath, sizeof(modpath), "%s", named > 0 ? named_real : module);
	e = vk_modload_name(modpath, modname, sizeof(modname));
	if (e) {
		/* a file that is there but is no module: the console says why */
		fprintf(stderr, "%s: load %s: %s\n%s", prog, module,
		    e == ENOENT && access(module, F_OK) == 0 ? "not a module that can be loaded" :
		    errtext(e), vk_console());
		return 1;
	}
	/* Without -t, the type whose module was loaded. */
	if (type == NULL) {
		fst = fstype_by(NULL, modname);
		if (fst == NULL) {
			fprintf(stderr, "%s: no type known for module %s (-t)\n", prog, modname);
			vk_modunload(modname);
			return 2;
		}
		type = fst->type;
	}
	if (vnodes > 0)
		vk_set_desiredvnodes(vnodes);
	noimage = fst != NULL && fst->noimage;
	image_arg = image;
	handover = noimage;
	if (!noimage && outputs_apart(image)) {
		vk_modunload(modname);
		return 1;
	}
	int rodev = rdonly || options_say_ro(opts);
	e = noimage ? 0 : vk_dev_attach("vd0", image, rodev ? VK_DEV_RDONLY : 0);
	if (!noimage && !e)
		transfer_image(image);
	if (e) {
		if (e == EAGAIN)
			/* the lock of another vkfs (or any program that locks it) */
			fprintf(stderr, "%s: %s: the image is in use: another program %s\n",
			    prog, image, rodev ? "writes to it" : "has it open");
		else if (!rodev && (e == EACCES || e == EROFS) && access(image, R_OK) == 0)
			/* readable but not writable: a read-only mount would do */
			fprintf(stderr, "%s: attach: %s: %s (-r opens it read-only)\n",
			    prog, image, errtext(e));
		else
			complain("attach", image, e);
		return 1;
	}
	uint32_t devpath;
	vk_user_put("/dev/vd0", 9, &devpath);
	uint64_t rec[64];
	size_t len = sizeof(rec);
	int mflags = rdonly ? VK_MNT_RDONLY : 0;
	if ((fst ? fst->args : plain_args)(opts, devpath, rec, &len, &mflags)) {
		if (fst && fst->cleanup)
			fst->cleanup();
		return 2;
	}
	e = vk_mount(type, MNT, mflags, rec, &len);
	if (e) {
		struct stat ist;
		char served[256];

		if (e == EROFS && fst && fst->rofs_hint)
			fprintf(stderr, "%s: mount %s: %s (%s)\n", prog, image, errtext(e),
			    fst->rofs_hint);
		else if (e == EINVAL && mount_einval_hint != NULL)
			fprintf(stderr, "%s: mount %s: %s (%s)\n", prog, image, errtext(e),
			    mount_einval_hint);
		else if (e == EINVAL && fst && !fst->noimage)
			/* the record vkfs built is sound: the image is at fault */
			fprintf(stderr, "%s: mount %s: %s (not a %s volume, or a damaged one)\n",
			    prog, image, errtext(e), fst->type);
		else if (e == EIO && !noimage && stat(image, &ist) == 0 &&
		    S_ISREG(ist.st_mode) && ist.st_size < 512)
			/* the module could not read even the first sector */
			fprintf(stderr, "%s: mount %s: %s (the image holds %lld bytes, "
			    "less than one 512-byte sector)\n",
			    prog, image, errtext(e), (long long)ist.st_size);
		else if (e == ENODEV && vk_modtypes(modname, served, sizeof(served)) == 0)
			/* the module loaded serves other types than the one asked for */
			fprintf(stderr, "%s: mount %s: %s (module %s serves %s, not %s)\n",
			    prog, image, errtext(e), modname, served[0] ? served : "no file system",
			    type);
		else
			fprintf(stderr, "%s: mount %s: %s\n", prog, image, errtext(e));
		fputs(vk_console(), stderr);
		if (fst && fst->cleanup)
			fst->cleanup();
		return 1;
	}
mounted:;
	mounted_type = type;
	int status = 0;
	if (signals_ending())
		;	/* it came before any command: none is run */
	else if (optind < argc) {
		if (run(argc - optind, argv + optind))
			status = miswritten ? 2 : 1;
	} else if (run_script())
		status = 1;
	if (layers_down())
		status = 1;
	e = vk_unmount(MNT, 0);
	if (e) {
		fprintf(stderr, "%s: unmount: %s\n", prog, errtext(e));
		long files = 0;
		int counted = vk_unwritten_count(MNT, &files) == 0;
		report_unwritten("unmount", 1);
		/*
		 * A run whose only loss is access dates (a read of a file on a
		 * volume that can no longer be written) did what it was asked:
		 * it keeps its status, and the lines above say what was not
		 * updated.  Anything else lost fails it.
		 */
		if (!report_entries("unmount") || !counted || files > 0)
			status = 1;
	}
	/* a volume still mounted keeps its module: that is no second fault */
	e = memfs || e ? 0 : vk_modunload(modname);
	if (e) {
		fprintf(stderr, "%s: unload %s: %s\n", prog, modname, errtext(e));
		status = 1;
	}
	if (fst && fst->cleanup)
		fst->cleanup();
	if (!noimage)
		vk_dev_detach("vd0");
	const char *con = vk_console();
	if (con && *con && getenv("VKFS_CONSOLE"))
		fputs(con, stderr);
	return status;
}

const char *mounted_type;

int
main(int argc, char **argv)
{
	velkor_stdfds_or_exit(prog, 1);
	signals_catch();
	int status = vkfs_main(argc, argv);
	signals_end();
	return status;
}

