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
