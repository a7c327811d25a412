/*
 * vkfs: signal handling.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vkfs.h"

/* The signals that end vkfs cleanly while a server runs. */
static const int portal_end_signals[] = { SIGHUP, SIGINT, SIGTERM };
static int portal_caught[sizeof(portal_end_signals) / sizeof(portal_end_signals[0])];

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
	for (size_t i = 0; i < sizeof(portal_end_signals) / sizeof(portal_end_signals[0]); i++)
		sigaddset(&block, portal_end_signals[i]);
	sigprocmask(SIG_BLOCK, &block, oldmask);
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_portal_alarm;
	sigaction(SIGALRM, &sa, NULL);
	/* a server that ends is reaped, and a signal that ends vkfs handled,
	 * one at a time */
	sa.sa_mask = block;
	sa.sa_handler = on_portal_child;
	sigaction(SIGCHLD, &sa, NULL);
	for (size_t i = 0; i < sizeof(portal_end_signals) / sizeof(portal_end_signals[0]); i++) {
		struct sigaction old;
		/* a signal ignored from the start (a background job's SIGINT) stays so */
		sigaction(portal_end_signals[i], NULL, &old);
		if (old.sa_handler == SIG_IGN)
			continue;
		sa.sa_handler = on_portal_end;
		sigaction(portal_end_signals[i], &sa, NULL);
		portal_caught[i] = 1;
	}
}

/* In the server's process: the signals vkfs caught get their default back. */
void
portal_signals_default(void)
{
	for (size_t i = 0; i < sizeof(portal_end_signals) / sizeof(portal_end_signals[0]); i++)
		if (portal_caught[i])
			signal(portal_end_signals[i], SIG_DFL);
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
