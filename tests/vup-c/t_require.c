/*
 * Tests of the requirement checks of C test cases, through c_helper, as
 * root, as an unprivileged user, as a user in many groups and without PATH.
 */

#define _GNU_SOURCE

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vup-c.h>

#include "runner.h"

/* Paths here are short; a cut one would only fail a comparison. */
#pragma GCC diagnostic ignored "-Wformat-truncation"

#define ARGS(...) ((const char *const[]){ __VA_ARGS__, NULL })

/* The unprivileged user and group the tests switch to. */
#define NOBODY "65534"

/* A directory that an unprivileged user can reach, holding a copy of
 * c_helper, a file that is not executable and one that is executable only
 * through its group. */
static char fixture[PATH_MAX];
static const vup_tc_t *current_tc;
static char fixture_helper[PATH_MAX + 16];

static void
copy_file(const char *from, const char *to, mode_t mode)
{
    char buf[65536];
    ssize_t n;
    int in, out;

    in = open(from, O_RDONLY);
    if (in == -1)
        vup_tc_fail("Cannot open %s: %s", from, strerror(errno));
    out = open(to, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (out == -1)
        vup_tc_fail("Cannot create %s: %s", to, strerror(errno));
    while ((n = read(in, buf, sizeof(buf))) > 0)
        if (write(out, buf, (size_t)n) != n)
            vup_tc_fail("Cannot write %s: %s", to, strerror(errno));
    close(in);
    close(out);
    if (chmod(to, mode) == -1)
        vup_tc_fail("Cannot chmod %s: %s", to, strerror(errno));
}

static void
make_fixture(void)
{
    char path[PATH_MAX + 16];
    int fd;

    /* Our work directory is private; open it for the other user. */
    VUP_CHECK(chmod(".", 0755) == 0);
    snprintf(fixture, sizeof(fixture), "%s", make_dir("fx"));
    snprintf(path, sizeof(path), "%s/w", fixture);
    VUP_CHECK(mkdir(path, 0777) == 0);
    VUP_CHECK(chmod(path, 0777) == 0);

    snprintf(fixture_helper, sizeof(fixture_helper), "%s/c_helper", fixture);
    copy_file(helper_path(), fixture_helper, 0755);

    snprintf(path, sizeof(path), "%s/noexec", fixture);
    fd = open(path, O_WRONLY | O_CREAT, 0644);
    VUP_CHECK(fd != -1);
    close(fd);

    snprintf(path, sizeof(path), "%s/groupprog", fixture);
    copy_file("/bin/true", path, 0710);
    if (geteuid() == 0)
        VUP_CHECK(chown(path, 0, 1039) == 0);
}

static int
run_fixture(const char *tag, const char *const *prefix,
            const char *const *env, const char *const *names)
{
    static char sopt[PATH_MAX], wopt[PATH_MAX], noexec[PATH_MAX + 16],
        groupprog[PATH_MAX + 16];
    const char *argv[48];
    size_t n = 0;
    struct run r = { .tag = tag, .fd3 = true, .prefix = prefix, .env = env,
                     .args = argv, .bare = true };

    /* Another user runs the copy in the fixture; we run the original. */
    if (prefix != NULL) {
        r.prog = fixture_helper;
        snprintf(sopt, sizeof(sopt), "%s", fixture);
    } else {
        snprintf(sopt, sizeof(sopt), "%s",
                 vup_tc_get_config_var(current_tc, "srcdir"));
    }
    snprintf(wopt, sizeof(wopt), "%s/w", fixture);
    snprintf(noexec, sizeof(noexec), "noexec=%s/noexec", fixture);
    snprintf(groupprog, sizeof(groupprog), "groupprog=%s/groupprog", fixture);
    argv[n++] = "-s";
    argv[n++] = sopt;
    argv[n++] = "-w";
    argv[n++] = wopt;
    argv[n++] = "-r";
    argv[n++] = "3";
    argv[n++] = "-v";
    argv[n++] = noexec;
    argv[n++] = "-v";
    argv[n++] = groupprog;
    for (; *names != NULL; names++)
        argv[n++] = *names;
    argv[n] = NULL;
    return run_prog(&r);
}

/* Finds setpriv in PATH, or skips the test case. */
static const char *
setpriv_path(void)
{
    static const char *const dirs[] = { "/usr/bin", "/bin", "/usr/sbin",
                                        "/sbin", NULL };
    static char path[64];
    const char *const *d;

    if (geteuid() != 0)
        vup_tc_skip("Switching to another user needs root");
    for (d = dirs; *d != NULL; d++) {
        snprintf(path, sizeof(path), "%s/setpriv", *d);
        if (access(path, X_OK) == 0)
            return path;
    }
    vup_tc_skip("setpriv(1) is not available");
}

/* Makes sure an unprivileged user can run the fixture's helper at all. */
static void
check_setpriv_works(const char *const *prefix)
{
    struct run r = { .tag = "probe", .prog = fixture_helper,
                     .prefix = prefix, .args = ARGS("-h") };
    int status = run_prog(&r);

    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        char *err = read_file("probe.err");
        char reason[256];
        snprintf(reason, sizeof(reason), "Cannot run a program as user "
                 NOBODY ": %s", err);
        free(err);
        reason[strcspn(reason, "\n")] = '\0';
        vup_tc_skip("%s", reason);
    }
}

/* ------------------------------------------------------------------------ */

VUP_TC(as_root);
VUP_TC_HEAD(as_root, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Every requirement check, met and "
                            "not met, run by root");
    (void)vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(as_root, tc)
{
    runner_begin(tc);
    current_tc = tc;
    make_fixture();
    check_exit(run_fixture("root", NULL, NULL, ARGS("req*")), 1);
    check_golden("root.res", "require-root.res", fixture);
    check_golden("root.out", "require-root.out", NULL);
}

VUP_TC(as_unprivileged);
VUP_TC_HEAD(as_unprivileged, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Every requirement check, met and "
                            "not met, run by an unprivileged user without "
                            "supplementary groups; a body's umask of 0777 "
                            "does not hide its verdict from that user, and "
                            "a body cannot write into the results stream "
                            "through the driver's /proc entries");
}
VUP_TC_BODY(as_unprivileged, tc)
{
    const char *const *prefix;

    runner_begin(tc);
    current_tc = tc;
    prefix = ARGS(setpriv_path(), "--reuid=" NOBODY, "--regid=" NOBODY,
                  "--clear-groups");
    make_fixture();
    check_setpriv_works(prefix);
    check_exit(run_fixture("nobody", prefix, NULL, ARGS("req*")), 1);
    check_golden("nobody.res", "require-nobody.res", fixture);
    check_golden("nobody.out", "require-nobody.out", NULL);

    /* A body's umask does not keep its verdict from being read. */
    check_exit(run_fixture("umask", prefix, NULL, ARGS("umask_all", "pass")),
               0);
    check_results("umask.res", ARGS("umask_all", "passed", "pass", "passed"));
    /* A file the body made unreadable at the old result file's name is
     * none of the driver's business. */
    check_exit(run_fixture("unread", prefix, NULL,
                           ARGS("unreadable_result", "pass")), 0);
    check_results("unread.res",
                  ARGS("unreadable_result", "passed", "pass", "passed"));
    /* The driver stays dumpable: its user (a body among others) may look
     * at it, list its descriptors and trace it, as at any process of its
     * own. */
    check_exit(run_fixture("visible", prefix, NULL,
                           ARGS("driver_visible", "pass")), 0);
    check_results("visible.res",
                  ARGS("driver_visible", "passed", "pass", "passed"));
    /* Helpers that end as orphans do not count against the user's limit
     * on processes once they have ended. */
    check_exit(run_fixture("nproc", prefix, NULL,
                           ARGS("nproc_helpers", "pass")), 0);
    check_results("nproc.res",
                  ARGS("nproc_helpers", "passed", "pass", "passed"));
}

VUP_TC(many_groups);
VUP_TC_HEAD(many_groups, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Group membership of a user in more "
                            "than 16 supplementary groups");
}
VUP_TC_BODY(many_groups, tc)
{
    char groups[512];
    const char *const *prefix;
    size_t len;
    int g;

    runner_begin(tc);
    len = (size_t)snprintf(groups, sizeof(groups), "--groups=");
    for (g = 1000; g <= 1039; g++)
        len += (size_t)snprintf(groups + len, sizeof(groups) - len, "%s%d",
                                g == 1000 ? "" : ",", g);
    prefix = ARGS(setpriv_path(), "--reuid=" NOBODY, "--regid=" NOBODY,
                  groups);
    make_fixture();
    check_setpriv_works(prefix);
    check_exit(run_fixture("groups", prefix, NULL,
                           ARGS("req_progs_group", "req_user_unpriv")), 0);
    check_results("groups.res", ARGS("req_progs_group", "passed",
                                     "req_user_unpriv", "passed"));
}

VUP_TC(no_path);
VUP_TC_HEAD(no_path, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Program requirements without PATH");
}
VUP_TC_BODY(no_path, tc)
{
    runner_begin(tc);
    current_tc = tc;
    make_fixture();
    check_exit(run_fixture("nopath", NULL, ARGS("PATH"),
                           ARGS("req_progs_ok", "require_prog_body",
                                "req_progs_abs_missing")), 0);
    check_golden("nopath.res", "require-no-path.res", NULL);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, as_root);
    VUP_TP_ADD_TC(tp, as_unprivileged);
    VUP_TP_ADD_TC(tp, many_groups);
    VUP_TP_ADD_TC(tp, no_path);

    return vup_no_error();
}
