/*
 * Shared helpers of the driver tests: run a program (normally c_helper) as
 * a child with its standard streams and results descriptor sent to files,
 * and compare those files with expectations and golden files.
 */

#ifndef RUNNER_H
#define RUNNER_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include <vup-c.h>

struct run {
    /* Output files are <tag>.out, <tag>.err and, with fd3, <tag>.res, all
     * in the current directory. */
    const char *tag;
    /* Directory to run in; NULL keeps the current one. */
    const char *cwd;
    /* Program to run; NULL runs c_helper from the source directory. */
    const char *prog;
    /* Words put before the program (such as a setpriv command line). */
    const char *const *prefix;
    /* Arguments after the program name, NULL-terminated. */
    const char *const *args;
    /* "NAME=VALUE" sets, "NAME" unsets; NULL-terminated; may be NULL. */
    const char *const *env;
    /* Opens <tag>.res as descriptor 3. */
    bool fd3;
    /* Standard error shares standard output's open file (<tag>.out), as
     * with 2>&1; <tag>.err is not made. */
    bool merged;
    /* c_helper gets "-s <its directory>" first unless this is set. */
    bool bare;
    /* Standard output goes to this file (such as /dev/full) instead of
     * <tag>.out; may be NULL. */
    const char *out_path;
    /* The name the program is given as argv[0] instead of its path; may be
     * NULL. */
    const char *argv0;
    /* Starts the program with no arguments at all, not even a name. */
    bool no_argv;
    /* Starts the program with ignored and blocked signals and umask 077,
     * which the test-case children must not inherit. */
    bool dirty;
};

/* Remembers the running test case for the configuration lookups below. */
void runner_begin(const vup_tc_t *);

/* Absolute path of c_helper. */
const char *helper_path(void);

/* Runs the program and returns its raw wait status. */
int run_prog(const struct run *);

/* Starts the program as run_prog does and returns its pid; wait_prog
 * waits for it and returns its raw wait status. */
pid_t start_prog(const struct run *);
int wait_prog(pid_t);

/* Runs the program of a run (whose args are not used) with a fresh work
 * directory <tag>.w below the current one as "-w", then "-r 3" when the run
 * has fd3, then the given arguments. */
int run_in_workdir(const struct run *, const char *const *args);

/* The same, started: returns the pid for wait_prog. */
pid_t start_in_workdir(const struct run *, const char *const *args);

/* Makes a directory below the current one and returns its absolute path
 * (static storage, valid until the next call). */
const char *make_dir(const char *);

/* The whole contents of a file; the caller frees it.  Fails the test case
 * when the file cannot be read. */
char *read_file(const char *);

/* Whether the directory holds no entries but "." and "..". */
bool dir_is_empty(const char *);

/* Compares a file with the golden file of the given name, in which every
 * "@DIR@" stands for `dir' (may be NULL).  Fails with a diff on stderr. */
void check_golden(const char *actual, const char *golden, const char *dir);

/* Compares a file with an expected text. */
void check_text(const char *actual, const char *expected);

/* Compares a results stream with the one of the given test cases: pairs of
 * an identifier and what follows "tc-end: IDENT, " on its line, ending with
 * NULL. */
void check_results(const char *actual, const char *const *ends);
/* Skips the test case with the given reason when the programs run under a
 * user-mode emulator (VELKOR_EMULATOR names it). */
void skip_if_emulated(const char *why);

/* Checks the raw wait status: a normal exit with the given code. */
void check_exit(int status, int code);

/* Number of times `needle' occurs in `hay'. */
size_t count_occurrences(const char *hay, const char *needle);

#endif
