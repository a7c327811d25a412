/*
 * Configuration variables a C test case cannot do without (the programs
 * under test, their modules and data): a test case run without one, by
 * hand say, fails naming the variable instead of stopping on the binding's
 * precondition.  tcvar.hpp is the same for C++ test cases.
 */
#ifndef VELKOR_TESTS_SUPPORT_TCVAR_H
#define VELKOR_TESTS_SUPPORT_TCVAR_H

#include <vup-c.h>

/* The value of configuration variable `name' of the running test case
 * `tc'; fails the test case when it is not set. */
const char *tcvar_needed(const vup_tc_t *tc, const char *name);

#endif
