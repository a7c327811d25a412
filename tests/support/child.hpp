//
// Runs a program as a child of a test and collects what it did: its wait
// status, standard output, standard error and what it wrote to descriptor 3
// (where framework test programs send their results with "-r 3").
//
// The child leads a session of its own, so nothing it signals can reach
// the test; it starts with no blocked signals and with only descriptors 0
// to 3 open.  Like every helper a test case starts (vkhelper.h), it is
// killed when the test case's process that started it ends.
//

#ifndef VELKOR_TESTS_SUPPORT_CHILD_HPP
#define VELKOR_TESTS_SUPPORT_CHILD_HPP

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace child {

// What to run and how.
struct invocation {
    std::vector<std::string> argv;             // argv[0] names the program
    std::string path;                          // file to run; argv[0] if empty
    std::map<std::string, std::string> setenv; // variables to set
    std::vector<std::string> unsetenv;         // variables to remove
    mode_t mask = 022;                         // umask of the child
    std::string input;                         // standard input
    std::string chdir;                         // working directory, if any
    uid_t user = (uid_t)-1;                    // when set, the user and
                                               // group id to run as, with
                                               // no other groups
    bool results = true;                       // collect descriptor 3; when
                                               // false it is closed
    unsigned closed = 0;                       // bit N set: descriptor N
                                               // (0 to 2) closed instead
    long long fsize = -1;                      // when not -1, the child's
                                               // file-size limit in bytes
                                               // (RLIMIT_FSIZE, soft and
                                               // hard), as `ulimit -f' sets
};

// What came out of one run.
struct outcome {
    int status = -1;         // raw wait status
    std::string out;         // standard output
    std::string err;         // standard error
    std::string results;     // what went to descriptor 3

    bool exited(int code) const;
    bool signalled(int signo) const;
    // The exit status, or -1 when the child did not exit.
    int exit_status() const;
    // How the run ended and what it wrote, on one line.
    std::string describe() const;
};

// A started child and the files that collect its output.
struct running {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int results = -1;
};

// Starts the program.  Its output goes to the files "stdout", "stderr" and
// "results" in the directory dir, which must exist; with an empty dir, to
// files that have no name.
running start(const invocation& inv, const std::string& dir = "");

// Waits for a started child and collects its output.
outcome finish(running& r);

// start() and finish() in one.
outcome run(const invocation& inv, const std::string& dir = "");

// Starts the program with its standard output, standard error and
// descriptor 3 on the given descriptors, which the caller keeps.
pid_t start_fds(const invocation& inv, int out, int err, int results);

// Waits for a child and returns its raw wait status.
int wait_for(pid_t pid);

// Whether a child has ended, without collecting it: a loop that waits for
// something the child is to do stops when it never will.
bool has_ended(pid_t pid);

// Starts a process as another user (uid and gid, no other groups), killed
// when the caller ends, that runs body with dir open as its first argument;
// body calls its second argument once it has done what the caller waits
// for.  Returns the process's pid then, or -1 (the process reaped) when it
// ended or could not become the user first.
pid_t start_as_user(const std::string& dir, uid_t uid, gid_t gid,
                    const std::function<void(int, const std::function<void()>&)>& body);

// Reads a whole file; an unreadable file gives the empty text.
std::string read_file(const std::string& path);

// Writes a whole file.
void write_file(const std::string& path, const std::string& contents);

// Every occurrence of "from" in text replaced by "to".
std::string replace_all(std::string text, const std::string& from,
                        const std::string& to);

// Reports both texts on standard output when they differ and tells
// whether they were equal.
bool same_text(const std::string& what, const std::string& got,
               const std::string& expected);

// Tells whether the run exited with status, and reports on standard output
// under name how it ended when it did not.
bool exited_as(const std::string& name, const outcome& o, int status);

// Compares a run with its expected exit status, standard output and
// standard error, reporting each difference on standard output under name;
// whether all three matched.
bool same_outcome(const std::string& name, const outcome& o, int status,
                  const std::string& out, const std::string& err);

} // namespace child

#endif
