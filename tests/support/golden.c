/* Whole-program test helpers: tsg_slurp reads a file into a heap string, tsg_same_as_golden
   compares two such strings and fails the case on a difference, and tsg_sh runs a formatted shell
   command. */
#define _POSIX_C_SOURCE 200809L
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "golden.h"
#include "tcvar.h"

char *
tsg_slurp(const char *path)
{
	FILE *f = fopen(path, "rb");
	if (f == NULL)
		vup_tc_fail("cannot open %s", path);
	char *buf = malloc(1 << 20);
	/* At most 1 MiB less one byte is read, leaving room for the terminating NUL; the rest of a
	   longer file is dropped. */
	size_t n = fread(buf, 1, (1 << 20) - 1, f);
	buf[n] = '\0';
	fclose(f);
	return buf;
}

void
tsg_same_as_golden(const vup_tc_t *tc, const char *file, const char *golden)
{
	char path[4096];
	snprintf(path, sizeof(path), "%s/%s", tcvar_needed(tc, "golden"), golden);
	char *want = tsg_slurp(path), *got = tsg_slurp(file);
	if (strcmp(want, got) != 0) {
		fprintf(stderr, "--- %s\n%s--- %s\n%s", file, got, golden, want);
		vup_tc_fail("%s differs from %s", file, golden);
	}
	free(want);
	free(got);
}

int
tsg_sh(const char *fmt, ...)
{
	char cmd[8192];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(cmd, sizeof(cmd), fmt, ap);
	va_end(ap);
	int st = system(cmd);
	if (st == -1 || !WIFEXITED(st))
		vup_tc_fail("command failed to run: %s", cmd);
	return WEXITSTATUS(st);
}
