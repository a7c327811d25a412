//
// Every program we ship started with descriptor 0, 1 or 2 closed, or all
// three: each run must end as a run with all three open does (on the same
// inputs, with /dev/null as standard input), write the same to the streams
// that are open, and leave the same files; except that a run whose
// standard output is closed and that writes there fails (status 1, "Bad
// file descriptor" said when standard error is open), as output that is
// lost is no success.  A program that let the next file
// it opens take a closed descriptor's place would write its output or its
// messages into that file (a disc image, a log) or read its input from it.
// A command a program starts finds descriptors 0, 1 and 2 open too.  And
// output that cannot be written ends a run with status 1 and the cause.
//

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vup-c++.hpp>

#include "child.hpp"
#include "tcvar.hpp"

namespace {

// A script that notes each of descriptors 0, 1 and 2 it finds closed in the
// file "closed".
const char* const probe_script =
    "#!/bin/sh\n"
    "for f in 0 1 2; do\n"
    "    [ -e /proc/self/fd/$f ] || echo \"descriptor $f closed\" >> closed\n"
    "done\n";

// The outside tools are in the system's administration directories.
const std::string sbin_path = "PATH=\"$PATH:/usr/sbin:/sbin\" exec ";

struct row {
    const char* group;              // the test case that runs it
    const char* name;
    const char* prog;               // configuration variable: the program
    std::vector<std::string> args;  // @D@: the run's directory
    int status;                     // how the run with all open ends
    std::vector<std::string> files; // compared with the run with all open
    std::function<void(const vup::tests::tc&, const std::string&)> setup;
    // Judges each run's directory; an empty text is a pass.
    std::function<std::string(const vup::tests::tc&, const std::string&)>
        judge;
};

std::string
cwd()
{
    return vup::fs::get_current_dir().str();
}

void
make_dir(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0755) == -1 && errno != EEXIST)
        throw std::runtime_error("Cannot create " + dir);
}

std::string
file_or_none(const std::string& path)
{
    struct stat sb;
    if (::lstat(path.c_str(), &sb) == -1)
        return "(no file)";
    return child::read_file(path);
}

// Runs argv and fails the test case unless it exits 0.
void
must_run(const std::vector<std::string>& argv, const std::string& dir = "")
{
    child::invocation s;
    s.argv = argv;
    s.chdir = dir;
    s.results = false;
    const child::outcome o = child::run(s);
    if (!o.exited(0))
        throw std::runtime_error(argv[0] + ": " + o.describe());
}

// The FAT image of the vkfs rows: one file /r100 on a FAT12 volume, made
// once in the work directory.
const std::string&
fat_image(const vup::tests::tc& tc)
{
    static std::string image;
    if (image.empty()) {
        const std::string path = cwd() + "/fat.img";
        child::write_file(cwd() + "/r100", std::string(100, 'r'));
        must_run({ "/bin/sh", "-c", sbin_path + "mkfs.fat -C -F 12 \"$0\" 2048",
                   path });
        must_run({ tcvar::needed(tc, "vkfs"), "-t", "fat", path, "put",
                   cwd() + "/r100", "/r100" });
        image = path;
    }
    return image;
}

void
copy_fat_image(const vup::tests::tc& tc, const std::string& dir)
{
    child::write_file(dir + "/img", child::read_file(fat_image(tc)));
}

// The image the run had is byte for byte the one it was given, and
// fsck.fat finds it sound.
std::string
image_untouched(const vup::tests::tc& tc, const std::string& dir)
{
    if (child::read_file(dir + "/img") != child::read_file(fat_image(tc)))
        return "the image changed";
    child::invocation s;
    s.argv = { "/bin/sh", "-c", sbin_path + "fsck.fat -n \"$0\"",
               dir + "/img" };
    s.results = false;
    const child::outcome o = child::run(s);
    return o.exited(0) ? "" : "fsck.fat: " + o.describe();
}

void
write_probe(const std::string& dir)
{
    child::write_file(dir + "/probe", probe_script);
    if (::chmod((dir + "/probe").c_str(), 0755) == -1)
        throw std::runtime_error("Cannot chmod the probe");
}

// A source of deploy's rows in a directory of its own, so that the log is
// opened after the directories on the way are let go.
void
source_file(const vup::tests::tc&, const std::string& dir)
{
    make_dir(dir + "/cf");
    child::write_file(dir + "/cf/src", "data\n");
}

const std::vector<row>&
table()
{
    static const std::vector<row> rows = {
        // vkfs: output, a message, and a script read from standard input.
        { "kernel", "vkfs_output", "vkfs",
          { "-t", "fat", "img", "stat", "/r100" }, 0, { "img" },
          copy_fat_image, image_untouched },
        { "kernel", "vkfs_message", "vkfs",
          { "-t", "fat", "img", "stat", "/nosuch" }, 1, { "img" },
          copy_fat_image, image_untouched },
        { "kernel", "vkfs_readonly", "vkfs",
          { "-r", "-t", "fat", "img", "ls", "/" }, 0, { "img" },
          copy_fat_image, image_untouched },
        { "kernel", "vkfs_ro_mount", "vkfs",
          { "-o", "ro", "-t", "fat", "img", "ls", "/" }, 0, { "img" },
          copy_fat_image, image_untouched },
        { "kernel", "vkfs_script", "vkfs", { "-k", "-t", "fat", "img" }, 0,
          { "img" }, copy_fat_image, image_untouched },
        // fcmkdisc: a disc written, and its help.
        { "kernel", "fcmkdisc_disc", "fcmkdisc", { "demo", "disc.img" }, 0,
          { "disc.img" }, nullptr, nullptr },
        { "kernel", "fcmkdisc_help", "fcmkdisc", { "-h" }, 0, {}, nullptr,
          nullptr },
        { "kernel", "fcmkdisc_message", "fcmkdisc",
          { "big", "disc.img", "nosuch", "2" }, 1, { "disc.img" }, nullptr,
          nullptr },

        // deploy: a message with the metadata log open, an install with
        // its log, and the after-install command's descriptors.
        { "deploy", "deploy_message", "deploy",
          { "-M", "cf/log", "cf/src", "cf/nonexist/dst" }, 1, { "cf/log" },
          source_file, nullptr },
        { "deploy", "deploy_log", "deploy",
          { "-M", "cf/log", "-m", "0644", "cf/src", "cf/dst" }, 0,
          { "cf/log", "cf/dst" }, source_file, nullptr },
        { "deploy", "deploy_after_install", "deploy",
          { "-a", "./probe", "cf/src", "cf/dst" }, 0, { "cf/dst", "closed" },
          [](const vup::tests::tc& tc, const std::string& dir) {
              source_file(tc, dir);
              write_probe(dir);
          },
          nullptr },
        // and the other forms: directories made, a symbolic link, and
        // files installed into a directory with digests in the log.
        { "deploy", "deploy_dirs", "deploy",
          { "-d", "-M", "cf/log", "-m", "0750", "cf/a/b" }, 0, { "cf/log" },
          source_file, nullptr },
        { "deploy", "deploy_symlink", "deploy",
          { "-l", "s", "-M", "cf/log", "src", "cf/lnk" }, 0, { "cf/log" },
          source_file, nullptr },
        { "deploy", "deploy_into_dir", "deploy",
          { "-M", "cf/log", "-h", "sha1", "-m", "0644", "cf/src", "cf/d" }, 0,
          { "cf/log", "cf/d/src" },
          [](const vup::tests::tc& tc, const std::string& dir) {
              source_file(tc, dir);
              make_dir(dir + "/cf/d");
          },
          nullptr },

        // doorway and vudexctl: help, and a message after a file was
        // opened.
        { "doorway", "doorway_help", "doorway", { "-h" }, 0, {}, nullptr,
          nullptr },
        { "doorway", "doorway_message", "doorway",
          { "-s", "@D@/cfg", "@D@/nomnt" }, 1, { "cfg" },
          [](const vup::tests::tc&, const std::string& dir) {
              child::write_file(dir + "/cfg", "x/ file x/\n");
          },
          nullptr },
        { "doorway", "vudexctl_help", "vudexctl", { "-h" }, 0, {}, nullptr,
          nullptr },
        { "doorway", "vudexctl_message", "vudexctl",
          { "@D@/nomnt", "getattr" }, 1, {}, nullptr, nullptr },

        // The framework's tools.
        { "tools", "format_arguments", "vup-format",
          { "-t", "tag: ", "a message" }, 0, {}, nullptr, nullptr },
        { "tools", "format_input", "vup-format", {}, 0, {}, nullptr,
          nullptr },
        { "tools", "compile", "vup-compile", { "-o", "out", "in.sh" }, 0,
          { "out" },
          [](const vup::tests::tc&, const std::string& dir) {
              child::write_file(dir + "/in.sh",
                                "vup_test_case a\na_body() { :; }\n"
                                "vup_init_test_cases() {\n"
                                "    vup_add_test_case a\n}\n");
          },
          nullptr },
        { "tools", "compile_message", "vup-compile",
          { "-o", "out", "nosuch.sh" }, 1, { "out" }, nullptr, nullptr },
        { "tools", "compile_help", "vup-compile", { "-h" }, 0, {}, nullptr,
          nullptr },
        { "tools", "exec_output", "vup-exec", { "sh", "-c", "tee out < in" },
          0, { "out" },
          [](const vup::tests::tc&, const std::string& dir) {
              child::write_file(dir + "/in", "a line\n");
          },
          nullptr },
        { "tools", "exec_command", "vup-exec", { "./probe" }, 0,
          { "closed" },
          [](const vup::tests::tc&, const std::string& dir) {
              write_probe(dir);
          },
          nullptr },
        { "tools", "cleanup", "vup-cleanup", { "work" }, 0, { "work" },
          [](const vup::tests::tc&, const std::string& dir) {
              make_dir(dir + "/work");
              child::write_file(dir + "/work/f", "f\n");
          },
          nullptr },
        { "tools", "cleanup_message", "vup-cleanup", { "nosuch" }, 1, {},
          nullptr, nullptr },
        { "tools", "cleanup_help", "vup-cleanup", { "-h" }, 0, {}, nullptr,
          nullptr },
        { "tools", "killpg_help", "vup-killpg", { "-h" }, 0, {}, nullptr,
          nullptr },
        { "tools", "killpg_message", "vup-killpg", { "x" }, 1, {}, nullptr,
          nullptr },

        // The drivers of test programs, C and C++, with their results sent
        // to a descriptor; and the helper programs with a main of their own.
        { "drivers", "c_results", "sx_dynstr",
          { "-s", "@SRC_C@", "-r", "3", "init_fmt" }, 0, {}, nullptr,
          nullptr },
        { "drivers", "c_list", "sx_dynstr", { "-s", "@SRC_C@", "-l" }, 0, {},
          nullptr, nullptr },
        { "drivers", "cxx_results", "sx_tests",
          { "-s", "@SRC_CXX@", "-r", "3", "tcr_ctor_wo_reason" }, 0, {}, nullptr,
          nullptr },
        { "drivers", "cxx_list", "sx_tests", { "-s", "@SRC_CXX@", "-l" }, 0,
          {}, nullptr, nullptr },
        { "drivers", "hx_mode", "hx_mode", { "." }, 0, {}, nullptr, nullptr },
        { "drivers", "hx_parser", "hx_parser",
          { "application/X-vup-config", "in" }, 0, {},
          [](const vup::tests::tc&, const std::string& dir) {
              child::write_file(dir + "/in",
                                "Content-Type: application/X-vup-config; "
                                "version=\"1\"\n\nvar = \"value\"\n");
          },
          nullptr },
    };
    return rows;
}

// Which descriptors a run closes, and its name.
struct variant {
    unsigned closed;
    const char* name;
};
const variant variants[] = {
    { 0, "open" }, { 1, "closed0" }, { 2, "closed1" }, { 4, "closed2" },
    { 7, "closed012" },
};

struct run_result {
    child::outcome o;
    std::vector<std::string> files;
};

std::string
expand(const vup::tests::tc& tc, std::string arg, const std::string& dir)
{
    arg = child::replace_all(arg, "@D@", dir);
    if (tc.has_config_var("src_c"))
        arg = child::replace_all(arg, "@SRC_C@", tcvar::needed(tc, "src_c"));
    if (tc.has_config_var("src_cxx"))
        arg = child::replace_all(arg, "@SRC_CXX@",
                                 tcvar::needed(tc, "src_cxx"));
    return arg;
}

child::invocation
invocation_of(const vup::tests::tc& tc, const row& r, const std::string& dir)
{
    child::invocation s;
    s.argv.push_back(tcvar::needed(tc, r.prog));
    for (const std::string& a : r.args)
        s.argv.push_back(expand(tc, a, dir));
    s.chdir = dir;
    s.setenv["COLUMNS"] = "0";
    s.setenv["VUP_PKGDATADIR"] = tcvar::needed(tc, "pkgdata");
    return s;
}

run_result
run_row(const vup::tests::tc& tc, const row& r, const variant& v,
        std::string& dir)
{
    make_dir(cwd() + "/" + r.name);
    dir = cwd() + "/" + r.name + "/" + v.name;
    make_dir(dir);
    if (r.setup)
        r.setup(tc, dir);

    child::invocation s = invocation_of(tc, r, dir);
    s.closed = v.closed;
    run_result res;
    res.o = child::run(s);
    // Paths of the run's directory stand for themselves in every run.
    res.o.out = child::replace_all(res.o.out, dir, "@D@");
    res.o.err = child::replace_all(res.o.err, dir, "@D@");
    for (const std::string& f : r.files)
        res.files.push_back(file_or_none(dir + "/" + f));
    return res;
}

bool
check_group(const vup::tests::tc& tc, const std::string& group)
{
    bool ok = true;
    for (const row& r : table()) {
        if (group != r.group)
            continue;
        run_result open;
        for (const variant& v : variants) {
            std::string dir;
            const run_result got = run_row(tc, r, v, dir);
            const std::string what = std::string(r.name) + " " + v.name;
            bool same = true;
            if (v.closed == 0) {
                open = got;
                same = child::exited_as(what, got.o, r.status);
            } else if ((v.closed & 2) && !open.o.out.empty()) {
                // Its output is lost: that is no success.
                same = child::exited_as(what, got.o, 1);
                if (!(v.closed & 4) &&
                    got.o.err.find("Bad file descriptor") ==
                        std::string::npos) {
                    std::cout << what << ": the lost output is not said\n";
                    same = false;
                }
            } else {
                same = child::exited_as(what, got.o, open.o.exit_status());
                if (!(v.closed & 2))
                    same = child::same_text(what + " stdout", got.o.out,
                                            open.o.out) && same;
                if (!(v.closed & 4))
                    same = child::same_text(what + " stderr", got.o.err,
                                            open.o.err) && same;
                same = child::same_text(what + " results", got.o.results,
                                        open.o.results) && same;
                for (size_t i = 0; i < r.files.size(); i++)
                    same = child::same_text(what + " " + r.files[i],
                                            got.files[i], open.files[i]) &&
                           same;
            }
            if (r.judge) {
                const std::string bad = r.judge(tc, dir);
                if (!bad.empty()) {
                    std::cout << what << ": " << bad << "\n";
                    same = false;
                }
            }
            if (!same)
                std::cout << what << ": " << got.o.describe() << "\n";
            ok = same && ok;
        }
    }
    return ok;
}

// Output that is lost is an error, never a success: each row that writes
// to standard output or to its results descriptor is run again with that
// descriptor on a full device, and on /dev/null opened only for reading.
// The run must end with status 1 and name the cause on standard error.
bool
check_lost(const vup::tests::tc& tc)
{
    struct sink {
        const char* name;
        const char* path;
        int flags;
        const char* cause;
    };
    const sink sinks[] = {
        { "full", "/dev/full", O_WRONLY, "No space left on device" },
        { "readonly", "/dev/null", O_RDONLY, "Bad file descriptor" },
    };
    bool ok = true;
    int tried = 0;
    for (const row& r : table()) {
        if (!tc.has_config_var(r.prog))
            continue;
        std::string dir;
        const run_result open = run_row(tc, r, variants[0], dir);
        for (const int fd : { 1, 3 }) {
            if ((fd == 1 ? open.o.out : open.o.results).empty())
                continue;
            for (const sink& k : sinks) {
                const std::string what = std::string(r.name) + " fd " +
                                         std::to_string(fd) + " " + k.name;
                dir = cwd() + "/" + r.name + "/lost" + std::to_string(fd) +
                      k.name;
                make_dir(dir);
                if (r.setup)
                    r.setup(tc, dir);
                const int lost = ::open(k.path, k.flags | O_CLOEXEC);
                const int keep = ::open((dir + "/kept").c_str(),
                                        O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                                        0644);
                if (lost == -1 || keep == -1)
                    throw std::runtime_error("Cannot open the sinks");
                child::outcome o;
                o.status = child::wait_for(child::start_fds(
                    invocation_of(tc, r, dir), fd == 1 ? lost : keep, keep,
                    fd == 3 ? lost : keep));
                ::close(lost);
                ::close(keep);
                o.err = child::read_file(dir + "/kept");
                tried++;
                bool same = child::exited_as(what, o, 1);
                if (o.err.find(k.cause) == std::string::npos) {
                    std::cout << what << ": the cause \"" << k.cause
                              << "\" is not said: [" << o.err << "]\n";
                    same = false;
                }
                ok = same && ok;
            }
        }
    }
    if (tried == 0) {
        std::cout << "no row writes to standard output or results\n";
        ok = false;
    }
    return ok;
}

// Where /dev/null cannot be had, a program with a standard descriptor
// closed refuses to run: status 1, the cause on standard error when that is
// open, and nothing written anywhere.  The first row of each program runs
// in a mount namespace of its own whose /dev is empty but for what stands
// in for /dev/null there: nothing, a symbolic link to a file, or a file.
bool
check_refusal(const vup::tests::tc& tc)
{
    struct fake {
        const char* name;
        const char* make; // shell commands run in the empty /dev
        const char* cause;
    };
    const fake fakes[] = {
        { "missing", ":", "No such file or directory" },
        { "link", "ln -s \"$D/target\" /dev/null",
          "Too many levels of symbolic links" },
        { "file", "echo kept > /dev/null", "it is not the null device" },
    };
    const variant refused[] = { { 2, "closed1" }, { 7, "closed012" } };
    bool ok = true;
    std::vector<std::string> seen;
    for (const row& r : table()) {
        if (std::find(seen.begin(), seen.end(), r.prog) != seen.end() ||
            !tc.has_config_var(r.prog))
            continue;
        seen.push_back(r.prog);
        for (const fake& f : fakes) {
            for (const variant& v : refused) {
                const std::string what =
                    std::string(r.prog) + " " + f.name + " " + v.name;
                const std::string dir = cwd() + "/refusal-" + r.prog + "-" +
                                        f.name + "-" + v.name;
                make_dir(dir);
                if (r.setup)
                    r.setup(tc, dir);
                child::write_file(dir + "/target", "kept\n");
                std::vector<std::string> before;
                for (const std::string& name : r.files)
                    before.push_back(file_or_none(dir + "/" + name));

                child::invocation s;
                s.argv = { "unshare", "-m", "/bin/sh", "-c",
                           std::string("mount --make-rprivate / && "
                                       "mount -t tmpfs none /dev && ") +
                               f.make + " && exec \"$@\"",
                           "sh", tcvar::needed(tc, r.prog) };
                s.path = "/usr/bin/unshare";
                for (const std::string& a : r.args)
                    s.argv.push_back(expand(tc, a, dir));
                s.chdir = dir;
                s.closed = v.closed;
                s.setenv["D"] = dir;
                s.setenv["VUP_PKGDATADIR"] = tcvar::needed(tc, "pkgdata");
                const child::outcome o = child::run(s);
                const std::string base =
                    tcvar::needed(tc, r.prog).substr(
                        tcvar::needed(tc, r.prog).rfind('/') + 1);
                bool same = child::exited_as(what, o, 1);
                same = child::same_text(what + " stdout", o.out, "") && same;
                same = child::same_text(
                           what + " stderr", o.err,
                           v.closed & 4 ? std::string()
                                        : base + ": a standard descriptor is "
                                          "closed, and /dev/null cannot be "
                                          "opened in its place: " +
                                              f.cause + "\n") &&
                       same;
                same = child::same_text(what + " target",
                                        child::read_file(dir + "/target"),
                                        "kept\n") &&
                       same;
                for (size_t i = 0; i < r.files.size(); i++)
                    same = child::same_text(what + " " + r.files[i],
                                            file_or_none(dir + "/" +
                                                         r.files[i]),
                                            before[i]) &&
                           same;
                ok = same && ok;
            }
        }
    }
    return ok;
}

// One test case for each group of rows.
class vupu_tc_group : public vup::tests::tc {
    const std::string m_group;
    const std::string m_descr;

    void head() override
    {
        set_md_var("descr", m_descr);
    }
    void body() const override
    {
        if (m_group == "lost") {
            if (!check_lost(*this))
                fail("a run whose output was lost did not fail with the "
                     "cause");
        } else if (!(m_group == "refusal" ? check_refusal(*this)
                                          : check_group(*this, m_group)))
            fail("a run with a standard descriptor closed differs from the "
                 "run with all three open");
    }

public:
    vupu_tc_group(const char* group, const char* descr) :
        vup::tests::tc(group), m_group(group), m_descr(descr)
    {
    }
};

} // namespace

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_group(
        "kernel", "vkfs and fcmkdisc with standard descriptors closed"));
    tcs.push_back(new vupu_tc_group(
        "deploy", "deploy with standard descriptors closed"));
    tcs.push_back(new vupu_tc_group(
        "doorway", "doorway and vudexctl with standard descriptors closed"));
    tcs.push_back(new vupu_tc_group(
        "tools", "The framework's tools with standard descriptors closed"));
    tcs.push_back(new vupu_tc_group(
        "drivers", "Test programs and the helper programs with a main of "
                   "their own, with standard descriptors closed"));
    tcs.push_back(new vupu_tc_group(
        "lost", "Every program whose output or results cannot be written "
                "ends with status 1 and says why"));
    tcs.push_back(new vupu_tc_group(
        "refusal", "Every program refuses to run with a standard "
                   "descriptor closed where /dev/null cannot be opened"));
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
