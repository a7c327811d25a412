//
// Runs one of the framework's format readers over a file and prints every
// callback as one line on standard output; errors go to standard error.
//

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include <fcntl.h>

#include <velkor-fsize.h>
#include <velkor-stdfds.h>
#include <vup-c.h>
#include <vup-c++.hpp>

namespace {

// Turns a result into the text of a got_tc_end line: "passed" alone, or the state followed by the
// reason, so a failure with reason "x" gives "failed, x".
std::string
result_text(const vup::tests::tcr& tcr)
{
    const int state = tcr.get_state();
    if (state == vup::tests::tcr::passed_state)
        return "passed";
    if (state == vup::tests::tcr::failed_state)
        return "failed, " + tcr.get_reason();
    if (state == vup::tests::tcr::skipped_state)
        return "skipped, " + tcr.get_reason();
    // Any other state is reported to vup_sanity_inv with this file and line; the empty string
    // after it only gives the function a value on every path.
    vup_sanity_inv("selftests/formats/hx_parser", __LINE__, "0");
    return "";
}

// A line that cannot be written ends the program with status 1: a caller
// must not take a trace with lines missing for the whole of it.
void
print(const std::string& line)
{
    // errno is cleared first so that an older value is not blamed on this write; if the stream
    // fails without setting errno, "write failed" is printed instead.
    errno = 0;
    std::cout << line << std::endl;
    if (!std::cout) {
        std::cerr << "hx_parser: Cannot write to standard output: "
                  << (errno != 0 ? std::strerror(errno) : "write failed")
                  << "\n";
        // The program ends here, not through an exception, so that no handler in process or main
        // can turn a lost line into success.
        std::exit(EXIT_FAILURE);
    }
}

// The base reader calls these private overrides while read runs; only read is made public. Each
// callback prints its name and arguments, so got_tp("foo", true) prints "got_tp(foo, true)".
class vupfile_reader : vup::formats::vup_vupfile_reader {
    void got_conf(const std::string& name, const std::string& value) override
    {
        print("got_conf(" + name + ", " + value + ")");
    }

    void got_prop(const std::string& name, const std::string& value) override
    {
        print("got_prop(" + name + ", " + value + ")");
    }

    void got_tp(const std::string& name, bool isglob) override
    {
        print("got_tp(" + name + ", " + (isglob ? "true" : "false") + ")");
    }

    void got_eof() override
    {
        print("got_eof()");
    }

public:
    explicit vupfile_reader(std::istream& is) :
        vup::formats::vup_vupfile_reader(is)
    {
    }

    using vup::formats::vup_vupfile_reader::read;
};

// Same pattern as vupfile_reader: each variable and the end of input become one printed line.
class config_reader : vup::formats::vup_config_reader {
    void got_var(const std::string& name, const std::string& value) override
    {
        print("got_var(" + name + ", " + value + ")");
    }

    void got_eof() override
    {
        print("got_eof()");
    }

public:
    explicit config_reader(std::istream& is) :
        vup::formats::vup_config_reader(is)
    {
    }

    using vup::formats::vup_config_reader::read;
};

// Besides the stream given to the constructor, this reader takes its test-case stdout and stderr
// lines from two files that read opens.
class tcs_reader : vup::formats::vup_tcs_reader {
    void got_ntcs(size_t ntcs) override
    {
        print("got_ntcs(" + std::to_string(ntcs) + ")");
    }

    void got_tc_start(const std::string& tcname) override
    {
        print("got_tc_start(" + tcname + ")");
    }

    void got_tc_end(const vup::tests::tcr& tcr) override
    {
        print("got_tc_end(" + result_text(tcr) + ")");
    }

    void got_stdout_line(const std::string& line) override
    {
        print("got_stdout_line(" + line + ")");
    }

    void got_stderr_line(const std::string& line) override
    {
        print("got_stderr_line(" + line + ")");
    }

    void got_eof() override
    {
        print("got_eof()");
    }

public:
    explicit tcs_reader(std::istream& is) :
        vup::formats::vup_tcs_reader(is)
    {
    }

    // Each descriptor is handed to a file_handle as soon as it is opened; a file that cannot be
    // opened throws a runtime_error, which reaches main as an unexpected error.
    void read(const std::string& outfile, const std::string& errfile)
    {
        const int outfd = ::open(outfile.c_str(), O_RDONLY);
        if (outfd == -1)
            throw std::runtime_error("Failed to open " + outfile);
        vup::io::file_handle outfh(outfd);

        const int errfd = ::open(errfile.c_str(), O_RDONLY);
        if (errfd == -1)
            throw std::runtime_error("Failed to open " + errfile);
        vup::io::file_handle errfh(errfd);

        // The two handles are read through unbuffered streams, which go to the base read as the
        // out and err sources.
        vup::io::unbuffered_istream out(outfh);
        vup::io::unbuffered_istream err(errfh);
        vup::formats::vup_tcs_reader::read(out, err);
    }
};

// Same pattern for the tps format: information lines, program and test-case starts and ends, and
// each test case's output lines are each printed as one line.
class tps_reader : vup::formats::vup_tps_reader {
    void got_info(const std::string& name, const std::string& value) override
    {
        print("got_info(" + name + ", " + value + ")");
    }

    void got_ntps(size_t ntps) override
    {
        print("got_ntps(" + std::to_string(ntps) + ")");
    }

    void got_tp_start(const std::string& tpname, size_t ntcs) override
    {
        print("got_tp_start(" + tpname + ", " + std::to_string(ntcs) + ")");
    }

    void got_tp_end(const std::string& reason) override
    {
        print("got_tp_end(" + reason + ")");
    }

    void got_tc_start(const std::string& tcname) override
    {
        print("got_tc_start(" + tcname + ")");
    }

    void got_tc_stdout_line(const std::string& line) override
    {
        print("got_tc_stdout_line(" + line + ")");
    }

    void got_tc_stderr_line(const std::string& line) override
    {
        print("got_tc_stderr_line(" + line + ")");
    }

    void got_tc_end(const vup::tests::tcr& tcr) override
    {
        print("got_tc_end(" + result_text(tcr) + ")");
    }

    void got_eof() override
    {
        print("got_eof()");
    }

public:
    explicit tps_reader(std::istream& is) :
        vup::formats::vup_tps_reader(is)
    {
    }

    using vup::formats::vup_tps_reader::read;
};

// Most readers read only from the stream given at construction, so the two file names are ignored;
// the specialisation below passes them to tcs_reader, which lets process call one function for
// every format.
template <class R>
void
read_with(R& reader, const std::string&, const std::string&)
{
    reader.read();
}

template <>
void
read_with(tcs_reader& reader, const std::string& outfile,
          const std::string& errfile)
{
    reader.read(outfile, errfile);
}

// Opens the file, builds the reader over it and reads it. Parse errors are printed to standard
// error and swallowed: a collection through what(), a single error as "LONELY PARSE ERROR: first:
// second". Other exceptions go on to main.
template <class R>
void
process(const std::string& file, const std::string& outfile,
        const std::string& errfile)
{
    try {
        std::ifstream is(file.c_str());
        if (!is)
            throw std::runtime_error("Cannot open `" + file + "'");

        R reader(is);
        read_with(reader, outfile, errfile);
    } catch (const vup::parser::parse_errors& pes) {
        std::cerr << pes.what();
    } catch (const vup::parser::parse_error& pe) {
        std::cerr << "LONELY PARSE ERROR: " << pe.first << ": " << pe.second
                  << "\n";
    }
}

} // namespace

int
main(int argc, char* argv[])
{
    velkor_stdfds_or_exit("hx_parser", EXIT_FAILURE);
    // Output that reaches a file-size limit fails with EFBIG and ends the
    // program with status 1, as any output that cannot be written.
    if (velkor_fsize_as_error() == -1) {
        std::perror("hx_parser: cannot ignore SIGXFSZ");
        return EXIT_FAILURE;
    }
    // Called once, before any reader is made.
    vup_init_objects();

    try {
        // The format and the input file are both required.
        if (argc < 3) {
            std::cerr << "Missing arguments\n";
            return EXIT_FAILURE;
        }

        const std::string format = argv[1];
        const std::string file = argv[2];

        // The format string picks the reader; only the tcs format needs two more arguments, the
        // files that hold the test case's standard output and standard error.
        if (format == "application/X-vup-vupfile")
            process<vupfile_reader>(file, "", "");
        else if (format == "application/X-vup-config")
            process<config_reader>(file, "", "");
        else if (format == "application/X-vup-tcs") {
            if (argc < 5) {
                std::cerr << "Missing arguments\n";
                return EXIT_FAILURE;
            }
            process<tcs_reader>(file, argv[3], argv[4]);
        } else if (format == "application/X-vup-tps")
            process<tps_reader>(file, "", "");
        else
            std::cerr << "Unknown format " << format << "\n";
    } catch (const vup::formats::format_error& e) {
        // Errors in an input's header end up here, with a message but status 0.
        std::cerr << "Header format error: " << e.what() << "\n";
    } catch (const std::runtime_error& e) {
        std::cerr << "UNEXPECTED ERROR: " << e.what() << "\n";
    } catch (...) {
        // An exception of any other type ends the program with status 1 and no message.
        return EXIT_FAILURE;
    }

    // Status 0 even after an unknown format or a printed parse, format or runtime error; only
    // missing arguments, a failed SIGXFSZ setup, an unwritable line or an exception of any other
    // type give 1.
    return EXIT_SUCCESS;
}
