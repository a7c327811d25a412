// A portal server for the end-to-end tests: serves every connection on the
// listening socket at descriptor 3 with doorway's request handler, after
// the configuration file named on the command line.
//
//   pt_doorway_server /path/portal.conf
#include "portal.h"
#include "velkor-stdfds.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
    velkor_stdfds_or_exit("pt_doorway_server", 1);
    if (argc != 2 || strcmp(argv[1], "-h") == 0) {
        fprintf(stderr, "usage: %s /path/portal.conf (listening socket "
                        "at descriptor 3)\n", argv[0]);
        return argc == 2 ? 0 : 1;
    }
    if (conf_read(&q, argv[1]) != 0) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &sa, NULL);
    for (;;) {
        int so = accept(3, NULL, NULL);
        if (so < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EINVAL)
                return 0; // shut down at unmount: nothing more to serve
            perror("accept");
            return 1;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(3);
            activate(&q, so);
            _exit(0);
        }
        close(so);
    }
}
