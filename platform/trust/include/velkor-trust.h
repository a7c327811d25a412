/* The rule by which a root program trusts group write on a file or
 * directory it is about to rely on: only where the group cannot let a user
 * other than root, the caller and the owner write it.  Header only, so
 * that programs that share nothing else (deploy, doorway's vudex, vkfs)
 * apply one rule. */
#ifndef VELKOR_TRUST_H
#define VELKOR_TRUST_H

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether uid is a user other than root, the caller and owner. */
static inline int
velkor_trust_other(uid_t uid, uid_t owner)
{
    return uid != 0 && uid != geteuid() && uid != owner;
}

/* Whether the only users who may write the file or directory at path
 * (owner and group as its status gives them) through its group bits are
 * root, the caller and its owner (a user's private group): those bits are
 * not the mask of an access list (which may name other users and groups),
 * and no other user is in its group, as a member or by their own group.  A
 * group that cannot be looked up is taken as holding others.  follow says
 * whether path's last name is followed (a /proc/self/fd name of a held
 * descriptor) or taken as it is. */
static inline int
velkor_group_writers_trusted(const char *path, int follow, uid_t owner,
                             gid_t group)
{
    ssize_t acl = follow
                      ? getxattr(path, "system.posix_acl_access", NULL, 0)
                      : lgetxattr(path, "system.posix_acl_access", NULL, 0);
    if (acl != -1 || (errno != ENODATA && errno != ENOTSUP))
        return 0;
    struct group gr, *grp = NULL;
    size_t size = 4096;
    char *buf = NULL;
    for (;;) {
        char *b = (char *)realloc(buf, size);
        if (b == NULL)
            break;
        buf = b;
        int e = getgrgid_r(group, &gr, buf, size, &grp);
        if (e != ERANGE || size >= ((size_t)1 << 24))
            break;
        size *= 2;
    }
    int ok = grp != NULL;
    for (char **m = ok ? gr.gr_mem : NULL; ok && *m != NULL; m++) {
        const struct passwd *pw = getpwnam(*m);
        if (pw == NULL || velkor_trust_other(pw->pw_uid, owner))
            ok = 0;
    }
    free(buf);
    if (!ok)
        return 0;
    setpwent();
    for (const struct passwd *pw; (pw = getpwent()) != NULL;)
        if (pw->pw_gid == group && velkor_trust_other(pw->pw_uid, owner)) {
            ok = 0;
            break;
        }
    endpwent();
    return ok;
}

#ifdef __cplusplus
}
#endif

#endif /* !defined(VELKOR_TRUST_H) */
