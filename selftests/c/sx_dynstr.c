/*
 * Self-tests of the dynamic string, vup_dynstr_t.
 *
 * The test cases pin, one operation or family of operations each:
 *
 *  - construction: empty, formatted (from an argument list and from
 *    arguments), from raw memory, by repeating a character, from a
 *    substring of another string, and as a copy;
 *  - the hand-over of the buffer to the caller;
 *  - the accessors for the text and the length;
 *  - the search for a character from the end;
 *  - appending and prepending, each through the formatted operation and
 *    through its argument-list form, many thousand times over;
 *  - clearing, and the two equality tests.
 *
 * Each check of an operation that must succeed tests that it gave no
 * error.  A failed check ends its test case with a reason that quotes the
 * check's source line and expression; the loops report the failing round
 * on standard error first.  The appending, prepending and clearing test
 * cases print a progress line on standard output as each of their phases
 * starts, so that a failure shows which phase it belongs to.
 */

#define _POSIX_C_SOURCE 200809L

#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vup-c.h>

/* Several checks hand plain texts and caller formats to printf-style
 * operations on purpose. */
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#endif

/* Room of the expected-text buffers, and rounds of the long loops. */
#define BUF_CHARS 8192

/* An appending or prepending operation, as check_append and check_prepend
 * take it. */
typedef vup_error_t (*change_fn)(vup_dynstr_t *, const char *, ...);

VUP_TC(init);
VUP_TC_HEAD(init, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the empty constructor");
}
VUP_TC_BODY(init, tc)
{
    vup_dynstr_t str;

    VUP_CHECK(!vup_is_error(vup_dynstr_init(&str)));
    VUP_CHECK_EQUAL(vup_dynstr_length(&str), 0);
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "") == 0);
    vup_dynstr_fini(&str);
}

/* Initialises str with vup_dynstr_init_ap over its own arguments. */
static void
init_fmt(vup_dynstr_t *str, const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    VUP_CHECK(!vup_is_error(vup_dynstr_init_ap(str, fmt, ap)));
    va_end(ap);
}

VUP_TC(init_ap);
VUP_TC_HEAD(init_ap, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the formatted constructor "
                            "using a va_list argument");
}
VUP_TC_BODY(init_ap, tc)
{
    vup_dynstr_t str;

    init_fmt(&str, "String 1");
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "String 1") == 0);
    vup_dynstr_fini(&str);

    init_fmt(&str, "String %d", 2);
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "String 2") == 0);
    vup_dynstr_fini(&str);

    init_fmt(&str, "%s %d", "String", 3);
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "String 3") == 0);
    vup_dynstr_fini(&str);

    /* A text longer than all the above, made of seven arguments: the
     * buffer has to grow on the way. */
    init_fmt(&str, "%s%s%s%s%s%s%s", "This ", "should ", "be ", "a ",
             "large ", "string ", "aaaabbbbccccdddd");
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "This should be a large string " "aaaabbbbccccdddd") == 0);
    vup_dynstr_fini(&str);
}

VUP_TC(init_fmt);
VUP_TC_HEAD(init_fmt, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the formatted constructor "
                            "using a variable list of parameters");
}
VUP_TC_BODY(init_fmt, tc)
{
    vup_dynstr_t str;

    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&str, "String 1")));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "String 1") == 0);
    vup_dynstr_fini(&str);

    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&str, "String %d", 2)));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "String 2") == 0);
    vup_dynstr_fini(&str);

    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&str, "%s %d", "String", 3)));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "String 3") == 0);
    vup_dynstr_fini(&str);

    /* A text longer than all the above, made of seven arguments: the
     * buffer has to grow on the way. */
    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&str, "%s%s%s%s%s%s%s",
        "This ", "should ", "be ", "a ", "large ", "string ",
        "aaaabbbbccccdddd")));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "This should be a large string " "aaaabbbbccccdddd") == 0);
    vup_dynstr_fini(&str);
}

VUP_TC(init_raw);
VUP_TC_HEAD(init_raw, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the construction of a string "
                            "using a raw memory pointer");
}
VUP_TC_BODY(init_raw, tc)
{
    const char *src = "String 1, String 2";
    vup_dynstr_t str;

    VUP_CHECK(!vup_is_error(vup_dynstr_init_raw(&str, src, 0)));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "") == 0);
    vup_dynstr_fini(&str);

    VUP_CHECK(!vup_is_error(vup_dynstr_init_raw(&str, src, 8)));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "String 1") == 0);
    vup_dynstr_fini(&str);

    VUP_CHECK(!vup_is_error(vup_dynstr_init_raw(&str, src + 10, 8)));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "String 2") == 0);
    vup_dynstr_fini(&str);

    VUP_CHECK(!vup_is_error(vup_dynstr_init_raw(&str, "String\0Lost", 11)));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "String") == 0);
    vup_dynstr_fini(&str);
}

VUP_TC(init_rep);
VUP_TC_HEAD(init_rep, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the construction of a string "
                            "by repeating characters");
}
VUP_TC_BODY(init_rep, tc)
{
    static char buf[BUF_CHARS + 1];
    vup_dynstr_t str;
    vup_error_t err;
    size_t i;

    /* Every count below the buffer's size, each compared with a text that
     * grows by one character per round. */
    buf[0] = '\0';
    for (i = 0; i < BUF_CHARS; i++) {
        VUP_CHECK(!vup_is_error(vup_dynstr_init_rep(&str, i, 'a')));
        if (strcmp(vup_dynstr_cstring(&str), buf) != 0) {
            fprintf(stderr, "Failed at iteration %zd\n", i);
            vup_tc_fail("Failed to construct dynstr by repeating %d "
                        "times the '%c' character", (int)i, 'a');
        }
        vup_dynstr_fini(&str);
        strcat(buf, "a");
    }

    /*
     * Counts for which no memory can exist: -1 is the largest size, and -2
     * the largest that still leaves room for the terminating zero.  Both
     * must give the out-of-memory error at once, without an attempt to
     * allocate; the string is then not made, so there is nothing to
     * finalise, only the error to free.
     */
    err = vup_dynstr_init_rep(&str, -1, 'a');
    VUP_CHECK(vup_is_error(err));
    VUP_CHECK(vup_error_is(err, "no_memory"));
    vup_error_free(err);
    err = vup_dynstr_init_rep(&str, -2, 'a');
    VUP_CHECK(vup_is_error(err));
    VUP_CHECK(vup_error_is(err, "no_memory"));
    vup_error_free(err);
}

VUP_TC(init_substr);
VUP_TC_HEAD(init_substr, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the construction of a string "
                            "using a substring of another one");
}
VUP_TC_BODY(init_substr, tc)
{
    vup_dynstr_t src, str;

    /* A source of 12 characters, and substrings (begin, end) of it. */
    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&src, "Str 1, Str 2")));

    VUP_CHECK(!vup_is_error(vup_dynstr_init_substr(&str, &src, 0, 0)));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "") == 0);
    vup_dynstr_fini(&str);

    VUP_CHECK(!vup_is_error(vup_dynstr_init_substr(&str, &src, 0, vup_dynstr_npos)));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "Str 1, Str 2") == 0);
    vup_dynstr_fini(&str);

    VUP_CHECK(!vup_is_error(vup_dynstr_init_substr(&str, &src, 0, 100)));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "Str 1, Str 2") == 0);
    vup_dynstr_fini(&str);

    VUP_CHECK(!vup_is_error(vup_dynstr_init_substr(&str, &src, 0, 5)));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "Str 1") == 0);
    vup_dynstr_fini(&str);

    VUP_CHECK(!vup_is_error(vup_dynstr_init_substr(&str, &src, 100, vup_dynstr_npos)));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "") == 0);
    vup_dynstr_fini(&str);

    VUP_CHECK(!vup_is_error(vup_dynstr_init_substr(&str, &src, 7, vup_dynstr_npos)));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "Str 2") == 0);
    vup_dynstr_fini(&str);
    vup_dynstr_fini(&src);
}

VUP_TC(copy);
VUP_TC_HEAD(copy, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the vup_dynstr_copy constructor");
}
VUP_TC_BODY(copy, tc)
{
    vup_dynstr_t str, str2;
    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&str, "Test string")));
    VUP_CHECK(!vup_is_error(vup_dynstr_copy(&str2, &str)));

    VUP_CHECK(vup_equal_dynstr_dynstr(&str, &str2));

    VUP_CHECK(!vup_is_error(vup_dynstr_append_fmt(&str2, " non-shared text")));

    VUP_CHECK(!vup_equal_dynstr_dynstr(&str, &str2));

    vup_dynstr_fini(&str2);
    vup_dynstr_fini(&str);
}

/* A string can hand its buffer over to the caller, who frees it. */
VUP_TC(fini_disown);
VUP_TC_HEAD(fini_disown, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks grabbing ownership of the "
                            "internal plain C string");
}
VUP_TC_BODY(fini_disown, tc)
{
    vup_dynstr_t str;
    char *cstr, *cstr2;

    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&str, "Test string 1")));
    cstr = (char *)vup_dynstr_cstring(&str);
    cstr2 = vup_dynstr_fini_disown(&str);

    VUP_CHECK_EQUAL(cstr, cstr2);
    /* The buffer is the caller's now; the string is gone. */
    free(cstr);
}

/* The text of a string is a plain C string that the string keeps owning:
 * it stays valid until the string changes or is finalised, and is never
 * NULL, not even for an empty string. */
VUP_TC(cstring);
VUP_TC_HEAD(cstring, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the method to obtain a plain "
                            "C string");
}
VUP_TC_BODY(cstring, tc)
{
    vup_dynstr_t str;
    const char *cstr;

    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&str, "Test string 1")));
    cstr = vup_dynstr_cstring(&str);
    VUP_CHECK(cstr != NULL);
    VUP_CHECK(strcmp(cstr, "Test string 1") == 0);
    vup_dynstr_fini(&str);

    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&str, "Test string 2")));
    cstr = vup_dynstr_cstring(&str);
    VUP_CHECK(cstr != NULL);
    VUP_CHECK(strcmp(cstr, "Test string 2") == 0);
    vup_dynstr_fini(&str);
}

VUP_TC(length);
VUP_TC_HEAD(length, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the method to obtain the length");
}
VUP_TC_BODY(length, tc)
{
    size_t i;

    for (i = 0; i < BUF_CHARS; i++) {
        vup_dynstr_t str;
        VUP_CHECK(!vup_is_error(vup_dynstr_init_rep(&str, i, 'a')));
        VUP_CHECK_EQUAL(vup_dynstr_length(&str), i);
        vup_dynstr_fini(&str);
    }
}

VUP_TC(rfind_ch);
VUP_TC_HEAD(rfind_ch, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the method to locate the first "
                            "occurrence of a character starting from the end");
}
VUP_TC_BODY(rfind_ch, tc)
{
    vup_dynstr_t str;

    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&str, "Foo1/Bar2/,.Baz")));

    VUP_CHECK_EQUAL(vup_dynstr_rfind_ch(&str, '\0'), vup_dynstr_npos);

    VUP_CHECK_EQUAL(vup_dynstr_rfind_ch(&str, '0'), vup_dynstr_npos);
    VUP_CHECK_EQUAL(vup_dynstr_rfind_ch(&str, 'b'), vup_dynstr_npos);

    VUP_CHECK_EQUAL(vup_dynstr_rfind_ch(&str, 'F'), 0);
    VUP_CHECK_EQUAL(vup_dynstr_rfind_ch(&str, '/'), 9);
    VUP_CHECK_EQUAL(vup_dynstr_rfind_ch(&str, 'a'), 13);
    VUP_CHECK_EQUAL(vup_dynstr_rfind_ch(&str, 'z'), 14);

    vup_dynstr_fini(&str);
}

/*
 * Appends one character at a time with the given operation, 8192 times,
 * first as a plain text given as the format and then through "%s", and
 * compares the string with the expected text, kept in a static buffer,
 * before every operation: the text after the last one is not compared.
 */
static void
check_append(change_fn append)
{
    static char expected[BUF_CHARS + 1];
    vup_dynstr_t str;
    size_t i;

    puts("Appending with plain string");
    expected[0] = '\0';
    VUP_CHECK(!vup_is_error(vup_dynstr_init(&str)));
    for (i = 0; i < BUF_CHARS; i++) {
        if (strcmp(vup_dynstr_cstring(&str), expected) != 0) {
            fprintf(stderr, "Failed at iteration %zd\n", i);
            vup_tc_fail("Failed to append character at iteration %d",
                        (int)i);
        }
        VUP_CHECK(!vup_is_error(append(&str, "a")));
        strcat(expected, "a");
    }
    vup_dynstr_fini(&str);

    puts("Appending with formatted string");
    expected[0] = '\0';
    VUP_CHECK(!vup_is_error(vup_dynstr_init(&str)));
    for (i = 0; i < BUF_CHARS; i++) {
        if (strcmp(vup_dynstr_cstring(&str), expected) != 0) {
            fprintf(stderr, "Failed at iteration %zd\n", i);
            vup_tc_fail("Failed to append character at iteration %d",
                        (int)i);
        }
        VUP_CHECK(!vup_is_error(append(&str, "%s", "a")));
        strcat(expected, "a");
    }
    vup_dynstr_fini(&str);
}

/* The argument-list form of appending, shaped as vup_dynstr_append_fmt. */
static vup_error_t
append_ap_aux(vup_dynstr_t *str, const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = vup_dynstr_append_ap(str, fmt, ap);
    va_end(ap);

    return err;
}

VUP_TC(append_ap);
VUP_TC_HEAD(append_ap, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks that appending a string to "
                            "another one works");
}
VUP_TC_BODY(append_ap, tc)
{
    check_append(append_ap_aux);
}

VUP_TC(append_fmt);
VUP_TC_HEAD(append_fmt, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks that appending a string to "
                            "another one works");
}
VUP_TC_BODY(append_fmt, tc)
{
    check_append(vup_dynstr_append_fmt);
}

VUP_TC(clear);
VUP_TC_HEAD(clear, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks clearing a string");
}
VUP_TC_BODY(clear, tc)
{
    vup_dynstr_t str;

    puts("Clear an empty string");
    VUP_CHECK(!vup_is_error(vup_dynstr_init(&str)));
    vup_dynstr_clear(&str);
    VUP_CHECK_EQUAL(vup_dynstr_length(&str), 0);
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "") == 0);
    vup_dynstr_fini(&str);

    puts("Clear a non-empty string");
    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&str, "Not empty")));
    VUP_CHECK_EQUAL(vup_dynstr_length(&str), strlen("Not empty"));
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "Not empty") == 0);
    vup_dynstr_clear(&str);
    VUP_CHECK_EQUAL(vup_dynstr_length(&str), 0);
    VUP_CHECK(strcmp(vup_dynstr_cstring(&str), "") == 0);
    vup_dynstr_fini(&str);
}

/* As check_append, but puts the characters first, "a" and "b" in turn;
 * both rounds go through "%s". */
static void
check_prepend(change_fn prepend)
{
    static char expected[BUF_CHARS + 1];
    vup_dynstr_t str;
    size_t i;

    puts("Prepending with plain string");
    expected[0] = '\0';
    VUP_CHECK(!vup_is_error(vup_dynstr_init(&str)));
    for (i = 0; i < BUF_CHARS; i++) {
        if (strcmp(vup_dynstr_cstring(&str), expected) != 0) {
            fprintf(stderr, "Failed at iteration %zd\n", i);
            vup_tc_fail("Failed to prepend character at iteration %d",
                        (int)i);
        }
        memmove(expected + 1, expected, strlen(expected) + 1);
        if (i % 2 == 0) {
            VUP_CHECK(!vup_is_error(prepend(&str, "%s", "a")));
            expected[0] = 'a';
        } else {
            VUP_CHECK(!vup_is_error(prepend(&str, "%s", "b")));
            expected[0] = 'b';
        }
    }
    vup_dynstr_fini(&str);

    puts("Prepending with formatted string");
    expected[0] = '\0';
    VUP_CHECK(!vup_is_error(vup_dynstr_init(&str)));
    for (i = 0; i < BUF_CHARS; i++) {
        if (strcmp(vup_dynstr_cstring(&str), expected) != 0) {
            fprintf(stderr, "Failed at iteration %zd\n", i);
            vup_tc_fail("Failed to prepend character at iteration %d",
                        (int)i);
        }
        memmove(expected + 1, expected, strlen(expected) + 1);
        if (i % 2 == 0) {
            VUP_CHECK(!vup_is_error(prepend(&str, "%s", "a")));
            expected[0] = 'a';
        } else {
            VUP_CHECK(!vup_is_error(prepend(&str, "%s", "b")));
            expected[0] = 'b';
        }
    }
    vup_dynstr_fini(&str);
}

/* The argument-list form of prepending, shaped as vup_dynstr_prepend_fmt. */
static vup_error_t
prepend_ap_aux(vup_dynstr_t *str, const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = vup_dynstr_prepend_ap(str, fmt, ap);
    va_end(ap);

    return err;
}

VUP_TC(prepend_ap);
VUP_TC_HEAD(prepend_ap, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks that prepending a string to "
                            "another one works");
}
VUP_TC_BODY(prepend_ap, tc)
{
    check_prepend(prepend_ap_aux);
}

VUP_TC(prepend_fmt);
VUP_TC_HEAD(prepend_fmt, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks that prepending a string to "
                            "another one works");
}
VUP_TC_BODY(prepend_fmt, tc)
{
    check_prepend(vup_dynstr_prepend_fmt);
}

/* Equality of a string and a plain C string is equality of the whole
 * text: a prefix of it or a longer text is not equal, and an empty string
 * equals the empty text only.  Both a string made empty and one made from
 * a format are compared. */
VUP_TC(equal_cstring);
VUP_TC_HEAD(equal_cstring, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the vup_equal_dynstr_cstring "
                            "function");
}
VUP_TC_BODY(equal_cstring, tc)
{
    vup_dynstr_t str;

    VUP_CHECK(!vup_is_error(vup_dynstr_init(&str)));
    VUP_CHECK(vup_equal_dynstr_cstring(&str, ""));
    VUP_CHECK(!vup_equal_dynstr_cstring(&str, "Test"));
    vup_dynstr_fini(&str);

    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&str, "Test")));
    VUP_CHECK(vup_equal_dynstr_cstring(&str, "Test"));
    VUP_CHECK(!vup_equal_dynstr_cstring(&str, ""));
    VUP_CHECK(!vup_equal_dynstr_cstring(&str, "Tes"));
    VUP_CHECK(!vup_equal_dynstr_cstring(&str, "Test "));
    vup_dynstr_fini(&str);
}

VUP_TC(equal_dynstr);
VUP_TC_HEAD(equal_dynstr, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks the vup_equal_dynstr_dynstr "
                            "function");
}
VUP_TC_BODY(equal_dynstr, tc)
{
    vup_dynstr_t str, str2;

    VUP_CHECK(!vup_is_error(vup_dynstr_init(&str)));
    VUP_CHECK(!vup_is_error(vup_dynstr_init_fmt(&str2, "Test")));
    VUP_CHECK(vup_equal_dynstr_dynstr(&str, &str));
    VUP_CHECK(!vup_equal_dynstr_dynstr(&str, &str2));
    vup_dynstr_fini(&str2);
    vup_dynstr_fini(&str);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, init);
    VUP_TP_ADD_TC(tp, init_ap);
    VUP_TP_ADD_TC(tp, init_fmt);
    VUP_TP_ADD_TC(tp, init_raw);
    VUP_TP_ADD_TC(tp, init_rep);
    VUP_TP_ADD_TC(tp, init_substr);
    VUP_TP_ADD_TC(tp, copy);
    VUP_TP_ADD_TC(tp, fini_disown);
    VUP_TP_ADD_TC(tp, cstring);
    VUP_TP_ADD_TC(tp, length);
    VUP_TP_ADD_TC(tp, rfind_ch);
    VUP_TP_ADD_TC(tp, append_ap);
    VUP_TP_ADD_TC(tp, append_fmt);
    VUP_TP_ADD_TC(tp, clear);
    VUP_TP_ADD_TC(tp, prepend_ap);
    VUP_TP_ADD_TC(tp, prepend_fmt);
    VUP_TP_ADD_TC(tp, equal_cstring);
    VUP_TP_ADD_TC(tp, equal_dynstr);

    return vup_no_error();
}
