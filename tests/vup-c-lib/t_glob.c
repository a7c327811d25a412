/* Glob matching of the C binding. */
#include "common.h"

VUP_TC(is_glob);
VUP_TC_HEAD(is_glob, tc)
{
    vup_tc_set_md_var(tc, "descr", "Only '*' and '?' make a glob");
}
VUP_TC_BODY(is_glob, tc)
{
    VUP_CHECK(vup_expand_is_glob("*"));
    VUP_CHECK(vup_expand_is_glob("a?c"));
    VUP_CHECK(vup_expand_is_glob("t*st"));
    VUP_CHECK(!vup_expand_is_glob(""));
    VUP_CHECK(!vup_expand_is_glob("abc"));
    VUP_CHECK(!vup_expand_is_glob("a.c[d]"));
}

VUP_TC(matches);
VUP_TC_HEAD(matches, tc)
{
    vup_tc_set_md_var(tc, "descr", "Matching of globs against candidates");
}
VUP_TC_BODY(matches, tc)
{
    const struct {
        const char *glob, *candidate;
        bool matches;
    } cases[] = {
        { "", "", true },
        { "", "a", false },
        { "a", "", false },
        { "*", "", true },
        { "?", "", false },
        { "t*", "test", true },
        { "t*", "t", true },
        { "t*", "at", false },
        { "t?st", "test", true },
        { "t?st", "tst", false },
        { "*st", "test", true },
        { "*s", "test", false },
        { "foo*", "foobarbaz", true },
        { "*ba*", "bar", true },
        { "*ba*", "foo", false },
        { "a.c", "abc", true },
        { "a.c", "a.c", true },
        { "[ab]x", "bx", true },
        { "[ab]x", "cx", false },
        { "test", "test", true },
        { "test", "testing", false },
    };

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        bool m = !cases[i].matches;
        CHECK_OK(vup_expand_matches_glob(cases[i].glob, cases[i].candidate,
                                         &m));
        if (m != cases[i].matches)
            vup_tc_fail("'%s' against '%s' gave %d", cases[i].glob,
                        cases[i].candidate, m);
    }
}

VUP_TC(pattern_error);
VUP_TC_HEAD(pattern_error, tc)
{
    vup_tc_set_md_var(tc, "descr", "A glob that makes a bad expression "
                      "gives a pattern error and leaves nothing alive");
}
VUP_TC_BODY(pattern_error, tc)
{
    const char prefix[] = "Regular expression error: ";
    ssize_t before = vup_object_balance();
    char buf[1024];
    bool m;

    vup_error_t err = vup_expand_matches_glob("t[st", "test", &m);
    VUP_CHECK(vup_is_error(err));
    VUP_CHECK(vup_error_is(err, "pattern"));
    render_and_free(err, buf, sizeof(buf));
    VUP_CHECK(strncmp(buf, prefix, sizeof(prefix) - 1) == 0);
    VUP_CHECK(strlen(buf) > sizeof(prefix) - 1);
    VUP_CHECK_EQUAL(vup_object_balance(), before);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, is_glob);
    VUP_TP_ADD_TC(tp, matches);
    VUP_TP_ADD_TC(tp, pattern_error);
    return vup_no_error();
}
