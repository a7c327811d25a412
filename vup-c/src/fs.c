/* Paths, file status, access checks, temporary directories and the
 * removal of work directories. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "velkor-compat.h"
#include "vup-c.h"
#include "vup-c-private.h"

const int vup_fs_stat_blk_type = 1;
const int vup_fs_stat_chr_type = 2;
const int vup_fs_stat_dir_type = 3;
const int vup_fs_stat_fifo_type = 4;
const int vup_fs_stat_lnk_type = 5;
const int vup_fs_stat_reg_type = 6;
const int vup_fs_stat_sock_type = 7;
const int vup_fs_stat_wht_type = 8;

const int vup_fs_access_f = 1 << 0;
const int vup_fs_access_r = 1 << 1;
const int vup_fs_access_w = 1 << 2;
const int vup_fs_access_x = 1 << 3;

/* ------------------------------------------------------------------------
 * "unknown_type" errors
 * ------------------------------------------------------------------------ */

struct unknown_type_error_data {
    char m_path[PATH_MAX];
    int m_type;
};

static void
format_unknown_type_error(const struct vup_error *err, char *buf,
                          size_t buflen)
{
    PRE(vup_error_is((vup_error_t)err, "unknown_type"));
    const struct unknown_type_error_data *data = err->m_payload;
    snprintf(buf, buflen, "Unknown file type %d of %s", data->m_type,
             data->m_path);
}

static vup_error_t
unknown_type_error(const char *path, int type)
{
    struct unknown_type_error_data data;

    memset(&data, 0, sizeof(data));
    snprintf(data.m_path, sizeof(data.m_path), "%s", path);
    data.m_type = type;
    return vup_error_new("unknown_type", &data, sizeof(data),
                         format_unknown_type_error);
}

/* ------------------------------------------------------------------------
 * Paths
 * ------------------------------------------------------------------------ */

/* Appends the normalised form of the formatted text to `d': runs of slashes
 * become one, a trailing slash goes, a leading one stays. */
static vup_error_t
normalise_ap(vup_dynstr_t *d, const char *fmt, va_list ap)
{
    char *text, *piece, *last = NULL;
    bool first = true;
    vup_error_t err;

    err = vup_text_format_ap(&text, fmt, ap);
    if (vup_is_error(err))
        return err;

    PRE(strlen(text) > 0);

    if (text[0] == '/')
        err = vup_dynstr_append_fmt(d, "/");
    for (piece = strtok_r(text, "/", &last);
         piece != NULL && !vup_is_error(err);
         piece = strtok_r(NULL, "/", &last)) {
        err = vup_dynstr_append_fmt(d, first ? "%s" : "/%s", piece);
        first = false;
    }

    free(text);
    return err;
}

vup_error_t
vup_fs_path_init_ap(vup_fs_path_t *p, const char *fmt, va_list ap)
{
    vup_error_t err;

    err = vup_dynstr_init(&p->m_data);
    if (vup_is_error(err))
        return err;

    err = normalise_ap(&p->m_data, fmt, ap);
    if (vup_is_error(err)) {
        vup_dynstr_fini(&p->m_data);
        return err;
    }

    vup_object_init(&p->m_object);
    return vup_no_error();
}

vup_error_t
vup_fs_path_init_fmt(vup_fs_path_t *p, const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = vup_fs_path_init_ap(p, fmt, ap);
    va_end(ap);
    return err;
}

vup_error_t
vup_fs_path_copy(vup_fs_path_t *dest, const vup_fs_path_t *src)
{
    vup_error_t err = vup_dynstr_copy(&dest->m_data, &src->m_data);
    if (vup_is_error(err))
        return err;
    vup_object_copy(&dest->m_object);
    return vup_no_error();
}

void
vup_fs_path_fini(vup_fs_path_t *p)
{
    vup_dynstr_fini(&p->m_data);
    vup_object_fini(&p->m_object);
}

vup_error_t
vup_fs_path_branch_path(const vup_fs_path_t *p, vup_fs_path_t *bp)
{
    size_t endpos = vup_dynstr_rfind_ch(&p->m_data, '/');

    if (endpos == vup_dynstr_npos)
        return vup_fs_path_init_fmt(bp, ".");
    if (endpos == 0)
        return vup_fs_path_init_fmt(bp, "/");
    return vup_fs_path_init_fmt(bp, "%.*s", (int)endpos,
                                vup_dynstr_cstring(&p->m_data));
}

const char *
vup_fs_path_cstring(const vup_fs_path_t *p)
{
    return vup_dynstr_cstring(&p->m_data);
}

vup_error_t
vup_fs_path_leaf_name(const vup_fs_path_t *p, vup_dynstr_t *ln)
{
    size_t begpos = vup_dynstr_rfind_ch(&p->m_data, '/');

    if (begpos == vup_dynstr_npos)
        begpos = 0;
    else
        begpos++;
    return vup_dynstr_init_substr(ln, &p->m_data, begpos, vup_dynstr_npos);
}

bool
vup_fs_path_is_absolute(const vup_fs_path_t *p)
{
    return vup_dynstr_cstring(&p->m_data)[0] == '/';
}

bool
vup_fs_path_is_root(const vup_fs_path_t *p)
{
    return vup_equal_dynstr_cstring(&p->m_data, "/");
}

vup_error_t
vup_fs_path_append_ap(vup_fs_path_t *p, const char *fmt, va_list ap)
{
    vup_dynstr_t comp;
    vup_error_t err;

    err = vup_dynstr_init(&comp);
    if (vup_is_error(err))
        return err;
    err = normalise_ap(&comp, fmt, ap);
    if (!vup_is_error(err)) {
        /* The joint gets exactly one slash; a component that is only "/"
         * adds nothing, so the path never ends in a slash. */
        const char *c = vup_dynstr_cstring(&comp);
        if (c[0] == '/')
            c++;
        if (c[0] != '\0') {
            if (vup_fs_path_is_root(p))
                err = vup_dynstr_append_fmt(&p->m_data, "%s", c);
            else
                err = vup_dynstr_append_fmt(&p->m_data, "/%s", c);
        }
    }
    vup_dynstr_fini(&comp);
    return err;
}

vup_error_t
vup_fs_path_append_fmt(vup_fs_path_t *p, const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = vup_fs_path_append_ap(p, fmt, ap);
    va_end(ap);
    return err;
}

vup_error_t
vup_fs_path_append_path(vup_fs_path_t *p, const vup_fs_path_t *p2)
{
    return vup_fs_path_append_fmt(p, "%s", vup_dynstr_cstring(&p2->m_data));
}

vup_error_t
vup_fs_path_to_absolute(const vup_fs_path_t *p, vup_fs_path_t *pa)
{
    vup_error_t err;

    PRE(!vup_fs_path_is_absolute(p));

    err = vup_fs_getcwd(pa);
    if (vup_is_error(err))
        return err;
    err = vup_fs_path_append_path(pa, p);
    if (vup_is_error(err))
        vup_fs_path_fini(pa);
    return err;
}

bool
vup_equal_fs_path_fs_path(const vup_fs_path_t *p1, const vup_fs_path_t *p2)
{
    return vup_equal_dynstr_dynstr(&p1->m_data, &p2->m_data);
}

vup_error_t
vup_fs_getcwd(vup_fs_path_t *p)
{
    vup_error_t err;
    char *cwd;

    cwd = getcwd(NULL, 0);
    if (cwd == NULL)
        return vup_libc_error(errno, "Cannot determine current directory");
    err = vup_fs_path_init_fmt(p, "%s", cwd);
    free(cwd);
    return err;
}

/* ------------------------------------------------------------------------
 * File status
 * ------------------------------------------------------------------------ */

vup_error_t
vup_fs_stat_init(vup_fs_stat_t *st, const vup_fs_path_t *p)
{
    const char *pstr = vup_fs_path_cstring(p);

    if (lstat(pstr, &st->m_sb) == -1)
        return vup_libc_error(errno, "Cannot get information of %s; "
                              "lstat(2) failed", pstr);

    int type = st->m_sb.st_mode & S_IFMT;
    switch (type) {
    case S_IFBLK:  st->m_type = vup_fs_stat_blk_type;  break;
    case S_IFCHR:  st->m_type = vup_fs_stat_chr_type;  break;
    case S_IFDIR:  st->m_type = vup_fs_stat_dir_type;  break;
    case S_IFIFO:  st->m_type = vup_fs_stat_fifo_type; break;
    case S_IFLNK:  st->m_type = vup_fs_stat_lnk_type;  break;
    case S_IFREG:  st->m_type = vup_fs_stat_reg_type;  break;
    case S_IFSOCK: st->m_type = vup_fs_stat_sock_type; break;
    case S_IFWHT:  st->m_type = vup_fs_stat_wht_type;  break;
    default:
        return unknown_type_error(pstr, type);
    }

    vup_object_init(&st->m_object);
    return vup_no_error();
}

void
vup_fs_stat_copy(vup_fs_stat_t *dest, const vup_fs_stat_t *src)
{
    vup_object_copy(&dest->m_object);
    dest->m_type = src->m_type;
    dest->m_sb = src->m_sb;
}

void
vup_fs_stat_fini(vup_fs_stat_t *st)
{
    vup_object_fini(&st->m_object);
}

dev_t
vup_fs_stat_get_device(const vup_fs_stat_t *st)
{
    return st->m_sb.st_dev;
}

uint64_t
vup_fs_stat_get_inode(const vup_fs_stat_t *st)
{
    return (uint64_t)st->m_sb.st_ino;
}

int
vup_fs_stat_get_type(const vup_fs_stat_t *st)
{
    return st->m_type;
}

#define MODE_TEST(name, bit) \
    bool \
    vup_fs_stat_is_ ## name(const vup_fs_stat_t *st) \
    { \
        return (st->m_sb.st_mode & (bit)) != 0; \
    }

MODE_TEST(owner_readable, S_IRUSR)
MODE_TEST(owner_writable, S_IWUSR)
MODE_TEST(owner_executable, S_IXUSR)
MODE_TEST(group_readable, S_IRGRP)
MODE_TEST(group_writable, S_IWGRP)
MODE_TEST(group_executable, S_IXGRP)
MODE_TEST(other_readable, S_IROTH)
MODE_TEST(other_writable, S_IWOTH)
MODE_TEST(other_executable, S_IXOTH)

/* ------------------------------------------------------------------------
 * Access checks, existence, temporary directories
 * ------------------------------------------------------------------------ */

vup_error_t
vup_fs_eaccess(const vup_fs_path_t *p, int mode)
{
    struct stat st;
    bool ok = false;

    PRE(mode & (vup_fs_access_f | vup_fs_access_r | vup_fs_access_w |
                vup_fs_access_x));

    if (lstat(vup_fs_path_cstring(p), &st) == -1)
        return vup_libc_error(errno, "Cannot get information from file %s",
                              vup_fs_path_cstring(p));

    if (mode & vup_fs_access_f)
        return vup_no_error();

    if (vup_user_is_root()) {
        if (!(mode & vup_fs_access_x) ||
            (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
            ok = true;
    } else {
        bool owner = st.st_uid == vup_user_euid();
        bool group = vup_user_is_member_of_group(st.st_gid);

        if (owner) {
            if (((mode & vup_fs_access_r) && (st.st_mode & S_IRUSR)) ||
                ((mode & vup_fs_access_w) && (st.st_mode & S_IWUSR)) ||
                ((mode & vup_fs_access_x) && (st.st_mode & S_IXUSR)))
                ok = true;
        }
        if (!ok && group) {
            if (((mode & vup_fs_access_r) && (st.st_mode & S_IRGRP)) ||
                ((mode & vup_fs_access_w) && (st.st_mode & S_IWGRP)) ||
                ((mode & vup_fs_access_x) && (st.st_mode & S_IXGRP)))
                ok = true;
        }
        if (!ok && !owner && !group) {
            if (((mode & vup_fs_access_r) && (st.st_mode & S_IROTH)) ||
                ((mode & vup_fs_access_w) && (st.st_mode & S_IWOTH)) ||
                ((mode & vup_fs_access_x) && (st.st_mode & S_IXOTH)))
                ok = true;
        }
    }

    if (!ok)
        return vup_libc_error(EACCES, "Access check failed");
    return vup_no_error();
}

vup_error_t
vup_fs_exists(const vup_fs_path_t *p, bool *b)
{
    vup_error_t err = vup_fs_eaccess(p, vup_fs_access_f);

    if (vup_is_error(err)) {
        if (vup_error_is(err, "libc") && vup_libc_error_code(err) == ENOENT) {
            vup_error_free(err);
            err = vup_no_error();
            *b = false;
        }
    } else {
        *b = true;
    }
    return err;
}

vup_error_t
vup_fs_mkdtemp(vup_fs_path_t *p)
{
    char *tmpl = p->m_data.m_data;

    PRE(strstr(tmpl, "XXXXXX") != NULL);
    return vup_fs_mkdtemp_text(tmpl);
}

vup_error_t
vup_fs_mkdtemp_text(char *tmpl)
{
    /* mkdtemp changes the template's last six characters even when it
     * fails; the template keeps its text then, and the message shows it as
     * given. */
    size_t len = strlen(tmpl);
    size_t keep = len < 6 ? len : 6;
    char saved[6];

    memcpy(saved, tmpl + len - keep, keep);
    if (mkdtemp(tmpl) == NULL) {
        int e = errno;
        memcpy(tmpl + len - keep, saved, keep);
        return vup_libc_error(e, "Cannot create temporary directory "
                              "with template '%s'", tmpl);
    }
    return vup_no_error();
}

/* ------------------------------------------------------------------------
 * Removal of a tree, unmounting what is mounted inside it
 * ------------------------------------------------------------------------ */

/* The walk goes from directory descriptor to directory descriptor: each
 * entry is looked at, opened, unmounted and removed relative to the open
 * directory that holds it, and no path is resolved again from the top.  So
 * whoever can write to a directory of the tree cannot lead the walk out of
 * it by swapping a directory for a symbolic link while it runs: a link is
 * removed, never followed, and a directory once opened is the one whose
 * entries go.  The path text serves the messages only. */

/* The path of the entry being removed, grown in place on the way down and
 * cut back on the way up.  The walk needs no memory of its own unless a
 * path outgrows the buffer on the stack: a test-case run removes its work
 * directory after every test case, between two forks. */
struct walk_path {
    char *m_text;
    size_t m_len;
    size_t m_size;
    char m_local[256];
};

static void
walk_path_fini(struct walk_path *wp)
{
    if (wp->m_text != wp->m_local)
        free(wp->m_text);
}

/* Makes room for `need' bytes, keeping the text; false when out of
 * memory. */
static bool
walk_path_reserve(struct walk_path *wp, size_t need)
{
    if (need <= wp->m_size)
        return true;
    char *text = malloc(need * 2);
    if (text == NULL)
        return false;
    memcpy(text, wp->m_text, wp->m_len + 1);
    walk_path_fini(wp);
    wp->m_text = text;
    wp->m_size = need * 2;
    return true;
}

static bool
walk_path_init(struct walk_path *wp, const char *text)
{
    size_t len = strlen(text);

    wp->m_text = wp->m_local;
    wp->m_size = sizeof(wp->m_local);
    wp->m_len = 0;
    wp->m_local[0] = '\0';
    if (!walk_path_reserve(wp, len + 1))
        return false;
    memcpy(wp->m_text, text, len + 1);
    wp->m_len = len;
    return true;
}

/* Appends "/name"; false when out of memory. */
static bool
walk_path_push(struct walk_path *wp, const char *name)
{
    size_t nlen = strlen(name);
    bool slash = wp->m_len == 0 || wp->m_text[wp->m_len - 1] != '/';

    if (!walk_path_reserve(wp, wp->m_len + (slash ? 1 : 0) + nlen + 1))
        return false;
    if (slash)
        wp->m_text[wp->m_len++] = '/';
    memcpy(wp->m_text + wp->m_len, name, nlen + 1);
    wp->m_len += nlen;
    return true;
}

static void
walk_path_pop(struct walk_path *wp, size_t len)
{
    wp->m_len = len;
    wp->m_text[len] = '\0';
}

static vup_error_t cleanup_entry(int, const char *, struct walk_path *,
                                 dev_t, bool, bool);

/* Cleans every entry of the directory open on `fd', whose device is
 * `dev'. */
static vup_error_t
cleanup_dir(int fd, struct walk_path *wp, dev_t dev, bool erase)
{
    union {
        struct dirent m_first;
        char m_bytes[512];  /* a work directory holds a few entries */
    } buf;
    vup_error_t err = vup_no_error();
    size_t len = wp->m_len;

    while (!vup_is_error(err)) {
        ssize_t got = velkor_getdents(fd, buf.m_bytes, sizeof(buf));
        if (got == -1 && errno == EINTR)
            continue;
        if (got == -1) {
            /* A failure must not pass for the end of the directory. */
            err = vup_libc_error(errno, "Cannot read directory %s",
                                 wp->m_text);
            break;
        }
        if (got == 0)
            break;

        for (ssize_t off = 0; off < got && !vup_is_error(err); ) {
            const struct dirent *de =
                (const struct dirent *)(buf.m_bytes + off);
            off += de->d_reclen;
            if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
                continue;

            if (!walk_path_push(wp, de->d_name)) {
                err = vup_no_memory_error();
                break;
            }
            err = cleanup_entry(fd, de->d_name, wp, dev, erase, false);
            walk_path_pop(wp, len);
        }
    }
    return err;
}

/* The failure to unmount the entry at the walk's path, which the message
 * names by its absolute path. */
static vup_error_t
unmount_error(int code, const char *text)
{
    vup_fs_path_t p, abs;
    vup_error_t err;

    err = vup_fs_path_init_fmt(&p, "%s", text);
    if (vup_is_error(err))
        return err;
    if (vup_fs_path_is_absolute(&p))
        err = vup_fs_path_copy(&abs, &p);
    else
        err = vup_fs_path_to_absolute(&p, &abs);
    vup_fs_path_fini(&p);
    if (vup_is_error(err))
        return err;

    err = vup_libc_error(code, "Cannot unmount %s", vup_fs_path_cstring(&abs));
    vup_fs_path_fini(&abs);
    return err;
}

/* Removes the entry `name' of the directory open on `dirfd' (the walk's
 * path names it) bottom up when `erase' is set, unmounting every file
 * system mounted inside it after walking it; nothing is removed from a
 * mounted file system.  `top' marks the starting entry, which counts as on
 * its parent's device and is never unmounted itself. */
static vup_error_t
cleanup_entry(int dirfd, const char *name, struct walk_path *wp,
              dev_t parent_dev, bool erase, bool top)
{
    struct stat st;
    vup_error_t err;
    bool is_dir, mounted = false;

    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == -1)
        return vup_libc_error(errno, "Cannot get information of %s",
                              wp->m_text);

    is_dir = S_ISDIR(st.st_mode);
    if (top)
        parent_dev = st.st_dev;
    else if (st.st_dev != parent_dev)
        mounted = true;
    else {
        /* A bind mount keeps the device of its source, and a file may be
         * bound over a file. */
        int ret = velkor_is_mount_rootat(dirfd, name);
        if (ret == -1)
            return vup_libc_error(errno, "Cannot get information of %s",
                                  wp->m_text);
        mounted = ret == 1;
    }

    if (is_dir) {
        int fd = openat(dirfd, name,
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd == -1)
            return vup_libc_error(errno, "Cannot open directory %s",
                                  wp->m_text);
        /* The directory opened is the one walked, whatever stood at its
         * name a moment ago; its own device tells whether it is mounted
         * (a mount point cannot be renamed). */
        if (fstat(fd, &st) == -1) {
            err = vup_libc_error(errno, "Cannot get information of %s",
                                 wp->m_text);
            close(fd);
            return err;
        }
        if (!top && st.st_dev != parent_dev)
            mounted = true;
        err = cleanup_dir(fd, wp, st.st_dev, erase && !mounted);
        close(fd);
        if (vup_is_error(err))
            return err;
    }

    if (mounted && velkor_unmountat(dirfd, name, 0) == -1)
        return unmount_error(errno, wp->m_text);

    if (erase && unlinkat(dirfd, name, is_dir ? AT_REMOVEDIR : 0) == -1)
        return vup_libc_error(errno, is_dir ? "Cannot remove directory %s" :
                              "Cannot remove file %s", wp->m_text);

    return vup_no_error();
}

/* Removes the tree at the path `text', which is looked up from the
 * directory that holds it. */
static vup_error_t
cleanup_path(const char *text)
{
    struct walk_path wp;
    const char *name = text;
    vup_error_t err;
    int dirfd = AT_FDCWD;

    if (!walk_path_init(&wp, text))
        return vup_no_memory_error();

    const char *slash = strrchr(text, '/');
    if (slash != NULL) {
        /* The holding directory is opened by the text before the last
         * slash ("/" for a name right below the root). */
        size_t at = (size_t)(slash - text);
        char saved = wp.m_text[at == 0 ? 1 : at];

        wp.m_text[at == 0 ? 1 : at] = '\0';
        dirfd = open(wp.m_text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        wp.m_text[at == 0 ? 1 : at] = saved;
        if (dirfd == -1) {
            err = vup_libc_error(errno, "Cannot get information of %s",
                                 text);
            walk_path_fini(&wp);
            return err;
        }
        name = slash[1] != '\0' ? slash + 1 : ".";
    }

    err = cleanup_entry(dirfd, name, &wp, 0, true, true);

    if (dirfd != AT_FDCWD)
        close(dirfd);
    walk_path_fini(&wp);
    return err;
}

vup_error_t
vup_fs_cleanup(const vup_fs_path_t *p)
{
    const char *text = vup_fs_path_cstring(p);
    struct stat root, target;

    /* "/", "//", "/tmp/..", a link to "/": whatever the text, a path that
     * resolves to the root directory is refused before anything is
     * removed.  (A test case's own work directory, which the driver
     * removes through vup_fs_cleanup_workdir, never does.) */
    if (stat("/", &root) == -1)
        return vup_libc_error(errno, "Cannot get information of /");
    if (stat(text, &target) == 0 && target.st_dev == root.st_dev &&
        target.st_ino == root.st_ino)
        return vup_libc_error(EPERM, "Refusing to remove %s, the root "
                              "directory", text);
    return cleanup_path(text);
}

/* How many file systems stacked on a work directory its removal takes
 * off before it gives up. */
#define WORKDIR_MOUNTS_MAX 64

vup_error_t
vup_fs_cleanup_workdir(const char *text, dev_t dev, ino_t ino)
{
    struct walk_path wp;
    struct stat st;
    vup_error_t err;
    int fd;

    /* What the test case mounted on its directory itself goes first: a
     * root of a mount, or a directory of another device, stands at the
     * name until every mount there is gone. */
    for (int n = 0; ; n++) {
        int ret = velkor_is_mount_rootat(AT_FDCWD, text);
        if (ret == -1)
            return vup_libc_error(errno, "Cannot get information of %s",
                                  text);
        if (ret == 0) {
            if (lstat(text, &st) == -1)
                return vup_libc_error(errno, "Cannot get information of %s",
                                      text);
            if (!S_ISDIR(st.st_mode) || st.st_dev == dev)
                break;
        }
        if (n == WORKDIR_MOUNTS_MAX)
            return vup_libc_error(EBUSY, "Cannot unmount %s", text);
        if (velkor_unmountat(AT_FDCWD, text, 0) == -1)
            return vup_libc_error(errno, "Cannot unmount %s", text);
    }

    /* Only what is inside the directory that was made goes, through a
     * descriptor of it: whatever else now stands at its name (a symbolic
     * link the test case put there, say) is left alone. */
    fd = open(text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return vup_libc_error(errno, "Cannot open directory %s", text);
    if (fstat(fd, &st) == -1) {
        err = vup_libc_error(errno, "Cannot get information of %s", text);
        close(fd);
        return err;
    }
    if (st.st_dev != dev || st.st_ino != ino) {
        close(fd);
        return vup_libc_error(EEXIST, "%s is no longer the directory that "
                              "was made", text);
    }

    if (!walk_path_init(&wp, text)) {
        close(fd);
        return vup_no_memory_error();
    }
    err = cleanup_dir(fd, &wp, dev, true);
    walk_path_fini(&wp);
    close(fd);
    if (!vup_is_error(err) && rmdir(text) == -1)
        err = vup_libc_error(errno, "Cannot remove directory %s", text);
    return err;
}
