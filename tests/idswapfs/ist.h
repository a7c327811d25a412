/*
 * Helpers of the idswapfs test programs: the kernel with the module loaded,
 * an in-memory lower file system at /low with the target directory
 * /low/d, the layer at /up, calls under a chosen credential, and the
 * balance checks that end every test case.
 */
#ifndef IST_H
#define IST_H

#include <stddef.h>
#include <stdint.h>

#include <vkern.h>
#include <vup-c.h>
#include <vkcheck.h>

#include "idswapfs_args.h"

#define LOW	"/low"
#define TARGET	"/low/d"
#define UP	"/up"

#define IST_OK(expr) VKT_REQUIRE_OK(expr)
#define IST_ERR(expr, err) VKT_REQUIRE_ERR(expr, err)

/* Loads the module (path from the "kmod" configuration variable) and
 * mounts the lower file system with the target directory (mode 0777); the
 * configuration variable "vnodes", when set, is the size of the kernel's
 * vnode cache. */
void	ist_start(const vup_tc_t *tc);
/* Sets the size of the vnode cache from "vnodes" when it is set. */
void	ist_vnode_cache(const vup_tc_t *tc);
/* Builds the argument record (tables put in user memory) and mounts the
 * layer over target at mnt; returns the mount's error. */
int	ist_mount(const char *mnt, const char *target, int flags,
	    const struct idswap_id_pair *uids, int32_t nuids,
	    const struct idswap_id_pair *gids, int32_t ngids);
/* The same with the counts and table addresses as given. */
int	ist_mount_raw(const char *mnt, const char *target, int flags, int32_t nuids,
	    int32_t ngids, uint32_t uidaddr, uint32_t gidaddr);
/* Back to root, everything unmounted and unloaded; fails the test case
 * unless no credential copy, layer node, memfs node, vnode or allocation
 * is left. */
void	ist_finish(void);

/* The credential of the following calls; ngroups < 0: none. */
void	ist_as(uint32_t uid, uint32_t gid, int ngroups, ...);
void	ist_root(void);

/* Writes a file (created with mode) / reads it into buf as a string. */
int	ist_put(const char *path, uint32_t mode, const char *text);
int	ist_get(const char *path, char *buf, size_t len);
/* Fails the test case unless path is owned by uid:gid. */
#define IST_OWNER(path, u, g) ist_check_owner((path), (u), (g), __LINE__)
void	ist_check_owner(const char *path, uint32_t uid, uint32_t gid, int line);

#endif
