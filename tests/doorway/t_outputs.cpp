// doorway's and vudexctl's standard streams: output that cannot be written
// and input that cannot be read end the program with status 1 and the
// cause, never as a success.

#include "fixture.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

class vupu_tc_streams : public dwt::root_server_tc {
    void head() override
    {
        set_common("Help, a copied file and attributes on a full device, "
                   "and a directory as the input of put, fail with the "
                   "cause");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        VUP_CHECK_EQUAL(mkdir("dir", 0755), 0);
        dwt::write_file("in.txt", "kept\n");
        dwt::server s(doorway(),
                      "echo/ rfilter echo/ echo\n"
                      "big/ rfilter big/ head -c 1048576 /dev/zero\n"
                      "file/ file file/\n");
        const std::string ctl = tcvar::needed(*this, "vudexctl");
        const std::string mnt = s.mountpoint();
        const std::string put = "file" + dwt::here("put.txt");
        const std::string full =
            ": Cannot write to standard output: No space left on device\n";
        struct row {
            std::string redirect; // applied by the shell that runs argv
            std::vector<std::string> argv;
            int status;
            std::string out;
            std::string err;
            std::string before = ""; // shell commands run first
        };
        const std::vector<row> rows = {
            {">/dev/full", {doorway(), "-h"}, 1, "", "doorway" + full},
            {">/dev/full", {ctl, "-h"}, 1, "", "vudexctl" + full},
            // A short text fails at the end, a long one on the way.
            {">/dev/full", {ctl, mnt, "cat", "echo/hi"}, 1, "",
             "vudexctl" + full},
            {">/dev/full", {ctl, mnt, "cat", "big/"}, 1, "",
             "vudexctl" + full},
            {">/dev/full", {ctl, mnt, "getattr"}, 1, "", "vudexctl" + full},
            {"<" + dwt::here("dir"), {ctl, mnt, "put", put}, 1, "",
             "vudexctl: Cannot read standard input: Is a directory\n"},
            {"<" + dwt::here("in.txt"), {ctl, mnt, "put", put}, 0, "", ""},
            {"", {ctl, mnt, "cat", put}, 0, "kept\n", ""},
            // Past a file size limit: the cause, not SIGXFSZ.
            {">" + dwt::here("big.out"), {ctl, mnt, "cat", "big/"}, 1, "",
             "vudexctl: Cannot write to standard output: File too large\n",
             "ulimit -f 8; "},
            {">" + dwt::here("help.out"), {doorway(), "-h"}, 1, "",
             "doorway: Cannot write to standard output: File too large\n",
             "ulimit -f 1; "},
        };
        for (const row &r : rows) {
            std::vector<std::string> argv = {
                "/bin/sh", "-c", r.before + "exec \"$@\" " + r.redirect,
                "sh"};
            argv.insert(argv.end(), r.argv.begin(), r.argv.end());
            std::string out, err;
            VUP_CHECK_EQUAL(dwt::run_capture(argv, out, err), r.status);
            VUP_CHECK_EQUAL(out, r.out);
            VUP_CHECK_EQUAL(err, r.err);
        }
        VUP_CHECK_EQUAL(s.stop(), 0);
    }

public:
    vupu_tc_streams() : dwt::root_server_tc("streams") {}
};

} // namespace

static void
vupu_init_tcs(std::vector<vup::tests::tc *> &tcs)
{
    tcs.push_back(new vupu_tc_streams());
}

int
main(int argc, char *argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
