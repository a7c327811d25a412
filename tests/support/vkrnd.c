/* Seeded random numbers of the tests, and the knobs of their runs (vkrnd.h). */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vkrnd.h"

/* Three shift-xor steps on 32 bits; a state of 0 stays 0 for ever, hence the nonzero precondition. */
uint32_t
vkt_rnd(uint32_t *state)
{
	*state ^= *state << 13;
	*state ^= *state >> 17;
	*state ^= *state << 5;
	return *state;
}

uint32_t
vkt_case_seed(uint32_t seed, uint32_t n)
{
	uint32_t h = seed * 0x9e3779b1u ^ (n + 0x7f4a7c15u) * 0x85ebca6bu;

	h ^= h >> 16;
	h *= 0x7feb352du;
	h ^= h >> 15;
	/* The mixing can yield 0, which would stall vkt_rnd, so 1 takes its place. */
	return h != 0 ? h : 1;
}

/* Shared by every knob reader: a returned message is overwritten by the next bad knob. */
static char knob_msg[512];

static const char *
bad_knob(const char *name, const char *v, const char *what)
{
	snprintf(knob_msg, sizeof(knob_msg), "bad %s \"%s\": %s", name, v, what);
	return knob_msg;
}

const char *
vkt_knob_u32(const char *name, uint32_t dflt, uint32_t *out)
{
	const char *v = getenv(name);
	char *end;
	unsigned long long n;

	*out = dflt;
	if (v == NULL || *v == '\0')
		return NULL;
	errno = 0;
	n = strtoull(v, &end, 0);
	/* strtoull would accept a leading sign, negating the value for '-', and leading blanks, so
	   those first characters are refused before the range check. */
	if (*v == '-' || *v == '+' || *v == ' ' || *end != '\0' || errno != 0 ||
	    n > UINT32_MAX)
		return bad_knob(name, v, "not a whole number from 0 to 4294967295");
	*out = (uint32_t)n;
	return NULL;
}

const char *
vkt_knob_seconds(const char *name, double dflt, double *out)
{
	const char *v = getenv(name);
	char *end;
	double d;

	*out = dflt;
	if (v == NULL || *v == '\0')
		return NULL;
	errno = 0;
	d = strtod(v, &end);
	/* A value that overflows or underflows sets errno to ERANGE and is refused, like inf, nan,
	   negatives and trailing text. */
	if (*end != '\0' || errno != 0 || !isfinite(d) || d < 0 || *v == ' ')
		return bad_knob(name, v, "not a number of seconds, 0 or more");
	*out = d;
	return NULL;
}

const char *
vkt_knob_flag(const char *name, int *out)
{
	const char *v = getenv(name);

	*out = 0;
	if (v == NULL || *v == '\0' || strcmp(v, "0") == 0)
		return NULL;
	if (strcmp(v, "1") != 0)
		return bad_knob(name, v, "neither 0 nor 1");
	*out = 1;
	return NULL;
}

static volatile sig_atomic_t stop_asked;

static void
on_stop(int sig)
{
	(void)sig;
	stop_asked = 1;
}

void
vkt_catch_stop(void)
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_stop;
	sigemptyset(&sa.sa_mask);
	/* With SA_RESTART, system calls cut short by SIGTERM resume, so a run goes on until it checks
	   vkt_stopped between cases. */
	sa.sa_flags = SA_RESTART;
	sigaction(SIGTERM, &sa, NULL);
}

int
vkt_stopped(void)
{
	return stop_asked != 0;
}
