/* Reports of violated preconditions, postconditions and invariants. */
#include <err.h>
#include <stdio.h>
#include <stdlib.h>

#include "vup-c.h"

VUP_NORETURN static void
report_and_abort(const char *fmt, const char *file, int line,
                 const char *expr)
{
    /* A message longer than the buffer is cut short by snprintf, not overflowed. */
    char buf[4096];

    /* fmt must take a string, an int and a string in that order, as each of the three callers
       below passes. */
    snprintf(buf, sizeof(buf), fmt, file, line, expr);
    warnx("%s", buf);
    warnx("%s", "");
    warnx("This is probably a bug in this application or one of the "
          "libraries it uses.  If you believe this problem is caused by, "
          "or is related to " VUP_PACKAGE_NAME " " VUP_PACKAGE_VERSION
          ", please report it to " VUP_PACKAGE_BUGREPORT " and provide as "
          "many detatils as possible describing how you got to this "
          "condition.");
    /* abort does not run atexit handlers, so the object balance check is skipped on this path. */
    abort();
}

void
vup_sanity_inv(const char *file, int line, const char *expr)
{
    /* Each of the three reporters differs only in the prefix naming which kind of check failed. */
    report_and_abort("Invariant check failed at %s:%d: %s", file, line, expr);
}

void
vup_sanity_pre(const char *file, int line, const char *expr)
{
    report_and_abort("Precondition check failed at %s:%d: %s", file, line,
                     expr);
}

void
vup_sanity_post(const char *file, int line, const char *expr)
{
    report_and_abort("Postcondition check failed at %s:%d: %s", file, line,
                     expr);
}
