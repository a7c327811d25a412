//
// deploy against GNU install on the same operands: modes, numeric owners and
// groups, preserved times and created directory paths.
//

#include <unistd.h>

#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "runner.hpp"

namespace {

const char* const gnu_install = "/usr/bin/install";

// What both installers must agree on about one installed object.
std::string
describe(const std::string& path)
{
    const struct stat sb = runner::lstat_of(path);
    char text[256];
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
    for (const char* tree : { "d", "g" }) {
        runner::make_dir(tree);
        std::vector<std::string> args = options;
        for (const auto& o : operands)
            args.push_back(o[0] == '@' ? std::string(tree) + "/" + o.substr(1) : o);
        const runner::result r = tree[0] == 'd' ? runner::deploy(tc, args)
                                                : runner::run(gnu_install, args);
        if (r.status != 0)
            VUP_FAIL(std::string(tree[0] == 'd' ? "deploy" : "install") +
                     " failed: " + r.err);
    }
}

void
check_same(const std::string& name)
{
    VUP_CHECK_EQUAL(describe("d/" + name), describe("g/" + name));
}

void
require_root()
{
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
        runner::shell(touch);
        const struct stat s = runner::lstat_of("src");
        VUP_CHECK_EQUAL(runner::deploy(*this, { "-p", "src", "d/f" }).status, 0);
        runner::shell(touch);
        VUP_CHECK_EQUAL(runner::run(gnu_install, { "-p", "src", "g/f" }).status, 0);

        for (const char* tree : { "d/f", "g/f" }) {
            const struct stat t = runner::lstat_of(tree);
            VUP_CHECK_EQUAL(t.st_mtim.tv_sec, s.st_mtim.tv_sec);
            VUP_CHECK_EQUAL(t.st_mtim.tv_nsec / 1000, s.st_mtim.tv_nsec / 1000);
            VUP_CHECK_EQUAL(t.st_atim.tv_sec, s.st_atim.tv_sec);
            VUP_CHECK_EQUAL(t.st_atim.tv_nsec / 1000, s.st_atim.tv_nsec / 1000);
        }
        // GNU install keeps nanoseconds; deploy keeps whole microseconds.
        VUP_CHECK_EQUAL(runner::lstat_of("d/f").st_mtim.tv_nsec, 123456000L);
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
        run_both(*this, { "-d" }, { "@a/b/c", "@a//x/", "@a/b/c/d/e" });
        run_both(*this, { "-d", "-m", "0700" }, { "@m/n/o" });
        // An existing directory only gets its mode.
        run_both(*this, { "-d", "-m", "0711" }, { "@a/b" });
        for (const char* p : { "a", "a/b", "a/b/c", "a/x", "a/b/c/d",
                               "a/b/c/d/e", "m", "m/n", "m/n/o" })
            check_same(p);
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
        for (const char* p : { "d", "g", "d/t", "g/t" })
            runner::make_dir(p);
        run_both(*this, { "-m", "0600" }, { "s/one", "s/two", "three", "@t" });
        for (const char* p : { "t/one", "t/two", "t/three" })
            check_same(p);
        VUP_CHECK_EQUAL(runner::read_file("d/t/three"), "333");
    }
public:
    vupu_tc_into_dir() : vup::tests::tc("into_dir") {}
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_modes());
    tcs.push_back(new vupu_tc_owners());
    tcs.push_back(new vupu_tc_times());
    tcs.push_back(new vupu_tc_dirs());
    tcs.push_back(new vupu_tc_into_dir());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
