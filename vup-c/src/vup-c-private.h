/*
 * vup-c-private.h: functions that the modules of the C binding share but do
 * not offer to test programs.  Not installed.
 */
#ifndef VUP_C_PRIVATE_H
#define VUP_C_PRIVATE_H

#include "vup-c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Removes a test case's work directory `path', made as the directory of
 * device `dev' and inode `ino': first the file systems mounted on it, then
 * what is inside that very directory, then the directory.  Whatever else
 * may stand at the name by now is left alone. */
vup_error_t vup_fs_cleanup_workdir(const char *path, dev_t dev, ino_t ino);

/* vup_fs_mkdtemp on a template text, changed in place to name the new
 * directory; on failure the text is left as given. */
vup_error_t vup_fs_mkdtemp_text(char *tmpl);

/* Gives every signal from 1 to vup_signals_last_signo the default
 * disposition, as vup_signal_reset does.  Where the system tells which
 * signals are ignored or caught, only those (and SIGCHLD, whose flags
 * matter at the default too) are reset: the others already have it.
 * Returns whether the process blocks any signal (true when that cannot be
 * told), so that a test-case child need not set the empty mask it already
 * has. */
bool vup_signals_reset_child(void);

/* The longest line vup_io_readline reads, and the largest result file a
 * test-case run reads: a source that gives more (a link to an endless
 * device, a body that writes without end) is refused. */
#define VUP_IO_LINE_MAX ((size_t)16 << 20)

/* The longest time-out a test case may set, in seconds (about 68 years):
 * the same on every build, whatever the size of its long or time_t. */
#define VUP_TC_TIMEOUT_MAX 2147483647L

/* From here until vup_tc_end_on_signals_done, SIGHUP, SIGINT and SIGTERM
 * (those not ignored) end this process as they would by default, but a
 * test case running at the time is ended first: its process group gets
 * SIGTERM, then SIGKILL as after a time-out, and its work directory is
 * removed.  Used by the C driver. */
vup_error_t vup_tc_end_on_signals(void);
void vup_tc_end_on_signals_done(void);

/* Makes this process the driver of test cases: the child subreaper of
 * what they start (vup_tc_adopt_orphans).  It stays as dumpable as it was:
 * its user may trace it and look at its descriptors, as any code running
 * as that user may (a test case's body among them).  Used by both
 * drivers. */
void vup_tc_be_driver(void);

/* Ends what vup_tc_be_driver began once the test cases have run: collects
 * the orphans taken in that have ended and takes in no more, so that a
 * program with a main of its own gets back only its own children when it
 * waits.  An orphan still running then stays the program's child: no
 * process can be given another parent.  Used by both drivers. */
void vup_tc_leave_driver(void);

/* Makes this process the child subreaper of what its test cases start
 * (see descendants.c); returns whether it is.  Used by both drivers. */
bool vup_tc_adopt_orphans(void);

/* In a test-case child: the driver's taking in of orphans is not its
 * own (a child does not inherit it). */
void vup_tc_adopt_none(void);

/* The time since boot in clock ticks, as /proc gives processes' start. */
unsigned long long vup_tc_ticks_now(void);

/* Sends SIGKILL to every descendant of the body `pid' and every orphan
 * taken in since `since' (vup_tc_ticks_now before the body's fork), with
 * theirs, until none is left; does nothing unless vup_tc_adopt_orphans
 * succeeded. */
void vup_tc_end_descendants(pid_t pid, unsigned long long since);

/* Collects the orphans taken in that have ended; never the program's own
 * children, nor `own' (the child the driver waits for itself; 0 for
 * none). */
void vup_tc_reap_adopted(pid_t own);

/* Whether `pid' was a child of the program when it became the driver. */
bool vup_tc_is_program_child(pid_t pid);

/* Names the descriptor to which the driver writes the results stream:
 * test-case children point it at the null device unless it is standard
 * output or standard error (-1, the default, names none). */
void vup_tc_set_results_fd(int fd);

/* Looks `ident' up in `tp', starting with the test case after `*last'
 * (selections usually follow the order of the program), then everywhere;
 * `*last' is left at the test case found, and `*have_last' tells whether
 * it holds one (false to start with). */
const vup_tc_t *vup_tp_find_next_tc(const vup_tp_t *tp, const char *ident,
                                    vup_list_citer_t *last, bool *have_last);

/* The name of the running program: the last component of argv[0], or,
 * when that is missing or empty (started without arguments, or with a
 * name ending in '/'), that of the program file.  NULL when neither can be
 * had. */
const char *vup_prog_name(int argc, char *const *argv);

/* Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
 * nothing the program opens later takes their place; when that cannot be
 * done, says why under `name' and ends the program with EXIT_FAILURE.  The
 * drivers call it before anything else. */
void vup_std_fds(const char *name);
/* Test-program drivers: a file-size limit fails their writes (EFBIG) rather
 * than ending them; exits with a message when that cannot be had. */
void vup_fsize_as_error(const char *name);

/* Writes the `len' bytes at `text' to `fd', continuing short writes and
 * retrying interrupted ones.  Returns how many were written: fewer than
 * `len' when a write failed, with errno telling why. */
size_t vup_io_write_full(int fd, const char *text, size_t len);

/* After a write to `fd' that failed when `len' bytes had gone out: takes
 * those bytes back when `fd' leads to a regular file, so that the file
 * ends where it did before.  Returns whether none of them are left (false
 * where they cannot be taken back, as on a pipe).  Leaves errno as it
 * was. */
bool vup_io_take_back(int fd, size_t len);

/* The error of a write to `fd' that failed with errno: it names the
 * descriptor and the cause, not what was written. */
vup_error_t vup_io_write_error(int fd);

/* Formats a record (one or more lines of a stream) and writes it with one
 * write, whole or, on a regular file, not at all; a failure is
 * vup_io_write_error's. */
vup_error_t vup_io_write_record(int fd, const char *fmt, ...)
    VUP_PRINTF(2, 3);

#ifdef __cplusplus
}
#endif

#endif /* !defined(VUP_C_PRIVATE_H) */
