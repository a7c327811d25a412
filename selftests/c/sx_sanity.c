/*
 * Self-tests of the sanity reports.
 *
 * INV, PRE and POST check a condition that must hold; UNREACHABLE marks
 * code that must never run.  When a condition is false, or the code is
 * reached after all, the binding writes a report of three lines to standard
 * error and aborts the process:
 *
 *  1. "Invariant check failed at FILE:LINE: EXPR" ("Precondition" for PRE,
 *     "Postcondition" for POST; UNREACHABLE reports as an invariant whose
 *     expression is "0");
 *  2. an empty message;
 *  3. a request to report the problem to the framework's bug-report
 *     address.
 *
 * Every line begins with the program's name.  A condition that holds does
 * nothing at all.
 *
 * Each test case runs one kind of check twice, in a forked process of its
 * own: first with a false condition, which must end that process by
 * SIGABRT after the report, then with a true one, which must let it exit
 * with status 0 and write nothing.  The process's standard error comes
 * back through a pipe.  The checks of the report's lines are substring
 * searches; the report's exact wording is pinned elsewhere.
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

/* The kinds of check, numbered as do_test takes them, with the routine
 * that reports a failure of each. */
enum kind {
    inv_kind = 0,               /* INV: vup_sanity_inv */
    pre_kind = 1,               /* PRE: vup_sanity_pre */
    post_kind = 2,              /* POST: vup_sanity_post */
    unreachable_kind = 3,       /* UNREACHABLE: vup_sanity_inv, with "0" */
};

/* Tells whether text occurs anywhere in line. */
static bool
grep(const vup_dynstr_t *line, const char *text)
{
    return strstr(vup_dynstr_cstring(line), text) != NULL;
}

/*
 * Runs the check of the given kind in a forked process, with a false or a
 * true condition, and verifies what that process wrote to its standard
 * error and how it ended.
 *
 * The parent reads three lines whatever the child wrote: at the end of the
 * stream a read gives an empty line, so a child that wrote nothing still
 * yields three (empty) lines.  A failed check in the child itself ends the
 * child, which then exits with status 0 and leaves the failure to the
 * parent's checks.
 *
 * The strings read are finalised at the end, as many of them as were
 * initialised.
 */
static void
do_test(int kind, bool cond)
{
    int fds[2];
    pid_t pid;
    vup_dynstr_t lines[3];
    size_t i, ninit = 0;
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
        }

        exit(EXIT_SUCCESS);
    }

    close(fds[1]);

    for (i = 0; i < 3; i++) {
        vup_error_t err = vup_dynstr_init(&lines[i]);
        if (!vup_is_error(err)) {
            ninit++;
            err = vup_io_readline(fds[0], &lines[i]);
        }
        if (vup_is_error(err)) {
            vup_error_free(err);
            break;
        }
    }
    close(fds[0]);
    VUP_CHECK(i == 3);

    if (!cond) {
        /* The first line names the kind of check and this source file. */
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
