/*
 * The clock: the host's time, or a time set and frozen by tests.
 */
#include "kern.h"

int hz = 100;
volatile time_t time_second;
volatile time_t time_uptime;
static int64_t frozen_sec = -1;
static long frozen_nsec;
static int64_t boot_sec = -1;

void
k_clock_set(int64_t sec, long nsec)
{
	frozen_sec = sec;
	frozen_nsec = nsec;
}

void
nanotime(struct timespec *ts)
{
	int64_t s;
	long ns;
	if (frozen_sec >= 0) {
		s = frozen_sec;
		ns = frozen_nsec;
	} else
		vkh_clock(&s, &ns);
	if (boot_sec < 0)
		boot_sec = s;
	ts->tv_sec = s;
	ts->tv_nsec = ns;
	time_second = s;
	time_uptime = s - boot_sec;
}

void getnanotime(struct timespec *ts) { nanotime(ts); }

void
microtime(struct timeval *tv)
{
	struct timespec ts;
	nanotime(&ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
}

