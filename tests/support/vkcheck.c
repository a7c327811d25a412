/* Checking facade calls in the C tests of the kernel modules (vkcheck.h). */
#include "vkcheck.h"

#include <string.h>

#include <vkern.h>
#include <vup-c.h>

void
vkt_require(int error, int expected, const char *what, int line)
{
	if (error != expected)
		vup_tc_fail("Line %d: %s gave %d (%s), expected %d%s%s", line,
		    what, error, error == VK_EBALANCE ? "balance" :
		    error > 0 ? strerror(error) : "", expected,
		    error == VK_EBALANCE ? ": " : "",
		    error == VK_EBALANCE ? vk_report() : "");
}
