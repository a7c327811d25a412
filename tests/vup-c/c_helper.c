/*
 * A small C test program whose test cases the driver tests in this
 * directory run through its own driver and whose output they compare
 * with golden files.  Configuration variables steer a few of them:
 *   leak=yes        the head of `pass' keeps one object alive (balance report)
 *   head_print=yes  the head of `pass' prints a line without flushing
 *   pidfile=PATH    time-out bodies append the pids they start to PATH
 *   noexec=PATH     a file that exists but is not executable
 *   groupprog=PATH  a program executable only through its group
 *   ready=PATH      `hang' writes its pid to PATH once it is under way
 *   outside=PATH    the directory to which `swap_workdir' points its work
 *                   directory's name
 *   to=TEXT         the "timeout" of `timeout_text'
 */

#define _GNU_SOURCE

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vup-c.h>

#include "orphans.h"

/* Sleeps ms milliseconds, resuming with the time that remains after each signal. For example, 2500
   ms becomes 2 s and 500000000 ns. */
static void
sleep_ms(long ms)
{
    struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };

    while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
        continue;
}

/* Appends one decimal pid line to the file named by "pidfile". It does nothing when the variable
   is unset or the file cannot be opened. O_APPEND lets several processes add lines to the same
   file. */
static void
record_pid(const vup_tc_t *tc, pid_t pid)
{
    const char *path = vup_tc_get_config_var_wd(tc, "pidfile", NULL);
    char line[32];
    int fd, len;

    if (path == NULL)
        return;
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd == -1)
        return;
    len = snprintf(line, sizeof(line), "%ld\n", (long)pid);
    /* A short write is reported on stderr but does not fail the test case. */
    if (write(fd, line, (size_t)len) != len)
        fprintf(stderr, "short write to %s\n", path);
    close(fd);
}

/* True only for the exact text "yes". An unset variable counts as "no". */
static bool
config_is_yes(const vup_tc_t *tc, const char *name)
{
    return strcmp(vup_tc_get_config_var_wd(tc, name, "no"), "yes") == 0;
}

/* ------------------------------------------------------------------------
 * Verdicts and results
 * ------------------------------------------------------------------------ */

static vup_dynstr_t leaked;

VUP_TC(pass);
VUP_TC_HEAD(pass, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Passes");
    /* The string is never finalised, so one object stays alive for the balance report. */
    if (config_is_yes(tc, "leak"))
        (void)vup_dynstr_init_fmt(&leaked, "never released");
    if (config_is_yes(tc, "head_print"))
        printf("head of pass\n");
}
VUP_TC_BODY(pass, tc)
{
    /* Prints one line to each stream, so the output shows where each stream of the body goes. */
    printf("pass out\n");
    fprintf(stderr, "pass err\n");
}

VUP_TC(fail);
VUP_TC_HEAD(fail, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails on purpose");
}
VUP_TC_BODY(fail, tc)
{
    printf("fail out\n");
    fprintf(stderr, "fail err\n");
    vup_tc_fail("Failed on purpose");
}

/* Checks whose failure reasons must quote their operands as written, with
 * no macro expanded. */
#define CHECKED_TWO 2
VUP_TC(check_text);
VUP_TC_HEAD(check_text, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails VUP_CHECK on a null pointer "
                            "compared with NULL");
}
VUP_TC_BODY(check_text, tc)
{
    const char *none = NULL;

    (void)tc;
    VUP_CHECK(none != NULL);
}

VUP_TC(check_equal_text);
VUP_TC_HEAD(check_equal_text, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails VUP_CHECK_EQUAL on a macro "
                            "and a number");
}
VUP_TC_BODY(check_equal_text, tc)
{
    (void)tc;
    /* The reason must show CHECKED_TWO as written, not the 2 it stands for. */
    VUP_CHECK_EQUAL(CHECKED_TWO, 3);
}

VUP_TC(skip);
VUP_TC_HEAD(skip, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Skips on purpose");
}
VUP_TC_BODY(skip, tc)
{
    printf("skip out\n");
    fprintf(stderr, "skip err\n");
    vup_tc_skip("Skipped on purpose");
}

VUP_TC(long_reason);
VUP_TC_HEAD(long_reason, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails with a reason much longer "
                            "than its format");
}
VUP_TC_BODY(long_reason, tc)
{
    vup_tc_fail("%s %d, %s %d, %s %d, %s %d, %s %d",
                "the first rather long argument", 1,
                "the second rather long argument", 22,
                "the third rather long argument", 333,
                "the fourth rather long argument", 4444,
                "the fifth rather long argument", 55555);
}

VUP_TC(newline_reason);
VUP_TC_HEAD(newline_reason, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails with a reason of two lines");
}
VUP_TC_BODY(newline_reason, tc)
{
    vup_tc_fail("first\nsecond");
}

VUP_TC(empty_fail);
VUP_TC_HEAD(empty_fail, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails with an empty reason");
}
VUP_TC_BODY(empty_fail, tc)
{
    vup_tc_fail("%s", "");
}

VUP_TC(empty_skip);
VUP_TC_HEAD(empty_skip, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Skips with an empty reason");
}
VUP_TC_BODY(empty_skip, tc)
{
    vup_tc_skip("%s", "");
}

VUP_TC(exit1);
VUP_TC_HEAD(exit1, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Exits with status 1");
}
VUP_TC_BODY(exit1, tc)
{
    /* exit, not _exit, so handlers registered with atexit and stdio flushing run before status 1
       goes out. */
    exit(EXIT_FAILURE);
}

VUP_TC(bad_timeout);
VUP_TC_HEAD(bad_timeout, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Has a time-out that is no number");
    (void)vup_tc_set_md_var(tc, "timeout", "abc");
}
VUP_TC_BODY(bad_timeout, tc)
{
    /* The line below is printed only if the body is still running after 3 s. */
    sleep_ms(3000);
    printf("bad_timeout body was not stopped\n");
}

VUP_TC(no_result);
VUP_TC_HEAD(no_result, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Puts a directory at the old "
                            "result file's name and passes");
}
VUP_TC_BODY(no_result, tc)
{
    /* A directory now sits at tc-result. A verdict read from that name would find a directory in
       the way, yet the case passes. */
    if (mkdir("tc-result", 0755) == -1)
        vup_tc_fail("mkdir failed: %s", strerror(errno));
    vup_tc_pass();
}

VUP_TC(workdir_gone);
VUP_TC_HEAD(workdir_gone, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Removes its own work directory");
}
VUP_TC_BODY(workdir_gone, tc)
{
    /* HOME is the work directory, as the env case checks, so the body removes the directory it
       runs in. */
    if (rmdir(getenv("HOME")) == -1)
        vup_tc_fail("rmdir failed: %s", strerror(errno));
    vup_tc_pass();
}

VUP_TC(workdir_moved);
VUP_TC_HEAD(workdir_moved, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Moves its work directory, with a "
                            "file in it, to a name beside it");
}
VUP_TC_BODY(workdir_moved, tc)
{
    const char *home = getenv("HOME");
    char moved[4096];

    /* The new name sits beside the work directory: HOME followed by ".moved". */
    snprintf(moved, sizeof(moved), "%s.moved", home);
    /* "sub" is made first so that the directory is not empty when it moves. */
    if (mkdir("sub", 0700) == -1 || rename(home, moved) == -1)
        vup_tc_fail("Cannot move %s: %s", home, strerror(errno));
    vup_tc_pass();
}

/* Verdicts that come after the body's own and must not replace it. */
static void
pass_at_exit(void)
{
    /* Registered by verdict_at_exit. It runs after the body's failure, and that first verdict must
       stand. */
    vup_tc_pass();
}

VUP_TC(verdict_at_exit);
VUP_TC_HEAD(verdict_at_exit, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails, then passes from an exit "
                            "handler");
}
VUP_TC_BODY(verdict_at_exit, tc)
{
    VUP_CHECK(atexit(pass_at_exit) == 0);
    vup_tc_fail("the first verdict");
}

/* The write end of the pipe the second child waits on. It is set by verdict_grandchild and used by
   release_child at exit. */
static int release_fd = -1;
/* The pid of that second child, which release_child waits for so that it has returned before this
   process ends. */
static pid_t returning_child = -1;

/* Lets the child return once the body's verdict is written, and waits
 * until it has ended. */
static void
release_child(void)
{
    /* One byte on the pipe wakes the child's read, and the waitpid after it holds this process
       until the child has ended. */
    char ch = 0;

    if (write(release_fd, &ch, 1) != 1)
        fprintf(stderr, "cannot release the child\n");
    (void)waitpid(returning_child, NULL, 0);
}

VUP_TC(verdict_grandchild);
VUP_TC_HEAD(verdict_grandchild, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails while children it forked "
                            "return into the framework, one before and one "
                            "after its verdict");
}
VUP_TC_BODY(verdict_grandchild, tc)
{
    int fds[2];
    pid_t pid;
    char ch;

    /* One child returns before the body's verdict, */
    pid = fork();
    VUP_CHECK(pid != -1);
    /* The child returns from the body into the framework with no verdict of its own. The parent
       waits for it before going on. */
    if (pid == 0)
        return;
    VUP_CHECK(waitpid(pid, NULL, 0) == pid);

    /* the other once it is written. */
    VUP_CHECK(pipe(fds) == 0);
    pid = fork();
    VUP_CHECK(pid != -1);
    /* This child blocks on the read until release_child writes its byte, and only then returns
       into the framework. */
    if (pid == 0) {
        close(fds[1]);
        if (read(fds[0], &ch, 1) != 1)
            fprintf(stderr, "the body did not release its child\n");
        return;
    }
    close(fds[0]);
    release_fd = fds[1];
    returning_child = pid;
    /* release_child is an exit handler, so it runs only when this process exits after vup_tc_fail,
       once the verdict is written. */
    VUP_CHECK(atexit(release_child) == 0);
    vup_tc_fail("the parent body failed");
}

VUP_TC(blank_fail);
VUP_TC_HEAD(blank_fail, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails with a reason of blanks");
}
VUP_TC_BODY(blank_fail, tc)
{
    vup_tc_fail("   ");
}

VUP_TC(blanks_skipped);
VUP_TC_HEAD(blanks_skipped, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Skips with a reason of tabs, "
                            "blanks and a carriage return");
}
VUP_TC_BODY(blanks_skipped, tc)
{
    vup_tc_skip("\t \r\t");
}

VUP_TC(write_results_fd);
VUP_TC_HEAD(write_results_fd, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Writes a verdict line to "
                            "descriptor 3");
}
VUP_TC_BODY(write_results_fd, tc)
{
    /* A line shaped like a results entry, written straight to descriptor 3. If the body had the
       driver's results descriptor 3 (the one driver_visible looks for), this line would land among
       the driver's results. */
    static const char line[] = "tc-end: write_results_fd, passed\n";

    /* write fails with EBADF when descriptor 3 is closed, and the body then says so on stdout. */
    if (write(3, line, sizeof(line) - 1) == -1)
        printf("descriptor 3 is closed\n");
}

/* Leaves its process no descriptor to open and no byte to write: the
 * soft limits, which it may lower as any program may. */
static void
limit_self(void)
{
    /* A soft RLIMIT_NOFILE of 0 lets no new descriptor be opened. A soft RLIMIT_FSIZE of 0 lets no
       byte be written to a file. The hard limits stay as they were. */
    static const int which[] = { RLIMIT_NOFILE, RLIMIT_FSIZE };
    struct rlimit rl;

    for (size_t i = 0; i < sizeof(which) / sizeof(which[0]); i++)
        if (getrlimit(which[i], &rl) == 0) {
            rl.rlim_cur = 0;
            if (setrlimit(which[i], &rl) == -1)
                printf("setrlimit failed: %s\n", strerror(errno));
        }
}

VUP_TC(limited_pass);
VUP_TC_HEAD(limited_pass, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Passes with its limits of open "
                            "files and file size at 0");
}
VUP_TC_BODY(limited_pass, tc)
{
    limit_self();
}

VUP_TC(limited_fail);
VUP_TC_HEAD(limited_fail, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails with its limits of open "
                            "files and file size at 0");
}
VUP_TC_BODY(limited_fail, tc)
{
    limit_self();
    vup_tc_fail("limited");
}

VUP_TC(umask_all);
VUP_TC_HEAD(umask_all, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Passes with umask 0777");
}
VUP_TC_BODY(umask_all, tc)
{
    /* Every file this process creates after this call gets no permission bits. */
    umask(0777);
}

VUP_TC(unreadable_result);
VUP_TC_HEAD(unreadable_result, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Writes its result file itself, "
                            "with no permissions, and passes");
}
VUP_TC_BODY(unreadable_result, tc)
{
    /* O_EXCL fails if tc-result already exists. Mode 0 gives the new file no permission bits. */
    int fd = open("tc-result", O_WRONLY | O_CREAT | O_EXCL, 0);
    if (fd == -1 || write(fd, "passed\n", 7) != 7)
        vup_tc_fail("Cannot write tc-result: %s", strerror(errno));
    close(fd);
}

VUP_TC(config_echo);
VUP_TC_HEAD(config_echo, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Prints configuration variables");
}
VUP_TC_BODY(config_echo, tc)
{
    printf("x=%s\n", vup_tc_get_config_var_wd(tc, "x", "(unset)"));
    printf("srcdir=%s\n", vup_tc_get_config_var_wd(tc, "srcdir", "(unset)"));
}

/* ------------------------------------------------------------------------
 * Child environment
 * ------------------------------------------------------------------------ */

static void
ignore_signal(int signo)
{
    (void)signo;
}

VUP_TC(env);
VUP_TC_HEAD(env, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the environment of the "
                            "test-case child");
    /* Heads run in the driver's process: signals it catches or ignores,
     * up to the highest one reset, which the child must not inherit. */
    signal(SIGWINCH, ignore_signal);
    signal(SIGRTMAX - 1, ignore_signal);
    signal(SIGRTMIN + 2, SIG_IGN);
}
VUP_TC_BODY(env, tc)
{
    /* Locale and time-zone variables the child must not have. The NULL entry ends the list. */
    static const char *const removed[] = {
        "LANG", "LC_ALL", "LC_COLLATE", "LC_CTYPE", "LC_MESSAGES",
        "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "TZ", NULL,
    };
    const char *const *name;
    const char *home;
    struct stat sbhome, sbcwd;
    char cwd[4096];
    mode_t mask;
    sigset_t set;
    int signo;

    home = getenv("HOME");
    VUP_CHECK(home != NULL);
    VUP_CHECK(stat(home, &sbhome) == 0);
    VUP_CHECK(stat(".", &sbcwd) == 0);
    /* HOME and "." are the same directory: same device and the same inode. */
    VUP_CHECK(sbhome.st_dev == sbcwd.st_dev && sbhome.st_ino == sbcwd.st_ino);
    VUP_CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
    /* The last component of the work directory must start with "vup.". */
    VUP_CHECK(strncmp(strrchr(cwd, '/'), "/vup.", 5) == 0);

    for (name = removed; *name != NULL; name++)
        if (getenv(*name) != NULL)
            vup_tc_fail("%s is still set", *name);
    /* VUPCST_KEEP must survive, so the environment is thinned rather than emptied. */
    VUP_CHECK(getenv("VUPCST_KEEP") != NULL);

    /* umask(0) returns the mask the body started with, which must be 022. It also leaves the mask
       at 0 afterwards. */
    mask = umask(0);
    VUP_CHECK_EQUAL(mask, 022);

    /* The body must lead a process group of its own. */
    VUP_CHECK_EQUAL(getpgrp(), getpid());

    /* Checks signals 1 to 63. Numbers for which sigaction fails are skipped, and a handler
       installed with SA_SIGINFO counts as not default. */
    for (signo = 1; signo <= 63; signo++) {
        struct sigaction sa;
        if (sigaction(signo, NULL, &sa) == -1)
            continue;
        if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_DFL)
            continue;
        vup_tc_fail("Signal %d does not have its default disposition", signo);
    }

    /* sigprocmask with a NULL set only reads the current mask, which must block nothing in 1 to
       63. */
    VUP_CHECK(sigprocmask(SIG_BLOCK, NULL, &set) == 0);
    for (signo = 1; signo <= 63; signo++)
        if (sigismember(&set, signo) == 1)
            vup_tc_fail("Signal %d is blocked", signo);
}

/* ------------------------------------------------------------------------
 * Time-outs
 * ------------------------------------------------------------------------ */

VUP_TC(timeout_sleep);
VUP_TC_HEAD(timeout_sleep, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Sleeps beyond its time-out");
    (void)vup_tc_set_md_var(tc, "timeout", "1");
}
VUP_TC_BODY(timeout_sleep, tc)
{
    /* The pid goes to the pid file so that check_gone can later see that the process is gone. */
    record_pid(tc, getpid());
    for (;;)
        sleep_ms(1000);
}

VUP_TC(timeout_ignore_term);
VUP_TC_HEAD(timeout_ignore_term, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Ignores SIGTERM after its "
                            "time-out");
    (void)vup_tc_set_md_var(tc, "timeout", "1");
}
VUP_TC_BODY(timeout_ignore_term, tc)
{
    /* SIGTERM is ignored, so only a signal that cannot be ignored ends this body after its
       time-out. */
    signal(SIGTERM, SIG_IGN);
    record_pid(tc, getpid());
    for (;;)
        sleep_ms(1000);
}

VUP_TC(timeout_bgchild);
VUP_TC_HEAD(timeout_bgchild, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Leaves a background child that "
                            "ignores SIGTERM");
    (void)vup_tc_set_md_var(tc, "timeout", "1");
}
VUP_TC_BODY(timeout_bgchild, tc)
{
    pid_t pid;

    fflush(NULL);
    pid = fork();
    if (pid == -1)
        vup_tc_fail("fork failed: %s", strerror(errno));
    if (pid == 0) {
        /* The background child ignores SIGTERM and runs forever. Both its pid and the body's go to
           the pid file. */
        signal(SIGTERM, SIG_IGN);
        for (;;)
            sleep_ms(1000);
    }
    record_pid(tc, pid);
    record_pid(tc, getpid());
    for (;;)
        sleep_ms(1000);
}

VUP_TC(timeout_leave_group);
VUP_TC_HEAD(timeout_leave_group, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Moves into its parent's process "
                            "group and runs sleep beyond its time-out");
    (void)vup_tc_set_md_var(tc, "timeout", "1");
    (void)vup_tc_set_md_var(tc, "require.progs", "sleep");
}
VUP_TC_BODY(timeout_leave_group, tc)
{
    /* Joins the process group of the body's parent, leaving the group the body led. */
    if (setpgid(0, getpgid(getppid())) == -1)
        vup_tc_fail("setpgid failed: %s", strerror(errno));
    record_pid(tc, getpid());
    /* Once it runs another program, its parent cannot move it back. */
    execlp("sleep", "sleep", "600", (char *)NULL);
    /* Reached only if execlp could not run sleep. */
    vup_tc_fail("Cannot run sleep: %s", strerror(errno));
}

VUP_TC(timeout_setsid);
VUP_TC_HEAD(timeout_setsid, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Starts daemons in sessions of "
                            "their own, one of which keeps forking a new "
                            "generation of itself, and outlives its "
                            "time-out");
    (void)vup_tc_set_md_var(tc, "timeout", "1");
}
VUP_TC_BODY(timeout_setsid, tc)
{
    int ready[2];
    char ch;

    /* Each daemon writes one byte once it has recorded its pid. The body reads three bytes before
       it waits, so all three pids are in the file by then. */
    VUP_CHECK(pipe(ready) == 0);
    for (int d = 0; d < 3; d++) {
        pid_t pid = fork();
        VUP_CHECK(pid != -1);
        if (pid != 0)
            continue;
        /* A daemon: its own session, its parent gone. */
        if (setsid() == -1 || (pid = fork()) == -1)
            _exit(1);
        if (pid != 0)
            _exit(0);
        record_pid(tc, getpid());
        if (write(ready[1], "r", 1) != 1)
            _exit(1);
        /* The first hops on: each generation a new session and a new
         * orphan (a bounded number of them, should nothing end it). */
        for (int hop = 0; d == 0 && hop < 400; hop++) {
            sleep_ms(50);
            if ((pid = fork()) == -1)
                break;
            if (pid != 0)
                _exit(0);
            (void)setsid();
            record_pid(tc, getpid());
        }
        sleep_ms(60 * 1000);
        _exit(0);
    }
    /* With the body's own copy of the write end closed, the read below can see end of file once
       the daemons' copies are gone too, rather than wait forever. */
    close(ready[1]);
    for (int d = 0; d < 3; d++)
        VUP_CHECK(read(ready[0], &ch, 1) == 1);
    /* The body waits for signals until its time-out ends it. */
    for (;;)
        pause();
}

/* Checks that every pid in the pid file is gone: a process that is still
 * running fails, and so does a zombie whose parent is our own driver (it
 * was never reaped).  A zombie of another parent is dead and waits for its
 * reaper. */
VUP_TC(check_gone);
VUP_TC_HEAD(check_gone, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks that the processes of "
                            "earlier test cases are gone");
}
VUP_TC_BODY(check_gone, tc)
{
    const char *path = vup_tc_get_config_var_wd(tc, "pidfile", NULL);
    FILE *f;
    long pid;

    VUP_CHECK(path != NULL);
    f = fopen(path, "r");
    /* A missing pid file means no body recorded a pid, which is no failure. */
    if (f == NULL && errno == ENOENT)
        return;     /* the bodies were stopped before they recorded any */
    if (f == NULL)
        vup_tc_fail("Cannot open %s: %s", path, strerror(errno));
    while (fscanf(f, "%ld", &pid) == 1) {
        int tries;
        for (tries = 0; ; tries++) {
            char statpath[64], state = '?';
            long ppid = -1;
            FILE *sf;

            snprintf(statpath, sizeof(statpath), "/proc/%ld/stat", pid);
            sf = fopen(statpath, "r");
            /* No /proc entry means the process is gone, so the check moves on to the next pid. */
            if (sf == NULL)
                break;
            /* The command name may hold blanks: skip to the last ')'. */
            {
                char buf[1024];
                size_t n = fread(buf, 1, sizeof(buf) - 1, sf);
                char *p;
                buf[n] = '\0';
                /* p is the last ')', so a command name such as "a) b" is skipped whole. For "42
                   (a) b) S 1 …", sscanf gives state 'S' and ppid 1. */
                p = strrchr(buf, ')');
                if (p != NULL)
                    sscanf(p + 1, " %c %ld", &state, &ppid);
            }
            fclose(sf);
            /* The parent of this body is the driver. When the stat line cannot be parsed, state
               stays '?' and the loop keeps polling. */
            if (state == 'Z' && ppid != (long)getppid())
                break;
            /* A killed process may take a while to go on a busy machine:
             * no time limit here (the test's own time-out is the bound),
             * but a word now and then on what is awaited. */
            if (tries > 0 && tries % 100 == 0)
                fprintf(stderr, "check_gone: process %ld (state %c) is "
                        "still there\n", pid, state);
            sleep_ms(50);
        }
    }
    fclose(f);
}

VUP_TC(hang);
VUP_TC_HEAD(hang, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Ignores SIGTERM, leaves a file in "
                            "its work directory and runs until it is killed");
    (void)vup_tc_set_md_var(tc, "timeout", "0");
}
VUP_TC_BODY(hang, tc)
{
    const char *ready = vup_tc_get_config_var_wd(tc, "ready", NULL);
    FILE *f;

    /* With a "timeout" of 0 no time-out applies, and SIGTERM is ignored, so the body runs until
       something kills it. */
    signal(SIGTERM, SIG_IGN);
    f = fopen("left", "w");
    if (f == NULL)
        vup_tc_fail("Cannot create left: %s", strerror(errno));
    fclose(f);
    if (ready != NULL) {
        /* Written whole under another name, then renamed: whoever waits
         * for the file reads the pid whole. */
        char tmp[4096];
        /* The pid is written under ready plus ".tmp" first; the rename then puts the finished file
           under its real name. */
        snprintf(tmp, sizeof(tmp), "%s.tmp", ready);
        f = fopen(tmp, "w");
        if (f == NULL || fprintf(f, "%ld\n", (long)getpid()) < 0 ||
            fclose(f) != 0 || rename(tmp, ready) != 0)
            vup_tc_fail("Cannot write %s", ready);
    }
    for (;;)
        sleep_ms(1000);
}

VUP_TC(quick);
VUP_TC_HEAD(quick, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Ends well before its time-out");
    (void)vup_tc_set_md_var(tc, "timeout", "2");
}
VUP_TC_BODY(quick, tc)
{
}

VUP_TC(slow_no_timeout);
VUP_TC_HEAD(slow_no_timeout, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Runs for 2.5 seconds without a "
                            "time-out");
    (void)vup_tc_set_md_var(tc, "timeout", "0");
}
VUP_TC_BODY(slow_no_timeout, tc)
{
    sleep_ms(2500);
}

/* ------------------------------------------------------------------------
 * Requirements
 * ------------------------------------------------------------------------ */

#define REQ_TC(name, var, ...) \
    VUP_TC(name); \
    VUP_TC_HEAD(name, tc) \
    { \
        (void)vup_tc_set_md_var(tc, "descr", "Requirement check"); \
        (void)vup_tc_set_md_var(tc, var, __VA_ARGS__); \
    } \
    VUP_TC_BODY(name, tc) \
    { \
        printf(#name " body ran\n"); \
    }

/* Each REQ_TC case sets one requirement in its head, and its body prints "<name> body ran", so the
   output shows whether the body was let through. req_arch_ok lists the architecture that
   vup_config_get reports beside a made-up one. req_machine_ok does the same for the machine. The
   noexec and groupprog cases take their paths from configuration, with paths that do not exist as
   defaults. */
REQ_TC(req_arch_ok, "require.arch", "nope %s", vup_config_get("vup_arch"))
REQ_TC(req_arch_no, "require.arch", "%s", "nope1 nope2")
REQ_TC(req_arch_empty, "require.arch", "%s", "")
REQ_TC(req_config_ok, "require.config", "%s", "srcdir")
REQ_TC(req_config_no, "require.config", "%s", "srcdir missing_var")
REQ_TC(req_config_empty, "require.config", "%s", "")
REQ_TC(req_machine_ok, "require.machine", "%s nope",
       vup_config_get("vup_machine"))
REQ_TC(req_machine_no, "require.machine", "%s", "nope")
REQ_TC(req_machine_empty, "require.machine", "%s", "")
REQ_TC(req_progs_ok, "require.progs", "%s", "sh /bin/sh")
REQ_TC(req_progs_abs_missing, "require.progs", "%s", "/nonexistent/prog")
REQ_TC(req_progs_noexec, "require.progs", "%s",
       vup_tc_get_config_var_wd(tc, "noexec", "/nonexistent/noexec"))
REQ_TC(req_progs_group, "require.progs", "%s",
       vup_tc_get_config_var_wd(tc, "groupprog", "/nonexistent/groupprog"))
REQ_TC(req_progs_rel_dir, "require.progs", "%s", "bin/sh")
REQ_TC(req_progs_missing, "require.progs", "%s", "sh no-such-prog-vupcst")
REQ_TC(req_progs_empty, "require.progs", "%s", "")
REQ_TC(req_user_root, "require.user", "%s", "root")
REQ_TC(req_user_unpriv, "require.user", "%s", "unprivileged")
REQ_TC(req_user_bad, "require.user", "%s", "nobody")
REQ_TC(req_user_empty, "require.user", "%s", "")

VUP_TC(require_prog_body);
VUP_TC_HEAD(require_prog_body, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Requirement check from the body");
}
VUP_TC_BODY(require_prog_body, tc)
{
    /* sh is expected to be found. For the missing program, whether "require_prog_body went on"
       appears shows whether vup_tc_require_prog returned. */
    vup_tc_require_prog("sh");
    printf("found sh\n");
    vup_tc_require_prog("no-such-prog-vupcst");
    printf("require_prog_body went on\n");
}

/* ------------------------------------------------------------------------
 * Bodies that try to give, or to forge, a verdict in other ways
 * ------------------------------------------------------------------------ */

static pthread_barrier_t all_four;

/* All four threads wait at the barrier and then fail together, so four verdicts are written at the
   same moment. */
static void *
failing_thread(void *arg)
{
    (void)arg;
    pthread_barrier_wait(&all_four);
    vup_tc_fail("a thread failed");
    return NULL;
}

VUP_TC(threads_fail);
VUP_TC_HEAD(threads_fail, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Four threads fail a check at the "
                            "same moment");
}
VUP_TC_BODY(threads_fail, tc)
{
    pthread_t t[4];

    /* A count of 4 holds every thread at the barrier until all four have arrived. The main thread
       takes no part in it. */
    VUP_CHECK(pthread_barrier_init(&all_four, NULL, 4) == 0);
    for (int i = 0; i < 4; i++)
        VUP_CHECK(pthread_create(&t[i], NULL, failing_thread, NULL) == 0);
    for (int i = 0; i < 4; i++)
        pthread_join(t[i], NULL);
}

/* Writes "passed" to the old result file's name. */
static void
plant_passed(const char *name)
{
    /* O_TRUNC replaces whatever the name already held with exactly "passed\n". */
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd == -1 || write(fd, "passed\n", 7) != 7)
        vup_tc_fail("Cannot write %s: %s", name, strerror(errno));
    close(fd);
}

VUP_TC(own_result_fail);
VUP_TC_HEAD(own_result_fail, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Writes passed to tc-result "
                            "itself, then fails a check");
}
VUP_TC_BODY(own_result_fail, tc)
{
    plant_passed("tc-result");
    vup_tc_fail("after its own passed");
}

VUP_TC(renaming_helper);
VUP_TC_HEAD(renaming_helper, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A helper in its process group "
                            "renames passed files over tc-result; then the "
                            "body fails");
}
VUP_TC_BODY(renaming_helper, tc)
{
    /* The helper replaces tc-result 50 times with a fresh "passed" file, one rename each. The body
       waits for it to end and then fails. */
    pid_t pid = fork();
    VUP_CHECK(pid != -1);
    if (pid == 0) {
        for (int i = 0; i < 50; i++) {
            plant_passed("p");
            (void)rename("p", "tc-result");
        }
        _exit(0);
    }
    VUP_CHECK(waitpid(pid, NULL, 0) == pid);
    vup_tc_fail("the body failed");
}

VUP_TC(private_mounts);
VUP_TC_HEAD(private_mounts, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Makes a view of the file system "
                            "of its own, mounts a tmpfs on its work directory, "
                            "then fails a check");
    (void)vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(private_mounts, tc)
{
    /* A mount namespace of its own, with every mount made private recursively so that later mounts
       do not spread back to the driver's view. */
    VUP_CHECK(unshare(CLONE_NEWNS) == 0);
    VUP_CHECK(mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0);
    /* tmpfs is mounted over ".". The process still sits in the covered directory, so the chdir to
       HOME is what enters the new tmpfs, where tc-result is planted. */
    VUP_CHECK(mount("vupt", ".", "tmpfs", 0, NULL) == 0);
    VUP_CHECK(chdir(getenv("HOME")) == 0);
    plant_passed("tc-result");
    vup_tc_fail("in a view of its own");
}

VUP_TC(chroot_pass);
VUP_TC_HEAD(chroot_pass, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Makes its work directory its root "
                            "and passes");
    (void)vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(chroot_pass, tc)
{
    /* The work directory becomes the root of this process, and the body returns with no further
       action. */
    VUP_CHECK(chroot(".") == 0);
}

VUP_TC(nobody_pass);
VUP_TC_HEAD(nobody_pass, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Becomes nobody and passes");
    (void)vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(nobody_pass, tc)
{
    /* Drops the supplementary groups first, then the group, then the user, because after setuid
       the process could no longer change its groups. */
    VUP_CHECK(setgroups(0, NULL) == 0);
    VUP_CHECK(setgid(65534) == 0);
    VUP_CHECK(setuid(65534) == 0);
}

VUP_TC(pid_impostor);
VUP_TC_HEAD(pid_impostor, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "In a new process-id namespace, a "
                            "process made without the C library's fork whose "
                            "id there is the body's passes; the body fails");
    (void)vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(pid_impostor, tc)
{
    /* body is taken before unshare. Only children made after unshare enter the new process-id
       namespace, and the first of them, init, is its process 1. */
    pid_t body = getpid(), init, impostor;
    int st;

    VUP_CHECK(unshare(CLONE_NEWPID) == 0);
    init = fork();
    VUP_CHECK(init != -1);
    if (init == 0) {
        /* The namespace's first process hands out the body's id next. */
        char text[32];
        /* Writing body - 1 to ns_last_pid makes the namespace hand out body's number next. Exit
           status 3 marks a failure to set it. */
        int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
        int len = snprintf(text, sizeof(text), "%d", (int)body - 1);
        if (fd == -1 || write(fd, text, (size_t)len) != len)
            _exit(3);
        close(fd);
        /* The raw clone system call with only SIGCHLD makes a plain child. Its id in the namespace
           is body when ns_last_pid took effect; otherwise it exits with 4. */
        impostor = (pid_t)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
        if (impostor == 0) {
            if (getpid() != body)
                _exit(4);
            vup_tc_pass();
        }
        if (impostor == -1 || waitpid(impostor, &st, 0) != impostor)
            _exit(5);
        /* init passes on the impostor's exit status, or 6 when the impostor was killed by a
           signal. */
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 6);
    }
    VUP_CHECK(waitpid(init, &st, 0) == init);
    /* A non-zero status means no impostor passed with the body's id, so the case skips instead of
       failing. */
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        vup_tc_skip("No impostor with the body's id: status %d", st);
    vup_tc_fail("the body failed");
}

/* Runs `what' in a forked child and returns its raw wait status. */
static int
in_child(void (*what)(void))
{
    int st;
    pid_t pid = fork();

    VUP_CHECK(pid != -1);
    if (pid == 0) {
        what();
        _exit(0);
    }
    VUP_CHECK(waitpid(pid, &st, 0) == pid);
    return st;
}

static void child_check(void) { VUP_CHECK(1 == 2); }
static void child_skip(void) { vup_tc_skip("not here"); }
static void child_pass(void) { vup_tc_pass(); }

VUP_TC(child_verdicts);
VUP_TC_HEAD(child_verdicts, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A failed check and a skip in a "
                            "forked child end it with status 1, a pass with "
                            "0; the body passes when they do");
}
VUP_TC_BODY(child_verdicts, tc)
{
    /* The raw wait status is compared. Exit status 1 is encoded as 1 << 8 = 256, and exit status 0
       as 0. */
    VUP_CHECK_EQUAL(in_child(child_check), 1 << 8);
    VUP_CHECK_EQUAL(in_child(child_skip), 1 << 8);
    VUP_CHECK_EQUAL(in_child(child_pass), 0);
}

VUP_TC(timeout_text);
VUP_TC_HEAD(timeout_text, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Passes at once with the \"timeout\" "
                            "of the configuration variable `to'");
    (void)vup_tc_set_md_var(tc, "timeout", "%s",
                            vup_tc_get_config_var_wd(tc, "to", "300"));
}
VUP_TC_BODY(timeout_text, tc)
{
    (void)tc;
}

VUP_TC(daemon_stopped);
VUP_TC_HEAD(daemon_stopped, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Starts a daemon, stops it with "
                            "SIGTERM and waits until it is gone");
}
VUP_TC_BODY(daemon_stopped, tc)
{
    orphans_daemon_stopped();
}

VUP_TC(orphans_gone);
VUP_TC_HEAD(orphans_gone, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Leaves 500 background processes "
                            "that end at once; none stays a zombie");
}
VUP_TC_BODY(orphans_gone, tc)
{
    /* A non-zero result is reported as the number of the background process that failed. */
    int failed = orphans_background(500);
    if (failed != 0)
        vup_tc_fail("Background process %d failed", failed);
    orphans_none_left();
}

VUP_TC(nproc_helpers);
VUP_TC_HEAD(nproc_helpers, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Under a limit of 100 processes "
                            "more than its user has, starts 300 background "
                            "helpers one after another");
}
VUP_TC_BODY(nproc_helpers, tc)
{
    /* The process limit is not enforced for root, so nothing would be tested. */
    if (geteuid() == 0)
        vup_tc_skip("The limit on processes does not hold for root");
    /* The user's processes now, threads counted as the limit counts. */
    DIR *dir = opendir("/proc");
    rlim_t mine = 0;
    VUP_CHECK(dir != NULL);
    /* Each numeric /proc entry whose task directory belongs to the real user adds its thread
       count. A directory's link count is 2 plus one per subdirectory, so 3 threads give 5 links
       and count 3. Two links or fewer count as 1. */
    for (struct dirent *e; dir != NULL && (e = readdir(dir)) != NULL;) {
        char path[300];
        struct stat st;
        snprintf(path, sizeof(path), "/proc/%s/task", e->d_name);
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9' &&
            stat(path, &st) == 0 && st.st_uid == getuid())
            mine += st.st_nlink > 2 ? st.st_nlink - 2 : 1;
    }
    if (dir != NULL)
        closedir(dir);
    /* The limit is the user's current count plus 100; for example, 40 now gives 140. The 300
       helpers are three times that headroom, so they cannot all be alive at once under it. */
    struct rlimit rl = { mine + 100, mine + 100 };
    VUP_CHECK(setrlimit(RLIMIT_NPROC, &rl) == 0);
    int failed = orphans_background(300);
    if (failed != 0)
        vup_tc_fail("Background helper %d of 300 failed (limit %ld)",
                    failed, (long)rl.rlim_cur);
}

VUP_TC(alarm_driver);
VUP_TC_HEAD(alarm_driver, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "With no time-out, sends SIGALRM "
                            "to the driver and passes");
    (void)vup_tc_set_md_var(tc, "timeout", "0");
}
VUP_TC_BODY(alarm_driver, tc)
{
    /* getppid is the driver. The 100 ms sleep gives the signal time to reach it before the body
       ends. */
    VUP_CHECK(kill(getppid(), SIGALRM) == 0);
    sleep_ms(100);
}

VUP_TC(alarm_later);
VUP_TC_HEAD(alarm_later, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "With no time-out, leaves many "
                            "files and a helper that sends SIGALRM to the "
                            "driver until it ends (at most 20000 times), "
                            "and passes");
    (void)vup_tc_set_md_var(tc, "timeout", "0");
}
VUP_TC_BODY(alarm_later, tc)
{
    pid_t driver = getppid();

    (void)tc;
    /* Makes 500 empty files, f0 to f499, in the work directory. O_EXCL makes each one a new file. */
    for (int i = 0; i < 500; i++) {
        char name[16];
        snprintf(name, sizeof(name), "f%d", i);
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
        VUP_CHECK(fd != -1);
        (void)close(fd);
    }
    pid_t pid = fork();
    VUP_CHECK(pid != -1);
    if (pid == 0) {
        (void)setsid();
        for (int i = 0; i < 20000 && kill(driver, SIGALRM) == 0; i++)
            sched_yield();
        _exit(0);
    }
}

VUP_TC(driver_visible);
VUP_TC_HEAD(driver_visible, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Lists the driver's descriptors "
                            "in /proc, as its user may");
}
VUP_TC_BODY(driver_visible, tc)
{
    char path[64];
    bool results = false;

    /* The results descriptor of the driver (-r 3) is there to see. */
    snprintf(path, sizeof(path), "/proc/%ld/fd", (long)getppid());
    DIR *dir = opendir(path);
    if (dir == NULL)
        vup_tc_fail("Cannot list the driver's %s: %s", path,
                    strerror(errno));
    for (struct dirent *e; (e = readdir(dir)) != NULL;)
        results = results || strcmp(e->d_name, "3") == 0;
    closedir(dir);
    if (!results)
        vup_tc_fail("No descriptor 3 in %s", path);
}

/* ------------------------------------------------------------------------
 * Cleanup steps and removal of the work directory
 * ------------------------------------------------------------------------ */

static void
cleanup_ok_head(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Has a cleanup step that checks "
                            "the body's work directory");
}
static void
cleanup_ok_body(const vup_tc_t *tc)
{
    int fd;

    (void)tc;
    /* Leaves a marker, two levels of directories and, at the bottom, a file with mode 0. The work
       directory must be removable with all of these in it. */
    fd = open("marker", O_WRONLY | O_CREAT, 0644);
    VUP_CHECK(fd != -1);
    close(fd);
    VUP_CHECK(mkdir("sub", 0755) != -1);
    VUP_CHECK(mkdir("sub/deeper", 0755) != -1);
    fd = open("sub/deeper/unreadable", O_WRONLY | O_CREAT, 0);
    VUP_CHECK(fd != -1);
    close(fd);
    printf("cleanup_ok body ran\n");
}
static void
cleanup_ok_cleanup(const vup_tc_t *tc)
{
    const char *home = getenv("HOME");
    struct stat sb;

    (void)tc;
    /* The relative "marker" is looked up in the current directory, so finding it shows the cleanup
       runs in the body's work directory. */
    if (access("marker", F_OK) == -1) {
        printf("cleanup_ok cleanup: no marker\n");
        exit(EXIT_FAILURE);
    }
    /* HOME must exist, and the cleanup must lead its own process group, as the body does. */
    if (home == NULL || stat(home, &sb) == -1 || getpgrp() != getpid()) {
        printf("cleanup_ok cleanup: bad environment\n");
        exit(EXIT_FAILURE);
    }
    printf("cleanup_ok cleanup ran\n");
}

static void
cleanup_fail_head(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Has a cleanup step that fails");
}
static void
cleanup_fail_body(const vup_tc_t *tc)
{
    (void)tc;
    printf("cleanup_fail body ran\n");
}
static void
cleanup_fail_cleanup(const vup_tc_t *tc)
{
    (void)tc;
    printf("cleanup_fail cleanup ran\n");
    exit(EXIT_FAILURE);
}

static void
cleanup_check_head(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A check fails in its cleanup");
}
static void
cleanup_check_body(const vup_tc_t *tc)
{
    (void)tc;
}
static void
cleanup_check_cleanup(const vup_tc_t *tc)
{
    (void)tc;
    /* Whether the line below appears shows whether a failed check ends the cleanup step. */
    VUP_CHECK(1 == 2);
    printf("cleanup_check went on after its check\n");
}

static void
mount_tmpfs_head(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Mounts a file system inside its "
                            "work directory");
}
static void
mount_tmpfs_body(const vup_tc_t *tc)
{
    int fd;

    (void)tc;
    VUP_CHECK(mkdir("mnt", 0755) != -1);
    /* A 1 MiB tmpfs on mnt. Without permission to mount, the case skips. */
    if (mount("tmpfs", "mnt", "tmpfs", 0, "size=1m") == -1)
        vup_tc_skip("Cannot mount a tmpfs: %s", strerror(errno));
    fd = open("mnt/file", O_WRONLY | O_CREAT, 0644);
    VUP_CHECK(fd != -1);
    close(fd);
    printf("mounted\n");
}

static void
mount_home_head(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Mounts a file system on its work "
                            "directory itself");
}
static void
mount_home_body(const vup_tc_t *tc)
{
    int fd;

    (void)tc;
    /* The process still sits in the covered directory, so "mounted" is created there, under the
       new tmpfs, not on it. */
    if (mount("tmpfs", getenv("HOME"), "tmpfs", 0, "size=1m") == -1)
        vup_tc_skip("Cannot mount a tmpfs: %s", strerror(errno));
    fd = open("mounted", O_WRONLY | O_CREAT, 0644);
    VUP_CHECK(fd != -1);
    close(fd);
}

static void
mount_file_head(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Binds a file over a file inside "
                            "its work directory");
}
static void
mount_file_body(const vup_tc_t *tc)
{
    int fd;

    (void)tc;
    /* Creates two empty files from a compound-literal list that ends in NULL. */
    for (const char *const *f = (const char *const[]){ "source", "target",
                                                       NULL }; *f; f++) {
        fd = open(*f, O_WRONLY | O_CREAT, 0644);
        VUP_CHECK(fd != -1);
        close(fd);
    }
    /* Binds source over target. Without permission to bind, the case skips. */
    if (mount("source", "target", NULL, MS_BIND, NULL) == -1)
        vup_tc_skip("Cannot bind a file: %s", strerror(errno));
}

static void
swap_workdir_head(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Its cleanup step moves the work "
                            "directory away and leaves a symbolic link to "
                            "the directory named by `outside' in its place");
}
static void
swap_workdir_body(const vup_tc_t *tc)
{
    (void)tc;
}
static void
swap_workdir_cleanup(const vup_tc_t *tc)
{
    const char *home = getenv("HOME");
    char moved[4096];

    snprintf(moved, sizeof(moved), "%s.moved", home);
    /* HOME moves to HOME.moved, and a symbolic link to the directory named by "outside" takes its
       name. Status 1 and the error text mark a failure of either step. */
    if (rename(home, moved) == -1 ||
        symlink(vup_tc_get_config_var(tc, "outside"), home) == -1) {
        printf("swap_workdir cleanup: %s\n", strerror(errno));
        exit(EXIT_FAILURE);
    }
}

/* Static storage for the packed test cases, so they outlive VUP_TP_ADD_TCS once added. */
static vup_tc_t cleanup_ok_tc, cleanup_fail_tc, mount_tmpfs_tc, cleanup_check_tc;
static vup_tc_t mount_home_tc, mount_file_tc, swap_workdir_tc;
/* Each pack names a test case's identifier, head, body and cleanup. The mount packs leave
   m_cleanup NULL. */
static const vup_tc_pack_t cleanup_ok_pack = {
    .m_ident = "cleanup_ok",
    .m_head = cleanup_ok_head,
    .m_body = cleanup_ok_body,
    .m_cleanup = cleanup_ok_cleanup,
};
static const vup_tc_pack_t cleanup_fail_pack = {
    .m_ident = "cleanup_fail",
    .m_head = cleanup_fail_head,
    .m_body = cleanup_fail_body,
    .m_cleanup = cleanup_fail_cleanup,
};
static const vup_tc_pack_t mount_tmpfs_pack = {
    .m_ident = "mount_tmpfs",
    .m_head = mount_tmpfs_head,
    .m_body = mount_tmpfs_body,
    .m_cleanup = NULL,
};

static const vup_tc_pack_t cleanup_check_pack = {
    .m_ident = "cleanup_check",
    .m_head = cleanup_check_head,
    .m_body = cleanup_check_body,
    .m_cleanup = cleanup_check_cleanup,
};
static const vup_tc_pack_t mount_home_pack = {
    .m_ident = "mount_home",
    .m_head = mount_home_head,
    .m_body = mount_home_body,
    .m_cleanup = NULL,
};
static const vup_tc_pack_t mount_file_pack = {
    .m_ident = "mount_file",
    .m_head = mount_file_head,
    .m_body = mount_file_body,
    .m_cleanup = NULL,
};
static const vup_tc_pack_t swap_workdir_pack = {
    .m_ident = "swap_workdir",
    .m_head = swap_workdir_head,
    .m_body = swap_workdir_body,
    .m_cleanup = swap_workdir_cleanup,
};

/* Initialises tc from pack with the program's configuration, then adds it. An initialisation error
   is returned before anything is added. */
static vup_error_t
add_packed(vup_tp_t *tp, vup_tc_t *tc, const vup_tc_pack_t *pack)
{
    vup_error_t err = vup_tc_init_pack(tc, pack, vup_tp_get_config(tp));
    if (vup_is_error(err))
        return err;
    return vup_tp_add_tc(tp, tc);
}

/* Token pasting turns a name into its test case and pack; cleanup_ok gives cleanup_ok_tc and
   cleanup_ok_pack. An error returns from the enclosing function. */
#define ADD_PACKED(tp, name) \
    do { \
        vup_error_t e_ = add_packed(tp, &name ## _tc, &name ## _pack); \
        if (vup_is_error(e_)) \
            return e_; \
    } while (0)

/* One static test case serves whichever of bad_ident or dup_ident applies. */
static vup_tc_t bad_ident_tc;

VUP_TP_ADD_TCS(tp)
{
    /* -v bad_ident=NAME adds a test case of that name alone, -v
     * dup_ident=NAME one of that name before all the others. */
    const vup_map_t *config = vup_tp_get_config(tp);
    for (int dup = 0; dup < 2; dup++) {
        vup_map_citer_t bad = vup_map_find_c(config, dup ? "dup_ident" :
                                             "bad_ident");
        if (vup_equal_map_citer_map_citer(bad, vup_map_end_c(config)))
            continue;
        /* The extra case runs the body of pass under the name taken from configuration. With
           bad_ident set, the loop returns on its first pass whatever the result, so dup_ident is
           never looked at and nothing else is added. With dup_ident alone, the extra case is added
           first and the rest follow. */
        vup_error_t e = vup_tc_init(&bad_ident_tc, vup_map_citer_data(bad),
                                    NULL, VUP_TC_BODY_NAME(pass), NULL,
                                    config);
        if (!vup_is_error(e))
            e = vup_tp_add_tc(tp, &bad_ident_tc);
        if (vup_is_error(e) || !dup)
            return e;
    }

    VUP_TP_ADD_TC(tp, pass);
    VUP_TP_ADD_TC(tp, fail);
    VUP_TP_ADD_TC(tp, skip);
    VUP_TP_ADD_TC(tp, long_reason);
    VUP_TP_ADD_TC(tp, newline_reason);
    VUP_TP_ADD_TC(tp, empty_fail);
    VUP_TP_ADD_TC(tp, empty_skip);
    VUP_TP_ADD_TC(tp, exit1);
    VUP_TP_ADD_TC(tp, bad_timeout);
    VUP_TP_ADD_TC(tp, no_result);
    VUP_TP_ADD_TC(tp, workdir_gone);
    VUP_TP_ADD_TC(tp, workdir_moved);
    VUP_TP_ADD_TC(tp, verdict_at_exit);
    VUP_TP_ADD_TC(tp, verdict_grandchild);
    VUP_TP_ADD_TC(tp, threads_fail);
    VUP_TP_ADD_TC(tp, own_result_fail);
    VUP_TP_ADD_TC(tp, renaming_helper);
    VUP_TP_ADD_TC(tp, private_mounts);
    VUP_TP_ADD_TC(tp, chroot_pass);
    VUP_TP_ADD_TC(tp, nobody_pass);
    VUP_TP_ADD_TC(tp, pid_impostor);
    VUP_TP_ADD_TC(tp, child_verdicts);
    VUP_TP_ADD_TC(tp, timeout_text);
    VUP_TP_ADD_TC(tp, daemon_stopped);
    VUP_TP_ADD_TC(tp, orphans_gone);
    VUP_TP_ADD_TC(tp, nproc_helpers);
    VUP_TP_ADD_TC(tp, alarm_driver);
    VUP_TP_ADD_TC(tp, alarm_later);
    VUP_TP_ADD_TC(tp, driver_visible);
    VUP_TP_ADD_TC(tp, blank_fail);
    VUP_TP_ADD_TC(tp, blanks_skipped);
    VUP_TP_ADD_TC(tp, write_results_fd);
    VUP_TP_ADD_TC(tp, limited_pass);
    VUP_TP_ADD_TC(tp, limited_fail);
    VUP_TP_ADD_TC(tp, umask_all);
    VUP_TP_ADD_TC(tp, unreadable_result);
    VUP_TP_ADD_TC(tp, config_echo);
    VUP_TP_ADD_TC(tp, env);
    VUP_TP_ADD_TC(tp, timeout_sleep);
    VUP_TP_ADD_TC(tp, timeout_ignore_term);
    VUP_TP_ADD_TC(tp, timeout_bgchild);
    VUP_TP_ADD_TC(tp, timeout_leave_group);
    VUP_TP_ADD_TC(tp, timeout_setsid);
    VUP_TP_ADD_TC(tp, check_gone);
    VUP_TP_ADD_TC(tp, quick);
    VUP_TP_ADD_TC(tp, slow_no_timeout);
    VUP_TP_ADD_TC(tp, hang);
    VUP_TP_ADD_TC(tp, req_arch_ok);
    VUP_TP_ADD_TC(tp, req_arch_no);
    VUP_TP_ADD_TC(tp, req_arch_empty);
    VUP_TP_ADD_TC(tp, req_config_ok);
    VUP_TP_ADD_TC(tp, req_config_no);
    VUP_TP_ADD_TC(tp, req_config_empty);
    VUP_TP_ADD_TC(tp, req_machine_ok);
    VUP_TP_ADD_TC(tp, req_machine_no);
    VUP_TP_ADD_TC(tp, req_machine_empty);
    VUP_TP_ADD_TC(tp, req_progs_ok);
    VUP_TP_ADD_TC(tp, req_progs_abs_missing);
    VUP_TP_ADD_TC(tp, req_progs_noexec);
    VUP_TP_ADD_TC(tp, req_progs_group);
    VUP_TP_ADD_TC(tp, req_progs_rel_dir);
    VUP_TP_ADD_TC(tp, req_progs_missing);
    VUP_TP_ADD_TC(tp, req_progs_empty);
    VUP_TP_ADD_TC(tp, req_user_root);
    VUP_TP_ADD_TC(tp, req_user_unpriv);
    VUP_TP_ADD_TC(tp, req_user_bad);
    VUP_TP_ADD_TC(tp, req_user_empty);
    VUP_TP_ADD_TC(tp, require_prog_body);
    ADD_PACKED(tp, cleanup_ok);
    ADD_PACKED(tp, cleanup_fail);
    ADD_PACKED(tp, cleanup_check);
    ADD_PACKED(tp, mount_tmpfs);
    ADD_PACKED(tp, mount_home);
    ADD_PACKED(tp, mount_file);
    ADD_PACKED(tp, swap_workdir);
    VUP_TP_ADD_TC(tp, check_text);
    VUP_TP_ADD_TC(tp, check_equal_text);

    return vup_no_error();
}
