//
// Preloaded into deploy by the tests: the first stat() of the path named by
// environment variable DEPLOY_TEST_HIDE_ONCE reports that it does not exist,
// as if another process made it just after the check.
//

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
bool hidden = false;
}

extern "C" int
stat(const char* path, struct stat* sb)
{
    using stat_fn = int (*)(const char*, struct stat*);
    static const stat_fn real = reinterpret_cast<stat_fn>(dlsym(RTLD_NEXT, "stat"));
    const char* hide = getenv("DEPLOY_TEST_HIDE_ONCE");
    if (!hidden && hide != nullptr && strcmp(path, hide) == 0) {
        hidden = true;
        errno = ENOENT;
        return -1;
    }
    return real(path, sb);
}
