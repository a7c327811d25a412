// Configuration file of the portal server: reading it into an ordered list
// of entries and matching a path key against that list.

#include "portal.h"

#include <mntutil.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <unordered_set>

qelem q = {&q, &q};

namespace {

const char regex_chars[] = ".|()[]*+?\\^$";
const char separators[] = " \t\n";

} // namespace

void
ins_que(qelem *elem, qelem *pred)
{
    elem->next = pred->next;
    elem->prev = pred;
    pred->next->prev = elem;
    pred->next = elem;
}

void
rem_que(qelem *elem)
{
    elem->prev->next = elem->next;
    elem->next->prev = elem->prev;
    elem->next = elem->prev = elem;
}

void *
xmalloc(size_t size)
{
    void *p = malloc(size == 0 ? 1 : size);
    if (p == NULL) {
        syslog(LOG_ERR, "malloc: failed to get %lu bytes",
               (unsigned long)size);
        exit(1);
    }
    return p;
}

static char *
xstrdup(const char *s)
{
    size_t len = strlen(s) + 1;
    char *p = static_cast<char *>(xmalloc(len));
    memcpy(p, s, len);
    return p;
}

void
pfree(conf_entry *entry)
{
    free(entry->text);
    free(entry->argv);
    if (entry->regex_valid)
        regfree(&entry->regex);
    free(entry);
}

static void
free_queue(qelem *queue)
{
    while (queue->next != queue) {
        qelem *e = queue->next;
        rem_que(e);
        pfree(static_cast<conf_entry *>(e));
    }
}

static int
count_tokens(const char *line)
{
    char *scratch = xstrdup(line);
    int n = 0;
    char *save = NULL;
    for (char *t = strtok_r(scratch, separators, &save); t != NULL;
         t = strtok_r(NULL, separators, &save))
        n++;
    free(scratch);
    return n;
}

// The end of the bracket expression that starts at p ("["): past its
// closing "]", or the end of the string.  A "]" first in the list (after
// "^") is one of its characters, a backslash is an ordinary character
// there, and "[:class:]", "[.x.]" and "[=x=]" inside are read whole.
static const char *
past_bracket(const char *p)
{
    const char *q = p + 1;
    if (*q == '^')
        q++;
    if (*q == ']')
        q++;
    while (*q != '\0' && *q != ']') {
        if (*q == '[' && (q[1] == ':' || q[1] == '.' || q[1] == '=')) {
            const char close = q[1];
            q += 2;
            while (*q != '\0' && !(*q == close && q[1] == ']'))
                q++;
            if (*q != '\0')
                q++;
        }
        if (*q != '\0')
            q++;
    }
    return *q == ']' ? q + 1 : q;
}

// Whether an extended expression holds a back-reference ("\1" to "\9"):
// the time to match one grows steeply with the key, and any user names
// the key.  An escaped backslash is passed over as a pair, and bracket
// expressions, where a backslash is an ordinary character, as a whole.
static bool
has_backreference(const char *re)
{
    for (const char *p = re; *p != '\0'; p++) {
        if (*p == '[') {
            p = past_bracket(p) - 1;
            continue;
        }
        if (*p != '\\')
            continue;
        if (p[1] >= '1' && p[1] <= '9')
            return true;
        if (p[1] == '\0')
            break;
        p++;
    }
    return false;
}

// What matching an extended expression may cost: the number of positions
// of the automaton that the expression compiles to, where a bounded
// repetition copies its atom as often as its bound says.  Any user's path
// is matched against every entry, and the time and memory of a match grow
// with this number; past expression_max_size an expression is refused, as
// are expressions once those before them in the file reach
// configuration_max_size together.
const size_t expression_max_size = 256;
const size_t configuration_max_size = 4096;

namespace {

// Saturating arithmetic: anything past the bound is as bad.
const size_t too_big = (size_t)1 << 30;

size_t
sat_add(size_t a, size_t b)
{
    return a + b > too_big ? too_big : a + b;
}

size_t
sat_mul(size_t a, size_t b)
{
    return b != 0 && a > too_big / b ? too_big : a * b;
}

size_t size_of_alternatives(const char *&p);

// A bounded repetition "{m}", "{m,}" or "{m,n}" at p: how many copies it
// makes of its atom, p moved past it; 0 (p unmoved) when p does not start
// one.
size_t
repetition(const char *&p)
{
    const char *q = p + 1;
    size_t m = 0, n = 0;
    bool digits = false, comma = false, ndigits = false;
    for (; *q >= '0' && *q <= '9'; q++, digits = true)
        m = sat_add(sat_mul(m, 10), (size_t)(*q - '0'));
    if (*q == ',') {
        comma = true;
        for (q++; *q >= '0' && *q <= '9'; q++, ndigits = true)
            n = sat_add(sat_mul(n, 10), (size_t)(*q - '0'));
    }
    if (!digits || *q != '}')
        return 0;
    p = q + 1;
    if (!comma)
        return m > 0 ? m : 1;
    return ndigits ? (n > 0 ? n : 1) : sat_add(m, 1);
}

// One atom and its repetitions.
size_t
size_of_term(const char *&p)
{
    size_t size = 1;
    if (*p == '(') {
        p++;
        size = sat_add(size_of_alternatives(p), 1);
        if (*p == ')')
            p++;
    } else if (*p == '[') {
        // A bracket expression is one position, however long.
        p = past_bracket(p);
    } else if (*p == '\\' && p[1] != '\0')
        p += 2;
    else
        p++;
    for (;;) {
        if (*p == '*' || *p == '+' || *p == '?') {
            p++;
            size = sat_add(size, 1);
        } else if (*p == '{') {
            const size_t copies = repetition(p);
            if (copies == 0)
                break;
            size = sat_mul(size, copies);
        } else
            break;
    }
    return size;
}

size_t
size_of_alternatives(const char *&p)
{
    size_t size = 0;
    while (*p != '\0' && *p != ')') {
        if (*p == '|') {
            p++;
            size = sat_add(size, 1);
            continue;
        }
        size = sat_add(size, size_of_term(p));
    }
    return size;
}

} // namespace

// The size, and whether every ")" closes a "(" (outside brackets).
size_t
expression_size(const char *re, bool *balanced)
{
    size_t size = 0;
    const char *p = re;
    *balanced = true;
    while (*p != '\0') {
        size = sat_add(size, size_of_alternatives(p));
        if (*p == ')') {
            *balanced = false;
            p++;
        }
    }
    return size;
}

size_t
expression_size(const char *re)
{
    bool balanced;
    return expression_size(re, &balanced);
}

// Compiles the key of ce as an extended expression that matches anywhere:
// 0 or the compiler's error.  A search for a match anywhere tries every
// start in turn, in time that grows with the square of the path's length;
// the same expression behind "^.*(" and ")" is matched in one pass.
static int
compile_key(conf_entry *ce, bool balanced)
{
    int rc = regcomp(&ce->regex, ce->key, REG_EXTENDED | REG_NOSUB);
    if (rc != 0 || !balanced)
        return rc;
    std::string anywhere = std::string("^.*(") + ce->key + ")";
    regex_t one_pass;
    if (regcomp(&one_pass, anywhere.c_str(), REG_EXTENDED | REG_NOSUB) == 0) {
        regfree(&ce->regex);
        ce->regex = one_pass;
    }
    return 0;
}

static void
log_not_regular(const char *path, const struct stat &st)
{
    syslog(LOG_WARNING, "open config file \"%s\": not a regular file", path);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

// Opens the configuration for reading: a regular file only, and without
// waiting for a writer on the way (a fifo in its place).  NULL with errno
// set and the reason logged otherwise.
static FILE *
open_config(const char *path)
{
    struct stat st;
    int fd = -1;
    if (stat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            log_not_regular(path, st);
            return NULL;
        }
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd == -1) {
        int e = errno;
        syslog(LOG_WARNING, "open config file \"%s\": %m", path);
        errno = e;
        return NULL;
    }
    // What was opened is what counts, should the name have changed.
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
        close(fd);
        log_not_regular(path, st);
        return NULL;
    }
    FILE *fp = NULL;
    if (fcntl(fd, F_SETFL, 0) == -1 || (fp = fdopen(fd, "r")) == NULL) {
        int e = errno;
        close(fd);
        syslog(LOG_WARNING, "open config file \"%s\": %m", path);
        errno = e;
    }
    return fp;
}

enum line_read { LINE_OK, LINE_LONG, LINE_END, LINE_ERROR };

// Reads one physical line, without its newline, into buf.  A line that
// does not fit is read to its end and reported as LINE_LONG.
static line_read
read_line(FILE *fp, char *buf, size_t size)
{
    size_t n = 0;
    bool long_line = false;
    int c;
    while ((c = getc(fp)) != EOF && c != '\n') {
        if (n + 1 < size)
            buf[n++] = (char)c;
        else
            long_line = true;
    }
    buf[n] = '\0';
    if (c == EOF && ferror(fp))
        return LINE_ERROR;
    if (c == EOF && n == 0 && !long_line)
        return LINE_END;
    return long_line ? LINE_LONG : LINE_OK;
}

int
conf_read(qelem *queue, const char *path)
{
    FILE *fp = open_config(path);
    if (fp == NULL)
        return -1;

    qelem fresh = {&fresh, &fresh};
    // Keys already taken, pointing into the entries of fresh.
    std::unordered_set<std::string_view> keys;
    int line = 0;
    size_t expressions = 0; // their sizes so far
    char buf[2048];
    line_read lr;
    while ((lr = read_line(fp, buf, sizeof(buf))) != LINE_END &&
           lr != LINE_ERROR) {
        line++;
        if (lr == LINE_LONG) {
            syslog(LOG_WARNING,
                   "%s, line %d: longer than %zu characters, skipped", path,
                   line, sizeof(buf) - 1);
            continue;
        }
        char *hash = strchr(buf, '#');
        if (hash != NULL)
            *hash = '\0';
        int ntok = count_tokens(buf);
        if (ntok == 0)
            continue;

        conf_entry *ce =
            static_cast<conf_entry *>(xmalloc(sizeof(conf_entry)));
        ce->next = ce->prev = ce;
        ce->argv = static_cast<char **>(
            xmalloc(sizeof(char *) * ((size_t)ntok + 1)));
        ce->text = xstrdup(buf);
        int n = 0;
        char *save = NULL;
        for (char *t = strtok_r(ce->text, separators, &save);
             t != NULL && n < ntok; t = strtok_r(NULL, separators, &save))
            ce->argv[n++] = t;
        ce->argv[n] = NULL;
        ce->argc = n;
        ce->key = ce->argv[0];
        ce->regex_valid = 0;
        ce->line = line;
        // Such an entry serves nothing (its opens fail with ENOENT): say
        // why, once, rather than leave the opener to guess.
        if (ce->argc < 2)
            syslog(LOG_WARNING, "%s, line %d: key \"%s\" has no provider",
                   path, line, ce->key);
        else if (!provider_known(ce->argv[1]))
            syslog(LOG_WARNING,
                   "%s, line %d: unknown provider \"%s\" (file, tcp, "
                   "rfilter or wfilter)",
                   path, line, ce->argv[1]);

        if (strpbrk(ce->key, regex_chars) != NULL) {
            bool balanced;
            const size_t size = expression_size(ce->key, &balanced);
            if (has_backreference(ce->key))
                syslog(LOG_WARNING, "%s, line %d: regcomp \"%s\": %s", path,
                       ce->line, ce->key, "back-references are refused");
            else if (size > expression_max_size)
                syslog(LOG_WARNING,
                       "%s, line %d: regcomp \"%s\": expression too large "
                       "(%zu positions, at most %zu)",
                       path, ce->line, ce->key, size, expression_max_size);
            else if (expressions + size > configuration_max_size)
                syslog(LOG_WARNING,
                       "%s, line %d: regcomp \"%s\": the expressions above "
                       "it are as large as one file may hold (%zu positions)",
                       path, ce->line, ce->key, configuration_max_size);
            else {
                expressions += size;
                int rc = compile_key(ce, balanced);
                if (rc != 0) {
                    char msg[200];
                    regerror(rc, &ce->regex, msg, sizeof(msg));
                    syslog(LOG_WARNING, "%s, line %d: regcomp \"%s\": %s",
                           path, ce->line, ce->key, msg);
                } else
                    ce->regex_valid = 1;
            }
        }

        // The first line with a key wins.
        if (keys.insert(ce->key).second)
            ins_que(ce, fresh.prev);
        else
            pfree(ce);
    }
    if (lr == LINE_ERROR) {
        int e = errno;
        syslog(LOG_WARNING, "read config file \"%s\": %m", path);
        fclose(fp);
        free_queue(&fresh);
        errno = e;
        return -1;
    }
    fclose(fp);

    if (line == 0) {
        // An empty file leaves the configuration in force.
        free_queue(&fresh);
        return 0;
    }
    free_queue(queue);
    while (fresh.next != &fresh) {
        qelem *e = fresh.next;
        rem_que(e);
        ins_que(e, queue);
    }
    return 0;
}

char **
conf_match(qelem *queue, const char *key)
{
    for (qelem *e = queue->next; e != queue; e = e->next) {
        conf_entry *ce = static_cast<conf_entry *>(e);
        bool match;
        if (ce->regex_valid)
            match = regexec(&ce->regex, key, 0, NULL, 0) == 0;
        else
            match = strncmp(ce->key, key, strlen(ce->key)) == 0;
        if (match)
            return ce->argv + 1;
    }
    return NULL;
}
