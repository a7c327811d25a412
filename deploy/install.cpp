// Installing one file, copying with a digest, stripping, the after-install
// command, backups and directories.
//
// Other users may write the directories that deploy works in, as root, and
// change their names at any moment.  So every file and directory is made
// with its final permissions' worth of safety (0600, 0700, O_EXCL,
// O_NOFOLLOW), and from then on reached through the descriptor that holds it
// or through the directory that holds it, opened once: never by a path
// resolved again.  The strip program and the after-install command are
// handed the file inside a directory that only deploy may write.

#include "deploy.hpp"

#include <velkor-bsd.h>
#include <velkor-digest.h>
#include <velkor-fsize.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <err.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr off_t map_limit = 8 * 1024 * 1024;
constexpr size_t chunk_size = 65536;

// A directory entry: the directory that holds it, by device and inode, and
// its name there.  Two paths name one entry whatever links, "." and ".."
// and mounts of one tree in two places they go through.
struct entry {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
};

entry entry_of(const place &p)
{
    entry e;
    struct stat sb;
    if (p.dir() == -1 || fstat(p.dir(), &sb) == -1)
        return e;
    e.valid = true;
    e.dev = sb.st_dev;
    e.ino = sb.st_ino;
    e.name = p.base();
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

// A link install whose target is the source's own directory entry, or the
// entry that the source leads to through links, would remove the source or
// replace the target by a link to itself: fatal.
void refuse_same_entry(const char *from_name, const char *to_name)
{
    struct stat from_sb, to_sb;
    const place to(to_name);
    if (to.stat(&to_sb) == -1)
        return;
    const entry to_entry = entry_of(to);
    // The source of a symbolic link with its text is never opened: a link
    // on its way that may not be followed leads nowhere that matters here,
    // and ends no run.
    const bool as_text = !(dolink & (LINK_HARD | LINK_MIXED | LINK_ABSOLUTE |
                                     LINK_RELATIVE));
    std::unique_ptr<distrusted_links_stop> stop;
    if (as_text)
        stop = std::make_unique<distrusted_links_stop>();
    const place from(from_name);
    if (from.stat(&from_sb) == 0 && same_file(from_sb, to_sb) &&
        same_entry(entry_of(from), to_entry))
        errx(1, "%s and %s are the same file", from_name, to_name);
    // A source that leads through links to the target's own entry: the
    // target would be replaced by a link to itself.
    const place resolved(from_name, place::followed);
    if (resolved.stat(&from_sb) == 0 && same_file(from_sb, to_sb) &&
        same_entry(entry_of(resolved), to_entry))
        errx(1, "%s and %s are the same file", from_name, to_name);
}

// What an object of mode m is, in messages.
const char *kind_of(mode_t m)
{
    if (S_ISDIR(m))
        return "a directory";
    if (S_ISCHR(m) || S_ISBLK(m))
        return "a device";
    if (S_ISFIFO(m))
        return "a fifo";
    if (S_ISSOCK(m))
        return "a socket";
    return "a special file";
}

// A symbolic link at the name in p's directory (its last name when name is
// null) that may not be followed is replaced, or kept as a backup's place,
// only where it leads to a regular file or to nothing: one that leads to a
// directory (where the file was meant to go), to anything else, or through
// a loop, ends the run with the cause.  Where it leads is told by reading
// every link of the chain where it is, never by opening through one: a
// chain of root's own links (a library's links made by an earlier run)
// is replaced as a single link is.
void refuse_distrusted_link(const place &p, const std::string &shown,
                            const char *name = nullptr)
{
    struct stat lsb, dsb;
    if (p.stat(&lsb, name) == -1 || !S_ISLNK(lsb.st_mode))
        return;
    if (fstat(p.dir(), &dsb) == -1)
        err(1, "%s", shown.c_str());
    const char *why = link_distrusted(lsb, p.dir(), dsb);
    if (why == nullptr)
        return;
    struct stat sb;
    std::string leads;
    if (chain_end(p.dir(), name != nullptr ? name : p.base(), &sb) == 0) {
        if (S_ISREG(sb.st_mode))
            return;
        leads = std::string("it leads to ") + kind_of(sb.st_mode);
    } else if (errno == ENOENT || errno == ENOTDIR) {
        return;
    } else if (errno == ELOOP) {
        leads = "it leads through a loop";
    } else {
        leads = std::string("where it leads cannot be told: ") + strerror(errno);
    }
    errx(1, "%s: a symbolic link %s is not followed: %s", shown.c_str(), why,
         leads.c_str());
}

// The working file of the install under way, from its creation until it is
// complete, and the private directory that holds it when a child works on
// it: removed when the run ends before that, by a fatal error or by a
// signal.  Each is named by the directory that holds it, opened once, its
// name there, and its device and inode: a file that another user put under
// that name meanwhile is left alone.
struct held_name {
    int dir = -1;
    char name[name_buffer_size] = "";
    dev_t dev = 0;
    ino_t ino = 0;
};
held_name working_file, private_dir;
volatile sig_atomic_t working = 0, have_private = 0;
// The private directory's own descriptor, while have_private is set.
volatile sig_atomic_t private_fd = -1;
// The strip program or after-install command running, or 0, and whether
// it leads a process group of its own.
volatile sig_atomic_t running_child = 0, child_group = 0;

// Removes what h names when it still is the file noted.  Safe in a signal
// handler.
void remove_held(const held_name &h, int flags)
{
    unlink_if_same(h.dir, h.name, h.dev, h.ino, flags);
}

// Removes what a child left in the private directory dir (the files
// strip or the after-install command made beside the working file, and
// empty directories), so that it can go.  Safe in a signal handler: the
// entries are read with the system call itself.
void empty_private(int dir)
{
    alignas(8) char buf[4096];
    // An entry removed while the directory is read may hide the next one:
    // read again while the last reading removed anything.
    for (int rounds = 0; rounds < 8; rounds++) {
        bool removed = false;
        if (lseek(dir, 0, SEEK_SET) == -1)
            return;
        for (;;) {
            const long n = syscall(SYS_getdents64, dir, buf, sizeof(buf));
            if (n <= 0)
                break;
            for (long at = 0; at < n;) {
                struct entry64 {
                    uint64_t ino;
                    int64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const auto *e = reinterpret_cast<const entry64 *>(buf + at);
                at += e->reclen;
                const char *name = e->name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                if (unlinkat(dir, name, 0) == 0 ||
                    (errno == EISDIR && unlinkat(dir, name, AT_REMOVEDIR) == 0))
                    removed = true;
            }
        }
        if (!removed)
            return;
    }
}

// Removes the working file and the private directory, with what a child
// left there.  Each is forgotten only once it is removed: a signal that
// comes meanwhile removes it (again).
void drop_working()
{
    if (working) {
        remove_held(working_file, 0);
        working = 0;
    }
    if (have_private) {
        empty_private(private_fd);
        remove_held(private_dir, AT_REMOVEDIR);
        have_private = 0;
    }
}

// Ends the child that runs (and its process group) on the signal sig that
// ends the run, and waits for it: it leaves nothing behind that the run
// removes, and does not outlive it.  Safe in a signal handler.
void end_child(int sig)
{
    const pid_t pid = running_child;
    if (pid <= 0)
        return;
    // The signals of a terminal or of a stop by hand are passed on as they
    // are; any other (a fault, an alarm of deploy's own) as SIGTERM.
    const int pass = sig == SIGHUP || sig == SIGINT || sig == SIGQUIT || sig == SIGTERM
                         ? sig
                         : SIGTERM;
    if (child_group) {
        (void)killpg(pid, pass);
        (void)killpg(pid, SIGCONT); // one that was stopped gets it too
    } else {
        (void)kill(pid, pass);
        (void)kill(pid, SIGCONT);
    }
    int status;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
        ;
    running_child = 0;
}

// Ends the run after removing the working file, with the message and the
// text of the current errno.
[[noreturn]] __attribute__((format(printf, 1, 2))) void
drop_and_fail(const char *format, ...)
{
    const int serrno = errno;
    drop_working();
    va_list ap;
    va_start(ap, format);
    errno = serrno;
    verr(1, format, ap);
}

// The same with the message "shown: what" and the text of serrno.
[[noreturn]] void fail_working(int serrno, const char *what, const char *shown)
{
    errno = serrno;
    drop_and_fail("%s: %s", shown, what);
}

// Every signal whose default action ends the process and that can be
// caught.
bool ends_run(int sig)
{
    switch (sig) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
        return false;
    default:
        return true;
    }
}

sigset_t caught_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig < NSIG; sig++)
        if (ends_run(sig))
            sigaddset(&set, sig); // fails for those the C library keeps
    return set;
}

// Where a fault in reading a mapped source goes while it is armed: a source
// that shrinks under its mapping faults instead of reading short.
sigjmp_buf bus_jump;
volatile sig_atomic_t bus_armed = 0;

void on_signal(int sig)
{
    if (sig == SIGBUS && bus_armed) {
        bus_armed = 0;
        siglongjmp(bus_jump, 1);
    }
    end_child(sig);
    drop_working();
    // The signal ends the run as it would have without this handler.
    signal(sig, SIG_DFL);
    raise(sig);
}


// The signal mask from before hold_signals(), while it holds them.
sigset_t unheld_mask;
bool signals_kept = false;
// Whether SIGXFSZ came ignored, for the commands run (velkor-fsize.h).
int fsize_was_ignored = 0;

void note(held_name &h, volatile sig_atomic_t &flag, int dir, const char *name,
          const struct stat &sb)
{
    strcpy(h.name, fit(name).c_str());
    h.dir = dir;
    h.dev = sb.st_dev;
    h.ino = sb.st_ino;
    flag = 1;
}

// Notes fd, open on the last name of work, as the working file; sb is its
// status, or null to take it.  Fatal (with the file removed by name when
// it still is the one just made) when its status cannot be had.
void note_working(const place &work, int fd, const char *shown,
                  const struct stat *sb = nullptr)
{
    struct stat own;
    if (sb == nullptr) {
        if (fstat(fd, &own) == -1) {
            const int serrno = errno;
            work.unlink();
            errx(1, "%s: fstat: %s", shown, strerror(serrno));
        }
        sb = &own;
    }
    note(working_file, working, work.dir(), work.base().c_str(), *sb);
}

// A new file under a name made from templ ("<dir>/inst.XXXXXX") in to.dir;
// templ becomes that name.  -1 with errno when none can be made.
int make_temp_file(const place &to, std::string &templ)
{
    std::string name;
    int fd = -1;
    if (make_temp(templ, name, [&](const char *at) {
            fd = to.open(O_RDWR | O_CREAT | O_EXCL, 0600, at);
            return fd == -1 ? -1 : 0;
        }) == -1)
        return -1;
    templ = name;
    return fd;
}

// A new directory that only this process's user may use, under a name made
// from templ in to's directory, opened: templ becomes its name.  -1 with
// errno when none can be made.  One that another user put in its place
// between the mkdir and the open (a link, a directory of theirs) is not
// taken; one made here that cannot be opened (no descriptor left) is
// removed again, and that error ends the tries.
int make_private_dir(const place &to, std::string &templ)
{
    std::string name;
    int fd = -1;
    if (make_temp(templ, name, [&](const char *at) {
            struct stat made;
            if (to.mkdir(0700, at) == -1)
                return -1;
            const bool seen = to.stat(&made, at) == 0;
            fd = to.open(O_RDONLY | O_DIRECTORY, 0, at);
            struct stat sb;
            int serrno = errno;
            if (fd != -1 && fstat(fd, &sb) == 0) {
                if (sb.st_uid == geteuid() && (sb.st_mode & 077) == 0) {
                    private_fd = fd;
                    note(private_dir, have_private, to.dir(), at, sb);
                    return 0;
                }
                serrno = EEXIST; // not the one made: try another name
            } else if (fd != -1) {
                serrno = errno;
            }
            if (fd != -1)
                close(fd);
            fd = -1;
            // A link or a file put in its place is taken as the name
            // taken; any other failure is this one's, and it goes.
            if (serrno != EEXIST && serrno != ELOOP && serrno != ENOTDIR) {
                if (seen)
                    unlink_if_same(to.dir(), at, made.st_dev, made.st_ino,
                                   AT_REMOVEDIR);
            } else
                serrno = EEXIST;
            errno = serrno;
            return -1;
        }) == -1)
        return -1;
    templ = name;
    return fd;
}

// The ids of a file may be set to those asked for by this process.
bool may_chown(unsigned flags)
{
    if (geteuid() == 0 || !(flags & (INSTALL_HAVE_UID | INSTALL_HAVE_GID)))
        return true;
    if (uid != -1 && uid_t(uid) != geteuid())
        return false;
    if (gid == -1 || gid_t(gid) == getegid())
        return true;
    gid_t groups[NGROUPS_MAX];
    const int n = getgroups(NGROUPS_MAX, groups);
    for (int i = 0; i < n; i++)
        if (groups[i] == gid_t(gid))
            return true;
    return false;
}

// Whether a file with status sb, opened in to's directory, may be written
// in place: it is this process's user's own with no other name, and for
// root the directory is root's and no other user may write it, so that no
// other user can have put it there or kept a way to change it.
bool writable_in_place(const place &to, const struct stat &sb)
{
    if (sb.st_uid != geteuid() || sb.st_nlink != 1)
        return false;
    if (geteuid() != 0)
        return true;
    struct stat dsb;
    return fstat(to.dir(), &dsb) == 0 && dsb.st_uid == 0 &&
           (dsb.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the last name of to for writing as the new file, without following
// a link at its place.  The old file is removed first.  Where it cannot be
// removed, it is written in place when that can finish and changes nothing
// but that file (writable_in_place), its ids may be set as asked, and no
// child is to work on it.  Otherwise fatal, with the error that kept the
// old file.
int open_target(const place &to, const char *shown, unsigned flags,
                bool child_acts)
{
    int kept = 0; // why the old file is still there
    if (to.unlink() == -1 && errno != ENOENT)
        kept = errno;
    int fd = to.open(O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd == -1 && errno == EEXIST && kept != 0) {
        bool not_regular = false;
        struct stat sb;
        fd = child_acts ? -1 : to.open_regular(O_WRONLY, 0, &not_regular, &sb);
        if (fd != -1 && (!writable_in_place(to, sb) || !may_chown(flags) ||
                         ftruncate(fd, 0) == -1)) {
            close(fd);
            fd = -1;
        }
        if (fd == -1)
            errno = kept;
    }
    if (fd == -1)
        err(1, "%s: open", shown);
    return fd;
}

// A name that ends in "/" names a directory.
bool names_directory(const char *name)
{
    const size_t len = strlen(name);
    return len > 0 && name[len - 1] == '/';
}

// Runs a child made ready by the caller and waits for it.  Returns its wait
// status, or -1 when it could not be waited for.  fork_failed is called in
// the parent when no child could be made.  keep_fd is left open across the
// child's exec.
// The search path with its relative entries (empty ones, ".", any that
// does not start with "/") left out: a child never runs a program found in
// the current directory, which may be another user's build tree.  Empty
// when there is no search path.
std::string absolute_search_path()
{
    const char *path = getenv("PATH");
    if (path == nullptr)
        return "";
    std::string kept;
    const std::string all(path);
    for (size_t i = 0; i <= all.size();) {
        size_t j = all.find(':', i);
        if (j == std::string::npos)
            j = all.size();
        const std::string entry = all.substr(i, j - i);
        i = j + 1;
        if (entry.empty() || entry[0] != '/')
            continue;
        if (!kept.empty())
            kept += ':';
        kept += entry;
    }
    // No entry at all: a name is found nowhere.
    return kept.empty() ? "/nonexistent" : kept;
}

template <typename Child, typename ForkFailed>
int run_child(int keep_fd, Child child, ForkFailed fork_failed)
{
    const std::string search = absolute_search_path();
    fflush(nullptr);
    // The child leads a process group of its own, which a signal that
    // ends the run ends with it, unless deploy is the terminal's foreground
    // job: there the command stays in it, to read the terminal and to be
    // stopped and interrupted from it as before.
    bool own_group = true;
    const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty != -1) {
        own_group = tcgetpgrp(tty) != getpgrp();
        close(tty);
    }
    // No signal comes between the child's start and its being known: one
    // that ends the run then ends the child too.
    sigset_t before;
    const sigset_t caught = caught_signals();
    sigprocmask(SIG_BLOCK, &caught, &before);
    pid_t pid = fork();
    if (pid == -1) {
        const int serrno = errno;
        sigprocmask(SIG_SETMASK, &before, nullptr);
        fork_failed(serrno);
    }
    if (pid == 0) {
        // What the parent would remove on a signal is not the child's.
        working = 0;
        have_private = 0;
        running_child = 0;
        if (own_group)
            (void)setpgid(0, 0);
        // The child is not held off by what holds the parent's signals.
        sigprocmask(SIG_SETMASK, signals_kept ? &unheld_mask : &before, nullptr);
        // The command meets a file-size limit as its user would.
        velkor_fsize_for_child(fsize_was_ignored);
        if (keep_fd >= 0)
            fcntl(keep_fd, F_SETFD, 0);
        if (!search.empty())
            setenv("PATH", search.c_str(), 1);
        child();
    }
    if (own_group)
        (void)setpgid(pid, pid); // whichever of the two comes first
    child_group = own_group;
    running_child = pid;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    int status;
    pid_t got;
    do
        got = waitpid(pid, &status, 0);
    while (got == -1 && errno == EINTR);
    const int serrno = errno;
    running_child = 0;
    errno = serrno;
    return got == -1 ? -1 : status;
}

// Ends the run: the source got shorter while it was copied.
[[noreturn]] void source_shrank(const char *from_name)
{
    drop_working();
    errx(1, "%s: shrank while it was copied", from_name);
}

// Copies the data of a source with holes: only its data is read and
// written, the holes stay holes in the output (and count as zeros in the
// digest).  False when the source's holes cannot be found.
template <typename Take, typename Zeros>
bool copy_sparse(int from_fd, const char *from_name, int to_fd,
                 const char *to_name, Take take, Zeros zeros)
{
    struct stat start;
    if (fstat(from_fd, &start) == -1)
        return false;
    off_t data = lseek(from_fd, 0, SEEK_DATA);
    if (data == -1 && errno != ENXIO)
        return false;
    static char buf[chunk_size];
    off_t at = 0;
    // Where a read finds the end before the data said to be there: the
    // source shrank meanwhile, or it is one (a kernel attribute file) whose
    // size and data are not what its reads give.  What was read is all.
    bool ended = false;
    while (data != -1) {
        const off_t hole = lseek(from_fd, data, SEEK_HOLE);
        if (hole == -1 && errno == ENXIO) {
            ended = true; // the source ends before the data said to be there
            break;
        }
        if (hole == -1)
            fail_working(errno, "read", from_name);
        zeros(data - at);
        for (at = data; at < hole;) {
            const size_t want = size_t(std::min<off_t>(hole - at, off_t(sizeof(buf))));
            const ssize_t nr = pread(from_fd, buf, want, at);
            if (nr == 0) {
                ended = true;
                break;
            }
            if (nr < 0) {
                if (errno == EINTR)
                    continue;
                fail_working(errno, "read", from_name);
            }
            if (lseek(to_fd, at, SEEK_SET) == -1)
                fail_working(errno, "write", to_name);
            take(buf, size_t(nr));
            at += nr;
        }
        if (ended)
            break;
        data = lseek(from_fd, at, SEEK_DATA);
        if (data == -1 && errno != ENXIO)
            fail_working(errno, "read", from_name);
    }
    // The end came early: a source shorter now than where its data was
    // said to be shrank while it was copied.
    struct stat now;
    if (ended && fstat(from_fd, &now) == 0 && now.st_size < start.st_size &&
        now.st_size <= at)
        source_shrank(from_name);
    // A hole up to the end.  The output ends where what was counted ends
    // (the holes before data that was not there included): what is logged
    // is what is installed.
    const off_t end = ended ? at : lseek(from_fd, 0, SEEK_END);
    if (end == -1)
        fail_working(errno, "read", from_name);
    if (end < at)
        source_shrank(from_name); // its end is before data read
    if (end > at)
        zeros(end - at);
    if (ftruncate(to_fd, end) == -1)
        fail_working(errno, "write", to_name);
    return true;
}

} // namespace

signals_held::signals_held()
{
    const sigset_t set = caught_signals();
    sigprocmask(SIG_BLOCK, &set, &old);
}

signals_held::~signals_held()
{
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void hold_signals()
{
    if (signals_kept)
        return;
    const sigset_t set = caught_signals();
    sigprocmask(SIG_BLOCK, &set, &unheld_mask);
    signals_kept = true;
}

void release_signals()
{
    if (!signals_kept)
        return;
    signals_kept = false;
    sigprocmask(SIG_SETMASK, &unheld_mask, nullptr);
}

void catch_signals()
{
    // A write past a file-size limit fails (EFBIG) and is reported with its
    // file, through the same way out as any failed write.
    fsize_was_ignored = velkor_fsize_as_error();
    if (fsize_was_ignored == -1)
        err(1, "cannot ignore SIGXFSZ");
    atexit(drop_working);
    const sigset_t caught = caught_signals();
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction sa = {}, old;
        // A signal that the caller ignores stays ignored.
        if (!sigismember(&caught, sig) || sigaction(sig, nullptr, &old) == -1 ||
            old.sa_handler == SIG_IGN)
            continue;
        sa.sa_handler = on_signal;
        sa.sa_mask = caught;
        sigaction(sig, &sa, nullptr);
    }
}

void check_link_operands(const char *from_name, const char *to_name)
{
    struct stat sb;
    if (dolink & (LINK_HARD | LINK_MIXED)) {
        // A hard link is made to the name itself, even to a link; the log
        // tells the status and digest of what it leads to, so such a link
        // must be trusted.
        const place from(from_name);
        if (from.stat(&sb) == -1)
            err(1, "link %s -> %s", from_name, to_name);
        if (S_ISLNK(sb.st_mode) && metafp != nullptr)
            (void)place(from_name, place::followed);
    } else if (dolink & (LINK_ABSOLUTE | LINK_RELATIVE)) {
        const place from(from_name, place::followed);
        const int fd = from.open(O_PATH);
        if (fd == -1)
            err(1, "%s: realpath", from_name);
        close(fd);
    }
    refuse_same_entry(from_name, to_name);
}

namespace {

// Writes the mapping p of a source (size bytes) to to_fd, when that is not
// negative, and digests it, then unmaps it.  Pages past a new end of a
// source that shrank meanwhile: the write finds no memory there, the digest
// faults; either ends the run naming the source.
void copy_mapping(void *p, size_t size, const char *from_name, int to_fd,
                  const char *to_name,
                  const std::function<void(const void *, size_t)> &update)
{
    if (sigsetjmp(bus_jump, 1) != 0) {
        munmap(p, size);
        source_shrank(from_name);
    }
    bus_armed = 1;
    const int e = to_fd >= 0 ? write_all(to_fd, p, size) : 0;
    if (e == 0)
        update(p, size);
    bus_armed = 0;
    if (e == EFAULT) {
        munmap(p, size);
        source_shrank(from_name);
    }
    if (e != 0)
        fail_working(e, "write", to_name);
    munmap(p, size);
}

} // namespace

char *copy(int from_fd, const char *from_name, int to_fd, const char *to_name,
           off_t size, off_t *copied)
{
    digest_ctx ctx;
    off_t count = 0;
    if (copied != nullptr)
        *copied = 0;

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
                fail_working(e, "write", to_name);
        }
        update(data, len);
        count += off_t(len);
    };
    // A hole of the source: nothing is written, zeros are digested.
    auto zeros = [&](off_t len) {
        count += len;
        if (digesttype == HASH_NONE)
            return;
        static const char zero[chunk_size] = {};
        for (; len > 0; len -= off_t(sizeof(zero)))
            update(zero, size_t(std::min<off_t>(len, off_t(sizeof(zero)))));
    };

    bool done = size == 0;
    // A source with holes keeps them.
    struct stat sb;
    if (!done && to_fd >= 0 && fstat(from_fd, &sb) == 0 && S_ISREG(sb.st_mode) &&
        sb.st_blocks * 512 < sb.st_size)
        done = copy_sparse(from_fd, from_name, to_fd, to_name, take, zeros);

    if (!done && size > 0 && size <= map_limit) {
        void *p = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, from_fd, 0);
        if (p != MAP_FAILED) {
            if (madvise(p, size_t(size), MADV_SEQUENTIAL) == -1 &&
                errno != EOPNOTSUPP)
                warnx("madvise: %s", strerror(errno));
            copy_mapping(p, size_t(size), from_name, to_fd, to_name, update);
            count += size;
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
                fail_working(errno, "read", from_name);
            }
            take(buf, size_t(nr));
        }
    }

    if (copied != nullptr)
        *copied = count;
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

bool strip(const char *arg, int keep_fd)
{
    const char *stripprog = getenv("STRIP");
    if (stripprog == nullptr)
        stripprog = "/usr/bin/strip";

    // The file name reaches the shell as its first argument, never as part
    // of the command text.
    char *cmd = nullptr;
    if (stripArgs != nullptr &&
        asprintf(&cmd, "%s %s \"$1\"", stripprog, stripArgs) < 0)
        drop_and_fail("asprintf failed");

    // Everything the child needs is made here, before the fork.
    const std::string failed =
        std::string(program_invocation_short_name) + ": exec of strip failed: " +
        stripprog + "\n";

    const int status = run_child(
        keep_fd,
        [&] {
            if (cmd != nullptr)
                execl("/bin/sh", "sh", "-c", cmd, "sh", arg,
                      static_cast<char *>(nullptr));
            else
                execlp(stripprog, "strip", arg, static_cast<char *>(nullptr));
            (void)write_all(STDERR_FILENO, failed.data(), failed.size());
            _exit(1);
        },
        [&](int serrno) {
            drop_working();
            errx(1, "vfork: %s", strerror(serrno));
        });
    free(cmd);
    return status == 0;
}

int afterinstall(const char *command, const char *arg, int keep_fd)
{
    // The path reaches the shell as its first argument.
    const size_t len = strlen(command) + sizeof(" \"$1\"");
    char *cmd = static_cast<char *>(malloc(len));
    if (cmd == nullptr) {
        drop_working();
        errx(1, "%s", strerror(ENOMEM));
    }
    snprintf(cmd, len, "%s \"$1\"", command);

    const std::string failed = std::string(program_invocation_short_name) +
                               ": " + command +
                               ": exec of after install command: ";

    const int status = run_child(
        keep_fd,
        [&] {
            execl("/bin/sh", "sh", "-c", cmd, "sh", arg,
                  static_cast<char *>(nullptr));
            const std::string text = failed + strerror(errno) + "\n";
            (void)write_all(STDERR_FILENO, text.data(), text.size());
            _exit(1);
        },
        [&](int serrno) {
            drop_working();
            errx(1, "vfork: %s", strerror(serrno));
        });
    free(cmd);
    return status;
}

std::string child_failure(int status)
{
    if (status == -1)
        return std::string("cannot be waited for: ") + strerror(errno);
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

namespace {
std::string backup_name; // the name of the last backup tried
int keep_as(const place &to, const std::string &at, unsigned flags);
}

int backup(const place &to, const char *to_name)
{
    backup_name.clear();
    struct stat sb;
    if (to.stat(&sb) == -1 && errno == ENOENT)
        return 0; // nothing to keep

    if (!numberedbackup) {
        backup_name = fit(std::string(to_name) + suffix);
        // A backup under the target's own name would keep nothing.
        if (suffix[0] == '\0') {
            errno = EEXIST;
            return -1;
        }
        const std::string at = to.base() + suffix;
        refuse_distrusted_link(to, backup_name, at.c_str());
        return keep_as(to, at, 0);
    }
    // The first number not taken.  One that another run takes between the
    // look and the rename is not replaced (that run's backup would be
    // lost): the next is tried.
    for (int n = 0;; n++) {
        char text[name_buffer_size];
        if (snprintf(text, sizeof(text), suffix, n) >= int(sizeof(text)))
            name_too_long(std::string(to_name) + suffix);
        backup_name = fit(std::string(to_name) + text);
        const std::string at = to.base() + text;
        if (at == to.base() || to.stat(&sb, at.c_str()) == 0)
            continue;
        int r = keep_as(to, at, RENAME_NOREPLACE);
        // A file system that cannot refuse to replace.
        if (r == -1 && errno == EINVAL)
            r = keep_as(to, at, 0);
        if (r == 0 || errno != EEXIST)
            return r;
    }
}

namespace {

// Keeps the target as at, in its directory: renamed there or, with -r, given
// it as a second name.  flags as for renameat2.
int keep_as(const place &to, const std::string &at, unsigned flags)
{
    if (!dorename)
        return to.rename(nullptr, to, at.c_str(), flags);

    // The target stays in place until the new file is renamed over it: the
    // backup is a second name for it, put in place with one rename.
    // Where no second name can be made (a file of another user under
    // protected hard links, a file system without hard links), the target
    // is renamed to its backup name as without -r.
    const std::string templ = temp_template(backup_name.c_str());
    std::string tmp;
    const signals_held held; // no temporary name left by a signal
    if (make_temp(templ, tmp, [&](const char *name) {
            return to.link(nullptr, to, name);
        }) == -1)
        return to.rename(nullptr, to, at.c_str(), flags);
    const place bak(to.dir(), at); // to's directory, borrowed
    return rename_or_drop(bak, tmp, flags);
}

} // namespace

void backup_or_fail(const place &to, const char *to_name)
{
    if (backup(to, to_name) == 0)
        return;
    drop_and_fail("backup %s -> %s", to_name, backup_name.c_str());
}

namespace {

// What a copy installs: the source, opened once, so that what is copied is
// what was looked at, never a fifo, a device or a shorter file put under
// its name meanwhile.
struct source_file {
    bool devnull = false; // nothing is read
    int fd = -1;
    struct stat sb = {};
    struct timeval tv[2] = {};
    off_t size = -1; // unknown for links
    unsigned long flags = 0;
};

// Looks at the source (not for links) and, into a directory, makes the
// destination name.  Returns the destination.
const char *look_at_source(const char *from_name, const char *to_name,
                           unsigned flags, source_file &src)
{
    // Through links that no other user can change only.  (A link install
    // checks its source itself.)
    place from;
    if (!dolink) {
        from = place(from_name, place::followed);
        if (from.stat(&src.sb) == -1)
            err(1, "%s: stat", from_name);
    }
    if (!(flags & INSTALL_INTO_DIR) && strcmp(from_name, "/dev/null") == 0) {
        src.devnull = true;
        src.size = 0;
        return to_name;
    }
    if (!dolink && !S_ISREG(src.sb.st_mode))
        errx(1, "%s: not a regular file", from_name);
    if (!dolink) {
        bool not_regular = false;
        src.fd = from.open_regular(O_RDONLY, 0, &not_regular, &src.sb);
        if (not_regular)
            errx(1, "%s: not a regular file", from_name);
        if (src.fd == -1)
            err(1, "%s: open", from_name);
        // Another user may link a file they cannot read into their own
        // directory, where the system lets them (fs.protected_hardlinks
        // off): a copy would give it away.
        if (const char *why = from.shared_name(src.sb))
            errx(1, "%s: a file with another name %s is not copied", from_name, why);
        src.tv[0].tv_sec = src.sb.st_atim.tv_sec;
        src.tv[0].tv_usec = src.sb.st_atim.tv_nsec / 1000;
        src.tv[1].tv_sec = src.sb.st_mtim.tv_sec;
        src.tv[1].tv_usec = src.sb.st_mtim.tv_nsec / 1000;
        src.size = src.sb.st_size;
        src.flags = file_flags(&src.sb);
    }
    if (!(flags & INSTALL_INTO_DIR))
        return to_name;
    const char *p = strrchr(from_name, '/');
    p = p != nullptr ? p + 1 : from_name;
    const std::string name = std::string(to_name) + "/" + p;
    strcpy(pathbuf, fit(name).c_str());
    return pathbuf;
}

// Checks the target against the source and, once the log's lock is had,
// readies it to be replaced: its immutable flags cleared, and, without -r,
// backed up or (for links) removed.  A copy without -r removes the old file as it opens the new
// one, to know why an old file stays (open_target).
void ready_target(const char *from_name, const char *to_name, const place &to,
                  const source_file &src)
{
    struct stat to_sb;
    const bool target_exists = to.stat(&to_sb) == 0;

    // Nothing is removed before the source is known to serve: the target
    // may be the source itself under another name ("deploy f .").
    if (dolink) {
        check_link_operands(from_name, to_name);
        prepare_link(from_name, to, to_name);
    } else if (target_exists && !src.devnull && same_file(to_sb, src.sb))
        errx(1, "%s and %s are the same file", from_name, to_name);

    // From here on the old target is touched: not before the log's lock is
    // had, which may not be.
    have_log_lock();

    if (target_exists && (file_flags(&to_sb) & immutable_mask())) {
        const int fd = to.open(O_PATH);
        struct stat sb;
        if (fd != -1 && fstat(fd, &sb) == 0)
            chflags(held_path(fd).c_str(), file_flags(&sb) & ~immutable_mask());
        if (fd != -1)
            close(fd);
    }

    if (dorename) {
        // The old file stays in place until the new one replaces it.
    } else if (dobackup) {
        backup_or_fail(to, to_name);
    } else if (dolink) {
        to.unlink();
    }
}

// The working file: with -r a new file beside the target, else the target
// itself.  When a child is to work on it by name, it is made in a new
// directory beside the target that only this process's user may write,
// under the target's own name, and the child is handed it through that
// directory's descriptor: no other user can put anything under the name
// the child is given.  With -r that directory carries the temporary name.
struct working_copy {
    int fd = -1;
    int priv_fd = -1; // the private directory, or -1
    place work;       // where the working file is (its directory borrowed)
    std::string shown; // the working file in messages
};

void open_working(const place &to, const char *to_name, unsigned flags,
                  working_copy &w)
{
    const bool child_acts = dostrip || afterinstallcmd != nullptr;
    w.shown = to_name;
    const signals_held held;
    if (child_acts) {
        if (!dorename && to.unlink() == -1 && errno != ENOENT)
            err(1, "%s: open", to_name);
        std::string templ = temp_template(to_name);
        const std::string tshown = templ;
        w.priv_fd = make_private_dir(to, templ);
        if (w.priv_fd == -1)
            err(1, "%s: %s", dorename ? tshown.c_str() : to_name,
                dorename ? "mkstemp" : "open");
        if (dorename)
            w.shown = templ;
        w.work = place(w.priv_fd, to.base());
        w.fd = w.work.open(O_RDWR | O_CREAT | O_EXCL, 0600);
        if (w.fd == -1)
            fail_working(errno, "open", w.shown.c_str());
    } else if (dorename) {
        std::string templ = temp_template(to_name);
        const std::string tshown = templ;
        w.fd = make_temp_file(to, templ);
        if (w.fd == -1)
            err(1, "%s: mkstemp", tshown.c_str());
        w.shown = templ;
        w.work = place(to.dir(), place::at(templ));
    } else {
        w.fd = open_target(to, to_name, flags, child_acts);
        w.work = place(to.dir(), to.base());
    }
    note_working(w.work, w.fd, w.shown.c_str());
}

// The working file left by a child, opened again in the private
// directory, never through a link.
bool reopen_working(working_copy &w)
{
    close(w.fd);
    bool not_regular = false;
    struct stat sb;
    w.fd = w.work.open_regular(O_RDONLY, 0, &not_regular, &sb);
    if (w.fd != -1)
        note_working(w.work, w.fd, w.shown.c_str(), &sb);
    return w.fd != -1;
}

// The strip program and the after-install command.  With -s the size and
// the digest become those of the stripped file.
void run_children(working_copy &w, off_t &size, char *&digestresult)
{
    const std::string child_arg = held_path(w.priv_fd) + "/" + w.work.base();
    if (dostrip) {
        if (!strip(child_arg.c_str(), w.priv_fd))
            drop_working();
        if (!reopen_working(w))
            drop_and_fail("stripping %s", w.shown.c_str());
        struct stat sb;
        if (fstat(w.fd, &sb) == -1)
            fail_working(errno, "fstat", w.shown.c_str());
        size = sb.st_size;
        free(digestresult);
        digestresult = copy(w.fd, w.shown.c_str(), -1, nullptr, size);
    }
    if (afterinstallcmd != nullptr) {
        const int status = afterinstall(afterinstallcmd, child_arg.c_str(), w.priv_fd);
        if (status != 0) {
            const std::string why = child_failure(status);
            drop_working();
            errx(1, "running after install command on %s: %s", w.shown.c_str(),
                 why.c_str());
        }
        if (!reopen_working(w))
            drop_and_fail("running after install command on %s", w.shown.c_str());
    }
}

// Owner, group, mode and times, on the descriptor.
void set_attributes(const working_copy &w, unsigned flags, const source_file &src)
{
    const char *shown = w.shown.c_str();
    if (dounpriv) {
        if (fchmod(w.fd, mode & 0777) == -1)
            fail_working(errno, "chmod", shown);
    } else {
        if ((flags & (INSTALL_HAVE_UID | INSTALL_HAVE_GID)) &&
            fchown(w.fd, uid_t(uid), gid_t(gid)) == -1)
            fail_working(errno, "chown/chgrp", shown);
        if (fchmod(w.fd, mode) == -1)
            fail_working(errno, "chmod", shown);
    }
    if (dopreserve && futimes(w.fd, src.tv) == -1)
        warn("%s: futimes", shown);
}

// Renames the working file over the target (with -r, or from the private
// directory), after the backup of -r -b.  The working file is installed
// from here on.
void put_in_place(const place &to, const char *to_name, working_copy &w)
{
    if (dorename || w.priv_fd != -1) {
        if (dorename && dobackup)
            backup_or_fail(to, to_name);
        if (w.work.rename(nullptr, to) == -1)
            fail_working(errno, "rename", w.shown.c_str());
    }
    working = 0;
    drop_working(); // the private directory, now empty
    w.work = place();
    if (w.priv_fd != -1)
        close(w.priv_fd);
    w.priv_fd = -1;
}

// The file flags of the installed file.
void set_file_flags(int fd, const char *to_name, unsigned flags,
                    const source_file &src)
{
    if (dounpriv)
        return;
    const unsigned long want = (flags & INSTALL_SET_FLAGS)
                                   ? fileflags
                                   : (src.flags & ~nodump_flag());
    if (chflags(held_path(fd).c_str(), want) == -1) {
        // Flags that were asked for with -f are never dropped silently.
        if (errno != EOPNOTSUPP || (src.flags & ~nodump_flag()) != 0 ||
            ((flags & INSTALL_SET_FLAGS) && fileflags != 0))
            warn("%s: chflags", to_name);
    }
}

} // namespace

void install(const char *from_name, const char *to_name, unsigned flags)
{
    source_file src;
    to_name = look_at_source(from_name, to_name, flags, src);

    // From here on the target is reached through its directory only.
    const place to(to_name);
    refuse_distrusted_link(to, to_name);
    ready_target(from_name, to_name, to, src);

    if (dolink) {
        lock_log();
        if (dorename && dobackup)
            backup_or_fail(to, to_name);
        makelink(from_name, to, to_name);
        return;
    }

    if (names_directory(to_name)) {
        errno = dorename ? ENOTDIR : EISDIR;
        err(1, "%s: %s", dorename ? temp_template(to_name).c_str() : to_name,
            dorename ? "rename" : "open");
    }

    working_copy w;
    open_working(to, to_name, flags, w);

    // What is logged is what was installed, however the source changed.
    char *digestresult = nullptr;
    off_t size = src.size;
    if (!src.devnull) {
        digestresult = copy(src.fd, from_name, w.fd, w.shown.c_str(), src.size, &size);
        close(src.fd);
    }
    run_children(w, size, digestresult);
    set_attributes(w, flags, src);
    lock_log();
    put_in_place(to, to_name, w);
    set_file_flags(w.fd, to_name, flags, src);
    close(w.fd);

    metadata_log(to_name, "file", src.tv, nullptr, digestresult, size);
    free(digestresult);
}

void install_dir(const char *path, unsigned flags)
{
    // Each directory of the path is looked up in the one before it, held
    // open, and the last one is worked on through its descriptor.  Those
    // that are there are taken as the path names them, through links that
    // no other user can change only; one made here is opened without
    // following a link that another user put in its place.
    // From here until its line, no signal ends the run (the after-install
    // command runs with the signals as they were).
    lock_log();
    const std::string buf(path);
    if (buf.empty()) {
        errno = ENOENT;
        err(1, "%s: mkdir", path);
    }
    int cur = open_start(buf.c_str());
    if (cur == -1)
        err(1, "%s: mkdir", buf[0] == '/' ? "/" : ".");
    // The directory that holds the last one, its name there, and whether
    // it was made here (with its status then).
    int parent = -1;
    std::string last;
    bool made = false;
    struct stat made_sb = {};
    for (size_t i = 0; i < buf.size();) {
        size_t j = buf.find('/', i);
        if (j == std::string::npos)
            j = buf.size();
        const std::string name = buf.substr(i, j - i);
        const std::string prefix = buf.substr(0, j);
        i = j + 1;
        if (name.empty())
            continue; // repeated slashes
        const place here(cur, name);
        made = false;
        int next = open_dir_at(cur, name.c_str(), prefix);
        if (next == -1) {
            int serrno = errno;
            if (serrno == ENOENT && here.mkdir(0777) == 0) {
                next = here.open(O_PATH | O_DIRECTORY);
                if (next != -1 && fstat(next, &made_sb) == -1) {
                    serrno = errno;
                    close(next);
                    next = -1;
                    errno = serrno;
                }
                serrno = errno;
                made = next != -1;
                // Made here and not to be had: not left behind, as it
                // would be without its line (when still empty).
                if (next == -1)
                    here.unlink(AT_REMOVEDIR);
            } else if (serrno == ENOENT && errno == EEXIST) {
                // Made meanwhile by another process, or a dangling link.
                next = open_dir_at(cur, name.c_str(), prefix);
                serrno = next == -1 && errno == ENOENT ? EEXIST : errno;
            } else if (serrno == ENOENT) {
                serrno = errno;
            }
            if (next == -1) {
                struct stat sb;
                if (serrno == ENOTDIR &&
                    place(name.c_str(), place::followed, cur, prefix.c_str()).stat(&sb) == 0 &&
                    !S_ISDIR(sb.st_mode))
                    errx(1, "%s exists but is not a directory", prefix.c_str());
                errno = serrno;
                err(1, "%s: mkdir", prefix.c_str());
            }
        }
        if (parent != -1)
            close(parent);
        parent = cur;
        last = name;
        cur = next;
    }

    const std::string held = held_path(cur);
    if (afterinstallcmd != nullptr)
        (void)afterinstall(afterinstallcmd, held.c_str(), cur);

    // An owner or mode that cannot be set is an error, as for a file: the
    // directory made here goes again, one that was there is left as it
    // was, and no line says what was not done.
    if (!dounpriv) {
        bool ids = (flags & (INSTALL_HAVE_UID | INSTALL_HAVE_GID)) != 0;
        // The owner and group of one that was there, put back when its
        // mode cannot be set.
        struct stat was = {};
        if (!made && fstat(cur, &was) == -1)
            err(1, "%s: chown/chmod", path);
        // One that was there with the owner, group and mode asked for
        // needs no change, and none is made: a user may make sure that a
        // directory of root's is there as it should be.
        bool set_mode = true;
        if (!made) {
            if (ids && (uid == -1 || was.st_uid == uid_t(uid)) &&
                (gid == -1 || was.st_gid == gid_t(gid)))
                ids = false;
            set_mode = ids || (was.st_mode & 07777) != (mode & 07777);
        }
        const bool owner_set = !ids || chown_held(cur, uid_t(uid), gid_t(gid)) == 0;
        if (!owner_set || (set_mode && chmod_held(cur, mode) == -1)) {
            const int serrno = errno;
            struct stat sb;
            if (!made) {
                if (owner_set && ids)
                    (void)chown_held(cur, was.st_uid, was.st_gid);
            } else if (fstatat(parent, last.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
                       sb.st_dev == made_sb.st_dev && sb.st_ino == made_sb.st_ino &&
                       unlinkat(parent, last.c_str(), AT_REMOVEDIR) == -1) {
                // Filled by the after-install command.
                warn("%s: not removed", path);
            }
            errno = serrno;
            err(1, "%s: chown/chmod", path);
        }
    }
    if (parent != -1)
        close(parent);
    close(cur);

    metadata_log(path, "dir", nullptr, nullptr, nullptr, 0);
}
