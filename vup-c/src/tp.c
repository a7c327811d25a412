/* Test programs: their test cases and the run of a selection of them. */
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>

#include "vup-c.h"

static const vup_tc_t *
find_tc_iter(const vup_tp_t *tp, const char *ident, vup_list_citer_t *where)
{
    vup_list_citer_t iter;

    vup_list_for_each_c(iter, &tp->m_tcs) {
        const vup_tc_t *tc = vup_list_citer_data(iter);
        if (strcmp(vup_tc_get_ident(tc), ident) == 0) {
            *where = iter;
            return tc;
        }
    }
    return NULL;
}

static const vup_tc_t *
find_tc(const vup_tp_t *tp, const char *ident)
{
    vup_list_citer_t where;

    return find_tc_iter(tp, ident, &where);
}

/* Looks `ident' up starting with the test case after `*last' (a run
 * usually goes through the test cases in the order they were added), then
 * everywhere; `*last' is left at the test case found. */
static const vup_tc_t *
find_next_tc(const vup_tp_t *tp, const char *ident, vup_list_citer_t *last,
             bool *have_last)
{
    const vup_tc_t *tc;

    if (*have_last) {
        vup_list_citer_t next = vup_list_citer_next(*last);
        vup_list_citer_t end = vup_list_end_c(&tp->m_tcs);

        if (!vup_equal_list_citer_list_citer(next, end)) {
            tc = vup_list_citer_data(next);
            if (strcmp(vup_tc_get_ident(tc), ident) == 0) {
                *last = next;
                return tc;
            }
        }
    }
    tc = find_tc_iter(tp, ident, last);
    *have_last = tc != NULL;
    return tc;
}

vup_error_t
vup_tp_init(vup_tp_t *tp, const vup_map_t *config)
{
    vup_error_t err;

    PRE(config != NULL);

    vup_object_init(&tp->m_object);
    err = vup_list_init(&tp->m_tcs);
    if (vup_is_error(err)) {
        vup_object_fini(&tp->m_object);
        return err;
    }
    tp->m_config = config;
    return vup_no_error();
}

void
vup_tp_fini(vup_tp_t *tp)
{
    vup_list_iter_t iter;

    vup_list_for_each(iter, &tp->m_tcs) {
        vup_tc_t *tc = vup_list_iter_data(iter);
        vup_tc_fini(tc);
    }
    vup_list_fini(&tp->m_tcs);
    vup_object_fini(&tp->m_object);
}

const vup_map_t *
vup_tp_get_config(const vup_tp_t *tp)
{
    return tp->m_config;
}

const vup_list_t *
vup_tp_get_tcs(const vup_tp_t *tp)
{
    return &tp->m_tcs;
}

const vup_tc_t *
vup_tp_get_tc(const vup_tp_t *tp, const char *ident)
{
    const vup_tc_t *tc = find_tc(tp, ident);
    PRE(tc != NULL);
    return tc;
}

vup_error_t
vup_tp_add_tc(vup_tp_t *tp, vup_tc_t *tc)
{
    vup_error_t err;

    PRE(find_tc(tp, tc->m_ident) == NULL);

    err = vup_list_append(&tp->m_tcs, tc);

    POST(vup_is_error(err) || find_tc(tp, tc->m_ident) != NULL);
    return err;
}

/* Writes out what the program itself left buffered in `stream'.  Streams
 * with nothing pending are not touched at all, which keeps this process
 * from writing to pages it shares with the test cases' children. */
static void
flush_pending(FILE *stream)
{
    if (__fpending(stream) > 0)
        fflush(stream);
}

/* Marks the end of a test case's output on the descriptor of `stream',
 * which flush_pending has emptied.  As for any output of the program's own
 * streams, an error is not reported. */
static void
write_separator(FILE *stream)
{
    int fd = fileno(stream);

    if (fd != -1) {
        vup_error_t err = vup_io_write_fmt(fd, "__vup_tc_separator__\n");
        if (vup_is_error(err))
            vup_error_free(err);
    }
}

vup_error_t
vup_tp_run(const vup_tp_t *tp, const vup_list_t *ids, int fd,
           const vup_fs_path_t *workdir, size_t *failed)
{
    vup_list_citer_t iter, last;
    bool have_last = false;
    vup_error_t err;
    size_t count, i = 0;

    err = vup_io_write_fmt(fd, "Content-Type: application/X-vup-tcs; "
                           "version=\"1\"\n\n");
    if (vup_is_error(err))
        return err;
    count = vup_list_size(ids);
    err = vup_io_write_fmt(fd, "tcs-count: %zu\n", count);
    if (vup_is_error(err))
        return err;

    *failed = 0;
    vup_list_for_each_c(iter, ids) {
        const char *ident = vup_list_citer_data(iter);
        const vup_tc_t *tc;
        vup_tcr_t tcr;
        int state;

        err = vup_io_write_fmt(fd, "tc-start: %s\n", ident);
        if (vup_is_error(err))
            return err;

        tc = find_next_tc(tp, ident, &last, &have_last);
        PRE(tc != NULL);

        err = vup_tc_run(tc, &tcr, workdir);
        if (vup_is_error(err))
            return err;

        flush_pending(stdout);
        flush_pending(stderr);
        if (++i < count) {
            write_separator(stdout);
            write_separator(stderr);
        }

        state = vup_tcr_get_state(&tcr);
        if (state == vup_tcr_passed_state) {
            err = vup_io_write_fmt(fd, "tc-end: %s, passed\n", ident);
        } else if (state == vup_tcr_failed_state) {
            err = vup_io_write_fmt(fd, "tc-end: %s, failed, %s\n", ident,
                    vup_dynstr_cstring(vup_tcr_get_reason(&tcr)));
            (*failed)++;
        } else if (state == vup_tcr_skipped_state) {
            err = vup_io_write_fmt(fd, "tc-end: %s, skipped, %s\n", ident,
                    vup_dynstr_cstring(vup_tcr_get_reason(&tcr)));
        } else {
            UNREACHABLE;
        }

        vup_tcr_fini(&tcr);
        if (vup_is_error(err))
            return err;
    }

    return vup_no_error();
}
