//
// Runs programs as children of a test; see child.hpp.
//

#include "child.hpp"
#include "vkhelper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The test's own environment, which exec_args copies as the base of every child's environment.
extern char** environ;

namespace child {

namespace {

[[noreturn]] void
fail(const std::string& what)
{
    // Reads errno when called, so the message describes whatever call last set errno.
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

[[noreturn]] void
child_fail(const char* what)
{
    // Nothing but async-signal-safe calls here: this runs after fork.
    const char* msg = strerror(errno);
    (void)!write(STDERR_FILENO, what, strlen(what));
    (void)!write(STDERR_FILENO, ": ", 2);
    (void)!write(STDERR_FILENO, msg, strlen(msg));
    (void)!write(STDERR_FILENO, "\n", 1);
    // _exit rather than exit, so the child's copies of the test's atexit handlers and stream
    // buffers do not run or flush.
    _exit(127);
}

void
close_from(int lowfd)
{
#ifdef SYS_close_range
    // A close_range with the highest possible bound closes everything from lowfd up in one call;
    // when it is missing or fails, the loop below does the same.
    if (::syscall(SYS_close_range, lowfd, ~0U, 0) == 0)
        return;
#endif
    // The loop bound is capped at 65536, so an unlimited or huge limit cannot make it run for
    // long; descriptors above the cap stay open.
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = lowfd; fd < max; fd++)
        ::close(fd);
}

// The argument and environment vectors of a run, built before the fork.
struct exec_args {
    std::string path;
    std::vector<std::string> env_s;
    std::vector<char*> argv;
    std::vector<char*> envp;

    // argv points into inv.argv and envp into env_s, so inv and this object must stay alive until
    // execve, as they do in spawn.
    explicit exec_args(const invocation& inv)
    {
        // A program may be started without any arguments, from its path.
        if (inv.argv.empty() && inv.path.empty())
            throw std::invalid_argument("child: no argv[0] and no path");
        // With argv {"ls", "-l"} and no path, execve gets "ls" with no PATH search; a relative
        // path is resolved after the child's chdir.
        path = inv.path.empty() ? inv.argv[0] : inv.path;
        for (const std::string& a : inv.argv)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        // A map sorts the variables by name and keeps one value per name, the last one seen in
        // environ.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; e++) {
            const char* eq = std::strchr(*e, '=');
            if (eq != nullptr)
                env[std::string(*e, eq - *e)] = eq + 1;
        }
        // Removals come before additions, so a name that is in both unsetenv and setenv ends up
        // set.
        for (const std::string& n : inv.unsetenv)
            env.erase(n);
        for (const auto& v : inv.setenv)
            env[v.first] = v.second;
        for (const auto& v : env)
            env_s.push_back(v.first + "=" + v.second);
        // envp is filled only after env_s is complete, so no later push_back can move the strings
        // its pointers refer to.
        for (std::string& e : env_s)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
};

// A file without a name, open for reading and writing.
int
nameless_file()
{
    // An unset or empty TMPDIR falls back to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp
                                                                   : "/tmp") +
                       "/vup-child.XXXXXX";
    // mkstemp fills in the XXXXXX in name itself; the unlink that follows leaves the file
    // reachable only through fd.
    const int fd = ::mkstemp(&name[0]);
    if (fd == -1)
        fail("mkstemp " + name);
    ::unlink(name.c_str());
    return fd;
}

// A file that collects one output stream: dir/name, or a nameless one.
int
output_file(const std::string& dir, const char* name)
{
    if (dir.empty())
        return nameless_file();
    const std::string path = dir + "/" + name;
    // O_TRUNC makes a reused directory start each run with empty files.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                          0644);
    if (fd == -1)
        fail("open " + path);
    return fd;
}

// Standard input of a run: /dev/null, or a nameless file with the input.
int
input_file(const invocation& inv)
{
    // No input gives /dev/null, so the child reads end of file at once.
    if (inv.input.empty()) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            fail("open /dev/null");
        return fd;
    }
    const int fd = nameless_file();
    size_t done = 0;
    // Loops over partial writes and retries after EINTR; a write of zero bytes counts as a failure
    // so the loop cannot spin.
    while (done < inv.input.size()) {
        const ssize_t n = ::write(fd, inv.input.data() + done,
                                  inv.input.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            fail("write standard input");
        }
        done += size_t(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string
read_back(int fd)
{
    std::string data;
    char buf[65536];
    // The child's writes left the shared offset at the end, so reading starts from offset 0.
    if (::lseek(fd, 0, SEEK_SET) == -1)
        fail("lseek");
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            fail("read");
        if (n == 0)
            break;
        data.append(buf, size_t(n));
    }
    return data;
}

// Forks a child that runs the program with the given descriptors as 0 to 3
// (results -1: descriptor 3 closed).  The caller keeps its descriptors.
pid_t
spawn(const invocation& inv, int in, int out, int err, int results)
{
    // Built before the fork, so the child allocates nothing between fork and execve.
    const exec_args a(inv);
    // Flushed before the fork, so the child's copy of the stream buffers holds nothing pending.
    std::cout.flush();
    std::cerr.flush();

    // The program ends with the test case that started it.
    const pid_t pid = vkh_fork();
    if (pid == -1)
        fail("fork");
    if (pid != 0)
        return pid;

    // A new session and process group, so signals sent to the child's group do not reach the test.
    if (::setsid() == -1)
        child_fail("setsid");
    ::umask(inv.mask);
    // Blocked signals survive fork and execve, so the child's mask is cleared explicitly.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Lift every descriptor above 3 first, so that moving them into place
    // loses none of them.
    int fds[4] = { in, out, err, inv.results ? results : -1 };
    // Only bits 0 to 2 apply; descriptor 3 is closed when results collection is off.
    for (int i = 0; i < 3; i++)
        if (inv.closed & (1u << i))
            fds[i] = -1;
    // F_DUPFD 10 puts every copy at 10 or above, so no dup2 into 0 to 3 can overwrite a source
    // that has not been moved yet, for example when out is itself descriptor 0.
    for (int& fd : fds)
        if (fd != -1 && (fd = ::fcntl(fd, F_DUPFD, 10)) == -1)
            child_fail("fcntl");
    // dup2 clears close-on-exec on each target, so the program keeps 0 to 3 even though the
    // sources were opened with O_CLOEXEC.
    for (int i = 0; i < 4; i++) {
        if (fds[i] == -1)
            ::close(i);
        else if (::dup2(fds[i], i) == -1)
            child_fail("dup2");
    }
    // This also closes the lifted copies and the original descriptors.
    close_from(4);

    // A chdir failure is reported under the directory's name.
    if (!inv.chdir.empty() && ::chdir(inv.chdir.c_str()) == -1)
        child_fail(inv.chdir.c_str());
    if (inv.fsize != -1) {
        struct rlimit rl;
        // Soft and hard limits are both set, so the program cannot raise the limit again.
        rl.rlim_cur = rl.rlim_max = (rlim_t)inv.fsize;
        if (::setrlimit(RLIMIT_FSIZE, &rl) == -1)
            child_fail("setrlimit");
    }
    // The same id serves as both uid and gid.
    if (inv.user != (uid_t)-1 && vkh_become(inv.user, inv.user) == -1)
        child_fail("setuid");
    ::execve(a.path.c_str(), a.argv.data(), a.envp.data());
    // Reached only when execve fails, so the child exits with status 127.
    child_fail(a.path.c_str());
}

} // namespace

bool
outcome::exited(int code) const
{
    // A child killed by a signal never counts as exited, whatever code is asked for.
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool
outcome::signalled(int signo) const
{
    return WIFSIGNALED(status) && WTERMSIG(status) == signo;
}

int
outcome::exit_status() const
{
    // Termination by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    os << "; stdout: [" << out << "]; stderr: [" << err << "]; results: ["
       << results << "]";
    return os.str();
}

running
start(const invocation& inv, const std::string& dir)
{
    // The descriptors start at -1, so the handler below closes only those actually opened.
    running r;
    const int in = input_file(inv);
    try {
        r.out = output_file(dir, "stdout");
        r.err = output_file(dir, "stderr");
        if (inv.results)
            r.results = output_file(dir, "results");
        r.pid = spawn(inv, in, r.out, r.err, r.results);
    } catch (...) {
        // Only spawn's setup or a failed fork can throw here, so no child is left running.
        for (int fd : { in, r.out, r.err, r.results })
            if (fd != -1)
                ::close(fd);
        throw;
    }
    ::close(in);
    return r;
}

outcome
finish(running& r)
{
    outcome o;
    // Waiting comes first, so the child has finished writing before the files are read.
    o.status = wait_for(r.pid);
    r.pid = -1;
    o.out = read_back(r.out);
    o.err = read_back(r.err);
    if (r.results != -1)
        o.results = read_back(r.results);
    // Each descriptor is closed and reset, so r keeps no stale numbers.
    for (int* fd : { &r.out, &r.err, &r.results }) {
        if (*fd != -1)
            ::close(*fd);
        *fd = -1;
    }
    return o;
}

outcome
run(const invocation& inv, const std::string& dir)
{
    running r = start(inv, dir);
    return finish(r);
}

pid_t
start_fds(const invocation& inv, int out, int err, int results)
{
    const int in = input_file(inv);
    pid_t pid;
    try {
        // Only the input descriptor is closed here; out, err and results stay the caller's.
        pid = spawn(inv, in, out, err, results);
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
    return pid;
}

int
wait_for(pid_t pid)
{
    int status;
    // Retries after EINTR; any other error throws.
    while (::waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR)
            fail("waitpid");
    }
    return status;
}

bool
has_ended(pid_t pid)
{
    siginfo_t si;
    // si_pid is zeroed because with WNOHANG and no ended child, waitid leaves it untouched.
    // WNOWAIT leaves the child unreaped, so wait_for can still collect its status.
    si.si_pid = 0;
    while (::waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) == -1) {
        if (errno != EINTR)
            fail("waitid");
    }
    return si.si_pid == pid;
}

std::string
read_file(const std::string& path)
{
    // A file that cannot be opened gives an empty stream buffer, so the result is empty.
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
    // Checked after close, so a failure while flushing at close is also caught.
    if (!os)
        throw std::runtime_error("Cannot write " + path);
}

std::string
replace_all(std::string text, const std::string& from, const std::string& to)
{
    std::string::size_type pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.length(), to);
        // Skips past the inserted text, so a "to" that contains "from" is not replaced again: "a"
        // to "aa" turns "a" into "aa".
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
    // No newline is added after either text, so text without a final newline runs straight into
    // the marker that follows.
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
    // The comparison is placed before && ok, so every check runs and reports even after an earlier
    // one failed.
    ok = same_text(name + " standard output", o.out, out) && ok;
    ok = same_text(name + " standard error", o.err, err) && ok;
    return ok;
}

pid_t
start_as_user(const std::string& dir, uid_t uid, gid_t gid,
              const std::function<void(int, const std::function<void()>&)>& body)
{
    // The pipe is a handshake: the parent's read returns a byte once body signals, or end of file
    // once the child exits without signalling.
    int ready[2];
    if (::pipe(ready) == -1)
        fail("pipe failed");
    const pid_t pid = vkh_fork();
    if (pid == -1)
        fail("fork failed");
    if (pid == 0) {
        ::close(ready[0]);
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        // Exit status 2 when dir cannot be opened or the switch of user fails; the parent then
        // reads end of file.
        if (fd == -1 || vkh_become(uid, gid) == -1)
            ::_exit(2);
        // told makes the callback act only once, however often body calls it.
        bool told = false;
        body(fd, [&]() {
            if (!told && ::write(ready[1], "x", 1) == 1)
                ::close(ready[1]);
            told = true;
        });
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    // started is false on end of file or a read error.
    const bool started = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!started) {
        (void)::kill(pid, SIGKILL);
        (void)wait_for(pid);
        return -1;
    }
    return pid;
}

} // namespace child
