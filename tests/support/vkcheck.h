/*
 * What the C tests of the kernel modules share: a facade call's result
 * checked against the error number expected of it, a whole file read, and
 * the fuzzers' random numbers (vkrnd.h).
 */
#ifndef VELKOR_TESTS_SUPPORT_VKCHECK_H
#define VELKOR_TESTS_SUPPORT_VKCHECK_H

#include <stdint.h>

#include "vkrnd.h"

/* Fails the test case unless error is expected, naming the call and the
 * line; a failed balance check brings the kernel's report along. */
void	vkt_require(int error, int expected, const char *what, int line);

#define VKT_REQUIRE_OK(expr) vkt_require((expr), 0, #expr, __LINE__)
#define VKT_REQUIRE_ERR(expr, err) vkt_require((expr), (err), #expr, __LINE__)

/* Reads the whole file at path through the facade; the first error. */
int	vkt_read_all(const char *path);

#endif
