/*
 * Core kernel services: console output and panic, memory (malloc types,
 * pools), hash tables, locks, clock, credentials, processes, user
 * memory access, sysctl and loadable modules.
 */
#ifndef VELKOR_K_CORE_H
#define VELKOR_K_CORE_H

#include <velkor/k_base.h>
#include <velkor/k_queue.h>

/* ---- console ------------------------------------------------------------ */
#define printf		kprintf
int	kprintf(const char *, ...) __printflike(1, 2);
int	kvprintf(const char *, va_list);
#define log		klog
void	klog(int, const char *, ...) __printflike(2, 3);
__dead void panic(const char *, ...) __printflike(1, 2);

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
#define M_ZERO		0x0002

#define malloc(size, type, flags)	kern_malloc(size, type, flags)
#define free(p, type)			kern_free(p, type)
void	*kern_malloc(unsigned long, struct malloc_type *, int);
void	*kern_realloc(void *, unsigned long, struct malloc_type *, int);
void	 kern_free(void *, struct malloc_type *);
void	 malloc_type_attach(struct malloc_type *);
void	 malloc_type_detach(struct malloc_type *);

/* ---- pools -------------------------------------------------------------- */
#define IPL_NONE	0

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
#define PR_ZERO		0x100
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
void	*pool_cache_get(pool_cache_t, int);
void	 pool_cache_put(pool_cache_t, void *);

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
#define HASH32_BUF_INIT	5381

/* ---- locks -------------------------------------------------------------- */
/* The kernel runs one thread at a time, so a lock is a checked state:
 * entering a held mutex, or leaving a free one, is a panic. */
typedef struct {
	int		mtx_held;
	int		mtx_init;
	const char	*mtx_file;
	int		mtx_line;
} kmutex_t;
typedef enum { MUTEX_DEFAULT } kmutex_type_t;
void	mutex_init(kmutex_t *, kmutex_type_t, int);
void	mutex_destroy(kmutex_t *);
#define mutex_enter(m)	mutex_enter_at(m, __FILE__, __LINE__)
void	mutex_enter_at(kmutex_t *, const char *, int);
void	mutex_exit(kmutex_t *);
int	mutex_owned(const kmutex_t *);

typedef struct {
	int		rw_readers;
	int		rw_writer;
	int		rw_init;
} krwlock_t;
void	rw_init(krwlock_t *);
void	rw_destroy(krwlock_t *);


/* ---- clock -------------------------------------------------------------- */
extern int hz;
extern volatile time_t time_second;	/* refreshed by every clock read */
extern volatile time_t time_uptime;
void	nanotime(struct timespec *);
void	getnanotime(struct timespec *);
void	microtime(struct timeval *);

/* ---- processes and credentials ------------------------------------------ */
struct rlimit {
	uint64_t	rlim_cur;
	uint64_t	rlim_max;
};
#define RLIM_INFINITY	(~(uint64_t)0 >> 1)
#define RLIMIT_FSIZE	1
#define RLIM_NLIMITS	10

typedef struct kauth_cred *kauth_cred_t;
struct vmspace;
struct proc {
	pid_t		 p_pid;
	kauth_cred_t	 p_cred;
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
extern struct lwp lwp0;
extern struct proc proc0;
struct lwp *k_curlwp(void);
#define curlwp		(k_curlwp())
#define curproc		(curlwp->l_proc)
extern kmutex_t *proc_lock;
void	psignal(struct proc *, int);
#define SIGXFSZ		25

#define NOCRED	((kauth_cred_t)-1)	/* no credential available */
#define FSCRED	((kauth_cred_t)-2)	/* the kernel's own */
kauth_cred_t kauth_cred_get(void);
uid_t	kauth_cred_getuid(kauth_cred_t);
uid_t	kauth_cred_geteuid(kauth_cred_t);
gid_t	kauth_cred_getgid(kauth_cred_t);
gid_t	kauth_cred_getegid(kauth_cred_t);
u_int	kauth_cred_ngroups(kauth_cred_t);
gid_t	kauth_cred_group(kauth_cred_t, u_int);
int	kauth_cred_groupmember(kauth_cred_t, gid_t, int *);
kauth_cred_t kauth_cred_alloc(void);
kauth_cred_t kauth_cred_dup(kauth_cred_t);
void	kauth_cred_free(kauth_cred_t);
void	kauth_cred_seteuid(kauth_cred_t, uid_t);
void	kauth_cred_setegid(kauth_cred_t, gid_t);
void	kauth_cred_setuid(kauth_cred_t, uid_t);
void	kauth_cred_setgid(kauth_cred_t, gid_t);
int	kauth_cred_setgroups(kauth_cred_t, const gid_t *, size_t, uid_t, int);
int	kauth_cred_getgroups(kauth_cred_t, gid_t *, size_t, int);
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
int	copystr(const void *kfaddr, void *kdaddr, size_t, size_t *done);

/* ---- sysctl -------------------------------------------------------------- */
#define CTL_EOL		(-1)
#define CTL_CREATE	(-3)
#define CTL_VFS		3
#define CTLTYPE_NODE	1
#define CTLFLAG_PERMANENT	0x00000100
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
typedef enum {
	MODULE_CMD_INIT = 0,
	MODULE_CMD_FINI = 1
} modcmd_t;
typedef enum { MODULE_CLASS_VFS } modclass_t;
typedef struct {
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
enum devclass { DV_DULL, DV_DISK };
extern device_t root_device;
enum devclass device_class(device_t);

#endif
