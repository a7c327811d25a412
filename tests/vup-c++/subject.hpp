//
// Runs a framework test program as a child, the way its callers do, and
// collects what it wrote: standard output, standard error, the results
// stream (sent to descriptor 3 with "-r 3") and the exit status.
//
// The child gets a session of its own, so nothing the program or its test
// cases signal can reach the process that runs these tests.
//

#ifndef VELKOR_TESTS_VUP_CXX_SUBJECT_HPP
#define VELKOR_TESTS_VUP_CXX_SUBJECT_HPP

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace subject {

// What to run and how.
struct spec {
    std::string prog;                  // absolute path of the program
    std::string argv0;                 // argv[0]; the program's leaf by default
    std::vector<std::string> args;     // arguments after argv[0]
    std::map<std::string, std::string> setenv; // variables to set
    std::vector<std::string> unsetenv; // variables to remove
    mode_t mask = 022;                 // umask of the child
    std::string stdin_file;            // standard input; /dev/null if empty
};

// What came out of one run.
struct outcome {
    int status = -1;        // raw wait status
    std::string out;        // standard output
    std::string err;        // standard error
    std::string results;    // what went to descriptor 3

    bool exited(int code) const;
    std::string describe() const;
};

// A started child whose output goes to files in dir.
struct running {
    pid_t pid = -1;
    std::string dir;
};

// Starts the program; its output goes to files in the directory "dir",
// which must exist.
running start(const spec& s, const std::string& dir);

// Starts the program with its standard output, standard error and
// descriptor 3 on the given descriptors, which the caller keeps.
pid_t start_fds(const spec& s, int out, int err, int res);

// Waits for a started program and collects its output.
outcome finish(const running& r);

// Waits for a started program and returns its raw wait status.
int wait_for(pid_t pid);

// start() and finish() in one.
outcome run(const spec& s, const std::string& dir);

// Reads a whole file; an unreadable file gives the empty text.
std::string read_file(const std::string& path);

// Writes a whole file.
void write_file(const std::string& path, const std::string& contents);

// The text with every "Line <digits>: " turned into "Line @: ", so that
// failure reasons can be compared without their source lines.
std::string mask_lines(const std::string& text);

// The results stream that a run of the given test cases writes; every
// outcome is "passed", "failed, <reason>" or "skipped, <reason>".
std::string tcs(const std::vector<std::pair<std::string, std::string> >& tcs);

// Makes a fresh directory below "parent" and returns its path.
std::string make_dir(const std::string& parent, const std::string& name);

// Whether the path is a directory without entries.
bool is_empty_dir(const std::string& path);

// Whether the path exists (a dangling symbolic link counts).
bool exists(const std::string& path);

} // namespace subject

#endif
