// Mount-option parsing, allocate-or-exit helpers and the capturable system
// log (see mntutil.h).

#define MNTUTIL_NO_SYSLOG_ROUTE
#include "mntutil.h"

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <velkor-trust.h>

#include <deque>

#include <string>

struct mntoptparse {
    char *copy;
};

// The entry of table for the option name, or NULL.
static const struct mntopt *
find_option(const struct mntopt *table, const std::string &name)
{
    for (const struct mntopt *t = table; t->m_option != NULL; t++)
        if (name == t->m_option)
            return t;
    return NULL;
}

extern "C" mntoptparse_t
getmntopts(const char *options, const struct mntopt *table, int *flagp,
           int *altflagp)
{
    if (options == NULL || table == NULL || flagp == NULL) {
        errno = EINVAL;
        return NULL;
    }
    mntoptparse *mp = static_cast<mntoptparse *>(malloc(sizeof(*mp)));
    if (mp == NULL)
        return NULL;
    mp->copy = strdup(options);
    if (mp->copy == NULL) {
        free(mp);
        return NULL;
    }

    int flags = *flagp;
    int altflags = altflagp != NULL ? *altflagp : 0;
    std::string work(options);
    size_t pos = 0;
    while (pos <= work.size()) {
        size_t comma = work.find(',', pos);
        if (comma == std::string::npos)
            comma = work.size();
        std::string opt = work.substr(pos, comma - pos);
        pos = comma + 1;
        if (opt.empty())
            continue;
        size_t eq = opt.find('=');
        if (eq != std::string::npos)
            opt.erase(eq);

        // An exact entry wins over the "no" prefix (e.g. "nosuid" could be
        // listed itself).
        const struct mntopt *m = find_option(table, opt);
        bool negative = false;
        if (m == NULL && opt.size() > 2 && opt.compare(0, 2, "no") == 0) {
            m = find_option(table, opt.substr(2));
            negative = m != NULL;
        }
        if (m == NULL) {
            warnx("-o %s: option not supported", opt.c_str());
            free(mp->copy);
            free(mp);
            errno = EINVAL;
            return NULL;
        }
        bool set = (m->m_inverse != 0) == negative;
        int *word = m->m_altloc ? &altflags : &flags;
        if (set)
            *word |= m->m_flag;
        else
            *word &= ~m->m_flag;
    }
    *flagp = flags;
    if (altflagp != NULL)
        *altflagp = altflags;
    return mp;
}

extern "C" void
freemntopts(mntoptparse_t mp)
{
    if (mp == NULL)
        return;
    free(mp->copy);
    free(mp);
}

extern "C" void *
emalloc(size_t size)
{
    void *p = malloc(size == 0 ? 1 : size);
    if (p == NULL)
        err(1, "Cannot allocate %zu bytes", size);
    return p;
}

extern "C" char *
estrdup(const char *s)
{
    char *p = strdup(s);
    if (p == NULL)
        err(1, "Cannot allocate %zu bytes", strlen(s) + 1);
    return p;
}

namespace {

const char *
level_name(int priority)
{
    switch (LOG_PRI(priority)) {
    case LOG_EMERG: return "emerg";
    case LOG_ALERT: return "alert";
    case LOG_CRIT: return "crit";
    case LOG_ERR: return "err";
    case LOG_WARNING: return "warning";
    case LOG_NOTICE: return "notice";
    case LOG_INFO: return "info";
    default: return "debug";
    }
}

// The log that VELKOR_SYSLOG names, opened once: every process that the
// program forks appends through the same descriptor.
int log_fd = -1;
bool log_tried;
dev_t log_dev; // what log_fd was opened on
ino_t log_ino;
// Whether the log's being full was told, shared with the processes forked
// after the log was opened, so that it is told once in all.
volatile int *full_told;
int full_told_here;

// Appends line to the log whole, or not at all: a write cut short (a
// file-size limit, a full disk) is taken back to where the line began, so
// that the next line starts a line of its own.  Other writers of the log
// meet the same limit at the same size, so none can have appended after
// the part that was cut.
int
write_whole(int fd, const std::string &line)
{
    size_t done = 0;
    int error = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n > 0)
            done += (size_t)n;
        else if (n == -1 && errno == EINTR)
            continue;
        else {
            error = n == 0 ? EIO : errno;
            break;
        }
    }
    // Taken back only from the end of a regular file that this write
    // reached: never from within a file, nor from a terminal or a pipe.
    struct stat sb;
    if (error != 0 && done > 0 && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) &&
        sb.st_size >= (off_t)done && lseek(fd, 0, SEEK_CUR) == sb.st_size)
        (void)ftruncate(fd, sb.st_size - (off_t)done);
    return error;
}

int
append_line(const std::string &line)
{
    return write_whole(log_fd, line);
}

// msg with each byte below 0x20 and 0x7f shown as \ and three octal
// digits, so that it is one line.
std::string
one_line(const std::string &msg)
{
    std::string line;
    for (unsigned char ch : msg) {
        if (ch < 0x20 || ch == 0x7f) {
            char buf[5];
            snprintf(buf, sizeof(buf), "\\%03o", ch);
            line += buf;
        } else
            line += (char)ch;
    }
    return line;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The text that fmt and ap make, however long.
std::string
formatted(const char *fmt, va_list ap)
{
    std::string msg;
    va_list again;
    va_copy(again, ap);
    char small[512];
    int len = vsnprintf(small, sizeof(small), fmt, ap);
    if (len >= (int)sizeof(small)) {
        msg.resize((size_t)len + 1);
        vsnprintf(&msg[0], msg.size(), fmt, again);
        msg.resize((size_t)len);
    } else if (len > 0)
        msg.assign(small, (size_t)len);
    va_end(again);
    return msg;
}
#pragma GCC diagnostic pop

// Says once, on standard error, that lines no longer reach the log; not
// where standard error is the log itself.
void
tell_full(int error)
{
    volatile int *told = full_told != NULL ? full_told : &full_told_here;
    if (__atomic_exchange_n(told, 1, __ATOMIC_SEQ_CST) != 0)
        return;
    struct stat log, err;
    if (fstat(STDERR_FILENO, &err) == 0 && fstat(log_fd, &log) == 0 &&
        err.st_dev == log.st_dev && err.st_ino == log.st_ino)
        return;
    const char *path = getenv("VELKOR_SYSLOG");
    std::string msg = std::string(program_invocation_short_name) +
                      ": the log \"" + (path != NULL ? path : "") +
                      "\" (VELKOR_SYSLOG) is full: " + strerror(error) +
                      "; lines that do not fit are lost\n";
    (void)write_whole(STDERR_FILENO, msg);
}

} // namespace

extern "C" void
mntutil_eprintf(const char *fmt, ...)
{
    const int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    std::string msg = formatted(fmt, ap);
    va_end(ap);
    while (!msg.empty() && msg.back() == '\n')
        msg.pop_back();
    (void)write_whole(STDERR_FILENO, one_line(msg) + "\n");
    errno = saved;
}

namespace {

// Whether a user other than root and this process's may write the held
// directory dir (status sb): it is another's, or others or a group that
// holds another user may write it.
bool
others_may_write(int dir, const struct stat &sb)
{
    if (sb.st_uid != 0 && sb.st_uid != geteuid())
        return true;
    if (sb.st_mode & S_IWOTH)
        return true;
    const std::string held = "/proc/self/fd/" + std::to_string(dir);
    return (sb.st_mode & S_IWGRP) &&
           velkor_group_writers_trusted(held.c_str(), 1, sb.st_uid,
                                        sb.st_gid) == 0;
}

// The root directory, held: as the process's root through /proc, where an
// emulator answers "/" with a tree of its own, else as "/".
int
open_root()
{
    int fd = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd != -1 ? fd : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Whether the held directory dir (status sb) is one where no other user
// may rename or remove an entry: only root and this process's user may
// write it, or it is sticky and root's or that user's.
bool
entries_kept(int dir, const struct stat &sb)
{
    if (!others_may_write(dir, sb))
        return true;
    return (sb.st_mode & S_ISVTX) &&
           (sb.st_uid == 0 || sb.st_uid == geteuid());
}

// The reason given for a directory on the log's path that others may
// change.
std::string why_dir;

// Opens the directory that path's last name is in, name by name from the
// root (or the working directory) without following a link, and returns
// it held (or -1: errno the cause, or *why the reason), with that name in
// *last.  Every directory a name is looked up in, the last one too, must
// be one whose entries no other user may rename (entries_kept): else
// another could put a file or directory of root's under the name and take
// it away again.  A symbolic link on the way is followed only where no
// other user could have put it there: in such a directory, and in a
// sticky one only when root or this process's user owns the link.
int
open_log_dir(const char *path, std::string *last, const char **why)
{
    std::deque<std::string> todo;
    auto take = [&todo](const std::string &p, bool front) {
        std::deque<std::string> names;
        size_t from = 0;
        while (from <= p.size()) {
            size_t slash = p.find('/', from);
            if (slash == std::string::npos)
                slash = p.size();
            names.push_back(p.substr(from, slash - from));
            from = slash + 1;
        }
        if (front)
            todo.insert(todo.begin(), names.begin(), names.end());
        else
            todo = names;
    };
    take(path, false);
    int dir = *path == '/' ? open_root()
                           : open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The directory held, as named for a message.
    std::string where = *path == '/' ? "/" : "";
    auto refuse_dir = [&]() {
        why_dir = "the directory \"" + (where.empty() ? "." : where) +
                  "\" on its path may be written by other users";
        *why = why_dir.c_str();
        close(dir);
        errno = EPERM;
        return -1;
    };
    unsigned links = 0;
    while (dir != -1) {
        struct stat hsb;
        if (fstat(dir, &hsb) == -1) {
            const int e = errno;
            close(dir);
            errno = e;
            return -1;
        }
        if (!entries_kept(dir, hsb))
            return refuse_dir();
        if (todo.size() <= 1)
            break;
        const std::string name = todo.front();
        todo.pop_front();
        if (name.empty() || name == ".")
            continue;
        const int next =
            openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat sb, dsb;
        if (next == -1 || fstat(next, &sb) == -1) {
            const int e = errno;
            if (next != -1)
                close(next);
            close(dir);
            errno = e;
            return -1;
        }
        if (S_ISLNK(sb.st_mode)) {
            char target[PATH_MAX + 1];
            const ssize_t n =
                fstat(dir, &dsb) == -1
                    ? -1
                    : readlinkat(next, "", target, sizeof(target) - 1);
            // dir keeps its entries (checked above): where others may
            // write it, it is sticky, and only the link's owner could
            // have put the link there.
            const bool trusted =
                n > 0 && (!others_may_write(dir, dsb) ||
                          sb.st_uid == 0 || sb.st_uid == geteuid());
            close(next);
            if (n <= 0 || !trusted || ++links > 40) {
                const int e = n <= 0 ? errno : ELOOP;
                close(dir);
                if (n > 0 && !trusted)
                    *why = "a symbolic link on its path in a directory "
                           "other users may write, not followed";
                errno = e;
                return -1;
            }
            target[n] = '\0';
            take(target, true);
            if (target[0] == '/') {
                close(dir);
                dir = open_root();
                where = "/";
            }
            continue;
        }
        close(dir);
        dir = next;
        where = where.empty() ? name
                : where == "/" ? "/" + name
                               : where + "/" + name;
        if (!S_ISDIR(sb.st_mode)) {
            close(dir);
            errno = ENOTDIR;
            return -1;
        }
    }
    if (dir != -1)
        *last = todo.empty() ? std::string() : todo.front();
    if (dir != -1 && (last->empty() || *last == "." || *last == "..")) {
        close(dir);
        errno = EISDIR;
        return -1;
    }
    return dir;
}

} // namespace

extern "C" int
mntutil_openlog(const char **why)
{
    *why = NULL;
    if (log_tried)
        return log_fd != -1 || getenv("VELKOR_SYSLOG") == NULL ? 0 : -1;
    const char *path = getenv("VELKOR_SYSLOG");
    if (path == NULL || *path == '\0')
        return 0;
    log_tried = true;
    // Never through a link at its name, nor waiting on a fifo or a device
    // put in its place; a file of root's that another user gave a second
    // name (where the system lets them) is not appended to either.
    std::string last;
    const int dir = open_log_dir(path, &last, why);
    if (dir == -1) {
        if (*why == NULL && errno == EISDIR)
            *why = "not a regular file";
        return -1;
    }
    int fd = openat(dir, last.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
                        O_NOCTTY | O_CLOEXEC,
                    0600); // the lines hold what users opened: theirs alone
    int error = errno;
    struct stat sb;
    if (fd == -1) {
        struct stat lsb;
        // A link of another user's in a sticky directory may be refused
        // as EACCES rather than ELOOP.
        if ((error == ELOOP || error == EACCES) &&
            fstatat(dir, last.c_str(), &lsb, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(lsb.st_mode))
            *why = "a symbolic link, not followed";
        else if (error == ENXIO || error == EISDIR)
            *why = "not a regular file";
    } else if (fstat(fd, &sb) == -1)
        error = errno;
    else if (!S_ISREG(sb.st_mode))
        *why = "not a regular file";
    else if (sb.st_nlink > 1)
        *why = "a file with another name (a hard link)";
    else if (sb.st_uid != 0 && sb.st_uid != geteuid())
        *why = "a file of another user";
    else {
        const int fl = fcntl(fd, F_GETFL);
        if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1)
            error = errno;
        else {
            log_fd = fd;
            log_dev = sb.st_dev;
            log_ino = sb.st_ino;
            void *shared = mmap(NULL, sizeof(int), PROT_READ | PROT_WRITE,
                                MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            if (shared != MAP_FAILED)
                full_told = static_cast<volatile int *>(shared);
            close(dir);
            return 0;
        }
    }
    if (fd != -1)
        close(fd);
    close(dir);
    errno = *why != NULL ? EINVAL : error;
    return -1;
}

extern "C" int
mntutil_logfd(void)
{
    return log_fd;
}

extern "C" void
mntutil_syslog(int priority, const char *fmt, ...)
{
    int saved = errno;

    // Expand "%m" ourselves; everything else is left to vsnprintf.  The
    // replacement text has its own '%' doubled.
    std::string f;
    for (const char *p = fmt; *p != '\0'; p++) {
        if (p[0] == '%' && p[1] == '%') {
            f += "%%";
            p++;
        } else if (p[0] == '%' && p[1] == 'm') {
            for (const char *s = strerror(saved); *s != '\0'; s++) {
                if (*s == '%')
                    f += '%';
                f += *s;
            }
            p++;
        } else
            f += *p;
    }

    // The whole message, however long: what is worth shortening (a text
    // a user chose) the caller shortens.
    va_list ap;
    va_start(ap, fmt);
    std::string msg = formatted(f.c_str(), ap);
    va_end(ap);
    while (!msg.empty() && msg.back() == '\n')
        msg.pop_back();

    const char *path = getenv("VELKOR_SYSLOG");
    if (path != NULL && *path != '\0') {
        // One message is one line: a byte that would end it or move the
        // cursor over it is shown as \ and three octal digits.
        std::string line =
            std::string(level_name(priority)) + ": " + one_line(msg) + "\n";
        const char *why;
        if (!log_tried && mntutil_openlog(&why) == -1) {
            std::string m = std::string(program_invocation_short_name) +
                            ": cannot open the log \"" + path +
                            "\" (VELKOR_SYSLOG): " +
                            (why != NULL ? why : strerror(errno)) + "\n";
            ssize_t r = write(STDERR_FILENO, m.data(), m.size());
            (void)r;
        }
        // A log that could not be opened safely loses the line: it is
        // never written through another way.
        // A descriptor closed and its number taken by another file (a
        // caller that closed what it did not know of) is the log no more:
        // nothing goes there, and the log is lost from then on.
        struct stat sb;
        if (log_fd != -1 && (fstat(log_fd, &sb) == -1 || sb.st_dev != log_dev ||
                             sb.st_ino != log_ino))
            log_fd = -1;
        if (log_fd != -1) {
            const int error = append_line(line);
            if (error != 0)
                tell_full(error);
        }
    } else {
        ::syslog(priority, "%s", msg.c_str());
    }
    errno = saved;
}
