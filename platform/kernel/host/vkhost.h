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
void	 vkh_memory_setup(void);	/* once, before the first allocation */
void	*vkh_alloc(size_t);		/* zeroed; aborts when the host is out */
void	 vkh_release(void *);
void	*vkh_alloc_uncleared(size_t);	/* contents undefined */
void	*vkh_realloc(void *, size_t);
/* called when the host is out of memory: 0 to give back, 1 before the end */
void	 vkh_set_memory_hook(void (*)(int last));
void	 vkh_memory_limit(long long bytes);	/* tests: bytes left to give, -1: all */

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
	X(EMSGSIZE) X(EPROTOTYPE) X(ENOPROTOOPT) X(EPROTONOSUPPORT) X(ESOCKTNOSUPPORT) \
	X(EOPNOTSUPP) X(EAFNOSUPPORT) X(EADDRINUSE) X(EADDRNOTAVAIL) \
	X(ENETDOWN) X(ECONNABORTED) X(ECONNRESET) X(ENOBUFS) X(EISCONN) \
	X(ENOTCONN) X(ETIMEDOUT) X(ECONNREFUSED) X(EHOSTUNREACH) X(EALREADY) \
	X(EINPROGRESS) X(ESTALE) X(EDQUOT)
#define VKH_ERRNO_VALUE(e) e,
/* The kernel's values of VKH_ERRNO_NAMES, in its order. */
extern const int vkh_kernel_errnos[];
/* A kernel error number as the host's errno, and back, by name.  A number
 * without a counterpart is EIO on the other side, but for the kernel's
 * pseudo errors (negative) and numbers from VKH_ERRNO_OWN on (the facade's
 * own: VK_EBALANCE, VK_EFTYPE), which stay as they are. */
#define VKH_ERRNO_OWN	1000
int	 vkh_errno_to_host(int kerr);
int	 vkh_errno_to_kernel(int herr);

/* loadable objects */
int	 vkh_dlopen(const char *path, void **handle, char *err, size_t errlen);
void	*vkh_dlsym(void *handle, const char *name);
void	 vkh_dlclose(void *handle);

/* local sockets and other descriptors of the host (hostsock.c); kernel error numbers */
#define VKH_SO_LOCAL	1	/* families as the kernel numbers them */
#define VKH_SO_INET	2
#define VKH_SO_INET6	24
#define VKH_SO_OTHER	-1
int	 vkh_fd_kind(int fd, int *is_socket, int *family, int *type,
	    int *listening, int *accmode);	/* accmode: bit 0 read, bit 1 write */
void	 vkh_fd_close(int fd);
int	 vkh_sock_listening(int fd, int *listening);
int	 vkh_fd_dup(int fd, int *newfd);
int	 vkh_sock_local_stream(int *fd);	/* non-blocking, close-on-exec */
/* Connects fd to the name the listening socket lfd is bound to: 0, EAGAIN
 * while its queue is full, or the error. */
int	 vkh_sock_connect_to(int fd, int lfd);
int	 vkh_sock_send(int fd, const void *const *base, const size_t *len, int n,
	    size_t *sent);
/*
 * Receives without waiting.  Control messages come back in the kernel's
 * layout: a 12-byte header (32-bit length, level, type), 4-byte alignment,
 * level 0xffff and type 1 for rights, whose data are host descriptors.
 * *got 0 with *ctllen 0 is the end of the stream; EAGAIN: nothing there.
 */
int	 vkh_sock_recv(int fd, void *buf, size_t len, size_t *got, void *ctl,
	    size_t ctlmax, size_t *ctllen);
int	 vkh_sock_shutdown(int fd, int how);	/* 0 read, 1 write, 2 both */
/* Waits up to ms milliseconds (< 0: no limit) for fd (-1: none) to become
 * readable (events 1) or writable (events 2): 0, EWOULDBLOCK, EINTR. */
int	 vkh_wait(int fd, int events, long ms);
int64_t	 vkh_monotonic_ms(void);

#endif
