/*
 * Self-tests of the C test-case result, vup_tcr_t.
 *
 * A result records how a test case ended: in the passed state, or in the
 * failed or the skipped state together with a reason.  vup_tcr_init makes
 * a result in the passed state, which has no reason; a failed or skipped
 * result is made with vup_tcr_init_reason_fmt, which formats its reason
 * printf-style from a format and its arguments.
 *
 * The three states are the constants vup_tcr_passed_state,
 * vup_tcr_failed_state and vup_tcr_skipped_state.  Making a result against
 * the rules (a reason for a passed result, none for the other two) is a
 * programming error, which no test case here commits.
 *
 * The test cases:
 *
 *  - init: a passed result can be made, and finalised again;
 *  - init_reason: failed and skipped results can be made, with a plain
 *    reason and with one formatted from arguments, whose format is split
 *    over two string literals that the compiler joins into one: the
 *    result sees a single format either way;
 *  - get_state: a result reports the state it was made with, for each of
 *    the three states;
 *  - get_reason: a failed or skipped result reports exactly its reason,
 *    the formatted text when the reason had arguments, with nothing added
 *    before or after it.
 *
 * Each body reuses one local result: it finalises the result before it
 * makes the next one, so no reason outlives its result.  None of these
 * results is ever given to the driver.
 *
 * A failed check ends its test case with a reason that quotes the check's
 * source line and expression, so each check stands on a line of its own,
 * however long.
 */

#define _POSIX_C_SOURCE 200809L

#include <stdbool.h>
#include <string.h>

#include <vup-c.h>

VUP_TC(init);
VUP_TC_HEAD(init, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tcr_init function");
}
VUP_TC_BODY(init, tc)
{
    vup_tcr_t tcr;

    VUP_CHECK(!vup_is_error(vup_tcr_init(&tcr, vup_tcr_passed_state)));
    vup_tcr_fini(&tcr);
}

VUP_TC(init_reason);
VUP_TC_HEAD(init_reason, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tcr_init_reason_fmt "
                            "function");
}
VUP_TC_BODY(init_reason, tc)
{
    vup_tcr_t tcr;

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr, vup_tcr_failed_state, "The reason")));
    vup_tcr_fini(&tcr);

    /* A reason formatted from arguments. */
    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr, vup_tcr_failed_state, "The reason " "with %s %d", "string", 5)));
    vup_tcr_fini(&tcr);

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr, vup_tcr_skipped_state, "The reason")));
    vup_tcr_fini(&tcr);

    /* A reason formatted from arguments. */
    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr, vup_tcr_skipped_state, "The reason " "with %s %d", "string", 5)));
    vup_tcr_fini(&tcr);
}

VUP_TC(get_state);
VUP_TC_HEAD(get_state, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tcr_get_state function");
}
VUP_TC_BODY(get_state, tc)
{
    vup_tcr_t tcr;

    VUP_CHECK(!vup_is_error(vup_tcr_init(&tcr, vup_tcr_passed_state)));
    VUP_CHECK_EQUAL(vup_tcr_get_state(&tcr), vup_tcr_passed_state);
    vup_tcr_fini(&tcr);

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr, vup_tcr_failed_state, "The reason")));
    VUP_CHECK_EQUAL(vup_tcr_get_state(&tcr), vup_tcr_failed_state);
    vup_tcr_fini(&tcr);

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr, vup_tcr_skipped_state, "The reason")));
    VUP_CHECK_EQUAL(vup_tcr_get_state(&tcr), vup_tcr_skipped_state);
    vup_tcr_fini(&tcr);
}

VUP_TC(get_reason);
VUP_TC_HEAD(get_reason, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tcr_get_reason function");
}
VUP_TC_BODY(get_reason, tc)
{
    vup_tcr_t tcr;
    const vup_dynstr_t *reason;

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr, vup_tcr_failed_state, "Failed")));
    reason = vup_tcr_get_reason(&tcr);
    VUP_CHECK(vup_equal_dynstr_cstring(reason, "Failed"));
    vup_tcr_fini(&tcr);

    /* The reason is the formatted text. */
    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr, vup_tcr_failed_state, "Failed with " "%s %d", "string", 5)));
    reason = vup_tcr_get_reason(&tcr);
    VUP_CHECK(vup_equal_dynstr_cstring(reason, "Failed with string 5"));
    vup_tcr_fini(&tcr);

    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr, vup_tcr_skipped_state, "Skipped")));
    reason = vup_tcr_get_reason(&tcr);
    VUP_CHECK(vup_equal_dynstr_cstring(reason, "Skipped"));
    vup_tcr_fini(&tcr);

    /* The reason is the formatted text. */
    VUP_CHECK(!vup_is_error(vup_tcr_init_reason_fmt(&tcr, vup_tcr_skipped_state, "Skipped with " "%s %d", "string", 5)));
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
