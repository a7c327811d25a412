// Readers and writers of the framework's text formats.
#ifndef VUP_CXX_FORMATS_HPP
#define VUP_CXX_FORMATS_HPP

#include <cstddef>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include <vup-c++/io.hpp>
#include <vup-c++/tests.hpp>

namespace vup {
namespace formats {

// A problem with the header block of a stream or file.
class format_error : public std::runtime_error {
public:
    format_error(const std::string& w);
    ~format_error() noexcept override;
};

// Writes the test-case results stream.
class vup_tcs_writer {
    std::ostream& m_os;
    std::ostream& m_cout;
    std::ostream& m_cerr;

    size_t m_ntcs;
    size_t m_curtc;
    std::string m_tcname;

public:
    vup_tcs_writer(std::ostream& os, std::ostream& p_cout,
                   std::ostream& p_cerr, size_t ntcs);

    void start_tc(const std::string& tcname);
    void end_tc(const vup::tests::tcr& tcr);
};

// Reads the test-case results stream with its two side streams; a program
// derives from it and overrides the callbacks it needs.
class vup_tcs_reader {
    std::istream& m_is;

    template <class P>
    void read_out_err(P& p, vup::io::unbuffered_istream& out,
                      vup::io::unbuffered_istream& err);

protected:
    virtual void got_ntcs(size_t ntcs);
    virtual void got_tc_start(const std::string& tcname);
    virtual void got_tc_end(const vup::tests::tcr& tcr);
    virtual void got_stdout_line(const std::string& line);
    virtual void got_stderr_line(const std::string& line);
    virtual void got_eof();

public:
    vup_tcs_reader(std::istream& is);
    virtual ~vup_tcs_reader();

    void read(vup::io::unbuffered_istream& out,
              vup::io::unbuffered_istream& err);
};

} // namespace formats
} // namespace vup

#endif
