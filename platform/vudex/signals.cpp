// Signals of the vudex stand-in: the loop hook and the set-up for the
// wait run with every asynchronous signal blocked, and the wait itself
// unblocks them, so a signal that arrives just before the wait still ends
// it at once.

#include "vudex.h"
#include "vudex_impl.hpp"

#include <signal.h>

namespace vudex_impl {

void
block_signals(sigset_t *old)
{
    sigset_t all;
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&all, s);
    sigprocmask(SIG_BLOCK, &all, old);
}

} // namespace vudex_impl
