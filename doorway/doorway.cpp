// doorway: the portal file server.
//
//   doorway [-h] [-o options] [-s] /path/portal.conf mount_point
//
// Serves a portal name space below mount_point: every path opened there is
// matched against the configuration file, and the descriptor that the
// matching provider makes is handed to the opener.

#include "portal.h"
#include "children.h"

#include <mntutil.h>
#include <velkor-fsize.h>
#include <velkor-stdfds.h>

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// The framework handle lives as long as the program.
struct vudex_usermount *pu;

[[noreturn]] void
usage()
{
    errx(1, "usage: %s [-o options] /path/portal.conf mount_point",
         program_invocation_short_name);
}

[[noreturn]] void
help()
{
    printf(
        "usage: doorway [-h] [-o options] [-s] /path/portal.conf mount_point\n"
        "\n"
        "Serves a portal name space below mount_point: each path opened there\n"
        "is matched against the configuration file, and the provider of the\n"
        "matching entry makes the descriptor handed to the opener.\n"
        "\n"
        "Options:\n"
        "  -h          print this help and exit\n"
        "  -o options  mount options, separated by commas: ro, rw, nosuid,\n"
        "              nodev, noexec, sync, async, noatime, opdump (print each\n"
        "              request on standard error; implies -s), namecache,\n"
        "              pagecache\n"
        "  -s          stay in the foreground\n"
        "\n"
        "Configuration file (an absolute path, read again after SIGHUP): one\n"
        "entry a line, \"key provider [argument ...]\", # starts a comment.\n"
        "A key holding one of .|()[]*+?\\^$ is an extended regular expression,\n"
        "any other key a prefix of the path.  Entries are tried from the last\n"
        "line up and the first that matches serves the open; a key given\n"
        "again on a later line is dropped, so its first line holds.\n"
        "Providers (strip: the leading part of the path the provider drops):\n"
        "  file strip             the file /<rest of the path>, opened with\n"
        "                         the opener's ids\n"
        "  tcp strip              a connection to <host>/<port>[/priv]\n"
        "  rfilter strip command  reads the output of command (%%s: the rest\n"
        "                         of the path; a command of one word gets\n"
        "                         it as its argument), run with the\n"
        "                         opener's ids\n"
        "  wfilter strip command  writes to the input of command (%%s: the\n"
        "                         rest of the path, only where it stands),\n"
        "                         run with the opener's ids\n"
        "\n"
        "Complaints go to the system log, or to the file $VELKOR_SYSLOG\n"
        "names.  \"vudexctl mount_point unmount\" (or SIGTERM) ends doorway;\n"
        "one that cannot start ends with status 1 and the cause.\n");
    if (fflush(stdout) != 0 || ferror(stdout))
        err(1, "Cannot write to standard output");
    exit(0);
}

// Once serving in the background, the caller's standard streams are let
// go, so that a caller that reads them to their end (x=$(doorway ...))
// goes on: nothing is read, output goes nowhere, and what the framework
// writes to standard error goes to the log that VELKOR_SYSLOG names (when
// it does).
void
leave_caller()
{
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null == -1) {
        syslog(LOG_WARNING, "open /dev/null: %m");
        return;
    }
    // The log's own descriptor, opened at start: never its name again.
    int errfd = mntutil_logfd();
    if (errfd != -1)
        children_quiet = true;
    else
        errfd = null;
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(errfd, STDERR_FILENO);
    close(null);
}

// Every node is let go of by now; what the users still run ends as well.
int
portal_unmount(struct vudex_usermount *pu, int flags)
{
    children_end_all();
    return vudex_fsnop_unmount(pu, flags);
}

int
set_handler(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, NULL);
}

} // namespace

int
main(int argc, char *argv[])
{
    int mntflags = 0;
    int pflags = 0;
    int detach = 1;
    int ch;

    velkor_stdfds_or_exit("doorway", 1);
    // A write past a file-size limit fails with EFBIG, which the client's
    // write is answered with, rather than ending the server.
    fsize_was_ignored = velkor_fsize_as_error();
    if (fsize_was_ignored == -1)
        err(1, "cannot ignore SIGXFSZ");
    // The options end at the first operand, and getopt's messages name
    // the program as every other message does.
    argv[0] = program_invocation_short_name;
    while ((ch = getopt(argc, argv, "+ho:s")) != -1) {
        switch (ch) {
        case 'o': {
            mntoptparse_t mp = getmntopts(optarg, vudexmopts, &mntflags,
                                          &pflags);
            if (mp == NULL)
                err(1, "getmntopts");
            freemntopts(mp);
            break;
        }
        case 's':
            detach = 0;
            break;
        case 'h':
            help();
        default:
            usage();
        }
    }
    pflags |= VUDEX_KFLAG_NOCACHE_NAME | VUDEX_KFLAG_NOCACHE_PAGE |
              VUDEX_KFLAG_LOOKUP_FULLPNBUF;
    if ((uint32_t)pflags & VUDEX_FLAG_OPDUMP)
        detach = 0;
    argc -= optind;
    argv += optind;
    if (argc == 0)
        warnx("missing the configuration file and the mount point");
    else if (argc == 1)
        warnx("missing the mount point");
    else if (argc > 2)
        warnx("extra operand \"%s\"", argv[2]);
    if (argc != 2)
        usage();
    // Every complaint goes to the log VELKOR_SYSLOG names: one that cannot
    // be written would lose them all without a word, so say so and stop.
    // It is opened once, here, as a regular file and never through a link:
    // root appending lines whose text users choose to a file that another
    // user named would write into whatever that user pointed it at.
    const char *why;
    if (mntutil_openlog(&why) == -1) {
        const char *logpath = getenv("VELKOR_SYSLOG");
        if (why != NULL)
            errx(1, "cannot open the log \"%s\" (VELKOR_SYSLOG): %s", logpath,
                 why);
        err(1, "cannot open the log \"%s\" (VELKOR_SYSLOG)", logpath);
    }

    struct vudex_ops pops;
    vudex_ops_init(&pops);
    pops.vudex_fs_unmount = portal_unmount;
    pops.vudex_fs_statvfs = vudex_fsnop_statvfs;
    pops.vudex_fs_sync = vudex_fsnop_sync;
    pops.vudex_node_lookup = portal_node_lookup;
    pops.vudex_node_getattr = portal_node_getattr;
    pops.vudex_node_setattr = portal_node_setattr;
    pops.vudex_node_open = portal_node_open;
    pops.vudex_node_read = portal_node_read;
    pops.vudex_node_write = portal_node_write;
    pops.vudex_node_seek = portal_node_seek;
    pops.vudex_node_poll = portal_node_poll;
    pops.vudex_node_inactive = portal_node_inactive;
    pops.vudex_node_reclaim = portal_node_reclaim;

    pu = _vudex_init52(
        VUDEX_VERSION, &pops, "/dev/vudex", "portal", NULL, (uint32_t)pflags);
    if (pu == NULL)
        err(1, "init");

    if (set_handler(SIGHUP, sighup) == -1)
        warn("cannot set sighup handler");
    // A signal that would end doorway ends what its users run first.
    const int ending[] = {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};
    for (int sig : ending)
        if (set_handler(sig, sigend) == -1)
            err(1, "cannot set the handler of signal %d", sig);
    if (set_handler(SIGCHLD, sigcry) == -1)
        err(1, "cannot set sigchild handler");
    if (set_handler(SIGPIPE, SIG_IGN) == -1)
        err(1, "cannot ignore sigpipe");
    // A caller may have left them blocked: unheard, SIGCHLD would never
    // tell of a child that ended (its user's part stays taken) and SIGTERM
    // would not end doorway.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, SIGCHLD);
    for (int sig : ending)
        sigaddset(&handled, sig);
    sigprocmask(SIG_UNBLOCK, &handled, NULL);

    readcfg = 0;
    cfg = argv[0];
    if (*cfg != '/')
        errx(1, "need absolute path for config");
    q.next = q.prev = &q;
    if (conf_read(&q, cfg) == -1)
        err(1, "cannot read cfg \"%s\"", cfg);

    vudex_ml_setloopfn(pu, portal_loopfn);
    if (vudex_framev_init(pu, portal_frame_rf, portal_frame_wf, NULL, NULL,
                          NULL) == -1)
        err(1, "init");

    if (detach && vudex_daemon(pu, 1, 1) == -1)
        err(1, "vudex_daemon");

    if (vudex_mount(pu, argv[1], mntflags, NULL) == -1)
        err(1, "mount");
    if (detach)
        leave_caller();
    // Before anything is served, while the server is small: the launcher
    // is a copy of it, and so is every provider child.
    const int started = launcher_start();
    // From here standard error may be the log: the complaints are whole
    // lines there.
    if (started != 0) {
        mntutil_eprintf("%s: cannot start the provider launcher: %s",
                        program_invocation_short_name, strerror(started));
        exit(1);
    }
    const int rv = vudex_mainloop(pu);
    const int e = errno;
    // The server's end takes at most drain_max_ms: the launcher takes
    // what waits for it, and the write filters finishing tell how they
    // ended (a failure is logged).
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const long long deadline =
        (long long)start.tv_sec * 1000 + start.tv_nsec / 1000000 + drain_max_ms;
    children_end_all(); // what the users ran ends with the server
    launcher_drain(deadline);
    children_finish(deadline);
    if (endsig != 0)
        end_by_signal(endsig);
    if (rv == -1) {
        mntutil_eprintf("%s: mainloop: %s", program_invocation_short_name,
                        strerror(e));
        exit(1);
    }
    return 0;
}
