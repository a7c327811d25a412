/*
 * The seeded random numbers of the tests' fuzzers and model runs: the same
 * seed gives the same numbers on every machine, so a finding repeats.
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

#ifdef __cplusplus
}
#endif

#endif
