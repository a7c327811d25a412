// Descriptors, pipes and streams over descriptors.
#ifndef VUP_CXX_IO_HPP
#define VUP_CXX_IO_HPP

#include <cstddef>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

#include <vup-c++/utils.hpp>

namespace vup {
namespace io {

// Sole owner of one descriptor.  Copying and assigning take the descriptor
// away from the source, which is left invalid.
class file_handle {
    mutable int m_handle;

public:
    file_handle();
    explicit file_handle(int h);
    file_handle(const file_handle& fh);
    file_handle(file_handle&& fh) noexcept;
    ~file_handle();

    file_handle& operator=(const file_handle& fh);
    file_handle& operator=(file_handle&& fh) noexcept;

    bool is_valid() const;
    int get() const;
    void close();
    int disown();
    void posix_remap(int h);

    static int invalid_value();
};

// A pipe: read end and write end.
class pipe {
    file_handle m_read_end;
    file_handle m_write_end;

public:
    pipe();

    file_handle& rend();
    file_handle& wend();
};

// A stream buffer over a descriptor that it does not own.
class systembuf : public std::streambuf, vup::utils::noncopyable {
public:
    typedef int handle_type;

private:
    handle_type m_handle;
    size_t m_bufsize;
    char* m_read_buf;
    char* m_write_buf;

    friend class postream;
    void drop_output();

protected:
    int sync() override;
    int_type underflow() override;
    int_type overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

public:
    explicit systembuf(handle_type h, size_t bufsize = 8192);
    ~systembuf() override;
};

// Input stream that owns its descriptor.
class pistream : public std::istream, vup::utils::noncopyable {
    file_handle m_handle;
    systembuf m_systembuf;

public:
    explicit pistream(file_handle& fh);

    file_handle& handle();
    void close();
};

// Output stream that owns its descriptor.
class postream : public std::ostream, vup::utils::noncopyable {
    file_handle m_handle;
    systembuf m_systembuf;

public:
    explicit postream(file_handle& fh);

    file_handle& handle();
    void close();
};

// Reads a descriptor with one read(2) per request and no buffering, so
// nothing beyond what was asked for is taken from it.
class unbuffered_istream {
    file_handle m_fh;
    bool m_good;

public:
    explicit unbuffered_istream(file_handle& fh);

    size_t read(void* buf, size_t n);
    bool good() const;
    file_handle& get_fh();
    void close();
};

// Reads one line, a byte at a time, dropping every carriage return.
unbuffered_istream& getline(unbuffered_istream& is, std::string& str);

} // namespace io
} // namespace vup

#endif
