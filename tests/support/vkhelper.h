/*
 * Helper processes of a test case: a process that a body starts to play a
 * second user, hold a lock, serve a socket or race the program under test
 * ends when the process that started it does, however that ends (the body
 * fails, aborts, is killed or times out), instead of running on under init.
 *
 * The helper asks the kernel for SIGKILL at its parent's death
 * (PR_SET_PDEATHSIG) and then checks that the parent is still the one it
 * was forked from, so a parent that died in between is not missed.  The
 * request is tied to the thread that forked the helper, and the kernel
 * drops it whenever the helper's user or group ids change: fork helpers
 * from the body's own thread, and change user with vkh_become (or call
 * vkh_tie again after any other change of ids).  It is kept across execve
 * of a program that is not set-user-id.
 *
 * A helper also stays in the body's process group (unless it leaves it),
 * which the driver signals on a time-out.
 */
#ifndef VELKOR_TESTS_SUPPORT_VKHELPER_H
#define VELKOR_TESTS_SUPPORT_VKHELPER_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The exit status of a helper whose parent was already gone. */
#define VKH_ORPHANED 125

/* fork(2) for a helper: in the child, which returns 0, the helper is tied
 * to the calling process; -1 with errno on failure. */
pid_t vkh_fork(void);

/* In a helper: ends with its parent `parent' (the process that forked
 * it); a helper whose parent has already gone exits at once with
 * VKH_ORPHANED.  Returns only when tied. */
void vkh_tie(pid_t parent);

/* In a helper forked with vkh_fork: takes on user `uid' and group `gid'
 * with no other groups and stays tied.  -1 with errno when the ids cannot
 * be had. */
int vkh_become(uid_t uid, gid_t gid);

#ifdef __cplusplus
}
#endif

#endif
