/* Queries about the effective user. */
#include <stdlib.h>
#include <unistd.h>

#include "vup-c.h"

/* Supplementary groups, read once.  Linux allows far more than the 16 that
 * Velkor does, so the cache is sized from what getgroups reports. */
static int ngroups = -1;
static gid_t *groups = NULL;

static void
load_groups(void)
{
    for (;;) {
        int n = getgroups(0, NULL);
        INV(n >= 0);
        gid_t *buf = malloc(((size_t)n + 1) * sizeof(gid_t));
        if (buf == NULL) {
            /* No memory to learn the groups: answer "not a member". */
            ngroups = 0;
            return;
        }
        int got = getgroups(n, buf);
        if (got >= 0) {
            groups = buf;
            ngroups = got;
            return;
        }
        /* The set grew between the two calls; ask again. */
        free(buf);
    }
}

uid_t
vup_user_euid(void)
{
    return geteuid();
}

bool
vup_user_is_member_of_group(gid_t gid)
{
    if (ngroups == -1)
        load_groups();
    INV(ngroups >= 0);

    for (int i = 0; i < ngroups; i++) {
        if (groups[i] == gid)
            return true;
    }
    return false;
}

bool
vup_user_is_root(void)
{
    return geteuid() == 0;
}

bool
vup_user_is_unprivileged(void)
{
    return geteuid() != 0;
}
