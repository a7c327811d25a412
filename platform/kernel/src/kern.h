/*
 * Private declarations shared by the stand-in's sources.
 */
#ifndef KERN_PRIVATE_H
#define KERN_PRIVATE_H

#include <velkor/kernel.h>
#include "vkhost.h"
#include "../facade/vkern.h"

#define KMAGIC_BUF	0xb0f1b0f1u
#define KMAGIC_VNODE	0x76a0de01u
#define KMAGIC_MOUNT	0x3a0a7e01u
#define KMAGIC_POOL	0x9001ca11u
#define KMAGIC_TYPE	0x7e9e7e9eu
#define KMAGIC_GENFS	0x9e4f5a11u
#define CTL_MAXNAME_K	12

/* internal allocation, not accounted */
void	*k_zalloc(size_t);
void	 k_release(void *);
char	*k_strdup(const char *);

/* modules: the one whose command is running owns what is attached */
struct kmodule;
extern struct kmodule *k_current_module;

/* balance and contract reports */
void	 k_violation(const char *fmt, ...) __printflike(1, 2);
int	 k_violation_count(void);
extern int k_contract_checks;
int	 k_check_ops(void);		/* after every facade call */
int	 k_check_quiescent(void);	/* nothing mounted: no live allocation */
int	 k_check_module_gone(struct kmodule *);
int	 k_malloc_check_all(bool with_hash, struct kmodule *only);
int	 k_pool_check_all(struct kmodule *only);
int	 k_sysctl_check_owner(struct kmodule *);
int	 k_vfs_check_owner(struct kmodule *);
extern long k_pnbuf_out;
extern int k_locked_vnodes;
extern int k_held_mutexes;

/* devices */
struct kdev;
struct kdev *k_dev_byname(const char *);
struct kdev *k_dev_bydev(dev_t);
struct vnode *k_dev_vnode(struct kdev *);
int	 k_dev_rw(struct kdev *, int write, uint64_t off, void *buf, size_t len);
/* Device I/O that keeps the buffer cache of the device vnode coherent. */
int	 k_devvp_rw(struct vnode *devvp, int write, uint64_t off, void *buf, size_t len);

/* buffer cache */
int	 k_buf_held(void);
int	 k_buf_dirty_count(void);
int	 k_buf_sync_vnode(struct vnode *, bool invalidate);
void	 k_buf_coherent(struct vnode *devvp, uint64_t off, size_t len, int write);
void	 k_buf_purge_vnode(struct vnode *);

/* vnodes */
void	 k_vnode_init(void);
struct vnode *k_vnode_alloc_raw(void);
void	 k_vclean(struct vnode *, int flags);
void	 k_vnode_lockstate_check(struct vnode *, int want, const char *op, const char *arg, const char *when);
int	 k_vlock(struct vnode *, int flags);
int	 k_vunlock(struct vnode *);
int	 k_vislocked(struct vnode *);
bool	 k_vnode_dead(struct vnode *);

/* vfs */
void	 k_vop_init(void);
int	 k_vfs_count_mounts(void);
int	 k_mount_vnode_count(struct mount *);

/* page cache */
void	 k_pages_free_vnode(struct vnode *);
void	 k_pages_init(void);
long	 k_pages_total(void);

/* user memory */
bool	 k_user_range(const void *uaddr, size_t len, uint8_t **host);

/* credentials */
void	 k_cred_init(void);
kauth_cred_t k_cred_kernel(void);

/* sysctl */
int	 k_sysctl_find(const char *dotted);

/* console */
void	 k_console_putc_flush(void);


int	 k_check_module_types(struct kmodule *);
int	 k_check_module_pools(struct kmodule *);
void	 k_build_vector(const struct vnodeopv_desc *);
void	 k_free_vector(const struct vnodeopv_desc *);
int	 k_window_error(const void *);
void	 k_malloc_init(void);
int	 k_done(int error);
void	 k_vfs_reinit_all(void);
void	 k_set_root_device(const char *);
struct mount *k_mount_alloc(struct vfsops *);
void	 k_mount_free(struct mount *);
struct mount *k_mount_for_path(const char *, size_t *);
#endif
