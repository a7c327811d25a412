//
// vup-exec: runs a command, optionally in a new process group, and ends the
// way the command ended.
//

#define VUPXX_MODULE "tools/vup-exec.cpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vup-c.h>
#include <velkor-fsize.h>
#include <vup-c++.hpp>

// Whether SIGXFSZ came ignored, for the command run (velkor-fsize.h).
static int fsize_was_ignored;

class vup_exec : public vup::application::app {
    static const char* m_description;

    bool m_new_pgrp;

    void die_like(int signo) const;

protected:
    std::string specific_args() const override;
    options_set specific_options() const override;
    void process_option(int ch, const char* arg) override;
    int main() override;

public:
    vup_exec();
};

const char* vup_exec::m_description =
    "vup-exec executes the given command after modifying its environment "
    "in different ways.";

vup_exec::vup_exec() :
    app(m_description, "vup-exec(1)", "vup(7)"),
    m_new_pgrp(false)
{
}

std::string
vup_exec::specific_args() const
{
    return "<command>";
}

vup_exec::options_set
vup_exec::specific_options() const
{
    options_set opts;
    opts.insert(vup::application::option(
        'g', "", "Creates a new process group under which to run the "
        "command"));
    return opts;
}

void
vup_exec::process_option(int ch, const char*)
{
    switch (ch) {
    case 'g':
        m_new_pgrp = true;
        break;

    default:
        vup_sanity_inv(VUPXX_MODULE, __LINE__, "0");
    }
}

// Ends the tool by the signal that ended the command.  In a group of its own
// the whole group gets the signal, so that what the command left behind goes
// too; otherwise only the tool itself, never the caller's group.
void
vup_exec::die_like(int signo) const
{
    struct sigaction sa;
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    (void)::sigaction(signo, &sa, NULL);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    (void)::sigprocmask(SIG_UNBLOCK, &set, NULL);

    if (m_new_pgrp)
        (void)::kill(0, signo);
    else
        (void)::raise(signo);
}

int
vup_exec::main()
{
    if (m_argc < 1)
        throw vup::application::usage_error("No command specified");

    // A process that already leads its group (a session leader cannot
    // even change it) has the group of its own that -g asks for.
    if (m_new_pgrp && ::getpgrp() != ::getpid() &&
        ::setpgid(::getpid(), 0) == -1)
        throw vup::system_error("main", "setpgid failed", errno);

    std::vector<std::string> words(m_argv, m_argv + m_argc);
    std::vector<char*> args;
    for (std::string& w : words)
        args.push_back(&w[0]);
    args.push_back(NULL);

    const pid_t pid = ::fork();
    if (pid == -1)
        throw vup::system_error("main", "fork failed", errno);
    if (pid == 0) {
        // The command meets a file-size limit as its user would.
        velkor_fsize_for_child(fsize_was_ignored);
        ::execvp(args[0], args.data());
        // Nothing of the parent's state may run here: no unwinding, no
        // exit handlers.
        ::_exit(EXIT_FAILURE);
    }

    int status;
    pid_t w;
    do
        w = ::waitpid(pid, &status, 0);
    while (w == -1 && errno == EINTR);
    if (w != pid)
        throw vup::system_error("main", "waitpid failed", errno);

    if (WIFEXITED(status))
        return WEXITSTATUS(status);

    if (WIFSIGNALED(status))
        die_like(WTERMSIG(status));

    return EXIT_FAILURE;
}

int
main(int argc, char* const* argv)
{
    // A write past a file-size limit (its messages, to a file) fails
    // (EFBIG) and is reported rather than ending the tool.
    fsize_was_ignored = velkor_fsize_as_error();
    if (fsize_was_ignored == -1) {
        std::perror("vup-exec: cannot ignore SIGXFSZ");
        return EXIT_FAILURE;
    }
    return vup_exec().run(argc, argv);
}
