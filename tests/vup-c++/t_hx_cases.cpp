//
// Drives the test cases of hx_cases from outside, as the framework's
// isolation self-tests do: each one is run through the program's command
// line with the variables, environment and files it expects, and checked
// against its exact results stream, its output and what it leaves behind.
//

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <vup-c++.hpp>

#include "cases.hpp"
#include "tcvar.hpp"

using cases::run_case;

namespace {

// Locates hx_cases in the directory named by the bindir variable, which also serves as the
// program's source directory.
cases::program
hx_cases(const vup::tests::tc& tc)
{
    cases::program p;
    p.srcdir = tcvar::needed(tc, "bindir");
    p.path = p.srcdir + "/hx_cases";
    return p;
}

// Shared start of every case's descr, so each description reads as the rest of one sentence about
// hx_cases.
const char* const descr_prefix = "Runs hx_cases: ";

// One run of a single test case with the given -v settings and the
// outcome it must end with.
struct var_row {
    // Name of the hx_cases test case to run; it is also the only expected entry in the results.
    const char* tc;
    // Settings passed in this order, each as one -v argument; where a name repeats, the config
    // rows expect the later value to win.
    std::vector<std::string> vars;
    // Full expected result text, either passed or a word such as failed followed by the reason.
    const char* outcome;
};

// Turns each row into a run_case whose what spells out the settings, so {config_value, {test=bar,
// test=foo}} becomes config_value -v 'test=bar' -v 'test=foo'; N is deduced from the array, so any
// fixed-size table of rows fits.
template <size_t N>
std::vector<run_case>
var_cases(const var_row (&rows)[N])
{
    std::vector<run_case> table;
    for (const var_row& r : rows) {
        run_case c;
        c.what = r.tc;
        for (const auto& v : r.vars)
            c.what += " -v '" + v + "'";
        c.names = { r.tc };
        c.vars = r.vars;
        c.results = { { r.tc, r.outcome } };
        table.push_back(c);
    }
    return table;
}

// Whether the path names a test case's own directory, made from the
// template "vup.XXXXXX" right inside the work directory w.
bool
is_tc_dir(const std::string& path, const std::string& w)
{
    // Six characters other than a slash stand for the XXXXXX of the template; regex_match must
    // match the whole leaf, so vup.abcdef/x or vup.abc fails. Being static, the pattern is built
    // once.
    static const std::regex leaf_re("vup\\.[^/]{6}");
    // The trailing slash keeps a sibling such as w + "x/vup.abcdef" from matching and requires the
    // directory to sit right inside w.
    const std::string prefix = w + "/";
    // The substring is taken only after compare has shown that path starts with prefix, so it
    // never starts past the end of path.
    return path.compare(0, prefix.size(), prefix) == 0 &&
           std::regex_match(path.substr(prefix.size()), leaf_re);
}

} // namespace

// Runs hx_cases -l and requires its output to equal, byte for byte, the hx_cases.list file from
// the datadir directory.
class vupu_tc_list : public vup::tests::tc {
public:
    vupu_tc_list() : vup::tests::tc("list") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "listing shows the 32 test cases in order");
    }

    void body() const override
    {
        const cases::program p = hx_cases(*this);
        const std::string d = cases::cwd();

        child::invocation s = cases::invoke(p.path);
        s.argv.insert(s.argv.end(), { "-l", "-s", p.srcdir });
        // COLUMNS is fixed so the output cannot depend on the COLUMNS value of whoever runs this
        // test.
        s.setenv["COLUMNS"] = "200";
        const child::outcome o = child::run(s, d);

        const std::string want = child::read_file(
            tcvar::needed(*this, "datadir") + "/hx_cases.list");
        // The listing must exit 0, write nothing to stderr and record no results, since no test
        // case runs.
        if (!o.exited(0) || o.out != want || !o.err.empty() ||
            !o.results.empty())
            cases::failure("hx_cases -l", o.describe());
    }
};

// Runs the cleanup test cases under many spellings of the cleanup variable and checks which files
// each cleanup leaves.
class vupu_tc_cleanup : public vup::tests::tc {
public:
    vupu_tc_cleanup() : vup::tests::tc("cleanup") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "cleanup steps run whatever the body's outcome");
    }

    void body() const override
    {
        // Every value of "cleanup" with the passing body; one that removes
        // and one that keeps with each of the other two.
        struct row {
            const char* tc;
            const char* outcome;
            const char* cleanup;
            // Whether the tmpfile in the run's directory must be gone afterwards; false means it
            // must still exist.
            bool removes;
        };
        // The spellings show the value is read without regard to case: TRUE and Yes act as true
        // and yes, FALSE as false.
        const row rows[] = {
            { "cleanup_pass", "passed", "yes", true },
            { "cleanup_pass", "passed", "true", true },
            { "cleanup_pass", "passed", "TRUE", true },
            { "cleanup_pass", "passed", "no", false },
            { "cleanup_pass", "passed", "false", false },
            { "cleanup_fail", "failed, On purpose", "Yes", true },
            { "cleanup_fail", "failed, On purpose", "no", false },
            { "cleanup_skip", "skipped, On purpose", "true", true },
            { "cleanup_skip", "skipped, On purpose", "FALSE", false },
        };

        std::vector<run_case> table;
        for (const row& r : rows) {
            run_case c;
            c.what = std::string(r.tc) + " with cleanup=" + r.cleanup;
            c.names = { r.tc };
            // The body learns where to put its file through tmpfile; @D stands for the run's
            // directory, the same one the absent and present lists name.
            c.vars = { "tmpfile=@D/tmpfile",
                       std::string("cleanup=") + r.cleanup };
            c.results = { { r.tc, r.outcome } };
            (r.removes ? c.absent : c.present) = { "@D/tmpfile" };
            table.push_back(c);
        }

        // cleanup_curdir needs no variables; its whole stdout must be the single line Old value:
        // 1234.
        run_case curdir;
        curdir.what = "cleanup_curdir";
        curdir.names = { "cleanup_curdir" };
        curdir.results = { { "cleanup_curdir", "passed" } };
        curdir.out = "Old value: 1234\n";
        table.push_back(curdir);

        run_case sigterm;
        sigterm.what = "cleanup_sigterm";
        sigterm.names = { "cleanup_sigterm" };
        sigterm.vars = { "tmpfile=@D/tmpfile" };
        // The reason ends in the signal number, built from SIGTERM's value on this platform rather
        // than from a fixed digit.
        sigterm.results = { { "cleanup_sigterm",
            "failed, Test case did not exit cleanly; state was " +
            std::to_string(SIGTERM) } };
        // Neither tmpfile nor tmpfile.no may remain after the termination.
        sigterm.absent = { "@D/tmpfile", "@D/tmpfile.no" };
        table.push_back(sigterm);

        // The cleanup closes 1, 2 and 3; the results go to descriptor 3.
        run_case fork;
        fork.what = "cleanup_fork";
        fork.names = { "cleanup_fork" };
        fork.results = { { "cleanup_fork", "passed" } };
        table.push_back(fork);

        cases::check_all(hx_cases(*this), table);
    }
};

class vupu_tc_config : public vup::tests::tc {
public:
    vupu_tc_config() : vup::tests::tc("config") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "configuration variables reach the body as given");
    }

    void body() const override
    {
        // The rows show that a name given with an empty value counts as set, that a repeated -v
        // lets the last value win, and that spaces inside a value are kept as given, so two spaces
        // do not equal one.
        const var_row rows[] = {
            { "config_unset", {}, "passed" },
            { "config_unset", { "test=foo" },
              "failed, Line @: !has_config_var(\"test\") not met" },
            { "config_unset", { "test=" },
              "failed, Line @: !has_config_var(\"test\") not met" },
            { "config_empty", { "test=" }, "passed" },
            { "config_empty", { "test==" }, "passed" },
            { "config_empty", { "test=foo" },
              "failed, Line @: get_config_var(\"test\") != \"\" (foo != )" },
            { "config_value", { "test=foo" }, "passed" },
            { "config_value", { "test=bar", "test=foo" }, "passed" },
            { "config_value", { "test=foo", "test=bar" },
              "failed, Line @: get_config_var(\"test\") != \"foo\" "
              "(bar != foo)" },
            { "config_multi_value", { "test=foo bar" }, "passed" },
            { "config_multi_value", { "test=foo  bar" },
              "failed, Line @: get_config_var(\"test\") != \"foo bar\" "
              "(foo  bar != foo bar)" },
            { "config_multi_value", { "test=foo" },
              "failed, Line @: get_config_var(\"test\") != \"foo bar\" "
              "(foo != foo bar)" },
        };

        cases::check_all(hx_cases(*this), var_cases(rows));
    }
};

class vupu_tc_env_home : public vup::tests::tc {
public:
    vupu_tc_env_home() : vup::tests::tc("env_home") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "HOME is the work directory, whatever the caller's is");
    }

    void body() const override
    {
        std::vector<run_case> table;
        // Three caller settings, none of them the directory the body should get: a missing path,
        // the root and the run's own directory; the body must pass under each.
        const char* homes[] = { "/nonexistent", "/", "@D" };
        for (const char* h : homes) {
            run_case c;
            c.what = std::string("env_home with HOME=") + h;
            c.names = { "env_home" };
            c.env = { { "HOME", h } };
            c.results = { { "env_home", "passed" } };
            table.push_back(c);
        }
        cases::check_all(hx_cases(*this), table);
    }
};

class vupu_tc_env_list : public vup::tests::tc {
public:
    vupu_tc_env_list() : vup::tests::tc("env_list") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "the body's environment lacks the locale and time zone");
    }

    void body() const override
    {
        const cases::program p = hx_cases(*this);
        // A directory of its own, with the work directory inside it, so the emptiness check below
        // sees only what this run left.
        const std::string d = cases::make_dir(cases::cwd(), "env");
        const std::string w = cases::make_dir(d, "work");

        child::invocation s = cases::invoke(p.path);
        s.argv.insert(s.argv.end(),
                      { "-r", "3", "-s", p.srcdir, "-w", w, "env_list" });
        // Every locale variable and TZ are set so that their absence in the body's output proves
        // they were dropped; VUP_PROBE is set to show that the rest of the environment passes
        // through unchanged.
        s.setenv = { { "LANG", "C" }, { "LC_ALL", "C" }, { "LC_COLLATE", "C" },
                     { "LC_CTYPE", "C" }, { "LC_MESSAGES", "C" },
                     { "LC_MONETARY", "C" }, { "LC_NUMERIC", "C" },
                     { "LC_TIME", "C" }, { "TZ", "UTC" },
                     { "VUP_PROBE", "kept as it is" } };
        const child::outcome o = child::run(s, d);
        // The run must exit 0, report env_list passed and leave stderr empty before its stdout is
        // examined.
        if (!o.exited(0) ||
            o.results != cases::tcs({ { "env_list", "passed" } }) ||
            !o.err.empty())
            cases::failure("env_list", o.describe());
        // After the run the -w directory must be empty again.
        if (!cases::is_empty_dir(w))
            cases::failure("env_list", "the work directory was not removed");

        // The output is the environment, which differs from host to host:
        // check it line by line.
        bool probe = false, home = false;
        // Only lines ended by a newline are examined; any text after the last newline is never
        // checked.
        std::string::size_type pos = 0, nl;
        while ((nl = o.out.find('\n', pos)) != std::string::npos) {
            const std::string line = o.out.substr(pos, nl - pos);
            pos = nl + 1;
            // A line beginning with LANG=, any LC_ variable or TZ= means the locale or time zone
            // reached the body.
            for (const char* v : { "LANG=", "LC_", "TZ=" })
                if (line.compare(0, std::strlen(v), v) == 0)
                    cases::failure("env_list", "the body saw " + line);
            if (line == "VUP_PROBE=kept as it is")
                probe = true;
            // HOME must be the case's own vup.XXXXXX directory inside w, whatever value the caller
            // had.
            if (line.compare(0, 5, "HOME=") == 0) {
                if (!is_tc_dir(line.substr(5), w))
                    cases::failure("env_list", "the body saw " + line);
                home = true;
            }
        }
        // Both lines must have been seen; if either is missing, the whole output is reported for
        // context.
        if (!probe || !home)
            cases::failure("env_list", "VUP_PROBE or HOME missing from [" +
                           o.out + "]");
    }
};

class vupu_tc_fork_mangle_fds : public vup::tests::tc {
public:
    vupu_tc_fork_mangle_fds() : vup::tests::tc("fork_mangle_fds") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "the verdict is recorded with every descriptor closed");
    }

    void body() const override
    {
        // Only resfd=3 passes; descriptors 0, 1 and 2 and a value that is not a number all end
        // with the same reason.
        const std::pair<const char*, const char*> rows[] = {
            { "3", "passed" },
            { "0", "failed, Failed to close results descriptor" },
            { "1", "failed, Failed to close results descriptor" },
            { "2", "failed, Failed to close results descriptor" },
            { "not-a-number", "failed, Failed to close results descriptor" },
        };
        std::vector<run_case> table;
        for (const auto& r : rows) {
            run_case c;
            c.what = std::string("fork_mangle_fds with resfd=") + r.first;
            c.names = { "fork_mangle_fds" };
            c.vars = { std::string("resfd=") + r.first };
            c.results = { { "fork_mangle_fds", r.second } };
            table.push_back(c);
        }
        cases::check_all(hx_cases(*this), table);
    }
};

class vupu_tc_fork_stop : public vup::tests::tc {
public:
    vupu_tc_fork_stop() : vup::tests::tc("fork_stop") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "a body stopped and continued by its process group "
                   "finishes");
        // The long time-out leaves room for the polling loops below, which have no limit of their
        // own.
        set_md_var("timeout", "300");
    }

    void body() const override
    {
        const cases::program p = hx_cases(*this);
        const std::string d = cases::make_dir(cases::cwd(), "stop");
        const std::string w = cases::make_dir(d, "work");
        // The body writes its pid to pidfile and then waits until donefile exists, as its expected
        // output below shows.
        const std::string pidfile = d + "/pid";
        const std::string donefile = d + "/done";

        child::invocation s = cases::invoke(p.path);
        s.argv.insert(s.argv.end(),
                      { "-r", "3", "-s", p.srcdir, "-w", w,
                        "-v", "pidfile=" + pidfile,
                        "-v", "donefile=" + donefile, "fork_stop" });
        // start returns while the program keeps running, so its pid file can be watched and its
        // processes signalled.
        child::running r = child::start(s, d);

        // The body writes its pid and a newline once it is running; however
        // long that takes, only the time-out of this case bounds it.
        pid_t pid = -1;
        // Polls every 10 ms; a pid is parsed only once the file ends in a newline, so a
        // half-written number is never read, and the loop also stops if the program ends first.
        while (pid == -1 && !child::has_ended(r.pid)) {
            const std::string text = child::read_file(pidfile);
            if (!text.empty() && text.back() == '\n')
                pid = static_cast<pid_t>(std::stol(text));
            else
                ::usleep(10000);
        }
        // pid is still -1 only when the program ended before a complete pid file appeared.
        if (pid == -1)
            cases::failure("fork_stop", "ended without a pid file: " +
                           child::finish(r).describe());

        // The body leads a process group of its own, inside the session of
        // the program under test; never signal anything else.
        const pid_t pgid = ::getpgid(pid);
        // pid must be above 1, since for a group of 1 the call kill(-pgid) would be kill(-1),
        // which reaches every process the caller may signal; the session must be that of the
        // started program, and the group must not be this test's own.
        if (pid <= 1 || pgid != pid || ::getsid(pid) != r.pid ||
            pgid == ::getpgrp())
            cases::failure("fork_stop", "the body " + std::to_string(pid) +
                           " does not lead its own process group");

        // The negative pid sends SIGSTOP to the body's whole process group.
        if (::kill(-pgid, SIGSTOP) == -1)
            cases::failure("fork_stop", std::string("SIGSTOP: ") +
                           std::strerror(errno));
        // A stop is delivered however busy the machine; until it is, the
        // body is running ('R', 'S'); gone ('?', 'Z') it never stops.
        char state;
        // T and t both mean stopped; the loop has no count of its own, so only the case's time-out
        // ends a stop that never comes.
        while ((state = process_state(pid)) != 'T' && state != 't' &&
               state != '?' && state != 'Z')
            ::usleep(10000);
        (void)::kill(-pgid, SIGCONT);
        if (state != 'T' && state != 't')
            cases::failure("fork_stop", std::string("the body did not stop: "
                           "state ") + state);

        // Creating donefile is what lets the body finish, so it comes only after the group was
        // continued.
        child::write_file(donefile, "");
        const child::outcome o = child::finish(r);

        // The run must exit 0 with the body passed and its three progress lines in order.
        if (!o.exited(0) ||
            o.results != cases::tcs({ { "fork_stop", "passed" } }) ||
            o.out != "Wrote pid file\nWaiting for done file\nExiting\n" ||
            !o.err.empty())
            cases::failure("fork_stop", o.describe());
        if (!cases::is_empty_dir(w))
            cases::failure("fork_stop", "the work directory was not removed");
    }

private:
    // The state letter of a process, from /proc.
    static char process_state(pid_t pid)
    {
        // The stat text begins with the pid, the command in parentheses and then the state; the
        // command may itself hold ') ', so the last one is found and the letter two characters
        // past it is taken.
        const std::string stat = child::read_file(
            "/proc/" + std::to_string(pid) + "/stat");
        const std::string::size_type pos = stat.rfind(") ");
        // With no ') ' in the text, as for an empty read, '?' is returned, which the stop loop
        // treats as a process that is gone.
        return pos == std::string::npos ? '?' : stat[pos + 2];
    }
};

class vupu_tc_fork_umask : public vup::tests::tc {
public:
    vupu_tc_fork_umask() : vup::tests::tc("fork_umask") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "the body runs with umask 022, whatever the caller's is");
    }

    void body() const override
    {
        std::vector<run_case> table;
        // Under a caller umask of 022, a stricter 077 and 0, the body must report the same 0022.
        const mode_t masks[] = { 022, 077, 0 };
        for (mode_t m : masks) {
            run_case c;
            std::ostringstream what;
            // std::oct prints the masks without a leading zero: 022 gives 22, 077 gives 77 and 0
            // gives 0.
            what << "fork_umask under umask " << std::oct << m;
            c.what = what.str();
            c.names = { "fork_umask" };
            c.mask = m;
            c.results = { { "fork_umask", "passed" } };
            // The same expected line for every mask shows that the body's umask does not follow
            // the caller's.
            c.out = "umask: 0022\n";
            table.push_back(c);
        }
        cases::check_all(hx_cases(*this), table);
    }
};

class vupu_tc_metadata : public vup::tests::tc {
public:
    vupu_tc_metadata() : vup::tests::tc("metadata") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "identifiers and requirements with their exact reasons");
    }

    void body() const override
    {
        // The require_user rows expect opposite outcomes depending on whether this test runs as
        // effective user 0.
        const bool root = ::geteuid() == 0;
        const std::string as_root = root ? "passed"
            : "skipped, Requires root privileges";
        const std::string as_unpriv = root
            ? "skipped, Requires an unprivileged user" : "passed";
        // The separator expected between cases when one run names more than one.
        const std::string sep = "__vup_tc_separator__\n";

        struct row {
            std::vector<std::string> names;
            std::vector<std::string> vars;
            std::vector<std::pair<std::string, std::string> > results;
            std::string out;
            std::string err;
        };
        // Shared starts of reasons; the rows append the property or program name.
        const std::string inval = "failed, Invalid value in the ";
        const std::string notfound = "skipped, The required program ";
        // Each row is one run: names lists the cases in order, so ident_* must expand to ident_1
        // then ident_2 with one separator, and three names give three results and two separators.
        const row rows[] = {
            { { "ident_1" }, {}, { { "ident_1", "passed" } }, "", "" },
            { { "ident_2" }, {}, { { "ident_2", "passed" } }, "", "" },
            { { "ident_*" }, {},
              { { "ident_1", "passed" }, { "ident_2", "passed" } }, sep, sep },
            { { "ident_2", "ident_1", "ident_2" }, {},
              { { "ident_2", "passed" }, { "ident_1", "passed" },
                { "ident_2", "passed" } }, sep + sep, sep + sep },

            { { "require_arch" }, {},
              { { "require_arch",
                  "skipped, Requires one of the 'not-set' architectures" } },
              "", "" },
            { { "require_arch" }, { "arch=vuparch" },
              { { "require_arch", "passed" } }, "", "" },
            { { "require_arch" }, { "arch=other vuparch" },
              { { "require_arch", "passed" } }, "", "" },
            { { "require_arch" }, { "arch=other  more" },
              { { "require_arch",
                  "skipped, Requires one of the 'other  more' "
                  "architectures" } }, "", "" },
            { { "require_arch" }, { "arch=" },
              { { "require_arch", inval + "require.arch property" } },
              "", "" },

            { { "require_machine" }, {},
              { { "require_machine",
                  "skipped, Requires one of the 'not-set' machine types" } },
              "", "" },
            { { "require_machine" }, { "machine=vupmach" },
              { { "require_machine", "passed" } }, "", "" },
            { { "require_machine" }, { "machine=vuparch" },
              { { "require_machine",
                  "skipped, Requires one of the 'vuparch' machine types" } },
              "", "" },
            { { "require_machine" }, { "machine=" },
              { { "require_machine", inval + "require.machine property" } },
              "", "" },

            { { "require_config" }, {},
              { { "require_config",
                  "skipped, Required configuration variable var1 not "
                  "defined" } }, "", "" },
            { { "require_config" }, { "var1=a" },
              { { "require_config",
                  "skipped, Required configuration variable var2 not "
                  "defined" } }, "", "" },
            { { "require_config" }, { "var2=b" },
              { { "require_config",
                  "skipped, Required configuration variable var1 not "
                  "defined" } }, "", "" },
            { { "require_config" }, { "var1=a", "var2=b c" },
              { { "require_config", "passed" } }, "var1: a\nvar2: b c\n",
              "" },
            { { "require_config" }, { "var1=", "var2=" },
              { { "require_config", "passed" } }, "var1: \nvar2: \n", "" },

            { { "require_progs_body" }, { "progs=/bin/sh" },
              { { "require_progs_body", "passed" } }, "", "" },
            { { "require_progs_body" }, { "progs=sh" },
              { { "require_progs_body", "passed" } }, "", "" },
            { { "require_progs_body" }, { "progs=/nonexistent/vup-prog" },
              { { "require_progs_body",
                  notfound + "/nonexistent/vup-prog could not be found" } },
              "", "" },
            { { "require_progs_body" }, { "progs=@D/plain" },
              { { "require_progs_body",
                  notfound + "@D/plain could not be found" } }, "", "" },
            // A name that only looks like a path is searched as the
            // require.progs property searches it.
            { { "require_progs_body" }, { "progs=./sh" },
              { { "require_progs_body", "passed" } }, "", "" },
            { { "require_progs_body" }, { "progs=sh/" },
              { { "require_progs_body", "passed" } }, "", "" },
            { { "require_progs_body" }, { "progs=./vup-no-such-prog" },
              { { "require_progs_body",
                  notfound + "./vup-no-such-prog could not be found in the "
                  "PATH" } }, "", "" },
            { { "require_progs_body" }, { "progs=dir/prog" },
              { { "require_progs_body",
                  "failed, Relative paths are not allowed when searching "
                  "for a program (dir/prog)" } }, "", "" },
            { { "require_progs_head" }, { "progs=./sh sh/" },
              { { "require_progs_head", "passed" } }, "", "" },
            { { "require_progs_head" }, { "progs=./vup-no-such-prog" },
              { { "require_progs_head",
                  notfound + "./vup-no-such-prog could not be found in the "
                  "PATH" } }, "", "" },
            { { "require_progs_body" }, { "progs=vup-no-such-prog" },
              { { "require_progs_body",
                  notfound + "vup-no-such-prog could not be found in the "
                  "PATH" } }, "", "" },

            { { "require_progs_head" }, {},
              { { "require_progs_head",
                  notfound + "not-set could not be found in the PATH" } },
              "", "" },
            { { "require_progs_head" }, { "progs=/bin/sh sh" },
              { { "require_progs_head", "passed" } }, "", "" },
            { { "require_progs_head" }, { "progs=sh /nonexistent/vup-prog" },
              { { "require_progs_head",
                  notfound + "/nonexistent/vup-prog could not be found" } },
              "", "" },
            { { "require_progs_head" }, { "progs=" },
              { { "require_progs_head", inval + "require.progs property" } },
              "", "" },
            { { "require_progs_head" }, { "progs=dir/prog" },
              { { "require_progs_head",
                  "failed, Relative paths are not allowed when searching "
                  "for a program (dir/prog)" } }, "", "" },

            { { "require_user" }, {},
              { { "require_user", inval + "require.user property" } },
              "", "" },
            { { "require_user" }, { "user=" },
              { { "require_user", inval + "require.user property" } },
              "", "" },
            { { "require_user" }, { "user=root" },
              { { "require_user", as_root } }, "", "" },
            { { "require_user" }, { "user=unprivileged" },
              { { "require_user", as_unpriv } }, "", "" },
            { { "require_user2" }, { "user2=root" },
              { { "require_user2", as_root } }, "", "" },
            { { "require_user2" }, { "user=root" },
              { { "require_user2", inval + "require.user property" } },
              "", "" },
            { { "require_user3" }, { "user3=unprivileged" },
              { { "require_user3", as_unpriv } }, "", "" },
        };

        std::vector<run_case> table;
        for (const row& r : rows) {
            run_case c;
            // what is the first case name plus its -v settings, built the same way var_cases
            // builds it.
            c.what = r.names[0];
            for (const auto& v : r.vars)
                c.what += " -v '" + v + "'";
            c.names = r.names;
            c.vars = r.vars;
            c.results = r.results;
            c.out = r.out;
            c.err = r.err;
            // VUP_ARCH and VUP_MACHINE hold different values, so arch=vuparch passes while
            // machine=vuparch skips: each requirement is matched against its own variable.
            c.env = { { "VUP_ARCH", "vuparch" }, { "VUP_MACHINE", "vupmach" } };
            // A file that exists but cannot be run.
            c.setup = [](const std::string& d) {
                child::write_file(d + "/plain", "");
            };
            table.push_back(c);
        }
        cases::check_all(hx_cases(*this), table);
    }
};

class vupu_tc_timeout : public vup::tests::tc {
public:
    vupu_tc_timeout() : vup::tests::tc("timeout") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "the time-out in the metadata ends a sleeping body");
    }

    void body() const override
    {
        // A 1 second limit against a 10 second sleep must end in a time-out; the last row gives
        // timeout=1 to timeout2, whose own limit is set through timeout2, and expects it to pass.
        const var_row rows[] = {
            { "timeout", { "timeout=1", "sleep=10" },
              "failed, Test case timed out after 1 seconds" },
            { "timeout", { "sleep=1" }, "passed" },
            { "timeout", { "timeout=300", "sleep=0" }, "passed" },
            { "timeout2", { "timeout2=1", "sleep2=10" },
              "failed, Test case timed out after 1 seconds" },
            { "timeout2", { "timeout=1", "sleep2=1" }, "passed" },
        };

        cases::check_all(hx_cases(*this), var_cases(rows));
    }
};

class vupu_tc_srcdir : public vup::tests::tc {
public:
    vupu_tc_srcdir() : vup::tests::tc("srcdir") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "the body finds its data files in the source directory");
    }

    void body() const override
    {
        const cases::program p = hx_cases(*this);
        const std::string prog = p.path;

        // A source directory that holds the program (as a link) and,
        // depending on the case, a "datafile".
        auto make_src = [prog](const std::string& d, const char* data) {
            const std::string src = cases::make_dir(d, "src");
            if (::symlink(prog.c_str(), (src + "/hx_cases").c_str()) == -1)
                throw std::runtime_error("symlink failed");
            // The contents of data are compared: file makes a regular datafile, dir makes a
            // directory of that name, and anything else leaves none.
            if (data == std::string("file"))
                child::write_file(src + "/datafile", "data\n");
            else if (data == std::string("dir"))
                (void)cases::make_dir(src, "datafile");
        };

        // A datafile that is a directory still counts as found; only its absence fails.
        const std::pair<const char*, const char*> rows[] = {
            { "file", "passed" },
            { "dir", "passed" },
            { "none", "failed, Cannot find datafile" },
        };
        std::vector<run_case> table;
        for (const auto& r : rows) {
            run_case c;
            c.what = std::string("srcdir_exists with datafile: ") + r.first;
            c.names = { "srcdir_exists" };
            c.srcdir = "@D/src";
            c.results = { { "srcdir_exists", r.second } };
            // data points to a string literal, which lives for the whole program, so the copy
            // captured by setup stays valid when the case runs after this loop.
            const char* data = r.first;
            c.setup = [make_src, data](const std::string& d) {
                make_src(d, data);
            };
            table.push_back(c);
        }

        // "srcdir" given with -v is overridden by the real one.
        run_case over = table[0];
        over.what = "srcdir_exists with -v srcdir=/nonexistent";
        over.vars = { "srcdir=/nonexistent" };
        table.push_back(over);

        cases::check_all(p, table);
    }
};

class vupu_tc_status_newlines : public vup::tests::tc {
public:
    vupu_tc_status_newlines() : vup::tests::tc("status_newlines") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "reasons with newlines are recorded on one line");
    }

    void body() const override
    {
        // <<NEWLINE>> marks where the body's reason held a newline; both the fail and the skip
        // forms must record it on one line.
        const std::string reason = "BOGUS REASON (THE ORIGINAL HAD "
            "NEWLINES): First line<<NEWLINE>>Second line";
        // Two default run_cases, filled in place below.
        std::vector<run_case> table(2);
        table[0].what = "status_newlines_fail";
        table[0].names = { "status_newlines_fail" };
        table[0].results = { { "status_newlines_fail", "failed, " + reason } };
        table[1].what = "status_newlines_skip";
        table[1].names = { "status_newlines_skip" };
        table[1].results = { { "status_newlines_skip",
                               "skipped, " + reason } };
        cases::check_all(hx_cases(*this), table);
    }
};

class vupu_tc_workdir : public vup::tests::tc {
public:
    vupu_tc_workdir() : vup::tests::tc("workdir") {}

    void head() override
    {
        set_md_var("descr", std::string(descr_prefix) +
                   "each body runs in a fresh directory below -w that is "
                   "removed with its tree");
    }

    void body() const override
    {
        const cases::program p = hx_cases(*this);
        const char* tcs[] = { "workdir_path", "workdir_cleanup" };
        for (const char* tc : tcs) {
            run_case c;
            c.what = tc;
            c.names = { tc };
            c.vars = { "pathfile=@D/path" };
            c.results = { { tc, "passed" } };
            // check runs the case and returns its directory, the one that @D in pathfile stands
            // for, so the body's path file can be read from there.
            const std::string d = cases::check(p, c, cases::cwd());

            // check() has already seen that the work directory is empty.
            const std::string path = child::read_file(d + "/path");
            // The file must end in a newline, and the path before it must be a vup.XXXXXX
            // directory right inside d/work.
            if (path.empty() || path.back() != '\n' ||
                !is_tc_dir(path.substr(0, path.size() - 1), d + "/work"))
                cases::failure(c.what, "the body ran in [" + path + "]");
        }
    }
};

// Registers the 13 test cases in this order; each object is created with new and handed to run_tp
// through the vector.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_list());
    tcs.push_back(new vupu_tc_cleanup());
    tcs.push_back(new vupu_tc_config());
    tcs.push_back(new vupu_tc_env_home());
    tcs.push_back(new vupu_tc_env_list());
    tcs.push_back(new vupu_tc_fork_mangle_fds());
    tcs.push_back(new vupu_tc_fork_stop());
    tcs.push_back(new vupu_tc_fork_umask());
    tcs.push_back(new vupu_tc_metadata());
    tcs.push_back(new vupu_tc_timeout());
    tcs.push_back(new vupu_tc_srcdir());
    tcs.push_back(new vupu_tc_status_newlines());
    tcs.push_back(new vupu_tc_workdir());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
