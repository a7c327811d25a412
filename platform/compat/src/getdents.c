/*
 * Reading a directory into the caller's buffer.  Velkor's getdents(2) fills
 * it with `struct dirent' records; glibc's getdents64 does the same, and
 * with 64-bit file offsets its `struct dirent' has that record's layout.
 */
#include <dirent.h>
#include <sys/types.h>

#include "velkor-compat.h"

_Static_assert(sizeof(struct dirent) == sizeof(struct dirent64),
               "struct dirent must have the layout of the kernel's records");

ssize_t
velkor_getdents(int fd, void *buf, size_t len)
{
    return getdents64(fd, buf, len);
}
