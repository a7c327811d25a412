/* Environment variables. */
#include <errno.h>
#include <stdlib.h>

#include "vup-c.h"

bool
vup_env_has(const char *name)
{
    return getenv(name) != NULL;
}

const char *
vup_env_get(const char *name)
{
    const char *val = getenv(name);
    /* Only for a variable that is set: an unset one breaks this precondition instead of yielding
       NULL. */
    PRE(val != NULL);
    return val;
}

vup_error_t
vup_env_set(const char *name, const char *val)
{
    /* setenv overwrites any existing value. */
    if (setenv(name, val, 1) == -1)
        return vup_libc_error(errno, "Cannot set environment variable "
                              "'%s' to '%s'", name, val);
    return vup_no_error();
}

vup_error_t
vup_env_unset(const char *name)
{
    (void)unsetenv(name);
    /* A failing unsetenv is ignored, so this always reports success. */
    return vup_no_error();
}
