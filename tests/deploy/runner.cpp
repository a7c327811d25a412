//
// Helpers of the installer's tests.
//

#include "runner.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bsd/vis.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace runner {

result
run(const std::string& prog, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env)
{
    // The argv starts with prog itself as argv[0], followed by args; env only adds or overrides
    // variables for the child.
    child::invocation inv;
    inv.argv.push_back(prog);
    inv.argv.insert(inv.argv.end(), args.begin(), args.end());
    inv.setenv = env;
    const child::outcome o = child::run(inv);
    result r;
    r.status = o.exit_status();
    // The signal is decoded from the raw wait status in o.status, so it stays 0 whenever the child
    // exited on its own.
    r.signal = WIFSIGNALED(o.status) ? WTERMSIG(o.status) : 0;
    r.out = o.out;
    r.err = o.err;
    return r;
}

std::string
deploy(const vup::tests::tc& tc)
{
    return tcvar::needed(tc, "deploy");
}

result
deploy(const vup::tests::tc& tc, const std::vector<std::string>& args,
       const std::map<std::string, std::string>& env)
{
    return run(deploy(tc), args, env);
}

std::map<std::string, std::string>
preloaded(const vup::tests::tc& tc, const std::string& rules)
{
    // The injector is preloaded even when rules is empty, so callers such as the numbered-backup
    // test can add their own variables, like DEPLOY_TEST_HIDE_ONCE, to the returned map.
    std::map<std::string, std::string> env = {
        { "LD_PRELOAD", tcvar::needed(tc, "hideonce") },
        // The sanitizers' run-time library is not the first one loaded.
        { "ASAN_OPTIONS", "verify_asan_link_order=0" },
    };
    // DEPLOY_TEST_FAIL is only added for non-empty rules, so "" leaves the variable out entirely
    // instead of setting it to empty.
    if (!rules.empty())
        env["DEPLOY_TEST_FAIL"] = rules;
    return env;
}

void
check_ok(const result& r)
{
    // A non-zero status is reported together with standard error. A zero status still fails when
    // anything at all reached standard error, so warnings count as failures.
    if (r.status != 0)
        VUP_FAIL("deploy failed (" + std::to_string(r.status) + "): " + r.err);
    VUP_CHECK_EQUAL(r.err, "");
}

std::string
shell(const std::string& command)
{
    result r = run("/bin/sh", { "-c", command });
    // This throws instead of failing the test case, so it also works outside a test case's checks;
    // the message carries the command and its standard error.
    if (r.status != 0)
        throw std::runtime_error("`" + command + "' failed: " + r.err);
    return r.out;
}

std::string
tool_digest(const std::string& tool, const std::string& path)
{
    // A tool that writes "<digest>  <name>" or "<algo>(<name>)= <digest>".
    std::string out;
    // With -r, openssl prints the digest before the name. Any other tool is run from /usr/bin with
    // the path as its only argument.
    if (tool == "openssl-rmd160") {
        out = run("/usr/bin/openssl", { "dgst", "-rmd160", "-r", path }).out;
    } else {
        out = run("/usr/bin/" + tool, { path }).out;
    }
    // This keeps everything before the first space; if the output has no space, find gives npos
    // and the whole output is returned.
    return out.substr(0, out.find(' '));
}

void
write_file(const std::string& path, const std::string& data)
{
    // Truncating drops any tail left by a longer earlier content. The check after write covers a
    // failed open too, since writing to an unopened stream fails.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

std::string
read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string
random_bytes(size_t size, unsigned seed)
{
    // A given seed always yields the same bytes, so a test can remake the same data.
    std::mt19937_64 gen(seed);
    std::string data(size, '\0');
    size_t i = 0;
    // Each 64-bit draw fills eight bytes in host byte order, and each remaining byte takes the low
    // byte of a fresh draw. For size 10, one draw fills bytes 0 to 7 and two more fill bytes 8 and
    // 9.
    for (; i + 8 <= size; i += 8) {
        const uint64_t v = gen();
        memcpy(&data[i], &v, 8);
    }
    for (; i < size; i++)
        data[i] = char(gen() & 0xff);
    return data;
}

bool
exists(const std::string& path)
{
    struct stat sb;
    // This uses lstat, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &sb) == 0;
}

struct stat
lstat_of(const std::string& path)
{
    struct stat sb;
    if (::lstat(path.c_str(), &sb) == -1)
        throw std::runtime_error("lstat " + path + ": " + strerror(errno));
    return sb;
}

std::string
cwd()
{
    char buf[4096];
    if (getcwd(buf, sizeof(buf)) == nullptr)
        throw std::runtime_error("getcwd failed");
    return buf;
}

void
make_dir(const std::string& path)
{
    // An existing name is accepted, so calls repeated in loops do not throw.
    if (mkdir(path.c_str(), 0755) == -1 && errno != EEXIST)
        throw std::runtime_error("mkdir " + path + ": " + strerror(errno));
}

void
private_mounts()
{
    if (geteuid() != 0)
        VUP_SKIP("needs to run as root to mount");
    // Private propagation is set only after the new name space exists, so it changes nothing in
    // the outer one.
    if (::unshare(CLONE_NEWNS) == -1)
        VUP_SKIP(std::string("no mount name space: ") + strerror(errno));
    // Without this no mount is made: one could reach the outer name space.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        VUP_FAIL(std::string("private mounts: ") + strerror(errno));
}

void
bind_mount(const std::string& what, const std::string& dir)
{
    if (::mount(what.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == -1)
        VUP_FAIL("bind mount of " + what + " on " + dir + ": " + strerror(errno));
}

void
own_user_db(const std::string& group)
{
    // private_mounts must come first so the two bind mounts exist only in this name space. The
    // files are written in the work directory and bound by absolute path. The group text is used
    // as given, so callers pass whole group lines.
    private_mounts();
    const std::string top = cwd();
    write_file("passwd", "root:x:0:0:root:/root:/bin/sh\n"
                         "nobody:x:65534:65534:nobody:/:/bin/false\n");
    write_file("group", group);
    bind_mount(top + "/passwd", "/etc/passwd");
    bind_mount(top + "/group", "/etc/group");
}

void
tmpfs_mount(const std::string& dir, const std::string& options)
{
    // "deploy-test" only names the mount source; options go to tmpfs as its data string, for
    // example "size=1m".
    if (::mount("deploy-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.c_str()) == -1)
        VUP_FAIL("tmpfs on " + dir + ": " + strerror(errno));
}

std::vector<std::string>
lines(const std::string& path)
{
    std::vector<std::string> v;
    std::istringstream s(read_file(path));
    std::string line;
    // getline drops each newline. A last line without one is still kept, and a final newline adds
    // no empty entry.
    while (std::getline(s, line))
        v.push_back(line);
    return v;
}

std::string
unvis(const std::string& encoded)
{
    // Decoded text is never longer than its encoding, so one extra byte for the terminator is
    // enough. The returned count n, not strlen, gives the length, so decoded NUL bytes are kept.
    std::vector<char> buf(encoded.size() + 1);
    int n = strunvis(buf.data(), encoded.c_str());
    if (n < 0)
        throw std::runtime_error("cannot decode `" + encoded + "'");
    return std::string(buf.data(), size_t(n));
}

std::string
field(const std::string& line, const std::string& key)
{
    // The leading space makes the key match only after a space, so " ax=1" does not match key "x",
    // and a field at the very start of the line is not found. For example, line "op x mode=0644
    // to=/a" with key "mode" gives "0644". For the last field, find returns npos and substr stops
    // at the end.
    const std::string k = " " + key + "=";
    const auto pos = line.find(k);
    if (pos == std::string::npos)
        return "";
    const auto start = pos + k.size();
    return line.substr(start, line.find(' ', start) - start);
}

std::string
masked(std::string text)
{
    for (size_t at = text.find("inst."); at != std::string::npos;
         at = text.find("inst.", at + 1)) {
        size_t end = at + 5;
        // At most six letters or digits are counted after "inst.", and only a full six are
        // replaced. So "inst.a1B2c3" becomes "inst.XXXXXX", while "inst.abc" stays as it is. The
        // search resumes one past each match.
        while (end < text.size() && end < at + 11 && isalnum((unsigned char)text[end]))
            end++;
        if (end == at + 11)
            text.replace(at + 5, 6, "XXXXXX");
    }
    return text;
}

std::string
error_text(int e)
{
    return strerror(e);
}

} // namespace runner
