// Names reached through the directory that holds them (see held.hpp).

#include "held.hpp"

#include "deploy.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <velkor-trust.h>

namespace {

// How many links one name may lead through.
constexpr int link_budget = 40;

constexpr int dir_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// How many distrusted_links_stop are alive.
int stops = 0;

// The text of the trusted link name in dir (status lsb), read while the
// name still is that link: what it says is what is followed, whatever is
// put under the name meanwhile.  -1 with errno when it cannot be read;
// fatal, naming the link as shown, when it is not trusted (-2 with EPERM
// while distrusted links stop walks).
int trusted_text(int dir, const char *name, const struct stat &lsb,
                 const std::string &shown, std::string &text)
{
    struct stat dsb, again;
    if (fstat(dir, &dsb) == -1)
        return -1;
    if (const char *why = link_distrusted(lsb, dir, dsb)) {
        if (stops > 0) {
            errno = EPERM;
            return -2;
        }
        errx(1, "%s: a symbolic link %s is not followed", shown.c_str(), why);
    }
    char buf[PATH_MAX];
    const ssize_t n = readlinkat(dir, name, buf, sizeof(buf) - 1);
    if (n == -1)
        return -1;
    if (fstatat(dir, name, &again, AT_SYMLINK_NOFOLLOW) == -1)
        return -1;
    if (again.st_dev != lsb.st_dev || again.st_ino != lsb.st_ino) {
        errno = EAGAIN; // swapped while it was read
        return -1;
    }
    text.assign(buf, size_t(n));
    return 0;
}

int walk_dir(int at, const std::string &path, int &budget);

// name in dir as a directory, through a trusted link.
int step_dir(int dir, const char *name, int &budget, const std::string &shown)
{
    struct stat lsb;
    if (fstatat(dir, name, &lsb, AT_SYMLINK_NOFOLLOW) == -1)
        return -1;
    if (!S_ISLNK(lsb.st_mode))
        return openat(dir, name, dir_flags | O_NOFOLLOW);
    std::string text;
    if (trusted_text(dir, name, lsb, shown, text) < 0)
        return -1;
    if (--budget < 0) {
        errno = ELOOP;
        return -1;
    }
    return walk_dir(dir, text, budget);
}

// The directory path, from at (or from the root for an absolute path),
// opened one component after the other.  -1 with errno.
int walk_dir(int at, const std::string &path, int &budget)
{
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    int cur = path[0] == '/' ? open_start("/") : openat(at, ".", dir_flags);
    for (size_t i = 0; cur != -1 && i < path.size();) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        const std::string name = path.substr(i, j - i);
        i = j + 1;
        if (name.empty())
            continue;
        const int next = step_dir(cur, name.c_str(), budget, path.substr(0, j));
        const int serrno = errno;
        close(cur);
        cur = next;
        errno = serrno;
    }
    return cur;
}

// Splits path, from at, into its held directory and last name.
int split(int at, const std::string &path, int &budget, std::string &base)
{
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (path.back() == '/') {
        base = ".";
        return walk_dir(at, path, budget);
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        base = path;
        return openat(at, ".", dir_flags);
    }
    base = path.substr(slash + 1);
    return walk_dir(at, slash == 0 ? "/" : path.substr(0, slash), budget);
}

// Whether the only users who may write the directory dir (status sb)
// through its group bits are root, this process's user and its owner.
bool group_writers_trusted(int dir, const struct stat &sb)
{
    return velkor_group_writers_trusted(held_path(dir).c_str(), 1, sb.st_uid,
                                        sb.st_gid) != 0;
}

// Whether users other than its owner, root and this process's user may
// write the directory dir (status sb), sticky or not.
bool others_write(int dir, const struct stat &sb)
{
    return (sb.st_mode & S_IWOTH) ||
           ((sb.st_mode & S_IWGRP) && !group_writers_trusted(dir, sb));
}

bool foreign(uid_t owner)
{
    return owner != 0 && owner != geteuid();
}

} // namespace

const char *link_distrusted(const struct stat &link_sb, int dir, const struct stat &dir_sb)
{
    if (foreign(link_sb.st_uid))
        return "of another user";
    if (foreign(dir_sb.st_uid))
        return "in a directory of another user";
    // Sticky or not: another user who may write the directory may have
    // moved a link of root's or of this user's there from elsewhere.
    if (others_write(dir, dir_sb))
        return "in a directory that others may write";
    return nullptr;
}

const char *place::shared_name(const struct stat &sb) const
{
    struct stat dsb;
    if (sb.st_nlink <= 1 || dir_ == -1)
        return nullptr;
    if (fstat(dir_, &dsb) == -1 || others_write(dir_, dsb))
        return "in a directory that others may write";
    if (foreign(dsb.st_uid) && sb.st_uid != dsb.st_uid)
        return "in a directory of another user";
    return nullptr;
}

std::string held_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

distrusted_links_stop::distrusted_links_stop() { stops++; }

distrusted_links_stop::~distrusted_links_stop() { stops--; }

place::place(const char *name, last_name last, int at, const char *shown)
{
    fit(name);
    if (shown == nullptr)
        shown = name;
    int budget = link_budget;
    dir_ = split(at, name, budget, base_);
    while (dir_ != -1 && last == followed) {
        struct stat lsb;
        if (fstatat(dir_, base_.c_str(), &lsb, AT_SYMLINK_NOFOLLOW) == -1 ||
            !S_ISLNK(lsb.st_mode))
            break;
        std::string text;
        int next = -1;
        const int got = trusted_text(dir_, base_.c_str(), lsb, shown, text);
        if (got == -2) {
            stopped_ = true;
            break;
        }
        // A descriptor's link in /proc: its text is no name to walk (a
        // pipe's, a removed file's), the link itself leads to the object.
        struct statfs fs;
        if (got == 0 && fstatfs(dir_, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
            magic_ = true;
            break;
        }
        if (got == 0) {
            if (--budget < 0)
                errno = ELOOP;
            else
                next = split(dir_, text, budget, base_);
        }
        const int serrno = errno;
        close(dir_);
        dir_ = next;
        errno = serrno;
    }
    if (dir_ == -1)
        error_ = errno;
    owned_ = dir_ != -1;
}

place::place(int dir, std::string base) : dir_(dir), base_(std::move(base)) {}

place::place(place &&other) noexcept
    : dir_(other.dir_), owned_(other.owned_), error_(other.error_),
      magic_(other.magic_), stopped_(other.stopped_), base_(std::move(other.base_))
{
    other.dir_ = -1;
    other.owned_ = false;
}

place &place::operator=(place &&other) noexcept
{
    if (this != &other) {
        if (owned_)
            close(dir_);
        dir_ = other.dir_;
        owned_ = other.owned_;
        error_ = other.error_;
        magic_ = other.magic_;
        stopped_ = other.stopped_;
        base_ = std::move(other.base_);
        other.dir_ = -1;
        other.owned_ = false;
    }
    return *this;
}

place::~place()
{
    if (owned_)
        close(dir_);
}

std::string place::at(const std::string &full)
{
    return xbasename(full.c_str());
}

bool place::failed() const
{
    if (dir_ != -1)
        return false;
    errno = error_ != 0 ? error_ : EBADF;
    return true;
}

const char *place::name_or_base(const char *name) const
{
    return name != nullptr ? name : base_.c_str();
}

int place::stat(struct stat *sb, const char *name) const
{
    const bool through = magic_ && name == nullptr;
    return failed() ? -1
                    : fstatat(dir_, name_or_base(name), sb,
                              through ? 0 : AT_SYMLINK_NOFOLLOW);
}

int place::open(int flags, mode_t mode, const char *name) const
{
    const int nofollow = magic_ && name == nullptr ? 0 : O_NOFOLLOW;
    return failed() ? -1
                    : openat(dir_, name_or_base(name), flags | nofollow | O_CLOEXEC,
                             mode);
}

int place::open_regular(int flags, mode_t mode, bool *not_regular,
                        struct stat *sb, const char *name) const
{
    *not_regular = false;
    const int fd = open(flags | O_NONBLOCK | O_NOCTTY, mode, name);
    if (fd == -1) {
        // A fifo with no reader, a socket, a device without a driver.
        if (errno == ENXIO)
            *not_regular = true;
        return -1;
    }
    struct stat own;
    if (sb == nullptr)
        sb = &own;
    int serrno = 0;
    if (fstat(fd, sb) == -1)
        serrno = errno;
    else if (!S_ISREG(sb->st_mode))
        *not_regular = true, serrno = EINVAL;
    else if (const int fl = fcntl(fd, F_GETFL);
             fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1)
        serrno = errno;
    if (serrno != 0) {
        close(fd);
        errno = serrno;
        return -1;
    }
    return fd;
}

int place::unlink(int flags, const char *name) const
{
    return failed() ? -1 : unlinkat(dir_, name_or_base(name), flags);
}

int place::mkdir(mode_t mode, const char *name) const
{
    return failed() ? -1 : mkdirat(dir_, name_or_base(name), mode);
}

int place::symlink(const char *text, const char *name) const
{
    return failed() ? -1 : symlinkat(text, dir_, name_or_base(name));
}

ssize_t place::readlink(char *buf, size_t size, const char *name) const
{
    return failed() ? -1 : readlinkat(dir_, name_or_base(name), buf, size);
}

int place::rename(const char *name, const place &to, const char *to_name,
                  unsigned flags) const
{
    if (failed() || to.failed())
        return -1;
    if (flags != 0)
        return renameat2(dir_, name_or_base(name), to.dir_, to.name_or_base(to_name),
                         flags);
    return renameat(dir_, name_or_base(name), to.dir_, to.name_or_base(to_name));
}

int place::link(const char *name, const place &to, const char *to_name) const
{
    if (failed() || to.failed())
        return -1;
    return linkat(dir_, name_or_base(name), to.dir_, to.name_or_base(to_name), 0);
}

int open_start(const char *path)
{
    return open(path[0] == '/' ? "/" : ".", dir_flags);
}

int chain_end(int dir, const std::string &name, struct stat *sb)
{
    // The names still to walk, the next one last.
    std::vector<std::string> rest;
    auto push = [&rest](const std::string &path) {
        std::vector<std::string> names;
        for (size_t i = 0; i < path.size();) {
            size_t j = path.find('/', i);
            if (j == std::string::npos)
                j = path.size();
            if (j > i)
                names.push_back(path.substr(i, j - i));
            i = j + 1;
        }
        // A text that ends in "/" names a directory.
        if (!path.empty() && path.back() == '/')
            names.push_back(".");
        rest.insert(rest.end(), names.rbegin(), names.rend());
    };
    int cur = openat(dir, ".", dir_flags);
    auto move_to = [&cur](int next) {
        const int serrno = errno;
        close(cur);
        cur = next;
        errno = serrno;
    };
    push(name);
    if (rest.empty())
        errno = ENOENT;
    int budget = link_budget;
    int got = -1;
    while (cur != -1 && !rest.empty()) {
        const std::string here = rest.back();
        rest.pop_back();
        if (here == "." || here == "..") {
            if (here == "..")
                move_to(openat(cur, "..", dir_flags));
            if (cur != -1 && rest.empty())
                got = fstat(cur, sb);
            continue;
        }
        struct stat st;
        if (fstatat(cur, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) == -1)
            break;
        if (S_ISLNK(st.st_mode)) {
            char text[PATH_MAX];
            const ssize_t n = readlinkat(cur, here.c_str(), text, sizeof(text));
            if (n == -1)
                break;
            if (--budget < 0) {
                errno = ELOOP;
                break;
            }
            if (n == 0 || size_t(n) == sizeof(text)) {
                errno = n == 0 ? ENOENT : ENAMETOOLONG;
                break;
            }
            const std::string led(text, size_t(n));
            if (led[0] == '/')
                move_to(open_start("/"));
            push(led);
            continue;
        }
        if (rest.empty()) {
            *sb = st;
            got = 0;
        } else if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            break;
        } else {
            move_to(openat(cur, here.c_str(), dir_flags | O_NOFOLLOW));
        }
    }
    if (cur != -1)
        move_to(-1);
    return got;
}

int open_dir_at(int dir, const char *name, const std::string &shown)
{
    int budget = link_budget;
    return step_dir(dir, name, budget, shown);
}

void unlink_if_same(int dir, const char *name, dev_t dev, ino_t ino, int flags)
{
    struct stat sb;
    if (fstatat(dir, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && sb.st_dev == dev &&
        sb.st_ino == ino)
        unlinkat(dir, name, flags);
}

int chown_held(int fd, uid_t uid, gid_t gid)
{
    return chown(held_path(fd).c_str(), uid, gid);
}

int chmod_held(int fd, mode_t mode)
{
    return chmod(held_path(fd).c_str(), mode);
}
