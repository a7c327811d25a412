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

// Writes the test-programs results stream.
class vup_tps_writer {
    std::ostream& m_os;
    std::string m_tpname;
    std::string m_tcname;

public:
    vup_tps_writer(std::ostream& os);

    void info(const std::string& name, const std::string& value);
    void ntps(size_t ntps);
    void start_tp(const std::string& tp, size_t ntcs);
    void end_tp(const std::string& reason);
    void start_tc(const std::string& tcname);
    void stdout_tc(const std::string& line);
    void stderr_tc(const std::string& line);
    void end_tc(const vup::tests::tcr& tcr);
};

// Reads the test-programs results stream through callbacks.
class vup_tps_reader {
    std::istream& m_is;

    void read_info(void* p);
    void read_tp(void* p);
    void read_tc(void* p);

protected:
    virtual void got_info(const std::string& name, const std::string& value);
    virtual void got_ntps(size_t ntps);
    virtual void got_tp_start(const std::string& tpname, size_t ntcs);
    virtual void got_tp_end(const std::string& reason);
    virtual void got_tc_start(const std::string& tcname);
    virtual void got_tc_stdout_line(const std::string& line);
    virtual void got_tc_stderr_line(const std::string& line);
    virtual void got_tc_end(const vup::tests::tcr& tcr);
    virtual void got_eof();

public:
    vup_tps_reader(std::istream& is);
    virtual ~vup_tps_reader();

    void read();
};

// Reads a configuration file through callbacks.
class vup_config_reader {
    std::istream& m_is;

protected:
    virtual void got_var(const std::string& name, const std::string& value);
    virtual void got_eof();

public:
    vup_config_reader(std::istream& is);
    virtual ~vup_config_reader();

    void read();
};

// Reads a test-program index file through callbacks.
class vup_vupfile_reader {
    std::istream& m_is;

protected:
    virtual void got_conf(const std::string& name, const std::string& value);
    virtual void got_prop(const std::string& name, const std::string& value);
    virtual void got_tp(const std::string& name, bool isglob);
    virtual void got_eof();

public:
    vup_vupfile_reader(std::istream& is);
    virtual ~vup_vupfile_reader();

    void read();
};

} // namespace formats
} // namespace vup

#endif
