/*
 * Declarations shared by the facade's sources (facade*.c).  The facade
 * calls the services; the services never call the facade.
 */
#ifndef FACADE_INT_H
#define FACADE_INT_H

#include "kern.h"
#include "vkern.h"
#include "ksock.h"

/* facade.c: ends every call from outside with the balance checks; a
 * violation seen during the call wins over success. */
int	 f_done(int error);

/* facade_mount.c: the mount made at mntpoint, or NULL */
struct mount *f_mount_at(const char *mntpoint);
int	 f_holds_mount(const char *path);
/* 0 when the caller is the superuser, else EPERM */
int	 f_superuser(void);

/* facade_path.c: look-up helpers */
void	 f_nd_init(struct nameidata *, int op, int flags, const char *path);
int	 f_lookup_locked(const char *path, struct vnode **);
void	 f_abort_parent(struct vnode *dvp, struct componentname *, struct vnode *vp);
int	 f_getattr_locked(struct vnode *, struct vk_stat *);

#endif
