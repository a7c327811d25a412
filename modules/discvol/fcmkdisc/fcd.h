/*
 * fcd: makes FileCore disc images, for fcmkdisc and the tests of discvol.
 *
 * A disc is described by its geometry; fragments are placed in the zone
 * map by the caller (zones and sizes of their pieces) or by the builder;
 * files and directories are entries of 2048-byte directories, kept sorted
 * by name as the format wants.  fcd_write() lays out the boot block, the
 * map, every directory and the data in a sparse image file.
 */
#ifndef FCD_H
#define FCD_H

#include <stddef.h>
#include <stdint.h>

struct fcd_geom {
	uint32_t log2secsize;	/* 9 (512) or more */
	uint32_t idlen;		/* bits of a fragment id */
	uint32_t log2bpmb;	/* log2 bytes per map bit */
	uint32_t nzones;
	uint32_t zone_spare;	/* bits of each map block that are not allocation */
	uint32_t log2share;	/* sharing unit: 1 << log2share sectors */
	int	 big;		/* disc size with a high word */
	uint64_t disc_size;	/* bytes (0: as much as the zones cover) */
};

struct fcd;
struct fcd_dir;

#define FCD_ATTR_R	0x01	/* owner readable */
#define FCD_ATTR_W	0x02
#define FCD_ATTR_DIR	0x08
#define FCD_ATTR_OR	0x20	/* others readable */

/* A new disc; the root directory is fragment 2 in the middle zone. */
struct fcd *fcd_new(const struct fcd_geom *);
void fcd_free(struct fcd *);
struct fcd_dir *fcd_root(struct fcd *);
/* The root directory's indirect disc address. */
uint32_t fcd_root_addr(struct fcd *);
/* Ids per zone of the disc. */
uint32_t fcd_ids_per_zone(struct fcd *);

/*
 * A new fragment whose id is taken from the id range of zone idzone (its
 * search starts there), made of n pieces: piece i lies in zone zones[i]
 * and holds at least bytes[i] bytes (whole map bits, at least idlen + 1).
 * Pieces in one zone lie in the order given.  Returns the fragment id,
 * 0 when there is no room.
 */
uint32_t fcd_frag(struct fcd *, uint32_t idzone, int n, const uint32_t *zones,
    const uint64_t *bytes);
/* Bytes a fragment holds (its pieces in the order the map is searched). */
uint64_t fcd_frag_size(struct fcd *, uint32_t frag);
/* Where the object at addr starts in its fragment, in bytes. */
uint64_t fcd_obj_start(struct fcd *, uint32_t addr);
/* Writes bytes of the object at addr (from its offset off) to the image. */
int fcd_obj_write(struct fcd *, uint32_t addr, uint64_t off, const void *,
    size_t);
/* The disc byte of offset off of the object at addr, or ~0 when outside. */
uint64_t fcd_obj_disc_byte(struct fcd *, uint32_t addr, uint64_t off);

/*
 * Entries.  name: up to 10 bytes as stored ('/' stays '/'); a name of 10
 * bytes has no terminator.  load/exec: the entry's load and execution
 * addresses.  addr 0 asks the builder for a fragment of its own, in the
 * next zone in turn.  Returns the object's address, 0 on failure.
 */
uint32_t fcd_file(struct fcd *, struct fcd_dir *, const char *name,
    uint32_t addr, const void *data, size_t len, uint32_t load, uint32_t exec,
    uint8_t attr);
/* A file whose length field says len, with data of dlen bytes written. */
uint32_t fcd_file_len(struct fcd *, struct fcd_dir *, const char *name,
    uint32_t addr, uint32_t len, const void *data, size_t dlen,
    uint32_t load, uint32_t exec, uint8_t attr);
struct fcd_dir *fcd_mkdir(struct fcd *, struct fcd_dir *, const char *name,
    uint32_t addr, uint32_t load, uint32_t exec, uint8_t attr);
uint32_t fcd_dir_addr(struct fcd_dir *);
/* Keeps the entries in the order they were added (no sorting). */
void fcd_dir_unsorted(struct fcd_dir *);
/* Sets the parent address the directory's tail names. */
void fcd_dir_parent(struct fcd_dir *, uint32_t addr);

/* Time stamp helpers: centiseconds since 1900 into load/exec addresses. */
void fcd_stamp(uint64_t cs, uint32_t *load, uint32_t *exec);
uint64_t fcd_unix_cs(int64_t unix_sec, unsigned centis);

/*
 * Writes the image: boot block, map, directories, and the data written
 * with fcd_obj_write (kept in memory until then).  Returns 0 or an errno.
 */
int fcd_write(struct fcd *, const char *path);
/* The disc record as it went into the map (60 bytes), after fcd_write. */
const uint8_t *fcd_discrec(struct fcd *);
/* Byte offset in the image of zone z's map block, after fcd_write. */
uint64_t fcd_map_byte(struct fcd *, uint32_t z);
/* Byte offset in the image of the directory at addr, after fcd_write. */
uint64_t fcd_dir_byte(struct fcd *, uint32_t addr);

/* Fixes the boot block's check byte of an image after a patch. */
int fcd_fix_bootblock(const char *path);
/* The check byte rule over 511 bytes. */
uint8_t fcd_check_byte(const uint8_t *bb);

#endif
