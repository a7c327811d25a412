//
// Table-driven runs of a helper test program: each case names the test
// cases to select, the -v settings and environment to give, and the exact
// results stream, output and exit status to expect.
//

#ifndef VELKOR_TESTS_VUP_CXX_CASES_HPP
#define VELKOR_TESTS_VUP_CXX_CASES_HPP

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child.hpp"

namespace cases {

// One run.  In every text, "@D" stands for a scratch directory of the case
// (outside the work directory handed to the program) and "@W" for that work
// directory.
struct run_case {
    std::string what;                        // shown when the case fails
    std::vector<std::string> names;          // test cases to select
    std::vector<std::string> vars;           // -v settings
    std::vector<std::pair<std::string, std::string> > results; // tc, outcome
    std::string out;                         // exact standard output
    std::string err;                         // exact standard error
    std::vector<std::string> present;        // paths that must exist after
    std::vector<std::string> absent;         // paths that must not exist after
    std::map<std::string, std::string> env;  // environment to add
    mode_t mask = 022;                       // umask of the program
    std::string srcdir;                      // -s; the program's by default
    std::function<void(const std::string&)> setup; // given @D, before the run
    bool addresses = false;                  // read every address (0x and
                                             // 4 or more hex digits) in
                                             // the results as "0x@"
};

// The fixed parts of every run of one program.
struct program {
    std::string path;   // absolute path of the program
    std::string srcdir; // given with -s
};

// Runs one case below "parent" and ends the running test case as failed
// with a reason that names the case when anything differs.  Returns the
// scratch directory of the case.
std::string check(const program& p, const run_case& c,
                  const std::string& parent);

// Runs every case of a table, each in its own scratch directory.
void check_all(const program& p, const std::vector<run_case>& table);

// The text with "@D" and "@W" replaced.
std::string expand(const std::string& text, const std::string& d,
                   const std::string& w);

// Ends the running test case as failed with "what: " and the detail.
[[noreturn]] void failure(const std::string& what, const std::string& detail);

// The current directory as a text.
std::string cwd();

// A run of the program at path with the program's leaf as argv[0].
child::invocation invoke(const std::string& path);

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

} // namespace cases

#endif
