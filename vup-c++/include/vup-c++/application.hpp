// The frame of every C++ test program and framework tool.
#ifndef VUP_CXX_APPLICATION_HPP
#define VUP_CXX_APPLICATION_HPP

#include <ostream>
#include <set>
#include <stdexcept>
#include <string>

namespace vup {
namespace application {

// Misuse of the command line.
class usage_error : public std::runtime_error {
    // Fixed-size storage for the formatted message, so building it needs no allocation beyond the
    // object itself.
    char m_text[4096];

public:
    // Takes a printf format and its arguments; the attribute counts the hidden this as argument 1,
    // so the format is argument 2 and the checked arguments start at 3.
    usage_error(const char* fmt, ...)
        __attribute__((format(printf, 2, 3)));
    ~usage_error() noexcept override;

    const char* what() const noexcept override;
};

// One command-line option.
class option {
    char m_character;
    std::string m_argument;
    std::string m_description;

    friend class app;

public:
    option(char ch, const std::string& arg, const std::string& desc);

    // An option must be ordered to be kept in options_set, which is a std::set.
    bool operator<(const option& o) const;
};

class app {
    bool m_hflag;

    void process_options();
    void usage(std::ostream& os);

    bool inited();

protected:
    typedef std::set<option> options_set;

    // Each tool's main() reads these as its operands, as when vup-exec runs m_argv[0] after
    // checking that m_argc is at least 1.
    int m_argc;
    char* const* m_argv;

    const char* m_prog_name;
    std::string m_description;
    std::string m_manpage;
    std::string m_global_manpage;

    options_set options();

    // To be redefined.
    virtual std::string specific_args() const;
    virtual options_set specific_options() const;
    virtual void process_option(int ch, const char* arg);
    virtual int main() = 0;

public:
    app(const std::string& description, const std::string& manpage,
        const std::string& global_manpage);
    virtual ~app();

    // The tools build one object and call run on it directly, so no copy is ever needed.
    app(const app&) = delete;
    app& operator=(const app&) = delete;

    int run(int argc, char* const* argv);
};

} // namespace application
} // namespace vup

#endif
