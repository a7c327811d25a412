/* Bodies that leave orphans to the driver, for c_helper and c_own_main. */
#ifndef VUPC_ORPHANS_H
#define VUPC_ORPHANS_H

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vup-c.h>

/* How long the driver may take to collect what ended, on a busy machine. */
#define ORPHANS_BUDGET_MS 20000

static void
orphans_nap(void)
{
    struct timespec ts = { 0, 10 * 1000 * 1000 };
    nanosleep(&ts, NULL);
}

/* How many processes whose parent is `parent' have ended and wait to be
 * collected (zombies), but for the program's own helper, whose id
 * C_OWN_HELPER gives. */
static int
orphans_zombies_of(pid_t parent)
{
    DIR *dir = opendir("/proc");
    const char *own = getenv("C_OWN_HELPER");
    int n = 0;

    if (dir == NULL)
        vup_tc_fail("Cannot list /proc: %s", strerror(errno));
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        char path[300], text[1024];
        if (!isdigit((unsigned char)e->d_name[0]))
            continue;
        snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
        int fd = open(path, O_RDONLY);
        if (fd == -1)
            continue;
        ssize_t len = read(fd, text, sizeof(text) - 1);
        close(fd);
        if (len <= 0)
            continue;
        text[len] = '\0';
        char *s = strrchr(text, ')');
        char state;
        long ppid;
        if (s != NULL && sscanf(s + 1, " %c %ld", &state, &ppid) == 2 &&
            state == 'Z' && ppid == (long)parent &&
            (own == NULL || strcmp(own, e->d_name) != 0))
            n++;
    }
    closedir(dir);
    return n;
}

/* Starts a daemon (a grandchild in a session of its own, whose parent
 * has ended), stops it with SIGTERM and waits until it is gone. */
static void
orphans_daemon_stopped(void)
{
    int fds[2];
    int st;
    pid_t daemon_pid;

    if (pipe(fds) == -1)
        vup_tc_fail("pipe: %s", strerror(errno));
    pid_t a = fork();
    if (a == -1)
        vup_tc_fail("fork: %s", strerror(errno));
    if (a == 0) {
        pid_t b = fork();
        if (b == 0) {
            (void)setsid();
            pid_t me = getpid();
            if (write(fds[1], &me, sizeof(me)) != (ssize_t)sizeof(me))
                _exit(1);
            for (;;)
                pause();
        }
        _exit(b == -1);
    }
    close(fds[1]);
    if (waitpid(a, &st, 0) != a || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        vup_tc_fail("The daemon's parent did not end as it should");
    if (read(fds[0], &daemon_pid, sizeof(daemon_pid)) !=
        (ssize_t)sizeof(daemon_pid))
        vup_tc_fail("No daemon");
    close(fds[0]);
    if (kill(daemon_pid, SIGTERM) == -1)
        vup_tc_fail("kill: %s", strerror(errno));
    for (int ms = 0; kill(daemon_pid, 0) == 0; ms += 10) {
        if (ms >= ORPHANS_BUDGET_MS)
            vup_tc_fail("The daemon %ld is still there %d ms after SIGTERM",
                        (long)daemon_pid, ms);
        orphans_nap();
    }
    if (errno != ESRCH)
        vup_tc_fail("kill(%ld, 0): %s", (long)daemon_pid, strerror(errno));
}

/* `count' times (true &): a child starts a grandchild and ends; the
 * grandchild ends at once.  Returns the number of the fork that failed,
 * or 0. */
static int
orphans_background(int count)
{
    for (int i = 1; i <= count; i++) {
        pid_t a = fork();
        if (a == -1)
            return i;
        if (a == 0) {
            pid_t b = fork();
            if (b == 0)
                _exit(0);
            _exit(b == -1 ? 1 : 0);
        }
        int st;
        if (waitpid(a, &st, 0) != a)
            vup_tc_fail("waitpid: %s", strerror(errno));
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            return i;
    }
    return 0;
}

/* Waits until none of the driver's children is a zombie. */
static void
orphans_none_left(void)
{
    int left = 0;

    for (int ms = 0; (left = orphans_zombies_of(getppid())) != 0; ms += 10) {
        if (ms >= ORPHANS_BUDGET_MS)
            vup_tc_fail("%d ended processes wait under the driver %d ms "
                        "later", left, ms);
        orphans_nap();
    }
}

#endif
