// Text helpers.
#ifndef VUP_CXX_TEXT_HPP
#define VUP_CXX_TEXT_HPP

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vup {
namespace text {

bool to_bool(const std::string& str);
std::string to_lower(const std::string& str);
std::string trim(const std::string& str);
std::vector<std::string> split(const std::string& str,
                               const std::string& delim);

// The elements in iteration order with separator between neighbours.
template <class T>
std::string
join(const T& words, const std::string& separator)
{
    std::string str;
    typename T::const_iterator iter = words.begin();
    while (iter != words.end()) {
        str += *iter;
        ++iter;
        if (iter != words.end())
            str += separator;
    }
    return str;
}

// The value as the standard output operator writes it.
template <typename T>
std::string
to_string(const T& ob)
{
    std::ostringstream ss;
    ss << ob;
    return ss.str();
}

// The value read from the text by the standard input operator; the whole text
// must make up the value.
template <typename T>
T
to_type(const std::string& str)
{
    std::istringstream is(str);
    T value = T();
    is >> value;
    if (is.fail() || !is.eof())
        throw std::runtime_error("Cannot convert string to requested type");
    return value;
}

} // namespace text
} // namespace vup

#endif
