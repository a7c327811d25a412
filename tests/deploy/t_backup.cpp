//
// Backups of replaced files: -b, -B with a plain and a numbered suffix, with
// and without -r, and suffixes that are refused.
//

#include <sys/stat.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <vup-c++.hpp>

#include "runner.hpp"

namespace {

std::string
listing()
{
    // Lists the work directory without src, on one line with a trailing space, for example "t
    // t.old ".
    return runner::shell("ls -A | grep -v '^src$' | tr '\\n' ' '");
}

} // namespace

class vupu_tc_suffixes : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-b keeps .old, -B .bak keeps .bak, -B .%d numbers "
                            "the backups; with and without -r");
    }
    void body() const override
    {
        // The plain and -r passes each get their own directory, p or r, so both sequences start
        // with no target.
        for (const char* rename : { "", "-r" }) {
            const std::string dir = *rename ? "r" : "p";
            runner::make_dir(dir);
            const std::string t = dir + "/t";
            std::vector<std::string> opts;
            if (*rename)
                opts.push_back(rename);

            // Each call is one install of a new version: it rewrites src, runs deploy with the
            // pass's options, the extra ones, src and the target, and checks that the target now
            // holds the new content.
            auto install = [&](const std::vector<std::string>& extra,
                               const std::string& content) {
                runner::write_file("src", content);
                std::vector<std::string> args = opts;
                args.insert(args.end(), extra.begin(), extra.end());
                args.push_back("src");
                args.push_back(t);
                runner::check_ok(runner::deploy(*this, args));
                VUP_CHECK_EQUAL(runner::read_file(t), content);
            };

            install({}, "v0");
            install({ "-b" }, "v1");
            // -b always uses .old, so each backup replaces the previous one: v1's install leaves
            // v0 there, and v2's leaves v1.
            VUP_CHECK_EQUAL(runner::read_file(t + ".old"), "v0");
            install({ "-b" }, "v2");
            VUP_CHECK_EQUAL(runner::read_file(t + ".old"), "v1");
            install({ "-B", ".bak" }, "v3");
            VUP_CHECK_EQUAL(runner::read_file(t + ".bak"), "v2");
            // The second .bak backup likewise replaces the first, so t.bak ends with v3.
            install({ "-B", ".bak" }, "v4");
            VUP_CHECK_EQUAL(runner::read_file(t + ".bak"), "v3");
            // With a numbered suffix, each backup takes the lowest free number and no number is
            // reused. v4 goes to t.0, v5 to t.1 and v6 to t.2.
            install({ "-B", ".%d" }, "v5");
            install({ "-B", ".%d" }, "v6");
            install({ "-B", ".%d" }, "v7");
            VUP_CHECK_EQUAL(runner::read_file(t + ".0"), "v4");
            VUP_CHECK_EQUAL(runner::read_file(t + ".1"), "v5");
            VUP_CHECK_EQUAL(runner::read_file(t + ".2"), "v6");
            // A different pattern has numbers of its own: no name "t~000~" exists yet, so v7 goes
            // there, with %03d padding the number to three digits.
            install({ "-B", "~%03d~" }, "v8");
            VUP_CHECK_EQUAL(runner::read_file(t + "~000~"), "v7");
            // No target: nothing to back up.
            runner::write_file("src", "fresh");
            std::vector<std::string> args = opts;
            args.insert(args.end(), { "-b", "src", dir + "/fresh" });
            runner::check_ok(runner::deploy(*this, args));
            // -b is given, but without an earlier target no .old may appear.
            VUP_CHECK(!runner::exists(dir + "/fresh.old"));
        }
        // Both passes must leave exactly the same names: every backup kind, the target and the new
        // file, and no temporary names.
        VUP_CHECK_EQUAL(runner::shell("ls -A p | tr '\\n' ' '"),
                        "fresh t t.0 t.1 t.2 t.bak t.old t~000~ ");
        VUP_CHECK_EQUAL(runner::shell("ls -A r | tr '\\n' ' '"),
                        "fresh t t.0 t.1 t.2 t.bak t.old t~000~ ");
    }
public:
    vupu_tc_suffixes() : vup::tests::tc("suffixes") {}
};

class vupu_tc_rename_keeps_target : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "With -r -b the backup is the old file itself and "
                            "the target is replaced in one rename");
    }
    void body() const override
    {
        runner::write_file("t", "old");
        // The inode is recorded so the backup can be shown to be the old file itself and not a
        // copy.
        const ino_t old_ino = runner::lstat_of("t").st_ino;
        runner::write_file("src", "new");
        runner::check_ok(runner::deploy(*this, { "-r", "-b", "src", "t" }));
        VUP_CHECK_EQUAL(runner::lstat_of("t.old").st_ino, old_ino);
        // A link count of 1 shows that t no longer shares the old file, so t is a new file put in
        // place.
        VUP_CHECK_EQUAL(runner::lstat_of("t.old").st_nlink, 1u);
        VUP_CHECK_EQUAL(runner::read_file("t"), "new");
        // The listing also shows that no temporary name was left behind.
        VUP_CHECK_EQUAL(listing(), "t t.old ");

        // Into a directory, and for links.
        runner::make_dir("d");
        runner::write_file("d/src", "older");
        // Installing into d makes the target d/src, so "older" goes to d/src.0. The next call
        // replaces d/src, which now holds "new", with a link to t, and that backup goes to the
        // next number, d/src.1.
        runner::check_ok(runner::deploy(*this, { "-r", "-B", ".%d", "src", "d" }));
        runner::check_ok(runner::deploy(*this, { "-r", "-B", ".%d", "-l", "s", "t", "d/src" }));
        VUP_CHECK_EQUAL(runner::read_file("d/src.0"), "older");
        VUP_CHECK_EQUAL(runner::read_file("d/src.1"), "new");
        VUP_CHECK(S_ISLNK(runner::lstat_of("d/src").st_mode));
        VUP_CHECK_EQUAL(runner::shell("ls -A d | tr '\\n' ' '"), "src src.0 src.1 ");
    }
public:
    vupu_tc_rename_keeps_target() : vup::tests::tc("rename_keeps_target") {}
};

class vupu_tc_failed_backup : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A backup that cannot be made stops the install "
                            "and leaves the target as it was");
    }
    void body() const override
    {
        runner::write_file("src", "new");
        for (const char* rename : { "", "-r" }) {
            runner::write_file("t", "old");
            // A directory in the backup's place cannot be replaced.
            runner::make_dir("t.old");
            // The file inside makes the directory non-empty, so a rename cannot replace it even
            // where directories could be replaced.
            runner::write_file("t.old/keep", "k");
            std::vector<std::string> args;
            if (*rename)
                args.push_back(rename);
            args.insert(args.end(), { "-b", "src", "t" });
            // Exit status 1 and a message naming the target and its backup are expected. The
            // target must keep its old content, and no temporary name may remain. The second pass
            // reuses the same t.old directory, which make_dir accepts.
            const runner::result r = runner::deploy(*this, args);
            VUP_CHECK_EQUAL(r.status, 1);
            VUP_CHECK(r.err.find("deploy: backup t -> t.old: ") == 0);
            VUP_CHECK_EQUAL(runner::read_file("t"), "old");
            VUP_CHECK_EQUAL(listing(), "t t.old ");
        }
    }
public:
    vupu_tc_failed_backup() : vup::tests::tc("failed_backup") {}
};

class vupu_tc_numbered_taken : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A numbered backup name that another run takes "
                            "between the look and the rename is not replaced: "
                            "the backup goes to the next number");
    }
    void body() const override
    {
        runner::write_file("src", "new");
        for (const char* rename : { "", "-r" }) {
            // Clears the target and every backup between passes and checks.
            runner::shell("rm -f t t.*");
            runner::write_file("t", "old");
            runner::write_file("t.0", "taken");
            std::vector<std::string> args;
            if (*rename)
                args.push_back(rename);
            args.insert(args.end(), { "-B", ".%d", "src", "t" });
            // t.0 looks free, as if another run made it just after the look.
            std::map<std::string, std::string> env = runner::preloaded(*this);
            // The injector hides t.0 once, so deploy's look finds it free; the rename that follows
            // must then refuse to replace it and move on to t.1.
            env["DEPLOY_TEST_HIDE_ONCE"] = "t.0";
            runner::check_ok(runner::deploy(*this, args, env));
            // The pass and all three contents are built into one string so a failure shows them
            // together. "-" stands in when t.1 was not made.
            VUP_CHECK_EQUAL(std::string(rename) + ": " + runner::read_file("t.0") +
                                " " + (runner::exists("t.1") ? runner::read_file("t.1") : "-") +
                                " " + runner::read_file("t"),
                            std::string(rename) + ": taken old new");
            VUP_CHECK_EQUAL(listing(), "t t.0 t.1 ");
            // A file system that cannot refuse to replace: a plain rename.
            runner::shell("rm -f t t.*");
            runner::write_file("t", "old");
            // The rule goes to the injector through DEPLOY_TEST_FAIL and makes the first rename
            // fail with EINVAL. Since t.0 is absent here, the plain rename still lands the backup
            // there.
            runner::check_ok(runner::deploy(
                *this, args, runner::preloaded(*this, "rename@1=EINVAL")));
            VUP_CHECK_EQUAL(listing(), "t t.0 ");
            VUP_CHECK_EQUAL(runner::read_file("t.0"), "old");
        }
    }
public:
    vupu_tc_numbered_taken() : vup::tests::tc("numbered_taken") {}
};

class vupu_tc_rename_backup_fallback : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "With -r -b, where the backup cannot be a second "
                            "name of the target (hard links refused), the "
                            "target is renamed to it as with -b alone");
    }
    void body() const override
    {
        // This rule makes the injector refuse every link call with EPERM, so deploy cannot make
        // the backup a second name of the target.
        const std::map<std::string, std::string> no_links =
            runner::preloaded(*this, "link*=EPERM");
        runner::make_dir("d");
        // There are four cases: -b, a numbered suffix, installing into a directory, and a symbolic
        // link.
        for (const std::vector<std::string>& opts :
             std::vector<std::vector<std::string>>{
                 { "-r", "-b", "src", "t" }, { "-r", "-B", ".%d", "src", "t" },
                 { "-r", "-b", "src", "d" }, { "-r", "-b", "-l", "s", "src", "t" } }) {
            runner::shell("rm -rf t t.* d/*");
            runner::write_file("src", "new");
            runner::write_file("t", "old");
            runner::write_file("d/src", "old");
            runner::check_ok(runner::deploy(*this, opts, no_links));
            // Expected names follow from the options: a last argument "d" means the target is
            // d/src, and -b means .old, otherwise .0.
            const bool into = opts.back() == "d";
            const std::string t = into ? "d/src" : "t";
            const std::string old = opts[1] == "-b" ? t + ".old" : t + ".0";
            VUP_CHECK_EQUAL(runner::read_file(old), "old");
            VUP_CHECK_EQUAL(runner::read_file(t), "new");
            // grep -c prints 0 but exits 1 when nothing matches, and "|| true" keeps shell from
            // throwing. A count above 0 means temporary names were left in the work directory or
            // in d.
            VUP_CHECK_EQUAL(runner::shell("ls -A . d | grep -c inst || true"), "0\n");
        }

        // As the kernel refuses it: an unprivileged user may not link to
        // another user's file that it cannot write (protected hard links),
        // in a directory that is its own.
        if (geteuid() != 0)
            VUP_SKIP("needs to run as root to act as another user");
        runner::make_dir("u");
        // u is nobody's, but the test runs as root, so u/src and u/t are root's. Mode 0644 leaves
        // t unwritable for nobody.
        VUP_CHECK_EQUAL(::chown("u", 65534, 65534), 0);
        runner::write_file("u/src", "new");
        runner::write_file("u/t", "old");
        VUP_CHECK_EQUAL(::chmod("u/t", 0644), 0);
        const std::string as_nobody =
            "cd u && setpriv --reuid=65534 --regid=65534 --clear-groups ";
        // The probe only shows whether this kernel refuses the link; the probe file is removed
        // either way.
        const std::string refused = runner::shell(
            as_nobody + "ln t probe 2>/dev/null || echo refused; rm -f probe");
        // Deploy's output and then its exit status go to u/out, so "0\n" means it succeeded and
        // wrote nothing.
        runner::shell(as_nobody + runner::deploy(*this) +
                      " -r -b src t > out 2>&1; echo $? >> out");
        VUP_CHECK_EQUAL(runner::read_file("u/out"), "0\n");
        VUP_CHECK_EQUAL(runner::read_file("u/t.old"), "old");
        VUP_CHECK_EQUAL(runner::read_file("u/t"), "new");
        // Where the kernel links all the same, the preloaded refusal above
        // is what shows the fallback.
        if (refused != "refused\n")
            std::cout << "note: hard links to another user's file are not "
                         "refused here" << std::endl;
    }
public:
    vupu_tc_rename_backup_fallback() : vup::tests::tc("rename_backup_fallback") {}
};

class vupu_tc_bad_suffixes : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A -B suffix with a conversion other than one "
                            "integer is refused");
    }
    void body() const override
    {
        runner::write_file("src", "new");
        runner::write_file("t", "old");
        // Each suffix is refused: a string conversion, two integers, %n, a star width, a long
        // integer, a lone per-cent sign, a positional argument and a float.
        for (const char* bad : { ".%s", ".%d%d", ".%n", ".%*d", ".%ld", ".%",
                                 ".%1$d", ".%f" }) {
            const runner::result r =
                runner::deploy(*this, { "-B", bad, "src", "t" });
            VUP_CHECK_EQUAL(r.status, 1);
            // The message must be exact, and the target must be left untouched.
            VUP_CHECK_EQUAL(r.err, std::string("deploy: ") + bad +
                                       ": invalid backup suffix\n");
            VUP_CHECK_EQUAL(runner::read_file("t"), "old");
        }
        // "%%" is a plain per-cent sign.
        runner::check_ok(runner::deploy(*this, { "-B", ".100%%", "src", "t" }));
        // The backup is expected under the suffix as written, so the file name keeps both per-cent
        // signs.
        VUP_CHECK_EQUAL(runner::read_file("t.100%%"), "old");
    }
public:
    vupu_tc_bad_suffixes() : vup::tests::tc("bad_suffixes") {}
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_suffixes());
    tcs.push_back(new vupu_tc_rename_keeps_target());
    tcs.push_back(new vupu_tc_failed_backup());
    tcs.push_back(new vupu_tc_numbered_taken());
    tcs.push_back(new vupu_tc_rename_backup_fallback());
    tcs.push_back(new vupu_tc_bad_suffixes());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
