// Text wrapped to the terminal.
#ifndef VUP_CXX_UI_HPP
#define VUP_CXX_UI_HPP

#include <string>

namespace vup {
namespace ui {

// app::usage calls this with repeat false, passing col 0 for the usage line and, for each option
// row, the widest option argument's length plus 11.
std::string format_text_with_tag(const std::string& text,
                                 const std::string& tag, bool repeat,
                                 unsigned col = 0);
std::string format_text(const std::string& text);
// The error, warning and info forms take the program name first; app::run passes m_prog_name,
// which falls back to "vup" when no name can be found.
std::string format_error(const std::string& prog_name,
                         const std::string& error);
std::string format_warning(const std::string& prog_name,
                           const std::string& error);
std::string format_info(const std::string& prog_name,
                        const std::string& msg);

} // namespace ui
} // namespace vup

#endif
