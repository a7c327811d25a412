//
// Preloaded into deploy by the tests to make chosen library calls fail.
//
// DEPLOY_TEST_HIDE_ONCE=path: the first stat() of that path reports that it
// does not exist, as if another process made it just after the check.
//
// DEPLOY_TEST_HIDE_ONCE also hides that name from the first fstatat() of
// it in any directory.
//
// DEPLOY_TEST_LINK_SWAP=path: every hard link made is then replaced by a
// symbolic link to path.
//
// DEPLOY_TEST_DIR_EMFILE=prefix: opening a directory whose name starts with
// prefix fails with EMFILE.
//
// DEPLOY_TEST_FAIL=rule[,rule...]: each rule makes one call fail with an
// error number instead of running it:
//   call=ERR     the first call fails
//   call@N=ERR   the Nth call (counting from 1) fails
//   call*=ERR    every call fails
// ERR is a name of the table below or a decimal number.  ERR may also be
// SIGHUP, SIGINT or SIGTERM: the call then raises that signal instead, as if
// it had come from outside while the call was under way, and runs if the
// signal lets it (SIGUSR1, SIGALRM and SIGXFSZ too).  The calls that can
// be made to fail are those wrapped below; the 64-bit forms (fstat64, mmap64,
// fcntl64, openat64) count as their plain names.  Calls that the C library makes to
// itself are not seen.
//

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool hidden = false;

struct rule {
    char call[32];
    long nth;  // the call to fail, from 1; 0 for every call
    int error;
    int signal; // raised instead of failing, or 0
    long seen; // calls made so far
};

constexpr int max_rules = 8;
rule rules[max_rules];
int rule_count = -1; // -1 until DEPLOY_TEST_FAIL has been read

const struct {
    const char* name;
    int value;
} error_names[] = {
    { "EACCES", EACCES }, { "EAGAIN", EAGAIN }, { "EDEADLK", EDEADLK },
    { "EEXIST", EEXIST }, { "EINTR", EINTR },   { "EINVAL", EINVAL },
    { "EIO", EIO },       { "ENODEV", ENODEV }, { "ENOENT", ENOENT },
    { "ENOMEM", ENOMEM }, { "EPERM", EPERM },   { "EXDEV", EXDEV },
    { "EMFILE", EMFILE },
};

const struct {
    const char* name;
    int value;
} signal_names[] = {
    { "SIGHUP", SIGHUP },   { "SIGINT", SIGINT },   { "SIGTERM", SIGTERM },
    { "SIGUSR1", SIGUSR1 }, { "SIGALRM", SIGALRM }, { "SIGXFSZ", SIGXFSZ },
};

[[noreturn]] void
bad_rules(const char* text)
{
    fprintf(stderr, "hide_once: bad DEPLOY_TEST_FAIL `%s'\n", text);
    abort();
}

// Reads DEPLOY_TEST_FAIL once it is there, without allocating.  (Calls
// made while the sanitizer runtime starts may come before the environment
// can be read.)
void
read_rules()
{
    if (rule_count >= 0)
        return;
    const char* text = getenv("DEPLOY_TEST_FAIL");
    if (text == nullptr)
        return;
    rule_count = 0;
    for (const char* p = text; *p != '\0';) {
        if (rule_count == max_rules)
            bad_rules(text);
        rule& r = rules[rule_count++];
        size_t n = strcspn(p, "@*=");
        if (n == 0 || n >= sizeof(r.call))
            bad_rules(text);
        memcpy(r.call, p, n);
        r.call[n] = '\0';
        p += n;
        r.nth = 1;
        if (*p == '*') {
            r.nth = 0;
            p++;
        } else if (*p == '@') {
            char* end;
            r.nth = strtol(p + 1, &end, 10);
            if (r.nth < 1 || end == p + 1)
                bad_rules(text);
            p = end;
        }
        if (*p++ != '=')
            bad_rules(text);
        n = strcspn(p, ",");
        r.error = 0;
        r.signal = 0;
        for (const auto& e : error_names)
            if (strlen(e.name) == n && strncmp(p, e.name, n) == 0)
                r.error = e.value;
        for (const auto& e : signal_names)
            if (strlen(e.name) == n && strncmp(p, e.name, n) == 0)
                r.signal = e.value;
        if (r.error == 0 && r.signal == 0) {
            char* end;
            r.error = int(strtol(p, &end, 10));
            if (r.error <= 0 || end != p + n)
                bad_rules(text);
        }
        p += n;
        if (*p == ',')
            p++;
    }
}

// Counts a call of the named function; true (with errno set) when a rule
// makes it fail.
bool
fails(const char* call)
{
    read_rules();
    for (int i = 0; i < rule_count; i++) {
        rule& r = rules[i];
        if (strcmp(r.call, call) != 0)
            continue;
        r.seen++;
        if (r.nth == 0 || r.seen == r.nth) {
            if (r.signal != 0) {
                raise(r.signal);
                return false;
            }
            errno = r.error;
            return true;
        }
    }
    return false;
}

template <typename F>
F
next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int
stat(const char* path, struct stat* sb)
{
    static const auto real = next<int (*)(const char*, struct stat*)>("stat");
    const char* hide = getenv("DEPLOY_TEST_HIDE_ONCE");
    if (!hidden && hide != nullptr && strcmp(path, hide) == 0) {
        hidden = true;
        errno = ENOENT;
        return -1;
    }
    return real(path, sb);
}

namespace {

bool hidden_at(const char* name)
{
    const char* hide = getenv("DEPLOY_TEST_HIDE_ONCE");
    if (hidden || hide == nullptr || strcmp(name, hide) != 0)
        return false;
    hidden = true;
    errno = ENOENT;
    return true;
}

} // namespace

int
fstatat(int fd, const char* name, struct stat* sb, int flags)
{
    static const auto real =
        next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    return hidden_at(name) ? -1 : real(fd, name, sb, flags);
}

int
fstatat64(int fd, const char* name, struct stat64* sb, int flags)
{
    static const auto real =
        next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
    return hidden_at(name) ? -1 : real(fd, name, sb, flags);
}

// A wrapper that runs the real call unless a rule makes it fail with -1.
#define WRAP(ret, name, rule_name, params, args)                               \
    ret name params                                                            \
    {                                                                          \
        static const auto real = next<ret(*) params>(#name);                   \
        if (fails(rule_name))                                                  \
            return -1;                                                         \
        return real args;                                                      \
    }

WRAP(int, fchown, "fchown", (int fd, uid_t u, gid_t g), (fd, u, g))
WRAP(int, fchmod, "fchmod", (int fd, mode_t m), (fd, m))
WRAP(int, chown, "chown", (const char* p, uid_t u, gid_t g), (p, u, g))
WRAP(int, chmod, "chmod", (const char* p, mode_t m), (p, m))
WRAP(int, rename, "rename", (const char* a, const char* b), (a, b))
WRAP(int, renameat, "rename", (int fa, const char* a, int fb, const char* b),
     (fa, a, fb, b))
WRAP(int, renameat2, "rename",
     (int fa, const char* a, int fb, const char* b, unsigned f), (fa, a, fb, b, f))
WRAP(int, link, "link", (const char* a, const char* b), (a, b))
WRAP(int, symlink, "symlink", (const char* a, const char* b), (a, b))
WRAP(int, symlinkat, "symlink", (const char* a, int fb, const char* b),
     (a, fb, b))
WRAP(int, fstat, "fstat", (int fd, struct stat* sb), (fd, sb))
WRAP(int, fstat64, "fstat", (int fd, struct stat64* sb), (fd, sb))
WRAP(ssize_t, read, "read", (int fd, void* buf, size_t n), (fd, buf, n))
WRAP(int, madvise, "madvise", (void* p, size_t n, int advice), (p, n, advice))
WRAP(pid_t, fork, "fork", (void), ())
WRAP(int, futimes, "futimes", (int fd, const struct timeval* tv), (fd, tv))
WRAP(int, nanosleep, "nanosleep", (const struct timespec* t, struct timespec* rest),
     (t, rest))

#undef WRAP

// DEPLOY_TEST_LINK_SWAP=path: every hard link made is at once put aside
// for a symbolic link to path, as another user who may write the
// directory could do.
int
linkat(int fa, const char* a, int fb, const char* b, int f)
{
    static const auto real =
        next<int (*)(int, const char*, int, const char*, int)>("linkat");
    static const auto real_symlinkat =
        next<int (*)(const char*, int, const char*)>("symlinkat");
    if (fails("link"))
        return -1;
    const int ret = real(fa, a, fb, b, f);
    const char* swap = getenv("DEPLOY_TEST_LINK_SWAP");
    if (ret == 0 && swap != nullptr && unlinkat(fb, b, 0) == 0)
        (void)real_symlinkat(swap, fb, b);
    return ret;
}

void*
mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    static const auto real =
        next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    if (fails("mmap"))
        return MAP_FAILED;
    return real(addr, len, prot, flags, fd, off);
}

void*
mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off)
{
    static const auto real =
        next<void* (*)(void*, size_t, int, int, int, off64_t)>("mmap64");
    if (fails("mmap"))
        return MAP_FAILED;
    return real(addr, len, prot, flags, fd, off);
}

char*
strdup(const char* text)
{
    static const auto real = next<char* (*)(const char*)>("strdup");
    if (fails("strdup"))
        return nullptr;
    return real(text);
}

int
fcntl(int fd, int cmd, ...)
{
    static const auto real = next<int (*)(int, int, ...)>("fcntl");
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (fails("fcntl"))
        return -1;
    return real(fd, cmd, arg);
}

int
fcntl64(int fd, int cmd, ...)
{
    static const auto real = next<int (*)(int, int, ...)>("fcntl64");
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (fails("fcntl"))
        return -1;
    return real(fd, cmd, arg);
}

// DEPLOY_TEST_DIR_EMFILE=prefix: opening a directory whose name starts
// with prefix fails as if no descriptor were left.
typedef int (*open_call)(int, const char*, int, ...);

static int
open_unless_failed(open_call real, int dir, const char* path, int flags,
                   mode_t mode)
{
    const char* prefix = getenv("DEPLOY_TEST_DIR_EMFILE");
    if (prefix != nullptr && (flags & O_DIRECTORY) &&
        strncmp(path, prefix, strlen(prefix)) == 0) {
        errno = EMFILE;
        return -1;
    }
    if (fails("openat"))
        return -1;
    return real(dir, path, flags, mode);
}

// openat and its 64-bit form, with the creation mode when there is one.
#define WRAP_OPEN(name)                                                        \
    int name(int dir, const char* path, int flags, ...)                        \
    {                                                                          \
        static const auto real = next<open_call>(#name);                       \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        const mode_t mode = va_arg(ap, mode_t);                                \
        va_end(ap);                                                            \
        return open_unless_failed(real, dir, path, flags, mode);               \
    }

WRAP_OPEN(openat)
WRAP_OPEN(openat64)

#undef WRAP_OPEN

int
asprintf(char** text, const char* format, ...)
{
    static const auto real =
        next<int (*)(char**, const char*, va_list)>("vasprintf");
    if (fails("asprintf"))
        return -1;
    va_list ap;
    va_start(ap, format);
    const int n = real(text, format, ap);
    va_end(ap);
    return n;
}

// Runs in deploy's children: no allocation.
int
execl(const char* path, const char* arg, ...)
{
    if (fails("execl"))
        return -1;
    const char* argv[64];
    int argc = 0;
    argv[argc++] = arg;
    va_list ap;
    va_start(ap, arg);
    while (argv[argc - 1] != nullptr && argc < 63)
        argv[argc++] = va_arg(ap, const char*);
    va_end(ap);
    argv[argc] = nullptr;
    return execv(path, const_cast<char* const*>(argv));
}

} // extern "C"
