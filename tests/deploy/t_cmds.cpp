//
// The strip program and the after-install command: their arguments, file
// names with shell characters, and what their failures do.
//

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "runner.hpp"

namespace {

// A program that appends its arguments, one a line and each between "<" and
// ">", to the file "calls", and exits with the status in "status" if there
// is one.  A name that leads through a descriptor it was handed, as deploy
// hands the file or directory to work on, is shown as "FD" followed by the
// rest of the name; the inode of what it leads to goes to "inodes".
std::string
recorder()
{
    const std::string path = runner::cwd() + "/recorder";
    runner::write_file(path, "#!/bin/sh\n"
                             "for a in \"$@\"; do\n"
                             "  case $a in\n"
                             "  /proc/self/fd/*)\n"
                             "    stat -L -c %i \"$a\" >> \"${0%/*}/inodes\"\n"
                             "    case $a in\n"
                             "    /proc/self/fd/*/*) a=\"FD/${a#/proc/self/fd/*/}\" ;;\n"
                             "    *) a=FD ;;\n"
                             "    esac ;;\n"
                             "  esac\n"
                             "  printf '<%s>\\n' \"$a\"\n"
                             "done >> \"${0%/*}/calls\"\n"
                             "echo -- >> \"${0%/*}/calls\"\n"
                             "[ -f \"${0%/*}/status\" ] && exit $(cat \"${0%/*}/status\")\n"
                             "exit 0\n");
    runner::shell("chmod 0755 recorder");
    return path;
}

std::string
calls()
{
    return runner::exists("calls") ? runner::read_file("calls") : "";
}

} // namespace

class vupu_tc_strip_args : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "The strip program gets the file, after the -S "
                            "arguments, as one argument");
    }
    void body() const override
    {
        const std::string strip = recorder();
        runner::write_file("src", "x");
        const std::map<std::string, std::string> env = { { "STRIP", strip } };
        const std::string odd = "a b;touch PWNED;'\"$x`echo`";

        runner::check_ok(runner::deploy(*this, { "-s", "src", "plain" }, env));
        runner::check_ok(runner::deploy(*this, { "-S", "-g --keep-file-symbols", "src",
                                         odd }, env));
        runner::check_ok(runner::deploy(*this, { "-s", "src", odd + "2" }, env));
        VUP_CHECK_EQUAL(calls(), "<FD/plain>\n--\n"
                                 "<-g>\n<--keep-file-symbols>\n<FD/" + odd + ">\n--\n"
                                 "<FD/" + odd + "2>\n--\n");
        VUP_CHECK(!runner::exists("PWNED"));
        VUP_CHECK_EQUAL(runner::read_file(odd), "x");
    }
public:
    vupu_tc_strip_args() : vup::tests::tc("strip_args") {}
};

class vupu_tc_strip_real : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-s runs the system's strip on a program");
        set_md_var("require.progs", "/usr/bin/strip");
    }
    void body() const override
    {
        // The installer itself is a program with symbols.
        const runner::result r = runner::deploy(*this, { "-s", runner::deploy(*this), "prog" });
        runner::check_ok(r);
        VUP_CHECK(runner::lstat_of("prog").st_size <
                  runner::lstat_of(runner::deploy(*this)).st_size);
        // The stripped program still runs (and prints its usage).
        VUP_CHECK_EQUAL(runner::run(runner::cwd() + "/prog", {}).status, 1);
    }
public:
    vupu_tc_strip_real() : vup::tests::tc("strip_real") {}
};

class vupu_tc_strip_fails : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A failing or missing strip program removes the "
                            "working file and ends the run");
    }
    void body() const override
    {
        runner::write_file("src", "x");
        const std::string noent = runner::error_text(ENOENT);

        runner::result r = runner::deploy(*this, { "-s", "src", "dst" },
                                          { { "STRIP", "/bin/false" } });
        VUP_CHECK_EQUAL(r.status, 1);
        VUP_CHECK_EQUAL(r.err, "deploy: stripping dst: " + noent + "\n");
        VUP_CHECK(!runner::exists("dst"));

        r = runner::deploy(*this, { "-s", "src", "dst" },
                           { { "STRIP", "/no/such/strip" } });
        VUP_CHECK_EQUAL(r.status, 1);
        VUP_CHECK_EQUAL(r.err, "deploy: exec of strip failed: /no/such/strip\n"
                               "deploy: stripping dst: " + noent + "\n");
        VUP_CHECK(!runner::exists("dst"));

        // With -r the temporary file goes, and the old target stays.
        runner::make_dir("d");
        runner::write_file("d/dst", "old");
        r = runner::deploy(*this, { "-r", "-S", "-x", "src", "d/dst" },
                           { { "STRIP", "/bin/false" } });
        VUP_CHECK_EQUAL(r.status, 1);
        VUP_CHECK(r.err.find("deploy: stripping d/inst.") == 0);
        VUP_CHECK_EQUAL(runner::shell("ls -A d"), "dst\n");
        VUP_CHECK_EQUAL(runner::read_file("d/dst"), "old");
    }
public:
    vupu_tc_strip_fails() : vup::tests::tc("strip_fails") {}
};

class vupu_tc_after_args : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "The after-install command gets, as one argument, "
                            "a name that leads through a descriptor to the "
                            "file or directory installed");
    }
    void body() const override
    {
        const std::string cmd = recorder() + " --first";
        runner::write_file("src", "x");
        const std::string odd = "a b;touch PWNED;$(touch PWNED2)";

        runner::check_ok(runner::deploy(*this, { "-a", cmd, "src", odd }));
        runner::check_ok(runner::deploy(*this, { "-d", "-a", cmd, "dir/" + odd }));
        runner::check_ok(runner::deploy(*this, { "-r", "-a", cmd, "src", "ren" }));
        // A file keeps its own name in the directory it is handed in.
        VUP_CHECK_EQUAL(calls(), "<--first>\n<FD/" + odd + ">\n--\n"
                                 "<--first>\n<FD>\n--\n"
                                 "<--first>\n<FD/ren>\n--\n");
        VUP_CHECK_EQUAL(runner::read_file("inodes"),
                        std::to_string(runner::lstat_of(odd).st_ino) + "\n" +
                        std::to_string(runner::lstat_of("dir/" + odd).st_ino) + "\n" +
                        std::to_string(runner::lstat_of("ren").st_ino) + "\n");
        VUP_CHECK(!runner::exists("PWNED"));
        VUP_CHECK(!runner::exists("PWNED2"));
        VUP_CHECK_EQUAL(runner::read_file(odd), "x");
        VUP_CHECK_EQUAL(runner::read_file("ren"), "x");
    }
public:
    vupu_tc_after_args() : vup::tests::tc("after_args") {}
};

class vupu_tc_after_fails : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A failing after-install command removes a file "
                            "and ends the run with the reason it failed; on a "
                            "directory it changes nothing");
    }
    void body() const override
    {
        runner::write_file("src", "x");
        runner::result r = runner::deploy(*this, { "-M", "log", "-a", "exit 3",
                                                   "src", "dst" });
        VUP_CHECK_EQUAL(r.status, 1);
        VUP_CHECK_EQUAL(r.err, "deploy: running after install command on dst: "
                               "exited with status 3\n");
        VUP_CHECK(!runner::exists("dst"));
        r = runner::deploy(*this, { "-r", "-a", "kill -KILL $$", "src", "dst" });
        VUP_CHECK_EQUAL(r.status, 1);
        VUP_CHECK_EQUAL(runner::masked(r.err), "deploy: running after install command on "
                                       "./inst.XXXXXX: ended by signal 9 (" +
                                       std::string(strsignal(SIGKILL)) + ")\n");
        VUP_CHECK_EQUAL(runner::shell("ls -A | tr '\\n' ' '"), "log src ");
        // A command that succeeds but takes the file away.
        r = runner::deploy(*this, { "-a", "rm", "src", "dst" });
        VUP_CHECK_EQUAL(r.status, 1);
        VUP_CHECK_EQUAL(r.err, "deploy: running after install command on dst: " +
                                   runner::error_text(ENOENT) + "\n");
        VUP_CHECK_EQUAL(runner::shell("ls -A | tr '\\n' ' '"), "log src ");

        r = runner::deploy(*this, { "-d", "-M", "log", "-m", "0700", "-a",
                                    "exit 3", "dir" });
        VUP_CHECK_EQUAL(r.status, 0);
        VUP_CHECK_EQUAL(r.err, "");
        VUP_CHECK_EQUAL(runner::lstat_of("dir").st_mode & 07777, 0700u);
        VUP_CHECK_EQUAL(runner::read_file("log"), "./dir type=dir mode=0700\n");
    }
public:
    vupu_tc_after_fails() : vup::tests::tc("after_fails") {}
};

class vupu_tc_relative_search_path : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "The strip program and the after-install command "
                            "are never found through a relative entry of the "
                            "search path (the current directory may be "
                            "another user's build tree)");
    }
    void body() const override
    {
        runner::write_file("src", "x");
        const std::string abs = runner::cwd() + "/abs";
        // Programs that leave a mark of where they were found.
        runner::shell("mkdir abs rel && for d in abs rel .; do "
                      "for p in strip mycmd; do "
                      "printf '#!/bin/sh\necho %s >> \"%s/ran\"\n' $d $PWD > $d/$p; "
                      "chmod 0755 $d/$p; done; done");
        for (const std::string& path : { ".:" + abs, ":" + abs, "rel:" + abs }) {
            (void)::unlink("ran");
            const runner::result r = runner::deploy(
                *this, { "-s", "-a", "mycmd", "src", "dst" },
                { { "PATH", path + ":/usr/bin:/bin" }, { "STRIP", "strip" } });
            VUP_CHECK_EQUAL(path + ": " + std::to_string(r.status) + " " + r.err,
                            path + ": 0 ");
            VUP_CHECK_EQUAL(path + ": " + runner::read_file("ran"),
                            path + ": abs\nabs\n");
        }
    }
public:
    vupu_tc_relative_search_path() : vup::tests::tc("relative_search_path") {}
};

class vupu_tc_descriptors_run_out : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "With few descriptors left, a run with a child "
                            "ends with the error that stopped it and leaves "
                            "no private directory behind");
    }
    void body() const override
    {
        runner::write_file("src", "x");
        runner::make_dir("out");
        const std::string emfile = runner::error_text(EMFILE);
        for (const char* opt : { "-s", "-a" }) {
            // Descriptor 3 (the test's results) is closed first.
            for (int n = 4; n <= 12; n++) {
                std::vector<std::string> args = {
                    "-c", "exec 3>&- && ulimit -n " + std::to_string(n) +
                              " && exec \"$@\"",
                    "sh", runner::deploy(*this), opt };
                if (std::string(opt) == "-a")
                    args.push_back("true");
                args.push_back("src");
                args.push_back("out/t");
                const runner::result r =
                    runner::run("/bin/sh", args, { { "STRIP", "/bin/true" } });
                const std::string shown = std::string(opt) + " " + std::to_string(n) + ": ";
                if (r.status != 0)
                    VUP_CHECK_EQUAL(shown + (r.err.find(emfile) != std::string::npos
                                                 ? "" : r.err),
                                    shown);
                VUP_CHECK_EQUAL(shown + runner::shell("ls -A out | grep inst. || true"),
                                shown);
            }
        }
        // The private directory made, but no descriptor left to open it.
        for (const char* opt : { "-s", "-a" }) {
            std::vector<std::string> args = { opt };
            if (std::string(opt) == "-a")
                args.push_back("true");
            args.push_back("src");
            args.push_back("out/t");
            std::map<std::string, std::string> env = runner::preloaded(*this);
            env["DEPLOY_TEST_DIR_EMFILE"] = "inst.";
            env["STRIP"] = "/bin/true";
            const runner::result r = runner::deploy(*this, args, env);
            VUP_CHECK_EQUAL(std::string(opt) + " " + r.err,
                            std::string(opt) + " deploy: out/t: open: " + emfile + "\n");
            VUP_CHECK_EQUAL(runner::shell("ls -A out | grep inst. || true"), "");
        }
    }
public:
    vupu_tc_descriptors_run_out() : vup::tests::tc("descriptors_run_out") {}
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_relative_search_path());
    tcs.push_back(new vupu_tc_descriptors_run_out());
    tcs.push_back(new vupu_tc_strip_args());
    tcs.push_back(new vupu_tc_strip_real());
    tcs.push_back(new vupu_tc_strip_fails());
    tcs.push_back(new vupu_tc_after_args());
    tcs.push_back(new vupu_tc_after_fails());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
