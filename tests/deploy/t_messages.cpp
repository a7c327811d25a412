//
// Usage and fatal messages of deploy with their exit statuses.
//

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "runner.hpp"

namespace {

// Files the cases refer to: "a" and "b" regular, "dir" a directory, "fifo"
// a named pipe.
void
make_fixture()
{
    // Each of "a" and "b" holds its own name as content. Later checks such as read_file("planted")
    // == "b" rely on this to tell which source ended up installed.
    runner::write_file("a", "a");
    runner::write_file("b", "b");
    runner::make_dir("dir");
    // mkfifo returns -1 on failure. The test stops here because the "not a regular file" and
    // "exists but is not a directory" cases need the fifo to really exist.
    if (mkfifo("fifo", 0644) == -1)
        VUP_FAIL("mkfifo failed");
}

// Returns the golden usage text for the usage cases. They compare the whole error output against
// it byte for byte, either alone or after a single message line.
std::string
usage(const vup::tests::tc& tc)
{
    // The golden file is found through the datadir variable of the test case, not through the
    // working directory, which the cases fill with their own files.
    return runner::read_file(tcvar::needed(tc, "datadir") + "/usage.golden");
}

// One expected run: the arguments passed to deploy, its exit status and its whole error output
// after runner::masked. Standard output is not stored because check_case requires it to be empty.
struct message_case {
    std::vector<std::string> args;
    int status;
    std::string err;
};

// Runs deploy with the case's arguments and the environment and compares its
// exit status and error output.
void
check_case(const vup::tests::tc& tc, const message_case& c,
           const std::map<std::string, std::string>& env = {})
{
    // The environment is passed on unchanged, so cases that inject failures share this one path
    // with the plain cases.
    const runner::result r = runner::deploy(tc, c.args, env);
    // shown builds a readable command line for the failure message. A DEPLOY_TEST_FAIL value is
    // put first as " (failing ...)", giving e.g. "deploy (failing fork=EAGAIN) -s a o14", so rows
    // that differ only in the injected failure can be told apart.
    std::string shown;
    for (const auto& e : env)
        if (e.first == "DEPLOY_TEST_FAIL")
            shown += " (failing " + e.second + ")";
    for (const auto& a : c.args)
        shown += " " + a;
    // Only the masked error text is compared, so the expected strings in the cases are written as
    // that masked text.
    const std::string err = runner::masked(r.err);
    // Status and error output are checked together, so a single message shows both actual values
    // next to both expected ones.
    if (r.status != c.status || err != c.err)
        VUP_FAIL("deploy" + shown + ": status " + std::to_string(r.status) +
                 ", error output `" + err + "'; expected status " +
                 std::to_string(c.status) + ", error output `" + c.err + "'");
    // Every case also requires empty standard output: none of these runs may print anything there.
    VUP_CHECK_EQUAL(r.out, "");
}

// Runs the cases in order with no extra environment. They share the working directory, so a file
// made by one case is still there for the next.
void
check_cases(const vup::tests::tc& tc, const std::vector<message_case>& cases)
{
    for (const auto& c : cases)
        check_case(tc, c);
}

} // namespace

// Argument combinations that deploy rejects while parsing, each expected to end with exit 1 and
// the golden usage text.
class vupu_tc_usage : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Operands and option combinations that print the "
                            "usage and exit 1");
    }
    void body() const override
    {
        make_fixture();
        // The usage text is read once and reused in every expected string below.
        const std::string u = usage(*this);
        // These cases cover no operands, a single operand without -d, -d with file-only options,
        // link types combined with -s, -S or -f, and an unknown digest. For the digest, the
        // "unknown digest" line comes before the usage.
        check_cases(*this, {
            { {}, 1, u },
            { { "a" }, 1, u },
            { { "-m", "0644", "a" }, 1, u },
            { { "-d", "-s", "x" }, 1, u },
            { { "-d", "-S", "-g", "x" }, 1, u },
            { { "-d", "-l", "h", "x" }, 1, u },
            { { "-s", "-l", "h", "a", "b" }, 1, u },
            { { "-S", "-x", "-l", "s", "a", "b" }, 1, u },
            { { "-f", "uchg", "-l", "h", "a", "b" }, 1, u },
            { { "-h", "bogus", "a", "b" }, 1, "deploy: unknown digest `bogus'\n" + u },
            { { "-h", "MD5", "-M", "log", "a", "b" }, 1,
              "deploy: unknown digest `MD5'\n" + u },
        });

        // Unknown options and missing arguments: getopt's complaint, under
        // the program's name, then the usage.  Options end at the first
        // operand: what follows is an operand, whatever it looks like.
        check_cases(*this, {
            { { "-q", "a", "b" }, 1, "deploy: invalid option -- 'q'\n" + u },
            { { "-M" }, 1, "deploy: option requires an argument -- 'M'\n" + u },
            { { "a", "b", "-a" }, 1,
              "deploy: the last argument (-a) must name an existing directory\n" },
            { { "a", "b", "-m", "600" }, 1,
              "deploy: the last argument (600) must name an existing directory\n" },
            { { "a", "-x" }, 0, "" },
        });
        // The "a -x" case installed a into a file literally named -x, because option parsing had
        // ended at operand a. Its content must therefore equal a's.
        VUP_CHECK_EQUAL(runner::read_file("-x"), runner::read_file("a"));
        // The "-M log" case failed on its digest, and no log file may have been created by that
        // failed run.
        VUP_CHECK(!runner::exists("log"));
    }
public:
    // The string given to the base class is the name under which this case is registered and
    // selected.
    vupu_tc_usage() : vup::tests::tc("usage") {}
};

// Invalid option values. Every case uses the target c, so the final check can confirm that none of
// them got as far as creating it.
class vupu_tc_options : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Fatal messages about option values");
    }
    void body() const override
    {
        make_fixture();
        // "-l hsq" reports only q: the letters are checked in turn and h and s pass. 4294967296 is
        // 2^32, one past the largest 32-bit id, and 12x has trailing characters. Both are refused
        // like unknown names rather than cut down or parsed in part.
        check_cases(*this, {
            { { "-l", "x", "a", "c" }, 1, "deploy: x: invalid link type\n" },
            { { "-l", "hsq", "a", "c" }, 1, "deploy: q: invalid link type\n" },
            { { "-m", "bogus", "a", "c" }, 1,
              "deploy: Cannot set file mode `bogus': " +
                  runner::error_text(EINVAL) + "\n" },
            { { "-m", "0999", "a", "c" }, 1,
              "deploy: Cannot set file mode `0999': " +
                  runner::error_text(EINVAL) + "\n" },
            { { "-N", "nodb", "a", "c" }, 1,
              "deploy: Unable to use user and group databases in `nodb': nodb/group: " +
                  runner::error_text(ENOENT) + "\n" },
            { { "-o", "no-such-user", "a", "c" }, 1,
              "deploy: unknown user no-such-user\n" },
            { { "-o", "4294967296", "a", "c" }, 1,
              "deploy: unknown user 4294967296\n" },
            { { "-o", "12x", "a", "c" }, 1, "deploy: unknown user 12x\n" },
            // The id that stands for "no change" is no id.
            { { "-o", "4294967295", "a", "c" }, 1,
              "deploy: unknown user 4294967295\n" },
            { { "-g", "4294967295", "a", "c" }, 1,
              "deploy: unknown group 4294967295\n" },
            { { "-g", "no-such-group", "a", "c" }, 1,
              "deploy: unknown group no-such-group\n" },
            { { "-f", "uchg,bogus", "a", "c" }, 1,
              "deploy: uchg,bogus: invalid flag\n" },
            { { "-B", ".%s", "a", "c" }, 1, "deploy: .%s: invalid backup suffix\n" },
            { { "-B", "/x", "a", "c" }, 1, "deploy: /x: invalid backup suffix\n" },
            { { "-B", "", "a", "c" }, 1,
              "deploy: -B: an empty backup suffix names the target itself\n" },
            { { "-r", "-B", "", "a", "c" }, 1,
              "deploy: -B: an empty backup suffix names the target itself\n" },
        });
        // None of the option errors reached the install, so c never appears.
        VUP_CHECK(!runner::exists("c"));
    }
public:
    vupu_tc_options() : vup::tests::tc("options") {}
};

// Problems with sources and targets, plus sources given as descriptors of the running shell.
class vupu_tc_operands : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Fatal messages about sources and targets");
    }
    void body() const override
    {
        make_fixture();
        // The ENOENT text is built once, because most expected messages here end with it.
        const std::string noent = runner::error_text(ENOENT);
        // Notes on these cases. "a b a" makes a the last argument, which must be a directory when
        // there are two sources. "a ./a" names the same file by another path and is still caught.
        // Empty targets fail with or without -r and -b. With -r, the failing call is the temporary
        // file's creation, reported with its template. "-d" alone exits 0.
        check_cases(*this, {
            { { "a", "b", "nodir" }, 1,
              "deploy: the last argument (nodir) must name an existing directory\n" },
            { { "a", "b", "a" }, 1,
              "deploy: the last argument (a) must name an existing directory\n" },
            { { "nosrc", "a" }, 1, "deploy: nosrc: stat: " + noent + "\n" },
            { { "nosrc", "new" }, 1, "deploy: nosrc: stat: " + noent + "\n" },
            { { "a", "nosrc", "dir" }, 1, "deploy: nosrc: stat: " + noent + "\n" },
            { { "a", "fifo" }, 1, "deploy: fifo: not a regular file\n" },
            { { "a", "a" }, 1, "deploy: a and a are the same file\n" },
            { { "a", "./a" }, 1, "deploy: a and ./a are the same file\n" },
            { { "dir", "new" }, 1, "deploy: dir: not a regular file\n" },
            { { "fifo", "new" }, 1, "deploy: fifo: not a regular file\n" },
            { { "/dev/null", "dir" }, 1, "deploy: /dev/null: not a regular file\n" },
            { { "a", "no/such/dir/x" }, 1, "deploy: no/such/dir/x: open: " + noent + "\n" },
            { { "-s", "a", "no/such/dir/x" }, 1,
              "deploy: no/such/dir/x: open: " + noent + "\n" },
            { { "-a", "true", "a", "no/such/dir/x" }, 1,
              "deploy: no/such/dir/x: open: " + noent + "\n" },
            { { "a", "" }, 1, "deploy: the target is an empty name\n" },
            { { "-r", "a", "" }, 1, "deploy: the target is an empty name\n" },
            { { "-b", "-l", "s", "a", "" }, 1, "deploy: the target is an empty name\n" },
            { { "-r", "a", "no/such/x" }, 1,
              "deploy: no/such/inst.XXXXXX: mkstemp: " + noent + "\n" },
            { { "-r", "-a", "true", "a", "no/such/x" }, 1,
              "deploy: no/such/inst.XXXXXX: mkstemp: " + noent + "\n" },
            { { "-d", "a/b/c" }, 1, "deploy: a exists but is not a directory\n" },
            { { "-d", "fifo" }, 1, "deploy: fifo exists but is not a directory\n" },
            { { "-d" }, 0, "" },
        });
        // Sources that are descriptors of the run: a pipe is no regular
        // file; a file removed after it was opened, or one redirected, is
        // read through the descriptor.
        const struct {
            // script is run by /bin/sh. status and err are its expected result, made is the target
            // it names, and data is that target's expected content, or "" when it must not exist.
            std::string script;
            int status;
            std::string err, made, data;
        } held[] = {
            { "printf x | \"$1\" /dev/stdin o-pipe", 1,
              "deploy: /dev/stdin: not a regular file\n", "o-pipe", "" },
            { "printf gone > g && exec 4<g && rm g && \"$1\" /dev/fd/4 o-gone", 0, "",
              "o-gone", "gone" },
            { "\"$1\" /dev/stdin o-file < a", 0, "", "o-file", "a" },
        };
        // The rows run in order in the same directory. Each uses its own target name, so they
        // cannot see each other's output.
        for (const auto& h : held) {
            // The arguments after the script become $0 ("sh") and $1 (deploy's path), so "$1" in
            // each script runs deploy. deploy inherits the script's redirections and its
            // descriptor 4.
            const runner::result r =
                runner::run("/bin/sh", { "-c", h.script, "sh", runner::deploy(*this) });
            // The script text is put in front of both sides, so a failing comparison names its
            // row.
            VUP_CHECK_EQUAL(h.script + ": " + std::to_string(r.status) + " " + r.err,
                            h.script + ": " + std::to_string(h.status) + " " + h.err);
            // A missing target compares as empty, which is what the pipe row expects, since
            // nothing is made there.
            VUP_CHECK_EQUAL(h.script + ": " + (runner::exists(h.made)
                                                   ? runner::read_file(h.made)
                                                   : std::string()),
                            h.script + ": " + h.data);
        }
        // Sources into a directory: the first failure ends the run after
        // the sources before it are installed.
        VUP_CHECK(runner::exists("dir/a"));
        // The cases with target "new" all failed on their source, so new was never created.
        VUP_CHECK(!runner::exists("new"));
        // The "a a" and "a ./a" attempts left source a with its content.
        VUP_CHECK_EQUAL(runner::read_file("a"), "a");
    }
public:
    vupu_tc_operands() : vup::tests::tc("operands") {}
};

// Paths longer than the buffers deploy builds names in. The directory length is chosen so that one
// short name fits and the longer names do not.
class vupu_tc_long_names : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Names that do not fit the name buffers fail with "
                            "the name-too-long error");
    }
    void body() const override
    {
        // A directory path of 1016 bytes: "short" fits below it, the
        // temporary names of -r do not.
        std::string dir = "d";
        // Four components of a slash plus 240 letters after "d" give 1 + 4 × 241 = 965 bytes.
        for (int i = 0; i < 4; i++)
            dir += "/" + std::string(240, char('a' + i));
        // The final slash plus 50 e's brings the directory path to 965 + 51 = 1016 bytes.
        dir += "/" + std::string(50, 'e');
        runner::shell("mkdir -p " + dir);
        // A 100-byte source name. Joined to the directory, it makes a target of 1016 + 1 + 100 =
        // 1117 bytes.
        const std::string name(100, 'n');
        runner::write_file(name, "x");
        const std::string too_long = runner::error_text(ENAMETOOLONG);

        // Installing into the directory builds dir/name as the target. The error names that full
        // path with no call name, only the ENAMETOOLONG text.
        runner::result r = runner::deploy(*this, { name, dir });
        VUP_CHECK_EQUAL(r.status, 1);
        VUP_CHECK_EQUAL(r.err, "deploy: " + dir + "/" + name + ": " + too_long + "\n");

        // With -r, the temporary name dir/inst.XXXXXX is 1016 + 1 + 11 = 1028 bytes and fails with
        // ENAMETOOLONG, although the target dir/x itself is only 1018 bytes.
        r = runner::deploy(*this, { "-r", name, dir + "/x" });
        VUP_CHECK_EQUAL(r.status, 1);
        VUP_CHECK_EQUAL(r.err, "deploy: " + dir + "/inst.XXXXXX: " + too_long + "\n");

        // A name that fits is installed.
        r = runner::deploy(*this, { name, dir + "/short" });
        // dir/short is 1016 + 1 + 5 = 1022 bytes and is installed, so the limit lies between 1022
        // and 1028 bytes.
        VUP_CHECK_EQUAL(r.status, 0);
        VUP_CHECK_EQUAL(runner::read_file(dir + "/short"), "x");
        // The directory holds only short: the two failed runs left no target or temporary file
        // behind.
        VUP_CHECK_EQUAL(runner::shell("ls " + dir), "short\n");
    }
public:
    vupu_tc_long_names() : vup::tests::tc("long_names") {}
};

// Conditions that print a message but still exit 0 and finish the install.
class vupu_tc_warnings : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Warnings that let the install go on");
    }
    void body() const override
    {
        make_fixture();
        const std::string notsup = runner::error_text(EOPNOTSUPP);
        // Only the plain request for uchg warns. nouchg and the empty list give no message, and
        // with -U the same uchg request is silent as well.
        check_cases(*this, {
            // Linux has no file flags: flags that were asked for are not
            // dropped silently.
            { { "-f", "uchg", "a", "f1" }, 0,
              "deploy: f1: chflags: " + notsup + "\n" },
            { { "-f", "nouchg", "a", "f2" }, 0, "" },
            { { "-f", "", "a", "f3" }, 0, "" },
            { { "-U", "-f", "uchg", "a", "f4" }, 0, "" },
        });
        // All four targets hold a's content: the chflags warning did not stop f1's install.
        for (const char* f : { "f1", "f2", "f3", "f4" })
            VUP_CHECK_EQUAL(runner::read_file(f), "a");
    }
public:
    vupu_tc_warnings() : vup::tests::tc("warnings") {}
};

// Symbolic links placed at the target path. They must be replaced by the install, and the file
// they point to must stay unchanged.
class vupu_tc_planted_link : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A symbolic link at the target is replaced, never "
                            "written through");
    }
    void body() const override
    {
        make_fixture();
        // victim is the file that writing through a link would change, so it must still read
        // "keep" at the end.
        runner::write_file("victim", "keep");
        // planted sits at a target path in the work directory, and dir/a sits where installing a
        // into dir puts its file.
        runner::shell("ln -s victim planted && ln -s victim dir/a");
        // The three runs happen in order: a over planted, a into dir (target dir/a), then b over
        // planted with -b, which backs up the a put there by the first run.
        for (const auto& args : std::vector<std::vector<std::string>>{
                 { "a", "planted" }, { "a", "dir" }, { "-b", "b", "planted" } }) {
            const runner::result r = runner::deploy(*this, args);
            VUP_CHECK_EQUAL(r.status, 0);
        }
        VUP_CHECK_EQUAL(runner::read_file("victim"), "keep");
        // lstat, not stat, checks the name itself: planted must now be a regular file, not a link.
        VUP_CHECK(S_ISREG(runner::lstat_of("planted").st_mode));
        VUP_CHECK_EQUAL(runner::read_file("planted"), "b");
        VUP_CHECK(S_ISREG(runner::lstat_of("dir/a").st_mode));
        // planted.old holds "a", the first run's content. This shows the backup was taken of the
        // installed file and not of victim.
        VUP_CHECK_EQUAL(runner::read_file("planted.old"), "a");
    }
public:
    vupu_tc_planted_link() : vup::tests::tc("planted_link") {}
};

// Writes that fail with EFBIG under a file-size limit. They are checked for both sizes of source
// and both install methods, and each run must leave only the sources behind.
class vupu_tc_write_errors : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A write that fails, through the mapping or the "
                            "buffer, removes the output and ends the run with "
                            "the write's own error, also after a short write");
    }
    void body() const override
    {
        // Two random sources, 300000 and 9000000 bytes. Both are far above the 128 × 512 =
        // 65536-byte limit set below, so both runs hit it.
        runner::write_file("small", runner::random_bytes(300000, 1));
        runner::write_file("large", runner::random_bytes(9000000, 2));
        // Writes past the file-size limit fail (deploy takes no SIGXFSZ);
        // the first write that reaches the limit is cut short.
        const std::string limited = "ulimit -f 128; exec '" +
                                    runner::deploy(*this) + "' ";
        // Past RLIMIT_FSIZE, a process that does not die by SIGXFSZ gets EFBIG from write, and
        // that is the text expected.
        const std::string too_large = runner::error_text(EFBIG);
        // Each source is tried with and without -r, giving four runs in the same directory.
        for (const char* source : { "small", "large" }) {
            // "-r " keeps its trailing space so that plain concatenation gives "-r small out". The
            // empty string gives "small out".
            for (const char* rename : { "", "-r " }) {
                // exec replaces the shell, so the limit set by ulimit applies to deploy itself.
                const runner::result r = runner::run(
                    "/bin/sh", { "-c", limited + rename + source + " out" });
                // shown names the form and source, e.g. "-r large: ", in front of each compared
                // value.
                const std::string shown = std::string(rename) + source + ": ";
                VUP_CHECK_EQUAL(shown + std::to_string(r.status), shown + "1");
                // The message names the file that was being written: the temporary ./inst.XXXXXX
                // with -r, or the target out without it.
                VUP_CHECK_EQUAL(shown + runner::masked(r.err),
                                shown + "deploy: " +
                                    (*rename != '\0' ? "./inst.XXXXXX" : "out") +
                                    ": write: " + too_large + "\n");
                // After each failed run only the two sources remain. Neither out nor a temporary
                // file survives, whichever path did the writing.
                VUP_CHECK_EQUAL(runner::shell("ls -A"), "large\nsmall\n");
            }
        }
    }
public:
    vupu_tc_write_errors() : vup::tests::tc("write_errors") {}
};

// -d where the directory already exists while the preloaded library makes it look absent once.
// Directories still succeed, and a plain file still does not.
class vupu_tc_dir_appears : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-d accepts a directory that another process made "
                            "between the check and the mkdir");
    }
    void body() const override
    {
        runner::shell("mkdir -p p/q");
        // preloaded returns the environment that loads the test library. DEPLOY_TEST_HIDE_ONCE is
        // added to it by name.
        std::map<std::string, std::string> env = runner::preloaded(*this);
        env["DEPLOY_TEST_HIDE_ONCE"] = "p/q";
        // p/q already exists, and only p/q/r has to be made, with mode 0700.
        runner::result r = runner::deploy(*this, { "-d", "-m", "0700", "p/q/r" }, env);
        VUP_CHECK_EQUAL(r.err, "");
        VUP_CHECK_EQUAL(r.status, 0);
        // lstat checks that p/q/r is a real directory and not a link to one.
        VUP_CHECK(S_ISDIR(runner::lstat_of("p/q/r").st_mode));

        // A file that appears is still refused.
        runner::write_file("f", "");
        // The same variable now names f, a regular file. It stands in the path where a directory
        // is needed, so the run must fail.
        env["DEPLOY_TEST_HIDE_ONCE"] = "f";
        r = runner::deploy(*this, { "-d", "f/x" }, env);
        VUP_CHECK_EQUAL(r.status, 1);
        // The message is the same as the one given when no hiding takes place.
        VUP_CHECK_EQUAL(r.err, "deploy: f exists but is not a directory\n");
    }
public:
    vupu_tc_dir_appears() : vup::tests::tc("dir_appears") {}
};

// Failures in resolving or placing links for -l, and mkdir failures of -d that come from names
// stat cannot resolve.
class vupu_tc_link_and_dir_errors : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Fatal messages of link installs and of -d");
    }
    void body() const override
    {
        make_fixture();
        // dir/a as a directory means that placing a link into dir meets an existing directory of
        // the same name.
        runner::make_dir("dir/a");
        // loop points to itself, so resolving it gives ELOOP. dangling points to a name that does
        // not exist.
        runner::shell("ln -s loop loop && ln -s nowhere dangling");
        const std::string noent = runner::error_text(ENOENT);
        // -l a and -l r resolve the source and the target's directory with realpath. -l s does not
        // resolve them, so its failure comes from symlink itself in the missing directory.
        check_cases(*this, {
            { { "-l", "a", "nosrc", "x" }, 1, "deploy: nosrc: realpath: " + noent + "\n" },
            { { "-l", "r", "nosrc", "x" }, 1, "deploy: nosrc: realpath: " + noent + "\n" },
            { { "-l", "r", "a", "nodir/x" }, 1, "deploy: nodir: realpath: " + noent + "\n" },
            { { "-l", "s", "a", "nodir/x" }, 1,
              "deploy: symlink a -> nodir/x: " + noent + "\n" },
            // A symbolic link cannot replace a directory: the temporary
            // link is removed again.
            { { "-r", "-l", "s", "a", "dir" }, 1,
              "deploy: dir/a: rename: " + runner::error_text(EISDIR) + "\n" },
            // stat fails with another error than "no such file".
            { { "-d", "loop/x" }, 1,
              "deploy: loop: mkdir: " + runner::error_text(ELOOP) + "\n" },
            // mkdir finds a name that stat does not: a dangling link.
            { { "-d", "dangling" }, 1,
              "deploy: dangling: mkdir: " + runner::error_text(EEXIST) + "\n" },
        });
        // dir holds only a: the failed -r link install removed its temporary link and did not
        // touch the directory.
        VUP_CHECK_EQUAL(runner::shell("ls -A dir"), "a\n");
        // The realpath failures stopped before any x was made in the work directory.
        VUP_CHECK(!runner::exists("x"));
        // The ELOOP case created nothing under loop.
        VUP_CHECK(!runner::exists("loop/x"));
    }
public:
    vupu_tc_link_and_dir_errors() : vup::tests::tc("link_and_dir_errors") {}
};

// Each system call made to fail through the preloaded library, with its message, its exit status
// and what must be gone afterwards.
class vupu_tc_failed_calls : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Messages of system calls that fail, made to fail "
                            "by a preloaded library");
    }
    void body() const override
    {
        make_fixture();
        runner::make_dir("r");
        // perm holds ": ", the EPERM text and a newline, so each expected line only adds its call
        // name in front of it.
        const std::string perm = ": " + runner::error_text(EPERM) + "\n";
        const std::string noent = runner::error_text(ENOENT);
        // All three fork rows expect the same single line, which names vfork.
        const std::string again =
            "deploy: vfork: " + runner::error_text(EAGAIN) + "\n";
        // One failure row: the DEPLOY_TEST_FAIL value, the expected run, and a name that must not
        // exist after it.
        struct injected {
            std::string fail; // the calls made to fail
            message_case c;
            std::string gone; // a name the failure leaves absent, or ""
        };
        // Rows with status 0 are warnings, and their targets o4 and o11 must exist later. Rows
        // with status 1 expect their target or directory to be gone, except where gone is "".
        const std::vector<injected> cases = {
            { "fchown=EPERM", { { "-o", "0", "a", "o1" }, 1,
                                "deploy: o1: chown/chgrp" + perm }, "o1" },
            { "fchmod=EPERM", { { "-r", "a", "o2" }, 1,
                                "deploy: ./inst.XXXXXX: chmod" + perm }, "o2" },
            { "fchmod=EPERM", { { "-U", "a", "o3" }, 1, "deploy: o3: chmod" + perm },
              "o3" },
            // A directory made whose owner or mode cannot be set goes again.
            { "chown=EPERM", { { "-d", "-o", "0", "d1" }, 1,
                               "deploy: d1: chown/chmod" + perm }, "d1" },
            { "chmod=EPERM", { { "-d", "d2" }, 1, "deploy: d2: chown/chmod" + perm },
              "d2" },
            { "futimes=EPERM", { { "-p", "a", "o4" }, 0, "deploy: o4: futimes" + perm },
              "" },
            // A failed rename removes the temporary file.
            { "rename=EXDEV", { { "-r", "a", "r/o5" }, 1,
                                "deploy: r/inst.XXXXXX: rename: " +
                                    runner::error_text(EXDEV) + "\n" }, "r/o5" },
            // Every temporary name is taken.
            { "link*=EEXIST", { { "-r", "-l", "h", "a", "o6" }, 1,
                                "deploy: ./inst.XXXXXX: mktemp: " +
                                    runner::error_text(EEXIST) + "\n" }, "o6" },
            { "symlink*=EEXIST", { { "-r", "-l", "s", "a", "o7" }, 1,
                                   "deploy: ./inst.XXXXXX: mktemp: " +
                                       runner::error_text(EEXIST) + "\n" }, "o7" },
            { "symlink=EACCES", { { "-r", "-l", "s", "a", "o8" }, 1,
                                  "deploy: symlink a -> ./inst.XXXXXX: " +
                                      runner::error_text(EACCES) + "\n" }, "o8" },
            // The fstat after the strip: the source's, the new file's, the
            // copy's check for holes and the reopening come first.
            { "fstat@6=EIO", { { "-s", "a", "o9" }, 1,
                             "deploy: o9: fstat: " + runner::error_text(EIO) + "\n" },
              "" },
            // Without the mapping the source is read.
            { "mmap=ENODEV,read=EIO", { { "a", "o10" }, 1,
                                        "deploy: a: read: " +
                                            runner::error_text(EIO) + "\n" }, "o10" },
            { "madvise=EINVAL", { { "a", "o11" }, 0,
                                  "deploy: madvise: " +
                                      runner::error_text(EINVAL) + "\n" }, "" },
            { "asprintf=ENOMEM", { { "-S", "-x", "a", "o12" }, 1,
                                   "deploy: asprintf failed: " +
                                       runner::error_text(ENOMEM) + "\n" }, "" },
            { "strdup=ENOMEM", { { "-a", "true", "a", "o13" }, 1,
                                 "deploy: " + runner::error_text(ENOMEM) + "\n" }, "o13" },
            { "fork=EAGAIN", { { "-s", "a", "o14" }, 1, again }, "o14" },
            { "fork=EAGAIN", { { "-a", "true", "a", "o15" }, 1, again }, "o15" },
            { "fork=EAGAIN", { { "-d", "-a", "true", "d3" }, 1, again }, "" },
            { "execl=ENOENT", { { "-a", "true", "a", "o16" }, 1,
                                "deploy: true: exec of after install command: " +
                                    noent + "\ndeploy: running after install "
                                    "command on o16: exited with status 1\n" },
              "o16" },
            { "execl=ENOENT", { { "-S", "-x", "a", "o17" }, 1,
                                "deploy: exec of strip failed: /bin/true\n"
                                "deploy: stripping o17: " + noent + "\n" }, "o17" },
            // The lock, then the unlock of the log; the check of the three
            // standard descriptors takes one call each, and the opening of
            // the log and of the source two each, before them; the look at
            // the log's end two more (the lock made an exclusive one and a
            // shared one again) before the unlock.  A line that
            // cannot be locked is not written: the run fails, and
            // nothing is installed without its line.
            { "fcntl@8=EDEADLK", { { "-M", "log1", "a", "o18" }, 1,
                                 "deploy: can't lock log1: " +
                                     runner::error_text(EDEADLK) + "\n" }, "o18" },
            { "fcntl@11=EINTR", { { "-M", "log2", "a", "o19" }, 0,
                                 "deploy: can't unlock log2: " +
                                     runner::error_text(EINTR) + "\n" }, "" },
        };
        // STRIP is set to /bin/true so that -s runs a command that succeeds, unless execl is made
        // to fail. That row's message names /bin/true.
        std::map<std::string, std::string> env = runner::preloaded(*this);
        env["STRIP"] = "/bin/true";
        for (const auto& i : cases) {
            // The same map is reused, and each row overwrites DEPLOY_TEST_FAIL, so no injected
            // failure carries over to the next row.
            env["DEPLOY_TEST_FAIL"] = i.fail;
            check_case(*this, i.c, env);
            // The check runs after every row, not once at the end, because later rows may create
            // or remove the same kind of names.
            if (!i.gone.empty() && runner::exists(i.gone))
                VUP_FAIL(i.fail + ": " + i.gone + " was left behind");
        }

        // Fatal errors remove the working file.
        VUP_CHECK_EQUAL(runner::shell("ls -A . r | grep -c inst. || true"), "0\n");
        // Warnings let the install finish.
        VUP_CHECK_EQUAL(runner::read_file("o4"), "a");
        // The madvise warning did not stop the copy of a into o11.
        VUP_CHECK_EQUAL(runner::read_file("o11"), "a");
        // d3 exists: the fork for the -a command failed after the directory was made, and the
        // directory stays.
        VUP_CHECK(S_ISDIR(runner::lstat_of("d3").st_mode));
        // The failed lock left log1 empty. The file exists, but no line was written.
        VUP_CHECK_EQUAL(runner::read_file("log1"), "");
        // The unlock failure came after the line was written, so log2 holds exactly one line.
        VUP_CHECK_EQUAL(runner::lines("log2").size(), 1u);
    }
public:
    vupu_tc_failed_calls() : vup::tests::tc("failed_calls") {}
};

// A target in a directory the user cannot write. deploy may write into it in place only in the
// safe cases listed in the description, and in every other case must leave it unchanged.
class vupu_tc_kept_target : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "An old target that cannot be removed is written "
                            "in place only where that can finish and changes "
                            "no other file: a regular file of the caller's "
                            "with no other name, never through a link; "
                            "otherwise the run ends with the reason it could "
                            "not be removed, as GNU install's, and the file "
                            "stays as it was");
        // The body uses chown and runs children as another user, which needs root.
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        // As nobody: ro/ is root's; ro/w is nobody's, ro/n root's, ro/l a
        // link to nobody's victim, ro/h nobody's with a second name ro/h2;
        // st/ is a sticky directory that all may write, st/t a file of
        // root's that all may write; d/src is a directory.
        const uid_t nobody = 65534;
        // u is made first. Every file below lives under it, and the runs as nobody start there.
        runner::make_dir("u");
        // ro stays root's, so nobody cannot replace names in it but can open its own ro/w. st is
        // 1777, so nobody can create files there but cannot remove root's st/t. ro/h2 is a second
        // link to ro/h.
        runner::shell("cd u && mkdir ro st d d/src && echo new > src && "
                      "echo old > ro/w && echo old > ro/n && echo old > victim && "
                      "echo old > ro/h && ln ro/h ro/h2 && echo old > st/t && "
                      "ln -s ../victim ro/l && chmod 0644 ro/w ro/n ro/h victim && "
                      "chmod 1777 st && chmod 0666 st/t && "
                      "chown 65534:65534 . d ro/w ro/h victim");
        // EACCES is the text for files nobody cannot open. EPERM is the text for the sticky
        // directory's file of root's.
        const std::string perm = runner::error_text(EACCES);
        const std::string notperm = runner::error_text(EPERM);
        // gnu marks the rows where /usr/bin/install is run too. why defaults to the EACCES text,
        // and the st/t row overrides it.
        struct row {
            std::vector<std::string> args;
            int status;
            std::string err;
            bool gnu; // GNU install fails as well, for the same reason
            std::string why = runner::error_text(EACCES); // that reason
        };
        // Order matters: the first two rows write ro/w, and the later -a row must leave it as the
        // second row made it.
        const std::vector<row> rows = {
            { { "src", "ro/w" }, 0, "", false },
            { { "-m", "0600", "src", "ro/w" }, 0, "", false },
            { { "src", "ro/n" }, 1, "deploy: ro/n: open: " + perm + "\n", true },
            { { "src", "ro/l" }, 1, "deploy: ro/l: open: " + perm + "\n", true },
            // In place, the file's other name would change too.
            { { "src", "ro/h" }, 1, "deploy: ro/h: open: " + perm + "\n", true },
            // Root's file: its mode could not be set in the end.
            { { "-m", "0644", "src", "st/t" }, 1,
              "deploy: st/t: open: " + notperm + "\n", true, notperm },
            // A child would work on it by name in a directory of another.
            { { "-a", "true", "src", "ro/w" }, 1,
              "deploy: ro/w: open: " + perm + "\n", false },
            { { "src", "d/" }, 1,
              "deploy: d//src: open: " + runner::error_text(EISDIR) + "\n", false },
            { { "-r", "src", "d/" }, 1,
              "deploy: d/inst.XXXXXX: rename: " + runner::error_text(EISDIR) + "\n",
              false },
        };
        // Runs prog with the given arguments inside u under the user id nobody, and returns the
        // child's outcome.
        const auto as_nobody = [&](const std::string& prog,
                                   const std::vector<std::string>& args) {
            child::invocation inv;
            inv.argv.push_back(prog);
            inv.argv.insert(inv.argv.end(), args.begin(), args.end());
            inv.chdir = "u";
            inv.user = nobody;
            return child::run(inv);
        };
        // Each row runs deploy, and /usr/bin/install if gnu is set, on files already changed by
        // the earlier rows.
        for (const row& r : rows) {
            std::string shown;
            for (const auto& a : r.args)
                shown += " " + a;
            shown += ": ";
            // The deploy path is given to the child as argv[0], so it must be absolute or found
            // from inside u.
            const child::outcome o = as_nobody(runner::deploy(*this), r.args);
            VUP_CHECK_EQUAL(shown + std::to_string(o.exit_status()),
                            shown + std::to_string(r.status));
            VUP_CHECK_EQUAL(shown + runner::masked(o.err), shown + r.err);
            if (r.gnu) {
                const child::outcome g = as_nobody("/usr/bin/install", r.args);
                VUP_CHECK_EQUAL(shown + std::to_string(g.exit_status()), shown + "1");
                // Only the text after the last ": " of the other program's output is compared: the
                // reason, not the wording of the rest of the line.
                VUP_CHECK_EQUAL(shown + g.err.substr(g.err.rfind(": ") + 2),
                                shown + r.why + "\n");
            }
        }
        // Written in place, with the mode asked for; nothing else changed.
        VUP_CHECK_EQUAL(runner::read_file("u/ro/w"), "new\n");
        // lstat of ro/w checks the name itself, which must still be a regular file, not replaced
        // by a link.
        const struct stat w = runner::lstat_of("u/ro/w");
        VUP_CHECK(S_ISREG(w.st_mode));
        // 0600 comes from the -m 0600 row. The later -a row failed and did not change the mode.
        VUP_CHECK_EQUAL(w.st_mode & 07777, 0600u);
        VUP_CHECK_EQUAL(runner::read_file("u/ro/n"), "old\n");
        // Both names of the hard-linked file still read "old", so neither was written through.
        VUP_CHECK_EQUAL(runner::read_file("u/ro/h") + runner::read_file("u/ro/h2"),
                        "old\nold\n");
        VUP_CHECK_EQUAL(runner::read_file("u/st/t"), "old\n");
        // st/t keeps mode 0666: the failed -m 0644 did not change it.
        VUP_CHECK_EQUAL(runner::lstat_of("u/st/t").st_mode & 07777, 0666u);
        VUP_CHECK(S_ISLNK(runner::lstat_of("u/ro/l").st_mode));
        VUP_CHECK_EQUAL(runner::read_file("u/victim"), "old\n");
        // ls -A over three directories prints each under a "name:" header with a blank line
        // between them. tr turns the newlines into spaces, so the double spaces mark section ends.
        // No temporary or backup name appears.
        VUP_CHECK_EQUAL(runner::shell("cd u && ls -A . d ro | tr '\\n' ' '"),
                        ".: d ro src st victim  d: src  ro: h h2 l n w ");
    }
public:
    vupu_tc_kept_target() : vup::tests::tc("kept_target") {}
};

// Fatal signals during a copy or during the -a command, the file-size limit, signals at a -r
// rename, and signals the caller ignores.
class vupu_tc_signals : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A signal that ends the run (SIGHUP, SIGINT, "
                            "SIGTERM, SIGUSR1, SIGALRM) in the middle of a "
                            "copy or while the after-install command runs ends "
                            "the run by that signal and removes the working "
                            "file; with -r the old target stays as it was.  A "
                            "file size limit is a failed write instead, and "
                            "SIGXFSZ ends nothing");
    }
    void body() const override
    {
        // A 9000000-byte source, large enough that the third read comes in the middle of the copy.
        runner::write_file("large", runner::random_bytes(9000000, 3));
        runner::write_file("small", "new");
        // Each name is used in the injection spec, and without its "SIG" prefix in kill:
        // "SIGHUP".substr(3) is "HUP".
        const std::map<std::string, int> signals = {
            { "SIGHUP", SIGHUP },   { "SIGINT", SIGINT },   { "SIGTERM", SIGTERM },
            { "SIGUSR1", SIGUSR1 }, { "SIGALRM", SIGALRM },
        };
        // deploy with no core dump (the default action of some signals).
        const auto deploy = [&](const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env,
                                const std::string& limits = "ulimit -c 0") {
            // $0 is deploy's path and $@ the arguments added below. exec makes deploy the shell's
            // own process, so the result's signal is deploy's, and $PPID in the -a command is
            // deploy's pid.
            std::vector<std::string> sh = { "-c", limits + "; exec \"$0\" \"$@\"",
                                            runner::deploy(*this) };
            sh.insert(sh.end(), args.begin(), args.end());
            return runner::run("/bin/sh", sh, env);
        };
        // Five signals, with and without a copy and with and without -r, make twenty runs in the
        // same directory.
        for (const auto& sig : signals) {
            for (const bool copying : { true, false }) {
                for (const bool rename : { true, false }) {
                    // t is reset to "old" before each run, so that with -r the old content can be
                    // checked afterwards.
                    runner::write_file("t", "old");
                    std::map<std::string, std::string> env;
                    std::vector<std::string> args;
                    if (rename)
                        args.push_back("-r");
                    if (copying) {
                        // The third read of the source raises the signal.
                        env = runner::preloaded(*this);
                        // For example "read@3=SIGHUP". The failure spec names the signal and the
                        // read it comes on.
                        env["DEPLOY_TEST_FAIL"] = "read@3=" + sig.first;
                        args.push_back("large");
                    } else {
                        // The command's parent is deploy.
                        args.insert(args.end(), { "-a", "kill -" +
                                                  sig.first.substr(3) + " $PPID; :",
                                                  "small" });
                    }
                    // t is always the last operand, whichever of the two forms came before it.
                    args.push_back("t");
                    const runner::result r = deploy(args, env);
                    std::string shown = sig.first;
                    for (const auto& a : args)
                        shown += " " + a;
                    shown += ": ";
                    // The run must end by the signal itself, compared by number, not by an exit
                    // status.
                    VUP_CHECK_EQUAL(shown + std::to_string(r.signal),
                                    shown + std::to_string(sig.second));
                    // The error output must be empty: no message is printed on the way out.
                    VUP_CHECK_EQUAL(shown + r.err, shown);
                    // With -r, t is still there. Without it, t was the working file and is
                    // removed, leaving only the two sources.
                    VUP_CHECK_EQUAL(shown + runner::shell("ls -A | tr '\\n' ' '"),
                                    shown + (rename ? "large small t " : "large small "));
                    if (rename)
                        VUP_CHECK_EQUAL(runner::read_file("t"), "old");
                }
            }
        }

        // A real file size limit, far below the source's size: a failed
        // write, said with its file, and the working file removed.  SIGXFSZ
        // sent in the middle of a copy ends nothing.
        for (const bool rename : { true, false }) {
            // Each form is run under a real limit and again with SIGXFSZ injected at the third
            // read and no limit.
            for (const bool limit : { true, false }) {
                runner::write_file("t", "old");
                std::vector<std::string> args = { "large", "t" };
                if (rename)
                    args.insert(args.begin(), "-r");
                std::map<std::string, std::string> env;
                if (!limit) {
                    env = runner::preloaded(*this);
                    env["DEPLOY_TEST_FAIL"] = "read@3=SIGXFSZ";
                }
                // ulimit -f 64 allows 64 × 512 = 32768 bytes, far below the 9000000-byte source.
                const runner::result r = deploy(
                    args, env, limit ? "ulimit -c 0; ulimit -f 64" : "ulimit -c 0");
                const std::string shown =
                    std::string(rename ? "-r" : "") + (limit ? " limit: " : " SIGXFSZ: ");
                // Neither run ends by a signal. The limit gives exit 1, and the injected SIGXFSZ
                // lets the run finish with 0.
                VUP_CHECK_EQUAL(shown + std::to_string(r.signal) + " " +
                                    std::to_string(r.status),
                                shown + "0 " + (limit ? "1" : "0"));
                VUP_CHECK_EQUAL(shown + runner::masked(r.err),
                                shown + (limit ? std::string("deploy: ") +
                                                     (rename ? "./inst.XXXXXX" : "t") +
                                                     ": write: " +
                                                     runner::error_text(EFBIG) + "\n"
                                               : ""));
                // t is absent only for the limited run without -r, where it was the working file.
                // With -r the old t stays, and the SIGXFSZ runs finish their install.
                VUP_CHECK_EQUAL(shown + runner::shell("ls -A | tr '\\n' ' '"),
                                shown + (rename || !limit ? "large small t "
                                                          : "large small "));
                if (rename && limit)
                    VUP_CHECK_EQUAL(runner::read_file("t"), "old");
                // The SIGXFSZ run finished the whole copy despite the signal in the middle.
                if (!limit)
                    VUP_CHECK(runner::read_file("t") == runner::read_file("large"));
            }
        }

        // A signal that comes while a temporary name of -r (a link, or the
        // backup's second name) is there, before it is renamed into place,
        // leaves no temporary name: the rename is made, then the signal
        // ends the run.
        const std::vector<std::vector<std::string>> temp_forms = {
            { "-r", "-l", "s" }, { "-r", "-l", "h" }, { "-r", "-b" },
        };
        // Each form makes a temporary name that is then renamed into place: a symbolic link, a
        // hard link, or the backup's second name.
        for (const auto& form : temp_forms) {
            runner::write_file("t", "old");
            std::vector<std::string> args = form;
            args.insert(args.end(), { "small", "t" });
            // rename@1=SIGTERM raises SIGTERM at the first rename, while the temporary name still
            // exists.
            const runner::result r =
                deploy(args, runner::preloaded(*this, "rename@1=SIGTERM"));
            std::string shown;
            for (const auto& a : form)
                shown += a + " ";
            VUP_CHECK_EQUAL(shown + std::to_string(r.signal),
                            shown + std::to_string(SIGTERM));
            // grep prints nothing when no inst. name is left. || true keeps the pipeline's status
            // 0 when grep finds no match.
            VUP_CHECK_EQUAL(shown + runner::shell("ls -A | grep inst. || true"), shown);
            // t and the -b backup t.old are removed, so each form starts from the same files.
            runner::shell("rm -f t t.old");
        }

        // A signal the caller ignores stays ignored: the install finishes.
        const runner::result r = runner::run(
            "/bin/sh", { "-c", "trap '' HUP; exec '" + runner::deploy(*this) +
                                   "' -a 'kill -HUP $PPID; :' small t" });
        // The HUP sent by the -a command to deploy stayed ignored, and the run ended normally.
        runner::check_ok(r);
        // The new content is in place, so the install went on after the ignored signal.
        VUP_CHECK_EQUAL(runner::read_file("t"), "new");
    }
public:
    vupu_tc_signals() : vup::tests::tc("signals") {}
};

// The file-size limit applied to the -M log, and the SIGXFSZ disposition passed to the strip and
// -a commands.
class vupu_tc_file_size_limit : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Under a file size limit a log line that does "
                            "not fit ends the run naming the log, status 1, "
                            "the object installed; the strip and "
                            "after-install commands meet the limit as their "
                            "user would: SIGXFSZ at the disposition deploy "
                            "was started with (the default, or ignored when "
                            "the caller ignores it)");
    }
    void body() const override
    {
        // A three-byte source: its data always fits, so only the log line can meet the limit.
        runner::write_file("small", "new");
        // The limit is 64 blocks of 512 bytes: a log past it, and one that
        // ends just below it, where only part of the line fits (that part
        // is taken back, or the next run's line would join it).
        for (const size_t size : { 40000, 32763 }) {
            // A log of '#' bytes with no newline. 40000 is already past 32768. 32763 leaves 5
            // bytes of room, less than one line.
            const std::string log(size, '#');
            runner::write_file("log", log);
            // Each log size is run without and with -r, and the log is rewritten before each.
            for (const bool rename : { false, true }) {
                // "-r" goes in at index 3, after "-c", the script and deploy's path, so it becomes
                // deploy's first argument.
                std::vector<std::string> sh = { "-c", "ulimit -f 64; exec \"$0\" \"$@\"",
                                                runner::deploy(*this), "-M", "log",
                                                "small", "t2" };
                if (rename)
                    sh.insert(sh.begin() + 3, "-r");
                const runner::result r = runner::run("/bin/sh", sh);
                const std::string shown =
                    std::to_string(size) + (rename ? " log -r: " : " log: ");
                // Exit 1 and no signal: the limit shows up as a failed write, not as SIGXFSZ.
                VUP_CHECK_EQUAL(shown + std::to_string(r.signal) + " " +
                                    std::to_string(r.status),
                                shown + "0 1");
                // The message names the log, not the installed file.
                VUP_CHECK_EQUAL(shown + r.err, shown + "deploy: log: write: " +
                                                   runner::error_text(EFBIG) + "\n");
                // t2 holds the source in every run, so the install happened even though the log
                // line failed.
                VUP_CHECK_EQUAL(shown + runner::read_file("t2"), shown + "new");
                // The log keeps its old size. For 32763 the part that did fit was taken off again.
                VUP_CHECK_EQUAL(shown + std::to_string(runner::read_file("log").size()),
                                shown + std::to_string(size));
                // The log's bytes are unchanged too, not only its length.
                VUP_CHECK(runner::read_file("log") == log);
                // Only log, small and t2 remain, so no temporary file of -r is left.
                VUP_CHECK_EQUAL(shown + runner::shell("ls -A | tr '\\n' ' '"),
                                shown + "log small t2 ");
            }
        }

        // Each command notes its ignored signals (SigIgn, a hex mask) in a
        // file of the work directory, and its bit of SIGXFSZ is looked at.
        const std::string note =
            "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status > ";
        // strip.sh writes its SigIgn value to strip.ign. It is made executable so that STRIP can
        // run it by path.
        runner::write_file("strip.sh", "#!/bin/sh\n" + note + "strip.ign\n");
        runner::shell("chmod 755 strip.sh");
        // An absolute path is used, so the script is found whatever directory deploy runs it from.
        const std::string strip = runner::cwd() + "/strip.sh";
        // caller is the shell text run before exec of deploy. bit is SIGXFSZ's expected bit, as
        // "0" or "1", in the mask each command notes.
        const struct {
            const char* caller; // what the shell does before deploy
            const char* bit;    // SIGXFSZ's bit in the commands' mask
        } rows[] = {
            { "", "0" },
            { "trap '' XFSZ; ", "1" },
            { "ulimit -f 64; ", "0" },
        };
        // Three ways of starting deploy, each tried with the strip command and with the -a
        // command.
        for (const auto& row : rows) {
            for (const char* cmd : { "-s", "-a" }) {
                // The note file of each command is removed first, so a note left by an earlier run
                // cannot pass the check.
                const std::string file = cmd[1] == 's' ? "strip.ign" : "after.ign";
                ::unlink(file.c_str());
                // Both commands run with -r. -s takes no argument and runs STRIP, while -a takes
                // the noting command as its argument.
                std::vector<std::string> sh = {
                    "-c", std::string(row.caller) + "exec \"$0\" \"$@\"",
                    runner::deploy(*this), "-r", cmd };
                if (cmd[1] == 'a')
                    sh.push_back(note + "after.ign; :");
                sh.insert(sh.end(), { "small", "t" });
                // STRIP is the only environment given, pointing -s at the script.
                const runner::result r =
                    runner::run("/bin/sh", sh, { { "STRIP", strip } });
                const std::string shown = std::string(row.caller) + cmd + ": ";
                VUP_CHECK_EQUAL(shown + r.err, shown);
                VUP_CHECK_EQUAL(shown + std::to_string(r.status), shown + "0");
                std::string mask = runner::read_file(file);
                // Trailing newlines are stripped so that the string parses as a bare hexadecimal
                // number.
                while (!mask.empty() && mask.back() == '\n')
                    mask.pop_back();
                // SigIgn is hexadecimal, so stoull reads it in base 16.
                const unsigned long long bits = std::stoull(mask, nullptr, 16);
                // Signal n is bit n − 1 of the mask. >> binds tighter than &, so this is (bits >>
                // (SIGXFSZ − 1)) & 1, which is 0 or 1.
                VUP_CHECK_EQUAL(shown + std::to_string(bits >> (SIGXFSZ - 1) & 1),
                                shown + row.bit);
            }
        }
    }
public:
    vupu_tc_file_size_limit() : vup::tests::tc("file_size_limit") {}
};

// -d requests whose owner or mode cannot be set: the error, what becomes of the directories made
// and found, and the absence of a log line.
class vupu_tc_dir_owner_mode : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-d whose owner or mode cannot be set (a user who "
                            "asks for root's, a failed chmod): the run ends "
                            "with the cause and exit 1, as GNU install's, a "
                            "directory it made is removed, one that was there "
                            "is left as it was (owner put back), and the log "
                            "has no line");
        // The body sets owners with chown and runs children as nobody, which needs root.
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        const uid_t nobody = 65534;
        // u serves deploy and g serves GNU install, each with a "there" of nobody's at 755. mine
        // is root's at 751 for the root runs below.
        runner::shell("mkdir -p u/there g/there && chmod 755 u/there g/there && "
                      "chown -R 65534:65534 u g && mkdir -m 751 mine");
        // Same as in the kept_target case, but run from the directory given.
        auto as_nobody = [&](const std::string& prog, std::vector<std::string> args,
                             const std::string& dir) {
            child::invocation inv;
            inv.argv.push_back(prog);
            inv.argv.insert(inv.argv.end(), args.begin(), args.end());
            inv.chdir = dir;
            inv.user = nobody;
            return child::run(inv);
        };
        // Every failure here expects the same text after the directory's name.
        const std::string perm = ": chown/chmod: " + runner::error_text(EPERM) + "\n";
        // priv has to be made, there already exists, and a/b needs a made on the way.
        for (const char* d : { "priv", "there", "a/b" }) {
            std::vector<std::string> args = { "-d", "-o", "root", "-m", "700", d };
            // GNU install fails as well (and leaves what it made).
            VUP_CHECK_EQUAL(as_nobody("/usr/bin/install", args, "g").exit_status(), 1);
            // -M log is added only for deploy, after GNU install has run.
            args.insert(args.begin(), { "-M", "log" });
            const child::outcome o = as_nobody(runner::deploy(*this), args, "u");
            // The message names the directory as given, e.g. "a/b".
            VUP_CHECK_EQUAL(std::to_string(o.exit_status()) + " " + o.err,
                            "1 deploy: " + std::string(d) + perm);
        }
        // The directories on the way stay, as they do without -o.
        VUP_CHECK_EQUAL(runner::shell("cd u && ls -A . a && stat -c '%U %a' there"),
                        ".:\na\nlog\nthere\n\na:\nnobody 755\n");
        // Root's chmod fails: a directory made goes (those on the way stay);
        // the owner of one that was there is put back.
        std::map<std::string, std::string> env = runner::preloaded(*this, "chmod=EPERM");
        // With chmod made to fail: new/er needs new made on the way, and mine already exists.
        for (const char* d : { "new/er", "mine" }) {
            const runner::result r =
                runner::deploy(*this, { "-d", "-o", "nobody", "-M", "rlog", d }, env);
            VUP_CHECK_EQUAL(std::to_string(r.status) + " " + r.err,
                            "1 deploy: " + std::string(d) + perm);
        }
        // ls -A new prints nothing: er was removed and new kept. mine is back to root 751 despite
        // -o nobody.
        VUP_CHECK_EQUAL(runner::shell("ls -A new && stat -c '%U %a' mine"), "root 751\n");
        // Neither log has a line for the failed runs.
        VUP_CHECK_EQUAL(runner::read_file("u/log") + runner::read_file("rlog"), "");
        // Where both can be set, the line is written.
        const child::outcome o =
            as_nobody(runner::deploy(*this), { "-d", "-m", "700", "-M", "log", "ok" }, "u");
        // As nobody with no -o, both the owner and the mode can be set, so the run succeeds.
        VUP_CHECK_EQUAL(std::to_string(o.exit_status()) + " " + o.err, "0 ");
        // The line names the directory relative to u and the mode asked for, with no uname because
        // no -o was given.
        VUP_CHECK_EQUAL(runner::read_file("u/log"), "./ok type=dir mode=0700\n");
    }
public:
    vupu_tc_dir_owner_mode() : vup::tests::tc("dir_owner_mode") {}
};

// -d by nobody on root's directories: success when nothing needs changing, failure when it does.
class vupu_tc_dir_no_change : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-d by a user on a directory of root's whose "
                            "owner, group and mode are already those asked "
                            "for (or not asked for) needs no change: exit 0 "
                            "and its line; one that needs a change the user "
                            "cannot make stays an error with no line");
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        const uid_t nobody = 65534;
        // u is 777 so that nobody can create the log. root755 and sgid are root:root, at 755 and
        // 2755.
        runner::shell("mkdir -m 777 u && mkdir -m 755 u/root755 && "
                      "mkdir -m 2755 u/sgid && chown 0:0 u/root755 u/sgid");
        const std::string perm = ": chown/chmod: " + runner::error_text(EPERM) + "\n";
        // The -o root -g 0 row logs uname=root and gname=0 as given. sgid with -m 2755 needs no
        // change, but sgid with no -m is an error, while root755 with no -m is not.
        const struct {
            std::vector<std::string> args;
            std::string dir;
            int status;
            std::string err;
            std::string line;
        } rows[] = {
            { {}, "root755", 0, "", "./root755 type=dir mode=0755\n" },
            { { "-m", "755" }, "root755", 0, "", "./root755 type=dir mode=0755\n" },
            { { "-m", "u=rwx,go=rx" }, "root755", 0, "", "./root755 type=dir mode=0755\n" },
            { { "-o", "root", "-g", "0", "-m", "755" }, "root755", 0, "",
              "./root755 type=dir uname=root gname=0 mode=0755\n" },
            { { "-m", "2755" }, "sgid", 0, "", "./sgid type=dir mode=02755\n" },
            // A change that cannot be made.
            { { "-m", "700" }, "root755", 1, "deploy: root755" + perm, "" },
            { { "-o", "nobody" }, "root755", 1, "deploy: root755" + perm, "" },
            { { "-g", "65534" }, "root755", 1, "deploy: root755" + perm, "" },
            { {}, "sgid", 1, "deploy: sgid" + perm, "" },
        };
        // args[0] is deploy's path, since the invocation's argv is used whole.
        for (const auto& row : rows) {
            std::vector<std::string> args = { runner::deploy(*this), "-d", "-M", "log" };
            args.insert(args.end(), row.args.begin(), row.args.end());
            args.push_back(row.dir);
            std::string shown;
            // shown skips index 0, the long path, so the message starts at "-d".
            for (size_t i = 1; i < args.size(); i++)
                shown += args[i] + " ";
            ::unlink("u/log");
            child::invocation inv;
            inv.argv = args;
            inv.chdir = "u";
            inv.user = nobody;
            // The log is removed before each run, so the line read afterwards is only this row's.
            const child::outcome o = child::run(inv);
            VUP_CHECK_EQUAL(shown + std::to_string(o.exit_status()) + " " + o.err,
                            shown + std::to_string(row.status) + " " + row.err);
            // Rows that fail expect an empty read of the log.
            VUP_CHECK_EQUAL(shown + runner::read_file("u/log"), shown + row.line);
        }
        // Left as they were.
        VUP_CHECK_EQUAL(runner::shell("cd u && stat -c '%n %U %G %a' root755 sgid"),
                        "root755 root root 755\nsgid root root 2755\n");
    }
public:
    vupu_tc_dir_no_change() : vup::tests::tc("dir_no_change") {}
};

// Registers every case, each allocated with new and added to the vector the harness passes in,
// under the name from its constructor.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_usage());
    tcs.push_back(new vupu_tc_options());
    tcs.push_back(new vupu_tc_operands());
    tcs.push_back(new vupu_tc_long_names());
    tcs.push_back(new vupu_tc_warnings());
    tcs.push_back(new vupu_tc_planted_link());
    tcs.push_back(new vupu_tc_write_errors());
    tcs.push_back(new vupu_tc_dir_appears());
    tcs.push_back(new vupu_tc_link_and_dir_errors());
    tcs.push_back(new vupu_tc_failed_calls());
    tcs.push_back(new vupu_tc_dir_owner_mode());
    tcs.push_back(new vupu_tc_dir_no_change());
    tcs.push_back(new vupu_tc_kept_target());
    tcs.push_back(new vupu_tc_signals());
    tcs.push_back(new vupu_tc_file_size_limit());
}

int
main(int argc, char* argv[])
{
    // Hands the arguments and the registration function to the harness, and returns its status as
    // the program's.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
