/* Formatted writing to and line reading from descriptors. */
#include <errno.h>
#include <unistd.h>

#include "vup-c.h"

/* Reads one byte per call, so nothing after the newline is taken from `fd`. Bytes are appended to
   `dest` without clearing it first. The newline is not stored, and end of file also ends the line.
   An append error stops the loop and is returned. */
vup_error_t
vup_io_readline(int fd, vup_dynstr_t *dest)
{
    /* `buf[1]` stays '\0', so `buf` is always a one-character C string for the "%s" append. */
    char buf[2];
    ssize_t cnt;
    vup_error_t err = vup_no_error();

    buf[1] = '\0';
    while (!vup_is_error(err)) {
        cnt = read(fd, buf, 1);
        if (cnt == -1) {
            if (errno == EINTR)
                continue;
            /* Bytes already appended before the failure stay in `dest`. */
            return vup_libc_error(errno, "Failed to read line from file "
                                  "descriptor %d", fd);
        }
        if (cnt == 0 || buf[0] == '\n')
            break;
        err = vup_dynstr_append_fmt(dest, "%s", buf);
    }
    return err;
}

vup_error_t
vup_io_write_ap(int fd, const char *fmt, va_list ap)
{
    vup_dynstr_t str;
    vup_error_t err;

    /* The whole text is formatted first, so it goes out in a single write call. */
    err = vup_dynstr_init_ap(&str, fmt, ap);
    if (vup_is_error(err))
        return err;

    const char *text = vup_dynstr_cstring(&str);
    size_t len = vup_dynstr_length(&str);
    ssize_t cnt;
    do {
        cnt = write(fd, text, len);
    } while (cnt == -1 && errno == EINTR);
    if (cnt == -1) {
        err = vup_libc_error(errno, "Failed to write '%s' to file "
                             "descriptor %d", text, fd);
    } else {
        /* The code requires one write to take the whole text; a shorter count fails this check. */
        INV((size_t)cnt == vup_dynstr_length(&str));
    }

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
