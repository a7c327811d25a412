// Names reached through the directory that holds them.
//
// deploy runs as root in directories that other users may write, and in
// other users' trees (an install from a user's build tree).  Those users
// may change any name there at any moment: swap a directory for a link,
// plant a link to a file of root's.  So every name deploy works on is
// turned, once, into a held directory and a last name, and every later call
// is made relative to that directory, never by the path again.
//
// The rule for symbolic links on the way (and, for a source, at its last
// name) is in this unit alone: a link is followed only when neither it nor
// its directory can be changed by another user, and its text is walked by
// the same rule.  Where the safe way cannot be taken, nothing is retried
// by name: the directory is not held and every call through it fails with
// the cause, or, for a link that is not trusted, the run ends with a
// message that names it.

#ifndef DEPLOY_HELD_HPP
#define DEPLOY_HELD_HPP

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

// Whether the symbolic link with status link_sb, in the directory dir with
// status dir_sb, may be followed: the link's owner and the directory's
// owner are both root or this process's user, and no other user may write
// the directory, sticky or not (group write counts only where the group
// holds no other user and no access list gives more).  Null when it may;
// else why not.
const char *link_distrusted(const struct stat &link_sb, int dir, const struct stat &dir_sb);

// "/proc/self/fd/N": the file that descriptor fd holds, for calls and
// programs that take a name.  It leads to that file whatever happens to
// the names it had.
std::string held_path(int fd);

class place {
public:
    // How the last name of a path is taken: as it is (a target: a link
    // there is the thing worked on) or, when it is a trusted link, through
    // it to what it leads to (a source).
    enum last_name { as_is, followed };

    place() = default;
    // name's directory held, the last name as last says.  A name that ends
    // in "/" is the directory it names, held, with the last name ".".  A
    // relative name starts at the directory at (the current one by
    // default).
    // shown is the name in messages (name itself by default).  A link at
    // the last name that leads through the proc file system's descriptor
    // links (/dev/stdin, /dev/fd/N) is taken as the object it holds, not
    // as its text: a pipe, or a file removed meanwhile, has no name.
    explicit place(const char *name, last_name last = as_is, int at = AT_FDCWD,
                   const char *shown = nullptr);
    // base in a directory that the caller holds (the descriptor is not
    // closed here).
    place(int dir, std::string base);
    place(place &&other) noexcept;
    place &operator=(place &&other) noexcept;
    ~place();
    place(const place &) = delete;
    place &operator=(const place &) = delete;

    // The last name.
    const std::string &base() const { return base_; }
    // The held directory, or -1 when it is not held.
    int dir() const { return dir_; }
    // Why the directory is not held (an errno value), or 0.
    int error() const { return error_; }
    // The name of full (a name in the same directory, such as a temporary
    // name made from the template of the name) in the held directory.
    static std::string at(const std::string &full);

    // The *at calls deploy makes, on name in the held directory (the last
    // name when name is null).  None follows a link at name.  Each fails
    // with error() when the directory is not held.
    int stat(struct stat *sb, const char *name = nullptr) const;
    int open(int flags, mode_t mode = 0, const char *name = nullptr) const;
    // As open(), but only a regular file: never blocks on anything else (a
    // fifo, a device), and fails with *not_regular set for it.  Its status
    // goes to sb when that is given.
    int open_regular(int flags, mode_t mode, bool *not_regular,
                     struct stat *sb = nullptr, const char *name = nullptr) const;
    int unlink(int flags = 0, const char *name = nullptr) const;
    int mkdir(mode_t mode, const char *name = nullptr) const;
    int symlink(const char *text, const char *name = nullptr) const;
    ssize_t readlink(char *buf, size_t size, const char *name = nullptr) const;
    // name here becomes (rename) or gets a second name (link) to_name in
    // to's directory (to's last name when to_name is null).  flags as for
    // renameat2 (RENAME_NOREPLACE).
    int rename(const char *name, const place &to, const char *to_name = nullptr,
               unsigned flags = 0) const;
    int link(const char *name, const place &to, const char *to_name = nullptr) const;

    // Why a source file with status sb, at the last name, may have been
    // given that name by another user who could not read it: it has more
    // than one name, and the held directory is one that another user may
    // change (theirs, unless the file is theirs too, or one others may
    // write).  Null when it may be read.
    const char *shared_name(const struct stat &sb) const;

    // The last name is a link that was not followed (see
    // distrusted_links_stop).
    bool stopped() const { return stopped_; }

private:
    bool failed() const;
    const char *name_or_base(const char *name) const;
    int dir_ = -1;
    bool owned_ = false;
    int error_ = 0;
    bool magic_ = false; // the last name is a descriptor link, followed
    bool stopped_ = false;
    std::string base_;
};

// While one is alive, a symbolic link that may not be followed ends no
// run: the walk stops there.  A place taken with `followed` whose last
// name is such a link keeps the link itself (stopped()); one on the way
// leaves the place unheld, with EPERM.  For questions whose answer may be
// "no" without harm: whether a target is a directory, whether a link's
// text leads to the target.
class distrusted_links_stop {
public:
    distrusted_links_stop();
    ~distrusted_links_stop();
    distrusted_links_stop(const distrusted_links_stop &) = delete;
    distrusted_links_stop &operator=(const distrusted_links_stop &) = delete;
};

// Opens the directory a path starts from (O_PATH): the root for an
// absolute path, else the current directory.
int open_start(const char *path);

// The status of what the name in dir leads to (the name itself when it is
// no symbolic link): every link on the way, trusted or not, is read where
// it is (readlinkat) and its text walked from the directory that holds it;
// no link is ever opened through, and every directory on the way is held.
// For questions that are answered by the status alone, such as whether a
// link may be replaced.  -1 with errno: ENOENT or ENOTDIR where it leads to
// nothing, ELOOP where the chain is too long to end (a loop).
int chain_end(int dir, const std::string &name, struct stat *sb);

// Opens name in dir as a directory (O_PATH), following a symbolic link
// only when it is trusted.  -1 with errno when it cannot be opened; a link
// that is not trusted ends the run, named as shown.
int open_dir_at(int dir, const char *name, const std::string &shown);

// Removes name in dir when it still is the file with device dev and inode
// ino (flags as for unlinkat).  Safe in a signal handler.
void unlink_if_same(int dir, const char *name, dev_t dev, ino_t ino, int flags);

// Changes the owner (uid, gid as for fchown) or the mode of what fd holds,
// an O_PATH descriptor of a directory included.
int chown_held(int fd, uid_t uid, gid_t gid);
int chmod_held(int fd, mode_t mode);

#endif
