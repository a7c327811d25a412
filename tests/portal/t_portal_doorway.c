/*
 * End to end: the portal module against a host server that answers each
 * connection with doorway's request handler and a configuration with the
 * file and TCP providers.  Providers run with the opener's identity, and
 * a peer that is not the superuser may claim only its own.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ptest.h"
#include "vkhelper.h"

/* Runs the doorway server against a temporary directory and mounts its socket at MNT, then opens
   keys as chosen identities. dw_start makes a 0755 directory holding public (0644) and secret
   (0600) files and the server's socket, and writes a configuration with file and tcp providers. It
   then execs the server with the listening socket as descriptor 3, imports that socket into the
   kernel's table and mounts it. dw_start sets sockpath, which claim reads to reach the server
   directly, so claim needs a running dw_start. dw_stop reverses each step. */
#define MNT "/p"
/* User and group of the unprivileged opener; the root-created files reach it only through their
   other bits. */
#define NOBODY 65534

struct dw {
	pid_t	pid;
	int	kfd;
	char	dir[64];	/* world-searchable files for the providers */
};

/* The server's socket, where any user can reach it. */
static char sockpath[108];

/* The chmod after writing makes the mode exact whatever the umask is. */
static void
write_mode(const char *path, const char *text, mode_t mode)
{
	pt_write(path, text);
	if (chmod(path, mode) != 0)
		vup_tc_fail("chmod %s", path);
}

static void
dw_start(struct dw *d)
{
	char path[512], conf[1024];
	struct sockaddr_un sun;

	strcpy(d->dir, "/tmp/ptdw.XXXXXX");
	/* mkdtemp creates the directory 0700, so it is opened to 0755 for providers running as NOBODY
	   to search it. */
	if (mkdtemp(d->dir) == NULL || chmod(d->dir, 0755) != 0)
		vup_tc_fail("mkdtemp: %s", strerror(errno));
	snprintf(path, sizeof(path), "%s/public", d->dir);
	write_mode(path, "public text\n", 0644);
	snprintf(path, sizeof(path), "%s/secret", d->dir);
	write_mode(path, "secret text\n", 0600);
	pt_write("doorway.conf", "file/ file file/\ntcp/ tcp tcp/\n");
	/* Leaves 20 bytes for "/doorway.conf" and its NUL; the server gets an absolute path. */
	if (getcwd(conf, sizeof(conf) - 20) == NULL)
		vup_tc_fail("getcwd");
	strcat(conf, "/doorway.conf");

	int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s/dw.sock", d->dir);
	strcpy(sockpath, sun.sun_path);
	/* The socket is made 0777 so that claim's child, no longer root, can connect. */
	if (bind(lfd, (struct sockaddr *)&sun, sizeof(sun)) != 0 ||
	    chmod(sockpath, 0777) != 0 || listen(lfd, 16) != 0)
		vup_tc_fail("server socket: %s", strerror(errno));
	/* Flushed before fork so buffered output is not written twice by the child. */
	fflush(NULL);
	d->pid = vkh_fork();
	if (d->pid == 0) {
		/* The server takes its listener at descriptor 3; dup2 onto itself would keep
		   close-on-exec, so that flag is cleared by hand. */
		if (lfd == 3)
			fcntl(3, F_SETFD, 0);
		else
			dup2(lfd, 3);
		execl(PT_DOORWAY_SERVER, "pt_doorway_server", conf, (char *)NULL);
		/* _exit, not exit, so a failed exec runs none of the parent's handlers. */
		_exit(127);
	}
	/* Opens under MNT now reach the server through this socket. */
	PT_REQUIRE_OK(vk_fd_import(lfd, &d->kfd));
	PT_REQUIRE_OK(pt_mount(MNT, d->kfd));
}

static void
dw_stop(struct dw *d)
{
	char cmd[128];

	/* Unmount comes before closing kfd, and the server is killed only after both. */
	PT_REQUIRE_OK(vk_unmount(MNT, 0));
	PT_REQUIRE_OK(vk_fd_close(d->kfd));
	kill(d->pid, SIGKILL);
	waitpid(d->pid, NULL, 0);
	snprintf(cmd, sizeof(cmd), "rm -rf %s", d->dir);
	if (system(cmd) != 0)
		vup_tc_fail("%s", cmd);
}

static char *
slurp(int fd)
{
	/* Static: each call overwrites the text the previous call returned. */
	static char buf[256];
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	/* A failed or empty read gives an empty string; at most 255 bytes are kept. */
	buf[n > 0 ? n : 0] = '\0';
	close(fd);
	return buf;
}

VUP_TC(file_provider);
VUP_TC_HEAD(file_provider, tc)
{
	vup_tc_set_md_var(tc, "descr", "file/<path> opens as the opener: user "
	    "65534 reads a file it may read and gets EACCES for one it may not");
	vup_tc_set_md_var(tc, "require.user", "root");
	vup_tc_set_md_var(tc, "timeout", "60");
}
VUP_TC_BODY(file_provider, tc)
{
	struct dw d;
	struct pt_counts c0;
	char key[256];
	int fd;

	pt_load();
	pt_counts(&c0);
	dw_start(&d);
	/* Later opens run as user and group 65534 with no supplementary groups. */
	vk_cred_set(NOBODY, NOBODY, NULL, 0);
	/* For example MNT "/file/tmp/ptdw.ab12cd/public": the provider prefix then the file's absolute
	   path. */
	snprintf(key, sizeof(key), MNT "/file%s/public", d.dir);
	PT_REQUIRE_OK(vk_open_fd(key, VK_O_RDONLY, &fd));
	VUP_CHECK_EQUAL(strcmp(slurp(fd), "public text\n"), 0);
	/* public is 0644, so others may read but not write it. */
	PT_REQUIRE_ERR(vk_open_fd(key, VK_O_RDWR, &fd), EACCES);
	snprintf(key, sizeof(key), MNT "/file%s/secret", d.dir);
	PT_REQUIRE_ERR(vk_open_fd(key, VK_O_RDONLY, &fd), EACCES);
	/* as root the same file opens */
	vk_cred_set(0, 0, NULL, 0);
	PT_REQUIRE_OK(vk_open_fd(key, VK_O_RDWR, &fd));
	VUP_CHECK_EQUAL(strcmp(slurp(fd), "secret text\n"), 0);
	dw_stop(&d);
	pt_same_counts(&c0, "after the test");
}

VUP_TC(tcp_provider);
VUP_TC_HEAD(tcp_provider, tc)
{
	vup_tc_set_md_var(tc, "descr", "tcp/<host>/<port> hands the opener a "
	    "connection to a loopback server");
	vup_tc_set_md_var(tc, "require.user", "root");
	vup_tc_set_md_var(tc, "timeout", "60");
}
VUP_TC_BODY(tcp_provider, tc)
{
	struct sockaddr_in sin;
	socklen_t len = sizeof(sin);
	struct dw d;
	struct pt_counts c0;
	char key[128], buf[64];
	int fd;

	pt_load();
	pt_counts(&c0);
	/* Port left zero for the kernel to choose; getsockname reads the chosen port back into sin. */
	int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(ls, (struct sockaddr *)&sin, sizeof(sin)) != 0 || listen(ls, 4) != 0 ||
	    getsockname(ls, (struct sockaddr *)&sin, &len) != 0)
		vup_tc_fail("loopback server: %s", strerror(errno));
	pid_t echo = vkh_fork();
	/* The echo child serves one connection and one read, then exits. */
	if (echo == 0) {
		int c = accept(ls, NULL, NULL);
		ssize_t n = read(c, buf, sizeof(buf));
		if (n > 0 && write(c, buf, (size_t)n) != n)
			_exit(1);
		_exit(0);
	}
	/* The child still holds the listener, so connections are queued for it. */
	close(ls);
	dw_start(&d);
	snprintf(key, sizeof(key), MNT "/tcp/127.0.0.1/%d", ntohs(sin.sin_port));
	PT_REQUIRE_OK(vk_open_fd(key, VK_O_RDWR, &fd));
	VUP_CHECK_EQUAL(write(fd, "ping\n", 5), 5);
	VUP_CHECK_EQUAL(read(fd, buf, sizeof(buf)), 5);
	VUP_CHECK(memcmp(buf, "ping\n", 5) == 0);
	close(fd);
	waitpid(echo, NULL, 0);
	dw_stop(&d);
	pt_same_counts(&c0, "after the test");
}

/* A peer of the given identity sends a record claiming another; the
 * server's error number, -1 for a descriptor, -2 for no reply. */
static int
claim(uid_t uid, gid_t gid, uint32_t cuid, uint32_t cgid, int ngroups,
    uint32_t group, const char *key)
{
	/* The pipe carries the child's int32 result back, since its exit status is used for setup
	   failures. */
	int p[2];
	if (pipe(p) != 0)
		return -3;
	fflush(NULL);
	/* Taken before fork so the child can tie itself to this process. */
	const pid_t parent = getpid();
	pid_t pid = vkh_fork();
	if (pid == 0) {
		struct portal_request_cred pcr;
		struct sockaddr_un sun;
		char buf[1200];
		int32_t err = -2;
		gid_t g = gid;

		/* Groups and gid must change before uid, as after setuid the process may no longer change
		   them. */
		if (setgroups(1, &g) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
			_exit(1);
		vkh_tie(parent); /* forgotten as the ids changed */
		int s = socket(AF_UNIX, SOCK_STREAM, 0);
		memset(&sun, 0, sizeof(sun));
		sun.sun_family = AF_UNIX;
		strcpy(sun.sun_path, sockpath);
		if (connect(s, (struct sockaddr *)&sun, sizeof(sun)) != 0)
			_exit(2);
		memset(&pcr, 0, sizeof(pcr));
		pcr.pcr_flag = 1;
		pcr.pcr_uid = cuid;
		pcr.pcr_gid = cgid;
		pcr.pcr_ngroups = (int16_t)ngroups;
		pcr.pcr_groups[0] = group;
		memcpy(buf, &pcr, sizeof(pcr));
		/* The record is the credential struct followed at once by the NUL-terminated key, sent in
		   one write. */
		strcpy(buf + sizeof(pcr), key);
		if (write(s, buf, sizeof(pcr) + strlen(key) + 1) < 0)
			_exit(3);
		char cb[CMSG_SPACE(sizeof(int))];
		struct iovec iov = { &err, sizeof(err) };
		struct msghdr msg;
		memset(&msg, 0, sizeof(msg));
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = cb;
		msg.msg_controllen = sizeof(cb);
		ssize_t n = recvmsg(s, &msg, MSG_WAITALL);
		/* Four bytes with control data mean a descriptor was passed; four without leave the
		   server's error number in err. */
		if (n == 4 && msg.msg_controllen > 0)
			err = -1;
		else if (n != 4)
			err = -2;
		if (write(p[1], &err, sizeof(err)) != sizeof(err))
			_exit(4);
		_exit(0);
	}
	close(p[1]);
	/* Stays -4 when the child exits before writing, as on a failed connect. */
	int32_t err = -4;
	if (read(p[0], &err, sizeof(err)) != sizeof(err))
		err = -4;
	close(p[0]);
	waitpid(pid, NULL, 0);
	return err;
}

VUP_TC(forged_record);
VUP_TC_HEAD(forged_record, tc)
{
	vup_tc_set_md_var(tc, "descr", "A peer that is not the superuser may "
	    "claim only its own user, group and groups: anything else is EPERM");
	vup_tc_set_md_var(tc, "require.user", "root");
	vup_tc_set_md_var(tc, "timeout", "60");
}
VUP_TC_BODY(forged_record, tc)
{
	struct dw d;
	char secret[128], public[128];

	pt_load();
	dw_start(&d);
	snprintf(secret, sizeof(secret), "file%s/secret", d.dir);
	snprintf(public, sizeof(public), "file%s/public", d.dir);
	/* NOBODY claiming root is refused before any open. */
	int r0 = claim(NOBODY, NOBODY, 0, 0, 0, 0, secret);
	if (r0 != EPERM)
		vup_tc_fail("forged root: %d", r0);
	/* Own user but group 0 is still a forgery. */
	VUP_CHECK_EQUAL(claim(NOBODY, NOBODY, NOBODY, 0, 0, 0, public), EPERM);
	/* One supplementary group that the peer lacks is refused as well. */
	VUP_CHECK_EQUAL(claim(NOBODY, NOBODY, NOBODY, NOBODY, 1, 0, public), EPERM);
	/* Its exact identity, with groups {65534}, is accepted and yields a descriptor. */
	VUP_CHECK_EQUAL(claim(NOBODY, NOBODY, NOBODY, NOBODY, 1, NOBODY, public), -1);
	/* Accepted identity reaches the file provider, which then refuses by the file's mode. */
	VUP_CHECK_EQUAL(claim(NOBODY, NOBODY, NOBODY, NOBODY, 0, 0, secret), EACCES);
	dw_stop(&d);
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, file_provider);
	VUP_TP_ADD_TC(tp, tcp_provider);
	VUP_TP_ADD_TC(tp, forged_record);
	return vup_no_error();
}
