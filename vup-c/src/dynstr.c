/* Dynamic strings. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vup-c.h"

/* Returned by `rfind` when nothing is found; it also means "to the end" in `init_substr`. */
const size_t vup_dynstr_npos = (size_t)-1;

/* Allocations above this size cannot succeed; they are refused before
 * asking the allocator. */
#define MAX_ALLOC ((size_t)PTRDIFF_MAX)

/* Even an empty string owns a buffer; `m_datasize` counts the terminator. */
vup_error_t
vup_dynstr_init(vup_dynstr_t *ad)
{
    ad->m_data = malloc(1);
    if (ad->m_data == NULL)
        return vup_no_memory_error();
    ad->m_data[0] = '\0';
    ad->m_datasize = 1;
    ad->m_length = 0;
    vup_object_init(&ad->m_object);
    return vup_no_error();
}

/* Doubling starts from 2 × (strlen(fmt)+1) and repeats until vsnprintf fits. For example, with fmt
   "%d" and 123456789, the first buffer is 6 bytes. That gives ret 9 ≥ 6, so the buffer is freed
   and 12 bytes are tried, which fit with length 9. */
vup_error_t
vup_dynstr_init_ap(vup_dynstr_t *ad, const char *fmt, va_list ap)
{
    vup_error_t err = vup_no_error();

    vup_object_init(&ad->m_object);
    ad->m_datasize = strlen(fmt) + 1;
    ad->m_length = 0;
    ad->m_data = NULL;

    do {
        va_list ap2;
        int ret;

        /* Checked before doubling, so `m_datasize` never exceeds MAX_ALLOC and cannot wrap. */
        if (ad->m_datasize > MAX_ALLOC / 2) {
            err = vup_no_memory_error();
            break;
        }
        ad->m_datasize *= 2;
        ad->m_data = malloc(ad->m_datasize);
        if (ad->m_data == NULL) {
            err = vup_no_memory_error();
            break;
        }

        /* Every round formats from a fresh copy of the argument list. */
        va_copy(ap2, ap);
        ret = vsnprintf(ad->m_data, ad->m_datasize, fmt, ap2);
        va_end(ap2);
        if (ret < 0) {
            err = vup_libc_error(errno, "Cannot format string");
            break;
        }
        /* vsnprintf returns the length the full text needs, so ret ≥ size means it was cut short. */
        if ((size_t)ret >= ad->m_datasize) {
            free(ad->m_data);
            ad->m_data = NULL;
        } else {
            ad->m_length = (size_t)ret;
        }
    } while (ad->m_data == NULL);

    /* After a failure the object is already finalized and `m_data` is NULL, so the caller must not
       call `vup_dynstr_fini`. */
    if (vup_is_error(err)) {
        free(ad->m_data);
        ad->m_data = NULL;
        vup_object_fini(&ad->m_object);
    }

    POST(vup_is_error(err) || ad->m_data != NULL);
    return err;
}

vup_error_t
vup_dynstr_init_fmt(vup_dynstr_t *ad, const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = vup_dynstr_init_ap(ad, fmt, ap);
    va_end(ap);
    return err;
}

vup_error_t
vup_dynstr_init_raw(vup_dynstr_t *ad, const void *mem, size_t memlen)
{
    /* Keeps memlen + 1 within MAX_ALLOC. */
    if (memlen >= MAX_ALLOC)
        return vup_no_memory_error();

    ad->m_data = malloc(memlen + 1);
    if (ad->m_data == NULL)
        return vup_no_memory_error();

    if (memlen > 0)
        memcpy(ad->m_data, mem, memlen);
    ad->m_data[memlen] = '\0';
    /* The length stops at the first zero byte while the buffer keeps memlen + 1 bytes. For
       example, "ab\0c" with memlen 4 gives length 2 and datasize 5. */
    ad->m_length = strlen(ad->m_data);
    INV(ad->m_length <= memlen);
    ad->m_datasize = memlen + 1;
    vup_object_init(&ad->m_object);
    return vup_no_error();
}

vup_error_t
vup_dynstr_init_rep(vup_dynstr_t *ad, size_t len, char ch)
{
    if (len == vup_dynstr_npos || len >= MAX_ALLOC)
        return vup_no_memory_error();

    ad->m_data = malloc(len + 1);
    if (ad->m_data == NULL)
        return vup_no_memory_error();

    memset(ad->m_data, ch, len);
    ad->m_data[len] = '\0';
    ad->m_datasize = len + 1;
    ad->m_length = len;
    vup_object_init(&ad->m_object);
    return vup_no_error();
}

/* Takes the half-open range [beg, end) with both ends clamped. If `beg` is past the end the result
   is empty, `end` npos or past the end means "to the end", and `end` below `beg` gives an empty
   result. For example, with length 5, beg 3, end 1, `end` becomes 3 and the result is empty. */
vup_error_t
vup_dynstr_init_substr(vup_dynstr_t *ad, const vup_dynstr_t *src,
                       size_t beg, size_t end)
{
    if (beg > src->m_length)
        beg = src->m_length;
    if (end == vup_dynstr_npos || end >= src->m_length)
        end = src->m_length;
    if (end < beg)
        end = beg;

    return vup_dynstr_init_raw(ad, src->m_data + beg, end - beg);
}

/* Deep copy that keeps the source's capacity as well as its text. */
vup_error_t
vup_dynstr_copy(vup_dynstr_t *dest, const vup_dynstr_t *src)
{
    dest->m_data = malloc(src->m_datasize);
    if (dest->m_data == NULL)
        return vup_no_memory_error();

    memcpy(dest->m_data, src->m_data, src->m_datasize);
    dest->m_length = src->m_length;
    dest->m_datasize = src->m_datasize;
    vup_object_copy(&dest->m_object);
    return vup_no_error();
}

void
vup_dynstr_fini(vup_dynstr_t *ad)
{
    INV(ad->m_data != NULL);
    free(ad->m_data);
    ad->m_data = NULL;
    vup_object_fini(&ad->m_object);
}

/* Hands the malloc'd buffer to the caller, who releases it with free; `ad` is finished afterwards
   and must not be finalized again. */
char *
vup_dynstr_fini_disown(vup_dynstr_t *ad)
{
    vup_object_fini(&ad->m_object);
    INV(ad->m_data != NULL);
    char *data = ad->m_data;
    ad->m_data = NULL;
    return data;
}

const char *
vup_dynstr_cstring(const vup_dynstr_t *ad)
{
    return ad->m_data;
}

size_t
vup_dynstr_length(const vup_dynstr_t *ad)
{
    return ad->m_length;
}

size_t
vup_dynstr_rfind_ch(const vup_dynstr_t *ad, char ch)
{
    size_t pos;

    /* Scans from the last character backwards, so the rightmost match wins; an empty string
       returns npos. */
    for (pos = ad->m_length; pos > 0; pos--) {
        if (ad->m_data[pos - 1] == ch)
            return pos - 1;
    }
    return vup_dynstr_npos;
}

static vup_error_t
insert_formatted(vup_dynstr_t *ad, bool append, const char *fmt, va_list ap)
{
    char *text;
    vup_error_t err;

    /* Formatting into a separate buffer before `ad` changes lets an argument point into `ad`'s own
       text. */
    err = vup_text_format_ap(&text, fmt, ap);
    if (vup_is_error(err))
        return err;

    size_t textlen = strlen(text);
    /* Keeps newlen + 1 below MAX_ALLOC, so none of the size arithmetic below can wrap. */
    if (textlen >= MAX_ALLOC - 1 - ad->m_length) {
        free(text);
        return vup_no_memory_error();
    }
    size_t newlen = ad->m_length + textlen;
    if (ad->m_datasize < newlen + 1) {
        /* The buffer at least doubles, so that a string built by many
         * appends costs time in proportion to its length. */
        size_t newsize = ad->m_datasize <= (MAX_ALLOC - 1) / 2 ?
                         ad->m_datasize * 2 : MAX_ALLOC - 1;
        /* Doubling may still be too small for a long text. For example, with datasize 8, length 7
           and a 20-character text, newlen is 27 and doubling gives 16, so 28 is used. */
        if (newsize < newlen + 1)
            newsize = newlen + 1;
        char *newdata = malloc(newsize);
        if (newdata == NULL) {
            free(text);
            return vup_no_memory_error();
        }
        /* Copies the terminator too, so the buffer stays a valid C string. */
        memcpy(newdata, ad->m_data, ad->m_length + 1);
        free(ad->m_data);
        ad->m_data = newdata;
        ad->m_datasize = newsize;
    }

    if (append) {
        memcpy(ad->m_data + ad->m_length, text, textlen + 1);
    } else {
        /* The regions overlap, hence memmove: the old text and its terminator shift right by
           `textlen`, then the new text fills the front. */
        memmove(ad->m_data + textlen, ad->m_data, ad->m_length + 1);
        memcpy(ad->m_data, text, textlen);
    }
    ad->m_length = newlen;

    free(text);
    return vup_no_error();
}

vup_error_t
vup_dynstr_append_ap(vup_dynstr_t *ad, const char *fmt, va_list ap)
{
    return insert_formatted(ad, true, fmt, ap);
}

vup_error_t
vup_dynstr_append_fmt(vup_dynstr_t *ad, const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = insert_formatted(ad, true, fmt, ap);
    va_end(ap);
    return err;
}

/* Keeps the buffer and its capacity for reuse. */
void
vup_dynstr_clear(vup_dynstr_t *ad)
{
    ad->m_data[0] = '\0';
    ad->m_length = 0;
}

vup_error_t
vup_dynstr_prepend_ap(vup_dynstr_t *ad, const char *fmt, va_list ap)
{
    return insert_formatted(ad, false, fmt, ap);
}

vup_error_t
vup_dynstr_prepend_fmt(vup_dynstr_t *ad, const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = insert_formatted(ad, false, fmt, ap);
    va_end(ap);
    return err;
}

bool
vup_equal_dynstr_cstring(const vup_dynstr_t *ad, const char *str)
{
    /* Compares only up to the first zero byte; `m_length` plays no part. */
    return strcmp(ad->m_data, str) == 0;
}

bool
vup_equal_dynstr_dynstr(const vup_dynstr_t *s1, const vup_dynstr_t *s2)
{
    return strcmp(s1->m_data, s2->m_data) == 0;
}
