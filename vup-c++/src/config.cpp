// The built-in configuration variables, loaded on first use.
#define VUPXX_MODULE "vup-c++/src/config.cpp"

#include "vup-c++/config.hpp"
#include "sanity.hpp"

namespace {

// Never destroyed: every test-case child ends with exit(), and freeing the
// variables there would write to (and so copy) the heap pages that hold
// them, once per child.
std::map<std::string, std::string>&
variables()
{
    static std::map<std::string, std::string>* m =
        new std::map<std::string, std::string>();
    return *m;
}

const char* const names[] = {
    "vup_arch",
    "vup_confdir",
    "vup_libexecdir",
    "vup_machine",
    "vup_pkgdatadir",
    "vup_shell",
    "vup_workdir",
};

void
load_variables()
{
    VUPXX_PRE(variables().empty());

    for (const char* name : names)
        variables()[name] = vup_config_get(name);

    VUPXX_POST(!variables().empty());
}

} // namespace

bool
vup::config::has(const std::string& varname)
{
    if (variables().empty())
        load_variables();
    return variables().find(varname) != variables().end();
}

const std::string&
vup::config::get(const std::string& varname)
{
    if (variables().empty())
        load_variables();
    VUPXX_PRE(has(varname));
    return variables().find(varname)->second;
}

const std::map<std::string, std::string>&
vup::config::get_all()
{
    if (variables().empty())
        load_variables();
    return variables();
}

void
vup::config::__reinit()
{
    __vup_config_reinit();
    variables().clear();
}
