//
// vup-format: prints text wrapped to the terminal, behind an optional tag.
//

#define VUPXX_MODULE "tools/vup-format.cpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include <velkor-fsize.h>
#include <vup-c.h>
#include <vup-c++.hpp>

namespace {

// The largest start column that -l takes.
const size_t max_length = 1024;

} // namespace

class vup_format : public vup::application::app {
    static const char* m_description;

    size_t m_length;
    std::string m_tag;
    bool m_repeat;

protected:
    std::string specific_args() const override;
    options_set specific_options() const override;
    void process_option(int ch, const char* arg) override;
    int main() override;

public:
    vup_format();
};

const char* vup_format::m_description =
    "vup-format is a tool that formats text messages to fit inside the "
    "terminal's size.  Messages can be fed either through the standard "
    "input or as arguments to the program.  Each independent line is "
    "treated as a different paragraph.";

vup_format::vup_format() :
    app(m_description, "vup-format(1)", "vup(7)"),
    m_length(0),
    m_repeat(false)
{
}

std::string
vup_format::specific_args() const
{
    return "[str1 [.. strN]]";
}

vup_format::options_set
vup_format::specific_options() const
{
    options_set opts;
    opts.insert(vup::application::option('l', "length", "Tag length"));
    opts.insert(vup::application::option('r', "", "Repeat tag on each line"));
    opts.insert(vup::application::option('t', "tag",
                                         "Tag to use for printing"));
    return opts;
}

void
vup_format::process_option(int ch, const char* arg)
{
    switch (ch) {
    case 'l': {
        // Digits only: a sign or other text is no length, and a huge one
        // would only pad each line without end.
        const std::string text(arg);
        size_t value = 0;
        bool valid = !text.empty();
        for (std::string::size_type i = 0; valid && i < text.length(); i++) {
            if (text[i] < '0' || text[i] > '9')
                valid = false;
            else {
                value = value * 10 + static_cast<size_t>(text[i] - '0');
                if (value > max_length)
                    valid = false;
            }
        }
        if (!valid)
            throw vup::application::usage_error(
                "Invalid length `%s'; it must be a whole number from 0 to "
                "%zu.", arg, max_length);
        m_length = value;
        if (m_length < m_tag.length())
            throw std::runtime_error("Length must be greater than tag's "
                                     "length");
        break;
    }

    case 'r':
        m_repeat = true;
        break;

    case 't':
        m_tag = arg;
        if (m_length < m_tag.length())
            m_length = m_tag.length();
        break;

    default:
        vup_sanity_inv(VUPXX_MODULE, __LINE__, "0");
    }
}

int
vup_format::main()
{
    std::string text;

    if (m_argc > 0) {
        for (int i = 0; i < m_argc; i++) {
            if (i > 0)
                text += " ";
            text += m_argv[i];
        }
        text += "\n";
    } else {
        // The wrapper takes a C string: a NUL byte would end the text
        // there and drop the rest unseen, so such input is refused.
        std::string line;
        errno = 0;
        for (unsigned long number = 1; std::getline(std::cin, line);
             number++) {
            if (line.find('\0') != std::string::npos)
                throw std::runtime_error("Line " + std::to_string(number) +
                                         " of the standard input holds a "
                                         "NUL byte; the text cannot be "
                                         "formatted");
            text += line + "\n";
        }
        // The standard input shares the C library's stream, which keeps
        // the error: a failed read (a directory reads as EISDIR) is no end
        // of the text.
        if (std::cin.bad() || std::ferror(stdin))
            throw std::runtime_error(
                std::string("Cannot read standard input: ") +
                std::strerror(errno != 0 ? errno : EIO));
    }

    std::cout << vup::ui::format_text_with_tag(
                     text, m_tag, m_repeat,
                     static_cast<unsigned>(m_length))
              << "\n";

    return EXIT_SUCCESS;
}

int
main(int argc, char* const* argv)
{
    // A write past a file-size limit fails (EFBIG) and is reported with
    // its file rather than ending the tool.
    if (velkor_fsize_as_error() == -1) {
        std::perror("vup-format: cannot ignore SIGXFSZ");
        return EXIT_FAILURE;
    }
    return vup_format().run(argc, argv);
}
