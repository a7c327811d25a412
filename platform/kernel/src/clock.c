/*
 * The clock: the host's time, a time set and frozen by tests, or a seeded
 * clock whose readings are a function of the seed and of how many readings
 * came before, so that a run that depends on the clock repeats.
 */
#include "kern.h"

int hz = 100;
volatile time_t time_second;
volatile time_t time_uptime;
static int64_t frozen_sec = -1;
static long frozen_nsec;
static int64_t boot_sec = -1;

/*
 * Seeded mode: reading n (from 0) lies at SEEDED_BASE seconds plus n
 * milliseconds plus a part below a millisecond taken from the seed and n,
 * so time advances with every reading and its microseconds vary.
 */
#define SEEDED_BASE	1700000000
static int seeded;
static uint64_t seed_value;
static uint64_t seed_readings;
static int64_t seed_sec;	/* whole seconds and milliseconds of the next reading */
static long seed_msec;

void
k_clock_set(int64_t sec, long nsec)
{
	seeded = 0;
	frozen_sec = sec;
	frozen_nsec = nsec;
}

void
k_clock_seed(uint64_t seed)
{
	frozen_sec = -1;
	seeded = 1;
	seed_value = seed;
	seed_readings = 0;
	seed_sec = SEEDED_BASE;
	seed_msec = 0;
	boot_sec = -1;
}

/* A 64-bit mix of the seed and the reading number. */
static uint64_t
seed_mix(uint64_t seed, uint64_t n)
{
	uint64_t z = seed + (n + 1) * 0x9e3779b97f4a7c15ull;
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
	return z ^ (z >> 31);
}

static void
seeded_read(int64_t *s, long *ns)
{
	uint32_t below = (uint32_t)(seed_mix(seed_value, seed_readings) >> 32) % 1000000u;
	*s = seed_sec;
	*ns = seed_msec * 1000000L + (long)below;
	seed_readings++;
	if (++seed_msec == 1000) {
		seed_msec = 0;
		seed_sec++;
	}
}

void
nanotime(struct timespec *ts)
{
	int64_t s;
	long ns;
	if (seeded)
		seeded_read(&s, &ns);
	else if (frozen_sec >= 0) {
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
