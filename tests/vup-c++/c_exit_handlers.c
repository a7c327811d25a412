/*
 * A C test program whose test cases leave output in a buffered stream and
 * register exit handlers, each in a passing, a failing and a skipped body
 * and in a cleanup step; cxx_exit_handlers is its C++ twin.  Every line
 * goes to a file named after the test case in the directory given with
 * -v outdir=DIR, and must be there once the test case has ended.
 */

#include <stdio.h>
#include <stdlib.h>

#include <vup-c.h>

/* Fully buffered, never flushed by the test case: only exit() writes it. */
static FILE *stream;
static char handler_path[4096];

static void
on_exit_handler(void)
{
    FILE *f = fopen(handler_path, "w");

    if (f != NULL) {
        fputs("handler ran\n", f);
        fclose(f);
    }
}

/* Opens "<outdir>/<name>.stream", writes one line into its buffer and
 * registers the handler that writes "<outdir>/<name>.handler". */
static void
leave_traces(const vup_tc_t *tc, const char *name)
{
    const char *outdir = vup_tc_get_config_var(tc, "outdir");
    char path[4096];

    snprintf(path, sizeof(path), "%s/%s.stream", outdir, name);
    stream = fopen(path, "w");
    if (stream == NULL)
        vup_tc_fail("Cannot create %s", path);
    setvbuf(stream, NULL, _IOFBF, BUFSIZ);
    fprintf(stream, "line of %s\n", name);

    snprintf(handler_path, sizeof(handler_path), "%s/%s.handler", outdir,
             name);
    if (atexit(on_exit_handler) != 0)
        vup_tc_fail("Cannot register the exit handler");
}

VUP_TC(pass);
VUP_TC_HEAD(pass, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Passes after buffered output");
}
VUP_TC_BODY(pass, tc)
{
    leave_traces(tc, "pass");
}

VUP_TC(fail);
VUP_TC_HEAD(fail, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Fails after buffered output");
}
VUP_TC_BODY(fail, tc)
{
    leave_traces(tc, "fail");
    vup_tc_fail("%s", "Failed on purpose");
}

VUP_TC(skip);
VUP_TC_HEAD(skip, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Skips after buffered output");
}
VUP_TC_BODY(skip, tc)
{
    leave_traces(tc, "skip");
    vup_tc_skip("%s", "Skipped on purpose");
}

/* A test case with a cleanup step: the C macros declare none, so its pack
 * is written out. */
static void
cleanup_head(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Cleanup step leaves buffered "
                            "output");
}

static void
cleanup_body(const vup_tc_t *tc)
{
    (void)tc;
}

static void
cleanup_cleanup(const vup_tc_t *tc)
{
    leave_traces(tc, "cleanup");
}

static vup_tc_t cleanup_tc;
static const vup_tc_pack_t cleanup_tc_pack = {
    .m_ident = "cleanup",
    .m_head = cleanup_head,
    .m_body = cleanup_body,
    .m_cleanup = cleanup_cleanup,
};

VUP_TP_ADD_TCS(tp)
{
    vup_error_t err;

    VUP_TP_ADD_TC(tp, pass);
    VUP_TP_ADD_TC(tp, fail);
    VUP_TP_ADD_TC(tp, skip);
    err = vup_tc_init_pack(&cleanup_tc, &cleanup_tc_pack,
                           vup_tp_get_config(tp));
    if (!vup_is_error(err))
        err = vup_tp_add_tc(tp, &cleanup_tc);
    return err;
}
