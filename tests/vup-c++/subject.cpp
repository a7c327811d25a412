//
// Runs framework test programs as children; see subject.hpp.
//

#include "subject.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

// The process environment, which exec_args copies as the base of the child's.
extern char** environ;

namespace subject {

namespace {

// Names of the files in a run's directory that take the child's standard output, standard error
// and descriptor 3.
const char* const out_name = "stdout";
const char* const err_name = "stderr";
const char* const res_name = "results";

// Reports what failed with errno's text on standard error and ends the child with 127, so a failed
// setup or exec shows in the exit status and the stderr output.
[[noreturn]] void
child_fail(const char* what)
{
    // Nothing but async-signal-safe calls here: this runs after fork.
    const char* msg = strerror(errno);
    (void)!write(STDERR_FILENO, what, strlen(what));
    (void)!write(STDERR_FILENO, ": ", 2);
    (void)!write(STDERR_FILENO, msg, strlen(msg));
    (void)!write(STDERR_FILENO, "\n", 1);
    // _exit skips the atexit handlers and stdio buffers that the forked copy inherited from the
    // parent.
    _exit(127);
}

void
redirect(const std::string& path, int flags, int fd)
{
    // The flags come from the caller; the mode matters only when O_CREAT creates the file.
    int h = ::open(path.c_str(), flags, 0644);
    if (h == -1)
        child_fail(path.c_str());
    // open can return fd itself when fd was closed; then the descriptor is already in place and
    // must not be closed.
    if (h != fd) {
        if (::dup2(h, fd) == -1)
            child_fail("dup2");
        ::close(h);
    }
}

void
close_from(int lowfd)
{
    // sysconf gives -1 when there is no limit; both that and a limit above 65536 are capped at
    // 65536.
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    // Closing a descriptor that is not open just fails, so every number from lowfd up is tried.
    for (int fd = lowfd; fd < max; fd++)
        ::close(fd);
}

} // namespace

bool
outcome::exited(int code) const
{
    // False for a child ended by a signal, whatever code is asked for.
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string
outcome::describe() const
{
    std::ostringstream ss;
    // An exit with code 2 starts the text with "exit status 2", a kill by signal 9 with "signal
    // 9"; any other status is shown raw.
    if (WIFEXITED(status))
        ss << "exit status " << WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        ss << "signal " << WTERMSIG(status);
    else
        ss << "wait status " << status;
    ss << "; stdout: [" << out << "]; stderr: [" << err << "]; results: ["
       << results << "]";
    return ss.str();
}

namespace {

// The argument and environment vectors of a run, built before the fork.
struct exec_args {
    std::vector<std::string> argv_s;
    std::vector<std::string> env_s;
    std::vector<char*> argv;
    std::vector<char*> envp;

    explicit exec_args(const spec& s)
    {
        // With argv0 empty, argv[0] is the text after the last '/': "/bin/prog" gives "prog"; with
        // no '/', npos plus 1 wraps to 0 and the whole path is kept.
        argv_s.push_back(s.argv0.empty()
                         ? s.prog.substr(s.prog.rfind('/') + 1) : s.argv0);
        argv_s.insert(argv_s.end(), s.args.begin(), s.args.end());
        // The char* entries point into argv_s, which is not changed after this, so they stay valid
        // as long as this object lives.
        for (auto& a : argv_s)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        // A map keeps one value per name, so a name repeated in environ keeps its last value;
        // entries without '=' are dropped.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; e++) {
            const char* eq = std::strchr(*e, '=');
            if (eq != nullptr)
                env[std::string(*e, eq - *e)] = eq + 1;
        }
        // unsetenv is applied before setenv, so a name in both lists ends up set to the setenv
        // value.
        for (const auto& n : s.unsetenv)
            env.erase(n);
        for (const auto& v : s.setenv)
            env[v.first] = v.second;
        for (const auto& v : env)
            env_s.push_back(v.first + "=" + v.second);
        for (auto& e : env_s)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
};

// The part of every child after its descriptors are in place.
[[noreturn]] void
exec_child(const spec& s, const exec_args& a)
{
    // Descriptors 0 to 3 are set up by the caller; everything from 4 up is closed so the program
    // inherits no other open descriptor.
    close_from(4);
    ::execve(s.prog.c_str(), a.argv.data(), a.envp.data());
    child_fail(s.prog.c_str());
}

// Forks; the child leads a session of its own and has the run's umask.
pid_t
fork_session(const spec& s)
{
    pid_t pid = ::fork();
    if (pid == -1)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    // The umask is set before the caller's redirects, so it also applies to the output files they
    // create, not only to files the program makes.
    if (pid == 0) {
        if (::setsid() == -1)
            child_fail("setsid");
        ::umask(s.mask);
    }
    return pid;
}

void
move_fd(int from, int to)
{
    // When from already equals to, nothing is done; dup2 leaves from open, and close_from in
    // exec_child closes it if it is 4 or above.
    if (from != to && ::dup2(from, to) == -1)
        child_fail("dup2");
}

} // namespace

running
start(const spec& s, const std::string& dir)
{
    // All argument and environment strings are built before fork, so the child only opens,
    // duplicates and execs.
    const exec_args a(s);
    const std::string in = s.stdin_file.empty() ? "/dev/null" : s.stdin_file;
    const std::string out = dir + "/" + out_name;
    const std::string err = dir + "/" + err_name;
    const std::string res = dir + "/" + res_name;

    pid_t pid = fork_session(s);
    if (pid == 0) {
        redirect(in, O_RDONLY, STDIN_FILENO);
        // O_TRUNC empties any file left in dir by an earlier run, so finish reads only this run's
        // output.
        redirect(out, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
        redirect(err, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
        // Descriptor 3 is placed before exec_child, whose close_from(4) leaves it open.
        redirect(res, O_WRONLY | O_CREAT | O_TRUNC, 3);
        exec_child(s, a);
    }

    running r;
    r.pid = pid;
    r.dir = dir;
    return r;
}

pid_t
start_fds(const spec& s, int out, int err, int res)
{
    const exec_args a(s);

    pid_t pid = fork_session(s);
    if (pid == 0) {
        redirect("/dev/null", O_RDONLY, STDIN_FILENO);
        // None of the three is 1 or 2, which are open in the caller, so
        // moving them in this order loses none.
        move_fd(out, STDOUT_FILENO);
        move_fd(err, STDERR_FILENO);
        move_fd(res, 3);
        exec_child(s, a);
    }
    return pid;
}

int
wait_for(pid_t pid)
{
    int status;
    // waitpid is retried when a signal interrupts it; any other error throws.
    while (::waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR)
            throw std::runtime_error(std::string("waitpid: ") +
                                     std::strerror(errno));
    }
    return status;
}

outcome
finish(const running& r)
{
    outcome o;
    // Waiting comes first, so the child has finished writing all three files before they are read.
    o.status = wait_for(r.pid);
    o.out = read_file(r.dir + "/" + out_name);
    o.err = read_file(r.dir + "/" + err_name);
    o.results = read_file(r.dir + "/" + res_name);
    return o;
}

outcome
run(const spec& s, const std::string& dir)
{
    return finish(start(s, dir));
}

std::string
read_file(const std::string& path)
{
    std::ifstream is(path.c_str(), std::ios::in | std::ios::binary);
    std::ostringstream ss;
    ss << is.rdbuf();
    return ss.str();
}

void
write_file(const std::string& path, const std::string& contents)
{
    std::ofstream os(path.c_str(), std::ios::out | std::ios::binary |
                                       std::ios::trunc);
    os << contents;
    if (!os)
        throw std::runtime_error("Cannot write " + path);
}

std::string
mask_lines(const std::string& text)
{
    static const std::regex line_re("Line [0-9]+: ");
    return std::regex_replace(text, line_re, "Line @: ");
}

std::string
tcs(const std::vector<std::pair<std::string, std::string> >& tcs)
{
    std::ostringstream ss;
    // For {{"a", "passed"}} the text is the header line, an empty line, "tcs-count: 1", "tc-start:
    // a" and "tc-end: a, passed".
    ss << "Content-Type: application/X-vup-tcs; version=\"1\"\n\n"
       << "tcs-count: " << tcs.size() << "\n";
    for (const auto& t : tcs)
        ss << "tc-start: " << t.first << "\n"
           << "tc-end: " << t.first << ", " << t.second << "\n";
    return ss.str();
}

std::string
make_dir(const std::string& parent, const std::string& name)
{
    const std::string p = parent + "/" + name;
    // An existing path makes mkdir fail and this throw, so a returned path was created by this
    // call.
    if (::mkdir(p.c_str(), 0755) == -1)
        throw std::runtime_error("mkdir " + p + ": " + std::strerror(errno));
    return p;
}

bool
is_empty_dir(const std::string& path)
{
    DIR* d = ::opendir(path.c_str());
    // A path that cannot be opened as a directory counts as not empty.
    if (d == nullptr)
        return false;
    bool empty = true;
    // Every entry is read even after one is found, and only then is the directory closed.
    while (struct dirent* de = ::readdir(d)) {
        const std::string n = de->d_name;
        if (n != "." && n != "..")
            empty = false;
    }
    ::closedir(d);
    return empty;
}

bool
exists(const std::string& path)
{
    struct stat sb;
    return ::lstat(path.c_str(), &sb) == 0;
}

} // namespace subject
