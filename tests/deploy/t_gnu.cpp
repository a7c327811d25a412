//
// deploy against GNU install on the same operands: modes, numeric owners and
// groups, preserved times and created directory paths.
//

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "runner.hpp"

namespace {

// Also named in each case's require.progs.
const char* const gnu_install = "/usr/bin/install";

// What both installers must agree on about one installed object.
std::string
describe(const std::string& path)
{
    // lstat describes a link itself rather than its target.
    const struct stat sb = runner::lstat_of(path);
    char text[256];
    // The type is printed as octal S_IFMT bits. The size is printed only for regular files; other
    // types print 0, because directory sizes can differ between the two trees even when they
    // match.
    snprintf(text, sizeof(text), "type=%o mode=%04o uid=%u gid=%u size=%lld",
             unsigned(sb.st_mode & S_IFMT), unsigned(sb.st_mode & 07777),
             unsigned(sb.st_uid), unsigned(sb.st_gid),
             S_ISREG(sb.st_mode) ? static_cast<long long>(sb.st_size) : 0LL);
    return text;
}

// Runs deploy with options and operands under "d/" and GNU install with the
// same under "g/"; both must succeed.  Operands starting with "@" are
// targets, prefixed with the tree's directory.
void
run_both(const vup::tests::tc& tc, const std::vector<std::string>& options,
         const std::vector<std::string>& operands)
{
    // Runs deploy in "d" first and then GNU install in "g", with the same argument list except for
    // the tree prefix.
    for (const char* tree : { "d", "g" }) {
        runner::make_dir(tree);
        std::vector<std::string> args = options;
        for (const auto& o : operands)
            args.push_back(o[0] == '@' ? std::string(tree) + "/" + o.substr(1) : o);
        const runner::result r = tree[0] == 'd' ? runner::deploy(tc, args)
                                                : runner::run(gnu_install, args);
        // Either installer failing ends the case, because a comparison with a missing object would
        // mean nothing.
        if (r.status != 0)
            VUP_FAIL(std::string(tree[0] == 'd' ? "deploy" : "install") +
                     " failed: " + r.err);
    }
}

void
check_same(const std::string& name)
{
    // Both trees must hold the object under the same relative name, with identical describe
    // output.
    VUP_CHECK_EQUAL(describe("d/" + name), describe("g/" + name));
}

void
require_root()
{
    // Skipping instead of failing, because numeric owners cannot be given without root.
    if (geteuid() != 0)
        VUP_SKIP("needs to run as root to give files away");
}

} // namespace

class vupu_tc_modes : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-m with octal and symbolic modes sets what GNU "
                            "install sets");
        set_md_var("require.progs", gnu_install);
    }
    void body() const override
    {
        runner::write_file("src", "data\n");
        const std::vector<std::string> modes = {
            "0644", "600", "4755", "2711", "1777", "0", "u=rwx,go=rx",
            "a=r", "u=rw,g=r,o=", "ug=rwx,o=x",
        };
        int n = 0;
        for (const auto& m : modes) {
            const std::string name = "f" + std::to_string(n++);
            // The source is placed in the options list so that only the target, which comes last,
            // gets the tree prefix.
            run_both(*this, { "-m", m, "src" }, { "@" + name });
            check_same(name);
        }
        // Default mode.
        run_both(*this, {}, { "src", "@default" });
        check_same("default");
    }
public:
    vupu_tc_modes() : vup::tests::tc("modes") {}
};

class vupu_tc_owners : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Numeric -o and -g give files and directories the "
                            "owner and group GNU install gives");
        set_md_var("require.progs", gnu_install);
    }
    void body() const override
    {
        require_root();
        runner::write_file("src", "data\n");
        run_both(*this, { "-o", "1234", "-g", "5678" }, { "src", "@both" });
        check_same("both");
        run_both(*this, { "-o", "42" }, { "src", "@owner" });
        check_same("owner");
        run_both(*this, { "-g", "43", "-m", "0640" }, { "src", "@group" });
        check_same("group");
        // Two levels are created at once with owner, group and mode. Checking both "dir" and
        // "dir/sub" shows whether the created parent also gets them.
        run_both(*this, { "-d", "-o", "77", "-g", "88", "-m", "0750" },
                 { "@dir/sub" });
        check_same("dir");
        check_same("dir/sub");
    }
public:
    vupu_tc_owners() : vup::tests::tc("owners") {}
};

class vupu_tc_times : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-p keeps access and modification times to the "
                            "microsecond, as GNU install does");
        set_md_var("require.progs", gnu_install);
    }
    void body() const override
    {
        runner::write_file("src", "data\n");
        // Reading the source may change its access time: set the times
        // again before each installer runs.  The nanoseconds do not end in
        // three zeros.
        const std::string touch =
            "touch -m -d '2001-02-03 04:05:06.123456789' src && "
            "touch -a -d '2002-03-04 05:06:07.987654321' src";
        runner::make_dir("d");
        runner::make_dir("g");
        // Sets the times just before deploy reads the source.
        runner::shell(touch);
        // Taken after the first touch, so it holds the times both copies must keep.
        const struct stat s = runner::lstat_of("src");
        VUP_CHECK_EQUAL(runner::deploy(*this, { "-p", "src", "d/f" }).status, 0);
        // Resets the times in case deploy's read changed the access time.
        runner::shell(touch);
        VUP_CHECK_EQUAL(runner::run(gnu_install, { "-p", "src", "g/f" }).status, 0);

        for (const char* tree : { "d/f", "g/f" }) {
            const struct stat t = runner::lstat_of(tree);
            VUP_CHECK_EQUAL(t.st_mtim.tv_sec, s.st_mtim.tv_sec);
            // Compares whole microseconds; for example, 123456789 ns and 123456000 ns both give
            // 123456.
            VUP_CHECK_EQUAL(t.st_mtim.tv_nsec / 1000, s.st_mtim.tv_nsec / 1000);
            VUP_CHECK_EQUAL(t.st_atim.tv_sec, s.st_atim.tv_sec);
            VUP_CHECK_EQUAL(t.st_atim.tv_nsec / 1000, s.st_atim.tv_nsec / 1000);
        }
        // GNU install keeps nanoseconds; deploy keeps whole microseconds.
        VUP_CHECK_EQUAL(runner::lstat_of("d/f").st_mtim.tv_nsec, 123456000L);
        // 987654321 ns truncated to whole microseconds is 987654000, so a rounded value would fail
        // here.
        VUP_CHECK_EQUAL(runner::lstat_of("d/f").st_atim.tv_nsec, 987654000L);
    }
public:
    vupu_tc_times() : vup::tests::tc("times") {}
};

class vupu_tc_dirs : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-d creates the same directory paths as GNU install");
        set_md_var("require.progs", gnu_install);
    }
    void body() const override
    {
        // "@a//x/" has a doubled and a trailing slash, and must create "a/x" in both trees;
        // "@a/b/c/d/e" extends a path that already exists.
        run_both(*this, { "-d" }, { "@a/b/c", "@a//x/", "@a/b/c/d/e" });
        run_both(*this, { "-d", "-m", "0700" }, { "@m/n/o" });
        // An existing directory only gets its mode.
        run_both(*this, { "-d", "-m", "0711" }, { "@a/b" });
        for (const char* p : { "a", "a/b", "a/b/c", "a/x", "a/b/c/d",
                               "a/b/c/d/e", "m", "m/n", "m/n/o" })
            check_same(p);
        // Sorted find listings of both trees must match, so neither installer created an extra
        // entry.
        VUP_CHECK_EQUAL(runner::shell("cd d && find . | sort"),
                        runner::shell("cd g && find . | sort"));
    }
public:
    vupu_tc_dirs() : vup::tests::tc("dirs") {}
};

class vupu_tc_into_dir : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Several sources into a directory, as GNU install");
        set_md_var("require.progs", gnu_install);
    }
    void body() const override
    {
        runner::make_dir("s");
        runner::write_file("s/one", "1");
        runner::write_file("s/two", "22");
        runner::write_file("three", "333");
        // The target directory exists beforehand, so the last operand is taken as a directory for
        // three sources.
        for (const char* p : { "d", "g", "d/t", "g/t" })
            runner::make_dir(p);
        run_both(*this, { "-m", "0600" }, { "s/one", "s/two", "three", "@t" });
        for (const char* p : { "t/one", "t/two", "t/three" })
            check_same(p);
        // Describe compares only sizes, so one file's content is also checked.
        VUP_CHECK_EQUAL(runner::read_file("d/t/three"), "333");
    }
public:
    vupu_tc_into_dir() : vup::tests::tc("into_dir") {}
};

class vupu_tc_same_file : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A source that is the target under another name "
                            "(into \".\", through \"..\", through a link to "
                            "\".\", with -b or -r) is refused as GNU install "
                            "refuses it, and nothing is removed");
        set_md_var("require.progs", gnu_install);
    }
    void body() const override
    {
        // The fixture: the precious file, a directory, a link to "." and a
        // second name of the file.
        const auto fixture = [] {
            // Removes leftovers of earlier runs, including backup names p1.* and temporary names
            // inst.*, so that check_kept sees only what this run made.
            runner::shell("rm -rf p1 p1.* sub lnk hl inst.*");
            runner::write_file("p1", "precious\n");
            runner::make_dir("sub");
            runner::shell("ln -s . lnk && ln p1 hl");
        };
        const auto check_kept = [](const std::string& after) {
            // Fails at once, since reading a missing p1 would give a less useful message.
            if (!runner::exists("p1"))
                VUP_FAIL(after + ": p1 is gone");
            VUP_CHECK_EQUAL(after + ": " + runner::read_file("p1"),
                            after + ": precious\n");
            // "ls -A" with newlines turned into spaces must list exactly the four fixture names,
            // so no backup, temporary file or new name is left.
            VUP_CHECK_EQUAL(after + ": " + runner::shell("ls -A | tr '\\n' ' '"),
                            after + ": hl lnk p1 sub ");
        };

        // GNU install's verdict, names unquoted, is deploy's.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{
                 { "p1", "." }, { "sub/../p1", "." }, { "p1", "lnk" },
                 { "./p1", "sub/.." }, { "-b", "p1", "." },
                 { "-m", "0600", "p1", "sub/../lnk" } }) {
            std::string shown;
            for (const auto& a : args)
                shown += " " + a;
            fixture();
            const runner::result g = runner::run(gnu_install, args);
            check_kept("install" + shown);
            fixture();
            const runner::result d = runner::deploy(*this, args);
            check_kept("deploy" + shown);
            VUP_CHECK_EQUAL(g.status, 1);
            VUP_CHECK_EQUAL(d.status, 1);
            // GNU install's message with its quotes removed and its program name replaced. For
            // example, "/usr/bin/install: 'p1' and './p1' are the same file" would become "deploy:
            // p1 and ./p1 are the same file".
            std::string expected = g.err;
            expected.erase(std::remove(expected.begin(), expected.end(), '\''),
                           expected.end());
            // GNU install names itself by the path it was run with.
            expected.replace(0, expected.find(": "), "deploy");
            VUP_CHECK_EQUAL(d.err, expected);
        }

        // Forms GNU install has no options for, and a second name of the
        // file (which GNU install replaces).
        struct row {
            // The full argument list.
            std::vector<std::string> args;
            // The part of the expected message between "deploy: " and " are the same file".
            const char* err;
        };
        // The "hl" rows are refused by deploy even though GNU install would replace it, since hl
        // and p1 are one file.
        const std::vector<row> rows = {
            { { "-r", "p1", "." }, "p1 and ./p1" },
            { { "-r", "-b", "p1", "lnk" }, "p1 and lnk/p1" },
            { { "-B", ".%d", "sub/../p1", "." }, "sub/../p1 and ./p1" },
            { { "-b", "p1", "hl" }, "p1 and hl" },
            { { "-r", "p1", "hl" }, "p1 and hl" },
            { { "-s", "p1", "." }, "p1 and ./p1" },
        };
        for (const row& r : rows) {
            std::string shown;
            for (const auto& a : r.args)
                shown += " " + a;
            fixture();
            const runner::result d = runner::deploy(*this, r.args);
            check_kept("deploy" + shown);
            VUP_CHECK_EQUAL(d.status, 1);
            VUP_CHECK_EQUAL(d.err, std::string("deploy: ") + r.err +
                                       " are the same file\n");
        }
    }
public:
    vupu_tc_same_file() : vup::tests::tc("same_file") {}
};

class vupu_tc_full_disk : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "On a full file system the copy fails with the "
                            "error GNU install reports, through the mapping "
                            "and the buffer, and leaves nothing behind");
        set_md_var("require.progs", gnu_install);
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        runner::private_mounts();
        // A 64k tmpfs is smaller than both sources (300000 and 9000000 bytes), so every copy into
        // it must run out of space.
        runner::make_dir("full");
        runner::tmpfs_mount(runner::cwd() + "/full", "size=64k");
        runner::write_file("small", runner::random_bytes(300000, 1));
        runner::write_file("large", runner::random_bytes(9000000, 2));
        // The error text: what follows the last ": ".
        const auto cause = [](const std::string& err) {
            // Takes what follows the last ": "; for example, "deploy: full/d: write: No space left
            // on device" gives "No space left on device".
            return err.substr(err.rfind(": ") + 2);
        };
        for (const char* source : { "small", "large" }) {
            const runner::result g =
                runner::run(gnu_install, { source, "full/g" });
            // Removes whatever GNU install left, so the listing below shows only deploy's
            // leftovers.
            runner::shell("rm -f full/g");
            VUP_CHECK_EQUAL(g.status, 1);
            // Each source is installed once plainly and once with -r.
            for (const char* rename : { "", "-r" }) {
                std::vector<std::string> args = { source, "full/d" };
                if (*rename != '\0')
                    args.insert(args.begin(), rename);
                const runner::result d = runner::deploy(*this, args);
                const std::string shown =
                    std::string(rename) + " " + source + ": ";
                // The prefix names the option and the source, so a failed check shows which
                // combination failed.
                VUP_CHECK_EQUAL(shown + std::to_string(d.status), shown + "1");
                VUP_CHECK_EQUAL(shown + cause(d.err), shown + cause(g.err));
                // The error must come from the write step.
                VUP_CHECK(d.err.find(": write: ") != std::string::npos);
                // An empty listing of "full" means neither the target nor any temporary file is
                // left.
                VUP_CHECK_EQUAL(shown + runner::shell("ls -A full"), shown);
            }
        }
    }
public:
    vupu_tc_full_disk() : vup::tests::tc("full_disk") {}
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_modes());
    tcs.push_back(new vupu_tc_owners());
    tcs.push_back(new vupu_tc_times());
    tcs.push_back(new vupu_tc_dirs());
    tcs.push_back(new vupu_tc_into_dir());
    tcs.push_back(new vupu_tc_same_file());
    tcs.push_back(new vupu_tc_full_disk());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
