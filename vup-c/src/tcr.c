/* Test-case results. */
#include <stdlib.h>
#include <string.h>

#include "vup-c.h"

const int vup_tcr_passed_state = 0;
const int vup_tcr_failed_state = 1;
const int vup_tcr_skipped_state = 2;

/* Stored for a failed or skipped result whose reason came out empty, or
 * blank: the results stream has no way to carry an empty reason, and its
 * reader drops blanks, tabs and carriage returns around a reason. */
static const char *const empty_reason = "No reason given";

static bool
is_blank(const char *text)
{
    return text[strspn(text, " \t\r")] == '\0';
}

static bool
state_allows_reason(int state)
{
    return state == vup_tcr_failed_state || state == vup_tcr_skipped_state;
}

/* Initialises `reason' from the format; a reason holding newlines is
 * flattened so that it stays on one line of the results stream. */
static vup_error_t
format_reason(vup_dynstr_t *reason, const char *fmt, va_list ap)
{
    vup_dynstr_t tmp;
    vup_error_t err;

    err = vup_dynstr_init_ap(&tmp, fmt, ap);
    if (vup_is_error(err))
        return err;

    if (is_blank(vup_dynstr_cstring(&tmp))) {
        err = vup_dynstr_init_fmt(reason, "%s", empty_reason);
    } else if (strchr(vup_dynstr_cstring(&tmp), '\n') == NULL) {
        err = vup_dynstr_copy(reason, &tmp);
    } else {
        /* Built in one buffer of the final size: a reason of many lines
         * costs time in proportion to its length. */
        static const char bogus[] = "BOGUS REASON (THE ORIGINAL HAD "
                                    "NEWLINES): ";
        static const char mark[] = "<<NEWLINE>>";
        const char *p = vup_dynstr_cstring(&tmp);
        size_t lines = 0;

        for (const char *q = p; (q = strchr(q, '\n')) != NULL; q++)
            lines++;
        err = vup_dynstr_init_rep(reason, sizeof(bogus) - 1 +
                                  vup_dynstr_length(&tmp) +
                                  lines * (sizeof(mark) - 2), ' ');
        if (!vup_is_error(err)) {
            char *out = reason->m_data;

            memcpy(out, bogus, sizeof(bogus) - 1);
            out += sizeof(bogus) - 1;
            while (*p != '\0') {
                size_t n = strcspn(p, "\n");
                memcpy(out, p, n);
                out += n;
                p += n;
                if (*p == '\n') {
                    memcpy(out, mark, sizeof(mark) - 1);
                    out += sizeof(mark) - 1;
                    p++;
                }
            }
            INV(out == reason->m_data + reason->m_length);
        }
    }

    vup_dynstr_fini(&tmp);
    return err;
}

/* A result without a reason (passed) never has its reason read, so none
 * is made for it: most results are passed, and the run of a test case
 * then allocates nothing. */
vup_error_t
vup_tcr_init(vup_tcr_t *tcr, int state)
{
    PRE(!state_allows_reason(state));

    tcr->m_state = state;
    vup_object_init(&tcr->m_object);
    return vup_no_error();
}

vup_error_t
vup_tcr_init_reason_ap(vup_tcr_t *tcr, int state, const char *fmt,
                       va_list ap)
{
    vup_error_t err;

    PRE(state_allows_reason(state));

    err = format_reason(&tcr->m_reason, fmt, ap);
    if (vup_is_error(err))
        return err;
    tcr->m_state = state;
    vup_object_init(&tcr->m_object);
    return vup_no_error();
}

vup_error_t
vup_tcr_init_reason_fmt(vup_tcr_t *tcr, int state, const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = vup_tcr_init_reason_ap(tcr, state, fmt, ap);
    va_end(ap);
    return err;
}

void
vup_tcr_fini(vup_tcr_t *tcr)
{
    if (state_allows_reason(tcr->m_state))
        vup_dynstr_fini(&tcr->m_reason);
    vup_object_fini(&tcr->m_object);
}

int
vup_tcr_get_state(const vup_tcr_t *tcr)
{
    return tcr->m_state;
}

bool
vup_tcr_has_reason(const vup_tcr_t *tcr)
{
    return state_allows_reason(tcr->m_state);
}

const vup_dynstr_t *
vup_tcr_get_reason(const vup_tcr_t *tcr)
{
    PRE(state_allows_reason(tcr->m_state));
    return &tcr->m_reason;
}
