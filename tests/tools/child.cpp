/*
 * Runs a program as a child and collects what it wrote. start writes the spec's input to
 * dir/stdin, forks a child that makes its own session, resets umask, signal mask and environment,
 * points descriptors 0 to 3 at files in dir, changes directory and execs argv[0]. finish waits for
 * that child and reads the three output files into an outcome. run is start then finish, so dir
 * must be the same for both. The comparison helpers print each difference on standard output and
 * return whether all matched, so a body can check everything and fail once.
 */
#include "child.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace child {

bool
outcome::exited(int code) const
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool
outcome::signalled(int signo) const
{
    return WIFSIGNALED(status) && WTERMSIG(status) == signo;
}

std::string
outcome::describe() const
{
    std::ostringstream os;
    if (WIFEXITED(status))
        os << "exit status " << WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        os << "signal " << WTERMSIG(status);
    else
        os << "wait status " << status;
    os << "\n--- stdout\n" << out << "--- stderr\n" << err
       << "--- descriptor 3\n" << results;
    return os.str();
}

std::string
read_file(const std::string& path)
{
    std::ifstream is(path.c_str(), std::ios::binary);
    std::ostringstream os;
    os << is.rdbuf();
    return os.str();
}

void
write_file(const std::string& path, const std::string& contents)
{
    std::ofstream os(path.c_str(), std::ios::binary | std::ios::trunc);
    os << contents;
    os.close();
    // Checked after close, so a failed flush of buffered data is caught too.
    if (!os)
        throw std::runtime_error("Cannot write " + path);
}

std::string
replace_all(std::string text, const std::string& from, const std::string& to)
{
    std::string::size_type pos = 0;
    // Searching resumes after the inserted text, so a replacement containing from is not replaced
    // again: from "a", to "aa" on "a" gives "aa".
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.length(), to);
        pos += to.length();
    }
    return text;
}

bool
same_text(const std::string& what, const std::string& got,
          const std::string& expected)
{
    if (got == expected)
        return true;
    std::cout << what << " differs\n--- expected\n" << expected
              << "--- got\n" << got << "---" << std::endl;
    return false;
}

bool
exited_as(const std::string& name, const outcome& o, int status)
{
    if (o.exited(status))
        return true;
    std::cout << name << ": expected exit status " << status << ", got "
              << o.describe() << std::endl;
    return false;
}

bool
same_outcome(const std::string& name, const outcome& o, int status,
             const std::string& out, const std::string& err)
{
    bool ok = exited_as(name, o, status);
    // same_text comes before && ok, so every difference is reported even after an earlier
    // mismatch.
    ok = same_text(name + " standard output", o.out, out) && ok;
    ok = same_text(name + " standard error", o.err, err) && ok;
    return ok;
}

namespace {

void
redirect(const std::string& path, int flags, int fd)
{
    const int h = ::open(path.c_str(), flags, 0644);
    // The child exits 126 when it cannot set up a file or directory, 127 when exec fails.
    if (h == -1 || ::dup2(h, fd) == -1)
        ::_exit(126);
    // When open already returned fd itself, closing it would undo the redirection.
    if (h != fd)
        ::close(h);
}

} // namespace

pid_t
start(const spec& s, const std::string& dir)
{
    // Written before the fork so the child can open it as standard input; an empty input gives an
    // empty file.
    write_file(dir + "/stdin", s.input);

    std::vector<char*> argv;
    for (const std::string& a : s.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(NULL);

    // Flushed before the fork so buffered test output is not written twice, once by each process.
    std::cout.flush();
    std::cerr.flush();

    const pid_t pid = ::fork();
    if (pid == -1)
        throw std::runtime_error("fork failed");
    // In the child, setsid leaves the runner's session and process group, so signals sent to the
    // child's group miss the runner.
    if (pid == 0) {
        ::setsid();
        ::umask(s.mask);

        // A signal mask is kept across exec; the empty one starts the program with nothing
        // blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, NULL);

        for (const auto& v : s.setenv)
            ::setenv(v.first.c_str(), v.second.c_str(), 1);
        for (const std::string& v : s.unsetenv)
            ::unsetenv(v.c_str());

        redirect(dir + "/stdin", O_RDONLY, 0);
        redirect(dir + "/stdout", O_WRONLY | O_CREAT | O_TRUNC, 1);
        redirect(dir + "/stderr", O_WRONLY | O_CREAT | O_TRUNC, 2);
        // Descriptor 3 exists for the program only through this redirect; what it writes there
        // ends up in results.
        redirect(dir + "/results", O_WRONLY | O_CREAT | O_TRUNC, 3);

        if (!s.chdir.empty() && ::chdir(s.chdir.c_str()) == -1)
            ::_exit(126);

        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

outcome
finish(pid_t pid, const std::string& dir)
{
    outcome o;
    pid_t w;
    // Retried on EINTR so a signal caught by the runner does not abandon the wait.
    do
        w = ::waitpid(pid, &o.status, 0);
    while (w == -1 && errno == EINTR);
    if (w != pid)
        throw std::runtime_error("waitpid failed");

    o.out = read_file(dir + "/stdout");
    o.err = read_file(dir + "/stderr");
    o.results = read_file(dir + "/results");
    return o;
}

outcome
run(const spec& s, const std::string& dir)
{
    return finish(start(s, dir), dir);
}

} // namespace child
