/*
 * vkfs: the portal server.  vkfs makes the socket the server listens on,
 * starts the server and, at the end, stops it and removes the socket.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vkern.h>
#include <portal/portal_args.h>

#include "vkfs.h"

/*
 * "portal" (module portal): no image; the image argument is the path of
 * the server's socket.  vkfs makes it, a listening local socket, and starts
 * the server, -o server=COMMAND (run by sh, in a process group of its own),
 * with that socket as its descriptor 3; the kernel gets the socket as the
 * mount's server.
 */
pid_t portal_pid = -1;			/* the server, until it is reaped */
volatile sig_atomic_t portal_server_ended;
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
void
portal_remove_socket(void)
{
	if (!portal_sock_made)
		return;
	portal_sock_made = 0;
	portal_unlink_socket(portal_sockdev, portal_sockino);
}

/*
 * Ends the server: SIGTERM to its process group (what it started goes
 * too), then it is waited for, PORTAL_STOP_SECONDS at most: a server that
 * is still there then (one that ignores SIGTERM) gets SIGKILL.  Only calls
 * that are safe in a signal handler are made here.
 */
#define PORTAL_STOP_SECONDS 5

void
portal_stop_server(void)
{
	if (portal_pgid > 0)
		kill(-portal_pgid, SIGTERM);
	if (portal_pid <= 0)
		return;
	struct timespec start, now, tick = { 0, 20 * 1000 * 1000 };
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		pid_t r = waitpid(portal_pid, NULL, WNOHANG);
		if (r == portal_pid || (r < 0 && errno != EINTR))
			break;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec - start.tv_sec >= PORTAL_STOP_SECONDS) {
			kill(portal_pgid > 0 ? -portal_pgid : portal_pid, SIGKILL);
			while (waitpid(portal_pid, NULL, 0) < 0 && errno == EINTR)
				continue;
			break;
		}
		nanosleep(&tick, NULL);
	}
	portal_pid = -1;
}

void
portal_cleanup(void)
{
	portal_signals_off();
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

int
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
	int e = common_options(copy, mflags);
	free(copy);
	if (e)
		return e;
	if (server == NULL || *server == '\0') {
		fprintf(stderr, "%s: portal needs -o server=COMMAND\n", prog);
		return EINVAL;
	}
	sigset_t oldmask;
	portal_signals_hold(&oldmask);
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
		portal_signals_default();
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
	e = vk_fd_import(lfd, &portal_kfd);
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

