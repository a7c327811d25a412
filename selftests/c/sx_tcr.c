/*
 * Self-tests of the C test-case result: construction, state and reason.
 */

#define _POSIX_C_SOURCE 200809L

#include <stdbool.h>
#include <string.h>

#include <vup-c.h>

/* init */

VUP_TC(init);
VUP_TC_HEAD(init, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tcr_init function");
}
VUP_TC_BODY(init, tc)
{
    vup_tcr_t tcr;
    (void)tc;

    VUP_CHECK(!vup_is_error(vup_tcr_init(&tcr, vup_tcr_passed_state)));
    vup_tcr_fini(&tcr);
}

/* init_reason */

VUP_TC(init_reason);
VUP_TC_HEAD(init_reason, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tcr_init_reason_fmt "
                            "function");
}
VUP_TC_BODY(init_reason, tc)
{
    vup_tcr_t tcr;
    (void)tc;

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr,
        vup_tcr_failed_state, "The reason")));
    vup_tcr_fini(&tcr);

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr,
        vup_tcr_failed_state, "The reason " "with %s %d", "string", 5)));
    vup_tcr_fini(&tcr);

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr,
        vup_tcr_skipped_state, "The reason")));
    vup_tcr_fini(&tcr);

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr,
        vup_tcr_skipped_state, "The reason " "with %s %d", "string", 5)));
    vup_tcr_fini(&tcr);
}

/* get_state */

VUP_TC(get_state);
VUP_TC_HEAD(get_state, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tcr_get_state "
                            "function");
}
VUP_TC_BODY(get_state, tc)
{
    vup_tcr_t tcr;
    (void)tc;

    VUP_CHECK(!vup_is_error(vup_tcr_init(&tcr, vup_tcr_passed_state)));
    VUP_CHECK_EQUAL(vup_tcr_get_state(&tcr), vup_tcr_passed_state);
    vup_tcr_fini(&tcr);

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr,
        vup_tcr_failed_state, "The reason")));
    VUP_CHECK_EQUAL(vup_tcr_get_state(&tcr), vup_tcr_failed_state);
    vup_tcr_fini(&tcr);

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr,
        vup_tcr_skipped_state, "The reason")));
    VUP_CHECK_EQUAL(vup_tcr_get_state(&tcr), vup_tcr_skipped_state);
    vup_tcr_fini(&tcr);
}

/* get_reason */

VUP_TC(get_reason);
VUP_TC_HEAD(get_reason, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tcr_get_reason "
                            "function");
}
VUP_TC_BODY(get_reason, tc)
{
    vup_tcr_t tcr;
    const vup_dynstr_t *reason;
    (void)tc;

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr,
        vup_tcr_failed_state, "Failed")));
    reason = vup_tcr_get_reason(&tcr);
    VUP_CHECK(vup_equal_dynstr_cstring(reason, "Failed"));
    vup_tcr_fini(&tcr);

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr,
        vup_tcr_failed_state, "Failed with " "%s %d", "string", 5)));
    reason = vup_tcr_get_reason(&tcr);
    VUP_CHECK(vup_equal_dynstr_cstring(reason, "Failed with string 5"));
    vup_tcr_fini(&tcr);

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr,
        vup_tcr_skipped_state, "Skipped")));
    reason = vup_tcr_get_reason(&tcr);
    VUP_CHECK(vup_equal_dynstr_cstring(reason, "Skipped"));
    vup_tcr_fini(&tcr);

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr,
        vup_tcr_skipped_state, "Skipped with " "%s %d", "string", 5)));
    reason = vup_tcr_get_reason(&tcr);
    VUP_CHECK(vup_equal_dynstr_cstring(reason, "Skipped with string 5"));
    vup_tcr_fini(&tcr);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, init);
    VUP_TP_ADD_TC(tp, init_reason);
    VUP_TP_ADD_TC(tp, get_state);
    VUP_TP_ADD_TC(tp, get_reason);

    return vup_no_error();
}
