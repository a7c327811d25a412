/*
 * An example C test program: one test case passes, one fails and one is
 * skipped.
 */
#include <stdio.h>
#include <string.h>

#include <vup-c.h>

/* Each case is declared, then given a head that sets its metadata and a body that runs its checks;
   the three cases are added to the program at the end. */
VUP_TC(passes);
VUP_TC_HEAD(passes, tc)
{
    vup_tc_set_md_var(tc, "descr", "Checks some arithmetic and passes");
}
VUP_TC_BODY(passes, tc)
{
    printf("Six times seven is %d\n", 6 * 7);
    VUP_CHECK_EQUAL(6 * 7, 42);
    VUP_CHECK(strcmp("answer", "answer") == 0);
}

VUP_TC(fails);
VUP_TC_HEAD(fails, tc)
{
    vup_tc_set_md_var(tc, "descr", "Compares two different numbers and "
                      "fails");
}
VUP_TC_BODY(fails, tc)
{
    /* 6 * 7 is 42, so this check is false and the case ends as failed. */
    VUP_CHECK_EQUAL(6 * 7, 41);
}

VUP_TC(needs_program);
VUP_TC_HEAD(needs_program, tc)
{
    vup_tc_set_md_var(tc, "descr", "Needs a program that is not installed "
                      "and is skipped");
    /* The case needs this program, and none by that name is expected to be found, so the body is
       skipped. */
    vup_tc_set_md_var(tc, "require.progs", "no-such-program-here");
}
VUP_TC_BODY(needs_program, tc)
{
    /* Reached only if the requirement above did not skip the case. */
    vup_tc_fail("The requirement should have skipped this body");
}

/* The cases are added in this order; vup_no_error() is returned as the result. */
VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, passes);
    VUP_TP_ADD_TC(tp, fails);
    VUP_TP_ADD_TC(tp, needs_program);
    return vup_no_error();
}
