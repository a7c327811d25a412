// Exceptions of the C++ binding and the bridge from C-binding errors.
#ifndef VUP_CXX_EXCEPTIONS_HPP
#define VUP_CXX_EXCEPTIONS_HPP

#include <stdexcept>
#include <string>

#include <vup-c++/c.hpp>

namespace vup {

// A failed system call made by C++ code of the framework.  The text is
// "who: message: <system text for the error number>".
class system_error : public std::runtime_error {
    int m_sys_err;
    mutable std::string m_message;

public:
    system_error(const std::string& who, const std::string& message,
                 int sys_err);
    ~system_error() noexcept override;

    int code() const noexcept;
    const char* what() const noexcept override;
};

// Renders a C-binding error into a std::runtime_error, releases the C error
// and throws.  Never returns.
[[noreturn]] void throw_vup_error(vup_error_t err);

} // namespace vup

#endif
