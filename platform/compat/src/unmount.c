/* Velkor's unmount(2), relative to a directory descriptor, over Linux's
 * umount2(2). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>

#include "velkor-compat.h"

static int
linux_flags(int flags)
{
    return (flags & VELKOR_MNT_FORCE) ? MNT_FORCE : 0;
}

int
velkor_unmountat(int dirfd, const char *name, int flags)
{
    const int lflags = linux_flags(flags) | UMOUNT_NOFOLLOW;
    char path[64 + 4096];

    if (dirfd == AT_FDCWD || name[0] == '/')
        return umount2(name, lflags);
    /* umount2 has no descriptor form: the directory is reached through
     * its descriptor's entry in /proc, which names that very directory
     * whatever became of the path it was opened by. */
    if (dirfd < 0) {
        errno = EBADF;
        return -1;
    }
    if ((size_t)snprintf(path, sizeof(path), "/proc/self/fd/%d/%s", dirfd,
                         name) >= sizeof(path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return umount2(path, lflags);
}
