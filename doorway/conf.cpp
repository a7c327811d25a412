// Configuration file of the portal server: reading it into an ordered list
// of entries and matching a path key against that list.

#include "portal.h"

#include <mntutil.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

int
conf_read(qelem *queue, const char *path)
{
    FILE *fp = fopen(path, "re");
    if (fp == NULL) {
        int e = errno;
        syslog(LOG_WARNING, "open config file \"%s\": %m", path);
        errno = e;
        return -1;
    }

    qelem fresh = {&fresh, &fresh};
    int line = 0;
    char buf[2048];
    while (fgets(buf, sizeof(buf), fp) != NULL) {
        line++;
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

        if (strpbrk(ce->key, regex_chars) != NULL) {
            int rc = regcomp(&ce->regex, ce->key, REG_EXTENDED | REG_NOSUB);
            if (rc != 0) {
                char msg[200];
                regerror(rc, &ce->regex, msg, sizeof(msg));
                syslog(LOG_WARNING, "%s, line %d: regcomp \"%s\": %s", path,
                       ce->line, ce->key, msg);
            } else
                ce->regex_valid = 1;
        }

        // The first line with a key wins.
        bool dup = false;
        for (qelem *e = fresh.next; e != &fresh; e = e->next)
            if (strcmp(static_cast<conf_entry *>(e)->key, ce->key) == 0) {
                dup = true;
                break;
            }
        if (dup)
            pfree(ce);
        else
            ins_que(ce, fresh.prev);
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
