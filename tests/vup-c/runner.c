/*
 * Shared helpers of the driver tests; see runner.h.
 */

#define _GNU_SOURCE

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runner.h"

/* Paths here are short; a cut one would only fail a comparison. */
#pragma GCC diagnostic ignored "-Wformat-truncation"

static const vup_tc_t *current;

/* Buffers that a failing comparison leaves behind stay reachable from here,
 * so that leak checkers do not turn a failure into an unclean exit. */
static char *held_expected, *held_actual;

/* Must run first in every test case body that uses the helpers below: helper_path, start_prog and
   check_golden read the "srcdir" and "golden" configuration variables through the remembered test
   case. */
void
runner_begin(const vup_tc_t *tc)
{
    current = tc;
}

const char *
helper_path(void)
{
    /* One static buffer, overwritten by each call; with srcdir "/src/t" the result is
       "/src/t/c_helper". */
    static char path[PATH_MAX];

    snprintf(path, sizeof(path), "%s/c_helper",
             vup_tc_get_config_var(current, "srcdir"));
    return path;
}

/* Called only in the forked child, before exec. Any failure ends the child with status 127, the
   same as a failed exec, so the parent sees a plain exit status. When open already returns `fd'
   itself, because that was the lowest free descriptor, dup2 is skipped and the descriptor must
   stay open. */
static void
open_onto(const char *path, int fd)
{
    int nfd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (nfd == -1) {
        fprintf(stderr, "cannot create %s: %s\n", path, strerror(errno));
        _exit(127);
    }
    if (nfd != fd) {
        if (dup2(nfd, fd) == -1)
            _exit(127);
        close(nfd);
    }
}

/* Ignored dispositions, the blocked mask and the umask all survive execv, so the started program
   begins with this state and must keep it from its test cases. */
static void
dirty_up(void)
{
    sigset_t set;

    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, NULL);
    umask(077);
}

/* Builds the argument vector as prefix words, the program, "-s <srcdir>" for c_helper unless bare,
   then the run's arguments; with no prefix and args {"pass"} that is c_helper, -s, srcdir, pass.
   The child redirects its streams, adjusts its environment and execs; the parent returns the pid
   at once, and wait_prog must reap it. */
pid_t
start_prog(const struct run *r)
{
    char out[2 * PATH_MAX], err[2 * PATH_MAX], res[2 * PATH_MAX];
    const char *argv[64];
    size_t n = 0;
    pid_t pid;

    snprintf(out, sizeof(out), "%s.out", r->tag);
    snprintf(err, sizeof(err), "%s.err", r->tag);
    snprintf(res, sizeof(res), "%s.res", r->tag);
    /* With a directory to run in, the same names are made absolute against the caller's directory. */
    if (r->cwd != NULL) {
        /* The output files stay in our own directory. */
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == NULL)
            vup_tc_fail("getcwd failed: %s", strerror(errno));
        snprintf(out, sizeof(out), "%s/%s.out", cwd, r->tag);
        snprintf(err, sizeof(err), "%s/%s.err", cwd, r->tag);
        snprintf(res, sizeof(res), "%s/%s.res", cwd, r->tag);
    }

    if (r->prefix != NULL)
        for (const char *const *p = r->prefix; *p != NULL; p++)
            argv[n++] = *p;
    argv[n++] = r->prog != NULL ? r->prog : helper_path();
    if (r->prog == NULL && !r->bare) {
        argv[n++] = "-s";
        argv[n++] = vup_tc_get_config_var(current, "srcdir");
    }
    for (const char *const *a = r->args; *a != NULL; a++) {
        /* The last slot is kept for the terminating NULL, so at most 63 words fit. */
        if (n >= sizeof(argv) / sizeof(argv[0]) - 1)
            vup_tc_fail("Too many arguments");
        argv[n++] = *a;
    }
    argv[n] = NULL;

    fflush(NULL);
    pid = fork();
    if (pid == -1)
        vup_tc_fail("fork failed: %s", strerror(errno));
    if (pid == 0) {
        /* A zero core-size limit keeps programs that abort, as some tests expect, from leaving
           core files. */
        struct rlimit rl = { 0, 0 };

        open_onto(r->out_path != NULL ? r->out_path : out, STDOUT_FILENO);
        if (r->merged) {
            /* dup2 makes standard error share standard output's open file and offset, so lines
               from both land in write order, as with 2>&1. */
            if (dup2(STDOUT_FILENO, STDERR_FILENO) == -1)
                _exit(127);
        } else {
            open_onto(err, STDERR_FILENO);
        }
        /* Without fd3, descriptor 3 is closed so the program never inherits whatever descriptor 3
           the test process holds. */
        if (r->fd3)
            open_onto(res, 3);
        else
            close(3);
        (void)setrlimit(RLIMIT_CORE, &rl);
        /* Dropped first so wrapping never follows the caller's terminal; a run that wants a width
           sets COLUMNS through env, which is applied next. */
        unsetenv("COLUMNS");
        if (r->env != NULL) {
            for (const char *const *e = r->env; *e != NULL; e++) {
                const char *eq = strchr(*e, '=');
                if (eq == NULL) {
                    unsetenv(*e);
                } else {
                    char name[256];
                    /* The name is the text before the first '=', so "X=a=b" sets X to "a=b"; names
                       longer than 255 bytes are cut. */
                    snprintf(name, sizeof(name), "%.*s", (int)(eq - *e), *e);
                    setenv(name, eq + 1, 1);
                }
            }
        }
        if (r->dirty)
            dirty_up();
        /* The directory changes only after the output files are open, so relative output paths
           still resolve against the caller's directory. */
        if (r->cwd != NULL && chdir(r->cwd) == -1)
            _exit(127);
        /* The real path is kept before argv[0] is replaced, so exec finds the file while the
           program sees the chosen name. */
        const char *path = argv[0];
        if (r->argv0 != NULL)
            argv[0] = r->argv0;
        /* &argv[n] points at the terminating NULL, giving an empty vector with no program name at
           all. */
        execv(path, r->no_argv ? (char *const *)&argv[n] :
                                 (char *const *)argv);
        fprintf(stderr, "cannot run %s: %s\n", path, strerror(errno));
        _exit(127);
    }
    return pid;
}

/* Retries when a signal interrupts the wait; the raw status goes on to check_exit or to
   WIFSIGNALED tests. */
int
wait_prog(pid_t pid)
{
    int status;

    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR)
            vup_tc_fail("waitpid failed: %s", strerror(errno));
    return status;
}

int
run_prog(const struct run *r)
{
    return wait_prog(start_prog(r));
}

/* mkdir fails when the name exists, which fails the test case, so each name can be made only once
   per directory. The result lives in a static buffer that the next call overwrites. */
const char *
make_dir(const char *name)
{
    static char path[2 * PATH_MAX];
    char cwd[PATH_MAX];

    if (getcwd(cwd, sizeof(cwd)) == NULL)
        vup_tc_fail("getcwd failed: %s", strerror(errno));
    snprintf(path, sizeof(path), "%s/%s", cwd, name);
    if (mkdir(path, 0755) == -1)
        vup_tc_fail("Cannot create %s: %s", path, strerror(errno));
    return path;
}

/* Fills `full' with the run and the arguments run_in_workdir gives;
 * `argv' and `wopt' hold them. */
static void
workdir_args(const struct run *r, const char *const *args, struct run *full,
             const char **argv, char *wopt, size_t wopt_size)
{
    char wname[64];
    size_t n = 0;

    *full = *r;
    snprintf(wname, sizeof(wname), "%s.w", r->tag);
    /* Copied out because make_dir's static buffer changes with the next make_dir call. */
    snprintf(wopt, wopt_size, "%s", make_dir(wname));
    /* With tag "r3" and fd3 the arguments become -w <cwd>/r3.w -r 3 followed by the given ones;
       the run's own args are replaced. */
    argv[n++] = "-w";
    argv[n++] = wopt;
    if (r->fd3) {
        argv[n++] = "-r";
        argv[n++] = "3";
    }
    for (; *args != NULL; args++)
        argv[n++] = *args;
    argv[n] = NULL;
    full->args = argv;
}

pid_t
start_in_workdir(const struct run *r, const char *const *args)
{
    static const char *argv[48];
    static char wopt[PATH_MAX];
    struct run full;

    workdir_args(r, args, &full, argv, wopt, sizeof(wopt));
    return start_prog(&full);
}

int
run_in_workdir(const struct run *r, const char *const *args)
{
    const char *argv[48];
    char wopt[PATH_MAX];
    struct run full;

    workdir_args(r, args, &full, argv, wopt, sizeof(wopt));
    return run_prog(&full);
}

/* Grows the buffer by 8192 bytes whenever fewer than 4096 are free and reads at most one byte less
   than the room left, keeping space for the terminating NUL. Reading stops at the first fread that
   returns 0, so an empty file gives an empty string. */
char *
read_file(const char *path)
{
    FILE *f = fopen(path, "r");
    char *buf = NULL;
    size_t len = 0, cap = 0;

    if (f == NULL)
        vup_tc_fail("Cannot open %s: %s", path, strerror(errno));
    for (;;) {
        size_t got;
        if (cap - len < 4096) {
            char *nbuf = realloc(buf, cap + 8192);
            if (nbuf == NULL) {
                free(buf);
                fclose(f);
                vup_tc_fail("Out of memory reading %s", path);
            }
            buf = nbuf;
            cap += 8192;
        }
        got = fread(buf + len, 1, cap - len - 1, f);
        len += got;
        if (got == 0)
            break;
    }
    fclose(f);
    buf[len] = '\0';
    return buf;
}

bool
dir_is_empty(const char *path)
{
    DIR *d = opendir(path);
    struct dirent *de;
    bool empty = true;

    if (d == NULL)
        vup_tc_fail("Cannot open directory %s: %s", path, strerror(errno));
    while ((de = readdir(d)) != NULL)
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
            empty = false;
    closedir(d);
    return empty;
}

static char *
substitute(const char *text, const char *dir)
{
    static const char marker[] = "@DIR@";
    size_t count = dir == NULL ? 0 : count_occurrences(text, marker);
    /* The size covers every replacement: "x@DIR@y" with dir "/tmp/a" gives 7 + 1 * 6 + 1 = 14
       bytes for the 9 bytes of "x/tmp/ay" and its NUL. With dir NULL the text is copied unchanged. */
    size_t len = strlen(text) + count * (dir == NULL ? 0 : strlen(dir)) + 1;
    char *out = malloc(len);
    char *o = out;

    if (out == NULL)
        vup_tc_fail("Out of memory");
    while (*text != '\0') {
        if (dir != NULL && strncmp(text, marker, sizeof(marker) - 1) == 0) {
            o = stpcpy(o, dir);
            text += sizeof(marker) - 1;
        } else {
            *o++ = *text++;
        }
    }
    *o = '\0';
    return out;
}

static void
compare(const char *actual, const char *expected, const char *what)
{
    char *got = read_file(actual);
    bool same = strcmp(got, expected) == 0;

    /* Held before a possible failure, since a failure ends the process without reaching the free
       below. */
    held_actual = got;

    if (!same) {
        FILE *f = fopen("expected.tmp", "w");
        char cmd[PATH_MAX * 2];
        if (f != NULL) {
            fputs(expected, f);
            fclose(f);
        }
        fprintf(stderr, "--- %s differs from %s:\n", actual, what);
        /* Standard error is flushed so the header comes before the diff that system writes to the
           same descriptor; the actual path is quoted for the shell. */
        fflush(stderr);
        snprintf(cmd, sizeof(cmd), "diff -u expected.tmp '%s' >&2", actual);
        if (system(cmd) == -1)
            fprintf(stderr, "cannot run diff\n");
        vup_tc_fail("%s differs from %s", actual, what);
    }
    free(got);
    held_actual = NULL;
}

void
check_golden(const char *actual, const char *golden, const char *dir)
{
    char path[PATH_MAX];
    char *raw, *expected;

    snprintf(path, sizeof(path), "%s/%s",
             vup_tc_get_config_var(current, "golden"), golden);
    raw = read_file(path);
    expected = substitute(raw, dir);
    free(raw);
    held_expected = expected;
    /* Freed before a failure ends the process: copy what compare needs. */
    {
        char what[PATH_MAX + 16];
        snprintf(what, sizeof(what), "golden %s", golden);
        compare(actual, expected, what);
    }
    free(expected);
    held_expected = NULL;
}

void
skip_if_emulated(const char *why)
{
    const char *emu = getenv("VELKOR_EMULATOR");

    if (emu != NULL && emu[0] != '\0')
        vup_tc_skip("Under %s: %s", emu, why);
}

void
check_text(const char *actual, const char *expected)
{
    compare(actual, expected, "the expected text");
}

void
check_results(const char *actual, const char *const *ends)
{
    vup_dynstr_t want;
    size_t n = 0;

    while (ends[n] != NULL)
        n++;
    /* Builds the whole expected stream: ends {"pass", "passed"} gives tcs-count 1, "tc-start:
       pass" and "tc-end: pass, passed". A trailing unpaired entry is dropped by both n / 2 and the
       loop bound. */
    if (vup_is_error(vup_dynstr_init_fmt(&want, "Content-Type: "
                                         "application/X-vup-tcs; "
                                         "version=\"1\"\n\ntcs-count: "
                                         "%zu\n", n / 2)))
        vup_tc_fail("Out of memory");
    for (size_t i = 0; i + 1 < n; i += 2)
        if (vup_is_error(vup_dynstr_append_fmt(&want, "tc-start: %s\n"
                                               "tc-end: %s, %s\n", ends[i],
                                               ends[i], ends[i + 1])))
            vup_tc_fail("Out of memory");
    compare(actual, vup_dynstr_cstring(&want), "the expected text");
    vup_dynstr_fini(&want);
}

void
check_exit(int status, int code)
{
    /* A signal is checked first, since the exit status means nothing for a program a signal ended. */
    if (WIFSIGNALED(status))
        vup_tc_fail("Program ended by signal %d, expected exit status %d",
                    WTERMSIG(status), code);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != code)
        vup_tc_fail("Program exited with status %d, expected %d",
                    WEXITSTATUS(status), code);
}

size_t
count_occurrences(const char *hay, const char *needle)
{
    size_t n = 0, len = strlen(needle);
    const char *p = hay;

    /* Matches do not overlap: "aaaa" holds "aa" twice. */
    while ((p = strstr(p, needle)) != NULL) {
        n++;
        p += len;
    }
    return n;
}
