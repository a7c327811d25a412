/*
 * vkfs: mounts a disk image through a kernel file-system module running on
 * the kernel stand-in and runs file commands on it, given on the command
 * line or, without one, read as a script from standard input.
 *
 *   vkfs [-h] [-m module.kmod] [-t type] [-o options] [-r] [-k] [-v vnodes]
 *        image [command [arg ...]]
 *
 * -m names the module file (else $VKFS_MODULE, else the module of the type
 * -t names, looked for next to vkfs, in ../lib/velkor from there and in the
 * build tree); -t names the file-system type (else the type of the loaded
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
 * what they take are in the table `commands' below, which -h lists.
 *
 * With -t memfs the volume is a new in-memory file system and the image
 * operand is "-".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <sys/stat.h>

#include <vkern.h>
#include <discvol/discvol_args.h>
#include <fatvol/fatvol_args.h>
#include <idswapfs/idswapfs_args.h>
#include <portal/portal_args.h>

#define MNT "/vol"

static const char *prog = "vkfs";
static int stop_on_error = 1;

static const char *
errtext(int e)
{
	if (e == VK_EBALANCE)
		return "kernel balance check failed";
	return strerror(e);
}

static int reported;

static volatile sig_atomic_t portal_server_ended;

static void
complain(const char *cmd, const char *what, int e)
{
	reported = 1;
	if (portal_server_ended && e == EINTR) {
		fprintf(stderr, "%s: %s: %s%sthe portal server has ended\n", prog, cmd,
		    what ? what : "", what ? ": " : "");
		return;
	}
	fprintf(stderr, "%s: %s: %s%s%s\n", prog, cmd, what ? what : "", what ? ": " : "",
	    errtext(e));
}

static char *
volpath(const char *p)
{
	static char buf[2][4096];
	static int which;
	which ^= 1;
	if (p == NULL || p[0] == '\0' || strcmp(p, "/") == 0)
		snprintf(buf[which], sizeof(buf[which]), "%s", MNT);
	else if (p[0] == '/')
		snprintf(buf[which], sizeof(buf[which]), "%s%s", MNT, p);
	else
		snprintf(buf[which], sizeof(buf[which]), "%s/%s", MNT, p);
	return buf[which];
}

/* ---- mount-argument records, per file-system type --------------------------- */

/* The mount options every type takes: they set mount flags. */
static int
mount_flag_option(const char *tok, int *mflags)
{
	if (strcmp(tok, "ro") == 0) *mflags |= VK_MNT_RDONLY;
	else if (strcmp(tok, "sync") == 0) *mflags |= VK_MNT_SYNCHRONOUS;
	else if (strcmp(tok, "async") == 0) *mflags |= VK_MNT_ASYNC;
	else return 0;
	return 1;
}

/*
 * Reads the whole text as an unsigned number in the base (0: 0x.. hex,
 * 0.. octal, else decimal) up to max; returns 0 when it is not one.
 */
static int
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
static int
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

static int
parse_int32(const char *s, int32_t *out)
{
	long long v;
	if (!parse_signed(s, INT32_MIN, INT32_MAX, &v))
		return 0;
	*out = (int32_t)v;
	return 1;
}

static int
bad_value(const char *opt, const char *val)
{
	if (val == NULL)
		fprintf(stderr, "%s: option %s needs a value\n", prog, opt);
	else
		fprintf(stderr, "%s: bad value \"%s\" for option %s\n", prog, val, opt);
	return EINVAL;
}

/*
 * Set when a command cannot run as written (unknown, wrong arguments, an
 * argument that is not a number of its kind): given on vkfs's command
 * line, that is a bad command line (status 2); in a script, a failed
 * command.
 */
static int miswritten;

static int
bad_argument(const char *cmd, const char *what, const char *val)
{
	fprintf(stderr, "%s: %s: bad %s \"%s\"\n", prog, cmd, what, val);
	reported = 1;
	miswritten = 1;
	return EINVAL;
}

/*
 * The commands, what each takes and what -h says of it beyond that, in the
 * order -h lists them (two a line where neither has a note).
 */
static const struct command {
	const char	*name;
	const char	*args;
	const char	*note;
} commands[] = {
	{ "ls", "[-l] [dir]", NULL }, { "cat", "file", NULL },
	{ "get", "file hostfile", NULL }, { "put", "[-b size] hostfile file", NULL },
	{ "pwrite", "file offset text", NULL }, { "truncate", "file length", NULL },
	{ "mkdir", "dir", NULL }, { "rmdir", "dir", NULL },
	{ "rm", "file", NULL }, { "mv", "from to", NULL },
	{ "stat", "path", NULL }, { "df", "", NULL },
	{ "chmod", "mode path", NULL }, { "touch", "path [mtime]", NULL },
	{ "chown", "uid:gid path", NULL }, { "sync", "", NULL },
	{ "mount", "type [-u up:low,...] [-g up:low,...] dir name",
	  "a layer (type idswap, module idswapfs) over dir,\n"
	  "reached below /name; -u and -g give its user\n"
	  "and group tables" },
	{ "umount", "name", "unmounts that layer" },
	{ "as", "uid:gid[:group,...] command [arg ...]",
	  "runs one command under that credential" },
};
#define NCOMMANDS (sizeof(commands) / sizeof(commands[0]))

/* Command c cannot run with the arguments it was given, or is unknown. */
static int
miswritten_command(const char *c)
{
	const struct command *k = NULL;
	for (size_t i = 0; i < NCOMMANDS; i++)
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

/*
 * The record of a type without an argument builder: only the device's
 * user address, first; -o takes only the options of every type.
 */
static int
plain_args(const char *opts, uint32_t devpath, void *rec, size_t *len, int *mflags)
{
	char *copy = strdup(opts ? opts : "");
	for (char *tok = strtok(copy, ","); tok; tok = strtok(NULL, ",")) {
		if (!mount_flag_option(tok, mflags)) {
			fprintf(stderr, "%s: unknown option %s\n", prog, tok);
			free(copy);
			return EINVAL;
		}
	}
	free(copy);
	memset(rec, 0, *len);
	memcpy(rec, &devpath, sizeof(devpath));
	return 0;
}

/* "fat" (module fatvol). */
static int
fat_args(const char *opts, uint32_t devpath, void *rec, size_t *len, int *mflags)
{
	struct fatvol_args a;
	memset(&a, 0, sizeof(a));
	a.devpath = devpath;
	a.mask = 0755;
	a.flags = OPT_VERSIONED;
	a.version = FATVOL_ARGSVERSION;
	int have_dirmask = 0, error = 0;
	char *copy = strdup(opts ? opts : "");
	for (char *tok = strtok(copy, ","); tok && !error; tok = strtok(NULL, ",")) {
		char *eq = strchr(tok, '=');
		const char *val = eq ? eq + 1 : NULL;
		unsigned long long v = 0;
		if (eq)
			*eq = '\0';
		if (strcmp(tok, "uid") == 0 || strcmp(tok, "gid") == 0) {
			if (!parse_unsigned(val, 0, UINT32_MAX, &v))
				error = bad_value(tok, val);
			else if (tok[0] == 'u')
				a.uid = (uint32_t)v;
			else
				a.gid = (uint32_t)v;
		} else if (strcmp(tok, "mask") == 0 || strcmp(tok, "dirmask") == 0) {
			if (!parse_unsigned(val, 8, 07777, &v))
				error = bad_value(tok, val);
			else if (tok[0] == 'm')
				a.mask = (uint32_t)v;
			else {
				a.dirmask = (uint32_t)v;
				have_dirmask = 1;
			}
		} else if (strcmp(tok, "gmtoff") == 0) {
			if (!parse_int32(val, &a.gmtoff))
				error = bad_value(tok, val);
		} else if (eq == NULL && strcmp(tok, "shortnames") == 0) a.flags |= OPT_SHORT_NAMES;
		else if (eq == NULL && strcmp(tok, "longnames") == 0) a.flags |= OPT_LONG_NAMES;
		else if (eq == NULL && strcmp(tok, "nowin95") == 0) a.flags |= OPT_NO_WIN95;
		else if (eq == NULL && strcmp(tok, "logical") == 0) a.flags |= OPT_LOGICAL_SECTORS;
		else if (eq == NULL && mount_flag_option(tok, mflags)) continue;
		else {
			fprintf(stderr, "%s: unknown option %s\n", prog, tok);
			error = EINVAL;
		}
	}
	free(copy);
	if (error)
		return error;
	if (!have_dirmask)
		a.dirmask = a.mask;
	memcpy(rec, &a, sizeof(a));
	*len = sizeof(a);
	return 0;
}

/* "filecore" (module discvol): owner, group and the four mount flags. */
static int
filecore_args(const char *opts, uint32_t devpath, void *rec, size_t *len, int *mflags)
{
	static const struct {
		const char *name;
		uint32_t flag;
	} flagnames[] = {
		{ "owneronly", FILECORE_MF_OWNER_ONLY },
		{ "everyone", FILECORE_MF_EVERYONE },
		{ "ownerreads", FILECORE_MF_OWNER_READS },
		{ "mounterids", FILECORE_MF_MOUNTER_IDS },
	};
	struct filecore_mount_args a;
	int error = 0;
	memset(&a, 0, sizeof(a));
	a.devpath = devpath;
	char *copy = strdup(opts ? opts : "");
	for (char *tok = strtok(copy, ","); tok && !error; tok = strtok(NULL, ",")) {
		char *eq = strchr(tok, '=');
		const char *val = eq ? eq + 1 : NULL;
		size_t i;
		if (eq)
			*eq = '\0';
		if (strcmp(tok, "uid") == 0 || strcmp(tok, "gid") == 0) {
			unsigned long long v;
			if (!parse_unsigned(val, 0, UINT32_MAX, &v))
				error = bad_value(tok, val);
			else if (tok[0] == 'u')
				a.uid = (uint32_t)v;
			else
				a.gid = (uint32_t)v;
			continue;
		}
		for (i = 0; i < sizeof(flagnames) / sizeof(flagnames[0]); i++)
			if (strcmp(tok, flagnames[i].name) == 0)
				break;
		if (i < sizeof(flagnames) / sizeof(flagnames[0]) ||
		    (!eq && mount_flag_option(tok, mflags))) {
			if (eq) {
				fprintf(stderr, "%s: option %s takes no value\n", prog, tok);
				error = EINVAL;
			} else if (i < sizeof(flagnames) / sizeof(flagnames[0]))
				a.flags |= flagnames[i].flag;
			continue;
		}
		fprintf(stderr, "%s: unknown option %s\n", prog, tok);
		error = EINVAL;
	}
	free(copy);
	if (error)
		return error;
	memcpy(rec, &a, sizeof(a));
	*len = sizeof(a);
	return 0;
}

/*
 * "portal" (module portal): no image; the image argument is the path of
 * the server's socket.  vkfs makes it, a listening local socket, and starts
 * the server, -o server=COMMAND (run by sh, in a process group of its own),
 * with that socket as its descriptor 3; the kernel gets the socket as the
 * mount's server.
 */
static const char *image_arg;
static pid_t portal_pid = -1;		/* the server, until it is reaped */
static pid_t portal_pgid = -1;		/* its process group */
static int portal_kfd = -1;

/*
 * The socket file: its name in the directory that portal_dirfd holds open,
 * and the identity of the socket vkfs made there, so that at the end only
 * that one is removed, whatever the path names by then.
 */
static int portal_dirfd = -1;
static char portal_sockname[108];
static dev_t portal_sockdev;
static ino_t portal_sockino;
static volatile sig_atomic_t portal_sock_made;

/* The signals that end vkfs cleanly while a server runs. */
static const int portal_end_signals[] = { SIGHUP, SIGINT, SIGTERM };
static int portal_caught[sizeof(portal_end_signals) / sizeof(portal_end_signals[0])];

/*
 * When the server ends, no open will ever be answered: from then on a
 * signal every 100 ms interrupts whatever waits for it (a single one could
 * come before the wait starts), and the command fails saying why.
 */
static void
on_portal_alarm(int sig)
{
	(void)sig;
}

static void
on_portal_child(int sig)
{
	(void)sig;
	int saved = errno;
	if (portal_pid > 0 && waitpid(portal_pid, NULL, WNOHANG) == portal_pid) {
		portal_pid = -1;
		portal_server_ended = 1;
		struct itimerval it = { { 0, 100000 }, { 0, 100000 } };
		setitimer(ITIMER_REAL, &it, NULL);
	}
	errno = saved;
}

/* Removes the socket file at the name when it is still the socket dev, ino. */
static void
portal_unlink_socket(dev_t dev, ino_t ino)
{
	struct stat st;
	if (fstatat(portal_dirfd, portal_sockname, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino)
		unlinkat(portal_dirfd, portal_sockname, 0);
}

/* Removes the socket file vkfs made, when it is still that socket. */
static void
portal_remove_socket(void)
{
	if (!portal_sock_made)
		return;
	portal_sock_made = 0;
	portal_unlink_socket(portal_sockdev, portal_sockino);
}

/*
 * Ends the server: SIGTERM to its process group (what it started goes
 * too), then it is waited for.
 */
static void
portal_stop_server(void)
{
	if (portal_pgid > 0)
		kill(-portal_pgid, SIGTERM);
	if (portal_pid > 0) {
		while (waitpid(portal_pid, NULL, 0) < 0 && errno == EINTR)
			continue;
		portal_pid = -1;
	}
}

/*
 * SIGHUP, SIGINT or SIGTERM: an open may be waiting for a server that never
 * answers, and nothing else ends it.  The server goes and the socket file
 * is removed as at a normal end; then vkfs ends by the signal.  Only calls
 * that are safe in a signal handler are made here.
 */
static void
on_portal_end(int sig)
{
	portal_remove_socket();
	portal_stop_server();
	signal(sig, SIG_DFL);
	raise(sig);
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, sig);
	sigprocmask(SIG_UNBLOCK, &s, NULL);
	_exit(128 + sig);
}

static void
portal_cleanup(void)
{
	struct itimerval off;
	memset(&off, 0, sizeof(off));
	setitimer(ITIMER_REAL, &off, NULL);
	signal(SIGCHLD, SIG_DFL);
	if (portal_kfd >= 0)
		vk_fd_close(portal_kfd);
	portal_stop_server();
	portal_remove_socket();
}

/* Binds (bind_it) or connects socket s to the socket's path. */
static int
portal_sock_at(int s, int bind_it)
{
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, image_arg);
	if ((bind_it ? bind(s, (struct sockaddr *)&sun, sizeof(sun)) :
	    connect(s, (struct sockaddr *)&sun, sizeof(sun))) != 0)
		return errno;
	return 0;
}

/*
 * A socket file that an earlier run left at the name, on which nobody
 * listens any more (a connection is refused), is removed.  Anything else
 * stays (another kind of file, a link, a socket that is served or cannot
 * be tried), and binding the name then fails.
 */
static void
portal_clear_stale(void)
{
	struct stat st;
	if (fstatat(portal_dirfd, portal_sockname, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
	    !S_ISSOCK(st.st_mode))
		return;
	int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (s < 0)
		return;
	int e = portal_sock_at(s, 0);
	close(s);
	if (e == ECONNREFUSED)
		portal_unlink_socket(st.st_dev, st.st_ino);
}

/*
 * Makes the listening socket at image_arg; its directory stays open in
 * portal_dirfd.  Returns the socket, or -1 after a message.
 */
static int
portal_listen(void)
{
	const char *slash = strrchr(image_arg, '/');
	const char *name = slash ? slash + 1 : image_arg;
	if (*name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
		fprintf(stderr, "%s: %s: not a name for a socket\n", prog, image_arg);
		return -1;
	}
	/* the kernel's sockets connect to the name a socket is bound to */
	if (strlen(image_arg) >= sizeof(((struct sockaddr_un *)NULL)->sun_path)) {
		fprintf(stderr, "%s: %s: socket path too long\n", prog, image_arg);
		return -1;
	}
	strcpy(portal_sockname, name);
	char *dir = slash == NULL ? strdup(".") : slash == image_arg ? strdup("/") :
	    strndup(image_arg, (size_t)(slash - image_arg));
	if (dir == NULL) {
		fprintf(stderr, "%s: %s: %s\n", prog, image_arg, strerror(ENOMEM));
		return -1;
	}
	portal_dirfd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
	int e = portal_dirfd < 0 ? errno : 0;
	free(dir);
	int lfd = -1;
	if (!e) {
		portal_clear_stale();
		lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		e = lfd < 0 ? errno : portal_sock_at(lfd, 1);
	}
	if (!e) {
		/*
		 * The socket vkfs has made, to be removed at the end: the
		 * one in the directory held open, when the path still leads
		 * there.
		 */
		struct stat st, bypath;
		if (fstatat(portal_dirfd, portal_sockname, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		    S_ISSOCK(st.st_mode) && lstat(image_arg, &bypath) == 0 &&
		    bypath.st_dev == st.st_dev && bypath.st_ino == st.st_ino) {
			portal_sockdev = st.st_dev;
			portal_sockino = st.st_ino;
			portal_sock_made = 1;
		}
		if (listen(lfd, 16) != 0)
			e = errno;
	}
	if (e) {
		struct stat there;

		if (e == EADDRINUSE &&
		    fstatat(portal_dirfd, portal_sockname, &there, AT_SYMLINK_NOFOLLOW) == 0)
			fprintf(stderr, "%s: %s: %s (%s)\n", prog, image_arg, strerror(e),
			    S_ISSOCK(there.st_mode) ? "a socket on which a server still listens" :
			    "a file that is no socket is there; the operand names the socket "
			    "that vkfs makes");
		else
			fprintf(stderr, "%s: %s: %s\n", prog, image_arg, strerror(e));
		if (lfd >= 0)
			close(lfd);
		return -1;
	}
	return lfd;
}

static int
portal_args(const char *opts, uint32_t devpath, void *rec, size_t *len, int *mflags)
{
	const char *server = NULL;
	char *copy = strdup(opts ? opts : "");
	(void)devpath;
	/* server= takes the rest of the options: a command has commas too */
	char *sv = strstr(copy, "server=");
	if (sv != NULL && (sv == copy || sv[-1] == ',')) {
		server = opts + (sv - copy) + 7;
		*sv = '\0';
	}
	for (char *tok = strtok(copy, ","); tok; tok = strtok(NULL, ",")) {
		if (!mount_flag_option(tok, mflags)) {
			fprintf(stderr, "%s: unknown option %s\n", prog, tok);
			free(copy);
			return EINVAL;
		}
	}
	free(copy);
	if (server == NULL || *server == '\0') {
		fprintf(stderr, "%s: portal needs -o server=COMMAND\n", prog);
		return EINVAL;
	}
	/*
	 * From before the socket is made until the server is known, the
	 * signals wait: SIGCHLD, since the server may end before fork() has
	 * returned here (its handler would not know it, and every open would
	 * wait for ever), and the signals that end vkfs, whose handler needs
	 * to know what to remove and whom to stop.
	 */
	struct sigaction sa;
	sigset_t block, oldmask;
	sigemptyset(&block);
	sigaddset(&block, SIGCHLD);
	for (size_t i = 0; i < sizeof(portal_end_signals) / sizeof(portal_end_signals[0]); i++)
		sigaddset(&block, portal_end_signals[i]);
	sigprocmask(SIG_BLOCK, &block, &oldmask);
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_portal_alarm;
	sigaction(SIGALRM, &sa, NULL);
	/* a server that ends is reaped, and a signal that ends vkfs handled,
	 * one at a time */
	sa.sa_mask = block;
	sa.sa_handler = on_portal_child;
	sigaction(SIGCHLD, &sa, NULL);
	for (size_t i = 0; i < sizeof(portal_end_signals) / sizeof(portal_end_signals[0]); i++) {
		struct sigaction old;
		/* a signal ignored from the start (a background job's SIGINT) stays so */
		sigaction(portal_end_signals[i], NULL, &old);
		if (old.sa_handler == SIG_IGN)
			continue;
		sa.sa_handler = on_portal_end;
		sigaction(portal_end_signals[i], &sa, NULL);
		portal_caught[i] = 1;
	}
	int lfd = portal_listen();
	if (lfd < 0) {
		sigprocmask(SIG_SETMASK, &oldmask, NULL);
		return EINVAL;
	}
	fflush(NULL);
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		/*
		 * A vkfs killed outright cannot stop its server: the server is
		 * told by the system instead (where it can), or ends here if
		 * vkfs is already gone.
		 */
		(void)prctl(PR_SET_PDEATHSIG, SIGTERM);
		if (getppid() != parent)
			_exit(127);
		for (size_t i = 0; i < sizeof(portal_end_signals) / sizeof(portal_end_signals[0]); i++)
			if (portal_caught[i])
				signal(portal_end_signals[i], SIG_DFL);
		setpgid(0, 0);
		sigprocmask(SIG_SETMASK, &oldmask, NULL);
		if (lfd == 3)
			fcntl(3, F_SETFD, 0);
		else
			dup2(lfd, 3);
		execl("/bin/sh", "sh", "-c", server, (char *)NULL);
		_exit(127);
	}
	int forkerr = errno;
	if (pid > 0) {
		setpgid(pid, pid);
		portal_pid = pid;
		portal_pgid = pid;
	}
	sigprocmask(SIG_SETMASK, &oldmask, NULL);
	if (pid < 0) {
		fprintf(stderr, "%s: cannot start the portal server: %s\n", prog,
		    strerror(forkerr));
		close(lfd);
		return forkerr;
	}
	int e = vk_fd_import(lfd, &portal_kfd);
	if (e)
		return e;
	uint32_t conf;
	vk_user_put(server, strlen(server) + 1, &conf);
	struct portal_mount_args a;
	memset(&a, 0, sizeof(a));
	a.pma_config = conf;
	a.pma_server = portal_kfd;
	memcpy(rec, &a, sizeof(a));
	*len = sizeof(a);
	return 0;
}

/*
 * The file-system types vkfs knows: the type's name for mount, the name of
 * its module (found as <module>.kmod when -m and VKFS_MODULE are not given),
 * the builder of its argument record from -o, and the options it takes.  A
 * type missing here mounts with plain_args.
 */
typedef int args_builder(const char *opts, uint32_t devpath, void *rec, size_t *len,
    int *mflags);
static const struct fstype {
	const char	*type;
	const char	*module;
	args_builder	*args;
	const char	*options;
	int		 noimage;	/* the image argument names something else */
	void		(*cleanup)(void);
	const char	*rofs_hint;	/* added to a mount's "Read-only file system" */
	const char	*notes;		/* -h: how the type behaves, or NULL */
} fstypes[] = {
	{ "fat", "fatvol", fat_args,
	  "uid=N,gid=N,mask=OOO,dirmask=OOO,gmtoff=SECONDS,shortnames,longnames,\n"
	  "       nowin95,logical,ro,sync,async", 0, NULL, NULL, NULL },
	{ "filecore", "discvol", filecore_args,
	  "uid=N,gid=N,owneronly,everyone,ownerreads,mounterids,ro,sync,async", 0, NULL,
	  "FileCore discs need -r", NULL },
	{ "portal", "portal", portal_args,
	  "server=COMMAND (the rest of the options; the image operand is the\n"
	  "       path of the server's socket, which vkfs makes)", 1, portal_cleanup,
	  NULL,
	  "cat, get, put, pwrite, truncate and touch work through the descriptor\n"
	  "    that the server hands over.  An open waits as long as the server takes\n"
	  "    to answer; SIGINT, SIGTERM or SIGHUP end vkfs cleanly: the server's\n"
	  "    process group is sent SIGTERM and the socket file removed.  A socket\n"
	  "    file left at the path on which nobody listens is removed first.  The\n"
	  "    server's first process is sent SIGTERM should vkfs be killed outright." },
};

static const struct fstype *
fstype_by(const char *type, const char *module)
{
	for (size_t i = 0; i < sizeof(fstypes) / sizeof(fstypes[0]); i++)
		if ((type && strcmp(fstypes[i].type, type) == 0) ||
		    (!type && module && strcmp(fstypes[i].module, module) == 0))
			return &fstypes[i];
	return NULL;
}

static int simple(const char *, const char *, int);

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
	int nu = 0, ng = 0, i;
	for (i = 0; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "-u") == 0 && (nu = parse_pairs(argv[i + 1], uids, 64)) >= 0)
			continue;
		if (strcmp(argv[i], "-g") == 0 && (ng = parse_pairs(argv[i + 1], gids, 16)) >= 0)
			continue;
		fprintf(stderr, "%s: mount: bad option %s %s\n", prog, argv[i], argv[i + 1]);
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

static const char *argv0;
static char layer_mounts[8][4096];	/* volume paths, in mount order */
static int nlayer_mounts;
static char layer_modules[4][64];
static int nlayer_modules;

static const char *find_module(const char *argv0, const char *name);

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
	if (nlayer_mounts == 8)
		return simple("mount", argv[argc - 1], EBUSY);
	if ((e = lt->args(argc - 4, argv + 2, rec, &len)) != 0)
		return e;
	for (i = 0; i < nlayer_modules; i++)
		if (strcmp(layer_modules[i], lt->module) == 0)
			break;
	if (i == nlayer_modules) {
		const char *path = find_module(argv0, lt->module);
		if (path == NULL || nlayer_modules == 4) {
			fprintf(stderr, "%s: mount: no %s.kmod found\n", prog, lt->module);
			reported = 1;
			return ENOENT;
		}
		if ((e = vk_modload_name(path, layer_modules[i], sizeof(layer_modules[i]))) != 0)
			return simple("mount", path, e);
		nlayer_modules++;
	}
	char *name = volpath(argv[argc - 1]);
	if ((e = vk_mount_layer(lt->type, name, volpath(argv[argc - 2]), 0, rec, len)) != 0)
		return simple("mount", argv[argc - 2], e);	/* the target: the name is free */
	snprintf(layer_mounts[nlayer_mounts++], sizeof(layer_mounts[0]), "%s", name);
	return 0;
}

static int
cmd_umount(int argc, char **argv)
{
	if (argc != 2)
		return EINVAL;
	const char *name = volpath(argv[1]);
	int e = vk_unmount(name, 0);
	if (e)
		return simple("umount", argv[1], e);
	for (int i = 0; i < nlayer_mounts; i++)
		if (strcmp(layer_mounts[i], name) == 0) {
			memmove(layer_mounts[i], layer_mounts[i + 1],
			    (size_t)(nlayer_mounts - i - 1) * sizeof(layer_mounts[0]));
			nlayer_mounts--;
			break;
		}
	return 0;
}

/* "uid:gid[:g,g,...]" */
static int
parse_cred(const char *spec, uint32_t *uid, uint32_t *gid, uint32_t *groups, int *ngroups)
{
	char *copy = strdup(spec), *save = NULL;
	char *u = strtok_r(copy, ":", &save), *g = strtok_r(NULL, ":", &save);
	char *list = strtok_r(NULL, "", &save);
	int ok = parse_u32(u, uid) && parse_u32(g, gid);
	*ngroups = 0;
	if (ok && list != NULL) {
		char *s2 = NULL;
		for (char *t = strtok_r(list, ",", &s2); t && ok; t = strtok_r(NULL, ",", &s2)) {
			if (*ngroups == 16 || !parse_u32(t, &groups[*ngroups]))
				ok = 0;
			else
				++*ngroups;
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
	if (argc < 3 || !parse_cred(argv[1], &uid, &gid, groups, &ngroups))
		return EINVAL;
	vk_cred_set(uid, gid, groups, ngroups);
	int e = dispatch(argc - 2, argv + 2);
	vk_cred_set(0, 0, NULL, 0);
	return e;
}

static int
cmd_chown(int argc, char **argv)
{
	uint32_t uid, gid, groups[16];
	int n;
	if (argc != 3 || !parse_cred(argv[1], &uid, &gid, groups, &n) || n != 0)
		return EINVAL;
	return simple("chown", argv[2], vk_chown(volpath(argv[2]), uid, gid));
}

/* Unmounts the layers (last first) and unloads their modules. */
static int
layers_down(void)
{
	int status = 0, e;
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
	gmtime_r(&tt, &tm);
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
	snprintf(c.dir, sizeof(c.dir), "%s", volpath(i < argc ? argv[i] : "/"));
	int e = vk_readdir(c.dir, ls_one, &c);
	if (e)
		complain("ls", i < argc ? argv[i] : "/", e);
	return e;
}

/*
 * File data passes between the host and the volume through one buffer,
 * kept for the whole run.  Writes go by one page-cache window (64 KiB):
 * small enough that it and the cache's chunks stay in the processor's
 * cache while the bytes are copied.  Reads take several windows at a
 * time: whole windows come from the device straight into the buffer, so
 * fewer, larger transfers are cheaper.
 */
#define IOBUF_SIZE	(64 * 1024)
#define READBUF_SIZE	(256 * 1024)
static char *iobuf;
static size_t iobuf_size;

static char *
io_buffer(size_t size)
{
	if (size > iobuf_size) {
		free(iobuf);
		iobuf = malloc(size);
		iobuf_size = iobuf != NULL ? size : 0;
	}
	return iobuf;
}

/*
 * Opens hand over descriptors of the host (types without an image): every
 * command that opens a file works through the descriptor handed over.
 */
static int handover;

/* Opens file through the hand-over; *hfd is the host's descriptor. */
static int
open_handed(const char *cmd, const char *file, int flags, int *hfd)
{
	int e = vk_open_fd(volpath(file), flags, hfd);
	if (e)
		complain(cmd, file, e);
	return e;
}

/* Writes all n bytes to a host descriptor, at off unless off < 0. */
static int
write_all(int fd, const char *buf, size_t n, long long off)
{
	while (n > 0) {
		ssize_t w = off < 0 ? write(fd, buf, n) : pwrite(fd, buf, n, (off_t)off);
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0)
			return errno;
		if (w == 0)
			return EIO;
		buf += w;
		n -= (size_t)w;
		if (off >= 0)
			off += w;
	}
	return 0;
}

/* Closes a handed-over descriptor; e, else the close's error. */
static int
close_handed(int hfd, int e)
{
	if (close(hfd) != 0 && e == 0)
		e = errno;
	return e;
}

/*
 * Copies host descriptor in to out until in ends, through buf of bs bytes.
 * *read_failed, when given, is set when the error is in reading in.
 */
static int
copy_fd(int in, int out, char *buf, size_t bs, int *read_failed)
{
	for (;;) {
		ssize_t n = read(in, buf, bs);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			int e = errno;
			if (read_failed != NULL)
				*read_failed = 1;
			return e;
		}
		if (n == 0)
			return 0;
		int e = write_all(out, buf, (size_t)n, -1);
		if (e)
			return e;
	}
}

static int
copy_out(const char *src, int outfd, const char *cmd)
{
	char *buf = io_buffer(READBUF_SIZE);
	if (buf == NULL) {
		complain(cmd, src, ENOMEM);
		return ENOMEM;
	}
	int fd, e;
	if (handover) {
		/* the file system hands over a descriptor of its own */
		int hfd;
		if ((e = open_handed(cmd, src, VK_O_RDONLY, &hfd)) != 0)
			return e;
		e = close_handed(hfd, copy_fd(hfd, outfd, buf, READBUF_SIZE, NULL));
		if (e)
			complain(cmd, src, e);
		return e;
	}
	e = vk_open(volpath(src), VK_O_RDONLY, 0, &fd);
	if (e) {
		complain(cmd, src, e);
		return e;
	}
	for (;;) {
		size_t n;
		e = vk_read(fd, buf, READBUF_SIZE, &n);
		if (e || n == 0)
			break;
		if ((e = write_all(outfd, buf, n, -1)) != 0)
			break;
	}
	int e2 = vk_close(fd);
	if (!e)
		e = e2;
	if (e)
		complain(cmd, src, e);
	return e;
}

static int
cmd_cat(int argc, char **argv)
{
	if (argc != 2)
		return EINVAL;
	fflush(stdout);
	return copy_out(argv[1], 1, "cat");
}

static int
cmd_get(int argc, char **argv)
{
	if (argc != 3)
		return EINVAL;
	int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (out < 0) {
		complain("get", argv[2], errno);
		return errno;
	}
	int e = copy_out(argv[1], out, "get");
	close(out);
	return e;
}

/*
 * put through the hand-over: the server may open the object without
 * truncating it, so a file of its own is cut to nothing here first.
 */
static int
put_handed(int in, const char *host, const char *file, char *buf, size_t bs)
{
	int hfd, e = open_handed("put", file, VK_O_WRONLY | VK_O_CREAT | VK_O_TRUNC, &hfd);
	if (e) {
		close(in);
		return e;
	}
	struct stat st;
	int read_failed = 0;
	if (fstat(hfd, &st) != 0)
		e = errno;
	else if (S_ISREG(st.st_mode) && ftruncate(hfd, 0) != 0)
		e = errno;
	else
		e = copy_fd(in, hfd, buf, bs, &read_failed);
	close(in);
	e = close_handed(hfd, e);
	if (e)
		complain("put", read_failed ? host : file, e);
	return e;
}

static int
cmd_put(int argc, char **argv)
{
	size_t bs = IOBUF_SIZE;
	int i = 1;
	if (i + 1 < argc && strcmp(argv[i], "-b") == 0) {
		unsigned long long v;
		if (!parse_unsigned(argv[i + 1], 0, 1u << 30, &v) || v == 0)
			return bad_argument("put", "size", argv[i + 1]);
		bs = (size_t)v;
		i += 2;
	}
	if (argc - i != 2)
		return EINVAL;
	char *buf = io_buffer(bs);
	if (buf == NULL) {
		complain("put", argv[i], ENOMEM);
		return ENOMEM;
	}
	int e, in = open(argv[i], O_RDONLY);
	struct stat hst;
	if (in < 0)
		e = errno;
	else if (fstat(in, &hst) != 0)
		e = errno;
	else
		e = S_ISDIR(hst.st_mode) ? EISDIR : 0;
	if (e) {
		/* the host file is at fault: the volume is not touched */
		if (in >= 0)
			close(in);
		complain("put", argv[i], e);
		return e;
	}
	if (handover)
		return put_handed(in, argv[i], argv[i + 1], buf, bs);
	int fd;
	e = vk_open(volpath(argv[i + 1]), VK_O_WRONLY | VK_O_CREAT | VK_O_TRUNC, 0644, &fd);
	if (e) {
		close(in);
		complain("put", argv[i + 1], e);
		return e;
	}
	const char *failed = argv[i + 1];
	for (;;) {
		ssize_t n = read(in, buf, bs);
		if (n < 0) {
			e = errno;
			failed = argv[i];	/* reading the host file */
			break;
		}
		if (n == 0)
			break;
		size_t done;
		e = vk_write(fd, buf, (size_t)n, &done);
		if (!e && done != (size_t)n)
			e = ENOSPC;
		if (e)
			break;
	}
	close(in);
	int e2 = vk_close(fd);
	if (!e)
		e = e2;
	if (e)
		complain("put", failed, e);
	return e;
}

static int
cmd_pwrite(int argc, char **argv)
{
	unsigned long long off;
	if (argc != 4)
		return EINVAL;
	if (!parse_unsigned(argv[2], 0, INT64_MAX, &off))
		return bad_argument("pwrite", "offset", argv[2]);
	if (handover) {
		int hfd, e = open_handed("pwrite", argv[1], VK_O_WRONLY | VK_O_CREAT, &hfd);
		if (e)
			return e;
		e = close_handed(hfd, write_all(hfd, argv[3], strlen(argv[3]), (long long)off));
		return simple("pwrite", argv[1], e);
	}
	int fd, e = vk_open(volpath(argv[1]), VK_O_WRONLY | VK_O_CREAT, 0644, &fd);
	if (e) {
		complain("pwrite", argv[1], e);
		return e;
	}
	size_t done;
	e = vk_pwrite(fd, argv[3], strlen(argv[3]), off, &done);
	/* a short write: the volume had no room for the rest (as in put) */
	if (!e && done != strlen(argv[3]))
		e = ENOSPC;
	int e2 = vk_close(fd);
	if (!e)
		e = e2;
	if (e)
		complain("pwrite", argv[1], e);
	return e;
}

static int
simple(const char *cmd, const char *arg, int e)
{
	if (e)
		complain(cmd, arg, e);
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

static int
cmd_df(int argc, char **argv)
{
	(void)argc; (void)argv;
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

static int dispatch(int, char **);

static int
run(int argc, char **argv)
{
	const char *c = argv[0];
	int e = dispatch(argc, argv);
	if (e == EINVAL && !reported)
		miswritten_command(c);
	reported = 0;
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
	if (strcmp(c, "sync") == 0) return simple("sync", NULL, vk_sync());
	if (strcmp(c, "mount") == 0) return cmd_mount(argc, argv);
	if (strcmp(c, "umount") == 0) return cmd_umount(argc, argv);
	if (strcmp(c, "as") == 0) return cmd_as(argc, argv);
	if (strcmp(c, "chown") == 0) return cmd_chown(argc, argv);
	if (argc == 2 && strcmp(c, "mkdir") == 0)
		return simple(c, argv[1], vk_mkdir(volpath(argv[1]), 0755));
	if (argc == 2 && strcmp(c, "rmdir") == 0)
		return simple(c, argv[1], vk_rmdir(volpath(argv[1])));
	if (argc == 2 && strcmp(c, "rm") == 0)
		return simple(c, argv[1], vk_unlink(volpath(argv[1])));
	if (argc == 3 && strcmp(c, "mv") == 0)
		return simple(c, argv[1], vk_rename(volpath(argv[1]), volpath(argv[2])));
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
		if (argc == 3 && !parse_signed(argv[2], INT64_MIN, INT64_MAX, &mtime))
			return bad_argument(c, "mtime", argv[2]);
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
		const char *p = volpath(argv[1]);
		struct vk_stat st;
		if (vk_stat(p, &st) == ENOENT) {
			int fd, e = vk_open(p, VK_O_WRONLY | VK_O_CREAT, 0644, &fd);
			if (e)
				return simple(c, argv[1], e);
			vk_close(fd);
		}
		if (argc == 3) {
			int64_t t = mtime;
			return simple(c, argv[1], vk_utimes(p, &t, &t));
		}
		return simple(c, argv[1], vk_utimes(p, NULL, NULL));
	}
	return miswritten_command(c);
}

/* Splits a script line into words; "..." quotes, # starts a comment. */
static int
split(char *line, char **words, int max)
{
	int n = 0;
	char *p = line;
	for (;;) {
		while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
			p++;
		if (*p == '\0' || *p == '#' || n == max)
			break;
		char *w = p, *o = p;
		if (*p == '"') {
			p++;
			while (*p && *p != '"')
				*o++ = *p++;
			if (*p == '"')
				p++;
		} else {
			while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
				*o++ = *p++;
		}
		if (*p)
			p++;
		*o = '\0';
		words[n++] = w;
	}
	return n;
}

/*
 * The file of module 'name', looked for from the directory that holds
 * vkfs (the program file itself, else as argv[0] names it): beside it,
 * in ../lib/velkor (an installed tree: bin/vkfs, lib/velkor/NAME.kmod;
 * the installed libraries' directory, whatever it is called),
 * or where the build tree puts it.
 */
#ifndef VKFS_KERNEL_DIR
#define VKFS_KERNEL_DIR "../lib/velkor"	/* from bin/ to the modules */
#endif

static const char *
find_module(const char *argv0, const char *name)
{
	static char buf[8192];
	char self[4096];
	const char *dirs[2];
	size_t dlens[2];
	int ndirs = 0;

	if (strlen(name) > 256)
		return NULL;
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	if (n > 0 && (size_t)n < sizeof(self) - 1) {
		self[n] = '\0';
		const char *slash = strrchr(self, '/');
		if (slash != NULL) {
			dirs[ndirs] = self;
			dlens[ndirs++] = slash == self ? 1 : (size_t)(slash - self);
		}
	}
	const char *slash = strrchr(argv0, '/');
	dirs[ndirs] = slash ? argv0 : ".";
	dlens[ndirs++] = slash ? (slash == argv0 ? 1 : (size_t)(slash - argv0)) : 1;
	for (int d = 0; d < ndirs; d++) {
		if (dlens[d] > 4096)
			continue;
		for (int i = 0; i < 3; i++) {
			memcpy(buf, dirs[d], dlens[d]);
			if (i == 0)
				snprintf(buf + dlens[d], sizeof(buf) - dlens[d], "/%s.kmod", name);
			else if (i == 1)
				snprintf(buf + dlens[d], sizeof(buf) - dlens[d],
				    "/" VKFS_KERNEL_DIR "/%s.kmod", name);
			else
				snprintf(buf + dlens[d], sizeof(buf) - dlens[d],
				    "/../../modules/%s/%s.kmod", name, name);
			if (access(buf, R_OK) == 0)
				return buf;
		}
	}
	return NULL;
}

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
	for (size_t i = 0; i < NCOMMANDS; i++) {
		const struct command *k = &commands[i];
		for (size_t j = 0; j < 2 && i + j < NCOMMANDS; j++)
			snprintf(syn[j], sizeof(syn[j]), "%s%s%s", k[j].name,
			    *k[j].args ? " " : "", k[j].args);
		if (k->note == NULL && i + 1 < NCOMMANDS && k[1].note == NULL) {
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
	    "                  of the type -t names, found beside vkfs, in\n"
	    "                  ../lib/velkor from there, or in the build tree)\n"
	    "  -t type         the file-system type (else the type of the loaded module)\n"
	    "  -o options      mount options, separated by commas (see Types)\n"
	    "  -r              read-only device and mount\n"
	    "  -k              go on after a failed command of a script\n"
	    "  -v vnodes       vnodes kept before they are recycled\n"
	    "\n"
	    "Commands (paths inside the volume start with /):\n", stdout);
	help_commands();
	fputs("\n"
	    "Types:\n", stdout);
	for (size_t i = 0; i < sizeof(fstypes) / sizeof(fstypes[0]); i++) {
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
	    "  the offset of local time east of UTC.\n"
	    "\n"
	    "Exit status: 0, 1 when a command or a kernel balance check failed, 2 for\n"
	    "a bad command line, also when the command on it is unknown or has wrong\n"
	    "arguments (in a script such a command fails: status 1).  With VKFS_CONSOLE\n"
	    "set, the kernel console is copied to standard error at the end.  With\n"
	    "VKFS_CLOCK_SEED=N (a number), the kernel's clock is seeded: every reading\n"
	    "is a function of N and of the readings before it, so a run that depends on\n"
	    "the clock repeats.\n", stdout);
	exit(0);
}

int
main(int argc, char **argv)
{
	const char *module = NULL, *type = NULL, *opts = NULL;
	int rdonly = 0, ch, vnodes = 0;
	while ((ch = getopt(argc, argv, "+hm:t:o:rkv:")) != -1) {
		unsigned long long v;
		switch (ch) {
		case 'h': help(); break;
		case 'm': module = optarg; break;
		case 't': type = optarg; break;
		case 'o': opts = optarg; break;
		case 'r': rdonly = 1; break;
		case 'k': stop_on_error = 0; break;
		case 'v':
			if (!parse_unsigned(optarg, 10, INT32_MAX, &v) || v == 0) {
				bad_value("-v", optarg);
				usage();
			}
			vnodes = (int)v;
			break;
		default: usage();
		}
	}
	if (optind >= argc)
		usage();
	const char *image = argv[optind++];
	/* No command starts with "-": that is an option put after the image. */
	if (optind < argc && argv[optind][0] == '-') {
		fprintf(stderr, "%s: %s: options go before the image\n", prog, argv[optind]);
		usage();
	}
	argv0 = argv[0];
	int memfs = type != NULL && strcmp(type, "memfs") == 0;
	if (memfs && (module != NULL || opts != NULL || rdonly || strcmp(image, "-") != 0)) {
		fprintf(stderr, "%s: -t memfs takes no module and no options, and \"-\" as its image\n",
		    prog);
		return 2;
	}
	const struct fstype *fst = type ? fstype_by(type, NULL) : NULL;
	if (!memfs && module == NULL && getenv("VKFS_MODULE") && *getenv("VKFS_MODULE"))
		module = getenv("VKFS_MODULE");
	if (module == NULL && fst != NULL && (module = find_module(argv[0], fst->module)) == NULL) {
		fprintf(stderr, "%s: no %s.kmod found for type %s (-m or VKFS_MODULE)\n", prog,
		    fst->module, type);
		return 2;
	}
	if (module == NULL && !memfs) {
		if (type == NULL) {
			fprintf(stderr, "%s: no module given (-m, VKFS_MODULE or -t)\n", prog);
			return 2;
		}
		fprintf(stderr, "%s: no module is known for type %s (known types:", prog, type);
		for (size_t i = 0; i < sizeof(fstypes) / sizeof(fstypes[0]); i++)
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
	e = vk_modload_name(module, modname, sizeof(modname));
	if (e) {
		fprintf(stderr, "%s: load %s: %s\n%s", prog, module, errtext(e), vk_console());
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
	e = noimage ? 0 : vk_dev_attach("vd0", image, rdonly ? VK_DEV_RDONLY : 0);
	if (e) {
		if (!rdonly && (e == EACCES || e == EROFS) && access(image, R_OK) == 0)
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

		if (e == EROFS && fst && fst->rofs_hint)
			fprintf(stderr, "%s: mount %s: %s (%s)\n", prog, image, errtext(e),
			    fst->rofs_hint);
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
		else
			fprintf(stderr, "%s: mount %s: %s\n", prog, image, errtext(e));
		fputs(vk_console(), stderr);
		if (fst && fst->cleanup)
			fst->cleanup();
		return 1;
	}
mounted:;
	int status = 0;
	if (optind < argc) {
		if (run(argc - optind, argv + optind))
			status = miswritten ? 2 : 1;
	} else {
		char *line = NULL;
		size_t cap = 0;
		char *words[64];
		char where[64];
		unsigned long lineno = 0;
		while (getline(&line, &cap, stdin) > 0) {
			lineno++;
			int n = split(line, words, 64);
			if (n == 0)
				continue;
			/* a script's messages name the line */
			snprintf(where, sizeof(where), "vkfs: line %lu", lineno);
			prog = where;
			int failed = run(n, words);
			prog = "vkfs";
			if (failed) {
				status = 1;
				if (stop_on_error)
					break;
			}
		}
		free(line);
	}
	if (layers_down())
		status = 1;
	e = vk_unmount(MNT, 0);
	if (e) {
		fprintf(stderr, "%s: unmount: %s\n", prog, errtext(e));
		status = 1;
	}
	e = memfs ? 0 : vk_modunload(modname);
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
