/*
 * getopt(3) that stops at the first operand, as Velkor's does.  glibc only
 * does so when the option string starts with '+' (or POSIXLY_CORRECT is
 * set), so the string is handed on with that prefix.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "velkor-compat.h"

int
velkor_getopt(int argc, char *const *argv, const char *optstring)
{
    /* glibc keeps a pointer into its option string between calls, so the
     * prefixed copy must stay alive and unchanged while one parse runs. */
    static char *prefixed = NULL;
    static size_t prefixed_size = 0;
    size_t len = strlen(optstring);

    if (optstring[0] == '+')
        return getopt(argc, argv, optstring);

    if (prefixed == NULL || len + 2 > prefixed_size ||
        strcmp(prefixed + 1, optstring) != 0) {
        char *n = malloc(len + 2);
        if (n == NULL)
            return getopt(argc, argv, optstring);  /* best effort */
        n[0] = '+';
        memcpy(n + 1, optstring, len + 1);
        free(prefixed);
        prefixed = n;
        prefixed_size = len + 2;
    }
    return getopt(argc, argv, prefixed);
}
