// Signal programmer and holder.
#ifndef VUP_CXX_SIGNALS_HPP
#define VUP_CXX_SIGNALS_HPP

#include <vup-c++/c.hpp>

namespace vup {
namespace signals {

// The highest signal number that a test-case child resets.
extern int last_signo;

// Installs a handler for one signal for its lifetime and restores the old
// disposition afterwards.
class signal_programmer {
    vup_signal_programmer_t m_sp;

public:
    signal_programmer(int signo, void (*handler)(int));
    ~signal_programmer();

    signal_programmer(const signal_programmer&) = delete;
    signal_programmer& operator=(const signal_programmer&) = delete;
};

// Records the arrival of one signal instead of acting on it; process()
// delivers a recorded signal now, the destructor delivers it at the end.
class signal_holder {
    vup_signal_holder_t m_sh;

public:
    explicit signal_holder(int signo);
    ~signal_holder();

    void process();

    signal_holder(const signal_holder&) = delete;
    signal_holder& operator=(const signal_holder&) = delete;
};

} // namespace signals
} // namespace vup

#endif
