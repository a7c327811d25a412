// doorway: command line, name space, attributes, configuration reload,
// children and unmount, driven through the vudex stand-in's client.

#include <vup-c++.hpp>

#include "fixture.hpp"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using dwt::server;
using dwt::server_tc;
using vudex::client;

namespace {

// Returns the text of the expected-output file name in directory dir, joined with a slash. The
// checks below put it after an optional one-line "doorway: cause" so that one usage text serves
// many rows.
std::string
golden(const vup::tests::tc &, const std::string &dir, const std::string &name)
{
    return dwt::read_file(dir + "/" + name);
}

} // namespace

// Checks how doorway handles a bad command line and an unusable log. Every failing run must exit
// 1, print nothing on standard output and leave nothing mounted. It also checks -h and mount
// points that cannot be used.
class vupu_tc_cmdline : public server_tc {
    void head() override
    {
        set_common("-h prints the help; command-line errors end doorway with "
                   "status 1 and a message before anything is mounted");
    }
    void body() const override
    {
        // The log goes to a file in the work directory, where log_lines reads it. Later checks
        // point the variable elsewhere and then set it back to this file at the end.
        setenv("VELKOR_SYSLOG", dwt::here("syslog").c_str(), 1);
        // The directory of expected outputs comes from the test variable "golden".
        std::string g = tcvar::needed(*this, "golden");
        mkdir("mnt", 0755);
        // cfg is the absolute path of this file. The bare name portal.conf is passed where a
        // relative configuration path must be refused.
        dwt::write_file("portal.conf", "tcp/ tcp tcp/\n");
        std::string cfg = dwt::here("portal.conf");
        // A misused command line names what is wrong before the usage.
        struct row {
            std::vector<std::string> args;
            std::string cause;
            const char *golden;
        };
        // Each row lists the arguments that follow the program name. For example, the row {"-s",
        // cfg} expects the standard error "doorway: missing the mount point\n" followed by the
        // contents of usage.err. A row with an empty cause expects the golden text alone.
        const row rows[] = {
            {{}, "missing the configuration file and the mount point",
             "usage.err"},
            {{"-s"}, "missing the configuration file and the mount point",
             "usage.err"},
            {{"-s", cfg}, "missing the mount point", "usage.err"},
            {{"-s", cfg, "mnt", "extra"}, "extra operand \"extra\"",
             "usage.err"},
            {{"-s", "portal.conf", "mnt"}, "", "relative.err"},
            {{"-o", "bogus", "-s", cfg, "mnt"}, "", "badopt.err"},
            {{"-s", "/nonexistent/portal.conf", "mnt"}, "", "nocfg.err"},
            // Options end at the first operand.
            {{"-s", cfg, "mnt", "-x"}, "extra operand \"-x\"", "usage.err"},
            {{"-Z", cfg, "mnt"}, "invalid option -- 'Z'", "usage.err"},
            {{"-o"}, "option requires an argument -- 'o'", "usage.err"},
        };
        // argv[0] is always the doorway binary, and each row's arguments are appended to it.
        for (const row &r : rows) {
            std::vector<std::string> argv = {doorway()};
            argv.insert(argv.end(), r.args.begin(), r.args.end());
            std::string out, err;
            // Every row must end with status 1 and write nothing on standard output.
            VUP_CHECK_EQUAL(dwt::run_capture(argv, out, err), 1);
            VUP_CHECK_EQUAL(out, "");
            VUP_CHECK_EQUAL(err, (r.cause.empty() ? "" : "doorway: " + r.cause +
                                                             "\n") +
                                     golden(*this, g, r.golden));
        }
        // No channel socket in mnt means that none of the runs above mounted anything.
        VUP_CHECK(!dwt::exists("mnt/" VUDEX_CHANNEL_NAME));

        // A log that cannot be written would lose every complaint: said
        // on standard error, and nothing is mounted, in the foreground and
        // in the background alike.  The log is opened as a regular file
        // of its own and never through a link: in a sticky directory,
        // another user (nobody) plants a link to a file of root's, whose
        // lines a user could choose; a fifo that nobody reads is refused,
        // not waited on; a directory, a device, a second name of a file
        // and a file of another user are refused too.  What the name
        // leads to is left as it was.
        const bool root = geteuid() == 0;
        // chmod follows each mkdir because the umask may strip bits from the mode given to mkdir.
        // Without the chmod, pub would not be writable by others and sticky would lose its sticky
        // bit.
        VUP_CHECK_EQUAL(mkdir("pub", 0777), 0);
        VUP_CHECK_EQUAL(chmod("pub", 0777), 0);
        VUP_CHECK_EQUAL(mkdir("sticky", 01777), 0);
        VUP_CHECK_EQUAL(chmod("sticky", 01777), 0);
        // The file a planted link points at has mode 0700. Its content is checked unchanged at the
        // end.
        dwt::write_file("victim.sh", "echo root script\n", 0700);
        VUP_CHECK_EQUAL(symlink(dwt::here("victim.sh").c_str(), "sticky/link.log"), 0);
        // Only root can hand the link to another uid. lchown changes the owner of the link itself,
        // not of victim.sh, so the link looks as if another user put it there.
        if (root)
            VUP_CHECK_EQUAL(lchown("sticky/link.log", 65534, 65534), 0);
        // A link that leads nowhere yet: nothing is created through it.
        VUP_CHECK_EQUAL(symlink(dwt::here("made.log").c_str(), "sticky/dangling.log"), 0);
        // A fifo that no process reads. A blocking open for writing would hang the run, so the
        // check below also shows that doorway does not wait on it.
        VUP_CHECK_EQUAL(mkfifo("logfifo", 0644), 0);
        VUP_CHECK_EQUAL(mkdir("logdir", 0755), 0);
        // A second name for victim.sh, so its link count is 2 when the log is tried.
        VUP_CHECK_EQUAL(link("victim.sh", "sticky/hard.log"), 0);
        // As root this file is given to another uid. As this user it is the user's own file, and
        // its row is skipped.
        dwt::write_file("sticky/theirs.log", "their line\n", 0644);
        if (root)
            VUP_CHECK_EQUAL(chown("sticky/theirs.log", 65534, 65534), 0);
        // A link to a directory of root's, put where another user may put
        // it: a directory others may write, or a sticky one (its owner's).
        VUP_CHECK_EQUAL(symlink(dwt::here("logdir").c_str(), "pub/dir"), 0);
        // sticky/dir is refused only when it belongs to another uid, which needs root. For an
        // ordinary user it is the user's own link and its row is skipped.
        VUP_CHECK_EQUAL(symlink(dwt::here("logdir").c_str(), "sticky/dir"), 0);
        if (root) {
            VUP_CHECK_EQUAL(lchown("pub/dir", 65534, 65534), 0);
            VUP_CHECK_EQUAL(lchown("sticky/dir", 65534, 65534), 0);
        }
        // A sticky directory of another user's: its owner may rename any
        // entry, so a link root once made there can be moved onto the
        // log's path.
        VUP_CHECK_EQUAL(mkdir("nbs", 01777), 0);
        // When root hands nbs to another uid, the owner of nbs can rename any entry in it,
        // including nbs/logs.
        VUP_CHECK_EQUAL(chmod("nbs", 01777), 0);
        VUP_CHECK_EQUAL(symlink(dwt::here("logdir").c_str(), "nbs/logs"), 0);
        if (root)
            VUP_CHECK_EQUAL(chown("nbs", 65534, 65534), 0);
        // A directory of root's on the way, under one where another user
        // may rename it (or put another of root's in its place).
        VUP_CHECK_EQUAL(mkdir("pub/sub", 0755), 0);
        // The causes below are compared word for word with doorway's message after
        // "(VELKOR_SYSLOG): ".
        const std::string link_cause = "a symbolic link, not followed";
        const std::string dir_cause = "a symbolic link on its path in a "
                                      "directory other users may write, not "
                                      "followed";
        // Names the writable directory by its absolute path. pub/sub/x.log and pub/dir/x.log both
        // blame pub, not sub or the link's target.
        auto open_dir = [](const std::string &d) {
            return "the directory \"" + dwt::here(d) +
                   "\" on its path may be written by other users";
        };
        // Covers the fifo, a directory, a device and /dev/null: each is refused with this same
        // cause.
        const std::string other = "not a regular file";
        // Each row is a log path and the cause expected for it. The first row fails because nodir
        // does not exist, so the system's own error text is the cause.
        const struct {
            std::string log;
            std::string cause; // empty: not for this user
        } logs[] = {{dwt::here("nodir/syslog"), "No such file or directory"},
                    {dwt::here("sticky/link.log"), link_cause},
                    {dwt::here("sticky/dangling.log"), link_cause},
                    {dwt::here("logfifo"), other},
                    {dwt::here("logdir"), other},
                    {"/dev/null", other},
                    {dwt::here("sticky/hard.log"),
                     "a file with another name (a hard link)"},
                    {dwt::here("sticky/theirs.log"),
                     root ? "a file of another user" : ""},
                    {dwt::here("pub/x.log"), open_dir("pub")},
                    {dwt::here("pub/sub/x.log"), open_dir("pub")},
                    {dwt::here("pub/dir/x.log"), open_dir("pub")},
                    {dwt::here("pub/dir/../x.log"), open_dir("pub")},
                    {dwt::here("sticky/dir/x.log"), root ? dir_cause : ""},
                    {dwt::here("nbs/logs/x.log"), root ? open_dir("nbs") : ""}};
        // Rows whose cause is empty for this user, because only root can set them up, are skipped.
        for (const auto &l : logs) {
            if (l.cause.empty())
                continue;
            setenv("VELKOR_SYSLOG", l.log.c_str(), 1);
            // With fg, -s keeps doorway in the foreground. Without it, doorway would detach. In
            // both modes the log must be refused before any fork, so the captured process itself
            // exits 1.
            for (const bool fg : {true, false}) {
                std::vector<std::string> argv = {doorway()};
                if (fg)
                    argv.push_back("-s");
                argv.push_back(cfg);
                argv.push_back("mnt");
                std::string out, err;
                VUP_CHECK_EQUAL(dwt::run_capture(argv, out, err), 1);
                VUP_CHECK_EQUAL(out, "");
                // The error names the offending path exactly as it was given and the variable it
                // came from.
                VUP_CHECK_EQUAL(err, "doorway: cannot open the log \"" +
                                         l.log + "\" (VELKOR_SYSLOG): " +
                                         l.cause + "\n");
                VUP_CHECK(!dwt::exists("mnt/" VUDEX_CHANNEL_NAME));
            }
        }
        // None of the refused paths was written to, created or followed. The other user's file,
        // victim.sh, the dangling link's target and logdir are all untouched.
        VUP_CHECK_EQUAL(dwt::read_file("sticky/theirs.log"), "their line\n");
        VUP_CHECK(!dwt::exists("pub/x.log") && !dwt::exists("pub/sub/x.log"));
        VUP_CHECK_EQUAL(dwt::read_file("victim.sh"), "echo root script\n");
        VUP_CHECK(!dwt::exists("made.log"));
        VUP_CHECK(!dwt::exists("logdir/x.log") && !dwt::exists("x.log"));
        // Links that only root and this user could have put there are
        // followed: in this user's directory, and this user's own in a
        // sticky one.  The log is opened; the relative configuration then
        // ends the run.
        VUP_CHECK_EQUAL(symlink("logdir", "mine"), 0);
        dwt::write_file("kept.log", "", 0644);
        // The chmod makes the mode exactly 0644 whatever the umask. The check at the end shows
        // that opening the log did not change it.
        VUP_CHECK_EQUAL(chmod("kept.log", 0644), 0);
        VUP_CHECK_EQUAL(symlink(dwt::here("logdir").c_str(), "sticky/mine"),
                        0);
        // The list holds links through mine and sticky/mine, a ".." after a link, a file directly
        // in the sticky directory, a relative log name and a file that already exists.
        for (const std::string &log :
             {dwt::here("mine/a.log"), dwt::here("sticky/mine/b.log"),
              dwt::here("sticky/mine/../logdir/c.log"),
              dwt::here("sticky/d.log"), std::string("e.log"),
              dwt::here("kept.log")}) {
            setenv("VELKOR_SYSLOG", log.c_str(), 1);
            std::string out, err;
            // Reaching the relative-configuration error means the log was opened. That error comes
            // after the log check, so every run ends there with status 1.
            VUP_CHECK_EQUAL(
                dwt::run_capture({doorway(), "-s", "portal.conf", "mnt"}, out,
                                 err),
                1);
            VUP_CHECK_EQUAL(err, "doorway: need absolute path for config\n");
        }
        // A log made here is root's (or the user's) alone: its lines hold
        // what the users opened; one that exists keeps its mode.
        struct stat lsb;
        // A log that doorway creates gets mode 0600 whatever the umask.
        VUP_CHECK(stat("logdir/a.log", &lsb) == 0 &&
                  (lsb.st_mode & 07777) == 0600);
        // An existing log keeps the 0644 that was set above.
        VUP_CHECK(stat("kept.log", &lsb) == 0 && (lsb.st_mode & 07777) == 0644);
        // Each log was created at the place its link resolves to: a.log, b.log and c.log in
        // logdir, d.log in sticky, and e.log in the work directory.
        VUP_CHECK(dwt::exists("logdir/a.log") && dwt::exists("logdir/b.log") &&
                  dwt::exists("logdir/c.log") && dwt::exists("sticky/d.log") &&
                  dwt::exists("e.log"));
        // Later runs log to the file that log_lines reads again.
        setenv("VELKOR_SYSLOG", dwt::here("syslog").c_str(), 1);

        // An unknown option: getopt's complaint, then the usage.
        std::string out, err;
        // -x is not a known option, so getopt prints its message and the usage follows it.
        VUP_CHECK_EQUAL(dwt::run_capture({doorway(), "-x", cfg, "mnt"}, out, err), 1);
        VUP_CHECK_EQUAL(err, "doorway: invalid option -- 'x'\n" +
                                 golden(*this, g, "usage.err"));

        // A fifo in the configuration's place is refused at once.
        VUP_CHECK_EQUAL(mkfifo("fifo.conf", 0644), 0);
        // The configuration is a fifo that no process writes. Doorway refuses it rather than block
        // waiting for a writer.
        std::string fifo = dwt::here("fifo.conf");
        VUP_CHECK_EQUAL(dwt::run_capture({doorway(), "-s", fifo, "mnt"}, out, err), 1);
        // Standard error gives "Invalid argument", while the log gives the more precise reason.
        VUP_CHECK_EQUAL(err, "doorway: cannot read cfg \"" + fifo +
                                 "\": Invalid argument\n");
        // The warning must be the last line in the log, so it was written by this run.
        std::vector<std::string> log = dwt::log_lines();
        VUP_CHECK(!log.empty());
        VUP_CHECK_EQUAL(log.back(), "warning: open config file \"" + fifo +
                                        "\": not a regular file");

        // -h: the help on standard output, status 0, nothing mounted.
        VUP_CHECK_EQUAL(dwt::run_capture({doorway(), "-h"}, out, err), 0);
        VUP_CHECK_EQUAL(out, golden(*this, g, "doorway-help.out"));
        VUP_CHECK_EQUAL(err, "");

        // A mount point that is not a directory.
        VUP_CHECK_EQUAL(dwt::run_capture({doorway(), "-s", cfg, cfg}, out, err), 1);
        VUP_CHECK_EQUAL(err, "vudex: cannot use mount point \"" + cfg +
                                 "\": Not a directory\n"
                                 "doorway: mount: Not a directory\n");
        // A mount point that is not there.
        VUP_CHECK_EQUAL(dwt::run_capture({doorway(), "-s", cfg, "nomnt"}, out,
                                         err),
                        1);
        // The relative name is quoted as it was given, not made absolute.
        VUP_CHECK_EQUAL(err, "vudex: cannot use mount point \"nomnt\": No such "
                             "file or directory\n"
                             "doorway: mount: No such file or directory\n");
    }
public:
    vupu_tc_cmdline() : server_tc("cmdline") {}
};

// Starts doorway without -s. The first process must exit 0 only once the file system is mounted,
// and the server must live on until it is unmounted.
class vupu_tc_daemon : public server_tc {
    void head() override
    {
        set_common("Without -s doorway detaches and its first process "
                   "exits 0 once mounted; unmount ends the server");
    }
    void body() const override
    {
        // This case starts doorway directly rather than through the server fixture, so it makes
        // its own log, mount point and configuration.
        setenv("VELKOR_SYSLOG", dwt::here("syslog").c_str(), 1);
        mkdir("mnt", 0755);
        dwt::write_file("portal.conf", "x/ exec\n");
        std::string out, err;
        // run_capture returns once the first process has exited. The detached server keeps running
        // after that.
        VUP_CHECK_EQUAL(dwt::run_capture({doorway(), dwt::here("portal.conf"),
                                          dwt::here("mnt")},
                                         out, err),
                        0);
        // Mounted by the time the first process is gone.
        VUP_CHECK(client::wait_mounted(dwt::here("mnt"), 0));
        // A second server on the same mount point says why it gives up.
        VUP_CHECK_EQUAL(dwt::run_capture({doorway(), "-s",
                                          dwt::here("portal.conf"), "mnt"},
                                         out, err),
                        1);
        VUP_CHECK_EQUAL(err, "vudex: mount point \"mnt\" is served already: a "
                             "server listens on its " VUDEX_CHANNEL_NAME "\n"
                             "doorway: mount: Device or resource busy\n");
        {
            // The client lives in its own block so that it is gone before the wait for the
            // channel.
            client c(dwt::here("mnt"), dwt::reply_wait);
            uint64_t node;
            VUP_CHECK_EQUAL(c.lookup("x/1", node), 0);
            // Opening x/1 fails with ENOEXEC. That failure is still an answer, which shows the
            // detached server is serving requests.
            VUP_CHECK_EQUAL(c.open(node, vudex::FREAD), ENOEXEC);
            VUP_CHECK_EQUAL(c.release(node), 0);
            // Unmounting makes the detached server exit. Nothing waits for it here except the
            // check below.
            VUP_CHECK_EQUAL(c.unmount(), 0);
        }
        // The channel goes away with the server, however late.
        dwt::eventually(
            []() { return !dwt::exists("mnt/" VUDEX_CHANNEL_NAME); });
    }
public:
    vupu_tc_daemon() : server_tc("daemon") {}
};

// Checks that a detached doorway does not keep its caller's standard output and standard error
// open. If it did, a shell command substitution would never see end of file.
class vupu_tc_detached_output : public server_tc {
    void head() override
    {
        set_common("In the background doorway lets its caller's output go, "
                   "so that x=$(doorway ...) returns while it serves; the "
                   "framework's complaints go to the log");
        // The longer time-out bounds the blocking read loop below in case the server keeps the
        // pipe open.
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        std::string log = dwt::here("syslog");
        setenv("VELKOR_SYSLOG", log.c_str(), 1);
        mkdir("mnt", 0755);
        dwt::write_file("portal.conf", "x/ exec\n");
        // The child sends both standard output and standard error into the pipe's write end. The
        // parent reads the other end until end of file.
        int p[2];
        VUP_CHECK_EQUAL(pipe(p), 0);
        pid_t pid = vkh_fork();
        if (pid == 0) {
            close(p[0]);
            dup2(p[1], STDOUT_FILENO);
            dup2(p[1], STDERR_FILENO);
            close(p[1]);
            std::string prog = doorway();
            std::string cfg = dwt::here("portal.conf");
            // doorway runs without -s, so it detaches. Exit status 127 marks a failed exec.
            execl(prog.c_str(), prog.c_str(), cfg.c_str(), "mnt", (char *)NULL);
            _exit(127);
        }
        // The parent must close its own write end. Otherwise end of file never comes, and the read
        // would block until the time-out.
        close(p[1]);

        // The end of the output comes once the first process is gone and
        // the server has let go, however late; a server that holds on is
        // ended by the test case's time-out.
        std::string out;
        bool ended = false;
        // Reads until end of file. EINTR is retried. An end of file sets ended; any other error
        // leaves ended false, and the check below fails.
        for (;;) {
            char buf[256];
            ssize_t n = read(p[0], buf, sizeof(buf));
            if (n == -1 && errno == EINTR)
                continue;
            if (n <= 0) {
                ended = n == 0;
                break;
            }
            out.append(buf, (size_t)n);
        }
        close(p[0]);
        // The first process exited 0 and nothing was printed by it or by the detached server.
        VUP_CHECK_EQUAL(dwt::wait_exit(pid), 0);
        VUP_CHECK(ended);
        VUP_CHECK_EQUAL(out, "");
        VUP_CHECK(client::wait_mounted(dwt::here("mnt"), 0));

        // A client that sends a request of one byte is dropped, with a
        // word in the log.
        int so = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sun;
        memset(&sun, 0, sizeof(sun));
        sun.sun_family = AF_UNIX;
        std::string chan = dwt::here("mnt/" VUDEX_CHANNEL_NAME);
        // The path and its terminating NUL must fit in sun_path. The memcpy copies size()+1 bytes
        // for exactly that reason.
        VUP_CHECK(chan.size() < sizeof(sun.sun_path));
        memcpy(sun.sun_path, chan.c_str(), chan.size() + 1);
        VUP_CHECK_EQUAL(connect(so, (struct sockaddr *)&sun, sizeof(sun)), 0);
        // A 4-byte length field holding 1, written in the host's byte order. The server must
        // reject this length and close the connection.
        uint32_t len = 1;
        VUP_CHECK_EQUAL(write(so, &len, sizeof(len)), (ssize_t)sizeof(len));
        // An empty reply means the server closed the connection without answering.
        std::string rest = dwt::recv_n(so, 1);
        close(so);
        VUP_CHECK_EQUAL(rest, "");
        bool logged = false;
        for (const std::string &l : dwt::log_lines())
            if (l == "vudex: bad request length 1, dropping client")
                logged = true;
        VUP_CHECK(logged);

        // A proper client unmounts the file system, which ends the detached server.
        client c(dwt::here("mnt"), dwt::reply_wait);
        VUP_CHECK_EQUAL(c.unmount(), 0);
    }
public:
    vupu_tc_detached_output() : server_tc("detached_output") {}
};

// Checks attributes and refused operations through the server fixture. The configuration holds
// only an exec entry, x/.
class vupu_tc_names : public server_tc {
    void head() override
    {
        set_common("Attributes of the root and of nodes, growing file ids, "
                   "delete and rename refused, setattr accepted, unmount "
                   "exits 0");
    }
    void body() const override
    {
        server s(doorway(), "x/ exec\n");
        client c(s.mountpoint(), dwt::reply_wait);

        vudex_proto_attr a;
        // The root is a directory with mode 0777, two links and owner and group 0. It reports a
        // block size of 512, a size of zero, and a modification time after the epoch.
        VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
        VUP_CHECK_EQUAL(a.type, (uint32_t)VDIR);
        VUP_CHECK_EQUAL(a.mode, 0777u);
        VUP_CHECK_EQUAL(a.nlink, 2u);
        VUP_CHECK_EQUAL(a.uid, 0u);
        VUP_CHECK_EQUAL(a.gid, 0u);
        VUP_CHECK_EQUAL(a.size, 0u);
        VUP_CHECK_EQUAL(a.bytes, 0u);
        VUP_CHECK_EQUAL(a.blocksize, 512u);
        VUP_CHECK(a.mtime_sec > 0);
        // An access time in nanoseconds that is a multiple of 1000 means the times carry
        // microseconds at most.
        VUP_CHECK(a.atime_nsec >= 0 && a.atime_nsec < 1000000000 &&
                  a.atime_nsec % 1000 == 0);
        uint64_t first = a.fileid;

        uint64_t node;
        uint32_t vtype = 0;
        // The lookup succeeds for a name that has no configuration entry. Whether an entry matches
        // is decided at open, as nothing/here shows below.
        VUP_CHECK_EQUAL(c.lookup("tcp/host/80", node, VUDEX_NAMEI_LOOKUP,
                                 vudex::cred(), &vtype),
                        0);
        VUP_CHECK_EQUAL(vtype, (uint32_t)VREG);
        VUP_CHECK_EQUAL(c.getattr(node, a), 0);
        VUP_CHECK_EQUAL(a.type, (uint32_t)VREG);
        VUP_CHECK_EQUAL(a.mode, 0666u);
        VUP_CHECK_EQUAL(a.nlink, 1u);
        VUP_CHECK_EQUAL(a.size, 0u);
        // Every getattr hands out the next file id. If the root's call got 7, the two calls on
        // this node get 8 and 9.
        VUP_CHECK_EQUAL(a.fileid, first + 1);
        VUP_CHECK_EQUAL(c.getattr(node, a), 0);
        VUP_CHECK_EQUAL(a.fileid, first + 2);

        // A change of attributes is accepted and changes nothing.
        vudex_proto_attr change = client::no_attr();
        change.mode = 0600;
        change.size = 10;
        VUP_CHECK_EQUAL(c.setattr(node, change), 0);
        VUP_CHECK_EQUAL(c.getattr(node, a), 0);
        // setattr returned 0, yet the node's mode and size are still 0666 and 0.
        VUP_CHECK_EQUAL(a.mode, 0666u);
        VUP_CHECK_EQUAL(a.size, 0u);

        // Nothing to seek, read or poll on before an open.
        VUP_CHECK_EQUAL(c.seek(node, 0, 10), EOPNOTSUPP);
        std::string data;
        // A read before any open succeeds and returns no data. Seek and poll, by contrast, fail.
        VUP_CHECK_EQUAL(c.read(node, 10, data), 0);
        VUP_CHECK_EQUAL(data, "");
        int events = VUDEX_POLLIN;
        // poll fails and reports only VUDEX_POLLERR in events.
        VUP_CHECK(c.poll(node, events) != 0);
        VUP_CHECK_EQUAL(events, VUDEX_POLLERR);

        // The framework is asked to reclaim a released node.
        bool setback = false;
        VUP_CHECK_EQUAL(c.release(node, &setback), 0);
        // The release reply sets setback, which tells the framework the node can be reclaimed.
        VUP_CHECK(setback);

        // Removing and renaming are refused.
        VUP_CHECK_EQUAL(c.lookup("x/a", node, VUDEX_NAMEI_DELETE), EOPNOTSUPP);
        VUP_CHECK_EQUAL(c.lookup("x/a", node, VUDEX_NAMEI_RENAME), EOPNOTSUPP);
        VUP_CHECK_EQUAL(c.lookup("single", node, VUDEX_NAMEI_DELETE),
                        EOPNOTSUPP);

        // The root is not read, written, polled or sought.
        VUP_CHECK_EQUAL(c.open(vudex::root_node, vudex::FREAD), 0);
        VUP_CHECK_EQUAL(c.read(vudex::root_node, 10, data), EOPNOTSUPP);
        size_t written = 0;
        VUP_CHECK_EQUAL(c.write(vudex::root_node, "x", &written), EOPNOTSUPP);
        events = VUDEX_POLLIN;
        VUP_CHECK_EQUAL(c.poll(vudex::root_node, events), EOPNOTSUPP);
        VUP_CHECK_EQUAL(events, VUDEX_POLLERR);
        VUP_CHECK_EQUAL(c.seek(vudex::root_node, 0, 1), EOPNOTSUPP);

        // Opens: no entry, a failing provider, non-blocking.
        VUP_CHECK_EQUAL(c.lookup("nothing/here", node), 0);
        VUP_CHECK_EQUAL(c.open(node, vudex::FREAD), ENOENT);
        VUP_CHECK_EQUAL(c.release(node), 0);
        VUP_CHECK_EQUAL(c.lookup("x/1", node), 0);
        VUP_CHECK_EQUAL(c.open(node, vudex::FREAD), ENOEXEC);
        // A non-blocking open fails with EOPNOTSUPP.
        VUP_CHECK_EQUAL(c.open(node, vudex::FREAD | vudex::FNONBLOCK),
                        EOPNOTSUPP);
        VUP_CHECK_EQUAL(c.release(node), 0);

        // stop unmounts the file system and returns doorway's exit status.
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_names() : server_tc("names") {}
};

// Checks that SIGHUP makes doorway read its configuration again. When the file cannot be used, the
// entries already in force stay.
class vupu_tc_reload : public server_tc {
    void head() override
    {
        set_common("SIGHUP re-reads the configuration; an unreadable file, "
                   "a fifo or a directory keeps the entries in force");
    }
    void body() const override
    {
        // The server starts with a single entry, a/.
        server s(doorway(), "a/ exec\n");
        client c(s.mountpoint(), dwt::reply_wait);
        // Returns the error of the lookup, or else the error of the open. The node is released
        // whatever the open returned.
        auto open_result = [&](const std::string &path) {
            uint64_t node;
            int e = c.lookup(path, node);
            if (e != 0)
                return e;
            e = c.open(node, vudex::FREAD);
            c.release(node);
            return e;
        };
        // After the signal, one round trip makes sure it was handled; the
        // loop hook then runs before the next request is read.
        auto hangup = [&]() {
            VUP_CHECK_EQUAL(kill(s.pid(), SIGHUP), 0);
            vudex_proto_attr a;
            VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
        };

        // The first run gives ENOEXEC for a/1 and ENOENT for b/1. These two results tell which
        // entry is in force.
        VUP_CHECK_EQUAL(open_result("a/1"), ENOEXEC);
        VUP_CHECK_EQUAL(open_result("b/1"), ENOENT);

        dwt::write_file(s.config(), "b/ exec\n");
        VUP_CHECK_EQUAL(open_result("b/1"), ENOENT); // not yet re-read
        hangup();
        // After the reload a/ is gone and b/ is in force.
        VUP_CHECK_EQUAL(open_result("a/1"), ENOENT);
        VUP_CHECK_EQUAL(open_result("b/1"), ENOEXEC);

        // With the file renamed away, the reload fails to open it. A warning is logged and b/
        // stays in force.
        VUP_CHECK_EQUAL(rename(s.config().c_str(),
                               dwt::here("moved.conf").c_str()),
                        0);
        hangup();
        VUP_CHECK_EQUAL(open_result("b/1"), ENOEXEC);
        bool warned = false;
        for (const std::string &l : dwt::log_lines())
            if (l == "warning: open config file \"" + s.config() +
                         "\": No such file or directory")
                warned = true;
        VUP_CHECK(warned);

        // An empty file keeps the entries too.
        dwt::write_file(s.config(), "");
        hangup();
        VUP_CHECK_EQUAL(open_result("b/1"), ENOEXEC);

        // So do a fifo and a directory in the file's place, and the server
        // goes on serving: nothing waits for a writer.
        VUP_CHECK_EQUAL(unlink(s.config().c_str()), 0);
        VUP_CHECK_EQUAL(mkfifo(s.config().c_str(), 0644), 0);
        hangup();
        VUP_CHECK_EQUAL(open_result("b/1"), ENOEXEC);
        VUP_CHECK_EQUAL(unlink(s.config().c_str()), 0);
        VUP_CHECK_EQUAL(mkdir(s.config().c_str(), 0755), 0);
        hangup();
        VUP_CHECK_EQUAL(open_result("b/1"), ENOEXEC);
        // There must be exactly two warnings, one from the fifo reload and one from the directory
        // reload, since both use the same path.
        int refused = 0;
        for (const std::string &l : dwt::log_lines())
            if (l == "warning: open config file \"" + s.config() +
                         "\": not a regular file")
                refused++;
        VUP_CHECK_EQUAL(refused, 2);

        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_reload() : server_tc("reload") {}
};

// Checks that doorway reaps the provider processes it started for opens. A child that has ended
// and is never collected would be left as a zombie.
class vupu_tc_children : public server_tc {
    void head() override
    {
        set_common("Every open child is collected by the main loop");
    }
    void body() const override
    {
        // Lines are separated by "\n". e/ starts an echo filter, which opens, and x/ fails with
        // ENOEXEC.
        server s(doorway(), "x/ exec\ne/ rfilter e/ echo\n");
        client c(s.mountpoint(), dwt::reply_wait);
        // Even values of i open e/1 and odd values open x/1, five of each.
        for (int i = 0; i < 10; i++) {
            uint64_t node;
            VUP_CHECK_EQUAL(c.lookup(i % 2 ? "x/1" : "e/1", node), 0);
            int e = c.open(node, vudex::FREAD);
            VUP_CHECK_EQUAL(e, i % 2 ? ENOEXEC : 0);
            VUP_CHECK_EQUAL(c.release(node), 0);
        }
        // Collection happens on a pass of the loop after SIGCHLD: poll
        // with requests until none is left over.
        dwt::eventually([&]() {
            vudex_proto_attr a;
            VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
            return dwt::provider_zombies_of(s.pid()) == 0;
        });
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_children() : server_tc("children") {}
};

// Kills the launcher while a read filter is still running, then checks what the server does and
// what it logs.
class vupu_tc_launcher_lost : public server_tc {
    void head() override
    {
        set_common("A launcher that was killed leaves the server answering: "
                   "every open then fails with EIO, the log says why once, "
                   "and what was opened before is read to its end");
    }
    void body() const override
    {
        // The late/ filter waits one second before printing, so its output arrives after the
        // launcher is killed.
        server s(doorway(),
                 "e/ rfilter e/ echo\n"
                 "late/ rfilter late/ sh -c \"sleep 1; echo late\"\n");
        client c(s.mountpoint(), dwt::reply_wait);
        int e;
        // This node is opened before the launcher is killed, and its filter is already running.
        uint64_t before = dwt::open_path(c, "late/x", vudex::FREAD, &e);
        VUP_CHECK_EQUAL(e, 0);
        // launcher_of returns -1 when doorway has no launcher.
        const pid_t launcher = dwt::launcher_of(s.pid());
        if (launcher == -1)
            VUP_FAIL("doorway has no launcher");
        VUP_CHECK_EQUAL(kill(launcher, SIGKILL), 0);
        for (int i = 0; i < 3; i++) {
            uint64_t node = dwt::open_path(c, "e/x", vudex::FREAD, &e);
            // Comparing the strerror texts makes a failure show the error's name rather than a
            // bare number.
            VUP_CHECK_EQUAL(strerror(e), strerror(EIO));
            c.release(node);
        }
        std::string all, data;
        // Reads until an empty reply, with at most 1000 reads. This keeps the loop bounded if data
        // never stops.
        for (int i = 0; i < 1000; i++) {
            VUP_CHECK_EQUAL(c.read(before, 4096, data), 0);
            if (data.empty())
                break;
            all += data;
        }
        VUP_CHECK_EQUAL(all, "late\n");
        VUP_CHECK_EQUAL(c.release(before), 0);
        // One more request is answered after the failures.
        vudex_proto_attr a;
        VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
        int said = 0;
        for (const std::string &line : dwt::log_lines())
            if (line == "err: the provider launcher has ended: no provider "
                        "is started")
                said++;
        // Three opens failed, but the log holds the line only once.
        VUP_CHECK_EQUAL(said, 1);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_launcher_lost() : server_tc("launcher_lost") {}
};

namespace {

// Whether pid runs: it exists and has not ended (a process that ended
// under another parent may wait long to be collected).
bool
runs(pid_t pid)
{
    // Reads the process's stat line. The command name sits in parentheses and may itself contain
    // ')', so the last ')' is taken. The state letter is two characters after it: in "12 (sh) S 1
    // …" it is 'S'. A 'Z' (zombie) counts as not running. Text with no ')' followed by a state
    // gives false.
    const std::string stat =
        dwt::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() &&
           stat[paren + 2] != 'Z';
}

// Whether a process of group pgid runs.
bool
group_runs(pid_t pgid)
{
    // Scans every numeric entry in /proc. If /proc cannot be opened, the answer is false.
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return false;
    bool found = false;
    struct dirent *de;
    while (!found && (de = readdir(d)) != nullptr) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9')
            continue;
        const std::string stat =
            dwt::read_file(std::string("/proc/") + de->d_name + "/stat");
        const size_t paren = stat.rfind(')');
        // Stat text that cannot be parsed, and zombies, are skipped in the same way as in runs.
        if (paren == std::string::npos || paren + 2 >= stat.size() ||
            stat[paren + 2] == 'Z')
            continue;
        // state ppid pgrp
        int ppid = 0, pgrp = 0;
        // paren+4 skips ") " and the state letter with its space. For ") S 1 4321 …" this reads a
        // ppid of 1 and a pgrp of 4321.
        if (sscanf(stat.c_str() + paren + 4, "%d %d", &ppid, &pgrp) == 2 &&
            pgrp == pgid)
            found = true;
    }
    closedir(d);
    return found;
}

} // namespace

// Runs four times, each with a fresh server holding one read filter and one write filter open.
// Each run ends doorway a different way and checks the launcher, the filters and the written file.
class vupu_tc_launcher_ends : public dwt::root_server_tc {
    void head() override
    {
        set_common("However doorway ends (unmount, SIGTERM, SIGINT to it and "
                   "its launcher, SIGKILL), its launcher ends with it, a read "
                   "filter ends with doorway (but after SIGKILL), and a write "
                   "filter let go of just before writes what it was handed");
    }
    void body() const override
    {
        // rf never ends by itself. wf waits one second, then copies its input into the file named
        // by its argument.
        dwt::write_file("rf", "#!/bin/sh\nexec sleep 600\n", 0755);
        dwt::write_file("wf", "#!/bin/sh\nsleep 1\nexec cat > \"$1\"\n", 0755);
        // sig is the signal sent, or 0 for an unmount. both also sends the signal to the launcher
        // first.
        const struct {
            const char *how;
            int sig;      // 0: unmount
            bool both;    // to the launcher as well
        } rows[] = {{"unmount", 0, false},
                    {"SIGTERM", SIGTERM, false},
                    {"SIGINT to both", SIGINT, true},
                    {"SIGKILL", SIGKILL, false}};
        int n = 0;
        for (const auto &r : rows) {
            // Each row writes its own file, out.1 to out.4, so a late write cannot satisfy another
            // row's check.
            const std::string out = dwt::here("out." + std::to_string(++n));
            // The w/ entry passes %s to wf. Opening "w/" + out makes wf write into out, as the
            // check on out shows.
            server s(doorway(), "r/ rfilter r/ " + dwt::here("rf") +
                                    "\nw/ wfilter w/ " + dwt::here("wf") +
                                    " %s\n");
            client c(s.mountpoint(), dwt::reply_wait);
            int e;
            uint64_t rnode = dwt::open_path(c, "r/x", vudex::FREAD, &e);
            // Prefixing the row's name makes a failure show which way of ending doorway it
            // happened in.
            VUP_CHECK_EQUAL(std::string(r.how) + ": " + strerror(e),
                            std::string(r.how) + ": " + strerror(0));
            (void)rnode; // held open to the end
            uint64_t wnode = dwt::open_path(c, "w/" + out, vudex::FWRITE, &e);
            VUP_CHECK_EQUAL(e, 0);
            size_t written = 0;
            VUP_CHECK_EQUAL(c.write(wnode, r.how + std::string("\n"), &written),
                            0);
            // Two process groups, one for rf and one for wf. Both are checked at the end.
            const std::vector<pid_t> groups = dwt::provider_pids_of(s.pid());
            VUP_CHECK_EQUAL(groups.size(), 2u);
            // The write node is released before doorway ends. Because wf sleeps one second,
            // doorway is gone before wf writes.
            VUP_CHECK_EQUAL(c.release(wnode), 0);
            const pid_t launcher = dwt::launcher_of(s.pid());
            if (launcher == -1)
                VUP_FAIL("doorway has no launcher");
            if (r.sig == 0) {
                VUP_CHECK_EQUAL(s.stop(), 0);
            } else {
                if (r.both)
                    VUP_CHECK_EQUAL(kill(launcher, r.sig), 0);
                VUP_CHECK_EQUAL(kill(s.pid(), r.sig), 0);
                // Killed by a signal, doorway does not exit with a status, and stop_after_unmount
                // gives -1.
                VUP_CHECK_EQUAL(s.stop_after_unmount(), -1);
            }
            // Under every row the launcher stops running.
            dwt::eventually([&]() { return !runs(launcher); });
            // wf still writes the line it was handed, even though doorway is gone.
            dwt::eventually(
                [&]() { return dwt::read_file(out) == r.how + std::string("\n"); });
            if (r.sig == SIGKILL) {
                // Nobody was left to end it: it ends at its next write.
                for (pid_t g : groups)
                    kill(-g, SIGKILL);
            }
            // Every provider group must end, including the read filter's sleep 600.
            for (pid_t g : groups)
                dwt::eventually([&]() { return !group_runs(g); });
        }
    }
public:
    vupu_tc_launcher_ends() : root_server_tc("launcher_ends") {}
};

// Starts doorway with SIGCHLD and SIGTERM blocked, as an inherited signal mask would leave them. A
// blocked mask is kept across exec, so doorway itself must unblock these signals to hear them.
class vupu_tc_blocked_signals : public dwt::root_server_tc {
    void head() override
    {
        set_common("doorway started with SIGCHLD and SIGTERM blocked hears "
                   "them: a user's write filters that ended no longer count "
                   "in its part, and SIGTERM ends doorway");
    }
    void body() const override
    {
        // The work directory must be searchable by the other uid that the filters run as.
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        // out is writable by everyone and sticky, so a filter running as that uid can create its
        // file there.
        VUP_CHECK_EQUAL(mkdir("out", 01777), 0);
        VUP_CHECK_EQUAL(chmod("out", 01777), 0);
        // This wf has no sleep, so each write lands soon after its release.
        dwt::write_file("wf", "#!/bin/sh\nexec cat > \"$1\"\n", 0755);
        // Started as a caller that blocked them would start it (the
        // fixture's start unblocks every signal).
        const std::string mnt = dwt::here("mnt");
        VUP_CHECK_EQUAL(mkdir(mnt.c_str(), 0755), 0);
        dwt::write_file("portal.conf",
                        "w/ wfilter w/ " + dwt::here("wf") + " %s\n");
        const std::string conf = dwt::here("portal.conf");
        const std::string program = doorway();
        const std::string log = dwt::here("syslog");
        // The child blocks the signals, sets the log and execs doorway in the foreground. Exit
        // status 127 marks a failed exec.
        const pid_t pid = vkh_fork();
        if (pid == 0) {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGCHLD);
            sigaddset(&blocked, SIGTERM);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
            setenv("VELKOR_SYSLOG", log.c_str(), 1);
            execl(program.c_str(), program.c_str(), "-s", conf.c_str(),
                  mnt.c_str(), (char *)nullptr);
            _exit(127);
        }
        VUP_CHECK(pid > 0);
        dwt::write_file("doorway.pid", std::to_string(pid) + "\n");
        // The test fails at once if this doorway never mounted mnt.
        if (!dwt::mounted_by(mnt, pid))
            VUP_FAIL("doorway ended without mounting");
        const uid_t id = dwt::own_uid(64300);
        // Opens, writes and releases below all carry this uid's credentials.
        const vudex::cred user(id, id);
        client c(mnt, dwt::reply_wait);
        // One at a time, each ended before the next: more than a lone
        // user's part of 8 in all.
        for (int i = 1; i <= 12; i++) {
            const std::string out = dwt::here("out/" + std::to_string(i));
            int e;
            uint64_t node =
                dwt::open_path(c, "w/" + out, vudex::FWRITE, &e, user);
            VUP_CHECK_EQUAL(std::to_string(i) + ": " + strerror(e),
                            std::to_string(i) + ": " + strerror(0));
            size_t written = 0;
            VUP_CHECK_EQUAL(
                c.write(node, std::to_string(i) + "\n", &written, 0, user), 0);
            VUP_CHECK_EQUAL(c.release(node, nullptr, user), 0);
            dwt::eventually([&]() {
                return dwt::read_file(out) == std::to_string(i) + "\n";
            });
            // The next open waits until no process of this uid remains, so each filter has ended
            // and been reaped first.
            dwt::eventually([&]() { return dwt::processes_of(id) == 0; });
        }
        VUP_CHECK_EQUAL(kill(pid, SIGTERM), 0);
        int status = 0;
        VUP_CHECK_EQUAL(waitpid(pid, &status, 0), pid);
        // With SIGTERM unblocked in doorway, the signal ends it and waitpid reports death by
        // SIGTERM.
        VUP_CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
public:
    vupu_tc_blocked_signals() : root_server_tc("blocked_signals") {}
};

// Passes the mount options "ro,opdump" through the fixture and checks their effect.
class vupu_tc_options : public server_tc {
    void head() override
    {
        set_common("Mount options: a read-only mount refuses opens for "
                   "writing; opdump keeps doorway in the foreground and "
                   "lists every request");
    }
    void body() const override
    {
        server s(doorway(), "e/ rfilter e/ echo\n", {"-o", "ro,opdump"});
        client c(s.mountpoint(), dwt::reply_wait);
        uint64_t node;
        VUP_CHECK_EQUAL(c.lookup("e/1", node), 0);
        // An open that asks for writing fails with EROFS. An open for reading alone succeeds.
        VUP_CHECK_EQUAL(c.open(node, vudex::FREAD | vudex::FWRITE), EROFS);
        VUP_CHECK_EQUAL(c.open(node, vudex::FREAD), 0);
        std::string data;
        VUP_CHECK_EQUAL(c.read(node, 100, data), 0);
        // The echo filter's output for e/1 is "1\n".
        VUP_CHECK_EQUAL(data, "1\n");
        VUP_CHECK_EQUAL(c.release(node), 0);
        VUP_CHECK_EQUAL(s.stop(), 0);
        // The request dump is searched for in doorway.err in the work directory, and it must list
        // the open and the unmount of node 1.
        std::string err = dwt::read_file(dwt::here("doorway.err"));
        VUP_CHECK(err.find("vudex: open node ") != std::string::npos);
        VUP_CHECK(err.find("vudex: unmount node 1 ") != std::string::npos);
    }
public:
    vupu_tc_options() : server_tc("options") {}
};

// Registers the test cases in the order they run.
static void
vupu_init_tcs(std::vector<vup::tests::tc *> &tcs)
{
    tcs.push_back(new vupu_tc_cmdline());
    tcs.push_back(new vupu_tc_daemon());
    tcs.push_back(new vupu_tc_detached_output());
    tcs.push_back(new vupu_tc_names());
    tcs.push_back(new vupu_tc_reload());
    tcs.push_back(new vupu_tc_children());
    tcs.push_back(new vupu_tc_launcher_lost());
    tcs.push_back(new vupu_tc_launcher_ends());
    tcs.push_back(new vupu_tc_blocked_signals());
    tcs.push_back(new vupu_tc_options());
}

int
main(int argc, char *argv[])
{
    // Hands the arguments to the test program runner, which runs the cases registered by
    // vupu_init_tcs.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
