/* Glob matching of the C binding. */
#include <regex.h>
#include <stdlib.h>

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

    /* Preset each result to the opposite of the expected value, so a call that reports success
       without writing the flag still fails the check. */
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
    vup_tc_set_md_var(tc, "descr", "A glob that makes a bad expression, "
                      "or one too large for the engine, gives a pattern "
                      "error and leaves nothing alive");
}
VUP_TC_BODY(pattern_error, tc)
{
    const char prefix[] = "Regular expression error: ";
    ssize_t before = vup_object_balance();
    char buf[1024];
    bool m;

    /* The unclosed bracket in "t[st" keeps its regular-expression meaning, so the translated
       expression cannot compile and the call must fail with a pattern error. */
    vup_error_t err = vup_expand_matches_glob("t[st", "test", &m);
    VUP_CHECK(vup_is_error(err));
    VUP_CHECK(vup_error_is(err, "pattern"));
    render_and_free(err, buf, sizeof(buf));
    /* The rendered message must begin with the prefix and carry further text after it. */
    VUP_CHECK(strncmp(buf, prefix, sizeof(prefix) - 1) == 0);
    VUP_CHECK(strlen(buf) > sizeof(prefix) - 1);
    /* The balance must be back where it was once the error is rendered and freed, so a failing
       call leaves no object alive. */
    VUP_CHECK_EQUAL(vup_object_balance(), before);

    /* A bracket expression beside a long run of '?' would take the engine
     * kilobytes of memory for each of them: it is refused at once. */
    const size_t n = 160000;
    /* Room for the three bytes of "[z]", the n question marks and the terminator at index n + 3. */
    char *glob = malloc(n + 4);
    VUP_CHECK(glob != NULL);
    memcpy(glob, "[z]", 3);
    memset(glob + 3, '?', n);
    glob[n + 3] = '\0';
    err = vup_expand_matches_glob(glob, "z", &m);
    VUP_CHECK(vup_error_is(err, "pattern"));
    render_and_free(err, buf, sizeof(buf));
    /* The expected text is the prefix followed by the C library's own wording for REG_ESPACE,
       written just after the copied prefix. */
    char want[256];
    snprintf(want, sizeof(want), "%s", prefix);
    regerror(REG_ESPACE, NULL, want + strlen(prefix),
             sizeof(want) - strlen(prefix));
    CHECK_STREQ(buf, want);
    free(glob);
    VUP_CHECK_EQUAL(vup_object_balance(), before);
}

/* The glob's meaning, written out: a basic regular expression in which
 * '*' is ".*" and '?' is ".", anchored at both ends. */
static bool
model_matches(const char *glob, const char *candidate)
{
    /* The buffer fits every glob made by the random test: at most 16 characters, each '*'
       doubling, plus the two anchors and the terminator. */
    char re[256], *out = re;
    regex_t preg;

    *out++ = '^';
    /* Every character other than '*' and '?' is copied as it is, so brackets, backslashes, '.',
       '^' and '$' keep their meaning as a basic regular expression. */
    for (const char *p = glob; *p != '\0'; p++) {
        if (*p == '*') {
            *out++ = '.';
            *out++ = '*';
        } else {
            *out++ = *p == '?' ? '.' : *p;
        }
    }
    *out++ = '$';
    *out = '\0';
    /* Flags of zero compile a basic, not an extended, expression. */
    if (regcomp(&preg, re, 0) != 0)
        vup_tc_fail("The model cannot compile '%s'", re);
    /* Only success or failure of the match is needed, so no subexpression offsets are asked for. */
    bool m = regexec(&preg, candidate, 0, NULL, 0) == 0;
    regfree(&preg);
    return m;
}

VUP_TC(random_against_model);
VUP_TC_HEAD(random_against_model, tc)
{
    vup_tc_set_md_var(tc, "descr", "Random globs of '*', '?', '.', anchors, "
                      "backslashes and brackets match what their regular "
                      "expression matches (configuration 'seed' repeats a "
                      "run)");
}
VUP_TC_BODY(random_against_model, tc)
{
    /* '*' appears twice, so it is drawn about a quarter of the time. */
    static const char glob_chars[] = "ab**?.^$";
    static const char cand_chars[] = "ab.*^$";
    /* Without a configured seed the run always starts from 36, so a failure can be repeated by
       passing the printed seed. */
    unsigned seed = (unsigned)strtoul(vup_tc_get_config_var_wd(tc, "seed",
                                                               "36"),
                                      NULL, 10);
    /* A glob has at most 11 drawn characters plus the 5 appended ones and the terminator. */
    char glob[40], cand[16];

    srandom(seed);
    for (int round = 0; round < 20000; round++) {
        /* Globs are 0 to 11 characters and candidates 0 to 8, so empty strings on either side are
           covered. */
        size_t glen = (size_t)(random() % 12), clen = (size_t)(random() % 9);
        for (size_t i = 0; i < glen; i++)
            glob[i] = glob_chars[random() % (sizeof(glob_chars) - 1)];
        glob[glen] = '\0';
        /* Now and then a bracket expression or an escaped character, which
         * keep their meaning. */
        if (round % 7 == 0)
            strcat(glob, random() % 2 ? "[ab]*" : "\\.*");
        for (size_t i = 0; i < clen; i++)
            cand[i] = cand_chars[random() % (sizeof(cand_chars) - 1)];
        cand[clen] = '\0';

        bool m = false;
        CHECK_OK(vup_expand_matches_glob(glob, cand, &m));
        /* Any disagreement with the model fails the case and prints the seed for repeating it. */
        if (m != model_matches(glob, cand))
            vup_tc_fail("Seed %u: '%s' against '%s' gave %d", seed, glob,
                        cand, m);
    }
}

VUP_TC(huge_globs);
VUP_TC_HEAD(huge_globs, tc)
{
    vup_tc_set_md_var(tc, "descr", "Globs of millions of '*' (also beside "
                      "a bracket expression) and of alternating '*' and "
                      "letters are matched, against many candidates, without "
                      "exhausting the stack or the memory");
}
VUP_TC_BODY(huge_globs, tc)
{
    /* Four mebibytes, 4194304 characters, of each pattern. */
    const size_t n = 4u << 20;
    char *stars = malloc(n + 4), *alt = malloc(n + 1);
    bool m;

    VUP_CHECK(stars != NULL && alt != NULL);
    memset(stars, '*', n);
    stars[n] = '\0';
    /* With n even, the pattern reads "*a*a…" and ends with 'a'. */
    for (size_t i = 0; i < n; i++)
        alt[i] = i % 2 == 0 ? '*' : 'a';
    alt[n] = '\0';

    for (int i = 0; i < 100; i++) {
        CHECK_OK(vup_expand_matches_glob(stars, "some_test_case", &m));
        VUP_CHECK(m);
    }
    /* The pattern holds n / 2 = 2097152 letters 'a', so a four-letter candidate cannot match. */
    CHECK_OK(vup_expand_matches_glob(alt, "aaaa", &m));
    VUP_CHECK(!m);
    /* The last eight characters are "*a*a*a*a", since n - 8 is even, and each star takes one 'x'
       of "xaxaxaxa". */
    CHECK_OK(vup_expand_matches_glob(alt + n - 8, "xaxaxaxa", &m));
    VUP_CHECK(m);

    /* A bracket expression takes the regular expression's road. */
    memcpy(stars, "[t]", 3);
    /* The glob is now "[t]" followed by n - 3 stars, so only a candidate starting with 't'
       matches; odd rounds use "test" and must match, even rounds use "best" and must not. */
    for (int i = 0; i < 100; i++) {
        CHECK_OK(vup_expand_matches_glob(stars, i % 2 ? "test" : "best",
                                         &m));
        VUP_CHECK_EQUAL(m, i % 2 == 1);
    }
    free(stars);
    free(alt);
}

/* Registers all five cases. */
VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, is_glob);
    VUP_TP_ADD_TC(tp, matches);
    VUP_TP_ADD_TC(tp, pattern_error);
    VUP_TP_ADD_TC(tp, random_against_model);
    VUP_TP_ADD_TC(tp, huge_globs);
    return vup_no_error();
}
