/* Checks shared by the vup-c library tests. */
#ifndef VUP_C_LIB_TESTS_COMMON_H
#define VUP_C_LIB_TESTS_COMMON_H

#include <stdio.h>
#include <string.h>

#include <vup-c.h>

/* Fails the test case, with the rendered error, unless expr gives no
 * error. */
#define CHECK_OK(expr) \
    do { \
        vup_error_t check_err_ = (expr); \
        if (vup_is_error(check_err_)) { \
            char check_buf_[1024]; \
            vup_error_format(check_err_, check_buf_, sizeof(check_buf_)); \
            vup_error_free(check_err_); \
            vup_tc_fail("Line %d: %s failed: %s", __LINE__, #expr, \
                        check_buf_); \
        } \
    } while (0)

/* Fails the test case unless the two texts are equal; shows both. */
#define CHECK_STREQ(got, want) \
    do { \
        const char *check_got_ = (got); \
        const char *check_want_ = (want); \
        if (strcmp(check_got_, check_want_) != 0) \
            vup_tc_fail("Line %d: got '%s', want '%s'", __LINE__, \
                        check_got_, check_want_); \
    } while (0)

/* Renders an error into buf, releases it and returns buf. */
static inline const char *
render_and_free(vup_error_t err, char *buf, size_t len)
{
    vup_error_format(err, buf, len);
    vup_error_free(err);
    return buf;
}

#endif
