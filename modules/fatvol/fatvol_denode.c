/*
 * In-core nodes: every file and directory of a volume gets a denode tied to
 * a vnode.  The node cache, creation from the directory entry on disk,
 * write-back, time stamps, truncation and extension, and the end of a
 * node's life.
 */

#include "fatvol.h"

MALLOC_JUSTDEFINE(M_FATVOLMNT, "FATVOL mount", "FATVOL mount structures");
MALLOC_JUSTDEFINE(M_FATVOLFAT, "FATVOL fat", "FATVOL file allocation table");
MALLOC_JUSTDEFINE(M_FATVOLTMP, "FATVOL temp", "FATVOL temporary structures");

static LIST_HEAD(ihashhead, denode) *dehashtbl;
static u_long dehash;
static kmutex_t fatvol_ihash_lock;
static kmutex_t fatvol_hashlock;
struct pool fatvol_denode_pool;

#define DEHASH(dev, dcl, doff) \
	(((dev) + (dcl) + (doff) / DIRENTRY_SIZE) & dehash)

static struct denode *fatvol_hashget(dev_t, uint32_t, uint32_t, int);
static void fatvol_hashins(struct denode *);
static void fatvol_hashrem(struct denode *);

void
fatvol_init(void)
{
	malloc_type_attach(M_FATVOLMNT);
	malloc_type_attach(M_FATVOLFAT);
	malloc_type_attach(M_FATVOLTMP);
	malloc_type_attach(M_FATVOLDIX);
	pool_init(&fatvol_denode_pool, sizeof(struct denode), 0, 0, 0,
	    "fatnopl", NULL, IPL_NONE);
	dehashtbl = hashinit(desiredvnodes / 2, HASH_LIST, true, &dehash);
	mutex_init(&fatvol_ihash_lock, MUTEX_DEFAULT, IPL_NONE);
	mutex_init(&fatvol_hashlock, MUTEX_DEFAULT, IPL_NONE);
}

void
fatvol_reinit(void)
{
	struct denode *dep;
	struct ihashhead *oldhash, *hash;
	u_long oldmask, mask, val;
	u_long i;

	hash = hashinit(desiredvnodes / 2, HASH_LIST, true, &mask);

	mutex_enter(&fatvol_ihash_lock);
	oldhash = dehashtbl;
	oldmask = dehash;
	dehashtbl = hash;
	dehash = mask;
	for (i = 0; i <= oldmask; i++) {
		while ((dep = LIST_FIRST(&oldhash[i])) != NULL) {
			LIST_REMOVE(dep, de_hash);
			val = DEHASH(dep->dev, dep->dir_cluster, dep->dir_offset);
			LIST_INSERT_HEAD(&hash[val], dep, de_hash);
		}
	}
	mutex_exit(&fatvol_ihash_lock);
	hashdone(oldhash, HASH_LIST, oldmask);
}

void
fatvol_done(void)
{
	hashdone(dehashtbl, HASH_LIST, dehash);
	pool_destroy(&fatvol_denode_pool);
	mutex_destroy(&fatvol_ihash_lock);
	mutex_destroy(&fatvol_hashlock);
	malloc_type_detach(M_FATVOLDIX);
	malloc_type_detach(M_FATVOLTMP);
	malloc_type_detach(M_FATVOLFAT);
	malloc_type_detach(M_FATVOLMNT);
}

static struct denode *
fatvol_hashget(dev_t dev, uint32_t dirclust, uint32_t diroff, int flags)
{
	struct denode *dep;
	struct vnode *vp;

loop:
	mutex_enter(&fatvol_ihash_lock);
	LIST_FOREACH(dep, &dehashtbl[DEHASH(dev, dirclust, diroff)], de_hash) {
		if (dirclust == dep->dir_cluster && diroff == dep->dir_offset &&
		    dev == dep->dev && dep->refcnt != 0) {
			vp = DETOV(dep);
			if (flags == 0) {
				mutex_exit(&fatvol_ihash_lock);
			} else {
				mutex_enter(&vp->v_interlock);
				mutex_exit(&fatvol_ihash_lock);
				if (vget(vp, flags | LK_INTERLOCK))
					goto loop;
			}
			return dep;
		}
	}
	mutex_exit(&fatvol_ihash_lock);
	return NULL;
}

static void
fatvol_hashins(struct denode *dep)
{
	struct ihashhead *depp;

	mutex_enter(&fatvol_ihash_lock);
	depp = &dehashtbl[DEHASH(dep->dev, dep->dir_cluster, dep->dir_offset)];
	LIST_INSERT_HEAD(depp, dep, de_hash);
	mutex_exit(&fatvol_ihash_lock);
}

static void
fatvol_hashrem(struct denode *dep)
{
	mutex_enter(&fatvol_ihash_lock);
	LIST_REMOVE(dep, de_hash);
	mutex_exit(&fatvol_ihash_lock);
}

/* Move a node in the cache after its identity changed. */
void
reinsert(struct denode *dep)
{
	mutex_enter(&fatvol_hashlock);
	fatvol_hashrem(dep);
	fatvol_hashins(dep);
	mutex_exit(&fatvol_hashlock);
}

int
readep(struct fatvol_volume *vol, uint32_t dirclust, uint32_t diroffset,
    struct buf **bpp, uint8_t **epp)
{
	struct buf *bp;
	daddr_t bn;
	uint32_t blsize, rootbytes;
	int error;

	blsize = vol->cluster_bytes;
	if (dirclust == 0 && !FAT32(vol)) {
		rootbytes = vol->root_sectors << vol->sector_shift;
		if (diroffset >= rootbytes)
			return EIO;
		bn = vol->root_start + ((diroffset >> vol->cluster_shift) <<
		    (vol->cluster_shift - vol->sector_shift));
		if ((diroffset | vol->cluster_offset_mask) >= rootbytes)
			blsize = rootbytes & vol->cluster_offset_mask;
	} else {
		if (!fatvol_cluster_valid(vol, dirclust) ||
		    diroffset > vol->cluster_offset_mask)
			return EIO;
		bn = cntobn(vol, dirclust);
	}
	error = fv_bread(vol, bn, blsize, 0, &bp);
	if (error) {
		*bpp = NULL;
		return error;
	}
	if (epp != NULL)
		*epp = (uint8_t *)fv_bdata(bp) +
		    (diroffset & vol->cluster_offset_mask);
	*bpp = bp;
	return 0;
}

int
readde(struct denode *dep, struct buf **bpp, uint8_t **epp)
{
	return readep(dep->volume, dep->dir_cluster, dep->dir_offset, bpp,
	    epp);
}

/* Fill a node from its 32-byte directory entry. */
static void
de_from_entry(struct denode *dep, const uint8_t *ep)
{
	struct fatvol_volume *vol = dep->volume;

	memcpy(dep->name, ep + DE_NAME, 11);
	dep->name[11] = 0;
	dep->attributes = ep[DE_ATTR];
	dep->ctime_hundredths = ep[DE_CHUNDREDTH];
	dep->ctime = getle16(ep + DE_CTIME);
	dep->cdate = getle16(ep + DE_CDATE);
	dep->adate = getle16(ep + DE_ADATE);
	dep->mtime = getle16(ep + DE_MTIME);
	dep->mdate = getle16(ep + DE_MDATE);
	dep->start_cluster = getle16(ep + DE_STARTCLUST);
	if (FAT32(vol))
		dep->start_cluster |= (uint32_t)getle16(ep + DE_HIGHCLUST) << 16;
	dep->size = getle32(ep + DE_FILESIZE);
}

/* Store a node into a 32-byte directory entry; byte 12 stays. */
void
de_to_entry(const struct denode *dep, uint8_t *ep)
{
	struct fatvol_volume *vol = dep->volume;

	memcpy(ep + DE_NAME, dep->name, 11);
	ep[DE_ATTR] = dep->attributes;
	ep[DE_CHUNDREDTH] = dep->ctime_hundredths;
	putle16(ep + DE_CTIME, dep->ctime);
	putle16(ep + DE_CDATE, dep->cdate);
	putle16(ep + DE_ADATE, dep->adate);
	putle16(ep + DE_MTIME, dep->mtime);
	putle16(ep + DE_MDATE, dep->mdate);
	putle16(ep + DE_STARTCLUST, dep->start_cluster & 0xffff);
	putle32(ep + DE_FILESIZE,
	    (dep->attributes & ATTR_DIRECTORY) ? 0 : dep->size);
	putle16(ep + DE_HIGHCLUST, FAT32(vol) ? dep->start_cluster >> 16 : 0);
}

int
deget(struct fatvol_volume *vol, uint32_t dirclust, uint32_t diroffset,
    struct denode **depp)
{
	struct mount *mp = vol->mount;
	struct denode *ldep;
	struct vnode *nvp;
	struct buf *bp;
	uint8_t *ep;
	uint32_t size;
	int error;

	if (FAT32(vol) && dirclust == 0)
		dirclust = vol->root_start;

retry:
	ldep = fatvol_hashget(vol->dev, dirclust, diroffset, LK_EXCLUSIVE);
	if (ldep != NULL) {
		*depp = ldep;
		return 0;
	}

	error = getnewvnode(VT_FATVOL, mp, fatvol_vnodeop_p, &nvp);
	if (error) {
		*depp = NULL;
		return error;
	}
	ldep = pool_get(&fatvol_denode_pool, PR_WAITOK);

	/* Somebody may have made the node meanwhile. */
	mutex_enter(&fatvol_hashlock);
	if (fatvol_hashget(vol->dev, dirclust, diroffset, 0) != NULL) {
		mutex_exit(&fatvol_hashlock);
		ungetnewvnode(nvp);
		pool_put(&fatvol_denode_pool, ldep);
		goto retry;
	}
	memset(ldep, 0, sizeof(*ldep));
	nvp->v_data = ldep;
	ldep->vnode = nvp;
	ldep->flag = 0;
	ldep->dev = vol->dev;
	ldep->dir_cluster = dirclust;
	ldep->dir_offset = diroffset;
	fc_purge(ldep, 0);
	vn_lock(nvp, LK_EXCLUSIVE | LK_RETRY);
	genfs_node_init(nvp, &fatvol_genfsops);
	fatvol_hashins(ldep);
	mutex_exit(&fatvol_hashlock);

	ldep->volume = vol;
	ldep->devvp = vol->devvp;
	ldep->refcnt = 1;

	if (diroffset == ROOT_OFFSET &&
	    dirclust == (FAT32(vol) ? vol->root_start : 0)) {
		nvp->v_vflag |= VV_ROOT;
		ldep->attributes = ATTR_DIRECTORY;
		ldep->mtime = ldep->ctime = 0;
		ldep->ctime_hundredths = 0;
		ldep->mdate = ldep->cdate = ldep->adate = 0x0021;
		memset(ldep->name, ' ', 11);
		ldep->name[11] = 0;
		if (FAT32(vol)) {
			ldep->start_cluster = vol->root_start;
		} else {
			ldep->start_cluster = 0;
			ldep->size = vol->root_sectors << vol->sector_shift;
		}
	} else {
		error = readep(vol, dirclust, diroffset, &bp, &ep);
		if (error) {
			/* Let the vnode be recycled at once. */
			ldep->name[0] = SLOT_DELETED;
			ldep->devvp = NULL;
			vput(nvp);
			*depp = NULL;
			return error;
		}
		de_from_entry(ldep, ep);
		fv_brelse(bp);
		/*
		 * A directory other than the root is read from its "."
		 * entry, at offset 0 of its own first cluster: a directory
		 * entry anywhere else, or one that names another cluster,
		 * is damage.  Taking it would give the node a start cluster
		 * that is not its identity (0 makes it look like the root),
		 * or a volume mark that a rename carries into the parent.
		 */
		if ((ldep->attributes & ATTR_DIRECTORY) &&
		    (diroffset != 0 || ldep->start_cluster != dirclust ||
		    (ldep->attributes & ATTR_VOLUME))) {
			ldep->name[0] = SLOT_DELETED;
			ldep->refcnt = 0;
			ldep->devvp = NULL;
			vput(nvp);
			*depp = NULL;
			return EIO;
		}
	}

	if (ldep->attributes & ATTR_DIRECTORY) {
		nvp->v_type = VDIR;
		if (ldep->start_cluster != 0) {
			/*
			 * A directory whose chain is broken is listed and
			 * searched with an error, never as empty.
			 */
			error = chaincheck(ldep, &size);
			if (error == 0) {
				ldep->size = (uint32_t)de_cn2off(vol, size);
			} else {
				printf("deget(): pcbmap returned %d\n", error);
				ldep->flag |= NODE_DAMAGED;
			}
		}
	} else {
		nvp->v_type = VREG;
		/*
		 * A file of size 0 cannot own a chain, nor can a file own
		 * the cluster its own entry lies in: such a start cluster is
		 * another file's or the directory's.
		 */
		if (ldep->start_cluster != 0 && (ldep->size == 0 ||
		    ldep->start_cluster == dirclust))
			ldep->flag |= NODE_FOREIGN;
	}

	vref(ldep->devvp);
	uvm_vnp_setsize(nvp, ldep->size);
	*depp = ldep;
	return 0;
}

int
fatvol_detimes(struct denode *dep, const struct timespec *acc,
    const struct timespec *mod, const struct timespec *cre, int gmtoff)
{
	struct timespec now, *ts = NULL;

	dep->flag |= NODE_DIRTY;
	if (dep->flag & NODE_MTIME) {
		if (mod == NULL) {
			getnanotime(&now);
			ts = &now;
			mod = ts;
		}
		unix2dostime(mod, gmtoff, &dep->mdate, &dep->mtime, NULL);
		dep->attributes |= ATTR_ARCHIVE;
	}
	if (!(dep->volume->flags & OPT_NO_WIN95)) {
		if (dep->flag & NODE_ATIME) {
			if (acc == NULL) {
				if (ts == NULL) {
					getnanotime(&now);
					ts = &now;
				}
				acc = ts;
			}
			unix2dostime(acc, gmtoff, &dep->adate, NULL, NULL);
		}
		if (dep->flag & NODE_CTIME) {
			if (cre == NULL) {
				if (ts == NULL) {
					getnanotime(&now);
					ts = &now;
				}
				cre = ts;
			}
			unix2dostime(cre, gmtoff, &dep->cdate, &dep->ctime,
			    &dep->ctime_hundredths);
		}
	}
	dep->flag &= ~(NODE_MTIME | NODE_CTIME | NODE_ATIME);
	return 0;
}

#define NODE_TIMES	(NODE_MTIME | NODE_CTIME | NODE_ATIME)

int
fatvol_update(struct vnode *vp, const struct timespec *acc,
    const struct timespec *mod, int flags)
{
	struct denode *dep = VTODE(vp);
	struct buf *bp;
	uint8_t *ep, old[DIRENTRY_SIZE];
	int error;

	if ((dep->volume->flags & VOL_READ_ONLY) || dep->volume->root_suspect)
		return 0;
	while (dep->flag & NODE_TIMES)
		fatvol_detimes(dep, acc, mod, NULL, dep->volume->gmt_offset);
	if (!(dep->flag & NODE_DIRTY))
		return 0;
	dep->flag &= ~NODE_DIRTY;
	if (dep->attributes & ATTR_DIRECTORY)
		return 0;
	if (dep->refcnt <= 0)
		return 0;
	error = readde(dep, &bp, &ep);
	if (error)
		return error;
	memcpy(old, ep, sizeof(old));
	de_to_entry(dep, ep);
	/* an entry that stays as the disk has it is not written */
	if (memcmp(old, ep, sizeof(old)) == 0 && !(bp->b_oflags & BO_DELWRI)) {
		fv_brelse(bp);
		return 0;
	}
	if (flags & (UPDATE_WAIT | UPDATE_DIROP))
		return fv_bwrite(bp);
	fv_bdwrite(bp);
	return 0;
}

int
deupdat(struct denode *dep, int waitfor)
{
	return fatvol_update(DETOV(dep), NULL, NULL,
	    waitfor ? UPDATE_WAIT : 0);
}

static int deextend_at(struct denode *, uint32_t, int);

/*
 * Truncate or grow a file.  A chain past the new end that cannot be freed
 * once the file is as asked stays allocated (lost clusters): its error
 * goes to *unfreed and 0 is returned.  detrunc keeps that error for the
 * next sync or unmount to say.
 */
int
detrunc(struct denode *dep, uint32_t length, int flags, kauth_cred_t cred)
{
	int error, unfreed = 0;

	error = detrunc_unfreed(dep, length, flags, cred, &unfreed);
	if (unfreed && dep->volume->unfreed_error == 0)
		dep->volume->unfreed_error = unfreed;
	return error;
}

int
detrunc_unfreed(struct denode *dep, uint32_t length, int flags,
    kauth_cred_t cred, int *unfreed)
{
	struct fatvol_volume *vol = dep->volume;
	struct buf *bp;
	struct desave sv;
	uint32_t chaintofree = 0, eofentry, lastblock, boff, ostart;
	daddr_t bn;
	int error, isadir;

	(void)cred;
	isadir = (dep->attributes & ATTR_DIRECTORY) != 0;
	if ((DETOV(dep)->v_vflag & VV_ROOT) && !FAT32(vol)) {
		printf("detrunc(): can't truncate root directory, "
		    "clust %ld, offset %ld\n", (long)dep->dir_cluster,
		    (long)dep->dir_offset);
		return EINVAL;
	}
	if (!isadir && (error = de_writable(dep)) != 0)
		return error;
	/*
	 * Whatever is cut or added, the chain must be sound first: a loop,
	 * a broken link or lost start cluster would free clusters that are
	 * not (only) this file's.  Nothing has changed yet.
	 */
	error = chaincheck(dep, NULL);
	if (error)
		return error;
	if (isadir)
		dirindex_drop(dep);

	if (dep->size < length) {
		uvm_vnp_setsize(DETOV(dep), length);
		return deextend_at(dep, length,
		    !(DETOV(dep)->v_mount->mnt_flag & MNT_ASYNC));
	}

	lastblock = de_clcount(vol, length) - 1;
	ostart = dep->start_cluster;
	if (length == 0) {
		eofentry = ~0u;
	} else {
		error = pcbmap(dep, lastblock, NULL, &eofentry, NULL);
		if (error)
			return error == E2BIG ? EIO : error;
	}

	/*
	 * A file's entry goes to the disk first: until it names the new
	 * size (and, for length 0, no cluster), the clusters past the new
	 * end are still the file's and must stay allocated, and its pages
	 * stay too.  An entry that cannot be written leaves the file as it
	 * was.  (A directory's entry holds no size.)
	 */
	if (!isadir) {
		de_save(dep, &sv);
		dep->size = length;
		if (length == 0)
			dep->start_cluster = 0;
		dep->flag |= NODE_MTIME | NODE_DIRTY;
		error = deupdat(dep, 1);
		if (error) {
			dep->start_cluster = ostart;
			(void)de_restore(dep, &sv, NULL, 0);
			return error;
		}
	}
	/*
	 * The new end mark follows at once, in both FAT copies.  When it
	 * cannot be written the entry gets its old size back, and the file,
	 * its pages included, stays as it was.
	 */
	if (eofentry != ~0u) {
		vol->fat_sync++;
		error = fatentry(FAT_GET_AND_SET, vol, eofentry, &chaintofree,
		    CLUST_EOF(vol));
		vol->fat_sync--;
		if (error) {
			if (!isadir)
				(void)de_restore(dep, &sv, NULL, 1);
			return error;
		}
	}
	if (length == 0) {
		chaintofree = ostart;
		dep->start_cluster = 0;
	}

	/*
	 * Only now that the new end is known does the page layer drop what
	 * lies past it: a failed map leaves the file, cached pages included,
	 * as it was.
	 */
	uvm_vnp_setsize(DETOV(dep), length);

	fc_purge(dep, lastblock + 1);

	boff = length & vol->cluster_offset_mask;
	if (boff != 0) {
		if (isadir) {
			bn = cntobn(vol, eofentry);
			error = fv_bread(vol, bn, vol->cluster_bytes, 1, &bp);
			if (error)
				return error;
			memset((uint8_t *)fv_bdata(bp) + boff, 0,
			    vol->cluster_bytes - boff);
			if (flags & IO_SYNC)
				(void)fv_bwrite(bp);
			else
				fv_bdwrite(bp);
		} else {
			/*
			 * Past the new end: the page layer reads these bytes
			 * as zeroes whatever the disk holds, and a growth
			 * zeroes them again, so a failure here costs nothing.
			 */
			(void)uvm_vnp_zerorange(DETOV(dep), length,
			    vol->cluster_bytes - boff);
		}
		/*
		 * The zeroing went through the block map, which maps runs
		 * that reach past the new end while the chain still holds
		 * them: forget those positions, or a later walk would start
		 * from clusters that are about to be freed and may soon
		 * belong to another file.
		 */
		fc_purge(dep, lastblock + 1);
	}

	dep->size = length;
	vtruncbuf(DETOV(dep), lastblock + 1, 0, 0);

	if (eofentry != ~0u) {
		dep->fat_cache[FC_LASTFC].fc_frcn = (length - 1) >>
		    vol->cluster_shift;
		dep->fat_cache[FC_LASTFC].fc_fsrcn = eofentry;
	}

	/*
	 * Freed at once too: a FAT copy whose write fails leaves the other
	 * as it was, never the copies apart.  The file is as asked, but
	 * what was not freed stays allocated (lost clusters, that a check
	 * of the volume reclaims).
	 */
	if (chaintofree != 0 && chaintofree < CLUST_EOFS(vol)) {
		vol->fat_sync++;
		*unfreed = freeclusterchain(vol, chaintofree);
		vol->fat_sync--;
	}
	return 0;
}

/*
 * Whether a file's start cluster is not its own (NODE_FOREIGN): writing
 * to it or freeing it would destroy what it belongs to.
 */
int
de_foreign(const struct denode *dep)
{
	return !(dep->attributes & ATTR_DIRECTORY) &&
	    dep->start_cluster != 0 && (dep->flag & NODE_FOREIGN) != 0;
}

/*
 * Whether a file's start cluster is a directory's: a cluster anywhere in
 * the chain of the directory it was found in, or the first cluster of
 * any directory (which begins with a "." naming that very cluster).
 * Writing to it or freeing it would destroy the directory's entries, so
 * such a file is marked NODE_FOREIGN.  Checked once for each start
 * cluster and directory; a directory chain longer than the format allows
 * is EIO.
 */
int
de_check_owner(struct denode *dep)
{
	struct fatvol_volume *vol = dep->volume;
	uint32_t cn = dep->start_cluster, c, steps, maxsteps;
	const uint8_t *p;
	struct buf *bp;
	int error;

	if ((dep->attributes & ATTR_DIRECTORY) || cn == 0 ||
	    (dep->flag & NODE_FOREIGN) || !fatvol_cluster_valid(vol, cn))
		return 0;
	if (dep->owner_checked != cn) {
		maxsteps = DIRENTRY_SIZE * 65536u / vol->cluster_bytes + 1;
		for (c = dep->parent_start, steps = 0;
		    c != 0 && fatvol_cluster_valid(vol, c); steps++) {
			if (c == cn) {
				dep->flag |= NODE_FOREIGN;
				return 0;
			}
			if (steps >= maxsteps)
				return EIO;
			error = fatentry(FAT_GET, vol, c, &c, 0);
			if (error)
				return error;
		}
		dep->owner_checked = cn;
	}
	/*
	 * Read from the disk once in the node's life: what the file writes
	 * later may lie in its pages, not yet on the disk.
	 */
	if (dep->head_checked != cn) {
		error = fv_bread(vol, cntobn(vol, cn), vol->bytes_per_sector,
		    0, &bp);
		if (error)
			return error;
		p = fv_bdata(bp);
		if (memcmp(p, ".          ", 11) == 0 &&
		    (p[DE_ATTR] & ATTR_DIRECTORY) && entry_cluster(vol, p) == cn)
			dep->flag |= NODE_FOREIGN;
		fv_brelse(bp);
		dep->head_checked = cn;
	}
	return 0;
}

/*
 * Whether a write to a file may rely on its entry: a volume whose root
 * is in doubt, a start cluster that is not the file's own, data without
 * a start cluster or a start cluster outside the volume or on the FAT32
 * root are EIO.  The chain itself is checked where a write reaches it.
 */
int
de_writable(struct denode *dep)
{
	struct fatvol_volume *vol = dep->volume;
	uint32_t cn = dep->start_cluster;
	int error;

	if (vol->root_suspect)
		return EIO;
	if (dep->attributes & ATTR_DIRECTORY)
		return 0;
	if (cn == 0)
		return dep->size != 0 ? EIO : 0;
	if ((error = de_check_owner(dep)) != 0)
		return error;
	if (de_foreign(dep) || !fatvol_cluster_valid(vol, cn) ||
	    (FAT32(vol) && cn == vol->root_start))
		return EIO;
	return 0;
}

/* What a refused write puts back into a file's node. */
void
de_save(const struct denode *dep, struct desave *sv)
{
	sv->size = dep->size;
	sv->mdate = dep->mdate;
	sv->mtime = dep->mtime;
	sv->attributes = dep->attributes;
	sv->flag = dep->flag;
}

/*
 * Put a file's node back as saved, with the chain as marked (m not NULL),
 * and its entry as it was on disk when the write got as far as writing it
 * (written): a refused write leaves no trace, not even a new size or
 * modification time.
 */
int
de_restore(struct denode *dep, const struct desave *sv,
    const struct chainmark *m, int written)
{
	int error = 0, uerror;

	if (m != NULL)
		error = chain_restore(dep, m);
	dep->size = sv->size;
	dep->mdate = sv->mdate;
	dep->mtime = sv->mtime;
	dep->attributes = sv->attributes;
	dep->flag = (dep->flag & ~(NODE_MTIME | NODE_DIRTY)) |
	    (sv->flag & (NODE_MTIME | NODE_DIRTY));
	uvm_vnp_setsize(DETOV(dep), dep->size);
	if (!written)
		return error;
	dep->flag |= NODE_DIRTY;
	uerror = deupdat(dep, 1);
	return error ? error : uerror;
}

/*
 * Drop a file's cached pages from the page-cache window at from on,
 * written or not: only for pages that hold nothing the disk lacks but
 * the zeroes of a growth that was given up.
 */
static void
drop_pages(struct denode *dep, off_t from)
{
	mutex_enter(&DETOV(dep)->v_interlock);
	(void)VOP_PUTPAGES(DETOV(dep), from, 0, PGO_FREE);
}

/*
 * Grow a file to length bytes.  Ordered (a truncation that grows, not on
 * async mounts): the zeroes past the old end reach the disk before the
 * entry names the new size, and a growth whose zeroes cannot be written
 * fails with the file as it was and nothing of it left to write.
 */
static int
deextend_at(struct denode *dep, uint32_t length, int ordered)
{
	struct fatvol_volume *vol = dep->volume;
	struct chainmark m;
	struct desave sv;
	uint32_t count, osize;
	off_t chunk;
	int error;

	if ((DETOV(dep)->v_vflag & VV_ROOT) && !FAT32(vol))
		return EINVAL;
	if (dep->attributes & ATTR_DIRECTORY)
		return EISDIR;
	if (length <= dep->size)
		panic("deextend: file too large");

	/*
	 * The chain must hold what the size claims, ending in an end mark,
	 * before anything changes: the grown part lies past it.
	 */
	de_save(dep, &sv);
	error = chain_mark(dep, &m);
	if (error == 0 && m.len != de_clcount(vol, dep->size))
		error = EIO;
	if (error) {
		/* A truncation told the page layer the new size. */
		uvm_vnp_setsize(DETOV(dep), dep->size);
		return error;
	}

	/*
	 * The pages around the old end go to the disk first, so that a
	 * growth whose zeroes cannot be written can drop them and leave
	 * nothing unwritten behind.
	 */
	chunk = (off_t)dep->size & ~(off_t)(UBC_WINSIZE - 1);
	if (ordered) {
		/* written up to the old end, the size the pages hold */
		uvm_vnp_setsize(DETOV(dep), dep->size);
		mutex_enter(&DETOV(dep)->v_interlock);
		error = VOP_PUTPAGES(DETOV(dep), chunk, 0,
		    PGO_CLEANIT | PGO_SYNCIO);
		if (error) {
			uvm_vnp_setsize(DETOV(dep), dep->size);
			return error;
		}
	}

	count = de_clcount(vol, length) - de_clcount(vol, dep->size);
	if (count > 0) {
		if (count > vol->free_count) {
			uvm_vnp_setsize(DETOV(dep), dep->size);
			return ENOSPC;
		}
		error = extendfile(dep, count, NULL, NULL, DE_CLEAR);
		if (error) {
			(void)de_restore(dep, &sv, &m, 0);
			return error;
		}
	}

	osize = dep->size;
	dep->size = length;
	uvm_vnp_setwritesize(DETOV(dep), length);
	dep->flag |= NODE_MTIME | NODE_DIRTY;
	error = uvm_vnp_zerorange(DETOV(dep), osize, length - osize);
	if (error) {
		/*
		 * The grown part could not be zeroed (a page around the old
		 * end failed to read, or zeroes to write) and would show the
		 * disk's old bytes: give up what was added.
		 */
		(void)de_restore(dep, &sv, &m, 0);
		if (ordered)
			drop_pages(dep, chunk);
		return error;
	}
	/*
	 * The zeroes reach the disk before the entry names the new size.
	 * When they cannot, the growth goes again and the pages it zeroed
	 * are dropped: the disk holds the file as it was.
	 */
	if (ordered) {
		mutex_enter(&DETOV(dep)->v_interlock);
		error = VOP_PUTPAGES(DETOV(dep), chunk, 0,
		    PGO_CLEANIT | PGO_SYNCIO);
		if (error) {
			(void)de_restore(dep, &sv, &m, 0);
			drop_pages(dep, chunk);
			return error;
		}
	}
	uvm_vnp_setsize(DETOV(dep), length);
	error = deupdat(dep, 1);
	if (error) {
		/*
		 * The entry on the disk still names the old size: the
		 * clusters added go again, the file stays as it was.
		 */
		(void)de_restore(dep, &sv, &m, 0);
	}
	return error;
}

int
deextend(struct denode *dep, uint32_t length, kauth_cred_t cred)
{
	(void)cred;
	return deextend_at(dep, length, 0);
}

int
fatvol_inactive(void *v)
{
	struct vop_inactive_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct denode *dep = VTODE(vp);
	int error = 0;

	if (dep->name[0] == SLOT_DELETED)
		goto out;

	if (dep->refcnt <= 0 && !(vp->v_mount->mnt_flag & MNT_RDONLY)) {
		/*
		 * A chain goes with the file, whatever its size says,
		 * unless it is not the file's own.
		 */
		if (dep->start_cluster != 0 && !de_foreign(dep))
			error = detrunc(dep, 0, 0, NOCRED);
		dep->name[0] = SLOT_DELETED;
	}
	deupdat(dep, 0);
out:
	*ap->a_recycle = (dep->name[0] == SLOT_DELETED);
	VOP_UNLOCK(vp, 0);
	return error;
}

int
fatvol_reclaim(void *v)
{
	struct vop_reclaim_args *ap = v;
	struct vnode *vp = ap->a_vp;
	struct denode *dep = VTODE(vp);

	if (prtactive && vp->v_usecount > 1)
		vprint("fatvol_reclaim(): pushing active", vp);
	fatvol_hashrem(dep);
	cache_purge(vp);
	dirindex_drop(dep);
	if (dep->devvp != NULL) {
		vrele(dep->devvp);
		dep->devvp = NULL;
	}
	genfs_node_destroy(vp);
	pool_put(&fatvol_denode_pool, dep);
	vp->v_data = NULL;
	return 0;
}

int
fatvol_gop_alloc(struct vnode *vp, off_t off, off_t len, int flags,
    kauth_cred_t cred)
{
	(void)vp; (void)off; (void)len; (void)flags; (void)cred;
	return 0;
}

void
fatvol_gop_markupdate(struct vnode *vp, int flags)
{
	struct denode *dep = VTODE(vp);

	if (flags & GOP_UPDATE_ACCESSED)
		dep->flag |= NODE_ATIME;
	if (flags & GOP_UPDATE_MODIFIED)
		dep->flag |= NODE_MTIME;
}
