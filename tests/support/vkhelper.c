/*
 * Helper processes that end with their test case; see vkhelper.h.
 */
#define _DEFAULT_SOURCE /* setgroups */

#include "vkhelper.h"

#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

/* In a helper forked with vkh_fork: the process it is tied to. */
static pid_t tied_to = -1;

void
vkh_tie(pid_t parent)
{
	tied_to = parent;
	/* Asked first, checked after: a parent that ends in between has
	 * already given the helper to another (init or a subreaper). */
	if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == -1 ||
	    getppid() != parent)
		_exit(VKH_ORPHANED);
}

pid_t
vkh_fork(void)
{
	const pid_t parent = getpid();
	const pid_t pid = fork();

	if (pid == 0)
		vkh_tie(parent);
	return pid;
}

int
vkh_become(uid_t uid, gid_t gid)
{
	/* Only a tied helper knows whom to stay tied to. */
	if (tied_to == -1) {
		errno = EINVAL;
		return -1;
	}
	if (setgroups(0, NULL) == -1 || setgid(gid) == -1 || setuid(uid) == -1)
		return -1;
	/* The kernel forgot the request when the ids changed. */
	vkh_tie(tied_to);
	return 0;
}
