// Installing by link, and the metadata log.

#include "deploy.hpp"

#include <velkor-digest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <err.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bsd/vis.h>

namespace {

// How often, and how many times, the log's lock is asked for.
constexpr int lock_tries_per_second = 10;
constexpr int lock_tries = 30 * lock_tries_per_second;

// The log's lock: not taken, held, or not to be had (a log that may only
// be written is written without one).
enum { lock_none, lock_held, lock_unheld } log_lock = lock_none;

void take_lock();

// The absolute name of the file or directory that fd holds, fitting a name
// buffer; fatal (naming shown) when it cannot be had.  It is the name the
// system keeps for what fd holds: no name on the way is looked up again, so
// none that another user has swapped for a link meanwhile is followed.
std::string resolve_held(int fd, const char *shown)
{
    char buf[name_buffer_size];
    const ssize_t n = readlink(held_path(fd).c_str(), buf, sizeof(buf));
    if (n == -1)
        err(1, "%s: realpath", shown);
    if (size_t(n) >= sizeof(buf)) {
        errno = ENAMETOOLONG;
        err(1, "%s: realpath", shown);
    }
    // Removed meanwhile, or out of this process's reach: no name.
    struct stat sb;
    if (buf[0] != '/' || fstat(fd, &sb) == -1 || sb.st_nlink == 0) {
        errno = ENOENT;
        err(1, "%s: realpath", shown);
    }
    return std::string(buf, size_t(n));
}

// Resolves path into an absolute name, through trusted links only; fatal
// when it cannot be resolved.
std::string resolve(const char *path)
{
    const place p(path, place::followed);
    const int fd = p.open(O_PATH);
    if (fd == -1)
        err(1, "%s: realpath", path);
    std::string text = resolve_held(fd, path);
    close(fd);
    return text;
}

void append_bounded(std::string &text, const std::string &more)
{
    if (text.size() + more.size() >= name_buffer_size)
        errx(1, "resolved pathname too long");
    text += more;
}

// What a hard link with a log line needs, had before the link is made (and
// before the target is touched), so that no link is made that its line
// cannot follow: the digest of the file it is made to, and that file's
// identity, checked again once the link is there.
struct prepared_link {
    bool ready = false;
    bool regular = false; // the source leads to a regular file, digested
    dev_t dev = 0;
    ino_t ino = 0;
    char *hex = nullptr;
} prepared;

// The digest of the source, read from it only while it is a regular file
// that may be read by the rule for sources: never from a fifo, a device or
// a file that another user may have given a second name.  One that leads
// to no regular file needs none: its link logs no line.
void prepare_digest(const char *from_name)
{
    bool not_regular = false;
    struct stat sb;
    const place from(from_name, place::followed);
    const int fd = from.open_regular(O_RDONLY, 0, &not_regular, &sb);
    if (fd == -1 && not_regular)
        return;
    // A digest asked for and not made is an error, as a lost line is: it
    // is found before the link is made, and nothing is linked.
    if (fd == -1)
        err(1, "%s: not digested: open", from_name);
    if (const char *why = from.shared_name(sb))
        errx(1, "%s: a file with another name %s is not digested", from_name, why);
    prepared.hex = copy(fd, from_name, -1, nullptr, sb.st_size);
    close(fd);
    prepared.regular = true;
    prepared.dev = sb.st_dev;
    prepared.ino = sb.st_ino;
}

// The status of the hard link just made to from_name (the name itself,
// which may be a symbolic link) as to, followed where it is a symbolic
// link: only while the name still is that link.  Another user who puts a
// link to some other file in its place meanwhile learns nothing of that
// file from the log.  False with errno when it cannot be had (ESTALE:
// the name is another file by now).
bool linked_status(const char *from_name, const place &to, struct stat *sb)
{
    struct stat from_sb, again;
    const place from(from_name);
    if (to.stat(sb) == -1 || from.stat(&from_sb) == -1)
        return false;
    // What was linked is not the source that was looked at: another user
    // exchanged it meanwhile, and its second name goes again.
    if (sb->st_dev != from_sb.st_dev || sb->st_ino != from_sb.st_ino) {
        unlink_if_same(to.dir(), to.base().c_str(), sb->st_dev, sb->st_ino, 0);
        errno = ESTALE;
        return false;
    }
    if (!S_ISLNK(sb->st_mode))
        return true;
    // The link that was linked is judged where it was found, by the rule
    // for every link: its status goes to a log others may read.  One that
    // may not be followed is not, and its new name goes again.
    struct stat dsb;
    if (metafp != nullptr) {
        if (fstat(from.dir(), &dsb) == -1)
            return false;
        if (const char *why = link_distrusted(from_sb, from.dir(), dsb)) {
            unlink_if_same(to.dir(), to.base().c_str(), sb->st_dev, sb->st_ino, 0);
            errx(1, "%s: a symbolic link %s is not followed", from_name, why);
        }
    }
    // The text of the link, read while the name is the link made.
    char text[PATH_MAX];
    const ssize_t n = to.readlink(text, sizeof(text) - 1);
    if (n == -1 || to.stat(&again) == -1)
        return false;
    text[n] = '\0';
    if (again.st_dev != from_sb.st_dev || again.st_ino != from_sb.st_ino) {
        unlink_if_same(to.dir(), to.base().c_str(), again.st_dev, again.st_ino, 0);
        errno = ESTALE;
        return false;
    }
    // What it leads to from its directory, through trusted links only.
    const place led(text, place::followed, to.dir());
    return led.stat(sb) == 0;
}

} // namespace

const char *xdirname(const char *path)
{
    static char buf[name_buffer_size];
    strcpy(buf, fit(path).c_str());
    return dirname(buf);
}

const char *xbasename(const char *path)
{
    static char buf[name_buffer_size];
    strcpy(buf, fit(path).c_str());
    return basename(buf);
}

std::string temp_template(const char *to_name)
{
    return fit(std::string(xdirname(to_name)) + "/inst.XXXXXX");
}

std::string temp_candidate(const std::string &templ)
{
    static const char chars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = templ;
    for (size_t i = name.size(); i > 0 && name[i - 1] == 'X'; i--)
        name[i - 1] = chars[arc4random_uniform(sizeof(chars) - 1)];
    return name;
}

int make_temp(const std::string &templ, std::string &tmp,
              const std::function<int(const char *)> &make)
{
    for (int tries = 0; tries < temp_tries; tries++) {
        tmp = temp_candidate(templ);
        if (make(place::at(tmp).c_str()) == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

int rename_or_drop(const place &to, const std::string &tmp, unsigned flags)
{
    const std::string name = place::at(tmp);
    if (to.rename(name.c_str(), to, nullptr, flags) == 0)
        return 0;
    int serrno = errno;
    to.unlink(0, name.c_str());
    errno = serrno;
    return -1;
}

int do_link(const char *from_name, const place &to, const char *to_name)
{
    // A link to the source's name itself, even when that is a link.
    const place from(from_name);
    auto make = [&](const char *name) { return from.link(nullptr, to, name); };
    if (!dorename)
        return make(nullptr);

    // A fresh name beside the target, taken by the link itself so that no
    // other file can slip in between choosing and using it; no signal ends
    // the run while it is there.
    const std::string templ = temp_template(to_name);
    std::string tmp;
    const signals_held held;
    if (make_temp(templ, tmp, make) == -1) {
        if (errno != EEXIST)
            return -1;
        err(1, "%s: mktemp", templ.c_str());
    }
    const std::string name = place::at(tmp);
    // When the target already is a link to the same file, rename would
    // leave both names: the temporary one is removed instead.
    struct stat tmp_sb, to_sb;
    if (to.stat(&tmp_sb, name.c_str()) == 0 && to.stat(&to_sb) == 0 &&
        tmp_sb.st_dev == to_sb.st_dev && tmp_sb.st_ino == to_sb.st_ino) {
        to.unlink(0, name.c_str());
        return 0;
    }
    return rename_or_drop(to, tmp);
}

void do_symlink(const char *link_text, const place &to, const char *to_name)
{
    auto make = [&](const char *name) { return to.symlink(link_text, name); };
    if (!dorename) {
        if (make(nullptr) == -1)
            err(1, "symlink %s -> %s", link_text, to_name);
        return;
    }

    const std::string templ = temp_template(to_name);
    std::string tmp;
    const signals_held held;
    if (make_temp(templ, tmp, make) == -1) {
        if (errno != EEXIST)
            err(1, "symlink %s -> %s", link_text, tmp.c_str());
        err(1, "%s: mktemp", templ.c_str());
    }
    if (rename_or_drop(to, tmp) == -1)
        err(1, "%s: rename", to_name);
}

void prepare_link(const char *from_name, const place &to, const char *to_name)
{
    free(prepared.hex);
    prepared = prepared_link();
    if (!(dolink & (LINK_HARD | LINK_MIXED)) || metafp == nullptr)
        return;
    prepared.ready = true;
    // A hard link to a symbolic link is logged by what it leads to from
    // the target's directory: that must be there to be logged.
    struct stat lsb, sb;
    bool leads_to_file = false;
    const place from(from_name);
    if (to.dir() != -1 && from.stat(&lsb) == 0 && S_ISLNK(lsb.st_mode)) {
        char text[PATH_MAX];
        const ssize_t n = from.readlink(text, sizeof(text) - 1);
        if (n == -1)
            err(1, "%s: stat", to_name);
        text[n] = '\0';
        const place led(text, place::followed, to.dir());
        if (led.stat(&sb) == -1)
            err(1, "%s: stat", to_name);
        leads_to_file = S_ISREG(sb.st_mode);
    }
    if (digesttype == HASH_NONE)
        return;
    prepare_digest(from_name);
    // A relative link whose text leads, from the target's directory, to
    // another file than the one digested (a file of the same name there)
    // would be logged with a digest that is not its own: refused now,
    // before the old target is touched, not once the link is made.
    if (leads_to_file && (!prepared.regular || prepared.dev != sb.st_dev ||
                          prepared.ino != sb.st_ino))
        errx(1, "%s: not digested: it leads to another file from the "
                "directory of %s", from_name, to_name);
}

void makelink(const char *from_name, const place &to, const char *to_name)
{
    if (dolink & (LINK_HARD | LINK_MIXED)) {
        if (do_link(from_name, to, to_name) == -1) {
            if ((dolink & LINK_HARD) || errno != EXDEV)
                err(1, "link %s -> %s", from_name, to_name);
            // Across devices the mixed kind falls back to a symbolic link.
        } else {
            struct stat to_sb;
            if (!linked_status(from_name, to, &to_sb)) {
                if (errno == ESTALE)
                    errx(1, "%s: replaced by another file after it was linked",
                         to_name);
                err(1, "%s: stat", to_name);
            }
            if (!S_ISREG(to_sb.st_mode)) {
                unlock_log(); // no line for it
                return;
            }
            // The file linked is the one digested before, or the link goes
            // again: no link without its line.
            if (prepared.ready && digesttype != HASH_NONE &&
                (!prepared.regular || prepared.dev != to_sb.st_dev ||
                 prepared.ino != to_sb.st_ino)) {
                struct stat made;
                if (to.stat(&made) == 0)
                    unlink_if_same(to.dir(), to.base().c_str(), made.st_dev,
                                   made.st_ino, 0);
                errx(1, "%s: not digested: replaced by another file while it "
                        "was linked", from_name);
            }
            // Log the link's own permissions unless a mode was given.
            const uint32_t omode = mode;
            if (!haveopt_m)
                mode = to_sb.st_mode & 0777;
            metadata_log(to_name, "file", nullptr, nullptr, prepared.hex,
                         to_sb.st_size);
            mode = omode;
            return;
        }
    }

    if (dolink & LINK_ABSOLUTE) {
        const std::string src = resolve(from_name);
        do_symlink(src.c_str(), to, to_name);
        metadata_log(to_name, "link", nullptr, src.c_str(), nullptr, 0);
        return;
    }

    if (dolink & LINK_RELATIVE) {
        const std::string src = resolve(from_name);
        // The directory that is held, wherever its path leads by now.
        if (to.dir() == -1) {
            errno = to.error();
            err(1, "%s: realpath", xdirname(to_name));
        }
        std::string dst = resolve_held(to.dir(), xdirname(to_name));
        if (dst != "/")
            append_bounded(dst, "/");
        append_bounded(dst, xbasename(to_name));

        // Skip the common leading part, then back up to the last "/" that
        // both texts share, so that the common part ends with a whole
        // directory on both sides.
        size_t s = 0, d = 0;
        while (s < src.size() && d < dst.size() && src[s] == dst[d])
            s++, d++;
        while (s > 0 && !(src[s] == '/' && dst[d] == '/'))
            s--, d--;

        // One "../" for every directory of the destination below the
        // common part, then the rest of the source.
        std::string lnk;
        for (size_t i = d + 1; i < dst.size(); i++)
            if (dst[i] == '/')
                append_bounded(lnk, "../");
        append_bounded(lnk, src.substr(s + 1));

        do_symlink(lnk.c_str(), to, to_name);
        metadata_log(to_name, "link", nullptr, lnk.c_str(), nullptr, 0);
        return;
    }

    do_symlink(from_name, to, to_name);
    metadata_log(to_name, "link", nullptr, from_name, nullptr, 0);
}

void have_log_lock()
{
    if (metafp != nullptr && log_lock == lock_none)
        take_lock();
}

void lock_log()
{
    if (metafp == nullptr)
        return;
    have_log_lock();
    hold_signals();
}

void unlock_log()
{
    struct flock unlock = {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    if (log_lock == lock_held && fcntl(fileno(metafp), F_SETLK, &unlock) == -1)
        warn("can't unlock %s", metafile);
    log_lock = lock_none;
    release_signals();
}

namespace {

void take_lock()
{
    // The lock is taken before the object is made and kept until its line
    // is written: a lock that cannot be had leaves no object without its
    // line.  The line goes to the end of the log in one write: runs that append
    // at the same time never mix their lines, whatever their length.  The
    // lock deploy takes is a shared one, so that a process that may only
    // read the log (and so may only take shared locks) cannot hold the
    // line off; one that may write it can, with its exclusive lock, and is
    // waited for a bounded time.  A log that deploy may not read is written
    // without a lock.
    const int fd = fileno(metafp);
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    for (int tries = 0;; tries++) {
        if (fcntl(fd, F_SETLK, &lock) == 0) {
            log_lock = lock_held;
            return;
        }
        if (errno == EBADF) {
            log_lock = lock_unheld; // not open for reading
            return;
        }
        if (errno != EACCES && errno != EAGAIN)
            err(1, "can't lock %s", metafile);
        if (tries == lock_tries) {
            struct flock held = lock;
            const bool known = fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK;
            if (known)
                errx(1, "can't lock %s: held by process %ld for %d seconds",
                     metafile, static_cast<long>(held.l_pid),
                     lock_tries / lock_tries_per_second);
            errx(1, "can't lock %s: held by another process for %d seconds",
                 metafile, lock_tries / lock_tries_per_second);
        }
        const struct timespec nap = { 0, 1000000000L / lock_tries_per_second };
        (void)nanosleep(&nap, nullptr);
    }
}

// Takes back the first n bytes of a line that the last write left at the
// end of the log, where nothing was appended after them.  Other runs
// append under shared locks: the part is cut only while this run holds an
// exclusive lock (its shared one made exclusive, or, on a log it may only
// write, one of its own), so that none of them is writing.
void take_back(int fd, size_t n)
{
    const off_t end = lseek(fd, 0, SEEK_CUR);
    bool alone = false;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (int tries = 0; !alone && tries < lock_tries_per_second; tries++) {
        if (fcntl(fd, F_SETLK, &lock) == 0)
            alone = true;
        else {
            const struct timespec nap = { 0, 1000000000L / lock_tries_per_second };
            (void)nanosleep(&nap, nullptr);
        }
    }
    struct stat sb;
    if (alone && end != -1 && end >= off_t(n) && fstat(fd, &sb) == 0 &&
        sb.st_size == end && ftruncate(fd, end - off_t(n)) == 0)
        return;
    warnx("%s: a line cut short is left at its end", metafile);
}

// Whether the log, where it may be read, holds a line cut short at its
// end (at is -1) or just before the offset at: the byte before is not a
// newline.  A log that is empty there, or that may not be read, holds none
// that can be seen.
bool ends_cut_short(int fd, off_t at)
{
    if (at == -1) {
        struct stat sb;
        if (fstat(fd, &sb) == -1)
            return false;
        at = sb.st_size;
    }
    char c;
    return at > 0 && pread(fd, &c, 1, at - 1) == 1 && c != '\n';
}

// Whether the log ends in a line cut short, looked at only while no other
// run appends (this run's lock made an exclusive one for the moment, and
// made a shared one again): the end of a line that another run is
// appending looks the same.  False where that cannot be had.
bool ends_cut_short_alone(int fd)
{
    if (log_lock != lock_held)
        return false;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) == -1)
        return false;
    const bool cut = ends_cut_short(fd, -1);
    lock.l_type = F_RDLCK;
    (void)fcntl(fd, F_SETLK, &lock);
    return cut;
}

// Appends line with as few writes as it takes (one, but where a write is
// cut short); done counts the bytes written.  0, or the error that stopped
// it.
int append_line(int fd, const std::string &line, size_t &done)
{
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n > 0)
            done += size_t(n);
        else if (n == 0)
            return EIO;
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

} // namespace

void metadata_log(const char *path, const char *type, const struct timeval *tv,
                  const char *link_target, const char *digest_hex, off_t size)
{
    if (metafp == nullptr)
        return;

    // The logged name is the path less the destination prefix.
    const char *p = path;
    if (destdir != nullptr) {
        const size_t dl = strlen(destdir);
        if (strncmp(p, destdir, dl) == 0 && (p[dl] == '\0' || p[dl] == '/'))
            p += dl;
    }
    while (*p == '/')
        p++;

    // Every text of the line that comes from outside is encoded: every
    // byte may become four, plus the terminator.
    const char *texts[] = { p, link_target, owner, group, fflags, tags };
    constexpr size_t ntexts = sizeof(texts) / sizeof(texts[0]);
    char *enc[ntexts] = {};
    bool nomem = false;
    for (size_t i = 0; i < ntexts; i++) {
        if (texts[i] == nullptr)
            continue;
        enc[i] = static_cast<char *>(malloc(4 * strlen(texts[i]) + 1));
        if (enc[i] == nullptr)
            nomem = true;
    }
    auto release = [&] {
        for (char *e : enc)
            free(e);
    };
    // A line lost is not a success.
    if (nomem)
        errx(1, "%s: %s", metafile, strerror(ENOMEM));

    // Blanks, tabs, new lines, backslashes and "#" are encoded as well, so
    // that a line splits on blanks, never holds a comment and one install
    // is always one line.
    static const char extra[] = " \t\n\\#";
    for (size_t i = 0; i < ntexts; i++)
        if (texts[i] != nullptr)
            strsvis(enc[i], texts[i], VIS_CSTYLE, extra);
    const char *name = enc[0], *lenc = enc[1], *oenc = enc[2], *genc = enc[3],
               *fenc = enc[4], *tenc = enc[5];

    std::string line = std::string(".") + (*name != '\0' ? "/" : "") + name +
                       " type=" + type;
    if (oenc != nullptr)
        line = line + " uname=" + oenc;
    if (genc != nullptr)
        line = line + " gname=" + genc;
    char number[64];
    snprintf(number, sizeof(number), " mode=%#o", static_cast<unsigned>(mode));
    line += number;
    if (lenc != nullptr)
        line = line + " link=" + lenc;
    if (type[0] == 'f')
        line += " size=" + std::to_string(static_cast<long long>(size));
    if (tv != nullptr && dopreserve) {
        snprintf(number, sizeof(number), " time=%lld.%ld",
                 static_cast<long long>(tv[1].tv_sec), static_cast<long>(tv[1].tv_usec));
        line += number;
    }
    if (digest_hex != nullptr && digest != nullptr)
        line = line + " " + digest + "=" + digest_hex;
    if (fenc != nullptr)
        line = line + " flags=" + fenc;
    if (tenc != nullptr)
        line = line + " tags=" + tenc;
    line += '\n';
    release();

    lock_log();
    const int fd = fileno(metafp);
    // Part of a line that another run could not take back (a reader held
    // the log meanwhile) is ended first: this line starts a line of its own.
    if (ends_cut_short_alone(fd))
        line.insert(0, "\n");
    // A line that did not reach the log (a full file system, a size
    // limit) is not a success: the installed object stays, the run ends.
    size_t done = 0;
    int serrno = append_line(fd, line, done);
    // Part of a line in the log would join the next run's line to it.
    if (serrno != 0 && done != 0)
        take_back(fd, done);
    // A part that this run could not look for (a reader or another run
    // held the log), or that landed between the look and the write, joined
    // this line: the line goes once more, on a line of its own (the joined
    // one ends with this line's newline).  Appends are whole, so what
    // stands before this line is what another write left.
    for (int again = 0; serrno == 0 && line[0] != '\n' && again < 10; again++) {
        const off_t end = lseek(fd, 0, SEEK_CUR);
        if (end == -1 || !ends_cut_short(fd, end - off_t(line.size())))
            break;
        done = 0;
        serrno = append_line(fd, line, done);
        if (serrno != 0 && done != 0)
            take_back(fd, done);
    }
    const bool written = serrno == 0;

    unlock_log();

    if (!written) {
        errno = serrno;
        err(1, "%s: write", metafile);
    }
}
