//
// The C and the C++ drivers write the same bytes for the same outcomes,
// and the test-case results reader reads back what either writes, together
// with the test cases' standard output and standard error.
//

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <iostream>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "cases.hpp"
#include "tcvar.hpp"

namespace {

// Line each driver writes to both standard output and standard error between two test cases'
// output; the expected streams below are built from it.
const char* const sep = "__vup_tc_separator__\n";

// What a run of c_outcomes or cxx_outcomes writes.
struct expected {
    // Test-case names or patterns passed as arguments; an empty list selects every test case.
    std::vector<std::string> names;
    std::string results;
    std::string out;
    std::string err;
};

// The reason of the test case "verbose".
std::string
long_reason()
{
    // 6 + 20000 = 20006 characters, so the verbose tc-end line is far longer than the others; the
    // full-disk cases place a limit 9000 bytes into it.
    return "Long: " + std::string(20000, 'v');
}

expected
all_outcomes()
{
    // Expected run of all six test cases, of which fails, newlines and verbose fail. The newlines
    // reason shows in the stream as one line, behind a marker prefix. Each stream holds five
    // separators: passes writes two lines to standard output and one to standard error, fails
    // writes one to standard output, skips writes one to standard error, and the rest write
    // nothing.
    expected e;
    e.names = {};
    e.results = cases::tcs({
        { "passes", "passed" },
        { "fails", "failed, Failed reason, comma: colon" },
        { "skips", "skipped, Skipped on purpose" },
        { "newlines", "failed, BOGUS REASON (THE ORIGINAL HAD NEWLINES): "
                      "First line<<NEWLINE>>Second line" },
        { "silent", "passed" },
        { "verbose", "failed, " + long_reason() },
    });
    e.out = std::string("out of passes\nmore out of passes\n") + sep +
            "out of fails\n" + sep + sep + sep + sep;
    e.err = std::string("err of passes\n") + sep + sep + "err of skips\n" +
            sep + sep + sep;
    return e;
}

// What both programs list with -l.
std::string
listing()
{
    // Names are padded to the longest one, newlines with eight characters, plus four blanks, so
    // every description starts at column 12.
    return "passes      Passes after some output\n"
           "fails       Fails with a comma and a colon\n"
           "skips       Skips after output on stderr\n"
           "newlines    Fails with a two-line reason\n"
           "silent      Passes without output\n"
           "verbose     Fails with a long reason\n";
}

expected
some_outcomes()
{
    // The pattern s* matches skips and silent, in that order, ahead of passes named after it, so
    // the results follow argument order; three test cases give two separators.
    expected e;
    e.names = { "s*", "passes" };
    e.results = cases::tcs({
        { "skips", "skipped, Skipped on purpose" },
        { "silent", "passed" },
        { "passes", "passed" },
    });
    e.out = std::string(sep) + sep + "out of passes\nmore out of passes\n";
    e.err = std::string("err of skips\n") + sep + sep + "err of passes\n";
    return e;
}

// Runs one of the two programs in a fresh directory below the current one.
child::outcome
run_outcomes(const vup::tests::tc& tc, const std::string& prog,
             const std::vector<std::string>& args, std::string& dir,
             const std::string& rfd = "3")
{
    // Shared by all calls in this process, so each run gets a new directory, such as c_outcomes1
    // and cxx_outcomes2, and no two runs share one.
    static int serial = 0;
    const std::string bindir = tcvar::needed(tc, "testsdir");
    dir = cases::make_dir(cases::cwd(), prog + std::to_string(++serial));
    const std::string w = cases::make_dir(dir, "work");

    // The program comes from testsdir. Its results go to descriptor rfd, 3 unless the caller gives
    // another, and dir is handed back so the caller can find what the run left.
    child::invocation s = cases::invoke(bindir + "/" + prog);
    s.argv.insert(s.argv.end(), { "-r", rfd, "-s", bindir, "-w", w });
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.setenv["COLUMNS"] = "200";
    // dir is passed to child::run, and read_back later looks there for the results, stdout and
    // stderr files.
    return child::run(s, dir);
}

// Records every callback of the reader as one line of text.
class recorder : public vup::formats::vup_tcs_reader {
public:
    // One entry per callback, in the order the reader makes them, for example "start passes", "out
    // out of passes", "end passed".
    std::vector<std::string> calls;

    explicit recorder(std::istream& is) : vup::formats::vup_tcs_reader(is) {}

private:
    void got_ntcs(size_t n) override
    {
        calls.push_back("ntcs " + std::to_string(n));
    }

    void got_tc_start(const std::string& name) override
    {
        calls.push_back("start " + name);
    }

    void got_tc_end(const vup::tests::tcr& tcr) override
    {
        // Any state other than passed or failed is recorded as skipped, together with its reason.
        if (tcr.get_state() == vup::tests::tcr::passed_state)
            calls.push_back("end passed");
        else if (tcr.get_state() == vup::tests::tcr::failed_state)
            calls.push_back("end failed: " + tcr.get_reason());
        else
            calls.push_back("end skipped: " + tcr.get_reason());
    }

    void got_stdout_line(const std::string& line) override
    {
        calls.push_back("out " + line);
    }

    void got_stderr_line(const std::string& line) override
    {
        calls.push_back("err " + line);
    }

    void got_eof() override
    {
        calls.push_back("eof");
    }
};

std::string
join(const std::vector<std::string>& lines)
{
    // Every entry is followed by "; ", the last one too; the text serves only to show lists in
    // failure messages.
    std::string text;
    for (const auto& l : lines)
        text += l + "; ";
    return text;
}

// Reads back the three files a run left in dir.
std::vector<std::string>
read_back(const std::string& dir)
{
    // The results file is the reader's main stream and the two output files its side streams;
    // r.read takes all three, and the recorder's calls come back in reading order.
    std::ifstream is((dir + "/results").c_str());
    vup::io::file_handle ofh(::open((dir + "/stdout").c_str(), O_RDONLY));
    vup::io::file_handle efh(::open((dir + "/stderr").c_str(), O_RDONLY));
    vup::io::unbuffered_istream out(ofh);
    vup::io::unbuffered_istream err(efh);

    recorder r(is);
    r.read(out, err);
    return r.calls;
}

// The calls with, inside each test case, the standard output lines moved
// ahead of the standard error lines: read from pipes, how the two
// interleave depends on when the program wrote them.
std::vector<std::string>
by_stream(std::vector<std::string> calls)
{
    // Only out and err entries move; start, end, ntcs and eof entries stay in place and bound each
    // group.
    auto is_line = [](const std::string& c) {
        return c.compare(0, 4, "out ") == 0 || c.compare(0, 4, "err ") == 0;
    };
    // Each pass finds the next run of consecutive output entries and stable-partitions it, out
    // before err, keeping the order within each stream. For "start passes", "out a", "err b", "out
    // c", "end passed" the group becomes "out a", "out c", "err b". When no group is left, both
    // searches return end and the loop stops.
    auto first = calls.begin();
    while (first != calls.end()) {
        first = std::find_if(first, calls.end(), is_line);
        auto last = std::find_if_not(first, calls.end(), is_line);
        std::stable_partition(first, last, [](const std::string& c) {
            return c.compare(0, 4, "out ") == 0;
        });
        first = last;
    }
    return calls;
}

// Runs the program with its three streams on pipes and reads them while
// it runs, as a test-running tool does.
std::vector<std::string>
read_live(const vup::tests::tc& tc, const std::string& prog,
          const std::vector<std::string>& args)
{
    const std::string bindir = tcvar::needed(tc, "testsdir");
    // The work directory is named after the program, so each program's live run gets its own.
    const std::string w = cases::make_dir(cases::cwd(), "live" + prog);

    child::invocation s = cases::invoke(bindir + "/" + prog);
    s.argv.insert(s.argv.end(), { "-r", "3", "-s", bindir, "-w", w });
    s.argv.insert(s.argv.end(), args.begin(), args.end());

    // The three pipes take the program's standard output, standard error and results, in the order
    // of start_fds' arguments.
    vup::io::pipe outp, errp, resp;
    const pid_t pid = child::start_fds(s, outp.wend().get(),
                                       errp.wend().get(),
                                       resp.wend().get());
    // The parent's copies of the write ends are closed so that each pipe reaches end of file once
    // the program has closed its end or exited; with them still open here, reading would wait
    // forever.
    outp.wend().close();
    errp.wend().close();
    resp.wend().close();

    std::vector<std::string> calls;
    {
        // The streams and the reader live only in this block, so they are gone before the child is
        // waited for. Its exit status is not checked, only what was read.
        vup::io::pistream is(resp.rend());
        vup::io::unbuffered_istream out(outp.rend());
        vup::io::unbuffered_istream err(errp.rend());
        recorder r(is);
        r.read(out, err);
        calls = r.calls;
    }
    (void)child::wait_for(pid);
    return calls;
}

// Everything a descriptor gives until its end.
std::string
drain(vup::io::file_handle& fh)
{
    // Reads in chunks of 4096 bytes until read gives 0, so the text is everything up to end of
    // file.
    vup::io::unbuffered_istream is(fh);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = is.read(buf, sizeof(buf))) > 0)
        text.append(buf, n);
    return text;
}

// Runs one of the two programs with its results on the descriptor
// `results' (given as descriptor 3, or as standard output when rfd is "1")
// and, when `limit' is not -1, with that file-size limit; its standard
// output and standard error go to pipes, which no such limit reaches.
// Without driver_args, the program gets only `args' (standard output
// still goes to `results' when rfd is "1").
child::outcome
run_on(const vup::tests::tc& tc, const std::string& prog,
       const std::string& rfd, int results, long long limit,
       const std::vector<std::string>& args = {}, bool driver_args = true)
{
    // Counts across all calls, so each run gets a fresh work directory: limited-1, limited-2 and
    // so on.
    static int serial = 0;
    const std::string bindir = tcvar::needed(tc, "testsdir");
    const std::string w = cases::make_dir(
        cases::cwd(), "limited-" + std::to_string(++serial));

    child::invocation s = cases::invoke(bindir + "/" + prog);
    // Help runs pass driver_args as false, so that -h is the only argument the program gets.
    if (driver_args)
        s.argv.insert(s.argv.end(), { "-r", rfd, "-s", bindir, "-w", w });
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.setenv["COLUMNS"] = "200";

    vup::io::pipe outp, errp;
    // With rfd "1" the results descriptor becomes the program's standard output and no results
    // descriptor is passed (-1). The standard-output pipe then stays unused and drains empty.
    const bool on_stdout = rfd == "1";

    // The limit holds for this process only while the child is started:
    // nothing is written here meanwhile.
    std::cout.flush();
    std::cerr.flush();
    // RLIMIT_FSIZE is inherited by the child across fork and exec, so it is lowered in this
    // process around the start and put back right after.
    struct rlimit old;
    if (::getrlimit(RLIMIT_FSIZE, &old) == -1)
        cases::failure("getrlimit", std::strerror(errno));
    // Only the soft limit changes and the hard limit stays, so restoring old is allowed. With
    // limit -1 the same values are simply set again.
    struct rlimit lim = old;
    if (limit != -1)
        lim.rlim_cur = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_FSIZE, &lim) == -1)
        cases::failure("setrlimit", std::strerror(errno));
    pid_t pid = -1;
    // If the start throws, the old limit is restored before the exception goes on, so this process
    // is not left limited.
    try {
        pid = child::start_fds(s, on_stdout ? results : outp.wend().get(),
                               errp.wend().get(), on_stdout ? -1 : results);
    } catch (...) {
        (void)::setrlimit(RLIMIT_FSIZE, &old);
        throw;
    }
    if (::setrlimit(RLIMIT_FSIZE, &old) == -1)
        cases::failure("setrlimit", std::strerror(errno));
    outp.wend().close();
    errp.wend().close();

    child::outcome o;
    // Standard output is read to its end before standard error; both write ends here were closed
    // first, so each read can reach end of file.
    o.out = drain(outp.rend());
    o.err = drain(errp.rend());
    // The status stored here is what exited and describe look at.
    o.status = child::wait_for(pid);
    return o;
}

// Mounts a file system of `size' bytes on dir, seen only by this process
// (the test case's own child) and what it starts.  Returns why that is not
// possible, or nothing.
std::string
mount_small_fs(const std::string& dir, size_t size)
{
    // A new mount namespace keeps the tmpfs out of view of processes outside it.
    if (::unshare(CLONE_NEWNS) == -1)
        return std::string("unshare: ") + std::strerror(errno);
    // Mounts in the new namespace are made private recursively, so the mount below does not
    // propagate back to the namespace this process came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        return std::string("private mounts: ") + std::strerror(errno);
    // size is in bytes. The tmpfs is mounted over dir itself, so files created in dir afterwards
    // land on it.
    const std::string opts = "size=" + std::to_string(size) + ",mode=0755";
    if (::mount("velkor-full", dir.c_str(), "tmpfs", 0, opts.c_str()) == -1)
        return std::string("tmpfs: ") + std::strerror(errno);
    // An empty string means success; any other text names the step that failed and why.
    return "";
}

} // namespace

class vupu_tc_same_bytes : public vup::tests::tc {
public:
    vupu_tc_same_bytes() : vup::tests::tc("same_bytes") {}

    void head() override
    {
        set_md_var("descr", "The C and C++ drivers write byte-identical "
                   "results, output and error streams");
    }

    void body() const override
    {
        // Each expectation runs through both programs. The C run is checked against the expected
        // text, and the C++ run against the C run, status included, so the two drivers are
        // compared byte for byte.
        for (const expected& e : { all_outcomes(), some_outcomes() }) {
            std::string what = "test cases:";
            for (const auto& n : e.names)
                what += " " + n;

            std::string cdir, cxxdir;
            const child::outcome c = run_outcomes(*this, "c_outcomes",
                                                    e.names, cdir);
            const child::outcome cxx = run_outcomes(*this, "cxx_outcomes",
                                                      e.names, cxxdir);

            // exited gets a bool here: status 1 is expected when any tc-end line says failed, and
            // 0 otherwise. So all_outcomes expects 1, and some_outcomes, whose three test cases
            // pass or skip, expects 0.
            if (!c.exited(e.results.find(", failed") != std::string::npos))
                cases::failure("C " + what, c.describe());
            if (c.results != e.results || c.out != e.out || c.err != e.err)
                cases::failure("C " + what, c.describe());
            if (cxx.status != c.status || cxx.results != c.results ||
                cxx.out != c.out || cxx.err != c.err)
                cases::failure("C++ " + what, cxx.describe());
        }

        // With the results on standard output or standard error, they mix
        // with the test cases' output in the same order.
        for (const char* rfd : { "1", "2" }) {
            // rfd "1" or "2" puts the results onto the program's own standard output or standard
            // error. c.results must then be empty, and the mixed stream must begin with the header
            // and hold silent's tc-end line.
            std::string cdir, cxxdir;
            const child::outcome c = run_outcomes(*this, "c_outcomes", {},
                                                    cdir, rfd);
            const child::outcome cxx = run_outcomes(*this, "cxx_outcomes",
                                                      {}, cxxdir, rfd);
            // Picks the stream that carried the results: standard output for "1", standard error
            // for "2".
            const std::string& mixed = rfd[0] == '1' ? c.out : c.err;
            if (!c.exited(1) || !c.results.empty() ||
                mixed.compare(0, 14, "Content-Type: ") != 0 ||
                mixed.find("tc-end: silent, passed\n") == std::string::npos)
                cases::failure(std::string("C -r ") + rfd, c.describe());
            if (cxx.status != c.status || cxx.results != c.results ||
                cxx.out != c.out || cxx.err != c.err)
                cases::failure(std::string("C++ -r ") + rfd, cxx.describe() +
                               " instead of " + c.describe());
        }

        // Listing, too, looks the same.
        std::string cdir, cxxdir;
        const child::outcome c = run_outcomes(*this, "c_outcomes",
                                                { "-l" }, cdir);
        const child::outcome cxx = run_outcomes(*this, "cxx_outcomes",
                                                  { "-l" }, cxxdir);
        const std::string list = listing();
        if (!c.exited(0) || c.out != list)
            cases::failure("C -l", c.describe());
        // The C++ listing must match the expected text and also the C run's standard error.
        if (!cxx.exited(0) || cxx.out != list || cxx.err != c.err)
            cases::failure("C++ -l", cxx.describe());
    }
};

class vupu_tc_read_back : public vup::tests::tc {
public:
    vupu_tc_read_back() : vup::tests::tc("read_back") {}

    void head() override
    {
        set_md_var("descr", "The results reader reads back what both "
                   "drivers write, with the side streams");
    }

    void body() const override
    {
        // Each test case's output lines sit between its start and end entries in the order they
        // were written; passes wrote out, err, out.
        const std::vector<std::string> all = {
            "ntcs 6",
            "start passes", "out out of passes", "err err of passes",
            "out more out of passes", "end passed",
            "start fails", "out out of fails",
            "end failed: Failed reason, comma: colon",
            "start skips", "err err of skips",
            "end skipped: Skipped on purpose",
            "start newlines",
            "end failed: BOGUS REASON (THE ORIGINAL HAD NEWLINES): "
            "First line<<NEWLINE>>Second line",
            "start silent", "end passed",
            "start verbose", "end failed: " + long_reason(),
            "eof",
        };
        // Three test cases, in the argument order skips, silent, passes.
        const std::vector<std::string> some = {
            "ntcs 3",
            "start skips", "err err of skips",
            "end skipped: Skipped on purpose",
            "start silent", "end passed",
            "start passes", "out out of passes", "err err of passes",
            "out more out of passes", "end passed",
            "eof",
        };
        const std::pair<std::vector<std::string>,
                        std::vector<std::string> > runs[] = {
            { {}, all },
            { { "s*", "passes" }, some },
        };

        // Every run of either program is read back from the files it left, so both drivers must
        // write what the reader turns into the same calls.
        for (const auto& r : runs) {
            for (const char* prog : { "c_outcomes", "cxx_outcomes" }) {
                std::string dir;
                (void)run_outcomes(*this, prog, r.first, dir);
                const std::vector<std::string> calls = read_back(dir);
                if (calls != r.second)
                    cases::failure(std::string(prog) + " read back",
                                   "[" + join(calls) + "] instead of [" +
                                   join(r.second) + "]");
            }
        }

        // Read while the program runs, through pipes, all output of each
        // test case reaches its callbacks too.
        for (const char* prog : { "c_outcomes", "cxx_outcomes" }) {
            // Both sides go through by_stream, because pipes do not keep the order between the two
            // output streams; for passes the expected out, err, out becomes out, out, err.
            const std::vector<std::string> calls =
                by_stream(read_live(*this, prog, {}));
            if (calls != by_stream(all))
                cases::failure(std::string(prog) + " read live",
                               "[" + join(calls) + "] instead of [" +
                               join(by_stream(all)) + "]");
        }
    }
};

class vupu_tc_exit_handlers : public vup::tests::tc {
public:
    vupu_tc_exit_handlers() : vup::tests::tc("exit_handlers") {}

    void head() override
    {
        set_md_var("descr", "Test cases end with exit(): buffered output "
                   "of a body or a cleanup step reaches its file and its "
                   "exit handlers run, in C and in C++");
    }

    void body() const override
    {
        // Four test cases; the cleanup test case is expected to pass.
        const std::string results = cases::tcs({
            { "pass", "passed" },
            { "fail", "failed, Failed on purpose" },
            { "skip", "skipped, Skipped on purpose" },
            { "cleanup", "passed" },
        });
        for (const char* prog : { "c_exit_handlers", "cxx_exit_handlers" }) {
            // A separate output directory per program, given to the test cases as the variable
            // outdir.
            const std::string out = cases::make_dir(cases::cwd(),
                                                    std::string(prog) +
                                                    "-out");
            std::string dir;
            const child::outcome o = run_outcomes(*this, prog,
                                                  { "-v", "outdir=" + out },
                                                  dir);
            // Exit status 1, because fail fails.
            if (!o.exited(1) || o.results != results)
                cases::failure(prog, o.describe());
            // Each test case must leave a stream file holding exactly its one buffered line, and a
            // handler file written by its exit handler.
            for (const char* tc : { "pass", "fail", "skip", "cleanup" }) {
                const std::string base = out + "/" + tc;
                const std::string line = child::read_file(base + ".stream");
                if (line != std::string("line of ") + tc + "\n")
                    cases::failure(std::string(prog) + " " + tc,
                                   "stream file holds '" + line + "'");
                if (child::read_file(base + ".handler") != "handler ran\n")
                    cases::failure(std::string(prog) + " " + tc,
                                   "the exit handler did not run");
            }
        }
    }
};

class vupu_tc_full_disk : public vup::tests::tc {
public:
    vupu_tc_full_disk() : vup::tests::tc("full_disk") {}

    void head() override
    {
        set_md_var("descr", "A results descriptor that is not open, is full "
                   "or takes only part of a write ends either driver with "
                   "one line that names the descriptor and the cause, and "
                   "exit status 1; a results file keeps the whole lines "
                   "that fitted, each once, and nothing of the line that "
                   "did not");
        // The table below starts both programs for every entry, with three entries per results
        // line, and the listing and help sweeps add more runs still.
        set_md_var("timeout", "600");
    }

    void body() const override
    {
        // closed passes no descriptor at all. file_size lowers RLIMIT_FSIZE to the room. small_fs
        // fills a one-page tmpfs until only the room is left. dev_full writes to /dev/full, where
        // every write fails with ENOSPC.
        enum kind { closed, file_size, small_fs, dev_full };
        struct full_case {
            std::string what;
            kind how;
            // "3" for a results descriptor, "1" for results on standard output.
            std::string rfd;
            // Where the room ends (file_size and small_fs): `plus' bytes
            // after the text `at' of what the file holds after a whole run,
            // or after its start.
            std::string at;
            size_t plus;
            // The errno whose strerror text the error line must end with.
            int cause;
        };
        const expected all = all_outcomes();
        const std::string& stream = all.results;

        // Where each line ends; the header block counts as one line.
        std::vector<size_t> ends = { stream.find("\n\n") + 2 };
        while (ends.back() < stream.size())
            ends.push_back(stream.find('\n', ends.back()) + 1);

        // closed expects EBADF, and /dev/full expects ENOSPC both as descriptor 3 and as standard
        // output. The tmpfs row ends the room 10 bytes into newlines' tc-end line.
        std::vector<full_case> table = {
            { "results descriptor not open", closed, "3", "", 0, EBADF },
            { "results on /dev/full", dev_full, "3", "", 0, ENOSPC },
            { "results on standard output, which is /dev/full", dev_full,
              "1", "", 0, ENOSPC },
            { "full file system in a tc-end line", small_fs, "3",
              "tc-end: newlines", 10, ENOSPC },
        };
        // A file-size limit at the start, in the middle and before the
        // newline of every line.
        for (size_t i = 0, start = 0; i < ends.size(); start = ends[i++]) {
            // The label quotes the first 20 bytes of the line. The room takes the line's first
            // offset, its middle and its newline's offset as a byte count: at start nothing of the
            // line fits, and at ends[i] - 1 all of it fits but its newline.
            const std::string line = stream.substr(start, 20);
            for (size_t room : { start, (start + ends[i]) / 2,
                                 ends[i] - 1 }) {
                // A line of one or two bytes makes two of the three values equal; for a two-byte
                // line at offset 100 the rooms are 100, 101, 101, and the repeat is dropped.
                // Comparing with the last entry is enough, since equal values come one after
                // another.
                if (table.back().how == file_size &&
                    table.back().plus == room)
                    continue;
                table.push_back({ "file-size limit at byte " +
                                      std::to_string(room) +
                                      ", in the line starting '" + line +
                                      "'", file_size, "3", "", room,
                                  EFBIG });
            }
        }
        // The same on standard output, which holds the test cases' own
        // output too, in the last line.
        for (size_t plus : { 0, 9000 })
            table.push_back({ "file-size limit " + std::to_string(plus) +
                                  " bytes into the last line, on standard "
                                  "output", file_size, "1",
                              "tc-end: verbose", plus, EFBIG });

        // What each program writes to standard output, with the results.
        std::map<std::string, std::string> on_stdout;
        // One unlimited run per program with results on standard output. The file it leaves is
        // what standard output holds when nothing fails, and the standard-output rows find their
        // limits in it.
        for (const std::string prog : { "c_outcomes", "cxx_outcomes" }) {
            const std::string path = cases::cwd() + "/" + prog + ".out";
            vup::io::file_handle fh(
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
            (void)run_on(*this, prog, "1", fh.get(), -1);
            on_stdout[prog] = child::read_file(path);
        }

        // Writes past the limit fail with EFBIG instead of ending the
        // program: each driver ignores SIGXFSZ itself (and its test cases'
        // children put the default back).
        std::string fs_unavailable;
        // Numbers the directories full-1, full-2 and so on; the later list- and help- directories
        // continue the same count.
        int serial = 0;
        for (const full_case& c : table) {
            const std::string dir = cases::make_dir(
                cases::cwd(), "full-" + std::to_string(++serial));
            const std::string file = dir + "/results";
            std::string filler;
            if (c.how == small_fs) {
                // One page, of which the results get `room' bytes.
                const size_t page = ::sysconf(_SC_PAGESIZE);
                fs_unavailable = mount_small_fs(dir, page);
                if (!fs_unavailable.empty())
                    continue;
                // The filler takes the page down to the room. With c.at at offset A in the stream
                // and plus 10, it is page - A - 10 bytes, so the results can grow to A + 10 bytes,
                // ending 10 bytes into newlines' tc-end line.
                filler.assign(page - stream.find(c.at) - c.plus, '#');
            }

            for (const std::string prog : { "c_outcomes", "cxx_outcomes" }) {
                const std::string what = prog + ", " + c.what;
                const bool cxx = prog == "cxx_outcomes";

                // What the file holds once the run has ended: every line
                // that fitted whole.  The C++ driver writes the header
                // block and the count line in one go.
                const std::string& full =
                    c.rfd == "1" ? on_stdout[prog] : stream;
                // room becomes an absolute byte count: plus alone when at is empty, otherwise plus
                // bytes past at. For the 9000 row it is 9000 bytes past where "tc-end: verbose"
                // starts in that program's standard output.
                size_t room = c.plus;
                if (!c.at.empty()) {
                    const size_t at = full.find(c.at);
                    if (at == std::string::npos)
                        cases::failure(what, "no such text in the stream");
                    room += at;
                }
                // keep is the end of the last whole line within room. The scan starts at the
                // header's last newline for C and at the count line's newline for C++, so C++
                // keeps nothing unless header and count both fit. With room = ends[0] + 3, C keeps
                // the header block (ends[0] bytes) and C++ keeps 0.
                size_t keep = 0;
                for (size_t i = ends[cxx ? 1 : 0] - 1; i < room; i++)
                    if (full[i] == '\n')
                        keep = i + 1;
                // In the tmpfs case the file also holds the filler ahead of the results.
                const std::string whole = filler + full.substr(0, keep);

                const std::string path =
                    c.how == dev_full ? std::string("/dev/full") : file;
                // closed gets an invalid handle, passed on as -1, so the program starts with no
                // descriptor where its results should go.
                vup::io::file_handle fh = c.how == closed ?
                    vup::io::file_handle() :
                    vup::io::file_handle(::open(
                        path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
                // The filler goes through the same descriptor first; the child inherits that
                // descriptor, so its writes continue after the filler.
                if (!filler.empty() &&
                    ::write(fh.get(), filler.data(), filler.size()) !=
                        static_cast<ssize_t>(filler.size()))
                    cases::failure(what, "cannot write the filler");

                // Only file_size rows set a limit, equal to room; their file starts empty, so the
                // limit counts the program's own bytes.
                const child::outcome o = run_on(
                    *this, prog, c.rfd, fh.is_valid() ? fh.get() : -1,
                    c.how == file_size ? static_cast<long long>(room) : -1);

                // Standard error holds what the test cases that ran wrote
                // there, then one line that says what failed.
                const std::string said =
                    prog + ": ERROR: " +
                    (c.how == closed && cxx ?
                         "Results file descriptor 3 is not open." :
                         "Failed to write to file descriptor " + c.rfd +
                             ": " + std::strerror(c.cause)) + "\n";
                const std::string& err = o.err;
                // Everything before the last line must be a prefix of what a full run writes to
                // standard error, so the test cases that ran before the failure wrote their usual
                // text. The size test is evaluated before before is used.
                const size_t before = err.size() - said.size();
                if (!o.exited(1) || err.size() < said.size() ||
                    err.compare(before, said.size(), said) != 0 ||
                    all.err.compare(0, before, err, 0, before) != 0)
                    cases::failure(what, o.describe());

                // Every whole line that fitted, once, and nothing after
                // them.
                if (c.how == file_size || c.how == small_fs) {
                    const std::string got = child::read_file(file);
                    if (got != whole)
                        cases::failure(what, "results file holds '" + got +
                                       "' instead of '" + whole + "'");
                }
            }
        }

        // A listing that reaches a file-size limit keeps its whole lines
        // too, and says so on one line.
        const std::string list = listing();
        // The listing goes to standard output, and the same three rooms per line are tried. Each
        // time the file must hold exactly the lines before the cut one, and the error must name
        // standard output with EFBIG's text.
        for (size_t start = 0; start < list.size();
             start = list.find('\n', start) + 1) {
            // end is one past this line's newline, and the loop then moves start to it.
            const size_t end = list.find('\n', start) + 1;
            for (size_t room : { start, (start + end) / 2, end - 1 }) {
                for (const std::string prog :
                     { "c_outcomes", "cxx_outcomes" }) {
                    const std::string what = prog + ", listing, file-size "
                        "limit at byte " + std::to_string(room);
                    // A fresh directory for every listing run, continuing the shared count.
                    const std::string path = cases::make_dir(
                        cases::cwd(), "list-" + std::to_string(++serial)) +
                        "/out";
                    vup::io::file_handle fh(::open(
                        path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
                    const child::outcome o = run_on(
                        *this, prog, "1", fh.get(),
                        static_cast<long long>(room), { "-l" });
                    if (!o.exited(1) ||
                        o.err != prog + ": ERROR: Cannot write to standard "
                                 "output: " + std::strerror(EFBIG) + "\n")
                        cases::failure(what, o.describe());
                    const std::string got = child::read_file(path);
                    if (got != list.substr(0, start))
                        cases::failure(what, "standard output holds '" +
                                       got + "'");
                }
            }
        }

        // So does the help (-h), each program's own.
        for (const std::string prog : { "c_outcomes", "cxx_outcomes" }) {
            const std::string dir = cases::make_dir(
                cases::cwd(), "help-" + std::to_string(++serial));
            const std::string all_path = dir + "/all";
            vup::io::file_handle all_fh(::open(
                all_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
            // An unlimited -h run without driver options gives the full help text first, with exit
            // 0 and an empty standard error; its lines then set the rooms tried below.
            const child::outcome all = run_on(*this, prog, "1", all_fh.get(),
                                              -1, { "-h" }, false);
            const std::string help = child::read_file(all_path);
            if (!all.exited(0) || !all.err.empty() ||
                help.find("Available options:\n") == std::string::npos)
                cases::failure(prog + ", help", all.describe());
            for (size_t start = 0; start < help.size();
                 start = help.find('\n', start) + 1) {
                const size_t end = help.find('\n', start) + 1;
                for (size_t room : { start, (start + end) / 2, end - 1 }) {
                    const std::string what = prog + ", help, file-size "
                        "limit at byte " + std::to_string(room);
                    const std::string path = dir + "/at-" +
                        std::to_string(room);
                    vup::io::file_handle fh(::open(
                        path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
                    const child::outcome o = run_on(
                        *this, prog, "1", fh.get(),
                        static_cast<long long>(room), { "-h" }, false);
                    // As with the listing: exit 1, one error line naming standard output, and only
                    // the help lines before the cut one in the file.
                    if (!o.exited(1) ||
                        o.err != prog + ": ERROR: Cannot write to standard "
                                 "output: " + std::strerror(EFBIG) + "\n")
                        cases::failure(what, o.describe());
                    const std::string got = child::read_file(path);
                    if (got != help.substr(0, start))
                        cases::failure(what, "standard output holds '" +
                                       got + "'");
                }
            }
        }

        // Reached only when a tmpfs row was skipped; the outcome is then a skip, carrying the
        // reason from mount_small_fs.
        if (!fs_unavailable.empty())
            skip("No file system of a page could be mounted (" +
                 fs_unavailable + "); the other cases passed");
    }
};

class vupu_tc_body_xfsz : public vup::tests::tc {
public:
    vupu_tc_body_xfsz() : vup::tests::tc("body_xfsz") {}

    void head() override
    {
        set_md_var("descr", "The C++ driver ignores SIGXFSZ for its own "
                   "writes; this body, its test case's child, has the "
                   "default back, as a program its user started would");
    }

    void body() const override
    {
        struct sigaction own;
        if (::sigaction(SIGXFSZ, nullptr, &own) == -1)
            fail(std::string("sigaction: ") + std::strerror(errno));
        // The body checks its own disposition: a handler installed with SA_SIGINFO, an ignored
        // SIGXFSZ and a caught SIGXFSZ all fail it.
        if ((own.sa_flags & SA_SIGINFO) || own.sa_handler != SIG_DFL)
            fail("SIGXFSZ does not have its default disposition in the body");
    }
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    // The five test cases are handed to run_tp in this order.
    tcs.push_back(new vupu_tc_same_bytes());
    tcs.push_back(new vupu_tc_read_back());
    tcs.push_back(new vupu_tc_exit_handlers());
    tcs.push_back(new vupu_tc_full_disk());
    tcs.push_back(new vupu_tc_body_xfsz());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
