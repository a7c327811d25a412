/* Seeded random numbers of the tests (vkrnd.h). */
#include "vkrnd.h"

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
	return h != 0 ? h : 1;
}
