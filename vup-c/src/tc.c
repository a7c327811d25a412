/* Test cases and their isolated run. */
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vup-c.h"
#include "vup-c-private.h"
#include "verdict.h"

/* How long a timed-out body gets to end after SIGTERM before its whole
 * process group is killed. */
#define TIMEOUT_GRACE_MS 2000

/* State of the test case running in this process (a test-case child).
 * The parent sets it before the fork, so the children inherit it without
 * writing to this data themselves.  Which process gives the verdict, and
 * how it reaches the driver, is verdict.c's. */
static const vup_tc_t *current_tc = NULL;
/* The descriptor of the results stream, which the children give up unless
 * it is standard output or standard error: a body never writes the stream
 * itself, and what it leaves running must not hold it open. */
static int results_fd = -1;

/* State of the time-out of the body being waited for: no process group
 * is signalled while `timeout_child_pid' is not positive (-1 once a
 * time-out has been disarmed, 0 before the first).  Both live in
 * zero-initialised data, beside the other data the parent writes between
 * two forks (each page written after a fork costs a copy-on-write fault). */
static volatile pid_t timeout_child_pid;
static volatile sig_atomic_t timeout_fired;

/* The C driver's ending on SIGHUP, SIGINT and SIGTERM (see
 * vup_tc_end_on_signals): whether a run has a work directory
 * (`run_active'), the child whose process group such a signal ends (0 for
 * none) and the first of them that arrived (0 for none). */
static volatile sig_atomic_t run_active;
static volatile pid_t active_child;
static volatile sig_atomic_t interrupted;
/* A child of the driver ended (or an orphan was taken in ended) while a
 * test case ran: the orphans among them are collected. */
static volatile sig_atomic_t child_ended;
static const int end_signals[] = { SIGHUP, SIGINT, SIGTERM };
static vup_signal_programmer_t end_programmers[3];
static bool end_programmed[3];


/* ------------------------------------------------------------------------
 * Errors of this module
 * ------------------------------------------------------------------------ */

static void
format_tc_error(const struct vup_error *err, char *buf, size_t buflen)
{
    snprintf(buf, buflen, "%s", (const char *)err->m_payload);
}

static vup_error_t
tc_error(const char *msg)
{
    return vup_error_new("tc", msg, strlen(msg) + 1, format_tc_error);
}

/* ------------------------------------------------------------------------
 * Test cases
 * ------------------------------------------------------------------------ */

/* Refuses, with a precondition report that names the rule, an identifier
 * that the results streams cannot carry. */
static void
check_ident(const char *ident)
{
    /* The words the results streams' readers take for keywords; a test
     * case named like one could not be read back. */
    static const char *const keywords[] = {
        "tcs-count", "tps-count", "tp-start", "tp-end", "tc-start", "tc-so",
        "tc-se", "tc-end", "passed", "failed", "skipped", "info",
    };

    for (size_t i = 0; i < sizeof(keywords) / sizeof(keywords[0]); i++)
        if (strcmp(ident, keywords[i]) == 0) {
            char rule[256];
            snprintf(rule, sizeof(rule), "the test case identifier `%s' is "
                     "no keyword of the results streams", ident);
            vup_sanity_pre(__FILE__, __LINE__, rule);
        }
    /* The readers drop control characters from a name: "a\001b" would
     * come back as "ab", and "\177" as an empty name. */
    bool unfit = ident[0] == '\0' || strpbrk(ident, " :,") != NULL;
    for (const char *c = ident; !unfit && *c != '\0'; c++)
        unfit = (unsigned char)*c < 0x20 || (unsigned char)*c == 0x7f;
    if (unfit) {
        char shown[128], *out = shown;
        const char *p = ident;

        for (; *p != '\0' && out < shown + sizeof(shown) - 4; p++)
            *out++ = (unsigned char)*p < 0x20 || *p == 0x7f ? '?' : *p;
        if (*p != '\0') {
            memcpy(out, "...", 3);
            out += 3;
        }
        *out = '\0';

        char rule[512];
        snprintf(rule, sizeof(rule), "the test case identifier `%s' is not "
                 "empty and holds no blank, tab, carriage return, newline, "
                 "other control character, ':' or ',', which the results streams cannot carry", shown);
        vup_sanity_pre(__FILE__, __LINE__, rule);
    }
}

vup_error_t
vup_tc_init(vup_tc_t *tc, const char *ident, vup_tc_head_fn head,
            vup_tc_body_fn body, vup_tc_cleanup_fn cleanup,
            const vup_map_t *config)
{
    vup_error_t err;

    check_ident(ident);
    vup_object_init(&tc->m_object);
    tc->m_ident = ident;
    tc->m_head = head;
    tc->m_body = body;
    tc->m_cleanup = cleanup;
    tc->m_config = config;

    err = vup_map_init(&tc->m_vars);
    if (vup_is_error(err))
        goto err_object;

    err = vup_tc_set_md_var(tc, "ident", "%s", ident);
    if (vup_is_error(err))
        goto err_map;
    err = vup_tc_set_md_var(tc, "timeout", "%d", 300);
    if (vup_is_error(err))
        goto err_map;

    /* The head runs here, in the caller's process. */
    if (head != NULL)
        head(tc);

    if (strcmp(vup_tc_get_md_var(tc, "ident"), ident) != 0) {
        err = tc_error("Test case head modified the read-only 'ident' "
                       "property");
        goto err_map;
    }

    return vup_no_error();

err_map:
    vup_map_fini(&tc->m_vars);
err_object:
    vup_object_fini(&tc->m_object);
    return err;
}

vup_error_t
vup_tc_init_pack(vup_tc_t *tc, const vup_tc_pack_t *pack,
                 const vup_map_t *config)
{
    return vup_tc_init(tc, pack->m_ident, pack->m_head, pack->m_body,
                       pack->m_cleanup, config);
}

void
vup_tc_fini(vup_tc_t *tc)
{
    vup_map_fini(&tc->m_vars);
    vup_object_fini(&tc->m_object);
}

const char *
vup_tc_get_ident(const vup_tc_t *tc)
{
    return tc->m_ident;
}

bool
vup_tc_has_config_var(const vup_tc_t *tc, const char *name)
{
    if (tc->m_config == NULL)
        return false;
    vup_map_citer_t iter = vup_map_find_c(tc->m_config, name);
    return !vup_equal_map_citer_map_citer(iter, vup_map_end_c(tc->m_config));
}

const char *
vup_tc_get_config_var(const vup_tc_t *tc, const char *name)
{
    PRE(vup_tc_has_config_var(tc, name));
    const char *val = vup_map_citer_data(vup_map_find_c(tc->m_config, name));
    INV(val != NULL);
    return val;
}

const char *
vup_tc_get_config_var_wd(const vup_tc_t *tc, const char *name,
                         const char *defval)
{
    if (!vup_tc_has_config_var(tc, name))
        return defval;
    return vup_tc_get_config_var(tc, name);
}

bool
vup_tc_has_md_var(const vup_tc_t *tc, const char *name)
{
    vup_map_citer_t iter = vup_map_find_c(&tc->m_vars, name);
    return !vup_equal_map_citer_map_citer(iter, vup_map_end_c(&tc->m_vars));
}

const char *
vup_tc_get_md_var(const vup_tc_t *tc, const char *name)
{
    PRE(vup_tc_has_md_var(tc, name));
    const char *val = vup_map_citer_data(vup_map_find_c(&tc->m_vars, name));
    INV(val != NULL);
    return val;
}

vup_error_t
vup_tc_set_md_var(vup_tc_t *tc, const char *name, const char *fmt, ...)
{
    va_list ap;
    char *value;
    vup_error_t err;

    va_start(ap, fmt);
    err = vup_text_format_ap(&value, fmt, ap);
    va_end(ap);
    if (vup_is_error(err))
        return err;

    return vup_map_insert(&tc->m_vars, name, value, true);
}

/* ------------------------------------------------------------------------
 * Ending the running test case
 * ------------------------------------------------------------------------ */

VUP_NORETURN static void
write_failed(const char *why)
{
    fprintf(stderr, "%s: %s\n", "Cannot write test case results", why);
    fflush(stderr);
    abort();
}

VUP_NORETURN __attribute__((noinline)) static void
write_failed_error(vup_error_t err)
{
    char buf[1024];

    vup_error_format(err, buf, sizeof(buf));
    vup_error_free(err);
    write_failed(buf);
}

/* Gives `len' bytes of `text' as the body's verdict.  Returns false when
 * this thread gave one already (an exit handler ending the test case
 * again); another thread of the body waits there for the process to end. */
static bool
store_text(const char *text, size_t len)
{
    if (!vup_verdict_give(text, len))
        return false;
    /* The body may have lowered its own limits on open files and file
     * size: what runs after the verdict (exit handlers, a sanitizer's
     * checks) runs within the hard limits. */
    static const int limits[] = { RLIMIT_NOFILE, RLIMIT_FSIZE };
    struct rlimit rl;

    for (size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); i++)
        if (getrlimit(limits[i], &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
            rl.rlim_cur = rl.rlim_max;
            (void)setrlimit(limits[i], &rl);
        }
    return true;
}

static bool
store_result(const vup_tcr_t *tcr)
{
    static const char *const words[] = { "passed", "failed", "skipped" };
    vup_dynstr_t text;
    vup_error_t err;

    int state = vup_tcr_get_state(tcr);
    INV(state >= 0 && state <= 2);
    err = vup_dynstr_init_fmt(&text, "%s\n", words[state]);
    if (vup_is_error(err))
        write_failed_error(err);
    if (vup_tcr_has_reason(tcr)) {
        err = vup_dynstr_append_fmt(&text, "%s\n", vup_dynstr_cstring(
                                        vup_tcr_get_reason(tcr)));
        if (vup_is_error(err)) {
            vup_dynstr_fini(&text);
            write_failed_error(err);
        }
    }
    bool stored = store_text(vup_dynstr_cstring(&text),
                             vup_dynstr_length(&text));
    vup_dynstr_fini(&text);
    return stored;
}

/* Ends the body's own process once its verdict is written (an exit
 * handler that ends the test case again).  What it printed is written
 * out; its exit handlers do not run again. */
VUP_NORETURN static void
end_quietly(void)
{
    fflush(NULL);
    _exit(EXIT_SUCCESS);
}

/* Ends a process that the body or the cleanup started and that came back
 * into this code: it gives no verdict.  Passing ends it with status 0; a
 * failure or a skip is said on standard error and ends it with status 1,
 * so that whoever waits for it sees it.  Its exit handlers do not run (they
 * are the body's). */
VUP_NORETURN static void
end_outside_body(int state, const char *fmt, va_list ap)
{
    vup_tcr_t tcr;

    if (state != vup_tcr_passed_state) {
        if (!vup_is_error(vup_tcr_init_reason_ap(&tcr, state, fmt, ap))) {
            warnx("Test case `%s' %s in process %ld, which is not its "
                  "body: %s", current_tc->m_ident,
                  state == vup_tcr_failed_state ? "failed" : "skipped",
                  (long)getpid(),
                  vup_dynstr_cstring(vup_tcr_get_reason(&tcr)));
            vup_tcr_fini(&tcr);
        }
    }
    fflush(NULL);
    _exit(state == vup_tcr_passed_state ? EXIT_SUCCESS : EXIT_FAILURE);
}

/* The cleanup gives no verdict: a failed check there is said on standard
 * error, and the cleanup ends as it would have returned. */
VUP_NORETURN static void
end_cleanup_with(int state, const char *fmt, va_list ap)
{
    vup_tcr_t tcr;

    if (state != vup_tcr_passed_state &&
        !vup_is_error(vup_tcr_init_reason_ap(&tcr, state, fmt, ap))) {
        warnx("Cleanup of test case `%s' %s, but a cleanup gives no "
              "verdict: %s", current_tc->m_ident,
              state == vup_tcr_failed_state ? "failed a check" : "skipped",
              vup_dynstr_cstring(vup_tcr_get_reason(&tcr)));
        vup_tcr_fini(&tcr);
    }
    exit(EXIT_SUCCESS);
}

VUP_NORETURN static void
end_with(int state, const char *fmt, va_list ap)
{
    vup_tcr_t tcr;
    vup_error_t err;

    PRE(current_tc != NULL);

    switch (vup_verdict_role()) {
    case vup_verdict_body:
        break;
    case vup_verdict_cleanup:
        end_cleanup_with(state, fmt, ap);
    default:
        end_outside_body(state, fmt, ap);
    }

    if (state == vup_tcr_passed_state) {
        /* The common case writes its fixed text directly, without
         * building a result or formatting it. */
        static const char passed[] = "passed\n";
        if (!store_text(passed, sizeof(passed) - 1))
            end_quietly();
        exit(EXIT_SUCCESS);
    }
    err = vup_tcr_init_reason_ap(&tcr, state, fmt, ap);
    if (vup_is_error(err))
        abort();

    bool stored = store_result(&tcr);
    vup_tcr_fini(&tcr);
    if (!stored)
        end_quietly();
    exit(EXIT_SUCCESS);
}

VUP_NORETURN static void
end_with_fmt(int state, const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    end_with(state, fmt, ap);
}

void
vup_tc_pass(void)
{
    end_with_fmt(vup_tcr_passed_state, "%s", "");
}

void
vup_tc_fail(const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    end_with(vup_tcr_failed_state, fmt, ap);
}

void
vup_tc_skip(const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    end_with(vup_tcr_skipped_state, fmt, ap);
}

/* ------------------------------------------------------------------------
 * Requirements
 * ------------------------------------------------------------------------ */

struct path_search {
    const char *prog;
    bool found;
};

static vup_error_t
try_path_element(const char *dir, void *data)
{
    struct path_search *ps = data;
    vup_fs_path_t p;
    vup_error_t err;

    if (ps->found)
        return vup_no_error();

    err = vup_fs_path_init_fmt(&p, "%s/%s", dir, ps->prog);
    if (vup_is_error(err))
        return err;
    err = vup_fs_eaccess(&p, vup_fs_access_x);
    vup_fs_path_fini(&p);

    if (!vup_is_error(err)) {
        ps->found = true;
    } else if (vup_error_is(err, "libc")) {
        /* Not there, or not usable: try the next element. */
        vup_error_free(err);
        err = vup_no_error();
    }
    return err;
}

static vup_error_t
check_required_prog(const char *prog)
{
    vup_fs_path_t p;
    vup_error_t err;

    err = vup_fs_path_init_fmt(&p, "%s", prog);
    if (vup_is_error(err))
        return err;

    if (vup_fs_path_is_absolute(&p)) {
        err = vup_fs_eaccess(&p, vup_fs_access_x);
        vup_fs_path_fini(&p);
        if (vup_is_error(err) && vup_error_is(err, "libc")) {
            vup_error_free(err);
            vup_tc_skip("The required program %s could not be found", prog);
        }
        return err;
    }

    vup_fs_path_t bp;
    err = vup_fs_path_branch_path(&p, &bp);
    vup_fs_path_fini(&p);
    if (vup_is_error(err))
        return err;
    bool bare = strcmp(vup_fs_path_cstring(&bp), ".") == 0;
    vup_fs_path_fini(&bp);
    if (!bare)
        vup_tc_fail("Relative paths are not allowed when searching for a "
                    "program (%s)", prog);

    struct path_search ps = { prog, false };
    const char *path = getenv("PATH");
    if (path != NULL) {
        err = vup_text_for_each_word(path, ":", try_path_element, &ps);
        if (vup_is_error(err))
            return err;
    }
    if (!ps.found)
        vup_tc_skip("The required program %s could not be found in the "
                    "PATH", prog);
    return vup_no_error();
}

void
vup_tc_require_prog(const char *prog)
{
    vup_error_t err;

    PRE(current_tc != NULL);

    err = check_required_prog(prog);
    if (vup_is_error(err)) {
        vup_error_free(err);
        vup_tc_fail("vup_tc_require_prog failed");
    }
}

struct word_match {
    const char *wanted;
    bool found;
};

static vup_error_t
match_word(const char *word, void *data)
{
    struct word_match *wm = data;
    if (strcmp(word, wm->wanted) == 0)
        wm->found = true;
    return vup_no_error();
}

static vup_error_t
check_config_word(const char *word, void *data)
{
    const vup_tc_t *tc = data;
    if (!vup_tc_has_config_var(tc, word))
        vup_tc_skip("Required configuration variable %s not defined", word);
    return vup_no_error();
}

static vup_error_t
check_prog_word(const char *word, void *data)
{
    (void)data;
    return check_required_prog(word);
}

static vup_error_t
check_one_of(const char *value, const char *configvar, const char *what,
             const char *skipfmt)
{
    struct word_match wm = { vup_config_get(configvar), false };
    vup_error_t err;

    if (value[0] == '\0')
        vup_tc_fail("Invalid value in the %s property", what);
    err = vup_text_for_each_word(value, " ", match_word, &wm);
    if (vup_is_error(err))
        return err;
    if (!wm.found)
        vup_tc_skip(skipfmt, value);
    return vup_no_error();
}

static vup_error_t
check_requirements(const vup_tc_t *tc)
{
    vup_error_t err = vup_no_error();

    if (vup_tc_has_md_var(tc, "require.arch")) {
        err = check_one_of(vup_tc_get_md_var(tc, "require.arch"), "vup_arch",
                           "require.arch",
                           "Requires one of the '%s' architectures");
        if (vup_is_error(err))
            return err;
    }

    if (vup_tc_has_md_var(tc, "require.config")) {
        const char *v = vup_tc_get_md_var(tc, "require.config");
        if (v[0] == '\0')
            vup_tc_fail("Invalid value in the require.config property");
        err = vup_text_for_each_word(v, " ", check_config_word, (void *)tc);
        if (vup_is_error(err))
            return err;
    }

    if (vup_tc_has_md_var(tc, "require.machine")) {
        err = check_one_of(vup_tc_get_md_var(tc, "require.machine"),
                           "vup_machine", "require.machine",
                           "Requires one of the '%s' machine types");
        if (vup_is_error(err))
            return err;
    }

    if (vup_tc_has_md_var(tc, "require.progs")) {
        const char *v = vup_tc_get_md_var(tc, "require.progs");
        if (v[0] == '\0')
            vup_tc_fail("Invalid value in the require.progs property");
        err = vup_text_for_each_word(v, " ", check_prog_word, NULL);
        if (vup_is_error(err))
            return err;
    }

    if (vup_tc_has_md_var(tc, "require.user")) {
        const char *v = vup_tc_get_md_var(tc, "require.user");
        if (strcmp(v, "root") == 0) {
            if (!vup_user_is_root())
                vup_tc_skip("Requires root privileges");
        } else if (strcmp(v, "unprivileged") == 0) {
            if (vup_user_is_root())
                vup_tc_skip("Requires an unprivileged user");
        } else {
            vup_tc_fail("Invalid value in the require.user property");
        }
    }

    return err;
}

/* ------------------------------------------------------------------------
 * The children
 * ------------------------------------------------------------------------ */

static const char *const dropped_vars[] = {
    "LANG", "LC_ALL", "LC_COLLATE", "LC_CTYPE", "LC_MESSAGES",
    "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "TZ", NULL,
};

/* What the children of one run need, prepared by the parent before the
 * forks: the work directory, the channel of the verdict and the children's
 * environment (the parent's variables with the first HOME replaced, or a
 * HOME appended, and the locale and time-zone variables left out, in the
 * order setenv and unsetenv would leave them).  The children need not
 * allocate, and the parent keeps it all in its own stack frame unless it
 * outgrows the buffers there: after a fork every memory page the parent
 * writes costs it a copy-on-write fault, so between two forks it writes
 * as few pages as it can. */
struct run_env {
    char *m_workdir;
    struct vup_verdict_channel m_channel;
    dev_t m_dev;                /* the work directory as it was made */
    ino_t m_ino;
    int m_held;                 /* and held open by the driver, wherever
                                 * the test case moves it */
    char **m_vars;              /* NULL: the children edit their own */
    char m_texts[512];
    char *m_vars_local[64];
    char *m_texts_heap;
    char **m_vars_heap;
};

static const char workdir_template[] = "vup.XXXXXX";

static bool
env_entry_is(const char *entry, const char *name)
{
    size_t len = strlen(name);
    return strncmp(entry, name, len) == 0 && entry[len] == '=';
}

static void
run_env_release(struct run_env *re)
{
    vup_verdict_close(&re->m_channel);
    if (re->m_held != -1)
        (void)close(re->m_held);
    free(re->m_texts_heap);
    free(re->m_vars_heap);
}

static void
run_env_prepare_vars(struct run_env *re, char *home)
{
    extern char **environ;
    size_t n = 0, k = 0;
    bool home_done = false;

    if (environ != NULL)
        while (environ[n] != NULL)
            n++;
    re->m_vars = re->m_vars_local;
    if (n + 2 > sizeof(re->m_vars_local) / sizeof(re->m_vars_local[0])) {
        re->m_vars_heap = malloc((n + 2) * sizeof(char *));
        re->m_vars = re->m_vars_heap;
        if (re->m_vars == NULL)
            return;
    }
    for (size_t i = 0; i < n; i++) {
        char *entry = environ[i];
        bool dropped = false;

        if (!home_done && env_entry_is(entry, "HOME")) {
            re->m_vars[k++] = home;
            home_done = true;
            continue;
        }
        for (const char *const *v = dropped_vars; *v != NULL; v++)
            if (env_entry_is(entry, *v)) {
                dropped = true;
                break;
            }
        if (!dropped)
            re->m_vars[k++] = entry;
    }
    if (!home_done)
        re->m_vars[k++] = home;
    re->m_vars[k] = NULL;
}

/* Makes the work directory below `base' (an absolute path) and prepares
 * the rest.  On error nothing is left to release. */
static vup_error_t
run_env_prepare(struct run_env *re, const char *base)
{
    const char *sep = base[0] != '\0' && base[strlen(base) - 1] == '/' ?
                      "" : "/";
    size_t wsize = strlen(base) + strlen(sep) + sizeof(workdir_template);
    size_t hsize = sizeof("HOME=") - 1 + wsize;
    char *texts = re->m_texts, *home;
    vup_error_t err;

    re->m_texts_heap = NULL;
    re->m_vars_heap = NULL;
    re->m_held = -1;
    re->m_channel.m_area = NULL;
    if (wsize + hsize > sizeof(re->m_texts)) {
        re->m_texts_heap = malloc(wsize + hsize);
        if (re->m_texts_heap == NULL)
            return vup_no_memory_error();
        texts = re->m_texts_heap;
    }

    re->m_workdir = texts;
    snprintf(re->m_workdir, wsize, "%s%s%s", base, sep, workdir_template);
    err = vup_fs_mkdtemp_text(re->m_workdir);
    if (vup_is_error(err)) {
        run_env_release(re);
        return err;
    }
    /* Its removal goes by this: only what is inside this very directory
     * is removed, whatever the test case leaves at its name. */
    struct stat made;
    re->m_held = open(re->m_workdir,
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (re->m_held == -1 || fstat(re->m_held, &made) == -1) {
        err = vup_libc_error(errno, "Cannot get information of %s",
                             re->m_workdir);
        (void)rmdir(re->m_workdir);
        run_env_release(re);
        return err;
    }
    re->m_dev = made.st_dev;
    re->m_ino = made.st_ino;

    home = re->m_workdir + wsize;
    strcpy(home, "HOME=");
    strcat(home, re->m_workdir);

    run_env_prepare_vars(re, home);
    return vup_no_error();
}

/* Takes the results stream away from a test-case child: its descriptor
 * then leads to the null device (closed when that cannot be opened), so
 * that what the body writes there, or leaves running with it, never
 * reaches the stream, while the descriptor stays as the body expects. */
static void
shield_results_fd(void)
{
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);

    if (null == -1 || dup2(null, results_fd) == -1)
        (void)close(results_fd);
    if (null != -1 && null != results_fd)
        (void)close(null);
}

static vup_error_t
setup_child(const vup_tc_t *tc, const struct run_env *re)
{
    sigset_t none;
    vup_error_t err;
    int ret;

    INV(current_tc == tc);

    /* The driver's hold on the work directory is not the test case's. */
    (void)close(re->m_held);
    vup_tc_adopt_none();

    ret = setpgid(0, 0);
    INV(ret != -1);

    if (results_fd != -1 && results_fd != STDOUT_FILENO &&
        results_fd != STDERR_FILENO)
        shield_results_fd();

    umask(S_IWGRP | S_IWOTH);

    /* Default dispositions, and nothing blocked, whatever the parent had
     * blocked. */
    if (vup_signals_reset_child()) {
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, NULL);
    }

    if (re->m_vars != NULL) {
        extern char **environ;
        environ = re->m_vars;
    } else {
        err = vup_env_set("HOME", re->m_workdir);
        if (vup_is_error(err))
            return err;
        for (const char *const *v = dropped_vars; *v != NULL; v++) {
            err = vup_env_unset(*v);
            if (vup_is_error(err))
                return err;
        }
    }

    if (chdir(re->m_workdir) == -1)
        return vup_libc_error(errno, "Cannot enter work directory '%s'",
                              re->m_workdir);
    return vup_no_error();
}

VUP_NORETURN __attribute__((noinline)) static void
fail_preparing(vup_error_t err)
{
    char buf[4096];

    vup_error_format(err, buf, sizeof(buf));
    vup_error_free(err);
    vup_tc_fail("Error while preparing child process: %s", buf);
}

VUP_NORETURN static void
body_child(const vup_tc_t *tc, const struct run_env *re)
{
    vup_error_t err;

    vup_verdict_be_body(&re->m_channel);
    vup_disable_exit_checks();

    err = setup_child(tc, re);
    if (!vup_is_error(err))
        err = check_requirements(tc);
    if (vup_is_error(err))
        fail_preparing(err);

    tc->m_body(tc);
    vup_tc_pass();
}

VUP_NORETURN static void
cleanup_child(const vup_tc_t *tc, const struct run_env *re)
{
    vup_error_t err;

    vup_verdict_be_cleanup();
    vup_disable_exit_checks();

    err = setup_child(tc, re);
    if (vup_is_error(err)) {
        vup_error_free(err);
        exit(EXIT_FAILURE);
    }
    tc->m_cleanup(tc);
    exit(EXIT_SUCCESS);
}

/* ------------------------------------------------------------------------
 * The run, in the parent
 * ------------------------------------------------------------------------ */

/* Signals the process group of the body `pid'.  The body makes the group
 * itself first thing; making it here as well (which fails harmlessly when
 * the body got there first, or has already run another program) means that
 * the signal reaches the body even when it has not got that far. */
static void
signal_body_group(pid_t pid, int signo)
{
    (void)setpgid(pid, pid);
    (void)killpg(pid, signo);
}

/* Ends this process by `signo', as if the signal had not been caught. */
static void
end_by_signal(int signo)
{
    sigset_t set;

    signal(signo, SIG_DFL);
    sigemptyset(&set);
    sigaddset(&set, signo);
    (void)sigprocmask(SIG_UNBLOCK, &set, NULL);
    (void)kill(getpid(), signo);
    _exit(128 + signo);
}

/* SIGHUP, SIGINT or SIGTERM in the C driver: with no work directory in
 * being, the driver ends at once; otherwise the signal is recorded, the
 * running child's process group gets SIGTERM (as on a time-out) and the
 * run ends its test case, removes the directory and then ends the driver
 * by the signal (vup_tc_run). */
static void
on_end_signal(int signo)
{
    if (!run_active) {
        end_by_signal(signo);
        return;
    }
    if (interrupted == 0)
        interrupted = signo;
    pid_t pid = active_child;
    if (pid > 0) {
        int saved_errno = errno;
        signal_body_group(pid, SIGTERM);
        errno = saved_errno;
    }
}

void
vup_tc_be_driver(void)
{
    (void)vup_tc_adopt_orphans();
    /* A SIGALRM from outside (a helper that a passing body left, say) does
     * not end the driver between test cases either; only an armed time-out
     * takes it. */
    struct sigaction old;
    if (sigaction(SIGALRM, NULL, &old) == 0 &&
        !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
        (void)signal(SIGALRM, SIG_IGN);
}

void
vup_tc_set_results_fd(int fd)
{
    results_fd = fd;
}

vup_error_t
vup_tc_end_on_signals(void)
{
    vup_error_t err = vup_no_error();

    for (size_t i = 0; i < sizeof(end_signals) / sizeof(end_signals[0]);
         i++) {
        struct sigaction old;

        /* A signal the program was started to ignore stays ignored. */
        if (sigaction(end_signals[i], NULL, &old) == 0 &&
            !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
            continue;
        err = vup_signal_programmer_init(&end_programmers[i], end_signals[i],
                                         on_end_signal);
        if (vup_is_error(err)) {
            vup_tc_end_on_signals_done();
            break;
        }
        end_programmed[i] = true;
    }
    return err;
}

void
vup_tc_end_on_signals_done(void)
{
    for (size_t i = 0; i < sizeof(end_signals) / sizeof(end_signals[0]);
         i++)
        if (end_programmed[i]) {
            vup_signal_programmer_fini(&end_programmers[i]);
            end_programmed[i] = false;
        }
}

static void
on_child_ended(int signo)
{
    (void)signo;
    child_ended = 1;
}

static void
on_timeout_alarm(int signo)
{
    INV(signo == SIGALRM);
    if (timeout_child_pid > 0) {
        int saved_errno = errno;
        signal_body_group(timeout_child_pid, SIGTERM);
        timeout_fired = 1;
        errno = saved_errno;
    }
}

/* Waits for `pid', retrying when a signal other than the time-out or
 * one that ends the driver interrupts the wait.  Returns false with errno
 * set on failure; with `stop', an interruption by the time-out or by such
 * a signal returns false with errno EINTR. */
static bool
wait_child(pid_t pid, int *status, bool stop)
{
    for (;;) {
        if (stop && interrupted != 0) {
            errno = EINTR;
            return false;
        }
        if (child_ended) {
            child_ended = 0;
            vup_tc_reap_adopted(pid);
        }
        if (waitpid(pid, status, 0) != -1)
            return true;
        if (errno != EINTR)
            return false;
        if (stop && (timeout_fired || interrupted != 0))
            return false;
    }
}

/* Whether the body `pid' ends within `ms' milliseconds: 1 when it has
 * ended (it is not reaped), 0 when it has not, -1 with errno set when it
 * cannot be waited for. */
static int
await_end(pid_t pid, int ms)
{
    for (int waited = 0;; waited += 10) {
        siginfo_t info;

        memset(&info, 0, sizeof(info));
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT)
            == -1) {
            if (errno != EINTR)
                return -1;
        } else if (info.si_pid == pid) {
            return 1;
        }
        if (waited >= ms)
            return 0;

        struct timespec ts = { 0, 10 * 1000 * 1000 };
        nanosleep(&ts, NULL);
    }
}

/* After the time-out's SIGTERM: give the body a moment to end, then kill
 * whatever is left of its process group, and the body itself, which may
 * have left that group.  The body is not reaped before the kill, so
 * neither its id nor its group's can be reused in between.  Waiting is
 * bounded throughout: a body that even SIGKILL does not end in time (one
 * stuck in the kernel) is left behind unreaped, and the run goes on
 * without its status (`*status' is then not set).  Returns false with
 * errno set when the body cannot be waited for. */
static bool
finish_timed_out(pid_t pid, int *status, unsigned long long since)
{
    int ended = await_end(pid, TIMEOUT_GRACE_MS);

    if (ended == -1)
        return false;
    (void)killpg(pid, SIGKILL);
    vup_tc_end_descendants(pid, since);
    if (ended == 0) {
        (void)kill(pid, SIGKILL);
        ended = await_end(pid, TIMEOUT_GRACE_MS);
        if (ended == -1)
            return false;
        if (ended == 0)
            return true;
    }
    return wait_child(pid, status, false);
}

static vup_error_t
program_timeout(pid_t pid, long secs, vup_signal_programmer_t *sp)
{
    struct itimerval itv;
    vup_error_t err;

    timeout_fired = 0;
    timeout_child_pid = pid;

    err = vup_signal_programmer_init(sp, SIGALRM, on_timeout_alarm);
    if (vup_is_error(err)) {
        timeout_child_pid = -1;
        return err;
    }

    memset(&itv, 0, sizeof(itv));
    itv.it_value.tv_sec = secs;
    if (setitimer(ITIMER_REAL, &itv, NULL) == -1) {
        int e = errno;
        vup_signal_programmer_fini(sp);
        timeout_child_pid = -1;
        return vup_libc_error(e, "Failed to program timeout with %ld "
                              "seconds", secs);
    }
    return vup_no_error();
}

static void
unprogram_timeout(vup_signal_programmer_t *sp)
{
    struct itimerval itv;

    memset(&itv, 0, sizeof(itv));
    (void)setitimer(ITIMER_REAL, &itv, NULL);
    vup_signal_programmer_fini(sp);
    timeout_child_pid = -1;
    timeout_fired = 0;
}

/* The body's verdict, once its process has ended. */
static vup_error_t
read_result(const vup_tc_t *tc, struct run_env *re, vup_tcr_t *tcr)
{
    bool given;
    vup_error_t err = vup_verdict_take(&re->m_channel, tcr, &given);

    if (!vup_is_error(err) && !given) {
        char msg[1024];
        snprintf(msg, sizeof(msg), "Cannot retrieve test case result: the "
                 "body of `%s' exited without writing one", tc->m_ident);
        err = tc_error(msg);
    }
    return err;
}

/* The body phase: on success `tcr' holds the result. */
__attribute__((noinline)) static void
report_timeout_error(vup_error_t err)
{
    char buf[4096];

    vup_error_format(err, buf, sizeof(buf));
    vup_error_free(err);
    fprintf(stderr, "Error programming test case's timeout: %s\n", buf);
    fflush(stderr);
}

/* The "timeout" text as seconds: a decimal number from 0 to
 * VUP_TC_TIMEOUT_MAX, the same on every build whatever its word size. */
static vup_error_t
timeout_seconds(const char *text, long *secs)
{
    char *end;
    long long value;

    errno = 0;
    value = strtoll(text, &end, 10);
    if (text[0] == '\0' || *end != '\0')
        return vup_libc_error(EINVAL, "'%s' is not a number", text);
    if (errno == ERANGE || value > VUP_TC_TIMEOUT_MAX ||
        value < -(long long)VUP_TC_TIMEOUT_MAX)
        return vup_libc_error(ERANGE, "'%s' is out of range", text);
    if (value < 0)
        /* What the timer would say of it. */
        return vup_libc_error(EINVAL, "Failed to program timeout with %lld "
                              "seconds", value);
    *secs = (long)value;
    return vup_no_error();
}

static vup_error_t
run_body(const vup_tc_t *tc, vup_tcr_t *tcr, struct run_env *re)
{
    vup_signal_programmer_t sp;
    bool armed = false;
    vup_error_t err;
    long secs = 0;
    int status;
    pid_t pid;

    /* A time-out that cannot be programmed ends the test case as a body
     * killed at once would end; its body does not run at all, so the end
     * is the same every time. */
    err = timeout_seconds(vup_tc_get_md_var(tc, "timeout"), &secs);
    if (vup_is_error(err)) {
        report_timeout_error(err);
        return vup_tcr_init_reason_fmt(tcr, vup_tcr_failed_state,
                                       "Test case did not exit cleanly; "
                                       "state was %d", SIGKILL);
    }

    /* Nothing buffered may be printed a second time by the child. */
    fflush(NULL);
    unsigned long long since = vup_tc_ticks_now();
    pid = fork();
    if (pid == -1)
        return vup_libc_error(errno, "Cannot fork to run test case body "
                              "of %s", tc->m_ident);
    if (pid == 0)
        body_child(tc, re);
    active_child = pid;
    if (interrupted != 0)
        signal_body_group(pid, SIGTERM);

    if (secs != 0) {
        err = program_timeout(pid, secs, &sp);
        armed = !vup_is_error(err);
    }
    if (vup_is_error(err)) {
        report_timeout_error(err);
        err = vup_no_error();
        signal_body_group(pid, SIGKILL);
    }

    bool waited = wait_child(pid, &status, true);
    int wait_errno = errno;
    bool timed_out = false;
    if (interrupted != 0 && !(armed && timeout_fired)) {
        /* Ended as on a time-out, for the run to remove the directory. */
        if (!waited && wait_errno == EINTR) {
            waited = finish_timed_out(pid, &status, since);
            wait_errno = errno;
        } else if (waited) {
            (void)killpg(pid, SIGKILL);
            vup_tc_end_descendants(pid, since);
        }
    } else if (armed && timeout_fired) {
        timed_out = true;
        if (!waited && wait_errno == EINTR) {
            waited = finish_timed_out(pid, &status, since);
            wait_errno = errno;
        } else if (waited) {
            /* The time-out fired just as the body ended: leave nothing
             * of what it started behind either. */
            (void)killpg(pid, SIGKILL);
            vup_tc_end_descendants(pid, since);
        }
    }
    if (armed)
        unprogram_timeout(&sp);
    active_child = 0;

    if (interrupted != 0)
        return vup_tcr_init_reason_fmt(tcr, vup_tcr_failed_state,
                                       "Test case interrupted by signal %d",
                                       (int)interrupted);
    if (!waited)
        return vup_libc_error(wait_errno, "Error waiting for child process "
                              "%d", (int)pid);
    if (timed_out)
        return vup_tcr_init_reason_fmt(tcr, vup_tcr_failed_state,
                                       "Test case timed out after %s "
                                       "seconds",
                                       vup_tc_get_md_var(tc, "timeout"));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return vup_tcr_init_reason_fmt(tcr, vup_tcr_failed_state,
                                       "Test case did not exit cleanly; "
                                       "state was %d", status);
    return read_result(tc, re, tcr);
}

static vup_error_t
run_cleanup(const vup_tc_t *tc, const struct run_env *re)
{
    int status;
    pid_t pid;

    fflush(NULL);
    unsigned long long since = vup_tc_ticks_now();
    pid = fork();
    if (pid == -1)
        return vup_libc_error(errno, "Cannot fork to run test case cleanup "
                              "of %s", tc->m_ident);
    if (pid == 0)
        cleanup_child(tc, re);
    active_child = pid;
    if (interrupted != 0)
        signal_body_group(pid, SIGTERM);

    bool waited = wait_child(pid, &status, true);
    int wait_errno = errno;
    if (interrupted != 0) {
        /* Ended as the body is; the directory is then removed. */
        if (!waited && wait_errno == EINTR)
            waited = finish_timed_out(pid, &status, since);
        else if (waited)
            (void)killpg(pid, SIGKILL);
        active_child = 0;
        return vup_no_error();
    }
    active_child = 0;
    if (!waited)
        return vup_libc_error(wait_errno, "Error waiting for child process "
                              "%d", (int)pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return vup_libc_error(EINVAL, "Child process did not exit cleanly");
    return vup_no_error();
}

/* Removes the work directory.  Most test cases leave nothing in it: the
 * directory that was made is removed at once, without reading it.
 * Anything else (entries, a directory the test case made hard to remove,
 * mounted on or replaced) is left to the full removal.  Its failure does not change the
 * result: what stays is named on standard error. */
/* A work directory that the test case moved away from its name (leaving
 * nothing there, or something else) is removed where it is now, as the
 * driver's hold on it tells. */
static void
remove_moved_workdir(const struct run_env *re)
{
    struct stat st;
    char link[64], moved[PATH_MAX];
    ssize_t len;

    if (fstat(re->m_held, &st) == -1 || st.st_nlink == 0)
        return;
    snprintf(link, sizeof(link), "/proc/self/fd/%d", re->m_held);
    len = readlink(link, moved, sizeof(moved) - 1);
    if (len <= 0 || moved[0] != '/') {
        warnx("WARNING: Cannot remove work directory %s: the test case "
              "moved it, and where to cannot be read from %s",
              re->m_workdir, link);
        return;
    }
    moved[len] = '\0';
    struct stat at_name;
    if (lstat(re->m_workdir, &at_name) == 0 && at_name.st_dev == st.st_dev &&
        at_name.st_ino == st.st_ino)
        return;                 /* still at its name: said above */
    vup_error_t err = vup_fs_cleanup_workdir(moved, re->m_dev, re->m_ino);
    if (vup_is_error(err)) {
        char buf[1024];
        vup_error_format(err, buf, sizeof(buf));
        vup_error_free(err);
        warnx("WARNING: Cannot remove work directory %s, which the test "
              "case moved to %s: %s", re->m_workdir, moved, buf);
    }
}

static void
remove_workdir(const struct run_env *re)
{
    int fd = open(re->m_workdir,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd != -1) {
        struct stat st;
        bool done = fstat(fd, &st) == 0 && st.st_dev == re->m_dev &&
                    st.st_ino == re->m_ino && rmdir(re->m_workdir) == 0;
        close(fd);
        if (done)
            return;
    } else if (errno == ENOENT) {
        /* The test case removed it itself, or moved it. */
        remove_moved_workdir(re);
        return;
    }

    vup_error_t err = vup_fs_cleanup_workdir(re->m_workdir, re->m_dev,
                                             re->m_ino);
    if (vup_is_error(err)) {
        char buf[1024];
        vup_error_format(err, buf, sizeof(buf));
        vup_error_free(err);
        warnx("WARNING: Cannot remove work directory %s: %s", re->m_workdir,
              buf);
    }
    remove_moved_workdir(re);
}

vup_error_t
vup_tc_run(const vup_tc_t *tc, vup_tcr_t *tcr, const vup_fs_path_t *workdir)
{
    struct run_env re;
    vup_error_t err, cleanup_err = vup_no_error();
    sig_atomic_t outer_active = run_active;

    run_active = 1;
    /* The children leave the caller's directory, so a relative work
     * directory is made absolute first. */
    if (vup_fs_path_is_absolute(workdir)) {
        err = run_env_prepare(&re, vup_fs_path_cstring(workdir));
    } else {
        vup_fs_path_t path;

        err = vup_fs_path_to_absolute(workdir, &path);
        if (!vup_is_error(err)) {
            err = run_env_prepare(&re, vup_fs_path_cstring(&path));
            vup_fs_path_fini(&path);
        }
    }
    if (vup_is_error(err)) {
        run_active = outer_active;
        if (interrupted != 0)
            end_by_signal(interrupted);
        return err;
    }

    /* What the children run; put back afterwards, as this may be a test
     * case running test cases of its own. */
    const vup_tc_t *outer_tc = current_tc;
    current_tc = tc;

    /* The result is handed over only at the end: the caller's storage is
     * then written once, not between the two children (each page this
     * process writes after a fork costs a copy-on-write fault). */
    vup_tcr_t result;
    /* With no time-out, a SIGALRM (sent by the body, say) does not end the
     * driver; the time-out's handler takes it while one is armed. */
    struct sigaction ignore, alarm_before;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    bool alarm_kept = sigaction(SIGALRM, &ignore, &alarm_before) == 0;
    /* An orphan that ends interrupts the waits for the children, to be
     * collected at once (the children set SIGCHLD back themselves). */
    struct sigaction on_child, child_before;
    memset(&on_child, 0, sizeof(on_child));
    on_child.sa_handler = on_child_ended;
    sigemptyset(&on_child.sa_mask);
    on_child.sa_flags = SA_NOCLDSTOP;
    bool child_kept = sigaction(SIGCHLD, &on_child, &child_before) == 0;

    err = vup_verdict_open(&re.m_channel);
    if (!vup_is_error(err))
        err = run_body(tc, &result, &re);
    /* Nothing that runs later gets the channel. */
    vup_verdict_close(&re.m_channel);

    if (tc->m_cleanup != NULL)
        cleanup_err = run_cleanup(tc, &re);

    current_tc = outer_tc;
    if (alarm_kept)
        (void)sigaction(SIGALRM, &alarm_before, NULL);

    if (!vup_is_error(cleanup_err))
        remove_workdir(&re);
    if (child_kept)
        (void)sigaction(SIGCHLD, &child_before, NULL);
    child_ended = 0;
    vup_tc_reap_adopted(0);
    run_active = outer_active;
    if (interrupted != 0) {
        /* The test case and its directory are gone: the driver now ends
         * by the signal that interrupted it. */
        fflush(NULL);
        end_by_signal(interrupted);
    }

    if (vup_is_error(err)) {
        if (vup_is_error(cleanup_err))
            vup_error_free(cleanup_err);
    } else if (vup_is_error(cleanup_err)) {
        vup_tcr_fini(&result);
        err = cleanup_err;
    } else {
        *tcr = result;
    }

    run_env_release(&re);
    return err;
}
