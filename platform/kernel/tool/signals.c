/*
 * vkfs: signal handling.  SIGPIPE is ignored: a write to a reader that has
 * gone fails, and so does its command.  SIGXFSZ is ignored: a write past
 * the file-size limit fails with EFBIG ("File too large"), and so does
 * the command that writes, while what was accepted before stays.  SIGHUP, SIGINT and SIGTERM are
 * noted: the command in hand finishes, the volume is synced and unmounted
 * as at a normal end, and then vkfs ends by the signal.  While a portal
 * server runs, an open may wait for ever: then they end vkfs at once, after
 * stopping the server and removing its socket.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vkfs.h"

/* The signals that end vkfs cleanly. */
static const int end_signals[] = { SIGHUP, SIGINT, SIGTERM };
#define NEND (sizeof(end_signals) / sizeof(end_signals[0]))

static volatile sig_atomic_t end_signal;	/* the first that came, or 0 */
static int pipe_ignored;			/* SIGPIPE was set to be ignored here */
static struct sigaction xfsz_old;		/* SIGXFSZ as vkfs was given it */

static void
on_end(int sig)
{
	if (end_signal == 0)
		end_signal = sig;
}

/*
 * From now on SIGPIPE is ignored and the end signals are noted (a signal
 * ignored from the start, as a background job's SIGINT, stays so).  They
 * interrupt a wait on the host (no SA_RESTART): an open of a FIFO, a read
 * of a pipe whose writer is silent, a write to one whose reader does not
 * read, fail with EINTR, and so does the command that waits.  The volume's
 * own work, the reading and writing of regular files, and what a pipe has
 * to give at once are no waits: the command in hand goes on with them.
 */
void
signals_catch(void)
{
	struct sigaction sa, old;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &sa, &old);
	pipe_ignored = old.sa_handler != SIG_IGN;
	sigaction(SIGXFSZ, &sa, &xfsz_old);
	sa.sa_handler = on_end;
	sa.sa_flags = 0;
	for (size_t i = 0; i < NEND; i++) {
		sigaction(end_signals[i], NULL, &old);
		if (old.sa_handler != SIG_IGN)
			sigaction(end_signals[i], &sa, NULL);
	}
}

/* The end signal that has come, or 0. */
int
signals_ending(void)
{
	return end_signal;
}

/*
 * Waits until descriptor fd can be read (events POLLIN) or written
 * (POLLOUT), or an end signal comes: 0 when it can, EINTR when vkfs is to
 * end.  Once an end signal has come, fd is not waited for: 0 when it can be
 * used at once (a regular file always can), else EINTR.  The check and the
 * wait are one step, so a signal that comes just before the wait is not
 * missed.
 */
static int
signals_wait(int fd, short events)
{
	sigset_t block, old;
	sigemptyset(&block);
	for (size_t i = 0; i < NEND; i++)
		sigaddset(&block, end_signals[i]);
	sigprocmask(SIG_BLOCK, &block, &old);
	int e = 0;
	struct pollfd p = { fd, events, 0 };
	for (;;) {
		/* after an end signal only what is there at once is taken */
		const struct timespec now = { 0, 0 };
		int n = ppoll(&p, 1, end_signal ? &now : NULL, &old);
		if (n > 0 || (n < 0 && errno != EINTR))
			break;
		if (n == 0) {
			e = EINTR;
			break;
		}
	}
	sigprocmask(SIG_SETMASK, &old, NULL);
	return e;
}

int
signals_wait_readable(int fd)
{
	return signals_wait(fd, POLLIN);
}

int
signals_wait_writable(int fd)
{
	return signals_wait(fd, POLLOUT);
}

/* After the end of everything: a signal that came ends vkfs now. */
void
signals_end(void)
{
	int sig = end_signal;
	if (sig == 0)
		return;
	fflush(NULL);
	signal(sig, SIG_DFL);
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, sig);
	sigprocmask(SIG_UNBLOCK, &s, NULL);
	raise(sig);
	_exit(128 + sig);
}

/* The end signals that end vkfs at once while a portal server runs. */
static int portal_caught[NEND];

/*
 * When the server ends, no open will ever be answered: from then on a
 * signal every 100 ms interrupts whatever waits for it (a single one could
 * come before the wait starts), and the command fails saying why.
 */
static void
on_portal_alarm(int sig)
{
	(void)sig;
}

static void
on_portal_child(int sig)
{
	(void)sig;
	int saved = errno;
	if (portal_pid > 0 && waitpid(portal_pid, NULL, WNOHANG) == portal_pid) {
		portal_pid = -1;
		portal_server_ended = 1;
		struct itimerval it = { { 0, 100000 }, { 0, 100000 } };
		setitimer(ITIMER_REAL, &it, NULL);
	}
	errno = saved;
}

/*
 * SIGHUP, SIGINT or SIGTERM: an open may be waiting for a server that never
 * answers, and nothing else ends it.  The server goes and the socket file
 * is removed as at a normal end; then vkfs ends by the signal.  Only calls
 * that are safe in a signal handler are made here.
 */
static void
on_portal_end(int sig)
{
	portal_remove_socket();
	portal_stop_server();
	signal(sig, SIG_DFL);
	raise(sig);
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, sig);
	sigprocmask(SIG_UNBLOCK, &s, NULL);
	_exit(128 + sig);
}

/*
 * Catches the signals a portal mount needs and holds them, the old mask
 * kept in *oldmask, until the server has been started.
 */
void
portal_signals_hold(sigset_t *oldmask)
{
	/*
	 * From before the socket is made until the server is known, the
	 * signals wait: SIGCHLD, since the server may end before fork() has
	 * returned here (its handler would not know it, and every open would
	 * wait for ever), and the signals that end vkfs, whose handler needs
	 * to know what to remove and whom to stop.
	 */
	struct sigaction sa;
	sigset_t block;
	sigemptyset(&block);
	sigaddset(&block, SIGCHLD);
	for (size_t i = 0; i < NEND; i++)
		sigaddset(&block, end_signals[i]);
	sigprocmask(SIG_BLOCK, &block, oldmask);
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_portal_alarm;
	sigaction(SIGALRM, &sa, NULL);
	/* a server that ends is reaped, and a signal that ends vkfs handled,
	 * one at a time */
	sa.sa_mask = block;
	sa.sa_handler = on_portal_child;
	sigaction(SIGCHLD, &sa, NULL);
	for (size_t i = 0; i < NEND; i++) {
		struct sigaction old;
		/* a signal ignored from the start (a background job's SIGINT) stays so */
		sigaction(end_signals[i], NULL, &old);
		if (old.sa_handler == SIG_IGN)
			continue;
		sa.sa_handler = on_portal_end;
		sigaction(end_signals[i], &sa, NULL);
		portal_caught[i] = 1;
	}
}

/* In the server's process: the signals vkfs caught or ignored get back
 * what vkfs was given. */
void
portal_signals_default(void)
{
	for (size_t i = 0; i < NEND; i++)
		if (portal_caught[i])
			signal(end_signals[i], SIG_DFL);
	if (pipe_ignored)
		signal(SIGPIPE, SIG_DFL);
	sigaction(SIGXFSZ, &xfsz_old, NULL);
}

/* The server is gone: no more signals for its sake. */
void
portal_signals_off(void)
{
	struct itimerval off;
	memset(&off, 0, sizeof(off));
	setitimer(ITIMER_REAL, &off, NULL);
	signal(SIGCHLD, SIG_DFL);
}
