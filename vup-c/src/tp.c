/* Test programs: their test cases and the run of a selection of them. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vup-c.h"
#include "vup-c-private.h"

/* An index of one test program's test cases by identifier (open
 * addressing), so that adding or looking up one of thousands of test cases
 * does not compare it with all the others.  It belongs to the program that
 * started it with its first test case, and is complete while it counts as
 * many test cases as the program holds; without memory for it, the test
 * cases are compared one by one. */
static struct {
    const vup_tp_t *m_tp;
    size_t m_count;
    size_t m_size;          /* a power of 2, or 0 */
    const vup_tc_t **m_slots;
} index_of;

static size_t
ident_hash(const char *ident)
{
    uint32_t h = 2166136261u;

    for (const unsigned char *p = (const unsigned char *)ident; *p != '\0';
         p++)
        h = (h ^ *p) * 16777619u;
    return h;
}

static void
index_drop(void)
{
    free(index_of.m_slots);
    index_of.m_tp = NULL;
    index_of.m_slots = NULL;
    index_of.m_count = index_of.m_size = 0;
}

static bool
index_complete(const vup_tp_t *tp)
{
    return index_of.m_tp == tp && index_of.m_size != 0 &&
           index_of.m_count == vup_list_size(&tp->m_tcs);
}

/* The slot of `ident' in the index: the one holding it, or the empty one
 * where it would go. */
static const vup_tc_t **
index_slot(const char *ident)
{
    size_t mask = index_of.m_size - 1;

    for (size_t i = ident_hash(ident) & mask;; i = (i + 1) & mask)
        if (index_of.m_slots[i] == NULL ||
            strcmp(vup_tc_get_ident(index_of.m_slots[i]), ident) == 0)
            return &index_of.m_slots[i];
}

/* Adds `tc' to the index; false when there is no memory for it. */
static bool
index_add(const vup_tc_t *tc)
{
    if (2 * (index_of.m_count + 1) > index_of.m_size) {
        size_t size = index_of.m_size == 0 ? 64 : 2 * index_of.m_size;
        const vup_tc_t **old = index_of.m_slots;
        size_t oldsize = index_of.m_size;
        const vup_tc_t **slots = calloc(size, sizeof(*slots));
        if (slots == NULL)
            return false;
        index_of.m_slots = slots;
        index_of.m_size = size;
        for (size_t i = 0; i < oldsize; i++)
            if (old[i] != NULL)
                *index_slot(vup_tc_get_ident(old[i])) = old[i];
        free(old);
    }
    *index_slot(vup_tc_get_ident(tc)) = tc;
    index_of.m_count++;
    return true;
}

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

    if (index_complete(tp))
        return *index_slot(ident);
    return find_tc_iter(tp, ident, &where);
}

/* Looks `ident' up starting with the test case after `*last' (a run
 * usually goes through the test cases in the order they were added), then
 * everywhere; `*last' is left at the test case found. */
const vup_tc_t *
vup_tp_find_next_tc(const vup_tp_t *tp, const char *ident,
                    vup_list_citer_t *last, bool *have_last)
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
    if (index_complete(tp)) {
        /* Found in the index, the test case has no place in the list at
         * hand: the next look-up goes by the index too. */
        *have_last = false;
        return *index_slot(ident);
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
    if (index_of.m_tp == tp)
        index_drop();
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

/* A second test case of the same name would never run, and its place in
 * the results would show the first's: the same report as the C++ driver
 * gives. */
VUP_NORETURN static void
duplicate_ident(const char *ident)
{
    static const char fmt[] = "the test case identifier `%s' is unique in "
                              "the program";
    size_t size = sizeof(fmt) + strlen(ident);
    char *rule = malloc(size);

    if (rule != NULL)
        snprintf(rule, size, fmt, ident);
    vup_sanity_pre(__FILE__, __LINE__, rule != NULL ? rule :
                   "the test case identifier is unique in the program");
}

vup_error_t
vup_tp_add_tc(vup_tp_t *tp, vup_tc_t *tc)
{
    vup_error_t err;

    /* A program's first test case starts its index. */
    if (vup_list_size(&tp->m_tcs) == 0 && index_of.m_tp != tp) {
        index_drop();
        index_of.m_tp = tp;
    }
    bool indexed = index_of.m_tp == tp &&
                   index_of.m_count == vup_list_size(&tp->m_tcs);
    bool known = indexed && index_of.m_size != 0 ?
                 *index_slot(tc->m_ident) != NULL :
                 !indexed && find_tc(tp, tc->m_ident) != NULL;
    if (known)
        duplicate_ident(tc->m_ident);

    err = vup_list_append(&tp->m_tcs, tc);
    if (vup_is_error(err))
        return err;

    if (!indexed || !index_add(tc)) {
        if (index_of.m_tp == tp)
            index_drop();
        POST(find_tc(tp, tc->m_ident) != NULL);
    }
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

static const char separator[] = "__vup_tc_separator__\n";

/* Marks the end of a test case's output on the descriptor of `stream',
 * which flush_pending has emptied.  Returns 0, or the errno of a failed
 * write. */
static int
write_separator(FILE *stream)
{
    int fd = fileno(stream);

    if (fd == -1)
        return EBADF;
    size_t done = vup_io_write_full(fd, separator, sizeof(separator) - 1);
    if (done != sizeof(separator) - 1) {
        vup_io_take_back(fd, done);
        return errno;
    }
    return 0;
}

/* Whether descriptors a and b lead to the same file, or cannot be told
 * apart. */
static bool
same_file(int a, int b)
{
    struct stat sa, sb;

    if (fstat(a, &sa) == -1 || fstat(b, &sb) == -1)
        return true;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

/* The bytes that follow a test case on the results descriptor: optionally
 * the separator (when the results descriptor is that of a standard stream
 * and the separator of that stream comes last), the "tc-end" line and, when
 * another test case follows, its "tc-start" line.  They go out in one
 * write; nothing else is written to this descriptor in between, so the
 * bytes are those of separate writes.  A write that stops within a line
 * leaves the lines before it: on a regular file the rest is taken back, so
 * that the stream ends with a whole line. */
static vup_error_t
write_tc_end(int fd, bool with_separator, const char *ident,
             const char *verdict, const char *reason, const char *next)
{
    vup_dynstr_t text;
    vup_error_t err;

    err = vup_dynstr_init_fmt(&text, "%s", with_separator ? separator : "");
    if (vup_is_error(err))
        return err;
    err = vup_dynstr_append_fmt(&text, "tc-end: %s%s%s\n", ident, verdict,
                                reason != NULL ? reason : "");
    if (!vup_is_error(err) && next != NULL)
        err = vup_dynstr_append_fmt(&text, "tc-start: %s\n", next);
    if (vup_is_error(err)) {
        vup_dynstr_fini(&text);
        return err;
    }

    const char *buf = vup_dynstr_cstring(&text);
    size_t len = vup_dynstr_length(&text);
    size_t done = vup_io_write_full(fd, buf, len);
    if (done != len) {
        size_t whole = done;
        while (whole > 0 && buf[whole - 1] != '\n')
            whole--;
        vup_io_take_back(fd, done - whole);
        err = vup_io_write_error(fd);
    }

    vup_dynstr_fini(&text);
    return err;
}

static vup_error_t
run_cases(const vup_tp_t *tp, const vup_list_t *ids, int fd,
          const vup_fs_path_t *workdir, size_t *failed)
{
    vup_list_citer_t iter, last;
    bool have_last = false;
    vup_error_t err;
    size_t count, i = 0;

    err = vup_io_write_record(fd, "Content-Type: application/X-vup-tcs; "
                           "version=\"1\"\n\n");
    if (vup_is_error(err))
        return err;
    count = vup_list_size(ids);
    err = vup_io_write_record(fd, "tcs-count: %zu\n", count);
    if (vup_is_error(err))
        return err;

    /* When the results go to standard output, its separator can travel
     * with the "tc-end" line if standard error's is written first: which
     * goes first matters only when both streams lead to the same file.
     * With the results on standard error its separator comes last
     * anyway. */
    int out_fd = fileno(stdout), err_fd = fileno(stderr);
    bool join_out = fd == out_fd && out_fd != -1 && err_fd != -1 &&
                    !same_file(out_fd, err_fd);
    bool join_err = !join_out && fd == err_fd && err_fd != -1;
    /* A separator that standard output does not take is reported once all
     * test cases have run (standard error's cannot be). */
    int out_errno = 0;

    err = vup_tc_end_on_signals();
    if (vup_is_error(err))
        return err;
    *failed = 0;
    vup_list_for_each_c(iter, ids) {
        const char *ident = vup_list_citer_data(iter);
        const vup_tc_t *tc;
        vup_tcr_t tcr;
        int state;

        if (i == 0) {
            err = vup_io_write_record(fd, "tc-start: %s\n", ident);
            if (vup_is_error(err))
                break;
        }

        tc = vup_tp_find_next_tc(tp, ident, &last, &have_last);
        PRE(tc != NULL);

        err = vup_tc_run(tc, &tcr, workdir);
        if (vup_is_error(err))
            break;

        flush_pending(stdout);
        flush_pending(stderr);
        bool more = ++i < count;
        if (more) {
            if (join_out) {
                (void)write_separator(stderr);
            } else {
                int e = write_separator(stdout);
                if (out_errno == 0)
                    out_errno = e;
                if (!join_err)
                    (void)write_separator(stderr);
            }
        }

        const char *next = more ?
            vup_list_citer_data(vup_list_citer_next(iter)) : NULL;
        bool with_separator = more && (join_out || join_err);
        state = vup_tcr_get_state(&tcr);
        if (state == vup_tcr_passed_state) {
            err = write_tc_end(fd, with_separator, ident, ", passed", NULL,
                               next);
        } else if (state == vup_tcr_failed_state) {
            err = write_tc_end(fd, with_separator, ident, ", failed, ",
                               vup_dynstr_cstring(vup_tcr_get_reason(&tcr)),
                               next);
            (*failed)++;
        } else if (state == vup_tcr_skipped_state) {
            err = write_tc_end(fd, with_separator, ident, ", skipped, ",
                               vup_dynstr_cstring(vup_tcr_get_reason(&tcr)),
                               next);
        } else {
            UNREACHABLE;
        }

        vup_tcr_fini(&tcr);
        if (vup_is_error(err))
            break;
    }

    vup_tc_end_on_signals_done();
    if (!vup_is_error(err) && out_errno != 0)
        err = vup_libc_error(out_errno, "Cannot write to standard output");
    return err;
}

vup_error_t
vup_tp_run(const vup_tp_t *tp, const vup_list_t *ids, int fd,
           const vup_fs_path_t *workdir, size_t *failed)
{
    vup_tc_be_driver();
    vup_error_t err = run_cases(tp, ids, fd, workdir, failed);
    vup_tc_leave_driver();
    return err;
}
