/*
 * velkor-fsize.h: a file-size limit is an error, not an end.
 *
 * Under a file-size limit (RLIMIT_FSIZE, as `ulimit -f' or a service's
 * limits set it), a write past the limit sends the writer SIGXFSZ, whose
 * default action ends it on the spot: a message of its own is never
 * written, nor what it holds.  With the signal ignored the same write
 * fails with EFBIG instead, which the program reports with the file it
 * concerns like any other failed write.
 *
 * - velkor_fsize_as_error(): called at start, before anything is written:
 *   ignores SIGXFSZ.  Returns what the program was started with: 1 when
 *   the signal was ignored already, 0 when it was not, -1 (errno set)
 *   when the disposition cannot be had or changed.
 *
 * - velkor_fsize_for_child(was_ignored): in a child, before it runs a
 *   program that is not ours (a user's command, a test body, strip): puts
 *   back what the program was started with, given the value that
 *   velkor_fsize_as_error() returned, so that the command meets the limit
 *   as it would if its user had started it.  Only sigaction: it may be
 *   called between fork and exec.
 *
 * Ignored dispositions survive exec, caught ones do not; so a program
 * that ignores SIGXFSZ and starts another without the second step hands
 * the ignored signal on.
 */
#ifndef VELKOR_FSIZE_H
#define VELKOR_FSIZE_H

#include <signal.h>
#include <string.h>

static inline int
velkor_fsize_as_error(void)
{
	struct sigaction sa, old;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = SIG_IGN;
	sigemptyset(&sa.sa_mask);
	if (sigaction(SIGXFSZ, &sa, &old) == -1)
		return -1;
	return old.sa_handler == SIG_IGN ? 1 : 0;
}

static inline void
velkor_fsize_for_child(int was_ignored)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = was_ignored == 1 ? SIG_IGN : SIG_DFL;
	sigemptyset(&sa.sa_mask);
	(void)sigaction(SIGXFSZ, &sa, NULL);
}

#endif
