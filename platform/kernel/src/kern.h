/*
 * Private declarations shared by the stand-in's sources: one group per
 * service, in the order of the files.  Services call each other through
 * these; none calls the facade.
 */
#ifndef KERN_PRIVATE_H
#define KERN_PRIVATE_H

#include <velkor/kernel.h>
#include "vkhost.h"

#define KMAGIC_BUF	0xb0f1b0f1u
#define KMAGIC_VNODE	0x76a0de01u
#define KMAGIC_MOUNT	0x3a0a7e01u
#define KMAGIC_POOL	0x9001ca11u
#define KMAGIC_TYPE	0x7e9e7e9eu
#define KMAGIC_GENFS	0x9e4f5a11u
#define CTL_MAXNAME_K	12

struct kmodule;
struct kdev;
struct vk_label;
struct vk_dev_stats;

/* startup.c: sets every service up, once */
void	 k_startup(void);

/* lib.c: internal allocation, not accounted */
void	*k_zalloc(size_t);
void	 k_release(void *);
char	*k_strdup(const char *);

/* console.c: balance and contract reports */
void	 k_violation(const char *fmt, ...) __printflike(1, 2);
int	 k_violation_count(void);

/* malloc.c */
MALLOC_DECLARE(M_HASH);		/* the type of hash tables */
void	 k_malloc_init(void);
int	 k_malloc_check_all(bool with_hash, struct kmodule *only);
int	 k_check_module_types(struct kmodule *);

/* pool.c */
int	 k_pool_check_all(struct kmodule *only);
int	 k_check_module_pools(struct kmodule *);

/* lock.c */
extern int k_held_mutexes;

/* clock.c: a frozen time (sec < 0: the host's), or a seeded clock */
void	 k_clock_set(int64_t sec, long nsec);
void	 k_clock_seed(uint64_t seed);

/* cred.c */
void	 k_cred_init(void);
kauth_cred_t k_cred_kernel(void);
void	 k_cred_set(uint32_t uid, uint32_t gid, const uint32_t *groups, int ngroups);
long	 k_cred_live(void);
void	 k_fsize_limit(uint64_t bytes);
uint64_t k_signals_take(void);

/* usermem.c */
bool	 k_user_range(const void *uaddr, size_t len, uint8_t **host);
int	 k_user_put(const void *data, size_t len, uint32_t *uaddr);
int	 k_user_get(uint32_t uaddr, void *data, size_t len);
void	 k_user_reset(void);

/* sysctl.c */
int	 k_sysctl_find(const char *dotted);
int	 k_sysctl_check_owner(struct kmodule *);

/* rootdev.c */
void	 k_set_root_device(const char *);

/* module.c: the module whose command is running owns what is attached */
extern struct kmodule *k_current_module;
struct kmodule *k_module_byname(const char *);
const char *k_module_name(const struct kmodule *);
int	 k_module_load(const char *path, struct kmodule **);
int	 k_module_command(struct kmodule *, int cmd, void *arg);
int	 k_module_leftovers(struct kmodule *);
void	 k_module_forget(struct kmodule *);
bool	 k_modules_none(void);

/* dev.c: block devices over disk images */
void	 k_dev_init(void);
int	 k_dev_attach(const char *name, const char *image, int flags);
int	 k_dev_detach(const char *name);
int	 k_dev_set_label(const char *name, const struct vk_label *);
int	 k_dev_set_fail(const char *name, int which, unsigned long n, int sticky);
int	 k_dev_set_fail_range(const char *name, int which, uint64_t off,
	    uint64_t len);
int	 k_dev_get_stats(const char *name, struct vk_dev_stats *);
struct kdev *k_dev_byname(const char *);
struct kdev *k_dev_bydev(dev_t);
struct vnode *k_dev_vnode(struct kdev *);
int	 k_dev_rw(struct kdev *, int write, uint64_t off, void *buf, size_t len);
/* Device I/O that keeps the buffer cache of the device vnode coherent. */
int	 k_devvp_rw(struct vnode *devvp, int write, uint64_t off, void *buf, size_t len);

/* buf.c: the buffer cache */
void	 k_buf_init(void);
int	 k_buf_held(void);
int	 k_buf_dirty_count(void);
void	 k_buf_reclaim(void);
void	 k_buf_push_all(void);
int	 k_buf_sync_vnode(struct vnode *, bool invalidate);
void	 k_buf_coherent(struct vnode *devvp, uint64_t off, size_t len, int write);
void	 k_buf_purge_vnode(struct vnode *);
void	 k_buf_lost_forget(uint64_t off, size_t len);
int	 k_buf_lost_take(int (*)(uint64_t, const void *, size_t, void *), void *,
	    long *unkept);

/* vnode.c */
extern int k_locked_vnodes;
void	 k_vnode_init(void);
int	 k_set_desiredvnodes(int);
struct vnode *k_vnode_alloc_raw(void);
void	 k_vclean(struct vnode *, int flags);
int	 k_vlock(struct vnode *, int flags);
int	 k_vunlock(struct vnode *);
int	 k_vislocked(struct vnode *);
bool	 k_vnode_dead(struct vnode *);
int	 k_mount_vnode_count(struct mount *);
/* Whether a vnode holds data its device has not taken: dirty pages or buffers. */
bool	 k_vnode_unwritten(struct vnode *);

/* vop.c: operation vectors and the VOP_* contract checks */
extern int k_contract_checks;
void	 k_build_vector(const struct vnodeopv_desc *);
void	 k_free_vector(const struct vnodeopv_desc *);
void	 k_vnode_lockstate_check(struct vnode *, int want, const char *op, const char *arg, const char *when);

/* dead.c */
void	 k_dead_init(void);

/* vfs.c: file-system types and mounts */
void	 k_vfs_init(void);
int	 k_vfs_count_mounts(void);
int	 k_vfs_check_owner(struct kmodule *);
void	 k_vfs_names_of(struct kmodule *, char *, size_t);
void	 k_vfs_reinit_all(void);
struct mount *k_mount_alloc(struct vfsops *);
void	 k_mount_free(struct mount *);

/* namei.c */
void	 k_namei_init(void);
int	 k_mount_point_check(const char *name);
void	 k_path_squeeze(char *);	/* runs of slashes to one, in place */
void	 k_path_logical(char *);	/* the name a look-up reaches, in place */

/* ubc.c: the page cache */
void	 k_pages_free_vnode(struct vnode *);
long	 k_pages_total(void);
size_t	 k_pages_dirty_bytes(void);
void	 k_pages_init(void);
int	 k_window_move(void *, size_t, struct uio *, int *);

/* layerfs.c: the layered-file-system library's test hooks */
void	 k_layer_fail(unsigned long n);
long	 k_layer_nodes(void);
int	 k_layer_set_debug(struct mount *, int on);
struct mount *k_layer_lower_mount(struct mount *);

/* memfs.c: the in-memory file system for tests */
int	 k_memfs_attach(const char **name);
long	 k_memfs_nodes(void);
void	 k_memfs_size(uint64_t bytes, long files);

#endif
