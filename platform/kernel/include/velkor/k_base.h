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
#define __unused		__attribute__((__unused__))
#define __used			__attribute__((__used__))
#define __packed		__attribute__((__packed__))
#define __aligned(x)		__attribute__((__aligned__(x)))
#define __dead			__attribute__((__noreturn__))
#define __printflike(a, b)	__attribute__((__format__(__printf__, a, b)))
#define __predict_true(e)	__builtin_expect(!!(e), 1)
#define __predict_false(e)	__builtin_expect(!!(e), 0)
#define __UNCONST(p)		((void *)(uintptr_t)(const void *)(p))
#define __UNVOLATILE(p)		((void *)(uintptr_t)(volatile void *)(p))
#define __KERNEL_RCSID(n, s)	struct __hack
#define __CTASSERT(x, n)	_Static_assert(x, #x)
#define CTASSERT(x)		_Static_assert(x, #x)
#define __arraycount(a)		(sizeof(a) / sizeof((a)[0]))
#define __BIT(n)		(1u << (n))
#define __STRING(x)		#x
#define __CONCAT(a, b)		a##b

/* ---- integer types ------------------------------------------------------ */
typedef uint8_t		u_int8_t;
typedef uint16_t	u_int16_t;
typedef uint32_t	u_int32_t;
typedef uint64_t	u_int64_t;
typedef unsigned char	u_char;
typedef unsigned short	u_short;
typedef unsigned int	u_int;
typedef unsigned long	u_long;
typedef int64_t		quad_t;
typedef uint64_t	u_quad_t;
typedef char *		caddr_t;
typedef long		register_t;
typedef long		ssize_t;
typedef int64_t		off_t;
typedef int64_t		daddr_t;
typedef int64_t		voff_t;
typedef size_t		vsize_t;
typedef uintptr_t	vaddr_t;
typedef uintptr_t	paddr_t;
typedef uint32_t	dev_t;		/* major in the high 16 bits */
typedef uint64_t	ino_t;
typedef uint32_t	mode_t;
typedef uint32_t	nlink_t;
typedef uint32_t	uid_t;
typedef uint32_t	gid_t;
typedef int32_t		pid_t;
typedef int64_t		time_t;
typedef int64_t		blkcnt_t;
typedef int32_t		blksize_t;
typedef uint64_t	fsblkcnt_t;
typedef uint64_t	fsfilcnt_t;
typedef uint32_t	fixpt_t;
typedef int		boolean_t;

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
#define TIMEVAL_TO_TIMESPEC(tv, ts) do {			\
	(ts)->tv_sec = (tv)->tv_sec;				\
	(ts)->tv_nsec = (tv)->tv_usec * 1000;			\
} while (0)
#define TIMESPEC_TO_TIMEVAL(tv, ts) do {			\
	(tv)->tv_sec = (ts)->tv_sec;				\
	(tv)->tv_usec = (ts)->tv_nsec / 1000;			\
} while (0)

/* ---- parameters --------------------------------------------------------- */
#define NBBY		8
#define DEV_BSHIFT	9
#define DEV_BSIZE	(1 << DEV_BSHIFT)
#define MAXBSIZE	65536
#define MAXPHYS		65536
#define PAGE_SHIFT	12
#define PAGE_SIZE	(1 << PAGE_SHIFT)
#define PAGE_MASK	(PAGE_SIZE - 1)
#define MAXNAMLEN	511
#define MAXPATHLEN	1024
#define NAME_MAX	511
#define PATH_MAX	1024
#define NGROUPS		32
#define NGROUPS_MAX	32
#define INT_MAX		0x7fffffff
#define INT_MIN		(-INT_MAX - 1)
#define UINT_MAX	0xffffffffu
#define LONG_MAX	__LONG_MAX__
#define ULONG_MAX	(__LONG_MAX__ * 2UL + 1UL)
#define INT32_MAX_	0x7fffffff
#define QUAD_MAX	INT64_MAX
#define UQUAD_MAX	UINT64_MAX
#define SSIZE_MAX	LONG_MAX

#define round_page(x)	(((x) + PAGE_MASK) & ~(vaddr_t)PAGE_MASK)
#define trunc_page(x)	((x) & ~(vaddr_t)PAGE_MASK)
#define btodb(b)	((b) >> DEV_BSHIFT)
#define dbtob(d)	((d) << DEV_BSHIFT)

#define howmany(x, y)	(((x) + ((y) - 1)) / (y))
#define roundup(x, y)	((((x) + ((y) - 1)) / (y)) * (y))
#define rounddown(x, y)	(((x) / (y)) * (y))
#define powerof2(x)	((((x) - 1) & (x)) == 0)
#define MIN(a, b)	(((a) < (b)) ? (a) : (b))
#define MAX(a, b)	(((a) > (b)) ? (a) : (b))
#define setbit(a, i)	((a)[(i) / NBBY] |= 1 << ((i) % NBBY))
#define clrbit(a, i)	((a)[(i) / NBBY] &= ~(1 << ((i) % NBBY)))
#define isset(a, i)	((a)[(i) / NBBY] & (1 << ((i) % NBBY)))
#define isclr(a, i)	(((a)[(i) / NBBY] & (1 << ((i) % NBBY))) == 0)

static inline int imin(int a, int b) { return a < b ? a : b; }
static inline int imax(int a, int b) { return a > b ? a : b; }
static inline u_int min(u_int a, u_int b) { return a < b ? a : b; }
static inline u_int max(u_int a, u_int b) { return a > b ? a : b; }
static inline long lmin(long a, long b) { return a < b ? a : b; }
static inline long lmax(long a, long b) { return a > b ? a : b; }
static inline u_long ulmin(u_long a, u_long b) { return a < b ? a : b; }
static inline u_long ulmax(u_long a, u_long b) { return a > b ? a : b; }

/* ---- byte order --------------------------------------------------------- */
#define LITTLE_ENDIAN	1234
#define BIG_ENDIAN	4321
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define BYTE_ORDER	BIG_ENDIAN
#else
#define BYTE_ORDER	LITTLE_ENDIAN
#endif
#define _BYTE_ORDER	BYTE_ORDER
#define _LITTLE_ENDIAN	LITTLE_ENDIAN
#define _BIG_ENDIAN	BIG_ENDIAN

static inline uint16_t bswap16(uint16_t x) { return (uint16_t)((x >> 8) | (x << 8)); }
static inline uint32_t bswap32(uint32_t x) { return __builtin_bswap32(x); }
static inline uint64_t bswap64(uint64_t x) { return __builtin_bswap64(x); }

#if BYTE_ORDER == LITTLE_ENDIAN
#define htole16(x)	((uint16_t)(x))
#define htole32(x)	((uint32_t)(x))
#define htole64(x)	((uint64_t)(x))
#define htobe16(x)	bswap16((uint16_t)(x))
#define htobe32(x)	bswap32((uint32_t)(x))
#define htobe64(x)	bswap64((uint64_t)(x))
#else
#define htole16(x)	bswap16((uint16_t)(x))
#define htole32(x)	bswap32((uint32_t)(x))
#define htole64(x)	bswap64((uint64_t)(x))
#define htobe16(x)	((uint16_t)(x))
#define htobe32(x)	((uint32_t)(x))
#define htobe64(x)	((uint64_t)(x))
#endif
#define le16toh(x)	htole16(x)
#define le32toh(x)	htole32(x)
#define le64toh(x)	htole64(x)
#define be16toh(x)	htobe16(x)
#define be32toh(x)	htobe32(x)
#define be64toh(x)	htobe64(x)

/* Unaligned little/big-endian access, byte by byte. */
static inline uint16_t le16dec(const void *p)
{ const uint8_t *b = p; return (uint16_t)(b[0] | (b[1] << 8)); }
static inline uint32_t le32dec(const void *p)
{ const uint8_t *b = p; return (uint32_t)b[0] | ((uint32_t)b[1] << 8) |
	((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24); }
static inline void le16enc(void *p, uint16_t v)
{ uint8_t *b = p; b[0] = (uint8_t)v; b[1] = (uint8_t)(v >> 8); }
static inline void le32enc(void *p, uint32_t v)
{ uint8_t *b = p; b[0] = (uint8_t)v; b[1] = (uint8_t)(v >> 8);
  b[2] = (uint8_t)(v >> 16); b[3] = (uint8_t)(v >> 24); }
static inline uint16_t be16dec(const void *p)
{ const uint8_t *b = p; return (uint16_t)((b[0] << 8) | b[1]); }
static inline uint32_t be32dec(const void *p)
{ const uint8_t *b = p; return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) |
	((uint32_t)b[2] << 8) | (uint32_t)b[3]; }
static inline void be16enc(void *p, uint16_t v)
{ uint8_t *b = p; b[0] = (uint8_t)(v >> 8); b[1] = (uint8_t)v; }
static inline void be32enc(void *p, uint32_t v)
{ uint8_t *b = p; b[0] = (uint8_t)(v >> 24); b[1] = (uint8_t)(v >> 16);
  b[2] = (uint8_t)(v >> 8); b[3] = (uint8_t)v; }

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
#define ENOTSUP		EOPNOTSUPP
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
#define EAUTH		80
#define ENEEDAUTH	81
/* Kernel-internal pseudo errors, never seen by user programs. */
#define EJUSTRETURN	-2
#define ERESTART	-3
#define EPASSTHROUGH	-4

/* ---- library ------------------------------------------------------------ */
/* These have the semantics of the standard C functions of the same name. */
void	*memcpy(void *, const void *, size_t);
void	*memmove(void *, const void *, size_t);
void	*memset(void *, int, size_t);
int	 memcmp(const void *, const void *, size_t);
void	*memchr(const void *, int, size_t);
size_t	 strlen(const char *);
size_t	 strnlen(const char *, size_t);
int	 strcmp(const char *, const char *);
int	 strncmp(const char *, const char *, size_t);
char	*strchr(const char *, int);
char	*strrchr(const char *, int);
char	*strcpy(char *, const char *);
char	*strncpy(char *, const char *, size_t);
char	*strstr(const char *, const char *);
int	 snprintf(char *, size_t, const char *, ...) __printflike(3, 4);
int	 vsnprintf(char *, size_t, const char *, va_list);
int	 ffs(int);
/* Kernel versions under their own names. */
#define strlcpy(d, s, n)	k_strlcpy(d, s, n)
#define strlcat(d, s, n)	k_strlcat(d, s, n)
size_t	 k_strlcpy(char *, const char *, size_t);
size_t	 k_strlcat(char *, const char *, size_t);
#define bcopy(s, d, n)		memmove(d, s, n)
#define bzero(p, n)		memset(p, 0, n)
#define bcmp(a, b, n)		memcmp(a, b, n)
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
uint32_t k_random(void);
#define random()		k_random()

#ifndef offsetof
#define offsetof(t, m)		__builtin_offsetof(t, m)
#endif
#define container_of(p, t, m)	((t *)((char *)(p) - offsetof(t, m)))

#endif
