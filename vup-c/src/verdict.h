/*
 * verdict.h: the way a test case's verdict travels from its body to the
 * driver.  Not installed.
 *
 * The driver maps an area of shared memory before it forks the body and
 * keeps it; the body writes its verdict there, once, and nothing else
 * can: the area has no name, the body's children do not get it, and the
 * driver reads it after the body has ended.
 */
#ifndef VUP_VERDICT_H
#define VUP_VERDICT_H

#include <stdbool.h>
#include <stddef.h>

#include "vup-c.h"

/* What this process is to the test case it belongs to. */
enum vup_verdict_role {
    vup_verdict_driver,         /* no test case's child (the driver) */
    vup_verdict_body,           /* the body's own process */
    vup_verdict_cleanup,        /* the cleanup step's own process */
    vup_verdict_other,          /* a process either of them started */
};

/* The driver's side of one run's channel. */
struct vup_verdict_channel {
    void *m_area;
    size_t m_size;              /* how much of it is mapped */
};

/* Driver, before the body's fork: maps the channel. */
vup_error_t vup_verdict_open(struct vup_verdict_channel *ch);

/* Driver: unmaps the channel (nothing when it is not open). */
void vup_verdict_close(struct vup_verdict_channel *ch);

/* Body child, first thing after the fork: the channel becomes this
 * process's own, and the processes it starts do not get it. */
void vup_verdict_be_body(const struct vup_verdict_channel *ch);

/* Cleanup child, first thing after the fork. */
void vup_verdict_be_cleanup(void);

/* What the calling process is. */
enum vup_verdict_role vup_verdict_role(void);

/* Body: writes the `len' bytes of `text' (the result's lines) as the
 * verdict.  Only the first call writes; it returns true.  A later call
 * from the same thread (an exit handler after the verdict) returns false;
 * one from another thread waits until the first has ended the process. */
bool vup_verdict_give(const char *text, size_t len);

/* Driver, once the body's process has ended: the verdict it gave, in
 * `tcr', with `*given' true; `*given' false when it gave none (`tcr' is
 * then not set). */
vup_error_t vup_verdict_take(struct vup_verdict_channel *ch,
                             vup_tcr_t *tcr, bool *given);

#endif /* !defined(VUP_VERDICT_H) */
