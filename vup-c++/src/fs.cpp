// The file-system layer.
#define VUPXX_MODULE "vup-c++/src/fs.cpp"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <unistd.h>

#include "vup-c++/env.hpp"
#include "vup-c++/exceptions.hpp"
#include "vup-c++/fs.hpp"
#include "vup-c++/text.hpp"
#include "vup-c++/utils.hpp"
#include "sanity.hpp"

namespace fs = vup::fs;

namespace {

// Turns an error value from the C binding into a C++ exception through throw_vup_error; non-errors
// pass through.
inline void
check(vup_error_t err)
{
    if (vup_is_error(err))
        vup::throw_vup_error(err);
}

} // namespace

// ------------------------------------------------------------------------
// path
// ------------------------------------------------------------------------

fs::path::path(const std::string& s)
{
    // Passing s through "%s" makes any % in the path literal rather than a format directive.
    check(vup_fs_path_init_fmt(&m_path, "%s", s.c_str()));
}

fs::path::path(const char* s)
{
    check(vup_fs_path_init_fmt(&m_path, "%s", s));
}

fs::path::path(const path& p)
{
    check(vup_fs_path_copy(&m_path, &p.m_path));
}

fs::path::~path()
{
    vup_fs_path_fini(&m_path);
}

// The copy is built in tmp before the old path is finalised, so a failed init throws and leaves
// *this unchanged.
fs::path&
fs::path::operator=(const path& p)
{
    if (this != &p) {
        vup_fs_path_t tmp;
        check(vup_fs_path_init_fmt(&tmp, "%s",
                                   vup_fs_path_cstring(&p.m_path)));
        vup_fs_path_fini(&m_path);
        m_path = tmp;
    }
    return *this;
}

const vup_fs_path_t*
fs::path::c_path() const
{
    return &m_path;
}

const char*
fs::path::c_str() const
{
    return vup_fs_path_cstring(&m_path);
}

std::string
fs::path::str() const
{
    return c_str();
}

bool
fs::path::is_absolute() const
{
    return vup_fs_path_is_absolute(&m_path);
}

bool
fs::path::is_root() const
{
    return vup_fs_path_is_root(&m_path);
}

std::string
fs::path::leaf_name() const
{
    // The dynamic string must be finalised on every exit, including a std::bad_alloc while copying
    // it into s.
    vup_dynstr_t ln;
    check(vup_fs_path_leaf_name(&m_path, &ln));

    std::string s;
    try {
        s = vup_dynstr_cstring(&ln);
    } catch (...) {
        vup_dynstr_fini(&ln);
        throw;
    }
    vup_dynstr_fini(&ln);
    return s;
}

fs::path
fs::path::branch_path() const
{
    // The C result is copied into a C++ path, and the temporary is finalised whether or not that
    // copy throws.
    vup_fs_path_t bp;
    check(vup_fs_path_branch_path(&m_path, &bp));

    try {
        path p(vup_fs_path_cstring(&bp));
        vup_fs_path_fini(&bp);
        return p;
    } catch (...) {
        vup_fs_path_fini(&bp);
        throw;
    }
}

fs::path
fs::path::to_absolute() const
{
    vup_fs_path_t pa;
    check(vup_fs_path_to_absolute(&m_path, &pa));

    try {
        path p(vup_fs_path_cstring(&pa));
        vup_fs_path_fini(&pa);
        return p;
    } catch (...) {
        vup_fs_path_fini(&pa);
        throw;
    }
}

bool
fs::path::operator==(const path& p) const
{
    return vup_equal_fs_path_fs_path(&m_path, &p.m_path);
}

bool
fs::path::operator!=(const path& p) const
{
    return !vup_equal_fs_path_fs_path(&m_path, &p.m_path);
}

// Orders by byte-wise comparison of the stored strings, which gives sorted containers a strict
// weak ordering.
bool
fs::path::operator<(const path& p) const
{
    return std::strcmp(c_str(), p.c_str()) < 0;
}

fs::path
fs::path::operator/(const path& p) const
{
    return *this / std::string(p.c_str());
}

fs::path
fs::path::operator/(const char* p) const
{
    return *this / std::string(p);
}

fs::path
fs::path::operator/(const std::string& p) const
{
    // Appending happens on a copy, so the left operand is never modified.
    path p2 = *this;
    check(vup_fs_path_append_fmt(&p2.m_path, "%s", p.c_str()));
    return p2;
}

// ------------------------------------------------------------------------
// file_info
// ------------------------------------------------------------------------

const int fs::file_info::blk_type = vup_fs_stat_blk_type;
// These constants take the C binding's type codes, so get_type results compare directly against
// them.
const int fs::file_info::chr_type = vup_fs_stat_chr_type;
const int fs::file_info::dir_type = vup_fs_stat_dir_type;
const int fs::file_info::fifo_type = vup_fs_stat_fifo_type;
const int fs::file_info::lnk_type = vup_fs_stat_lnk_type;
const int fs::file_info::reg_type = vup_fs_stat_reg_type;
const int fs::file_info::sock_type = vup_fs_stat_sock_type;
const int fs::file_info::wht_type = vup_fs_stat_wht_type;

fs::file_info::file_info(const path& p)
{
    check(vup_fs_stat_init(&m_stat, p.c_path()));
}

fs::file_info::file_info(const file_info& fi)
{
    vup_fs_stat_copy(&m_stat, &fi.m_stat);
}

fs::file_info::~file_info()
{
    vup_fs_stat_fini(&m_stat);
}

// As in path's assignment, the new state is built first and only then replaces the old one.
fs::file_info&
fs::file_info::operator=(const file_info& fi)
{
    if (this != &fi) {
        vup_fs_stat_t tmp;
        vup_fs_stat_copy(&tmp, &fi.m_stat);
        vup_fs_stat_fini(&m_stat);
        m_stat = tmp;
    }
    return *this;
}

int
fs::file_info::get_type() const
{
    return vup_fs_stat_get_type(&m_stat);
}

dev_t
fs::file_info::get_device() const
{
    return vup_fs_stat_get_device(&m_stat);
}

uint64_t
fs::file_info::get_inode() const
{
    return vup_fs_stat_get_inode(&m_stat);
}

bool fs::file_info::is_owner_readable() const
{ return vup_fs_stat_is_owner_readable(&m_stat); }
bool fs::file_info::is_owner_writable() const
{ return vup_fs_stat_is_owner_writable(&m_stat); }
bool fs::file_info::is_owner_executable() const
{ return vup_fs_stat_is_owner_executable(&m_stat); }
bool fs::file_info::is_group_readable() const
{ return vup_fs_stat_is_group_readable(&m_stat); }
bool fs::file_info::is_group_writable() const
{ return vup_fs_stat_is_group_writable(&m_stat); }
bool fs::file_info::is_group_executable() const
{ return vup_fs_stat_is_group_executable(&m_stat); }
bool fs::file_info::is_other_readable() const
{ return vup_fs_stat_is_other_readable(&m_stat); }
bool fs::file_info::is_other_writable() const
{ return vup_fs_stat_is_other_writable(&m_stat); }
bool fs::file_info::is_other_executable() const
{ return vup_fs_stat_is_other_executable(&m_stat); }

// ------------------------------------------------------------------------
// directory
// ------------------------------------------------------------------------

namespace {

// Closes a directory stream unless it was handed back.
class dir_closer {
    // Null once released, so the destructor leaves the stream alone.
    DIR* m_dp;

public:
    explicit dir_closer(DIR* dp) : m_dp(dp) {}
    ~dir_closer()
    {
        if (m_dp != NULL)
            ::closedir(m_dp);
    }
    // Hands ownership back so that the caller can close the stream itself and check for failure.
    DIR* release()
    {
        DIR* dp = m_dp;
        m_dp = NULL;
        return dp;
    }
};

} // namespace

fs::directory::directory(const path& p)
{
    DIR* dp = ::opendir(p.c_str());
    if (dp == NULL)
        throw vup::system_error("vup::fs::directory::directory(" + p.str() +
                                    ")",
                                "opendir(3) failed", errno);

    {
        // If stat'ing or inserting an entry throws, the closer closes the stream during unwinding.
        dir_closer closer(dp);
        struct dirent* dep;
        while ((dep = ::readdir(dp)) != NULL) {
            // Every entry readdir returns, including "." and "..", is stat'd through its full
            // path; a stat failure aborts the whole listing.
            path entryp = p / std::string(dep->d_name);
            // Entries are stored keyed by their name, which names() later collects.
            insert(value_type(dep->d_name, file_info(entryp)));
        }
        dp = closer.release();
    }

    // Closed explicitly, rather than by the closer, so that a closedir failure can be reported as
    // an exception.
    if (::closedir(dp) == -1)
        throw vup::system_error("vup::fs::directory::directory(" + p.str() +
                                    ")",
                                "closedir(3) failed", errno);
}

std::set<std::string>
fs::directory::names() const
{
    std::set<std::string> ns;
    for (const_iterator iter = begin(); iter != end(); ++iter)
        ns.insert(iter->first);
    return ns;
}

// ------------------------------------------------------------------------
// temp_dir
// ------------------------------------------------------------------------

fs::temp_dir::temp_dir(const path& tmpl)
{
    // mkdtemp rewrites its template in place, so it needs a writable copy sized for the string
    // plus its terminator.
    vup::utils::auto_array<char> buf(new char[tmpl.str().length() + 1]);
    std::strcpy(buf.get(), tmpl.c_str());
    if (::mkdtemp(buf.get()) == NULL)
        throw vup::system_error("vup::fs::temp_dir::temp_dir(" + tmpl.str() +
                                    ")",
                                "mkdtemp(3) failed", errno);

    try {
        // If the path object cannot be allocated, the freshly created directory is removed so
        // nothing is left behind.
        m_path = new path(buf.get());
    } catch (...) {
        ::rmdir(buf.get());
        throw;
    }
}

// Removes the whole directory tree through cleanup; noexcept(false) lets a cleanup failure
// propagate out of the destructor.
fs::temp_dir::~temp_dir() noexcept(false)
{
    try {
        cleanup(*m_path);
    } catch (...) {
        // The path is freed before rethrowing, so it does not leak when cleanup fails.
        delete m_path;
        // Throwing while another exception unwinds would end the program;
        // that exception wins.
        if (std::uncaught_exceptions() == 0)
            throw;
        return;
    }
    delete m_path;
}

const fs::path&
fs::temp_dir::get_path() const
{
    return *m_path;
}

// ------------------------------------------------------------------------
// Free functions
// ------------------------------------------------------------------------

bool
fs::exists(const path& p)
{
    bool b;
    check(vup_fs_exists(p.c_path(), &b));
    return b;
}

bool
fs::is_executable(const path& p)
{
    // A missing file yields false here rather than an error from the access check.
    if (!exists(p))
        return false;

    vup_error_t err = vup_fs_eaccess(p.c_path(), vup_fs_access_x);
    if (vup_is_error(err)) {
        // EACCES only means the file is not executable for this user, so it answers false; every
        // other error is thrown.
        if (vup_error_is(err, "libc") && vup_libc_error_code(err) == EACCES) {
            vup_error_free(err);
            return false;
        }
        vup::throw_vup_error(err);
    }
    return true;
}

fs::path
fs::get_current_dir()
{
    vup_fs_path_t cwd;
    check(vup_fs_getcwd(&cwd));

    try {
        path p(vup_fs_path_cstring(&cwd));
        vup_fs_path_fini(&cwd);
        return p;
    } catch (...) {
        vup_fs_path_fini(&cwd);
        throw;
    }
}

fs::path
fs::change_directory(const path& dir)
{
    path olddir = get_current_dir();

    // chdir is skipped when already in dir. The previous directory is returned so the caller can
    // change back.
    if (olddir != dir) {
        if (::chdir(dir.c_str()) == -1)
            throw vup::system_error("vup::fs::chdir(" + dir.str() + ")",
                                    "chdir(2) failed", errno);
    }

    return olddir;
}

void
fs::remove(const path& p)
{
    // Directories are refused with EPERM before unlink is tried. A nonexistent p makes file_info
    // throw first.
    if (file_info(p).get_type() == file_info::dir_type)
        throw vup::system_error("vup::fs::remove(" + p.str() + ")",
                                "Is a directory", EPERM);
    if (::unlink(p.c_str()) == -1)
        throw vup::system_error("vup::fs::remove(" + p.str() + ")",
                                "unlink(" + p.str() + ") failed", errno);
}

void
fs::cleanup(const path& p)
{
    check(vup_fs_cleanup(p.c_path()));
}

namespace {

// Whether p, a program name joined to an element of PATH, is executable.  An
// element that the user may not search, or that is no directory, simply
// does not hold the program, as for the C binding's own search.
bool
is_executable_in(const fs::path& p)
{
    bool b;
    // EACCES or ENOTDIR from stat'ing, for example when a PATH element names a regular file,
    // counts as not found rather than an error.
    vup_error_t err = vup_fs_exists(p.c_path(), &b);
    if (vup_is_error(err)) {
        if (vup_error_is(err, "libc") &&
            (vup_libc_error_code(err) == EACCES ||
             vup_libc_error_code(err) == ENOTDIR)) {
            vup_error_free(err);
            return false;
        }
        vup::throw_vup_error(err);
    }
    // Short-circuits on a missing file; is_executable repeats the existence check before testing
    // access.
    return b && fs::is_executable(p);
}

} // namespace

bool
fs::have_prog_in_path(const std::string& prog)
{
    // prog must be a bare name, since it is joined to each PATH element.
    VUPXX_PRE(prog.find('/') == std::string::npos);

    if (!vup::env::has("PATH"))
        throw std::runtime_error("PATH not defined in the environment");
    std::vector<std::string> dirs =
        vup::text::split(vup::env::get("PATH"), ":");

    for (const std::string& dir : dirs) {
        // PATH elements are tried in order, and the first one holding an executable prog answers
        // true.
        if (is_executable_in(path(dir) / prog))
            return true;
    }
    return false;
}
