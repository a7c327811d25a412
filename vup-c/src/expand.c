/* Glob matching over basic regular expressions. */
#include <regex.h>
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

vup_error_t
vup_expand_matches_glob(const char *glob, const char *candidate, bool *result)
{
    vup_dynstr_t regexp;
    vup_error_t err;
    regex_t preg;
    int ret;

    if (glob[0] == '\0') {
        *result = candidate[0] == '\0';
        return vup_no_error();
    }

    err = vup_dynstr_init_fmt(&regexp, "^");
    if (vup_is_error(err))
        return err;
    for (const char *ptr = glob; *ptr != '\0' && !vup_is_error(err); ptr++) {
        switch (*ptr) {
        case '*':
            err = vup_dynstr_append_fmt(&regexp, ".*");
            break;
        case '?':
            err = vup_dynstr_append_fmt(&regexp, ".");
            break;
        default:
            err = vup_dynstr_append_fmt(&regexp, "%c", *ptr);
            break;
        }
    }
    if (!vup_is_error(err))
        err = vup_dynstr_append_fmt(&regexp, "$");
    if (vup_is_error(err))
        goto out;

    ret = regcomp(&preg, vup_dynstr_cstring(&regexp), 0);
    if (ret != 0) {
        /* The expression is unusable after a failed regcomp; the error
         * keeps its copy only for regerror, which does not read it. */
        err = pattern_error(ret, &preg);
        goto out;
    }

    ret = regexec(&preg, candidate, 0, NULL, 0);
    if (ret == 0)
        *result = true;
    else if (ret == REG_NOMATCH)
        *result = false;
    else
        err = pattern_error(ret, &preg);
    regfree(&preg);

out:
    vup_dynstr_fini(&regexp);
    return err;
}
