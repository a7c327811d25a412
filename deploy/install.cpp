// Installing one file, copying with a digest, stripping, the after-install
// command, backups and directories.

#include "deploy.hpp"

#include <velkor-bsd.h>
#include <velkor-digest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <err.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr off_t map_limit = 8 * 1024 * 1024;
constexpr size_t chunk_size = 65536;

// Unlinks name (when given) and ends the run with "shown: what: " and the
// text of serrno.
[[noreturn]] void unlink_and_fail(const char *name, int serrno,
                                  const char *what, const char *shown)
{
    if (name != nullptr)
        unlink(name);
    errx(1, "%s: %s: %s", shown, what, strerror(serrno));
}

// A directory entry: the directory that holds it, by device and inode, and
// its name there.  Two paths name one entry whatever links, "." and ".."
// and mounts of one tree in two places they go through.
struct entry {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
};

entry entry_of(const char *path)
{
    entry e;
    struct stat sb;
    if (stat(xdirname(path), &sb) == -1)
        return e;
    e.valid = true;
    e.dev = sb.st_dev;
    e.ino = sb.st_ino;
    e.name = xbasename(path);
    return e;
}

bool same_entry(const entry &a, const entry &b)
{
    return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino &&
           a.name == b.name;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes len bytes with plain writes (for children too), carrying a short
// write on from where it stopped.  Returns 0, or the error that stopped it
// (EIO for a write that made no progress).
int write_all(int fd, const void *data, size_t len)
{
    const auto *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n <= 0) {
            if (n == -1 && errno == EINTR)
                continue;
            return n == -1 ? errno : EIO;
        }
        p += n;
        len -= size_t(n);
    }
    return 0;
}

// Runs a child made ready by the caller and waits for it.  Returns true when
// it ran and exited 0.  fork_failed is called in the parent when no child
// could be made.
template <typename Child, typename ForkFailed>
bool run_child(Child child, ForkFailed fork_failed)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1)
        fork_failed(errno);
    if (pid == 0)
        child();
    int status;
    pid_t got;
    do
        got = waitpid(pid, &status, 0);
    while (got == -1 && errno == EINTR);
    return got != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A link install whose target is the source's own directory entry, or the
// entry that the source leads to through links, would remove the source or
// replace the target by a link to itself: fatal.
void refuse_same_entry(const char *from_name, const char *to_name)
{
    struct stat from_sb, to_sb;
    if (lstat(to_name, &to_sb) == -1)
        return;
    const entry to_entry = entry_of(to_name);
    if (lstat(from_name, &from_sb) == 0 && same_file(from_sb, to_sb) &&
        same_entry(entry_of(from_name), to_entry))
        errx(1, "%s and %s are the same file", from_name, to_name);
    // A source that leads through links to the target's own entry: the
    // target would be replaced by a link to itself.
    char *resolved = realpath(from_name, nullptr);
    if (resolved != nullptr) {
        const bool same = stat(resolved, &from_sb) == 0 &&
                          same_file(from_sb, to_sb) &&
                          same_entry(entry_of(resolved), to_entry);
        free(resolved);
        if (same)
            errx(1, "%s and %s are the same file", from_name, to_name);
    }
}

// The working file of the install under way, from its creation until it is
// complete: removed when the run ends before that, by a fatal error or by
// SIGHUP, SIGINT or SIGTERM.  It is named by its directory, opened once, and
// its name there.
int working_dir = -1;
char working_name[name_buffer_size];
volatile sig_atomic_t working = 0;

void drop_working()
{
    if (working) {
        working = 0;
        unlinkat(working_dir, working_name, 0);
    }
}

void on_signal(int sig)
{
    if (working)
        unlinkat(working_dir, working_name, 0);
    // The signal ends the run as it would have without this handler.
    signal(sig, SIG_DFL);
    raise(sig);
}

const int caught_signals[] = { SIGHUP, SIGINT, SIGTERM };

// Blocks the caught signals while the working file is made and noted, so
// that none can end the run between the two.
struct signals_held {
    sigset_t old;
    signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : caught_signals)
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;
};

void note_working(int dir_fd, const char *name)
{
    strcpy(working_name, xbasename(name));
    working_dir = dir_fd;
    working = 1;
}

// The directory that holds name, opened to work in, or -1.
int open_dir_of(const char *name)
{
    return open(xdirname(name), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A new file under a name made from templ ("<dir>/inst.XXXXXX") in dir_fd,
// its directory; templ becomes that name.  -1 with errno when none can be
// made.
int make_temp_file(int dir_fd, std::string &templ)
{
    for (int tries = 0; tries < temp_tries; tries++) {
        const std::string name = temp_candidate(templ);
        const int fd = openat(dir_fd, xbasename(name.c_str()),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
        if (fd != -1) {
            templ = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Opens name, in dir_fd, its directory, for writing as the new file,
// without following a link at its place.  The old file is removed first;
// where it cannot be removed, a regular file there that may be written is
// truncated and written in place.  Fatal when neither works, with the
// error that kept the old file.
int open_target(int dir_fd, const char *name)
{
    const std::string base = xbasename(name);
    int kept = 0; // why the old file is still there
    if (unlinkat(dir_fd, base.c_str(), 0) == -1 && errno != ENOENT)
        kept = errno;
    int fd = openat(dir_fd, base.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1 && errno == EEXIST && kept != 0) {
        fd = openat(dir_fd, base.c_str(),
                    O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat sb;
        if (fd != -1 && (fstat(fd, &sb) == -1 || !S_ISREG(sb.st_mode) ||
                         fcntl(fd, F_SETFL, 0) == -1 || ftruncate(fd, 0) == -1)) {
            close(fd);
            fd = -1;
        }
        if (fd == -1)
            errno = kept;
    }
    if (fd == -1)
        err(1, "%s: open", name);
    return fd;
}

// A name that ends in "/" names a directory.
bool names_directory(const char *name)
{
    const size_t len = strlen(name);
    return len > 0 && name[len - 1] == '/';
}

} // namespace

void catch_signals()
{
    atexit(drop_working);
    for (int sig : caught_signals) {
        struct sigaction sa = {}, old;
        // A signal that the caller ignores stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        for (int other : caught_signals)
            sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
}

void check_link_operands(const char *from_name, const char *to_name)
{
    struct stat sb;
    if (dolink & (LINK_HARD | LINK_MIXED)) {
        // A hard link is made to the name itself, even to a link.
        if (lstat(from_name, &sb) == -1)
            err(1, "link %s -> %s", from_name, to_name);
    } else if (dolink & (LINK_ABSOLUTE | LINK_RELATIVE)) {
        char *resolved = realpath(from_name, nullptr);
        if (resolved == nullptr)
            err(1, "%s: realpath", from_name);
        free(resolved);
    }
    refuse_same_entry(from_name, to_name);
}

char *copy(int from_fd, const char *from_name, int to_fd, const char *to_name,
           off_t size)
{
    digest_ctx ctx;

    switch (digesttype) {
    case HASH_MD5:
        MD5Init(&ctx);
        break;
    case HASH_RMD160:
        RMD160Init(&ctx);
        break;
    case HASH_SHA1:
        SHA1Init(&ctx);
        break;
    default:
        if (to_fd < 0)
            return nullptr;
        break;
    }

    auto update = [&](const void *data, size_t len) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        switch (digesttype) {
        case HASH_MD5:
            MD5Update(&ctx, bytes, len);
            break;
        case HASH_RMD160:
            RMD160Update(&ctx, bytes, len);
            break;
        case HASH_SHA1:
            SHA1Update(&ctx, bytes, len);
            break;
        default:
            break;
        }
    };

    // Bytes read: written to the target, if there is one, and digested.
    auto take = [&](const void *data, size_t len) {
        // A short write is carried on from where it stopped, so that a
        // full disk or a size limit shows as what it is.
        if (to_fd >= 0) {
            const int e = write_all(to_fd, data, len);
            if (e != 0)
                unlink_and_fail(to_name, e, "write", to_name);
        }
        update(data, len);
    };

    bool done = size == 0;
    if (!done && size > 0 && size <= map_limit) {
        void *p = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, from_fd, 0);
        if (p != MAP_FAILED) {
            if (madvise(p, size_t(size), MADV_SEQUENTIAL) == -1 &&
                errno != EOPNOTSUPP)
                warnx("madvise: %s", strerror(errno));
            take(p, size_t(size));
            munmap(p, size_t(size));
            done = true;
        }
    }

    if (!done) {
        static char buf[chunk_size];
        for (;;) {
            ssize_t nr = read(from_fd, buf, sizeof(buf));
            if (nr == 0)
                break;
            if (nr < 0) {
                if (errno == EINTR)
                    continue;
                unlink_and_fail(to_name, errno, "read", from_name);
            }
            take(buf, size_t(nr));
        }
    }

    switch (digesttype) {
    case HASH_MD5:
        return MD5End(&ctx, nullptr);
    case HASH_RMD160:
        return RMD160End(&ctx, nullptr);
    case HASH_SHA1:
        return SHA1End(&ctx, nullptr);
    default:
        return nullptr;
    }
}

void strip(const char *to_name)
{
    const char *stripprog = getenv("STRIP");
    if (stripprog == nullptr)
        stripprog = "/usr/bin/strip";

    // The file name reaches the shell as its first argument, never as part
    // of the command text.
    char *cmd = nullptr;
    if (stripArgs != nullptr &&
        asprintf(&cmd, "%s %s \"$1\"", stripprog, stripArgs) < 0)
        err(1, "asprintf failed");

    // Everything the child needs is made here, before the fork.
    const std::string failed =
        std::string(program_invocation_short_name) + ": exec of strip failed: " +
        stripprog + "\n";

    const bool ok = run_child(
        [&] {
            if (cmd != nullptr)
                execl("/bin/sh", "sh", "-c", cmd, "sh", to_name,
                      static_cast<char *>(nullptr));
            else
                execlp(stripprog, "strip", to_name, static_cast<char *>(nullptr));
            (void)write_all(STDERR_FILENO, failed.data(), failed.size());
            _exit(1);
        },
        [&](int serrno) {
            unlink(to_name);
            errx(1, "vfork: %s", strerror(serrno));
        });
    if (!ok)
        unlink(to_name);
    free(cmd);
}

void afterinstall(const char *command, const char *path, bool unlink_on_failure)
{
    // The path reaches the shell as its first argument.
    const size_t len = strlen(command) + sizeof(" \"$1\"");
    char *cmd = static_cast<char *>(malloc(len));
    if (cmd == nullptr)
        errx(1, "%s", strerror(ENOMEM));
    snprintf(cmd, len, "%s \"$1\"", command);

    const std::string failed = std::string(program_invocation_short_name) +
                               ": " + command +
                               ": exec of after install command: ";

    const bool ok = run_child(
        [&] {
            execl("/bin/sh", "sh", "-c", cmd, "sh", path,
                  static_cast<char *>(nullptr));
            const std::string text = failed + strerror(errno) + "\n";
            (void)write_all(STDERR_FILENO, text.data(), text.size());
            _exit(1);
        },
        [&](int serrno) {
            if (unlink_on_failure)
                unlink(path);
            errx(1, "vfork: %s", strerror(serrno));
        });
    if (!ok && unlink_on_failure)
        unlink(path);
    free(cmd);
}

namespace {
std::string backup_name; // the name of the last backup tried
}

int backup(const char *to_name)
{
    backup_name.clear();
    struct stat sb;
    if (lstat(to_name, &sb) == -1 && errno == ENOENT)
        return 0; // nothing to keep

    if (numberedbackup) {
        for (int n = 0;; n++) {
            char text[name_buffer_size];
            if (snprintf(text, sizeof(text), suffix, n) >= int(sizeof(text)))
                name_too_long(std::string(to_name) + suffix);
            backup_name = fit(std::string(to_name) + text);
            if (access(backup_name.c_str(), F_OK) == -1)
                break;
        }
    } else {
        backup_name = fit(std::string(to_name) + suffix);
    }

    if (!dorename)
        return rename(to_name, backup_name.c_str());

    // The target stays in place until the new file is renamed over it: the
    // backup is a second name for it, put in place with one rename.
    // Where no second name can be made (a file of another user under
    // protected hard links, a file system without hard links), the target
    // is renamed to its backup name as without -r.
    const std::string templ = temp_template(backup_name.c_str());
    std::string tmp;
    if (make_temp(templ, tmp, link, to_name) == -1)
        return rename(to_name, backup_name.c_str());
    return rename_or_drop(tmp, backup_name.c_str());
}

void backup_or_fail(const char *to_name, const char *unlink_first)
{
    if (backup(to_name) == 0)
        return;
    int serrno = errno;
    if (unlink_first != nullptr)
        unlink(unlink_first);
    errno = serrno;
    err(1, "backup %s -> %s", to_name, backup_name.c_str());
}

void install(const char *from_name, const char *to_name, unsigned flags)
{
    struct stat from_sb = {}, to_sb;
    struct timeval tv[2] = {};
    off_t size = -1;
    unsigned long from_flags = 0;
    bool devnull = false;

    if (!dolink) {
        if (stat(from_name, &from_sb) == -1)
            err(1, "%s: stat", from_name);
        tv[0].tv_sec = from_sb.st_atim.tv_sec;
        tv[0].tv_usec = from_sb.st_atim.tv_nsec / 1000;
        tv[1].tv_sec = from_sb.st_mtim.tv_sec;
        tv[1].tv_usec = from_sb.st_mtim.tv_nsec / 1000;
        size = from_sb.st_size;
        from_flags = file_flags(&from_sb);
    }

    if (!(flags & INSTALL_INTO_DIR) && strcmp(from_name, "/dev/null") == 0) {
        devnull = true;
        size = 0;
        from_flags = 0;
    } else {
        if (!dolink && !S_ISREG(from_sb.st_mode))
            errx(1, "%s: not a regular file", from_name);
        if (flags & INSTALL_INTO_DIR) {
            const char *p = strrchr(from_name, '/');
            p = p != nullptr ? p + 1 : from_name;
            const std::string name = std::string(to_name) + "/" + p;
            strcpy(pathbuf, fit(name).c_str());
            to_name = pathbuf;
        }
    }

    const bool target_exists = stat(to_name, &to_sb) == 0;

    // Nothing is removed before the source is known to serve: the target
    // may be the source itself under another name ("deploy f .").
    if (dolink) {
        check_link_operands(from_name, to_name);
    } else if (target_exists && !devnull && to_sb.st_dev == from_sb.st_dev &&
               to_sb.st_ino == from_sb.st_ino) {
        errx(1, "%s and %s are the same file", from_name, to_name);
    }

    if (target_exists && (file_flags(&to_sb) & immutable_mask()))
        chflags(to_name, file_flags(&to_sb) & ~immutable_mask());

    std::string templ;
    const char *final_name = to_name;
    const char *work_name = to_name;
    if (dorename) {
        templ = temp_template(to_name);
        work_name = templ.c_str();
    } else if (dobackup) {
        backup_or_fail(to_name, nullptr);
    } else if (dolink) {
        unlink(to_name);
    }
    // A copy without -r removes the old file as it opens the new one, to
    // know why an old file stays (open_target).

    if (dolink) {
        if (dorename && dobackup)
            backup_or_fail(to_name, nullptr);
        makelink(from_name, to_name);
        return;
    }

    // The working file is made, and later renamed and removed, through its
    // directory, opened once: never by a path that may lead elsewhere by
    // then.
    int to_fd, dir_fd;
    {
        const signals_held held;
        if (dorename) {
            const std::string shown = templ;
            dir_fd = open_dir_of(to_name);
            to_fd = dir_fd == -1 ? -1 : make_temp_file(dir_fd, templ);
            if (to_fd == -1)
                err(1, "%s: mkstemp", shown.c_str());
            work_name = templ.c_str();
        } else {
            if (names_directory(work_name)) {
                errno = EISDIR;
                err(1, "%s: open", work_name);
            }
            dir_fd = open_dir_of(work_name);
            if (dir_fd == -1)
                err(1, "%s: open", work_name);
            to_fd = open_target(dir_fd, work_name);
        }
        note_working(dir_fd, work_name);
    }

    char *digestresult = nullptr;
    if (!devnull) {
        int from_fd = open(from_name, O_RDONLY);
        if (from_fd == -1) {
            int serrno = errno;
            unlink(work_name);
            errno = serrno;
            err(1, "%s: open", from_name);
        }
        digestresult = copy(from_fd, from_name, to_fd, work_name, size);
        close(from_fd);
    }

    if (dostrip) {
        strip(work_name);
        close(to_fd);
        to_fd = open(work_name, O_RDONLY);
        if (to_fd == -1)
            err(1, "stripping %s", work_name);
        struct stat sb;
        if (fstat(to_fd, &sb) == -1)
            err(1, "%s: fstat", work_name);
        size = sb.st_size;
        free(digestresult);
        digestresult = copy(to_fd, work_name, -1, nullptr, size);
    }

    if (afterinstallcmd != nullptr) {
        afterinstall(afterinstallcmd, work_name, true);
        close(to_fd);
        to_fd = open(work_name, O_RDONLY);
        if (to_fd == -1)
            err(1, "running after install command on %s", work_name);
    }

    if (dounpriv) {
        if (fchmod(to_fd, mode & 0777) == -1)
            unlink_and_fail(work_name, errno, "chmod", work_name);
    } else {
        if ((flags & (INSTALL_HAVE_UID | INSTALL_HAVE_GID)) &&
            fchown(to_fd, uid_t(uid), gid_t(gid)) == -1)
            unlink_and_fail(work_name, errno, "chown/chgrp", work_name);
        if (fchmod(to_fd, mode) == -1)
            unlink_and_fail(work_name, errno, "chmod", work_name);
    }

    if (dopreserve && futimes(to_fd, tv) == -1)
        warn("%s: futimes", work_name);

    close(to_fd);

    if (dorename) {
        if (dobackup)
            backup_or_fail(final_name, work_name);
        if (names_directory(final_name)) {
            errno = ENOTDIR;
            err(1, "%s: rename", work_name);
        }
        if (renameat(dir_fd, xbasename(work_name), dir_fd,
                     std::string(xbasename(final_name)).c_str()) == -1)
            err(1, "%s: rename", work_name);
    }
    working = 0;
    close(dir_fd);

    if (!dounpriv) {
        const unsigned long want = (flags & INSTALL_SET_FLAGS)
                                       ? fileflags
                                       : (from_flags & ~nodump_flag());
        if (chflags(final_name, want) == -1) {
            // Flags that were asked for with -f are never dropped silently.
            if (errno != EOPNOTSUPP || (from_flags & ~nodump_flag()) != 0 ||
                ((flags & INSTALL_SET_FLAGS) && fileflags != 0))
                warn("%s: chflags", final_name);
        }
    }

    metadata_log(final_name, "file", tv, nullptr, digestresult, size);
    free(digestresult);
}

void install_dir(const char *path, unsigned flags)
{
    std::string buf(path);
    for (size_t i = 0;; i++) {
        if (i == buf.size() || (buf[i] == '/' && i != 0)) {
            const std::string prefix = buf.substr(0, i);
            struct stat sb;
            if (stat(prefix.c_str(), &sb) == -1) {
                if (errno != ENOENT)
                    err(1, "%s: mkdir", prefix.c_str());
                if (mkdir(prefix.c_str(), 0777) == -1) {
                    // Another install may have made it meanwhile.
                    int serrno = errno;
                    if (serrno != EEXIST || stat(prefix.c_str(), &sb) == -1) {
                        errno = serrno;
                        err(1, "%s: mkdir", prefix.c_str());
                    }
                    if (!S_ISDIR(sb.st_mode))
                        errx(1, "%s exists but is not a directory",
                             prefix.c_str());
                }
            } else if (!S_ISDIR(sb.st_mode)) {
                errx(1, "%s exists but is not a directory", prefix.c_str());
            }
        }
        if (i == buf.size())
            break;
    }

    if (afterinstallcmd != nullptr)
        afterinstall(afterinstallcmd, path, false);

    if (!dounpriv) {
        if ((flags & (INSTALL_HAVE_UID | INSTALL_HAVE_GID)) &&
            chown(path, uid_t(uid), gid_t(gid)) == -1)
            warn("%s: chown/chmod", path);
        else if (chmod(path, mode) == -1)
            warn("%s: chown/chmod", path);
    }

    metadata_log(path, "dir", nullptr, nullptr, nullptr, 0);
}
