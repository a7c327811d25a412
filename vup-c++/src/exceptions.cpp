// Exceptions of the C++ binding.
#define VUPXX_MODULE "vup-c++/src/exceptions.cpp"

#include <cstring>

#include "vup-c++/exceptions.hpp"
#include "sanity.hpp"

namespace {

// Shared by every conversion of a C error; the framework is single-threaded.
char error_text[4096];

} // namespace

vup::system_error::system_error(const std::string& who,
                                const std::string& message, int sys_err) :
    std::runtime_error(who + ": " + message),
    m_sys_err(sys_err)
{
}

vup::system_error::~system_error() noexcept
{
}

int
vup::system_error::code() const noexcept
{
    return m_sys_err;
}

const char*
vup::system_error::what() const noexcept
{
    try {
        // Built once and kept in m_message, so later calls return the same pointer.
        if (m_message.empty()) {
            m_message = std::string(std::runtime_error::what()) + ": ";
            m_message += std::strerror(m_sys_err);
        }
        return m_message.c_str();
    } catch (...) {
        return "Unable to format system_error message";
    }
}

void
vup::throw_vup_error(vup_error_t err)
{
    VUPXX_PRE(vup_is_error(err));

    // The text is formatted before the error is freed and is copied into the exception, so
    // error_text can be reused by the next conversion.
    vup_error_format(err, error_text, sizeof(error_text));
    vup_error_free(err);

    throw std::runtime_error(error_text);
}
