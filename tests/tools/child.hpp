//
// Runs a program as a child in a session of its own, so that nothing it
// signals can reach the test runner, and collects what it wrote.
//

#ifndef VELKOR_TESTS_TOOLS_CHILD_HPP
#define VELKOR_TESTS_TOOLS_CHILD_HPP

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace child {

struct spec {
    std::vector<std::string> argv;               // argv[0] is the program
    std::map<std::string, std::string> setenv;   // variables to set
    std::vector<std::string> unsetenv;           // variables to remove
    mode_t mask = 022;                           // umask of the child
    std::string input;                           // standard input
    std::string chdir;                           // working directory, if any
};

struct outcome {
    int status = -1;         // raw wait status
    std::string out;         // standard output
    std::string err;         // standard error
    std::string results;     // what went to descriptor 3

    bool exited(int code) const;
    bool signalled(int signo) const;
    std::string describe() const;
};

// Runs the program to its end; its files go to the directory dir, which
// must exist.
outcome run(const spec& s, const std::string& dir);

// Starts the program and returns at once; wait for it with finish().
pid_t start(const spec& s, const std::string& dir);
outcome finish(pid_t pid, const std::string& dir);

std::string read_file(const std::string& path);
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
