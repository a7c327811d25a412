//
// Helper test cases for the framework's isolation self-tests.  They do
// almost no checking of their own: callers run them through the ordinary
// command line, with configuration variables that name files of their
// choosing, and then look at the results stream, at what the test cases
// printed and at what they left behind.
//

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>

#include <velkor-compat.h>
#include <vup-c++.hpp>

// ------------------------------------------------------------------------
// Helper functions.
// ------------------------------------------------------------------------

static void
safe_mkdir(const char* path)
{
    // mkdir(2) fails on a path that already exists, so the tree built by workdir_cleanup needs a
    // directory without "1" or "2" in it; the mode 0755 is still narrowed by the process umask,
    // and the failure message does not include errno.
    if (mkdir(path, 0755) == -1)
        vup::tests::tc::fail(std::string("mkdir(2) of ") + path + " failed");
}

static void
touch(const std::string& path)
{
    // Opening with trunc creates the file if it is missing and empties it if it exists, so after
    // touch the file always exists with no content.
    std::ofstream os(path.c_str(), std::ios::out | std::ios::trunc);
    // A file that cannot be opened fails the test case instead of being skipped silently.
    if (!os)
        vup::tests::tc::fail("Could not create file " + path);
    os.close();
}

// ------------------------------------------------------------------------
// Helper test cases for the "sx_cleanup" test program.
// ------------------------------------------------------------------------

static void
cleanup_tmpfile(const vup::tests::tc& tc)
{
    // The temporary file is removed only when the "cleanup" configuration variable reads as true;
    // otherwise it stays behind for the caller to inspect.
    if (vup::text::to_bool(tc.get_config_var("cleanup")))
        vup::fs::remove(vup::fs::path(tc.get_config_var("tmpfile")));
}

// cleanup_pass, cleanup_fail and cleanup_skip share the same body start and the same cleanup, and
// differ only in how the body ends, so whether "tmpfile" survives shows whether cleanup ran after
// a pass, a failure and a skip.
class vupu_tc_cleanup_pass : public vup::tests::tc {
public:
    vupu_tc_cleanup_pass() : vup::tests::tc("cleanup_pass") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_cleanup test program");
    }

    void body() const override
    {
        // The path is whatever the caller gave as the "tmpfile" configuration variable.
        touch(get_config_var("tmpfile"));
    }

    void cleanup() const override
    {
        cleanup_tmpfile(*this);
    }
};

class vupu_tc_cleanup_fail : public vup::tests::tc {
public:
    vupu_tc_cleanup_fail() : vup::tests::tc("cleanup_fail") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_cleanup test program");
    }

    void body() const override
    {
        touch(get_config_var("tmpfile"));
        // The file is created before the failure, so it exists when cleanup runs.
        fail("On purpose");
    }

    void cleanup() const override
    {
        cleanup_tmpfile(*this);
    }
};

class vupu_tc_cleanup_skip : public vup::tests::tc {
public:
    vupu_tc_cleanup_skip() : vup::tests::tc("cleanup_skip") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_cleanup test program");
    }

    void body() const override
    {
        touch(get_config_var("tmpfile"));
        // As in cleanup_fail, the file exists before the skip ends the body.
        skip("On purpose");
    }

    void cleanup() const override
    {
        cleanup_tmpfile(*this);
    }
};

// The body writes into a relative path and cleanup reads the same relative path back, so the
// printed value shows whether cleanup sees the directory and files that the body left.
class vupu_tc_cleanup_curdir : public vup::tests::tc {
public:
    vupu_tc_cleanup_curdir() : vup::tests::tc("cleanup_curdir") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_cleanup test program");
    }

    void body() const override
    {
        // "oldvalue" is relative, so it lands in whatever directory is current when the body runs.
        std::ofstream os("oldvalue", std::ios::out | std::ios::trunc);
        if (!os)
            fail("Failed to create oldvalue file");
        os << 1234;
        os.close();
    }

    void cleanup() const override
    {
        // If the file cannot be opened, cleanup prints nothing at all.
        std::ifstream is("oldvalue");
        if (is) {
            // i starts at 0, and a failed extraction also stores 0, so an unreadable number prints
            // "Old value: 0" rather than garbage.
            int i = 0;
            is >> i;
            std::cout << "Old value: " << i << std::endl;
            is.close();
        }
    }
};

// The body sends SIGTERM to its own process between writing two files.
class vupu_tc_cleanup_sigterm : public vup::tests::tc {
public:
    vupu_tc_cleanup_sigterm() : vup::tests::tc("cleanup_sigterm") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_cleanup test program");
    }

    void body() const override
    {
        const std::string tmpfile = get_config_var("tmpfile");
        // This file is written before the signal, so it exists whatever the signal does.
        touch(tmpfile);
        ::kill(::getpid(), SIGTERM);
        // This file is created only if control returns from kill and reaches this line, so its
        // presence tells the caller that the body kept running after the signal.
        touch(tmpfile + ".no");
    }

    void cleanup() const override
    {
        // Unlike the other cleanup helpers, this removes "tmpfile" without consulting the
        // "cleanup" variable.
        vup::fs::remove(vup::fs::path(get_config_var("tmpfile")));
    }
};

// The body does nothing; everything of interest happens in cleanup.
class vupu_tc_cleanup_fork : public vup::tests::tc {
public:
    vupu_tc_cleanup_fork() : vup::tests::tc("cleanup_fork") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_cleanup test program");
    }

    void body() const override
    {
    }

    // Cleanup closes standard output, standard error and descriptor 3, so whatever later writes to
    // those descriptors within this process finds them closed.
    void cleanup() const override
    {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        ::close(3);
    }
};

// ------------------------------------------------------------------------
// Helper test cases for the "sx_config" test program.
// ------------------------------------------------------------------------

class vupu_tc_config_unset : public vup::tests::tc {
public:
    vupu_tc_config_unset() : vup::tests::tc("config_unset") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_config test program");
    }

    void body() const override
    {
        // Passes only when "test" is not defined at all; config_empty below instead expects it
        // defined with an empty value, so the two cases tell unset from empty.
        VUP_CHECK(!has_config_var("test"));
    }
};

class vupu_tc_config_empty : public vup::tests::tc {
public:
    vupu_tc_config_empty() : vup::tests::tc("config_empty") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_config test program");
    }

    void body() const override
    {
        VUP_CHECK_EQUAL(get_config_var("test"), "");
    }
};

class vupu_tc_config_value : public vup::tests::tc {
public:
    vupu_tc_config_value() : vup::tests::tc("config_value") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_config test program");
    }

    void body() const override
    {
        VUP_CHECK_EQUAL(get_config_var("test"), "foo");
    }
};

class vupu_tc_config_multi_value : public vup::tests::tc {
public:
    vupu_tc_config_multi_value() : vup::tests::tc("config_multi_value") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_config test program");
    }

    void body() const override
    {
        // The value containing a blank must arrive as one string, not split into words.
        VUP_CHECK_EQUAL(get_config_var("test"), "foo bar");
    }
};

// ------------------------------------------------------------------------
// Helper test cases for the "sx_env" test program.
// ------------------------------------------------------------------------

class vupu_tc_env_home : public vup::tests::tc {
public:
    vupu_tc_env_home() : vup::tests::tc("env_home") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_env test program");
    }

    void body() const override
    {
        // HOME must be set at all before it is compared with the current directory.
        VUP_CHECK(vup::env::has("HOME"));

        // The two directories are compared by device and inode rather than by path text, so
        // different spellings of the same directory, such as through a symbolic link, still count
        // as equal.
        vup::fs::file_info fi1(vup::fs::path(vup::env::get("HOME")));
        vup::fs::file_info fi2(vup::fs::get_current_dir());
        VUP_CHECK_EQUAL(fi1.get_device(), fi2.get_device());
        VUP_CHECK_EQUAL(fi1.get_inode(), fi2.get_inode());
    }
};

class vupu_tc_env_list : public vup::tests::tc {
public:
    vupu_tc_env_list() : vup::tests::tc("env_list") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_env test program");
    }

    void body() const override
    {
        // std::system runs "env" through the shell, which prints the environment on standard
        // output for the caller to examine; the result is a wait status, decoded by the two checks
        // below.
        int exitcode = std::system("env");
        // The shell must have exited normally, not by a signal, and then with status EXIT_SUCCESS.
        VUP_CHECK(WIFEXITED(exitcode));
        VUP_CHECK(WEXITSTATUS(exitcode) == EXIT_SUCCESS);
    }
};

// ------------------------------------------------------------------------
// Helper test cases for the "sx_fork" test program.
// ------------------------------------------------------------------------

class vupu_tc_fork_mangle_fds : public vup::tests::tc {
public:
    vupu_tc_fork_mangle_fds() : vup::tests::tc("fork_mangle_fds") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_fork test program");
    }

    void body() const override
    {
        // The results descriptor number comes from the "resfd" variable; atoi gives 0 for a value
        // that is not a number.
        int resfd = std::atoi(get_config_var("resfd").c_str());

        // Each close that returns -1, for instance on a descriptor already closed, fails the test
        // case; the explicit closes come first so each one is reported separately.
        if (::close(STDIN_FILENO) == -1)
            fail("Failed to close stdin");
        if (::close(STDOUT_FILENO) == -1)
            fail("Failed to close stdout");
        if (::close(STDERR_FILENO) == -1)
            fail("Failed to close stderr");
        if (::close(resfd) == -1)
            fail("Failed to close results descriptor");

        // After the four explicit closes, a -1 from velkor_closefrom(0) also fails the test case.
        if (velkor_closefrom(0) == -1)
            fail("Failed to close everything");
    }
};

class vupu_tc_fork_stop : public vup::tests::tc {
public:
    vupu_tc_fork_stop() : vup::tests::tc("fork_stop") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_fork test program");
    }

    void body() const override
    {
        // The pid file lets the caller learn this process's pid; opening it is not checked, so an
        // unwritable path only shows up as a missing or empty file.
        std::ofstream os(get_config_var("pidfile").c_str());
        os << ::getpid() << std::endl;
        os.close();

        std::cout << "Wrote pid file" << std::endl;
        std::cout << "Waiting for done file" << std::endl;
        // Polls every 10000 microseconds, that is 10 ms, until the caller creates the done file;
        // with no such file the loop never ends on its own.
        while (::access(get_config_var("donefile").c_str(), F_OK) != 0)
            ::usleep(10000);
        std::cout << "Exiting" << std::endl;
    }
};

class vupu_tc_fork_umask : public vup::tests::tc {
public:
    vupu_tc_fork_umask() : vup::tests::tc("fork_umask") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_fork test program");
    }

    void body() const override
    {
        // umask can only be read by setting it, so it is set to 0 here to get the old value and
        // restored right after printing.
        mode_t old = ::umask(0);
        // The old mask prints as four octal digits padded with zeros, so a mask of 022 prints
        // "umask: 0022".
        std::cout << "umask: " << std::setw(4) << std::setfill('0')
                  << std::oct << old << std::endl;
        ::umask(old);
    }
};

// ------------------------------------------------------------------------
// Helper test cases for the "sx_meta_data" test program.
// ------------------------------------------------------------------------

class vupu_tc_ident_1 : public vup::tests::tc {
public:
    vupu_tc_ident_1() : vup::tests::tc("ident_1") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_meta_data test program");
    }

    void body() const override
    {
        // The "ident" metadata must equal the name given to the constructor; ident_1 and ident_2
        // differ only in that name.
        VUP_CHECK_EQUAL(get_md_var("ident"), "ident_1");
    }
};

class vupu_tc_ident_2 : public vup::tests::tc {
public:
    vupu_tc_ident_2() : vup::tests::tc("ident_2") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_meta_data test program");
    }

    void body() const override
    {
        VUP_CHECK_EQUAL(get_md_var("ident"), "ident_2");
    }
};

class vupu_tc_require_arch : public vup::tests::tc {
public:
    vupu_tc_require_arch() : vup::tests::tc("require_arch") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_meta_data test program");
        // The requirement is taken from the "arch" configuration variable while the head runs, so
        // each run chooses it; "not-set" is used when the variable is absent.
        set_md_var("require.arch", get_config_var("arch", "not-set"));
    }

    void body() const override
    {
    }
};

class vupu_tc_require_config : public vup::tests::tc {
public:
    vupu_tc_require_config() : vup::tests::tc("require_config") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_meta_data test program");
        // Both variables are required; the body prints their values, so the caller can see them
        // whenever the body is reached.
        set_md_var("require.config", "var1 var2");
    }

    void body() const override
    {
        std::cout << "var1: " << get_config_var("var1") << std::endl;
        std::cout << "var2: " << get_config_var("var2") << std::endl;
    }
};

class vupu_tc_require_machine : public vup::tests::tc {
public:
    vupu_tc_require_machine() : vup::tests::tc("require_machine") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_meta_data test program");
        // Same pattern as require_arch, driven by the "machine" configuration variable.
        set_md_var("require.machine", get_config_var("machine", "not-set"));
    }

    void body() const override
    {
    }
};

class vupu_tc_require_progs_body : public vup::tests::tc {
public:
    vupu_tc_require_progs_body() : vup::tests::tc("require_progs_body") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_meta_data test program");
    }

    void body() const override
    {
        // Unlike require_progs_head, the program is required from the body at run time, with the
        // whole "progs" value passed as one string.
        require_prog(get_config_var("progs"));
    }
};

class vupu_tc_require_progs_head : public vup::tests::tc {
public:
    vupu_tc_require_progs_head() : vup::tests::tc("require_progs_head") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_meta_data test program");
        // The head form of the same requirement, set through "require.progs" from the "progs"
        // variable, with "not-set" when absent.
        set_md_var("require.progs", get_config_var("progs", "not-set"));
    }

    void body() const override
    {
    }
};

class vupu_tc_require_user : public vup::tests::tc {
public:
    vupu_tc_require_user() : vup::tests::tc("require_user") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_meta_data test program");
        // require_user, require_user2 and require_user3 read "user", "user2" and "user3", so one
        // run can give the three test cases different user requirements.
        set_md_var("require.user", get_config_var("user", "not-set"));
    }

    void body() const override
    {
    }
};

class vupu_tc_require_user2 : public vup::tests::tc {
public:
    vupu_tc_require_user2() : vup::tests::tc("require_user2") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_meta_data test program");
        set_md_var("require.user", get_config_var("user2", "not-set"));
    }

    void body() const override
    {
    }
};

class vupu_tc_require_user3 : public vup::tests::tc {
public:
    vupu_tc_require_user3() : vup::tests::tc("require_user3") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_meta_data test program");
        set_md_var("require.user", get_config_var("user3", "not-set"));
    }

    void body() const override
    {
    }
};

class vupu_tc_timeout : public vup::tests::tc {
public:
    vupu_tc_timeout() : vup::tests::tc("timeout") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_meta_data test program");
        // The timeout comes from the "timeout" variable, "0" when absent; the body sleeps for
        // "sleep" seconds, so the caller picks which of the two is longer.
        set_md_var("timeout", get_config_var("timeout", "0"));
    }

    void body() const override
    {
        ::sleep(vup::text::to_type<int>(get_config_var("sleep")));
    }
};

class vupu_tc_timeout2 : public vup::tests::tc {
public:
    vupu_tc_timeout2() : vup::tests::tc("timeout2") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_meta_data test program");
        // timeout2 reads its own "timeout2" and "sleep2" variables, so it can be given values
        // different from timeout in the same run.
        set_md_var("timeout", get_config_var("timeout2", "0"));
    }

    void body() const override
    {
        ::sleep(vup::text::to_type<int>(get_config_var("sleep2")));
    }
};

// ------------------------------------------------------------------------
// Helper test cases for the "sx_srcdir" test program.
// ------------------------------------------------------------------------

class vupu_tc_srcdir_exists : public vup::tests::tc {
public:
    vupu_tc_srcdir_exists() : vup::tests::tc("srcdir_exists") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_srcdir test program");
    }

    void body() const override
    {
        // The file "datafile" must exist directly under the directory named by the "srcdir"
        // variable.
        if (!vup::fs::exists(vup::fs::path(get_config_var("srcdir")) /
                             "datafile"))
            fail("Cannot find datafile");
    }
};

// ------------------------------------------------------------------------
// Helper test cases for the "sx_status" test program.
// ------------------------------------------------------------------------

class vupu_tc_status_newlines_fail : public vup::tests::tc {
public:
    vupu_tc_status_newlines_fail() : vup::tests::tc("status_newlines_fail") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_status test program");
    }

    void body() const override
    {
        // The reason holds an embedded line break, passed through as is to fail.
        fail("First line\nSecond line");
    }
};

class vupu_tc_status_newlines_skip : public vup::tests::tc {
public:
    vupu_tc_status_newlines_skip() : vup::tests::tc("status_newlines_skip") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_status test program");
    }

    void body() const override
    {
        // The same two-line reason, given to skip instead of fail.
        skip("First line\nSecond line");
    }
};

// ------------------------------------------------------------------------
// Helper test cases for the "sx_workdir" test program.
// ------------------------------------------------------------------------

static void
write_cwd(const vup::tests::tc& tc)
{
    // The current directory's path, followed by a line break, is written to the file named by
    // "pathfile", replacing any earlier content.
    const std::string p = tc.get_config_var("pathfile");

    std::ofstream os(p.c_str(), std::ios::out | std::ios::trunc);
    if (!os)
        vup::tests::tc::fail("Could not open " + p + " for writing");
    os << vup::fs::get_current_dir().str() << std::endl;
    os.close();
}

class vupu_tc_workdir_path : public vup::tests::tc {
public:
    vupu_tc_workdir_path() : vup::tests::tc("workdir_path") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_workdir test program");
    }

    void body() const override
    {
        write_cwd(*this);
    }
};

class vupu_tc_workdir_cleanup : public vup::tests::tc {
public:
    vupu_tc_workdir_cleanup() : vup::tests::tc("workdir_cleanup") {}

    void head() override
    {
        set_md_var("descr", "Helper test case for the sx_workdir test program");
    }

    void body() const override
    {
        // The path is written first, so the caller learns the work directory even if building the
        // tree below fails.
        write_cwd(*this);

        // Relative paths build the tree inside the current directory; parents are made before
        // their children, since mkdir(2) does not create missing parents.
        safe_mkdir("1");
        safe_mkdir("1/1");
        safe_mkdir("1/2");
        safe_mkdir("1/3");
        safe_mkdir("1/3/1");
        safe_mkdir("1/3/2");
        safe_mkdir("2");
        touch("2/1");
        touch("2/2");
        safe_mkdir("2/3");
        touch("2/3/1");
    }
};

// ------------------------------------------------------------------------
// Main.
// ------------------------------------------------------------------------

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    // Test cases are registered in the order pushed here; each is allocated with new and its
    // pointer handed to run_tp through the vector.
    tcs.push_back(new vupu_tc_cleanup_pass());
    tcs.push_back(new vupu_tc_cleanup_fail());
    tcs.push_back(new vupu_tc_cleanup_skip());
    tcs.push_back(new vupu_tc_cleanup_curdir());
    tcs.push_back(new vupu_tc_cleanup_sigterm());
    tcs.push_back(new vupu_tc_cleanup_fork());
    tcs.push_back(new vupu_tc_config_unset());
    tcs.push_back(new vupu_tc_config_empty());
    tcs.push_back(new vupu_tc_config_value());
    tcs.push_back(new vupu_tc_config_multi_value());
    tcs.push_back(new vupu_tc_env_home());
    tcs.push_back(new vupu_tc_env_list());
    tcs.push_back(new vupu_tc_fork_mangle_fds());
    tcs.push_back(new vupu_tc_fork_stop());
    tcs.push_back(new vupu_tc_fork_umask());
    tcs.push_back(new vupu_tc_ident_1());
    tcs.push_back(new vupu_tc_ident_2());
    tcs.push_back(new vupu_tc_require_arch());
    tcs.push_back(new vupu_tc_require_config());
    tcs.push_back(new vupu_tc_require_machine());
    tcs.push_back(new vupu_tc_require_progs_body());
    tcs.push_back(new vupu_tc_require_progs_head());
    tcs.push_back(new vupu_tc_require_user());
    tcs.push_back(new vupu_tc_require_user2());
    tcs.push_back(new vupu_tc_require_user3());
    tcs.push_back(new vupu_tc_timeout());
    tcs.push_back(new vupu_tc_timeout2());
    tcs.push_back(new vupu_tc_srcdir_exists());
    tcs.push_back(new vupu_tc_status_newlines_fail());
    tcs.push_back(new vupu_tc_status_newlines_skip());
    tcs.push_back(new vupu_tc_workdir_path());
    tcs.push_back(new vupu_tc_workdir_cleanup());
}

int
main(int argc, char* argv[])
{
    // run_tp gets the command line and the registration function, and its return value becomes the
    // process exit status.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
