/* Word-wrapping of text to the terminal width. */
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "vup-c.h"

/* Wrapping width in columns; 0 means no wrapping.  Worked out once. */
static size_t terminal_width = 0;
static bool width_known = false;

/* The value of "COLUMNS" read as atoi reads it (blanks, a sign, digits),
 * but a value too large for an int is clamped to the largest one instead
 * of wrapping round to some small width. */
static size_t
columns_value(const char *cols)
{
    const char *p = cols;
    size_t w = 0;

    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    if (*p == '-')
        return 0;
    if (*p == '+')
        p++;
    for (; *p >= '0' && *p <= '9'; p++) {
        const size_t digit = (size_t)(*p - '0');
        if (w > ((size_t)INT_MAX - digit) / 10)
            return (size_t)INT_MAX;
        w = w * 10 + digit;
    }
    return w;
}

static size_t
get_terminal_width(void)
{
    if (!width_known) {
        const char *cols = getenv("COLUMNS");
        if (cols != NULL) {
            terminal_width = columns_value(cols);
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

/* The wrapped text is built here and handed to the caller's string in one
 * piece: appending word by word to a string that grows by exactly what is
 * appended would copy the text once per word. */
struct out {
    char *data;
    size_t len;
    size_t size;
    bool failed;
};

static bool
out_reserve(struct out *o, size_t more)
{
    size_t size;

    if (o->failed)
        return false;
    if (more < o->size - o->len)
        return true;
    if (more >= SIZE_MAX / 2 - o->len) {
        o->failed = true;
        return false;
    }
    size = o->size == 0 ? 256 : o->size;
    while (size <= o->len + more)
        size *= 2;
    char *data = realloc(o->data, size);
    if (data == NULL) {
        o->failed = true;
        return false;
    }
    o->data = data;
    o->size = size;
    return true;
}

static void
out_put(struct out *o, const char *text, size_t n)
{
    if (out_reserve(o, n)) {
        memcpy(o->data + o->len, text, n);
        o->len += n;
        o->data[o->len] = '\0';
    }
}

static void
out_str(struct out *o, const char *text)
{
    out_put(o, text, strlen(text));
}

static void
out_blanks(struct out *o, size_t n)
{
    if (out_reserve(o, n)) {
        memset(o->data + o->len, ' ', n);
        o->len += n;
        o->data[o->len] = '\0';
    }
}

/* Start of a line: the tag and blanks up to the column, or only blanks. */
static void
put_line_start(struct out *o, const char *tag, bool with_tag, size_t col)
{
    if (with_tag) {
        out_str(o, tag);
        out_blanks(o, col - strlen(tag));
    } else
        out_blanks(o, col);
}

static void
format_paragraph(struct out *o, const char *tag, bool repeat, size_t col,
                 bool first_paragraph, const char *para)
{
    const size_t width = get_terminal_width();
    const bool with_tag = first_paragraph || repeat;
    const char *p = para;
    bool at_start = para[0] != ' ';
    size_t pos = col;

    while (*p == ' ')
        p++;
    if (*p == '\0') {
        /* Nothing but blanks: only the tag, where one belongs. */
        if (with_tag)
            out_str(o, tag);
        return;
    }

    put_line_start(o, tag, with_tag, col);
    while (!o->failed && *p != '\0') {
        size_t wlen = strcspn(p, " ");

        if (!at_start) {
            if (width != 0 && pos + 1 + wlen > width) {
                out_put(o, "\n", 1);
                put_line_start(o, tag, repeat, col);
                pos = col;
            } else {
                out_put(o, " ", 1);
                pos++;
            }
        }
        at_start = false;
        out_put(o, p, wlen);
        pos += wlen;

        p += wlen;
        while (*p == ' ')
            p++;
    }
}

/* The text that fmt and ap make, formatted in one pass. */
static vup_error_t
format_text(char **text, const char *fmt, va_list ap)
{
    va_list ap2;
    int len;

    va_copy(ap2, ap);
    len = vsnprintf(NULL, 0, fmt, ap2);
    va_end(ap2);
    if (len < 0)
        return vup_libc_error(errno, "Cannot format string");

    *text = malloc((size_t)len + 1);
    if (*text == NULL)
        return vup_no_memory_error();
    va_copy(ap2, ap);
    len = vsnprintf(*text, (size_t)len + 1, fmt, ap2);
    va_end(ap2);
    if (len < 0) {
        free(*text);
        return vup_libc_error(errno, "Cannot format string");
    }
    return vup_no_error();
}

vup_error_t
vup_ui_format_ap(vup_dynstr_t *dest, const char *tag, bool repeat,
                 size_t col, const char *fmt, va_list ap)
{
    char *text, *para, *last = NULL;
    size_t len;
    bool first = true;
    struct out o = { NULL, 0, 0, false };
    vup_error_t err;

    PRE(col == 0 || col >= strlen(tag));
    if (col == 0)
        col = strlen(tag);

    err = format_text(&text, fmt, ap);
    if (vup_is_error(err))
        return err;

    len = strlen(text);
    while (len > 0 && text[len - 1] == '\n')
        text[--len] = '\0';

    for (para = strtok_r(text, "\n", &last); para != NULL && !o.failed;
         para = strtok_r(NULL, "\n", &last)) {
        if (!first) {
            if (repeat) {
                out_put(&o, "\n", 1);
                out_str(&o, tag);
                out_put(&o, "\n", 1);
            } else
                out_put(&o, "\n\n", 2);
        }
        format_paragraph(&o, tag, repeat, col, first, para);
        first = false;
    }
    if (first) {
        /* An empty text: the tag alone. */
        out_str(&o, tag);
    }
    free(text);

    /* What was built, even when memory ran out on the way. */
    if (o.len > 0)
        err = vup_dynstr_append_fmt(dest, "%s", o.data);
    free(o.data);
    if (o.failed && !vup_is_error(err))
        err = vup_no_memory_error();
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
