// Text helpers.
#define VUPXX_MODULE "vup-c++/src/text.cpp"

#include <cctype>

#include "vup-c++/exceptions.hpp"
#include "vup-c++/text.hpp"
#include "sanity.hpp"

bool
vup::text::to_bool(const std::string& str)
{
    // On an error value the call throws before b is read.
    bool b;
    vup_error_t err = vup_text_to_bool(str.c_str(), &b);
    if (vup_is_error(err))
        vup::throw_vup_error(err);
    return b;
}

std::string
vup::text::to_lower(const std::string& str)
{
    std::string lc;
    lc.reserve(str.length());
    // std::tolower takes an unsigned char value, so a negative char would be undefined input.
    for (char ch : str)
        lc += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lc;
}

std::string
vup::text::trim(const std::string& str)
{
    // Only spaces and tabs are trimmed, and all-blank input yields "".
    std::string::size_type first = str.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    std::string::size_type last = str.find_last_not_of(" \t");
    // For " ab ", first is 1 and last is 2, so substr(1, 2) yields "ab".
    return str.substr(first, last - first + 1);
}

std::vector<std::string>
vup::text::split(const std::string& str, const std::string& delim)
{
    // An empty delimiter would match at pos every time without advancing it.
    VUPXX_PRE(!delim.empty());

    std::vector<std::string> words;
    std::string::size_type pos = 0;
    while (pos < str.length()) {
        std::string::size_type newpos = str.find(delim, pos);
        // Empty words are skipped: "a,,b," split on "," yields {"a", "b"}.
        if (newpos != pos)
            words.push_back(str.substr(pos, newpos == std::string::npos ?
                                                std::string::npos :
                                                newpos - pos));
        if (newpos == std::string::npos)
            break;
        pos = newpos + delim.length();
    }
    return words;
}
