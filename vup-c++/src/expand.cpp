// Glob matching.
#include "vup-c++/c.hpp"
#include "vup-c++/exceptions.hpp"
#include "vup-c++/expand.hpp"

bool
vup::expand::is_glob(const std::string& glob)
{
    return vup_expand_is_glob(glob.c_str());
}

bool
vup::expand::matches_glob(const std::string& glob,
                          const std::string& candidate)
{
    // Set only when the call succeeds; the error path throws, so an unset result is never
    // returned.
    bool result;
    vup_error_t err = vup_expand_matches_glob(glob.c_str(),
                                              candidate.c_str(), &result);
    if (vup_is_error(err))
        vup::throw_vup_error(err);
    return result;
}
