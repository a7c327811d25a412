//
// The tools' inputs: one that cannot be read, or that has no end to read,
// ends the tool with status 1 and the cause; it is never taken for an empty
// text, and nothing waits for it.
//

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <vup-c++.hpp>

#include "child.hpp"
#include "tcvar.hpp"

namespace {

// Feeds vup-format a directory and a regular file as standard input, each through a shell that
// redirects before exec, and compares status, output and error with each row.
class vupu_tc_format_input : public vup::tests::tc {
public:
    vupu_tc_format_input() : vup::tests::tc("format_input") {}

    void head() override
    {
        set_md_var("descr", "Checks that vup-format reports a standard "
                   "input that cannot be read and formats one that can");
    }

    void body() const override
    {
        const std::string format =
            tcvar::needed(*this, "bindir") + "/vup-format";
        const std::string work = vup::fs::get_current_dir().str();
        // Relative to the current directory, which is work; the directory is an input that opens
        // but cannot be read.
        if (::mkdir("dir", 0755) == -1)
            fail("Cannot create dir");
        child::write_file(work + "/text", "one two\n");

        struct row {
            std::string name;
            std::string input; // a file for the shell to redirect
            int status;
            std::string out;
            std::string err;
        };
        const std::vector<row> rows = {
            { "format-input-dir", work + "/dir", 1, "",
              "vup-format: ERROR: Cannot read standard input: Is a "
              "directory\n" },
            { "format-input-file", work + "/text", 0, "x: one two\n", "" },
        };
        bool ok = true;
        for (const row& r : rows) {
            child::invocation s;
            // The shell's $0 is the input file and $@ the rest, so exec "$@" <"$0" runs vup-format
            // with that file as standard input; opening the directory read-only succeeds and the
            // read fails with EISDIR.
            s.argv = { "/bin/sh", "-c", "exec \"$@\" <\"$0\"", r.input,
                       format, "-t", "x: " };
            // A fixed width keeps the wrapping independent of the terminal that runs the tests.
            s.setenv["COLUMNS"] = "80";
            // Each row gets its own directory for the captured files, so one row's files never
            // overwrite another's.
            const std::string dir = work + "/" + r.name;
            if (::mkdir(dir.c_str(), 0755) == -1)
                fail("Cannot create " + dir);
            // same_outcome comes before && ok, so every row runs and reports even after a failure.
            ok = child::same_outcome(r.name, child::run(s, dir), r.status,
                                     r.out, r.err) && ok;
        }
        // One failure for all rows, after each has reported on standard output.
        if (!ok)
            fail("vup-format did not end as expected; see standard output");
    }
};

// vup-compile copies its sources and its initialisation file whole: a fifo
// (whose open would wait for a writer for ever) or a device (/dev/zero
// would fill memory) is refused at once, and the old output stays.
class vupu_tc_compile_inputs : public vup::tests::tc {
public:
    vupu_tc_compile_inputs() : vup::tests::tc("compile_inputs") {}

    void head() override
    {
        set_md_var("descr", "Checks that vup-compile refuses a source or "
                   "an initialisation file that is no regular file, "
                   "without waiting, and keeps the old output");
    }

    void body() const override
    {
        const std::string compile =
            tcvar::needed(*this, "bindir") + "/vup-compile";
        const std::string work = vup::fs::get_current_dir().str();
        // fifopkg's init file is a fifo too, so the third row reaches the init file with a regular
        // source.
        if (::mkdir("pkg", 0755) == -1 || ::mkdir("fifopkg", 0755) == -1 ||
            ::mkfifo("fifo", 0644) == -1 ||
            ::mkfifo("fifopkg/vup.init.subr", 0644) == -1)
            fail("Cannot create the inputs");
        // pkg holds a regular init file, so the first two rows fail on the source alone.
        child::write_file(work + "/pkg/vup.init.subr", "# init\n");
        child::write_file(work + "/t.sh", "echo t");
        // The old output that each failing row must leave as it is.
        child::write_file(work + "/out", "old\n");

        struct row {
            std::string name;
            std::string pkgdir;
            std::string source;
            int status;
            std::string err;
        };
        const std::string cannot = "vup-compile: ERROR: Cannot read ";
        const std::vector<row> rows = {
            { "compile-fifo", "pkg", work + "/fifo", 1,
              cannot + work + "/fifo: Not a regular file\n" },
            { "compile-device", "pkg", "/dev/null", 1,
              cannot + "/dev/null: Not a regular file\n" },
            { "compile-fifo-init", "fifopkg", work + "/t.sh", 1,
              cannot + work + "/fifopkg/vup.init.subr: Not a regular "
              "file\n" },
        };
        bool ok = true;
        for (const row& r : rows) {
            child::invocation s;
            // The fault waited for ever: a bound ends it as a failure.
            s.argv = { "/usr/bin/timeout", "-s", "KILL", "300", compile, "-o",
                       work + "/out", r.source };
            // Points vup-compile at the directory holding the init file it copies.
            s.setenv["VUP_PKGDATADIR"] = work + "/" + r.pkgdir;
            const std::string dir = work + "/" + r.name;
            if (::mkdir(dir.c_str(), 0755) == -1)
                fail("Cannot create " + dir);
            ok = child::same_outcome(r.name, child::run(s, dir), r.status,
                                     "", r.err) && ok;
            // Read after each row, so a row that truncated or replaced the output is caught.
            ok = child::same_text(r.name + " output",
                                  child::read_file(work + "/out"),
                                  "old\n") && ok;
        }

        // A source without a final newline still ends its line.
        child::invocation s;
        s.argv = { compile, "-o", work + "/out", work + "/t.sh" };
        s.setenv["VUP_PKGDATADIR"] = work + "/pkg";
        ok = child::exited_as("compile-regular",
                              child::run(s), 0) && ok;
        const std::string script = child::read_file(work + "/out");
        // Compared from the first "# init" on, skipping what the tool writes before the init file;
        // the source's "echo t" without a newline must come out as a whole line.
        ok = child::same_text("compile-regular script",
                              script.substr(script.find("# init")),
                              "# init\n\n. ${Vup_Pkgdatadir}/vup.header."
                              "subr\n\necho t\n\n. ${Vup_Pkgdatadir}/"
                              "vup.footer.subr\n\nmain \"${@}\"\n") && ok;
        if (!ok)
            fail("vup-compile did not end as expected; see standard output");
    }
};

} // namespace

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    // Each case is allocated here and handed to run_tp through tcs.
    tcs.push_back(new vupu_tc_format_input());
    tcs.push_back(new vupu_tc_compile_inputs());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
