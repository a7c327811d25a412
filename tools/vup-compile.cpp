//
// vup-compile: turns test programs written in the shell language into one
// executable script.
//

#define VUPXX_MODULE "tools/vup-compile.cpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <velkor-fsize.h>
#include <vup-c.h>
#include <vup-c++.hpp>

namespace {

// Copies the file at path to os, ending its last line if it is not.  Only
// a regular file has a whole to copy: a fifo would wait for a writer for
// ever and a device such as /dev/zero would fill memory without end, so
// anything else is refused, and the open does not wait.
void
cat_file(std::ostream& os, const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        throw std::runtime_error("Cannot open " + path);

    struct stat sb;
    std::string error;
    if (::fstat(fd, &sb) == -1)
        error = std::strerror(errno);
    else if (S_ISDIR(sb.st_mode))
        error = std::strerror(EISDIR);
    else if (!S_ISREG(sb.st_mode))
        error = "Not a regular file";
    char buf[65536];
    char last = '\n';
    while (error.empty()) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            error = std::strerror(errno);
        if (n <= 0)
            break;
        os.write(buf, n);
        last = buf[n - 1];
    }
    ::close(fd);
    if (!error.empty())
        throw std::runtime_error("Cannot read " + path + ": " + error);
    if (last != '\n')
        os << "\n";
}

// Writes all of text to fd; false, with errno set, when a write fails.
bool
write_all(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.length();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Whether both paths name one existing file.
bool
same_file(const struct stat& a, const std::string& path)
{
    struct stat b;
    if (::stat(path.c_str(), &b) == -1)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

class vup_compile : public vup::application::app {
    static const char* m_description;

    std::string m_outfile;

    std::string init_file() const;
    void check_inputs() const;

protected:
    std::string specific_args() const override;
    options_set specific_options() const override;
    void process_option(int ch, const char* arg) override;
    int main() override;

public:
    vup_compile();

    void compile(std::ostream& os);
};

const char* vup_compile::m_description =
    "vup-compile is a tool that ``compiles'' test cases written in the "
    "POSIX shell language, generating an executable.";

vup_compile::vup_compile() :
    app(m_description, "vup-compile(1)", "vup(7)")
{
}

std::string
vup_compile::specific_args() const
{
    return "<test-program>";
}

vup_compile::options_set
vup_compile::specific_options() const
{
    options_set opts;
    opts.insert(vup::application::option('o', "out-file",
                                         "Name of the output file"));
    return opts;
}

void
vup_compile::process_option(int ch, const char* arg)
{
    switch (ch) {
    case 'o':
        m_outfile = arg;
        break;

    default:
        vup_sanity_inv(VUPXX_MODULE, __LINE__, "0");
    }
}

std::string
vup_compile::init_file() const
{
    return vup::config::get("vup_pkgdatadir") + "/vup.init.subr";
}

// Refuses to write the script over one of the files it is made from:
// opening the output truncates it before the copy is read.
void
vup_compile::check_inputs() const
{
    struct stat out;
    if (::stat(m_outfile.c_str(), &out) == -1)
        return;

    std::vector<std::string> inputs;
    inputs.push_back(init_file());
    for (int i = 0; i < m_argc; i++)
        inputs.push_back(m_argv[i]);

    for (const std::string& in : inputs)
        if (same_file(out, in))
            throw std::runtime_error("Output file `" + m_outfile +
                                     "' is also the input file `" + in +
                                     "'");
}

void
vup_compile::compile(std::ostream& os)
{
    os << "#! " << vup::config::get("vup_shell") << "\n";
    cat_file(os, init_file());
    os << "\n";
    os << ". ${Vup_Pkgdatadir}/vup.header.subr\n";
    os << "\n";
    for (int i = 0; i < m_argc; i++) {
        cat_file(os, m_argv[i]);
        os << "\n";
    }
    os << ". ${Vup_Pkgdatadir}/vup.footer.subr\n";
    os << "\n";
    os << "main \"${@}\"\n";
}

int
vup_compile::main()
{
    if (m_argc < 1)
        throw vup::application::usage_error("No test program specified");
    if (m_outfile.empty())
        throw vup::application::usage_error("No output file specified");

    check_inputs();

    // The script replaces the output only once it is complete, so a run
    // that fails keeps what stood there.  Renaming a file over a device or
    // a directory would destroy it: only a regular file is replaced.
    struct stat st;
    if (::stat(m_outfile.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw std::runtime_error("Output file `" + m_outfile +
                                 "' is not a regular file");

    std::ostringstream script;
    compile(script);

    std::string temp = m_outfile + ".XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd == -1)
        throw std::runtime_error("Cannot open output file `" + m_outfile +
                                 "': " + std::strerror(errno));

    const mode_t mask = ::umask(0777);
    ::umask(mask);

    std::string error;
    if (!write_all(fd, script.str()))
        error = "Cannot write output file `" + m_outfile + "': " +
                std::strerror(errno);
    else if (::fchmod(fd, 0777 & ~mask) == -1)
        error = "Cannot set executable permissions on `" + m_outfile + "'";
    if (::close(fd) == -1 && error.empty())
        error = "Cannot write output file `" + m_outfile + "': " +
                std::strerror(errno);
    if (error.empty() && ::rename(temp.c_str(), m_outfile.c_str()) == -1)
        error = "Cannot replace output file `" + m_outfile + "': " +
                std::strerror(errno);
    if (!error.empty()) {
        ::unlink(temp.c_str());
        throw std::runtime_error(error);
    }

    return EXIT_SUCCESS;
}

int
main(int argc, char* const* argv)
{
    // A write past a file-size limit fails (EFBIG) and is reported with
    // its file rather than ending the tool.
    if (velkor_fsize_as_error() == -1) {
        std::perror("vup-compile: cannot ignore SIGXFSZ");
        return EXIT_FAILURE;
    }
    return vup_compile().run(argc, argv);
}
