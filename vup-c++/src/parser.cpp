// Syntax errors of the framework's text formats.
#include <sstream>

#include "vup-c++/parser.hpp"

namespace parser = vup::parser;

// The pair base keeps the line number as first and the message as second; the runtime_error base
// holds the bare message.
parser::parse_error::parse_error(size_t line, std::string msg) :
    std::runtime_error(msg),
    std::pair<size_t, std::string>(line, msg)
{
}

parser::parse_error::~parse_error() noexcept
{
}

const char*
parser::parse_error::what() const noexcept
{
    try {
        // The text is built into m_msg, a member, so the pointer returned stays valid until the
        // next call or the error's end.
        std::ostringstream oss;
        oss << "LONELY PARSE ERROR: " << first << ": " << second;
        m_msg = oss.str();
        return m_msg.c_str();
    } catch (...) {
        // Formatting may throw, which a noexcept what() must not let out, so a fixed text stands
        // in.
        return "Could not format message for parsing error.";
    }
}

parser::parse_errors::parse_errors() :
    std::runtime_error("No parsing errors yet")
{
}

parser::parse_errors::parse_errors(const parse_errors& pe) :
    std::runtime_error("No parsing errors yet"),
    std::vector<parse_error>(pe)
{
}

parser::parse_errors::~parse_errors() noexcept
{
}

parser::parse_errors&
parser::parse_errors::operator=(const parse_errors& pe)
{
    // Only the errors are copied; m_msg is rebuilt on the next what().
    std::vector<parse_error>::operator=(pe);
    return *this;
}

const char*
parser::parse_errors::what() const noexcept
{
    try {
        std::ostringstream oss;
        // One "line: message" line per error; an empty list yields an empty text.
        for (const_iterator iter = begin(); iter != end(); ++iter)
            oss << (*iter).first << ": " << (*iter).second << "\n";
        m_msg = oss.str();
        return m_msg.c_str();
    } catch (...) {
        return "Could not format messages for parsing errors.";
    }
}
