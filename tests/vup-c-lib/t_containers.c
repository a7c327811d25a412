/* Lists, maps and text functions of the C binding. */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "common.h"

VUP_TC(list);
VUP_TC_HEAD(list, tc)
{
    vup_tc_set_md_var(tc, "descr", "A list keeps its elements in order "
                      "and does not own them");
}
VUP_TC_BODY(list, tc)
{
    int elems[3] = { 10, 20, 30 };
    vup_list_t l;
    vup_list_citer_t iter;
    size_t i = 0;

    CHECK_OK(vup_list_init(&l));
    /* A freshly initialised list has begin equal to end, so it is empty. */
    VUP_CHECK(vup_equal_list_citer_list_citer(vup_list_begin_c(&l),
                                              vup_list_end_c(&l)));
    /* Only the addresses of elems are appended; the array stays on the stack, and fini must leave
       it alone. */
    for (i = 0; i < 3; i++)
        CHECK_OK(vup_list_append(&l, &elems[i]));
    VUP_CHECK_EQUAL(vup_list_size(&l), 3);

    i = 0;
    vup_list_for_each_c(iter, &l) {
        /* Comparing pointers, not values, shows both that the order is kept and that the list
           stores the given pointers rather than copies. */
        VUP_CHECK(vup_list_citer_data(iter) == &elems[i]);
        i++;
    }
    /* Ensures the loop visited exactly three elements, not only that the ones it saw matched. */
    VUP_CHECK_EQUAL(i, 3);

    vup_list_fini(&l);
}

VUP_TC(map);
VUP_TC_HEAD(map, tc)
{
    vup_tc_set_md_var(tc, "descr", "A map replaces values of an existing "
                      "key, releasing managed ones but the one it stores, "
                      "and finds keys");
}
VUP_TC_BODY(map, tc)
{
    /* A static buffer inserted with managed false, so the map must never free it. */
    static char fixed[] = "fixed";
    vup_map_t m;

    CHECK_OK(vup_map_init(&m));
    /* true marks the strdup'd value as managed, so the map releases it when it is replaced or when
       the map is finalised. */
    CHECK_OK(vup_map_insert(&m, "k", strdup("first"), true));
    /* The first value is released here; the sanitizer build sees it. */
    CHECK_OK(vup_map_insert(&m, "k", strdup("second"), true));
    VUP_CHECK_EQUAL(vup_map_size(&m), 1);
    CHECK_STREQ(vup_map_iter_data(vup_map_find(&m, "k")), "second");

    /* Replaces the managed "second" with the unmanaged fixed: the old value is released, the new
       one is not. */
    CHECK_OK(vup_map_insert(&m, "k", fixed, false));
    CHECK_OK(vup_map_insert(&m, "other", strdup("value"), true));
    VUP_CHECK_EQUAL(vup_map_size(&m), 2);

    /* The value stored, inserted again, stays: it is neither freed nor
     * freed twice at the end. */
    char *same = strdup("the same");
    VUP_CHECK(same != NULL);
    CHECK_OK(vup_map_insert(&m, "same", same, true));
    /* The same pointer inserted a second time under the same key must not be released as the old
       value, since it is also the new one. */
    CHECK_OK(vup_map_insert(&m, "same", same, true));
    CHECK_STREQ(vup_map_iter_data(vup_map_find(&m, "same")), "the same");
    VUP_CHECK_EQUAL(vup_map_size(&m), 3);
    VUP_CHECK(vup_map_citer_data(vup_map_find_c(&m, "k")) == fixed);
    VUP_CHECK(vup_equal_map_citer_map_citer(vup_map_find_c(&m, "nope"),
                                            vup_map_end_c(&m)));
    /* A key that was never inserted, including the empty one, gives the end iterator from both the
       const and the mutable find. */
    VUP_CHECK(vup_equal_map_iter_map_iter(vup_map_find(&m, ""),
                                          vup_map_end(&m)));
    vup_map_fini(&m);
}

VUP_TC(to_long);
VUP_TC_HEAD(to_long, tc)
{
    vup_tc_set_md_var(tc, "descr", "Conversion of text to long, with "
                      "its range and syntax errors");
}
VUP_TC_BODY(to_long, tc)
{
    /* LONG_MAX and LONG_MIN depend on the platform, so their texts and their neighbours are built
       at run time. */
    char max[64], maxm1[64], min[64], minp1[64];
    snprintf(max, sizeof(max), "%ld", LONG_MAX);
    snprintf(maxm1, sizeof(maxm1), "%ld", LONG_MAX - 1);
    snprintf(min, sizeof(min), "%ld", LONG_MIN);
    snprintf(minp1, sizeof(minp1), "%ld", LONG_MIN + 1);

    /* The table accepts values one inside each end but rejects LONG_MAX and LONG_MIN themselves,
       accepts leading blanks and a plus sign, and rejects trailing characters and empty text. */
    const struct {
        const char *text;
        int err;            /* 0, EINVAL or ERANGE */
        long value;
    } cases[] = {
        { "0", 0, 0 },
        { "-5", 0, -5 },
        { "  7", 0, 7 },
        { "+12", 0, 12 },
        { maxm1, 0, LONG_MAX - 1 },
        { minp1, 0, LONG_MIN + 1 },
        { "", EINVAL, 0 },
        { "12a", EINVAL, 0 },
        { "12 ", EINVAL, 0 },
        { "x", EINVAL, 0 },
        { max, ERANGE, 0 },
        { min, ERANGE, 0 },
        { "99999999999999999999999999", ERANGE, 0 },
    };

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        long l = 0;
        vup_error_t err = vup_text_to_long(cases[i].text, &l);

        if (cases[i].err == 0) {
            CHECK_OK(err);
            if (l != cases[i].value)
                vup_tc_fail("'%s' gave %ld", cases[i].text, l);
            continue;
        }
        if (!vup_is_error(err))
            vup_tc_fail("'%s' was accepted", cases[i].text);
        VUP_CHECK_EQUAL(vup_libc_error_code(err), cases[i].err);

        char want[256], buf[1024];
        /* The expected message depends on the error kind: for "12a" it is "'12a' is not a number:
           " followed by strerror(EINVAL). */
        snprintf(want, sizeof(want), cases[i].err == EINVAL ?
                 "'%s' is not a number: %s" : "'%s' is out of range: %s",
                 cases[i].text, strerror(cases[i].err));
        CHECK_STREQ(render_and_free(err, buf, sizeof(buf)), want);
    }
}

VUP_TC(to_bool);
VUP_TC_HEAD(to_bool, tc)
{
    vup_tc_set_md_var(tc, "descr", "Conversion of text to bool");
}
VUP_TC_BODY(to_bool, tc)
{
    const struct {
        const char *text;
        /* Spellings in either case are accepted; "1" and a trailing blank are errors. */
        int value;          /* -1: an error */
    } cases[] = {
        { "yes", 1 }, { "YES", 1 }, { "true", 1 }, { "True", 1 },
        { "no", 0 }, { "No", 0 }, { "false", 0 }, { "False", 0 },
        { "1", -1 }, { "", -1 }, { "yes ", -1 },
    };

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        bool b = false;
        vup_error_t err = vup_text_to_bool(cases[i].text, &b);

        if (cases[i].value >= 0) {
            CHECK_OK(err);
            /* The expected true is 1, so b is compared with value == 1. */
            if (b != (cases[i].value == 1))
                vup_tc_fail("'%s' gave %d", cases[i].text, b);
        } else {
            char want[256], buf[1024];
            if (!vup_is_error(err))
                vup_tc_fail("'%s' was accepted", cases[i].text);
            snprintf(want, sizeof(want), "Cannot convert string '%s' to "
                     "boolean: %s", cases[i].text, strerror(EINVAL));
            CHECK_STREQ(render_and_free(err, buf, sizeof(buf)), want);
        }
    }
}

/* seen gathers each word wrapped in angle brackets and calls counts the callbacks. fail_at names
   the call that returns an error, and because calls start at 1, a fail_at of 0 never fails. */
struct words {
    char seen[256];
    int calls;
    int fail_at;
};

static vup_error_t
collect_word(const char *word, void *data)
{
    struct words *w = data;

    w->calls++;
    strcat(w->seen, "<");
    strcat(w->seen, word);
    strcat(w->seen, ">");
    if (w->calls == w->fail_at)
        return vup_libc_error(EINVAL, "stop");
    return vup_no_error();
}

VUP_TC(for_each_word);
VUP_TC_HEAD(for_each_word, tc)
{
    vup_tc_set_md_var(tc, "descr", "Splitting into words: runs of "
                      "separators are one, the first error stops");
}
VUP_TC_BODY(for_each_word, tc)
{
    struct words w;

    /* The struct is zeroed before each split so seen starts empty and earlier calls do not count. */
    memset(&w, 0, sizeof(w));
    /* The doubled blank counts as one separator and the trailing one yields no empty word, giving
       "<a><b>". */
    CHECK_OK(vup_text_for_each_word("a  b ", " ", collect_word, &w));
    CHECK_STREQ(w.seen, "<a><b>");

    memset(&w, 0, sizeof(w));
    CHECK_OK(vup_text_for_each_word(":/bin::/usr/bin:", ":", collect_word,
                                    &w));
    CHECK_STREQ(w.seen, "</bin></usr/bin>");

    memset(&w, 0, sizeof(w));
    CHECK_OK(vup_text_for_each_word("   ", " ", collect_word, &w));
    VUP_CHECK_EQUAL(w.calls, 0);

    memset(&w, 0, sizeof(w));
    /* The second call fails, so the split stops after y and z is never passed on. */
    w.fail_at = 2;
    vup_error_t err = vup_text_for_each_word("x y z", " ", collect_word, &w);
    VUP_CHECK(vup_is_error(err));
    vup_error_free(err);
    CHECK_STREQ(w.seen, "<x><y>");
}

VUP_TC(format_rounds);
VUP_TC_HEAD(format_rounds, tc)
{
    vup_tc_set_md_var(tc, "descr", "Formatting that needs many rounds of "
                      "a growing buffer keeps its arguments");
}
VUP_TC_BODY(format_rounds, tc)
{
    /* want holds 2999 + 1 + 2 + 1 + 4999 = 8002 characters plus the terminator, which fits in
       8100. */
    char a[3000], b[5000], want[8100];
    char *out;

    memset(a, 'a', sizeof(a) - 1);
    a[sizeof(a) - 1] = '\0';
    memset(b, 'b', sizeof(b) - 1);
    b[sizeof(b) - 1] = '\0';
    snprintf(want, sizeof(want), "%s-%d-%s", a, 42, b);

    /* The result is allocated for the caller and released with free. */
    CHECK_OK(vup_text_format(&out, "%s-%d-%s", a, 42, b));
    VUP_CHECK(strcmp(out, want) == 0);
    free(out);

    vup_dynstr_t s;
    CHECK_OK(vup_dynstr_init_fmt(&s, "%s", ""));
    CHECK_OK(vup_dynstr_append_fmt(&s, "%s-%d-%s", a, 42, b));
    CHECK_OK(vup_dynstr_prepend_fmt(&s, "%d:", 7));
    /* The prepended "7:" adds 2 characters to the 8002 of want. */
    VUP_CHECK_EQUAL(vup_dynstr_length(&s), strlen(want) + 2);
    VUP_CHECK(strncmp(vup_dynstr_cstring(&s), "7:", 2) == 0);
    VUP_CHECK(strcmp(vup_dynstr_cstring(&s) + 2, want) == 0);
    vup_dynstr_fini(&s);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, list);
    VUP_TP_ADD_TC(tp, map);
    VUP_TP_ADD_TC(tp, to_long);
    VUP_TP_ADD_TC(tp, to_bool);
    VUP_TP_ADD_TC(tp, for_each_word);
    VUP_TP_ADD_TC(tp, format_rounds);
    /* Registration reports success once all six test cases are added. */
    return vup_no_error();
}
