/*
 * Whether a directory entry is the root of a mount.  Velkor tells mount
 * points by their device number alone; Linux also has bind mounts, whose
 * root has the device of the file system it comes from (and a file can be
 * bound over a file), so the kernel is asked directly.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "velkor-compat.h"

int
velkor_is_mount_rootat(int dirfd, const char *name)
{
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx stx;

    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE, &stx) == -1)
        return -1;
    if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    (void)dirfd;
    (void)name;
#endif
    /* The kernel cannot tell: the caller compares devices. */
    return VELKOR_MOUNT_ROOT_UNKNOWN;
}
