//
// Every ordinary form of deploy, run twice over its own result, by root
// into a staging tree that a user owns (from that user's build tree) and
// by that user: the second run does what the first did.
//

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "child.hpp"
#include "runner.hpp"

namespace {

// This uid and gid 65534 is what the setup command gives u/ and what the unprivileged runs use.
const uid_t nobody = 65534;

// What a name is: its type, owner and mode, and its link text or data.
std::string
state_of(const std::string& path)
{
    // The state covers owner, type, permission bits and content, but not inode or times, so a
    // second run that recreates equal content still matches. For example, "uid 65534 mode 100755:
    // prog\n".
    struct stat sb;
    if (::lstat(path.c_str(), &sb) == -1)
        return "missing";
    char text[64];
    std::snprintf(text, sizeof(text), "uid %u mode %o", unsigned(sb.st_uid),
                  unsigned(sb.st_mode));
    std::string s = text;
    if (S_ISLNK(sb.st_mode)) {
        char buf[4096];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
        // A failed readlink returns -1, which is taken as an empty link text instead of being used
        // as a length.
        s += " -> " + std::string(buf, n > 0 ? size_t(n) : 0);
    } else if (S_ISREG(sb.st_mode)) {
        s += ": " + child::read_file(path);
    }
    return s;
}

} // namespace

class vupu_tc_twice : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Each form (plain, -r, -b, -B, -r -b, -s, -a, -p, "
                            "-M -h md5, -l s with an absolute and a relative "
                            "text, -l h/a/r/sa/ra/m, a copy over a link made "
                            "before, several sources, -d) run twice by root "
                            "from a user's build tree into that user's "
                            "staging tree, and twice by that user: both runs "
                            "succeed silently and leave the target as the "
                            "first left it");
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        const std::string top = runner::cwd();
        // u/ and all in it are nobody's: a build tree with a library and
        // its link, and a staging tree for each runner.
        runner::make_dir("u");
        // u/build holds prog, data.txt and libfoo.so.1.2 with its link libfoo.so.1, and st/root
        // and st/nobody are the staging trees. chown -h gives the links themselves to nobody. Only
        // the top directory of st/root goes back to root; everything below it stays nobody's.
        // rt/nobody is nobody's own tree, and mode 0755 on the work directory and rt lets nobody
        // pass through them.
        runner::shell("cd u && mkdir build && cd build && printf 'prog\\n' > prog && "
                      "printf 'lib\\n' > libfoo.so.1.2 && ln -s libfoo.so.1.2 libfoo.so.1 && "
                      "printf 'data\\n' > data.txt && chmod 0755 prog && "
                      "chmod 0644 libfoo.so.1.2 data.txt && cd .. && "
                      "for w in root nobody; do mkdir -p st/$w/usr/bin st/$w/usr/lib "
                      "st/$w/usr/share; done && chown -hR 65534:65534 . && "
                      "chown 0:0 st/root && cd .. && mkdir -p rt/root rt/nobody && "
                      "chown 65534:65534 rt/nobody && chmod 0755 . rt");
        const std::string build = top + "/u/build";
        struct form {
            std::string name;
            std::vector<std::string> args; // T stands for the staging tree
            std::string target;            // what both runs leave the same
        };
        // Order matters here. "copy over a link" replaces the link that "-l s absolute" made just
        // before it, and "several" checks only prog of its two sources.
        const std::vector<form> forms = {
            { "plain", { "prog", "T/usr/bin/prog" }, "T/usr/bin/prog" },
            { "-r", { "-r", "prog", "T/usr/bin/prog-r" }, "T/usr/bin/prog-r" },
            { "-b", { "-b", "prog", "T/usr/bin/prog-b" }, "T/usr/bin/prog-b" },
            { "-B .%d", { "-B", ".%d", "prog", "T/usr/bin/prog-n" }, "T/usr/bin/prog-n" },
            { "-r -b", { "-r", "-b", "prog", "T/usr/bin/prog-rb" }, "T/usr/bin/prog-rb" },
            { "-s", { "-s", "prog", "T/usr/bin/prog-s" }, "T/usr/bin/prog-s" },
            { "-a", { "-a", "true", "prog", "T/usr/bin/prog-a" }, "T/usr/bin/prog-a" },
            { "-p", { "-p", "-m", "644", "data.txt", "T/usr/share/data" },
              "T/usr/share/data" },
            { "-M -h md5", { "-M", "T/log", "-h", "md5", "data.txt", "T/usr/share/data-m" },
              "T/usr/share/data-m" },
            { "-l s relative", { "-l", "s", "libfoo.so.1", "T/usr/lib/libfoo.so" },
              "T/usr/lib/libfoo.so" },
            // Into a tree of the runner's own, from the build tree.
            { "-l s relative, own tree", { "-l", "s", "libfoo.so.1", "R/libfoo.so" },
              "R/libfoo.so" },
            { "-l s absolute", { "-l", "s", build + "/libfoo.so.1.2", "T/usr/lib/libx.so" },
              "T/usr/lib/libx.so" },
            { "copy over a link", { "prog", "T/usr/lib/libx.so" }, "T/usr/lib/libx.so" },
            { "-l h", { "-l", "h", "libfoo.so.1.2", "T/usr/lib/libfoo-h" },
              "T/usr/lib/libfoo-h" },
            { "-l a", { "-l", "a", "libfoo.so.1.2", "T/usr/lib/libfoo-a.so" },
              "T/usr/lib/libfoo-a.so" },
            { "-l r", { "-l", "r", "libfoo.so.1.2", "T/usr/lib/libfoo-r.so" },
              "T/usr/lib/libfoo-r.so" },
            { "-l sa", { "-l", "sa", "libfoo.so.1.2", "T/usr/lib/libfoo-sa.so" },
              "T/usr/lib/libfoo-sa.so" },
            { "-l ra", { "-l", "ra", "libfoo.so.1.2", "T/usr/lib/libfoo-ra.so" },
              "T/usr/lib/libfoo-ra.so" },
            { "-l m", { "-M", "T/log", "-l", "m", "libfoo.so.1.2", "T/usr/lib/libfoo-m" },
              "T/usr/lib/libfoo-m" },
            { "several", { "prog", "data.txt", "T/usr/share" }, "T/usr/share/prog" },
            { "-d", { "-d", "-m", "750", "T/usr/share/doc/x" }, "T/usr/share/doc/x" },
        };
        // Mismatches are collected instead of failing at the first, so one run reports every form
        // for both users.
        std::string wrong;
        for (const char* who : { "root", "nobody" }) {
            const std::string stage = "../st/" + std::string(who);
            for (const form& f : forms) {
                std::vector<std::string> args;
                // Each argument is rewritten for deploy running in u/build. "T/usr/bin/prog"
                // becomes "../st/root/usr/bin/prog", and "R/libfoo.so" becomes the absolute top +
                // "/rt/root/libfoo.so".
                for (std::string a : f.args) {
                    if (a.compare(0, 2, "T/") == 0)
                        a = stage + a.substr(1);
                    if (a.compare(0, 2, "R/") == 0)
                        a = top + "/rt/" + who + a.substr(1);
                    args.push_back(a);
                }
                // The same target is then named from the work directory, for example
                // "u/build/../st/root/usr/bin/prog" or "rt/root/libfoo.so".
                const std::string target =
                    f.target[0] == 'R' ? "rt/" + std::string(who) + f.target.substr(1)
                                       : "u/build/" + stage + f.target.substr(1);
                std::string first;
                for (int run = 1; run <= 2; run++) {
                    child::invocation inv;
                    inv.argv.push_back(runner::deploy(*this));
                    inv.argv.insert(inv.argv.end(), args.begin(), args.end());
                    inv.chdir = "u/build";
                    // STRIP points at /bin/true, a command that changes no file.
                    inv.setenv["STRIP"] = "/bin/true";
                    // Only the nobody pass drops to uid 65534; root's runs keep the test's own
                    // user.
                    if (std::string(who) == "nobody")
                        inv.user = nobody;
                    const child::outcome o = child::run(inv);
                    const std::string shown = std::string(who) + ", " + f.name +
                                              ", run " + std::to_string(run) + ": ";
                    // A failing exit or any standard error is recorded, but the state comparison
                    // below still runs, so both kinds of mismatch can be listed for one run.
                    if (o.exit_status() != 0 || !o.err.empty())
                        wrong += "\n" + shown + "exit " +
                                 std::to_string(o.exit_status()) + ": " + o.err;
                    // The first run's state is the reference for the second. "missing" on both
                    // runs would compare equal, which is why exit and errors are checked
                    // separately.
                    const std::string now = state_of(target);
                    if (run == 1)
                        first = now;
                    else if (now != first)
                        wrong += "\n" + shown + "left " + now + ", the first " + first;
                }
            }
        }
        // Each run logged the same line twice.
        for (const char* who : { "root", "nobody" }) {
            // Only the "-M -h md5" and "-l m" forms write T/log, each run twice. That gives four
            // lines: 0 and 1 from the first form, 2 and 3 from the second.
            const std::vector<std::string> log =
                runner::lines("u/st/" + std::string(who) + "/log");
            VUP_CHECK_EQUAL(log.size(), size_t(4));
            // The lines are only indexed when exactly four were read.
            if (log.size() == 4) {
                VUP_CHECK_EQUAL(log[1], log[0]);
                VUP_CHECK_EQUAL(log[3], log[2]);
            }
        }
        if (!wrong.empty()) {
            // The whole list goes to standard output, since it spans many lines and the failure
            // reason is a single line.
            std::cout << "Forms that did not do again what they did:" << wrong
                      << std::endl;
            VUP_FAIL("A form did not do again what it did; see standard output");
        }
    }
public:
    vupu_tc_twice() : vup::tests::tc("twice") {}
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_twice());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
