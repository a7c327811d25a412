/* Descriptor I/O of the C binding. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"

VUP_TC(write_once);
VUP_TC_HEAD(write_once, tc)
{
    vup_tc_set_md_var(tc, "descr", "Formatted text goes out in a single "
                      "write");
}
VUP_TC_BODY(write_once, tc)
{
    int sv[2];
    char buf[64];

    /* Each write on a packet socket is one packet. */
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == -1)
        vup_tc_fail("socketpair failed: %s", strerror(errno));
    /* Two separate formatted writes on a packet socket. If either were split over several write
       calls, the first recv would get only part of a line and the length checks below would fail. */
    CHECK_OK(vup_io_write_fmt(sv[0], "tcs-count: %d\n", 3));
    /* The '%' inside the argument is data, not format, so it passes through untouched: "100%
       literal" arrives as 12 bytes. */
    CHECK_OK(vup_io_write_fmt(sv[0], "%s", "100% literal"));
    ssize_t n = recv(sv[1], buf, sizeof(buf), 0);
    VUP_CHECK_EQUAL(n, 13);
    VUP_CHECK(memcmp(buf, "tcs-count: 3\n", 13) == 0);
    n = recv(sv[1], buf, sizeof(buf), 0);
    VUP_CHECK_EQUAL(n, 12);
    VUP_CHECK(memcmp(buf, "100% literal", 12) == 0);
    close(sv[0]);
    close(sv[1]);

    /* sv[0] was closed just above, so this write fails with EBADF. The error names the formatted
       text and the descriptor number. */
    vup_error_t err = vup_io_write_fmt(sv[0], "x");
    char want[256];
    snprintf(want, sizeof(want), "Failed to write 'x' to file descriptor "
             "%d: %s", sv[0], strerror(EBADF));
    CHECK_STREQ(render_and_free(err, buf, sizeof(buf)), want);
}

VUP_TC(readline);
VUP_TC_HEAD(readline, tc)
{
    vup_tc_set_md_var(tc, "descr", "Lines are read up to the newline, "
                      "kept as they are, and the end is no error");
}
VUP_TC_BODY(readline, tc)
{
    vup_dynstr_t line;
    int fd;

    fd = open("lines", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    VUP_CHECK(fd != -1);
    /* The second argument's "%s" and "%d" are data and must be read back literally. The file ends
       in "last" with no newline. */
    CHECK_OK(vup_io_write_fmt(fd, "passed\n%s\n\nlast", "50%s and %d"));
    close(fd);

    fd = open("lines", O_RDONLY);
    VUP_CHECK(fd != -1);
    /* Five reads in turn. They give "passed", the literal text, the empty line between two
       newlines, and "last", which ends at end of file without a newline. A further read at end of
       file gives an empty string and no error. */
    const char *const want[] = { "passed", "50%s and %d", "", "last", "" };
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
        CHECK_OK(vup_dynstr_init(&line));
        CHECK_OK(vup_io_readline(fd, &line));
        CHECK_STREQ(vup_dynstr_cstring(&line), want[i]);
        vup_dynstr_fini(&line);
    }

    /* Reading at the end appends nothing to what the string holds. */
    CHECK_OK(vup_dynstr_init_fmt(&line, "kept"));
    CHECK_OK(vup_io_readline(fd, &line));
    CHECK_STREQ(vup_dynstr_cstring(&line), "kept");
    close(fd);

    char buf[256], msg[256];
    /* fd was closed two lines up, so this read fails with EBADF. */
    vup_error_t err = vup_io_readline(fd, &line);
    snprintf(msg, sizeof(msg), "Failed to read line from file descriptor "
             "%d: %s", fd, strerror(EBADF));
    CHECK_STREQ(render_and_free(err, buf, sizeof(buf)), msg);
    /* The string still holds "kept" after the failed read, so it is released here. */
    vup_dynstr_fini(&line);
}

VUP_TC(readline_bounded);
VUP_TC_HEAD(readline_bounded, tc)
{
    vup_tc_set_md_var(tc, "descr", "NUL bytes add nothing to a line, from "
                      "a pipe as from a file; an endless source of them and a "
                      "line above the bound end in an error");
    /* The longer time-out leaves room to read past 16 MiB twice, once from the sparse file and
       once from /dev/zero. */
    vup_tc_set_md_var(tc, "timeout", "300");
}
VUP_TC_BODY(readline_bounded, tc)
{
    vup_dynstr_t line;
    char buf[256];
    int fds[2];

    VUP_CHECK(pipe(fds) == 0);
    /* Ten bytes: "ab", a NUL, "c", a newline and "rest". The NUL is dropped, so the first line
       reads as "abc". */
    VUP_CHECK(write(fds[1], "ab\0c\nrest", 10) == 10);
    close(fds[1]);
    CHECK_OK(vup_dynstr_init(&line));
    CHECK_OK(vup_io_readline(fds[0], &line));
    CHECK_STREQ(vup_dynstr_cstring(&line), "abc");
    vup_dynstr_clear(&line);
    CHECK_OK(vup_io_readline(fds[0], &line));
    /* "rest" has no newline. The write end is already closed, so the read stops at end of file and
       returns what it has. */
    CHECK_STREQ(vup_dynstr_cstring(&line), "rest");
    close(fds[0]);

    /* A line just above the bound in a (sparse) file, and /dev/zero. */
    int fd = open("long", O_RDWR | O_CREAT | O_TRUNC, 0644);
    VUP_CHECK(fd != -1);
    /* Makes a sparse file of 16 << 20 = 16777216 zero bytes plus one, with no newline. That is one
       byte past the bound the expected message names. */
    VUP_CHECK(ftruncate(fd, (off_t)(16u << 20) + 1) == 0);
    const char *const sources[] = { "long", "/dev/zero" };
    /* Both sources hold only NUL bytes, which add nothing to the line. The expected EFBIG with an
       empty line therefore shows that the bound counts bytes read rather than bytes kept;
       otherwise /dev/zero would never end. */
    for (size_t i = 0; i < 2; i++) {
        char want[256];
        fd = open(sources[i], O_RDONLY);
        VUP_CHECK(fd != -1);
        vup_dynstr_clear(&line);
        vup_error_t err = vup_io_readline(fd, &line);
        VUP_CHECK(vup_is_error(err));
        snprintf(want, sizeof(want), "Line read from file descriptor %d is "
                 "longer than 16777216 bytes: %s", fd, strerror(EFBIG));
        CHECK_STREQ(render_and_free(err, buf, sizeof(buf)), want);
        /* The line was cleared before the read and stays empty after the failure. */
        VUP_CHECK_EQUAL(vup_dynstr_length(&line), 0);
        close(fd);
    }
    vup_dynstr_fini(&line);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, write_once);
    VUP_TP_ADD_TC(tp, readline);
    VUP_TP_ADD_TC(tp, readline_bounded);
    return vup_no_error();
}
