/*
 * What the C tests of whole programs share: running a shell command line,
 * reading a file whole, and comparing a file with a golden file found in
 * the directory that the test program's "golden" variable names.
 */
#ifndef VELKOR_TESTS_SUPPORT_GOLDEN_H
#define VELKOR_TESTS_SUPPORT_GOLDEN_H

#include <vup-c.h>

/* Runs the command line (printf-style); its exit status.  A command that
 * does not run or does not exit fails the test case. */
int	tsg_sh(const char *fmt, ...);
/* The file's bytes (up to 1 MiB) as a string; free it. */
char	*tsg_slurp(const char *path);
/* Fails the test case, showing both texts, when file differs from golden. */
void	tsg_same_as_golden(const vup_tc_t *tc, const char *file, const char *golden);

#endif
