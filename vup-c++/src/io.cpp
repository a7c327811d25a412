// Descriptors, pipes and streams over descriptors.
#define VUPXX_MODULE "vup-c++/src/io.cpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "vup-c++/exceptions.hpp"
#include "vup-c++/io.hpp"
#include "vup-c-private.h"
#include "sanity.hpp"

namespace io = vup::io;

// ------------------------------------------------------------------------
// file_handle
// ------------------------------------------------------------------------

io::file_handle::file_handle() :
    m_handle(invalid_value())
{
}

io::file_handle::file_handle(int h) :
    m_handle(h)
{
    VUPXX_PRE(m_handle != invalid_value());
}

io::file_handle::file_handle(const file_handle& fh) :
    m_handle(fh.m_handle)
{
    fh.m_handle = invalid_value();
}

io::file_handle::file_handle(file_handle&& fh) noexcept :
    m_handle(fh.m_handle)
{
    fh.m_handle = invalid_value();
}

io::file_handle::~file_handle()
{
    if (is_valid())
        close();
}

io::file_handle&
io::file_handle::operator=(const file_handle& fh)
{
    if (this != &fh) {
        if (is_valid())
            close();
        m_handle = fh.m_handle;
        fh.m_handle = invalid_value();
    }
    return *this;
}

io::file_handle&
io::file_handle::operator=(file_handle&& fh) noexcept
{
    if (this != &fh) {
        if (is_valid())
            ::close(m_handle);
        m_handle = fh.m_handle;
        fh.m_handle = invalid_value();
    }
    return *this;
}

bool
io::file_handle::is_valid() const
{
    return m_handle != invalid_value();
}

int
io::file_handle::get() const
{
    VUPXX_PRE(is_valid());
    return m_handle;
}

void
io::file_handle::close()
{
    VUPXX_PRE(is_valid());
    ::close(m_handle);
    m_handle = invalid_value();
}

int
io::file_handle::disown()
{
    VUPXX_PRE(is_valid());
    int h = m_handle;
    m_handle = invalid_value();
    return h;
}

void
io::file_handle::posix_remap(int h)
{
    VUPXX_PRE(is_valid());

    if (m_handle == h)
        return;

    if (::dup2(m_handle, h) == -1)
        throw vup::system_error("vup::io::file_handle::posix_remap",
                                "dup2(2) failed", errno);

    if (::close(m_handle) == -1) {
        int err = errno;
        ::close(h);
        throw vup::system_error("vup::io::file_handle::posix_remap",
                                "close(2) failed", err);
    }

    m_handle = h;
}

int
io::file_handle::invalid_value()
{
    return -1;
}

// ------------------------------------------------------------------------
// pipe
// ------------------------------------------------------------------------

io::pipe::pipe()
{
    int fds[2];
    if (::pipe(fds) == -1)
        throw vup::system_error("vup::io::pipe::pipe", "pipe(2) failed",
                                errno);
    m_read_end = file_handle(fds[0]);
    m_write_end = file_handle(fds[1]);
}

io::file_handle&
io::pipe::rend()
{
    return m_read_end;
}

io::file_handle&
io::pipe::wend()
{
    return m_write_end;
}

// ------------------------------------------------------------------------
// systembuf
// ------------------------------------------------------------------------

io::systembuf::systembuf(handle_type h, size_t bufsize) :
    m_handle(h),
    m_bufsize(bufsize),
    m_read_buf(NULL),
    m_write_buf(NULL)
{
    VUPXX_PRE(m_handle >= 0);
    VUPXX_PRE(m_bufsize > 0);

    m_read_buf = new char[bufsize];
    try {
        m_write_buf = new char[bufsize];
    } catch (...) {
        delete[] m_read_buf;
        throw;
    }

    setp(m_write_buf, m_write_buf + m_bufsize);
}

io::systembuf::~systembuf()
{
    sync();
    delete[] m_read_buf;
    delete[] m_write_buf;
}

io::systembuf::int_type
io::systembuf::underflow()
{
    VUPXX_PRE(gptr() >= egptr());

    ssize_t cnt = ::read(m_handle, m_read_buf, m_bufsize);
    if (cnt <= 0)
        return traits_type::eof();

    setg(m_read_buf, m_read_buf, m_read_buf + cnt);
    return traits_type::to_int_type(*gptr());
}

io::systembuf::int_type
io::systembuf::overflow(int c)
{
    VUPXX_PRE(pptr() >= epptr());

    if (sync() == -1)
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        traits_type::assign(*pptr(), traits_type::to_char_type(c));
        pbump(1);
        return c;
    }
    return traits_type::not_eof(c);
}

// Writes every pending character.  Short writes are continued and
// interrupted writes retried.  Where a write fails, a regular file is cut
// back to where it was before this flush, so that it never ends with part
// of what was flushed together, and all of it stays pending; elsewhere
// what was not taken stays pending at the front of the buffer.  Either
// way no byte is ever sent twice.
int
io::systembuf::sync()
{
    const size_t len = pptr() - pbase();
    const size_t done = vup_io_write_full(m_handle, pbase(), len);

    if (done != len) {
        if (!vup_io_take_back(m_handle, done)) {
            std::memmove(m_write_buf, pbase() + done, len - done);
            setp(m_write_buf, m_write_buf + m_bufsize);
            pbump(static_cast<int>(len - done));
        }
        return -1;
    }

    setp(m_write_buf, m_write_buf + m_bufsize);
    return 0;
}

// A piece that does not fit beside what is pending goes out after it, in
// one write of its own when it is larger than the buffer: a piece written
// at once is never split between two flushes.
std::streamsize
io::systembuf::xsputn(const char* s, std::streamsize n)
{
    if (n <= 0)
        return 0;
    const size_t len = static_cast<size_t>(n);
    if (len > static_cast<size_t>(epptr() - pptr())) {
        if (sync() == -1)
            return 0;
        if (len > m_bufsize) {
            const size_t done = vup_io_write_full(m_handle, s, len);
            if (done != len && vup_io_take_back(m_handle, done))
                return 0;
            return static_cast<std::streamsize>(done);
        }
    }
    std::memcpy(pptr(), s, len);
    pbump(static_cast<int>(len));
    return n;
}

// Forgets the pending output; used when the descriptor goes away under it.
void
io::systembuf::drop_output()
{
    setp(m_write_buf, m_write_buf + m_bufsize);
}

// ------------------------------------------------------------------------
// pistream and postream
// ------------------------------------------------------------------------

io::pistream::pistream(file_handle& fh) :
    std::istream(NULL),
    m_handle(fh),
    m_systembuf(m_handle.get())
{
    rdbuf(&m_systembuf);
}

io::file_handle&
io::pistream::handle()
{
    return m_handle;
}

void
io::pistream::close()
{
    m_handle.close();
}

io::postream::postream(file_handle& fh) :
    std::ostream(NULL),
    m_handle(fh),
    m_systembuf(m_handle.get())
{
    rdbuf(&m_systembuf);
}

io::file_handle&
io::postream::handle()
{
    return m_handle;
}

void
io::postream::close()
{
    m_systembuf.drop_output();
    m_handle.close();
}

// ------------------------------------------------------------------------
// unbuffered_istream and getline
// ------------------------------------------------------------------------

io::unbuffered_istream::unbuffered_istream(file_handle& fh) :
    m_fh(fh),
    m_good(true)
{
}

size_t
io::unbuffered_istream::read(void* buf, size_t n)
{
    if (!m_good)
        return 0;

    // An interrupted read is not the end of the stream.
    ssize_t r;
    do {
        r = ::read(m_fh.get(), buf, n);
    } while (r == -1 && errno == EINTR);
    m_good = r > 0;
    return r >= 0 ? static_cast<size_t>(r) : 0;
}

bool
io::unbuffered_istream::good() const
{
    return m_good;
}

io::file_handle&
io::unbuffered_istream::get_fh()
{
    return m_fh;
}

void
io::unbuffered_istream::close()
{
    m_good = false;
    m_fh.close();
}

io::unbuffered_istream&
io::getline(unbuffered_istream& is, std::string& str)
{
    str.clear();

    char ch;
    while (is.read(&ch, 1) == 1) {
        if (ch == '\n')
            break;
        if (ch != '\r')
            str += ch;
    }
    return is;
}
