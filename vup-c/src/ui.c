/* Word-wrapping of text to the terminal width. */
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "vup-c.h"

/* Wrapping width in columns; 0 means no wrapping.  Worked out once. */
static size_t terminal_width = 0;
static bool width_known = false;

static size_t
get_terminal_width(void)
{
    if (!width_known) {
        const char *cols = getenv("COLUMNS");
        if (cols != NULL) {
            if (cols[0] != '\0') {
                int w = atoi(cols);
                terminal_width = w > 0 ? (size_t)w : 0;
            }
        } else {
            struct winsize ws;
            if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != -1)
                terminal_width = ws.ws_col;
        }
        if (terminal_width >= 80)
            terminal_width -= 5;
        width_known = true;
    }
    return terminal_width;
}

static vup_error_t
append_blanks(vup_dynstr_t *dest, size_t n)
{
    return vup_dynstr_append_fmt(dest, "%*s", (int)n, "");
}

/* Start of a line: the tag and blanks up to the column, or only blanks. */
static vup_error_t
append_line_start(vup_dynstr_t *dest, const char *tag, bool with_tag,
                  size_t col)
{
    if (with_tag) {
        vup_error_t err = vup_dynstr_append_fmt(dest, "%s", tag);
        if (vup_is_error(err))
            return err;
        return append_blanks(dest, col - strlen(tag));
    }
    return append_blanks(dest, col);
}

static vup_error_t
format_paragraph(vup_dynstr_t *dest, const char *tag, bool repeat,
                 size_t col, bool first_paragraph, const char *para)
{
    const size_t width = get_terminal_width();
    const bool with_tag = first_paragraph || repeat;
    const char *p = para;
    bool at_start = para[0] != ' ';
    size_t pos = col;
    vup_error_t err;

    while (*p == ' ')
        p++;
    if (*p == '\0') {
        /* Nothing but blanks: only the tag, where one belongs. */
        return with_tag ? vup_dynstr_append_fmt(dest, "%s", tag)
                        : vup_no_error();
    }

    err = append_line_start(dest, tag, with_tag, col);
    while (!vup_is_error(err) && *p != '\0') {
        size_t wlen = strcspn(p, " ");

        if (!at_start) {
            if (width != 0 && pos + 1 + wlen > width) {
                err = vup_dynstr_append_fmt(dest, "\n");
                if (!vup_is_error(err))
                    err = append_line_start(dest, tag, repeat, col);
                pos = col;
            } else {
                err = vup_dynstr_append_fmt(dest, " ");
                pos++;
            }
        }
        at_start = false;
        if (!vup_is_error(err))
            err = vup_dynstr_append_fmt(dest, "%.*s", (int)wlen, p);
        pos += wlen;

        p += wlen;
        while (*p == ' ')
            p++;
    }
    return err;
}

vup_error_t
vup_ui_format_ap(vup_dynstr_t *dest, const char *tag, bool repeat,
                 size_t col, const char *fmt, va_list ap)
{
    char *text, *para, *last = NULL;
    size_t len;
    bool first = true;
    vup_error_t err;

    PRE(col == 0 || col >= strlen(tag));
    if (col == 0)
        col = strlen(tag);

    err = vup_text_format_ap(&text, fmt, ap);
    if (vup_is_error(err))
        return err;

    len = strlen(text);
    while (len > 0 && text[len - 1] == '\n')
        text[--len] = '\0';

    for (para = strtok_r(text, "\n", &last);
         para != NULL && !vup_is_error(err);
         para = strtok_r(NULL, "\n", &last)) {
        if (!first) {
            if (repeat)
                err = vup_dynstr_append_fmt(dest, "\n%s\n", tag);
            else
                err = vup_dynstr_append_fmt(dest, "\n\n");
        }
        if (!vup_is_error(err))
            err = format_paragraph(dest, tag, repeat, col, first, para);
        first = false;
    }
    if (first && !vup_is_error(err)) {
        /* An empty text: the tag alone. */
        err = vup_dynstr_append_fmt(dest, "%s", tag);
    }

    free(text);
    return err;
}

vup_error_t
vup_ui_format_fmt(vup_dynstr_t *dest, const char *tag, bool repeat,
                  size_t col, const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = vup_ui_format_ap(dest, tag, repeat, col, fmt, ap);
    va_end(ap);
    return err;
}
