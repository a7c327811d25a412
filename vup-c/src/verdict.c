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
#include <sys/resource.h>
#include <unistd.h>

#include "vup-c.h"
#include "vup-c-private.h"
#include "verdict.h"

/* The area: the length of the verdict given (0 for none), how much of
 * its text the area holds, then the text.  A body carries only the area's
 * first AREA_SIZE bytes, enough for any ordinary verdict; the object
 * beneath is as large as the longest verdict, and a longer one makes the
 * body's mapping (and then the driver's) as large as it needs.  A
 * verdict longer than the bound keeps its length but not its text. */
struct area {
    size_t m_length;
    size_t m_kept;
    char m_text[];
};

#define AREA_SIZE ((size_t)64 << 10)
#define OBJECT_SIZE (((sizeof(struct area) + VUP_IO_LINE_MAX) + \
                      AREA_SIZE - 1) / AREA_SIZE * AREA_SIZE)

/* The size that holds `len' bytes of text, in whole pages. */
static size_t
size_for(size_t len)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t need = sizeof(struct area) + len;

    if (page == 0 || page == (size_t)-1)
        page = 4096;
    need = (need + page - 1) / page * page;
    return need < OBJECT_SIZE ? need : OBJECT_SIZE;
}

/* This process's part in a test case, and, for the body and the cleanup,
 * who it is: a process made without the C library's fork (vfork, a clone
 * sharing memory) sees the same memory, but not the same ids.  The parent
 * id tells the body from a process of a new process-id namespace whose id
 * there happens to be the body's. */
static enum vup_verdict_role role = vup_verdict_driver;
static struct area *own_area;
static size_t own_size;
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
        (void)munmap(own_area, own_size);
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
    /* The object is made at its full size, but only its start stays
     * mapped: the rest is mapped again when a verdict needs it. */
    char *area = mmap(NULL, OBJECT_SIZE, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) {
        ch->m_area = NULL;
        return vup_libc_error(errno, "Cannot map the test case's result");
    }
    if (munmap(area + AREA_SIZE, OBJECT_SIZE - AREA_SIZE) == -1) {
        int e = errno;
        (void)munmap(area, OBJECT_SIZE);
        ch->m_area = NULL;
        return vup_libc_error(e, "Cannot map the test case's result");
    }
    ch->m_area = area;
    ch->m_size = AREA_SIZE;
    return vup_no_error();
}

void
vup_verdict_close(struct vup_verdict_channel *ch)
{
    if (ch->m_area != NULL)
        (void)munmap(ch->m_area, ch->m_size);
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
    own_size = ch->m_size;
    (void)madvise(own_area, own_size, MADV_DONTFORK);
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
    size_t kept = len <= VUP_IO_LINE_MAX ? len : VUP_IO_LINE_MAX;
    if (sizeof(struct area) + kept > own_size) {
        /* A long verdict: the area grows to hold it, within the hard
         * limit on the address space if the body lowered its own. */
        struct rlimit rl;
        if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
            rl.rlim_cur = rl.rlim_max;
            (void)setrlimit(RLIMIT_AS, &rl);
        }
        size_t want = size_for(kept);
        void *grown = mremap(own_area, own_size, want, MREMAP_MAYMOVE);
        if (grown != MAP_FAILED) {
            own_area = grown;
            own_size = want;
        }
        if (sizeof(struct area) + kept > own_size)
            kept = own_size - sizeof(struct area);
    }
    memcpy(own_area->m_text, text, kept);
    own_area->m_kept = kept;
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
vup_verdict_take(struct vup_verdict_channel *ch, vup_tcr_t *tcr,
                 bool *given_out)
{
    static const char *const words[] = { "passed", "failed", "skipped" };
    struct area *area = ch->m_area;
    size_t len = area->m_length;
    size_t kept = area->m_kept;

    *given_out = len != 0;
    if (len == 0)
        return vup_no_error();
    if (len > VUP_IO_LINE_MAX)
        return vup_tcr_init_reason_fmt(tcr, vup_tcr_failed_state, "Test "
                                       "case result is larger than %zu "
                                       "bytes", (size_t)VUP_IO_LINE_MAX);

    if (kept > len)
        kept = len;
    if (sizeof(struct area) + kept > ch->m_size) {
        /* The body made the area larger: so does the driver. */
        size_t want = size_for(kept);
        void *grown = mremap(ch->m_area, ch->m_size, want, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED)
            return vup_libc_error(errno, "Cannot map the test case's "
                                  "result of %zu bytes", len);
        ch->m_area = area = grown;
        ch->m_size = want;
    }

    /* One byte more for the terminating NUL: a line ends short of it. */
    char *text = malloc(kept + 1);
    if (text == NULL)
        return vup_no_memory_error();
    memcpy(text, area->m_text, kept);
    size_t pos = 0;
    const char *state = take_line(text, kept, &pos);
    const char *reason = take_line(text, kept, &pos);
    /* Only what the body could map of a long verdict is there. */
    const char *cut = kept < len ? " [cut short: the test case could not "
                      "map the rest of its result]" : "";
    vup_error_t err;

    if (strcmp(state, words[0]) == 0)
        err = vup_tcr_init(tcr, vup_tcr_passed_state);
    else if (strcmp(state, words[1]) == 0)
        err = vup_tcr_init_reason_fmt(tcr, vup_tcr_failed_state, "%s%s",
                                      reason, cut);
    else if (strcmp(state, words[2]) == 0)
        err = vup_tcr_init_reason_fmt(tcr, vup_tcr_skipped_state, "%s%s",
                                      reason, cut);
    else
        /* Written by the body past the verdict's own way. */
        err = vup_tcr_init_reason_fmt(tcr, vup_tcr_failed_state, "Test "
                                      "case result holds an unknown state "
                                      "'%s'", state);
    free(text);
    return err;
}
