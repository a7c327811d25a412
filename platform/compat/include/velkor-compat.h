/*
 * velkor-compat.h: Linux stand-ins for Velkor interfaces.
 *
 * Velkor's C library and kernel offer a few calls that Linux lacks or spells
 * differently.  Code that needs one of them includes this header and calls
 * the name below; on Velkor these map straight to the system's own calls.
 *
 * - velkor_unmountat(dirfd, name, flags): detach the file system mounted on
 *   the entry `name' of the directory open on `dirfd' (AT_FDCWD: the current
 *   directory; an absolute `name' ignores `dirfd'), never following a
 *   symbolic link at `name'.  Velkor's unmount(2) in its descriptor form;
 *   here it is umount2(2), which reaches the directory through
 *   /proc/self/fd (which must be mounted).  Flags are Velkor's MNT_* flags;
 *   the only one honoured is VELKOR_MNT_FORCE (mapped to MNT_FORCE).
 *   Returns 0, or -1 with errno set.
 *
 * - velkor_getopt(argc, argv, optstring): getopt(3) as Velkor's C library
 *   does it: option parsing stops at the first operand (glibc would permute
 *   the arguments and look for options after operands).  Uses the ordinary
 *   optarg, optind, optopt and opterr.  An optstring that begins with ':'
 *   reports missing arguments with ':' as usual.
 *
 * - velkor_closefrom(fd): close every descriptor from `fd' upwards; what
 *   Velkor spells fcntl(fd, F_CLOSEM).  Returns 0, or -1 with errno set.
 *
 * - velkor_is_mount_rootat(dirfd, name): 1 when the entry `name' of the
 *   directory open on `dirfd' (AT_FDCWD: the current directory) is the root
 *   of a mounted file system, 0 when not, VELKOR_MOUNT_ROOT_UNKNOWN when
 *   the kernel cannot tell (the caller then compares device numbers), -1
 *   with errno set when its status cannot be read.  A symbolic link is
 *   not followed.  On Velkor a mount point differs from its parent in its
 *   device number; on Linux a bind mount (of a directory, or of a file over
 *   a file) does not, so this asks the kernel (statx(2)).
 *
 * - velkor_getdents(fd, buf, len): Velkor's getdents(2): reads entries of
 *   the directory open on `fd' into `buf', as `struct dirent' records of
 *   d_reclen bytes each (walk them by d_reclen; d_name ends in a NUL).
 *   Returns the number of bytes filled, 0 at the end of the directory, or
 *   -1 with errno set.  Unlike readdir(3) it needs no memory of its own.
 *   `buf' must be aligned for `struct dirent' and hold at least one record.
 *
 * - S_IFWHT, S_ISWHT(m): the whiteout file type of union mounts.  Linux has
 *   no such type in stat(2) (overlayfs shows whiteouts as 0/0 character
 *   devices), so S_ISWHT is never true for a Linux status record; the
 *   constant is Velkor's value.
 */
#ifndef VELKOR_COMPAT_H
#define VELKOR_COMPAT_H

#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELKOR_MNT_FORCE 0x00080000

int velkor_getopt(int, char *const *, const char *);
int velkor_closefrom(int);
#define VELKOR_MOUNT_ROOT_UNKNOWN 2
int velkor_is_mount_rootat(int, const char *);
int velkor_unmountat(int, const char *, int);
ssize_t velkor_getdents(int, void *, size_t);

#ifndef S_IFWHT
#  define S_IFWHT 0160000
#endif
#ifndef S_ISWHT
#  define S_ISWHT(m) (((m) & S_IFMT) == S_IFWHT)
#endif

#ifdef __cplusplus
}
#endif

#endif /* !defined(VELKOR_COMPAT_H) */
