// Access to the process environment.
#ifndef VUP_CXX_ENV_HPP
#define VUP_CXX_ENV_HPP

#include <string>

namespace vup {
namespace env {

bool has(const std::string& name);
// The value of a variable that is set; asking for one that is not set ends
// the process with a precondition report, so ask has() first.
std::string get(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);

} // namespace env
} // namespace vup

#endif
