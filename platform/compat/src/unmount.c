/* unmount(2) of Velkor over Linux's umount2(2). */
#include <sys/mount.h>

#include "velkor-compat.h"

int
unmount(const char *dir, int flags)
{
    int lflags = 0;

    if (flags & VELKOR_MNT_FORCE)
        lflags |= MNT_FORCE;
    return umount2(dir, lflags);
}
