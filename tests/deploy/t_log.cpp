//
// The metadata log: fields and their order, the destination prefix, encoded
// names, whole lines from runs that append at the same time, and a lock
// that another process keeps.
//

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <iostream>
#include <map>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "child.hpp"
#include "runner.hpp"
#include "vkhelper.h"

namespace {

// The name field of a log line, decoded.
std::string
logged_name(const std::string& line)
{
    // Encoding leaves no raw blank inside a name (encoded_names checks this), so the first space
    // ends the name field; runner::unvis then decodes it.
    return runner::unvis(line.substr(0, line.find(' ')));
}

} // namespace

// Checks the whole line of a file installed with every option that adds a field, then the shortest
// line, then how an empty flag text is logged.
class vupu_tc_file_fields : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A file's line holds every field in order");
        set_md_var("require.progs", "md5sum");
    }
    void body() const override
    {
        runner::write_file("src", "hello");
        // The date is read in the local time zone, so the expected seconds are taken back from
        // src's mtime rather than computed from this text.
        runner::shell("touch -m -d '2001-02-03 04:05:06.000123' src");
        // -U: owner, group and flags are logged as typed.
        runner::check_ok(runner::deploy(*this, { "-U", "-M", "log", "-o", "alice",
                                         "-g", "staff", "-m", "0640", "-p",
                                         "-h", "md5", "-f", "uchg,bogus",
                                         "-T", "a,b", "src", "dst" }));
        const struct stat sb = runner::lstat_of("src");
        // The fields come in this order: type, uname, gname, mode, size, time, digest, flags,
        // tags.
        VUP_CHECK_EQUAL(runner::read_file("log"),
                        "./dst type=file uname=alice gname=staff mode=0640 "
                        "size=5 time=" + std::to_string(sb.st_mtim.tv_sec) +
                        ".123 md5=5d41402abc4b2a76b9719d911017c592 "
                        "flags=uchg,bogus tags=a,b\n");

        // The smallest line: no owner, group, time, digest, flags or tags.
        runner::check_ok(runner::deploy(*this, { "-M", "log2", "src", "dst2" }));
        // Without -m the mode logged is 0755; with no -o, -g, -p, -h, -f or -T those fields are
        // absent.
        VUP_CHECK_EQUAL(runner::read_file("log2"),
                        "./dst2 type=file mode=0755 size=5\n");

        // Flags are logged in their canonical form.
        runner::check_ok(runner::deploy(*this, { "-M", "log3", "-f", "", "src", "dst3" }));
        // An empty -f text is logged as "-".
        VUP_CHECK_EQUAL(runner::read_file("log3"),
                        "./dst3 type=file mode=0755 size=5 flags=-\n");
    }
public:
    vupu_tc_file_fields() : vup::tests::tc("file_fields") {}
};

// Appends four installs to one log, a directory, a symbolic link and two hard links, and compares
// the whole log, so the lines must also come in run order.
class vupu_tc_dir_link_fields : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Lines of directories and links");
    }
    void body() const override
    {
        runner::write_file("src", "hello");
        // -p makes a as well, but only the named directory a/b gets a line, with owner and group
        // logged as typed.
        runner::check_ok(runner::deploy(*this, { "-d", "-p", "-M", "log", "-o", "0",
                                         "-g", "0", "-m", "0750", "-T", "t",
                                         "a/b" }));
        runner::check_ok(runner::deploy(*this, { "-l", "s", "-M", "log", "-T", "t",
                                         "src", "sym" }));
        // The first hard link's line takes the mode of the file it links to, 0604 here, not the
        // default 0755; with -m 0600 the second line holds 0600.
        runner::shell("chmod 0604 src");
        runner::check_ok(runner::deploy(*this, { "-l", "h", "-M", "log", "src", "hard" }));
        runner::check_ok(runner::deploy(*this, { "-l", "h", "-m", "0600", "-M", "log",
                                         "src", "hard2" }));
        VUP_CHECK_EQUAL(runner::read_file("log"),
                        "./a/b type=dir uname=0 gname=0 mode=0750 tags=t\n"
                        "./sym type=link mode=0755 link=src tags=t\n"
                        "./hard type=file mode=0604 size=5\n"
                        "./hard2 type=file mode=0600 size=5\n");
    }
public:
    vupu_tc_dir_link_fields() : vup::tests::tc("dir_link_fields") {}
};

// Names below the -D prefix are logged relative to it as "./" names, the prefix itself as ".", and
// a name outside it whole.
class vupu_tc_destdir : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-D takes the destination prefix off logged names");
    }
    void body() const override
    {
        const std::string top = runner::cwd();
        const std::string dest = top + "/dest";
        runner::write_file("x", "x");
        // Two directories in one run give two lines in argument order: "./usr/bin", then "." for
        // dest itself.
        runner::check_ok(runner::deploy(*this, { "-d", "-M", "log", "-D", dest,
                                         dest + "/usr/bin", dest }));
        runner::check_ok(runner::deploy(*this, { "-M", "log", "-D", dest, "x",
                                         dest + "/usr/bin/x" }));
        // top + "/destx" starts with dest's text but is not below it, so nothing is taken off: the
        // line is "." followed by the absolute name.
        runner::check_ok(runner::deploy(*this, { "-d", "-M", "log", "-D", dest,
                                         top + "/destx/y" }));
        // A trailing "/" on the destination keeps the rest's "/" out.
        runner::check_ok(runner::deploy(*this, { "-d", "-M", "log", "-D", dest,
                                         dest + "//usr" }));
        VUP_CHECK_EQUAL(runner::read_file("log"),
                        "./usr/bin type=dir mode=0755\n"
                        ". type=dir mode=0755\n"
                        "./usr/bin/x type=file mode=0755 size=1\n"
                        "." + top + "/destx/y type=dir mode=0755\n"
                        "./usr type=dir mode=0755\n");
    }
public:
    vupu_tc_destdir() : vup::tests::tc("destdir") {}
};

class vupu_tc_encoded_names : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Names and link targets with blanks, tabs, \"#\", "
                            "backslashes and new lines decode back with "
                            "strunvis");
    }
    void body() const override
    {
        // The last name also holds control and high bytes.
        const std::vector<std::string> names = {
            "a b", "tab\there", "hash#x", "#first", "back\\slash",
            "new\nline", "all \t\n\\# of them", "plain",
            "ctl\x01\x7f\xe9\xff",
        };
        runner::make_dir("n");
        std::vector<std::string> args = { "-M", "log" };
        // Each file holds its own name as content, so the installed copy under each name can be
        // told apart.
        for (const auto& name : names) {
            runner::write_file(name, name);
            args.push_back(name);
        }
        args.push_back("n");
        runner::check_ok(runner::deploy(*this, args));

        // One run installs in argument order, so line i belongs to names[i].
        const auto lines = runner::lines("log");
        VUP_CHECK_EQUAL(lines.size(), names.size());
        for (size_t i = 0; i < names.size(); i++) {
            // Every "#" is escaped, so none starts a comment.
            for (size_t p = lines[i].find('#'); p != std::string::npos;
                 p = lines[i].find('#', p + 1))
                VUP_CHECK(p > 0 && lines[i][p - 1] == '\\');
            // The line's first space is the one before " type=", so no raw blank is left inside
            // the name.
            VUP_CHECK_EQUAL(lines[i].find(' '), lines[i].find(" type="));
            // Decoded, the name is "./n/" followed by the original name byte for byte.
            VUP_CHECK_EQUAL(logged_name(lines[i]), "./n/" + names[i]);
            VUP_CHECK_EQUAL(runner::read_file("n/" + names[i]), names[i]);
        }

        // A link target is encoded the same way.
        runner::check_ok(runner::deploy(*this, { "-l", "s", "-M", "log2",
                                         "all \t\n\\# of them", "to #link" }));
        const auto l = runner::lines("log2");
        VUP_CHECK_EQUAL(l.size(), 1u);
        // The link's own name, with its blank and "#", also decodes back.
        VUP_CHECK_EQUAL(logged_name(l[0]), "./to #link");
        VUP_CHECK_EQUAL(runner::unvis(runner::field(l[0], "link")),
                        "all \t\n\\# of them");
    }
public:
    vupu_tc_encoded_names() : vup::tests::tc("encoded_names") {}
};

// Texts with new lines, tabs, blanks, "#" and backslashes are given to files, a directory, a
// symbolic link and a hard link; each run must write exactly one line whose fields decode back to
// the texts.
class vupu_tc_encoded_texts : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "The -o, -g, -f and -T texts are encoded as names "
                            "are: a text with a new line cannot add a forged "
                            "entry, one install is one line");
    }
    void body() const override
    {
        runner::write_file("src", "hello");
        runner::make_dir("d");
        // Decoded as written, this tag text would add a second line that looks like an entry of
        // its own; encoded, it must stay inside the tags field.
        const std::string forged = "doc\n./etc/shadow type=file mode=04777";
        const std::string owner = "al ice\n./x type=file";
        const std::string group = "st#aff\\";
        const std::string flags = "uchg\tnodump\n";
        struct run {
            std::vector<std::string> args;
            const char* type;
        };
        const std::vector<run> runs = {
            { { "-T", forged, "src", "dst" }, "file" },
            { { "-U", "-o", owner, "-g", group, "-f", flags, "-T", forged,
                "src", "dst2" }, "file" },
            { { "-d", "-U", "-o", owner, "-g", group, "-T", forged, "d/sub" },
              "dir" },
            { { "-U", "-l", "s", "-o", owner, "-g", group, "-T", forged, "src",
                "sym" }, "link" },
            { { "-l", "h", "-T", forged, "src", "hard" }, "file" },
        };
        for (const run& r : runs) {
            // The log is removed before each run, so its lines are only that run's.
            runner::shell("rm -f log");
            std::vector<std::string> args = { "-M", "log" };
            args.insert(args.end(), r.args.begin(), r.args.end());
            runner::check_ok(runner::deploy(*this, args));
            const auto l = runner::lines("log");
            VUP_CHECK_EQUAL(l.size(), 1u);
            // A wrong count ends this run's checks, so l[0] is never read from an empty list.
            if (l.size() != 1)
                continue;
            VUP_CHECK_EQUAL(runner::field(l[0], "type"), r.type);
            VUP_CHECK_EQUAL(runner::unvis(runner::field(l[0], "tags")), forged);
            // No field but the name before type=, nothing after tags=.
            VUP_CHECK_EQUAL(l[0].find(' '), l[0].find(" type="));
            // The last space of the line is the one before " tags=", so tags is the last field and
            // its text holds no raw blank.
            VUP_CHECK_EQUAL(l[0].find(" tags="), l[0].rfind(' '));
            // Owner and group are checked only where -U is given.
            if (std::find(r.args.begin(), r.args.end(), "-U") == r.args.end())
                continue;
            VUP_CHECK_EQUAL(runner::unvis(runner::field(l[0], "uname")), owner);
            VUP_CHECK_EQUAL(runner::unvis(runner::field(l[0], "gname")), group);
            // Of the rows that reach here, only the file row gives -f.
            if (std::string(r.type) == "file")
                VUP_CHECK_EQUAL(runner::unvis(runner::field(l[0], "flags")),
                                flags);
        }
    }
public:
    vupu_tc_encoded_texts() : vup::tests::tc("encoded_texts") {}
};

// Starts 100 runs at once, 50 installing files and 50 making directories under the same deep
// parents, all appending to one log; all must exit 0 and the log must hold exactly the 100
// expected lines.
class vupu_tc_parallel : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "2 x 50 runs appending to one log at the same "
                            "time give 100 whole lines; directory runs that "
                            "make the same parents all succeed");
    }
    void body() const override
    {
        // Long lines: each must still go to the log whole, by one write.
        const std::string tags(6000, 't');
        runner::write_file("src", "12345");
        runner::make_dir("p");
        // runner::deploy given only the test case yields the program's path, put first in argv;
        // child::start returns without waiting for the run.
        const auto start = [this](const std::vector<std::string>& args) {
            child::invocation inv;
            inv.argv.push_back(runner::deploy(*this));
            inv.argv.insert(inv.argv.end(), args.begin(), args.end());
            return child::start(inv);
        };
        std::vector<child::running> runs;
        std::set<std::string> expected;
        // All 100 runs are started before any is waited for, so they overlap.
        for (int i = 0; i < 50; i++) {
            const std::string f = "p/f" + std::to_string(i);
            // The directory runs also race to make the same parents.
            const std::string d = "p/deep/x/y/d" + std::to_string(i);
            runs.push_back(start({ "-M", "log", "-T", tags, "src", f }));
            runs.push_back(start({ "-d", "-M", "log", "-T", tags, d }));
            expected.insert("./" + f + " type=file mode=0755 size=5 tags=" + tags);
            expected.insert("./" + d + " type=dir mode=0755 tags=" + tags);
        }
        for (child::running& r : runs)
            VUP_CHECK_EQUAL(child::finish(r).exit_status(), 0);

        const std::string text = runner::read_file("log");
        // Exactly 100 new lines, equal as a set to 100 distinct expected lines, leave no room for
        // a torn, merged or repeated line.
        VUP_CHECK_EQUAL(std::count(text.begin(), text.end(), '\n'), 100);
        const auto lines = runner::lines("log");
        const std::set<std::string> got(lines.begin(), lines.end());
        VUP_CHECK(got == expected);
    }
public:
    vupu_tc_parallel() : vup::tests::tc("parallel") {}
};

// A log path in a missing directory gives exit 0, a warning naming the open error, and the file
// still installed.
class vupu_tc_unwritable_log : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A log that cannot be opened gives a warning and "
                            "the install goes on");
    }
    void body() const override
    {
        runner::write_file("src", "x");
        const runner::result r =
            runner::deploy(*this, { "-M", "no/such/log", "src", "dst" });
        VUP_CHECK_EQUAL(r.status, 0);
        VUP_CHECK_EQUAL(r.err, "deploy: open no/such/log: " +
                                   runner::error_text(ENOENT) + "\n");
        VUP_CHECK_EQUAL(runner::read_file("dst"), "x");
    }
public:
    vupu_tc_unwritable_log() : vup::tests::tc("unwritable_log") {}
};

// A log on a tmpfs filled to the last block: the line's write fails with ENOSPC and the run exits
// 1, while out/t, outside the tmpfs, stays installed.
class vupu_tc_full_log : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A log line that cannot be written (a full file "
                            "system) ends the run with the cause; the file "
                            "stays installed");
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        runner::private_mounts();
        runner::write_file("tiny", "x");
        runner::make_dir("tfs");
        runner::make_dir("out");
        runner::tmpfs_mount(runner::cwd() + "/tfs", "size=16k");
        // cat writes zeros until the file system is full; its error is hidden and "true" keeps the
        // shell's status 0.
        runner::shell("cat /dev/zero > tfs/fill 2>/dev/null; true");
        const runner::result r =
            runner::deploy(*this, { "-M", "tfs/log", "-h", "sha1", "tiny", "out/t" });
        VUP_CHECK_EQUAL(r.status, 1);
        VUP_CHECK_EQUAL(r.err, "deploy: tfs/log: write: " +
                                   runner::error_text(ENOSPC) + "\n");
        VUP_CHECK_EQUAL(runner::read_file("out/t"), "x");
    }
public:
    vupu_tc_full_log() : vup::tests::tc("full_log") {}
};

// Fills the log to just below a file-size limit with room for less than one line, runs under
// `ulimit -f 1', and checks for EFBIG, an unchanged log size, and that the next run's line begins
// a line.
class vupu_tc_limited_log : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A log line that would cross a file-size limit "
                            "ends the run with the cause and leaves no torn "
                            "line: the next run's line starts a line");
    }
    void body() const override
    {
        runner::write_file("tiny", "x");
        const std::string too_large = runner::error_text(EFBIG);
        // The limit `ulimit -f 1' sets, in bytes, as the shell counts it.
        const int limit = std::stoi(runner::shell(
            "ulimit -f 1 && (trap '' XFSZ; head -c 4096 /dev/zero > probe) "
            "2>/dev/null; wc -c < probe"));
        // The log holds from the limit itself to a line's length below it:
        // every line that does not fit is left out whole.
        for (int before : { limit - 1, limit - 13, limit - 24 }) {
            // before - 1 "#" and a new line make a log of exactly before bytes ending in a whole
            // line, e.g. with limit 1024 and before 1011, 1010 "#" then "\n".
            runner::shell("rm -f log t u probe && head -c " + std::to_string(before - 1) +
                          " /dev/zero | tr '\\0' '#' > log && echo >> log");
            // The limit is set in a shell that then execs deploy, so it binds deploy and not the
            // test program.
            const runner::result r = runner::run(
                "/bin/sh", { "-c", "ulimit -f 1; exec '" + runner::deploy(*this) +
                                       "' -M log tiny t" });
            const std::string shown = std::to_string(before) + ": ";
            VUP_CHECK_EQUAL(shown + std::to_string(r.status), shown + "1");
            VUP_CHECK_EQUAL(shown + r.err,
                            shown + "deploy: log: write: " + too_large + "\n");
            // The log keeps exactly its old size: no part of the line was left behind.
            VUP_CHECK_EQUAL(shown + runner::shell("wc -c < log"),
                            shown + std::to_string(before) + "\n");
            const runner::result again =
                runner::deploy(*this, { "-M", "log", "tiny", "u" });
            VUP_CHECK_EQUAL(shown + std::to_string(again.status), shown + "0");
            // The last line starts with "./u ", so this run's line begins at the start of a line,
            // not after a fragment.
            VUP_CHECK_EQUAL(shown + runner::shell("tail -n 1 log | cut -c 1-4"),
                            shown + "./u \n");
        }
    }
public:
    vupu_tc_limited_log() : vup::tests::tc("limited_log") {}
};

// The log path is a symbolic link to a root-only file, a dangling link, a fifo with a reader, one
// without, or a directory; each run must exit 0 with a warning, install dst, and write nothing
// through that path.
class vupu_tc_planted_log : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A log that is a symbolic link, a fifo (with or "
                            "without a reader) or a directory gives a warning "
                            "and the install goes on, writing nothing there "
                            "and never waiting");
        set_md_var("require.user", "root");
        // A wait for a reader of the fifo shows as the time-out.
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        runner::write_file("src", "x");
        runner::write_file("victim", "root's own\n");
        runner::shell("chmod 0600 victim && ln -s victim link && "
                      "ln -s nowhere dangling && mkfifo fifo lonely && mkdir dir");
        // Someone reads the fifo "fifo"; nobody reads "lonely".
        const int reader = ::open("fifo", O_RDONLY | O_NONBLOCK);
        if (reader == -1)
            VUP_FAIL("cannot open the fifo for reading");
        const std::string not_regular = ": not a regular file\n";
        const std::vector<std::pair<std::string, std::string>> logs = {
            { "link", ": a symbolic link is not used\n" },
            { "dangling", ": a symbolic link is not used\n" },
            { "fifo", not_regular },
            { "lonely", not_regular },
            { "dir", ": " + runner::error_text(EISDIR) + "\n" },
        };
        for (const auto& l : logs) {
            const runner::result r =
                runner::deploy(*this, { "-M", l.first, "src", "dst" });
            VUP_CHECK_EQUAL(l.first + ": " + std::to_string(r.status),
                            l.first + ": 0");
            VUP_CHECK_EQUAL(r.err, "deploy: open " + l.first + l.second);
            VUP_CHECK_EQUAL(runner::read_file("dst"), "x");
        }
        char buf[16];
        // Nothing was written to it.
        VUP_CHECK(::read(reader, buf, sizeof(buf)) <= 0);
        ::close(reader);
        VUP_CHECK_EQUAL(runner::read_file("victim"), "root's own\n");
        // Still a regular file of mode 0600: the victim's mode was not changed through the link.
        VUP_CHECK_EQUAL(runner::lstat_of("victim").st_mode, S_IFREG | 0600u);
        // Nothing was created where the dangling link leads.
        VUP_CHECK(!runner::exists("nowhere"));
    }
public:
    vupu_tc_planted_log() : vup::tests::tc("planted_log") {}
};

// A process that keeps a lock on the log until it is killed, shared as a
// reader may take it or exclusive as a writer may; -1 when it could not take
// it.
pid_t
start_holder(const std::string& log, bool reader)
{
    // The child tells the parent through this pipe that it holds the lock; the parent reads one
    // byte or end of file.
    int ready[2];
    if (::pipe(ready) == -1)
        return -1;
    const pid_t pid = vkh_fork();
    if (pid == 0) {
        // The log is opened read-only for a shared lock and write-only for an exclusive one, as
        // fcntl needs; the zeroed flock, with l_start and l_len 0, covers the whole file. Any
        // failure exits the child with status 1 before the byte is written.
        const int fd = ::open(log.c_str(), reader ? O_RDONLY : O_WRONLY);
        struct flock lock = {};
        lock.l_type = reader ? F_RDLCK : F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd == -1 || ::fcntl(fd, F_SETLK, &lock) == -1 ||
            ::write(ready[1], "x", 1) != 1)
            ::_exit(1);
        // Holding the lock, the child sleeps until a signal ends it; stop_reader sends SIGKILL.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its own write end, so a child that exits without writing gives end of
    // file here and locked is false, instead of a read that never returns.
    const bool locked = pid != -1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    // A child that could not lock is reaped before -1 is returned; if the fork itself failed, pid
    // is already -1 and is returned as it is.
    if (pid != -1 && !locked) {
        (void)::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

pid_t
start_reader(const std::string& log)
{
    return start_holder(log, true);
}

// Kills and reaps a holder of either kind, which also drops its lock.
void
stop_reader(pid_t pid)
{
    (void)::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
}

class vupu_tc_held_lock : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A lock on the log that a process which may only "
                            "read it keeps holds no line off; one that a "
                            "process which may write it keeps is waited for "
                            "a bounded time, then the run fails naming that "
                            "process, with nothing installed and no line written");
        // An endless wait for the lock shows as the time-out.
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        runner::write_file("src", "x");
        runner::write_file("log", "");
        // true holds a shared lock and expects success; false holds an exclusive lock and expects
        // the run to fail.
        for (const bool reader : { true, false }) {
            // Locked for ever, as a reader or as a writer may.
            const pid_t holder = start_holder("log", reader);
            if (holder == -1)
                VUP_FAIL("The log could not be locked by another process");
            const std::string dst = reader ? "dst1" : "dst2";
            // The naps between tries are left out: the bound is reached at
            // once.
            const runner::result r =
                runner::deploy(*this, { "-M", "log", "src", dst },
                               runner::preloaded(*this, "nanosleep*=EINTR"));
            // The holder is killed before the checks, so a failed check leaves no process behind.
            stop_reader(holder);
            // Nothing is installed without its line.
            VUP_CHECK_EQUAL(dst + (runner::exists(dst) ? " made" : ""),
                            dst + (reader ? " made" : ""));
            if (reader) {
                runner::check_ok(r);
            } else {
                VUP_CHECK_EQUAL(r.status, 1);
                // The message names the holder's process id and the 30-second bound.
                VUP_CHECK_EQUAL(r.err, "deploy: can't lock log: held by process " +
                                           std::to_string(holder) +
                                           " for 30 seconds\n");
            }
        }
        // Only the shared-lock round wrote a line.
        VUP_CHECK_EQUAL(runner::read_file("log"), "./dst1 type=file mode=0755 size=1\n");
    }
public:
    vupu_tc_held_lock() : vup::tests::tc("held_lock") {}
};

// What a name is: its type, mode, inode and content or link text.
std::string
name_state(const std::string& path)
{
    struct stat sb;
    if (::lstat(path.c_str(), &sb) == -1)
        return path + " missing";
    // Mode and inode are part of the text, so a name replaced by a file with the same content, or
    // with its mode changed, still reads differently.
    std::string what = path + " mode " + std::to_string(sb.st_mode) + " inode " +
                       std::to_string(sb.st_ino);
    if (S_ISREG(sb.st_mode))
        what += ": " + runner::read_file(path);
    else if (S_ISLNK(sb.st_mode)) {
        char text[4096];
        const ssize_t n = ::readlink(path.c_str(), text, sizeof(text));
        // A failed readlink gives an empty text instead of a negative length.
        what += " -> " + std::string(text, n > 0 ? size_t(n) : 0);
    }
    return what;
}

// Holds a lock on the log in this process, runs sixteen forms onto existing targets, and checks
// that each fails with the lock message and that every name's listing and state are as before.
class vupu_tc_held_lock_targets : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A lock on the log that another process holds "
                            "past the bound: every form (copies, -r, -b, -B, "
                            "-s, -a, links of each kind with and without -r "
                            "and -b, into a directory, -d) onto an existing "
                            "target fails naming that process, and leaves "
                            "every old target as it was, "
                            "with no backup, temporary name or line");
    }
    void body() const override
    {
        runner::write_file("src", "new\n");
        runner::write_file("log", "");
        // t1 to t7, l4 to l6 and into/src hold "old\n"; l1 to l3 are symbolic links with text
        // "old"; d1 is a 0755 directory; d2 does not exist.
        runner::shell("mkdir into d1 && chmod 755 d1 && for t in t1 t2 t3 t4 t5 t6 "
                      "t7 l4 l5 l6 into/src; do printf 'old\\n' > $t; done && "
                      "for l in l1 l2 l3; do ln -s old $l; done");
        const std::vector<std::vector<std::string>> forms = {
            { "src", "t1" }, { "-b", "src", "t2" }, { "-B", ".%d", "src", "t3" },
            { "-r", "src", "t4" }, { "-r", "-b", "src", "t5" }, { "-s", "src", "t6" },
            { "-a", "true", "src", "t7" }, { "-l", "s", "src", "l1" },
            { "-b", "-l", "s", "src", "l2" }, { "-r", "-l", "s", "src", "l3" },
            { "-l", "h", "src", "l4" }, { "-b", "-l", "hr", "-h", "md5", "src", "l5" },
            { "-l", "a", "src", "l6" }, { "src", "into" },
            { "-d", "-m", "700", "d1" }, { "-d", "d2" },
        };
        const std::vector<std::string> names = {
            "t1", "t2", "t3", "t4", "t5", "t6", "t7", "l1", "l2", "l3", "l4",
            "l5", "l6", "into/src", "d1", "d2",
        };
        auto states = [&] {
            // The listings of . and into catch any new name, such as a backup or temporary name,
            // besides each name's own state.
            std::string all = runner::shell("ls -A . into");
            for (const auto& n : names)
                all += name_state(n) + "\n";
            return all;
        };
        const std::string before = states();
        // Held by this process itself: no helper to outlive the test case.
        const int fd = ::open("log", O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd == -1 || ::fcntl(fd, F_SETLK, &lock) == -1)
            VUP_FAIL("The log could not be locked");
        // The naps between tries are left out: the bound is reached at once.
        std::map<std::string, std::string> env =
            runner::preloaded(*this, "nanosleep*=EINTR");
        env["STRIP"] = "/bin/true";
        const std::string held = "deploy: can't lock log: held by process " +
                                 std::to_string(::getpid()) + " for 30 seconds\n";
        // args is a copy of each form, so putting "-M log" in front leaves forms unchanged.
        for (std::vector<std::string> args : forms) {
            args.insert(args.begin(), { "-M", "log" });
            const runner::result r = runner::deploy(*this, args, env);
            std::string shown;
            for (const auto& a : args)
                shown += " " + a;
            VUP_CHECK_EQUAL(shown + ": " + std::to_string(r.status) + " " + r.err,
                            shown + ": 1 " + held);
        }
        ::close(fd);
        // Taken after the lock is released; it must match the state taken before any run.
        VUP_CHECK_EQUAL(states(), before);
        VUP_CHECK_EQUAL(runner::read_file("log"), "");
    }
public:
    vupu_tc_held_lock_targets() : vup::tests::tc("held_lock_targets") {}
};

// Whether the log at path holds a line for name (as logged: "./" name).
bool
logged(const std::string& log, const std::string& name)
{
    if (!runner::exists(log))
        return false;
    // A line matches when it starts with "./", the name and a space; for out/o7 the first 9
    // characters must be "./out/o7 ", so a line for out/o70 does not match.
    for (const std::string& l : runner::lines(log))
        if (l.compare(0, name.size() + 3, "./" + name + " ") == 0)
            return true;
    return false;
}

// Runs link installs as user 65534 inside u; each refused case must exit 1 with its cause, keep
// the old target and write no line, and a readable source must then be linked and logged with
// md5sum's digest.
class vupu_tc_unreadable_links : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A hard link (-l h, m, with -r) to a source that its "
                            "user may not read, with -h and -M: refused before "
                            "the link is made, the old target kept, no line; "
                            "likewise a hard link to a symbolic link that "
                            "leads nowhere from the target's directory, or "
                            "to another file than the one digested (a file of "
                            "its name beside the target); a "
                            "readable source gets its link and its line with "
                            "the digest that md5sum gives");
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        const uid_t nobody = 65534;
        runner::make_dir("u");
        // src is 0200, so its owner may write but not read it; dl leads nowhere; rl holds the text
        // "readable"; o holds another file named readable and an old target. chown -h changes the
        // links themselves too, so everything belongs to 65534.
        runner::shell("cd u && printf 's\\n' > src && chmod 200 src && "
                      "printf 'old\\n' > old && ln -s nowhere dl && "
                      "printf 'r\\n' > readable && ln -s readable rl && "
                      "mkdir o && printf 'other\\n' > o/readable && "
                      "printf 'old\\n' > o/old && chown -hR 65534:65534 .");
        // Each run execs deploy in u as user 65534 and waits for its outcome.
        auto as_nobody = [&](std::vector<std::string> args) {
            child::invocation inv;
            inv.argv.push_back(runner::deploy(*this));
            inv.argv.insert(inv.argv.end(), args.begin(), args.end());
            inv.chdir = "u";
            inv.user = nobody;
            return child::run(inv);
        };
        const std::string denied = "deploy: src: not digested: open: " +
                                   runner::error_text(EACCES) + "\n";
        // rl's text is relative: from u it names u/readable, the file digested, but read from o,
        // the directory of o/old, the same text names o/readable, another file.
        const std::string other = "deploy: rl: not digested: it leads to another "
                                  "file from the directory of o/old\n";
        const struct {
            std::vector<std::string> args;
            std::string err;
            std::string target;
        } cases[] = {
            { { "-l", "h", "-M", "log", "-h", "md5", "src", "dst" }, denied, "dst" },
            { { "-l", "h", "-M", "log", "-h", "sha1", "src", "old" }, denied, "old" },
            { { "-l", "m", "-M", "log", "-h", "rmd160", "src", "dst" }, denied, "dst" },
            { { "-r", "-l", "h", "-M", "log", "-h", "md5", "src", "old" }, denied, "old" },
            { { "-l", "h", "-M", "log", "dl", "dst" },
              "deploy: dst: stat: " + runner::error_text(ENOENT) + "\n", "dst" },
            // A relative link that leads to a file of the same name beside
            // the target: not the file digested.
            { { "-l", "h", "-M", "log", "-h", "md5", "rl", "o/old" }, other, "o/old" },
            { { "-r", "-l", "h", "-M", "log", "-h", "md5", "rl", "o/old" }, other,
              "o/old" },
        };
        for (const auto& c : cases) {
            const child::outcome o = as_nobody(c.args);
            std::string shown;
            for (const auto& a : c.args)
                shown += " " + a;
            VUP_CHECK_EQUAL(shown + ": " + std::to_string(o.exit_status()) + " " + o.err,
                            shown + ": 1 " + c.err);
            // target is the name the run would replace: "dst" must stay missing, any other must
            // still hold "old\n".
            VUP_CHECK_EQUAL(shown + ": " + (runner::exists("u/" + c.target)
                                                ? runner::read_file("u/" + c.target)
                                                : "missing"),
                            shown + ": " + (c.target == "dst" ? "missing" : "old\n"));
        }
        // No refused run wrote a line: the log is missing or empty.
        VUP_CHECK_EQUAL(runner::exists("u/log") ? runner::read_file("u/log") : "", "");
        const child::outcome o =
            as_nobody({ "-l", "h", "-M", "log", "-h", "md5", "readable", "r2" });
        VUP_CHECK_EQUAL(o.exit_status(), 0);
        VUP_CHECK_EQUAL(o.err, "");
        VUP_CHECK_EQUAL(runner::read_file("u/log"),
                        "./r2 type=file mode=0644 size=2 md5=" +
                            runner::tool_digest("md5sum", "u/readable") + "\n");
    }
public:
    vupu_tc_unreadable_links() : vup::tests::tc("unreadable_links") {}
};

// Runs each install form with one system call failing at its Nth use, or the run killed by a
// signal there, and checks that the object and its log line exist together or not at all.
class vupu_tc_line_per_object : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Every form (files, -r, -b, -s, -a, links of each "
                            "kind, -d) with the Nth call of each kind that it "
                            "makes failing (up to the 8th), or ending it by a "
                            "signal: unless the log could not be opened, the "
                            "object it installs is there exactly when the log "
                            "holds its line (configuration variables seed, "
                            "line_budget: seconds)");
        set_md_var("require.user", "root");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        runner::write_file("src", "data\n");
        runner::make_dir("out");
        const std::vector<std::vector<std::string>> forms = {
            { "-h", "md5", "src" }, { "-r", "-h", "sha1", "src" }, { "-b", "src" },
            { "-s", "src" }, { "-a", "true", "src" }, { "-l", "s", "src" },
            { "-l", "h", "-h", "md5", "src" }, { "-l", "hr", "-h", "md5", "src" },
            { "-l", "a", "src" }, { "-l", "r", "src" }, { "-l", "m", "src" },
            { "-d" },
        };
        const std::vector<std::string> calls = { "openat", "fstat", "read", "fcntl",
                                                 "link", "symlink", "rename", "mmap",
                                                 "fchmod", "fork" };
        const std::vector<std::string> ends = { "EIO", "SIGTERM" };
        // Every combination, in an order shuffled by the seed, for as long
        // as the budget lasts (a busy machine runs fewer; all of them by
        // hand with a larger budget).
        struct run { size_t form; size_t call; size_t end; int nth; };
        // 12 forms × 10 calls × 2 ends × 8 uses give 1920 rows.
        std::vector<run> table;
        for (size_t f = 0; f < forms.size(); f++)
            for (size_t c = 0; c < calls.size(); c++)
                for (size_t e = 0; e < ends.size(); e++)
                    for (int nth = 1; nth <= 8; nth++)
                        table.push_back({ f, c, e, nth });
        // The same seed gives the same order, so a failing set of rows can be run again.
        const unsigned long seed = std::stoul(get_config_var("seed", "58"));
        std::mt19937 rng(seed);
        std::shuffle(table.begin(), table.end(), rng);
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::seconds(
                               std::stol(get_config_var("line_budget", "40")));
        std::map<std::string, std::string> env = runner::preloaded(*this);
        env["STRIP"] = "/bin/true";
        std::string wrong;
        size_t n = 0;
        // Rows are started only until the deadline, 40 seconds by default, so a slow machine
        // covers fewer of the 1920.
        for (; n < table.size() && std::chrono::steady_clock::now() < until; n++) {
            const run& t = table[n];
            // Each row gets a name of its own, so no run finds an object or line left by another.
            const std::string name = "out/o" + std::to_string(n);
            std::vector<std::string> args = { "-M", "log" };
            args.insert(args.end(), forms[t.form].begin(), forms[t.form].end());
            args.push_back(name);
            // The failure spec, e.g. "rename@3=EIO" for the third rename failing with EIO, or
            // "fork@1=SIGTERM".
            env["DEPLOY_TEST_FAIL"] =
                calls[t.call] + "@" + std::to_string(t.nth) + "=" + ends[t.end];
            const runner::result r = runner::deploy(*this, args, env);
            struct stat sb;
            // lstat, so a symbolic link counts as made even when it leads nowhere.
            const bool made = ::lstat(name.c_str(), &sb) == 0;
            // A log that cannot be opened: the run goes on without one, as
            // it says.
            const bool no_log = r.err.compare(0, 17, "deploy: open log:") == 0;
            // Every mismatch is gathered with its spec, arguments, exit and message, so one run of
            // the test case lists them all.
            if (!no_log && made != logged("log", name)) {
                std::string shown;
                for (const auto& a : args)
                    shown += " " + a;
                wrong += "\n" + env["DEPLOY_TEST_FAIL"] + shown + ": " +
                         (made ? "made, no line" : "a line, not made") + " (exit " +
                         std::to_string(r.status) + ", " + r.err + ")";
            }
        }
        std::cout << n << " of " << table.size() << " runs made (seed " << seed
                  << ")" << std::endl;
        if (!wrong.empty()) {
            std::cout << "Objects and lines that do not match:" << wrong << std::endl;
            fail("An object without its line or a line without its object; see "
                 "standard output");
        }
    }
public:
    vupu_tc_line_per_object() : vup::tests::tc("line_per_object") {}
};

// The file-size limit that `ulimit -f 1' sets, in bytes, as the shell
// counts it.
int
one_block_limit()
{
    // The same probe as limited_log's, with the probe file removed afterwards.
    return std::stoi(runner::shell(
        "ulimit -f 1 && (trap '' XFSZ; head -c 4096 /dev/zero > probe) "
        "2>/dev/null; wc -c < probe; rm -f probe"));
}

// A log of whole lines of size bytes.
void
write_whole_lines(const std::string& log, int size)
{
    std::string text;
    // Whole lines of 39 "#" and a new line are added while one more would still leave at least a
    // byte, then a last line fills to exactly size: for 100, two lines make 80 bytes, then 19 "#"
    // and "\n".
    while (int(text.size()) + 40 < size)
        text += std::string(39, '#') + "\n";
    text += std::string(size_t(size) - text.size() - 1, '#') + "\n";
    runner::write_file(log, text);
}

// Leaves 10 bytes under the limit while a reader holds a shared lock, so A's line is cut after 10
// bytes and must stay; the unlimited runs B and C must then log whole lines of their own.
class vupu_tc_cut_short_kept : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A line cut short by a size limit while a reader "
                            "holds the log (so that it cannot be taken back) "
                            "stays, and the next run's line starts a line of "
                            "its own: whole and parsed as its object");
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        runner::write_file("tiny", "x");
        const int limit = one_block_limit();
        // 10 bytes fit: exactly "./A type=f" of A's line.
        write_whole_lines("log", limit - 10);
        const pid_t reader = start_reader("log");
        if (reader == -1)
            VUP_FAIL("The log could not be locked by a reader");
        const runner::result r = runner::run(
            "/bin/sh", { "-c", "ulimit -f 1; exec '" + runner::deploy(*this) +
                                   "' -M log tiny A" });
        stop_reader(reader);
        VUP_CHECK_EQUAL(r.status, 1);
        // Two messages: first that the fragment stays, then the write error.
        VUP_CHECK_EQUAL(r.err, "deploy: log: a line cut short is left at its end\n"
                               "deploy: log: write: " +
                                   runner::error_text(EFBIG) + "\n");
        // The part that fitted is there, without its newline.
        VUP_CHECK_EQUAL(runner::shell("tail -c 10 log"), "./A type=f");
        for (const char* name : { "B", "C" })
            runner::check_ok(runner::deploy(*this, { "-M", "log", "-m", "644", "tiny", name }));
        const std::vector<std::string> lines = runner::lines("log");
        VUP_CHECK(lines.size() >= 3);
        // The fragment now ends with a new line of its own, so B's line that follows is whole.
        VUP_CHECK_EQUAL(lines[lines.size() - 3], "./A type=f");
        VUP_CHECK_EQUAL(lines[lines.size() - 2], "./B type=file mode=0644 size=1");
        VUP_CHECK_EQUAL(lines.back(), "./C type=file mode=0644 size=1");
    }
public:
    vupu_tc_cut_short_kept() : vup::tests::tc("cut_short_kept") {}
};

// Rounds of twelve overlapping runs, six under a size limit, append to a log just below that
// limit; every run that exits 0 must have its exact line in the log.
class vupu_tc_cut_short_race : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Runs under a size limit and runs without one "
                            "append to one log at the same time, the log just "
                            "below the limit, a reader holding it in some "
                            "rounds: every line of a run that succeeded is a "
                            "whole line of the log (configuration variables "
                            "seed and rounds)");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        runner::write_file("tiny", "x");
        const int limit = one_block_limit();
        const unsigned long seed = std::stoul(get_config_var("seed", "71"));
        const int rounds = std::stoi(get_config_var("rounds", "12"));
        std::mt19937 rng(seed);
        std::string wrong;
        int torn = 0;
        for (int round = 0; round < rounds; round++) {
            // Just below the limit: the first limited run to write is cut
            // short, those after it write nothing.
            write_whole_lines("log", limit - 1 - int(rng() % 28));
            // Two residues of three give a reader, so most rounds have one.
            const bool with_reader = rng() % 3 != 0;
            // 0 when there is no reader, so -1 still means the lock failed.
            const pid_t reader = with_reader ? start_reader("log") : 0;
            if (reader == -1)
                VUP_FAIL("The log could not be locked by a reader");
            struct run {
                std::string name;
                child::running r;
            };
            std::vector<run> runs;
            // Six limited and six unlimited runs, in shuffled positions.
            std::vector<bool> limited(12);
            for (size_t i = 0; i < limited.size(); i++)
                limited[i] = i % 2 == 0;
            std::shuffle(limited.begin(), limited.end(), rng);
            for (size_t i = 0; i < limited.size(); i++) {
                const std::string name =
                    "r" + std::to_string(round) + "_" + std::to_string(i);
                child::invocation inv;
                // The deploy path and the name go in as $0 and $1 of the script, so they need no
                // quoting inside it.
                inv.argv = { "/bin/sh", "-c",
                             std::string(limited[i] ? "ulimit -f 1; " : "") +
                                 "exec \"$0\" -M log tiny \"$1\"",
                             runner::deploy(*this), name };
                runs.push_back({ name, child::start(inv) });
            }
            std::vector<std::string> done;
            for (run& r : runs)
                if (child::finish(r.r).exit_status() == 0)
                    done.push_back(r.name);
            if (with_reader)
                stop_reader(reader);
            const std::vector<std::string> lines = runner::lines("log");
            const std::set<std::string> got(lines.begin(), lines.end());
            // A succeeded run whose exact line is missing, torn or joined to another is named.
            for (const std::string& name : done)
                if (got.count("./" + name + " type=file mode=0755 size=1") == 0)
                    wrong += " " + name;
            // Parts of lines of runs that failed, kept (alone or joined).
            std::set<std::string> whole;
            for (const std::string& name : done)
                whole.insert("./" + name + " type=file mode=0755 size=1");
            // Lines without "#" that are no succeeded run's whole line are counted as kept
            // fragments; the count is only printed.
            for (const std::string& line : lines)
                if (line.find('#') == std::string::npos && whole.count(line) == 0)
                    torn++;
        }
        std::cout << torn << " lines cut short in " << rounds << " rounds (seed "
                  << seed << ")" << std::endl;
        if (!wrong.empty())
            fail("Lines of runs that succeeded are not whole lines of the log:" + wrong);
    }
public:
    vupu_tc_cut_short_race() : vup::tests::tc("cut_short_race") {}
};

// A write-only log cut short by a size limit: alone, the run takes its part back and leaves the
// log as it was; with a shared lock held beside it, the part stays and the run says so.
class vupu_tc_write_only_take_back : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A run that may write the log but not read it, "
                            "cut short by a size limit, takes the part back "
                            "only while no other run may be appending (its "
                            "own exclusive lock): alone, the log is as it "
                            "was; beside a shared lock, the part stays, said");
        set_md_var("require.user", "root");
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        const int limit = one_block_limit();
        runner::make_dir("w");
        runner::write_file("w/tiny", "x");
        write_whole_lines("w/log", limit - 10);
        // w is writable by all, so user 65534 may create A there; the log is 0602, writable but
        // not readable by others.
        runner::shell("chmod 777 w && chmod 644 w/tiny && chmod 602 w/log");
        const std::string before = runner::read_file("w/log");
        const std::string cut = "deploy: log: write: " + runner::error_text(EFBIG) + "\n";
        // Both rounds start from the same log, since the first must leave it as before.
        for (const bool with_reader : { false, true }) {
            const pid_t reader = with_reader ? start_reader("w/log") : 0;
            if (reader == -1)
                VUP_FAIL("The log could not be locked by a reader");
            child::invocation inv;
            inv.argv = { runner::deploy(*this), "-M", "log", "tiny", "A" };
            inv.chdir = "w";
            inv.user = 65534;
            // The run is given the same byte limit the probe measured.
            inv.fsize = limit;
            const child::outcome o = child::run(inv);
            if (with_reader)
                stop_reader(reader);
            const std::string log = runner::read_file("w/log");
            VUP_CHECK_EQUAL(o.exit_status(), 1);
            if (!with_reader) {
                VUP_CHECK_EQUAL(o.err, cut);
                VUP_CHECK_EQUAL(log, before);
            } else {
                // A run appending under its shared lock could have written
                // after the part: it is not cut.
                VUP_CHECK_EQUAL(o.err, "deploy: log: a line cut short is left "
                                       "at its end\n" + cut);
                // The old text is intact and the 10 bytes that fitted stay, filling the log to
                // exactly the limit.
                VUP_CHECK_EQUAL(log.substr(0, before.size()), before);
                VUP_CHECK_EQUAL(log.size(), size_t(limit));
            }
        }
    }
public:
    vupu_tc_write_only_take_back() : vup::tests::tc("write_only_take_back") {}
};

// Hands the test program one instance of each test case, in this order.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_file_fields());
    tcs.push_back(new vupu_tc_dir_link_fields());
    tcs.push_back(new vupu_tc_destdir());
    tcs.push_back(new vupu_tc_encoded_names());
    tcs.push_back(new vupu_tc_encoded_texts());
    tcs.push_back(new vupu_tc_parallel());
    tcs.push_back(new vupu_tc_unwritable_log());
    tcs.push_back(new vupu_tc_full_log());
    tcs.push_back(new vupu_tc_limited_log());
    tcs.push_back(new vupu_tc_cut_short_kept());
    tcs.push_back(new vupu_tc_cut_short_race());
    tcs.push_back(new vupu_tc_write_only_take_back());
    tcs.push_back(new vupu_tc_planted_log());
    tcs.push_back(new vupu_tc_held_lock());
    tcs.push_back(new vupu_tc_held_lock_targets());
    tcs.push_back(new vupu_tc_unreadable_links());
    tcs.push_back(new vupu_tc_line_per_object());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
