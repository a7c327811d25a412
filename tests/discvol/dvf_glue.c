/* Glue over discvol's format layer (kernel code; see dvf_glue.h). */

#include "filecore.h"
#include "dvf_glue.h"

extern const modinfo_t discvol_modinfo;

int
dvf_attach(void)
{
	/* Returns the module command entry's result for MODULE_CMD_INIT with no argument. dvf_detach
	   below does the same with MODULE_CMD_FINI. */
	return discvol_modinfo.mi_modcmd(MODULE_CMD_INIT, NULL);
}

int
dvf_detach(void)
{
	return discvol_modinfo.mi_modcmd(MODULE_CMD_FINI, NULL);
}

int
dvf_bbchecksum(const uint8_t *bb)
{
	return filecore_bbchecksum(bb);
}

int
dvf_discrec_valid(const uint8_t *dr)
{
	return filecore_discrec_valid(dr);
}

int
dvf_bootrec_valid(const uint8_t *dr)
{
	return filecore_bootrec_valid(dr);
}

uint64_t
dvf_mapstart(const uint8_t *dr)
{
	return filecore_mapstart(dr);
}

int
dvf_fncmp(const uint8_t *entry, const char *name, uint16_t len)
{
	return filecore_fncmp(entry, name, len);
}

int
dvf_fn2unix(const uint8_t *entry, char *out, uint16_t *len)
{
	return filecore_fn2unix(entry, out, len);
}

/* A node of no volume but its entry, for the conversions. */
static void
fake_node(struct filecore_node *ip, struct filecore_volume *fcmp)
{
	/* Both structures start zeroed, so the conversions below see only the fields that the caller
	   then sets. */
	memset(ip, 0, sizeof(*ip));
	memset(fcmp, 0, sizeof(*fcmp));
	/* The node points at the zeroed volume, so code that reaches the volume through i_mnt finds a
	   valid structure. */
	ip->i_mnt = fcmp;
}

void
dvf_time(uint32_t load, uint32_t exec, int64_t *sec, long *nsec)
{
	struct filecore_node ip;
	struct filecore_volume fcmp;
	struct timespec ts;

	fake_node(&ip, &fcmp);
	/* Both stamps are stored little-endian at their entry offsets in the zeroed dirent, and
	   filecore_time reads its result from there. */
	le32enc(ip.i_dirent + DE_LOAD, load);
	le32enc(ip.i_dirent + DE_EXEC, exec);
	ts = filecore_time(&ip);
	*sec = ts.tv_sec;
	*nsec = ts.tv_nsec;
}

uint32_t
dvf_mode(uint8_t attr, uint32_t flags)
{
	struct filecore_node ip;
	struct filecore_volume fcmp;

	fake_node(&ip, &fcmp);
	/* The volume flags are set as well as the attribute byte, so filecore_mode's result can depend
	   on both. */
	fcmp.fv_flags = flags;
	ip.i_dirent[DE_ATTR] = attr;
	return filecore_mode(&ip);
}

void
dvf_nchstats(uint64_t *twopass, uint64_t *firstpass)
{
	*twopass = filecore_nchstats.fn_twopass;
	*firstpass = filecore_nchstats.fn_firstpass;
}
