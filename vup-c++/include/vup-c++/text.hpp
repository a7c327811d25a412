// Text helpers.
#ifndef VUP_CXX_TEXT_HPP
#define VUP_CXX_TEXT_HPP

#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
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
// must make up the value.  A negative text is out of an unsigned type's
// range (the stream alone would read "-1" as the largest value).
template <typename T>
T
to_type(const std::string& str)
{
    bool negative = false;
    if constexpr (std::is_integral<T>::value && std::is_unsigned<T>::value) {
        const std::string::size_type first =
            str.find_first_not_of(" \t\n\v\f\r");
        negative = first != std::string::npos && str[first] == '-';
    }

    std::istringstream is(str);
    T value = T();
    is >> value;
    if (negative || is.fail() || !is.eof())
        throw std::runtime_error("Cannot convert string to requested type");
    return value;
}

} // namespace text
} // namespace vup

#endif
