// The file-system layer: paths, file status, directories and their kin.
#ifndef VUP_CXX_FS_HPP
#define VUP_CXX_FS_HPP

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <vup-c++/c.hpp>

namespace vup {
namespace fs {

// A normalised path.
//
// Programming errors, which end the process with a precondition report
// instead of throwing: making a path of the empty text, appending the
// empty text to one with operator/, asking an absolute path for
// to_absolute(), and asking have_prog_in_path() about a name that holds a
// "/".  Check such inputs before handing them over.
class path {
    vup_fs_path_t m_path;

public:
    path(const std::string& s);
    path(const char* s);
    path(const path& p);
    ~path();

    path& operator=(const path& p);

    const vup_fs_path_t* c_path() const;
    const char* c_str() const;
    std::string str() const;

    bool is_absolute() const;
    bool is_root() const;

    std::string leaf_name() const;
    path branch_path() const;
    path to_absolute() const;

    bool operator==(const path& p) const;
    bool operator!=(const path& p) const;
    bool operator<(const path& p) const;

    path operator/(const path& p) const;
    path operator/(const std::string& p) const;
    path operator/(const char* p) const;
};

// The status of one file, taken with lstat.
class file_info {
    vup_fs_stat_t m_stat;

public:
    static const int blk_type;
    static const int chr_type;
    static const int dir_type;
    static const int fifo_type;
    static const int lnk_type;
    static const int reg_type;
    static const int sock_type;
    static const int wht_type;

    file_info(const path& p);
    file_info(const file_info& fi);
    ~file_info();

    file_info& operator=(const file_info& fi);

    int get_type() const;
    dev_t get_device() const;
    uint64_t get_inode() const;

    bool is_owner_readable() const;
    bool is_owner_writable() const;
    bool is_owner_executable() const;
    bool is_group_readable() const;
    bool is_group_writable() const;
    bool is_group_executable() const;
    bool is_other_readable() const;
    bool is_other_writable() const;
    bool is_other_executable() const;
};

// Every entry of one directory, "." and ".." included, as read at
// construction.
class directory : public std::map<std::string, file_info> {
public:
    directory(const path& p);

    std::set<std::string> names() const;
};

// A temporary directory made from a template ending in "XXXXXX"; removed with
// everything below it when the holder goes.
class temp_dir {
    path* m_path;

public:
    temp_dir(const path& tmpl);
    ~temp_dir() noexcept(false);

    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const path& get_path() const;
};

bool exists(const path& p);
bool is_executable(const path& p);
path get_current_dir();
path change_directory(const path& dir);
void remove(const path& p);
void cleanup(const path& p);
// Whether prog, a bare name without "/", names an executable file in one of
// the directories of PATH; a name with "/" is a precondition failure.
bool have_prog_in_path(const std::string& prog);

} // namespace fs
} // namespace vup

#endif
