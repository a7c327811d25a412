//
// The tools' standard input: one that cannot be read ends the tool with
// status 1 and the cause; it is never taken for an empty text.
//

#include <string>
#include <vector>

#include <sys/stat.h>

#include <vup-c++.hpp>

#include "child.hpp"

namespace {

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
            get_config_var("bindir") + "/vup-format";
        const std::string work = vup::fs::get_current_dir().str();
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
            s.argv = { "/bin/sh", "-c", "exec \"$@\" <\"$0\"", r.input,
                       format, "-t", "x: " };
            s.setenv["COLUMNS"] = "80";
            const std::string dir = work + "/" + r.name;
            if (::mkdir(dir.c_str(), 0755) == -1)
                fail("Cannot create " + dir);
            ok = child::same_outcome(r.name, child::run(s, dir), r.status,
                                     r.out, r.err) && ok;
        }
        if (!ok)
            fail("vup-format did not end as expected; see standard output");
    }
};

} // namespace

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_format_input());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
