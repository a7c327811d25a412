/* Formatted writing to and line reading from descriptors. */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "vup-c.h"
#include "vup-c-private.h"

vup_error_t
vup_io_readline(int fd, vup_dynstr_t *dest)
{
    /* One byte per read, so that the descriptor is left just after the
     * newline; the bytes are handed to the string in small batches. */
    char buf[128];
    size_t used = 0;
    ssize_t cnt;
    vup_error_t err = vup_no_error();

    for (;;) {
        cnt = read(fd, &buf[used], 1);
        if (cnt == -1) {
            if (errno == EINTR)
                continue;
            return vup_libc_error(errno, "Failed to read line from file "
                                  "descriptor %d", fd);
        }
        if (cnt == 0 || buf[used] == '\n')
            break;
        if (buf[used] == '\0') {
            /* A NUL byte cannot be part of the text: it adds nothing. */
            continue;
        }
        if (++used == sizeof(buf)) {
            err = vup_dynstr_append_fmt(dest, "%.*s", (int)used, buf);
            used = 0;
            if (vup_is_error(err))
                return err;
        }
    }
    if (used > 0)
        err = vup_dynstr_append_fmt(dest, "%.*s", (int)used, buf);
    return err;
}

size_t
vup_io_write_full(int fd, const char *text, size_t len)
{
    size_t done = 0;

    /* A short write (a file that has just filled up, say) is continued,
     * so that the next write tells why it stopped. */
    while (done < len) {
        ssize_t cnt = write(fd, text + done, len - done);
        if (cnt == -1) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (cnt == 0) {
            /* No progress and no reason given. */
            errno = EIO;
            break;
        }
        done += (size_t)cnt;
    }
    return done;
}

static vup_error_t
write_all(int fd, const char *text, size_t len)
{
    if (vup_io_write_full(fd, text, len) != len)
        return vup_libc_error(errno, "Failed to write '%s' to file "
                              "descriptor %d", text, fd);
    return vup_no_error();
}

vup_error_t
vup_io_write_ap(int fd, const char *fmt, va_list ap)
{
    vup_dynstr_t str;
    vup_error_t err;
    char small[256];
    va_list ap2;
    int len;

    /* Short texts, such as the lines of the results stream, are formatted
     * in place; longer ones in a dynamic string.  Either way the text goes
     * out in one write. */
    va_copy(ap2, ap);
    len = vsnprintf(small, sizeof(small), fmt, ap2);
    va_end(ap2);
    if (len >= 0 && (size_t)len < sizeof(small))
        return write_all(fd, small, (size_t)len);

    err = vup_dynstr_init_ap(&str, fmt, ap);
    if (vup_is_error(err))
        return err;
    err = write_all(fd, vup_dynstr_cstring(&str), vup_dynstr_length(&str));
    vup_dynstr_fini(&str);
    return err;
}

vup_error_t
vup_io_write_fmt(int fd, const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = vup_io_write_ap(fd, fmt, ap);
    va_end(ap);
    return err;
}
