/*
 * Test glue: kernel code that calls vnode operations directly, where the
 * facade has no call of its own.  Fixed-width types only.
 */
#ifndef DVT_GLUE_H
#define DVT_GLUE_H

#include <stdint.h>

/* Operations that change a file system, called straight on its vnodes. */
enum dvg_op {
	DVG_CREATE, DVG_MKNOD, DVG_MKDIR, DVG_REMOVE, DVG_RMDIR, DVG_RENAME,
	DVG_LINK, DVG_SYMLINK, DVG_SETATTR, DVG_WRITE, DVG_ADVLOCK,
	DVG_READLINK
};
/* The operation's result on the object at path (in its directory). */
int dvg_change(const char *dir, const char *path, enum dvg_op op);

/* VOP_READ of any vnode (directories too) at offset off. */
int dvg_read(const char *path, int64_t off, void *buf, uint32_t len,
    uint32_t *done);
/* VOP_READDIR at offset off: the new offset, the end flag, and cookies. */
int dvg_readdir(const char *path, int64_t off, void *buf, uint32_t len,
    uint32_t *done, int64_t *newoff, int *eof, int64_t *cookies,
    int *ncookies, int maxcookies);
/* VOP_LOOKUP of name in the directory at path: 0 and whether the vnode
 * found is the directory itself (*same), or the error. */
int dvg_lookup(const char *dir, const char *name, int *same);
/* VFS_VGET of a node number on the mount at mnt: 0 or the error; the node's
 * size and type (1 regular, 2 directory) when found. */
int dvg_vget(const char *mnt, uint64_t ino, uint64_t *size, int *type);
/* VOP_BMAP of block bn of the file at path: sector and run. */
int dvg_bmap(const char *path, int64_t bn, int64_t *sector, int *run);
/* VOP_PRINT and vprint of the file at path (console output). */
int dvg_print(const char *path);

#endif
