// The frame of every C++ test program and framework tool.
#define VUPXX_MODULE "vup-c++/src/application.cpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <streambuf>

#include <unistd.h>

#include "vup-c++/application.hpp"
#include "vup-c++/ui.hpp"
#include "sanity.hpp"
#include "stdout_lines.hpp"
#include "vup-c-private.h"

namespace app_ns = vup::application;

namespace {

// Standard output as std::cout writes it, straight into the C library's
// stream as the synchronised standard buffer does, but keeping why a write
// failed: the stream stops writing once it has failed, and by the time the
// program ends errno tells something else.
class stdout_buf : public std::streambuf {
    // errno of the first failed write; 0 while every write has gone out.
    int m_error = 0;

    // Only the first failure is kept, since later ones usually follow from it; EIO stands in when
    // the C library left errno at 0.
    void note_error()
    {
        if (m_error == 0)
            m_error = errno != 0 ? errno : EIO;
    }

protected:
    // An EOF argument is a flush request, not a character, so it goes to sync(); anything else is
    // one character passed to putc.
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
        // Cleared first so that an errno left over from earlier work is not blamed for this write.
        errno = 0;
        if (std::putc(traits_type::to_char_type(c), stdout) == EOF) {
            note_error();
            return traits_type::eof();
        }
        return c;
    }

    // A short count makes the ostream set badbit, after which it writes nothing more; the cause is
    // already in m_error by then.
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        errno = 0;
        const size_t written =
            std::fwrite(s, 1, static_cast<size_t>(n), stdout);
        if (written < static_cast<size_t>(n))
            note_error();
        return static_cast<std::streamsize>(written);
    }

    // Flushes the C library's buffer, so data held there can still fail here and is caught.
    int sync() override
    {
        errno = 0;
        if (std::fflush(stdout) != 0) {
            note_error();
            return -1;
        }
        return 0;
    }

public:
    // Flushes what is left; 0 when everything written went out, else why
    // not.
    int finish()
    {
        // Flushed once more because output may still sit in the stdio buffer; ferror also catches
        // failures of writes that went to stdout without passing through this buffer.
        sync();
        if (m_error == 0 && std::ferror(stdout))
            m_error = EIO;
        return m_error;
    }
};

// Has std::cout write through a buffer for as long as it lives.
class cout_through {
    // The buffer std::cout had before, handed back by rdbuf() and restored on destruction, so the
    // installed buffer must outlive this object.
    std::streambuf* const m_saved;

public:
    explicit cout_through(std::streambuf* buf) :
        m_saved(std::cout.rdbuf(buf))
    {
    }
    ~cout_through() { std::cout.rdbuf(m_saved); }

    cout_through(const cout_through&) = delete;
    cout_through& operator=(const cout_through&) = delete;
};

} // namespace

// Both C++ and C buffers are flushed first so that earlier output comes before these lines on the
// descriptor. Each line goes out with its own vup_io_write_full call; a last line without '\n'
// gets one, so "a\nb" is written as "a\n" then "b\n", and empty text writes nothing.
void
vup::detail::write_stdout_lines(const std::string& text)
{
    std::cout.flush();
    std::fflush(stdout);
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        std::string line;
        if (end == std::string::npos) {
            line = text.substr(start) + "\n";
            end = text.size();
        } else {
            line = text.substr(start, end + 1 - start);
        }
        const size_t done =
            vup_io_write_full(STDOUT_FILENO, line.data(), line.size());
        if (done != line.size()) {
            // errno is saved before vup_io_take_back can change it, so the message names the
            // write's failure.
            const int e = errno;
            vup_io_take_back(STDOUT_FILENO, done);
            throw std::runtime_error(
                std::string("Cannot write to standard output: ") +
                std::strerror(e));
        }
        start = end + 1;
    }
}

// ------------------------------------------------------------------------
// usage_error
// ------------------------------------------------------------------------

app_ns::usage_error::usage_error(const char* fmt, ...) :
    std::runtime_error("usage_error; message unformatted")
{
    // vsnprintf truncates to the size of m_text and always terminates it; what() returns this
    // text, not the placeholder given to runtime_error.
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(m_text, sizeof(m_text), fmt, ap);
    va_end(ap);
}

app_ns::usage_error::~usage_error() noexcept
{
}

const char*
app_ns::usage_error::what() const noexcept
{
    return m_text;
}

// ------------------------------------------------------------------------
// option
// ------------------------------------------------------------------------

app_ns::option::option(char ch, const std::string& arg,
                       const std::string& desc) :
    m_character(ch),
    m_argument(arg),
    m_description(desc)
{
}

// Compared as signed char, so on every platform characters above 127 sort before the ASCII ones,
// as they would where char is signed.
bool
app_ns::option::operator<(const option& o) const
{
    return static_cast<signed char>(m_character) <
           static_cast<signed char>(o.m_character);
}

// ------------------------------------------------------------------------
// app
// ------------------------------------------------------------------------

app_ns::app::app(const std::string& description, const std::string& manpage,
                 const std::string& global_manpage) :
    m_hflag(false),
    m_argc(-1),
    m_argv(NULL),
    m_prog_name(NULL),
    m_description(description),
    m_manpage(manpage),
    m_global_manpage(global_manpage)
{
    vup_init_objects();
}

app_ns::app::~app()
{
}

bool
app_ns::app::inited()
{
    // m_argc is -1 from construction until run() stores the real count.
    return m_argc != -1;
}

app_ns::app::options_set
app_ns::app::options()
{
    // -h is added here rather than in specific_options, so every program's option list holds it.
    options_set opts = specific_options();
    opts.insert(option('h', "", "Shows this help message"));
    return opts;
}

std::string
app_ns::app::specific_args() const
{
    return "";
}

app_ns::app::options_set
app_ns::app::specific_options() const
{
    return options_set();
}

void
app_ns::app::process_option(int ch, const char* arg)
{
    (void)ch;
    (void)arg;
}

void
app_ns::app::process_options()
{
    // The option string is built from the options: with -h and an -o taking "file" it is "+:ho:";
    // the ':' after '+' makes getopt return ':' for a missing argument instead of '?'. Setting
    // opterr to 0 silences getopt's own messages so usage_error reports instead.
    VUPXX_PRE(inited());

    // The leading '+' keeps GNU getopt from reordering the command line, so
    // that parsing stops at the first operand as POSIX says.
    std::string optstr = "+:";
    options_set opts = options();
    for (const option& opt : opts) {
        optstr += opt.m_character;
        if (!opt.m_argument.empty())
            optstr += ':';
    }

    ::opterr = 0;
    int ch;
    while ((ch = ::getopt(m_argc, m_argv, optstr.c_str())) != -1) {
        switch (ch) {
        case 'h':
            m_hflag = true;
            break;

        case ':':
            throw usage_error("Option -%c requires an argument.", ::optopt);

        case '?':
            throw usage_error("Unknown option -%c.", ::optopt);

        default:
            process_option(ch, ::optarg);
        }
    }
    // After parsing, m_argc and m_argv skip the program name and options, so main() sees only the
    // operands.
    m_argc -= ::optind;
    m_argv += ::optind;
}

void
app_ns::app::usage(std::ostream& os)
{
    VUPXX_PRE(inited());

    std::string args = specific_args();
    if (!args.empty())
        args = " " + args;
    os << vup::ui::format_text_with_tag(std::string(m_prog_name) +
                                            " [options]" + args,
                                        "Usage: ", false, 0)
       << std::endl
       << std::endl
       << vup::ui::format_text(m_description) << std::endl
       << std::endl;

    options_set opts = options();
    // Never empty, since options() always adds -h.
    VUPXX_INV(!opts.empty());
    os << "Available options:" << std::endl;
    // One more than the longest argument name; with "file" the widest is 5, the description column
    // is 15, and the tag "    -o file    " is exactly 15 long.
    size_t coldesc = 0;
    for (const option& opt : opts) {
        if (opt.m_argument.length() + 1 > coldesc)
            coldesc = opt.m_argument.length() + 1;
    }
    for (const option& opt : opts) {
        std::string tag = std::string("    -") + opt.m_character;
        if (opt.m_argument.empty())
            tag += "    ";
        else
            tag += " " + opt.m_argument + "    ";
        os << vup::ui::format_text_with_tag(opt.m_description, tag, false,
                                            coldesc + 10)
           << std::endl;
    }
    os << std::endl;

    std::string gmp;
    if (!m_global_manpage.empty())
        gmp = " and " + m_global_manpage;
    os << vup::ui::format_text("For more details please see " + m_manpage +
                               gmp + ".")
       << std::endl;
}

int
app_ns::app::run(int argc, char* const* argv)
{
    VUPXX_PRE(argc >= 0);
    VUPXX_PRE(argv != NULL);

    // Given argv[0] when there is one, otherwise "vup".
    vup_std_fds(argc > 0 ? argv[0] : "vup");
    m_prog_name = vup_prog_name(argc, argv);
    if (m_prog_name == NULL) {
        m_prog_name = "vup";
        std::cerr << vup::ui::format_error(m_prog_name, "Cannot tell the name "
                                           "of this program: it was started "
                                           "without one and /proc/self/exe "
                                           "cannot be read.")
                  << std::endl;
        return EXIT_FAILURE;
    }
    // A program started without arguments at all is given its name.
    static char* named_argv[2];
    if (argc == 0) {
        named_argv[0] = const_cast<char*>(m_prog_name);
        argc = 1;
        argv = named_argv;
    }

    m_argc = argc;
    m_argv = argv;

    // Declared before through so that through is destroyed first and std::cout gets its old buffer
    // back before out_buf goes away.
    stdout_buf out_buf;
    const cout_through through(&out_buf);

    const std::string bug =
        std::string("This is probably a bug in ") + m_prog_name +
        " or one of the libraries it uses.  Please report this problem to " +
        VUP_PACKAGE_BUGREPORT + " and provide as many details as possible "
        "describing how you got to this condition.";

    int errcode;
    // Stays true on every exception path, since each handler has already printed a message; set
    // false only when the run ends normally.
    bool reported = true;
    try {
        // Saved before process_options shifts m_argc: 2 means the program name and -h alone, so
        // "prog -h x" is refused.
        int oldargc = m_argc;

        process_options();

        if (m_hflag) {
            if (oldargc != 2)
                throw usage_error("-h must be given alone.");

            // Line by line, so that what a full disk or a file-size
            // limit lets through ends with a whole line.
            std::ostringstream help;
            // Help is built in memory first, so that write_stdout_lines can send it out whole
            // lines at a time.
            usage(help);
            vup::detail::write_stdout_lines(help.str());
            errcode = EXIT_SUCCESS;
        } else
            errcode = main();
        reported = false;
    } catch (const usage_error& e) {
        std::cerr << vup::ui::format_error(m_prog_name, e.what()) << std::endl
                  << vup::ui::format_info(m_prog_name,
                                          std::string("Type `") +
                                              m_prog_name +
                                              " -h' for more details.")
                  << std::endl;
        errcode = EXIT_FAILURE;
    } catch (const std::runtime_error& e) {
        std::cerr << vup::ui::format_error(m_prog_name, e.what())
                  << std::endl;
        errcode = EXIT_FAILURE;
    } catch (const std::exception& e) {
        std::cerr << vup::ui::format_error(
                         m_prog_name, std::string("Caught unexpected error: ") +
                                          e.what() + "\n" + bug)
                  << std::endl;
        errcode = EXIT_FAILURE;
    } catch (...) {
        std::cerr << vup::ui::format_error(m_prog_name,
                                           "Caught unknown error\n" + bug)
                  << std::endl;
        errcode = EXIT_FAILURE;
    }

    // What went to standard output must have arrived: a full disk is an
    // error, not a success.  An error already reported says enough.
    const int error = out_buf.finish();
    if (error != 0 && !reported) {
        std::cerr << vup::ui::format_error(
                         m_prog_name,
                         std::string("Cannot write to standard output: ") +
                             std::strerror(error))
                  << std::endl;
    }
    // A write failure turns success into failure even when the message about it was not printed.
    if (error != 0)
        errcode = EXIT_FAILURE;
    return errcode;
}
