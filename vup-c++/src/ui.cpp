// Text wrapped to the terminal through the C binding's wrapper.
#include "vup-c++/c.hpp"
#include "vup-c++/exceptions.hpp"
#include "vup-c++/ui.hpp"

std::string
vup::ui::format_text_with_tag(const std::string& text, const std::string& tag,
                              bool repeat, unsigned col)
{
    vup_dynstr_t dest;
    // Once this succeeds, dest must be finalised on every path, and each later exit below calls
    // vup_dynstr_fini.
    vup_error_t err = vup_dynstr_init(&dest);
    if (vup_is_error(err))
        vup::throw_vup_error(err);

    // The text goes in as the argument of "%s", so any % in it prints literally and is not read as
    // a format.
    err = vup_ui_format_fmt(&dest, tag.c_str(), repeat, col, "%s",
                            text.c_str());
    if (vup_is_error(err)) {
        vup_dynstr_fini(&dest);
        vup::throw_vup_error(err);
    }

    std::string formatted;
    // Copying into std::string may throw bad_alloc, so the C buffer is released before the
    // exception continues.
    try {
        formatted = vup_dynstr_cstring(&dest);
    } catch (...) {
        vup_dynstr_fini(&dest);
        throw;
    }
    vup_dynstr_fini(&dest);
    return formatted;
}

std::string
vup::ui::format_text(const std::string& text)
{
    return format_text_with_tag(text, "", false, 0);
}

std::string
vup::ui::format_error(const std::string& prog_name, const std::string& error)
{
    // Error, warning and info messages pass prog_name plus ": " as the tag with repeat set, while
    // format_text passes an empty tag and clears it.
    return format_text_with_tag("ERROR: " + error, prog_name + ": ", true, 0);
}

std::string
vup::ui::format_warning(const std::string& prog_name,
                        const std::string& error)
{
    return format_text_with_tag("WARNING: " + error, prog_name + ": ", true,
                                0);
}

std::string
vup::ui::format_info(const std::string& prog_name, const std::string& msg)
{
    return format_text_with_tag(msg, prog_name + ": ", true, 0);
}
