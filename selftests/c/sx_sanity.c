/*
 * Self-tests of the sanity reports: a failed INV, PRE, POST or UNREACHABLE
 * prints a three-line report on standard error and aborts; a check that
 * holds does nothing.
 */

#define _POSIX_C_SOURCE 200809L

#include <sys/types.h>
#include <sys/wait.h>

#include <signal.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vup-c.h>

enum kind { inv_kind = 0, pre_kind = 1, post_kind = 2, unreachable_kind = 3 };

static bool
grep(const vup_dynstr_t *line, const char *text)
{
    return strstr(vup_dynstr_cstring(line), text) != NULL;
}

/* Runs one check in a forked process and verifies how that process
 * reports and ends. */
static void
do_test(int kind, bool cond)
{
    int fds[2];
    pid_t pid;
    vup_dynstr_t lines[3];
    size_t i, ninit;
    int ecode;

    VUP_CHECK(pipe(fds) != -1);

    VUP_CHECK((pid = fork()) != -1);
    if (pid == 0) {
        VUP_CHECK(dup2(fds[1], STDERR_FILENO) != -1);
        close(fds[0]);
        close(fds[1]);

        switch (kind) {
        case inv_kind:
            INV(cond);
            break;
        case pre_kind:
            PRE(cond);
            break;
        case post_kind:
            POST(cond);
            break;
        case unreachable_kind:
            if (!cond)
                UNREACHABLE;
            break;
        default:
            break;
        }

        exit(EXIT_SUCCESS);
    }

    close(fds[1]);

    ninit = 0;
    for (i = 0; i < 3; i++) {
        vup_error_t err = vup_dynstr_init(&lines[i]);
        if (vup_is_error(err)) {
            vup_error_free(err);
            break;
        }
        ninit++;
        err = vup_io_readline(fds[0], &lines[i]);
        if (vup_is_error(err)) {
            vup_error_free(err);
            break;
        }
    }
    close(fds[0]);
    VUP_CHECK(i == 3);

    if (!cond) {
        switch (kind) {
        case inv_kind:
            VUP_CHECK(grep(&lines[0], "Invariant"));
            break;
        case pre_kind:
            VUP_CHECK(grep(&lines[0], "Precondition"));
            break;
        case post_kind:
            VUP_CHECK(grep(&lines[0], "Postcondition"));
            break;
        case unreachable_kind:
            VUP_CHECK(grep(&lines[0], "Invariant"));
            break;
        default:
            break;
        }
        VUP_CHECK(grep(&lines[0], __FILE__));
        VUP_CHECK(grep(&lines[2], PACKAGE_BUGREPORT));
    }

    VUP_CHECK(waitpid(pid, &ecode, 0) != -1);
    if (!cond) {
        VUP_CHECK(WIFSIGNALED(ecode));
        VUP_CHECK(WTERMSIG(ecode) == SIGABRT);
    } else {
        VUP_CHECK(WIFEXITED(ecode));
        VUP_CHECK(WEXITSTATUS(ecode) == EXIT_SUCCESS);
    }

    for (i = 0; i < ninit; i++)
        vup_dynstr_fini(&lines[i]);
}

VUP_TC(inv);
VUP_TC_HEAD(inv, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the INV macro");
}
VUP_TC_BODY(inv, tc)
{
    (void)tc;
    do_test(inv_kind, false);
    do_test(inv_kind, true);
}

VUP_TC(pre);
VUP_TC_HEAD(pre, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the PRE macro");
}
VUP_TC_BODY(pre, tc)
{
    (void)tc;
    do_test(pre_kind, false);
    do_test(pre_kind, true);
}

VUP_TC(post);
VUP_TC_HEAD(post, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the POST macro");
}
VUP_TC_BODY(post, tc)
{
    (void)tc;
    do_test(post_kind, false);
    do_test(post_kind, true);
}

VUP_TC(unreachable);
VUP_TC_HEAD(unreachable, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the UNREACHABLE macro");
}
VUP_TC_BODY(unreachable, tc)
{
    (void)tc;
    do_test(unreachable_kind, false);
    do_test(unreachable_kind, true);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, inv);
    VUP_TP_ADD_TC(tp, pre);
    VUP_TP_ADD_TC(tp, post);
    VUP_TP_ADD_TC(tp, unreachable);

    return vup_no_error();
}
