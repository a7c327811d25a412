/*
 * The seeded random numbers of the tests' fuzzers and model runs: the same
 * seed gives the same numbers on every machine, so a finding repeats.  Also
 * the knobs by which such a run is set and stopped by hand.
 */
#ifndef VELKOR_TESTS_SUPPORT_VKRND_H
#define VELKOR_TESTS_SUPPORT_VKRND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The next number of a seeded stream (xorshift) whose state is *state (not
 * 0). */
uint32_t vkt_rnd(uint32_t *state);

/* The starting state of case `n' of a run with seed `seed': the two mixed,
 * never 0. */
uint32_t vkt_case_seed(uint32_t seed, uint32_t n);

/*
 * The knobs of a long run by hand, read from the environment.  Each gives
 * NULL and the value (or `dflt' where the variable is unset or empty), or
 * a message naming the variable and its bad value.
 *   vkt_knob_u32      a whole number from 0 to 4294967295 (decimal, or
 *                     hexadecimal after 0x)
 *   vkt_knob_seconds  a number of seconds, 0 or more
 *   vkt_knob_flag     0 or 1
 */
const char *vkt_knob_u32(const char *name, uint32_t dflt, uint32_t *out);
const char *vkt_knob_seconds(const char *name, double dflt, double *out);
const char *vkt_knob_flag(const char *name, int *out);

/*
 * SIGTERM asks a long run to stop: after vkt_catch_stop(), vkt_stopped()
 * tells whether it came, and the run ends after its current case.
 */
void vkt_catch_stop(void);
int vkt_stopped(void);

#ifdef __cplusplus
}
#endif

#endif
