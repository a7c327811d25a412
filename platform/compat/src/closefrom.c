/* Closing every descriptor from a given one upwards. */
#include <errno.h>
#include <unistd.h>
#include <sys/syscall.h>

#include "velkor-compat.h"

int
velkor_closefrom(int fd)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, (unsigned int)fd, ~0U, 0) == 0)
        return 0;
#endif
    /* Older kernels: walk the descriptor table up to its limit. */
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0)
        max = 1024;
    for (long i = fd; i < max; i++)
        (void)close((int)i);
    return 0;
}
