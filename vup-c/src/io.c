/* Formatted writing to and line reading from descriptors. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vup-c.h"
#include "vup-c-private.h"

/* A line held in a buffer that grows geometrically, so that a long line
 * costs time in proportion to its length however it arrives. */
struct line_buf {
    char *m_data;
    size_t m_len, m_size;
};

static bool
line_buf_add(struct line_buf *lb, const char *bytes, size_t n)
{
    if (lb->m_size - lb->m_len < n) {
        size_t size = lb->m_size == 0 ? 256 : lb->m_size;
        while (size - lb->m_len < n)
            size *= 2;
        char *data = realloc(lb->m_data, size);
        if (data == NULL)
            return false;
        lb->m_data = data;
        lb->m_size = size;
    }
    memcpy(lb->m_data + lb->m_len, bytes, n);
    lb->m_len += n;
    return true;
}

/* Adds the bytes but the NULs, which cannot be part of the text. */
static bool
line_buf_add_text(struct line_buf *lb, const char *bytes, size_t n)
{
    while (n > 0) {
        const char *nul = memchr(bytes, '\0', n);
        size_t run = nul == NULL ? n : (size_t)(nul - bytes);
        if (run > 0 && !line_buf_add(lb, bytes, run))
            return false;
        if (nul == NULL)
            break;
        bytes += run + 1;
        n -= run + 1;
    }
    return true;
}

static vup_error_t
read_error(int fd)
{
    return vup_libc_error(errno, "Failed to read line from file descriptor "
                          "%d", fd);
}

/* Reads the line in blocks from a descriptor that can be repositioned,
 * and moves it back to just after the newline.  Returns false with nothing
 * read when it cannot be repositioned. */
static bool
read_line_blocks(int fd, struct line_buf *lb, size_t *seen,
                 vup_error_t *err)
{
    char block[8192];

    if (lseek(fd, 0, SEEK_CUR) == -1)
        return false;
    while (*seen <= VUP_IO_LINE_MAX) {
        ssize_t cnt = read(fd, block, sizeof(block));
        if (cnt == -1) {
            if (errno == EINTR)
                continue;
            *err = read_error(fd);
            return true;
        }
        if (cnt == 0)
            return true;
        const char *nl = memchr(block, '\n', (size_t)cnt);
        size_t take = nl == NULL ? (size_t)cnt : (size_t)(nl - block);
        *seen += take;
        if (!line_buf_add_text(lb, block, take)) {
            *err = vup_no_memory_error();
            return true;
        }
        if (nl != NULL) {
            off_t back = (off_t)((size_t)cnt - take - 1);
            if (back > 0 && lseek(fd, -back, SEEK_CUR) == -1)
                *err = read_error(fd);
            return true;
        }
    }
    return true;
}

vup_error_t
vup_io_readline(int fd, vup_dynstr_t *dest)
{
    struct line_buf lb = { NULL, 0, 0 };
    vup_error_t err = vup_no_error();
    size_t seen = 0;

    /* Where the descriptor cannot be moved back, one byte per read, so
     * that it is left just after the newline.  Every byte counts against
     * the bound, NULs too, so that an endless source ends in an error. */
    if (!read_line_blocks(fd, &lb, &seen, &err)) {
        while (seen <= VUP_IO_LINE_MAX) {
            char ch;
            ssize_t cnt = read(fd, &ch, 1);
            if (cnt == -1) {
                if (errno == EINTR)
                    continue;
                err = read_error(fd);
                break;
            }
            if (cnt == 0 || ch == '\n')
                break;
            seen++;
            if (ch != '\0' && !line_buf_add(&lb, &ch, 1)) {
                err = vup_no_memory_error();
                break;
            }
        }
    }
    if (!vup_is_error(err) && seen > VUP_IO_LINE_MAX)
        err = vup_libc_error(EFBIG, "Line read from file descriptor %d is "
                             "longer than %zu bytes", fd,
                             (size_t)VUP_IO_LINE_MAX);
    /* The whole line goes to the string in one piece. */
    if (!vup_is_error(err) && lb.m_len > 0)
        err = vup_dynstr_append_fmt(dest, "%.*s", (int)lb.m_len, lb.m_data);
    free(lb.m_data);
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

bool
vup_io_take_back(int fd, size_t len)
{
    struct stat st;
    int saved = errno;
    bool taken = len == 0;

    if (!taken && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        /* The bytes end where the descriptor now stands, appending or
         * not. */
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (end != -1 && (uintmax_t)end >= len) {
            off_t start = end - (off_t)len;
            taken = ftruncate(fd, start) == 0 &&
                    lseek(fd, start, SEEK_SET) == start;
        }
    }
    errno = saved;
    return taken;
}

vup_error_t
vup_io_write_error(int fd)
{
    return vup_libc_error(errno, "Failed to write to file descriptor %d",
                          fd);
}

/* Writes the text; a record writes it whole or, on a regular file, not at
 * all, and its failure does not quote it. */
static vup_error_t
write_all(int fd, const char *text, size_t len, bool record)
{
    size_t done = vup_io_write_full(fd, text, len);

    if (done == len)
        return vup_no_error();
    if (record) {
        vup_io_take_back(fd, done);
        return vup_io_write_error(fd);
    }
    return vup_libc_error(errno, "Failed to write '%s' to file "
                          "descriptor %d", text, fd);
}

static vup_error_t
write_ap(int fd, bool record, const char *fmt, va_list ap)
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
        return write_all(fd, small, (size_t)len, record);

    err = vup_dynstr_init_ap(&str, fmt, ap);
    if (vup_is_error(err))
        return err;
    err = write_all(fd, vup_dynstr_cstring(&str), vup_dynstr_length(&str),
                    record);
    vup_dynstr_fini(&str);
    return err;
}

vup_error_t
vup_io_write_ap(int fd, const char *fmt, va_list ap)
{
    return write_ap(fd, false, fmt, ap);
}

vup_error_t
vup_io_write_record(int fd, const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = write_ap(fd, true, fmt, ap);
    va_end(ap);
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
