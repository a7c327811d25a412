/*
 * Tests of the C driver's command line, listing, selection and results
 * stream, run against c_helper.
 */

#define _GNU_SOURCE

#include <sys/types.h>
#include <sys/wait.h>

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vup-c.h>

#include "runner.h"

/* Paths here are short; a cut one would only fail a comparison. */
#pragma GCC diagnostic ignored "-Wformat-truncation"

#define ARGS(...) ((const char *const[]){ __VA_ARGS__, NULL })

/* Runs c_helper with a fresh work directory appended as -w. */
static int
run_helper(const char *tag, const char *const *args, bool fd3)
{
    /* Each call makes the directory <tag>.w, and make_dir fails when it exists, so every run in
       one test case needs its own tag. No prog is set, so c_helper gets -s <srcdir>, then -w and,
       with fd3, -r 3 before the given arguments. */
    struct run r = { .tag = tag, .fd3 = fd3 };

    return run_in_workdir(&r, args);
}

static char *
fname(const char *tag, const char *ext)
{
    /* Four buffers used in turn, so up to four results stay valid together; the fifth call
       overwrites the first. */
    static char buf[4][PATH_MAX];
    static int next;
    char *b = buf[next++ % 4];

    snprintf(b, PATH_MAX, "%s.%s", tag, ext);
    return b;
}

/* ------------------------------------------------------------------------ */

VUP_TC(results_fd3);
VUP_TC_HEAD(results_fd3, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Results stream on descriptor 3: "
                            "exact bytes and separators on both standard "
                            "streams");
}
VUP_TC_BODY(results_fd3, tc)
{
    runner_begin(tc);
    /* Status 1 because one of the three test cases fails; the results go to r3.res through -r 3. */
    check_exit(run_helper("r3", ARGS("pass", "fail", "skip"), true), 1);
    check_golden("r3.res", "pass-fail-skip.res", NULL);
    check_golden("r3.out", "pass-fail-skip.out", NULL);
    check_golden("r3.err", "pass-fail-skip.err", NULL);
    /* The work directory is left with nothing in it after the run, whatever the test cases put
       there. */
    VUP_CHECK(dir_is_empty("r3.w"));
}

VUP_TC(results_fd1);
VUP_TC_HEAD(results_fd1, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Results stream on standard output "
                            "(the default) mixed with the test cases' output");
}
VUP_TC_BODY(results_fd1, tc)
{
    runner_begin(tc);
    /* Without fd3 no -r is passed, so the results share r1.out with the test cases' output;
       standard error still matches the golden of the fd3 run. */
    check_exit(run_helper("r1", ARGS("pass", "fail", "skip"), false), 1);
    check_golden("r1.out", "pass-fail-skip-r1.out", NULL);
    check_golden("r1.err", "pass-fail-skip.err", NULL);
}

VUP_TC(results_merged);
VUP_TC_HEAD(results_merged, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Results stream on standard output "
                            "or standard error while both lead to one file: "
                            "the lines and both separators in their order");
}
VUP_TC_BODY(results_merged, tc)
{
    /* The test cases' standard output goes to a file, so it is buffered
     * until they end: their standard error comes first. */
    static const char expected[] =
        "Content-Type: application/X-vup-tcs; version=\"1\"\n\n"
        "tcs-count: 3\n"
        "tc-start: pass\n"
        "pass err\npass out\n"
        "__vup_tc_separator__\n__vup_tc_separator__\n"
        "tc-end: pass, passed\n"
        "tc-start: fail\n"
        "fail err\nfail out\n"
        "__vup_tc_separator__\n__vup_tc_separator__\n"
        "tc-end: fail, failed, Failed on purpose\n"
        "tc-start: skip\n"
        "skip err\nskip out\n"
        "tc-end: skip, skipped, Skipped on purpose\n";
    /* The same expected text serves both -r 1 and -r 2, since both streams lead to one file.
       Between test cases each stream gets a separator line, so two follow pass and fail and none
       follows skip, the last one. */
    const char *const fds[] = { "1", "2" };

    runner_begin(tc);
    for (size_t i = 0; i < sizeof(fds) / sizeof(fds[0]); i++) {
        char tag[16];
        struct run r = { .tag = tag, .merged = true };

        snprintf(tag, sizeof(tag), "rm%s", fds[i]);
        /* Marks the iteration in the test's own output, so a failure can be tied to its
           descriptor. */
        printf("-r %s\n", fds[i]);
        check_exit(run_in_workdir(&r, ARGS("-r", fds[i], "pass", "fail",
                                           "skip")), 1);
        check_text(fname(tag, "out"), expected);
    }
}

VUP_TC(exit_status);
VUP_TC_HEAD(exit_status, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Exit status after passed, skipped "
                            "and failed test cases");
}
VUP_TC_BODY(exit_status, tc)
{
    /* A run exits 1 when any selected test case fails and 0 when all pass or skip; exit1 counts as
       a failure. */
    const struct {
        const char *const *args;
        int code;
    } cases[] = {
        { ARGS("pass"), 0 },
        { ARGS("skip"), 0 },
        { ARGS("pass", "skip", "empty_skip"), 0 },
        { ARGS("fail"), 1 },
        { ARGS("pass", "exit1", "skip"), 1 },
    };
    size_t i;

    runner_begin(tc);
    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        char tag[32];
        /* Tags st0 to st4 give each run its own output files and work directory. */
        snprintf(tag, sizeof(tag), "st%zu", i);
        printf("case %zu\n", i);
        check_exit(run_helper(tag, cases[i].args, true), cases[i].code);
    }
}

/* The results text has the given start of a line, and a reason (neither
 * empty nor starting with a blank) right after it. */
static void
check_reason_follows(const char *res, const char *start)
{
    /* strstr finds the first match anywhere in the text, not only at a line start; the character
       after the prefix must begin a reason. */
    const char *line = strstr(res, start);

    VUP_CHECK(line != NULL);
    line += strlen(start);
    VUP_CHECK(*line != '\n' && *line != ' ' && *line != '\0');
}

VUP_TC(reasons);
VUP_TC_HEAD(reasons, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Failure reasons: long formatted "
                            "text, newlines, unclean exits, empty reasons");
}
VUP_TC_BODY(reasons, tc)
{
    char *res;

    runner_begin(tc);
    check_exit(run_helper("rs", ARGS("long_reason", "newline_reason",
                                     "exit1"), true), 1);
    check_golden("rs.res", "reasons.res", NULL);

    /* A failed check quotes its operands as they were written. */
    check_exit(run_helper("ct", ARGS("check_text", "check_equal_text"), true),
               1);
    /* Each failed check reports "Line <number>: <operands>"; only the text around the number is
       matched, so the number itself is not fixed here. */
    res = read_file("ct.res");
    VUP_CHECK(strstr(res, "\ntc-end: check_text, failed, Line ") != NULL);
    VUP_CHECK(strstr(res, ": none != NULL not met\n") != NULL);
    VUP_CHECK(strstr(res, "\ntc-end: check_equal_text, failed, Line ") != NULL);
    VUP_CHECK(strstr(res, ": CHECKED_TWO != 3\n") != NULL);
    free(res);

    /* An empty reason must not produce a "tc-end" line that the results
     * reader rejects. */
    check_exit(run_helper("empty", ARGS("empty_fail", "empty_skip",
                                        "blank_fail", "blanks_skipped"), true), 1);
    /* empty_fail and empty_skip must get some reason; blank_fail and blanks_skipped must get
       exactly "No reason given". */
    res = read_file("empty.res");
    check_reason_follows(res, "tc-end: empty_fail, failed, ");
    check_reason_follows(res, "tc-end: empty_skip, skipped, ");
    VUP_CHECK(strstr(res, "tc-end: blank_fail, failed, No reason given\n")
              != NULL);
    VUP_CHECK(strstr(res, "tc-end: blanks_skipped, skipped, No reason given\n")
              != NULL);
    free(res);
}

VUP_TC(bad_timeout);
VUP_TC_HEAD(bad_timeout, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A time-out that is no number kills "
                            "the body; the message ends its line");
}
VUP_TC_BODY(bad_timeout, tc)
{
    runner_begin(tc);
    /* bad_timeout fails, so the status is 1; pass still runs after it. */
    check_exit(run_helper("bt", ARGS("bad_timeout", "pass"), true), 1);
    check_golden("bt.res", "bad-timeout.res", NULL);
    check_golden("bt.out", "bad-timeout.out", NULL);
    check_golden("bt.err", "bad-timeout.err", NULL);
}

VUP_TC(no_result_file);
VUP_TC_HEAD(no_result_file, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A body's verdict does not go "
                            "through its work directory: one that puts a "
                            "directory at the old result file's name, or "
                            "removes its work directory, passes; a work "
                            "directory it removed itself is not warned "
                            "about; the work directory is removed all the "
                            "same");
}
VUP_TC_BODY(no_result_file, tc)
{
    runner_begin(tc);
    /* All three test cases pass, so the status is 0. */
    check_exit(run_helper("nr", ARGS("no_result", "workdir_gone", "pass"),
                          true), 0);
    check_golden("nr.res", "no-result.res", NULL);
    check_golden("nr.err", "no-result.err", NULL);
    /* Its "tc-result" is a directory, which goes with the rest. */
    VUP_CHECK(dir_is_empty("nr.w"));
}

VUP_TC(first_verdict);
VUP_TC_HEAD(first_verdict, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "The body's first verdict stands: "
                            "against an exit handler that passes, a forked "
                            "child that returns into the framework and a "
                            "line written to the results descriptor; one "
                            "that lowered its limits on open files and file "
                            "size gives its verdict too");
}
VUP_TC_BODY(first_verdict, tc)
{
    runner_begin(tc);
    check_exit(run_helper("fv", ARGS("verdict_at_exit", "verdict_grandchild",
                                     "write_results_fd", "limited_pass",
                                     "limited_fail"), true), 1);
    /* Each pair is an identifier and the rest of its tc-end line; the verdicts listed are the
       first each body gave, which later ones must not replace. */
    check_results("fv.res",
                  ARGS("verdict_at_exit", "failed, the first verdict",
                       "verdict_grandchild", "failed, the parent body failed",
                       "write_results_fd", "passed", "limited_pass", "passed",
                       "limited_fail", "failed, limited"));
    /* Five test cases give four separator lines on standard error, one between each pair. */
    check_text("fv.err", "__vup_tc_separator__\n__vup_tc_separator__\n"
                         "__vup_tc_separator__\n__vup_tc_separator__\n");
}

VUP_TC(bad_identifiers);
VUP_TC_HEAD(bad_identifiers, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A test case whose identifier the "
                            "results stream cannot carry is refused when it "
                            "is added, with a report that names the rule, "
                            "and so is a second test case of one name");
}
VUP_TC_BODY(bad_identifiers, tc)
{
/* These rule texts must appear in the report on standard error. */
#define UNFIT "is not empty and holds no blank, tab, carriage return, " \
              "newline, other control character, ':' or ',', which the " \
              "results streams cannot carry"
#define KEYWORD "is no keyword of the results streams"
    static const struct {
        const char *name, *rule;
    } cases[] = {
        { "a b", UNFIT }, { "x,y", UNFIT }, { "", UNFIT }, { "n\nm", UNFIT },
        { "tab\there", UNFIT }, { "c:d", UNFIT }, { "cr\r", UNFIT },
        { "a\001b", UNFIT }, { "v\vf\f", UNFIT }, { "\177", UNFIT },
        { "esc\033[0m", UNFIT },
        { "skipped", KEYWORD }, { "tc-end", KEYWORD }, { "info", KEYWORD },
        /* Added before a test case of the same name (dup_ident). */
        { "fail", "the test case identifier `fail' is unique in the program" },
    };
#undef UNFIT
#undef KEYWORD

    runner_begin(tc);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        char opt[64], *err;
        /* Every case reuses the tag "bad": run_prog makes no work directory, and each run
           truncates bad.err. */
        struct run r = { .tag = "bad" };

        /* The identifier reaches c_helper as -v bad_ident=<name>, or dup_ident=<name> for the case
           whose rule mentions uniqueness, so "fail" becomes "dup_ident=fail". execv passes control
           characters in names unchanged, with no shell between. */
        snprintf(opt, sizeof(opt), "%s_ident=%s", strstr(cases[i].rule,
                 "unique") != NULL ? "dup" : "bad", cases[i].name);
        /* -l only lists, so the abort comes from adding the test case, not from running it. */
        r.args = ARGS("-v", opt, "-l");
        int status = run_prog(&r);
        /* The failed precondition aborts the program; start_prog's zero core limit keeps it from
           leaving a core file. */
        VUP_CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
        err = read_file("bad.err");
        if (strstr(err, "Precondition check failed") == NULL ||
            strstr(err, cases[i].rule) == NULL)
            vup_tc_fail("No report of the rule for `%s': %s", cases[i].name,
                        err);
        free(err);
    }
}

VUP_TC(program_name);
VUP_TC_HEAD(program_name, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A program started with an empty "
                            "name, a name ending in '/' or no arguments at "
                            "all takes its name from its file");
}
VUP_TC_BODY(program_name, tc)
{
    /* argv[0] values that give no usable name; the messages must still say c_helper, taken from
       the file. */
    static const char *const names[] = { "", "dir/" };
    char workdir[2 * PATH_MAX];

    runner_begin(tc);
    /* Copied because make_dir's buffer is static; the same directory serves every iteration. */
    snprintf(workdir, sizeof(workdir), "%s", make_dir("name.w"));
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        struct run r = { .tag = "name", .argv0 = names[i] };

        r.args = ARGS("-l", "pass");
        check_exit(run_prog(&r), 0);
        /* Only the selected test case is listed, with its description. */
        check_text("name.out", "pass    Passes\n");
        r.args = ARGS("-x");
        check_exit(run_prog(&r), 1);
        check_text("name.err", "c_helper: ERROR: Unknown option -x.\n"
                               "c_helper: Type `c_helper -h' for more "
                               "details.\n");
        /* The reports made while test cases run carry the name too. */
        r.args = ARGS("-w", workdir, "cleanup_check");
        check_exit(run_prog(&r), 0);
        char *err = read_file("name.err");
        /* The report may open standard error or follow an earlier line; either position counts. */
        if (strstr(err, "\nc_helper: Cleanup of test case `cleanup_check' "
                   "failed a check") == NULL &&
            strncmp(err, "c_helper: Cleanup of test case", 30) != 0)
            vup_tc_fail("The cleanup's report does not name the program: "
                        "%s", err);
        free(err);
    }

    /* No arguments: the source directory is the current one, which does
     * not hold the program. */
    struct run r = { .tag = "noargs", .no_argv = true, .args = ARGS("") };
    check_exit(run_prog(&r), 1);
    check_text("noargs.err", "c_helper: ERROR: Cannot find the test program "
                             "in the source directory `.'\n");
}

VUP_TC(help);
VUP_TC_HEAD(help, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "The help text");
}
VUP_TC_BODY(help, tc)
{
    /* bare leaves out -s <srcdir>, since -h must be given alone. */
    struct run r = { .tag = "help", .args = ARGS("-h"), .bare = true };

    runner_begin(tc);
    check_exit(run_prog(&r), 0);
    check_golden("help.out", "help.out", NULL);
    check_text("help.err", "");
}

VUP_TC(usage_errors);
VUP_TC_HEAD(usage_errors, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Every command-line error message "
                            "and its exit status");
}
VUP_TC_BODY(usage_errors, tc)
{
/* The hint follows syntax errors only; errors about directories and test cases end without it. */
#define HINT "c_helper: Type `c_helper -h' for more details.\n"
    const struct {
        const char *const *args;
        const char *err;
    } cases[] = {
        { ARGS("-r", "10", "pass"),
          "c_helper: ERROR: Invalid value for -r; must be a single digit.\n"
          HINT },
        { ARGS("-r", "x", "pass"),
          "c_helper: ERROR: Invalid value for -r; must be a single digit.\n"
          HINT },
        { ARGS("-v", "novalue", "pass"),
          "c_helper: ERROR: -v requires an argument of the form var=value\n"
          HINT },
        { ARGS("-r"),
          "c_helper: ERROR: Option -r requires an argument.\n" HINT },
        { ARGS("-w"),
          "c_helper: ERROR: Option -w requires an argument.\n" HINT },
        { ARGS("-z"),
          "c_helper: ERROR: Unknown option -z.\n" HINT },
        { ARGS("-h", "-l"),
          "c_helper: ERROR: -h must be given alone.\n" HINT },
        { ARGS("-hl"),
          "c_helper: ERROR: -h must be given alone.\n" HINT },
        { ARGS("-h", "pass"),
          "c_helper: ERROR: -h must be given alone.\n" HINT },
        { ARGS("-s", "/nonexistent", "pass"),
          "c_helper: ERROR: Cannot find the test program in the source "
          "directory `/nonexistent'\n" },
        { ARGS("-w", "/nonexistent", "pass"),
          "c_helper: ERROR: Cannot find the work directory "
          "`/nonexistent'\n" },
        { ARGS("-l", "-w", "/nonexistent"),
          "c_helper: ERROR: Cannot find the work directory "
          "`/nonexistent'\n" },
        { ARGS("nosuch"),
          "c_helper: ERROR: Unknown test case `nosuch'\n" },
        { ARGS("pass", "zz*"),
          "c_helper: ERROR: Unknown test case `zz*'\n" },
        { ARGS("-l", "pas"),
          "c_helper: ERROR: Unknown test case `pas'\n" },
    };
#undef HINT
    size_t i;
    char wdir[PATH_MAX];

    runner_begin(tc);
    snprintf(wdir, sizeof(wdir), "%s", make_dir("w"));
    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        /* Room for the leading -w pair, the case's words and the closing NULL. */
        const char *argv[16];
        size_t n = 0;
        char tag[32];
        struct run r;
        const char *const *a;

        /* A valid work directory comes first; a later -w overrides it. */
        argv[n++] = "-w";
        argv[n++] = wdir;
        for (a = cases[i].args; *a != NULL; a++)
            argv[n++] = *a;
        argv[n] = NULL;

        snprintf(tag, sizeof(tag), "u%zu", i);
        /* Zeroed so prog, cwd, env and every flag but fd3 keep their defaults. */
        memset(&r, 0, sizeof(r));
        r.tag = tag;
        r.args = argv;
        r.fd3 = true;
        printf("case %zu: %s\n", i, cases[i].args[0]);
        /* Every usage error gives status 1, leaves standard output and the results file empty, and
           runs nothing: w stays empty after all cases. */
        check_exit(run_prog(&r), 1);
        check_text(fname(tag, "err"), cases[i].err);
        check_text(fname(tag, "out"), "");
        check_text(fname(tag, "res"), "");
    }
    VUP_CHECK(dir_is_empty("w"));

    /* Wrapped to the terminal width, every line of a report keeps the
     * program's tag. */
    {
        /* env is applied after the child drops COLUMNS, so this run wraps at 40 columns; each
           wrapped line repeats the "c_helper: " prefix. */
        struct run r = { .tag = "wrapped", .env = ARGS("COLUMNS=40"),
                         .args = ARGS("-v", "novalue") };
        check_exit(run_prog(&r), 1);
        check_text("wrapped.err",
                   "c_helper: ERROR: -v requires an argument\n"
                   "c_helper: of the form var=value\n"
                   "c_helper: Type `c_helper -h' for more\n"
                   "c_helper: details.\n");
    }
}

VUP_TC(selection);
VUP_TC_HEAD(selection, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Selection by name and glob, "
                            "repeated names, command-line order");
}
VUP_TC_BODY(selection, tc)
{
    const struct {
        const char *const *args;
        /* starts reads "<tcs-count>: <names>"; ends lists " name,state" for each tc-end line. */
        const char *starts;     /* the tc-start names, blank-separated */
        const char *ends;       /* the tc-end names and states, or NULL */
    } cases[] = {
        { ARGS("pass", "pass"), "2: pass pass", NULL },
        { ARGS("skip", "pass"), "2: skip pass", NULL },
        { ARGS("?ass"), "1: pass", NULL },
        { ARGS("req_user_*"),
          "4: req_user_root req_user_unpriv req_user_bad req_user_empty",
          NULL },
        { ARGS("*_skip", "sk*"), "2: empty_skip skip", NULL },
        { ARGS("req_arch_[eo]*"), "2: req_arch_ok req_arch_empty", NULL },
        /* Each name runs its own test case, in any order and repeated. */
        { ARGS("fail", "pass", "skip", "pass", "fail", "fail"),
          "6: fail pass skip pass fail fail",
          " fail,failed pass,passed skip,skipped pass,passed fail,failed"
          " fail,failed" },
    };
    size_t i;

    runner_begin(tc);
    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        char tag[32], got[1024];
        char *res, *p;
        int count;
        size_t len;

        snprintf(tag, sizeof(tag), "sel%zu", i);
        (void)run_helper(tag, cases[i].args, true);
        res = read_file(fname(tag, "res"));
        p = strstr(res, "tcs-count: ");
        VUP_CHECK(p != NULL);
        /* tcs-count is taken from the header, so a count that disagrees with the started names
           fails the comparison. */
        count = atoi(p + strlen("tcs-count: "));
        len = (size_t)snprintf(got, sizeof(got), "%d:", count);
        while ((p = strstr(p, "tc-start: ")) != NULL) {
            /* 10 is the length of "tc-start: "; each name runs to the end of its line and is
               appended after a blank. */
            size_t w = strcspn(p + 10, "\n");
            len += (size_t)snprintf(got + len, sizeof(got) - len, " %.*s",
                                    (int)w, p + 10);
            p += 10 + w;
        }
        if (strcmp(got, cases[i].starts) != 0)
            vup_tc_fail("Case %zu selected `%s', expected `%s'", i, got,
                        cases[i].starts);
        if (cases[i].ends != NULL) {
            len = 0;
            got[0] = '\0';
            p = res;
            while ((p = strstr(p, "tc-end: ")) != NULL) {
                /* 8 skips "tc-end: ", the name runs to the first comma, 2 skips ", " and the state
                   runs to the next comma or newline. "tc-end: fail, failed, Failed on purpose"
                   thus gives a name of 4 and a state of 6 bytes, appended as " fail,failed". */
                size_t name = strcspn(p + 8, ",");
                size_t state = strcspn(p + 8 + name + 2, ",\n");
                len += (size_t)snprintf(got + len, sizeof(got) - len,
                                        " %.*s,%.*s", (int)name, p + 8,
                                        (int)state, p + 8 + name + 2);
                p += 8 + name + 2 + state;
            }
            if (strcmp(got, cases[i].ends) != 0)
                vup_tc_fail("Case %zu ended `%s', expected `%s'", i, got,
                            cases[i].ends);
        }
        free(res);
    }
}

VUP_TC(listing);
VUP_TC_HEAD(listing, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Listing: alignment of the "
                            "descriptions, selection, wrapping");
}
VUP_TC_BODY(listing, tc)
{
    const char *wdir;
    struct run r = { .tag = "lall" };

    runner_begin(tc);
    /* One work directory serves all three listings, which run no test cases. */
    wdir = make_dir("w");

    r.args = ARGS("-w", wdir, "-l");
    check_exit(run_prog(&r), 0);
    check_golden("lall.out", "list-all.out", NULL);
    check_text("lall.err", "");

    r.tag = "lsel";
    /* Only the selected test cases are listed, req_user_* matched as a glob. */
    r.args = ARGS("-w", wdir, "-l", "req_user_*", "pass", "skip");
    check_exit(run_prog(&r), 0);
    check_golden("lsel.out", "list-selected.out", NULL);

    r.tag = "lwrap";
    /* With COLUMNS=40 the long descriptions wrap. */
    r.env = ARGS("COLUMNS=40");
    r.args = ARGS("-w", wdir, "-l", "long_reason", "timeout_bgchild", "fail");
    check_exit(run_prog(&r), 0);
    check_golden("lwrap.out", "list-wrapped.out", NULL);
}

VUP_TC(full_stdout);
VUP_TC_HEAD(full_stdout, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Help, a listing and the separators "
                            "of a run that standard output does not take are "
                            "an error, status 1");
}
VUP_TC_BODY(full_stdout, tc)
{
    /* Standard output goes to /dev/full, whose writes fail with "No space left on device"; each
       case must turn that into status 1 and the message on standard error. */
    const char *const *const cases[] = {
        ARGS("-h"),
        ARGS("-l"),
        ARGS("-l", "pass"),
        ARGS("-r", "3", "pass", "skip"),
    };
    const char *wdir;
    char tag[16], err[32];

    runner_begin(tc);
    wdir = make_dir("w");
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const char *args[8];
        size_t n = 0;

        /* -h must be given alone, so the first case gets no -w and is bare, without -s. */
        if (strcmp(cases[i][0], "-h") != 0) {
            args[n++] = "-w";
            args[n++] = wdir;
        }
        for (const char *const *a = cases[i]; *a != NULL; a++)
            args[n++] = *a;
        args[n] = NULL;
        snprintf(tag, sizeof(tag), "full%zu", i);
        struct run r = { .tag = tag, .args = args, .out_path = "/dev/full",
                         .fd3 = true, .bare = i == 0 };
        check_exit(run_prog(&r), 1);
        snprintf(err, sizeof(err), "%s.err", tag);
        char *text = read_file(err);
        if (strstr(text, "c_helper: ERROR: Cannot write to standard output: "
                   "No space left on device\n") == NULL)
            vup_tc_fail("%s: standard error holds '%s'", tag, text);
        free(text);
    }
}

VUP_TC(config_vars);
VUP_TC_HEAD(config_vars, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Configuration variables from -v "
                            "and the source directory");
}
VUP_TC_BODY(config_vars, tc)
{
    const char *srcdir = vup_tc_get_config_var(tc, "srcdir");
    char expected[PATH_MAX * 2], wdir[PATH_MAX];
    struct run r;

    runner_begin(tc);
    snprintf(wdir, sizeof(wdir), "%s", make_dir("w"));

    memset(&r, 0, sizeof(r));
    r.tag = "cv";
    /* The later -v x=2 wins over x=1, and -v srcdir=/bogus does not replace the source directory
       given by -s, as the expected output shows. */
    r.args = ARGS("-w", wdir, "-s", srcdir, "-v", "x=1", "-v", "x=2",
                  "-v", "srcdir=/bogus", "config_echo");
    check_exit(run_prog(&r), 0);
    snprintf(expected, sizeof(expected),
             "Content-Type: application/X-vup-tcs; version=\"1\"\n\n"
             "tcs-count: 1\n"
             "tc-start: config_echo\n"
             "x=2\n"
             "srcdir=%s\n"
             "tc-end: config_echo, passed\n", srcdir);
    check_text("cv.out", expected);

    /* A relative source directory is made absolute against the current
     * directory. */
    r.tag = "cvrel";
    /* Running in srcdir with bare leaves out -s, so the default "." is made absolute as
       "<srcdir>/."; -v x=a=b splits at the first '=' only. */
    r.cwd = srcdir;
    r.bare = true;
    r.args = ARGS("-w", wdir, "-v", "x=a=b", "config_echo");
    check_exit(run_prog(&r), 0);
    snprintf(expected, sizeof(expected),
             "Content-Type: application/X-vup-tcs; version=\"1\"\n\n"
             "tcs-count: 1\n"
             "tc-start: config_echo\n"
             "x=a=b\n"
             "srcdir=%s/.\n"
             "tc-end: config_echo, passed\n", srcdir);
    check_text("cvrel.out", expected);
    /* Neither run leaves anything in the shared work directory. */
    VUP_CHECK(dir_is_empty("w"));
}

VUP_TC(relative_workdir);
VUP_TC_HEAD(relative_workdir, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A relative work directory (-w . "
                            "and VUP_WORKDIR) works like an absolute one");
}
VUP_TC_BODY(relative_workdir, tc)
{
    char wdir[PATH_MAX], srcopt[PATH_MAX];
    struct run r;

    runner_begin(tc);
    snprintf(wdir, sizeof(wdir), "%s", make_dir("w"));
    snprintf(srcopt, sizeof(srcopt), "%s",
             vup_tc_get_config_var(tc, "srcdir"));

    memset(&r, 0, sizeof(r));
    r.tag = "rel";
    /* The program runs inside w and gets "-w .", so w itself is the work directory; the output
       files still land in the test's directory, as start_prog makes them absolute. */
    r.cwd = wdir;
    r.fd3 = true;
    r.args = ARGS("-s", srcopt, "-w", ".", "-r", "3", "pass", "fail", "skip");
    check_exit(run_prog(&r), 1);
    check_golden("rel.res", "pass-fail-skip.res", NULL);
    check_golden("rel.out", "pass-fail-skip.out", NULL);
    VUP_CHECK(dir_is_empty("w"));

    r.tag = "relenv";
    /* VUP_WORKDIR=. replaces -w; cwd and fd3 carry over from the first run. */
    r.env = ARGS("VUP_WORKDIR=.");
    r.args = ARGS("-s", srcopt, "-r", "3", "pass", "fail", "skip");
    check_exit(run_prog(&r), 1);
    check_golden("relenv.res", "pass-fail-skip.res", NULL);
    VUP_CHECK(dir_is_empty("w"));
}

VUP_TC(balance);
VUP_TC_HEAD(balance, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "A program that ends with a live "
                            "object aborts with the balance report; its "
                            "test-case children do not");
}
VUP_TC_BODY(balance, tc)
{
    int status;

    skip_if_emulated("the emulator adds a line of its own to the standard "
                     "error of a program that a signal ends");
    runner_begin(tc);
    /* With leak=yes the driver process aborts with a balance report on standard error, while the
       test-case children still report normally in bal.res. */
    status = run_helper("bal", ARGS("-v", "leak=yes", "pass", "skip"), true);
    VUP_CHECK(WIFSIGNALED(status));
    VUP_CHECK_EQUAL(WTERMSIG(status), SIGABRT);
    check_golden("bal.res", "balance.res", NULL);
    check_golden("bal.err", "balance.err", NULL);

    /* Without the leak the same run ends normally. */
    check_exit(run_helper("nobal", ARGS("pass", "skip"), true), 0);
}

VUP_TC(flush_before_fork);
VUP_TC_HEAD(flush_before_fork, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Output buffered by the program "
                            "before the test cases run is printed once");
}
VUP_TC_BODY(flush_before_fork, tc)
{
    char *out;
    size_t n;

    runner_begin(tc);
    /* Output printed before the test cases start must appear once; a pending buffer copied into
       each of the three forked test cases would print "head of pass" several times. */
    check_exit(run_helper("fl", ARGS("-v", "head_print=yes", "pass", "skip",
                                     "pass"), true), 0);
    out = read_file("fl.out");
    n = count_occurrences(out, "head of pass\n");
    free(out);
    VUP_CHECK_EQUAL(n, 1);
}

/* Only test cases added here belong to the program; one defined above but left out is neither
   listed nor run. */
VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, results_fd3);
    VUP_TP_ADD_TC(tp, results_fd1);
    VUP_TP_ADD_TC(tp, results_merged);
    VUP_TP_ADD_TC(tp, exit_status);
    VUP_TP_ADD_TC(tp, reasons);
    VUP_TP_ADD_TC(tp, bad_timeout);
    VUP_TP_ADD_TC(tp, no_result_file);
    VUP_TP_ADD_TC(tp, first_verdict);
    VUP_TP_ADD_TC(tp, bad_identifiers);
    VUP_TP_ADD_TC(tp, program_name);
    VUP_TP_ADD_TC(tp, help);
    VUP_TP_ADD_TC(tp, usage_errors);
    VUP_TP_ADD_TC(tp, selection);
    VUP_TP_ADD_TC(tp, listing);
    VUP_TP_ADD_TC(tp, full_stdout);
    VUP_TP_ADD_TC(tp, config_vars);
    VUP_TP_ADD_TC(tp, relative_workdir);
    VUP_TP_ADD_TC(tp, balance);
    VUP_TP_ADD_TC(tp, flush_before_fork);

    return vup_no_error();
}
