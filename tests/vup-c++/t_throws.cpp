//
// Drives cxx_throws from outside: an exception that escapes a body fails
// its test case with the exception's text, or its type; one that escapes a
// cleanup is reported with the test case's name before the run stops.
//

#include <string>

#include <vup-c++.hpp>

#include "cases.hpp"
#include "tcvar.hpp"

// Runs cxx_throws once for each row, each time for a single test case, and checks its exit status,
// results file, standard output and standard error against that row.
class vupu_tc_escapes : public vup::tests::tc {
public:
    vupu_tc_escapes() : vup::tests::tc("escapes") {}

    void head() override
    {
        set_md_var("descr", "Exceptions that escape a body or a cleanup: "
                   "what the results stream and standard error show");
    }

    void body() const override
    {
        struct row {
            const char* tc;
            // The end of its tc-end line; none when the run stops.
            const char* outcome;
            // Standard error of the run.
            const char* err;
        };
        const char* const stopped =
            "cxx_throws: ERROR: Child process did not exit cleanly: "
            "Invalid argument\n";
        // Each of body and cleanup throws three kinds of value: a standard exception, whose text
        // is shown, and a class of its own and an int, for which only the type name is shown.
        const row table[] = {
            { "body_standard", "failed, Body thrown on purpose", "" },
            { "body_class", "failed, Exception of type "
              "(anonymous namespace)::not_standard", "" },
            { "body_int", "failed, Exception of type int", "" },
            { "cleanup_standard", nullptr, "cxx_throws: Cleanup of test "
              "case `cleanup_standard' threw: Cleanup thrown on purpose\n" },
            { "cleanup_class", nullptr, "cxx_throws: Cleanup of test case "
              "`cleanup_class' threw: Exception of type "
              "(anonymous namespace)::not_standard\n" },
            { "cleanup_int", nullptr, "cxx_throws: Cleanup of test case "
              "`cleanup_int' threw: Exception of type int\n" },
        };

        const std::string bindir = tcvar::needed(*this, "bindir");
        for (const row& r : table) {
            // Each row gets its own directory with a work subdirectory beneath it, so no run sees
            // another run's files.
            const std::string d = cases::make_dir(cases::cwd(), r.tc);
            const std::string w = cases::make_dir(d, "work");
            child::invocation s = cases::invoke(bindir + "/cxx_throws");
            s.argv.insert(s.argv.end(),
                          { "-r", "3", "-s", bindir, "-w", w, r.tc });
            // COLUMNS is the usual terminal width variable; fixing it keeps the child's output
            // from depending on the caller's terminal.
            s.setenv["COLUMNS"] = "200";
            const child::outcome o = child::run(s, d);

            std::string results, err = r.err;
            // A body that throws still yields a full tc-end line. A cleanup that throws stops the
            // run after tc-start, so the header cases::tcs builds for zero cases has its count
            // edited to one.
            if (r.outcome != nullptr) {
                results = cases::tcs({ { r.tc, r.outcome } });
            } else {
                results = cases::tcs({}) + "tc-start: " + r.tc + "\n";
                // 12 is the length of "tcs-count: 0", so exactly that text becomes "tcs-count: 1".
                results.replace(results.find("tcs-count: 0"), 12,
                                "tcs-count: 1");
                err += stopped;
            }
            // Every row, body or cleanup, expects exit status 1 and nothing on standard output;
            // any other status or stream is reported with the child's description.
            if (!o.exited(1) || o.results != results || !o.out.empty() ||
                o.err != err)
                cases::failure(r.tc, o.describe());
        }
    }
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_escapes());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
