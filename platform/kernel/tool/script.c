/*
 * vkfs: the script reader.  Without a command on the command line, vkfs
 * reads commands from standard input, one a line.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>

#include "vkfs.h"

/* Splits a script line into words; "..." quotes, # starts a comment. */
static int
split(char *line, char **words, int max)
{
	int n = 0;
	char *p = line;
	for (;;) {
		while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
			p++;
		if (*p == '\0' || *p == '#' || n == max)
			break;
		char *w = p, *o = p;
		if (*p == '"') {
			p++;
			while (*p && *p != '"')
				*o++ = *p++;
			if (*p == '"')
				p++;
		} else {
			while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
				*o++ = *p++;
		}
		if (*p)
			p++;
		*o = '\0';
		words[n++] = w;
	}
	return n;
}


/* Runs the script on standard input; 1 when a command of it failed. */
int
run_script(void)
{
	int status = 0;
	char *line = NULL;
	size_t cap = 0;
	char *words[64];
	char where[64];
	unsigned long lineno = 0;
	while (getline(&line, &cap, stdin) > 0) {
		lineno++;
		int n = split(line, words, 64);
		if (n == 0)
			continue;
		/* a script's messages name the line */
		snprintf(where, sizeof(where), "vkfs: line %lu", lineno);
		prog = where;
		int failed = run(n, words);
		prog = "vkfs";
		if (failed) {
			status = 1;
			if (stop_on_error)
				break;
		}
	}
	free(line);
	return status;
}
