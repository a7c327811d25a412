// The built-in configuration variables, loaded on first use.
#define VUPXX_MODULE "vup-c++/config.cpp"

#include "vup-c++/config.hpp"
#include "sanity.hpp"

namespace {

std::map<std::string, std::string> m_variables;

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
    VUPXX_PRE(m_variables.empty());

    for (const char* name : names)
        m_variables[name] = vup_config_get(name);

    VUPXX_POST(!m_variables.empty());
}

} // namespace

bool
vup::config::has(const std::string& varname)
{
    if (m_variables.empty())
        load_variables();
    return m_variables.find(varname) != m_variables.end();
}

const std::string&
vup::config::get(const std::string& varname)
{
    if (m_variables.empty())
        load_variables();
    VUPXX_PRE(has(varname));
    return m_variables.find(varname)->second;
}

const std::map<std::string, std::string>&
vup::config::get_all()
{
    if (m_variables.empty())
        load_variables();
    return m_variables;
}

void
vup::config::__reinit()
{
    __vup_config_reinit();
    m_variables.clear();
}
