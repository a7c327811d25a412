/*
 * Helpers of the discvol test programs: the kernel and the module, mounts
 * of builder images, reading files and listings through the test facade.
 */
#ifndef DVT_H
#define DVT_H

#include <stddef.h>
#include <stdint.h>

#include <vkern.h>
#include <vup-c.h>
#include <vkcheck.h>

#include "discvol_args.h"
#include "fcd.h"

#define DVT_REQUIRE_OK(expr) VKT_REQUIRE_OK(expr)
#define DVT_REQUIRE_ERR(expr, err) VKT_REQUIRE_ERR(expr, err)

/* Kernel started once; the module loaded from the build tree (or not). */
void dvt_kernel(void);
void dvt_load_module(void);
void dvt_unload_module(void);

/* Attaches image as device dev and mounts it at mnt with the arguments. */
int dvt_mount_args(const char *dev, const char *image, const char *mnt,
    int mntflags, struct filecore_mount_args *);
/* The same, read-only, owner 1000 group 100, the given mount flags. */
int dvt_mount(const char *dev, const char *image, const char *mnt,
    uint32_t flags);
/* Unmounts (the balance check must hold) and detaches the device. */
void dvt_unmount(const char *dev, const char *mnt);

/* Reads a whole file through the facade: 0 or the error; *len bytes. */
int dvt_read_all(const char *path, uint8_t **data, size_t *len);
/* Names of a directory listing in order, one per line (malloc'd). */
char *dvt_list(const char *path);

void dvt_fill(uint8_t *buf, size_t len, unsigned seed);
uint8_t *dvt_read_file(const char *path, size_t *len);
void dvt_write_file(const char *path, const void *data, size_t len);
void dvt_patch(const char *path, uint64_t offset, const void *data, size_t len);
void dvt_patch_byte(const char *path, uint64_t offset, uint8_t v);

/* A disc geometry with the usual values for the sector size and zones. */
struct fcd_geom dvt_geom(uint32_t log2secsize, uint32_t log2bpmb,
    uint32_t nzones);
/* Writes the disc to path; fails the test case on error. */
void dvt_write_disc(struct fcd *, const char *path);

#endif
