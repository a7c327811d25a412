/*
 * Helpers of the portal tests (see ptest.h).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vkhelper.h"
#include "ptest.h"

/* Set after the first successful modload and never cleared in this file, so later pt_load calls in
   the same process only repeat vk_init. */
static int loaded;

void
pt_load(void)
{
	PT_REQUIRE_OK(vk_init());
	if (!loaded) {
		PT_REQUIRE_OK(vk_modload(PORTAL_KMOD));
		loaded = 1;
	}
}

void
pt_write(const char *path, const char *text)
{
	FILE *f = fopen(path, "w");
	/* The checks short-circuit: a failed fopen fails the case before fputs, and checking fclose
	   catches a write that buffering delayed. */
	if (f == NULL || fputs(text, f) < 0 || fclose(f) != 0)
		vup_tc_fail("cannot write %s", path);
}

/* ---- the scripted server ---------------------------------------------------- */

static void
send_reply(int so, const void *data, size_t len, const int *fds, int nfds)
{
	/* The cast drops const because struct iovec has a non-const base; sendmsg only reads from it. */
	struct iovec iov = { (void *)(uintptr_t)data, len };
	union {
		struct cmsghdr h;
		/* Room for eight descriptors, as many as serve_one's fds holds; callers keep nfds at eight
		   or fewer. */
		char b[CMSG_SPACE(8 * sizeof(int))];
	} cb;
	struct msghdr msg;

	memset(&msg, 0, sizeof(msg));
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	if (nfds > 0) {
		memset(&cb, 0, sizeof(cb));
		msg.msg_control = cb.b;
		/* The length uses the real count, not the buffer's size, so the receiver sees exactly one
		   SCM_RIGHTS message of nfds descriptors. */
		msg.msg_controllen = CMSG_SPACE((size_t)nfds * sizeof(int));
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN((size_t)nfds * sizeof(int));
		memcpy(CMSG_DATA(c), fds, (size_t)nfds * sizeof(int));
	}
	/* MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; any failure ends the
	   server child with status 3. */
	if (sendmsg(so, &msg, MSG_NOSIGNAL) < 0)
		_exit(3);
}

static void
serve_one(int so, const char *form, int n)
{
	char buf[4096];
	size_t got = 0;
	char name[32];
	int fds[8];

	/* the record, then the key up to its NUL */
	while (got < sizeof(buf)) {
		ssize_t r = read(so, buf + got, sizeof(buf) - got);
		if (r <= 0)
			break;
		got += (size_t)r;
		/* The key follows an 80-byte record, so reading stops at the first NUL past offset 80,
		   when the 4096-byte buffer is full, or when the peer closes or fails. */
		if (got > 80 && memchr(buf + 80, '\0', got - 80) != NULL)
			break;
	}
	/* Connection n's bytes go to req.n for pt_request; if the file cannot be opened nothing is
	   recorded, and a short write ends the child with status 4. */
	snprintf(name, sizeof(name), "req.%d", n);
	int f = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (f >= 0) {
		if (write(f, buf, got) != (ssize_t)got)
			_exit(4);
		close(f);
	}

	int32_t err = 0;
	int k = 0;
	if (strcmp(form, "ok") == 0 || strcmp(form, "ro") == 0) {
		/* Only the form sets the access mode: ok hands over a read-write descriptor, ro a
		   read-only one. */
		fds[0] = open("data", strcmp(form, "ok") == 0 ? O_RDWR : O_RDONLY);
		send_reply(so, &err, 4, fds, 1);
		close(fds[0]);
	} else if (sscanf(form, "fds:%d", &k) == 1) {
		for (int i = 0; i < k; i++)
			fds[i] = open("data", O_RDWR);
		send_reply(so, &err, 4, fds, k);
		for (int i = 0; i < k; i++)
			close(fds[i]);
	} else if (sscanf(form, "errfd:%d", &k) == 1) {
		err = k;
		fds[0] = open("data", O_RDWR);
		send_reply(so, &err, 4, fds, 1);
		close(fds[0]);
	} else if (sscanf(form, "err:%d", &k) == 1) {
		err = k;
		send_reply(so, &err, 4, NULL, 0);
	} else if (strcmp(form, "zero") == 0) {
		send_reply(so, &err, 4, NULL, 0);
	} else if (sscanf(form, "short:%d", &k) == 1) {
		/* The literal has four bytes of zeros (three written plus its terminator), so k is meant
		   to lie from 0 to 4. */
		send_reply(so, "\0\0\0", (size_t)k, NULL, 0);
	} else if (strcmp(form, "hang") == 0) {
		/* The connection stays open unanswered until pt_server_stop kills the child. */
		for (;;)
			pause();
	}
	/* "close" and every form end here */
	close(so);
}

void
pt_server_start(struct pt_server *s, const char *script, int backlog)
{
	static int seq;
	struct sockaddr_un sun;
	int lfd;

	memset(s, 0, sizeof(*s));
	/* seq gives every server in the process its own socket name; a file left from an earlier run
	   is unlinked so bind does not fail. */
	snprintf(s->path, sizeof(s->path), "srv%d.sock", seq++);
	(void)unlink(s->path);
	if (access("data", F_OK) != 0)
		pt_write("data", "portal data\n");
	lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, s->path);
	if (lfd < 0 || bind(lfd, (struct sockaddr *)&sun, sizeof(sun)) != 0 ||
	    listen(lfd, backlog) != 0)
		vup_tc_fail("server socket: %s", strerror(errno));
	/* Flushing before the fork keeps buffered stdio output from being written twice, once by each
	   process. */
	fflush(NULL);
	s->pid = vkh_fork();
	if (s->pid < 0)
		vup_tc_fail("fork: %s", strerror(errno));
	if (s->pid == 0) {
		char *copy = strdup(script), *save = NULL;
		int n = 0;
		/* gone with the test (vkh_fork); holds none of its output open */
		int null = open("/dev/null", O_RDWR);
		dup2(null, 1);
		dup2(null, 2);
		close(null);
		/* The child does not keep a SIGALRM handler the test may have installed, so its pause loop
		   gets the default action. */
		signal(SIGALRM, SIG_DFL);
		/* One accept per blank-separated form, in order, so connection n gets the n-th form;
		   strtok_r works on a copy because it writes NULs into its input. */
		for (char *form = strtok_r(copy, " ", &save); form != NULL;
		    form = strtok_r(NULL, " ", &save)) {
			int so = accept(lfd, NULL, NULL);
			if (so < 0)
				_exit(2);
			serve_one(so, form, n++);
		}
		/* After the script the child idles with lfd still open, so later connections queue but are
		   never accepted. */
		for (;;)
			pause();
	}
	PT_REQUIRE_OK(vk_fd_import(lfd, &s->kfd));
}

void
pt_server_stop(struct pt_server *s)
{
	/* SIGKILL followed by a wait that retries on EINTR reaps the child; pid 0 then makes a second
	   stop skip this part. */
	if (s->pid > 0) {
		kill(s->pid, SIGKILL);
		while (waitpid(s->pid, NULL, 0) < 0 && errno == EINTR)
			continue;
		s->pid = 0;
	}
	/* A kfd of -1 means the test already closed it itself, so it is not closed twice. */
	if (s->kfd >= 0)
		(void)vk_fd_close(s->kfd);
	s->kfd = -1;
}

int
pt_mount(const char *mnt, int kfd)
{
	return pt_mount_flags(mnt, kfd, 0);
}

int
pt_mount_flags(const char *mnt, int kfd, int flags)
{
	struct portal_mount_args a;
	uint32_t ua;
	size_t len = sizeof(a);
	/* 12 bytes are "portal.conf" with its NUL, placed in the kernel's user space; the address
	   becomes pma_config, and the text shows up as the mount's mntfromname. */
	int error = vk_user_put("portal.conf", 12, &ua);

	if (error)
		return error;
	a.pma_config = ua;
	a.pma_server = kfd;
	return vk_mount("portal", mnt, flags, &a, &len);
}

uint8_t *
pt_request(int n, size_t *len)
{
	char name[32];
	/* Up to 8192 bytes, twice the server's buffer; the caller frees the buffer, and a read error
	   gives length 0. */
	uint8_t *buf = malloc(8192);
	snprintf(name, sizeof(name), "req.%d", n);
	int f = open(name, O_RDONLY);
	if (f < 0)
		vup_tc_fail("no request %d recorded", n);
	ssize_t r = read(f, buf, 8192);
	close(f);
	*len = r > 0 ? (size_t)r : 0;
	return buf;
}

int
pt_host_fds(void)
{
	DIR *d = opendir("/proc/self/fd");
	int n = 0;
	struct dirent *e;
	while ((e = readdir(d)) != NULL)
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	/* Entries starting with a dot, . and .., are skipped; opendir's own descriptor is among the
	   rest, hence the one subtracted. */
	return n - 1;	/* the directory's own */
}

void
pt_counts(struct pt_counts *c)
{
	c->host_fds = pt_host_fds();
	c->kfds = vk_fd_count();
	c->files = vk_file_count();
	c->sockets = vk_socket_count();
}

void
pt_same_counts(const struct pt_counts *b, const char *when)
{
	struct pt_counts a;
	pt_counts(&a);
	if (a.host_fds != b->host_fds || a.kfds != b->kfds || a.files != b->files ||
	    a.sockets != b->sockets)
		vup_tc_fail("%s: host descriptors %d -> %d, kernel descriptors "
		    "%d -> %d, files %ld -> %ld, sockets %ld -> %ld", when,
		    b->host_fds, a.host_fds, b->kfds, a.kfds, b->files, a.files,
		    b->sockets, a.sockets);
}
