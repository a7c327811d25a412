// Lines for standard output that arrive whole or not at all.
#ifndef VUP_CXX_SRC_STDOUT_LINES_HPP
#define VUP_CXX_SRC_STDOUT_LINES_HPP

#include <string>

namespace vup {
namespace detail {

// Writes each line of `text' (each ending in a newline; a last piece
// without one gets one) to standard output, after what std::cout and the
// C library's stream hold, each in one write: a line that does not go out
// whole is taken back from a regular file, and the failure is thrown as a
// std::runtime_error "Cannot write to standard output: CAUSE".
void write_stdout_lines(const std::string& text);

} // namespace detail
} // namespace vup

#endif
