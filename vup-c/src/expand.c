/* Glob matching over basic regular expressions. */
#include <regex.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vup-c.h"

/* Payload of "pattern" errors. */
struct pattern_error_data {
    int m_errcode;
    regex_t m_preg;
};

static void
format_pattern_error(const struct vup_error *err, char *buf, size_t buflen)
{
    char tmp[4096];

    PRE(vup_error_is((vup_error_t)err, "pattern"));
    const struct pattern_error_data *data = err->m_payload;
    regerror(data->m_errcode, &data->m_preg, tmp, sizeof(tmp));
    snprintf(buf, buflen, "Regular expression error: %s", tmp);
}

static vup_error_t
pattern_error(int errcode, const regex_t *preg)
{
    struct pattern_error_data data;

    memset(&data, 0, sizeof(data));
    data.m_errcode = errcode;
    data.m_preg = *preg;
    return vup_error_new("pattern", &data, sizeof(data), format_pattern_error);
}

bool
vup_expand_is_glob(const char *glob)
{
    return strchr(glob, '*') != NULL || strchr(glob, '?') != NULL;
}

/* Whether the text holds bytes beyond ASCII, which a regular expression
 * may take together as one character. */
static bool
has_wide_bytes(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0';
         p++)
        if (*p >= 0x80)
            return true;
    return false;
}

/* Matches a plain glob (no bracket expression, no backslash; '*' any run,
 * '?' and '.' any one character) without recursion: on a mismatch the last
 * '*' takes one more character.  Time is at most the product of the two
 * lengths, and no stack grows with either. */
static bool
match_plain(const char *glob, const char *cand)
{
    const char *star = NULL, *resume = NULL;

    for (;;) {
        if (*glob == '*') {
            while (*glob == '*')
                glob++;
            if (*glob == '\0')
                return true;
            star = glob;
            resume = cand;
            continue;
        }
        if (*cand == '\0')
            return *glob == '\0';
        if (*glob != '\0' &&
            (*glob == '?' || *glob == '.' || *glob == *cand)) {
            glob++;
            cand++;
            continue;
        }
        if (star == NULL)
            return false;
        glob = star;
        cand = ++resume;
    }
}

/* The last glob matched, prepared once for the many candidates it is
 * usually matched against: a plain glob with its runs of '*' folded,
 * and, where needed, its compiled expression. */
static struct {
    char *m_glob;
    char *m_plain;          /* NULL: the glob needs its expression */
    bool m_compiled;
    regex_t m_preg;
} last;

static void
forget_last(void)
{
    if (last.m_compiled)
        regfree(&last.m_preg);
    free(last.m_glob);
    free(last.m_plain);
    last.m_glob = last.m_plain = NULL;
    last.m_compiled = false;
}

/* Makes the basic regular expression of `glob': every '*' becomes ".*",
 * '?' becomes '.', the rest stays.  A run of '*' gives two ".*" at the
 * most, which match what any longer run of them does (also after a
 * backslash, where the first '.' is taken literally). */
static char *
glob_to_regexp(const char *glob)
{
    size_t len = strlen(glob);
    char *re, *out;

    if (len > (SIZE_MAX - 3) / 2)
        return NULL;
    re = malloc(2 * len + 3);
    if (re == NULL)
        return NULL;
    out = re;
    *out++ = '^';
    for (const char *p = glob; *p != '\0'; p++) {
        if (*p == '*') {
            if (p - glob >= 2 && p[-1] == '*' && p[-2] == '*')
                continue;
            *out++ = '.';
            *out++ = '*';
        } else {
            *out++ = *p == '?' ? '.' : *p;
        }
    }
    *out++ = '$';
    *out = '\0';
    return re;
}

/* The longest expression handed to the engine (made of a glob with a
 * bracket expression, a backslash or bytes beyond ASCII): the engine takes
 * some kilobytes of memory for every byte of an expression, and a longer
 * one is refused as one it has no space for. */
#define MAX_REGEXP 8192

static vup_error_t
compile_last(void)
{
    char *re = glob_to_regexp(last.m_glob);
    regex_t preg;
    int ret;

    if (re != NULL && strlen(re) > MAX_REGEXP) {
        free(re);
        forget_last();
        memset(&preg, 0, sizeof(preg));
        return pattern_error(REG_ESPACE, &preg);
    }
    if (re == NULL)
        return vup_no_memory_error();
    ret = regcomp(&preg, re, 0);
    free(re);
    if (ret != 0) {
        /* The expression is unusable after a failed regcomp; the error
         * keeps its copy only for regerror, which does not read it. */
        forget_last();
        return pattern_error(ret, &preg);
    }
    last.m_preg = preg;
    last.m_compiled = true;
    return vup_no_error();
}

static vup_error_t
prepare_glob(const char *glob)
{
    if (last.m_glob != NULL && strcmp(last.m_glob, glob) == 0)
        return vup_no_error();

    forget_last();
    last.m_glob = strdup(glob);
    if (last.m_glob == NULL)
        return vup_no_memory_error();
    if (strpbrk(glob, "[\\") != NULL || has_wide_bytes(glob))
        return compile_last();

    last.m_plain = malloc(strlen(glob) + 1);
    if (last.m_plain == NULL) {
        forget_last();
        return vup_no_memory_error();
    }
    char *out = last.m_plain;
    for (const char *p = glob; *p != '\0'; p++)
        if (*p != '*' || out == last.m_plain || out[-1] != '*')
            *out++ = *p;
    *out = '\0';
    return vup_no_error();
}

vup_error_t
vup_expand_matches_glob(const char *glob, const char *candidate, bool *result)
{
    vup_error_t err;
    int ret;

    if (glob[0] == '\0') {
        *result = candidate[0] == '\0';
        return vup_no_error();
    }

    err = prepare_glob(glob);
    if (vup_is_error(err))
        return err;
    if (last.m_plain != NULL && !has_wide_bytes(candidate)) {
        *result = match_plain(last.m_plain, candidate);
        return vup_no_error();
    }
    if (!last.m_compiled) {
        err = compile_last();
        if (vup_is_error(err))
            return err;
    }
    ret = regexec(&last.m_preg, candidate, 0, NULL, 0);
    if (ret == 0)
        *result = true;
    else if (ret == REG_NOMATCH)
        *result = false;
    else
        err = pattern_error(ret, &last.m_preg);
    return err;
}
