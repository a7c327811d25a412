// Signal programmer and holder.
#include "vup-c++/exceptions.hpp"
#include "vup-c++/signals.hpp"

int vup::signals::last_signo = vup_signals_last_signo;

vup::signals::signal_programmer::signal_programmer(int signo,
                                                   void (*handler)(int))
{
    // A failed init throws before the constructor ends, so the destructor never finalises an
    // uninitialised m_sp.
    vup_error_t err = vup_signal_programmer_init(&m_sp, signo, handler);
    if (vup_is_error(err))
        vup::throw_vup_error(err);
}

vup::signals::signal_programmer::~signal_programmer()
{
    // Finalises what the constructor set up.
    vup_signal_programmer_fini(&m_sp);
}

vup::signals::signal_holder::signal_holder(int signo)
{
    vup_error_t err = vup_signal_holder_init(&m_sh, signo);
    if (vup_is_error(err))
        vup::throw_vup_error(err);
}

vup::signals::signal_holder::~signal_holder()
{
    vup_signal_holder_fini(&m_sh);
}

void
vup::signals::signal_holder::process()
{
    // The driver calls this after each test case.
    vup_signal_holder_process(&m_sh);
}
