/* Text functions. */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "vup-c.h"

vup_error_t
vup_text_format(char **dest, const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = vup_text_format_ap(dest, fmt, ap);
    va_end(ap);
    return err;
}

/* The text is built in a dynamic string whose buffer is handed to `*dest`; on error `*dest` is
   left untouched. */
vup_error_t
vup_text_format_ap(char **dest, const char *fmt, va_list ap)
{
    vup_dynstr_t tmp;
    vup_error_t err;

    err = vup_dynstr_init_ap(&tmp, fmt, ap);
    if (!vup_is_error(err))
        *dest = vup_dynstr_fini_disown(&tmp);
    return err;
}

vup_error_t
vup_text_for_each_word(const char *instr, const char *sep,
                       vup_error_t (*func)(const char *, void *),
                       void *data)
{
    vup_error_t err = vup_no_error();
    char *str, *str2, *last = NULL;

    /* The input is copied because strtok_r writes NULs into the string it splits. */
    str = strdup(instr);
    if (str == NULL)
        return vup_no_memory_error();

    /* The walk stops at the first error returned by `func`, and that error is returned. Runs of
       separators yield no empty words: "a,,b" split on "," gives "a" then "b". */
    for (str2 = strtok_r(str, sep, &last);
         str2 != NULL && !vup_is_error(err);
         str2 = strtok_r(NULL, sep, &last))
        err = func(str2, data);

    free(str);
    return err;
}

vup_error_t
vup_text_to_bool(const char *str, bool *b)
{
    /* Case is ignored, so "YES" or "False" are accepted; any other text, empty included, gives
       EINVAL and leaves `*b` unchanged. */
    if (strcasecmp(str, "yes") == 0 || strcasecmp(str, "true") == 0)
        *b = true;
    else if (strcasecmp(str, "no") == 0 || strcasecmp(str, "false") == 0)
        *b = false;
    else
        return vup_libc_error(EINVAL, "Cannot convert string '%s' "
                              "to boolean", str);
    return vup_no_error();
}

vup_error_t
vup_text_to_long(const char *str, long *l)
{
    char *endptr;
    long tmp;

    /* strtol sets errno only on overflow, so a stale value is cleared first. */
    if (errno != 0)     /* a write only when needed */
        errno = 0;
    tmp = strtol(str, &endptr, 10);
    /* Empty input, or trailing characters such as the "a" in "12a", is rejected. */
    if (str[0] == '\0' || *endptr != '\0')
        return vup_libc_error(EINVAL, "'%s' is not a number", str);
    /* LONG_MAX and LONG_MIN are reported as out of range even when written exactly. */
    if (errno == ERANGE || tmp == LONG_MAX || tmp == LONG_MIN)
        return vup_libc_error(ERANGE, "'%s' is out of range", str);

    *l = tmp;
    return vup_no_error();
}
