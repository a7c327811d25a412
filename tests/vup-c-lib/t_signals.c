/* Signal programmer and signal holder of the C binding. */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"

/* Counters bumped by the two handlers. They are volatile sig_atomic_t so that increments made in a
   handler are seen by the test body. */
static volatile sig_atomic_t first_count, second_count;

static void
count_first(int signo)
{
    (void)signo;
    first_count++;
}

static void
count_second(int signo)
{
    (void)signo;
    second_count++;
}

VUP_TC(programmer);
VUP_TC_HEAD(programmer, tc)
{
    vup_tc_set_md_var(tc, "descr", "A programmer installs its handler and "
                      "puts the previous one back");
}
VUP_TC_BODY(programmer, tc)
{
    vup_signal_programmer_t outer, inner;

    /* Programmers nest: inner is installed over outer, so only count_second runs until inner is
       finalised. */
    CHECK_OK(vup_signal_programmer_init(&outer, SIGUSR1, count_first));
    CHECK_OK(vup_signal_programmer_init(&inner, SIGUSR1, count_second));
    /* A signal a process sends to itself while the signal is unblocked is delivered before kill
       returns, so the counts can be checked right away. */
    kill(getpid(), SIGUSR1);
    VUP_CHECK_EQUAL(first_count, 0);
    VUP_CHECK_EQUAL(second_count, 1);

    /* Finalising inner puts outer's handler back, so the next SIGUSR1 reaches count_first. */
    vup_signal_programmer_fini(&inner);
    kill(getpid(), SIGUSR1);
    VUP_CHECK_EQUAL(first_count, 1);
    VUP_CHECK_EQUAL(second_count, 1);
    vup_signal_programmer_fini(&outer);

    /* SIGKILL cannot be caught, so installing a handler for it must fail. */
    vup_error_t err = vup_signal_programmer_init(&outer, SIGKILL,
                                                 count_first);
    VUP_CHECK(vup_is_error(err));
    vup_error_free(err);

    vup_signal_reset(SIGKILL);
    vup_signal_reset(SIGUSR1);
}

VUP_TC(holder);
VUP_TC_HEAD(holder, tc)
{
    vup_tc_set_md_var(tc, "descr", "A holder keeps a signal until it is "
                      "processed or released, then delivers it");
}
VUP_TC_BODY(holder, tc)
{
    vup_signal_programmer_t sp;
    vup_signal_holder_t sh;

    CHECK_OK(vup_signal_programmer_init(&sp, SIGUSR1, count_first));

    CHECK_OK(vup_signal_holder_init(&sh, SIGUSR1));
    /* Processing with nothing pending delivers nothing. */
    vup_signal_holder_process(&sh);
    VUP_CHECK_EQUAL(first_count, 0);
    /* Two standard signals sent while held merge into one pending signal, so the next processing
       raises the count to 1, not 2. */
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGUSR1);
    VUP_CHECK_EQUAL(first_count, 0);
    vup_signal_holder_process(&sh);
    VUP_CHECK_EQUAL(first_count, 1);
    /* A second processing finds nothing pending and the count stays 1. */
    vup_signal_holder_process(&sh);
    VUP_CHECK_EQUAL(first_count, 1);

    /* Still holding after processing; released on fini. */
    kill(getpid(), SIGUSR1);
    VUP_CHECK_EQUAL(first_count, 1);
    /* Finalising releases the signal held since the last kill, and it is delivered then, raising
       the count to 2. */
    vup_signal_holder_fini(&sh);
    VUP_CHECK_EQUAL(first_count, 2);
    vup_signal_programmer_fini(&sp);

    /* Numbers that name no signal are refused with an error. */
    static const int bad[] = { 0, -1, 64, 1000 };
    /* Each bad number must fail with EINVAL and a message that names the number as given. */
    for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        char buf[256], want[64];
        vup_error_t err = vup_signal_holder_init(&sh, bad[i]);
        VUP_CHECK(vup_is_error(err));
        vup_error_format(err, buf, sizeof(buf));
        vup_error_free(err);
        snprintf(want, sizeof(want), "Failed to program signal %d: %s",
                 bad[i], strerror(EINVAL));
        CHECK_STREQ(buf, want);
    }

    /* With the default disposition, processing ends the process. */
    pid_t pid = fork();
    VUP_CHECK(pid != -1);
    if (pid == 0) {
        /* The child starts from the default disposition of SIGTERM, under which the signal ends
           the process. */
        vup_signal_reset(SIGTERM);
        CHECK_OK(vup_signal_holder_init(&sh, SIGTERM));
        kill(getpid(), SIGTERM);
        /* Exit statuses 3 and 2 mark the two ways the child could end without being killed. The
           parent accepts only death by SIGTERM, which must come from vup_signal_holder_process. */
        if (write(STDOUT_FILENO, "", 0) == -1)
            _exit(3);
        vup_signal_holder_process(&sh);
        _exit(2);
    }
    int status;
    VUP_CHECK(waitpid(pid, &status, 0) == pid);
    /* Only death by SIGTERM passes. Reaching _exit(2) would mean processing returned without
       delivering the held signal. */
    VUP_CHECK(WIFSIGNALED(status));
    VUP_CHECK_EQUAL(WTERMSIG(status), SIGTERM);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, programmer);
    VUP_TP_ADD_TC(tp, holder);
    return vup_no_error();
}
