/* Signal programmer and signal holder. */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "vup-c.h"

/* Highest signal number a holder accepts; `signal_happened` has one slot for each of 0..63. */
const int vup_signals_last_signo = 63;

/* `saved()` reinterprets the opaque store as a struct sigaction, so it must be large enough to
   hold one. */
_Static_assert(sizeof(struct sigaction) <= sizeof(vup_sigaction_store_t),
               "the sigaction store is too small for this platform");

/* One flag per signal, set by the holders' handler. */
static volatile sig_atomic_t signal_happened[64];

static struct sigaction *
saved(vup_signal_programmer_t *sp)
{
    return (struct sigaction *)(void *)&sp->m_oldsa;
}

/* Installs `handler` with an empty mask and no flags, saving the previous disposition into the
   store for fini to restore. On failure `m_signo` and the object are not set, so fini must not be
   called. */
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

/* Runs as the signal handler, so it only sets a flag of type sig_atomic_t. */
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

    /* Signal 0 is excluded, and the upper bound keeps `signo` inside `signal_happened`. */
    PRE(signo > 0 && signo <= vup_signals_last_signo);

    err = vup_signal_programmer_init(&sh->m_sp, signo, record_signal);
    if (vup_is_error(err))
        return err;

    vup_object_init(&sh->m_object);
    sh->m_signo = signo;
    /* Clears any flag left by an earlier holder of the same signal. */
    signal_happened[signo] = 0;
    return vup_no_error();
}

void
vup_signal_holder_fini(vup_signal_holder_t *sh)
{
    vup_signal_programmer_fini(&sh->m_sp);
    /* With the earlier disposition back in place, a held signal is raised again so that it now
       gets its original handling. */
    if (signal_happened[sh->m_signo])
        kill(getpid(), sh->m_signo);
    vup_object_fini(&sh->m_object);
}

void
vup_signal_holder_process(vup_signal_holder_t *sh)
{
    /* Delivers a held signal now: restore the earlier disposition, clear the flag, raise the
       signal (its default action may end the process), then reinstall `record_signal`. */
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
