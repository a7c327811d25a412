/* Test programs: their test cases and the run of a selection of them. */
#include <stdio.h>
#include <string.h>

#include "vup-c.h"

/* Linear search in the order the test cases were added; returns the first whose ident matches, or
   NULL when none does. */
static const vup_tc_t *
find_tc(const vup_tp_t *tp, const char *ident)
{
    vup_list_citer_t iter;

    vup_list_for_each_c(iter, &tp->m_tcs) {
        const vup_tc_t *tc = vup_list_citer_data(iter);
        if (strcmp(vup_tc_get_ident(tc), ident) == 0)
            return tc;
    }
    return NULL;
}

vup_error_t
vup_tp_init(vup_tp_t *tp, const vup_map_t *config)
{
    vup_error_t err;

    PRE(config != NULL);

    vup_object_init(&tp->m_object);
    /* When the list cannot be made, the object is finalized again, so a failed init leaves nothing
       to undo. */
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

    /* The program owns its test cases: each is finalized before the list that holds them. */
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

    /* Idents must be unique, so find_tc's first match is the only one. */
    PRE(find_tc(tp, tc->m_ident) == NULL);

    err = vup_list_append(&tp->m_tcs, tc);

    POST(vup_is_error(err) || find_tc(tp, tc->m_ident) != NULL);
    return err;
}

vup_error_t
vup_tp_run(const vup_tp_t *tp, const vup_list_t *ids, int fd,
           const vup_fs_path_t *workdir, size_t *failed)
{
    /* Written to standard output and standard error between test cases, never after the last: with
       a count of 3, it follows the first and second only. */
    static const char separator[] = "__vup_tc_separator__\n";
    vup_list_citer_t iter;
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
    /* `*failed` is only reset once the header and count lines have been written; an earlier error
       leaves it untouched. */
    vup_list_for_each_c(iter, ids) {
        const char *ident = vup_list_citer_data(iter);
        const vup_tc_t *tc;
        vup_tcr_t tcr;
        int state;

        err = vup_io_write_fmt(fd, "tc-start: %s\n", ident);
        if (vup_is_error(err))
            return err;

        tc = find_tc(tp, ident);
        /* Every ident in `ids` must name a test case of `tp`. */
        PRE(tc != NULL);

        err = vup_tc_run(tc, &tcr, workdir);
        if (vup_is_error(err))
            return err;

        if (++i < count) {
            fwrite(separator, 1, sizeof(separator) - 1, stdout);
            fwrite(separator, 1, sizeof(separator) - 1, stderr);
        }
        /* Flushed after each case, so what was buffered, separator included, goes out before the
           next case runs. */
        fflush(stdout);
        fflush(stderr);

        /* Only a failed state adds to `*failed`; skipped cases do not. */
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

        /* The result is finalized before the write error is checked, so a failed write still
           releases it. */
        vup_tcr_fini(&tcr);
        if (vup_is_error(err))
            return err;
    }

    return vup_no_error();
}
