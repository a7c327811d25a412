/*
 * Stand-ins for the parts of the Velkor C library that Linux lacks and that
 * the file installer uses:
 *
 *  - file flags: the flag bits, their names (string_to_flags, flags_to_string),
 *    the flags of a file (file_flags) and chflags.  Linux has no file flags:
 *    file_flags always gives 0, chflags with flags 0 only checks that the file
 *    exists, and any other flags fail with EOPNOTSUPP.
 *  - the user and group name caches with replaceable databases
 *    (pwcache_userdb, pwcache_groupdb, uid_from_user, gid_from_group).  Until a
 *    database is registered the system's own password and group databases
 *    are used.
 *
 * Symbolic modes (setmode, getmode) and visual encoding (strsvis, strunvis from
 * <bsd/vis.h>) come from libbsd; the digests are in velkor-digest.h.  The
 * target of this library chooses libbsd's variant of the visual encoding for
 * all its users (LIBBSD_OPENBSD_VIS).
 */
#ifndef VELKOR_BSD_H
#define VELKOR_BSD_H

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* File flags of the target, settable by the owner ... */
#ifndef UF_NODUMP
#define UF_NODUMP    0x00000001UL /* do not dump the file */
#define UF_IMMUTABLE 0x00000002UL /* the file may not be changed */
#define UF_APPEND    0x00000004UL /* writes may only append */
#define UF_OPAQUE    0x00000008UL /* directory is opaque in a union */
/* ... and by the super-user only. */
#define SF_ARCHIVED  0x00010000UL /* the file is archived */
#define SF_IMMUTABLE 0x00020000UL /* the file may not be changed */
#define SF_APPEND    0x00040000UL /* writes may only append */
#endif

/*
 * Parses a list of flag names separated by commas or blanks ("uchg,nodump").
 * A name sets its bit in *setp and clears it in *clrp; the name with "no" in
 * front ("nouchg"; "dump" for "nodump") does the opposite.  clrp may be null.
 * Returns 0 on success; on an unknown name returns 1 and leaves *stringp
 * pointing at that name.  The text itself is not changed.
 */
int string_to_flags(char **stringp, unsigned long *setp, unsigned long *clrp);

/*
 * The canonical text of a flag set: the names of the set flags joined by
 * commas, or def when none is set.  Returns newly allocated text that the
 * caller frees, or null when memory runs out.
 */
char *flags_to_string(unsigned long flags, const char *def);

/* File flags of a file whose status is sb (always 0 on Linux). */
unsigned long file_flags(const struct stat *sb);

/* Sets the file flags of path.  See above for what Linux allows. */
int chflags(const char *path, unsigned long flags);

/*
 * Replace the database behind the name caches.  All four functions must be
 * given; returns 0, or -1 with errno EINVAL.  The previous database is ended
 * and the caches are emptied.
 */
int pwcache_userdb(int (*a_setpassent)(int), void (*a_endpwent)(void),
                   struct passwd *(*a_getpwnam)(const char *),
                   struct passwd *(*a_getpwuid)(uid_t));
int pwcache_groupdb(int (*a_setgroupent)(int), void (*a_endgrent)(void),
                    struct group *(*a_getgrnam)(const char *),
                    struct group *(*a_getgrgid)(gid_t));

/* Name to id through the cache: 0 and *uid / *gid set, or -1 when unknown. */
int uid_from_user(const char *name, uid_t *uid);
int gid_from_group(const char *name, gid_t *gid);

#ifdef __cplusplus
}
#endif

#endif
