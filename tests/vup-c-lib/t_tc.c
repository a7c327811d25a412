/* Test cases of the C binding, where the library chooses what happens. */
#include <sys/stat.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common.h"

static void
renaming_head(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "ident", "renamed");
}

static void
empty_body(const vup_tc_t *tc)
{
    (void)tc;
}

VUP_TC(ident_change);
VUP_TC_HEAD(ident_change, tc)
{
    vup_tc_set_md_var(tc, "descr", "A head that changes 'ident' makes the "
                      "initialisation fail and leaves nothing alive");
}
VUP_TC_BODY(ident_change, tc)
{
    ssize_t before = vup_object_balance();
    vup_tc_t t;
    char buf[256];

    vup_error_t err = vup_tc_init(&t, "orig", renaming_head, empty_body,
                                  NULL, NULL);
    VUP_CHECK(vup_is_error(err));
    CHECK_STREQ(render_and_free(err, buf, sizeof(buf)),
                "Test case head modified the read-only 'ident' property");
    VUP_CHECK_EQUAL(vup_object_balance(), before);
}

static void
own_result_body(const vup_tc_t *tc)
{
    (void)tc;
    int fd = open("tc-result", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1 || write(fd, "weird\n", 6) != 6)
        _exit(1);
    close(fd);
    _exit(0);
}

static void
empty_reason_body(const vup_tc_t *tc)
{
    (void)tc;
    vup_tc_skip("%s", "");
}

static void
run_nested(vup_tc_body_fn body, int state, const char *reason)
{
    vup_tc_t t;
    vup_tcr_t tcr;
    vup_fs_path_t here;

    CHECK_OK(vup_tc_init(&t, "nested", NULL, body, NULL, NULL));
    CHECK_OK(vup_fs_path_init_fmt(&here, "."));
    CHECK_OK(vup_tc_run(&t, &tcr, &here));
    VUP_CHECK_EQUAL(vup_tcr_get_state(&tcr), state);
    CHECK_STREQ(vup_dynstr_cstring(vup_tcr_get_reason(&tcr)), reason);
    vup_tcr_fini(&tcr);
    vup_fs_path_fini(&here);
    vup_tc_fini(&t);
}

VUP_TC(odd_results);
VUP_TC_HEAD(odd_results, tc)
{
    vup_tc_set_md_var(tc, "descr", "A result file the body wrote itself "
                      "and an empty reason both give a readable result");
}
VUP_TC_BODY(odd_results, tc)
{
    run_nested(own_result_body, vup_tcr_failed_state,
               "Test case result file holds an unknown state 'weird'");
    run_nested(empty_reason_body, vup_tcr_skipped_state, "No reason given");
}

/* What the body of a nested run writes to its result file itself. */
static const char *own_contents;
static size_t own_length;

static void
own_contents_body(const vup_tc_t *tc)
{
    (void)tc;
    int fd = open("tc-result", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1 || write(fd, own_contents, own_length) != (ssize_t)own_length)
        _exit(1);
    close(fd);
    _exit(0);
}

VUP_TC(result_files);
VUP_TC_HEAD(result_files, tc)
{
    vup_tc_set_md_var(tc, "descr", "The result is the first line of the "
                      "result file, and the second for a reason");
}
VUP_TC_BODY(result_files, tc)
{
    const struct {
        const char *contents;
        size_t length;
        int state;
        const char *reason;
    } cases[] = {
        { "passed\n", 7, vup_tcr_passed_state, NULL },
        { "passed", 6, vup_tcr_passed_state, NULL },
        { "passed\nmore\n", 12, vup_tcr_passed_state, NULL },
        { "pas\0sed\n", 8, vup_tcr_passed_state, NULL },
        { "passe", 5, vup_tcr_failed_state,
          "Test case result file holds an unknown state 'passe'" },
        { "passed!\n", 8, vup_tcr_failed_state,
          "Test case result file holds an unknown state 'passed!'" },
        { "", 0, vup_tcr_failed_state,
          "Test case result file holds an unknown state ''" },
        { "failed\nwhy not\n", 15, vup_tcr_failed_state, "why not" },
        { "failed\n", 7, vup_tcr_failed_state, "No reason given" },
        { "skipped\nlater", 13, vup_tcr_skipped_state, "later" },
    };

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        vup_tc_t t;
        vup_tcr_t tcr;
        vup_fs_path_t here;

        own_contents = cases[i].contents;
        own_length = cases[i].length;
        CHECK_OK(vup_tc_init(&t, "nested", NULL, own_contents_body, NULL,
                             NULL));
        CHECK_OK(vup_fs_path_init_fmt(&here, "."));
        CHECK_OK(vup_tc_run(&t, &tcr, &here));
        if (vup_tcr_get_state(&tcr) != cases[i].state)
            vup_tc_fail("Case %zu: state %d, want %d", i,
                        vup_tcr_get_state(&tcr), cases[i].state);
        if (cases[i].reason != NULL)
            CHECK_STREQ(vup_dynstr_cstring(vup_tcr_get_reason(&tcr)),
                        cases[i].reason);
        vup_tcr_fini(&tcr);
        vup_fs_path_fini(&here);
        vup_tc_fini(&t);
    }
}

static void
environment_body(const vup_tc_t *tc)
{
    (void)tc;
    char cwd[4096];
    const char *home = getenv("HOME");

    if (getcwd(cwd, sizeof(cwd)) == NULL || home == NULL)
        vup_tc_fail("No work directory or HOME");
    if (strcmp(home, cwd) != 0)
        vup_tc_fail("HOME is '%s', the work directory '%s'", home, cwd);
    if (getenv("LANG") != NULL)
        vup_tc_fail("LANG was kept");
    for (int i = 0; i < 200; i++) {
        char name[32], want[32];
        snprintf(name, sizeof(name), "VUPT_VAR_%d", i);
        snprintf(want, sizeof(want), "value %d", i);
        const char *got = getenv(name);
        if (got == NULL || strcmp(got, want) != 0)
            vup_tc_fail("%s is '%s'", name, got == NULL ? "(unset)" : got);
    }
    vup_tc_pass();
}

VUP_TC(long_workdir_big_environment);
VUP_TC_HEAD(long_workdir_big_environment, tc)
{
    vup_tc_set_md_var(tc, "descr", "A long work-directory path and many "
                      "environment variables reach the children whole, and "
                      "the work directory is removed");
}
VUP_TC_BODY(long_workdir_big_environment, tc)
{
    char base[1024] = "";
    vup_fs_path_t dir;
    vup_tc_t t;
    vup_tcr_t tcr;

    for (int i = 0; i < 5; i++) {
        size_t len = strlen(base);
        if (len > 0)
            base[len++] = '/';
        memset(base + len, 'a' + i, 120);
        base[len + 120] = '\0';
        if (mkdir(base, 0755) == -1)
            vup_tc_fail("Cannot make %s", base);
    }
    for (int i = 0; i < 200; i++) {
        char name[32], value[32];
        snprintf(name, sizeof(name), "VUPT_VAR_%d", i);
        snprintf(value, sizeof(value), "value %d", i);
        CHECK_OK(vup_env_set(name, value));
    }
    CHECK_OK(vup_env_set("LANG", "C"));

    CHECK_OK(vup_tc_init(&t, "nested", NULL, environment_body, NULL, NULL));
    CHECK_OK(vup_fs_path_init_fmt(&dir, "%s", base));
    CHECK_OK(vup_tc_run(&t, &tcr, &dir));
    if (vup_tcr_get_state(&tcr) != vup_tcr_passed_state)
        vup_tc_fail("The nested test case did not pass: %s",
                    vup_dynstr_cstring(vup_tcr_get_reason(&tcr)));
    vup_tcr_fini(&tcr);
    vup_fs_path_fini(&dir);
    vup_tc_fini(&t);

    /* Nothing is left below the base directory. */
    if (rmdir(base) == -1)
        vup_tc_fail("The work directory was left behind");
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, ident_change);
    VUP_TP_ADD_TC(tp, odd_results);
    VUP_TP_ADD_TC(tp, result_files);
    VUP_TP_ADD_TC(tp, long_workdir_big_environment);
    return vup_no_error();
}
