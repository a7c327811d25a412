/*
 * Tests of the isolated run of C test cases, through c_helper: time-outs,
 * the child's environment, cleanup steps and the removal of the work
 * directory.
 */

#define _GNU_SOURCE

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <stdbool.h>
#include <signal.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vup-c.h>

#include "runner.h"

/* Paths here are short; a cut one would only fail a comparison. */
#pragma GCC diagnostic ignored "-Wformat-truncation"

#define ARGS(...) ((const char *const[]){ __VA_ARGS__, NULL })

/* Runs c_helper with a fresh work directory <tag>.w and -r 3. */
static int
run_helper(const char *tag, const char *const *args, const char *const *env,
           bool dirty)
{
    /* Fields not named in the initializer start zeroed, so the program and every other setting of
       run_in_workdir keep their defaults; orphans_collected builds its own struct run when it
       needs another program. */
    struct run r = { .tag = tag, .fd3 = true, .env = env, .dirty = dirty };

    /* The result is the helper's exit status, which callers hand to check_exit with the code they
       expect, such as 1 when some test case in the list fails. */
    return run_in_workdir(&r, args);
}

/* ------------------------------------------------------------------------ */

VUP_TC(timeouts);
/* The "timeout" of "0" matches the no-limit case of timeout_values; this body waits for four
   time-outs in a row, which would otherwise count against a limit of its own. */
VUP_TC_HEAD(timeouts, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A sleeping body, a body that "
                            "ignores SIGTERM, one that leaves a background "
                            "child and one that leaves its process group all "
                            "time out; no process stays behind");
    (void)vup_tc_set_md_var(tc, "timeout", "0");
}
VUP_TC_BODY(timeouts, tc)
{
    /* pidopt has room for the "pidfile=" prefix on top of a full working-directory path. */
    char pidopt[PATH_MAX + 16], cwd[PATH_MAX];
    char *res, *line;
    size_t pids = 0;

    runner_begin(tc);
    VUP_CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
    /* The pid file is named by an absolute path, so every test case writes to the same file in
       this body's directory, wherever the helper's own directory is. */
    snprintf(pidopt, sizeof(pidopt), "pidfile=%s/pids", cwd);

    /* The bodies run until they are stopped, so the run ends only when
     * every time-out has done its work.  How far a body got before its
     * time-out depends on the machine's load: check_gone judges the pids
     * that were recorded, however many those are. */
    check_exit(run_helper("to", ARGS("-v", pidopt, "timeout_sleep",
                                     "timeout_ignore_term", "timeout_bgchild",
                                     "timeout_leave_group", "check_gone",
                                     "pass"), NULL, false), 1);

    /* The .res and .out files must match the golden copies word for word, so all four bodies must
       end the same way on every machine. */
    check_golden("to.res", "timeouts.res", NULL);
    check_golden("to.out", "timeouts.out", NULL);
    /* The work directory must be left empty, which means each test case's directory was removed
       after its time-out. */
    VUP_CHECK(dir_is_empty("to.w"));

    /* Whatever was recorded is a pid a line, at most the five that the
     * bodies and the background child record. */
    res = access("pids", F_OK) == 0 ? read_file("pids") : strdup("");
    /* The check covers both branches: a missing pid file gives an empty copy, so the loop below
       then runs zero times. */
    VUP_CHECK(res != NULL);
    /* The step jumps just past the next newline; the check inside requires that newline on every
       line, so a last line without one fails there. */
    for (line = res; *line != '\0'; line = strchr(line, '\n') + 1) {
        VUP_CHECK(strchr(line, '\n') != NULL);
        /* The digits at the start must reach exactly to the newline: "1234\n" gives 4 and 4, while
           "12a\n" gives 2 against 3 and fails. */
        VUP_CHECK(strspn(line, "0123456789") == strcspn(line, "\n"));
        pids++;
    }
    /* Five is the most that can be recorded: one pid from each of the four bodies plus one from
       the background child. */
    VUP_CHECK(pids <= 5);
    printf("%zu of 5 pids were recorded before the time-outs\n", pids);
    free(res);
}

VUP_TC(timeout_disarmed);
VUP_TC_HEAD(timeout_disarmed, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "The time-out of a body that ended "
                            "early does not reach the driver later");
}
VUP_TC_BODY(timeout_disarmed, tc)
{
    /* Each attempt reruns both test cases in a fresh work directory, so a slow machine gets
       several chances before the test is skipped. */
    const int attempts = 5;
    char tag[16], res[32];

    runner_begin(tc);
    /* `quick' must end within its time-out of 2 seconds for the check to
     * say anything; a machine too busy for that gives another attempt. */
    for (int i = 0; i < attempts; i++) {
        /* Each attempt gets its own tag (dis0 to dis4), and so its own .res file and work
           directory, so a failed attempt leaves nothing that the next one reads. */
        snprintf(tag, sizeof(tag), "dis%d", i);
        snprintf(res, sizeof(res), "%s.res", tag);
        int status = run_helper(tag, ARGS("quick", "slow_no_timeout"), NULL,
                                false);
        char *text = read_file(res);
        /* If `quick' itself timed out, the run cannot show whether a later time-out would leak, so
           the attempt does not count. */
        bool late = strstr(text, "tc-end: quick, failed, Test case timed "
                           "out") != NULL;
        free(text);
        /* The first attempt in which `quick' ended in time settles the result, and the checks of
           that attempt alone decide it. */
        if (!late) {
            check_golden(res, "disarmed.res", NULL);
            check_exit(status, 0);
            return;
        }
    }
    /* This line is reached only if every attempt saw `quick' time out. */
    vup_tc_skip("The machine was too busy for an empty body to end within "
                "2 seconds, %d times", attempts);
}

VUP_TC(child_environment);
VUP_TC_HEAD(child_environment, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "HOME, umask, locale and time zone, "
                            "process group, signal dispositions and mask of "
                            "the test-case child");
}
VUP_TC_BODY(child_environment, tc)
{
    int status;

    /* The skip comes before runner_begin, so an emulated run creates no files for this test. */
    skip_if_emulated("/proc/self/status shows the emulator's own signal "
                     "dispositions, numbered as the host numbers signals");
    runner_begin(tc);
    /* The environment passed in is fixed so that the body's own checks have known values to
       compare against, such as HOME, every LC_* variable set to C, and TZ=UTC. */
    status = run_helper("env", ARGS("env"),
                        ARGS("HOME=/nonexistent", "LANG=C", "LC_ALL=C",
                             "LC_COLLATE=C", "LC_CTYPE=C", "LC_MESSAGES=C",
                             "LC_MONETARY=C", "LC_NUMERIC=C", "LC_TIME=C",
                             "TZ=UTC", "VUPCST_KEEP=1"), true);
    /* The result line names the first property that was wrong. */
    check_text("env.res",
               "Content-Type: application/X-vup-tcs; version=\"1\"\n\n"
               "tcs-count: 1\n"
               "tc-start: env\n"
               "tc-end: env, passed\n");
    /* The helper must also exit with 0, which agrees with the single passed line above. */
    check_exit(status, 0);
}

VUP_TC(cleanup_step);
VUP_TC_HEAD(cleanup_step, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A cleanup step runs after the body "
                            "in the same directory, which is then removed");
}
VUP_TC_BODY(cleanup_step, tc)
{
    runner_begin(tc);
    /* Exit 0 means both cleanup_ok and pass passed; the .out golden copy holds what the body and
       the cleanup printed, in their order. */
    check_exit(run_helper("cl", ARGS("cleanup_ok", "pass"), NULL, false), 0);
    check_golden("cl.out", "cleanup.out", NULL);
    /* After the cleanup, the per-case directory must be gone from cl.w. */
    VUP_CHECK(dir_is_empty("cl.w"));
}

VUP_TC(cleanup_check);
VUP_TC_HEAD(cleanup_check, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A check that fails in a cleanup "
                            "step leaves the body's verdict and is said on "
                            "standard error");
}
VUP_TC_BODY(cleanup_check, tc)
{
    runner_begin(tc);
    /* Exit 0 shows that the failed check in the cleanup did not turn the run into a failure. */
    check_exit(run_helper("cc", ARGS("cleanup_check", "pass"), NULL, false),
               0);
    /* check_results takes pairs of test-case name and verdict: here both test cases passed. */
    check_results("cc.res", ARGS("cleanup_check", "passed", "pass", "passed"));
    char *err = read_file("cc.err");
    /* The message is checked in two pieces because the line number that follows "Line " depends on
       the source of the cleanup. */
    VUP_CHECK(strstr(err, "c_helper: Cleanup of test case `cleanup_check' "
                     "failed a check, but a cleanup gives no verdict: Line ")
              != NULL);
    VUP_CHECK(strstr(err, ": 1 == 2 not met\n") != NULL);
    free(err);
    /* The directory is removed even though the cleanup failed a check; contrast cleanup_failure,
       where the directory is kept. */
    VUP_CHECK(dir_is_empty("cc.w"));
}

VUP_TC(cleanup_failure);
VUP_TC_HEAD(cleanup_failure, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A failed cleanup step stops the "
                            "program with an error and keeps the directory");
}
VUP_TC_BODY(cleanup_failure, tc)
{
    DIR *d;
    struct dirent *de;
    int kept = 0;

    runner_begin(tc);
    /* A failed cleanup step makes the helper exit with 1 even though `pass' still runs. */
    check_exit(run_helper("cf", ARGS("cleanup_fail", "pass"), NULL, false), 1);
    check_golden("cf.res", "cleanup-fail.res", NULL);
    check_golden("cf.out", "cleanup-fail.out", NULL);
    check_golden("cf.err", "cleanup-fail.err", NULL);

    /* What cleanup_fail left behind is counted entry by entry in the parent work directory. */
    d = opendir("cf.w");
    VUP_CHECK(d != NULL);
    while ((de = readdir(d)) != NULL) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        /* A name made of "vup." and six more characters adds 1, and any other name adds 100. Only
           exactly one such entry and nothing else gives 1: two kept directories give 2, and one
           stray file gives 101. */
        if (strncmp(de->d_name, "vup.", 4) == 0 && strlen(de->d_name) == 10)
            kept++;
        else
            kept += 100;
    }
    closedir(d);
    VUP_CHECK_EQUAL(kept, 1);
}

/* Whether anything is mounted at or below the directory `dir' (absolute);
 * with `detach', what is is also detached. */
static bool
mounted_below(const char *dir, bool detach)
{
    /* Each line of mountinfo describes one mount of this process's mount name space, and its fifth
       field is the mount point. */
    FILE *f = fopen("/proc/self/mountinfo", "r");
    char line[4096], mp[PATH_MAX];
    size_t len = strlen(dir);
    bool found = false;

    VUP_CHECK(f != NULL);
    /* Every line is scanned even after a match, so that with `detach' all the mounts below `dir'
       are detached, not just the first. */
    while (fgets(line, sizeof(line), f) != NULL)
        if (sscanf(line, "%*s %*s %*s %*s %4095s", mp) == 1 &&
            strncmp(mp, dir, len) == 0 && (mp[len] == '\0' || mp[len] == '/')) {
            found = true;
            /* The result of umount2 is ignored; `found' stays true either way, so the caller still
               reports a leftover mount after trying to clear it. */
            if (detach)
                (void)umount2(mp, MNT_DETACH);
        }
    fclose(f);
    return found;
}

VUP_TC(mounted_fs);
VUP_TC_HEAD(mounted_fs, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A file system mounted inside the "
                            "work directory or on it, and a file bound over "
                            "a file in it, are unmounted and the directory "
                            "removed");
    (void)vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(mounted_fs, tc)
{
    /* The three cases are a file system mounted inside the work directory, one mounted on it, and
       a file bound over a file, in the order the description gives. */
    static const char *const cases[] = { "mount_tmpfs", "mount_home",
                                         "mount_file" };
    char root[PATH_MAX], cwd[PATH_MAX], tag[64], file[80], expected[512];

    runner_begin(tc);
    /* The absolute cwd is needed because mountinfo lists mount points as absolute paths. */
    VUP_CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
    /* The mounts of the test cases stay in a name space of this body's
     * own, whatever becomes of them. */
    if (unshare(CLONE_NEWNS) == -1 ||
        mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == -1)
        vup_tc_skip("No mount name space of its own here: %s",
                    strerror(errno));

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        /* The tags m0, m1 and m2 give each case its own .res file and work directory. */
        snprintf(tag, sizeof(tag), "m%zu", i);
        /* root is the absolute form of the same <tag>.w directory that dir_is_empty checks below,
           so it can be matched against mountinfo. */
        snprintf(root, sizeof(root), "%s/%s.w", cwd, tag);
        /* Exit 0 is expected even when the case skips, so the skip is found by reading the .res
           file. */
        check_exit(run_helper(tag, ARGS(cases[i]), NULL, false), 0);

        snprintf(file, sizeof(file), "%s.res", tag);
        char *res = read_file(file);
        /* A skip reported by the helper, for example when the kernel offers no such mount, skips
           this whole test with the same reason, cut at the end of its line. */
        if (strstr(res, ", skipped, ") != NULL) {
            char reason[512];
            snprintf(reason, sizeof(reason), "%s",
                     strstr(res, "skipped, ") + strlen("skipped, "));
            reason[strcspn(reason, "\n")] = '\0';
            free(res);
            vup_tc_skip("%s", reason);
        }
        free(res);

        /* Leftover mounts are detached before the failure is reported, so they do not stay behind
           in this body's name space. */
        if (mounted_below(root, true))
            vup_tc_fail("%s: a file system below %s is still mounted",
                        cases[i], root);
        /* The expected result is built for each case because the test-case name appears on both
           the start line and the end line. */
        snprintf(expected, sizeof(expected),
                 "Content-Type: application/X-vup-tcs; version=\"1\"\n\n"
                 "tcs-count: 1\n"
                 "tc-start: %s\n"
                 "tc-end: %s, passed\n", cases[i], cases[i]);
        check_text(file, expected);
        snprintf(file, sizeof(file), "%s.w", tag);
        /* An empty work directory shows that unmounting came before removal; a mount still in
           place would have kept the directory from going. */
        if (!dir_is_empty(file))
            vup_tc_fail("%s: the work directory was not removed", cases[i]);
    }
}

VUP_TC(workdir_replaced);
VUP_TC_HEAD(workdir_replaced, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A work directory replaced with a "
                            "symbolic link: the removal touches nothing in "
                            "the link's target, and one moved away is "
                            "removed where it is now");
}
VUP_TC_BODY(workdir_replaced, tc)
{
    /* opt holds "outside=" and then the path that make_dir returns for the outside directory. */
    char opt[PATH_MAX + 16], cwd[PATH_MAX];
    char *text;

    runner_begin(tc);
    VUP_CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
    snprintf(opt, sizeof(opt), "outside=%s", make_dir("outside"));
    /* Both files get the same "kept\n" marker, and the checks below expect it unchanged: tc-result
       carries the result file's name, and other stands for any file at all. */
    for (const char *const *f = ARGS("outside/tc-result", "outside/other");
         *f != NULL; f++) {
        FILE *out = fopen(*f, "w");
        VUP_CHECK(out != NULL);
        fputs("kept\n", out);
        fclose(out);
    }

    /* The outside directory is passed to the body, which replaces its work directory with a link
       to it; exit 0 means the verdict still got through. */
    check_exit(run_helper("swap", ARGS("-v", opt, "swap_workdir"), NULL,
                          false), 0);
    check_text("swap.res",
               "Content-Type: application/X-vup-tcs; version=\"1\"\n\n"
               "tcs-count: 1\n"
               "tc-start: swap_workdir\n"
               "tc-end: swap_workdir, passed\n");
    /* Both markers must be intact, so the removal did not follow the link into its target. */
    text = read_file("outside/tc-result");
    VUP_CHECK(strcmp(text, "kept\n") == 0);
    free(text);
    text = read_file("outside/other");
    VUP_CHECK(strcmp(text, "kept\n") == 0);
    free(text);
    /* The work directory, moved aside, went all the same (the link left at
     * its name is the test case's, and said to be no longer it). */
    DIR *d = opendir("swap.w");
    VUP_CHECK(d != NULL);
    /* Any entry whose name holds ".moved" is a work directory that the removal missed. */
    for (struct dirent *e; (e = readdir(d)) != NULL;)
        if (strstr(e->d_name, ".moved") != NULL)
            vup_tc_fail("The moved work directory %s is left", e->d_name);
    closedir(d);

    /* A body that moves its work directory still gives its verdict; the
     * directory goes where it now is, with nothing said. */
    check_exit(run_helper("mv", ARGS("workdir_moved"), NULL, false), 0);
    check_results("mv.res", ARGS("workdir_moved", "passed"));
    VUP_CHECK(dir_is_empty("mv.w"));
}

VUP_TC(timeout_sessions);
VUP_TC_HEAD(timeout_sessions, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A time-out ends every process the "
                            "body started, also those in sessions of their "
                            "own whose parents are gone, and one that keeps "
                            "forking; the next test case runs");
    (void)vup_tc_set_md_var(tc, "timeout", "0");
}
VUP_TC_BODY(timeout_sessions, tc)
{
    char pidopt[PATH_MAX + 16], cwd[PATH_MAX];

    runner_begin(tc);
    VUP_CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
    /* The pid file is absolute for the same reason as in timeouts. */
    snprintf(pidopt, sizeof(pidopt), "pidfile=%s/pids", cwd);

    /* Where the system does not let a process take in orphans (the
     * emulator of the MIPS flavour refuses it), the daemons outlive the
     * time-out: nothing here can be checked then. */
    int cause = 0;
    /* The probe runs in a child so that setting the subreaper flag leaves this process as it was;
       the child reports the errno through its exit status, 0 meaning success. */
    pid_t probe = fork();
    VUP_CHECK(probe != -1);
    if (probe == 0)
        _exit(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno);
    int st;
    /* The probe must end by exiting; a signal or a wait error fails the test before the status is
       read. */
    VUP_CHECK(waitpid(probe, &st, 0) == probe && WIFEXITED(st));
    cause = WEXITSTATUS(st);
    if (cause != 0)
        vup_tc_skip("The system does not let a process take in orphans "
                    "(PR_SET_CHILD_SUBREAPER: %s): processes that left the "
                    "body's process group outlive its time-out",
                    strerror(cause));
    /* Exit 1 comes from timeout_setsid's time-out; check_gone after it confirms that no process
       from its sessions is still alive. */
    check_exit(run_helper("ses", ARGS("-v", pidopt, "timeout_setsid",
                                      "check_gone", "pass"), NULL, false), 1);
    /* The 1-second limit in the expected message is timeout_setsid's own. */
    check_results("ses.res", ARGS("timeout_setsid", "failed, Test case timed "
                                  "out after 1 seconds", "check_gone",
                                  "passed", "pass", "passed"));
    VUP_CHECK(dir_is_empty("ses.w"));
}

VUP_TC(orphans_collected);
VUP_TC_HEAD(orphans_collected, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "The orphans the driver takes in "
                            "are collected as they end, while the body runs: "
                            "a stopped daemon is gone (3 runs), 500 background "
                            "processes leave no zombie; a program with a main "
                            "of its own still waits for its own helper");
}
VUP_TC_BODY(orphans_collected, tc)
{
    runner_begin(tc);
    /* Running daemon_stopped three times checks that each run's daemon is collected, not just the
       first one's. */
    check_exit(run_helper("orph", ARGS("daemon_stopped", "daemon_stopped",
                                       "daemon_stopped", "orphans_gone",
                                       "pass"), NULL, false), 0);
    check_results("orph.res", ARGS("daemon_stopped", "passed",
                                   "daemon_stopped", "passed",
                                   "daemon_stopped", "passed",
                                   "orphans_gone", "passed", "pass",
                                   "passed"));

    /* The program's own child, which ended before the test cases ran, is
     * the program's to wait for. */
    char own[PATH_MAX + 16];
    /* c_own_main is a separate test program with its own main, found in the srcdir that the
       framework's configuration gives. */
    snprintf(own, sizeof(own), "%s/c_own_main",
             vup_tc_get_config_var(tc, "srcdir"));
    /* The first run has one test case and the second has two, so the second checks that the
       program's own helper is waited for correctly across more than one test case. */
    for (int i = 0; i < 2; i++) {
        /* A struct run is used directly because .prog must name c_own_main instead of the default
           program. */
        struct run r = { .tag = i == 0 ? "own" : "own2", .fd3 = true,
                         .prog = own };
        const char *dir = vup_tc_get_config_var(tc, "srcdir");
        check_exit(run_in_workdir(&r, i == 0 ? ARGS("-s", dir, "orphans")
                                             : ARGS("-s", dir, "orphans",
                                                    "orphans")),
                   0);
    }
    check_results("own.res", ARGS("orphans", "passed"));
    check_results("own2.res", ARGS("orphans", "passed", "orphans", "passed"));
}

VUP_TC(verdict_channel);
VUP_TC_HEAD(verdict_channel, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Only the body's own process gives "
                            "the verdict: four threads failing at once (20 "
                            "runs), passed files at the old result file's "
                            "name, a private view of the file system, chroot, "
                            "another user and an impostor with the body's "
                            "process id in a new namespace");
}
VUP_TC_BODY(verdict_channel, tc)
{
    /* 20 slots for threads_fail and one for the terminating NULL. */
    const char *args[21];
    char *res;
    size_t n = 0;

    runner_begin(tc);
    for (size_t i = 0; i < 20; i++)
        args[i] = "threads_fail";
    args[20] = NULL;
    /* Exit 1 is expected because every run of threads_fail fails. */
    check_exit(run_helper("thr", args, NULL, false), 1);
    res = read_file("thr.res");
    /* After each match the search restarts one character later, so no line is counted twice; n
       counts the end lines that carry exactly this verdict. */
    for (const char *p = res; (p = strstr(p, "tc-end: threads_fail, failed, "
                                            "a thread failed\n")) != NULL;
         p++)
        n++;
    free(res);
    if (n != 20)
        vup_tc_fail("%zu of 20 runs of threads_fail failed as they should "
                    "(thr.res)", n);

    /* The sanitizers' leak check at the end of a body reads /proc, which a
     * body in its own root does not have. */
    check_exit(run_helper("forge", ARGS("own_result_fail", "renaming_helper",
                                        "chroot_pass"),
                          ARGS("ASAN_OPTIONS=detect_leaks=0"), false), 1);
    /* Each forged pass must be overruled by the body's own verdict; only chroot_pass, whose body
       really passes, may be reported as passed. */
    check_results("forge.res",
                  ARGS("own_result_fail", "failed, after its own passed",
                       "renaming_helper", "failed, the body failed",
                       "chroot_pass", "passed"));
    VUP_CHECK(dir_is_empty("forge.w"));

    /* The checks that need no root have already run, so an unprivileged run still tests them
       before this skip. */
    if (geteuid() != 0)
        vup_tc_skip("Mounts, another user and process-id namespaces need "
                    "root");
    /* And it traces the body from a process that here would be in the
     * body's new process-id namespace. */
    check_exit(run_helper("root", ARGS("private_mounts", "nobody_pass",
                                       "pid_impostor"),
                          ARGS("ASAN_OPTIONS=detect_leaks=0"), false), 1);
    /* The results here show that a private mount view and a process acting as the body in a new
       pid namespace both fail to pass, while another user can still pass. */
    check_results("root.res",
                  ARGS("private_mounts", "failed, in a view of its own",
                       "nobody_pass", "passed",
                       "pid_impostor", "failed, the body failed"));
    VUP_CHECK(dir_is_empty("root.w"));
}

VUP_TC(child_verdicts);
VUP_TC_HEAD(child_verdicts, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A failed check or a skip in a "
                            "child the body forked ends that child with "
                            "status 1 and a line on standard error");
}
VUP_TC_BODY(child_verdicts, tc)
{
    runner_begin(tc);
    /* The body passes, so the children's verdicts did not become the test case's own. */
    check_exit(run_helper("child", ARGS("child_verdicts"), NULL, false), 0);
    check_results("child.res", ARGS("child_verdicts", "passed"));
    char *err = read_file("child.err");
    /* The process id varies from run to run, so each message is found by its fixed prefix, and its
       fixed tail is then looked for in the text that follows. */
    const char *fail = strstr(err, "c_helper: Test case `child_verdicts' "
                              "failed in process ");
    const char *skip = strstr(err, "c_helper: Test case `child_verdicts' "
                              "skipped in process ");
    /* The failure prints all of standard error, so the log shows what the children did report. */
    if (fail == NULL || skip == NULL ||
        strstr(fail, ", which is not its body: Line ") == NULL ||
        strstr(skip, ", which is not its body: not here\n") == NULL)
        vup_tc_fail("No line for the children's verdicts: %s", err);
    free(err);
}

VUP_TC(timeout_values);
VUP_TC_HEAD(timeout_values, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A \"timeout\" that is no number "
                            "ends a quick body's test case with state 9 every "
                            "time (30 runs); the limit is 2147483647 seconds "
                            "on every build; with none, a SIGALRM the body "
                            "sends the driver is ignored");
}
VUP_TC_BODY(timeout_values, tc)
{
    /* Each case gives the text of "timeout", the tc-end verdict expected for every run of
       timeout_text, and the error message expected, or NULL where none is. */
    static const struct {
        const char *value, *end, *message;
    } cases[] = {
        { "abc", "failed, Test case did not exit cleanly; state was 9",
          "'abc' is not a number" },
        { "2147483648", "failed, Test case did not exit cleanly; state was 9",
          "'2147483648' is out of range" },
        { "99999999999", "failed, Test case did not exit cleanly; state was 9",
          "'99999999999' is out of range" },
        { "-1", "failed, Test case did not exit cleanly; state was 9",
          "Failed to program timeout with -1 seconds: Invalid argument" },
        { "2147483647", "passed", NULL },
        { "0", "passed", NULL },
    };
    /* 33 slots: "-v", the option, up to 30 copies of timeout_text, and NULL. */
    const char *args[33];

    runner_begin(tc);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        char opt[64];
        /* Only "abc" gets 30 runs, so that the same failure is shown to happen every time. */
        size_t runs = i == 0 ? 30 : 1, n = 0;

        snprintf(opt, sizeof(opt), "to=%s", cases[i].value);
        args[0] = "-v";
        args[1] = opt;
        for (size_t k = 0; k < runs; k++)
            args[2 + k] = "timeout_text";
        args[2 + runs] = NULL;
        char tag[16], file[32];
        snprintf(tag, sizeof(tag), "to%zu", i);
        /* Any case with an error message must make the helper exit with 1; the cases without one
           must leave it at 0. */
        check_exit(run_helper(tag, args, NULL, false),
                   cases[i].message != NULL ? 1 : 0);
        snprintf(file, sizeof(file), "%s.res", tag);
        char *res = read_file(file);
        snprintf(file, sizeof(file), "%s.err", tag);
        char *err = read_file(file);
        char want[256];
        snprintf(want, sizeof(want), "tc-end: timeout_text, %s\n",
                 cases[i].end);
        /* Every run must end with the expected verdict, counted the same way as in
           verdict_channel; for example, 29 of 30 fails the test. */
        for (const char *p = res; (p = strstr(p, want)) != NULL; p++)
            n++;
        if (n != runs)
            vup_tc_fail("timeout %s: %zu of %zu runs ended '%s'",
                        cases[i].value, n, runs, cases[i].end);
        /* With no message, the search string is just the prefix, so the count of 0 required below
           means no such error line appears at all. */
        snprintf(want, sizeof(want), "Error programming test case's "
                 "timeout: %s", cases[i].message != NULL ?
                 cases[i].message : "");
        n = 0;
        for (const char *p = err; (p = strstr(p, want)) != NULL; p++)
            n++;
        if (n != (cases[i].message != NULL ? runs : 0))
            vup_tc_fail("timeout %s: standard error says %.200s",
                        cases[i].value, err);
        free(res);
        free(err);
    }

    /* With no time-out set, the SIGALRM that alarm_driver sends must be ignored, and the test case
       after it still runs. */
    check_exit(run_helper("alarm", ARGS("alarm_driver", "pass"), NULL, false),
               0);
    check_results("alarm.res", ARGS("alarm_driver", "passed", "pass",
                                    "passed"));
    VUP_CHECK(dir_is_empty("alarm.w"));

    /* A helper that a passing body leaves may send SIGALRM at any time,
     * between test cases and while a work directory is removed too. */
    check_exit(run_helper("alarm2", ARGS("alarm_later", "alarm_driver",
                                         "alarm_driver", "alarm_driver",
                                         "alarm_driver"), NULL, false), 0);
    check_results("alarm2.res", ARGS("alarm_later", "passed",
                                     "alarm_driver", "passed",
                                     "alarm_driver", "passed",
                                     "alarm_driver", "passed",
                                     "alarm_driver", "passed"));
}

/* Waits, without a time limit, until the file `path' exists and returns
 * its contents; fails when the program `pid' ends before. */
static char *
await_file(const char *path, pid_t pid)
{
    /* The file is checked for every 20 milliseconds. */
    struct timespec ts = { 0, 20 * 1000 * 1000 };

    while (access(path, F_OK) == -1) {
        siginfo_t info;

        memset(&info, 0, sizeof(info));
        /* WNOWAIT leaves the ended program waitable, so wait_prog can still collect its status for
           the message; the zeroed info keeps si_pid at 0 when no child has ended. */
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT)
            == 0 && info.si_pid == pid)
            vup_tc_fail("The program ended before its test case was under "
                        "way (status %d)", wait_prog(pid));
        nanosleep(&ts, NULL);
    }
    return read_file(path);
}

/* Whether the process `pid' ends: gone, or a zombie (its parent, the
 * driver, has ended and another process reaps it).  Waits without a time
 * limit, unless `just_look'. */
static bool
process_ends(pid_t pid, bool just_look)
{
    struct timespec ts = { 0, 20 * 1000 * 1000 };
    char path[64], buf[1024];

    /* The stat file disappears once the process is reaped, which counts as ended. */
    snprintf(path, sizeof(path), "/proc/%ld/stat", (long)pid);
    for (;;) {
        FILE *f = fopen(path, "r");
        if (f == NULL)
            return true;
        /* At most 1023 bytes are read, which leaves room for the terminator added next. */
        size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        buf[n] = '\0';
        /* The command name sits in parentheses and may itself contain ')' or spaces, so the last
           ')' marks where the state letter follows. */
        const char *p = strrchr(buf, ')');
        if (p != NULL && p[1] == ' ' && p[2] == 'Z')
            return true;
        /* With `just_look', a process still running is reported at once instead of being waited
           for. */
        if (just_look)
            return false;
        nanosleep(&ts, NULL);
    }
}

VUP_TC(end_signals);
VUP_TC_HEAD(end_signals, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "SIGINT, SIGTERM or SIGHUP to the "
                            "driver ends the running test case's process "
                            "group (one that ignores SIGTERM too), removes its "
                            "work directory and then ends the driver by the "
                            "same signal");
}
VUP_TC_BODY(end_signals, tc)
{
    static const int signals[] = { SIGINT, SIGTERM, SIGHUP };
    char opt[PATH_MAX + 16], cwd[PATH_MAX], tag[32], ready[PATH_MAX + 16];

    runner_begin(tc);
    VUP_CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
    for (size_t i = 0; i < sizeof(signals) / sizeof(signals[0]); i++) {
        /* tag is stored as a pointer and filled in on the next line, before start_in_workdir reads
           it. */
        struct run r = { .tag = tag, .fd3 = true };
        char *text, *res;
        long body;

        snprintf(tag, sizeof(tag), "sig%d", signals[i]);
        /* The ready file is absolute, so the body writes it into this directory and not into its
           own work directory. */
        snprintf(ready, sizeof(ready), "%s/%s.ready", cwd, tag);
        snprintf(opt, sizeof(opt), "ready=%s", ready);
        /* start_in_workdir returns the driver's pid without waiting, so the signal can reach it
           while `hang' runs. */
        pid_t driver = start_in_workdir(&r, ARGS("-v", opt, "hang", "pass"));

        /* Once the body has said where it is, the signal. */
        text = await_file(ready, driver);
        body = strtol(text, NULL, 10);
        free(text);
        /* A pid of 0 or 1, including the 0 that strtol gives for text with no digits, would make
           the killpg below reach far more than the body. */
        VUP_CHECK(body > 1);
        VUP_CHECK(kill(driver, signals[i]) == 0);
        int status = wait_prog(driver);

        snprintf(opt, sizeof(opt), "%s.w", tag);
        /* The directory is checked first; if it was left behind, the body is only looked at, not
           waited for, because it may never end. */
        bool dir_left = !dir_is_empty(opt);
        bool body_left = !process_ends((pid_t)body, dir_left);
        if (body_left || dir_left) {
            /* Nothing of a failed check stays behind. */
            (void)killpg((pid_t)body, SIGKILL);
            vup_tc_fail("%s: the body was %s, its work directory %s", tag,
                        body_left ? "left running" : "ended",
                        dir_left ? "left behind" : "removed");
        }
        /* The driver must end by the very signal it received, not by an exit status of its own. */
        if (!WIFSIGNALED(status) || WTERMSIG(status) != signals[i])
            vup_tc_fail("%s: the driver did not end by signal %d (status "
                        "%d)", tag, signals[i], status);
        snprintf(opt, sizeof(opt), "%s.res", tag);
        res = read_file(opt);
        /* Since the driver ended mid-case, the .res file must hold the start of `hang' and no end
           line at all. */
        VUP_CHECK(strstr(res, "tc-start: hang\n") != NULL);
        VUP_CHECK(strstr(res, "tc-end") == NULL);
        free(res);
    }
}

/* Each test case defined above is listed here; end_signals is added third, ahead of
   child_environment, unlike its place in the file. */
VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, timeouts);
    VUP_TP_ADD_TC(tp, timeout_disarmed);
    VUP_TP_ADD_TC(tp, end_signals);
    VUP_TP_ADD_TC(tp, child_environment);
    VUP_TP_ADD_TC(tp, cleanup_step);
    VUP_TP_ADD_TC(tp, cleanup_check);
    VUP_TP_ADD_TC(tp, cleanup_failure);
    VUP_TP_ADD_TC(tp, mounted_fs);
    VUP_TP_ADD_TC(tp, workdir_replaced);
    VUP_TP_ADD_TC(tp, timeout_sessions);
    VUP_TP_ADD_TC(tp, orphans_collected);
    VUP_TP_ADD_TC(tp, verdict_channel);
    VUP_TP_ADD_TC(tp, child_verdicts);
    VUP_TP_ADD_TC(tp, timeout_values);

    return vup_no_error();
}
