/* Group membership of the C binding beyond what the self-test of the user
 * queries can reach: it asks for at most 16 supplementary groups. */
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include "common.h"

VUP_TC(many_groups);
VUP_TC_HEAD(many_groups, tc)
{
    vup_tc_set_md_var(tc, "descr", "Group membership of a process in many "
                      "more than 16 supplementary groups");
    vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(many_groups, tc)
{
    enum { NGROUPS = 200 };
    gid_t groups[NGROUPS];

    for (int i = 0; i < NGROUPS; i++)
        groups[i] = (gid_t)(5000 + i);
    groups[NGROUPS - 1] = 5;
    if (setgroups(NGROUPS, groups) == -1)
        vup_tc_skip("Cannot set the supplementary groups");

    /* The answers stay the same however often they are asked. */
    for (int round = 0; round < 3; round++) {
        VUP_CHECK(vup_user_is_member_of_group(5));
        VUP_CHECK(vup_user_is_member_of_group(5000));
        VUP_CHECK(vup_user_is_member_of_group(5016));
        VUP_CHECK(vup_user_is_member_of_group(5000 + NGROUPS - 2));
        VUP_CHECK(!vup_user_is_member_of_group(4999));
        VUP_CHECK(!vup_user_is_member_of_group(5000 + NGROUPS - 1));
    }
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, many_groups);
    return vup_no_error();
}
