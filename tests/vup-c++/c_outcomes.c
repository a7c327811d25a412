/*
 * A C test program with one test case of every kind of outcome, each with
 * its own output; cxx_outcomes is its C++ twin.  Both drivers must report
 * them with the same bytes.
 */

#include <stdio.h>
#include <string.h>

#include <vup-c.h>

VUP_TC(passes);
VUP_TC_HEAD(passes, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Passes after some output");
}
VUP_TC_BODY(passes, tc)
{
    printf("out of passes\n");
    printf("more out of passes\n");
    fprintf(stderr, "err of passes\n");
}

VUP_TC(fails);
VUP_TC_HEAD(fails, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails with a comma and a colon");
}
VUP_TC_BODY(fails, tc)
{
    printf("out of fails\n");
    vup_tc_fail("%s", "Failed reason, comma: colon");
}

VUP_TC(skips);
VUP_TC_HEAD(skips, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Skips after output on stderr");
}
VUP_TC_BODY(skips, tc)
{
    fprintf(stderr, "err of skips\n");
    vup_tc_skip("%s", "Skipped on purpose");
}

VUP_TC(newlines);
VUP_TC_HEAD(newlines, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails with a two-line reason");
}
VUP_TC_BODY(newlines, tc)
{
    vup_tc_fail("%s", "First line\nSecond line");
}

VUP_TC(silent);
VUP_TC_HEAD(silent, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Passes without output");
}
VUP_TC_BODY(silent, tc)
{
}

VUP_TC(verbose);
VUP_TC_HEAD(verbose, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails with a long reason");
}
VUP_TC_BODY(verbose, tc)
{
    /* Longer than any buffer a driver writes its results through. */
    static char reason[20001];
    memset(reason, 'v', sizeof(reason) - 1);
    vup_tc_fail("Long: %s", reason);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, passes);
    VUP_TP_ADD_TC(tp, fails);
    VUP_TP_ADD_TC(tp, skips);
    VUP_TP_ADD_TC(tp, newlines);
    VUP_TP_ADD_TC(tp, silent);
    VUP_TP_ADD_TC(tp, verbose);
    return vup_no_error();
}
