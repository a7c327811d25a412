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

#include "subject.hpp"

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

} // namespace cases

#endif
