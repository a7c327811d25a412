// Tests of the C++ binding's own machinery: the descriptor stream buffer
// under interrupted writes, the driver's results descriptor and empty paths,
// exceptions around heads, bodies and cleanups, the destructors that may
// throw, and the results reader over hung-up side streams.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vup-c++.hpp>

#include "child.hpp"

namespace {

// Runs prog with args; descriptor 3 collects the results when fd3 is true
// and is closed otherwise.
child::outcome
run_child(const std::string& prog, const std::vector<std::string>& args,
          bool fd3)
{
    // The child's argv starts with the program path and then the operands in order. COLUMNS is
    // forced to the empty text so the child never sees the caller's value. That keeps the exact
    // comparisons of standard output and standard error the same whatever shell runs the suite.
    child::invocation inv;
    inv.argv.push_back(prog);
    inv.argv.insert(inv.argv.end(), args.begin(), args.end());
    inv.setenv["COLUMNS"] = "";
    // With results false, the child starts with descriptor 3 closed, which the driver_arguments
    // cases rely on when they expect "is not open".
    inv.results = fd3;
    return child::run(inv);
}

} // namespace

// ------------------------------------------------------------------------

class vupu_tc_application_frame : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "The application frame's help text, operands "
                            "and the messages for what its main throws");
    }

    // Every case runs hx_cxxapp as a separate process with descriptor 3 closed. Each case compares
    // the exit status and both streams exactly, so a single changed character in a message fails
    // it.
    void body() const override
    {
        // The helper programs are looked up under the srcdir configuration variable, not the
        // current directory, because the test runs in its own work directory.
        const std::string prog = get_config_var("srcdir") + "/hx_cxxapp";
        // The wrapper rejoins the notice's words with single blanks.
        const std::string notice =
            "hx_cxxapp: This is probably a bug in hx_cxxapp or one of the "
            "libraries it uses. Please report this problem to "
            VUP_PACKAGE_BUGREPORT " and provide as many details as possible "
            "describing how you got to this condition.\n";

        // Each row gives the operands, the expected exit status and the exact standard output and
        // standard error. "--" ends option parsing, so "-a" reaches main as an operand and prints
        // as "[-a]". After the first operand "print", a later "-h" is an operand too, not a help
        // request. A std::runtime_error gives one ERROR line. A std::logic_error or a thrown int
        // adds the bug notice. The 5000-character usage message is expected cut to 4095
        // characters, followed by the hint line.
        const struct {
            std::vector<std::string> args;
            int status;
            std::string out, err;
        } cases[] = {
            {{"-h"}, 0,
             "Usage: hx_cxxapp [options]\n\n"
             "An application frame without options.\n\n"
             "Available options:\n"
             "    -h     Shows this help message\n\n"
             "For more details please see x(1).\n",
             ""},
            {{"--", "-a", "b"}, 3, "[-a][b]\n", ""},
            {{"print", "-h"}, 3, "[print][-h]\n", ""},
            {{"runtime"}, 1, "", "hx_cxxapp: ERROR: a runtime error\n"},
            {{"logic"}, 1, "",
             "hx_cxxapp: ERROR: Caught unexpected error: a logic error\n"
             "hx_cxxapp: \n" + notice},
            {{"int"}, 1, "",
             "hx_cxxapp: ERROR: Caught unknown error\nhx_cxxapp: \n" +
                 notice},
            {{"usage"}, 1, "",
             "hx_cxxapp: ERROR: " + std::string(4095, 'x') + "\n"
             "hx_cxxapp: Type `hx_cxxapp -h' for more details.\n"},
        };

        // A row's expected status 3 is main's own return value. Status 0 comes from help, and
        // status 1 from every reported error.
        for (const auto& c : cases) {
            const child::outcome o = run_child(prog, c.args, false);
            VUP_CHECK_EQUAL(o.exit_status(), c.status);
            VUP_CHECK_EQUAL(o.out, c.out);
            VUP_CHECK_EQUAL(o.err, c.err);
        }
    }

public:
    vupu_tc_application_frame() : vup::tests::tc("application_frame") {}
};

// ------------------------------------------------------------------------

class vupu_tc_full_stdout : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Programs on the application frame whose "
                            "standard output is a full device report it "
                            "and exit 1, whether the output was flushed "
                            "line by line, at exit or when the buffer "
                            "filled");
    }

    // Both helper programs are covered because the application frame and the test-program driver
    // each have to notice the failed write on their own.
    void body() const override
    {
        const std::string srcdir = get_config_var("srcdir");
        // The expected standard error is the program name followed by this text, so the message
        // has to carry the failing errno text exactly.
        const std::string full =
            ": ERROR: Cannot write to standard output: No space left on "
            "device\n";

        // The short help text and the single "[print][a]" line are written in small amounts. The
        // 100000-character operand is big enough to fill the output buffer before any flush, which
        // covers the third path named in the description.
        const struct {
            std::string prog;
            std::vector<std::string> args;
        } cases[] = {
            {"hx_cxxapp", {"-h"}},
            {"hx_cxxapp", {"print", "a"}},
            {"hx_cxxapp", {"print", std::string(100000, 'x')}},
            {"hx_cxxlib", {"-h"}},
            {"hx_cxxlib", {"-s", srcdir, "-l"}},
        };

        for (const auto& c : cases) {
            child::invocation inv;
            // The shell points standard output at /dev/full, where every write fails with ENOSPC,
            // and then execs the program. "sh" fills $0, so "$@" starts with the program path, and
            // the operands appended below follow it.
            inv.argv = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh",
                        srcdir + "/" + c.prog};
            inv.argv.insert(inv.argv.end(), c.args.begin(), c.args.end());
            inv.setenv["COLUMNS"] = "";
            const child::outcome o = child::run(inv);
            // Every case must exit 1 even though the same runs with a working standard output
            // would succeed.
            VUP_CHECK_EQUAL(o.exit_status(), 1);
            VUP_CHECK_EQUAL(o.err, c.prog + full);
        }
    }

public:
    vupu_tc_full_stdout() : vup::tests::tc("full_stdout") {}
};

// ------------------------------------------------------------------------

namespace {

// Returns true only when to_type<T> throws std::runtime_error with exactly the conversion message,
// and false when the text converts. An exception of any other type passes out to the calling test.
template <typename T>
bool
refused(const std::string& text)
{
    try {
        (void)vup::text::to_type<T>(text);
        return false;
    } catch (const std::runtime_error& e) {
        return std::string(e.what()) ==
               "Cannot convert string to requested type";
    }
}

} // namespace

class vupu_tc_to_type_ranges : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "to_type refuses a negative text for every "
                            "unsigned type, as it refuses one that "
                            "overflows, and still reads the whole range");
    }

    void body() const override
    {
        using vup::text::to_type;
        // Each text carries a minus sign, some after leading blanks or a tab. Even "-0", whose
        // value would fit, must be refused by all four unsigned widths.
        for (const std::string text : {"-1", " -1", "-0", "-5", "\t-7"}) {
            VUP_CHECK(refused<unsigned short>(text));
            VUP_CHECK(refused<unsigned>(text));
            VUP_CHECK(refused<unsigned long>(text));
            VUP_CHECK(refused<unsigned long long>(text));
        }
        // Appending a "0" to the largest unsigned value multiplies it by ten. With a 32-bit
        // unsigned, "4294967295" becomes "42949672950", which has to be refused as an overflow and
        // not wrapped.
        VUP_CHECK(refused<unsigned>(
            std::to_string(std::numeric_limits<unsigned>::max()) + "0"));

        // The accepted cases show the other side of the refusals. A leading "+" and a leading
        // blank are fine, the largest unsigned long reads back unchanged, and signed types still
        // take negative texts.
        VUP_CHECK_EQUAL(to_type<unsigned>("+5"), 5u);
        VUP_CHECK_EQUAL(to_type<unsigned long>(" 0"), 0ul);
        VUP_CHECK_EQUAL(to_type<unsigned long>(std::to_string(
                            std::numeric_limits<unsigned long>::max())),
                        std::numeric_limits<unsigned long>::max());
        VUP_CHECK_EQUAL(to_type<int>("-1"), -1);
        VUP_CHECK_EQUAL(to_type<long>("-5"), -5l);
    }

public:
    vupu_tc_to_type_ranges() : vup::tests::tc("to_type_ranges") {}
};

// ------------------------------------------------------------------------

namespace {

// Runs what in a child and returns what it wrote to standard error.
template <class F>
std::string
stderr_of(F what)
{
    // The child's standard error goes to a file named "stderr" in the current directory, which is
    // the test case's work directory.
    const std::string file = vup::fs::get_current_dir().str() + "/stderr";
    // Both streams are flushed before fork so the child does not inherit buffered text and write
    // it out a second time.
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    if (pid == -1)
        throw std::runtime_error("fork failed");
    // In the child, a failure to open or redirect ends the process with status 1 before what runs,
    // and the parent then reads whatever the file holds.
    if (pid == 0) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                              0644);
        if (fd == -1 || ::dup2(fd, STDERR_FILENO) == -1)
            std::_Exit(1);
        what();
        // std::_Exit ends the child without running exit handlers or flushing stdio, so only what
        // reached descriptor 2 lands in the file. This exit is reached only if what returns.
        std::_Exit(0);
    }
    // The child's exit status is not examined. The caller judges the outcome only by the text the
    // child left in the file.
    child::wait_for(pid);
    return child::read_file(file);
}

// Line number `line' (from 1) of the file at path, or the empty text.
std::string
line_of(const std::string& path, unsigned long line)
{
    std::ifstream is(path.c_str());
    std::string text;
    for (unsigned long i = 0; i < line && std::getline(is, text); i++)
        continue;
    return is ? text : std::string();
}

} // namespace

class vupu_tc_precondition_reports : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "The C++ binding's precondition reports name "
                            "the source file by its path in the source tree "
                            "and the line of the check");
        // Declares that the test case needs the topsrcdir configuration variable, which the body
        // reads to open the reporting source file.
        set_md_var("require.config", "topsrcdir");
    }

    void body() const override
    {
        const std::string top = get_config_var("topsrcdir");
        // Each row pairs the exact text of a precondition expression with a function that breaks
        // it. The function takes no arguments so it can be passed straight to stderr_of.
        const struct {
            const char* expr;
            void (*what)();
        } cases[] = {
            {"has(varname)",
             []() { (void)vup::config::get("vup_no_such_variable"); }},
            {"!delim.empty()", []() { (void)vup::text::split("a b", ""); }},
            {"prog.find('/') == std::string::npos",
             []() { (void)vup::fs::have_prog_in_path("bin/sh"); }},
            {"reason.find('\\n') == std::string::npos",
             []() {
                 // The writer is given a reason containing a newline, which its end_tp
                 // precondition forbids.
                 std::ostringstream os;
                 vup::formats::vup_tps_writer w(os);
                 w.end_tp("two\nlines");
             }},
        };

        const std::string marker = ": Precondition check failed at ";
        for (const auto& c : cases) {
            const std::string err = stderr_of(c.what);
            // The report is expected to continue after the marker as "file:line: expression". For
            // "lib/x.cpp:42: has(varname)", file is "lib/x.cpp". strtoul starts just after the
            // first colon, reads 42 and stops at the next colon. The expression is then compared
            // just past the ": " that follows.
            const std::string::size_type at = err.find(marker);
            VUP_CHECK(at != std::string::npos);
            const std::string rest = err.substr(at + marker.length());
            const std::string::size_type colon = rest.find(':');
            VUP_CHECK(colon != std::string::npos);
            const std::string file = rest.substr(0, colon);
            const unsigned long line = std::strtoul(rest.c_str() + colon + 1,
                                                    nullptr, 10);
            VUP_CHECK(rest.compare(rest.find(": ", colon) + 2,
                                   std::strlen(c.expr), c.expr) == 0);
            // The file is named from the top of the source tree, and its
            // line holds the check.
            VUP_CHECK(!file.empty() && file[0] != '/');
            // The named file is opened relative to topsrcdir. The reported line must contain
            // "VUPXX_PRE(" immediately followed by the expression, which proves both the path and
            // the line.
            const std::string source = line_of(top + "/" + file, line);
            VUP_CHECK(source.find(std::string("VUPXX_PRE(") + c.expr) !=
                      std::string::npos);
        }
    }

public:
    vupu_tc_precondition_reports() : vup::tests::tc("precondition_reports") {}
};

// ------------------------------------------------------------------------

namespace {

// Counts SIGALRM deliveries. volatile sig_atomic_t is the type a handler may write and the
// interrupted code may then read.
volatile sig_atomic_t alarms = 0;

void
on_alarm(int)
{
    alarms = alarms + 1;
}

} // namespace

class vupu_tc_systembuf_interrupted_writes : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Writes through a postream into a slow pipe "
                            "while a timer interrupts the writes; every "
                            "byte arrives once and in order");
    }

    void body() const override
    {
        // One MiB of data, so the writer keeps running long enough for many 500-microsecond timer
        // periods to pass.
        const size_t total = 1024 * 1024;
        std::string data(total, '\0');
        // The letter steps by 7 per byte and shifts by one more every 251 bytes. For example, byte
        // 0 is 'a', byte 1 is 'h' and byte 251 is 'q' ((1757 + 1) % 26 = 16). A chunk lost,
        // repeated or put out of order therefore changes the content and not just the length.
        for (size_t i = 0; i < total; i++)
            data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);

        vup::io::pipe p;
        pid_t pid = ::fork();
        VUP_CHECK(pid != -1);
        // The child closes its copy of the write end. Otherwise read would never return 0, because
        // the child itself would still hold a writer.
        if (pid == 0) {
            p.wend().close();
            int out = ::open("received", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out == -1)
                ::_exit(1);
            // The read size of 997 does not line up with the parent's 1000-byte writes, so chunk
            // boundaries differ on the two sides.
            char buf[997];
            ssize_t n;
            // EINTR is retried. Any other read error, or a short write to the file, ends the child
            // with status 1, which the parent checks.
            while ((n = ::read(p.rend().get(), buf, sizeof(buf))) != 0) {
                if (n == -1) {
                    if (errno == EINTR)
                        continue;
                    ::_exit(1);
                }
                if (::write(out, buf, n) != n)
                    ::_exit(1);
                ::usleep(50);
            }
            ::close(out);
            ::_exit(0);
        }
        // The parent keeps only the write end, so the child sees end of file once every writer is
        // gone.
        p.rend().close();

        {
            // on_alarm is installed for SIGALRM only within this block, and the timer is started
            // and stopped inside it.
            vup::signals::signal_programmer sp(SIGALRM, on_alarm);
            // The timer first fires after 500 microseconds and then every 500 microseconds while
            // the data is written.
            struct itimerval itv;
            itv.it_interval.tv_sec = 0;
            itv.it_interval.tv_usec = 500;
            itv.it_value = itv.it_interval;
            VUP_CHECK(::setitimer(ITIMER_REAL, &itv, NULL) != -1);

            {
                vup::io::postream os(p.wend());
                // The data goes out in 1000-byte pieces: 1048 full pieces and a last one of 576
                // bytes, since min caps the final length at what remains.
                for (size_t i = 0; i < total; i += 1000)
                    os.write(data.data() + i,
                             std::min<size_t>(1000, total - i));
                // good() after the flush shows that no interrupted or partial write was reported
                // as a failure.
                os.flush();
                VUP_CHECK(os.good());
            }

            // Both fields are zeroed, which disarms the timer before the handler's scope ends.
            itv.it_value.tv_usec = 0;
            itv.it_interval.tv_usec = 0;
            ::setitimer(ITIMER_REAL, &itv, NULL);
        }

        int status;
        // waitpid is retried on EINTR. Any other failure counts as a check failure on every pass
        // of the loop.
        while (::waitpid(pid, &status, 0) == -1)
            VUP_CHECK(errno == EINTR);
        VUP_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // At least one alarm must have been delivered, or the run never exercised an interrupted
        // write.
        VUP_CHECK(alarms > 0);

        // The size is checked first so that a length mismatch is reported as a number rather than
        // as two long texts.
        std::string received = child::read_file("received");
        VUP_CHECK_EQUAL(received.size(), total);
        VUP_CHECK(received == data);
    }

public:
    vupu_tc_systembuf_interrupted_writes() :
        vup::tests::tc("systembuf_interrupted_writes")
    {
    }
};

// ------------------------------------------------------------------------

class vupu_tc_driver_arguments : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Runs a test program with unusual -r, -s and "
                            "-w arguments and checks where its results go "
                            "and which errors it reports");
    }

    void body() const override
    {
        // Every case passes -s and -w before its own arguments, with the work directory set to the
        // current one.
        const std::string prog = get_config_var("srcdir") + "/hx_cxxlib";
        const std::string srcdir = get_config_var("srcdir");
        const std::string workdir = vup::fs::get_current_dir().str();
        // This is the exact results text of hx_cxxlib's single passing case, used wherever a case
        // expects the results on some stream.
        const std::string results =
            "Content-Type: application/X-vup-tcs; version=\"1\"\n"
            "\n"
            "tcs-count: 1\n"
            "tc-start: main\n"
            "tc-end: main, passed\n";

        // Each row gives the -r value, whether descriptor 3 is open, and where the results text
        // should appear. "abc" puts it on standard output, "3x" on descriptor 3 and "2" on
        // standard error. "-1" and "99999999999" are usage errors with the hint line. "9" is a
        // valid number but not open, so its error carries no hint.
        struct {
            std::vector<std::string> args;
            bool fd3;
            int status;
            std::string out, err, fd3_text;
        } cases[] = {
            {{"-r", "abc"}, false, 0, results, "", ""},
            {{"-r", "3x"}, true, 0, "", "", results},
            {{"-r", "2"}, false, 0, "", results, ""},
            {{"-r", "-1"}, false, 1, "",
             "hx_cxxlib: ERROR: Invalid results file descriptor -1.\n"
             "hx_cxxlib: Type `hx_cxxlib -h' for more details.\n", ""},
            {{"-r", "99999999999"}, false, 1, "",
             "hx_cxxlib: ERROR: Invalid results file descriptor "
             "99999999999.\n"
             "hx_cxxlib: Type `hx_cxxlib -h' for more details.\n", ""},
            {{"-r", "9"}, false, 1, "",
             "hx_cxxlib: ERROR: Results file descriptor 9 is not open.\n",
             ""},
        };

        for (const auto& c : cases) {
            std::vector<std::string> args = {"-s", srcdir, "-w", workdir};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const child::outcome o = run_child(prog, args, c.fd3);
            VUP_CHECK_EQUAL(o.exit_status(), c.status);
            VUP_CHECK_EQUAL(o.out, c.out);
            VUP_CHECK_EQUAL(o.err, c.err);
            // Descriptor 3's text is compared only when the child was given that descriptor.
            if (c.fd3)
                VUP_CHECK_EQUAL(o.results, c.fd3_text);
        }

        // An empty path is refused with a message, not a crash.
        struct {
            std::vector<std::string> args;
            std::string err;
        } empty[] = {
            {{"-s", ""}, "hx_cxxlib: ERROR: -s requires a non-empty "
                         "argument\n"},
            {{"-s", srcdir, "-w", ""}, "hx_cxxlib: ERROR: -w requires a "
                                       "non-empty argument\n"},
        };
        // Each empty path ends with status 1, nothing on standard output and a single error line
        // with no usage hint.
        for (const auto& c : empty) {
            const child::outcome o = run_child(prog, c.args, false);
            VUP_CHECK_EQUAL(o.exit_status(), 1);
            VUP_CHECK_EQUAL(o.out, "");
            VUP_CHECK_EQUAL(o.err, c.err);
        }
    }

public:
    vupu_tc_driver_arguments() : vup::tests::tc("driver_arguments") {}
};

// ------------------------------------------------------------------------

namespace {

// The head sets its metadata before throwing, so init has already created state that must be
// released while the exception unwinds.
class throwing_head : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Throws from its head");
        throw std::runtime_error("head failed");
    }

    void body() const override {}

public:
    throwing_head() : vup::tests::tc("throwing_head") {}
};

class throwing_body : public vup::tests::tc {
    void head() override {}

    void body() const override
    {
        throw std::runtime_error("body failed");
    }

public:
    throwing_body() : vup::tests::tc("throwing_body") {}
};

// The body succeeds and only cleanup throws, so that failure is not mixed up with a body failure.
class throwing_cleanup : public vup::tests::tc {
    void head() override {}
    void body() const override {}

    void cleanup() const override
    {
        throw std::runtime_error("cleanup failed");
    }

public:
    throwing_cleanup() : vup::tests::tc("throwing_cleanup") {}
};

} // namespace

class vupu_tc_head_exception : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "An exception from a head leaves init after the "
                            "test case's C objects are released");
    }

    void body() const override
    {
        // The balance is taken before the test case exists. Matching it afterwards shows that
        // everything init created was released.
        const ssize_t before = vup_object_balance();
        {
            throwing_head t;
            std::map<std::string, std::string> config;
            config["a"] = "b";
            std::string what;
            try {
                t.init(config);
            } catch (const std::runtime_error& e) {
                what = e.what();
            }
            VUP_CHECK_EQUAL(what, "head failed");
            // This check runs while t is still alive, so the release must have happened as init
            // unwound, not in t's destructor.
            VUP_CHECK_EQUAL(vup_object_balance(), before);
        }
        // The balance is checked again after t's destructor, so destroying a test case whose init
        // failed must not release anything a second time.
        VUP_CHECK_EQUAL(vup_object_balance(), before);
    }

public:
    vupu_tc_head_exception() : vup::tests::tc("head_exception") {}
};

class vupu_tc_body_cleanup_exception : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "An exception from a body fails its test case "
                            "with its text; one from a cleanup makes the run "
                            "an error");
    }

    void body() const override
    {
        // Keep children that end abnormally from leaving core files behind.
        struct rlimit rl = {0, 0};
        ::setrlimit(RLIMIT_CORE, &rl);

        const vup::fs::path workdir = vup::fs::get_current_dir();
        std::map<std::string, std::string> config;

        // The config is empty. The body's exception must become a failed result whose reason is
        // exactly its what() text, not an exception leaving run.
        throwing_body tb;
        tb.init(config);
        vup::tests::tcr r = tb.run(workdir);
        VUP_CHECK_EQUAL(r.get_state(), vup::tests::tcr::failed_state);
        VUP_CHECK_EQUAL(r.get_reason(), "body failed");

        // A throwing cleanup has to surface from run itself as a std::runtime_error mentioning a
        // child process that did not exit cleanly, and not as a failed result.
        throwing_cleanup tcl;
        tcl.init(config);
        std::string what;
        try {
            tcl.run(workdir);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        VUP_CHECK(what.find("Child process did not exit cleanly") !=
                  std::string::npos);
    }

public:
    vupu_tc_body_cleanup_exception() :
        vup::tests::tc("body_cleanup_exception")
    {
    }
};

// ------------------------------------------------------------------------

class vupu_tc_throwing_destructors : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "temp_dir and parser throw from their "
                            "destructors only when no other exception is "
                            "on its way out");
    }

    void body() const override
    {
        // A temporary directory that is gone cannot be removed.
        bool thrown = false;
        // rmdir removes the directory behind the temp_dir, so its destructor cannot remove it and
        // must throw; the exception is caught here.
        try {
            vup::fs::temp_dir td(vup::fs::path("td.XXXXXX"));
            VUP_CHECK(::rmdir(td.get_path().c_str()) != -1);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        VUP_CHECK(thrown);

        std::string what;
        try {
            // The same removal with a std::logic_error already in flight. The destructor must stay
            // silent, since a second exception would end the program, and the catch must see
            // "first".
            vup::fs::temp_dir td(vup::fs::path("td.XXXXXX"));
            VUP_CHECK(::rmdir(td.get_path().c_str()) != -1);
            throw std::logic_error("first");
        } catch (const std::logic_error& e) {
            what = e.what();
        }
        VUP_CHECK_EQUAL(what, "first");

        std::istringstream is("");
        // The one tokenizer over an empty stream is shared by both parsers below.
        vup::parser::tokenizer<std::istream> tkz(is, true, 0, 1, 2);

        thrown = false;
        try {
            vup::parser::parser<vup::parser::tokenizer<std::istream> > p(tkz);
            p.add_error(vup::parser::parse_error(3, "pending"));
        } catch (const vup::parser::parse_errors& pe) {
            thrown = pe.size() == 1 && pe[0].first == 3;
        }
        VUP_CHECK(thrown);

        what.clear();
        try {
            // With "second" already on its way out, the pending error must not be thrown from the
            // destructor.
            vup::parser::parser<vup::parser::tokenizer<std::istream> > p(tkz);
            p.add_error(vup::parser::parse_error(3, "pending"));
            throw std::logic_error("second");
        } catch (const std::logic_error& e) {
            what = e.what();
        }
        VUP_CHECK_EQUAL(what, "second");
    }

public:
    vupu_tc_throwing_destructors() : vup::tests::tc("throwing_destructors")
    {
    }
};

// ------------------------------------------------------------------------

namespace {

// Records each callback as a short text in order, so a whole read can be compared as one joined
// string.
class recording_reader : public vup::formats::vup_tcs_reader {
public:
    std::vector<std::string> calls;

    explicit recording_reader(std::istream& is) :
        vup::formats::vup_tcs_reader(is)
    {
    }

protected:
    void got_ntcs(size_t n) override
    {
        calls.push_back("ntcs " + vup::text::to_string(n));
    }
    void got_tc_start(const std::string& name) override
    {
        calls.push_back("start " + name);
    }
    void got_tc_end(const vup::tests::tcr& tcr) override
    {
        // The state is recorded as its number. The cases show passed as 0, failed as 1 and skipped
        // as 2.
        calls.push_back("end " + vup::text::to_string(tcr.get_state()));
    }
    void got_stdout_line(const std::string& line) override
    {
        calls.push_back("out " + line);
    }
    void got_stderr_line(const std::string& line) override
    {
        calls.push_back("err " + line);
    }
    void got_eof() override { calls.push_back("eof"); }
};

// A pipe already holding text, its write end closed.
vup::io::file_handle
filled_pipe(const std::string& text)
{
    // The text is written in a single write, and the length is checked so a short write fails the
    // test.
    vup::io::pipe p;
    if (::write(p.wend().get(), text.data(), text.length()) !=
        static_cast<ssize_t>(text.length()))
        VUP_FAIL("write to pipe failed");
    // The write end is closed so the reader finds end of file right after the text.
    p.wend().close();
    return p.rend();
}

} // namespace

class vupu_tc_reader_side_pipes : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "The results reader takes side-stream lines from "
                            "pipes, stops at separators and hang-ups, and "
                            "reports a side stream that ends early");
    }

    void body() const override
    {
        const std::string results =
            "Content-Type: application/X-vup-tcs; version=\"1\"\n"
            "\n"
            "tcs-count: 2\n"
            "tc-start: first\n"
            "tc-end: first, passed\n"
            "tc-start: second\n"
            "tc-end: second, failed, Some reason\n";

        {
            // Standard output has a line for each case around the separator. Standard error has
            // only the separator and then a line, so the first case has no error lines. Each side
            // line must be reported between its case's start and end.
            std::istringstream is(results);
            vup::io::file_handle ofh = filled_pipe(
                "out of first\n__vup_tc_separator__\nout of second\n");
            vup::io::file_handle efh =
                filled_pipe("__vup_tc_separator__\nerr of second\n");
            vup::io::unbuffered_istream out(ofh), err(efh);
            recording_reader r(is);
            r.read(out, err);
            VUP_CHECK_EQUAL(vup::text::join(r.calls, "|"),
                            "ntcs 2|start first|out out of first|end 0|"
                            "start second|out out of second|"
                            "err err of second|end 1|eof");
        }

        {
            std::istringstream is(results);
            // Standard output ends without any separator even though a test case follows, so the
            // reader must raise the missing-terminators error.
            vup::io::file_handle ofh = filled_pipe("a\n");
            vup::io::file_handle efh = filled_pipe("__vup_tc_separator__\n");
            vup::io::unbuffered_istream out(ofh), err(efh);
            recording_reader r(is);
            std::string what;
            try {
                r.read(out, err);
            } catch (const vup::parser::parse_errors& pe) {
                what = pe.what();
            }
            VUP_CHECK_EQUAL(what, "0: Missing terminators in stdout or "
                                  "stderr\n");
        }

        {
            // Standard output is finished and hung up while standard error
            // still waits a second for its separator: the reader must sleep
            // in poll meanwhile, not spin on the hung-up descriptor.
            const std::string one =
                "Content-Type: application/X-vup-tcs; version=\"1\"\n"
                "\n"
                "tcs-count: 1\n"
                "tc-start: only\n"
                "tc-end: only, passed\n";
            std::istringstream is(one);
            vup::io::file_handle ofh = filled_pipe("__vup_tc_separator__\n");
            vup::io::pipe ep;
            pid_t pid = ::fork();
            if (pid == -1)
                VUP_FAIL("fork failed");
            // The child waits a second before writing the separator to standard error. Until then
            // the parent's reader has only the hung-up standard output to watch.
            if (pid == 0) {
                ::sleep(1);
                const char sep[] = "__vup_tc_separator__\n";
                ssize_t n = ::write(ep.wend().get(), sep, sizeof(sep) - 1);
                ::_exit(n == static_cast<ssize_t>(sizeof(sep) - 1) ? 0 : 1);
            }
            // The parent closes its write end so that, once the child exits, nothing else keeps
            // standard error open.
            ep.wend().close();
            vup::io::file_handle efh = ep.rend();
            vup::io::unbuffered_istream out(ofh), err(efh);
            recording_reader r(is);

            struct rusage before, after;
            ::getrusage(RUSAGE_SELF, &before);
            r.read(out, err);
            ::getrusage(RUSAGE_SELF, &after);
            int status;
            ::waitpid(pid, &status, 0);

            // used is the process's user plus system CPU time during the read, in seconds. The
            // read waits about one second of wall time, so a spinning reader would exceed 0.5
            // while a reader blocked in poll stays far below it.
            double used =
                (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                 (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) / 1e6;
            VUP_CHECK_EQUAL(vup::text::join(r.calls, "|"),
                            "ntcs 1|start only|end 0|eof");
            VUP_CHECK(used < 0.5);
        }
    }

public:
    vupu_tc_reader_side_pipes() : vup::tests::tc("reader_side_pipes") {}
};

namespace {

// Reads a results stream with side streams that both hold side; gives the callbacks made
// and, after "E:", the text of the exception that ended the reading.
std::string
read_results(const std::string& text, const std::string& side = "")
{
    // With the default empty side text, both side streams are at end of file at once with no
    // separators. The cases below show when the reader accepts that.
    std::istringstream is(text);
    vup::io::file_handle ofh = filled_pipe(side);
    vup::io::file_handle efh = filled_pipe(side);
    vup::io::unbuffered_istream out(ofh), err(efh);
    recording_reader r(is);
    std::string outcome;
    try {
        r.read(out, err);
    } catch (const std::runtime_error& e) {
        // The "|E:" prefix keeps the exception text apart from the callbacks made before it when
        // the results are joined.
        outcome = std::string("|E:") + e.what();
    }
    return vup::text::join(r.calls, "|") + outcome;
}

} // namespace

class vupu_tc_reader_edges : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "The results reader accepts what the writer "
                            "writes and reports header and syntax problems "
                            "with their lines");
    }

    void body() const override
    {
        const std::string hdr =
            "Content-Type: application/X-vup-tcs; version=\"1\"\n\n";
        const std::string one = hdr + "tcs-count: 1\ntc-start: foo\n";

        // The accepted rows show that an unquoted version, loose spaces around ':' and ';', a
        // reason containing a comma, and "007" (read as 7) all pass. A header before Content-Type,
        // a CR before the newline, "-1" and "4294967296" are rejected. Empty side streams pass
        // with a count of 1 but give missing terminators with a count of 2.
        const struct {
            std::string in;
            std::string expected;
        } cases[] = {
            {"", "|E:1: Unexpected token `<<EOF>>'; expected a header "
                 "name\n"},
            {"\n", "|E:Could not determine content type"},
            {"Content-Type: application/X-vup-tcs\n\n",
             "|E:Could not determine version"},
            {"Content-Type: application/X-vup-tcs; version=1\n\n"
             "tcs-count: 0\n",
             "ntcs 0|eof"},
            {"Content-Type :application/X-vup-tcs ;version = \"1\"\n\n"
             "tcs-count:0\n",
             "ntcs 0|eof"},
            {"X: y\nContent-Type: application/X-vup-tcs; version=\"1\"\n\n",
             "|E:Could not determine content type"},
            {"Content-Type: application/X-vup-tcs; version=\"1\"",
             "|E:Unexpected end of stream"},
            {"Content-Type: application/X-vup-tcs; version=\"1\"\n",
             "|E:2: Unexpected token `<<EOF>>'; expected a header name\n"},
            {"Content-Type: application/X-vup-tps; version=\"2\"\n\n",
             "|E:Mismatched content type: expected `application/X-vup-tcs' "
             "but got `application/X-vup-tps'"},
            {"Content-Type: application/X-vup-tcs; version=\"2\"\n\n",
             "|E:Mismatched version: expected `1' but got `2'"},
            {one + "tc-end: foo, failed, Failed reason, comma\n",
             "ntcs 1|start foo|end 1|eof"},
            {one + "tc-end: foo, skipped,   spaced out  \n",
             "ntcs 1|start foo|end 2|eof"},
            {one + "tc-end: foo, failed,\n",
             "ntcs 1|start foo|E:5: Empty reason for failed test case "
             "result\n"},
            {one + "tc-end: foo, failed\n",
             "ntcs 1|start foo|E:5: Unexpected token `<<NEWLINE>>'; "
             "expected `,'\n"},
            {hdr + "tcs-count: 1\ntc-start: passed\ntc-end: passed, "
                   "passed\n",
             "ntcs 1|E:4: Unexpected token `passed'; expected test case "
             "name\n5: Unexpected token `tc-end'; expected start of test "
             "case\n"},
            {hdr + "tcs-count: 1\ntc-start: a\ntc-end: b, passed\n",
             "ntcs 1|start a|E:5: Test case name used in terminator does "
             "not match opening\n"},
            {one + "tc-end: foo, passed\ntc-start: bar\n",
             "ntcs 1|start foo|end 0|E:6: Unexpected token `tc-start'; "
             "expected end of stream\n"},
            {hdr + "tcs-count: 2\ntc-start: foo\ntc-end: foo, passed\n",
             "ntcs 2|start foo|E:0: Missing terminators in stdout or "
             "stderr\n"},
            {one + "tc-end: foo, passed",
             "ntcs 1|start foo|end 0|E:5: Unexpected token `<<EOF>>'; "
             "expected new line\n"},
            {one + "tc-end: foo, passed\r\n",
             "ntcs 1|start foo|E:5: Unexpected token `passed\r'; expected "
             "passed, failed or skipped\n"},
            {hdr + "tcs-count: 007\n", "ntcs 7|E:4: Unexpected token "
                                       "`<<EOF>>'; expected start of test "
                                       "case\n"},
            {hdr + "tcs-count: -1\n", "|E:3: Invalid count `-1'\n"},
            {"Content-Type: application/X-vup-tcs; version=\"1\" x \"y\n\n",
             "|E:1: Unexpected token `x'; expected eof, `;' or new line\n"
             "1: Missing double quotes before end of line\n"},
            {hdr + "tcs-count: 4294967296\n",
             "|E:3: Invalid count `4294967296'\n"},
        };

        // Every row is read with empty side streams. The call list before "E:" shows how far the
        // reader got before the error.
        for (const auto& c : cases)
            VUP_CHECK_EQUAL(read_results(c.in), c.expected);

        // Fewer test cases than announced, the side streams terminated.
        VUP_CHECK_EQUAL(
            read_results(hdr + "tcs-count: 2\ntc-start: foo\n"
                               "tc-end: foo, passed\n",
                         "__vup_tc_separator__\n"),
            "ntcs 2|start foo|end 0|E:6: Unexpected token `<<EOF>>'; "
            "expected start of test case\n");
    }

public:
    vupu_tc_reader_edges() : vup::tests::tc("reader_edges") {}
};

// ------------------------------------------------------------------------

namespace {

// got_tc_end adds the reason only when the state is not passed, so a passed result records just
// "tc-end 0".
class tps_recorder : public vup::formats::vup_tps_reader {
public:
    std::vector<std::string> calls;

    explicit tps_recorder(std::istream& is) : vup::formats::vup_tps_reader(is)
    {
    }

protected:
    void got_info(const std::string& n, const std::string& v) override
    {
        calls.push_back("info " + n + "=" + v);
    }
    void got_ntps(size_t n) override
    {
        calls.push_back("ntps " + vup::text::to_string(n));
    }
    void got_tp_start(const std::string& n, size_t c) override
    {
        calls.push_back("tp " + n + " " + vup::text::to_string(c));
    }
    void got_tp_end(const std::string& r) override
    {
        calls.push_back("tp-end " + r);
    }
    void got_tc_start(const std::string& n) override
    {
        calls.push_back("tc " + n);
    }
    void got_tc_stdout_line(const std::string& l) override
    {
        calls.push_back("so[" + l + "]");
    }
    void got_tc_stderr_line(const std::string& l) override
    {
        calls.push_back("se[" + l + "]");
    }
    void got_tc_end(const vup::tests::tcr& tcr) override
    {
        calls.push_back("tc-end " + vup::text::to_string(tcr.get_state()) +
                        (tcr.get_state() == vup::tests::tcr::passed_state ?
                             std::string() :
                             " " + tcr.get_reason()));
    }
    void got_eof() override { calls.push_back("eof"); }
};

class config_recorder : public vup::formats::vup_config_reader {
public:
    std::vector<std::string> calls;

    explicit config_recorder(std::istream& is) :
        vup::formats::vup_config_reader(is)
    {
    }

protected:
    void got_var(const std::string& n, const std::string& v) override
    {
        calls.push_back("var " + n + "=" + v);
    }
    void got_eof() override { calls.push_back("eof"); }
};

class vupfile_recorder : public vup::formats::vup_vupfile_reader {
public:
    std::vector<std::string> calls;

    explicit vupfile_recorder(std::istream& is) :
        vup::formats::vup_vupfile_reader(is)
    {
    }

protected:
    void got_conf(const std::string& n, const std::string& v) override
    {
        calls.push_back("conf " + n + "=" + v);
    }
    void got_prop(const std::string& n, const std::string& v) override
    {
        calls.push_back("prop " + n + "=" + v);
    }
    // g marks an entry from a tp-glob line, so globs and plain programs stay apart in the record.
    void got_tp(const std::string& n, bool g) override
    {
        calls.push_back(std::string(g ? "tp-glob " : "tp ") + n);
    }
    void got_eof() override { calls.push_back("eof"); }
};

// Reads text with a recorder of type R; gives its calls and, after "E:",
// the text of the exception that ended the reading.
template <class R>
std::string
read_with(const std::string& text)
{
    // R has to take the stream in its constructor and offer read() and calls, as the three
    // recorders do.
    std::istringstream is(text);
    R r(is);
    std::string outcome;
    try {
        r.read();
    } catch (const std::runtime_error& e) {
        outcome = std::string("|E:") + e.what();
    }
    return vup::text::join(r.calls, "|") + outcome;
}

} // namespace

class vupu_tc_other_formats : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "The test-programs results stream written and "
                            "read back; configuration and index files read "
                            "with their errors");
    }

    void body() const override
    {
        // The writer lives in its own block, so its scope has ended before the text it produced is
        // compared.
        std::ostringstream os;
        {
            vup::formats::vup_tps_writer w(os);
            w.info("foo", "bar");
            w.ntps(2);
            w.start_tp("thetp", 3);
            w.start_tc("passtc");
            w.stdout_tc("a line");
            w.stderr_tc("  an, error: message");
            // An empty stdout line is still written as "tc-so:" with nothing after it, and it
            // reads back as "so[]".
            w.stdout_tc("");
            w.end_tc(vup::tests::tcr(vup::tests::tcr::passed_state));
            w.start_tc("failtc");
            w.end_tc(vup::tests::tcr(vup::tests::tcr::failed_state,
                                     "The reason"));
            w.start_tc("skiptc");
            w.end_tc(vup::tests::tcr(vup::tests::tcr::skipped_state,
                                     "The reason"));
            // An empty reason writes "tp-end: thetp" with no comma. A non-empty reason, as for
            // "bar", follows a comma.
            w.end_tp("");
            w.start_tp("bar", 0);
            w.end_tp("failed program");
            w.info("baz", "second info");
        }
        VUP_CHECK_EQUAL(os.str(),
                        "Content-Type: application/X-vup-tps; "
                        "version=\"2\"\n\n"
                        "info: foo, bar\n"
                        "tps-count: 2\n"
                        "tp-start: thetp, 3\n"
                        "tc-start: passtc\n"
                        "tc-so:a line\n"
                        "tc-se:  an, error: message\n"
                        "tc-so:\n"
                        "tc-end: passtc, passed\n"
                        "tc-start: failtc\n"
                        "tc-end: failtc, failed, The reason\n"
                        "tc-start: skiptc\n"
                        "tc-end: skiptc, skipped, The reason\n"
                        "tp-end: thetp\n"
                        "tp-start: bar, 0\n"
                        "tp-end: bar, failed program\n"
                        "info: baz, second info\n");
        // Reading the written text back gives every call in order. The empty program reason is
        // recorded as "tp-end " with nothing after the blank.
        VUP_CHECK_EQUAL(read_with<tps_recorder>(os.str()),
                        "info foo=bar|ntps 2|tp thetp 3|tc passtc|"
                        "so[a line]|se[  an, error: message]|so[]|"
                        "tc-end 0|tc failtc|tc-end 1 The reason|tc skiptc|"
                        "tc-end 2 The reason|tp-end |tp bar 0|"
                        "tp-end failed program|info baz=second info|eof");

        const std::string tps =
            "Content-Type: application/X-vup-tps; version=\"2\"\n\n";
        const std::string cfg =
            "Content-Type: application/X-vup-config; version=\"1\"\n\n";
        const std::string vf =
            "Content-Type: application/X-vup-vupfile; version=\"1\"\n\n";

        // Each row holds its own reader instantiation, so a single table covers all three formats.
        // Errors report file lines, which count the two header lines.
        const struct {
            std::string (*reader)(const std::string&);
            std::string in;
            std::string expected;
        } cases[] = {
            {read_with<tps_recorder>, tps + "tps-count: 0\n", "ntps 0|eof"},
            {read_with<tps_recorder>,
             tps + "info: a ,  b c  \ntps-count:1\ntp-start: p, 0\n"
                   "tp-end: p, oops\n",
             "info a=b c|ntps 1|tp p 0|tp-end oops|eof"},
            {read_with<tps_recorder>,
             tps + "tps-count: 2\ntp-start: p, 0\ntp-end: p\ninfo: a, b\n"
                   "tp-start: q, 0\ntp-end: q\n",
             "ntps 2|tp p 0|tp-end |E:6: Unexpected token `info'; "
             "expected start of test program\n"},
            {read_with<tps_recorder>,
             tps + "tps-count: 1\ntp-start: p, 0\ntp-end: p,\n",
             "ntps 1|tp p 0|E:5: Empty reason for failed test program\n"},
            {read_with<tps_recorder>,
             tps + "tps-count: 1\ntp-start: p, 0\ntp-end: q\n",
             "ntps 1|tp p 0|E:5: Test program name used in terminator does "
             "not match opening\n"},
            {read_with<tps_recorder>,
             tps + "tps-count: 1\ntp-start: p, 1\ntp-end: p\n",
             "ntps 1|tp p 1|E:5: Unexpected token `tp-end'; expected start "
             "of test case\n"},
            {read_with<tps_recorder>,
             tps + "tps-count: 1\ntp-start: p, 1\ntc-start: t\n"
                   "tc-end: t, passed, extra\ntp-end: p\n",
             "ntps 1|tp p 1|tc t|tc-end 0|E:6: Unexpected token `,'; "
             "expected new line\n7: Unexpected token `tp-end'; expected "
             "start of test case\n"},
            {read_with<tps_recorder>,
             "Content-Type: application/X-vup-tps; version=\"1\"\n\n",
             "|E:Mismatched version: expected `2' but got `1'"},
            {read_with<config_recorder>, cfg, "eof"},
            {read_with<config_recorder>,
             cfg + "name=value\nx = 1 # note\n# comment\n\n"
                   "\"two words\" = \"a b\"\nx = 2\n",
             "var name=value|var x=1|var two words=a b|var x=2|eof"},
            {read_with<config_recorder>, cfg + "x = a b\n",
             "var x=a|E:3: Unexpected token `b'; expected new line or "
             "comment\n"},
            {read_with<config_recorder>,
             cfg + "x = \nx y\n= 1\n",
             "|E:3: Unexpected token `<<NEWLINE>>'; expected word or quoted "
             "string\n4: Unexpected token `y'; expected equal sign\n5: "
             "Unexpected token `='; expected eof, #, new line or text\n"},
            {read_with<config_recorder>, cfg + "x y \"abc\nz = 1\n",
             "|E:3: Unexpected token `y'; expected equal sign\n"
             "3: Missing double quotes before end of line\n"},
            {read_with<config_recorder>, cfg + "x = 1",
             "var x=1|E:3: Unexpected token `<<EOF>>'; expected new line or "
             "comment\n"},
            {read_with<config_recorder>, cfg + "# note",
             "|E:3: Unexpected token `<<EOF>>'; expected new line\n"},
            {read_with<vupfile_recorder>,
             vf + "conf: a = b\nprop: c=\"d e\"\ntp-glob: test*\n"
                  "tp: \"conf\" # the first\n# comment\ntp:foo",
             "conf a=b|prop c=d e|tp-glob test*|tp conf|tp foo|eof"},
            {read_with<vupfile_recorder>,
             vf + "tp: conf\nprop: x y\nconf: x\ntp: a b\nfoo\n",
             "|E:3: Unexpected token `conf'; expected word or quoted string\n"
             "4: Unexpected token `y'; expected equale sign\n"
             "5: Unexpected token `<<NEWLINE>>'; expected equal sign\n"
             "6: Unexpected token `b'; expected new line or comment\n"
             "7: Unexpected token `foo'; expected conf, #, prop, tp, "
             "tp-glob, a new line or eof\n"},
        };

        // Each row's input is parsed by that row's reader alone.
        for (const auto& c : cases)
            VUP_CHECK_EQUAL(c.reader(c.in), c.expected);
    }

public:
    vupu_tc_other_formats() : vup::tests::tc("other_formats") {}
};

// ------------------------------------------------------------------------

class vupu_tc_ownership_moves : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "file_handle and auto_array hand their resource "
                            "on when copied or moved");
    }

    void body() const override
    {
        // The descriptor is opened here so the test can check afterwards that the handles closed
        // it.
        int fd = ::open("f", O_WRONLY | O_CREAT, 0644);
        VUP_CHECK(fd != -1);
        {
            vup::io::file_handle a(fd);
            vup::io::file_handle b(std::move(a));
            VUP_CHECK(!a.is_valid());
            VUP_CHECK_EQUAL(b.get(), fd);
            vup::io::file_handle c;
            c = std::move(b);
            VUP_CHECK(!b.is_valid());
            // Copy construction also takes the descriptor, leaving c invalid like a move, so only
            // d still holds it.
            vup::io::file_handle d(c);
            VUP_CHECK(!c.is_valid());
            VUP_CHECK_EQUAL(d.get(), fd);
        }
        // After the block, EBADF from fcntl shows that the handle left holding the descriptor
        // closed it when destroyed.
        VUP_CHECK(::fcntl(fd, F_GETFD) == -1 && errno == EBADF);

        // After each move the source holds NULL and the target holds the same pointer, so the
        // array is never freed twice.
        vup::utils::auto_array<int> x(new int[3]);
        int* p = x.get();
        vup::utils::auto_array<int> y(std::move(x));
        VUP_CHECK(x.get() == NULL);
        VUP_CHECK(y.get() == p);
        vup::utils::auto_array<int> z;
        z = std::move(y);
        VUP_CHECK(y.get() == NULL);
        VUP_CHECK(z.get() == p);
    }

public:
    vupu_tc_ownership_moves() : vup::tests::tc("ownership_moves") {}
};

// ------------------------------------------------------------------------

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    // Each test case is allocated with new and handed to run_tp through the vector.
    tcs.push_back(new vupu_tc_systembuf_interrupted_writes());
    tcs.push_back(new vupu_tc_driver_arguments());
    tcs.push_back(new vupu_tc_application_frame());
    tcs.push_back(new vupu_tc_full_stdout());
    tcs.push_back(new vupu_tc_to_type_ranges());
    tcs.push_back(new vupu_tc_precondition_reports());
    tcs.push_back(new vupu_tc_head_exception());
    tcs.push_back(new vupu_tc_body_cleanup_exception());
    tcs.push_back(new vupu_tc_throwing_destructors());
    tcs.push_back(new vupu_tc_reader_side_pipes());
    tcs.push_back(new vupu_tc_reader_edges());
    tcs.push_back(new vupu_tc_other_formats());
    tcs.push_back(new vupu_tc_ownership_moves());
}

int
main(int argc, char* argv[])
{
    // run_tp's return value becomes the program's exit status.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
