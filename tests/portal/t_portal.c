/*
 * portal through the kernel facade against a scripted server: the request
 * bytes, every form of reply, the waits, the name space, mount and unmount,
 * and after each test no descriptor, socket, vnode or allocation left.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "ptest.h"

/* Every test mounts at the same path, so each one unmounts before the next. */
#define MNT "/p"
#define NELEM(a) (sizeof(a) / sizeof((a)[0]))

/* Starts the server and mounts; the counts before are taken first. */
static void
setup(struct pt_server *s, const char *script, int backlog,
    struct pt_counts *before)
{
	pt_load();
	/* Counts are taken before the server starts, so teardown's comparison also covers the
	   listening socket the server brings in. */
	pt_counts(before);
	pt_server_start(s, script, backlog);
	PT_REQUIRE_OK(pt_mount(MNT, s->kfd));
}

/* Unmounts (the kernel's balance checks hold), stops the server, and
 * compares the counts with those before. */
static void
teardown(struct pt_server *s, const struct pt_counts *before)
{
	/* Unmount comes first, then pt_server_stop closes the server's kfd; only after both can the
	   counts and the kernel's balance match the state before setup. */
	PT_REQUIRE_OK(vk_unmount(MNT, 0));
	pt_server_stop(s);
	pt_same_counts(before, "after the test");
	PT_REQUIRE_OK(vk_check_balance());
}

static void
check_data(int fd)
{
	char buf[64];
	ssize_t n = pread(fd, buf, sizeof(buf), 0);
	/* 12 is the length of "portal data\n", the text pt_server_start writes to data. */
	VUP_CHECK(n == 12 && memcmp(buf, "portal data\n", 12) == 0);
}

VUP_TC(request_bytes);
VUP_TC_HEAD(request_bytes, tc)
{
	vup_tc_set_md_var(tc, "descr", "The request is the credential record "
	    "and the key: the worked example byte for byte, more than 16 "
	    "groups cut to 16, nothing but zeros in the unused parts");
}
VUP_TC_BODY(request_bytes, tc)
{
	static const uint8_t example[94] = {
		0, 0, 0, 3, 0, 0, 3, 0xe8, 0, 0, 0, 0x64, 0, 2, 0, 0,
		0, 0, 0, 0x64, 0, 0, 0, 5,
		[80] = 't', 'c', 'p', '/', 'h', 'o', 's', 't', '/', 'p', 'o',
		'r', 't', 0
	};
	uint8_t want[94];
	struct pt_server s;
	struct pt_counts c0;
	uint32_t groups[20];
	size_t len;
	int fd;

	/* the example in the native byte order of this machine */
	memcpy(want, example, sizeof(want));
	/* Each 4-byte word of the first 80 bytes is read big-endian and stored in host order, except
	   at offset 12, where a 16-bit count of 2 in host order is written and the two bytes after it
	   stay as the table gives them; the key from offset 80 stays as it is. */
	for (int off = 0; off < 80; off += 4) {
		if (off == 12)
			continue;
		uint32_t v = (uint32_t)example[off] << 24 | (uint32_t)example[off + 1] << 16 |
		    (uint32_t)example[off + 2] << 8 | example[off + 3];
		memcpy(want + off, &v, 4);
	}
	uint16_t ng = 2;
	memcpy(want + 12, &ng, 2);

	/* Two connections, both answered with ok: one for each open below. */
	setup(&s, "ok ok", 4, &c0);
	groups[0] = 100;
	groups[1] = 5;
	vk_cred_set(1000, 100, groups, 2);
	PT_REQUIRE_OK(vk_open_fd(MNT "/tcp/host/port", VK_O_RDWR, &fd));
	check_data(fd);
	close(fd);
	uint8_t *req = pt_request(0, &len);
	/* 94 is the 80-byte record plus the 13 characters of tcp/host/port and its NUL. */
	VUP_CHECK_EQUAL(len, 94);
	VUP_CHECK(memcmp(req, want, 94) == 0);
	free(req);

	/* 16 groups fill the record; a credential of 17 or more is refused,
	 * never cut down to the 16 the record holds */
	for (int i = 0; i < 20; i++)
		groups[i] = 500 + (uint32_t)i;
	VUP_CHECK_EQUAL(vk_cred_set(7, 8, groups, 17), EINVAL);
	VUP_CHECK_EQUAL(vk_cred_set(7, 8, groups, 16), 0);
	PT_REQUIRE_OK(vk_open_fd(MNT "/k", VK_O_RDONLY, &fd));
	close(fd);
	req = pt_request(1, &len);
	/* 82 is the 80-byte record plus k and its NUL. */
	VUP_CHECK_EQUAL(len, 82);
	struct portal_request_cred pcr;
	memcpy(&pcr, req, sizeof(pcr));
	VUP_CHECK_EQUAL(pcr.pcr_flag, 1);
	VUP_CHECK_EQUAL(pcr.pcr_uid, 7);
	VUP_CHECK_EQUAL(pcr.pcr_gid, 8);
	VUP_CHECK_EQUAL(pcr.pcr_ngroups, 16);
	VUP_CHECK_EQUAL(pcr.pcr_pad, 0);
	for (int i = 0; i < 16; i++)
		VUP_CHECK_EQUAL(pcr.pcr_groups[i], 500 + (uint32_t)i);
	VUP_CHECK(memcmp(req + 80, "k", 2) == 0);
	free(req);
	/* Resets the credential so the rest of the process runs as uid 0 again. */
	vk_cred_set(0, 0, NULL, 0);
	teardown(&s, &c0);
}

VUP_TC(reply_forms);
VUP_TC_HEAD(reply_forms, tc)
{
	vup_tc_set_md_var(tc, "descr", "Every form of reply gives its result: "
	    "a descriptor is the answer whatever error number comes with it, an "
	    "error number that is not positive (the kernel's pseudo errors "
	    "among them) gives EINVAL, and no descriptor received is left open "
	    "when the open fails");
}
VUP_TC_BODY(reply_forms, tc)
{
	static const struct {
		const char *form;
		int flags;
		int error;
		const char *console;
	} cases[] = {
		{ "ok", VK_O_RDWR, 0, "" },
		{ "err:2", VK_O_RDONLY, ENOENT, "" },
		{ "fds:2", VK_O_RDWR, 0, "portal_open: 1 extra fds\n" },
		{ "fds:3", VK_O_RDONLY, 0, "portal_open: 2 extra fds\n" },
		{ "ro", VK_O_RDWR, EACCES, "" },
		{ "ro", VK_O_WRONLY, EACCES, "" },
		{ "ro", VK_O_RDONLY, 0, "" },
		{ "close", VK_O_RDONLY, ECONNRESET, "" },
		{ "short:1", VK_O_RDONLY, EINVAL, "" },
		{ "short:3", VK_O_RDONLY, EINVAL, "" },
		{ "zero", VK_O_RDONLY, ECONNREFUSED, "" },
		{ "errfd:5", VK_O_RDWR, 0, "" },
		{ "errfd:-3", VK_O_RDWR, 0, "" },
		{ "err:-1", VK_O_RDONLY, EINVAL, "" },
		{ "err:-2", VK_O_RDONLY, EINVAL, "" },	/* EJUSTRETURN */
		{ "err:-3", VK_O_RDONLY, EINVAL, "" },	/* ERESTART */
		{ "err:-4", VK_O_RDONLY, EINVAL, "" },	/* EPASSTHROUGH */
		{ "err:-5", VK_O_RDONLY, EINVAL, "" },	/* EDUPFD */
		{ "err:-6", VK_O_RDWR, EINVAL, "" },	/* EMOVEFD */
		{ "err:-2147483648", VK_O_RDONLY, EINVAL, "" },
		/* a number no error has: not passed on as a number, which
		 * may name another error on this side */
		{ "err:2147483647", VK_O_RDONLY, EIO, "" },
	};
	char script[512] = "";
	struct pt_server s;
	struct pt_counts c0, c1;

	for (size_t i = 0; i < NELEM(cases); i++) {
		/* All forms are joined into one script so connection i gets cases[i].form; the trailing
		   blank is skipped by strtok_r. */
		strcat(script, cases[i].form);
		strcat(script, " ");
	}
	setup(&s, script, 4, &c0);
	for (size_t i = 0; i < NELEM(cases); i++) {
		int fd = -1;
		/* Counts are taken again for each case, so a leak is reported under the form that caused
		   it. */
		pt_counts(&c1);
		vk_console_clear();
		int error = vk_open_fd(MNT "/key", cases[i].flags, &fd);
		if (error != cases[i].error)
			vup_tc_fail("reply %s: open gave %d, expected %d", cases[i].form,
			    error, cases[i].error);
		if (error == 0) {
			check_data(fd);
			int fl = fcntl(fd, F_GETFL) & O_ACCMODE;
			/* Only ro opened for reading gives a read-only descriptor; every other success, ok,
			   fds:N and errfd:N, hands over a read-write one. */
			VUP_CHECK_EQUAL(fl, cases[i].flags == VK_O_RDONLY &&
			    strcmp(cases[i].form, "ro") == 0 ? O_RDONLY : O_RDWR);
			close(fd);
		} else
			VUP_CHECK_EQUAL(fd, -1);
		/* fds:2 and fds:3 expect a console line about the extra descriptors; every other case
		   expects an empty console. */
		if (strcmp(vk_console(), cases[i].console) != 0)
			vup_tc_fail("reply %s: console \"%s\"", cases[i].form, vk_console());
		pt_same_counts(&c1, cases[i].form);
	}
	teardown(&s, &c0);
}

/* A server whose queue is full: the open waits for its connection. */
static int
fill_queue(const struct pt_server *s)
{
	struct sockaddr_un sun;
	/* The server's script is empty and it listens with backlog 0, so it never accepts, and this
	   host connection fills its queue. */
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, s->path);
	if (connect(fd, (struct sockaddr *)&sun, sizeof(sun)) != 0)
		vup_tc_fail("filling the queue: %s", strerror(errno));
	return fd;
}

VUP_TC(server_gone);
VUP_TC_HEAD(server_gone, tc)
{
	vup_tc_set_md_var(tc, "descr", "An open waiting for its connection "
	    "fails with ECONNREFUSED when the server's socket is closed");
	vup_tc_set_md_var(tc, "timeout", "60");
}
VUP_TC_BODY(server_gone, tc)
{
	struct pt_server s;
	struct pt_counts c0;
	int fd = -1;

	setup(&s, "", 0, &c0);
	int held = fill_queue(&s);
	/* the mounting process's descriptor goes while the open waits */
	PT_REQUIRE_OK(vk_fd_close_later(s.kfd, 300));
	/* noticed however late: an open that never notices hits the time-out */
	PT_REQUIRE_ERR(vk_open_fd(MNT "/key", VK_O_RDONLY, &fd), ECONNREFUSED);
	VUP_CHECK_EQUAL(fd, -1);
	/* vk_fd_close_later already closed the descriptor, so -1 keeps pt_server_stop from closing it
	   a second time. */
	s.kfd = -1;
	/* held is closed only after the failed open, so the queue stayed full for the whole wait. */
	close(held);
	teardown(&s, &c0);
}

/* A handler that does nothing, rather than SIG_IGN, so the signal is delivered and breaks off the
   blocking open with EINTR. */
static void
on_alarm(int sig)
{
	(void)sig;
}

static void
alarm_in(long ms)
{
	struct sigaction sa;
	struct itimerval it;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	/* sa_flags stays 0, so there is no SA_RESTART and the interrupted wait returns instead of
	   starting again. */
	sigaction(SIGALRM, &sa, NULL);
	memset(&it, 0, sizeof(it));
	/* For example, 300 ms gives 0 seconds and 300000 microseconds. */
	it.it_value.tv_sec = ms / 1000;
	it.it_value.tv_usec = (ms % 1000) * 1000;
	/* again and again, so that a signal before the wait starts is no loss */
	it.it_interval = it.it_value;
	setitimer(ITIMER_REAL, &it, NULL);
}

static void
alarm_off(void)
{
	struct itimerval it;

	memset(&it, 0, sizeof(it));
	/* A zero it_value disarms the timer; the handler stays installed. */
	setitimer(ITIMER_REAL, &it, NULL);
}

VUP_TC(signal_ends_wait);
VUP_TC_HEAD(signal_ends_wait, tc)
{
	vup_tc_set_md_var(tc, "descr", "A signal ends an open that waits for "
	    "its connection or for the reply with EINTR");
	vup_tc_set_md_var(tc, "timeout", "60");
}
VUP_TC_BODY(signal_ends_wait, tc)
{
	struct pt_server s;
	struct pt_counts c0, c1;
	int fd = -1;

	/* waiting for the reply of a server that never answers */
	setup(&s, "hang", 4, &c0);
	pt_counts(&c1);
	alarm_in(300);
	PT_REQUIRE_ERR(vk_open_fd(MNT "/key", VK_O_RDONLY, &fd), EINTR);
	alarm_off();
	pt_same_counts(&c1, "reply wait");
	/* Unmounted and stopped halfway because the second part needs a server with an empty script
	   and backlog 0. */
	PT_REQUIRE_OK(vk_unmount(MNT, 0));
	pt_server_stop(&s);

	/* waiting for the connection */
	pt_server_start(&s, "", 0);
	PT_REQUIRE_OK(pt_mount(MNT, s.kfd));
	int held = fill_queue(&s);
	/* Taken after fill_queue, so the host socket held open is part of this baseline. */
	pt_counts(&c1);
	alarm_in(300);
	PT_REQUIRE_ERR(vk_open_fd(MNT "/key", VK_O_RDONLY, &fd), EINTR);
	alarm_off();
	pt_same_counts(&c1, "connection wait");
	close(held);
	/* teardown compares with c0, taken before the first server started. */
	teardown(&s, &c0);
}

struct seen {
	int n;
};

/* Counts each entry; returning 0 goes on with the listing. */
static int
count_entry(const struct vk_dirent *d, void *ctx)
{
	(void)d;
	((struct seen *)ctx)->n++;
	return 0;
}

VUP_TC(name_space);
VUP_TC_HEAD(name_space, tc)
{
	vup_tc_set_md_var(tc, "descr", "Look-up takes the rest of the path as "
	    "one key; attributes, listing, path limits and refused changes");
}
VUP_TC_BODY(name_space, tc)
{
	/* The key is the path after the mount point, byte for byte, with trailing and doubled slashes
	   kept. */
	static const struct {
		const char *path;
		const char *key;
	} keys[] = {
		{ MNT "/a/b/c", "a/b/c" },
		{ MNT "/x/", "x/" },
		{ MNT "/d//e", "d//e" },
	};
	/* pathconf names, each with the value expected, or EINVAL for names that give no value. */
	static const struct {
		int name;
		long value;
		int error;
	} pc[] = {
		{ 1, 32767, 0 }, { 2, 255, 0 }, { 3, 255, 0 }, { 6, 512, 0 },
		{ 7, 1, 0 }, { 9, 255, 0 }, { 10, 1, 0 },
		{ 4, 0, EINVAL }, { 5, 0, EINVAL }, { 8, 0, EINVAL },
		{ 11, 0, EINVAL }, { 99, 0, EINVAL },
	};
	struct pt_server s;
	struct pt_counts c0, c1;
	struct vk_stat st;
	struct vk_statvfs sv;
	struct seen seen = { 0 };
	size_t len;
	int fd;

	setup(&s, "ok ok ok", 4, &c0);
	/* attributes: a key, the same key again (fresh nodes), the root */
	PT_REQUIRE_OK(vk_stat(MNT "/a/b/c", &st));
	uint64_t first = st.ino;
	VUP_CHECK_EQUAL(first, 3);	/* the first key ever */
	VUP_CHECK_EQUAL(st.mode, VK_S_IFREG | 0666);
	VUP_CHECK_EQUAL(st.nlink, 1);
	VUP_CHECK(st.uid == 0 && st.gid == 0);
	VUP_CHECK_EQUAL(st.size, 512);
	VUP_CHECK_EQUAL(st.blksize, 512);
	VUP_CHECK(st.mtime_sec == st.atime_sec && st.ctime_sec == st.atime_sec);
	PT_REQUIRE_OK(vk_stat(MNT "/a/b/c", &st));
	/* Each look-up makes a fresh node, so the same path gets the next number. */
	VUP_CHECK_EQUAL(st.ino, first + 1);
	for (size_t i = 0; i < NELEM(keys); i++) {
		PT_REQUIRE_OK(vk_open_fd(keys[i].path, VK_O_RDONLY, &fd));
		close(fd);
		/* The stats above made no request, so keys[i] is answered by connection i and recorded in
		   req.i. */
		uint8_t *req = pt_request((int)i, &len);
		/* The length must be 80 plus the key and its NUL, for example 86 for a/b/c. */
		if (len != 80 + strlen(keys[i].key) + 1 ||
		    memcmp(req + 80, keys[i].key, strlen(keys[i].key) + 1) != 0)
			vup_tc_fail("%s: key of %zu bytes", keys[i].path, len - 80);
		free(req);
	}

	PT_REQUIRE_OK(vk_stat(MNT, &st));
	VUP_CHECK_EQUAL(st.mode, VK_S_IFDIR | 0777);
	VUP_CHECK_EQUAL(st.nlink, 2);
	VUP_CHECK_EQUAL(st.ino, 2);
	PT_REQUIRE_OK(vk_statvfs(MNT, &sv));
	VUP_CHECK(sv.bsize == 512 && sv.frsize == 512 && sv.iosize == 512);
	VUP_CHECK(sv.blocks == 2 && sv.bfree == 0 && sv.files == 1);
	VUP_CHECK_EQUAL(sv.namemax, 511);
	VUP_CHECK_EQUAL(strcmp(sv.fstypename, "portal"), 0);
	/* mntfromname is the configuration text pt_mount_flags copied into the kernel. */
	VUP_CHECK_EQUAL(strcmp(sv.mntfromname, "portal.conf"), 0);

	/* the root lists nothing and opens without any exchange */
	pt_counts(&c1);
	PT_REQUIRE_OK(vk_readdir(MNT, count_entry, &seen));
	VUP_CHECK_EQUAL(seen.n, 0);
	PT_REQUIRE_OK(vk_open(MNT, VK_O_RDONLY, 0, &fd));
	PT_REQUIRE_OK(vk_close(fd));
	/* No fourth connection was made; req.3 would hold the root open's request. */
	VUP_CHECK(access("req.3", F_OK) != 0);
	pt_same_counts(&c1, "opening the root");

	/* changes */
	PT_REQUIRE_ERR(vk_unlink(MNT "/k"), EROFS);
	PT_REQUIRE_ERR(vk_rename(MNT "/k", MNT "/l"), EROFS);
	PT_REQUIRE_ERR(vk_chmod(MNT, 0700), EACCES);
	PT_REQUIRE_OK(vk_chmod(MNT "/k", 0700));
	for (size_t i = 0; i < NELEM(pc); i++) {
		long v = -1;
		int error = vk_pathconf(MNT "/k", pc[i].name, &v);
		/* A name passes only with the expected error and, on success, the expected value. */
		if (error != pc[i].error || (error == 0 && v != pc[i].value))
			vup_tc_fail("pathconf %d: %d, %ld", pc[i].name, error, v);
	}
	teardown(&s, &c0);
}

VUP_TC(mount_unmount);
VUP_TC_HEAD(mount_unmount, tc)
{
	vup_tc_set_md_var(tc, "descr", "Mount refuses what is not a local "
	    "socket; the argument query; unmount while in use, forced, and the "
	    "server's socket shut down and released at unmount");
}
VUP_TC_BODY(mount_unmount, tc)
{
	struct portal_mount_args a;
	struct pt_server s;
	struct pt_counts c0;
	int p[2], kfd, tcp, fd;
	size_t len;

	pt_load();
	pt_counts(&c0);
	/* Descriptors that name nothing in the kernel's table fail with EBADF. */
	PT_REQUIRE_ERR(pt_mount(MNT, 99), EBADF);
	PT_REQUIRE_ERR(pt_mount(MNT, -1), EBADF);
	if (pipe(p) != 0)
		vup_tc_fail("pipe");
	/* The write end is closed; only the read end, no socket, goes into the kernel, giving
	   ENOTSOCK. */
	close(p[1]);
	PT_REQUIRE_OK(vk_fd_import(p[0], &kfd));
	PT_REQUIRE_ERR(pt_mount(MNT, kfd), ENOTSOCK);
	PT_REQUIRE_OK(vk_fd_close(kfd));
	tcp = socket(AF_INET, SOCK_STREAM, 0);
	PT_REQUIRE_OK(vk_fd_import(tcp, &kfd));
	/* A TCP socket is a socket, but not of the type the mount takes. */
	PT_REQUIRE_ERR(pt_mount(MNT, kfd), ESOCKTNOSUPPORT);
	PT_REQUIRE_OK(vk_fd_close(kfd));
	memset(&a, 0, sizeof(a));
	/* A 4-byte argument, shorter than struct portal_mount_args, is refused with EINVAL. */
	len = 4;
	PT_REQUIRE_ERR(vk_mount("portal", MNT, 0, &a, &len), EINVAL);
	pt_same_counts(&c0, "refused mounts");

	/* a configuration text that cannot be read: the mount is undone */
	pt_server_start(&s, "", 4);
	/* The mount is expected to fail with EFAULT after it has taken the socket; the balance check
	   and the socket count show that it was undone. */
	a.pma_config = 0xfffff000u;
	a.pma_server = s.kfd;
	len = sizeof(a);
	PT_REQUIRE_ERR(vk_mount("portal", MNT, 0, &a, &len), EFAULT);
	PT_REQUIRE_OK(vk_check_balance());
	/* One socket more than the baseline: the server's listening socket, still imported. */
	VUP_CHECK_EQUAL(vk_socket_count(), c0.sockets + 1);
	PT_REQUIRE_OK(pt_mount(MNT, s.kfd));
	PT_REQUIRE_OK(vk_unmount(MNT, 0));
	pt_server_stop(&s);
	pt_same_counts(&c0, "after the mount that failed late");

	pt_server_start(&s, "", 4);
	PT_REQUIRE_OK(pt_mount(MNT, s.kfd));
	/* Filled with 0xff so the zeros read back must come from the query itself. */
	memset(&a, 0xff, sizeof(a));
	len = sizeof(a);
	PT_REQUIRE_OK(vk_mount("portal", MNT, VK_MNT_GETARGS, &a, &len));
	VUP_CHECK_EQUAL(len, 8);
	/* The query reports zero in both fields, not the values given at mount. */
	VUP_CHECK(a.pma_config == 0 && a.pma_server == 0);
	len = sizeof(a);
	PT_REQUIRE_ERR(vk_mount("portal", MNT, VK_MNT_UPDATE, &a, &len), EOPNOTSUPP);

	/* the mount keeps the server socket after the process closed it */
	PT_REQUIRE_OK(vk_fd_close(s.kfd));
	s.kfd = -1;
	/* Still one socket above the baseline: the mount's own reference keeps it after the process
	   closed its descriptor. */
	VUP_CHECK_EQUAL(vk_socket_count(), c0.sockets + 1);
	PT_REQUIRE_OK(vk_open(MNT, VK_O_RDONLY, 0, &fd));
	/* The descriptor open on the root keeps the mount busy; VK_MNT_FORCE unmounts anyway. */
	PT_REQUIRE_ERR(vk_unmount(MNT, 0), EBUSY);
	PT_REQUIRE_OK(vk_unmount(MNT, VK_MNT_FORCE));
	/* The close after the forced unmount is expected to give 0. */
	PT_REQUIRE_ERR(vk_close(fd), 0);
	pt_server_stop(&s);
	pt_same_counts(&c0, "after unmount");

	/* the socket was shut down: the server's listener takes nothing now */
	pt_server_start(&s, "", 4);
	PT_REQUIRE_OK(pt_mount(MNT, s.kfd));
	PT_REQUIRE_OK(vk_unmount(MNT, 0));
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, s.path);
	int c = socket(AF_UNIX, SOCK_STREAM, 0);
	/* connect must fail: after unmount the listening socket is shut down, though the child still
	   holds it open. */
	VUP_CHECK(connect(c, (struct sockaddr *)&sun, sizeof(sun)) != 0);
	close(c);
	pt_server_stop(&s);
	pt_same_counts(&c0, "after the second unmount");

	PT_REQUIRE_ERR(vk_modcmd("portal", 7, NULL), ENOTTY);
	VUP_CHECK_EQUAL(vk_sysctl_exists("vfs.portal"), 1);
	PT_REQUIRE_OK(vk_modunload("portal"));
	VUP_CHECK_EQUAL(vk_sysctl_exists("vfs.portal"), 0);
}

VUP_TC(refused_connections);
VUP_TC_HEAD(refused_connections, tc)
{
	vup_tc_set_md_var(tc, "descr", "A server socket that does not listen "
	    "gives ECONNREFUSED, one of another type EPROTOTYPE");
}
VUP_TC_BODY(refused_connections, tc)
{
	static const struct {
		int type;
		int listen;
		int error;
	} cases[] = {
		{ SOCK_STREAM, 0, ECONNREFUSED },
		{ SOCK_DGRAM, 0, EPROTOTYPE },
	};
	struct pt_counts c0;

	pt_load();
	pt_counts(&c0);
	for (size_t i = 0; i < NELEM(cases); i++) {
		struct sockaddr_un sun;
		/* Bound but never listening: a stream socket refuses the connection, and a datagram socket
		   is of the wrong type. */
		int s = socket(AF_UNIX, cases[i].type | SOCK_CLOEXEC, 0), kfd, fd = -1;

		memset(&sun, 0, sizeof(sun));
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof(sun.sun_path), "r%zu.sock", i);
		if (bind(s, (struct sockaddr *)&sun, sizeof(sun)) != 0)
			vup_tc_fail("bind: %s", strerror(errno));
		PT_REQUIRE_OK(vk_fd_import(s, &kfd));
		PT_REQUIRE_OK(pt_mount(MNT, kfd));
		PT_REQUIRE_ERR(vk_open_fd(MNT "/key", VK_O_RDONLY, &fd), cases[i].error);
		VUP_CHECK_EQUAL(fd, -1);
		PT_REQUIRE_OK(vk_unmount(MNT, 0));
		/* The test imported this kfd itself, so it closes it after the unmount. */
		PT_REQUIRE_OK(vk_fd_close(kfd));
	}
	pt_same_counts(&c0, "after the test");
}

VUP_TC(read_only);
VUP_TC_HEAD(read_only, tc)
{
	vup_tc_set_md_var(tc, "descr", "A read-only mount refuses every open for "
	    "writing or truncating with EROFS before the server is asked; an "
	    "open for reading is served");
}
VUP_TC_BODY(read_only, tc)
{
	/* Every flag set that writes or truncates, VK_O_RDONLY with VK_O_TRUNC among them. */
	static const int writing[] = {
		VK_O_WRONLY, VK_O_RDWR, VK_O_WRONLY | VK_O_APPEND,
		VK_O_RDONLY | VK_O_TRUNC, VK_O_WRONLY | VK_O_CREAT | VK_O_TRUNC,
	};
	struct pt_server s;
	struct pt_counts c0, c1;
	size_t len;
	int fd;

	pt_load();
	pt_counts(&c0);
	pt_server_start(&s, "ok ok", 4);
	PT_REQUIRE_OK(pt_mount_flags(MNT, s.kfd, VK_MNT_RDONLY));
	for (size_t i = 0; i < NELEM(writing); i++) {
		/* Counts for each refused open show it made no connection and kept no descriptor. */
		pt_counts(&c1);
		fd = -1;
		int error = vk_open_fd(MNT "/key", writing[i], &fd);
		if (error != EROFS)
			vup_tc_fail("open with flags %#x: %d, expected EROFS", writing[i],
			    error);
		VUP_CHECK_EQUAL(fd, -1);
		pt_same_counts(&c1, "a refused open");
	}
	/* Connection 0 serves this read, which shows none of the refused opens reached the server. */
	PT_REQUIRE_OK(vk_open_fd(MNT "/key", VK_O_RDONLY, &fd));
	check_data(fd);
	close(fd);
	/* the server heard of the read alone */
	uint8_t *req = pt_request(0, &len);
	struct portal_request_cred pcr;
	memcpy(&pcr, req, sizeof(pcr));
	VUP_CHECK_EQUAL(pcr.pcr_flag, 1);	/* reading alone */
	free(req);
	/* No req.1: the second ok of the script was never used. */
	VUP_CHECK(access("req.1", F_OK) != 0);
	teardown(&s, &c0);
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, request_bytes);
	VUP_TP_ADD_TC(tp, reply_forms);
	VUP_TP_ADD_TC(tp, server_gone);
	VUP_TP_ADD_TC(tp, signal_ends_wait);
	VUP_TP_ADD_TC(tp, name_space);
	VUP_TP_ADD_TC(tp, mount_unmount);
	VUP_TP_ADD_TC(tp, refused_connections);
	VUP_TP_ADD_TC(tp, read_only);
	return vup_no_error();
}
