/*
 * vkfs: the script reader.  Without a command on the command line, vkfs
 * reads commands from standard input, one a line: words apart by blanks,
 * "..." quoting a word, # starting a comment where a word would start.  A
 * line that cannot be read as words (an unterminated quote, a character
 * right after a closing quote, a NUL byte, more than MAXWORDS words) fails
 * with a message naming the line, as a failed command does; so does a
 * line longer than 64 KiB, whose bytes are read on to its end.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vkfs.h"

#define MAXWORDS 64

static int
blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

/*
 * Splits a script line of len bytes (no newline) into words, in place.
 * The count of words, or -1 with *why saying what is wrong.
 */
static int
split(char *line, size_t len, char **words, const char **why)
{
	if (memchr(line, '\0', len) != NULL) {
		*why = "a NUL byte in the line";
		return -1;
	}
	int n = 0;
	char *p = line;
	for (;;) {
		while (blank(*p))
			p++;
		if (*p == '\0' || *p == '#')
			return n;
		if (n == MAXWORDS) {
			*why = "more than 64 words";
			return -1;
		}
		char *w = p, *o = p;
		if (*p == '"') {
			p++;
			while (*p && *p != '"')
				*o++ = *p++;
			if (*p != '"') {
				*why = "a quote that is not closed";
				return -1;
			}
			p++;
			if (*p != '\0' && !blank(*p)) {
				*why = "a character right after a closing quote";
				return -1;
			}
		} else {
			while (*p && !blank(*p))
				*o++ = *p++;
		}
		if (*p)
			p++;
		*o = '\0';
		words[n++] = w;
	}
}

/*
 * Standard input, read a line at a time.  A wait for more input ends when
 * a signal that ends vkfs comes.  A line holds at most MAXLINE bytes: the
 * rest of a longer one is read and dropped, and the line fails.  Every
 * byte is looked at once, however long the line.
 */
#define MAXLINE 65536
static char *inbuf;
static size_t incap, inlen, inpos;
static size_t inscan;		/* bytes from inpos known to hold no newline */
static int skipping;		/* dropping the rest of an over-long line */
static int ineof, infailed;

/*
 * The next line without its newline, its length in *len, or NULL at the
 * end of the input or when vkfs is to end.  *toolong is set for a line
 * longer than MAXLINE, which comes back empty.
 */
static char *
next_line(size_t *len, int *toolong)
{
	static char none[1];
	*toolong = 0;
	for (;;) {
		if (skipping) {
			char *nl = memchr(inbuf + inpos, '\n', inlen - inpos);
			inpos = nl != NULL ? (size_t)(nl - inbuf) + 1 : inlen;
			if (nl != NULL || ineof) {
				skipping = 0;
				*toolong = 1;
				*len = 0;
				return none;
			}
		} else {
			char *nl = inbuf != NULL ?
			    memchr(inbuf + inpos + inscan, '\n', inlen - inpos - inscan) : NULL;
			if (nl != NULL || (ineof && inpos < inlen)) {
				char *line = inbuf + inpos;
				size_t n = nl != NULL ? (size_t)(nl - line) : inlen - inpos;
				inpos += n + (nl != NULL);
				inscan = 0;
				if (n > MAXLINE) {
					*toolong = 1;
					*len = 0;
					return none;
				}
				*len = n;
				/* a NUL ends the line for split's eyes, after the check of its bytes */
				if (nl != NULL)
					*nl = '\0';
				else
					line[n] = '\0';	/* room kept below */
				return line;
			}
			inscan = inlen - inpos;
			if (inscan > MAXLINE) {
				/* no newline in reach: the rest of the line goes */
				skipping = 1;
				inpos = inlen;
				inscan = 0;
			}
		}
		if (ineof || signals_ending())
			return NULL;
		if (inpos > 0) {
			memmove(inbuf, inbuf + inpos, inlen - inpos);
			inlen -= inpos;
			inpos = 0;
		}
		if (incap - inlen < 4096 + 1) {
			size_t cap = incap ? incap * 2 : 65536;
			char *b = realloc(inbuf, cap);
			if (b == NULL) {
				fprintf(stderr, "%s: standard input: %s\n", prog, strerror(ENOMEM));
				infailed = 1;
				return NULL;
			}
			inbuf = b;
			incap = cap;
		}
		if (signals_wait_readable(0) != 0)
			return NULL;
		ssize_t r = read(0, inbuf + inlen, incap - inlen - 1);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			fprintf(stderr, "%s: standard input: %s\n", prog, strerror(errno));
			ineof = infailed = 1;
		} else if (r == 0)
			ineof = 1;
		else
			inlen += (size_t)r;
	}
}

/*
 * Runs the script on standard input; 1 when a line of it failed or the
 * input could not be read to its end.  It
 * stops after the command in hand when a signal that ends vkfs comes.
 */
int
run_script(void)
{
	int status = 0;
	char *line;
	size_t len;
	char *words[MAXWORDS];
	char where[64];
	unsigned long lineno = 0;
	int toolong;
	while ((line = next_line(&len, &toolong)) != NULL) {
		lineno++;
		const char *why = toolong ? "a line longer than 65536 bytes" : NULL;
		int n = toolong ? -1 : split(line, len, words, &why);
		if (n == 0)
			continue;
		/* a script's messages name the line */
		snprintf(where, sizeof(where), "vkfs: line %lu", lineno);
		prog = where;
		int failed = 1;
		if (n < 0)
			fprintf(stderr, "%s: %s\n", prog, why);
		else
			failed = run(n, words) != 0;
		prog = "vkfs";
		if (failed) {
			status = 1;
			if (stop_on_error)
				break;
		}
		if (signals_ending())
			break;
	}
	free(inbuf);
	inbuf = NULL;
	incap = inlen = inpos = inscan = 0;
	skipping = 0;
	return status || infailed;
}
