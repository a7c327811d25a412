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

// Resolves path into an absolute name that fits a name buffer; fatal when it
// cannot be resolved.
std::string resolve(const char *path)
{
    char *resolved = realpath(path, nullptr);
    if (resolved == nullptr)
        err(1, "%s: realpath", path);
    std::string text(resolved);
    free(resolved);
    if (text.size() >= name_buffer_size) {
        errno = ENAMETOOLONG;
        err(1, "%s: realpath", path);
    }
    return text;
}

void append_bounded(std::string &text, const std::string &more)
{
    if (text.size() + more.size() >= name_buffer_size)
        errx(1, "resolved pathname too long");
    text += more;
}

// The digest of the file that a hard link was made to (linked, its status
// through the new name): read from the source only while it is that file,
// never from a fifo or another file put in its place.
char *file_digest(const char *from_name, const struct stat &linked)
{
    if (digesttype == HASH_NONE)
        return nullptr;
    bool not_regular = false;
    struct stat sb;
    const int fd = open_regular(AT_FDCWD, from_name, O_RDONLY, 0, &not_regular,
                                &sb);
    if (fd == -1)
        return nullptr;
    char *result = nullptr;
    if (sb.st_dev == linked.st_dev &&
        sb.st_ino == linked.st_ino)
        result = copy(fd, from_name, -1, nullptr, sb.st_size);
    close(fd);
    return result;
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
    const char *base = to.base.c_str();
    if (fstatat(to.dir, base, sb, AT_SYMLINK_NOFOLLOW) == -1 ||
        lstat(from_name, &from_sb) == -1)
        return false;
    if (sb->st_dev != from_sb.st_dev || sb->st_ino != from_sb.st_ino) {
        errno = ESTALE;
        return false;
    }
    if (!S_ISLNK(sb->st_mode))
        return true;
    // The text of the link, read while the name is the link made.
    char text[PATH_MAX];
    const ssize_t n = readlinkat(to.dir, base, text, sizeof(text) - 1);
    if (n == -1 || fstatat(to.dir, base, &again, AT_SYMLINK_NOFOLLOW) == -1)
        return false;
    text[n] = '\0';
    if (again.st_dev != from_sb.st_dev || again.st_ino != from_sb.st_ino) {
        errno = ESTALE;
        return false;
    }
    return fstatat(to.dir, text, sb, 0) == 0;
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

int open_dir_at(int at, const char *name, uid_t *link_uid, uid_t *dir_uid)
{
    struct stat lsb, again, sb;
    if (fstatat(at, name, &lsb, AT_SYMLINK_NOFOLLOW) == -1)
        return -1;
    if (!S_ISLNK(lsb.st_mode))
        return openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The link's text, read while the name still is that link: what it
    // says is what is followed, whatever is put under the name meanwhile.
    char text[PATH_MAX];
    const ssize_t n = readlinkat(at, name, text, sizeof(text) - 1);
    if (n == -1)
        return -1;
    text[n] = '\0';
    if (fstatat(at, name, &again, AT_SYMLINK_NOFOLLOW) == -1)
        return -1;
    if (again.st_dev != lsb.st_dev || again.st_ino != lsb.st_ino) {
        errno = EAGAIN; // swapped while it was read
        return -1;
    }
    const int fd = openat(at, text, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    if (lsb.st_uid == 0 || lsb.st_uid == geteuid())
        return fd;
    if (fstat(fd, &sb) == -1 || sb.st_uid != lsb.st_uid) {
        *link_uid = lsb.st_uid;
        *dir_uid = sb.st_uid;
        close(fd);
        return -2;
    }
    return fd;
}

void foreign_link(const std::string &path, uid_t link_uid, uid_t dir_uid)
{
    errx(1, "%s: a symbolic link of user %u to a directory of user %u is not followed",
         path.c_str(), unsigned(link_uid), unsigned(dir_uid));
}

namespace {

// Opens the directory path through open_dir_at, one component after the
// other; fatal when a link of another user is not followed.  -1 with errno
// when it cannot be opened.
int open_dir_path(const std::string &path)
{
    int cur = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; cur != -1 && i < path.size();) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        const std::string name = path.substr(i, j - i);
        i = j + 1;
        if (name.empty())
            continue;
        uid_t link_uid, dir_uid;
        const int next = open_dir_at(cur, name.c_str(), &link_uid, &dir_uid);
        const int serrno = errno;
        close(cur);
        if (next == -2)
            foreign_link(path.substr(0, j), link_uid, dir_uid);
        cur = next;
        errno = serrno;
    }
    return cur;
}

} // namespace

place::place(const char *name)
{
    const size_t len = strlen(name);
    if (len > 0 && name[len - 1] != '/')
        dir = open_dir_path(xdirname(name));
    if (dir == -1)
        dir = AT_FDCWD;
    base = dir == AT_FDCWD ? std::string(name) : std::string(xbasename(name));
}

place::~place()
{
    if (dir >= 0)
        close(dir);
}

std::string place::at(const std::string &full) const
{
    return dir == AT_FDCWD ? full : std::string(xbasename(full.c_str()));
}

int make_temp(const place &at, const std::string &templ, std::string &tmp,
              const std::function<int(const char *)> &make)
{
    for (int tries = 0; tries < temp_tries; tries++) {
        tmp = temp_candidate(templ);
        if (make(at.at(tmp).c_str()) == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

int rename_or_drop(const place &to, const std::string &tmp)
{
    const std::string name = to.at(tmp);
    if (renameat(to.dir, name.c_str(), to.dir, to.base.c_str()) == 0)
        return 0;
    int serrno = errno;
    unlinkat(to.dir, name.c_str(), 0);
    errno = serrno;
    return -1;
}

int do_link(const char *from_name, const place &to, const char *to_name)
{
    auto make = [&](const char *name) {
        return linkat(AT_FDCWD, from_name, to.dir, name, 0);
    };
    if (!dorename)
        return make(to.base.c_str());

    // A fresh name beside the target, taken by the link itself so that no
    // other file can slip in between choosing and using it.
    const std::string templ = temp_template(to_name);
    std::string tmp;
    if (make_temp(to, templ, tmp, make) == -1) {
        if (errno != EEXIST)
            return -1;
        err(1, "%s: mktemp", templ.c_str());
    }
    const std::string name = to.at(tmp);
    // When the target already is a link to the same file, rename would
    // leave both names: the temporary one is removed instead.
    struct stat tmp_sb, to_sb;
    if (fstatat(to.dir, name.c_str(), &tmp_sb, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstatat(to.dir, to.base.c_str(), &to_sb, AT_SYMLINK_NOFOLLOW) == 0 &&
        tmp_sb.st_dev == to_sb.st_dev && tmp_sb.st_ino == to_sb.st_ino) {
        unlinkat(to.dir, name.c_str(), 0);
        return 0;
    }
    return rename_or_drop(to, tmp);
}

void do_symlink(const char *link_text, const place &to, const char *to_name)
{
    auto make = [&](const char *name) {
        return symlinkat(link_text, to.dir, name);
    };
    if (!dorename) {
        if (make(to.base.c_str()) == -1)
            err(1, "symlink %s -> %s", link_text, to_name);
        return;
    }

    const std::string templ = temp_template(to_name);
    std::string tmp;
    if (make_temp(to, templ, tmp, make) == -1) {
        if (errno != EEXIST)
            err(1, "symlink %s -> %s", link_text, tmp.c_str());
        err(1, "%s: mktemp", templ.c_str());
    }
    if (rename_or_drop(to, tmp) == -1)
        err(1, "%s: rename", to_name);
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
            if (!S_ISREG(to_sb.st_mode))
                return;
            // Log the link's own permissions unless a mode was given.
            const uint32_t omode = mode;
            if (!haveopt_m)
                mode = to_sb.st_mode & 0777;
            char *dres = file_digest(from_name, to_sb);
            metadata_log(to_name, "file", nullptr, nullptr, dres, to_sb.st_size);
            free(dres);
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
        std::string dst = to.dir == AT_FDCWD ? resolve(xdirname(to_name))
                                             : resolve(held_path(to.dir).c_str());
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
    if (nomem) {
        warnx("%s", strerror(ENOMEM));
        release();
        return;
    }

    const int fd = fileno(metafp);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    // Any process that may read the log can lock it and keep the lock: the
    // wait is bounded.  A run of deploy holds it only while it writes a
    // line.
    for (int tries = 0;; tries++) {
        if (fcntl(fd, F_SETLK, &lock) == 0)
            break;
        if ((errno != EACCES && errno != EAGAIN) || tries == lock_tries) {
            if (errno == EACCES || errno == EAGAIN)
                warnx("can't lock %s: held by another process for %d seconds",
                      metafile, lock_tries / lock_tries_per_second);
            else
                warn("can't lock %s", metafile);
            release();
            return;
        }
        const struct timespec nap = { 0, 1000000000L / lock_tries_per_second };
        (void)nanosleep(&nap, nullptr);
    }

    // Blanks, tabs, new lines, backslashes and "#" are encoded as well, so
    // that a line splits on blanks, never holds a comment and one install
    // is always one line.
    static const char extra[] = " \t\n\\#";
    for (size_t i = 0; i < ntexts; i++)
        if (texts[i] != nullptr)
            strsvis(enc[i], texts[i], VIS_CSTYLE, extra);
    const char *name = enc[0], *lenc = enc[1], *oenc = enc[2], *genc = enc[3],
               *fenc = enc[4], *tenc = enc[5];

    fprintf(metafp, ".%s%s type=%s", *name != '\0' ? "/" : "", name, type);
    if (oenc != nullptr)
        fprintf(metafp, " uname=%s", oenc);
    if (genc != nullptr)
        fprintf(metafp, " gname=%s", genc);
    fprintf(metafp, " mode=%#o", static_cast<unsigned>(mode));
    if (lenc != nullptr)
        fprintf(metafp, " link=%s", lenc);
    if (type[0] == 'f')
        fprintf(metafp, " size=%lld", static_cast<long long>(size));
    if (tv != nullptr && dopreserve)
        fprintf(metafp, " time=%lld.%ld", static_cast<long long>(tv[1].tv_sec),
                static_cast<long>(tv[1].tv_usec));
    if (digest_hex != nullptr && digest != nullptr)
        fprintf(metafp, " %s=%s", digest, digest_hex);
    if (fenc != nullptr)
        fprintf(metafp, " flags=%s", fenc);
    if (tenc != nullptr)
        fprintf(metafp, " tags=%s", tenc);
    fputc('\n', metafp);
    fflush(metafp);

    lock.l_type = F_UNLCK;
    if (fcntl(fd, F_SETLKW, &lock) == -1)
        warn("can't unlock %s", metafile);

    release();
}
