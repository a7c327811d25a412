//
// vup-killpg: sends a signal to a process group.
//

#define VUPXX_MODULE "tools/vup-killpg.cpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <signal.h>

#include <vup-c.h>
#include <velkor-fsize.h>
#include <vup-c++.hpp>

class vup_killpg : public vup::application::app {
    static const char* m_description;

    int m_signo;

protected:
    std::string specific_args() const override;
    options_set specific_options() const override;
    void process_option(int ch, const char* arg) override;
    int main() override;

public:
    vup_killpg();
};

const char* vup_killpg::m_description =
    "vup-killpg sends a signal to a process group.";

vup_killpg::vup_killpg() :
    app(m_description, "vup-killpg(1)", "vup(7)"),
    m_signo(SIGTERM)
{
}

std::string
vup_killpg::specific_args() const
{
    return "<pgid>";
}

vup_killpg::options_set
vup_killpg::specific_options() const
{
    options_set opts;
    opts.insert(vup::application::option(
        's', "signal", "The number of the signal to send to processes "
        "(default 15, SIGTERM); names such as KILL are not taken"));
    return opts;
}

void
vup_killpg::process_option(int ch, const char* arg)
{
    switch (ch) {
    case 's':
        m_signo = vup::text::to_type<int>(arg);
        break;

    default:
        vup_sanity_inv(VUPXX_MODULE, __LINE__, "0");
    }
}

int
vup_killpg::main()
{
    if (m_argc < 1)
        throw vup::application::usage_error("No PID specified");

    const int pid = vup::text::to_type<int>(m_argv[0]);

    // Group 1 would reach every process the user may signal, and 0 or a
    // negative number is no group id at all.
    if (pid < 2)
        throw vup::application::usage_error(
            "Invalid process group %d; it must be 2 or greater.", pid);

    if (::killpg(pid, m_signo) == -1)
        throw vup::system_error("main", "killpg failed", errno);

    return EXIT_SUCCESS;
}

int
main(int argc, char* const* argv)
{
    // A write past a file-size limit (its messages, to a file) fails
    // (EFBIG) and is reported rather than ending the tool.
    if (velkor_fsize_as_error() == -1) {
        std::perror("vup-killpg: cannot ignore SIGXFSZ");
        return EXIT_FAILURE;
    }
    return vup_killpg().run(argc, argv);
}
