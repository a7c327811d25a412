/*
 * The narrow interface between the kernel stand-in and the host C library.
 * Only basic types cross it, so kernel sources and host sources never see
 * each other's headers.
 */
#ifndef VKHOST_H
#define VKHOST_H

#include <stddef.h>
#include <stdint.h>

/* memory of the host heap */
void	*vkh_alloc(size_t);		/* zeroed; aborts when the host is out */
void	 vkh_release(void *);
void	*vkh_alloc_uncleared(size_t);	/* contents undefined */
void	*vkh_realloc(void *, size_t);

/* console and panic */
void	 vkh_console_write(const char *, size_t);
const char *vkh_console_text(void);
void	 vkh_console_clear(void);
void	 vkh_console_set_echo(int);
void	 vkh_report_write(const char *, size_t);	/* balance reports */
void	 vkh_report_clear(void);
const char *vkh_report_text(void);
void	 vkh_panic(const char *) __attribute__((__noreturn__));
void	 vkh_set_panic_hook(void (*)(const char *));

/* clock */
void	 vkh_clock(int64_t *sec, long *nsec);

/* image files: descriptors of the host */
int	 vkh_file_open(const char *path, int writable, int *fd);	/* errno */
void	 vkh_file_close(int fd);
int	 vkh_file_pread(int fd, void *, size_t, uint64_t off);	/* errno; short read zero-fills */
int	 vkh_file_pwrite(int fd, const void *, size_t, uint64_t off);
int	 vkh_file_size(int fd, uint64_t *size);
int	 vkh_file_sync(int fd);

/* Error numbers that the kernel and the host both name.  The kernel's
 * values are its own; the host's differ on some machines (MIPS Linux numbers
 * most of those above ERANGE otherwise).  Both sides build a table from this
 * list, in this order. */
#define VKH_ERRNO_NAMES(X) \
	X(EPERM) X(ENOENT) X(ESRCH) X(EINTR) X(EIO) X(ENXIO) X(E2BIG) \
	X(ENOEXEC) X(EBADF) X(ECHILD) X(EAGAIN) X(ENOMEM) X(EACCES) X(EFAULT) \
	X(ENOTBLK) X(EBUSY) X(EEXIST) X(EXDEV) X(ENODEV) X(ENOTDIR) X(EISDIR) \
	X(EINVAL) X(ENFILE) X(EMFILE) X(ENOTTY) X(ETXTBSY) X(EFBIG) X(ENOSPC) \
	X(ESPIPE) X(EROFS) X(EMLINK) X(EPIPE) X(EDOM) X(ERANGE) X(EDEADLK) \
	X(ENAMETOOLONG) X(ENOLCK) X(ENOSYS) X(ENOTEMPTY) X(ELOOP) X(ENOMSG) \
	X(ENODATA) X(ETIME) X(EOVERFLOW) X(EILSEQ) X(ENOTSOCK) X(EDESTADDRREQ) \
	X(EMSGSIZE) X(EPROTOTYPE) X(ENOPROTOOPT) X(EPROTONOSUPPORT) \
	X(EOPNOTSUPP) X(EAFNOSUPPORT) X(EADDRINUSE) X(EADDRNOTAVAIL) \
	X(ENETDOWN) X(ECONNABORTED) X(ECONNRESET) X(ENOBUFS) X(EISCONN) \
	X(ENOTCONN) X(ETIMEDOUT) X(ECONNREFUSED) X(EHOSTUNREACH) X(EALREADY) \
	X(EINPROGRESS) X(ESTALE) X(EDQUOT)
#define VKH_ERRNO_VALUE(e) e,
/* The kernel's values of VKH_ERRNO_NAMES, in its order. */
extern const int vkh_kernel_errnos[];
/* A kernel error number as the host's errno, and back; a number without a
 * counterpart (the kernel's own errors, VK_EBALANCE) stays as it is. */
int	 vkh_errno_to_host(int kerr);
int	 vkh_errno_to_kernel(int herr);

/* loadable objects */
int	 vkh_dlopen(const char *path, void **handle, char *err, size_t errlen);
void	*vkh_dlsym(void *handle, const char *name);
void	 vkh_dlclose(void *handle);

#endif
