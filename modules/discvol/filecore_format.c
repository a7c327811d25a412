/*
 * The FileCore format: boot-block checksum, disc records, the zone map and
 * the translation of indirect disc addresses, directory blocks, and the
 * conversions of entry fields into the attributes the kernel reports.
 */

#include "filecore.h"

/* ---- boot block and disc records ------------------------------------------ */

int
filecore_bbchecksum(const void *bb)
{
	const uint8_t *p = bb;
	uint32_t sum = 0;
	int differs = 0, i;

	for (i = 0; i < FILECORE_BOOTBLOCK_SIZE; i++) {
		if (i < FILECORE_BB_CHECK)
			sum += p[i];
		if (p[i] != p[0])
			differs = 1;
	}
	if (!differs)
		return -1;
	return p[FILECORE_BB_CHECK] == ((sum - 1) % 255) + 1 ? 0 : -1;
}

/* log2 of the largest buffer the kernel has. */
#define FILECORE_MAXBSHIFT	16
CTASSERT(MAXBSIZE == 1 << FILECORE_MAXBSHIFT);

/* Allocation bits of each zone's map block. */
static uint32_t
zone_bits(const uint8_t *dr)
{
	return (8u << dr[DR_LOG2SECSIZE]) - le16dec(dr + DR_ZONE_SPARE);
}

/*
 * Whether the boot block's disc record gives a map start: its sector size,
 * bytes per map bit, zone count and zone spare are all that is taken from
 * it, so only they are checked; the rest of it may hold anything.
 * 0, or EINVAL.
 */
int
filecore_bootrec_valid(const uint8_t *dr)
{
	uint32_t log2secsize = dr[DR_LOG2SECSIZE];
	uint32_t spare = le16dec(dr + DR_ZONE_SPARE);
	uint32_t half = dr[DR_NZONES] / 2;

	/* The map block is read in whole device blocks, into one buffer. */
	if (log2secsize < DEV_BSHIFT || log2secsize > FILECORE_MAXBSHIFT)
		return EINVAL;
	if (dr[DR_LOG2BPMB] > FILECORE_MAXBSHIFT)
		return EINVAL;
	/* Zone bits and the zone start of the middle zone are not negative. */
	if (spare > (8u << log2secsize))
		return EINVAL;
	if (half > 0 && (uint64_t)half * zone_bits(dr) < FILECORE_DISCREC_BITS)
		return EINVAL;
	return 0;
}

/*
 * Whether the values of the map's disc record, from which the volume takes
 * its geometry, keep the map arithmetic defined and its reads inside the
 * map block: 0, or EINVAL.
 */
int
filecore_discrec_valid(const uint8_t *dr)
{
	uint32_t log2secsize = dr[DR_LOG2SECSIZE];
	uint32_t idlen = dr[DR_IDLEN];
	uint32_t spare = le16dec(dr + DR_ZONE_SPARE);

	/* A sector holds whole device blocks and fits the largest buffer. */
	if (log2secsize < DEV_BSHIFT || log2secsize > FILECORE_MAXBSHIFT)
		return EINVAL;
	/* So does a block: the larger of a sector and a map bit. */
	if (dr[DR_LOG2BPMB] > FILECORE_MAXBSHIFT)
		return EINVAL;
	if (dr[DR_NZONES] == 0)
		return EINVAL;
	if (idlen == 0 || idlen > 31)
		return EINVAL;
	/*
	 * The allocation area ends at bit 32 + zone bits of the block, so the
	 * spare bits must cover the zone header; zone 0 gives 480 of its bits
	 * to the disc record and must still hold one entry.
	 */
	if (spare < 32 || spare > (8u << log2secsize))
		return EINVAL;
	if (zone_bits(dr) <= FILECORE_DISCREC_BITS + idlen)
		return EINVAL;
	if (dr[DR_SHARE_SIZE] > 31)
		return EINVAL;
	return 0;
}

/* Zone start of zone z in map bits. */
static uint64_t
zone_start(uint32_t z, uint32_t zonebits)
{
	return z == 0 ? 0 : (uint64_t)z * zonebits - FILECORE_DISCREC_BITS;
}

/* Sector of zone 0's map block, from a boot block's valid disc record. */
uint64_t
filecore_mapstart(const uint8_t *dr)
{
	uint32_t half = dr[DR_NZONES] / 2;

	return (zone_start(half, zone_bits(dr)) << dr[DR_LOG2BPMB]) >>
	    dr[DR_LOG2SECSIZE];
}

/* The device block (DEV_BSIZE units) where a disc sector starts. */
daddr_t
filecore_devblk(struct filecore_volume *fcmp, uint64_t sector)
{
	return (daddr_t)(sector << (fcmp->fv_log2secsize - DEV_BSHIFT));
}

/* ---- zone map ------------------------------------------------------------------ */

/* n (1 to 31) bits of the block from bit 'bit' on, least significant first. */
static uint32_t
map_bits(const uint8_t *blk, uint32_t bit, uint32_t n)
{
	uint32_t first = bit >> 3, last = (bit + n - 1) >> 3, k;
	uint64_t w = 0;

	for (k = first; k <= last; k++)
		w |= (uint64_t)blk[k] << (8 * (k - first));
	return (uint32_t)(w >> (bit & 7)) & ((1u << n) - 1);
}

/* The first set bit at or after 'bit' and before 'end', else 'end'. */
static uint32_t
map_next_one(const uint8_t *blk, uint32_t bit, uint32_t end)
{
	while (bit < end) {
		uint32_t byte = (uint32_t)blk[bit >> 3] >> (bit & 7);

		if (byte == 0) {
			bit = (bit | 7) + 1;
			continue;
		}
		bit += (uint32_t)__builtin_ctz(byte);
		return bit < end ? bit : end;
	}
	return end;
}

/*
 * Translates block lbn of the object at indirect disc address addr into a
 * disc sector; *leftp (when asked) receives the sectors of the map entry
 * from that sector to its end.
 */
int
filecore_map_run(struct filecore_volume *fcmp, uint32_t addr, daddr_t lbn,
    daddr_t *bnp, uint64_t *leftp)
{
	uint32_t frag = addr >> 8, share = addr & 0xff;
	uint32_t nzones = fcmp->fv_nzones, zonebits = fcmp->fv_zonebits;
	uint32_t idlen = fcmp->fv_idlen, s = fcmp->fv_log2secsize;
	uint32_t bpmb = fcmp->fv_log2bpmb;
	uint32_t sect, z0, i;
	struct buf *bp;
	int error;

	sect = (uint32_t)(((uint64_t)lbn << fcmp->fv_log2bsize) >> s);
	if (share != 0)
		sect += (share - 1) << fcmp->fv_share;
	z0 = frag == 2 ? nzones / 2 : frag / fcmp->fv_nzones_per;
	if (nzones == 0 || z0 >= nzones)
		return E2BIG;

	for (i = 0; i < nzones; i++) {
		uint32_t z = z0 + i < nzones ? z0 + i : z0 + i - nzones;
		uint32_t start = 8 * (z == 0 ? FILECORE_ZONE0_AREA :
		    FILECORE_ZONE_AREA);
		uint32_t end = 32 + zonebits, b;
		const uint8_t *blk;

		error = bread(fcmp->fv_devvp,
		    filecore_devblk(fcmp, fcmp->fv_map + z), 1 << s, NOCRED, 0,
		    &bp);
		if (error) {
			brelse(bp, 0);
			return error;
		}
		blk = bp->b_data;
		for (b = start; end - b > idlen;) {
			uint32_t id = map_bits(blk, b, idlen);
			uint32_t one = map_next_one(blk, b + idlen, end);
			uint64_t elen;
			uint32_t n;

			if (one >= end)
				break;	/* an entry must end inside its zone */
			n = one - b + 1;
			if ((id & fcmp->fv_idmask) == frag) {
				elen = (uint64_t)n << bpmb;
				if (((uint64_t)sect << s) < elen) {
					*bnp = (daddr_t)(((zone_start(z, zonebits) +
					    (b - start)) << bpmb) >> s) + sect;
					if (leftp != NULL)
						*leftp = (elen >> s) - sect;
					brelse(bp, 0);
					return 0;
				}
				sect -= (uint32_t)(elen >> s);
			}
			b += n;
		}
		brelse(bp, 0);
	}
	return E2BIG;
}

int
filecore_map(struct filecore_volume *fcmp, uint32_t addr, daddr_t lbn,
    daddr_t *bnp)
{
	return filecore_map_run(fcmp, addr, lbn, bnp, NULL);
}

int
filecore_bread(struct filecore_volume *fcmp, uint32_t addr, int size,
    kauth_cred_t cred, struct buf **bpp)
{
	daddr_t sector;
	int error;

	*bpp = NULL;
	error = filecore_map(fcmp, addr, 0, &sector);
	if (error)
		return error == E2BIG ? EIO : error;
	return bread(fcmp->fv_devvp, filecore_devblk(fcmp, (uint64_t)sector),
	    size, cred, 0, bpp);
}

int
filecore_dbread(struct filecore_node *ip, struct buf **bpp)
{
	struct filecore_volume *fcmp = ip->i_mnt;
	daddr_t sector;
	int error;

	*bpp = NULL;
	if (ip->i_block == ~(uint64_t)0) {
		error = filecore_map(fcmp, fc_addr(ip), 0, &sector);
		if (error)
			return error == E2BIG ? EIO : error;
		ip->i_block = (uint64_t)sector;
	}
	return bread(fcmp->fv_devvp, filecore_devblk(fcmp, ip->i_block),
	    FILECORE_DIR_SIZE, NOCRED, 0, bpp);
}

/* ---- attributes ------------------------------------------------------------------- */

mode_t
filecore_mode(struct filecore_node *ip)
{
	uint32_t flags = ip->i_mnt->fv_flags;
	uint8_t attr = fc_attr(ip);
	int readable, others;
	mode_t m;

	readable = (attr & FILECORE_ATTR_READ) ||
	    (flags & FILECORE_MF_OWNER_READS) || (attr & FILECORE_ATTR_DIR);
	others = (attr & FILECORE_ATTR_OREAD) != 0;
	if (flags & FILECORE_MF_EVERYONE) {
		m = 0500;
		if (readable || others)
			m |= 0055;
	} else if (flags & FILECORE_MF_OWNER_ONLY) {
		m = readable ? 0500 : 0;
		if (others)
			m |= 0055;
	} else {
		m = 0500;
		if (readable)
			m |= 0050;
		if (others)
			m |= 0005;
	}
	if (attr & FILECORE_ATTR_DIR)
		m |= S_IFDIR | 0111;
	else
		m |= S_IFREG;
	return m;
}

/* Centiseconds from 1900-01-01 to 1970-01-01. */
#define FILECORE_EPOCH_CS	220898880000ull

/*
 * The stamp's 40 bits reach from 1900 to 2248: the kernel's seconds have
 * 64 bits and take every one of them as it is, before 1970 and after 2106
 * too (nanoseconds never negative).
 */
struct timespec
filecore_time(struct filecore_node *ip)
{
	int64_t cs, sec, rest;
	struct timespec ts;

	cs = (int64_t)(((uint64_t)ip->i_dirent[DE_LOAD] << 32) +
	    le32dec(ip->i_dirent + DE_EXEC)) - (int64_t)FILECORE_EPOCH_CS;
	sec = cs / 100;
	rest = cs % 100;
	if (rest < 0) {
		sec--;
		rest += 100;
	}
	ts.tv_sec = (time_t)sec;
	ts.tv_nsec = (long)rest * 10000000L;
	return ts;
}

/* ---- names ----------------------------------------------------------------------- */

static int
name_end(uint8_t c)
{
	return c < 0x20 || c >= 0x80;
}

int
filecore_fn2unix(const uint8_t *fcfn, char *ufn, uint16_t *len)
{
	uint16_t n;

	if (fcfn[0] == 0)
		return -1;
	for (n = 0; n < FILECORE_NAME_MAX && !name_end(fcfn[n]); n++)
		ufn[n] = fcfn[n] == '/' ? '.' : (char)fcfn[n];
	ufn[n] = '\0';
	*len = n;
	return 0;
}

static int
upper(int c)
{
	return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

int
filecore_fncmp(const uint8_t *fcfn, const char *ufn, uint16_t len)
{
	uint16_t i;

	if (fcfn[0] == 0 || len > FILECORE_NAME_MAX)
		return -1;
	for (i = 0; i < len; i++) {
		int e, u;

		if (name_end(fcfn[i]))
			return 1;
		u = (int8_t)ufn[i];
		if (u == '.')
			u = '/';
		u = upper(u);
		e = upper((int8_t)fcfn[i]);
		if (e < u)
			return 1;
		if (u < e)
			return -1;
	}
	if (len == FILECORE_NAME_MAX || name_end(fcfn[len]))
		return 0;
	return -1;
}

/* ---- parents ---------------------------------------------------------------------- */

/* Deepest directory chain followed when checking a parent. */
#define FILECORE_MAXDEPTH	256

/* The parent address the tail of directory addr names. */
static int
tail_parent(struct filecore_volume *fcmp, uint32_t addr, uint32_t *parentp)
{
	struct buf *bp;
	int error;

	error = filecore_bread(fcmp, addr, FILECORE_DIR_SIZE, NOCRED, &bp);
	if (error) {
		brelse(bp, 0);
		return error;
	}
	*parentp = fc_le24((uint8_t *)bp->b_data + FILECORE_DIR_TAIL +
	    FILECORE_TAIL_PARENT);
	brelse(bp, 0);
	return 0;
}

/*
 * The chain of tails from directory g must reach a directory that names
 * itself (a root) without coming back to p, its child, or running on
 * without end; a damaged disc gives EIO instead of a cycle of parents.
 */
static int
chain_reaches_root(struct filecore_volume *fcmp, uint32_t p, uint32_t g)
{
	uint32_t a = g, t;
	int depth, error;

	for (depth = 0; depth < FILECORE_MAXDEPTH; depth++) {
		error = tail_parent(fcmp, a, &t);
		if (error)
			return error;
		if (t == a)
			return 0;
		if (t == p)
			return EIO;
		a = t;
	}
	return EIO;
}

int
filecore_getparent(struct filecore_node *ip, ino_t *parentp)
{
	struct filecore_volume *fcmp = ip->i_mnt;
	uint32_t p, g;
	const uint8_t *ep;
	struct buf *bp;
	int error, i;

	if (ip->i_parent != FILECORE_INO_INVALID) {
		*parentp = ip->i_parent;
		return 0;
	}
	if (ip->i_number == FILECORE_ROOTINO) {
		ip->i_parent = *parentp = FILECORE_ROOTINO;
		return 0;
	}
	p = (uint32_t)(ip->i_number & 0xffffff);
	error = tail_parent(fcmp, p, &g);
	if (error)
		return error;
	if (g == p) {
		ip->i_parent = *parentp = FILECORE_ROOTINO;
		return 0;
	}
	error = chain_reaches_root(fcmp, p, g);
	if (error)
		return error;
	error = filecore_bread(fcmp, g, FILECORE_DIR_SIZE, NOCRED, &bp);
	if (error) {
		brelse(bp, 0);
		return error;
	}
	for (i = 0; i < FILECORE_DIR_ENTRIES; i++) {
		ep = (uint8_t *)bp->b_data + FILECORE_DIR_FIRST +
		    i * FILECORE_DIRENT_SIZE;
		if (ep[DE_NAME] == 0)
			break;
		if (fc_le24(ep + DE_ADDR) == p) {
			ip->i_parent = *parentp = ((ino_t)i << 24) | g;
			brelse(bp, 0);
			return 0;
		}
	}
	brelse(bp, 0);
	*parentp = FILECORE_ROOTINO;
	return 0;
}
