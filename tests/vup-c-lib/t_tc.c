/* Test cases of the C binding, where the library chooses what happens. */
#include <fcntl.h>
#include <stdlib.h>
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

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, ident_change);
    VUP_TP_ADD_TC(tp, odd_results);
    return vup_no_error();
}
