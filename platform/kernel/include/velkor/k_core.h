/*
 * Core kernel services: console output and panic, memory (malloc types,
 * kmem, pools), hash tables, locks, clock, credentials, processes, user
 * memory access, sysctl and loadable modules.
 */
#ifndef VELKOR_K_CORE_H
#define VELKOR_K_CORE_H

#include <velkor/k_base.h>
#include <velkor/k_queue.h>

/* ---- console ------------------------------------------------------------ */
#define printf		kprintf
#define vprintf		kvprintf
int	kprintf(const char *, ...) __printflike(1, 2);
int	kvprintf(const char *, va_list);
int	uprintf(const char *, ...) __printflike(1, 2);
#define LOG_EMERG	0
#define LOG_ALERT	1
#define LOG_CRIT	2
#define LOG_ERR		3
#define LOG_WARNING	4
#define LOG_NOTICE	5
#define LOG_INFO	6
#define LOG_DEBUG	7
#define log		klog
void	klog(int, const char *, ...) __printflike(2, 3);
__dead void panic(const char *, ...) __printflike(1, 2);

#define KASSERT(e)	do {						\
	if (__predict_false(!(e)))					\
		panic("kernel assertion \"%s\" failed: file \"%s\", line %d", \
		    #e, __FILE__, __LINE__);				\
} while (0)
#define KASSERTMSG(e, ...) do {						\
	if (__predict_false(!(e)))					\
		panic(__VA_ARGS__);					\
} while (0)
#define KDASSERT(e)	KASSERT(e)

/* ---- malloc types ------------------------------------------------------- */
struct malloc_type {
	struct malloc_type *ks_next;
	const char	*ks_shortdesc;
	const char	*ks_longdesc;
	long		ks_inuse;	/* live allocations */
	long		ks_memuse;	/* live bytes */
	long		ks_calls;	/* allocations ever */
	int		ks_attached;
	uint32_t	ks_magic;
};
#define MALLOC_DEFINE(type, shortdesc, longdesc)			\
	struct malloc_type type[1] = { { NULL, shortdesc, longdesc, 0, 0, 0, 0, 0 } }
#define MALLOC_JUSTDEFINE(type, shortdesc, longdesc)			\
	MALLOC_DEFINE(type, shortdesc, longdesc)
#define MALLOC_DECLARE(type)	extern struct malloc_type type[1]

MALLOC_DECLARE(M_TEMP);
MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_MOUNT);
MALLOC_DECLARE(M_VNODE);
MALLOC_DECLARE(M_IOCTLOPS);
MALLOC_DECLARE(M_UFSMNT);	/* per-mount records of file systems */

#define M_WAITOK	0x0000
#define M_NOWAIT	0x0001
#define M_ZERO		0x0002
#define M_CANFAIL	0x0004

#define malloc(size, type, flags)	kern_malloc(size, type, flags)
#define realloc(p, size, type, flags)	kern_realloc(p, size, type, flags)
#define free(p, type)			kern_free(p, type)
void	*kern_malloc(unsigned long, struct malloc_type *, int);
void	*kern_realloc(void *, unsigned long, struct malloc_type *, int);
void	 kern_free(void *, struct malloc_type *);
void	 malloc_type_attach(struct malloc_type *);
void	 malloc_type_detach(struct malloc_type *);

/* kmem(9): accounted in one internal type, balance-checked like the rest */
typedef int km_flag_t;
#define KM_SLEEP	0x01
#define KM_NOSLEEP	0x02
void	*kmem_alloc(size_t, km_flag_t);
void	*kmem_zalloc(size_t, km_flag_t);
void	 kmem_free(void *, size_t);
char	*kmem_strdup(const char *, km_flag_t);

/* ---- pools -------------------------------------------------------------- */
#define IPL_NONE	0
#define IPL_VM		1
#define IPL_BIO		2
#define IPL_SOFTNET	3

struct pool {
	TAILQ_ENTRY(pool) pr_poollist;
	const char	*pr_wchan;
	size_t		 pr_size;
	unsigned int	 pr_align;
	long		 pr_nout;	/* items handed out and not returned */
	long		 pr_nget;
	long		 pr_nput;
	int		 pr_live;
	uint32_t	 pr_magic;
	void		*pr_free;	/* returned items kept for reuse */
	long		 pr_nfree;
};
struct pool_allocator;
#define PR_WAITOK	0x01
#define PR_NOWAIT	0x00
#define PR_ZERO		0x100
#define PR_NOTOUCH	0x400
void	 pool_init(struct pool *, size_t, u_int, u_int, int, const char *,
	    struct pool_allocator *, int);
void	 pool_destroy(struct pool *);
void	*pool_get(struct pool *, int);
void	 pool_put(struct pool *, void *);

struct pool_cache {
	struct pool	pc_pool;
};
typedef struct pool_cache *pool_cache_t;
pool_cache_t pool_cache_init(size_t, u_int, u_int, u_int, const char *,
	    struct pool_allocator *, int, int (*)(void *, void *, int),
	    void (*)(void *, void *), void *);
void	 pool_cache_destroy(pool_cache_t);
void	*pool_cache_get(pool_cache_t, int);
void	 pool_cache_put(pool_cache_t, void *);
#define POOL_PADDR_INVALID	((paddr_t)-1)
void	*pool_cache_get_paddr(pool_cache_t, int, paddr_t *);
void	 pool_cache_put_paddr(pool_cache_t, void *, paddr_t);

/* Path-name buffers (MAXPATHLEN bytes); every one taken must be given back. */
extern pool_cache_t pnbuf_cache;
#define PNBUF_GET()	((char *)pool_cache_get(pnbuf_cache, PR_WAITOK))
#define PNBUF_PUT(p)	pool_cache_put(pnbuf_cache, (void *)(p))

/* ---- hash tables --------------------------------------------------------- */
enum hashtype { HASH_LIST, HASH_SLIST, HASH_TAILQ };
/* An array of power-of-two many empty list heads of the given kind;
 * *mask = count - 1.  Allocated in M_TEMP-like accounting of its own. */
void	*hashinit(u_int, enum hashtype, bool, u_long *);
void	 hashdone(void *, enum hashtype, u_long);
uint32_t hash32_buf(const void *, size_t, uint32_t);
uint32_t hash32_str(const void *, uint32_t);
#define HASH32_BUF_INIT	5381
#define HASH32_STR_INIT	5381

/* ---- locks -------------------------------------------------------------- */
/* The kernel runs one thread at a time, so a lock is a checked state:
 * entering a held mutex, or leaving a free one, is a panic. */
typedef struct kmutex {
	int		mtx_held;
	int		mtx_init;
	const char	*mtx_file;
	int		mtx_line;
} kmutex_t;
typedef enum { MUTEX_DEFAULT, MUTEX_DRIVER, MUTEX_SPIN, MUTEX_ADAPTIVE } kmutex_type_t;
void	mutex_init(kmutex_t *, kmutex_type_t, int);
void	mutex_destroy(kmutex_t *);
#define mutex_enter(m)	mutex_enter_at(m, __FILE__, __LINE__)
void	mutex_enter_at(kmutex_t *, const char *, int);
void	mutex_exit(kmutex_t *);
int	mutex_tryenter(kmutex_t *);
int	mutex_owned(const kmutex_t *);
#define mutex_spin_enter(m)	mutex_enter(m)
#define mutex_spin_exit(m)	mutex_exit(m)

typedef enum { RW_READER, RW_WRITER } krw_t;
typedef struct krwlock {
	int		rw_readers;
	int		rw_writer;
	int		rw_init;
} krwlock_t;
void	rw_init(krwlock_t *);
void	rw_destroy(krwlock_t *);
void	rw_enter(krwlock_t *, krw_t);
int	rw_tryenter(krwlock_t *, krw_t);
void	rw_exit(krwlock_t *);
int	rw_lock_held(krwlock_t *);
int	rw_write_held(krwlock_t *);

typedef struct kcondvar { int cv_waiters; } kcondvar_t;
void	cv_init(kcondvar_t *, const char *);
void	cv_destroy(kcondvar_t *);
void	cv_wait(kcondvar_t *, kmutex_t *);
int	cv_timedwait(kcondvar_t *, kmutex_t *, int);
void	cv_signal(kcondvar_t *);
void	cv_broadcast(kcondvar_t *);

static inline uint32_t atomic_inc_uint_nv(volatile uint32_t *p) { return ++*p; }
static inline uint32_t atomic_dec_uint_nv(volatile uint32_t *p) { return --*p; }
static inline void atomic_inc_uint(volatile uint32_t *p) { ++*p; }
static inline void atomic_dec_uint(volatile uint32_t *p) { --*p; }
static inline void atomic_add_int(volatile uint32_t *p, int d) { *p += (uint32_t)d; }
#define membar_sync()		__sync_synchronize()
#define membar_producer()	__sync_synchronize()
#define membar_consumer()	__sync_synchronize()

void	kpause(const char *, bool, int, kmutex_t *);
void	yield(void);
#define preempt()	((void)0)

/* ---- clock -------------------------------------------------------------- */
extern int hz;
extern volatile time_t time_second;	/* refreshed by every clock read */
extern volatile time_t time_uptime;
void	nanotime(struct timespec *);
void	getnanotime(struct timespec *);
void	microtime(struct timeval *);
void	getmicrotime(struct timeval *);
void	nanouptime(struct timespec *);
void	getnanouptime(struct timespec *);
#define vfs_timestamp(ts)	getnanotime(ts)

/* ---- processes and credentials ------------------------------------------ */
struct rlimit {
	uint64_t	rlim_cur;
	uint64_t	rlim_max;
};
#define RLIM_INFINITY	(~(uint64_t)0 >> 1)
#define RLIMIT_CPU	0
#define RLIMIT_FSIZE	1
#define RLIMIT_DATA	2
#define RLIMIT_STACK	3
#define RLIMIT_CORE	4
#define RLIMIT_NOFILE	8
#define RLIM_NLIMITS	10

typedef struct kauth_cred *kauth_cred_t;
struct vmspace;
struct proc {
	pid_t		 p_pid;
	kauth_cred_t	 p_cred;
	struct vmspace	*p_vmspace;
	struct rlimit	 p_rlimit[RLIM_NLIMITS];
	uint64_t	 p_sigpending;	/* bit (n - 1) for signal n */
	char		 p_comm[32];
};
struct lwp {
	struct proc	*l_proc;
	kauth_cred_t	 l_cred;
	int		 l_lid;
	int		 l_dupfd;	/* descriptor handed to the open system call */
};
typedef struct lwp lwp_t;
typedef struct proc proc_t;
extern struct lwp lwp0;
extern struct proc proc0;
struct lwp *k_curlwp(void);
#define curlwp		(k_curlwp())
#define curproc		(curlwp->l_proc)
extern kmutex_t *proc_lock;
void	psignal(struct proc *, int);
#define SIGHUP		1
#define SIGINT		2
#define SIGKILL		9
#define SIGPIPE		13
#define SIGTERM		15
#define SIGCHLD		17
#define SIGXFSZ		25

#define NOCRED	((kauth_cred_t)-1)	/* no credential available */
#define FSCRED	((kauth_cred_t)-2)	/* the kernel's own */
kauth_cred_t kauth_cred_get(void);
uid_t	kauth_cred_getuid(kauth_cred_t);
uid_t	kauth_cred_geteuid(kauth_cred_t);
uid_t	kauth_cred_getsvuid(kauth_cred_t);
gid_t	kauth_cred_getgid(kauth_cred_t);
gid_t	kauth_cred_getegid(kauth_cred_t);
u_int	kauth_cred_ngroups(kauth_cred_t);
gid_t	kauth_cred_group(kauth_cred_t, u_int);
int	kauth_cred_groupmember(kauth_cred_t, gid_t, int *);
int	kauth_cred_ismember_gid(kauth_cred_t, gid_t, int *);
kauth_cred_t kauth_cred_alloc(void);
kauth_cred_t kauth_cred_dup(kauth_cred_t);
void	kauth_cred_hold(kauth_cred_t);
void	kauth_cred_free(kauth_cred_t);
void	kauth_cred_seteuid(kauth_cred_t, uid_t);
void	kauth_cred_setegid(kauth_cred_t, gid_t);
void	kauth_cred_setuid(kauth_cred_t, uid_t);
void	kauth_cred_setgid(kauth_cred_t, gid_t);
int	kauth_cred_setgroups(kauth_cred_t, const gid_t *, size_t, uid_t, int);
int	kauth_cred_getgroups(kauth_cred_t, gid_t *, size_t, int);
#define UIO_SYSSPACE_GROUPS	0
#define KAUTH_GENERIC_ISSUSER	1
/* 0 when the credential may act as the superuser, else EPERM. */
int	kauth_authorize_generic(kauth_cred_t, int, void *);

/* ---- user memory ---------------------------------------------------------
 * User programs live in a 32-bit address space: a user address is a 32-bit
 * number carried in a pointer.  An address outside the mapped user memory
 * gives EFAULT. */
int	copyin(const void *uaddr, void *kaddr, size_t);
int	copyout(const void *kaddr, void *uaddr, size_t);
int	copyinstr(const void *uaddr, void *kaddr, size_t, size_t *done);
int	copyoutstr(const void *kaddr, void *uaddr, size_t, size_t *done);
int	copystr(const void *kfaddr, void *kdaddr, size_t, size_t *done);
int	kcopy(const void *, void *, size_t);

/* ---- sysctl -------------------------------------------------------------- */
#define CTL_EOL		(-1)
#define CTL_QUERY	(-2)
#define CTL_CREATE	(-3)
#define CTL_CREATESYM	(-4)
#define CTL_DESTROY	(-5)
#define CTL_UNSPEC	0
#define CTL_KERN	1
#define CTL_VM		2
#define CTL_VFS		3
#define CTL_NET		4
#define CTL_DEBUG	5
#define CTL_HW		6
#define CTLTYPE_NODE	1
#define CTLTYPE_INT	2
#define CTLTYPE_STRING	3
#define CTLTYPE_QUAD	4
#define CTLTYPE_STRUCT	5
#define CTLTYPE_BOOL	6
#define CTLFLAG_READONLY	0x00000000
#define CTLFLAG_READWRITE	0x00000070
#define CTLFLAG_PERMANENT	0x00000100
#define CTLFLAG_ANYWRITE	0x00000080
#define CTLFLAG_IMMEDIATE	0x00000800
#define SYSCTL_DESCR(s)		s
#define SYSCTL_NAMELEN		32

struct sysctlnode {
	int		 sysctl_num;
	int		 sysctl_type;
	int		 sysctl_flags;
	char		 sysctl_name[SYSCTL_NAMELEN];
	const char	*sysctl_desc;
	struct sysctlnode *sysctl_parent;
	struct sysctlnode *sysctl_child;	/* first child */
	struct sysctlnode *sysctl_sibling;
	int		 sysctl_refs;		/* creations that share this node */
	int64_t		 sysctl_qdata;
	void		*sysctl_data;
	size_t		 sysctl_size;
};
struct sysctllog;
#define SYSCTLFN_PROTO	const int *, u_int, void *, size_t *, const void *, size_t, \
	const int *, struct lwp *, const struct sysctlnode *
typedef int (*sysctlfn)(SYSCTLFN_PROTO);
int	sysctl_createv(struct sysctllog **, int, const struct sysctlnode **,
	    const struct sysctlnode **, int, int, const char *, const char *,
	    sysctlfn, u_quad_t, void *, size_t, ...);
void	sysctl_teardown(struct sysctllog **);

/* ---- modules ------------------------------------------------------------- */
typedef enum modcmd {
	MODULE_CMD_INIT = 0,
	MODULE_CMD_FINI = 1,
	MODULE_CMD_STAT = 2,
	MODULE_CMD_AUTOUNLOAD = 3
} modcmd_t;
typedef enum modclass {
	MODULE_CLASS_ANY,
	MODULE_CLASS_MISC,
	MODULE_CLASS_VFS,
	MODULE_CLASS_DRIVER,
	MODULE_CLASS_EXEC,
	MODULE_CLASS_SECMODEL
} modclass_t;
typedef struct modinfo {
	u_int		mi_version;
	modclass_t	mi_class;
	int		(*mi_modcmd)(modcmd_t, void *);
	const char	*mi_name;
	const char	*mi_required;
} modinfo_t;
#define MODINFO_VERSION	1
/* Declares the module: its command is the static function name_modcmd.
 * The loader finds the record through the exported pointer below. */
#define MODULE(class, name, required)					\
	static int name##_modcmd(modcmd_t, void *);			\
	const modinfo_t name##_modinfo = {				\
		MODINFO_VERSION, class, name##_modcmd, #name, required	\
	};								\
	__attribute__((__visibility__("default")))			\
	const modinfo_t * const velkor_module_info = &name##_modinfo

/* ---- devices ------------------------------------------------------------- */
typedef struct device *device_t;
enum devclass { DV_DULL, DV_CPU, DV_DISK, DV_IFNET, DV_TAPE, DV_TTY };
extern device_t root_device;
enum devclass device_class(device_t);
const char *device_xname(device_t);

#endif
