//
// Drives the format readers through hx_parser: a valid and a broken file of
// each of the four formats, and the results streams that the C and C++
// drivers write, read back.  Every run is compared with golden output.
//

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <vup-c++.hpp>

#include "child.hpp"
#include "tcvar.hpp"

namespace {

// Returns the current working directory as a plain string; every test below builds its paths on
// it.
std::string
cwd()
{
    return vup::fs::get_current_dir().str();
}

// Creates cwd/name with mode 0755 and returns its path; the mkdir result is not checked, so a
// directory that already exists is used as it is.
std::string
run_dir(const std::string& name)
{
    const std::string dir = cwd() + "/" + name;
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

// Runs hx_parser with the arguments and compares its standard output and
// error with golden/<name>.out and golden/<name>.err (a missing golden file
// stands for no output).
bool
check_parser(const vup::tests::tc& tc, const std::string& name,
             const std::vector<std::string>& args, int status)
{
    // The golden files are read from datadir/golden, and the inputs named in the fixture table
    // from datadir/data.
    const std::string datadir = tcvar::needed(tc, "datadir");
    // Each case gets its own directory named after it, so the streams of different cases do not
    // mix.
    const std::string dir = cwd() + "/" + name;
    ::mkdir(dir.c_str(), 0755);

    child::invocation s;
    s.argv.push_back(tcvar::needed(tc, "hx_parser"));
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    // The fixture arguments are bare file names such as vupfile-valid.in, so the child is started
    // in the data directory where those names resolve.
    s.chdir = datadir + "/data";
    const child::outcome o = child::run(s, dir);

    const std::string out =
        child::read_file(datadir + "/golden/" + name + ".out");
    const std::string err =
        child::read_file(datadir + "/golden/" + name + ".err");

    // Passes or fails on the exit status and both streams together; the name is passed along so
    // any mismatch can be reported against the case.
    return child::same_outcome(name, o, status, out, err);
}

// Format names given to hx_parser as its first argument; the unknown-format fixture uses a name
// that differs from tcs only in the case of one letter.
const char* const vupfile = "application/X-vup-vupfile";
const char* const config = "application/X-vup-config";
const char* const tcs = "application/X-vup-tcs";
const char* const tps = "application/X-vup-tps";

// One hx_parser case: name is both the golden file base and the run directory, args follow the
// program path, and status is the exit code expected.
struct fixture {
    const char* name;
    std::vector<std::string> args;
    int status;
};

} // namespace

class vupu_tc_fixtures : public vup::tests::tc {
public:
    vupu_tc_fixtures() : vup::tests::tc("fixtures") {}

    void head() override
    {
        set_md_var("descr", "Reads valid and broken files of the four "
                   "formats through hx_parser");
    }

    void body() const override
    {
        // The tcs format takes the input plus two side files, the others one file. Broken input
        // still exits 0, its diagnostics being checked against the golden output; only the wrong
        // argument counts (none, one, or tcs with a single side file) expect status 1.
        const std::vector<fixture> table = {
            { "vupfile-valid", { vupfile, "vupfile-valid.in" }, 0 },
            { "vupfile-broken", { vupfile, "vupfile-broken.in" }, 0 },
            { "config-valid", { config, "config-valid.in" }, 0 },
            { "config-broken", { config, "config-broken.in" }, 0 },
            { "config-nonl", { config, "config-nonl.in" }, 0 },
            { "config-quote", { config, "config-quote.in" }, 0 },
            { "tcs-valid", { tcs, "tcs-valid.in", "tcs-valid.out",
                             "tcs-valid.err" }, 0 },
            { "tcs-broken", { tcs, "tcs-broken.in", "tcs-broken.out",
                              "tcs-broken.err" }, 0 },
            { "tcs-empty", { tcs, "tcs-empty.in", "empty.txt",
                             "empty.txt" }, 0 },
            { "tcs-nonl", { tcs, "tcs-nonl.in", "empty.txt",
                            "empty.txt" }, 0 },
            { "tcs-missing-sep", { tcs, "tcs-missing-sep.in",
                                   "tcs-missing-sep.out", "empty.txt" }, 0 },
            { "tcs-sign", { tcs, "tcs-sign.in", "empty.txt",
                            "empty.txt" }, 0 },
            { "tcs-overflow", { tcs, "tcs-overflow.in", "empty.txt",
                                "empty.txt" }, 0 },
            { "tps-valid", { tps, "tps-valid.in" }, 0 },
            { "tps-broken", { tps, "tps-broken.in" }, 0 },
            { "tps-sign", { tps, "tps-sign.in" }, 0 },
            { "tps-overflow", { tps, "tps-overflow.in" }, 0 },
            { "tps-version", { tps, "tps-version.in" }, 0 },
            { "wrong-type", { config, "tps-valid.in" }, 0 },
            { "empty-file", { vupfile, "empty.txt" }, 0 },
            { "missing-file", { tps, "missing.in" }, 0 },
            { "missing-side-file", { tcs, "tcs-valid.in", "tcs-valid.out",
                                     "missing.err" }, 0 },
            { "unknown-format", { "application/x-vup-tcs", "x" }, 0 },
            { "no-arguments", { }, 1 },
            { "one-argument", { tps }, 1 },
            { "tcs-one-side-file", { tcs, "tcs-valid.in",
                                     "tcs-valid.out" }, 1 },
        };

        bool ok = true;
        // The call comes before && so that every fixture runs and reports, even after an earlier
        // one has failed.
        for (const fixture& f : table)
            ok = check_parser(*this, f.name, f.args, f.status) && ok;
        if (!ok)
            fail("hx_parser's output differs from the golden files; see "
                 "standard output");
    }
};

namespace {

struct program {
    const char* name;
    const char* dirvar;                 // configuration variable of its dir
    std::vector<std::string> args;      // test cases and settings
    int status;
};

} // namespace

class vupu_tc_drivers : public vup::tests::tc {
public:
    vupu_tc_drivers() : vup::tests::tc("drivers") {}

    void head() override
    {
        set_md_var("descr", "Reads back the results streams that the C and "
                   "C++ drivers write");
    }

    void body() const override
    {
        // hx_fail and hx_cases are expected to exit 1; their results streams are still read back
        // and compared.
        const std::vector<program> table = {
            { "hx_pass", "cxxdir", { }, 0 },
            { "hx_fail", "cxxdir", { }, 1 },
            { "hx_cases", "cxxdir", { "-v", "test=foo", "fork_umask",
                                      "status_newlines_fail",
                                      "status_newlines_skip",
                                      "config_value" }, 1 },
            { "sx_tcr", "cdir", { }, 0 },
        };

        bool ok = true;
        for (const program& p : table) {
            const std::string bindir = tcvar::needed(*this, p.dirvar);
            // Each program runs in run-<name>, with a work subdirectory passed through -w; the
            // results, stdout and stderr files read back later are taken from that run directory.
            const std::string dir = cwd() + "/run-" + p.name;
            const std::string work = dir + "/work";
            ::mkdir(dir.c_str(), 0755);
            ::mkdir(work.c_str(), 0755);

            child::invocation s;
            s.argv = { bindir + "/" + p.name, "-r", "3", "-s", bindir,
                       "-w", work };
            s.argv.insert(s.argv.end(), p.args.begin(), p.args.end());
            // Fixed so that a COLUMNS value inherited from the caller's environment cannot vary
            // the run.
            s.setenv["COLUMNS"] = "0";
            const child::outcome o = child::run(s, dir);
            // A wrong exit status is reported here and the read-back is skipped, since its streams
            // would not be the ones the golden files describe.
            if (!child::exited_as(p.name, o, p.status)) {
                ok = false;
                continue;
            }

            // Feeds the three files of the run to hx_parser as a tcs stream; the golden files are
            // named driver-<name>.
            ok = check_parser(*this, std::string("driver-") + p.name,
                              { tcs, dir + "/results", dir + "/stdout",
                                dir + "/stderr" }, 0) && ok;
        }
        if (!ok)
            fail("A results stream did not read back as expected; see "
                 "standard output");
    }
};

class vupu_tc_hx_mode : public vup::tests::tc {
public:
    vupu_tc_hx_mode() : vup::tests::tc("hx_mode") {}

    void head() override
    {
        set_md_var("descr", "Checks the mode words that hx_mode prints and "
                   "its silent failures");
    }

    void body() const override
    {
        const std::string dir = cwd();
        child::write_file(dir + "/file", "x\n");
        // 04751 sets the set-user-ID bit; the directory is chmodded after mkdir so that the umask
        // cannot leave it with other bits than 0700.
        if (::chmod((dir + "/file").c_str(), 04751) == -1 ||
            ::mkdir((dir + "/dir").c_str(), 0700) == -1 ||
            ::chmod((dir + "/dir").c_str(), 0700) == -1 ||
            ::symlink("file", (dir + "/link").c_str()) == -1)
            fail("Cannot set up the files");

        // Every row expects an exact status and standard output, and an empty standard error, so
        // the failing rows must fail silently.
        const struct {
            std::vector<std::string> args;
            int status;
            const char* out;
        } table[] = {
            { { dir + "/file" }, 0, "104751\n" },
            { { dir + "/link" }, 0, "104751\n" },
            { { dir + "/dir" }, 0, "40700\n" },
            { { dir + "/missing" }, 1, "" },
            { { }, 1, "" },
            { { dir + "/file", dir + "/dir" }, 1, "" },
        };

        bool ok = true;
        // Numbers the run directories mode1, mode2 and so on, one per row.
        int serial = 0;
        for (const auto& row : table) {
            child::invocation s;
            s.argv.push_back(tcvar::needed(*this, "hx_mode"));
            s.argv.insert(s.argv.end(), row.args.begin(), row.args.end());
            const child::outcome o = child::run(
                s, run_dir("mode" + std::to_string(++serial)));
            if (!o.exited(row.status) || o.out != row.out || !o.err.empty()) {
                std::cout << "hx_mode " << vup::text::join(row.args, " ")
                          << ": " << o.describe() << std::endl;
                ok = false;
            }
        }
        if (!ok)
            fail("hx_mode did not behave as expected; see standard output");
    }
};

class vupu_tc_fsize : public vup::tests::tc {
public:
    vupu_tc_fsize() : vup::tests::tc("fsize") {}

    void head() override
    {
        set_md_var("descr", "hx_mode and hx_parser end with status 1, not "
                   "by a signal, when their output reaches a file-size "
                   "limit, and keep what fitted");
    }

    void body() const override
    {
        const std::string dir = cwd();
        child::write_file(dir + "/file", "x\n");
        // With 0640 the full output is "100640\n", seven bytes; a limit of 7 fits it all and the
        // run succeeds, while a limit of 4 keeps only "1006".
        if (::chmod((dir + "/file").c_str(), 0640) == -1)
            fail("Cannot set up the files");
        const std::string data = tcvar::needed(*this, "datadir") + "/data";

        // Standard output and standard error are files under the limit:
        // the output keeps what fits, and so does the message.
        const struct {
            const char* helper;
            std::vector<std::string> args;
            // Byte limit on the size of files the child may write; it applies to both captured
            // streams.
            long long fsize;
            int status;
            const char* out;
        } table[] = {
            { "hx_mode", { dir + "/file" }, 0, 1, "" },
            { "hx_mode", { dir + "/file" }, 4, 1, "1006" },
            { "hx_mode", { dir + "/file" }, 7, 0, "100640\n" },
            { "hx_parser", { config, data + "/config-valid.in" }, 0, 1, "" },
            { "hx_parser", { config, data + "/config-valid.in" }, 5, 1,
              "got_v" },
        };

        bool ok = true;
        int serial = 0;
        for (const auto& row : table) {
            child::invocation s;
            s.argv.push_back(tcvar::needed(*this, row.helper));
            s.argv.insert(s.argv.end(), row.args.begin(), row.args.end());
            s.fsize = row.fsize;
            const child::outcome o = child::run(
                s, run_dir("fsize" + std::to_string(++serial)));
            // The message a helper writes when standard output hits the limit; it goes to standard
            // error, which is under the same limit.
            const std::string said = std::string(row.helper) +
                ": Cannot write to standard output: " +
                std::strerror(EFBIG) + "\n";
            // Standard error keeps only the first fsize bytes of the message: 0 leaves it empty, 4
            // gives "hx_m" and 5 gives "hx_pa". A row that succeeds expects no message at all.
            const std::string err = row.status == 0 ? "" :
                said.substr(0, static_cast<size_t>(row.fsize));
            if (!o.exited(row.status) || o.out != row.out || o.err != err) {
                std::cout << row.helper << " " << vup::text::join(row.args, " ")
                          << " (limit " << row.fsize << "): " << o.describe()
                          << std::endl;
                ok = false;
            }
        }
        if (!ok)
            fail("A helper did not meet the limit as expected; see standard "
                 "output");
    }
};

// Registers the four test cases in the order run_tp receives them.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_fixtures());
    tcs.push_back(new vupu_tc_drivers());
    tcs.push_back(new vupu_tc_hx_mode());
    tcs.push_back(new vupu_tc_fsize());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
