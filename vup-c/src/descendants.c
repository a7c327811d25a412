/* The processes a test case's body leaves behind, wherever they went.
 *
 * A driver that runs test cases (vup_tc_be_driver) takes in the orphans
 * of its descendants (it is their child subreaper), so that a process the
 * body started and that left the body's process group and session (a
 * daemon, say) still has the driver above it.  At a time-out every
 * descendant of the body is ended: those below the body and every orphan
 * taken in since the body started, and theirs.  A passing body's
 * leftovers live on.
 *
 * The orphans taken in are collected as they end, while a body runs too
 * (vup_tc_reap_adopted): an ended daemon is gone at once, as it would be
 * under init, and ended helpers do not pile up against the user's limit
 * on processes.  Only orphans are collected.  The driver's process is
 * also the program's: a program with a main of its own may have children
 * of its own, which it waits for itself.  Those it had when it became the
 * driver are noted then and never touched; nor is the child the driver is
 * itself waiting for (the body, the cleanup).  Every other child of the
 * process's main thread is one that was taken in, since no code of the
 * program runs on that thread while it drives test cases; children that
 * other threads of the program start are theirs, and not looked at. */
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

/* The program's own children when this process became the driver, in
 * ascending order. */
static pid_t *program_children;
static size_t program_count;

/* Calls `fn' for every child of this process's main thread (for every
 * child of the process where the system does not list a thread's).
 * Returns false when they cannot be read. */
static bool
for_each_child(void (*fn)(pid_t, void *), void *arg)
{
    char path[64], buf[4096];
    snprintf(path, sizeof(path), "/proc/self/task/%ld/children",
             (long)getpid());
    int fd = open(path, O_RDONLY | O_CLOEXEC);

    if (fd == -1) {
        /* No such list: every process whose parent is this one. */
        DIR *dir = opendir("/proc");
        if (dir == NULL)
            return false;
        pid_t self = getpid();
        for (struct dirent *e; (e = readdir(dir)) != NULL;) {
            if (!isdigit((unsigned char)e->d_name[0]))
                continue;
            char stat_path[300], text[1024];
            snprintf(stat_path, sizeof(stat_path), "/proc/%s/stat",
                     e->d_name);
            int sfd = open(stat_path, O_RDONLY | O_CLOEXEC);
            if (sfd == -1)
                continue;
            ssize_t len = read(sfd, text, sizeof(text) - 1);
            close(sfd);
            if (len <= 0)
                continue;
            text[len] = '\0';
            char *s = strrchr(text, ')');
            if (s == NULL)
                continue;
            /* ") S ppid ..." */
            s = strchr(s + 2, ' ');
            if (s != NULL && (pid_t)strtol(s + 1, NULL, 10) == self)
                fn((pid_t)strtol(e->d_name, NULL, 10), arg);
        }
        closedir(dir);
        return true;
    }

    /* "pid pid ... ", read in pieces; a number may span two. */
    long pid = 0;
    bool in_number = false;
    for (;;) {
        ssize_t len = read(fd, buf, sizeof(buf));
        if (len == -1 && errno == EINTR)
            continue;
        if (len <= 0)
            break;
        for (ssize_t i = 0; i < len; i++) {
            if (isdigit((unsigned char)buf[i])) {
                pid = pid * 10 + (buf[i] - '0');
                in_number = true;
            } else if (in_number) {
                fn((pid_t)pid, arg);
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number)
        fn((pid_t)pid, arg);
    close(fd);
    return true;
}

struct pids {
    pid_t *m_pids;
    size_t m_count, m_cap;
    bool m_short;               /* memory ran out */
};

static void
add_pid(pid_t pid, void *arg)
{
    struct pids *p = arg;

    if (p->m_count == p->m_cap) {
        size_t cap = p->m_cap == 0 ? 16 : 2 * p->m_cap;
        pid_t *more = realloc(p->m_pids, cap * sizeof(pid_t));
        if (more == NULL) {
            p->m_short = true;
            return;
        }
        p->m_pids = more;
        p->m_cap = cap;
    }
    p->m_pids[p->m_count++] = pid;
}

static int
pid_order(const void *a, const void *b)
{
    pid_t x = *(const pid_t *)a, y = *(const pid_t *)b;
    return x < y ? -1 : x > y;
}

bool
vup_tc_is_program_child(pid_t pid)
{
    return program_count != 0 &&
           bsearch(&pid, program_children, program_count, sizeof(pid_t),
                   pid_order) != NULL;
}

bool
vup_tc_adopt_orphans(void)
{
    /* Noted each time: the program may have started more since. */
    struct pids now = { NULL, 0, 0, false };
    bool listed = for_each_child(add_pid, &now);
    if (!listed || now.m_short) {
        /* Which children are the program's cannot be told: none is
         * collected, and no orphan is taken in. */
        free(now.m_pids);
        if (adopting && prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0) == 0)
            adopting = false;
        return adopting;
    }
    if (now.m_count > 1)
        qsort(now.m_pids, now.m_count, sizeof(pid_t), pid_order);
    free(program_children);
    program_children = now.m_pids;
    program_count = now.m_count;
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

static void
reap_orphan(pid_t pid, void *arg)
{
    pid_t own = *(const pid_t *)arg;
    siginfo_t info;

    if (pid <= 0 || pid == own || vup_tc_is_program_child(pid))
        return;
    memset(&info, 0, sizeof(info));
    (void)waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG);
}

void
vup_tc_reap_adopted(pid_t own)
{
    if (!adopting)
        return;
    int saved_errno = errno;
    (void)for_each_child(reap_orphan, &own);
    errno = saved_errno;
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
             all[i].m_start >= since &&
             !vup_tc_is_program_child(all[i].m_pid))) {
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
