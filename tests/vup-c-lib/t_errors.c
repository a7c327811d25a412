/* Error values of the C binding. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"

VUP_TC(new_and_render);
VUP_TC_HEAD(new_and_render, tc)
{
    vup_tc_set_md_var(tc, "descr", "Errors keep a copy of their payload, "
                      "render through their formatter or the generic one, "
                      "and leave no live object behind");
}
VUP_TC_BODY(new_and_render, tc)
{
    /* The balance read here is compared at the end. Every error made in the body must therefore be
       released, either by render_and_free or by vup_error_free. */
    ssize_t before = vup_object_balance();
    char payload[] = "payload";
    char buf[256];

    /* No data, size 0 and no formatter make rendering fall back to the generic text that names the
       error's kind. */
    vup_error_t err = vup_error_new("foo", NULL, 0, NULL);
    VUP_CHECK(vup_error_is(err, "foo"));
    VUP_CHECK(!vup_error_is(err, "bar"));
    VUP_CHECK(vup_error_data(err) == NULL);
    CHECK_STREQ(render_and_free(err, buf, sizeof(buf)), "Error 'foo'");

    err = vup_error_new("bar", payload, sizeof(payload), NULL);
    /* The caller's buffer is overwritten after the error is made. A data pointer that differs from
       payload and still reads "payload" shows the error keeps its own copy of all 8 bytes,
       terminator included. */
    payload[0] = 'X';
    VUP_CHECK(vup_error_data(err) != payload);
    CHECK_STREQ(vup_error_data(err), "payload");
    vup_error_free(err);

    /* The message is a printf-style format. Rendering appends ": " and strerror of the stored
       code. */
    err = vup_libc_error(EINVAL, "Cannot format string");
    VUP_CHECK_EQUAL(vup_libc_error_code(err), EINVAL);
    char want[256];
    snprintf(want, sizeof(want), "Cannot format string: %s",
             strerror(EINVAL));
    CHECK_STREQ(render_and_free(err, buf, sizeof(buf)), want);

    /* A short buffer gets the start of the message, terminated. */
    err = vup_libc_error(ENOENT, "%s %d", "Message", 42);
    /* An 8-byte buffer holds the 7 characters of "Message" plus the terminator. The formatted
       "Message 42: ..." is cut just before its space. */
    CHECK_STREQ(render_and_free(err, buf, 8), "Message");

    VUP_CHECK_EQUAL(vup_object_balance(), before);
}

VUP_TC(no_memory_shared);
VUP_TC_HEAD(no_memory_shared, tc)
{
    vup_tc_set_md_var(tc, "descr", "The one out-of-memory error can be "
                      "held and released by several holders");
}
VUP_TC_BODY(no_memory_shared, tc)
{
    ssize_t before = vup_object_balance();
    char buf[64];

    vup_error_t e1 = vup_no_memory_error();
    vup_error_t e2 = vup_no_memory_error();
    /* Both calls hand out the same object, and the balance rises by one, not two. The single live
       object is shared by every holder. */
    VUP_CHECK(e1 == e2);
    VUP_CHECK(vup_error_is(e1, "no_memory"));
    VUP_CHECK_EQUAL(vup_object_balance(), before + 1);

    vup_error_free(e1);
    /* After e1 is released, e2 still renders. Only this last release brings the balance back to
       where it started. */
    CHECK_STREQ(render_and_free(e2, buf, sizeof(buf)), "Not enough memory");
    VUP_CHECK_EQUAL(vup_object_balance(), before);

    /* Handed out again after every holder released it: alive once more. */
    vup_error_t e3 = vup_no_memory_error();
    VUP_CHECK(vup_is_error(e3));
    VUP_CHECK_EQUAL(vup_object_balance(), before + 1);
    vup_error_free(e3);
    VUP_CHECK_EQUAL(vup_object_balance(), before);
}

VUP_TC(report_names_source);
VUP_TC_HEAD(report_names_source, tc)
{
    vup_tc_set_md_var(tc, "descr", "A precondition report of the library "
                      "names its source file relative to the source tree, "
                      "not where the tree was built");
}
VUP_TC_BODY(report_names_source, tc)
{
    static const char want[] = "Precondition check failed at "
                               "vup-c/src/tc.c:";
    char text[4096];
    int status;
    pid_t pid;

    /* Flushing before the fork keeps output still buffered in stdio from being written twice, once
       by each process. */
    fflush(NULL);
    pid = fork();
    VUP_CHECK(pid != -1);
    if (pid == 0) {
        /* The child sends its standard error to the file "report" so the parent can read the
           report. _exit(1) or _exit(2) make the SIGABRT check below fail instead. */
        int fd = open("report", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd == -1 || dup2(fd, STDERR_FILENO) == -1)
            _exit(1);
        /* Metadata that was never set. */
        (void)vup_tc_get_md_var(tc, "no such variable");
        _exit(2);
    }
    VUP_CHECK(waitpid(pid, &status, 0) == pid);
    /* The failed precondition must abort the child rather than return or exit normally. */
    VUP_CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);

    int fd = open("report", O_RDONLY);
    VUP_CHECK(fd != -1);
    /* One byte is kept spare for the terminator at text[n], so at most 4095 bytes of the report
       are searched. */
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    VUP_CHECK(n > 0);
    text[n] = '\0';
    /* Only the prefix up to the colon is matched; the line number after it is not checked. */
    if (strstr(text, want) == NULL)
        vup_tc_fail("The report reads: %.200s", text);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, report_names_source);
    VUP_TP_ADD_TC(tp, new_and_render);
    VUP_TP_ADD_TC(tp, no_memory_shared);
    return vup_no_error();
}
