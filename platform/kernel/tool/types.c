/*
 * vkfs: the file-system types it knows and the argument records their
 * mounts take, built from -o.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vkern.h>
#include <discvol/discvol_args.h>
#include <fatvol/fatvol_args.h>

#include "vkfs.h"

/* The mount options every type takes: they set mount flags. */
int
mount_flag_option(const char *tok, int *mflags)
{
	if (strcmp(tok, "ro") == 0) *mflags |= VK_MNT_RDONLY;
	else if (strcmp(tok, "sync") == 0) *mflags |= VK_MNT_SYNCHRONOUS;
	else if (strcmp(tok, "async") == 0) *mflags |= VK_MNT_ASYNC;
	else return 0;
	return 1;
}

/*
 * Added to a mount's "Invalid argument" in place of the guess that the
 * image is no volume of the type, when an option makes the mount take
 * only some volumes.
 */
const char *mount_einval_hint;

/* An option no type takes: the token as given, with its "=value". */
static int
unknown_option(char *tok, char *eq)
{
	if (eq != NULL)
		*eq = '=';
	fprintf(stderr, "%s: unknown option %s\n", prog, tok);
	return EINVAL;
}

/*
 * Takes the comma-separated options that every type takes (and nothing
 * else) from opts: 0, else EINVAL after naming the first other one.
 */
int
common_options(const char *opts, int *mflags)
{
	char *copy = strdup(opts);
	int e = copy == NULL ? ENOMEM : 0;
	for (char *tok = copy ? strtok(copy, ",") : NULL; tok && !e; tok = strtok(NULL, ","))
		if (!mount_flag_option(tok, mflags))
			e = unknown_option(tok, NULL);
	free(copy);
	return e;
}

/*
 * uid=N or gid=N (tok cut at its "=", val what followed or NULL): 1 when
 * tok is one of them, the number stored or *error set.
 */
static int
owner_option(const char *tok, const char *val, uint32_t *uid, uint32_t *gid, int *error)
{
	unsigned long long v;
	if (strcmp(tok, "uid") != 0 && strcmp(tok, "gid") != 0)
		return 0;
	if (!parse_unsigned(val, 0, UINT32_MAX, &v))
		*error = bad_value(tok, val);
	else
		*(tok[0] == 'u' ? uid : gid) = (uint32_t)v;
	return 1;
}

/*
 * The record of a type without an argument builder: only the device's
 * user address, first; -o takes only the options of every type.
 */
int
plain_args(const char *opts, uint32_t devpath, void *rec, size_t *len, int *mflags)
{
	int e = common_options(opts ? opts : "", mflags);
	if (e)
		return e;
	memset(rec, 0, *len);
	memcpy(rec, &devpath, sizeof(devpath));
	return 0;
}

/* "fat" (module fatvol). */
static int
fat_args(const char *opts, uint32_t devpath, void *rec, size_t *len, int *mflags)
{
	struct fatvol_args a;
	memset(&a, 0, sizeof(a));
	a.devpath = devpath;
	a.mask = 0755;
	a.flags = OPT_VERSIONED;
	a.version = FATVOL_ARGSVERSION;
	int have_dirmask = 0, error = 0;
	char *copy = strdup(opts ? opts : "");
	for (char *tok = strtok(copy, ","); tok && !error; tok = strtok(NULL, ",")) {
		char *eq = strchr(tok, '=');
		const char *val = eq ? eq + 1 : NULL;
		unsigned long long v = 0;
		if (eq)
			*eq = '\0';
		if (owner_option(tok, val, &a.uid, &a.gid, &error))
			continue;
		if (strcmp(tok, "mask") == 0 || strcmp(tok, "dirmask") == 0) {
			if (!parse_unsigned(val, 8, 07777, &v))
				error = bad_value(tok, val);
			else if (tok[0] == 'm')
				a.mask = (uint32_t)v;
			else {
				a.dirmask = (uint32_t)v;
				have_dirmask = 1;
			}
		} else if (strcmp(tok, "gmtoff") == 0) {
			/* a day either way: more would carry dates out of range */
			long long v;
			if (!parse_signed(val, -GMTOFF_MAX, GMTOFF_MAX, &v))
				error = bad_value(tok, val);
			else
				a.gmtoff = (int32_t)v;
		} else if (eq == NULL && strcmp(tok, "shortnames") == 0) a.flags |= OPT_SHORT_NAMES;
		else if (eq == NULL && strcmp(tok, "longnames") == 0) a.flags |= OPT_LONG_NAMES;
		else if (eq == NULL && strcmp(tok, "nowin95") == 0) a.flags |= OPT_NO_WIN95;
		else if (eq == NULL && strcmp(tok, "logical") == 0) {
			a.flags |= OPT_LOGICAL_SECTORS;
			mount_einval_hint = "-o logical mounts only a FAT12 or FAT16 volume "
			    "whose boot sector counts logical sectors";
		}
		else if (eq == NULL && mount_flag_option(tok, mflags)) continue;
		else
			error = unknown_option(tok, eq);
	}
	free(copy);
	if (error)
		return error;
	if (!have_dirmask)
		a.dirmask = a.mask;
	memcpy(rec, &a, sizeof(a));
	*len = sizeof(a);
	return 0;
}

/* "filecore" (module discvol): owner, group and the four mount flags. */
static int
filecore_args(const char *opts, uint32_t devpath, void *rec, size_t *len, int *mflags)
{
	static const struct {
		const char *name;
		uint32_t flag;
	} flagnames[] = {
		{ "owneronly", FILECORE_MF_OWNER_ONLY },
		{ "everyone", FILECORE_MF_EVERYONE },
		{ "ownerreads", FILECORE_MF_OWNER_READS },
		{ "mounterids", FILECORE_MF_MOUNTER_IDS },
	};
	struct filecore_mount_args a;
	int error = 0;
	memset(&a, 0, sizeof(a));
	a.devpath = devpath;
	char *copy = strdup(opts ? opts : "");
	for (char *tok = strtok(copy, ","); tok && !error; tok = strtok(NULL, ",")) {
		char *eq = strchr(tok, '=');
		const char *val = eq ? eq + 1 : NULL;
		size_t i;
		if (eq)
			*eq = '\0';
		if (owner_option(tok, val, &a.uid, &a.gid, &error))
			continue;
		for (i = 0; i < sizeof(flagnames) / sizeof(flagnames[0]); i++)
			if (strcmp(tok, flagnames[i].name) == 0)
				break;
		if (i < sizeof(flagnames) / sizeof(flagnames[0]) ||
		    (!eq && mount_flag_option(tok, mflags))) {
			if (eq) {
				fprintf(stderr, "%s: option %s takes no value\n", prog, tok);
				error = EINVAL;
			} else if (i < sizeof(flagnames) / sizeof(flagnames[0]))
				a.flags |= flagnames[i].flag;
			continue;
		}
		error = unknown_option(tok, eq);
	}
	free(copy);
	if (error)
		return error;
	memcpy(rec, &a, sizeof(a));
	*len = sizeof(a);
	return 0;
}

const struct fstype fstypes[] = {
	{ "fat", "fatvol", fat_args,
	  "uid=N,gid=N,mask=OOO,dirmask=OOO,gmtoff=SECONDS,shortnames,longnames,\n"
	  "       nowin95,logical,ro,sync,async", 0, NULL, NULL,
	  "longnames: long names are shown and written, also on a FAT12 or FAT16\n"
	  "    volume whose root holds 8.3 names only (else mounted with short names)" },
	{ "filecore", "discvol", filecore_args,
	  "uid=N,gid=N,owneronly,everyone,ownerreads,mounterids,ro,sync,async", 0, NULL,
	  "FileCore discs need -r", NULL },
	{ "portal", "portal", portal_args,
	  "server=COMMAND (the rest of the options; the image operand is the\n"
	  "       path of the server's socket, which vkfs makes)", 1, portal_cleanup,
	  NULL,
	  "cat, get, put, pwrite, truncate and touch work through the descriptor\n"
	  "    that the server hands over.  An open waits as long as the server takes\n"
	  "    to answer; SIGINT, SIGTERM or SIGHUP end vkfs cleanly: the server's\n"
	  "    process group is sent SIGTERM and the socket file removed.  A socket\n"
	  "    file left at the path on which nobody listens is removed first.  The\n"
	  "    server's first process is sent SIGTERM should vkfs be killed outright.\n"
	  "    Requests carry the stand-in's root credential unless as gives one: a\n"
	  "    server run by a user refuses root (\"Operation not permitted\"), so a\n"
	  "    user writes: as \"$(id -u):$(id -g)\" cat /key" },
};
const size_t nfstypes = sizeof(fstypes) / sizeof(fstypes[0]);

const struct fstype *
fstype_by(const char *type, const char *module)
{
	for (size_t i = 0; i < nfstypes; i++)
		if ((type && strcmp(fstypes[i].type, type) == 0) ||
		    (!type && module && strcmp(fstypes[i].module, module) == 0))
			return &fstypes[i];
	return NULL;
}
