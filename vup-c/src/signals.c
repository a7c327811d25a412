/* Signal programmer and signal holder. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "vup-c.h"
#include "vup-c-private.h"

const int vup_signals_last_signo = 63;

_Static_assert(sizeof(struct sigaction) <= sizeof(vup_sigaction_store_t),
               "the sigaction store is too small for this platform");

/* One flag per signal, set by the holders' handler. */
static volatile sig_atomic_t signal_happened[64];

static struct sigaction *
saved(vup_signal_programmer_t *sp)
{
    return (struct sigaction *)(void *)&sp->m_oldsa;
}

vup_error_t
vup_signal_programmer_init(vup_signal_programmer_t *sp, int signo,
                           void (*handler)(int))
{
    struct sigaction sa;

    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;    /* interrupted system calls are not restarted */

    if (sigaction(signo, &sa, saved(sp)) == -1)
        return vup_libc_error(errno, "Failed to program signal %d", signo);

    sp->m_signo = signo;
    vup_object_init(&sp->m_object);
    return vup_no_error();
}

void
vup_signal_programmer_fini(vup_signal_programmer_t *sp)
{
    if (sigaction(sp->m_signo, saved(sp), NULL) == -1)
        UNREACHABLE;
    vup_object_fini(&sp->m_object);
}

static void
record_signal(int signo)
{
    if (signo >= 0 && signo <= vup_signals_last_signo)
        signal_happened[signo] = 1;
}

vup_error_t
vup_signal_holder_init(vup_signal_holder_t *sh, int signo)
{
    vup_error_t err;

    /* A number that names no signal is refused as the system refuses
     * one it cannot program. */
    if (signo <= 0 || signo > vup_signals_last_signo)
        return vup_libc_error(EINVAL, "Failed to program signal %d", signo);

    err = vup_signal_programmer_init(&sh->m_sp, signo, record_signal);
    if (vup_is_error(err))
        return err;

    vup_object_init(&sh->m_object);
    sh->m_signo = signo;
    signal_happened[signo] = 0;
    return vup_no_error();
}

void
vup_signal_holder_fini(vup_signal_holder_t *sh)
{
    vup_signal_programmer_fini(&sh->m_sp);
    if (signal_happened[sh->m_signo])
        kill(getpid(), sh->m_signo);
    vup_object_fini(&sh->m_object);
}

void
vup_signal_holder_process(vup_signal_holder_t *sh)
{
    if (signal_happened[sh->m_signo]) {
        int ret;
        vup_error_t err;

        vup_signal_programmer_fini(&sh->m_sp);
        signal_happened[sh->m_signo] = 0;
        ret = kill(getpid(), sh->m_signo);
        INV(ret != -1);
        err = vup_signal_programmer_init(&sh->m_sp, sh->m_signo,
                                         record_signal);
        INV(!vup_is_error(err));
    }
}

void
vup_signal_reset(int signo)
{
    struct sigaction sa;

    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    (void)sigaction(signo, &sa, NULL);
}

/* Whether the line at `p' starts with `field'. */
static bool
starts_with(const char *p, const char *field)
{
    while (*field != '\0' && *p == *field) {
        p++;
        field++;
    }
    return *field == '\0';
}

/* Reads the hexadecimal mask on the line of `text' that starts with
 * `field'.  Written out by hand: the test-case children call this first
 * thing, and every further function of the C library they call is more
 * code to map into each of them. */
static bool
status_mask(const char *text, const char *field, uint64_t *mask)
{
    const char *p = text;

    while (!starts_with(p, field)) {
        while (*p != '\0' && *p != '\n')
            p++;
        if (*p == '\0')
            return false;
        p++;
    }
    while (*p != '\0' && *p != ':')
        p++;
    if (*p == ':')
        p++;
    while (*p == ' ' || *p == '\t')
        p++;

    uint64_t m = 0;
    int digits = 0;
    for (;; p++, digits++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else
            break;
        m = m << 4 | (uint64_t)d;
    }
    if (digits == 0 || digits > 16 || *p != '\n')
        return false;
    *mask = m;
    return true;
}

/* The signals that are ignored or have a handler in this process, and
 * those it blocks, bit (n - 1) for signal n, as the kernel lists them;
 * false when they cannot be told. */
static bool
changed_signals(uint64_t *set, uint64_t *blocked)
{
#if defined(__linux__)
    /* Both lines come well before the end of the first kilobyte (unless
     * the process is in very many groups: then all signals are reset). */
    char buf[1024];
    size_t len = 0;
    uint64_t ignored, caught;
    int fd;

    fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    while (len < sizeof(buf) - 1) {
        ssize_t n = read(fd, buf + len, sizeof(buf) - 1 - len);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += (size_t)n;
    }
    close(fd);
    buf[len] = '\0';

    if (!status_mask(buf, "SigBlk:", blocked) ||
        !status_mask(buf, "SigIgn:", &ignored) ||
        !status_mask(buf, "SigCgt:", &caught))
        return false;
    *set = ignored | caught;
    return true;
#else
    (void)set;
    (void)blocked;
    return false;
#endif
}

bool
vup_signals_reset_child(void)
{
    uint64_t changed, blocked;

    if (!changed_signals(&changed, &blocked)) {
        changed = ~(uint64_t)0;
        blocked = ~(uint64_t)0;
    }
    for (int i = 1; i <= vup_signals_last_signo; i++) {
        /* SIGCHLD's flags matter even with the default disposition. */
        if ((changed >> (i - 1) & 1) != 0 || i == SIGCHLD)
            vup_signal_reset(i);
    }
    return blocked != 0;
}
