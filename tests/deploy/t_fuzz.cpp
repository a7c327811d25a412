//
// Seeded runs of deploy with random options and operands that name the same
// few files in many ways: through ".", "..", links to directories, second
// hard links, trailing slashes, missing names.  Whatever deploy does with
// them, it must never lose its source, never touch anything when a link's
// source is missing, and never leave a temporary file behind.
//
// The seed and the number of runs come from the configuration variables
// "seed" and "runs" (a long run by hand: -v runs=20000 -v seed=N).
//

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "runner.hpp"

namespace {

// A small generator of our own, so that a seed gives the same runs
// everywhere.
class generator {
    uint64_t m_state;

public:
    explicit generator(uint64_t seed) : m_state(seed * 2 + 1) {}

    unsigned next(unsigned bound)
    {
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        return unsigned((m_state >> 33) % bound);
    }

    template <typename T>
    const T& pick(const std::vector<T>& from)
    {
        return from[next(unsigned(from.size()))];
    }
};

void
must(bool ok, const std::string& what)
{
    if (!ok)
        VUP_FAIL(what + " failed");
}

// The tree every run starts from.
void
fixture()
{
    const vup::fs::path tree("f");
    if (vup::fs::exists(tree))
        vup::fs::cleanup(tree);
    ::unlink("f.log");
    runner::make_dir("f");
    runner::make_dir("f/sub");
    runner::write_file("f/p1", "precious\n");
    runner::write_file("f/sub/q", "other\n");
    runner::write_file("f/t", "target\n");
    must(::link("f/p1", "f/hl") == 0, "link");
    must(::symlink(".", "f/lnk") == 0 && ::symlink("sub", "f/sublnk") == 0 &&
             ::symlink("p1", "f/p1lnk") == 0,
         "symlink");
}

// Everything about the tree at path that a run could change, one line for
// each entry; names holding "inst." go to temps.
void
snapshot(const std::string& path, std::string& out, std::string& temps)
{
    struct stat sb;
    if (::lstat(path.c_str(), &sb) == -1)
        return;
    if (path.find("inst.") != std::string::npos)
        temps += path + " ";
    out += path + " " + std::to_string(sb.st_mode) + " " +
           std::to_string(sb.st_nlink) + " " + std::to_string(sb.st_ino) + " ";
    if (S_ISREG(sb.st_mode))
        out += runner::read_file(path);
    if (S_ISLNK(sb.st_mode)) {
        char text[4096];
        const ssize_t n = ::readlink(path.c_str(), text, sizeof(text));
        if (n > 0)
            out.append(text, size_t(n));
    }
    out += "\n";
    if (S_ISDIR(sb.st_mode)) {
        DIR* d = ::opendir(path.c_str());
        must(d != nullptr, "opendir " + path);
        std::set<std::string> names;
        while (const struct dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        ::closedir(d);
        for (const auto& n : names)
            snapshot(path + "/" + n, out, temps);
    }
}

std::string
snapshot()
{
    std::string out, temps;
    snapshot("f", out, temps);
    return out;
}

std::string
temps()
{
    std::string out, temps;
    snapshot("f", out, temps);
    return temps;
}

// What a source reads; "" when it cannot be read.
std::string
content(const std::string& path)
{
    struct stat sb;
    if (::stat(path.c_str(), &sb) == -1 || !S_ISREG(sb.st_mode))
        return "";
    return runner::read_file(path);
}

} // namespace

class vupu_tc_operands : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Random options and operands naming the same files "
                            "in many ways never lose the source, never act on "
                            "a missing link source, never leave a temporary "
                            "file");
        set_md_var("timeout", "600");
    }
    void body() const override
    {
        const unsigned long seed = std::stoul(get_config_var("seed", "23"));
        const unsigned long runs = std::stoul(get_config_var("runs", "120"));
        generator g(seed);

        const std::vector<std::string> sources = {
            "f/p1", "f/./p1", "f/sub/../p1", "f/lnk/p1", "f/hl", "f/p1lnk",
            "f/sub/q", "f/sublnk/q", "f/lnk/sub/q", "f/missing", "f/sub/missing",
        };
        const std::vector<std::string> targets = {
            "f", "f/", "f/.", "f/lnk", "f/lnk/", "f/sub/..", "f/p1", "f/./p1",
            "f/lnk/p1", "f/hl", "f/p1lnk", "f/t", "f/sub", "f/sublnk",
            "f/sub/q", "f/new", "f/sub/new",
        };
        const std::vector<std::vector<std::string>> options = {
            {}, { "-b" }, { "-r" }, { "-B", ".%d" }, { "-m", "0600" }, { "-p" },
            { "-M", "f.log", "-T", "a\nb" }, { "-l", "s" }, { "-l", "h" },
            { "-l", "a" }, { "-l", "r" }, { "-l", "m" }, { "-l", "ma" },
            { "-l", "hr" },
        };

        unsigned long failures = 0;
        for (unsigned long run = 0; run < runs && failures < 5; run++) {
            std::vector<std::string> args;
            const unsigned nopts = g.next(3);
            std::string kind; // the -l letters, if any
            for (unsigned i = 0; i < nopts; i++) {
                const auto& o = g.pick(options);
                if (!o.empty() && o[0] == "-l") {
                    if (!kind.empty())
                        continue;
                    kind = o[1];
                }
                args.insert(args.end(), o.begin(), o.end());
            }
            const std::string source = g.pick(sources);
            const std::string target = g.pick(targets);
            args.push_back(source);
            args.push_back(target);

            fixture();
            const std::string before = snapshot();
            const std::string kept = content(source);
            const runner::result r = runner::deploy(*this, args);

            std::string shown = "run " + std::to_string(run) + ": deploy";
            for (const auto& a : args)
                shown += " '" + a + "'";
            std::string wrong;
            if (r.status != 0 && r.status != 1)
                wrong = "status " + std::to_string(r.status);
            else if (!kept.empty() && content(source) != kept)
                wrong = "the source lost its content";
            else if (kept.empty() && kind != "s" && snapshot() != before)
                wrong = "a missing source changed the tree";
            else if (temps() != "")
                wrong = "a temporary file is left";
            if (!wrong.empty()) {
                failures++;
                std::cout << shown << ": " << wrong << "; error output: "
                          << r.err << std::endl;
            }
        }
        if (failures != 0)
            VUP_FAIL("deploy lost or changed what it must keep; see standard "
                     "output (seed " + std::to_string(seed) + ")");
    }
public:
    vupu_tc_operands() : vup::tests::tc("operands") {}
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_operands());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
