// Access to the process environment.
#ifndef VUP_CXX_ENV_HPP
#define VUP_CXX_ENV_HPP

#include <string>

namespace vup {
namespace env {

bool has(const std::string& name);
std::string get(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);

} // namespace env
} // namespace vup

#endif
