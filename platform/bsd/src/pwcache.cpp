// User and group name caches whose databases can be replaced (the installer
// points them at the password and group files of another tree).

#include <velkor-bsd.h>

#include <cerrno>
#include <cstring>

namespace {

// Adapts the system call to the setpassent signature; the keep-open argument is ignored and 1 is
// returned.
int sys_setpassent(int)
{
    setpwent();
    return 1;
}

int sys_setgroupent(int)
{
    setgrent();
    return 1;
}

// One name cache: a small table of recent answers, found and unknown alike.
struct name_cache {
    // A ring of 64 entries; once it is full, each addition overwrites the oldest.
    static const int slots = 64;
    // Longer names are never cached and go to the database on every call.
    static const size_t name_max = 32;
    struct entry {
        bool used;
        // False records a name the database lacked, so repeated misses skip the database.
        bool known;
        unsigned int id;
        char name[name_max + 1];
    } entries[slots];
    // Slot the next addition writes, wrapping from 63 back to 0.
    int next;

    void clear()
    {
        memset(entries, 0, sizeof(entries));
        next = 0;
    }

    // Lookups add a name only after find misses, so each name is held at most once.
    const entry *find(const char *name) const
    {
        for (const auto &e : entries)
            if (e.used && strcmp(e.name, name) == 0)
                return &e;
        return nullptr;
    }

    void add(const char *name, bool known, unsigned int id)
    {
        if (strlen(name) > name_max)
            return;
        entry &e = entries[next];
        next = (next + 1) % slots;
        e.used = true;
        e.known = known;
        e.id = id;
        strcpy(e.name, name);
    }
};

// started records whether setpassent has run since the last replacement, so the database is ended
// only when it was opened.
struct userdb {
    int (*setpassent)(int) = sys_setpassent;
    void (*endpwent)(void) = ::endpwent;
    struct passwd *(*getpwnam)(const char *) = ::getpwnam;
    struct passwd *(*getpwuid)(uid_t) = ::getpwuid;
    bool started = false;
    name_cache cache{};
} users;

struct groupdb {
    int (*setgroupent)(int) = sys_setgroupent;
    void (*endgrent)(void) = ::endgrent;
    struct group *(*getgrnam)(const char *) = ::getgrnam;
    struct group *(*getgrgid)(gid_t) = ::getgrgid;
    bool started = false;
    name_cache cache{};
} groups;

} // namespace

// All four pointers are checked before any change, so a refused call leaves the old database in
// use. The cache is emptied because its answers came from the old database.
extern "C" int pwcache_userdb(int (*a_setpassent)(int), void (*a_endpwent)(void),
                              struct passwd *(*a_getpwnam)(const char *),
                              struct passwd *(*a_getpwuid)(uid_t))
{
    if (a_setpassent == nullptr || a_endpwent == nullptr ||
        a_getpwnam == nullptr || a_getpwuid == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (users.started)
        users.endpwent();
    users.setpassent = a_setpassent;
    users.endpwent = a_endpwent;
    users.getpwnam = a_getpwnam;
    users.getpwuid = a_getpwuid;
    users.started = false;
    users.cache.clear();
    return 0;
}

extern "C" int pwcache_groupdb(int (*a_setgroupent)(int), void (*a_endgrent)(void),
                               struct group *(*a_getgrnam)(const char *),
                               struct group *(*a_getgrgid)(gid_t))
{
    if (a_setgroupent == nullptr || a_endgrent == nullptr ||
        a_getgrnam == nullptr || a_getgrgid == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (groups.started)
        groups.endgrent();
    groups.setgroupent = a_setgroupent;
    groups.endgrent = a_endgrent;
    groups.getgrnam = a_getgrnam;
    groups.getgrgid = a_getgrgid;
    groups.started = false;
    groups.cache.clear();
    return 0;
}

extern "C" int uid_from_user(const char *name, uid_t *uid)
{
    // Cached misses return -1 without asking the database.
    if (const auto *e = users.cache.find(name)) {
        if (!e->known)
            return -1;
        *uid = e->id;
        return 0;
    }
    // Opened on the first cache miss and kept open across lookups until a replacement ends it.
    if (!users.started) {
        // Keep the database open across lookups.
        users.setpassent(1);
        users.started = true;
    }
    const struct passwd *pw = users.getpwnam(name);
    // Misses are cached too, with id 0 and known false.
    users.cache.add(name, pw != nullptr, pw != nullptr ? pw->pw_uid : 0);
    if (pw == nullptr)
        return -1;
    *uid = pw->pw_uid;
    return 0;
}

// Same steps as uid_from_user, over the group database.
extern "C" int gid_from_group(const char *name, gid_t *gid)
{
    if (const auto *e = groups.cache.find(name)) {
        if (!e->known)
            return -1;
        *gid = e->id;
        return 0;
    }
    if (!groups.started) {
        groups.setgroupent(1);
        groups.started = true;
    }
    const struct group *gr = groups.getgrnam(name);
    groups.cache.add(name, gr != nullptr, gr != nullptr ? gr->gr_gid : 0);
    if (gr == nullptr)
        return -1;
    *gid = gr->gr_gid;
    return 0;
}
