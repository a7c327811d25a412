//
// Runs the framework tools as children, each in a session of its own, and
// compares what they write and how they end with golden files.
//

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vup-c++.hpp>

#include "child.hpp"
#include "tcvar.hpp"

namespace {

std::string
cwd()
{
    return vup::fs::get_current_dir().str();
}

std::string
tool(const vup::tests::tc& tc, const std::string& name)
{
    return tcvar::needed(tc, "bindir") + "/" + name;
}

std::string
datadir(const vup::tests::tc& tc)
{
    return tcvar::needed(tc, "datadir");
}

// A fresh directory for the files of one run.
std::string
run_dir(const std::string& name)
{
    const std::string dir = cwd() + "/" + name;
    if (::mkdir(dir.c_str(), 0755) == -1 && errno != EEXIST)
        throw std::runtime_error("Cannot create " + dir);
    return dir;
}

// Compares a run with golden/<name>.out and golden/<name>.err (missing
// files stand for no output), in which @WORK@ stands for the test case's
// work directory, and with the expected exit status.
bool
check(const vup::tests::tc& tc, const std::string& name,
      const child::outcome& o, int status)
{
    const std::string golden = datadir(tc) + "/golden/" + name;
    const std::string out = child::replace_all(
        child::read_file(golden + ".out"), "@WORK@", cwd());
    const std::string err = child::replace_all(
        child::read_file(golden + ".err"), "@WORK@", cwd());

    return child::same_outcome(name, o, status, out, err);
}

// One run of a tool: the arguments after the tool's name, where @WORK@
// stands for the work directory and @DATA@ for the data directory.
struct row {
    const char* name;
    const char* tool;
    std::vector<std::string> args;
    int status;
    std::string input;
    std::map<std::string, std::string> env;
    long long fsize = -1; // the tool's file-size limit, when not -1
};

bool
check_rows(const vup::tests::tc& tc, const std::vector<row>& table,
           mode_t mask = 022)
{
    bool ok = true;
    for (const row& r : table) {
        child::invocation s;
        s.argv.push_back(tool(tc, r.tool));
        for (const std::string& a : r.args)
            s.argv.push_back(child::replace_all(
                child::replace_all(a, "@WORK@", cwd()), "@DATA@",
                datadir(tc) + "/data"));
        s.input = r.input;
        s.setenv["COLUMNS"] = "0";
        for (const auto& v : r.env)
            s.setenv[v.first] = v.second;
        s.mask = mask;
        s.fsize = r.fsize;
        ok = check(tc, r.name, child::run(s, run_dir(r.name)), r.status) &&
             ok;
    }
    return ok;
}

mode_t
mode_of(const std::string& path)
{
    struct stat sb;
    if (::stat(path.c_str(), &sb) == -1)
        throw std::runtime_error("Cannot stat " + path);
    return sb.st_mode & 07777;
}

bool
exists(const std::string& path)
{
    struct stat sb;
    return ::lstat(path.c_str(), &sb) == 0;
}

// The environment of vup-compile: a shell and a package data directory
// that are plainly not the built-in ones.
std::map<std::string, std::string>
compile_env(const vup::tests::tc& tc)
{
    return { { "VUP_SHELL", "/test/bin/shell" },
             { "VUP_PKGDATADIR", datadir(tc) + "/data/pkgdata" } };
}

} // namespace

class vupu_tc_compile : public vup::tests::tc {
public:
    vupu_tc_compile() : vup::tests::tc("compile") {}

    void head() override
    {
        set_md_var("descr", "Checks the script that vup-compile writes and "
                   "its mode under two umasks");
    }

    void body() const override
    {
        bool ok = true;
        const std::string golden =
            child::read_file(datadir(*this) + "/golden/compile.script");

        const struct {
            mode_t mask;
            mode_t mode;
        } masks[] = { { 022, 0755 }, { 077, 0700 } };
        for (const auto& m : masks) {
            const std::string name =
                m.mask == 022 ? "compile-022" : "compile-077";
            child::invocation s;
            s.argv = { tool(*this, "vup-compile"), "-o",
                       cwd() + "/" + name + ".sh",
                       datadir(*this) + "/data/first.sh",
                       datadir(*this) + "/data/second.sh" };
            s.setenv = compile_env(*this);
            s.mask = m.mask;
            ok = check(*this, "compile", child::run(s, run_dir(name)), 0) &&
                 ok;
            const std::string script = cwd() + "/" + name + ".sh";
            ok = child::same_text(name + " script",
                                  child::read_file(script), golden) && ok;
            if (mode_of(script) != m.mode) {
                std::cout << name << ": mode " << std::oct
                          << mode_of(script) << ", expected " << m.mode
                          << std::dec << std::endl;
                ok = false;
            }
        }

        if (!ok)
            fail("vup-compile did not write the expected script; see "
                 "standard output");
    }
};

class vupu_tc_compile_errors : public vup::tests::tc {
public:
    vupu_tc_compile_errors() : vup::tests::tc("compile_errors") {}

    void head() override
    {
        set_md_var("descr", "Checks that vup-compile neither overwrites its "
                   "inputs nor leaves an incomplete script executable, and "
                   "names the cause of an output it cannot open");
    }

    void body() const override
    {
        bool ok = check_rows(*this, {
            { "compile-help", "vup-compile", { "-h" }, 0, "", {} },
            { "compile-full", "vup-compile",
              { "-o", "/dev/full", "@DATA@/first.sh" }, 1, "",
              compile_env(*this) },
            { "compile-no-args", "vup-compile", { }, 1, "", {} },
            { "compile-no-output", "vup-compile", { "@DATA@/first.sh" }, 1,
              "", {} },
            { "compile-no-out-dir", "vup-compile",
              { "-o", "/nonexistent-vup-dir/prog", "@DATA@/first.sh" }, 1,
              "", compile_env(*this) },
        });

        // The output named again as a source: refused before it is
        // truncated.
        const std::string self = cwd() + "/self.sh";
        child::write_file(self, "echo self\n");
        child::invocation s;
        s.argv = { tool(*this, "vup-compile"), "-o", self,
                   datadir(*this) + "/data/first.sh", self };
        s.setenv = compile_env(*this);
        s.setenv["COLUMNS"] = "0";
        ok = check(*this, "compile-self", child::run(s, run_dir("self")), 1)
             && ok;
        ok = child::same_text("self.sh", child::read_file(self),
                              "echo self\n") && ok;

        // Runs that fail after the output was named: a source or the
        // initialisation file that cannot be read (a directory reads as
        // EISDIR, which is no end of file), and a write that fails (a file
        // size limit).  Each keeps the executable script that stood there
        // and leaves nothing beside it.
        const std::string pkgdir = cwd() + "/pkgdir";
        if (::mkdir(pkgdir.c_str(), 0755) == -1 ||
            ::mkdir((pkgdir + "/vup.init.subr").c_str(), 0755) == -1)
            fail("Cannot create " + pkgdir);
        std::string big;
        while (big.length() < 4096)
            big += "echo a line of the source that makes it large\n";
        child::write_file(cwd() + "/big.sh", big);
        const struct {
            const char* name;
            std::vector<std::string> sources;
            const char* pkgdatadir;
            const char* limit;
        } failing[] = {
            { "compile-missing", { "@DATA@/first.sh", "@WORK@/missing.sh" },
              nullptr, nullptr },
            { "compile-dir-source", { "@DATA@/first.sh", "@WORK@" },
              nullptr, nullptr },
            { "compile-dir-init", { "@DATA@/first.sh" }, "@WORK@/pkgdir",
              nullptr },
            { "compile-too-large", { "@WORK@/big.sh" }, nullptr, "1" },
        };
        const std::string old_script = "#! /bin/sh\necho old\n";
        for (const auto& f : failing) {
            const std::string dir = cwd() + "/" + f.name + "-out";
            const std::string out = dir + "/prog";
            if (::mkdir(dir.c_str(), 0755) == -1)
                fail("Cannot create " + dir);
            child::write_file(out, old_script);
            if (::chmod(out.c_str(), 0755) == -1)
                fail("Cannot chmod " + out);

            child::invocation c;
            // A write past the limit fails with EFBIG: the tool takes no
            // SIGXFSZ.
            c.argv = { "/bin/sh", "-c",
                       std::string() +
                           (f.limit != nullptr ?
                                std::string("ulimit -f ") + f.limit + "; " :
                                std::string()) +
                           "exec \"$@\"",
                       "sh", tool(*this, "vup-compile"), "-o", out };
            for (const std::string& src : f.sources)
                c.argv.push_back(child::replace_all(
                    child::replace_all(src, "@WORK@", cwd()), "@DATA@",
                    datadir(*this) + "/data"));
            c.setenv = compile_env(*this);
            if (f.pkgdatadir != nullptr)
                c.setenv["VUP_PKGDATADIR"] =
                    child::replace_all(f.pkgdatadir, "@WORK@", cwd());
            c.setenv["COLUMNS"] = "0";
            ok = check(*this, f.name, child::run(c, run_dir(f.name)), 1) &&
                 ok;
            ok = child::same_text(std::string(f.name) + ": the old script",
                                  child::read_file(out), old_script) && ok;
            if (mode_of(out) != 0755) {
                std::cout << f.name << ": the old script's mode is now "
                          << std::oct << mode_of(out) << std::dec
                          << std::endl;
                ok = false;
            }
            const vup::fs::directory entries{ vup::fs::path(dir) };
            if (entries.size() != 3) {
                std::cout << f.name << ": left beside the script: "
                          << vup::text::join(entries.names(), " ")
                          << std::endl;
                ok = false;
            }
        }

        // A device as the output is not replaced.
        struct stat full;
        if (::stat("/dev/full", &full) == -1 || !S_ISCHR(full.st_mode)) {
            std::cout << "/dev/full is no longer a device" << std::endl;
            ok = false;
        }

        if (!ok)
            fail("vup-compile mishandled an error; see standard output");
    }
};

class vupu_tc_format : public vup::tests::tc {
public:
    vupu_tc_format() : vup::tests::tc("format") {}

    void head() override
    {
        set_md_var("descr", "Checks the wrapping of vup-format with and "
                   "without a repeated tag, and its length checks");
    }

    void body() const override
    {
        const std::string para = child::read_file(datadir(*this) +
                                                  "/data/paragraphs.txt");
        const std::map<std::string, std::string> narrow = {
            { "COLUMNS", "24" } };
        const std::vector<std::string> words = {
            "The", "quick", "brown", "fox", "jumps", "over", "the", "lazy",
            "dog", "100%s" };

        std::vector<std::string> tagged = { "-t", "tag: " };
        tagged.insert(tagged.end(), words.begin(), words.end());
        std::vector<std::string> repeated = { "-r", "-t", "tag: " };
        repeated.insert(repeated.end(), words.begin(), words.end());
        std::vector<std::string> column = { "-l", "8", "-t", "tag: " };
        column.insert(column.end(), words.begin(), words.end());

        bool ok = check_rows(*this, {
            { "format-help", "vup-format", { "-h" }, 0, "", {} },
            { "format-plain", "vup-format", { "a", "b", "c" }, 0, "", {} },
            { "format-tag", "vup-format", tagged, 0, "", narrow },
            { "format-repeat", "vup-format", repeated, 0, "", narrow },
            { "format-column", "vup-format", column, 0, "", narrow },
            { "format-stdin", "vup-format", { "-t", "p: " }, 0, para, {} },
            // Standard output past a file size limit: what fits, and the
            // cause (whose own file, standard error, has room for it).
            { "format-too-large", "vup-format", { "-t", "p: " }, 1,
              para + para + para + para + para + para + para + para, {},
              128 },
            { "format-stdin-repeat", "vup-format", { "-r", "-t", "p: " }, 0,
              para, {} },
            { "format-short-length", "vup-format",
              { "-t", "abcdef", "-l", "3", "x" }, 1, "", {} },
            { "format-negative-length", "vup-format", { "-l", "-1", "x" },
              1, "", {} },
            { "format-text-length", "vup-format", { "-l", "abc", "x" }, 1,
              "", {} },
            { "format-huge-length", "vup-format",
              { "-l", "18446744073709551617", "x" }, 1, "", {} },
            // Text after a NUL byte would be lost: refused.
            { "format-nul", "vup-format", { }, 1,
              std::string("one\0two\nthree\n", 14), {} },
            // 2^32 + 5 columns: far too wide to wrap, not 5 columns.
            { "format-huge-columns", "vup-format", words, 0, "",
              { { "COLUMNS", "4294967301" } } },
        });
        ok = long_text() && ok;
        ok = full_output() && ok;
        ok = model_runs() && ok;
        if (!ok)
            fail("vup-format printed unexpected text; see standard output");
    }

    // Random texts, tags, columns and widths, each run checked against a
    // plain model of the wrapping rules.  FORMAT_MODEL_SEED (default 1)
    // and FORMAT_MODEL_CASES (default 200) repeat or lengthen a run.
    bool model_runs() const
    {
        const unsigned long seed = knob("FORMAT_MODEL_SEED", 1);
        const unsigned long cases = knob("FORMAT_MODEL_CASES", 200);
        std::mt19937 rnd(static_cast<std::mt19937::result_type>(seed));
        const auto pick = [&rnd](unsigned long n) {
            return static_cast<size_t>(rnd() % n);
        };
        const char* const tags[] = { "", "t: ", "tag:", "x" };
        const char* const pieces[] = { "a", "bb", "cccc", "ddddddd",
                                       "%s", "e\tf", " ", "  ", "\n",
                                       "\n\n" };

        bool ok = true;
        for (unsigned long n = 0; n < cases && ok; n++) {
            std::string input;
            for (size_t i = pick(40); i > 0; i--)
                input += pieces[pick(10)];
            const std::string tag = tags[pick(4)];
            const bool repeat = pick(2) == 1;
            const size_t col = tag.length() + pick(4);
            const size_t width = pick(3) == 0 ? 0 : 1 + pick(30);

            child::invocation s;
            s.argv = { tool(*this, "vup-format"), "-t", tag, "-l",
                       std::to_string(col) };
            if (repeat)
                s.argv.push_back("-r");
            s.input = input;
            s.setenv["COLUMNS"] = std::to_string(width);
            const child::outcome o = child::run(s);
            const std::string expected =
                wrap(input, tag, repeat, col, width) + "\n";
            if (!o.exited(0) || o.out != expected) {
                std::cout << "format model: seed " << seed << ", case " << n
                          << ": tag [" << tag << "], column " << col
                          << (repeat ? ", repeated" : "") << ", width "
                          << width << ", input [" << input << "]\n";
                ok = child::same_text("output", o.out, expected) &&
                     child::exited_as("vup-format", o, 0);
            }
        }
        return ok;
    }

    // A whole number from the environment, or the default.
    unsigned long knob(const char* name, unsigned long value) const
    {
        const char* text = std::getenv(name);
        if (text == nullptr)
            return value;
        try {
            return vup::text::to_type<unsigned long>(text);
        } catch (const std::runtime_error&) {
            fail(std::string("Bad value of ") + name + ": " + text);
        }
    }

    // The wrapping rules, plainly: paragraphs at newlines (empty ones
    // dropped), words at blanks, a break before a word that would pass the
    // width, paragraphs apart by an empty line or a line of the tag.
    static std::string wrap(const std::string& text, const std::string& tag,
                            bool repeat, size_t col, size_t width)
    {
        const std::string pad(col - tag.length(), ' ');
        std::vector<std::string> paras;
        for (const std::string& p : vup::text::split(text, "\n"))
            paras.push_back(p);
        if (paras.empty())
            return tag;

        std::string out;
        for (size_t i = 0; i < paras.size(); i++) {
            const bool with_tag = i == 0 || repeat;
            if (i > 0)
                out += repeat ? "\n" + tag + "\n" : "\n\n";
            const std::vector<std::string> words =
                vup::text::split(paras[i], " ");
            if (words.empty()) {
                out += with_tag ? tag : "";
                continue;
            }
            out += with_tag ? tag + pad : std::string(col, ' ');
            size_t pos = col;
            for (size_t w = 0; w < words.size(); w++) {
                if (w > 0 || paras[i][0] == ' ') {
                    if (width != 0 && pos + 1 + words[w].length() > width) {
                        out += "\n" + (repeat ? tag + pad
                                               : std::string(col, ' '));
                        pos = col;
                    } else {
                        out += " ";
                        pos++;
                    }
                }
                out += words[w];
                pos += words[w].length();
            }
        }
        return out;
    }

    // Standard output on a full device: reported, exit 1.  A short text
    // fails when the program flushes at its end, a long one on the way.
    bool full_output() const
    {
        bool ok = true;
        for (const size_t length : { size_t(4), size_t(1) << 20 }) {
            child::invocation s;
            s.argv = { "/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh",
                       tool(*this, "vup-format") };
            s.input = std::string(length - 1, 'w') + "\n";
            s.setenv["COLUMNS"] = "0";
            const std::string name =
                "format-full-" + std::to_string(length);
            ok = child::same_outcome(
                     name, child::run(s, run_dir(name)), 1, "",
                     "vup-format: ERROR: Cannot write to standard output: "
                     "No space left on device\n") && ok;
        }
        return ok;
    }

    // Two mebibytes of lines, each a paragraph of its own, in well under a
    // second: a formatter that copied what it had so far for every word
    // would take hours.  The speed by size is measured in bench/format.
    bool long_text() const
    {
        const std::string line = "a b c d e f g";
        std::string input, expected;
        for (size_t n = 0; input.length() < 2 * 1024 * 1024; n++) {
            input += line + "\n";
            expected += (n > 0 ? "\nx: \nx: " : "x: ") + line;
        }
        expected += "\n";

        child::invocation s;
        s.argv = { tool(*this, "vup-format"), "-r", "-t", "x: " };
        s.input = input;
        s.setenv["COLUMNS"] = "30";
        const child::outcome o = child::run(s, run_dir("format-long"));
        if (!child::exited_as("format-long", o, 0))
            return false;
        if (o.out == expected)
            return true;
        size_t at = 0;
        while (at < o.out.length() && o.out[at] == expected[at])
            at++;
        std::cout << "format-long: " << o.out.length() << " bytes, expected "
                  << expected.length() << "; they differ from byte " << at
                  << std::endl;
        return false;
    }
};

class vupu_tc_exec : public vup::tests::tc {
public:
    vupu_tc_exec() : vup::tests::tc("exec") {}

    void head() override
    {
        set_md_var("descr", "Checks that vup-exec ends the way its command "
                   "ended, with and without a process group of its own");
    }

    void body() const override
    {
        const std::string exec = tool(*this, "vup-exec");
        bool ok = check_rows(*this, {
            { "exec-status", "vup-exec", { "/bin/sh", "-c", "exit 3" }, 3,
              "", {} },
            { "exec-missing", "vup-exec", { "/nonexistent/command" }, 1, "",
              {} },
            { "exec-no-command", "vup-exec", { }, 1, "", {} },
            // Its help past a file size limit: the whole lines that fit,
            // and status 1; its command meets the limit as its caller
            // would (SIGXFSZ).
            { "exec-too-large", "vup-exec", { "-h" }, 1, "", {}, 128 },
            { "exec-limited-command", "vup-exec",
              { "/bin/sh", "-c",
                "head -c 2000 /dev/zero > @WORK@/limited 2>/dev/null; "
                "echo $?" }, 0, "", {}, 1024 },
        });

        // Killed by a signal: the tool dies by it too.
        for (const char* g : { "", "-g" }) {
            child::invocation s;
            s.argv = { exec };
            if (*g != '\0')
                s.argv.push_back(g);
            s.argv.insert(s.argv.end(), { "/bin/sh", "-c", "kill -9 $$" });
            const child::outcome o = child::run(s, run_dir("exec-kill"));
            if (!o.signalled(SIGKILL)) {
                std::cout << "vup-exec " << g << " with a killed command: "
                          << o.describe() << std::endl;
                ok = false;
            }
        }

        // Only the tool, or its own group, takes the signal; the shell that
        // called it lives on and sees the tool's death.
        for (const char* g : { "", "-g" }) {
            child::invocation s;
            s.argv = { "/bin/sh", "-c",
                       "\"$1\" $2 /bin/sh -c 'kill -TERM $$'; "
                       "echo status=$?", "sh", exec, g };
            const child::outcome o = child::run(s, run_dir("exec-term"));
            if (!o.exited(0) || o.out != "status=143\n") {
                std::cout << "vup-exec " << g << " with a terminated "
                          << "command: " << o.describe() << std::endl;
                ok = false;
            }
        }

        if (!ok)
            fail("vup-exec did not end as expected; see standard output");
    }
};

class vupu_tc_killpg : public vup::tests::tc {
public:
    vupu_tc_killpg() : vup::tests::tc("killpg") {}

    void head() override
    {
        set_md_var("descr", "Checks that vup-killpg ends a process group "
                   "started by vup-exec -g and refuses groups 0 and 1, and "
                   "that its help says -s takes a number");
    }

    void body() const override
    {
        bool ok = check_rows(*this, {
            { "killpg-one", "vup-killpg", { "1" }, 1, "", {} },
            { "killpg-zero", "vup-killpg", { "0" }, 1, "", {} },
            { "killpg-negative", "vup-killpg", { "-s", "9", "--", "-3" }, 1,
              "", {} },
            { "killpg-text", "vup-killpg", { "abc" }, 1, "", {} },
            { "killpg-bad-signal", "vup-killpg", { "-s", "TERM", "2" }, 1,
              "", {} },
            { "killpg-no-pid", "vup-killpg", { }, 1, "", {} },
            { "killpg-help", "vup-killpg", { "-h" }, 0, "", {} },
            { "killpg-too-large", "vup-killpg", { "-h" }, 1, "", {}, 128 },
        });

        // A tool started with an empty name or a name ending in '/' takes
        // its name from its file.
        for (const char* name : { "", "dir/" }) {
            child::invocation n;
            n.path = tool(*this, "vup-killpg");
            n.argv = { name, "-x" };
            const child::outcome o = child::run(n, run_dir("killpg-name"));
            if (!o.exited(1) ||
                o.err != "vup-killpg: ERROR: Unknown option -x.\n"
                         "vup-killpg: Type `vup-killpg -h' for more "
                         "details.\n") {
                std::cout << "vup-killpg started as `" << name
                          << "': " << o.describe() << std::endl;
                ok = false;
            }
        }

        // A shell starts vup-exec -g in the background; the group that the
        // tool makes holds it and its command, and is ended from outside.
        const std::string dir = run_dir("killpg-group");
        child::invocation s;
        s.argv = { "/bin/sh", "-c",
                   "\"$1\" -g /bin/sh -c 'touch ready; exec sleep 3600' & "
                   "echo $! > pid; wait $!; echo status=$?",
                   "sh", tool(*this, "vup-exec") };
        s.chdir = dir;
        child::running started = child::start(s, dir);

        // However long a loaded machine takes to start them: the sleep
        // lasts until it is ended, and the shell reports a start that
        // failed.
        while (!(exists(dir + "/ready") &&
                 child::read_file(dir + "/pid").find('\n') !=
                     std::string::npos) &&
               !child::has_ended(started.pid))
            ::usleep(10000);
        const std::string pgrp = vup::text::trim(
            child::replace_all(child::read_file(dir + "/pid"), "\n", ""));

        child::invocation k;
        k.argv = { tool(*this, "vup-killpg"), pgrp };
        const child::outcome ko = child::run(k, run_dir("killpg-run"));
        const long group = std::strtol(pgrp.c_str(), nullptr, 10);
        if (!ko.exited(0) && group > 1)
            (void)::kill(-(pid_t)group, SIGKILL);
        const child::outcome o = child::finish(started);
        if (!ko.exited(0) || !o.exited(0) || o.out != "status=143\n") {
            std::cout << "vup-killpg " << pgrp << ": " << ko.describe()
                      << "\nthe group's shell: " << o.describe()
                      << std::endl;
            ok = false;
        }

        if (!ok)
            fail("vup-killpg did not behave as expected; see standard "
                 "output");
    }
};

class vupu_tc_cleanup : public vup::tests::tc {
public:
    vupu_tc_cleanup() : vup::tests::tc("cleanup") {}

    void head() override
    {
        set_md_var("descr", "Checks that vup-cleanup removes a tree with an "
                   "unreadable file and reports a missing path");
    }

    void body() const override
    {
        const std::string tree = cwd() + "/tree";
        const std::string kept = cwd() + "/kept";
        for (const std::string& d : { tree, tree + "/sub", kept })
            if (::mkdir(d.c_str(), 0755) == -1)
                fail("Cannot create " + d);
        child::write_file(tree + "/sub/locked", "secret\n");
        child::write_file(tree + "/plain", "plain\n");
        if (::chmod((tree + "/sub/locked").c_str(), 0) == -1)
            fail("Cannot chmod the locked file");

        bool ok = check_rows(*this, {
            { "cleanup-tree", "vup-cleanup", { "@WORK@/tree" }, 0, "", {} },
            { "cleanup-none", "vup-cleanup", { }, 0, "", {} },
            { "cleanup-too-large", "vup-cleanup", { "-h" }, 1, "", {}, 128 },
            { "cleanup-missing", "vup-cleanup",
              { "@WORK@/missing", "@WORK@/kept" }, 1, "", {} },
        });
        if (exists(tree)) {
            std::cout << "the tree was not removed" << std::endl;
            ok = false;
        }
        if (!exists(kept)) {
            std::cout << "the path after the missing one was removed"
                      << std::endl;
            ok = false;
        }

        if (!ok)
            fail("vup-cleanup did not behave as expected; see standard "
                 "output");
    }
};

class vupu_tc_empty_operands : public vup::tests::tc {
public:
    vupu_tc_empty_operands() : vup::tests::tc("empty_operands") {}

    void head() override
    {
        set_md_var("descr", "Checks every tool with an empty text for each "
                   "argument it takes: an error or a plain result, never an "
                   "abort");
    }

    void body() const override
    {
        const std::string kept = cwd() + "/kept";
        if (::mkdir(kept.c_str(), 0755) == -1)
            fail("Cannot create " + kept);

        bool ok = check_rows(*this, {
            { "empty-cleanup", "vup-cleanup", { "" }, 1, "", {} },
            { "empty-cleanup-second", "vup-cleanup", { "@WORK@/kept", "" }, 1,
              "", {} },
            { "empty-compile-output", "vup-compile",
              { "-o", "", "@DATA@/first.sh" }, 1, "", compile_env(*this) },
            { "empty-compile-source", "vup-compile",
              { "-o", "@WORK@/empty.sh", "" }, 1, "", compile_env(*this) },
            { "empty-exec", "vup-exec", { "" }, 1, "", {} },
            { "empty-exec-group", "vup-exec", { "-g", "" }, 1, "", {} },
            { "empty-format", "vup-format", { "" }, 0, "", {} },
            { "empty-format-length", "vup-format", { "-l", "", "x" }, 1, "",
              {} },
            { "empty-format-tag", "vup-format", { "-t", "", "x" }, 0, "", {} },
            { "empty-killpg", "vup-killpg", { "" }, 1, "", {} },
            { "empty-killpg-signal", "vup-killpg", { "-s", "", "1" }, 1, "",
              {} },
        });
        // Refused before anything was removed.
        if (!exists(kept)) {
            std::cout << "vup-cleanup removed the operand before the empty "
                      << "one" << std::endl;
            ok = false;
        }

        if (!ok)
            fail("A tool mishandled an empty argument; see standard output");
    }
};

namespace swap {

// A second user owns a directory of the tree and, while root removes the
// tree, swaps a directory in it for a symbolic link to a directory outside
// the tree that holds files of the same names, over and over.

const int files = 2000;

std::string
file_name(int i)
{
    char name[16];
    std::snprintf(name, sizeof(name), "f%04d", i);
    return name;
}

void
make_files(const vup::tests::tc& tc, const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0755) == -1)
        tc.fail("Cannot create " + dir);
    for (int i = 0; i < files; i++) {
        const std::string f = dir + "/" + file_name(i);
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd == -1)
            tc.fail("Cannot create " + f);
        ::close(fd);
    }
}

// The second user's process: swaps u/d and u/l until it is killed, or for a
// minute at most, and puts the link back under whichever name the cleanup
// removed.  Returns once it has swapped them once.
pid_t
start_swapper(const vup::tests::tc& tc, const std::string& u,
              const std::string& outside, uid_t uid, gid_t gid)
{
    const pid_t pid = child::start_as_user(u, uid, gid,
        [&](int fd, const std::function<void()>& ready) {
        const time_t end = ::time(nullptr) + 60;
        bool swapped = false;
        for (unsigned long n = 0; ; n++) {
            if (::renameat2(fd, "d", fd, "l", RENAME_EXCHANGE) == 0) {
                ready();
                swapped = true;
            } else if (!swapped) {
                ::_exit(3);
            } else if (errno == ENOENT) {
                (void)::symlinkat(outside.c_str(), fd, "d");
                (void)::symlinkat(outside.c_str(), fd, "l");
            }
            if (n % 4096 == 0 && ::time(nullptr) > end)
                ::_exit(0);
        }
    });
    if (pid == -1)
        tc.fail("The second user could not swap the directories");
    return pid;
}

} // namespace swap

class vupu_tc_cleanup_swap : public vup::tests::tc {
public:
    vupu_tc_cleanup_swap() : vup::tests::tc("cleanup_swap") {}

    void head() override
    {
        set_md_var("descr", "Checks that vup-cleanup and the library's "
                   "cleanup, in C++ and in C, remove nothing outside the "
                   "tree while another user swaps a directory of it for a "
                   "symbolic link");
        set_md_var("require.user", "root");
        set_md_var("timeout", "300");
    }

    void body() const override
    {
        // nobody and nogroup.
        const uid_t uid = 65534;
        const gid_t gid = 65534;
        const std::string exe = tool(*this, "vup-cleanup");

        const struct {
            const char* name;
            void (*remove)(const std::string& tree, const std::string& exe);
        } removers[] = {
            { "vup-cleanup",
              [](const std::string& tree, const std::string& exe) {
                  child::invocation s;
                  s.argv = { exe, tree };
                  const child::outcome o = child::run(s);
                  if (WIFSIGNALED(o.status))
                      std::cout << "vup-cleanup: " << o.describe()
                                << std::endl;
              } },
            { "vup::fs::cleanup",
              [](const std::string& tree, const std::string&) {
                  try {
                      vup::fs::cleanup(vup::fs::path(tree));
                  } catch (const std::runtime_error&) {
                      // Stopped by a swap: an error, and safe.
                  }
              } },
            { "vup_fs_cleanup",
              [](const std::string& tree, const std::string&) {
                  vup_fs_path_t p;
                  vup_error_t e = vup_fs_path_init_fmt(&p, "%s", tree.c_str());
                  if (!vup_is_error(e)) {
                      e = vup_fs_cleanup(&p);
                      vup_fs_path_fini(&p);
                  }
                  if (vup_is_error(e))
                      vup_error_free(e);
              } },
        };

        bool ok = true;
        for (const auto& r : removers) {
            const std::string base = run_dir(std::string("swap-") + r.name);
            const std::string outside = base + "/outside";
            const std::string tree = base + "/tree";
            const std::string u = tree + "/u";
            swap::make_files(*this, outside);
            for (const std::string& d : { tree, u })
                if (::mkdir(d.c_str(), 0755) == -1)
                    fail("Cannot create " + d);
            swap::make_files(*this, u + "/d");
            if (::symlink(outside.c_str(), (u + "/l").c_str()) == -1 ||
                ::chown(u.c_str(), uid, gid) == -1)
                fail("Cannot make the tree");

            const pid_t swapper = swap::start_swapper(*this, u, outside, uid,
                                                      gid);
            r.remove(tree, exe);
            (void)::kill(swapper, SIGKILL);
            (void)child::wait_for(swapper);

            int lost = 0;
            for (int i = 0; i < swap::files; i++)
                if (!exists(outside + "/" + swap::file_name(i)))
                    lost++;
            if (lost != 0) {
                std::cout << r.name << " removed " << lost << " of "
                          << swap::files << " files outside the tree"
                          << std::endl;
                ok = false;
            }
            // With nobody in the way, the rest goes.
            if (exists(tree))
                r.remove(tree, exe);
            if (exists(tree)) {
                std::cout << r.name << " left the tree once alone"
                          << std::endl;
                ok = false;
            }
        }

        if (!ok)
            fail("A cleanup reached outside the tree; see standard output");
    }
};

namespace sandbox {

// Everything below runs in a child of the test case that has a mount name
// space of its own, in which no mount event reaches the machine's, and whose
// root directory is a throwaway tmpfs: the machine's directories that
// programs need are mounted there read-only.  So a cleanup that is told to
// remove "/" and does can only empty that tmpfs.

bool
say(const std::string& text)
{
    std::cout << text << std::endl;
    return false;
}

bool
sys(bool ok, const std::string& what)
{
    if (!ok)
        return say(what + ": " + std::strerror(errno));
    return true;
}

// Mounts the machine's directory at the same place inside root, read-only;
// a symbolic link is copied as a link.
bool
mount_ro(const std::string& root, const std::string& dir)
{
    struct stat sb;
    if (::lstat(dir.c_str(), &sb) == -1)
        return true;
    std::string at = root;
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/')
            continue;
        at = root + dir.substr(0, i);
        if (i < dir.size())
            ::mkdir(at.c_str(), 0755);
    }
    if (S_ISLNK(sb.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(dir.c_str(), target, sizeof(target) - 1);
        // (User-mode emulation may show the link as its library prefix's
        // directory: then the sandbox goes without it.)
        if (n == -1)
            return true;
        target[n] = '\0';
        return sys(::symlink(target, at.c_str()) == 0, "symlink " + at);
    }
    if (!S_ISDIR(sb.st_mode))
        return true;
    if (::mkdir(at.c_str(), 0755) == -1 && errno != EEXIST)
        return sys(false, "mkdir " + at);
    return sys(::mount(dir.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0,
               "bind " + dir) &&
           sys(::mount(nullptr, at.c_str(), nullptr,
                       MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
               "read-only " + at);
}

// Runs the tool with args; its exit status (-1 when it did not exit) and
// its standard error.  (child::run gives its children /dev/null, which
// the throwaway root does not have.)
int
run(const std::string& prog, const std::vector<std::string>& args,
    std::string& err)
{
    int fds[2];
    if (::pipe(fds) == -1)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(prog.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(prog.c_str(), argv.data());
        const std::string failed =
            "exec " + prog + ": " + std::strerror(errno) + "\n";
        if (::write(2, failed.data(), failed.size()) < 0)
            ::_exit(127);
        ::_exit(127);
    }
    ::close(fds[1]);
    err.clear();
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0)
        err.append(buf, size_t(n));
    ::close(fds[0]);
    int status;
    if (pid == -1 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The files the cleanups must leave.
const char* const kept[] = { "/keep/file", "/keep/sub/deep", "/tmp/t" };

bool
all_kept(const std::string& after)
{
    bool ok = true;
    for (const char* k : kept) {
        struct stat sb;
        if (::lstat(k, &sb) == -1)
            ok = say(std::string(k) + " is gone after " + after);
    }
    return ok;
}

// The library's cleanup, in C++ and in C.
bool
library_refuses(const std::vector<std::string>& roots)
{
    bool ok = true;
    for (const std::string& r : roots) {
        try {
            vup::fs::cleanup(vup::fs::path(r));
            ok = say("vup::fs::cleanup(" + r + ") did not fail");
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("the root directory") ==
                std::string::npos)
                ok = say("vup::fs::cleanup(" + r + "): " + e.what());
        }
        ok = all_kept("vup::fs::cleanup(" + r + ")") && ok;

        vup_fs_path_t p;
        vup_error_t e = vup_fs_path_init_fmt(&p, "%s", r.c_str());
        if (!vup_is_error(e)) {
            e = vup_fs_cleanup(&p);
            vup_fs_path_fini(&p);
        }
        if (!vup_is_error(e))
            ok = say("vup_fs_cleanup(" + r + ") did not fail");
        else
            vup_error_free(e);
        ok = all_kept("vup_fs_cleanup(" + r + ")") && ok;
    }
    return ok;
}

// The tool: refused with status 1 before anything is removed, also the
// operands before the root.
bool
tool_refuses(const std::string& tool, const std::vector<std::string>& roots)
{
    bool ok = true;
    std::string err;
    for (const std::string& r : roots) {
        for (const std::vector<std::string>& args :
             { std::vector<std::string>{ r },
               std::vector<std::string>{ "/keep/sub", r } }) {
            const int status = run(tool, args, err);
            const std::string expected = "vup-cleanup: ERROR: Refusing to remove ";
            if (status != 1 || err.compare(0, expected.size(), expected) != 0 ||
                err.find(", the root directory: ") == std::string::npos)
                ok = say("vup-cleanup " + args.front() + ": status " +
                         std::to_string(status) + ", error output: " + err);
            ok = all_kept("vup-cleanup " + args.front() + " " + r) && ok;
        }
    }

    // The tool does run here: a plain directory is removed.
    struct stat sb;
    if (run(tool, { "/keep/sub" }, err) != 0 || ::lstat("/keep/sub", &sb) == 0)
        ok = say("vup-cleanup /keep/sub did not remove it: " + err);
    return ok;
}

// Exit statuses of the sandbox child.
enum { passed = 0, failed = 1, unavailable = 2 };

int
check(const std::string& root, const std::string& tool)
{
    if (::unshare(CLONE_NEWNS) == -1) {
        say(std::string("unshare: ") + std::strerror(errno));
        return unavailable;
    }
    // No mount or unmount below may reach another name space: without
    // this, nothing else is done.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        say(std::string("private mounts: ") + std::strerror(errno));
        return unavailable;
    }
    if (::mount("velkor-sandbox", root.c_str(), "tmpfs", 0, "size=8m,mode=0755") == -1) {
        say(std::string("tmpfs: ") + std::strerror(errno));
        return unavailable;
    }

    // The tool's directory is mounted through its top directory, so that
    // what it loads from the build tree is there too; a tree below one of
    // the directories the sandbox makes of its own (/tmp, say) is mounted
    // one level deeper, so that the sandbox's own stays writable.
    std::string top = tool.substr(0, tool.find('/', 1));
    for (const char* own : { "/tmp", "/keep", "/proc" })
        if (top == own)
            top = tool.substr(0, tool.find('/', top.size() + 1));
    bool ok = true;
    for (const std::string& d : { std::string("/usr"), std::string("/bin"),
                                  std::string("/sbin"), std::string("/lib"),
                                  std::string("/lib32"), std::string("/lib64"),
                                  std::string("/libx32"), std::string("/etc"),
                                  top })
        ok = mount_ro(root, d) && ok;
    // Programs built with the sanitizers read their own maps: a fresh,
    // read-only /proc where one may be made.
    if (::mkdir((root + "/proc").c_str(), 0555) == 0 &&
        ::mount("proc", (root + "/proc").c_str(), "proc",
                MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == -1)
        ::rmdir((root + "/proc").c_str());
    for (const char* d : { "/keep", "/keep/sub", "/tmp" })
        ok = sys(::mkdir((root + d).c_str(), 0755) == 0 || errno == EEXIST,
                 std::string("mkdir ") + d) && ok;
    if (!ok)
        return unavailable;
    child::write_file(root + "/keep/file", "kept\n");
    child::write_file(root + "/keep/sub/deep", "kept\n");
    child::write_file(root + "/tmp/t", "kept\n");
    ok = sys(::symlink("/", (root + "/rootlink").c_str()) == 0, "symlink") &&
         sys(::chroot(root.c_str()) == 0, "chroot") &&
         sys(::chdir("/") == 0, "chdir");
    if (!ok)
        return unavailable;

    // Every text that names the root directory.
    const std::vector<std::string> roots = { "/", "//", "/.", "/keep/..",
                                             "/tmp/../", "/rootlink/",
                                             "/keep/sub/../../." };
    ok = tool.empty() ? library_refuses(roots) : tool_refuses(tool, roots);
    return ok ? passed : failed;
}

} // namespace sandbox

// Runs the sandbox for the library's cleanup (tool false) or for the tool.
class vupu_tc_cleanup_root : public vup::tests::tc {
    const bool m_tool;

public:
    explicit vupu_tc_cleanup_root(bool tool) :
        vup::tests::tc(tool ? "cleanup_root" : "cleanup_root_lib"),
        m_tool(tool)
    {
    }

    void head() override
    {
        set_md_var("descr", std::string("Checks that ") +
                   (m_tool ? "vup-cleanup" : "the library's cleanup, in C++ "
                                             "and in C,") +
                   " refuses every name of the root directory before "
                   "removing anything; run in a throwaway root of a mount "
                   "name space of its own");
        set_md_var("require.user", "root");
    }

    void body() const override
    {
        // An emulated program cannot start another one inside the
        // throwaway root: the emulator's own files are not there.
        if (m_tool && ::getenv("VELKOR_EMULATOR") != nullptr)
            skip("programs cannot be started in the throwaway root under "
                 "user-mode emulation");
        const std::string root = cwd() + "/sandbox";
        if (::mkdir(root.c_str(), 0755) == -1)
            fail("Cannot create " + root);
        std::cout.flush();
        const pid_t pid = ::fork();
        if (pid == -1)
            fail("fork failed");
        if (pid == 0) {
            const int status = sandbox::check(
                root, m_tool ? tool(*this, "vup-cleanup") : std::string());
            std::cout.flush();
            ::_exit(status);
        }
        int status;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            fail("the sandbox did not exit");
        if (WEXITSTATUS(status) == sandbox::unavailable)
            skip("no throwaway root in a mount name space of its own here");
        if (WEXITSTATUS(status) != sandbox::passed)
            fail("the root directory was not refused; see standard output");
    }
};

namespace deep {

// Makes a chain of depth directories "d" in the directory open on fd,
// through descriptors (its paths outgrow any path buffer); every 500th
// directory also holds a file and a chain of 30 directories "s", so that
// the removal comes back to it with entries still to remove.
// A directory made and opened in the directory open on fd.
int
new_dir_at(const vup::tests::tc& tc, int fd, const char* name)
{
    int dir;
    if (::mkdirat(fd, name, 0755) == -1 ||
        (dir = ::openat(fd, name, O_RDONLY | O_DIRECTORY)) == -1)
        tc.fail(std::string("Cannot make a chain of directories: ") +
                std::strerror(errno));
    return dir;
}

void
make_chain(const vup::tests::tc& tc, int fd, int depth, bool side = true)
{
    fd = ::dup(fd);
    if (fd == -1)
        tc.fail("dup failed");
    for (int i = 0; i < depth; i++) {
        if (side && i % 500 == 0) {
            const int dir = new_dir_at(tc, fd, "s");
            make_chain(tc, dir, 30, false);
            ::close(dir);
            const int file = ::openat(fd, "f", O_WRONLY | O_CREAT, 0644);
            if (file == -1)
                tc.fail("Cannot make a file in the chain");
            ::close(file);
        }
        const int next = new_dir_at(tc, fd, "d");
        ::close(fd);
        fd = next;
    }
    ::close(fd);
}

// Whether every file of kept is still there and the tree is gone; says
// on standard output under name what is not so.
bool
kept_and_gone(const std::string& name, const std::vector<std::string>& kept,
              const std::string& tree)
{
    bool ok = true;
    for (const std::string& f : kept)
        if (!exists(f)) {
            std::cout << name << ": " << f << " was removed" << std::endl;
            ok = false;
        }
    if (exists(tree)) {
        std::cout << name << ": the tree was left" << std::endl;
        ok = false;
    }
    return ok;
}

} // namespace deep

// vup-cleanup on deep trees, with few descriptors, and on paths ending in
// "." or "..": each run in a directory <name>/a/b of its own beside
// <name>/kept/file, with a chain "tree" of the given depth made first.
class vupu_tc_cleanup_operands : public vup::tests::tc {
public:
    vupu_tc_cleanup_operands() : vup::tests::tc("cleanup_operands") {}

    void head() override
    {
        set_md_var("descr", "Checks that vup-cleanup removes trees of any "
                   "depth, also with few descriptors to spare, and refuses "
                   "a path ending in . or .. before removing anything");
        set_md_var("timeout", "300");
    }

    void body() const override
    {
        const struct {
            const char* name;
            std::vector<std::string> args;
            int depth;
            rlim_t files;   // 0: as it is
            int status;
        } rows[] = {
            { "cleanup-deep", { "tree" }, 10000, 0, 0 },
            { "cleanup-deep-few-files", { "tree" }, 3000, 1024, 0 },
            { "cleanup-dot", { "../../kept", "." }, 0, 0, 1 },
            { "cleanup-dotdot", { "../../kept", ".." }, 0, 0, 1 },
            { "cleanup-dir-dot", { "../../kept", "c/." }, 0, 0, 1 },
            { "cleanup-dir-dotdot", { "../../kept", "c/../" }, 0, 0, 1 },
        };

        struct rlimit saved;
        if (::getrlimit(RLIMIT_NOFILE, &saved) == -1)
            fail("getrlimit failed");
        bool ok = true;
        for (const auto& r : rows) {
            const std::string base = run_dir(r.name);
            const std::string here = base + "/a/b";
            for (const std::string& d : { base + "/kept", base + "/a", here,
                                          here + "/c" })
                if (::mkdir(d.c_str(), 0755) == -1)
                    fail("Cannot create " + d);
            child::write_file(base + "/kept/file", "kept\n");
            child::write_file(here + "/c/file", "kept\n");
            if (r.depth > 0) {
                if (::mkdir((here + "/tree").c_str(), 0755) == -1)
                    fail("Cannot create the tree");
                const int fd = ::open((here + "/tree").c_str(),
                                      O_RDONLY | O_DIRECTORY);
                deep::make_chain(*this, fd, r.depth);
                ::close(fd);
            }

            child::invocation s;
            s.argv.push_back(tool(*this, "vup-cleanup"));
            s.argv.insert(s.argv.end(), r.args.begin(), r.args.end());
            s.chdir = here;
            struct rlimit lim = saved;
            if (r.files != 0 && r.files < saved.rlim_cur)
                lim.rlim_cur = r.files;
            if (::setrlimit(RLIMIT_NOFILE, &lim) == -1)
                fail("setrlimit failed");
            const child::outcome o = child::run(s, base);
            if (::setrlimit(RLIMIT_NOFILE, &saved) == -1)
                fail("setrlimit failed");

            ok = check(*this, r.name, o, r.status) && ok;
            ok = deep::kept_and_gone(r.name, { base + "/kept/file",
                                               here + "/c/file" },
                                     here + "/tree") && ok;
        }

        if (!ok)
            fail("vup-cleanup did not behave as expected; see standard "
                 "output");
    }
};

// vup-cleanup on trees with file systems mounted on them, stacked, or on
// an entry inside: each in a directory <name> of its own that holds the
// sources "ext" and "ext2" and the tree; a source "tmpfs" is a fresh one,
// and a target "" the tree itself.
class vupu_tc_cleanup_mounts : public vup::tests::tc {
public:
    vupu_tc_cleanup_mounts() : vup::tests::tc("cleanup_mounts") {}

    void head() override
    {
        set_md_var("descr", "Checks that vup-cleanup unmounts file systems "
                   "mounted on its operand or inside it, stacked ones "
                   "until none is left, and removes none of their files");
        set_md_var("require.user", "root");
    }

    void body() const override
    {
        const struct {
            const char* name;
            std::vector<std::pair<std::string, std::string>> mounts;
        } rows[] = {
            { "mount-top", { { "ext", "" } } },
            { "mount-top-stacked", { { "ext", "" }, { "tmpfs", "" } } },
            { "mount-inside-stacked", { { "ext", "sub" }, { "ext2", "sub" } } },
            { "mount-under-stacked",
              { { "ext", "sub" }, { "ext2", "sub/sub" }, { "tmpfs", "sub" } } },
        };

        // The mounts stay in a name space of this body's own.
        if (::unshare(CLONE_NEWNS) == -1 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
            skip(std::string("No mount name space of its own here: ") +
                 std::strerror(errno));

        bool ok = true;
        for (const auto& r : rows) {
            const std::string base = run_dir(r.name);
            for (const char* d : { "ext", "ext/sub", "ext2", "tree",
                                   "tree/sub" })
                if (::mkdir((base + "/" + d).c_str(), 0755) == -1)
                    fail("Cannot create " + base + "/" + d);
            const std::vector<std::string> kept = {
                base + "/ext/keep", base + "/ext/sub/keep", base + "/ext2/keep"
            };
            for (const std::string& f : kept)
                child::write_file(f, "kept\n");
            for (const auto& m : r.mounts) {
                const std::string target = base + "/tree/" + m.second;
                const int ret = m.first == "tmpfs" ?
                    ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m") :
                    ::mount((base + "/" + m.first).c_str(), target.c_str(),
                            nullptr, MS_BIND, nullptr);
                if (ret == -1)
                    fail("Cannot mount " + m.first + " on " + target + ": " +
                         std::strerror(errno));
            }

            child::invocation s;
            s.argv = { tool(*this, "vup-cleanup"), base + "/tree" };
            ok = child::same_outcome(r.name, child::run(s, base), 0, "", "") &&
                 ok;
            ok = deep::kept_and_gone(r.name, kept, base + "/tree") && ok;
            const std::string mounts = child::read_file("/proc/self/mountinfo");
            if (mounts.find(" " + base + "/") != std::string::npos) {
                std::cout << r.name << ": a file system is still mounted"
                          << std::endl;
                ok = false;
            }
        }

        if (!ok)
            fail("vup-cleanup did not behave as expected; see standard "
                 "output");
    }
};

// The first line a text holds, without its newline.
std::string
first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// How many lines a text holds.
std::size_t
line_count(const std::string& text)
{
    std::size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

class vupu_tc_command_lines : public vup::tests::tc {
public:
    vupu_tc_command_lines() : vup::tests::tc("command_lines") {}

    void head() override
    {
        set_md_var("descr", "Checks each tool's command line as a new user "
                   "tries it: no operand, an operand too many, a bad option "
                   "value, a missing option argument and -h, alone or "
                   "not: the status, the first line and, for a misuse, the "
                   "hint to -h");
    }

    void body() const override
    {
        // err: the first line on standard error, empty for none; hint: a
        // usage error, whose cause is followed by the hint and nothing
        // else; out: the first line on standard output, empty for none.
        struct cmd {
            const char* tool;
            std::vector<std::string> args;
            int status;
            const char* err;
            bool hint;
            const char* out;
        };
        static const std::vector<cmd> table = {
            { "vup-cleanup", {}, 0, "", false, "" },
            { "vup-cleanup", { "-h" }, 0, "", false,
              "Usage: vup-cleanup [options] [path1 [.. pathN]]" },
            { "vup-cleanup", { "-h", "x" }, 1, "-h must be given alone.",
              true, "" },
            { "vup-cleanup", { "-Z" }, 1, "Unknown option -Z.", true, "" },

            { "vup-compile", {}, 1, "No test program specified", true, "" },
            { "vup-compile", { "a.sh", "b.sh" }, 1,
              "No output file specified", true, "" },
            { "vup-compile", { "-o" }, 1, "Option -o requires an argument.",
              true, "" },
            { "vup-compile", { "-h" }, 0, "", false,
              "Usage: vup-compile [options] <test-program>" },
            { "vup-compile", { "-h", "-o", "x" }, 1,
              "-h must be given alone.", true, "" },
            { "vup-compile", { "-Z" }, 1, "Unknown option -Z.", true, "" },

            { "vup-exec", {}, 1, "No command specified", true, "" },
            { "vup-exec", { "-g" }, 1, "No command specified", true, "" },
            { "vup-exec", { "-h" }, 0, "", false,
              "Usage: vup-exec [options] <command>" },
            { "vup-exec", { "-h", "-g" }, 1, "-h must be given alone.", true,
              "" },
            { "vup-exec", { "-Z" }, 1, "Unknown option -Z.", true, "" },

            { "vup-format", { "-l", "x", "a" }, 1,
              "Invalid length `x'; it must be a whole number from 0 to "
              "1024.", true, "" },
            { "vup-format", { "-t", "abc", "-l", "2", "a" }, 1,
              "Length must be greater than tag's length", false, "" },
            { "vup-format", { "-t" }, 1, "Option -t requires an argument.",
              true, "" },
            { "vup-format", { "-h" }, 0, "", false,
              "Usage: vup-format [options] [str1 [.. strN]]" },
            { "vup-format", { "-h", "a" }, 1, "-h must be given alone.",
              true, "" },
            { "vup-format", { "-Z" }, 1, "Unknown option -Z.", true, "" },

            { "vup-killpg", {}, 1, "No PID specified", true, "" },
            { "vup-killpg", { "-s", "9" }, 1, "No PID specified", true, "" },
            // Operands after the first are not looked at: a group that
            // cannot exist is refused by the system.
            { "vup-killpg", { "-s", "0", "2147483647", "x" }, 1,
              "main: killpg failed: No such process", false, "" },
            { "vup-killpg", { "-s", "x", "2" }, 1,
              "Cannot convert string to requested type", false, "" },
            { "vup-killpg", { "-s" }, 1, "Option -s requires an argument.",
              true, "" },
            { "vup-killpg", { "-h" }, 0, "", false,
              "Usage: vup-killpg [options] <pgid>" },
            { "vup-killpg", { "-h", "-s", "9" }, 1,
              "-h must be given alone.", true, "" },
            { "vup-killpg", { "-Z" }, 1, "Unknown option -Z.", true, "" },
        };

        bool ok = true;
        for (const cmd& c : table) {
            child::invocation s;
            s.argv.push_back(tool(*this, c.tool));
            s.argv.insert(s.argv.end(), c.args.begin(), c.args.end());
            s.setenv["COLUMNS"] = "0";
            const child::outcome o = child::run(s, run_dir("command-lines"));

            const std::string name = c.tool;
            std::string err = c.err;
            if (!err.empty())
                err = name + ": ERROR: " + err;
            const std::string hint =
                name + ": Type `" + name + " -h' for more details.";
            const bool help = c.args.size() == 1 && c.args[0] == "-h";

            std::string wrong;
            if (!o.exited(c.status))
                wrong = "exit status";
            else if (first_line(o.err) != err)
                wrong = "first line on standard error";
            else if (c.hint && (line_count(o.err) != 2 ||
                                o.err.substr(o.err.find('\n') + 1) !=
                                    hint + "\n"))
                wrong = "hint to -h";
            else if (!c.hint && !err.empty() && line_count(o.err) != 1)
                wrong = "one line on standard error";
            else if (first_line(o.out) != c.out)
                wrong = "first line on standard output";
            else if (help &&
                     (o.out.find("\nAvailable options:\n") ==
                          std::string::npos ||
                      o.out.find("\n    -h ") == std::string::npos ||
                      !o.err.empty()))
                wrong = "help without its options";
            if (!wrong.empty()) {
                std::cout << name;
                for (const std::string& a : c.args)
                    std::cout << " '" << a << "'";
                std::cout << ": wrong " << wrong << ": " << o.describe()
                          << std::endl;
                ok = false;
            }
        }
        if (!ok)
            fail("A tool's command line did not behave as expected; see "
                 "standard output");
    }
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_compile());
    tcs.push_back(new vupu_tc_compile_errors());
    tcs.push_back(new vupu_tc_format());
    tcs.push_back(new vupu_tc_exec());
    tcs.push_back(new vupu_tc_killpg());
    tcs.push_back(new vupu_tc_cleanup());
    tcs.push_back(new vupu_tc_empty_operands());
    tcs.push_back(new vupu_tc_command_lines());
    tcs.push_back(new vupu_tc_cleanup_swap());
    tcs.push_back(new vupu_tc_cleanup_root(false));
    tcs.push_back(new vupu_tc_cleanup_root(true));
    tcs.push_back(new vupu_tc_cleanup_operands());
    tcs.push_back(new vupu_tc_cleanup_mounts());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
