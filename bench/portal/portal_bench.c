/*
 * Speed of opens through the portal module against the same exchange made
 * directly between two host processes over a local socket.
 *
 *   portal_bench portal.kmod [OPENS [RUNS]]
 *
 * One server process answers every connection on one listening socket:
 * it reads the 80-byte record and the key, replies 0 with a descriptor of
 * /dev/null as access rights, and closes the connection.  Measured, each
 * the best of RUNS runs (default 5): OPENS (default 1000) opens of a key
 * through the module (the kernel stand-in connects, sends, receives the
 * rights message and hands the descriptor over), and OPENS direct
 * exchanges (connect, one send of record and key, receive the rights
 * message).  Prints both times and their ratio (target at most 1.5).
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
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vkern.h>

#include "portal_args.h"

#define KEY "bench/key"

static struct sockaddr_un sun;

static void
serve(int lfd)
{
	int null = open("/dev/null", O_RDWR);
	char buf[2048];

	for (;;) {
		int so = accept(lfd, NULL, NULL);
		if (so < 0)
			continue;
		size_t got = 0;
		while (got < sizeof(buf)) {
			ssize_t n = read(so, buf + got, sizeof(buf) - got);
			if (n <= 0)
				break;
			got += (size_t)n;
			if (got > 80 && memchr(buf + 80, '\0', got - 80) != NULL)
				break;
		}
		int32_t err = 0;
		struct iovec iov = { &err, sizeof(err) };
		union {
			struct cmsghdr h;
			char b[CMSG_SPACE(sizeof(int))];
		} cb;
		struct msghdr msg;
		memset(&msg, 0, sizeof(msg));
		memset(&cb, 0, sizeof(cb));
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = cb.b;
		msg.msg_controllen = sizeof(cb.b);
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &null, sizeof(int));
		(void)sendmsg(so, &msg, MSG_NOSIGNAL);
		close(so);
	}
}

static double
now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static void
die(const char *what, int error)
{
	fprintf(stderr, "portal_bench: %s: %s\n", what, strerror(error));
	exit(1);
}

static double
through_module(int opens)
{
	double t0 = now();
	for (int i = 0; i < opens; i++) {
		int fd;
		int e = vk_open_fd("/p/" KEY, VK_O_RDWR, &fd);
		if (e)
			die("open through the module", e);
		close(fd);
	}
	return now() - t0;
}

static double
direct(int opens)
{
	struct portal_request_cred pcr;
	memset(&pcr, 0, sizeof(pcr));
	pcr.pcr_flag = 3;
	double t0 = now();
	for (int i = 0; i < opens; i++) {
		int so = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (so < 0 || connect(so, (struct sockaddr *)&sun, sizeof(sun)) != 0)
			die("connect", errno);
		struct iovec out[2] = { { &pcr, sizeof(pcr) },
					{ (void *)KEY, sizeof(KEY) } };
		struct msghdr msg;
		memset(&msg, 0, sizeof(msg));
		msg.msg_iov = out;
		msg.msg_iovlen = 2;
		if (sendmsg(so, &msg, MSG_NOSIGNAL) != (ssize_t)(sizeof(pcr) + sizeof(KEY)))
			die("send", errno);
		int32_t err;
		struct iovec in = { &err, sizeof(err) };
		union {
			struct cmsghdr h;
			char b[CMSG_SPACE(sizeof(int))];
		} cb;
		memset(&msg, 0, sizeof(msg));
		msg.msg_iov = &in;
		msg.msg_iovlen = 1;
		msg.msg_control = cb.b;
		msg.msg_controllen = sizeof(cb.b);
		if (recvmsg(so, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC) != 4 || err != 0)
			die("receive", errno);
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		int fd;
		if (c == NULL || c->cmsg_type != SCM_RIGHTS)
			die("receive", EPROTO);
		memcpy(&fd, CMSG_DATA(c), sizeof(fd));
		close(fd);
		shutdown(so, SHUT_RDWR);
		close(so);
	}
	return now() - t0;
}

int
main(int argc, char **argv)
{
	if (argc < 2 || argc > 4 || strcmp(argv[1], "-h") == 0) {
		fprintf(stderr, "usage: portal_bench portal.kmod [OPENS [RUNS]]\n");
		return argc >= 2 && strcmp(argv[1], "-h") == 0 ? 0 : 2;
	}
	int opens = argc > 2 ? atoi(argv[2]) : 1000;
	int runs = argc > 3 ? atoi(argv[3]) : 5;
	if (opens <= 0 || runs <= 0) {
		fprintf(stderr, "portal_bench: OPENS and RUNS must be positive\n");
		return 2;
	}
	char dir[] = "/tmp/portal-bench.XXXXXX";
	if (mkdtemp(dir) == NULL)
		die("mkdtemp", errno);
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s/s", dir);
	int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (lfd < 0 || bind(lfd, (struct sockaddr *)&sun, sizeof(sun)) != 0 ||
	    listen(lfd, 64) != 0)
		die("server socket", errno);
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		serve(lfd);
	}

	int e, kfd;
	uint32_t conf;
	if ((e = vk_init()) != 0 || (e = vk_modload(argv[1])) != 0)
		die("loading the module", e);
	if ((e = vk_fd_import(lfd, &kfd)) != 0)
		die("import", e);
	struct portal_mount_args a = { 0, kfd };
	size_t len = sizeof(a);
	vk_user_put("bench", 6, &conf);
	a.pma_config = conf;
	if ((e = vk_mount("portal", "/p", 0, &a, &len)) != 0)
		die("mount", e);

	double best_mod = 1e9, best_dir = 1e9;
	for (int r = 0; r < runs; r++) {
		double t = through_module(opens);
		if (t < best_mod)
			best_mod = t;
		t = direct(opens);
		if (t < best_dir)
			best_dir = t;
	}
	printf("module: %d opens %.4f s\n", opens, best_mod);
	printf("direct: %d exchanges %.4f s\n", opens, best_dir);
	printf("ratio: %.2f (target at most 1.5)%s\n", best_mod / best_dir,
	    best_mod / best_dir > 1.5 ? "  MISSED" : "");

	if ((e = vk_unmount("/p", 0)) != 0 || (e = vk_fd_close(kfd)) != 0 ||
	    (e = vk_modunload("portal")) != 0)
		die("unmount", e);
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	unlink(sun.sun_path);
	rmdir(dir);
	return 0;
}
