/* A test program with a main of its own: it starts a helper of its own,
 * which ends at once, runs its test cases, then waits for the helper and
 * ends with status 3 when the helper's status cannot be had. */
#define _GNU_SOURCE

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vup-c.h>

#include "orphans.h"

VUP_TC(orphans);
VUP_TC_HEAD(orphans, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Stops a daemon and leaves 50 "
                            "background processes; none stays a zombie");
}
VUP_TC_BODY(orphans, tc)
{
    orphans_daemon_stopped();
    int failed = orphans_background(50);
    if (failed != 0)
        vup_tc_fail("Background process %d failed", failed);
    orphans_none_left();
}

static vup_error_t
add_tcs(vup_tp_t *tp)
{
    VUP_TP_ADD_TC(tp, orphans);
    return vup_no_error();
}

int main(int, char **);

int
main(int argc, char **argv)
{
    int st;
    pid_t helper = fork();

    if (helper == -1) {
        perror("c_own_main: fork");
        return 3;
    }
    if (helper == 0)
        _exit(7);
    char id[32];
    snprintf(id, sizeof(id), "%ld", (long)helper);
    if (setenv("C_OWN_HELPER", id, 1) == -1) {
        perror("c_own_main: setenv");
        return 3;
    }
    int ret = vup_tp_main(argc, argv, add_tcs);
    if (waitpid(helper, &st, 0) != helper) {
        fprintf(stderr, "c_own_main: Cannot wait for its helper: %s\n",
                strerror(errno));
        return 3;
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 7) {
        fprintf(stderr, "c_own_main: its helper ended with %d\n", st);
        return 3;
    }
    return ret;
}
