// The vudex stand-in itself: frame buffers, mount options, the captured
// system log, and its side of the request contract, checked with a small
// file server of the test's own.

#include <vup-c++.hpp>

#include "fixture.hpp"

#include <mntutil.h>
#include <vudex.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

using vudex::client;

// Exercises the vudex library and its vudexctl client with one test case class per behaviour:
// frame buffers, mount option parsing, the captured system log, the server-side request contract,
// reclaiming nodes of closed connections, read-only remounts, command-line handling, and fair
// turns between users. The contract, gone, remount and turns cases fork a small file server
// (start_toy) that mounts on ./mnt and answers through the toy_* callbacks. Those callbacks report
// their counters back through getattr replies, so the parent can watch the child's state. A
// vudex::client in the parent, or in children run as other users, sends requests. The vudexctl
// cases instead run the external doorway server and the vudexctl binary, both named by test
// variables, and compare exit status, standard output and standard error against tables of rows.
// vupu_init_tcs registers every case, and main hands them to the framework.
class vupu_tc_framebuf : public vup::tests::tc {
    // Sets only the description; this case needs no special user or timeout.
    void head() override
    {
        set_md_var("descr", "Frame buffers: appending, offsets, windows");
    }
    void body() const override
    {
        // Two appends of 4 and 2 bytes leave both the offset and the size at 6, so appending moves
        // the offset along with the end.
        vudex_framebuf *fb = vudex_framebuf_make();
        VUP_CHECK(fb != NULL);
        VUP_CHECK_EQUAL(vudex_framebuf_tellsize(fb), 0u);
        VUP_CHECK_EQUAL(vudex_framebuf_putdata(fb, "abcd", 4), 0);
        VUP_CHECK_EQUAL(vudex_framebuf_putdata(fb, "ef", 2), 0);
        VUP_CHECK_EQUAL(vudex_framebuf_telloff(fb), 6u);
        VUP_CHECK_EQUAL(vudex_framebuf_tellsize(fb), 6u);

        // Writing at an offset moves nothing and grows the frame as needed.
        VUP_CHECK_EQUAL(vudex_framebuf_putdata_atoff(fb, 4, "XYZ", 3), 0);
        // The write at offset 4 covers bytes 4 to 6, which reaches one byte past the old end. The
        // size becomes 7, while the current offset stays at 6.
        VUP_CHECK_EQUAL(vudex_framebuf_telloff(fb), 6u);
        VUP_CHECK_EQUAL(vudex_framebuf_tellsize(fb), 7u);
        // Zero-filled with one spare byte, so after 7 bytes are read, std::string(buf) stops at
        // the eighth byte, which is still zero.
        char buf[8] = {};
        VUP_CHECK_EQUAL(vudex_framebuf_getdata_atoff(fb, 0, buf, 7), 0);
        VUP_CHECK_EQUAL(std::string(buf), "abcdXYZ");
        // Offset 5 plus 3 bytes would end at 8, past the size of 7, so the read fails rather than
        // returning a short result.
        VUP_CHECK(vudex_framebuf_getdata_atoff(fb, 5, buf, 3) != 0);
        // A zero-length read still fails when the offset itself (8) lies beyond the size (7).
        VUP_CHECK(vudex_framebuf_getdata_atoff(fb, 8, buf, 0) != 0);

        // A window is never longer than what the frame holds.
        void *win;
        // Asks for more than exists: from offset 2 of a 7-byte frame only 7 - 2 = 5 bytes can be
        // given back, and len is cut down to that.
        size_t len = 100;
        VUP_CHECK_EQUAL(vudex_framebuf_getwindow(fb, 2, &win, &len), 0);
        VUP_CHECK_EQUAL(len, 5u);
        VUP_CHECK_EQUAL(std::string(static_cast<char *>(win), len), "cdXYZ");
        // Offset 8 is past the 7-byte frame, so even a 1-byte window is refused.
        len = 1;
        VUP_CHECK(vudex_framebuf_getwindow(fb, 8, &win, &len) != 0);

        // Seeking past the end grows the frame; appending goes on there.
        VUP_CHECK_EQUAL(vudex_framebuf_seekset(fb, 10), 0);
        // Seeking to 10 grows the 7-byte frame to 10. The "!" is then written at offset 10, which
        // makes both size and offset 11, so nothing remains after the offset.
        VUP_CHECK_EQUAL(vudex_framebuf_tellsize(fb), 10u);
        VUP_CHECK_EQUAL(vudex_framebuf_putdata(fb, "!", 1), 0);
        VUP_CHECK_EQUAL(vudex_framebuf_tellsize(fb), 11u);
        VUP_CHECK_EQUAL(vudex_framebuf_remaining(fb), 0u);
        // Every frame made by vudex_framebuf_make is destroyed once the checks are done.
        vudex_framebuf_destroy(fb);
    }
public:
    vupu_tc_framebuf() : vup::tests::tc("framebuf") {}
};

class vupu_tc_mntopts : public vup::tests::tc {
    // The rows below cover each kind of option that the description names.
    void head() override
    {
        set_md_var("descr", "Mount options: names, \"no\" prefixes, values, "
                            "framework flags, unknown options");
    }
    void body() const override
    {
        // One option string and the mount flags and the vudex-specific flags that parsing it from
        // zero must produce.
        struct row {
            const char *options;
            int flags;
            int altflags;
        };
        // "ro,rw" ends with no flags, because the later option clears what the earlier one set.
        // "sync=1,," shows that an option value and empty list entries are accepted.
        const row rows[] = {
            {"ro", MNT_RDONLY, 0},
            {"rdonly,nosuid", MNT_RDONLY | MNT_NOSUID, 0},
            {"ro,rw", 0, 0},
            {"nodev,noexec,noatime", MNT_NODEV | MNT_NOEXEC | MNT_NOATIME, 0},
            {"opdump", 0, (int)VUDEX_FLAG_OPDUMP},
            {"nonamecache,nopagecache", 0,
             VUDEX_KFLAG_NOCACHE_NAME | VUDEX_KFLAG_NOCACHE_PAGE},
            {"sync=1,,", MNT_SYNCHRONOUS, 0},
        };
        // Each row starts from zero flags, so a row's result depends only on its own string.
        for (const row &r : rows) {
            int flags = 0, alt = 0;
            // The parse result is checked for NULL and then freed at once; only the two flag words
            // that getmntopts fills matter here.
            mntoptparse_t mp = getmntopts(r.options, vudexmopts, &flags, &alt);
            VUP_CHECK(mp != NULL);
            freemntopts(mp);
            // Both sides carry the option string, so a failing row names itself in the mismatch
            // along with its got and wanted flags.
            VUP_CHECK_EQUAL(std::string(r.options) + " " + std::to_string(flags) +
                                "/" + std::to_string(alt),
                            std::string(r.options) + " " +
                                std::to_string(r.flags) + "/" +
                                std::to_string(r.altflags));
        }
        // Flags already set stay unless an option clears them.
        int flags = MNT_NOSUID, alt = 0;
        // Starting with MNT_NOSUID set shows that "ro" adds to the flags passed in rather than
        // replacing them.
        freemntopts(getmntopts("ro", vudexmopts, &flags, &alt));
        VUP_CHECK_EQUAL(flags, MNT_NOSUID | MNT_RDONLY);

        // flags is reset and errno is cleared, so an EINVAL seen afterwards must come from this
        // failing call.
        flags = 0;
        errno = 0;
        // One unknown option makes the whole string fail, even though "ro" before it is valid.
        VUP_CHECK(getmntopts("ro,bogus", vudexmopts, &flags, &alt) == NULL);
        VUP_CHECK_EQUAL(errno, EINVAL);
    }
public:
    vupu_tc_mntopts() : vup::tests::tc("mntopts") {}
};

class vupu_tc_syslog : public vup::tests::tc {
    // The log lines are compared byte for byte, each one the level name, a colon, and the message.
    void head() override
    {
        set_md_var("descr", "The system log goes to the capture file with "
                            "its level; %m is the text of errno");
    }
    void body() const override
    {
        // The log is pointed at a file in the test's directory through the environment before the
        // first syslog call, because the capture opens its file only once.
        std::string log = dwt::here("syslog");
        setenv("VELKOR_SYSLOG", log.c_str(), 1);
        // errno is set so %m has a known error to expand. The check after the call shows that
        // logging leaves errno as it was.
        errno = ENOENT;
        // The argument "x%sy" contains a conversion, but it appears literally in the output: only
        // the format string is interpreted.
        syslog(LOG_WARNING, "open \"%s\": %m", "x%sy");
        VUP_CHECK_EQUAL(errno, ENOENT);
        // "%%" becomes one "%", and the trailing "\n" in the format does not add a second line
        // break.
        syslog(LOG_ERR, "100%% %d\n", 7);
        syslog(LOG_INFO, "plain");
        VUP_CHECK_EQUAL(dwt::read_file(log),
                        "warning: open \"x%sy\": No such file or directory\n"
                        "err: 100% 7\n"
                        "info: plain\n");

        // One message is one line, however long and whatever bytes it
        // holds: a new line or another control byte cannot start a line
        // of the caller's choosing.
        std::string long_text(5000, 'k');
        // A 5000-byte argument must come out whole on one line, not cut.
        syslog(LOG_WARNING, "key \"%s\" of user 7", long_text.c_str());
        // Control bytes are written as a backslash and three octal digits: the new line becomes
        // \012, the carriage return \015, escape \033 and DEL \177. The forged "warning:"
        // therefore stays inside the first line.
        syslog(LOG_WARNING, "a\nwarning: forged\r\033[2K\x7f");
        // The first three messages take 48 + 12 + 12 = 72 bytes ("warning: open ...\n", "err: 100%
        // 7\n", "info: plain\n"), so the text from offset 72 on is what the last two calls wrote.
        VUP_CHECK_EQUAL(dwt::read_file(log).substr(72),
                        "warning: key \"" + long_text + "\" of user 7\n"
                        "warning: a\\012warning: forged\\015\\033[2K\\177\n");

        // Opened once: the name is never looked up again, so that a file
        // put in its place (a link, here) receives nothing.
        VUP_CHECK_EQUAL(rename(log.c_str(), dwt::here("kept").c_str()), 0);
        // The symlink takes the log's old name. A capture that reopened by name would write into
        // "other".
        dwt::write_file("other", "");
        VUP_CHECK_EQUAL(symlink(dwt::here("other").c_str(), log.c_str()), 0);
        syslog(LOG_INFO, "after");
        VUP_CHECK_EQUAL(dwt::read_file("other"), "");
        // The descriptor still refers to the renamed file. "\ninfo: after\n" is 13 bytes, so the
        // tail of "kept" must be exactly that message.
        const std::string kept = dwt::read_file("kept");
        VUP_CHECK_EQUAL(kept.substr(kept.size() - 13), "\ninfo: after\n");

        // A caller that closes the descriptor, its number then taken by
        // another file: that file is not written to.
        const int fd = mntutil_logfd();
        VUP_CHECK(fd > 2);
        VUP_CHECK_EQUAL(close(fd), 0);
        // open returns the lowest free descriptor, so once fd is closed the new file gets that
        // same number, and the check confirms it.
        dwt::write_file("taker", "");
        VUP_CHECK_EQUAL(open("taker", O_WRONLY | O_APPEND), fd);
        syslog(LOG_INFO, "into whatever has its number");
        // The message must not reach the file that now holds the number; the capture notices that
        // its descriptor is no longer the log.
        VUP_CHECK_EQUAL(dwt::read_file("taker"), "");
    }
public:
    vupu_tc_syslog() : vup::tests::tc("syslog") {}
};

// ---------------------------------------------------------------------
// A small file server for the contract tests.

namespace {

// These globals are used by the forked server child. The parent's copies keep their initial
// values, and the parent reads the child's counts only through getattr replies.
uintptr_t next_cookie = 1;
// Set by start_toy in the child before the main loop, so toy_poll has a descriptor to wait on.
int event_fd = -1;
int live_nodes = 0; // made by lookups and not yet reclaimed
// Counts getattr calls; toy_getattr returns the new count as the generation, which vupu_tc_turns
// uses to count requests served between two of its own.
uint64_t getattrs_served = 0;

// Every name resolves except those handled specially. "d" is a directory and any other name is a
// regular file, so paths like "d/f" or "d/d/f" resolve at any depth. Each successful lookup hands
// out a new cookie and counts a live node.
int
toy_lookup(struct vudex_usermount *, vudex_cookie_t, struct vudex_newinfo *ni,
           struct vudex_cn *cn)
{
    std::string name(cn->pcn_name, cn->pcn_namelen);
    // Fails the lookup, which the contract test expects to see as EACCES.
    if (name == "err")
        return EACCES;
    if (name == "greedy") {
        // Claims to consume more of the path than its own name while still returning a node; the
        // contract test expects the lookup to fail with EINVAL.
        cn->pcn_consume = 1;
        vudex_newinfo_setcookie(ni, (vudex_cookie_t)next_cookie++);
        vudex_newinfo_setvtype(ni, VREG);
        live_nodes++;
        return 0;
    }
    // Succeeds without setting a cookie or counting a node; the contract test expects EINVAL for
    // this name.
    if (name == "nocookie")
        return 0;
    live_nodes++;
    vudex_newinfo_setcookie(ni, (vudex_cookie_t)next_cookie++);
    vudex_newinfo_setvtype(ni, name == "d" ? VDIR : VREG);
    return 0;
}

// Each reclaim undoes one lookup's increment, so live_nodes falls back once the library lets a
// node go.
int
toy_reclaim(struct vudex_usermount *, vudex_cookie_t)
{
    live_nodes--;
    return 0;
}

// Echoes the requester's credentials; the link count is the number of
// live nodes, the generation the number of getattrs served so far.
int
toy_getattr(struct vudex_usermount *, vudex_cookie_t, struct vattr *va,
            const struct vudex_cred *cred)
{
    // Reports the child's counters: the live node count as the link count, and the number of
    // getattrs served, including this one, as the generation.
    va->va_nlink = (nlink_t)live_nodes;
    va->va_gen = ++getattrs_served;
    vudex_cred_getuid(cred, &va->va_uid);
    vudex_cred_getgid(cred, &va->va_gid);
    // groups holds 16 entries and n starts at 16. vudex_cred_getgroups sets n to the count it
    // filled in.
    gid_t groups[16];
    short n = 16;
    vudex_cred_getgroups(cred, groups, &n);
    // The group count and the last group return as size and file id. For a claimed credential with
    // groups {100, 5}, size is 2 and fileid is 5.
    va->va_size = (uint64_t)n;
    va->va_fileid = n > 0 ? groups[n - 1] : 0;
    return 0;
}

// Accepts every open; the read-only refusal in vupu_tc_remount comes from outside this callback.
int
toy_open(struct vudex_usermount *, vudex_cookie_t, int,
         const struct vudex_cred *)
{
    return 0;
}

// Waits until the event pipe is readable.
int
toy_poll(struct vudex_usermount *pu, vudex_cookie_t, int *events)
{
    // The request waits for READ on the event pipe. POLLIN is reported only when the wait
    // succeeded and READ came back set; an ended wait without READ gives 0 events.
    int what = VUDEX_FBIO_READ;
    int rv = vudex_framev_enqueue_waitevent(vudex_cc_getcc(pu), event_fd,
                                            &what);
    *events = rv == 0 && (what & VUDEX_FBIO_READ) ? VUDEX_POLLIN : 0;
    return rv;
}

// Set in the parent by vupu_tc_contract and never destroyed during the test.
struct vudex_usermount *inproc; // kept for the life of the test

// Starts the toy server on ./mnt in a child; returns its process id.
pid_t
start_toy(int mntflags, int events)
{
    // The mkdir result is ignored, so a second start on an existing ./mnt, as in vupu_tc_remount,
    // goes on.
    mkdir("mnt", 0755);
    // The parent returns at once with the child's id, and everything below runs only in the child.
    pid_t pid = vkh_fork();
    if (pid != 0)
        return pid;
    // vudex_ops_init fills in defaults before the five toy callbacks are set, so operations
    // without a toy callback keep those defaults.
    struct vudex_ops ops;
    vudex_ops_init(&ops);
    ops.vudex_node_lookup = toy_lookup;
    ops.vudex_node_getattr = toy_getattr;
    ops.vudex_node_open = toy_open;
    ops.vudex_node_poll = toy_poll;
    ops.vudex_node_reclaim = toy_reclaim;
    // Each setup step exits with its own status (10, 11, 12, or 13 for a failed main loop), which
    // wait_exit in the parent then returns.
    struct vudex_usermount *pu =
        _vudex_init52(VUDEX_VERSION, &ops, "toy", "toy", NULL, 0);
    if (pu == NULL ||
        vudex_framev_init(pu, NULL, NULL, NULL, NULL, NULL) != 0)
        _exit(10);
    // Set in the child only; toy_poll reads it when a poll arrives.
    event_fd = events;
    if (vudex_framev_addfd(pu, event_fd, VUDEX_FBIO_READ) != 0)
        _exit(11);
    // Mounts with the flags the caller chose, which lets vupu_tc_remount start a read-only server.
    if (vudex_mount(pu, dwt::here("mnt").c_str(), mntflags, NULL) != 0)
        _exit(12);
    _exit(vudex_mainloop(pu) == 0 ? 0 : 13);
}

using dwt::wait_exit;

} // namespace

class vupu_tc_contract : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Lookup contract, unknown nodes, credentials, "
                            "busy unmount and mount points");
        set_md_var("require.user", "root");
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        // The read end goes to the server for toy_poll. Writing a byte to ev[1] is how the test
        // makes a pending poll see an event.
        int ev[2];
        VUP_CHECK_EQUAL(pipe(ev), 0);
        pid_t toy = start_toy(0, ev[0]);
        VUP_CHECK(dwt::mounted_by(dwt::here("mnt"), toy));
        // mounted_by is checked first, so the client connects only once the child has mounted.
        client c(dwt::here("mnt"), dwt::reply_wait);

        // The path to look up from the root, the error expected, and, on success, the node type
        // expected.
        struct row {
            std::string path;
            int error;
            uint32_t vtype;
        };
        // The empty path and "/" both name the root, and "d//./d/f" shows that repeated slashes
        // and "." are skipped. A trailing slash is accepted after a directory but gives ENOTDIR
        // after a regular file. A name of 256 bytes is already too long.
        const std::vector<row> rows = {
            {"", 0, VDIR},
            {"/", 0, VDIR},
            {"f", 0, VREG},
            {"d/f", 0, VREG},
            {"d//./d/f", 0, VREG},
            {"d/", 0, VDIR},
            {"f/", ENOTDIR, 0},
            {"f/g", ENOTDIR, 0},
            {"d/err", EACCES, 0},
            {"greedy", EINVAL, 0},
            {"nocookie", EINVAL, 0},
            {std::string(256, 'n'), ENAMETOOLONG, 0},
            {std::string(5000, 'n'), ENAMETOOLONG, 0},
        };
        for (const row &r : rows) {
            uint64_t node = 0;
            uint32_t vt = 0;
            // Each lookup starts from the root with default credentials and reports the type of
            // the node reached in vt.
            int e = c.lookup(r.path, node, VUDEX_NAMEI_LOOKUP, vudex::cred(), &vt);
            // Paths are cut to 20 characters in the label so that the 5000-byte row stays
            // readable. Errors are compared as strerror texts so a mismatch names both errors.
            std::string label = r.path.substr(0, 20) + ": ";
            VUP_CHECK_EQUAL(label + strerror(e), label + strerror(r.error));
            if (e == 0) {
                VUP_CHECK_EQUAL(label + std::to_string(vt),
                                label + std::to_string(r.vtype));
                // Only the root paths must give the fixed root node; other nodes get whatever
                // number the client received.
                if (r.path.empty() || r.path == "/")
                    VUP_CHECK_EQUAL(node, vudex::root_node);
            }
        }

        // Unknown nodes, released nodes.
        vudex_proto_attr a;
        // 12345 was never handed out by a lookup, so the node is unknown and the reply is ESTALE.
        VUP_CHECK_EQUAL(c.getattr(12345, a), ESTALE);
        uint64_t node;
        VUP_CHECK_EQUAL(c.lookup("f", node), 0);
        VUP_CHECK_EQUAL(c.getattr(node, a), 0);
        // Once released, the same node number is unknown too. The root can never be released and
        // gives EBUSY.
        VUP_CHECK_EQUAL(c.release(node), 0);
        VUP_CHECK_EQUAL(c.getattr(node, a), ESTALE);
        VUP_CHECK_EQUAL(c.release(vudex::root_node), EBUSY);

        // Root may speak for anyone; the server sees what was claimed.
        VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a,
                                  vudex::cred(1000, 100, {100, 5})),
                        0);
        VUP_CHECK_EQUAL(a.uid, 1000u);
        VUP_CHECK_EQUAL(a.gid, 100u);
        VUP_CHECK_EQUAL(a.size, 2u);
        VUP_CHECK_EQUAL(a.fileid, 5u);

        // Anyone else only for themselves.
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        // Each check that fails sets its own bit in the child's exit status, so the status shows
        // which claims got through.
        pid_t pid = dwt::as_user(65534, [&]() {
            client u(dwt::here("mnt"), dwt::reply_wait);
            vudex_proto_attr ua;
            int bad = 0;
            // User 65534 may not claim uid 0, its own uid with gid 0, or group 0 in its list. Only
            // its own uid and gid are accepted and reach the server.
            if (u.getattr(vudex::root_node, ua, vudex::cred(0, 0)) != EPERM)
                bad |= 1;
            if (u.getattr(vudex::root_node, ua, vudex::cred(65534, 0)) != EPERM)
                bad |= 2;
            if (u.getattr(vudex::root_node, ua,
                          vudex::cred(65534, 65534, {0})) != EPERM)
                bad |= 4;
            if (u.getattr(vudex::root_node, ua, vudex::cred(65534, 65534)) != 0 ||
                ua.uid != 65534)
                bad |= 8;
            return bad;
        });
        VUP_CHECK_EQUAL(wait_exit(pid), 0);

        // A node does not go while a request on it is suspended.
        VUP_CHECK_EQUAL(c.lookup("f", node), 0);
        // The poll is started without waiting, and toy_poll blocks on the still empty pipe.
        uint32_t tag = c.start(VUDEX_OP_POLL, node);
        // The getattr on the root is still answered while the poll is suspended, so one waiting
        // request does not hold up the connection.
        VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
        // The node has a suspended request on it, so it cannot be released yet.
        VUP_CHECK_EQUAL(c.release(node), EBUSY);
        // The byte makes the pipe readable, so the poll completes with POLLIN, and only after that
        // may the node be released.
        VUP_CHECK_EQUAL(write(ev[1], "x", 1), 1);
        vudex::reply r = c.wait(tag);
        VUP_CHECK_EQUAL(r.error, 0);
        VUP_CHECK_EQUAL(r.value, (uint32_t)VUDEX_POLLIN);
        VUP_CHECK_EQUAL(c.release(node), 0);

        // A live mount point is busy.
        struct vudex_ops ops;
        vudex_ops_init(&ops);
        inproc = _vudex_init52(VUDEX_VERSION, &ops, "x", "x", NULL, 0);
        VUP_CHECK(inproc != NULL);
        VUP_CHECK_EQUAL(vudex_mount(inproc, dwt::here("mnt").c_str(), 0, NULL), -1);
        VUP_CHECK_EQUAL(errno, EBUSY);
        // A version one below VUDEX_VERSION is refused at init with EINVAL.
        VUP_CHECK(_vudex_init52(VUDEX_VERSION - 1, &ops, "x", "x", NULL, 0) == NULL);
        VUP_CHECK_EQUAL(errno, EINVAL);

        // An unmount ends the requests that wait (on an event that never
        // comes) and goes on: the poll is answered with nothing seen.
        char x;
        // The byte written earlier is read back, so the pipe is empty again; otherwise the next
        // poll would see READ at once.
        VUP_CHECK_EQUAL(read(ev[0], &x, 1), 1);
        VUP_CHECK_EQUAL(c.lookup("f", node), 0);
        tag = c.start(VUDEX_OP_POLL, node);
        // Like the one after the earlier poll, this getattr is answered while the poll is left
        // waiting on the empty pipe.
        VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
        // The unmount ends the waiting poll. Its reply has no error and 0 events, because the wait
        // ended without READ.
        VUP_CHECK_EQUAL(c.unmount(), 0);
        r = c.wait(tag);
        VUP_CHECK_EQUAL(r.error, 0);
        VUP_CHECK_EQUAL(r.value, 0u);
        // The child's status is 0 only when vudex_mainloop returned 0 after the unmount. The
        // channel file must also be gone from the mount point.
        VUP_CHECK_EQUAL(wait_exit(toy), 0);
        VUP_CHECK(!dwt::exists("mnt/" VUDEX_CHANNEL_NAME));
    }
    // Kills a server left running by a case that failed partway.
    void cleanup() const override { dwt::kill_leftover_server(); }
public:
    vupu_tc_contract() : vup::tests::tc("contract") {}
};

class vupu_tc_gone : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Nodes of a connection that ends are reclaimed, "
                            "also those its last lookups made after it "
                            "closed");
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        int ev[2];
        VUP_CHECK_EQUAL(pipe(ev), 0);
        pid_t toy = start_toy(0, ev[0]);
        VUP_CHECK(dwt::mounted_by(dwt::here("mnt"), toy));
        client c(dwt::here("mnt"), dwt::reply_wait);
        uint64_t node;
        // Looking up "d/f" makes two live nodes, "d" and "f", so the root's link count, which is
        // live_nodes, is 2.
        VUP_CHECK_EQUAL(c.lookup("d/f", node), 0);
        vudex_proto_attr a;
        VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
        VUP_CHECK_EQUAL(a.nlink, 2u);

        // Lookups sent just before the end of the stream, a node looked up
        // and kept, a poll left waiting.
        for (int i = 0; i < 20; i++) {
            client x(dwt::here("mnt"), dwt::reply_wait);
            if (i % 2 == 1) {
                uint64_t kept;
                VUP_CHECK_EQUAL(x.lookup("f", kept), 0);
                x.start(VUDEX_OP_POLL, kept);
            }
            x.start(VUDEX_OP_LOOKUP, vudex::root_node, vudex::cred(), 0, 0, 0,
                    0, 0, "d/f");
        }
        // However late the server gets to the closed connections.
        dwt::eventually([&]() {
            VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
            return a.nlink == 2;
        });
        // The first lookup's node is still held by c, so it can be released normally before the
        // unmount.
        VUP_CHECK_EQUAL(c.release(node), 0);
        VUP_CHECK_EQUAL(c.unmount(), 0);
        VUP_CHECK_EQUAL(wait_exit(toy), 0);
    }
    void cleanup() const override { dwt::kill_leftover_server(); }
public:
    vupu_tc_gone() : vup::tests::tc("gone") {}
};

class vupu_tc_remount : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A channel left by a server that died is "
                            "reused; a read-only mount refuses writing");
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        int ev[2];
        VUP_CHECK_EQUAL(pipe(ev), 0);
        pid_t toy = start_toy(0, ev[0]);
        VUP_CHECK(dwt::mounted_by(dwt::here("mnt"), toy));
        // SIGKILL gives the server no chance to unmount. The check then shows that its channel
        // file is still there.
        kill(toy, SIGKILL);
        wait_exit(toy);
        VUP_CHECK(dwt::exists("mnt/" VUDEX_CHANNEL_NAME));

        // The new server mounts read-only on the same point, over the channel the dead one left.
        toy = start_toy(MNT_RDONLY, ev[0]);
        VUP_CHECK(dwt::mounted_by(dwt::here("mnt"), toy));
        {
            client c(dwt::here("mnt"), dwt::reply_wait);
            uint64_t node;
            VUP_CHECK_EQUAL(c.lookup("f", node), 0);
            // Opening to read succeeds, while opening to write and any setattr are refused with
            // EROFS on the read-only mount.
            VUP_CHECK_EQUAL(c.open(node, vudex::FREAD), 0);
            VUP_CHECK_EQUAL(c.open(node, vudex::FREAD | vudex::FWRITE), EROFS);
            VUP_CHECK_EQUAL(c.setattr(node, client::no_attr()), EROFS);
            VUP_CHECK_EQUAL(c.unmount(), 0);
        }
        VUP_CHECK_EQUAL(wait_exit(toy), 0);
    }
    void cleanup() const override { dwt::kill_leftover_server(); }
public:
    vupu_tc_remount() : vup::tests::tc("remount") {}
};

class vupu_tc_vudexctl : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "The command-line client against doorway; its "
                            "failures name the path they concern");
        set_md_var("require.user", "root");
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        // The test directory is opened to others so that requests claimed for user 65534 can reach
        // the files in it.
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        // Mode 0600 owned by root, so only root can read or write it.
        dwt::write_file("secret", "root only\n", 0600);
        VUP_CHECK_EQUAL(mkdir("private", 0755), 0);
        // The doorway server is started with a configuration string whose lines map path prefixes
        // under its mount point to handlers.
        dwt::server s(tcvar::needed(*this, "doorway"),
                      "echo/ rfilter echo/ echo\nid/ rfilter id/ id -u\n"
                      "x/ exec\nfile/ file file/\n");
        // Every failure names the path it concerns.
        const std::string secret = "file" + dwt::here("secret");
        // A path inside "private" (mode 0755): user 65534 may look in but not create files there.
        const std::string privnew = "file" + dwt::here("private") + "/x";
        std::string ctl = tcvar::needed(*this, "vudexctl");
        std::string mnt = s.mountpoint();
        // The arguments after vudexctl, with the exit status, standard output and standard error
        // each row must produce.
        struct row {
            std::vector<std::string> args;
            int status;
            std::string out;
            std::string err;
        };
        const std::vector<row> rows = {
            {{mnt, "cat", "echo/hi there"}, 0, "hi there\n", ""},
            {{"-u", "65534", "-g", "65534", mnt, "cat", "id/"}, 0, "65534\n", ""},
            {{mnt, "cat", "nothing"}, 1, "",
             "vudexctl: nothing: No such file or directory\n"},
            {{mnt, "cat", "x/1"}, 1, "", "vudexctl: x/1: Exec format error\n"},
            {{"-u", "65534", "-g", "65534", mnt, "cat", secret}, 1, "",
             "vudexctl: " + secret + ": Permission denied\n"},
            {{"-u", "65534", "-g", "65534", mnt, "put", secret}, 1, "",
             "vudexctl: " + secret + ": Permission denied\n"},
            // A new file where nobody may look but not write.
            {{"-u", "65534", "-g", "65534", mnt, "put", privnew}, 1, "",
             "vudexctl: " + privnew + ": Permission denied\n"},
            {{mnt, "cat", secret}, 0, "root only\n", ""},
            {{mnt, "lookup", "x/1", "delete"}, 1, "",
             "vudexctl: x/1: Operation not supported\n"},
            {{mnt}, 1, "",
             "vudexctl: missing the command\n"
             "usage: vudexctl [-h] [-n] [-u uid] [-g gid] [-G gid,...] "
             "mount_point command [args]\n"},
        };
        // Each row runs vudexctl separately, with no shell in between.
        for (const row &r : rows) {
            std::vector<std::string> argv = {ctl};
            argv.insert(argv.end(), r.args.begin(), r.args.end());
            std::string out, err;
            int status = dwt::run_capture(argv, out, err);
            VUP_CHECK_EQUAL(status, r.status);
            VUP_CHECK_EQUAL(out, r.out);
            VUP_CHECK_EQUAL(err, r.err);
        }
        std::string out, err;
        // vudexctl unmount ends the doorway mount; stop_after_unmount then gives doorway's exit
        // status, expected 0.
        VUP_CHECK_EQUAL(dwt::run_capture({ctl, mnt, "unmount"}, out, err), 0);
        VUP_CHECK_EQUAL(s.stop_after_unmount(), 0);
    }
    void cleanup() const override { dwt::kill_leftover_server(); }
public:
    vupu_tc_vudexctl() : vup::tests::tc("vudexctl") {}
};

class vupu_tc_vudexctl_complaints_whole : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Many vudexctl processes sharing one standard "
                            "error (2>>file) leave each complaint as one "
                            "whole line");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        // Needs no server: both complaints come from the client alone.
        const std::string ctl = tcvar::needed(*this, "vudexctl");
        // Two kinds of complaint: a bad option value, and a client that
        // finds no server.
        const std::string bad(300, '7');
        // In sh -c, the argument after the script becomes $0, so "$0" is vudexctl. Each of 64
        // passes starts two background runs, one with a bad -u value and one against /nonexistent,
        // all appending to the same "err". wait holds the shell until all 128 have ended.
        const std::string script =
            "i=0; while [ $i -lt 64 ]; do i=$((i+1)); "
            "\"$0\" -u " + bad + "x /nonexistent cat a 2>>err & "
            "\"$0\" /nonexistent cat a 2>>err & done; wait";
        const std::string want[] = {
            "vudexctl: -u: bad number: " + bad + "x",
            "vudexctl: vudex client: connect /nonexistent (no server is "
            "mounted there: nobody listens on /nonexistent/.vudex-channel): "
            "No such file or directory"};
        for (int round = 0; round < 5; round++) {
            // "err" is removed first, so every round counts only the lines it wrote itself.
            unlink("err");
            std::string out, err;
            VUP_CHECK_EQUAL(
                dwt::run_capture({"/bin/sh", "-c", script, ctl}, out, err), 0);
            const std::string text = dwt::read_file("err");
            int whole[2] = {0, 0}, other = 0;
            size_t from = 0;
            // Splits the text at new lines. A last piece with no new line ends at the text's end
            // and, not matching a wanted line, counts as other.
            while (from < text.size()) {
                size_t nl = text.find('\n', from);
                if (nl == std::string::npos)
                    nl = text.size();
                const std::string line = text.substr(from, nl - from);
                if (line == want[0])
                    whole[0]++;
                else if (line == want[1])
                    whole[1]++;
                else
                    other++;
                from = nl + 1;
            }
            // A complaint split or merged with another stops matching, which lowers a whole count
            // and raises other; 64 of each with 0 other means every line arrived whole.
            VUP_CHECK_EQUAL(std::to_string(whole[0]) + " " +
                                std::to_string(whole[1]) + " " +
                                std::to_string(other),
                            "64 64 0");
        }
    }
public:
    vupu_tc_vudexctl_complaints_whole()
        : vup::tests::tc("vudexctl_complaints_whole")
    {
    }
};

class vupu_tc_put_leaves_what_was_put : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "vudexctl put leaves a regular file holding "
                            "exactly what was put, and one whose input fails "
                            "as it was; a device, a pipe and a socket are "
                            "written and left alone; only a node opened to "
                            "write is cut, and never grown");
        set_md_var("require.user", "root");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        VUP_CHECK_EQUAL(mkdir("dir", 0755), 0);
        // The mode is set again with chmod because the umask can clear bits that mkdir was asked
        // for. Both ids can then create their logs in "out".
        VUP_CHECK_EQUAL(mkdir("out", 0777), 0);
        VUP_CHECK_EQUAL(chmod("out", 0777), 0);
        // Accepts the connection that the tcp row's put makes; its port goes into that row's path.
        dwt::listener peer;
        // The log handler's "%s" takes the rest of the path, so "log" followed by a file path runs
        // tee -a on that file.
        dwt::server s(tcvar::needed(*this, "doorway"),
                      "file/ file file/\ntcp/ tcp tcp/\n"
                      "log/ wfilter log tee -a %s\n");
        const std::string ctl = tcvar::needed(*this, "vudexctl");
        const std::string mnt = s.mountpoint();
        struct row {
            std::string input; // what the shell pipes into the put, or a
                               // file it reads ("<" and the path)
            std::string path;  // "T": the identity's own file, "L": its log
            int status;
            std::string err;
            std::string file;  // what T then holds; "?" not this row's concern
        };
        // The T rows run in order on the same file. "short" after a longer line must cut the rest,
        // the empty printf leaves an empty file, and 200000 zero bytes must arrive whole.
        const std::vector<row> rows = {
            {"echo 'a much longer line of text'", "T", 0, "",
             "a much longer line of text\n"},
            {"echo short", "T", 0, "", "short\n"},
            {"printf ''", "T", 0, "", ""},
            {"echo again", "T", 0, "", "again\n"},
            // The input fails before anything was put: the file stays.
            {"<" + dwt::here("dir"), "T", 1,
             "vudexctl: Cannot read standard input: Is a directory\n",
             "again\n"},
            {"head -c 200000 /dev/zero", "T", 0, "", std::string(200000, '\0')},
            {"echo last", "T", 0, "", "last\n"},
            // Not regular files: written, nothing cut.
            {"echo x", "file/dev/null", 0, "", "?"},
            {"echo one", "L", 0, "", "?"},
            {"echo two", "L", 0, "", "?"},
            {"echo sock", "tcp/127.0.0.1/" + std::to_string(peer.port()), 0,
             "", "?"},
        };
        // The whole table runs once as root and once as 65534. Each identity gets its own file
        // t.<uid>, which it owns.
        for (const vudex::cred &cr : {vudex::cred(0, 0), vudex::cred(65534, 65534)}) {
            const std::string id = std::to_string(cr.uid);
            const std::string t = dwt::here("t." + id);
            dwt::write_file(t, "", 0644);
            VUP_CHECK_EQUAL(chown(t.c_str(), cr.uid, cr.gid), 0);
            for (const row &r : rows) {
                // "T" becomes the identity's own file behind the file handler, and "L" becomes its
                // log under "out" behind the log handler. Other paths, such as /dev/null or the
                // tcp peer, are used as given.
                const std::string path =
                    r.path == "T"   ? "file" + t
                    : r.path == "L" ? "log" + dwt::here("out/log." + id)
                                    : r.path;
                std::string out, err;
                // sh gets "sh" as $0, so "$@" is the vudexctl command. The input is either piped
                // into it, or, for a "<" row, redirected from the named path.
                const std::string sh = r.input[0] == '<'
                                           ? "\"$@\" " + r.input
                                           : r.input + " | \"$@\"";
                int status = dwt::run_capture({"/bin/sh", "-c", sh, "sh", ctl,
                                               "-u", id, "-g", id, mnt, "put",
                                               path},
                                              out, err);
                // The identity and input start both sides, so a mismatch names the row; status and
                // standard error are compared together.
                VUP_CHECK_EQUAL(id + " " + r.input + ": " +
                                    std::to_string(status) + " " + err,
                                id + " " + r.input + ": " +
                                    std::to_string(r.status) + " " + r.err);
                // After each row, the contents of T are read back whenever the row names them.
                if (r.file != "?")
                    VUP_CHECK_EQUAL(id + " " + r.input + ": " +
                                        dwt::read_file(t),
                                    id + " " + r.input + ": " + r.file);
            }
            // There is one tcp row per identity, so one connection is accepted each pass, waiting
            // at most 60000, and it must have carried "sock\n".
            int so = peer.accept_one(60000);
            VUP_CHECK(so != -1);
            if (so != -1) {
                VUP_CHECK_EQUAL(dwt::recv_n(so, 6), "sock\n");
                close(so);
            }
        }
        // tee finishes after put has ended, the two in either order.
        for (const char *id : {"0", "65534"})
            dwt::eventually([&]() {
                const std::string log = dwt::here("out/log.") + id;
                if (!dwt::exists(log))
                    return false;
                const std::string got = dwt::read_file(log);
                return got == "one\ntwo\n" || got == "two\none\n";
            });

        // Only an open to write cuts, and only down: a size past the end,
        // and one asked of a node opened only to read, change nothing.
        client c(mnt, dwt::reply_wait);
        const std::string t = dwt::here("t.0");
        struct cut {
            int mode;
            uint64_t size;
            std::string file;
        };
        // Mode to open with, size to ask for, and what the file must then hold. FREAD with size 0
        // and read-write with size 100 leave "last\n". Read-write with size 2 gives "la", and
        // FWRITE with size 0 empties it.
        const std::vector<cut> cuts = {
            {vudex::FREAD, 0, "last\n"},
            {vudex::FREAD | vudex::FWRITE, 100, "last\n"},
            {vudex::FREAD | vudex::FWRITE, 2, "la"},
            {vudex::FWRITE, 0, ""},
        };
        for (const cut &k : cuts) {
            int e;
            // open_path reports its error through e, and a failed open skips the rest of that
            // entry.
            uint64_t node = dwt::open_path(c, "file" + t, k.mode, &e);
            VUP_CHECK_EQUAL(e, 0);
            if (e != 0)
                continue;
            // Only the size is set in the attribute; setattr returns 0 even where the file is left
            // unchanged.
            vudex_proto_attr a = client::no_attr();
            a.size = k.size;
            VUP_CHECK_EQUAL(c.setattr(node, a), 0);
            VUP_CHECK_EQUAL(c.release(node), 0);
            VUP_CHECK_EQUAL(std::to_string(k.mode) + " " +
                                std::to_string(k.size) + ": " +
                                dwt::read_file(t),
                            std::to_string(k.mode) + " " +
                                std::to_string(k.size) + ": " + k.file);
        }
        std::string out, err;
        VUP_CHECK_EQUAL(dwt::run_capture({ctl, mnt, "unmount"}, out, err), 0);
        VUP_CHECK_EQUAL(s.stop_after_unmount(), 0);
    }
    void cleanup() const override { dwt::kill_leftover_server(); }
public:
    vupu_tc_put_leaves_what_was_put()
        : vup::tests::tc("put_leaves_what_was_put") {}
};

class vupu_tc_vudexctl_cmdline : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "vudexctl -h lists the commands and options; "
                            "bad option values, commands and operands are "
                            "errors before anything is sent");
    }
    void body() const override
    {
        // No server is started: every row below must fail, or print help, from its arguments
        // alone.
        const std::string ctl = tcvar::needed(*this, "vudexctl");
        const std::string usage =
            "usage: vudexctl [-h] [-n] [-u uid] [-g gid] [-G gid,...] "
            "mount_point command [args]\n";
        // No server runs on "mnt": every row fails before connecting.
        struct row {
            std::vector<std::string> args;
            int status;
            std::string out;
            std::string err;
        };
        // The help text is compared with a stored file. "4294967296" is one past the largest
        // 32-bit unsigned value. "1, 2" fails on its second element " 2", leading space included.
        // Seventeen groups is one over the limit of 16. The mode check rejects both "8" and
        // "10000".
        const std::vector<row> rows = {
            {{"-h"}, 0,
             dwt::read_file(tcvar::needed(*this, "golden") + "/vudexctl-help.out"),
             ""},
            {{"-u", "abc", "mnt", "getattr"}, 1, "",
             "vudexctl: -u: bad number: abc\n"},
            {{"-u", "-1", "mnt", "getattr"}, 1, "",
             "vudexctl: -u: bad number: -1\n"},
            {{"-g", "4294967296", "mnt", "getattr"}, 1, "",
             "vudexctl: -g: bad number: 4294967296\n"},
            {{"-G", "1, 2", "mnt", "getattr"}, 1, "",
             "vudexctl: -G: bad number:  2\n"},
            {{"-G", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", "mnt",
              "getattr"}, 1, "", "vudexctl: -G: at most 16 groups\n"},
            {{"mnt", "setattr", "f", "8"}, 1, "",
             "vudexctl: setattr: mode: bad number: 8\n"},
            {{"mnt", "setattr", "f", "10000"}, 1, "",
             "vudexctl: setattr: mode: bad number: 10000\n"},
            {{"mnt", "lookup", "f", "bogus"}, 1, "",
             "vudexctl: lookup: unknown operation: bogus\n"},
            {{"mnt", "frobnicate"}, 1, "",
             "vudexctl: unknown command: frobnicate\n"},
            // A misuse names what is wrong, then the usage.
            {{}, 1, "",
             "vudexctl: missing the mount point and the command\n" + usage},
            {{"-n", "mnt"}, 1, "", "vudexctl: missing the command\n" + usage},
            {{"mnt", "unmount", "extra"}, 1, "",
             "vudexctl: unmount: extra operand \"extra\"\n" + usage},
            {{"mnt", "getattr", "a", "b"}, 1, "",
             "vudexctl: getattr: extra operand \"b\"\n" + usage},
            {{"mnt", "lookup"}, 1, "",
             "vudexctl: lookup: missing path\n" + usage},
            {{"mnt", "lookup", "f", "create", "x"}, 1, "",
             "vudexctl: lookup: extra operand \"x\"\n" + usage},
            {{"mnt", "cat"}, 1, "", "vudexctl: cat: missing path\n" + usage},
            {{"mnt", "put", "a", "b"}, 1, "",
             "vudexctl: put: extra operand \"b\"\n" + usage},
            {{"mnt", "setattr"}, 1, "",
             "vudexctl: setattr: missing path and mode\n" + usage},
            {{"mnt", "setattr", "f"}, 1, "",
             "vudexctl: setattr: missing mode\n" + usage},
            {{"mnt", "setattr", "f", "644", "x"}, 1, "",
             "vudexctl: setattr: extra operand \"x\"\n" + usage},
            {{"-u"}, 1, "",
             "vudexctl: option requires an argument -- 'u'\n" + usage},
        };
        // Each row runs vudexctl directly, with no shell in between, just as in vupu_tc_vudexctl.
        for (const row &r : rows) {
            std::vector<std::string> argv = {ctl};
            argv.insert(argv.end(), r.args.begin(), r.args.end());
            std::string out, err;
            VUP_CHECK_EQUAL(dwt::run_capture(argv, out, err), r.status);
            VUP_CHECK_EQUAL(out, r.out);
            VUP_CHECK_EQUAL(err, r.err);
        }

        // A mount point on which no server runs: the message says so.
        std::string out, err;
        // Arguments that parse make vudexctl try to connect. The error names the mount point and
        // the channel path it looked for under it.
        VUP_CHECK_EQUAL(dwt::run_capture({ctl, "mnt", "getattr"}, out, err),
                        1);
        VUP_CHECK_EQUAL(out, "");
        VUP_CHECK_EQUAL(err, "vudexctl: vudex client: connect mnt (no server "
                             "is mounted there: nobody listens on "
                             "mnt/.vudex-channel): No such file or "
                             "directory\n");

        // An unknown option: getopt's complaint, then the usage.
        out.clear();
        err.clear();
        VUP_CHECK_EQUAL(dwt::run_capture({ctl, "-x", "mnt", "getattr"}, out,
                                         err),
                        1);
        VUP_CHECK_EQUAL(out, "");
        VUP_CHECK_EQUAL(err, "vudexctl: invalid option -- 'x'\n" + usage);
    }
public:
    vupu_tc_vudexctl_cmdline() : vup::tests::tc("vudexctl_cmdline") {}
};

namespace {

// Writes n single bytes, one at a time, so the other side can count one token per byte. A short
// write throws.
void
put_bytes(int fd, int n)
{
    for (int i = 0; i < n; i++)
        if (write(fd, "x", 1) != 1)
            throw std::runtime_error("pipe");
}

// Reads exactly n single bytes, blocking until each arrives, and throws if a read ends or fails.
void
take_bytes(int fd, int n)
{
    char x;
    for (int i = 0; i < n; i++)
        if (read(fd, &x, 1) != 1)
            throw std::runtime_error("pipe");
}

} // namespace

class vupu_tc_turns : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A user with nothing in flight is served before "
                            "the turns of users that keep many requests "
                            "waiting");
        set_md_var("require.user", "root");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        // ready carries one byte per child per step. go releases the forty users, and go_new
        // releases the newcomer.
        int ev[2], ready[2], go[2], go_new[2];
        VUP_CHECK_EQUAL(pipe(ev), 0);
        VUP_CHECK_EQUAL(pipe(ready), 0);
        VUP_CHECK_EQUAL(pipe(go), 0);
        VUP_CHECK_EQUAL(pipe(go_new), 0);
        pid_t toy = start_toy(0, ev[0]);
        VUP_CHECK(dwt::mounted_by(dwt::here("mnt"), toy));
        // Opened to others so that the users below can reach ./mnt.
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);

        // Forty users, each served once (their connections taken), then,
        // while the server stands still, sending eight getattrs each; the
        // newcomer, served last before, then sends one.  Ids of this test
        // alone, above the new user's: served in turn from the user after
        // the last one served, the newcomer's would come after all forty.
        const int users = 40;
        const uid_t first = 62950, newcomer = 62990;
        std::vector<pid_t> pids;
        for (int i = 0; i < users; i++) {
            const uid_t id = first + (uid_t)i;
            // Each user first proves it is served with one getattr, then waits for go, starts
            // eight getattrs without waiting, and reports ready so the parent knows they are sent.
            pids.push_back(dwt::as_user(id, [&, id]() {
                client u(dwt::here("mnt"), dwt::reply_wait);
                const vudex::cred self(id, id);
                vudex_proto_attr a;
                if (u.getattr(vudex::root_node, a, self) != 0)
                    return 1;
                // The first ready byte says this user's connection has been served once.
                put_bytes(ready[1], 1);
                take_bytes(go[0], 1);
                std::vector<uint32_t> tags;
                for (int k = 0; k < 8; k++)
                    tags.push_back(
                        u.start(VUDEX_OP_GETATTR, vudex::root_node, self));
                put_bytes(ready[1], 1);
                for (uint32_t tag : tags)
                    if (u.wait(tag).error != 0)
                        return 2;
                return 0;
            }));
        }
        // All forty first getattrs are done before the newcomer connects, so none of them falls
        // between the newcomer's two.
        take_bytes(ready[0], users);
        pid_t late = dwt::as_user(newcomer, [&]() {
            client u(dwt::here("mnt"), dwt::reply_wait);
            const vudex::cred self(newcomer, newcomer);
            vudex_proto_attr a;
            if (u.getattr(vudex::root_node, a, self) != 0)
                return 255;
            // The generation of the newcomer's first reply is the count of getattrs served so far.
            const uint64_t base = a.gen;
            put_bytes(ready[1], 1);
            take_bytes(go_new[0], 1);
            // Sent only after go_new, which the parent releases while the server is stopped and
            // the forty users' 320 requests are already sent.
            uint32_t tag = u.start(VUDEX_OP_GETATTR, vudex::root_node, self);
            put_bytes(ready[1], 1);
            vudex::reply r = u.wait(tag);
            if (r.error != 0 || r.data.size() != sizeof(a))
                return 255;
            memcpy(&a, r.data.data(), sizeof(a));
            // The exit status is the number of getattrs served between the newcomer's two: a.gen -
            // base - 1. It is capped at 250 so that 255 stays free to mean failure. If the forty
            // each had one turn first, it would be at least 40.
            if (a.gen <= base)
                return 255;
            // The others' getattrs served before it.
            return (int)std::min<uint64_t>(a.gen - base - 1, 250);
        });
        take_bytes(ready[0], 1);
        // The server is stopped, and waitpid with WUNTRACED confirms the stop before anything is
        // released, so every request below is waiting when it resumes.
        VUP_CHECK_EQUAL(kill(toy, SIGSTOP), 0);
        int st;
        VUP_CHECK_EQUAL(waitpid(toy, &st, WUNTRACED), toy);
        VUP_CHECK(WIFSTOPPED(st));
        // Releases all forty, then waits for forty ready bytes, so all eight getattrs of each have
        // been sent.
        put_bytes(go[1], users);
        take_bytes(ready[0], users);
        // Only then is the newcomer released, and the server continues once its single getattr is
        // sent.
        put_bytes(go_new[1], 1);
        take_bytes(ready[0], 1);
        VUP_CHECK_EQUAL(kill(toy, SIGCONT), 0);

        // Everything arrived at once: the newcomer's turn comes first, not
        // after a round of the forty.
        const int before = wait_exit(late);
        // With forty users, fewer than 10 others may be served ahead of the newcomer.
        VUP_CHECK(before < users / 4);
        for (pid_t pid : pids)
            VUP_CHECK_EQUAL(wait_exit(pid), 0);

        // A new root client sends the unmount, so the server's main loop ends and its exit status
        // can be checked.
        client c(dwt::here("mnt"), dwt::reply_wait);
        VUP_CHECK_EQUAL(c.unmount(), 0);
        VUP_CHECK_EQUAL(wait_exit(toy), 0);
    }
    void cleanup() const override { dwt::kill_leftover_server(); }
public:
    vupu_tc_turns() : vup::tests::tc("turns") {}
};

// Registers each case, in the order listed, for the test program framework.
static void
vupu_init_tcs(std::vector<vup::tests::tc *> &tcs)
{
    tcs.push_back(new vupu_tc_framebuf());
    tcs.push_back(new vupu_tc_mntopts());
    tcs.push_back(new vupu_tc_syslog());
    tcs.push_back(new vupu_tc_contract());
    tcs.push_back(new vupu_tc_gone());
    tcs.push_back(new vupu_tc_remount());
    tcs.push_back(new vupu_tc_vudexctl());
    tcs.push_back(new vupu_tc_vudexctl_complaints_whole());
    tcs.push_back(new vupu_tc_put_leaves_what_was_put());
    tcs.push_back(new vupu_tc_vudexctl_cmdline());
    tcs.push_back(new vupu_tc_turns());
}

// The framework uses the arguments to choose and run the registered cases.
int
main(int argc, char *argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
