// Access to the process environment.
#include "vup-c++/c.hpp"
#include "vup-c++/env.hpp"
#include "vup-c++/exceptions.hpp"

bool
vup::env::has(const std::string& name)
{
    // Each wrapper passes the name on as a C string; set and unset turn a C error into
    // std::runtime_error through throw_vup_error.
    return vup_env_has(name.c_str());
}

std::string
vup::env::get(const std::string& name)
{
    return vup_env_get(name.c_str());
}

void
vup::env::set(const std::string& name, const std::string& value)
{
    vup_error_t err = vup_env_set(name.c_str(), value.c_str());
    if (vup_is_error(err))
        vup::throw_vup_error(err);
}

void
vup::env::unset(const std::string& name)
{
    vup_error_t err = vup_env_unset(name.c_str());
    if (vup_is_error(err))
        vup::throw_vup_error(err);
}
