/*
 * Helpers shared by the fatvol test programs: shell commands, images made
 * by mkfs.fat and mtools, fsck.fat's view of an image, and mounting an
 * image through the kernel stand-in.
 */
#ifndef FVT_H
#define FVT_H

#include <stddef.h>
#include <stdint.h>

#include <vkern.h>
#include <fatvol/fatvol_args.h>
#include <vup-c.h>
#include <vkcheck.h>

/* Ends the test case with a failure that names the check. */
#define FVT_REQUIRE_OK(expr) VKT_REQUIRE_OK(expr)
#define FVT_REQUIRE_ERR(expr, err) VKT_REQUIRE_ERR(expr, err)

/* Runs a shell command; fails the test case unless it exits 0. */
void fvt_sh(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Runs a shell command and returns its exit status. */
int fvt_sh_status(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Runs a shell command and returns its standard output (malloc'd). */
char *fvt_sh_out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* What `fsck.fat -v -n' reports about an image. */
struct fvt_fsck {
	unsigned sector_bytes;
	unsigned cluster_bytes;
	unsigned fat_bits;
	unsigned fat_count;
	unsigned long data_start_byte;
	unsigned long clusters;
	unsigned long used;
	unsigned long sectors;
	int status;
};
void fvt_fsck(const char *image, struct fvt_fsck *);
/* fsck.fat -n must accept the image; returns its free cluster count. */
unsigned long fvt_fsck_clean(const char *image);

/*
 * What fsck.fat -n says of an image, as far as a judge of writes on a damaged
 * volume weighs it: its
 * exit status, and the lines that tell of files lost or made up (two
 * entries of one name, clusters no file owns, a chain through a free
 * cluster, clusters that two files share).
 */
struct fvt_verdict {
	int status;
	int whole;	/* the check ran to its summary line */
	unsigned long dup, reclaimed, freecl, cross;
	unsigned long zerochain;	/* files of size 0 with a chain */
	int shared;	/* fvt_shared_clusters() */
};

/* Runs fsck.fat -n on image (its output kept in fsck.out). */
void fvt_fsck_verdict(const char *image, struct fvt_verdict *);
/* NULL, or how the volume got worse from before to after. */
const char *fvt_fsck_worse(const struct fvt_verdict *before,
    const struct fvt_verdict *after);
/* Prints the lines of fsck.out that the judge weighs. */
void fvt_fsck_show(void);
/*
 * Whether clusters of an image are claimed by two chains, or named by a
 * chain while the FAT calls them free (the next allocation shares them):
 * writes on such a volume change files they do not name.
 */
int fvt_shared_clusters(const char *image);

/* Whole file contents (malloc'd) and its length. */
uint8_t *fvt_read_file(const char *path, size_t *len);
void fvt_write_file(const char *path, const void *data, size_t len);
void fvt_patch(const char *path, long offset, const void *data, size_t len);
void fvt_patch_le16(const char *path, long offset, uint16_t v);
void fvt_patch_le32(const char *path, long offset, uint32_t v);
/* Sets entry cn of the FAT12 table that starts at fat to v (12 bits). */
void fvt_fat12_set(uint8_t *fat, uint32_t cn, uint32_t v);
int fvt_files_equal(const char *a, const char *b);

/* Kernel: initialises once, loads the module (from the build tree). */
void fvt_kernel(void);
void fvt_load_module(void);
void fvt_unload_module(void);

/* Attaches the image as device name and mounts it at mnt. */
int fvt_mount(const char *dev, const char *image, const char *mnt,
    int mntflags, uint32_t opts);
int fvt_mount_args(const char *dev, const char *image, const char *mnt,
    int mntflags, struct fatvol_args *);
/* As fvt_mount, the device answering the disk-label queries as l says. */
int fvt_mount_label(const char *dev, const char *image, const char *mnt,
    int mntflags, uint32_t opts, const struct vk_label *l);
/* Unmounts (the balance check must hold) and detaches the device. */
void fvt_unmount(const char *dev, const char *mnt);

/* Writes a file through the module / reads it back. */
void fvt_put(const char *path, const void *data, size_t len);
uint8_t *fvt_get(const char *path, size_t *len);

/*
 * Lists a directory in raw records and fails the test case unless every
 * byte of each record after its name's terminator is zero; returns the
 * number of records.
 */
int fvt_check_dirent_padding(const char *dir);

/* The fixed root directory of a FAT12/16 image (malloc'd entries). */
uint8_t *fvt_root_dir(const char *image, size_t *nentries);

/* A repeatable byte pattern. */
void fvt_fill(uint8_t *buf, size_t len, unsigned seed);

#endif
