// Glob matching over '*' and '?'.
#ifndef VUP_CXX_EXPAND_HPP
#define VUP_CXX_EXPAND_HPP

#include <string>
#include <vector>

namespace vup {
namespace expand {

bool is_glob(const std::string& glob);
bool matches_glob(const std::string& glob, const std::string& candidate);

// The candidates that glob matches, in the container's order.
template <class T>
std::vector<std::string>
expand_glob(const std::string& glob, const T& candidates)
{
    std::vector<std::string> exp;
    for (typename T::const_iterator iter = candidates.begin();
         iter != candidates.end(); ++iter) {
        if (matches_glob(glob, *iter))
            exp.push_back(*iter);
    }
    return exp;
}

} // namespace expand
} // namespace vup

#endif
