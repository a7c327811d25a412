/* Error values. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vup-c.h"

/* Payload of "libc" errors. */
struct libc_error_data {
    int m_errno;
    /* Holds the message text from the caller's format; vsnprintf cuts anything longer than 4095
       bytes and always terminates it. */
    char m_what[4096];
};

/* Used by vup_error_new when no formatter is given; it shows only the type name. */
static void
format_generic_error(const struct vup_error *err, char *buf, size_t buflen)
{
    snprintf(buf, buflen, "Error '%s'", err->m_type);
}

static void
format_libc_error(const struct vup_error *err, char *buf, size_t buflen)
{
    PRE(vup_error_is((vup_error_t)err, "libc"));
    const struct libc_error_data *data = err->m_payload;
    snprintf(buf, buflen, "%s: %s", data->m_what, strerror(data->m_errno));
}

static void
format_no_memory_error(const struct vup_error *err, char *buf, size_t buflen)
{
    PRE(vup_error_is((vup_error_t)err, "no_memory"));
    snprintf(buf, buflen, "Not enough memory");
}

/* The out-of-memory error lives here for good; it cannot itself fail. */
static struct vup_error no_memory_error = {
    .m_object = { 0xdeadbeef, 1 },
    .m_free = false,
    .m_type = "no_memory",
    .m_payload = NULL,
    .m_format = format_no_memory_error,
};

vup_error_t
vup_no_error(void)
{
    /* Success is the null pointer, which is exactly what vup_is_error tests for. */
    return NULL;
}

bool
vup_is_error(const vup_error_t err)
{
    return err != NULL;
}

vup_error_t
vup_error_new(const char *type, const void *data, size_t datalen,
              vup_error_format_fn format)
{
    /* Together with the next check: a payload pointer and a nonzero length come as a pair, or
       neither is given. */
    PRE(data != NULL || datalen == 0);
    PRE(datalen != 0 || data == NULL);

    struct vup_error *err = malloc(sizeof(*err));
    if (err == NULL)
        return vup_no_memory_error();

    vup_object_init(&err->m_object);
    err->m_type = type;
    err->m_free = false;
    err->m_format = format != NULL ? format : format_generic_error;
    if (data == NULL) {
        err->m_payload = NULL;
    } else {
        /* The payload is copied, so callers such as vup_libc_error may pass data on their own
           stack. */
        err->m_payload = malloc(datalen);
        /* On this failure the half-built record is finalised and freed, and the shared
           out-of-memory error stands in for it. */
        if (err->m_payload == NULL) {
            vup_object_fini(&err->m_object);
            free(err);
            return vup_no_memory_error();
        }
        memcpy(err->m_payload, data, datalen);
    }
    /* Marks the record as heap-allocated, so vup_error_free releases it. */
    err->m_free = true;

    INV(err != NULL);
    return err;
}

vup_error_t
vup_libc_error(int errno_value, const char *fmt, ...)
{
    struct libc_error_data data;
    va_list ap;

    /* Zeroed first so every byte copied into the payload is defined. */
    memset(&data, 0, sizeof(data));
    data.m_errno = errno_value;
    va_start(ap, fmt);
    vsnprintf(data.m_what, sizeof(data.m_what), fmt, ap);
    va_end(ap);

    /* The errno value is the one passed in, not whatever errno holds by now. */
    return vup_error_new("libc", &data, sizeof(data), format_libc_error);
}

vup_error_t
vup_no_memory_error(void)
{
    /* Handed out alive: it is brought back to life whenever a holder has
     * released it. */
    if (no_memory_error.m_object.m_magic != vup_object_magic_alive)
        vup_object_init(&no_memory_error.m_object);
    /* Every call returns the same static record. */
    return &no_memory_error;
}

void
vup_error_free(vup_error_t err)
{
    PRE(err != NULL);

    if (err == &no_memory_error) {
        /* Several holders may have been handed the one shared record; the
         * first release finalises it and later ones have nothing to do. */
        if (err->m_object.m_magic == vup_object_magic_alive)
            vup_object_fini(&err->m_object);
        return;
    }

    free(err->m_payload);
    err->m_payload = NULL;
    vup_object_fini(&err->m_object);
    /* Only records from vup_error_new have m_free set. */
    if (err->m_free)
        free(err);
}

void
vup_error_format(const vup_error_t err, char *buf, size_t buflen)
{
    PRE(err != NULL);
    /* A zero-length buffer is left untouched and the formatter is not called. */
    if (buflen == 0)
        return;
    err->m_format(err, buf, buflen);
}

const void *
vup_error_data(const vup_error_t err)
{
    PRE(err != NULL);
    return err->m_payload;
}

bool
vup_error_is(const vup_error_t err, const char *type)
{
    PRE(err != NULL);
    /* Types compare by content, so equal strings from different places match. */
    return strcmp(err->m_type, type) == 0;
}

int
vup_libc_error_code(const vup_error_t err)
{
    PRE(vup_error_is(err, "libc"));
    const struct libc_error_data *data = err->m_payload;
    return data->m_errno;
}
