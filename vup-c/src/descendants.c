/* The processes a test case's body leaves behind, wherever they went.
 *
 * A driver that runs test cases (vup_tc_be_driver) takes in the orphans
 * of its descendants (it is their child subreaper), so that a process the
 * body started and that left the body's process group and session (a
 * daemon, say) still has the driver above it.  At a time-out every
 * descendant of the body is ended: those below the body and every orphan
 * taken in since the body started, and theirs.  Between test cases the
 * driver collects the orphans that have ended; a passing body's leftovers
 * live on. */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vup-c.h"
#include "vup-c-private.h"

static bool adopting;

bool
vup_tc_adopt_orphans(void)
{
    if (!adopting && prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0)
        adopting = true;
    return adopting;
}

void
vup_tc_adopt_none(void)
{
    adopting = false;
}

unsigned long long
vup_tc_ticks_now(void)
{
    struct timespec ts;
    long hz = sysconf(_SC_CLK_TCK);

    if (hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &ts) == -1)
        return 0;
    return (unsigned long long)ts.tv_sec * (unsigned long long)hz +
           (unsigned long long)ts.tv_nsec / (1000000000ULL / (unsigned long long)hz);
}

void
vup_tc_reap_adopted(void)
{
    if (!adopting)
        return;
    while (waitpid(-1, NULL, WNOHANG) > 0)
        ;
}

struct proc {
    pid_t m_pid, m_ppid;
    unsigned long long m_start;
    bool m_end;
};

/* The parent and start time of process `pid' from /proc; false when it
 * is gone or cannot be read. */
static bool
read_stat(int procfd, const char *name, struct proc *p)
{
    char path[64], text[1024];

    snprintf(path, sizeof(path), "%s/stat", name);
    int fd = openat(procfd, path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    ssize_t len = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (len <= 0)
        return false;
    text[len] = '\0';
    /* "pid (name) state ppid ..."; the name may hold anything. */
    char *s = strrchr(text, ')');
    if (s == NULL)
        return false;
    s++;
    for (int field = 3; field <= 22; field++) {
        while (*s == ' ')
            s++;
        if (*s == '\0')
            return false;
        if (field == 4)
            p->m_ppid = (pid_t)strtol(s, NULL, 10);
        else if (field == 22)
            p->m_start = strtoull(s, NULL, 10);
        while (*s != ' ' && *s != '\0')
            s++;
    }
    p->m_pid = (pid_t)strtol(name, NULL, 10);
    return true;
}

/* Every process now listed in /proc; NULL when it cannot be read. */
static struct proc *
list_procs(size_t *count)
{
    int procfd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = procfd == -1 ? NULL : fdopendir(dup(procfd));
    struct proc *all = NULL;
    size_t n = 0, cap = 0;

    if (dir == NULL) {
        if (procfd != -1)
            close(procfd);
        return NULL;
    }
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        if (!isdigit((unsigned char)e->d_name[0]))
            continue;
        if (n == cap) {
            cap = cap == 0 ? 256 : 2 * cap;
            struct proc *more = realloc(all, cap * sizeof(*all));
            if (more == NULL)
                break;
            all = more;
        }
        if (read_stat(procfd, e->d_name, &all[n])) {
            all[n].m_end = false;
            n++;
        }
    }
    closedir(dir);
    close(procfd);
    *count = n;
    return all;
}

/* Marks in `all' the descendants of `body' and the orphans this process
 * took in since `since' (in clock ticks since boot), with theirs; returns
 * how many it marked. */
static size_t
mark_descendants(struct proc *all, size_t n, pid_t body,
                 unsigned long long since)
{
    pid_t self = getpid();
    size_t marked = 0;

    for (size_t i = 0; i < n; i++)
        if (all[i].m_ppid == body ||
            (all[i].m_ppid == self && all[i].m_pid != body &&
             all[i].m_start >= since)) {
            all[i].m_end = true;
            marked++;
        }
    for (bool more = marked != 0; more;) {
        more = false;
        for (size_t i = 0; i < n; i++) {
            if (all[i].m_end)
                continue;
            for (size_t j = 0; j < n; j++)
                if (all[j].m_end && all[j].m_pid == all[i].m_ppid) {
                    all[i].m_end = true;
                    marked++;
                    more = true;
                    break;
                }
        }
    }
    return marked;
}

void
vup_tc_end_descendants(pid_t body, unsigned long long since)
{
    if (!adopting)
        return;
    /* Each round kills what it finds; what they started meanwhile comes to
     * this process or stays below them, and is found in the next.  A
     * process that even SIGKILL does not end soon (stuck in the kernel)
     * ends the rounds: it is left, as the body itself would be. */
    for (int round = 0; round < 1000; round++) {
        size_t n = 0;
        struct proc *all = list_procs(&n);
        if (all == NULL)
            return;
        size_t marked = mark_descendants(all, n, body, since);
        for (size_t i = 0; i < n; i++)
            if (all[i].m_end)
                (void)kill(all[i].m_pid, SIGKILL);
        for (size_t i = 0; i < n; i++)
            if (all[i].m_end && all[i].m_ppid == getpid())
                (void)waitpid(all[i].m_pid, NULL, WNOHANG);
        free(all);
        if (marked == 0)
            return;
        struct timespec ts = { 0, 5 * 1000 * 1000 };
        nanosleep(&ts, NULL);
    }
}
