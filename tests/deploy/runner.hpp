//
// Helpers of the installer's tests: running deploy and outside tools as
// children, and small file utilities.  All paths are relative to the test
// case's work directory unless they are absolute.
//

#ifndef TESTS_DEPLOY_RUNNER_HPP
#define TESTS_DEPLOY_RUNNER_HPP

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "child.hpp"
#include "tcvar.hpp"

namespace runner {

// What a child did: its exit status (-1 when it did not exit) and what it
// wrote to standard output and standard error.
struct result {
    int status = -1;
    int signal = 0; // the signal that ended it, or 0
    std::string out;
    std::string err;
};

// Runs prog with args (argv[0] is prog), with extra environment variables,
// and waits for it.
result run(const std::string& prog, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env = {});

// The deploy program under test (configuration variable "deploy").
std::string deploy(const vup::tests::tc& tc);
// Runs deploy with args.
result deploy(const vup::tests::tc& tc, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {});

// The environment that preloads the failure injector (configuration
// variable "hideonce") into deploy, with its rules (DEPLOY_TEST_FAIL) when
// given.
std::map<std::string, std::string> preloaded(const vup::tests::tc& tc,
                                             const std::string& rules = "");

// Fails the test case unless deploy exited with 0 and wrote nothing to
// standard error.
void check_ok(const result& r);

// Standard output of a shell command line made by the test itself.
std::string shell(const std::string& command);

// The first word of the standard output of a digest tool run on path.
std::string tool_digest(const std::string& tool, const std::string& path);

// Files.
void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
std::string random_bytes(size_t size, unsigned seed);
bool exists(const std::string& path);
struct stat lstat_of(const std::string& path);
std::string cwd();
void make_dir(const std::string& path);

// Gives the test case a mount name space of its own whose mounts reach no
// other; skips the test case where that cannot be had (not root, no name
// spaces).
void private_mounts();
// Mounts what (a directory, bound, or a tmpfs with options) on dir; fails
// the test case when that cannot be done.
void bind_mount(const std::string& what, const std::string& dir);
void tmpfs_mount(const std::string& dir, const std::string& options);
// Puts a user database holding only root and nobody, and the group
// database given, in the place of the system's, in a mount name space of
// the test case's own (as private_mounts gives).
void own_user_db(const std::string& group);

// The lines of a file, without their newlines.
std::vector<std::string> lines(const std::string& path);

// Decodes a name written with the visual encoding.
std::string unvis(const std::string& encoded);

// The value of field "key=" of a log line, or "" when it has none.
std::string field(const std::string& line, const std::string& key);

// The text with every temporary name "inst." plus six letters or digits
// shown as the template "inst.XXXXXX".
std::string masked(std::string text);

// The text of error number e.
std::string error_text(int e);

} // namespace runner

#endif
