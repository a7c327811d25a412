/* The way a test case's verdict travels from its body to the driver.
 *
 * The driver maps an area of shared memory without a name before it forks
 * the body (vup_verdict_open).  The body takes it as its own and tells the
 * kernel not to hand it to the processes it forks; the C library's fork
 * unmaps it too, where the system ignores that advice, and marks every
 * process the body (or the cleanup) forks as one that gives no verdict.
 * The body's threads give the verdict one at a time: the first writes the
 * result's lines into the area and ends the process; the others wait for
 * that end.  The driver reads the area once the body has ended
 * (vup_verdict_take), through its own mapping: no name in any file system
 * or process leads to it, so mounts, chroot, a changed user, a changed
 * view of the process ids and files at any name are all one to it. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "vup-c.h"
#include "vup-c-private.h"
#include "verdict.h"

/* The area: the length of the verdict given (0 for none), then its text.
 * A verdict longer than the bound keeps its length but not its text. */
struct area {
    size_t m_length;
    char m_text[];
};

#define AREA_SIZE (sizeof(struct area) + VUP_IO_LINE_MAX)

/* This process's part in a test case, and, for the body and the cleanup,
 * who it is: a process made without the C library's fork (vfork, a clone
 * sharing memory) sees the same memory, but not the same ids.  The parent
 * id tells the body from a process of a new process-id namespace whose id
 * there happens to be the body's. */
static enum vup_verdict_role role = vup_verdict_driver;
static struct area *own_area;
static pid_t own_pid, own_ppid;

/* Whether the verdict is given; set by the thread that gives it. */
static atomic_int given;
static _Thread_local bool gave_it;

static pthread_once_t fork_watch = PTHREAD_ONCE_INIT;

static void
forked_child(void)
{
    if (role == vup_verdict_driver)
        return;
    role = vup_verdict_other;
    if (own_area != NULL) {
        (void)munmap(own_area, AREA_SIZE);
        own_area = NULL;
    }
}

static void
watch_forks(void)
{
    (void)pthread_atfork(NULL, NULL, forked_child);
}

vup_error_t
vup_verdict_open(struct vup_verdict_channel *ch)
{
    (void)pthread_once(&fork_watch, watch_forks);
    void *area = mmap(NULL, AREA_SIZE, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) {
        ch->m_area = NULL;
        return vup_libc_error(errno, "Cannot map the test case's result");
    }
    ch->m_area = area;
    return vup_no_error();
}

void
vup_verdict_close(struct vup_verdict_channel *ch)
{
    if (ch->m_area != NULL)
        (void)munmap(ch->m_area, AREA_SIZE);
    ch->m_area = NULL;
}

static void
be(enum vup_verdict_role r)
{
    role = r;
    own_pid = getpid();
    own_ppid = getppid();
}

void
vup_verdict_be_body(const struct vup_verdict_channel *ch)
{
    be(vup_verdict_body);
    own_area = ch->m_area;
    (void)madvise(own_area, AREA_SIZE, MADV_DONTFORK);
}

void
vup_verdict_be_cleanup(void)
{
    be(vup_verdict_cleanup);
}

enum vup_verdict_role
vup_verdict_role(void)
{
    if (role == vup_verdict_driver || role == vup_verdict_other)
        return role;
    if (getpid() != own_pid || getppid() != own_ppid)
        return vup_verdict_other;
    return role;
}

bool
vup_verdict_give(const char *text, size_t len)
{
    int none = 0;

    if (!atomic_compare_exchange_strong(&given, &none, 1)) {
        if (gave_it)
            return false;
        /* The thread that gives the verdict ends the process. */
        for (;;)
            pause();
    }
    gave_it = true;
    memcpy(own_area->m_text, text, len <= VUP_IO_LINE_MAX ? len :
           VUP_IO_LINE_MAX);
    atomic_thread_fence(memory_order_release);
    own_area->m_length = len;
    return true;
}

/* Cuts the line that starts at `*pos' out of `text', drops its NUL
 * bytes and returns it NUL-terminated; `*pos' moves past its newline. */
static char *
take_line(char *text, size_t len, size_t *pos)
{
    char *line = text + *pos, *out = line;
    size_t i = *pos;

    for (; i < len && text[i] != '\n'; i++)
        if (text[i] != '\0')
            *out++ = text[i];
    *out = '\0';
    *pos = i < len ? i + 1 : len;
    return line;
}

vup_error_t
vup_verdict_take(const struct vup_verdict_channel *ch, vup_tcr_t *tcr,
                 bool *given_out)
{
    static const char *const words[] = { "passed", "failed", "skipped" };
    struct area *area = ch->m_area;
    size_t len = area->m_length;

    *given_out = len != 0;
    if (len == 0)
        return vup_no_error();
    if (len > VUP_IO_LINE_MAX)
        return vup_tcr_init_reason_fmt(tcr, vup_tcr_failed_state, "Test "
                                       "case result is larger than %zu "
                                       "bytes", (size_t)VUP_IO_LINE_MAX);

    /* One byte more for the terminating NUL: a line ends short of it. */
    char *text = malloc(len + 1);
    if (text == NULL)
        return vup_no_memory_error();
    memcpy(text, area->m_text, len);
    size_t pos = 0;
    const char *state = take_line(text, len, &pos);
    const char *reason = take_line(text, len, &pos);
    vup_error_t err;

    if (strcmp(state, words[0]) == 0)
        err = vup_tcr_init(tcr, vup_tcr_passed_state);
    else if (strcmp(state, words[1]) == 0)
        err = vup_tcr_init_reason_fmt(tcr, vup_tcr_failed_state, "%s",
                                      reason);
    else if (strcmp(state, words[2]) == 0)
        err = vup_tcr_init_reason_fmt(tcr, vup_tcr_skipped_state, "%s",
                                      reason);
    else
        /* Written by the body past the verdict's own way. */
        err = vup_tcr_init_reason_fmt(tcr, vup_tcr_failed_state, "Test "
                                      "case result holds an unknown state "
                                      "'%s'", state);
    free(text);
    return err;
}
