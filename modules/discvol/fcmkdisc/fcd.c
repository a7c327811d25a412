/* FileCore disc images (see fcd.h). */

#define _GNU_SOURCE
#include "fcd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Zone 0's area is this many map bits shorter than the others, and every later zone starts that
   many bits earlier (zone_start, area_bits); fcd_write starts zone 0's entries at bit 512 and the
   others' at bit 32. */
#define DISCREC_BITS	480
#define DIR_SIZE	2048
#define DIR_ENTRIES	77
#define DIRENT_SIZE	26
#define BOOT_BYTE	3072
/* The 512-byte boot block is written at BOOT_BYTE and ends at BOOT_END; zone 0 gives it fragment
   1, and the root directory is kept clear of it. */
#define BOOT_END	3584

/* A run of nbits map bits given to fragment frag in zone, with bit counted from the start of that
   zone's area. */
struct piece {
	uint32_t frag, zone, bit, nbits;	/* bit: of the zone's area */
};

/* A directory held in memory until fcd_write builds its block; n rows of ent are used, and
   unsorted keeps them in the order they were added. */
struct fcd_dir {
	struct fcd	*d;
	uint32_t	 addr, parent;
	int		 unsorted, n;
	uint8_t		 ent[DIR_ENTRIES][DIRENT_SIZE];
};

/* A write made before fcd_write opened the image: a copy of the data, replayed at its end. */
struct pending {
	uint64_t	 off;
	uint8_t		*data;
	size_t		 len;
};

/* zonebits is the map bits of one zone's sector, ipz the ids each zone may hand out, and mid the
   zone that holds the map and the root directory. */
struct fcd {
	struct fcd_geom	 g;
	uint32_t	 zonebits, ipz, mid;
	uint32_t	*cursor;	/* next free area bit of each zone */
	uint32_t	*next_id;	/* next id of each zone's id range */
	struct piece	*pieces;
	size_t		 npieces, cap;
	struct fcd_dir	**dirs;
	size_t		 ndirs;
	/* next_zone is the zone where own_frag starts its search. */
	uint32_t	 rootaddr, next_zone;
	struct pending	*pend;
	size_t		 npend;
	uint8_t		 drec[60];
	int		 fd;
};

/* With 512-byte sectors and zone_spare 32, zonebits is 4064: zone 0 covers area bits 0-3583 and
   zone 1 starts at 3584. */
static uint64_t
zone_start(struct fcd *d, uint32_t z)
{
	return z == 0 ? 0 : (uint64_t)z * d->zonebits - DISCREC_BITS;
}

static uint32_t
area_bits(struct fcd *d, uint32_t z)
{
	return z == 0 ? d->zonebits - DISCREC_BITS : d->zonebits;
}

/* The bytes one map bit stands for. */
static uint64_t
mapbit_bytes(struct fcd *d)
{
	return (uint64_t)1 << d->g.log2bpmb;
}

/* Places a piece of at least nbits in zone z; 0 or -1 without room. */
static int
place(struct fcd *d, uint32_t frag, uint32_t z, uint32_t nbits)
{
	uint32_t left = area_bits(d, z) - d->cursor[z];

	/* A piece must hold its id bits plus an end bit. */
	if (nbits < d->g.idlen + 1)
		nbits = d->g.idlen + 1;
	if (nbits > left)
		return -1;
	/* A rest too short for an entry of its own could not be marked free by fcd_write, so it joins
	   this piece. */
	if (left - nbits < d->g.idlen + 1)
		nbits = left;	/* no room for an entry after it */
	if (d->npieces == d->cap) {
		/* The piece list starts at 64 and doubles. */
		d->cap = d->cap ? 2 * d->cap : 64;
		d->pieces = realloc(d->pieces, d->cap * sizeof(*d->pieces));
	}
	/* Pieces of a zone are laid end to end from its cursor. */
	d->pieces[d->npieces++] = (struct piece){ frag, z, d->cursor[z], nbits };
	d->cursor[z] += nbits;
	return 0;
}

/* Rounds up: with 128 bytes per map bit, 3584 bytes take 28 bits and 3585 take 29. */
static uint32_t
bits_for(struct fcd *d, uint64_t bytes)
{
	return (uint32_t)((bytes + mapbit_bytes(d) - 1) >> d->g.log2bpmb);
}

static struct fcd_dir *
dir_new(struct fcd *d, uint32_t addr, uint32_t parent)
{
	struct fcd_dir *dir = calloc(1, sizeof(*dir));

	dir->d = d;
	dir->addr = addr;
	dir->parent = parent;
	/* The first record, made by fcd_new, is the root that fcd_root returns. */
	d->dirs = realloc(d->dirs, (d->ndirs + 1) * sizeof(*d->dirs));
	d->dirs[d->ndirs++] = dir;
	return dir;
}

struct fcd *
fcd_new(const struct fcd_geom *g)
{
	struct fcd *d = calloc(1, sizeof(*d));
	uint64_t secsize = (uint64_t)1 << g->log2secsize, mapbytes, base, r;
	uint32_t k, nbits;

	d->g = *g;
	d->fd = -1;
	/* Eight map bits per sector byte, less the zone's spare bits. */
	d->zonebits = (8u << g->log2secsize) - g->zone_spare;
	/* At most one entry per idlen + 1 bits, so that many ids per zone; zone k hands out ids from k
	   * ipz. */
	d->ipz = d->zonebits / (g->idlen + 1);
	d->mid = g->nzones / 2;
	d->cursor = calloc(g->nzones, sizeof(*d->cursor));
	d->next_id = calloc(g->nzones, sizeof(*d->next_id));
	for (k = 0; k < g->nzones; k++)
		d->next_id[k] = k * d->ipz;
	/* A disc_size of 0 means all zones' area bits times the bytes per bit. */
	if (d->g.disc_size == 0)
		d->g.disc_size = ((uint64_t)g->nzones * d->zonebits -
		    DISCREC_BITS) << g->log2bpmb;

	/* Zone 0 begins with the boot block: a fragment of its own. */
	if (d->mid != 0)
		place(d, 1, 0, bits_for(d, BOOT_END));

	/*
	 * Fragment 2 at the head of the middle zone: the map, then the root
	 * directory at a sharing offset clear of the map and the boot block.
	 */
	mapbytes = (uint64_t)g->nzones * secsize;
	/* The disc byte where the middle zone's area begins: fragment 2 starts there. */
	base = zone_start(d, d->mid) << g->log2bpmb;
	/* Sharing offset k starts (k - 1) << log2share sectors into the fragment; an offset is skipped
	   if the root would overlap the map's nzones sectors or the boot block. With 512-byte sectors,
	   log2share 0 and 4 zones the map takes 2048 bytes, so k is 5 unless the boot block is in the
	   way. */
	for (k = 1; k < 256; k++) {
		r = ((uint64_t)(k - 1) << g->log2share) * secsize;
		if (r < mapbytes)
			continue;
		if (base + r < BOOT_END && base + r + DIR_SIZE > BOOT_BYTE)
			continue;
		break;
	}
	/* Fragment id from bit 8 up, sharing offset in the low byte, as fcd_obj_start and locate read
	   an address. */
	d->rootaddr = (2u << 8) | k;
	nbits = bits_for(d, r + DIR_SIZE);
	/* With one zone, no fragment 1 is placed, so fragment 2 must also cover the boot block. */
	if (d->mid == 0 && nbits < bits_for(d, BOOT_END))
		nbits = bits_for(d, BOOT_END);
	place(d, 2, d->mid, nbits);
	/* The root's parent is itself. */
	dir_new(d, d->rootaddr, d->rootaddr);
	d->next_zone = 0;
	return d;
}

void
fcd_free(struct fcd *d)
{
	size_t i;

	if (d->fd >= 0)
		close(d->fd);
	for (i = 0; i < d->ndirs; i++)
		free(d->dirs[i]);
	for (i = 0; i < d->npend; i++)
		free(d->pend[i].data);
	free(d->pend);
	free(d->dirs);
	free(d->pieces);
	free(d->cursor);
	free(d->next_id);
	free(d);
}

struct fcd_dir *
fcd_root(struct fcd *d)
{
	return d->dirs[0];
}

uint32_t
fcd_root_addr(struct fcd *d)
{
	return d->rootaddr;
}

uint32_t
fcd_ids_per_zone(struct fcd *d)
{
	return d->ipz;
}

uint32_t
fcd_frag(struct fcd *d, uint32_t idzone, int n, const uint32_t *zones,
    const uint64_t *bytes)
{
	uint32_t frag;
	int i;

	if (idzone >= d->g.nzones)
		return 0;
	/* Ids 0, 1 and 2 are skipped: 0 marks free space in the map, 1 and 2 are given by fcd_new. */
	do
		frag = d->next_id[idzone]++;
	while (frag <= 2);
	/* Fails at the end of the zone's id range, past what the three address bytes hold beside the
	   offset byte, or past idlen bits. */
	if (frag >= (idzone + 1) * d->ipz || frag > 0xffff ||
	    frag >= (1u << d->g.idlen))
		return 0;
	for (i = 0; i < n; i++)
		if (zones[i] >= d->g.nzones ||
		    place(d, frag, zones[i], bits_for(d, bytes[i])) != 0)
			return 0;
	return frag;
}

/* The pieces of a fragment in the order the map is searched. */
static size_t
frag_pieces(struct fcd *d, uint32_t frag, struct piece *out, size_t max)
{
	uint32_t nz = d->g.nzones;
	/* The map is searched from the id's own zone, or the middle zone for fragment 2, wrapping
	   through every zone; within a zone pieces come in the order they were placed. */
	uint32_t z0 = frag == 2 ? d->mid : frag / d->ipz;
	size_t n = 0, i;
	uint32_t step;

	for (step = 0; step < nz; step++) {
		uint32_t z = (z0 + step) % nz;

		for (i = 0; i < d->npieces && n < max; i++)
			if (d->pieces[i].frag == frag && d->pieces[i].zone == z)
				out[n++] = d->pieces[i];
	}
	return n;
}

uint64_t
fcd_frag_size(struct fcd *d, uint32_t frag)
{
	struct piece p[256];
	/* At most 256 pieces count. */
	size_t n = frag_pieces(d, frag, p, 256), i;
	uint64_t sum = 0;

	for (i = 0; i < n; i++)
		sum += (uint64_t)p[i].nbits << d->g.log2bpmb;
	return sum;
}

uint64_t
fcd_obj_start(struct fcd *d, uint32_t addr)
{
	uint32_t s = addr & 0xff;

	/* Offset 0 is the fragment's start; offset 5 with log2share 0 and 512-byte sectors starts at
	   byte 2048. */
	return s == 0 ? 0 : ((uint64_t)(s - 1) << d->g.log2share) <<
	    d->g.log2secsize;
}

/* Disc byte of object offset off, and the bytes of its piece from there. */
static uint64_t
locate(struct fcd *d, uint32_t addr, uint64_t off, uint64_t *leftp)
{
	struct piece p[256];
	size_t n = frag_pieces(d, addr >> 8, p, 256), i;
	uint64_t fo = fcd_obj_start(d, addr) + off;

	/* Walks the pieces in search order, taking each one's length off the offset until it falls
	   inside one; an offset past them all gives ~0 and no bytes left. */
	for (i = 0; i < n; i++) {
		uint64_t len = (uint64_t)p[i].nbits << d->g.log2bpmb;

		if (fo < len) {
			*leftp = len - fo;
			return ((zone_start(d, p[i].zone) + p[i].bit) <<
			    d->g.log2bpmb) + fo;
		}
		fo -= len;
	}
	*leftp = 0;
	return ~(uint64_t)0;
}

uint64_t
fcd_obj_disc_byte(struct fcd *d, uint32_t addr, uint64_t off)
{
	uint64_t left;

	return locate(d, addr, off, &left);
}

static int
disc_write(struct fcd *d, uint64_t off, const void *data, size_t len)
{
	/* Nothing is written past disc_size. */
	if (off + len > d->g.disc_size)
		return EFBIG;
	if (d->fd >= 0) {
		const uint8_t *p = data;

		/* pwrite may write less than asked; the loop goes on from where it stopped, and a write of
		   nothing gives EIO unless errno is set. */
		while (len > 0) {
			ssize_t w = pwrite(d->fd, p, len, (off_t)off);

			if (w <= 0)
				return errno ? errno : EIO;
			p += w;
			off += (uint64_t)w;
			len -= (size_t)w;
		}
		return 0;
	}
	/* No image file yet: the bytes are copied and fcd_write replays them after the map and
	   directories, so they win where they overlap. */
	d->pend = realloc(d->pend, (d->npend + 1) * sizeof(*d->pend));
	d->pend[d->npend].off = off;
	d->pend[d->npend].len = len;
	d->pend[d->npend].data = malloc(len ? len : 1);
	memcpy(d->pend[d->npend].data, data, len);
	d->npend++;
	return 0;
}

int
fcd_obj_write(struct fcd *d, uint32_t addr, uint64_t off, const void *data,
    size_t len)
{
	const uint8_t *p = data;

	/* The write is split at piece ends, as a fragment's pieces need not be next to each other on
	   disc; running past the fragment gives ENOSPC. */
	while (len > 0) {
		uint64_t left, at = locate(d, addr, off, &left);
		size_t run;
		int error;

		if (at == ~(uint64_t)0)
			return ENOSPC;
		run = left < len ? (size_t)left : len;
		error = disc_write(d, at, p, run);
		if (error)
			return error;
		p += run;
		off += run;
		len -= run;
	}
	return 0;
}

/* ---- directories ------------------------------------------------------------ */

static int
name_end(uint8_t c)
{
	/* A control byte or one at 0x80 or above ends a name, as the 0x0d add_entry writes after a
	   short name does. */
	return c < 0x20 || c >= 0x80;
}

static int
upper(int c)
{
	return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

/* The order of entries in a directory. */
static int
name_cmp(const uint8_t *a, const uint8_t *b)
{
	int i;

	/* Compares up to 10 characters without case; a name that ends first sorts first, so "A" comes
	   before "ab" and "ab" equals "AB". */
	for (i = 0; i < 10; i++) {
		int ea = name_end(a[i]), eb = name_end(b[i]);
		int ca, cb;

		if (ea && eb)
			return 0;
		if (ea)
			return -1;
		if (eb)
			return 1;
		ca = upper((int8_t)a[i]);
		cb = upper((int8_t)b[i]);
		if (ca != cb)
			return ca < cb ? -1 : 1;
	}
	return 0;
}

static int
add_entry(struct fcd_dir *dir, const char *name, uint32_t load, uint32_t exec,
    uint32_t len, uint32_t addr, uint8_t attr)
{
	uint8_t *e;
	size_t n = strlen(name);

	/* Refused: a full directory, an empty name or one over 10 characters; a 10-character name gets
	   no terminator. */
	if (dir->n == DIR_ENTRIES || n == 0 || n > 10)
		return -1;
	e = dir->ent[dir->n++];
	memset(e, 0, DIRENT_SIZE);
	memcpy(e, name, n);
	if (n < 10)
		e[n] = 0x0d;
	/* Little-endian fields: load at 10, exec at 14, length at 18, a three-byte address at 22 and
	   the attribute at 25. */
	e[10] = (uint8_t)load; e[11] = (uint8_t)(load >> 8);
	e[12] = (uint8_t)(load >> 16); e[13] = (uint8_t)(load >> 24);
	e[14] = (uint8_t)exec; e[15] = (uint8_t)(exec >> 8);
	e[16] = (uint8_t)(exec >> 16); e[17] = (uint8_t)(exec >> 24);
	e[18] = (uint8_t)len; e[19] = (uint8_t)(len >> 8);
	e[20] = (uint8_t)(len >> 16); e[21] = (uint8_t)(len >> 24);
	e[22] = (uint8_t)addr; e[23] = (uint8_t)(addr >> 8);
	e[24] = (uint8_t)(addr >> 16);
	e[25] = attr;
	return 0;
}

/* A fragment of its own for an object of len bytes, in the next zone with room. */
static uint32_t
own_frag(struct fcd *d, uint64_t len)
{
	uint32_t i, z, frag;
	/* An empty object still gets a piece, of at least idlen + 1 bits. */
	uint64_t bytes = len ? len : 1;

	/* Round robin from next_zone spreads objects over the zones; a zone is skipped when its rest
	   cannot hold the object or an entry. */
	for (i = 0; i < d->g.nzones; i++) {
		z = (d->next_zone + i) % d->g.nzones;
		if (area_bits(d, z) - d->cursor[z] < bits_for(d, bytes) ||
		    area_bits(d, z) - d->cursor[z] < d->g.idlen + 1)
			continue;
		/* The id comes from the same zone as the piece. */
		frag = fcd_frag(d, z, 1, &z, &bytes);
		if (frag != 0) {
			d->next_zone = (z + 1) % d->g.nzones;
			return frag << 8;
		}
	}
	return 0;
}

uint32_t
fcd_file_len(struct fcd *d, struct fcd_dir *dir, const char *name,
    uint32_t addr, uint32_t len, const void *data, size_t dlen,
    uint32_t load, uint32_t exec, uint8_t attr)
{
	/* An addr of 0 asks for a fragment of dlen bytes; the entry records len, which may differ from
	   the bytes written. 0 is returned on any failure. */
	if (addr == 0 && (addr = own_frag(d, dlen)) == 0)
		return 0;
	if (dlen > 0 && fcd_obj_write(d, addr, 0, data, dlen) != 0)
		return 0;
	if (add_entry(dir, name, load, exec, len, addr, attr) != 0)
		return 0;
	return addr;
}

uint32_t
fcd_file(struct fcd *d, struct fcd_dir *dir, const char *name, uint32_t addr,
    const void *data, size_t len, uint32_t load, uint32_t exec, uint8_t attr)
{
	return fcd_file_len(d, dir, name, addr, (uint32_t)len, data, len, load,
	    exec, attr);
}

struct fcd_dir *
fcd_mkdir(struct fcd *d, struct fcd_dir *parent, const char *name,
    uint32_t addr, uint32_t load, uint32_t exec, uint8_t attr)
{
	if (addr == 0 && (addr = own_frag(d, DIR_SIZE)) == 0)
		return NULL;
	size_t i;

	/* A second entry for an address already known reuses that directory's record, so both entries
	   name one block; a new one records parent's address. */
	if (add_entry(parent, name, load, exec, DIR_SIZE, addr,
	    attr | FCD_ATTR_DIR) != 0)
		return NULL;
	/* a second entry of a directory that has its block already */
	for (i = 0; i < d->ndirs; i++)
		if (d->dirs[i]->addr == addr)
			return d->dirs[i];
	return dir_new(d, addr, parent->addr);
}

uint32_t
fcd_dir_addr(struct fcd_dir *dir)
{
	return dir->addr;
}

void
fcd_dir_unsorted(struct fcd_dir *dir)
{
	/* dir_block then keeps the entries in the order they were added. */
	dir->unsorted = 1;
}

void
fcd_dir_parent(struct fcd_dir *dir, uint32_t addr)
{
	dir->parent = addr;
}

/* Splits a centisecond count: bits 32-39 go into the low byte of load, the low 32 bits into exec. */
void
fcd_stamp(uint64_t cs, uint32_t *load, uint32_t *exec)
{
	*load = 0xfff00000u | (uint32_t)((cs >> 32) & 0xff);
	*exec = (uint32_t)cs;
}

uint64_t
fcd_unix_cs(int64_t unix_sec, unsigned centis)
{
	/* Unix seconds and centiseconds become a centisecond count by a fixed offset: 0 and 0 give the
	   offset itself. */
	return (uint64_t)(unix_sec * 100 + centis) + 220898880000ull;
}

static int
ent_cmp(const void *a, const void *b)
{
	return name_cmp(a, b);
}

static void
dir_block(struct fcd_dir *dir, uint8_t *blk)
{
	memset(blk, 0, DIR_SIZE);
	memcpy(blk + 1, "Hugo", 4);
	/* The sort reorders dir->ent itself, not a copy. */
	if (!dir->unsorted)
		qsort(dir->ent, (size_t)dir->n, DIRENT_SIZE, ent_cmp);
	/* Entries from byte 5; byte 2007 ends them, the parent's three bytes are at 2010, the title at
	   2013. */
	memcpy(blk + 5, dir->ent, (size_t)dir->n * DIRENT_SIZE);
	/* tail: last mark, 2 bytes, parent, title and name, end sequence */
	blk[2007] = 0;
	blk[2010] = (uint8_t)dir->parent;
	blk[2011] = (uint8_t)(dir->parent >> 8);
	blk[2012] = (uint8_t)(dir->parent >> 16);
	memcpy(blk + 2013, "Directory", 9);
	memcpy(blk + 2043, "Hugo", 4);
}

/* ---- the image ------------------------------------------------------------------ */

static void
put_bit(uint8_t *blk, uint32_t bit)
{
	/* Bits are counted from the low bit of each byte. */
	blk[bit >> 3] |= (uint8_t)(1u << (bit & 7));
}

static void
put_entry(struct fcd *d, uint8_t *blk, uint32_t base, uint32_t bit,
    uint32_t nbits, uint32_t id)
{
	uint32_t i;

	/* An entry holds the id's low idlen bits at its start and a set last bit: idlen 15 and 28 bits
	   set bits among 0-14 and bit 27. */
	for (i = 0; i < d->g.idlen; i++)
		if (id & (1u << i))
			put_bit(blk, base + bit + i);
	put_bit(blk, base + bit + nbits - 1);
}

uint8_t
fcd_check_byte(const uint8_t *bb)
{
	uint32_t sum = 0;
	int i;

	for (i = 0; i < 511; i++)
		sum += bb[i];
	/* Sums bytes 0-510 into 1-255: a sum of 510 gives 255, 256 gives 1, and 0 wraps to 1. */
	return (uint8_t)(((sum - 1) % 255) + 1);
}

const uint8_t *
fcd_discrec(struct fcd *d)
{
	return d->drec;
}

uint64_t
fcd_map_byte(struct fcd *d, uint32_t z)
{
	/* Zone z's map sector is z sectors into the middle zone's area, at the head of fragment 2. */
	return (zone_start(d, d->mid) << d->g.log2bpmb) +
	    ((uint64_t)z << d->g.log2secsize);
}

uint64_t
fcd_dir_byte(struct fcd *d, uint32_t addr)
{
	return fcd_obj_disc_byte(d, addr, 0);
}

int
fcd_write(struct fcd *d, const char *path)
{
	uint32_t secsize = 1u << d->g.log2secsize, z;
	uint8_t *dr = d->drec, bb[512], *blk, dirblk[DIR_SIZE];
	uint64_t size = d->g.disc_size;
	size_t i;
	int error = 0;

	memset(dr, 0, 60);
	dr[0] = (uint8_t)d->g.log2secsize;
	dr[1] = 32;	/* sectors per track, not read */
	dr[2] = 1;	/* heads, not read */
	dr[4] = (uint8_t)d->g.idlen;
	dr[5] = (uint8_t)d->g.log2bpmb;
	dr[9] = (uint8_t)d->g.nzones;
	dr[10] = (uint8_t)d->g.zone_spare;
	dr[11] = (uint8_t)(d->g.zone_spare >> 8);
	for (i = 0; i < 4; i++) {
		dr[12 + i] = (uint8_t)(d->rootaddr >> (8 * i));
		dr[16 + i] = (uint8_t)(size >> (8 * i));
		/* The size's upper 32 bits are stored only for a big disc. */
		dr[36 + i] = d->g.big ? (uint8_t)(size >> (32 + 8 * i)) : 0;
	}
	memcpy(dr + 22, "TestDisc  ", 10);	/* disc name, not read */
	dr[40] = (uint8_t)d->g.log2share;
	dr[41] = d->g.big ? 1 : 0;

	/* From here disc_write goes straight to the file; fcd_free closes it even when a step below
	   fails. */
	d->fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (d->fd < 0)
		return errno;
	if (ftruncate(d->fd, (off_t)size) != 0)
		return errno;

	/* boot block */
	for (i = 0; i < 512; i++)
		bb[i] = (uint8_t)(i * 7);
	/* The disc record sits at 0x1c0 of the boot block, before its check byte is computed. */
	memcpy(bb + 0x1c0, dr, 60);
	bb[511] = fcd_check_byte(bb);
	if ((error = disc_write(d, BOOT_BYTE, bb, 512)) != 0)
		return error;

	/* map */
	blk = malloc(secsize);
	for (z = 0; z < d->g.nzones && !error; z++) {
		uint32_t base = z == 0 ? 512 : 32, cur = 0;

		memset(blk, 0, secsize);
		blk[0] = (uint8_t)z;	/* zone check byte etc., not read */
		if (z == 0)
			memcpy(blk + 4, dr, 60);
		for (i = 0; i < d->npieces; i++) {
			struct piece *p = &d->pieces[i];

			if (p->zone != z)
				continue;
			put_entry(d, blk, base, p->bit, p->nbits, p->frag);
			/* cur ends at the zone's last used bit; what follows is written as one free entry with
			   id 0. */
			if (p->bit + p->nbits > cur)
				cur = p->bit + p->nbits;
		}
		if (cur < area_bits(d, z))	/* the free rest, id 0 */
			put_entry(d, blk, base, cur, area_bits(d, z) - cur, 0);
		error = disc_write(d, fcd_map_byte(d, z), blk, secsize);
	}
	free(blk);

	/* Directory blocks are built only now, so entries added up to here are in them. */
	for (i = 0; i < d->ndirs && !error; i++) {
		dir_block(d->dirs[i], dirblk);
		error = fcd_obj_write(d, d->dirs[i]->addr, 0, dirblk, DIR_SIZE);
	}
	for (i = 0; i < d->npend && !error; i++)
		error = disc_write(d, d->pend[i].off, d->pend[i].data,
		    d->pend[i].len);
	return error;
}

int
fcd_fix_bootblock(const char *path)
{
	uint8_t bb[512];
	int fd = open(path, O_RDWR);

	if (fd < 0)
		return errno;
	/* Recomputes byte 511 of the boot block already in an image; a short read or write gives EIO. */
	if (pread(fd, bb, 512, BOOT_BYTE) != 512) {
		close(fd);
		return EIO;
	}
	bb[511] = fcd_check_byte(bb);
	if (pwrite(fd, bb, 512, BOOT_BYTE) != 512) {
		close(fd);
		return EIO;
	}
	close(fd);
	return 0;
}
