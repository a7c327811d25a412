/*
 * Volume setup: read and check the boot sector and the FSInfo sector,
 * derive the geometry, pick the FAT kind and build the in-use bitmap.
 */

#include "fatvol.h"

static int
is_pow2(uint32_t v)
{
	return v != 0 && (v & (v - 1)) == 0;
}

static uint32_t
log2_of(uint32_t v)
{
	uint32_t s = 0;

	while ((1u << s) < v)
		s++;
	return s;
}

/*
 * FSInfo sector: the three signatures of the format must be present.  A
 * second trailing signature at 1020 is not part of the format (mkfs.fat
 * does not write one), so it is not asked for: refusing the sector would
 * leave its free count stale for good.
 */
static int
fsinfo_valid(const uint8_t *p)
{
	return memcmp(p + FSI_SIG1, "RRaA", 4) == 0 &&
	    memcmp(p + FSI_SIG2, "rrAa", 4) == 0 &&
	    memcmp(p + FSI_SIG3, "\0\0\125\252", 4) == 0;
}

/*
 * Whether a directory slot (not empty, not deleted) could not have been
 * written as one: reserved attribute bits, a control character in a short
 * name, a start cluster outside the volume, a long-name slot with an
 * impossible sequence number or a cluster.  A file's bytes read as a
 * directory show such slots.
 */
static int
slot_implausible(const struct fatvol_volume *vol, const uint8_t *ep)
{
	uint32_t cn;
	int i;

	if (ep[DE_ATTR] == ATTR_WIN95)
		return (ep[0] & 0x1f) == 0 || (ep[0] & 0x1f) > 20 ||
		    ep[26] != 0 || ep[27] != 0;
	if (ep[DE_ATTR] & 0xc0)
		return 1;
	for (i = 0; i < 11; i++)
		if (ep[i] < 0x20 && !(i == 0 && ep[i] == SLOT_E5))
			return 1;
	cn = entry_cluster(vol, ep);
	return cn == 1 || cn > vol->max_cluster;
}

/*
 * Whether the FAT32 root's first cluster looks like a root, as far as its
 * entries tell: a subdirectory's starts with "." and "..", no entry of the
 * root names the root's own cluster, and every slot could be a directory
 * entry.  A cluster that does not look like one, or cannot be read, sets
 * root_suspect.
 */
static int
root_check(struct fatvol_volume *vol)
{
	struct buf *bp;
	const uint8_t *ep, *end;

	/* A root that cannot be read cannot be vouched for either. */
	if (fv_bread(vol, cntobn(vol, vol->root_start), vol->cluster_bytes,
	    0, &bp) != 0) {
		vol->root_suspect = 1;
		return 0;
	}
	ep = fv_bdata(bp);
	end = ep + vol->cluster_bytes;
	for (; ep < end && ep[0] != SLOT_EMPTY; ep += DIRENTRY_SIZE) {
		if (ep[0] == SLOT_DELETED || ep[DE_ATTR] == ATTR_WIN95)
			continue;
		if (ep[0] == '.' || slot_implausible(vol, ep) ||
		    (!(ep[DE_ATTR] & ATTR_VOLUME) &&
		    entry_cluster(vol, ep) == vol->root_start)) {
			vol->root_suspect = 1;
			break;
		}
	}
	fv_brelse(bp);
	return 0;
}

int
fatvol_mountfs(struct vnode *devvp, struct mount *mp, struct lwp *l,
    struct fatvol_args *argp)
{
	struct fatvol_volume *vol = NULL;
	struct buf *bp = NULL;
	struct partinfo dpart;
	struct dkwedge_info dkw;
	const uint8_t *bsp;
	uint32_t secsize, dtype, psize, flags, scale, spc, bps;
	uint32_t entry_end;
	uint64_t data_start, fat_area;
	int error, ronly;

	ronly = (mp->mnt_flag & MNT_RDONLY) != 0;
	flags = argp->flags;

	error = vinvalbuf(devvp, V_SAVE, l->l_cred, l, 0, 0);
	if (error)
		return error;

	/* Sector size, disk type and size from the label or the wedge. */
	error = VOP_IOCTL(devvp, DIOCGPART, &dpart, FREAD, NOCRED);
	if (error == 0) {
		secsize = dpart.disklab->d_secsize;
		dtype = dpart.disklab->d_type;
		psize = dpart.part->p_size;
	} else {
		error = VOP_IOCTL(devvp, DIOCGWEDGEINFO, &dkw, FREAD, NOCRED);
		if (error == 0) {
			secsize = DEV_BSIZE;
			dtype = DTYPE_FLOPPY;
			psize = dkw.dkw_size > 0xffffffffu ? 0xfffffffeu :
			    (uint32_t)dkw.dkw_size;
		} else if (error == ENOTTY) {
			secsize = DEV_BSIZE;
			dtype = DTYPE_FLOPPY;
			psize = 0xffffffffu;
		} else
			return error;
	}

	if (flags & OPT_LOGICAL_SECTORS) {
		if (secsize != 512)
			return EINVAL;
	}

	error = bread(devvp, 0, (int)secsize, NOCRED, 0, &bp);
	if (error)
		goto fail;
	bsp = fv_bdata(bp);
	if (!(flags & OPT_LOGICAL_SECTORS)) {
		if (secsize < 512 || bsp[BS_SIG0] != 0x55 ||
		    bsp[BS_SIG1] != 0xaa) {
			error = EINVAL;
			goto fail;
		}
	}

	vol = malloc(sizeof(*vol), M_FATVOLMNT, M_WAITOK | M_ZERO);
	vol->mount = mp;
	vol->devvp = devvp;
	vol->bytes_per_sector = getle16(bsp + BS_BYTESPERSEC);
	vol->sectors_per_cluster = bsp[BS_SECPERCLUST];
	vol->reserved_sectors = getle16(bsp + BS_RESSECTORS);
	vol->fat_count = bsp[BS_FATS];
	vol->root_entries = getle16(bsp + BS_ROOTDIRENTS);
	vol->total_sectors16 = getle16(bsp + BS_SECTORS);
	vol->media = bsp[BS_MEDIA];
	vol->fat_sectors16 = getle16(bsp + BS_FATSECS);
	vol->sectors_per_track = getle16(bsp + BS_SECPERTRACK);
	vol->heads = getle16(bsp + BS_HEADS);

	if (!(flags & OPT_LOGICAL_SECTORS)) {
		if (vol->bytes_per_sector == 0 ||
		    vol->sectors_per_cluster == 0 ||
		    vol->sectors_per_track >= 64) {
			error = EINVAL;
			goto fail;
		}
	}

	if (vol->total_sectors16 != 0) {
		vol->hidden_sectors = getle16(bsp + BS_HIDDENSECS);
		vol->total_sectors = vol->total_sectors16;
	} else {
		vol->hidden_sectors = getle32(bsp + BS_HIDDENSECS);
		vol->total_sectors = getle32(bsp + BS_HUGESECTORS);
	}

	if (vol->root_entries == 0) {
		uint16_t extflags = getle16(bsp + BS_EXTFLAGS);

		if (vol->total_sectors16 != 0 || vol->fat_sectors16 != 0 ||
		    getle16(bsp + BS_FSVERS) != 0) {
			error = EINVAL;
			goto fail;
		}
		vol->fat_mask = FAT32_MASK;
		vol->fat_mult = 4;
		vol->fat_div = 1;
		vol->fat_sectors = getle32(bsp + BS_BIGFATSECS);
		if (extflags & FATMIRROR)
			vol->active_fat = extflags & FATNUM;
		else
			vol->flags |= VOL_FAT_MIRROR;
	} else {
		vol->fat_sectors = vol->fat_sectors16;
		vol->flags |= VOL_FAT_MIRROR;
	}

	if (flags & OPT_LOGICAL_SECTORS) {
		if (FAT32(vol) || !is_pow2(vol->sectors_per_cluster) ||
		    !is_pow2(vol->bytes_per_sector) ||
		    vol->bytes_per_sector < 512 || vol->total_sectors == 0) {
			error = EINVAL;
			goto fail;
		}
		scale = vol->bytes_per_sector / 512;
		if (psize != 0xffffffffu &&
		    (uint64_t)psize < (uint64_t)vol->total_sectors * scale) {
			error = EINVAL;
			goto fail;
		}
		/* Count everything in 512-byte sectors from here on. */
		if ((uint32_t)vol->sectors_per_cluster * scale > 255 ||
		    (uint64_t)vol->total_sectors * scale > 0xffffffffu) {
			error = EINVAL;
			goto fail;
		}
		vol->sectors_per_cluster = (uint8_t)(vol->sectors_per_cluster *
		    scale);
		vol->total_sectors *= scale;
		vol->hidden_sectors *= scale;
		vol->reserved_sectors = (uint16_t)(vol->reserved_sectors *
		    scale);
		vol->total_sectors16 = (uint16_t)(vol->total_sectors16 * scale);
		vol->fat_sectors16 = (uint16_t)(vol->fat_sectors16 * scale);
		vol->fat_sectors *= scale;
		vol->bytes_per_sector = 512;
	}

	/*
	 * Geometry that the FAT code relies on: these are refused here
	 * rather than served wrongly later.
	 */
	bps = vol->bytes_per_sector;
	spc = vol->sectors_per_cluster;
	if (vol->fat_sectors == 0 || vol->fat_count == 0 ||
	    vol->reserved_sectors == 0 || !is_pow2(bps) || bps < 512 ||
	    !is_pow2(spc) || vol->active_fat >= vol->fat_count) {
		error = EINVAL;
		goto fail;
	}

	vol->fat_start = vol->reserved_sectors;
	fat_area = (uint64_t)vol->fat_count * vol->fat_sectors;
	if (FAT32(vol)) {
		vol->root_start = getle32(bsp + BS_ROOTCLUST);
		data_start = vol->fat_start + fat_area;
		vol->fsinfo_sector = getle16(bsp + BS_FSINFO);
	} else {
		vol->root_sectors = ((uint32_t)vol->root_entries *
		    DIRENTRY_SIZE + bps - 1) / bps;
		vol->root_start = (uint32_t)(vol->fat_start + fat_area);
		data_start = vol->fat_start + fat_area + vol->root_sectors;
	}
	if (data_start >= vol->total_sectors) {
		error = EINVAL;
		goto fail;
	}
	vol->data_start = (uint32_t)data_start;

	vol->fat_bytes = vol->fat_sectors * bps;
	if ((uint64_t)vol->fat_sectors * bps > 0xffffffffu) {
		error = EINVAL;
		goto fail;
	}
	vol->cluster_count = (vol->total_sectors - vol->data_start) / spc;
	vol->max_cluster = vol->cluster_count + 1;
	if (vol->cluster_count == 0) {
		error = EINVAL;
		goto fail;
	}

	if (!FAT32(vol)) {
		int fat12;

		if (flags & OPT_LOGICAL_SECTORS)
			fat12 = vol->cluster_count < 4079 &&
			    (dtype == DTYPE_FLOPPY ||
			    (dtype == DTYPE_VND &&
			    (vol->heads == 1 || vol->heads == 2)));
		else
			fat12 = vol->cluster_count < 4085;
		if (fat12) {
			vol->fat_mask = FAT12_MASK;
			vol->fat_mult = 3;
			vol->fat_div = 2;
		} else {
			vol->fat_mask = FAT16_MASK;
			vol->fat_mult = 2;
			vol->fat_div = 1;
		}
	}

	/* Cluster numbers must stay clear of the reserved values. */
	if (vol->max_cluster >= CLUST_RSRVD(vol)) {
		error = EINVAL;
		goto fail;
	}
	/* The FAT must hold an entry for every cluster. */
	entry_end = vol->max_cluster * vol->fat_mult / vol->fat_div +
	    (FAT12(vol) ? 2 : vol->fat_mult);
	if (entry_end > vol->fat_bytes) {
		error = EINVAL;
		goto fail;
	}
	if (FAT32(vol) && !fatvol_cluster_valid(vol, vol->root_start)) {
		error = EINVAL;
		goto fail;
	}

	vol->fat_block_bytes = FAT12(vol) ? 3 * bps : 65536;
	if (vol->fat_block_bytes < bps)
		vol->fat_block_bytes = bps;
	vol->fat_block_sectors = vol->fat_block_bytes / bps;
	vol->sector_shift = log2_of(bps);
	vol->cluster_bytes = spc * bps;
	vol->cluster_offset_mask = vol->cluster_bytes - 1;
	vol->cluster_shift = log2_of(vol->cluster_bytes);
	if (!is_pow2(vol->cluster_bytes)) {
		error = EINVAL;
		goto fail;
	}

	fv_brelse(bp);
	bp = NULL;

	/*
	 * The FSInfo sector must lie in the reserved area; one anywhere else
	 * is not written to.
	 */
	if (vol->fsinfo_sector != 0 &&
	    vol->fsinfo_sector >= vol->reserved_sectors)
		vol->fsinfo_sector = 0;
	if (vol->fsinfo_sector != 0) {
		error = fv_bread(vol, vol->fsinfo_sector, bps, 0, &bp);
		if (error)
			goto fail;
		if (fsinfo_valid(fv_bdata(bp)))
			vol->next_free = getle32((uint8_t *)fv_bdata(bp) +
			    FSI_NEXTFREE);
		else
			vol->fsinfo_sector = 0;
		/*
		 * A hint of 0xffffffff (not known) is kept up like any
		 * other: the sector's free count must follow every change.
		 */
		fv_brelse(bp);
		bp = NULL;
	}

	vol->inuse_map = malloc((vol->max_cluster / 32 + 1) *
	    sizeof(uint32_t), M_FATVOLFAT, M_WAITOK);
	vol->fat_dirty_map = malloc((fat_block_entries(vol) / 32 + 1) *
	    sizeof(uint32_t), M_FATVOLFAT, M_WAITOK | M_ZERO);
	vol->dev = devvp->v_rdev;
	error = fillinusemap(vol);
	if (error)
		goto fail;

	if (FAT32(vol) && !vol->root_suspect) {
		error = root_check(vol);
		if (error)
			goto fail;
	}
	if (vol->root_suspect && !ronly)
		printf("fatvol: the root directory's first cluster %u lies "
		    "in another file or directory: not written to\n",
		    (unsigned)vol->root_start);

	if (mp->mnt_flag & MNT_SYNCHRONOUS)
		vol->flags |= VOL_SYNC_FAT;
	if (ronly)
		vol->flags |= VOL_READ_ONLY;
	else
		vol->fat_modified = 1;

	mp->mnt_data = vol;
	mp->mnt_stat.f_fsidx.__fsid_val[0] = (int32_t)vol->dev;
	mp->mnt_stat.f_fsidx.__fsid_val[1] = (int32_t)makefstype("fat");
	mp->mnt_stat.f_fsid = mp->mnt_stat.f_fsidx.__fsid_val[0];
	mp->mnt_flag |= MNT_LOCAL;
	mp->mnt_dev_bshift = DEV_BSHIFT;	/* the unit fatvol_bmap reports in */
	mp->mnt_fs_bshift = (int)vol->cluster_shift;
	devvp->v_specmountpoint = mp;
	return 0;

fail:
	if (bp != NULL)
		fv_brelse(bp);
	if (vol != NULL) {
		if (vol->inuse_map != NULL)
			free(vol->inuse_map, M_FATVOLFAT);
		if (vol->fat_dirty_map != NULL)
			free(vol->fat_dirty_map, M_FATVOLFAT);
		free(vol, M_FATVOLMNT);
	}
	mp->mnt_data = NULL;
	return error;
}
