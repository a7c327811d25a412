/* Test cases of the C binding, where the library chooses what happens. */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>

#include <fcntl.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common.h"

/* A head that rewrites the read-only "ident" property. vup_tc_init must notice this after running
   the head and fail. */
static void
renaming_head(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "ident", "renamed");
}

/* A body that does nothing, used where only the set-up of a test case matters. */
static void
empty_body(const vup_tc_t *tc)
{
    (void)tc;
}

VUP_TC(ident_change);
VUP_TC_HEAD(ident_change, tc)
{
    vup_tc_set_md_var(tc, "descr", "A head that changes 'ident' makes the "
                      "initialisation fail and leaves nothing alive");
}
VUP_TC_BODY(ident_change, tc)
{
    /* The count of live objects before initialisation. The failed init must return it to the same
       value, so nothing it allocated on the way stays alive. */
    ssize_t before = vup_object_balance();
    vup_tc_t t;
    char buf[256];

    vup_error_t err = vup_tc_init(&t, "orig", renaming_head, empty_body,
                                  NULL, NULL);
    VUP_CHECK(vup_is_error(err));
    CHECK_STREQ(render_and_free(err, buf, sizeof(buf)),
                "Test case head modified the read-only 'ident' property");
    VUP_CHECK_EQUAL(vup_object_balance(), before);
}

/* Writes "passed" to tc-result itself and then fails. The run must report the failure with the
   reason "its own", not the file's contents. If the file cannot be written, the body exits with
   status 1. */
static void
own_result_body(const vup_tc_t *tc)
{
    (void)tc;
    int fd = open("tc-result", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1 || write(fd, "passed\n", 7) != 7)
        _exit(1);
    close(fd);
    vup_tc_fail("its own");
}

/* Skips with an empty reason, which the run reports as "No reason given". */
static void
empty_reason_body(const vup_tc_t *tc)
{
    (void)tc;
    vup_tc_skip("%s", "");
}

/* Runs a test case named "nested" with the given body in the current directory and checks its
   state and reason. It then releases the result, the path and the test case in reverse order of
   creation. */
static void
run_nested(vup_tc_body_fn body, int state, const char *reason)
{
    vup_tc_t t;
    vup_tcr_t tcr;
    vup_fs_path_t here;

    CHECK_OK(vup_tc_init(&t, "nested", NULL, body, NULL, NULL));
    CHECK_OK(vup_fs_path_init_fmt(&here, "."));
    CHECK_OK(vup_tc_run(&t, &tcr, &here));
    VUP_CHECK_EQUAL(vup_tcr_get_state(&tcr), state);
    CHECK_STREQ(vup_dynstr_cstring(vup_tcr_get_reason(&tcr)), reason);
    vup_tcr_fini(&tcr);
    vup_fs_path_fini(&here);
    vup_tc_fini(&t);
}

VUP_TC(odd_results);
VUP_TC_HEAD(odd_results, tc)
{
    vup_tc_set_md_var(tc, "descr", "A passed result file the body wrote "
                      "itself before failing is not its verdict; an empty "
                      "reason gives a readable result");
}
VUP_TC_BODY(odd_results, tc)
{
    run_nested(own_result_body, vup_tcr_failed_state, "its own");
    run_nested(empty_reason_body, vup_tcr_skipped_state, "No reason given");
}

/* What the body of a nested run writes to its result file itself. */
static const char *own_contents;
/* The byte count to write from own_contents. It is kept apart from the string so that contents
   with an embedded NUL, such as "pas\0sed\n", are written whole. */
static size_t own_length;

/* Plants the chosen bytes as tc-result and then skips with "own verdict". Every case of
   result_files must end skipped with that reason, whatever the planted bytes say. */
static void
own_contents_body(const vup_tc_t *tc)
{
    (void)tc;
    int fd = open("tc-result", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1 || write(fd, own_contents, own_length) != (ssize_t)own_length)
        _exit(1);
    close(fd);
    vup_tc_skip("own verdict");
}

VUP_TC(result_files);
VUP_TC_HEAD(result_files, tc)
{
    vup_tc_set_md_var(tc, "descr", "Whatever the body writes at the old "
                      "result file's name, its verdict is the one it gave");
}
VUP_TC_BODY(result_files, tc)
{
    const struct {
        const char *contents;
        size_t length;
        int state;
        const char *reason;
    } cases[] = {
        { "passed\n", 7, vup_tcr_passed_state, NULL },
        { "passed", 6, vup_tcr_passed_state, NULL },
        { "passed\nmore\n", 12, vup_tcr_passed_state, NULL },
        { "pas\0sed\n", 8, vup_tcr_passed_state, NULL },
        { "passe", 5, vup_tcr_failed_state,
          "Test case result file holds an unknown state 'passe'" },
        { "passed!\n", 8, vup_tcr_failed_state,
          "Test case result file holds an unknown state 'passed!'" },
        { "", 0, vup_tcr_failed_state,
          "Test case result file holds an unknown state ''" },
        { "failed\nwhy not\n", 15, vup_tcr_failed_state, "why not" },
        { "failed\n", 7, vup_tcr_failed_state, "No reason given" },
        { "skipped\nlater", 13, vup_tcr_skipped_state, "later" },
    };

    /* Each case gets a fresh test case and path. The two statics tell the body what to plant
       before each run. */
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        vup_tc_t t;
        vup_tcr_t tcr;
        vup_fs_path_t here;

        own_contents = cases[i].contents;
        own_length = cases[i].length;
        CHECK_OK(vup_tc_init(&t, "nested", NULL, own_contents_body, NULL,
                             NULL));
        CHECK_OK(vup_fs_path_init_fmt(&here, "."));
        CHECK_OK(vup_tc_run(&t, &tcr, &here));
        if (vup_tcr_get_state(&tcr) != vup_tcr_skipped_state)
            vup_tc_fail("Case %zu: state %d, want skipped", i,
                        vup_tcr_get_state(&tcr));
        CHECK_STREQ(vup_dynstr_cstring(vup_tcr_get_reason(&tcr)),
                    "own verdict");
        vup_tcr_fini(&tcr);
        vup_fs_path_fini(&here);
        vup_tc_fini(&t);
    }
}

/* What the body of a nested run leaves at the name of its result file. */
enum hostile { FIFO, LINK_ZERO, LINK_PASSED, DIRECTORY, TOO_LARGE, BIG_REASON,
               MANY_LINES, NOTHING };
/* Set by hostile_result_files before each run and read by hostile_body to choose what to leave at
   tc-result. */
static enum hostile hostile_kind;
/* Length of the long reasons: a reader that grows its buffer by what each
 * small read adds takes hours over it. */
static const size_t long_reason = 6u << 20;
/* Length of the many-line reason: each newline becomes 11 characters. */
static const size_t many_lines = 1u << 20;

/* For the first four kinds, leaves one object at tc-result and then fails with "planted", so the
   verdict must come from the body and not from that object. TOO_LARGE, BIG_REASON and MANY_LINES
   instead fail with reasons of a chosen size or shape. NOTHING exits with status 0 and no verdict. */
static void
hostile_body(const vup_tc_t *tc)
{
    (void)tc;
    char *text;
    int fd = -1;
    bool ok = true;

    switch (hostile_kind) {
    case FIFO:
        ok = mkfifo("tc-result", 0644) == 0;
        break;
    /* A link to an endless source. Reading through it would never reach an end. */
    case LINK_ZERO:
        ok = symlink("/dev/zero", "tc-result") == 0;
        break;
    case LINK_PASSED:
        /* A link to a real file saying "passed". Following it would turn the failure into a pass. */
        fd = open("real", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ok = fd != -1 && write(fd, "passed\n", 7) == 7 &&
             symlink("real", "tc-result") == 0;
        break;
    case DIRECTORY:
        ok = mkdir("tc-result", 0755) == 0;
        break;
    case TOO_LARGE:
    /* TOO_LARGE gives a reason of 16 << 20 = 16777216 bytes, the size in the expected message; the
       result that holds it is larger than that. BIG_REASON gives 6 MiB, which stays under the
       bound and must be read whole. */
    case BIG_REASON: {
        size_t len = hostile_kind == TOO_LARGE ? 16u << 20 : long_reason;
        text = malloc(len + 1);
        if (text == NULL)
            _exit(1);
        memset(text, 'x', len);
        text[len] = '\0';
        vup_tc_fail("%s", text);
    }
    case MANY_LINES:
        text = malloc(many_lines + 1);
        if (text == NULL)
            _exit(1);
        /* Alternates "y" and newline: 1 << 20 = 1048576 characters, half of them newlines. */
        for (size_t i = 0; i < many_lines; i++)
            text[i] = i % 2 == 0 ? 'y' : '\n';
        text[many_lines] = '\0';
        vup_tc_fail("%s", text);
    /* Ends with status 0 without any verdict. */
    case NOTHING:
        _exit(0);
    }
    if (fd != -1)
        close(fd);
    /* Status 1 marks that the object could not be made, before any verdict. */
    if (!ok)
        _exit(1);
    vup_tc_fail("planted");
}

/* The address space of the calling process in bytes, from /proc; 0 when
 * it cannot be read. */
static size_t
address_space_now(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long kib = 0;

    if (f == NULL)
        return 0;
    while (fgets(line, sizeof(line), f) != NULL)
        if (sscanf(line, "VmSize: %lu kB", &kib) == 1)
            break;
    fclose(f);
    /* VmSize is in KiB, so shifting by 10 gives bytes: 20480 kB is 20971520 bytes. If no VmSize
       line matched, kib stays 0 and so does the result. */
    return (size_t)kib << 10;
}

/* 64 << 20 is 67108864 bytes and 50 << 20 is 52428800. That leaves 14 MiB under the limit for the
   program and for whatever the verdict's area takes. */
static const size_t as_limit = 64u << 20, as_alloc = 50u << 20;

/* Allocates 50 MiB under a limit of 64 MiB on its address space. */
static void
address_space_body(const vup_tc_t *tc)
{
    (void)tc;
    struct rlimit rl = { as_limit, as_limit };
    if (setrlimit(RLIMIT_AS, &rl) == -1)
        vup_tc_fail("setrlimit: %s", strerror(errno));
    char *p = malloc(as_alloc);
    if (p == NULL)
        vup_tc_fail("Cannot allocate %zu bytes under a limit of %zu on the "
                    "address space, with %zu in use", as_alloc, as_limit,
                    address_space_now());
    /* Writing every byte makes the 50 MiB real pages, not just reserved addresses. */
    memset(p, 1, as_alloc);
    free(p);
}

VUP_TC(address_space);
VUP_TC_HEAD(address_space, tc)
{
    vup_tc_set_md_var(tc, "descr", "The verdict's area adds little to a "
                      "body's address space: 50 MiB can be had under a limit "
                      "of 64 MiB");
}
VUP_TC_BODY(address_space, tc)
{
#if defined(__SANITIZE_ADDRESS__)
    vup_tc_skip("The address sanitizer's shadow memory takes more address "
                "space than any such limit");
#endif
    if (getenv("VELKOR_EMULATOR") != NULL)
        vup_tc_skip("Under an emulator the limit holds the emulator's own "
                    "address space");
    size_t now = address_space_now();
    /* 0 means /proc gave no VmSize. Above 36 MiB the case skips rather than measure a program that
       is already large. */
    if (now == 0 || now > 36u << 20)
        vup_tc_skip("This program already uses %zu bytes of address space",
                    now);

    vup_fs_path_t here;
    vup_tc_t t;
    vup_tcr_t tcr;

    CHECK_OK(vup_fs_path_init_fmt(&here, "."));
    CHECK_OK(vup_tc_init(&t, "nested", NULL, address_space_body, NULL,
                         NULL));
    CHECK_OK(vup_tc_run(&t, &tcr, &here));
    if (vup_tcr_get_state(&tcr) != vup_tcr_passed_state)
        vup_tc_fail("Under a limit on its address space: %s",
                    vup_dynstr_cstring(vup_tcr_get_reason(&tcr)));
    vup_tcr_fini(&tcr);
    vup_tc_fini(&t);

    vup_fs_path_fini(&here);
}

VUP_TC(hostile_result_files);
VUP_TC_HEAD(hostile_result_files, tc)
{
    vup_tc_set_md_var(tc, "descr", "A fifo, a link or a directory at the "
                      "old result file's name does not block, spin or change "
                      "the verdict; long reasons are read whole, one past "
                      "the bound is a failure that says so; no verdict at "
                      "all says that the body wrote none");
    vup_tc_set_md_var(tc, "timeout", "600");
}
VUP_TC_BODY(hostile_result_files, tc)
{
    const struct {
        enum hostile kind;
        int state;
        const char *reason;     /* NULL: checked below */
    } cases[] = {
        { FIFO, vup_tcr_failed_state, "planted" },
        { LINK_ZERO, vup_tcr_failed_state, "planted" },
        { LINK_PASSED, vup_tcr_failed_state, "planted" },
        { DIRECTORY, vup_tcr_failed_state, "planted" },
        { TOO_LARGE, vup_tcr_failed_state,
          "Test case result is larger than 16777216 bytes" },
        { BIG_REASON, vup_tcr_failed_state, NULL },
        { MANY_LINES, vup_tcr_failed_state, NULL },
    };
    /* The prefix the expected reason starts with when the body's reason held newlines. The checks
       below show each newline replaced by "<<NEWLINE>>". */
    static const char bogus[] = "BOGUS REASON (THE ORIGINAL HAD NEWLINES): ";
    vup_fs_path_t here;
    vup_tc_t t;
    vup_tcr_t tcr;

    CHECK_OK(vup_fs_path_init_fmt(&here, "."));
    /* One test case serves every run. Only hostile_kind changes between runs, and the body reads
       it each time. */
    CHECK_OK(vup_tc_init(&t, "nested", NULL, hostile_body, NULL, NULL));
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        hostile_kind = cases[i].kind;
        CHECK_OK(vup_tc_run(&t, &tcr, &here));
        if (vup_tcr_get_state(&tcr) != cases[i].state)
            vup_tc_fail("Case %zu: state %d, want %d", i,
                        vup_tcr_get_state(&tcr), cases[i].state);
        const vup_dynstr_t *reason = vup_tcr_get_reason(&tcr);
        if (cases[i].reason != NULL) {
            CHECK_STREQ(vup_dynstr_cstring(reason), cases[i].reason);
        } else if (cases[i].kind == BIG_REASON) {
            VUP_CHECK_EQUAL(vup_dynstr_length(reason), long_reason);
            VUP_CHECK(strspn(vup_dynstr_cstring(reason), "x") ==
                      long_reason);
        } else {
            const char *r = vup_dynstr_cstring(reason);
            if (strncmp(r, bogus, sizeof(bogus) - 1) != 0)
                vup_tc_fail("Case %zu: reason %.80s", i, r);
            /* Each "y" and newline pair becomes "y<<NEWLINE>>", 12 characters. The 1048576 / 2 =
               524288 pairs give 6291456 characters after the prefix. */
            VUP_CHECK_EQUAL(vup_dynstr_length(reason),
                            sizeof(bogus) - 1 + many_lines / 2 * 12);
            VUP_CHECK(strncmp(r + sizeof(bogus) - 1, "y<<NEWLINE>>y", 13)
                      == 0);
        }
        vup_tcr_fini(&tcr);
    }

    char buf[256];
    /* With no verdict at all, vup_tc_run itself returns an error instead of a result. */
    hostile_kind = NOTHING;
    vup_error_t err = vup_tc_run(&t, &tcr, &here);
    VUP_CHECK(vup_is_error(err));
    CHECK_STREQ(render_and_free(err, buf, sizeof(buf)),
                "Cannot retrieve test case result: the body of `nested' "
                "exited without writing one");
    vup_tc_fini(&t);
    vup_fs_path_fini(&here);
}

/* Passes only if HOME names the work directory, LANG is gone, and all 200 VUPT_VAR_ variables
   arrive with their values. */
static void
environment_body(const vup_tc_t *tc)
{
    (void)tc;
    char cwd[4096];
    const char *home = getenv("HOME");

    if (getcwd(cwd, sizeof(cwd)) == NULL || home == NULL)
        vup_tc_fail("No work directory or HOME");
    if (strcmp(home, cwd) != 0)
        vup_tc_fail("HOME is '%s', the work directory '%s'", home, cwd);
    if (getenv("LANG") != NULL)
        vup_tc_fail("LANG was kept");
    for (int i = 0; i < 200; i++) {
        char name[32], want[32];
        snprintf(name, sizeof(name), "VUPT_VAR_%d", i);
        snprintf(want, sizeof(want), "value %d", i);
        const char *got = getenv(name);
        if (got == NULL || strcmp(got, want) != 0)
            vup_tc_fail("%s is '%s'", name, got == NULL ? "(unset)" : got);
    }
    vup_tc_pass();
}

VUP_TC(long_workdir_big_environment);
VUP_TC_HEAD(long_workdir_big_environment, tc)
{
    vup_tc_set_md_var(tc, "descr", "A long work-directory path and many "
                      "environment variables reach the children whole, and "
                      "the work directory is removed");
}
VUP_TC_BODY(long_workdir_big_environment, tc)
{
    char base[1024] = "";
    vup_fs_path_t dir;
    vup_tc_t t;
    vup_tcr_t tcr;

    /* Makes five nested directories of 120 letters each, "aaa…" then "bbb…" and so on. With the
       four slashes the path is 5 * 120 + 4 = 604 bytes, within base's 1024. */
    for (int i = 0; i < 5; i++) {
        size_t len = strlen(base);
        if (len > 0)
            base[len++] = '/';
        memset(base + len, 'a' + i, 120);
        base[len + 120] = '\0';
        if (mkdir(base, 0755) == -1)
            vup_tc_fail("Cannot make %s", base);
    }
    for (int i = 0; i < 200; i++) {
        char name[32], value[32];
        snprintf(name, sizeof(name), "VUPT_VAR_%d", i);
        snprintf(value, sizeof(value), "value %d", i);
        CHECK_OK(vup_env_set(name, value));
    }
    /* LANG is set here so that the child can show it was removed. */
    CHECK_OK(vup_env_set("LANG", "C"));

    CHECK_OK(vup_tc_init(&t, "nested", NULL, environment_body, NULL, NULL));
    CHECK_OK(vup_fs_path_init_fmt(&dir, "%s", base));
    CHECK_OK(vup_tc_run(&t, &tcr, &dir));
    if (vup_tcr_get_state(&tcr) != vup_tcr_passed_state)
        vup_tc_fail("The nested test case did not pass: %s",
                    vup_dynstr_cstring(vup_tcr_get_reason(&tcr)));
    vup_tcr_fini(&tcr);
    vup_fs_path_fini(&dir);
    vup_tc_fini(&t);

    /* Nothing is left below the base directory. */
    if (rmdir(base) == -1)
        vup_tc_fail("The work directory was left behind");
}

/* Adds `n' test cases named t0, t1, ... to `tp'; their names and objects
 * are the caller's to free. */
static vup_tc_t *
add_many(vup_tp_t *tp, size_t n, char ***names)
{
    /* calloc zeroes both arrays. Each test case gets a strdup'd name, t0 up to t4999 for n = 5000,
       and the program's configuration. */
    vup_tc_t *tcs = calloc(n, sizeof(*tcs));
    *names = calloc(n, sizeof(**names));
    VUP_CHECK(tcs != NULL && *names != NULL);
    for (size_t i = 0; i < n; i++) {
        char buf[32];
        snprintf(buf, sizeof(buf), "t%zu", i);
        (*names)[i] = strdup(buf);
        VUP_CHECK((*names)[i] != NULL);
        CHECK_OK(vup_tc_init(&tcs[i], (*names)[i], NULL, empty_body, NULL,
                             vup_tp_get_config(tp)));
        CHECK_OK(vup_tp_add_tc(tp, &tcs[i]));
    }
    return tcs;
}

VUP_TC(many_test_cases);
VUP_TC_HEAD(many_test_cases, tc)
{
    vup_tc_set_md_var(tc, "descr", "Programs of thousands of test cases, two "
                      "at a time: each test case is found by its identifier "
                      "in any order, and an identifier added twice is "
                      "refused with the duplicate's precondition report");
}
VUP_TC_BODY(many_test_cases, tc)
{
    const size_t n = 5000;
    vup_map_t config;
    vup_tp_t tp1, tp2;
    char **names1, **names2;

    CHECK_OK(vup_map_init(&config));
    CHECK_OK(vup_tp_init(&tp1, &config));
    vup_tc_t *tcs1 = add_many(&tp1, n, &names1);
    CHECK_OK(vup_tp_init(&tp2, &config));
    vup_tc_t *tcs2 = add_many(&tp2, 7, &names2);

    VUP_CHECK_EQUAL(vup_list_size(vup_tp_get_tcs(&tp1)), n);
    for (size_t k = 0; k < n; k++) {
        /* 7919 is prime and does not divide 5000, so k * 7919 mod 5000 visits every index once in
           a scattered order. For example, k = 1 gives 2919 and k = 2 gives 838. */
        size_t i = (k * 7919) % n;
        VUP_CHECK(vup_tp_get_tc(&tp1, names1[i]) == &tcs1[i]);
    }
    for (size_t i = 0; i < 7; i++)
        VUP_CHECK(vup_tp_get_tc(&tp2, names2[6 - i]) == &tcs2[6 - i]);

    const vup_tp_t *const tps[] = { &tp1, &tp2 };
    for (size_t t = 0; t < 2; t++) {
        /* Flushed before the fork so that buffered output is not written twice, once by each
           process. */
        fflush(NULL);
        pid_t pid = fork();
        VUP_CHECK(pid != -1);
        if (pid == 0) {
            vup_tc_t dup;
            /* The duplicate's precondition report goes to stderr. It is sent to /dev/null, and
               only the way the child ends is checked. */
            int null = open("/dev/null", O_WRONLY);
            if (null == -1 || dup2(null, STDERR_FILENO) == -1)
                _exit(3);
            /* "t3" is already in both programs, so adding it again must abort the child. Statuses
               3, 4 and 5 mean the child got further than it should. */
            if (vup_is_error(vup_tc_init(&dup, "t3", NULL, empty_body, NULL,
                                         &config)))
                _exit(4);
            (void)vup_tp_add_tc((vup_tp_t *)tps[t], &dup);
            _exit(5);
        }
        int status;
        VUP_CHECK(waitpid(pid, &status, 0) == pid);
        /* Only an abort passes; any exit status means the duplicate was not refused that way. */
        VUP_CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    }

    vup_tp_fini(&tp2);
    vup_tp_fini(&tp1);
    for (size_t i = 0; i < n; i++)
        free(names1[i]);
    for (size_t i = 0; i < 7; i++)
        free(names2[i]);
    free(names1);
    free(names2);
    free(tcs1);
    free(tcs2);
    vup_map_fini(&config);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, ident_change);
    VUP_TP_ADD_TC(tp, many_test_cases);
    VUP_TP_ADD_TC(tp, odd_results);
    VUP_TP_ADD_TC(tp, result_files);
    VUP_TP_ADD_TC(tp, hostile_result_files);
    VUP_TP_ADD_TC(tp, address_space);
    VUP_TP_ADD_TC(tp, long_workdir_big_environment);
    return vup_no_error();
}
