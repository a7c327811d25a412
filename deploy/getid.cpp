// The password and group files of another tree as the database behind the
// user and group name caches (-N).

#include "deploy.hpp"

#include <velkor-bsd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char pwfile[name_buffer_size];
char grfile[name_buffer_size];
FILE *_pw_fp, *_gr_fp;
int _pw_stayopen, _gr_stayopen;
int _pw_filesdone, _gr_filesdone;
char pwline[1024];
char grline[1024];
struct passwd _pw_passwd;
struct group _gr_group;
constexpr int max_members = 200; // 199 names and the terminating slot
char *members[max_members];

// Reads the next whole line of fp into line.  Lines that do not fit (or
// lack their newline at the end of the file) are skipped.
bool next_line(FILE *fp, char *line, size_t size)
{
    while (fgets(line, int(size), fp) != nullptr) {
        if (strchr(line, '\n') != nullptr)
            return true;
        // Drop the rest of an overlong line.
        int c;
        while ((c = getc(fp)) != EOF && c != '\n')
            ;
    }
    return false;
}

// A decimal id that converts completely and is not negative as a signed
// 32-bit value.
bool parse_dbid(const char *text, unsigned long *id)
{
    char *end;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > unsigned(INT32_MAX) ||
        strchr(text, '-') != nullptr)
        return false;
    *id = value;
    return true;
}

// A database file, opened for reading as the log is opened: through its
// directory, held, never through a link at its name; a regular file,
// never waited on.
FILE *open_db(const char *path)
{
    bool not_regular;
    struct stat sb;
    const place db(path);
    const int fd = db.open_regular(O_RDONLY, 0, &not_regular, &sb);
    if (fd == -1)
        return nullptr;
    // A second name that another user gave a file of root's (where the
    // system lets them) would have it read: names found or not tell of it.
    if (const char *why = db.shared_name(sb)) {
        close(fd);
        errx(1, "%s: a file with another name %s is not read", path, why);
    }
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr)
        close(fd);
    return fp;
}

bool pwstart()
{
    _pw_filesdone = 0;
    if (_pw_fp != nullptr) {
        rewind(_pw_fp);
        return true;
    }
    if (pwfile[0] == '\0')
        return false;
    _pw_fp = open_db(pwfile);
    return _pw_fp != nullptr;
}

bool grstart()
{
    _gr_filesdone = 0;
    if (_gr_fp != nullptr) {
        rewind(_gr_fp);
        return true;
    }
    if (grfile[0] == '\0')
        return false;
    _gr_fp = open_db(grfile);
    return _gr_fp != nullptr;
}

bool pwscan(bool search, uid_t uid, const char *name)
{
    if (_pw_filesdone)
        return false;
    while (next_line(_pw_fp, pwline, sizeof(pwline))) {
        char *bp = pwline;
        memset(&_pw_passwd, 0, sizeof(_pw_passwd));

        _pw_passwd.pw_name = strsep(&bp, ":\n");
        if (search && name != nullptr && strcmp(_pw_passwd.pw_name, name) != 0)
            continue;
        if ((_pw_passwd.pw_passwd = strsep(&bp, ":\n")) == nullptr)
            continue;

        unsigned long id;
        char *field = strsep(&bp, ":\n");
        if (field == nullptr || !parse_dbid(field, &id))
            continue;
        _pw_passwd.pw_uid = uid_t(id);
        if (search && name == nullptr && _pw_passwd.pw_uid != uid)
            continue;
        field = strsep(&bp, ":\n");
        if (field == nullptr || !parse_dbid(field, &id))
            continue;
        _pw_passwd.pw_gid = gid_t(id);

        // Class, change and expiry times: present, not kept.
        if (strsep(&bp, ":") == nullptr || strsep(&bp, ":") == nullptr ||
            strsep(&bp, ":") == nullptr)
            continue;

        if ((_pw_passwd.pw_gecos = strsep(&bp, ":\n")) == nullptr ||
            (_pw_passwd.pw_dir = strsep(&bp, ":\n")) == nullptr)
            continue;
        // The shell is the last field: it ends with the line.  A line of
        // nine fields (no shell) gets an empty one.
        char *shell = bp;
        if (shell == nullptr)
            continue;
        char *end = strchr(shell, '\n');
        if (end == nullptr || memchr(shell, ':', size_t(end - shell)) != nullptr)
            continue; // too many fields
        *end = '\0';
        _pw_passwd.pw_shell = shell;
        return true;
    }
    if (!search)
        _pw_filesdone = 1;
    return false;
}

bool grscan(bool search, gid_t gid, const char *name)
{
    if (_gr_filesdone)
        return false;
    while (next_line(_gr_fp, grline, sizeof(grline))) {
        char *bp = grline;
        memset(&_gr_group, 0, sizeof(_gr_group));

        _gr_group.gr_name = strsep(&bp, ":\n");
        if (search && name != nullptr && strcmp(_gr_group.gr_name, name) != 0)
            continue;
        if ((_gr_group.gr_passwd = strsep(&bp, ":\n")) == nullptr)
            continue;

        // The id field must be followed by the member list.
        char *field = bp;
        char *end = bp != nullptr ? strpbrk(bp, ":\n") : nullptr;
        if (end == nullptr || *end != ':')
            continue;
        *end = '\0';
        bp = end + 1;
        unsigned long id;
        if (!parse_dbid(field, &id))
            continue;
        _gr_group.gr_gid = gid_t(id);
        if (search && name == nullptr && _gr_group.gr_gid != gid)
            continue;

        // Members: names separated by ","; a blank, a new line or the end of
        // the text ends the list.
        int n = 0;
        char *start = bp;
        for (char *p = bp;; p++) {
            const char c = *p;
            const bool ends_list = c == ' ' || c == '\n' || c == '\0';
            if (c == ',' || ends_list) {
                *p = '\0';
                if (*start != '\0')
                    members[n++] = start;
                start = p + 1;
                if (ends_list || n == max_members - 1)
                    break;
            }
        }
        members[n] = nullptr;
        _gr_group.gr_mem = members;
        return true;
    }
    if (!search)
        _gr_filesdone = 1;
    return false;
}

int gi_setpassent(int stayopen)
{
    if (!pwstart())
        return 0;
    _pw_stayopen = stayopen;
    return 1;
}

int gi_setgroupent(int stayopen)
{
    if (!grstart())
        return 0;
    _gr_stayopen = stayopen;
    return 1;
}

void gi_endpwent()
{
    _pw_filesdone = 0;
    if (_pw_fp != nullptr) {
        fclose(_pw_fp);
        _pw_fp = nullptr;
    }
}

void gi_endgrent()
{
    _gr_filesdone = 0;
    if (_gr_fp != nullptr) {
        fclose(_gr_fp);
        _gr_fp = nullptr;
    }
}

// One look-up by name, or by id when name is null; the file stays open
// only when it was asked to.
struct passwd *pw_lookup(uid_t uid, const char *name)
{
    if (!pwstart())
        return nullptr;
    const bool found = pwscan(true, uid, name);
    if (!_pw_stayopen)
        gi_endpwent();
    return found ? &_pw_passwd : nullptr;
}

struct group *gr_lookup(gid_t gid, const char *name)
{
    if (!grstart())
        return nullptr;
    const bool found = grscan(true, gid, name);
    if (!_gr_stayopen)
        gi_endgrent();
    return found ? &_gr_group : nullptr;
}

struct passwd *gi_getpwnam(const char *name)
{
    return pw_lookup(0, name);
}

struct passwd *gi_getpwuid(uid_t uid)
{
    return pw_lookup(uid, nullptr);
}

struct group *gi_getgrnam(const char *name)
{
    return gr_lookup(0, name);
}

struct group *gi_getgrgid(gid_t gid)
{
    return gr_lookup(gid, nullptr);
}

} // namespace

bool setup_getid(const char *dir, const char **failed_file)
{
    *failed_file = nullptr;
    if (dir == nullptr)
        return false;

    gi_endgrent();
    gi_endpwent();

    // A name that does not fit would name another file: refuse it.
    if (snprintf(grfile, sizeof(grfile), "%s/group", dir) >= int(sizeof(grfile)) ||
        snprintf(pwfile, sizeof(pwfile), "%s/master.passwd", dir) >=
            int(sizeof(pwfile))) {
        grfile[0] = pwfile[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }

    if (!grstart()) {
        *failed_file = grfile;
        return false;
    }
    if (!pwstart()) {
        *failed_file = pwfile;
        return false;
    }

    errno = 0;
    if (pwcache_groupdb(gi_setgroupent, gi_endgrent, gi_getgrnam, gi_getgrgid) == -1 ||
        pwcache_userdb(gi_setpassent, gi_endpwent, gi_getpwnam, gi_getpwuid) == -1)
        return false;
    return true;
}
