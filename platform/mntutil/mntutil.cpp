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
#include <unistd.h>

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

} // namespace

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

    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(msg, sizeof(msg), f.c_str(), ap);
#pragma GCC diagnostic pop
    va_end(ap);

    const char *path = getenv("VELKOR_SYSLOG");
    if (path != NULL && *path != '\0') {
        std::string line = std::string(level_name(priority)) + ": " + msg;
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        line += '\n';
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd != -1) {
            ssize_t r = write(fd, line.data(), line.size());
            (void)r;
            close(fd);
        }
    } else {
        ::syslog(priority, "%s", msg);
    }
    errno = saved;
}
