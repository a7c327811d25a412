/*
 * Kernel base types, compiler helpers, byte order and the small library
 * every kernel source may use.  Kernel code sees only these headers and the
 * compiler's own freestanding ones.
 */
#ifndef VELKOR_K_BASE_H
#define VELKOR_K_BASE_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>
#include <stdarg.h>

#define _KERNEL 1

/* ---- compiler helpers --------------------------------------------------- */
#define __dead			__attribute__((__noreturn__))
#define __printflike(a, b)	__attribute__((__format__(__printf__, a, b)))
#define __UNCONST(p)		((void *)(uintptr_t)(const void *)(p))
#define CTASSERT(x)		_Static_assert(x, #x)
#define __arraycount(a)		(sizeof(a) / sizeof((a)[0]))

/* ---- integer types ------------------------------------------------------ */
typedef unsigned char	u_char;
typedef unsigned int	u_int;
typedef unsigned long	u_long;
typedef uint64_t	u_quad_t;
typedef long		register_t;
typedef int64_t		off_t;
typedef int64_t		daddr_t;
typedef int64_t		voff_t;
typedef size_t		vsize_t;
typedef uintptr_t	vaddr_t;
typedef uint32_t	dev_t;		/* major in the high 16 bits */
typedef uint64_t	ino_t;
typedef uint32_t	mode_t;
typedef uint32_t	nlink_t;
typedef uint32_t	uid_t;
typedef uint32_t	gid_t;
typedef int32_t		pid_t;
typedef int64_t		time_t;
typedef int32_t		blksize_t;
typedef uint64_t	fsblkcnt_t;
typedef uint64_t	fsfilcnt_t;

/* A user-space address of the 32-bit target, as stored in records that
 * user programs hand to the kernel. */
typedef uint32_t	uaddr32_t;
#define UADDR32_PTR(a)	((void *)(uintptr_t)(uint32_t)(a))

#define NODEV		((dev_t)-1)
#define major(d)	((int32_t)(((uint32_t)(d) >> 16) & 0xffff))
#define minor(d)	((int32_t)((uint32_t)(d) & 0xffff))
#define makedev(x, y)	((dev_t)((((uint32_t)(x) & 0xffff) << 16) | ((uint32_t)(y) & 0xffff)))

struct timespec {
	time_t	tv_sec;
	long	tv_nsec;
};
struct timeval {
	time_t	tv_sec;
	long	tv_usec;
};

/* ---- parameters --------------------------------------------------------- */
#define DEV_BSHIFT	9
#define DEV_BSIZE	(1 << DEV_BSHIFT)
#define MAXBSIZE	65536
#define PAGE_SHIFT	12
#define PAGE_SIZE	(1 << PAGE_SHIFT)
#define PAGE_MASK	(PAGE_SIZE - 1)
#define MAXNAMLEN	511
#define MAXPATHLEN	1024
#define NAME_MAX	511
#define PATH_MAX	1024
#define NGROUPS		32

#define round_page(x)	(((x) + PAGE_MASK) & ~(vaddr_t)PAGE_MASK)
#define trunc_page(x)	((x) & ~(vaddr_t)PAGE_MASK)

#define powerof2(x)	((((x) - 1) & (x)) == 0)
#define MIN(a, b)	(((a) < (b)) ? (a) : (b))
#define MAX(a, b)	(((a) > (b)) ? (a) : (b))

/* ---- byte order --------------------------------------------------------- */
/* Unaligned little-endian access, byte by byte. */
static inline uint16_t le16dec(const void *p)
{ const uint8_t *b = p; return (uint16_t)(b[0] | (b[1] << 8)); }
static inline uint32_t le32dec(const void *p)
{ const uint8_t *b = p; return (uint32_t)b[0] | ((uint32_t)b[1] << 8) |
	((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24); }
static inline void le32enc(void *p, uint32_t v)
{ uint8_t *b = p; b[0] = (uint8_t)v; b[1] = (uint8_t)(v >> 8);
  b[2] = (uint8_t)(v >> 16); b[3] = (uint8_t)(v >> 24); }

/* ---- error numbers ------------------------------------------------------ */
#define EPERM		1
#define ENOENT		2
#define ESRCH		3
#define EINTR		4
#define EIO		5
#define ENXIO		6
#define E2BIG		7
#define ENOEXEC		8
#define EBADF		9
#define ECHILD		10
#define EAGAIN		11
#define EWOULDBLOCK	EAGAIN
#define ENOMEM		12
#define EACCES		13
#define EFAULT		14
#define ENOTBLK		15
#define EBUSY		16
#define EEXIST		17
#define EXDEV		18
#define ENODEV		19
#define ENOTDIR		20
#define EISDIR		21
#define EINVAL		22
#define ENFILE		23
#define EMFILE		24
#define ENOTTY		25
#define ETXTBSY		26
#define EFBIG		27
#define ENOSPC		28
#define ESPIPE		29
#define EROFS		30
#define EMLINK		31
#define EPIPE		32
#define EDOM		33
#define ERANGE		34
#define EDEADLK		35
#define ENAMETOOLONG	36
#define ENOLCK		37
#define ENOSYS		38
#define ENOTEMPTY	39
#define ELOOP		40
#define ENOMSG		42
#define ENODATA		61
#define ETIME		62
#define EOVERFLOW	75
#define EFTYPE		79	/* inappropriate file type or format */
#define EILSEQ		84
#define ENOTSOCK	88
#define EDESTADDRREQ	89
#define EMSGSIZE	90
#define EPROTOTYPE	91
#define ENOPROTOOPT	92
#define EPROTONOSUPPORT	93
#define EOPNOTSUPP	95
#define EAFNOSUPPORT	97
#define EADDRINUSE	98
#define EADDRNOTAVAIL	99
#define ENETDOWN	100
#define ECONNABORTED	103
#define ECONNRESET	104
#define ENOBUFS		105
#define EISCONN		106
#define ENOTCONN	107
#define ETIMEDOUT	110
#define ECONNREFUSED	111
#define EHOSTUNREACH	113
#define EALREADY	114
#define EINPROGRESS	115
#define ESTALE		116
#define EDQUOT		122
/* Kernel-internal pseudo errors, never seen by user programs. */
#define EJUSTRETURN	-2
#define ERESTART	-3
#define EPASSTHROUGH	-4

/* ---- library ------------------------------------------------------------ */
/* These have the semantics of the standard C functions of the same name. */
void	*memcpy(void *, const void *, size_t);
void	*memset(void *, int, size_t);
int	 memcmp(const void *, const void *, size_t);
void	*memchr(const void *, int, size_t);
size_t	 strlen(const char *);
int	 strcmp(const char *, const char *);
int	 strncmp(const char *, const char *, size_t);
char	*strchr(const char *, int);
int	 snprintf(char *, size_t, const char *, ...) __printflike(3, 4);
int	 vsnprintf(char *, size_t, const char *, va_list);
int	 ffs(int);
/* Kernel versions under their own names. */
#define strlcpy(d, s, n)	k_strlcpy(d, s, n)
size_t	 k_strlcpy(char *, const char *, size_t);
/*
 * Names and directory entries are compared a few bytes at a time: such
 * comparisons are done in line, longer ones by the library.
 */
static inline int
k_memcmp(const void *a, const void *b, size_t n)
{
	if (n > 16)
		return (memcmp)(a, b, n);
	const unsigned char *p = a, *q = b;
	for (; n > 0; n--, p++, q++)
		if (*p != *q)
			return *p - *q;
	return 0;
}
#define memcmp(a, b, n)		k_memcmp(a, b, n)
int	 ilog2(uint32_t);

#ifndef offsetof
#define offsetof(t, m)		__builtin_offsetof(t, m)
#endif
#define container_of(p, t, m)	((t *)((char *)(p) - offsetof(t, m)))

#endif
