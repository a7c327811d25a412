/*
 * Mount-option parsing, allocate-or-exit helpers and a system log that
 * tests can capture.
 *
 * getmntopts() parses a comma-separated option list against a table of
 * known options.  A name may be prefixed with "no" to invert its meaning;
 * "name=value" options are matched on their name.  Each match sets or
 * clears its flag in *flagp (m_altloc == 0) or *altflagp (m_altloc != 0).
 * Unlike some systems, an option that is not in the table is an error:
 * getmntopts() then returns NULL with errno set to EINVAL.
 *
 * emalloc() and estrdup() end the program with status 1 and a message on
 * standard error when memory runs out.
 *
 * syslog: including this header routes syslog() through mntutil_syslog().
 * When the environment variable VELKOR_SYSLOG names a file, every message
 * is appended to it as one line "<level>: <message>" (e.g. "warning: ...");
 * otherwise the message goes to the real system log.  "%m" is expanded to
 * the text of errno as it was on entry.  Bytes of the message below 0x20
 * and 0x7f are shown as \ and three octal digits, so that a message is one
 * line.  A line is written whole or not at all (one cut short by a
 * file-size limit or a full disk is taken back); that the log is full is
 * said once on standard error, unless standard error is the log.
 *
 * mntutil_openlog() opens that file once, for every later line and every
 * process forked after it: without following a symbolic link at its name,
 * appending, and only a regular file with no other name, root's or this
 * process's user's.  Every directory on the way to it must be one whose
 * entries no other user may rename: one only root and this process's user
 * may write, or a sticky one of root's or that user's.  A link on the way
 * is followed only in such a directory, and in a sticky one only when root
 * or that user owns the link (else *why says so).  It returns 0
 * (also when VELKOR_SYSLOG is not set), or -1 with *why the reason (a
 * symbolic link, not a regular file, a file with another name or of
 * another user, a directory others may write) or NULL and errno the
 * cause.  A program that logs before calling it has it called at
 * the first line; a log that cannot be opened so loses every line (said
 * once on standard error).  mntutil_logfd() is the descriptor, or -1.
 *
 * mntutil_eprintf() writes a message to standard error (which may be the
 * log) as one whole line: its control bytes shown as above, a newline
 * after it, in one piece where the file takes it, a line cut short by a
 * file-size limit or a full disk taken back from the end of a regular file.
 */
#ifndef MNTUTIL_H
#define MNTUTIL_H

#include <stddef.h>
#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Generic mount flags. */
#define MNT_RDONLY      0x00000001
#define MNT_SYNCHRONOUS 0x00000002
#define MNT_NOEXEC      0x00000004
#define MNT_NOSUID      0x00000008
#define MNT_NODEV       0x00000010
#define MNT_ASYNC       0x00000040
#define MNT_NOATIME     0x04000000

struct mntopt {
    const char *m_option; /* option name */
    int m_inverse;        /* the flag is cleared when the option is given */
    int m_flag;           /* bit to set or clear */
    int m_altloc;         /* non-zero: the bit lives in the alternate word */
};

#define MOPT_RDONLY  { "rdonly", 0, MNT_RDONLY, 0 }
#define MOPT_RO      { "ro", 0, MNT_RDONLY, 0 }
#define MOPT_RW      { "rw", 1, MNT_RDONLY, 0 }
#define MOPT_NOSUID  { "suid", 1, MNT_NOSUID, 0 }
#define MOPT_NODEV   { "dev", 1, MNT_NODEV, 0 }
#define MOPT_NOEXEC  { "exec", 1, MNT_NOEXEC, 0 }
#define MOPT_SYNC    { "sync", 0, MNT_SYNCHRONOUS, 0 }
#define MOPT_ASYNC   { "async", 0, MNT_ASYNC, 0 }
#define MOPT_NOATIME { "atime", 1, MNT_NOATIME, 0 }
#define MOPT_NULL    { NULL, 0, 0, 0 }

typedef struct mntoptparse *mntoptparse_t;

mntoptparse_t getmntopts(const char *options, const struct mntopt *table,
                         int *flagp, int *altflagp);
void freemntopts(mntoptparse_t mp);

void *emalloc(size_t size);
char *estrdup(const char *s);

int mntutil_openlog(const char **why);
int mntutil_logfd(void);
void mntutil_syslog(int priority, const char *fmt, ...)
    __attribute__((format(gnu_printf, 2, 3)));
void mntutil_eprintf(const char *fmt, ...)
    __attribute__((format(gnu_printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#ifndef MNTUTIL_NO_SYSLOG_ROUTE
#undef syslog
#define syslog mntutil_syslog
#endif

#endif
