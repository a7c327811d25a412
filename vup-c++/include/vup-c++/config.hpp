// The built-in configuration variables.
#ifndef VUP_CXX_CONFIG_HPP
#define VUP_CXX_CONFIG_HPP

#include <map>
#include <string>

namespace vup {
namespace config {

bool has(const std::string& varname);
// The value of a built-in variable; a name that is none of them ends the
// process with a precondition report, so ask has() first for a name that
// comes from outside.
const std::string& get(const std::string& varname);
const std::map<std::string, std::string>& get_all();

// Forgets the loaded values so that the next query reads the environment.
void __reinit();

} // namespace config
} // namespace vup

#endif
