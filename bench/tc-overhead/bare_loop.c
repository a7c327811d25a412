/*
 * The reference for the driver's overhead: N times make a directory from a
 * template, fork a child that enters it and writes a result file, wait for
 * the child, read the file back and remove it and the directory.
 *   bare_loop WORKDIR [N]      (N defaults to 1000)
 */

#define _POSIX_C_SOURCE 200809L

#include <sys/types.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void
die(const char *what)
{
    fprintf(stderr, "bare_loop: %s: %s\n", what, strerror(errno));
    exit(EXIT_FAILURE);
}

int
main(int argc, char **argv)
{
    long n = 1000, i;

    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: bare_loop WORKDIR [N]\n");
        return EXIT_FAILURE;
    }
    if (argc == 3)
        n = atol(argv[2]);

    for (i = 0; i < n; i++) {
        char dir[PATH_MAX], file[PATH_MAX + 16], buf[64];
        pid_t pid;
        int status, fd;
        ssize_t got;

        snprintf(dir, sizeof(dir), "%s/vup.XXXXXX", argv[1]);
        if (mkdtemp(dir) == NULL)
            die("mkdtemp");
        snprintf(file, sizeof(file), "%s/tc-result", dir);

        fflush(NULL);
        pid = fork();
        if (pid == -1)
            die("fork");
        if (pid == 0) {
            if (chdir(dir) == -1)
                _exit(EXIT_FAILURE);
            fd = open("tc-result", O_WRONLY | O_CREAT | O_TRUNC, 0755);
            if (fd == -1 || write(fd, "passed\n", 7) != 7)
                _exit(EXIT_FAILURE);
            close(fd);
            exit(EXIT_SUCCESS);
        }
        if (waitpid(pid, &status, 0) == -1)
            die("waitpid");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "bare_loop: child failed\n");
            return EXIT_FAILURE;
        }

        fd = open(file, O_RDONLY);
        if (fd == -1)
            die("open");
        got = read(fd, buf, sizeof(buf));
        if (got != 7 || memcmp(buf, "passed\n", 7) != 0) {
            fprintf(stderr, "bare_loop: bad result\n");
            return EXIT_FAILURE;
        }
        close(fd);
        if (unlink(file) == -1)
            die("unlink");
        if (rmdir(dir) == -1)
            die("rmdir");
    }
    return EXIT_SUCCESS;
}
