/*
 * Self-tests of the text wrapper, vup_ui_format_fmt.
 *
 * The wrapper formats a text printf-style and breaks it into lines that fit
 * the terminal's width, which it takes once per process from "COLUMNS".
 * Every table-driven test case here sets "COLUMNS" to 15 before its first
 * row, so all rows are wrapped at 15 columns.  The rules that the rows pin:
 *
 *  - words are separated by single blanks: a run of blanks is one
 *    separator, and trailing blanks vanish;
 *  - a word that would end beyond the width starts a new line, but the
 *    first word of a paragraph is placed without that test, so a longer
 *    word stands on a line of its own;
 *  - blanks before the first word count as a separator;
 *  - the first line starts with the tag and blanks up to the start column
 *    (the tag's length when the column is 0); every later line starts with
 *    the tag again when it repeats, or else with blanks up to that column;
 *  - the lines of the input are paragraphs, separated in the output by an
 *    empty line, or by a line holding only the tag when the tag repeats;
 *    empty input lines and trailing line breaks produce nothing.
 *
 * The format test case formats with arguments and leaves the width alone.
 * Besides the checks, every row prints a trace on standard output: its
 * tag, flag, column, input, expected and actual output.
 */

#define _POSIX_C_SOURCE 200809L

#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include <vup-c.h>

/* One row: the test case that runs it, the wrapper's arguments and the
 * text the wrapper must give back. */
struct test {
    const char *name;           /* test case that runs the row */
    const char *tag;
    bool repeat;                /* the tag starts every line */
    size_t col;                 /* start column; 0 is the tag's length */
    const char *fmt;            /* input, used as the format */
    const char *result;         /* expected output */
};

static const struct test tests[] = {
    /* Without a tag: a line that fills the width exactly, blanks, and words
     * longer than a line, alone or after a leading blank. */
    {
        "wo_tag",
        "",
        false,
        0,
        "12345",
        "12345",
    },
    {
        "wo_tag",
        "",
        false,
        0,
        "12345  ",
        "12345",
    },
    {
        "wo_tag",
        "",
        false,
        0,
        "12345 7890",
        "12345 7890",
    },
    {
        "wo_tag",
        "",
        false,
        0,
        "12345 789012 45",
        "12345 789012 45",
    },
    {
        "wo_tag",
        "",
        false,
        0,
        "12345 789012 456",
        "12345 789012\n456",
    },
    {
        "wo_tag",
        "",
        false,
        0,
        "1234567890123456",
        "1234567890123456",
    },
    {
        "wo_tag",
        "",
        false,
        0,
        " 2345678901234567",
        "\n2345678901234567",
    },
    {
        "wo_tag",
        "",
        false,
        0,
        "12345 789012345 78",
        "12345 789012345\n78",
    },

    /* Without a tag, from column 10: the first line and every later one
     * are indented by ten blanks. */
    {
        "wo_tag_col",
        "",
        false,
        10,
        "12345",
        "          12345",
    },
    {
        "wo_tag_col",
        "",
        false,
        10,
        "12345 7890",
        "          12345\n"
        "          7890",
    },
    {
        "wo_tag_col",
        "",
        false,
        10,
        "1 3 5 7 9",
        "          1 3 5\n"
        "          7 9",
    },

    /* A tag on the first line only; later lines are indented to the tag's
     * length.  The first and the third row are the same row twice. */
    {
        "w_tag_no_repeat",
        "1234: ",
        false,
        0,
        "789012345",
        "1234: 789012345",
    },
    {
        "w_tag_no_repeat",
        "1234: ",
        false,
        0,
        "789 1234 56789",
        "1234: 789 1234\n"
        "      56789",
    },
    {
        "w_tag_no_repeat",
        "1234: ",
        false,
        0,
        "789012345",
        "1234: 789012345",
    },
    {
        "w_tag_no_repeat",
        "1234: ",
        false,
        0,
        "789012345 7890",
        "1234: 789012345\n"
        "      7890",
    },

    /* A tag at the start of every line.  The first and the third row are
     * the same row twice; the last row, with the repeat flag set, carries
     * the name of the test case without repetition and runs there. */
    {
        "w_tag_repeat",
        "1234: ",
        true,
        0,
        "789012345",
        "1234: 789012345",
    },
    {
        "w_tag_repeat",
        "1234: ",
        true,
        0,
        "789 1234 56789",
        "1234: 789 1234\n"
        "1234: 56789",
    },
    {
        "w_tag_repeat",
        "1234: ",
        true,
        0,
        "789012345",
        "1234: 789012345",
    },
    {
        "w_tag_no_repeat",
        "1234: ",
        true,
        0,
        "789012345 7890",
        "1234: 789012345\n"
        "1234: 7890",
    },

    /* A tag shorter than the start column: blanks fill the gap, on the
     * first line and, with the tag repeated, on every line. */
    {
        "w_tag_col",
        "1234:",
        false,
        10,
        "1 3 5",
        "1234:     1 3 5",
    },
    {
        "w_tag_col",
        "1234:",
        false,
        10,
        "1 3 5 7 9",
        "1234:     1 3 5\n"
        "          7 9",
    },
    {
        "w_tag_col",
        "1234:",
        true,
        10,
        "1 3 5 7 9",
        "1234:     1 3 5\n"
        "1234:     7 9",
    },

    /* Several paragraphs, with and without a tag, repeated or not, and
     * with a start column past the tag. */
    {
        "paragraphs",
        "",
        false,
        0,
        "1 3 5\n\n",
        "1 3 5",
    },
    {
        "paragraphs",
        "",
        false,
        0,
        "1 3 5\n2 4 6",
        "1 3 5\n\n2 4 6",
    },
    {
        "paragraphs",
        "",
        false,
        0,
        "1234 6789 123456\n2 4 6",
        "1234 6789\n"
        "123456\n"
        "\n"
        "2 4 6",
    },
    {
        "paragraphs",
        "12: ",
        false,
        0,
        "56789 123456\n2 4 6",
        "12: 56789\n"
        "    123456\n"
        "\n"
        "    2 4 6",
    },
    {
        "paragraphs",
        "12: ",
        true,
        0,
        "56789 123456\n2 4 6",
        "12: 56789\n"
        "12: 123456\n"
        "12: \n"
        "12: 2 4 6",
    },
    {
        "paragraphs",
        "12:",
        false,
        4,
        "56789 123456\n2 4 6",
        "12: 56789\n"
        "    123456\n"
        "\n"
        "    2 4 6",
    },
    {
        "paragraphs",
        "12:",
        true,
        4,
        "56789 123456\n2 4 6",
        "12: 56789\n"
        "12: 123456\n"
        "12:\n"
        "12: 2 4 6",
    },

    /* End of the table. */
    {
        NULL,
        NULL,
        false,
        0,
        NULL,
        NULL,
    },
};

/* The table's inputs are the formats themselves, without arguments. */
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif

/* Drops the error of an operation whose outcome the checks judge by its
 * result alone. */
static void
discard(vup_error_t err)
{
    if (vup_is_error(err))
        vup_error_free(err);
}

/*
 * Runs the rows of the table that belong to the test case `name', in table
 * order, each on a string of its own.  The first row whose output differs
 * from the expected text ends the test case; the trace printed just before
 * the check shows that row.
 */
static void
run_tests(const char *name)
{
    const struct test *t;

    printf("Running tests for '%s'\n", name);

    (void)vup_env_set("COLUMNS", "15");

    for (t = &tests[0]; t->name != NULL; t++) {
        vup_error_t err;
        vup_dynstr_t str;

        if (strcmp(t->name, name) != 0)
            continue;

        printf("\n");
        printf("Testing with tag '%s', %s, col '%zd'\n", t->tag,
               t->repeat ? "repeat" : "no repeat", t->col);
        printf("Input: >>>%s<<<\n", t->fmt);
        printf("Expected output: >>>%s<<<\n", t->result);

        err = vup_dynstr_init(&str);
        VUP_CHECK(!vup_is_error(err));
        discard(vup_ui_format_fmt(&str, t->tag, t->repeat, t->col, t->fmt));
        printf("Output         : >>>%s<<<\n", vup_dynstr_cstring(&str));
        VUP_CHECK(vup_equal_dynstr_cstring(&str, t->result));

        vup_dynstr_fini(&str);
    }
}

VUP_TC(wo_tag);
VUP_TC_HEAD(wo_tag, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks formatting without tags");
}
VUP_TC_BODY(wo_tag, tc)
{
    run_tests("wo_tag");
}

VUP_TC(wo_tag_col);
VUP_TC_HEAD(wo_tag_col, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks formatting without tags and "
                            "with a non-zero starting column");
}
VUP_TC_BODY(wo_tag_col, tc)
{
    run_tests("wo_tag_col");
}

VUP_TC(w_tag_no_repeat);
VUP_TC_HEAD(w_tag_no_repeat, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks formatting with a tag");
}
VUP_TC_BODY(w_tag_no_repeat, tc)
{
    run_tests("w_tag_no_repeat");
}

VUP_TC(w_tag_repeat);
VUP_TC_HEAD(w_tag_repeat, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks formatting with a tag and "
                            "repeating it on each line");
}
VUP_TC_BODY(w_tag_repeat, tc)
{
    run_tests("w_tag_repeat");
}

VUP_TC(w_tag_col);
VUP_TC_HEAD(w_tag_col, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks formatting with a tag and "
                            "starting at a column greater than its length");
}
VUP_TC_BODY(w_tag_col, tc)
{
    run_tests("w_tag_col");
}

VUP_TC(paragraphs);
VUP_TC_HEAD(paragraphs, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks formatting a string that "
                            "contains multiple paragraphs");
}
VUP_TC_BODY(paragraphs, tc)
{
    run_tests("paragraphs");
}

VUP_TC(format);
VUP_TC_HEAD(format, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Checks formatting with a variable "
                            "list of arguments");
}
VUP_TC_BODY(format, tc)
{
    vup_error_t err;
    vup_dynstr_t str;

    err = vup_dynstr_init(&str);
    VUP_CHECK(!vup_is_error(err));
    discard(vup_ui_format_fmt(&str, "", false, 0, "Test %s %d", "string", 1));
    VUP_CHECK(vup_equal_dynstr_cstring(&str, "Test string 1"));
    vup_dynstr_fini(&str);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, wo_tag);
    VUP_TP_ADD_TC(tp, wo_tag_col);
    VUP_TP_ADD_TC(tp, w_tag_no_repeat);
    VUP_TP_ADD_TC(tp, w_tag_repeat);
    VUP_TP_ADD_TC(tp, w_tag_col);
    VUP_TP_ADD_TC(tp, paragraphs);
    VUP_TP_ADD_TC(tp, format);

    return vup_no_error();
}
