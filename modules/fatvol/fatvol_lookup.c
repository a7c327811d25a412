/*
 * Directory look-up, creation and removal of entries with their long-name
 * slots, unique short names, emptiness and ancestry checks.
 */

#include "fatvol.h"

/* Entries a directory may have, "." and ".." and long-name slots too. */
#define DIR_MAX_ENTRIES	65536u

static int
dir_async(const struct fatvol_volume *vol)
{
	return (vol->mount->mnt_flag & MNT_ASYNC) != 0;
}

/* Write a directory buffer: delayed on asynchronous mounts. */
static int
dir_write(const struct fatvol_volume *vol, struct buf *bp)
{
	if (dir_async(vol)) {
		fv_bdwrite(bp);
		return 0;
	}
	return fv_bwrite(bp);
}

/* Start cluster of an entry, the FAT32 high half included. */
uint32_t
entry_cluster(const struct fatvol_volume *vol, const uint8_t *ep)
{
	uint32_t cn = getle16(ep + DE_STARTCLUST);

	if (FAT32(vol))
		cn |= (uint32_t)getle16(ep + DE_HIGHCLUST) << 16;
	return cn;
}

static int lookup_node(struct vnode *, uint32_t, uint32_t,
    struct componentname *, struct vnode **);
static void mark_foreign(const struct denode *, struct vnode *);

/*
 * Whether the slots from 'from' to 'last' (directory offsets, both taken)
 * are free: never used (0x00) or deleted.  Slots at or past the
 * directory's size, or past the end of its chain, count as free.  A new
 * entry that would reach behind the end marker asks this: what lies
 * there is unseen by the scan, but a checker may still count it, and
 * writing over it would lose it.  0 when free, EIO when not, or the read
 * error.
 */
static int
slots_free(struct denode *dp, uint32_t from, uint32_t last)
{
	struct fatvol_volume *vol = dp->volume;
	struct buf *bp;
	const uint8_t *data;
	uint32_t off = from, clusoff;
	int error, blsize;
	daddr_t bn;

	while (off <= last && off < dp->size) {
		error = pcbmap(dp, de_cluster(vol, off), &bn, NULL, &blsize);
		if (error)
			return error == E2BIG ? 0 : error;
		error = fv_bread(vol, bn, (uint32_t)blsize, 0, &bp);
		if (error)
			return error;
		data = fv_bdata(bp);
		for (clusoff = off & vol->cluster_offset_mask;
		    clusoff < (uint32_t)blsize && off <= last && off < dp->size;
		    clusoff += DIRENTRY_SIZE, off += DIRENTRY_SIZE) {
			if (data[clusoff] != SLOT_EMPTY &&
			    data[clusoff] != SLOT_DELETED) {
				fv_brelse(bp);
				return EIO;
			}
		}
		fv_brelse(bp);
	}
	return 0;
}

int
fatvol_lookup(void *v)
{
	struct vop_lookup_args *ap = v;
	struct vnode *vdp = ap->a_dvp;
	struct vnode **vpp = ap->a_vpp;
	struct componentname *cnp = ap->a_cnp;
	struct denode *dp = VTODE(vdp);
	struct fatvol_volume *vol = dp->volume;
	struct buf *bp;
	struct winrun wr;
	const uint8_t *name = (const uint8_t *)cnp->cn_nameptr;
	int namelen = (int)cnp->cn_namelen;
	int nameiop = cnp->cn_nameiop;
	int flags = cnp->cn_flags;
	int islastcn = (flags & ISLASTCN) != 0;
	uint8_t dosfilename[12], *dep;
	uint32_t frcn, cluster = 0, blkoff = 0, diroff, slotoffset = 0, scn;
	int error, wincnt = 1, olddos = 1, slotcount, blsize, isadir = 0;
	int bychksum = 0;
	daddr_t bn;

	*vpp = NULL;

	error = VOP_ACCESS(vdp, VEXEC, cnp->cn_cred);
	if (error)
		return error;
	if (dp->flag & NODE_DAMAGED)
		return EIO;
	if (islastcn && (vdp->v_mount->mnt_flag & MNT_RDONLY) &&
	    (nameiop == DELETE || nameiop == RENAME))
		return EROFS;
	if (islastcn && dp->volume->root_suspect && nameiop != LOOKUP)
		return EIO;

	error = cache_lookup(vdp, vpp, cnp);
	if (error >= 0)
		return error;

	/* "." and ".." of the root are not on disk. */
	if ((vdp->v_vflag & VV_ROOT) && name[0] == '.' &&
	    (namelen == 1 || (namelen == 2 && name[1] == '.'))) {
		isadir = ATTR_DIRECTORY;
		scn = 0;
		cluster = 0;
		blkoff = ROOT_OFFSET;
		goto foundroot;
	}

	switch (unix2dosfn(name, dosfilename, namelen, 0)) {
	case 0:
		return EINVAL;
	case 1:
		break;
	case 2:
		wincnt = winSlotCnt(name, namelen) + 1;
		break;
	case 3:
		olddos = 0;
		wincnt = winSlotCnt(name, namelen) + 1;
		break;
	}
	if (vol->flags & OPT_SHORT_NAMES) {
		wincnt = 1;
	} else if (wincnt == 1 && winSlotCnt(name, namelen) == 0 &&
	    namelen > WIN_MAXLEN) {
		/* Longer than any long name can be. */
		return ENAMETOOLONG;
	}

	if ((nameiop == CREATE || nameiop == RENAME) && islastcn)
		slotcount = 0;
	else
		slotcount = wincnt;

	/*
	 * A name that the directory's index knows to be absent: the scan
	 * would end at the end marker, where a new entry then goes (a
	 * directory with an index has no deleted entries).  A name it may
	 * hold: the scan starts in the cluster where the first entry that
	 * can match it starts.
	 */
	diroff = 0;
	switch (dirindex_find(dp, name, namelen, olddos ? dosfilename : NULL,
	    &diroff)) {
	case 0:
		goto notfound;
	case 1:
		diroff &= ~vol->cluster_offset_mask;
		break;
	default:
		diroff = 0;
		break;
	}

	winrun_reset(&wr);
	for (frcn = de_cluster(vol, diroff); diroff < dp->size; frcn++) {
		error = pcbmap(dp, frcn, &bn, &cluster, &blsize);
		if (error) {
			if (error == E2BIG)
				break;
			return error;
		}
		error = fv_bread(vol, bn, (uint32_t)blsize, 0, &bp);
		if (error)
			return error;
		for (blkoff = 0; blkoff < (uint32_t)blsize;
		    blkoff += DIRENTRY_SIZE, diroff += DIRENTRY_SIZE) {
			dep = (uint8_t *)fv_bdata(bp) + blkoff;
			if (dep[0] == SLOT_EMPTY || dep[0] == SLOT_DELETED) {
				winrun_reset(&wr);
				if (slotcount < wincnt) {
					slotcount++;
					slotoffset = diroff;
				}
				if (dep[0] == SLOT_EMPTY) {
					fv_brelse(bp);
					goto notfound;
				}
				continue;
			}
			if (slotcount < wincnt)
				slotcount = 0;
			if (dep[DE_ATTR] == ATTR_WIN95) {
				if (vol->flags & OPT_SHORT_NAMES)
					continue;
				if (!winrun_order(&wr, dep)) {
					winrun_reset(&wr);
					continue;
				}
				wr.chksum = winChkName(name, namelen, dep,
				    wr.chksum);
				if (wr.chksum < 0)
					winrun_reset(&wr);
				continue;
			}
			if (dep[DE_ATTR] & ATTR_VOLUME) {
				winrun_reset(&wr);
				continue;
			}
			bychksum = winrun_matches(&wr, dep);
			if (!bychksum &&
			    (!olddos || memcmp(dosfilename, dep, 11) != 0)) {
				winrun_reset(&wr);
				continue;
			}

			/* Found. */
			dp->found_offset = diroff;
			dp->found_count = (bychksum && nameiop == RENAME) ?
			    (uint32_t)wincnt - 1 : 0;
			isadir = dep[DE_ATTR] & ATTR_DIRECTORY;
			scn = entry_cluster(vol, dep);
			if (FAT32(vol) && scn == vol->root_start)
				scn = 0;
			if (isadir) {
				cluster = scn;
				blkoff = scn == 0 ? ROOT_OFFSET : 0;
			} else if (cluster == 0) {
				/* FAT12/16 root area: offset in the area. */
				blkoff = diroff;
			}
			fv_brelse(bp);
			goto found;
		}
		fv_brelse(bp);
	}

notfound:
	if ((nameiop == CREATE || nameiop == RENAME) && islastcn &&
	    dp->refcnt != 0) {
		error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred);
		if (error)
			return error;
		if (slotcount == 0) {
			slotcount = 1;
			slotoffset = diroff;
		}
		if (slotcount < wincnt)
			slotoffset += DIRENTRY_SIZE * (uint32_t)(wincnt - slotcount);
		/*
		 * The first two slots of a subdirectory are its "." and "..":
		 * free there, the directory is damaged, and an entry written
		 * at offset 0 would take the directory's own identity.
		 */
		if (!(vdp->v_vflag & VV_ROOT) &&
		    slotoffset < DIRENTRY_SIZE * (uint32_t)(wincnt + 1))
			return EIO;
		/* A directory holds at most DIR_MAX_ENTRIES entries. */
		if (slotoffset >= DIRENTRY_SIZE * DIR_MAX_ENTRIES)
			return ENOSPC;
		/*
		 * The scan (or the index) stopped at diroff: the end marker,
		 * or the directory's end.  Every slot behind the marker must
		 * be free: a new entry in the marker's place would bring a
		 * live entry hidden there back into the directory, one
		 * elsewhere may take its name, and one behind it would
		 * overwrite it.  Such a directory is damaged: EIO.
		 */
		error = slots_free(dp, diroff + DIRENTRY_SIZE, 0xffffffffu);
		if (error)
			return error;
		dp->found_offset = slotoffset;
		dp->found_count = (uint32_t)wincnt - 1;
		cnp->cn_flags |= SAVENAME;
		return EJUSTRETURN;
	}
	return ENOENT;

found:
foundroot:
	if (FAT32(vol) && cluster == 0)
		cluster = vol->root_start;
	error = lookup_node(vdp, cluster, blkoff, cnp, vpp);
	if (error != 0 || *vpp == NULL)
		return error;
	if (*vpp != vdp)
		mark_foreign(dp, *vpp);
	if ((isadir != 0) != ((*vpp)->v_type == VDIR)) {
		/*
		 * The entry and the node disagree about what it is (a
		 * damaged "." or cross-linked clusters).
		 */
		if (*vpp == vdp)
			vrele(*vpp);
		else
			vput(*vpp);
		*vpp = NULL;
		return EIO;
	}
	if (nameiop == RENAME && islastcn)
		cnp->cn_flags |= SAVENAME;
	if (!(nameiop == DELETE && islastcn) &&
	    !(nameiop == RENAME && islastcn) && (cnp->cn_flags & MAKEENTRY))
		cache_enter(vdp, *vpp, cnp);
	return 0;
}

/*
 * The node for a name found in directory vdp, as the operation wants it:
 * referenced, and locked unless it is vdp itself.
 */
static int
lookup_node(struct vnode *vdp, uint32_t cluster, uint32_t blkoff,
    struct componentname *cnp, struct vnode **vpp)
{
	struct denode *dp = VTODE(vdp), *tdp;
	struct fatvol_volume *vol = dp->volume;
	int nameiop = cnp->cn_nameiop;
	int islastcn = (cnp->cn_flags & ISLASTCN) != 0;
	int error;

	if (nameiop == DELETE && islastcn) {
		if (blkoff == ROOT_OFFSET)
			return EINVAL;
		error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred);
		if (error)
			return error;
		if (dp->dir_cluster == cluster && dp->dir_offset == blkoff) {
			vref(vdp);
			*vpp = vdp;
			return 0;
		}
		error = deget(vol, cluster, blkoff, &tdp);
		if (error)
			return error;
		*vpp = DETOV(tdp);
		return 0;
	}

	if (nameiop == RENAME && islastcn) {
		if (vdp->v_mount->mnt_flag & MNT_RDONLY)
			return EROFS;
		if (blkoff == ROOT_OFFSET)
			return EINVAL;
		error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred);
		if (error)
			return error;
		if (dp->dir_cluster == cluster && dp->dir_offset == blkoff)
			return EISDIR;
		error = deget(vol, cluster, blkoff, &tdp);
		if (error)
			return error;
		*vpp = DETOV(tdp);
		return 0;
	}

	if (dp->dir_cluster == cluster && dp->dir_offset == blkoff) {
		/* ".", or a ".." that names the directory itself. */
		vref(vdp);
		*vpp = vdp;
	} else if (cnp->cn_flags & ISDOTDOT) {
		VOP_UNLOCK(vdp, 0);
		error = deget(vol, cluster, blkoff, &tdp);
		vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY);
		if (error)
			return error;
		*vpp = DETOV(tdp);
	} else {
		error = deget(vol, cluster, blkoff, &tdp);
		if (error)
			return error;
		*vpp = DETOV(tdp);
	}
	return 0;
}

/*
 * A file found in directory dp whose start cluster is the directory's
 * own first cluster does not own it; the node remembers dp's first
 * cluster for de_check_owner.
 */
static void
mark_foreign(const struct denode *dp, struct vnode *vp)
{
	struct denode *tdp = VTODE(vp);

	if (vp->v_type == VREG && tdp->start_cluster != 0 &&
	    tdp->start_cluster == dp->start_cluster)
		tdp->flag |= NODE_FOREIGN;
	if (vp->v_type == VREG && tdp->parent_start != dp->start_cluster) {
		/* de_check_owner looks through this directory's chain. */
		tdp->parent_start = dp->start_cluster;
		tdp->owner_checked = 0;
	}
}

/*
 * Mark n slots deleted, going back from the directory offset 'offset'; 0
 * or the first error, after which the slots not yet reached stay as they
 * are.
 */
int
mark_slots_deleted(struct denode *ddep, uint32_t offset, int n)
{
	struct fatvol_volume *vol = ddep->volume;
	struct buf *bp;
	daddr_t bn;
	int blsize, error;
	uint32_t clusoff;

	dirindex_forget(ddep);
	while (n > 0) {
		error = pcbmap(ddep, de_cluster(vol, offset), &bn, NULL,
		    &blsize);
		if (error)
			return error == E2BIG ? EIO : error;
		error = fv_bread(vol, bn, (uint32_t)blsize, 1, &bp);
		if (error)
			return error;
		clusoff = offset & vol->cluster_offset_mask;
		for (;;) {
			((uint8_t *)fv_bdata(bp))[clusoff] = SLOT_DELETED;
			n--;
			if (n == 0 || clusoff == 0)
				break;
			clusoff -= DIRENTRY_SIZE;
			offset -= DIRENTRY_SIZE;
		}
		error = dir_write(vol, bp);
		if (error)
			return error;
		if (offset < DIRENTRY_SIZE)
			return 0;
		offset -= DIRENTRY_SIZE;
	}
	return 0;
}

/*
 * The slots of the entry at directory offset 'offset' (its short entry) as
 * they stand, with the long-name slots before it when they lie in the same
 * block and start there: up to 21 slots into save; *from is the offset of
 * the first slot saved, *len the bytes.  Put back by put_back_slots.
 */
int
save_slots(struct denode *ddep, uint32_t offset, uint8_t *save,
    uint32_t *from, uint32_t *len)
{
	struct fatvol_volume *vol = ddep->volume;
	struct buf *bp;
	const uint8_t *data;
	uint32_t clusoff, first;
	daddr_t bn;
	int error, blsize, n;

	error = pcbmap(ddep, de_cluster(vol, offset), &bn, NULL, &blsize);
	if (error)
		return error == E2BIG ? EIO : error;
	error = fv_bread(vol, bn, (uint32_t)blsize, 1, &bp);
	if (error)
		return error;
	data = fv_bdata(bp);
	clusoff = offset & vol->cluster_offset_mask;
	first = clusoff;
	for (n = 0; n < 20 && first >= DIRENTRY_SIZE &&
	    data[first - DIRENTRY_SIZE + DE_ATTR] == ATTR_WIN95 &&
	    data[first - DIRENTRY_SIZE] != SLOT_DELETED; n++)
		first -= DIRENTRY_SIZE;
	/* A long name that starts in an earlier block is left out. */
	if (first != clusoff && !(data[first] & WIN_LAST))
		first = clusoff;
	*from = offset - (clusoff - first);
	*len = clusoff - first + DIRENTRY_SIZE;
	memcpy(save, data + first, *len);
	fv_brelse(bp);
	return 0;
}

/* Writes slots saved by save_slots back where they were. */
int
put_back_slots(struct denode *ddep, uint32_t from, const uint8_t *save,
    uint32_t len)
{
	struct fatvol_volume *vol = ddep->volume;
	struct buf *bp;
	daddr_t bn;
	int error, blsize;

	dirindex_forget(ddep);
	error = pcbmap(ddep, de_cluster(vol, from), &bn, NULL, &blsize);
	if (error)
		return error == E2BIG ? EIO : error;
	error = fv_bread(vol, bn, (uint32_t)blsize, 1, &bp);
	if (error)
		return error;
	memcpy((uint8_t *)fv_bdata(bp) + (from & vol->cluster_offset_mask),
	    save, len);
	return dir_write(vol, bp);
}

int
createde(struct denode *dep, struct denode *ddep, struct denode **depp,
    struct componentname *cnp)
{
	struct fatvol_volume *vol = ddep->volume;
	struct chainmark m;
	struct buf *bp;
	uint8_t *ndep, chksum;
	uint32_t dirclust, clusoffset, count, diroffset, curoffset, entclust;
	uint32_t osize;
	uint32_t cnt;
	daddr_t bn;
	int error, blsize, rest, next_is_end;

	/* The entry may lie past the directory's end: grow it first. */
	m.start = ~0u;
	osize = ddep->size;
	if (ddep->found_offset >= ddep->size) {
		count = de_clcount(vol,
		    (uint64_t)ddep->found_offset + DIRENTRY_SIZE - ddep->size);
		/* A refused growth puts the directory's chain back. */
		error = chain_mark(ddep, &m);
		if (error)
			return error;
		error = extendfile(ddep, count, NULL, NULL, DE_CLEAR);
		if (error) {
			(void)chain_restore(ddep, &m);
			return error;
		}
		ddep->size += (uint32_t)de_cn2off(vol, count);
		uvm_vnp_setsize(DETOV(ddep), ddep->size);
	}

	diroffset = ddep->found_offset;
	error = pcbmap(ddep, de_cluster(vol, diroffset), &bn, &entclust,
	    &blsize);
	if (error == 0)
		error = fv_bread(vol, bn, (uint32_t)blsize, 1, &bp);
	if (error) {
		/* Nothing written: the directory as it was. */
		if (m.start != ~0u) {
			(void)chain_restore(ddep, &m);
			ddep->size = osize;
			uvm_vnp_setsize(DETOV(ddep), osize);
		}
		return error == E2BIG ? EIO : error;
	}
	clusoffset = diroffset & vol->cluster_offset_mask;
	ndep = (uint8_t *)fv_bdata(bp) + clusoffset;
	de_to_entry(dep, ndep);
	/* Byte 12 of a reused slot belongs to the name that was there. */
	ndep[DE_RESERVED] = 0;
	/* Does the directory end right after the new entry? */
	next_is_end = clusoffset + DIRENTRY_SIZE < (uint32_t)blsize ?
	    ndep[DIRENTRY_SIZE] == SLOT_EMPTY :
	    diroffset + DIRENTRY_SIZE >= ddep->size;

	cnt = 1;
	if (ddep->found_count > 0) {
		chksum = winChksum(ndep);
		curoffset = diroffset;
		for (cnt = 1; cnt <= ddep->found_count; cnt++) {
			if (clusoffset == 0) {
				error = dir_write(vol, bp);
				if (error)
					goto rollback;
				error = pcbmap(ddep,
				    de_cluster(vol, curoffset) - 1, &bn, NULL,
				    &blsize);
				if (error)
					goto rollback;
				error = fv_bread(vol, bn, (uint32_t)blsize, 1,
				    &bp);
				if (error)
					goto rollback;
				clusoffset = (uint32_t)blsize;
			}
			clusoffset -= DIRENTRY_SIZE;
			curoffset -= DIRENTRY_SIZE;
			rest = unix2winfn((const uint8_t *)cnp->cn_nameptr,
			    (int)cnp->cn_namelen,
			    (uint8_t *)fv_bdata(bp) + clusoffset, (int)cnt,
			    chksum);
			if (rest == 0) {
				cnt++;
				break;
			}
		}
	}

	error = dir_write(vol, bp);
	if (error)
		goto rollback;
	dirindex_created(ddep, dep, ddep->found_offset - (cnt - 1) *
	    DIRENTRY_SIZE, next_is_end, (const uint8_t *)cnp->cn_nameptr,
	    (int)cnp->cn_namelen, cnt > 1);

	if (depp != NULL) {
		if (dep->attributes & ATTR_DIRECTORY) {
			dirclust = dep->start_cluster;
			if (FAT32(vol) && dirclust == vol->root_start)
				dirclust = 0;
			diroffset = dirclust == 0 ? ROOT_OFFSET : 0;
		} else {
			dirclust = entclust;
			if (dirclust != 0)
				diroffset &= vol->cluster_offset_mask;
		}
		return deget(vol, dirclust, diroffset, depp);
	}
	return 0;

rollback:
	/* Free what was written so far: the entry and its slots. */
	(void)mark_slots_deleted(ddep, ddep->found_offset, (int)cnt);
	return error == E2BIG ? EIO : error;
}

int
removede(struct denode *pdep, struct denode *dep)
{
	struct fatvol_volume *vol = pdep->volume;
	struct buf *bp;
	uint8_t *data;
	uint32_t offset = pdep->found_offset, clusoff;
	daddr_t bn;
	int error, blsize, first = 1;

	dirindex_forget(pdep);
	dep->refcnt--;
	for (;;) {
		error = pcbmap(pdep, de_cluster(vol, offset), &bn, NULL,
		    &blsize);
		if (error) {
			if (error == E2BIG)
				error = EIO;
			goto fail;
		}
		error = fv_bread(vol, bn, (uint32_t)blsize, 1, &bp);
		if (error)
			goto fail;
		data = fv_bdata(bp);
		clusoff = offset & vol->cluster_offset_mask;
		if (!first && data[clusoff + DE_ATTR] != ATTR_WIN95) {
			fv_brelse(bp);
			break;
		}
		data[clusoff] = SLOT_DELETED;
		while (!(vol->flags & OPT_NO_WIN95) && clusoff != 0 &&
		    data[clusoff - DIRENTRY_SIZE + DE_ATTR] == ATTR_WIN95) {
			clusoff -= DIRENTRY_SIZE;
			offset -= DIRENTRY_SIZE;
			data[clusoff] = SLOT_DELETED;
		}
		error = dir_write(vol, bp);
		if (error)
			goto fail;
		first = 0;
		if (clusoff != 0 || offset == 0 || (vol->flags & OPT_NO_WIN95))
			break;
		offset -= DIRENTRY_SIZE;
	}
	return 0;
fail:
	/* The entry is still there while its own write did not happen. */
	if (first)
		dep->refcnt++;
	return error;
}

/*
 * A short-name template with a generation number of ndig digits: the
 * part before "~", where "~" stands, and the part after the digits.  The
 * "~" is the last one before the extension (the name's own may come
 * earlier).
 */
struct gen_tmpl {
	const uint8_t *name;
	int tilde;	/* -1: this number of digits does not fit */
	int ndig;
};

static void
gen_tmpl_prepare(struct gen_tmpl *t, const uint8_t *tmpl, int ndig)
{
	int tilde;

	for (tilde = 7; tilde >= 0 && tmpl[tilde] != '~'; tilde--)
		continue;
	t->name = tmpl;
	t->ndig = ndig;
	t->tilde = tilde < 0 || tilde + 1 + ndig > 8 ? -1 : tilde;
}

/*
 * Does the short name at ep have the form of the template, "~" and a
 * generation number of its number of digits?  Returns that number or 0.
 */
static uint32_t
gen_of(const uint8_t *ep, const struct gen_tmpl *t)
{
	int tilde = t->tilde, i;
	uint32_t g = 0;

	if (tilde < 0)
		return 0;
	if (memcmp(ep, t->name, (size_t)tilde) != 0 || ep[tilde] != '~')
		return 0;
	for (i = tilde + 1; i <= tilde + t->ndig; i++) {
		if (ep[i] < '0' || ep[i] > '9')
			return 0;
		if (i == tilde + 1 && ep[i] == '0')
			return 0;
		g = g * 10 + (uint32_t)(ep[i] - '0');
	}
	if (memcmp(ep + i, t->name + i, (size_t)(11 - i)) != 0)
		return 0;
	return g;
}

int
uniqdosname(struct denode *dep, struct componentname *cnp, uint8_t *cp)
{
	struct fatvol_volume *vol = dep->volume;
	const uint8_t *un = (const uint8_t *)cnp->cn_nameptr;
	int unlen = (int)cnp->cn_namelen;
	uint8_t tmpl[7][12], *dentp;
	struct gen_tmpl gt[7];
	uint32_t small[64], *used = NULL, nbits, cn, g, gen, pow;
	struct buf *bp;
	daddr_t bn;
	int blsize, error, conv, d, exact, found = 0;
	uint32_t off;

	conv = unix2dosfn(un, cp, unlen, 1);
	if (conv == 0)
		return EINVAL;
	exact = conv != 3;
	if (exact) {
		switch (dirindex_short_taken(dep, cp)) {
		case 0:
			return 0;
		case 1:
			return EEXIST;
		}
	}

	/*
	 * The name admits generation numbers: collect in one pass over the
	 * directory every generation already taken, then use the lowest
	 * free one.  A directory of n entries takes at most n of them.
	 */
	nbits = 0;
	if (!exact) {
		nbits = dep->size / DIRENTRY_SIZE + 2;
		if (nbits > 1000000)
			nbits = 1000000;
		if (dep->dirindex != NULL) {
			/*
			 * With the directory's index: the lowest number
			 * whose short name no entry has.
			 */
			for (gen = 1; gen < nbits; gen++) {
				if (unix2dosfn(un, cp, unlen, gen) == 0)
					return EEXIST;
				if (dirindex_short_taken(dep, cp) == 0)
					return 0;
			}
			return unix2dosfn(un, cp, unlen, gen) == 0 ? EEXIST : 0;
		}
		for (d = 1, pow = 1; d <= 6; d++, pow *= 10) {
			(void)unix2dosfn(un, tmpl[d], unlen, pow);
			gen_tmpl_prepare(&gt[d], tmpl[d], d);
		}
		if (nbits <= 32 * __arraycount(small)) {
			used = small;
			memset(used, 0, (nbits + 31) / 32 * sizeof(uint32_t));
		} else
			used = malloc((nbits + 31) / 32 * sizeof(uint32_t),
			    M_FATVOLTMP, M_WAITOK | M_ZERO);
	}

	error = 0;
	for (cn = 0; !found; cn++) {
		error = pcbmap(dep, cn, &bn, NULL, &blsize);
		if (error) {
			if (error == E2BIG)
				error = 0;
			break;
		}
		error = fv_bread(vol, bn, (uint32_t)blsize, 0, &bp);
		if (error)
			break;
		for (off = 0; off < (uint32_t)blsize; off += DIRENTRY_SIZE) {
			dentp = (uint8_t *)fv_bdata(bp) + off;
			if (dentp[0] == SLOT_EMPTY) {
				found = 1;
				break;
			}
			if (dentp[DE_ATTR] & ATTR_VOLUME)
				continue;
			if (exact) {
				if (memcmp(dentp, cp, 11) == 0) {
					fv_brelse(bp);
					return EEXIST;
				}
				continue;
			}
			/* Every template has the name's extension. */
			if (memcmp(dentp + 8, cp + 8, 3) != 0)
				continue;
			for (d = 1; d <= 6; d++) {
				g = gen_of(dentp, &gt[d]);
				if (g != 0) {
					if (g < nbits)
						used[g / 32] |= 1u << (g % 32);
					break;
				}
			}
		}
		fv_brelse(bp);
	}
	if (error || exact) {
		if (used != NULL && used != small)
			free(used, M_FATVOLTMP);
		return error;
	}

	for (gen = 1; gen < nbits; gen++)
		if (!(used[gen / 32] & (1u << (gen % 32))))
			break;
	if (used != small)
		free(used, M_FATVOLTMP);
	if (unix2dosfn(un, cp, unlen, gen) == 0)
		return EEXIST;
	return 0;
}

/*
 * Whether a directory may be removed: 0 when it holds nothing but "." and
 * ".." (and deleted or long-name slots), ENOTEMPTY when it holds entries,
 * EIO when it is damaged so that emptiness cannot be told ("." and ".." not
 * in its first two slots, a volume label, a live entry hidden behind the
 * end marker, a broken chain), or the read error.
 */
int
dosdirempty(struct denode *dep)
{
	struct fatvol_volume *vol = dep->volume;
	struct buf *bp;
	uint8_t *dentp;
	daddr_t bn;
	uint32_t cn, off, diroff = 0;
	int blsize, error;

	if (dep->flag & NODE_DAMAGED)
		return EIO;
	for (cn = 0;; cn++) {
		error = pcbmap(dep, cn, &bn, NULL, &blsize);
		if (error)
			return error == E2BIG ? 0 : error;
		error = fv_bread(vol, bn, (uint32_t)blsize, 0, &bp);
		if (error)
			return error;
		for (off = 0; off < (uint32_t)blsize;
		    off += DIRENTRY_SIZE, diroff += DIRENTRY_SIZE) {
			dentp = (uint8_t *)fv_bdata(bp) + off;
			if (diroff < 2 * DIRENTRY_SIZE) {
				if (memcmp(dentp, diroff == 0 ? ".          " :
				    "..         ", 11) != 0 ||
				    !(dentp[DE_ATTR] & ATTR_DIRECTORY)) {
					fv_brelse(bp);
					return EIO;
				}
				continue;
			}
			if (dentp[0] == SLOT_EMPTY) {
				fv_brelse(bp);
				/* What lies behind the marker must be free. */
				return slots_free(dep, diroff + DIRENTRY_SIZE,
				    0xffffffffu);
			}
			if (dentp[0] == SLOT_DELETED ||
			    dentp[DE_ATTR] == ATTR_WIN95)
				continue;
			fv_brelse(bp);
			/*
			 * A volume label belongs in the root only: here it is
			 * damage that the listing does not show, and it may
			 * name clusters that removing the directory would
			 * lose.
			 */
			return (dentp[DE_ATTR] & ATTR_VOLUME) ? EIO : ENOTEMPTY;
		}
		fv_brelse(bp);
	}
}

/*
 * Whether directory dir holds an entry for the directory whose start
 * cluster is cn: 0 when it does, EIO when not, or the read error.
 */
static int
dir_holds(struct denode *dir, uint32_t cn)
{
	struct fatvol_volume *vol = dir->volume;
	struct buf *bp;
	const uint8_t *dentp;
	daddr_t bn;
	uint32_t frcn, off;
	int blsize, error;

	if (dir->flag & NODE_DAMAGED)
		return EIO;
	for (frcn = 0;; frcn++) {
		error = pcbmap(dir, frcn, &bn, NULL, &blsize);
		if (error)
			return error == E2BIG ? EIO : error;
		error = fv_bread(vol, bn, (uint32_t)blsize, 0, &bp);
		if (error)
			return error;
		for (off = 0; off < (uint32_t)blsize; off += DIRENTRY_SIZE) {
			dentp = (const uint8_t *)fv_bdata(bp) + off;
			if (dentp[0] == SLOT_EMPTY) {
				fv_brelse(bp);
				return EIO;
			}
			if (dentp[0] == SLOT_DELETED || dentp[0] == '.' ||
			    (dentp[DE_ATTR] & ATTR_VOLUME) ||
			    !(dentp[DE_ATTR] & ATTR_DIRECTORY))
				continue;
			if (entry_cluster(vol, dentp) == cn) {
				fv_brelse(bp);
				return 0;
			}
		}
		fv_brelse(bp);
	}
}

int
doscheckpath(struct denode *source, struct denode *target)
{
	struct fatvol_volume *vol = source->volume;
	struct denode *dep = target;
	struct buf *bp;
	uint8_t *ep;
	uint32_t scn, steps, child;
	int error = 0, isroot;

	if (!(target->attributes & ATTR_DIRECTORY) ||
	    !(source->attributes & ATTR_DIRECTORY)) {
		error = ENOTDIR;
		goto out;
	}
	if (target->start_cluster == source->start_cluster) {
		error = EEXIST;
		goto out;
	}
	if (target->start_cluster == 0 ||
	    (FAT32(vol) && target->start_cluster == vol->root_start))
		goto out;

	/* Climb: a chain of ".." longer than the volume's clusters loops. */
	for (steps = 0;; steps++) {
		if (!(dep->attributes & ATTR_DIRECTORY)) {
			error = ENOTDIR;
			break;
		}
		if (steps > vol->cluster_count) {
			error = EIO;
			break;
		}
		scn = dep->start_cluster;
		if (!fatvol_cluster_valid(vol, scn)) {
			error = EIO;
			break;
		}
		error = fv_bread(vol, cntobn(vol, scn), vol->cluster_bytes, 0,
		    &bp);
		if (error)
			break;
		ep = (uint8_t *)fv_bdata(bp) + DIRENTRY_SIZE;
		if (!(ep[DE_ATTR] & ATTR_DIRECTORY) ||
		    memcmp(ep, "..         ", 11) != 0) {
			fv_brelse(bp);
			error = ENOTDIR;
			break;
		}
		scn = entry_cluster(vol, ep);
		fv_brelse(bp);
		if (scn == source->start_cluster) {
			error = EINVAL;
			break;
		}
		/*
		 * The directory ".." names must hold this one: a ".." that
		 * lies would let a directory move below itself.
		 */
		child = dep->start_cluster;
		isroot = scn == 0 || (FAT32(vol) && scn == vol->root_start);
		vput(DETOV(dep));
		dep = NULL;
		error = isroot ? deget(vol, 0, ROOT_OFFSET, &dep) :
		    deget(vol, scn, 0, &dep);
		if (error)
			break;
		if (!(dep->attributes & ATTR_DIRECTORY)) {
			error = ENOTDIR;
			break;
		}
		error = dir_holds(dep, child);
		if (error || isroot)
			break;
	}
out:
	if (error == ENOTDIR)
		printf("doscheckpath(): .. not a directory?\n");
	if (dep != NULL)
		vput(DETOV(dep));
	return error;
}

int
findwin95(struct denode *dep)
{
	struct fatvol_volume *vol = dep->volume;
	struct buf *bp;
	uint8_t *dentp;
	daddr_t bn;
	uint32_t cn, off;
	int blsize, w95 = 1;

	for (cn = 0;; cn++) {
		if (pcbmap(dep, cn, &bn, NULL, &blsize))
			return w95;
		if (fv_bread(vol, bn, (uint32_t)blsize, 0, &bp))
			return w95;
		for (off = 0; off < (uint32_t)blsize; off += DIRENTRY_SIZE) {
			dentp = (uint8_t *)fv_bdata(bp) + off;
			if (dentp[0] == SLOT_EMPTY) {
				fv_brelse(bp);
				return w95;
			}
			if (dentp[0] == SLOT_DELETED)
				continue;
			if (dentp[DE_ATTR] == ATTR_WIN95) {
				fv_brelse(bp);
				return 1;
			}
			/* a volume label is no file, as in look-up */
			if (dentp[DE_ATTR] & ATTR_VOLUME)
				continue;
			w95 = 0;
		}
		fv_brelse(bp);
	}
}
