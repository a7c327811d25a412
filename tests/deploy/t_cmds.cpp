//
// The strip program and the after-install command: their arguments, file
// names with shell characters, and what their failures do.
//

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "child.hpp"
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
    // The script turns a name under /proc/self/fd into a descriptor form before it logs it. For
    // example, "/proc/self/fd/5/plain" is logged as "<FD/plain>" and a bare "/proc/self/fd/5" as
    // "<FD>". Each call ends with a "--" line, so the calls of several runs can be told apart in
    // one file.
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
    // Deploy runs the script directly, as STRIP or as part of an after-install command, so it must
    // be executable.
    runner::shell("chmod 0755 recorder");
    return path;
}

std::string
calls()
{
    // An empty result means the recorder was never run, because the script creates "calls" on its
    // first call.
    return runner::exists("calls") ? runner::read_file("calls") : "";
}

} // namespace

class vupu_tc_strip_args : public vup::tests::tc {
    void head() override
    {
        // The description is shown by the test program's listing.
        set_md_var("descr", "The strip program gets the file, after the -S "
                            "arguments, as one argument");
    }
    void body() const override
    {
        // STRIP names the recorder, so each strip that deploy runs is logged instead of done.
        const std::string strip = recorder();
        runner::write_file("src", "x");
        const std::map<std::string, std::string> env = { { "STRIP", strip } };
        // The name holds a space, a semicolon, both quote kinds, a dollar sign and backticks. If
        // any shell parsed it, "touch PWNED" would run and leave a file behind.
        const std::string odd = "a b;touch PWNED;'\"$x`echo`";

        runner::check_ok(runner::deploy(*this, { "-s", "src", "plain" }, env));
        // The -S value "-g --keep-file-symbols" is expected as two arguments placed before the
        // file, while the odd target name stays one argument.
        runner::check_ok(runner::deploy(*this, { "-S", "-g --keep-file-symbols", "src",
                                         odd }, env));
        // With plain -s there are no extra arguments, so only the descriptor name is logged.
        runner::check_ok(runner::deploy(*this, { "-s", "src", odd + "2" }, env));
        // There is one block per run, each ending with "--". The odd names appear whole after
        // "FD/", which shows the file was handed over by its own name inside a directory
        // descriptor.
        VUP_CHECK_EQUAL(calls(), "<FD/plain>\n--\n"
                                 "<-g>\n<--keep-file-symbols>\n<FD/" + odd + ">\n--\n"
                                 "<FD/" + odd + "2>\n--\n");
        // No shell ran the odd name, so PWNED was never created.
        VUP_CHECK(!runner::exists("PWNED"));
        // The file was installed under its exact odd name, and the recorder changed none of its
        // content.
        VUP_CHECK_EQUAL(runner::read_file(odd), "x");
    }
public:
    // The name given here is the one the test program uses to select this case.
    vupu_tc_strip_args() : vup::tests::tc("strip_args") {}
};

class vupu_tc_strip_real : public vup::tests::tc {
    void head() override
    {
        // The only requirement is that the system's strip exists at /usr/bin/strip.
        set_md_var("descr", "-s runs the system's strip on a program");
        set_md_var("require.progs", "/usr/bin/strip");
    }
    void body() const override
    {
        // The installer itself is a program with symbols.
        const runner::result r = runner::deploy(*this, { "-s", runner::deploy(*this), "prog" });
        // With no arguments, runner::deploy gives the installer's own path. That program is used
        // here as an input that carries symbols.
        runner::check_ok(r);
        // Strip's effect is shown only by size: the installed copy is smaller than the installer
        // it came from.
        VUP_CHECK(runner::lstat_of("prog").st_size <
                  runner::lstat_of(runner::deploy(*this)).st_size);
        // The stripped program still runs (and prints its usage).
        VUP_CHECK_EQUAL(runner::run(runner::cwd() + "/prog", {}).status, 1);
    }
public:
    // The name given here is the one the test program uses to select this case.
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
        // The expected messages are built from the system's own ENOENT text, so the comparison
        // does not depend on the locale's wording.
        const std::string noent = runner::error_text(ENOENT);

        // /bin/false exits with a nonzero status without touching the file.
        runner::result r = runner::deploy(*this, { "-s", "src", "dst" },
                                          { { "STRIP", "/bin/false" } });
        VUP_CHECK_EQUAL(r.status, 1);
        // The expected error text for this failure is the ENOENT message.
        VUP_CHECK_EQUAL(r.err, "deploy: stripping dst: " + noent + "\n");
        // A failed strip leaves no target at all.
        VUP_CHECK(!runner::exists("dst"));

        // When exec itself fails, two lines are expected: the child's exec failure, then the
        // parent's stripping error.
        r = runner::deploy(*this, { "-s", "src", "dst" },
                           { { "STRIP", "/no/such/strip" } });
        VUP_CHECK_EQUAL(r.status, 1);
        VUP_CHECK_EQUAL(r.err, "deploy: exec of strip failed: /no/such/strip\n"
                               "deploy: stripping dst: " + noent + "\n");
        VUP_CHECK(!runner::exists("dst"));

        // With -r the temporary file goes, and the old target stays.
        runner::make_dir("d");
        runner::write_file("d/dst", "old");
        // Here "-x" is the value of -S, so it is passed on to strip. The old "d/dst" exists before
        // the run.
        r = runner::deploy(*this, { "-r", "-S", "-x", "src", "d/dst" },
                           { { "STRIP", "/bin/false" } });
        VUP_CHECK_EQUAL(r.status, 1);
        // The working file's name begins with "inst." inside the target's directory, so the
        // message names that file and not "d/dst".
        VUP_CHECK(r.err.find("deploy: stripping d/inst.") == 0);
        // Only "dst" is left in d, which shows the "inst." working file was removed.
        VUP_CHECK_EQUAL(runner::shell("ls -A d"), "dst\n");
        // With -r the old content is kept, not replaced.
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
        // The command is a string: "--first" is expected as its first argument, ahead of the
        // descriptor name that deploy adds.
        const std::string cmd = recorder() + " --first";
        runner::write_file("src", "x");
        // "$(touch PWNED2)" checks command substitution, in addition to the semicolon form checked
        // by PWNED.
        const std::string odd = "a b;touch PWNED;$(touch PWNED2)";

        // The first run installs a file under the odd name.
        runner::check_ok(runner::deploy(*this, { "-a", cmd, "src", odd }));
        // With -d the directory itself is the object handed over, so its name is logged as a bare
        // "FD".
        runner::check_ok(runner::deploy(*this, { "-d", "-a", cmd, "dir/" + odd }));
        // With -r the file is still handed over under its final name, "ren".
        runner::check_ok(runner::deploy(*this, { "-r", "-a", cmd, "src", "ren" }));
        // A file keeps its own name in the directory it is handed in.
        VUP_CHECK_EQUAL(calls(), "<--first>\n<FD/" + odd + ">\n--\n"
                                 "<--first>\n<FD>\n--\n"
                                 "<--first>\n<FD/ren>\n--\n");
        // The recorder logs one inode per descriptor name, in call order. Matching them to what
        // lstat finds afterwards shows each descriptor led to the object that stays installed.
        VUP_CHECK_EQUAL(runner::read_file("inodes"),
                        std::to_string(runner::lstat_of(odd).st_ino) + "\n" +
                        std::to_string(runner::lstat_of("dir/" + odd).st_ino) + "\n" +
                        std::to_string(runner::lstat_of("ren").st_ino) + "\n");
        // Neither the semicolon form nor the command substitution in the name was run by a shell.
        VUP_CHECK(!runner::exists("PWNED"));
        VUP_CHECK(!runner::exists("PWNED2"));
        // The installed files keep the source's content after the command ran on them.
        VUP_CHECK_EQUAL(runner::read_file(odd), "x");
        VUP_CHECK_EQUAL(runner::read_file("ren"), "x");
    }
public:
    // The name given here is the one the test program uses to select this case.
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
        // The after-install command "exit 3" is run by a shell. The log file "log" is written to
        // the test's directory.
        runner::result r = runner::deploy(*this, { "-M", "log", "-a", "exit 3",
                                                   "src", "dst" });
        VUP_CHECK_EQUAL(r.status, 1);
        // The message gives the exit status, 3, as the reason for the failure.
        VUP_CHECK_EQUAL(r.err, "deploy: running after install command on dst: "
                               "exited with status 3\n");
        // On a failed command the installed file is removed.
        VUP_CHECK(!runner::exists("dst"));
        // `$$` is the shell running the command, so the command kills itself with SIGKILL.
        r = runner::deploy(*this, { "-r", "-a", "kill -KILL $$", "src", "dst" });
        VUP_CHECK_EQUAL(r.status, 1);
        // With -r the message names the temporary "./inst." file. runner::masked is applied before
        // comparing, and the expected text shows the random part as XXXXXX. The signal's name
        // comes from strsignal, so it matches the system's wording.
        VUP_CHECK_EQUAL(runner::masked(r.err), "deploy: running after install command on "
                                       "./inst.XXXXXX: ended by signal 9 (" +
                                       std::string(strsignal(SIGKILL)) + ")\n");
        // Only "log" and "src" remain, so there is no dst and no temporary file.
        VUP_CHECK_EQUAL(runner::shell("ls -A | tr '\\n' ' '"), "log src ");
        // A command that succeeds but takes the file away.
        r = runner::deploy(*this, { "-a", "rm", "src", "dst" });
        VUP_CHECK_EQUAL(r.status, 1);
        VUP_CHECK_EQUAL(r.err, "deploy: running after install command on dst: " +
                                   runner::error_text(ENOENT) + "\n");
        // The removed file leaves nothing behind, just as a failed command does.
        VUP_CHECK_EQUAL(runner::shell("ls -A | tr '\\n' ' '"), "log src ");

        // The same failing command on a directory made with -d.
        r = runner::deploy(*this, { "-d", "-M", "log", "-m", "0700", "-a",
                                    "exit 3", "dir" });
        // For a directory, the command's failure does not change deploy's exit status or output.
        VUP_CHECK_EQUAL(r.status, 0);
        VUP_CHECK_EQUAL(r.err, "");
        // The directory keeps the mode given with -m.
        VUP_CHECK_EQUAL(runner::lstat_of("dir").st_mode & 07777, 0700u);
        // The log holds only the directory's line. None of the earlier runs on a file wrote a line
        // to it.
        VUP_CHECK_EQUAL(runner::read_file("log"), "./dir type=dir mode=0700\n");
    }
public:
    vupu_tc_after_fails() : vup::tests::tc("after_fails") {}
};

class vupu_tc_relative_search_path : public vup::tests::tc {
    void head() override
    {
        // The description states the rule that the PATH lists in the loop below check.
        set_md_var("descr", "The strip program and the after-install command "
                            "are never found through a relative entry of the "
                            "search path (the current directory may be "
                            "another user's build tree)");
    }
    void body() const override
    {
        runner::write_file("src", "x");
        // The absolute directory is the only PATH entry deploy is expected to search.
        const std::string abs = runner::cwd() + "/abs";
        // Programs that leave a mark of where they were found.
        runner::shell("mkdir abs rel && for d in abs rel .; do "
                      "for p in strip mycmd; do "
                      "printf '#!/bin/sh\necho %s >> \"%s/ran\"\n' $d $PWD > $d/$p; "
                      "chmod 0755 $d/$p; done; done");
        // Each PATH puts a relative entry before abs: ".", an empty entry (which means the current
        // directory), or "rel". Each of these holds its own strip and mycmd that write their
        // directory's name to "ran".
        for (const std::string& path : { ".:" + abs, ":" + abs, "rel:" + abs }) {
            (void)::unlink("ran");
            // STRIP is the bare name "strip", so it is looked up through PATH just as "mycmd" is.
            const runner::result r = runner::deploy(
                *this, { "-s", "-a", "mycmd", "src", "dst" },
                { { "PATH", path + ":/usr/bin:/bin" }, { "STRIP", "strip" } });
            // The PATH is put in front of the status and error, so a failure shows which PATH
            // caused it.
            VUP_CHECK_EQUAL(path + ": " + std::to_string(r.status) + " " + r.err,
                            path + ": 0 ");
            // Two "abs" lines are expected, one for strip and one for mycmd, and nothing from ".",
            // an empty entry or "rel".
            VUP_CHECK_EQUAL(path + ": " + runner::read_file("ran"),
                            path + ": abs\nabs\n");
        }
    }
public:
    // The name given here is the one the test program uses to select this case.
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
        // The error text is taken from the system, so it matches deploy's message whatever the
        // locale.
        const std::string emfile = runner::error_text(EMFILE);
        // The same descriptor limits are tried with a strip run and with an after-install command.
        for (const char* opt : { "-s", "-a" }) {
            // Descriptor 3 (the test's results) is closed first.
            for (int n = 4; n <= 12; n++) {
                // sh closes descriptor 3, lowers the open-file limit to n, then execs deploy with
                // the remaining words. "sh" becomes `$0`, and runner::deploy(*this) is the first
                // word of "$@".
                std::vector<std::string> args = {
                    "-c", "exec 3>&- && ulimit -n " + std::to_string(n) +
                              " && exec \"$@\"",
                    "sh", runner::deploy(*this), opt };
                // The command for -a is "true", so it always succeeds.
                if (std::string(opt) == "-a")
                    args.push_back("true");
                args.push_back("src");
                args.push_back("out/t");
                // /bin/true as STRIP succeeds without changing the file, so any failure comes from
                // descriptors.
                const runner::result r =
                    runner::run("/bin/sh", args, { { "STRIP", "/bin/true" } });
                const std::string shown = std::string(opt) + " " + std::to_string(n) + ": ";
                // A nonzero status passes only if stderr holds the EMFILE text; any other text is
                // added to "shown" and makes the check fail. A run that succeeds is also accepted.
                if (r.status != 0)
                    VUP_CHECK_EQUAL(shown + (r.err.find(emfile) != std::string::npos
                                                 ? "" : r.err),
                                    shown);
                // Whatever the outcome, no "inst." entry may remain in "out".
                VUP_CHECK_EQUAL(shown + runner::shell("ls -A out | grep inst. || true"),
                                shown);
            }
        }
        // The private directory made, but no descriptor left to open it.
        for (const char* opt : { "-s", "-a" }) {
            // The same run again, with the normal descriptor limit.
            std::vector<std::string> args = { opt };
            if (std::string(opt) == "-a")
                args.push_back("true");
            args.push_back("src");
            args.push_back("out/t");
            // runner::preloaded provides the environment for this case, and DEPLOY_TEST_DIR_EMFILE
            // is then set to "inst.". The expected stderr is an EMFILE open failure on out/t.
            std::map<std::string, std::string> env = runner::preloaded(*this);
            env["DEPLOY_TEST_DIR_EMFILE"] = "inst.";
            env["STRIP"] = "/bin/true";
            const runner::result r = runner::deploy(*this, args, env);
            VUP_CHECK_EQUAL(std::string(opt) + " " + r.err,
                            std::string(opt) + " deploy: out/t: open: " + emfile + "\n");
            // Even then, no "inst." entry may remain in "out".
            VUP_CHECK_EQUAL(runner::shell("ls -A out | grep inst. || true"), "");
        }
    }
public:
    // The name given here is the one the test program uses to select this case.
    vupu_tc_descriptors_run_out() : vup::tests::tc("descriptors_run_out") {}
};

class vupu_tc_signal_ends_command : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "SIGTERM, SIGINT or SIGHUP that ends deploy while "
                            "its strip program or after-install command runs "
                            "(one that keeps running, with a temporary file "
                            "beside the file it works on) ends that command "
                            "too and waits for it, removes the private "
                            "directory with what the command left there, and "
                            "ends deploy by that signal; with -r the old "
                            "target stays");
        // The whole case, with all forms and signals, must finish within 60 seconds.
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        runner::write_file("src", "new");
        runner::make_dir("S");
        // Notes its process id, leaves a file beside the one it is given,
        // and keeps running as that process.
        const std::string slow = runner::cwd() + "/slow";
        runner::write_file(slow, "#!/bin/sh\n"
                                 ": > \"${1%/*}/st.tmp\" || exit 1\n"
                                 "echo $$ > \"${0%/*}/pid.tmp\"\n"
                                 "mv \"${0%/*}/pid.tmp\" \"${0%/*}/pid\"\n"
                                 "exec sleep 3600\n");
        runner::shell("chmod 755 slow");
        // Two strip forms and two after-install forms, each with and without -r. The position of
        // "-r" in each form is read at rename and rename_a below.
        const std::vector<std::vector<std::string>> forms = {
            { "-s" }, { "-s", "-r" }, { "-a", "exec " + slow }, { "-r", "-a", "exec " + slow },
        };
        // std::map runs the signals in name order: SIGHUP, SIGINT, then SIGTERM.
        const std::map<std::string, int> signals = {
            { "SIGHUP", SIGHUP }, { "SIGINT", SIGINT }, { "SIGTERM", SIGTERM },
        };
        for (const auto& form : forms) {
            for (const auto& sig : signals) {
                // The old target is written again before each run, so the -r checks always compare
                // against "old".
                runner::write_file("S/app", "old");
                ::unlink("pid");
                // The same arguments are used for every form: "-m 755 src S/app".
                child::invocation inv;
                inv.argv = { runner::deploy(*this) };
                inv.argv.insert(inv.argv.end(), form.begin(), form.end());
                inv.argv.insert(inv.argv.end(), { "-m", "755", "src", "S/app" });
                // STRIP is set for every form. In the -a forms, slow is also the command itself.
                inv.setenv = { { "STRIP", slow } };
                // "shown" puts the signal and form in front of every check, so a failure names
                // which combination went wrong.
                std::string shown = sig.first;
                for (const auto& a : form)
                    shown += " " + a;
                shown += ": ";
                // Deploy runs as a child, so the test can signal it and collect its status.
                child::running run = child::start(inv);
                // Until the command runs (or deploy ended without it).
                while (!runner::exists("pid") && !child::has_ended(run.pid))
                    ::usleep(10000);
                // If deploy ended before "pid" appeared, the command never ran. The check below
                // then shows deploy's outcome instead.
                const bool started = runner::exists("pid");
                (void)::kill(run.pid, sig.second);
                // child::finish waits for deploy and gives its end status.
                const child::outcome o = child::finish(run);
                VUP_CHECK_EQUAL(shown + (started ? "started" : o.describe()),
                                shown + "started");
                if (!started)
                    continue;
                // This is the id of the sleeping command, since exec kept the script's process.
                const pid_t cmd = std::stoi(runner::read_file("pid"));
                // Deploy itself must have ended by the same signal it was sent, not exited.
                VUP_CHECK_EQUAL(shown + std::to_string(WIFSIGNALED(o.status)
                                                           ? WTERMSIG(o.status) : 0),
                                shown + std::to_string(sig.second));
                // The command was waited for: it is gone.
                const bool gone = ::kill(cmd, 0) == -1 && errno == ESRCH;
                // A command that outlived deploy is killed here, so it does not keep running for
                // an hour.
                if (!gone)
                    (void)::kill(cmd, SIGKILL);
                VUP_CHECK_EQUAL(shown + (gone ? "gone" : "still running"), shown + "gone");
                // This is true only for the {"-s", "-r"} form.
                const bool rename = form.size() > 1 && form[1] == "-r";
                // This is true only for the {"-r", "-a", ...} form.
                const bool rename_a = form[0] == "-r";
                // With -r only "app" may remain in S. Without it S must be empty, which means no
                // "st.tmp", no "inst." directory and no app.
                VUP_CHECK_EQUAL(shown + runner::shell("ls -A S | tr '\\n' ' '"),
                                shown + (rename || rename_a ? "app " : ""));
                // With -r the old target must still hold "old".
                if (rename || rename_a)
                    VUP_CHECK_EQUAL(shown + runner::read_file("S/app"), shown + "old");
            }
        }
    }
public:
    // The name given here is the one the test program uses to select this case.
    vupu_tc_signal_ends_command() : vup::tests::tc("signal_ends_command") {}
};

class vupu_tc_signal_loop : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Signals that end deploy at random times while it "
                            "strips a program (with -r and without) or runs an "
                            "after-install command that makes a temporary "
                            "file: each run either finishes or ends by the "
                            "signal, and leaves no private directory or "
                            "temporary file (configuration variables seed and "
                            "signal_runs)");
        // The stripping forms call strip, which must be found as a program.
        set_md_var("require.progs", "strip");
        // The time-out is 180 seconds, covering every run of the loop.
        set_md_var("timeout", "180");
    }
    void body() const override
    {
        // A program with its symbols: stripping it takes a while.
        runner::shell("cp /proc/" + std::to_string(::getpid()) + "/exe prog");
        // S is where every run installs "app".
        runner::make_dir("S");
        // The third form is a command that copies the file to a ".tmp" beside it and then moves
        // it. The fourth passes --strip-debug to strip through -S.
        const std::vector<std::vector<std::string>> forms = {
            { "-s" },
            { "-s", "-r" },
            { "-a", "cp \"$1\" \"$1.tmp\" && mv \"$1.tmp\"" },
            { "-S", "--strip-debug" },
        };
        const int sigs[] = { SIGTERM, SIGINT, SIGHUP };
        // The seed comes from the configuration variable "seed", with 71 as the default. The seed
        // is printed at the end, so a run can be repeated.
        const unsigned long seed = std::stoul(get_config_var("seed", "71"));
        // The number of runs comes from "signal_runs", 60 by default.
        const int runs = std::stoi(get_config_var("signal_runs", "60"));
        // The draws come in a fixed order per run: form, then signal, then delay. The same seed
        // therefore replays the same sequence.
        std::mt19937 rng(seed);
        std::string wrong;
        int ended = 0;
        for (int n = 0; n < runs; n++) {
            // rng() % 4 picks one of the four forms, so every form can be chosen.
            const auto& form = forms[rng() % 4];
            const int sig = sigs[rng() % 3];
            // Over the whole run, copy and command, on an idle machine.
            const unsigned delay = unsigned(rng() % 400000);
            child::invocation inv;
            inv.argv = { runner::deploy(*this) };
            inv.argv.insert(inv.argv.end(), form.begin(), form.end());
            inv.argv.insert(inv.argv.end(), { "-m", "755", "prog", "S/app" });
            // A separate deploy child is started for every run.
            child::running run = child::start(inv);
            ::usleep(delay);
            (void)::kill(run.pid, sig);
            // finish waits for the child, so its whole run is over before S is checked.
            const child::outcome o = child::finish(run);
            // A run counts as ended only by the very signal that was sent.
            const bool by_signal = WIFSIGNALED(o.status) && WTERMSIG(o.status) == sig;
            // The count is only reported, not checked. A run that finished before the signal is
            // also correct.
            ended += by_signal;
            std::string shown = std::to_string(n) + " " + std::to_string(sig);
            for (const auto& a : form)
                shown += " " + a;
            // A clean exit with status 0 or an end by the signal passes; anything else is recorded
            // with its outcome.
            if (!by_signal && !o.exited(0))
                wrong += "\n" + shown + ": " + o.describe();
            // Anything in S other than "app" counts as something left behind.
            const std::string left = runner::shell("ls -A S | grep -v '^app$' || true");
            if (!left.empty()) {
                // The delay is part of the message, to help repeat a case that left something.
                wrong += "\n" + shown + " (after " + std::to_string(delay) +
                         " us): left " + left;
                // What is left is removed, so later runs are not blamed for it.
                runner::shell("rm -rf S/inst.*");
            }
        }
        // Nothing of a command that outlived its run has come since.
        const std::string left = runner::shell("ls -A S | grep -v '^app$' || true");
        // A second look after all runs catches files that a command created after its run had been
        // checked.
        if (!left.empty())
            wrong += "\nat the end: left " + left;
        // The summary goes to standard output and is printed even when every run passed.
        std::cout << ended << " of " << runs << " runs ended by the signal (seed "
                  << seed << ")" << std::endl;
        // Failures are collected across all runs and reported once, so one bad run does not hide
        // the others.
        if (!wrong.empty()) {
            std::cout << "Runs that went wrong:" << wrong << std::endl;
            // fail reports the case as failed and points to the collected lines.
            fail("A run left something behind or ended otherwise; see standard output");
        }
    }
public:
    // The name given here is the one the test program uses to select this case.
    vupu_tc_signal_loop() : vup::tests::tc("signal_loop") {}
};

// The order of registration here is the order in which the test program lists the cases.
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
    tcs.push_back(new vupu_tc_signal_ends_command());
    tcs.push_back(new vupu_tc_signal_loop());
}

int
main(int argc, char* argv[])
{
    // run_tp gets the command line and the function that creates the cases.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
