/*
 * The module's handling of reply control messages, fed directly: only a
 * socket-level rights message of whole descriptors counts, and no
 * descriptor it carried is left open when the open fails or does not
 * need it; the opens that hand over or refuse without any exchange.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ptest.h"
#include "ptglue.h"

/* Drives the module's reply handling through ptg_reply with hand-made control messages, and its
   opens that need no server. For each case, control_messages imports fresh pipe ends, passes them
   in a message of the chosen level, type and length, then checks the error, that success yields
   fds[0], and how many descriptors the module closed. no_exchange mounts a started server and
   checks that three refused operations create no socket and leave no req.0. */
#define MNT "/p"
#define NELEM(a) (sizeof(a) / sizeof((a)[0]))
#define K_SOL_SOCKET 0xffff
#define K_SCM_RIGHTS 1
#define K_SCM_CREDS 4
#define K_EDUPFD (-5)

/* A new descriptor of the kernel's table (a pipe's read end). */
static int
new_kfd(void)
{
	int p[2], kfd;
	if (pipe(p) != 0)
		vup_tc_fail("pipe");
	/* Only the read end stays, so each call adds exactly one descriptor to vk_fd_count. */
	close(p[1]);
	PT_REQUIRE_OK(vk_fd_import(p[0], &kfd));
	return kfd;
}

VUP_TC(control_messages);
VUP_TC_HEAD(control_messages, tc)
{
	vup_tc_set_md_var(tc, "descr", "Each form of control message gives its "
	    "result and closes exactly the descriptors it carried but did not "
	    "hand over");
}
VUP_TC_BODY(control_messages, tc)
{
	static const struct {
		const char *what;
		/* lendelta shifts the message's stated length; the nextra descriptors go in a second
		   rights message. */
		int32_t level, type, lendelta;
		int nfds, nextra, mode;
		int error;
		int closed;	/* of the descriptors passed, closed afterwards */
	} cases[] = {
		{ "one descriptor", K_SOL_SOCKET, K_SCM_RIGHTS, 0, 1, 0, 1, 0, 0 },
		{ "two descriptors", K_SOL_SOCKET, K_SCM_RIGHTS, 0, 2, 0, 1, 0, 1 },
		{ "second rights message", K_SOL_SOCKET, K_SCM_RIGHTS, 0, 1, 2, 1, 0, 2 },
		{ "no descriptor", K_SOL_SOCKET, K_SCM_RIGHTS, 0, 0, 0, 1, ECONNREFUSED, 0 },
		{ "credentials", K_SOL_SOCKET, K_SCM_CREDS, 0, 2, 0, 1, ECONNREFUSED, 0 },
		{ "other level", 6, K_SCM_RIGHTS, 0, 2, 0, 1, ECONNREFUSED, 0 },
		{ "part of a descriptor", K_SOL_SOCKET, K_SCM_RIGHTS, -2, 2, 0, 1, ECONNREFUSED, 1 },
		{ "longer than the buffer", K_SOL_SOCKET, K_SCM_RIGHTS, 64, 2, 0, 1, ECONNREFUSED, 2 },
		{ "shorter than its header", K_SOL_SOCKET, K_SCM_RIGHTS, -10, 1, 0, 1, ECONNREFUSED, 0 },
		{ "rights lacking", K_SOL_SOCKET, K_SCM_RIGHTS, 0, 1, 0, 2, EACCES, 1 },
	};

	PT_REQUIRE_OK(vk_init());
	for (size_t i = 0; i < NELEM(cases); i++) {
		/* The largest case, one plus two extra, needs three slots. */
		int32_t fds[4];
		int n = cases[i].nfds + cases[i].nextra, fd = -1;
		/* Counted before creating the case's descriptors, so open_now is created minus closed. */
		int before = vk_fd_count();

		for (int k = 0; k < n; k++)
			fds[k] = new_kfd();
		/* Cleared so the console check sees only this case's message. */
		vk_console_clear();
		int error = ptg_reply(cases[i].level, cases[i].type,
		    cases[i].lendelta, fds, cases[i].nfds, cases[i].nextra,
		    cases[i].mode, &fd);
		if (error != cases[i].error)
			vup_tc_fail("%s: %d, expected %d", cases[i].what, error,
			    cases[i].error);
		if (error == 0 && fd != fds[0])
			vup_tc_fail("%s: descriptor %d, not the first", cases[i].what, fd);
		int open_now = vk_fd_count() - before;
		if (open_now != n - cases[i].closed)
			vup_tc_fail("%s: %d of %d descriptors left open, expected %d",
			    cases[i].what, open_now, n, n - cases[i].closed);
		if (strcmp(cases[i].what, "two descriptors") == 0 &&
		    strcmp(vk_console(), "portal_open: 1 extra fds\n") != 0)
			vup_tc_fail("console: \"%s\"", vk_console());
		/* Closes every descriptor, including ones the module already closed, ignoring errors; the
		   count must return to before. */
		for (int k = 0; k < n; k++)
			(void)vk_fd_close(fds[k]);
		VUP_CHECK_EQUAL(vk_fd_count(), before);
	}
	PT_REQUIRE_OK(vk_check_balance());
}

VUP_TC(no_exchange);
VUP_TC_HEAD(no_exchange, tc)
{
	vup_tc_set_md_var(tc, "descr", "An open with a descriptor already due "
	    "gives EDUPFD, link and symlink give EROFS, all without a "
	    "connection to the server");
}
VUP_TC_BODY(no_exchange, tc)
{
	struct pt_server s;
	struct pt_counts c0;

	PT_REQUIRE_OK(vk_init());
	PT_REQUIRE_OK(ptg_attach());
	pt_counts(&c0);
	pt_server_start(&s, "ok", 4);
	PT_REQUIRE_OK(pt_mount(MNT, s.kfd));
	/* Counted after mounting so any socket the following calls open would show. */
	long sockets = vk_socket_count();
	PT_REQUIRE_ERR(ptg_open_dupfd(MNT "/key"), K_EDUPFD);
	/* A link whose target is itself on the mount, then a symlink to plain text, as the description
	   says. */
	PT_REQUIRE_ERR(ptg_link(MNT, MNT "/key", 0), EROFS);
	PT_REQUIRE_ERR(ptg_link(MNT, "target", 1), EROFS);
	PT_REQUIRE_OK(vk_check_balance());
	VUP_CHECK_EQUAL(vk_socket_count(), sockets);
	VUP_CHECK(access("req.0", F_OK) != 0);
	PT_REQUIRE_OK(vk_unmount(MNT, 0));
	pt_server_stop(&s);
	pt_same_counts(&c0, "after the test");
	PT_REQUIRE_OK(ptg_detach());
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, control_messages);
	VUP_TP_ADD_TC(tp, no_exchange);
	return vup_no_error();
}
