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
    char *text, *out;
    vup_error_t err;

    err = vup_text_format_ap(&text, fmt, ap);
    if (vup_is_error(err))
        return err;

    PRE(strlen(text) > 0);

    /* In place, in one pass: the text only gets shorter. */
    out = text;
    for (const char *in = text; *in != '\0'; in++)
        if (*in != '/' || out == text || out[-1] != '/')
            *out++ = *in;
    if (out - text > 1 && out[-1] == '/')
        out--;
    *out = '\0';

    err = vup_dynstr_append_fmt(d, "%s", text);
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
    /* What comes before the last slash of a normalised path is one too;
     * it is taken as it is, whatever its length. */
    vup_error_t err = vup_dynstr_init_substr(&bp->m_data, &p->m_data, 0,
                                             endpos);
    if (vup_is_error(err))
        return err;
    vup_object_init(&bp->m_object);
    return vup_no_error();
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
 * entries go.  The path text serves the messages only.
 *
 * The walk keeps its place in a list of levels, one per directory on the
 * way down, not on the C stack, and holds a few of those directories open:
 * the shallowest ones and the deepest ones.  A directory whose descriptor
 * was given up is opened again on the way back up, as ".." of the
 * directory just walked, and must then be the very directory (device and
 * inode) that was entered; it is read again from its start.  Where entries
 * are removed, those walked are gone by then; in a mounted file system,
 * whose entries stay, the reading goes on after the name of the directory
 * just walked.
 *
 * A file system mounted on an entry, the top one too, is walked for what
 * is mounted inside it, taken off, and the entry is looked at again, until
 * nothing is mounted on it; only then does the entry itself go, and none
 * of the files of a mounted file system ever does. */

/* Directories held open at once; the first few levels keep theirs. */
#define WALK_SLOTS 16
#define WALK_PINNED 4
/* Levels held without taking memory. */
#define WALK_LOCAL_LEVELS 32
/* How many file systems stacked on one entry the walk takes off before it
 * gives up. */
#define WALK_UNMOUNTS_MAX 64

/* The path of the entry being removed, grown in place on the way down and
 * cut back on the way up.  A test-case run removes its work directory
 * after every test case, between two forks: a shallow walk needs no memory
 * of its own. */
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

/* A directory held open, with what was read of it and not yet walked. */
struct walk_slot {
    int m_fd;           /* -1: free */
    size_t m_level;
    off_t m_batch;      /* where in the directory m_buf was read from; -1:
                         * not known */
    size_t m_len;
    size_t m_pos;
    union {
        struct dirent m_first;
        char m_bytes[512];  /* a work directory holds a few entries */
    } m_buf;
};

/* A directory on the way down.  Level 0 is the directory that holds the
 * top entry; it is never read. */
struct walk_level {
    dev_t m_dev;
    ino_t m_ino;
    size_t m_len;       /* length of its path text */
    size_t m_name;      /* where the entry in hand starts in the path text */
    int m_slot;         /* -1: not open */
    unsigned m_unmounts;  /* file systems taken off the entry in hand */
    bool m_erase;       /* its entries go */
    bool m_mounted;     /* a file system whose root it is: taken off once
                         * walked */
    bool m_resume;      /* read again: skip to after m_after */
    off_t m_batch;      /* where the entry in hand was read: the batch */
    size_t m_next;      /* and the place after it in that batch */
};

struct walk {
    struct walk_path m_path;
    struct walk_level *m_levels;
    size_t m_depth;
    size_t m_nlevels;
    int m_top_fd;       /* the directory of level 0, open throughout */
    bool m_again;       /* look at the entry in hand again */
    const struct stat *m_made;  /* what the top entry must be, if given */
    char m_after[sizeof(((struct dirent *)0)->d_name)];
    struct walk_level m_local[WALK_LOCAL_LEVELS];
    struct walk_slot m_slots[WALK_SLOTS];
};

static int
level_fd(const struct walk *w, size_t level)
{
    if (level == 0)
        return w->m_top_fd;
    return w->m_slots[w->m_levels[level].m_slot].m_fd;
}

static const char *
entry_name(const struct walk *w)
{
    return w->m_path.m_text + w->m_levels[w->m_depth].m_name;
}

/* Gives `fd' a slot for `level', closing the descriptor of the shallowest
 * level past the first few when all are taken.  (Those hold the level in
 * hand and its parents, so the one given up is never the one read.) */
static void
take_slot(struct walk *w, size_t level, int fd)
{
    struct walk_slot *s = NULL;

    for (size_t i = 0; i < WALK_SLOTS; i++) {
        struct walk_slot *c = &w->m_slots[i];
        if (c->m_fd == -1) {
            s = c;
            break;
        }
        if (c->m_level > WALK_PINNED && (s == NULL || c->m_level < s->m_level))
            s = c;
    }
    if (s->m_fd != -1) {
        w->m_levels[s->m_level].m_slot = -1;
        close(s->m_fd);
    }
    s->m_fd = fd;
    s->m_level = level;
    s->m_batch = -1;
    s->m_len = s->m_pos = 0;
    w->m_levels[level].m_slot = (int)(s - w->m_slots);
}

/* The failure to unmount the entry at the walk's path, which the message
 * names by its absolute path. */
static vup_error_t
unmount_error(int code, const char *text, bool no_proc)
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

    err = vup_libc_error(code, no_proc ? "Cannot unmount %s: /proc is not "
                         "mounted, and unmounting needs its /proc/self/fd" :
                         "Cannot unmount %s", vup_fs_path_cstring(&abs));
    vup_fs_path_fini(&abs);
    return err;
}

/* Takes the file system mounted on the entry in hand off it; the entry is
 * then looked at again, as there may be another one below. */
static vup_error_t
unmount_entry(struct walk *w)
{
    struct walk_level *l = &w->m_levels[w->m_depth];

    if (l->m_unmounts == WALK_UNMOUNTS_MAX)
        return unmount_error(EBUSY, w->m_path.m_text, false);
    if (velkor_unmountat(level_fd(w, w->m_depth), entry_name(w), 0) == -1) {
        /* The entry is reached through /proc/self/fd, which must be
         * there. */
        int code = errno;
        return unmount_error(code, w->m_path.m_text, code == ENOENT &&
                             access("/proc/self/fd", F_OK) == -1);
    }
    l->m_unmounts++;
    w->m_again = true;
    return vup_no_error();
}

static vup_error_t
not_made_error(const char *text)
{
    return vup_libc_error(EEXIST, "%s is no longer the directory that was "
                          "made", text);
}

/* Opens the directory entry in hand, found `mounted' or not so far, and
 * goes down into it. */
static vup_error_t
enter(struct walk *w, bool mounted)
{
    const char *text = w->m_path.m_text;
    struct stat st;
    vup_error_t err;
    int fd;

    fd = openat(level_fd(w, w->m_depth), entry_name(w),
                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return vup_libc_error(errno, "Cannot open directory %s", text);
    /* The directory opened is the one walked, whatever stood at its name
     * a moment ago; its own device tells whether it is mounted (a mount
     * point cannot be renamed). */
    if (fstat(fd, &st) == -1) {
        err = vup_libc_error(errno, "Cannot get information of %s", text);
        close(fd);
        return err;
    }
    const struct walk_level *parent = &w->m_levels[w->m_depth];
    mounted = mounted || st.st_dev != parent->m_dev;
    if (!mounted && w->m_depth == 0 && w->m_made != NULL &&
        (st.st_dev != w->m_made->st_dev || st.st_ino != w->m_made->st_ino)) {
        close(fd);
        return not_made_error(text);
    }

    if (w->m_depth + 1 == w->m_nlevels) {
        size_t n = w->m_nlevels * 2;
        struct walk_level *levels = w->m_levels == w->m_local ? NULL :
                                    w->m_levels;
        levels = realloc(levels, n * sizeof(*levels));
        if (levels == NULL) {
            close(fd);
            return vup_no_memory_error();
        }
        if (w->m_levels == w->m_local)
            memcpy(levels, w->m_local, sizeof(w->m_local));
        w->m_levels = levels;
        w->m_nlevels = n;
    }

    bool erase = w->m_levels[w->m_depth].m_erase && !mounted;
    struct walk_level *l = &w->m_levels[++w->m_depth];
    l->m_dev = st.st_dev;
    l->m_ino = st.st_ino;
    l->m_len = w->m_path.m_len;
    l->m_name = 0;
    l->m_unmounts = 0;
    l->m_erase = erase;
    l->m_mounted = mounted;
    l->m_resume = false;
    l->m_batch = -1;
    l->m_next = 0;
    take_slot(w, w->m_depth, fd);
    return vup_no_error();
}

/* Looks at the entry in hand: goes down into a directory, unmounts what is
 * mounted on anything else or removes it. */
static vup_error_t
visit(struct walk *w)
{
    const struct walk_level *l = &w->m_levels[w->m_depth];
    const char *text = w->m_path.m_text;
    int dirfd = level_fd(w, w->m_depth);
    struct stat st;

    if (fstatat(dirfd, entry_name(w), &st, AT_SYMLINK_NOFOLLOW) == -1)
        return vup_libc_error(errno, "Cannot get information of %s", text);

    /* The kernel is asked whether the entry is the root of a mount: a
     * bind mount keeps the device of its source, a file may be bound over
     * a file, and the files of an overlay report the devices of its
     * layers.  Only where it cannot tell does a device that differs from
     * the directory's mean a mount. */
    int ret = velkor_is_mount_rootat(dirfd, entry_name(w));
    if (ret == -1)
        return vup_libc_error(errno, "Cannot get information of %s", text);
    bool mounted = ret == VELKOR_MOUNT_ROOT_UNKNOWN ? st.st_dev != l->m_dev :
                   ret == 1;

    if (S_ISDIR(st.st_mode))
        return enter(w, mounted);
    if (mounted)
        return unmount_entry(w);
    if (w->m_depth == 0 && w->m_made != NULL)
        return not_made_error(text);
    if (l->m_erase && unlinkat(dirfd, entry_name(w), 0) == -1)
        return vup_libc_error(errno, "Cannot remove file %s", text);
    return vup_no_error();
}

/* The next entry of the directory in hand, or NULL at its end. */
static vup_error_t
next_entry(struct walk *w, const char **name)
{
    struct walk_level *l = &w->m_levels[w->m_depth];
    struct walk_slot *s = &w->m_slots[l->m_slot];

    for (;;) {
        if (s->m_pos >= s->m_len) {
            /* Only a directory whose entries stay is ever read again from
             * a remembered place. */
            s->m_batch = l->m_erase ? -1 : lseek(s->m_fd, 0, SEEK_CUR);
            ssize_t got = velkor_getdents(s->m_fd, s->m_buf.m_bytes,
                                          sizeof(s->m_buf));
            if (got == -1 && errno == EINTR)
                continue;
            /* A failure must not pass for the end of the directory. */
            if (got == -1)
                return vup_libc_error(errno, "Cannot read directory %s",
                                      w->m_path.m_text);
            if (got == 0) {
                /* (Read again, it no longer holds the directory walked
                 * last: what followed it is not known.) */
                l->m_resume = false;
                *name = NULL;
                return vup_no_error();
            }
            s->m_len = (size_t)got;
            s->m_pos = 0;
        }

        const struct dirent *de =
            (const struct dirent *)(s->m_buf.m_bytes + s->m_pos);
        s->m_pos += de->d_reclen;
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        if (l->m_resume) {
            l->m_resume = strcmp(de->d_name, w->m_after) != 0;
            continue;
        }
        l->m_batch = s->m_batch;
        l->m_next = s->m_pos;
        *name = de->d_name;
        return vup_no_error();
    }
}

/* Goes on reading the directory `l', just opened again on the slot `s',
 * after the entry m_after: its batch is read again from where it was read
 * before, and must hold that entry where it was.  Otherwise (or when the
 * directory cannot be read from there) the reading starts again from the
 * start and skips up to that entry by its name. */
static void
resume_after(struct walk *w, struct walk_level *l, struct walk_slot *s)
{
    l->m_resume = true;
    if (l->m_batch == -1 || lseek(s->m_fd, l->m_batch, SEEK_SET) == -1)
        return;
    ssize_t got;
    do
        got = velkor_getdents(s->m_fd, s->m_buf.m_bytes, sizeof(s->m_buf));
    while (got == -1 && errno == EINTR);
    if (got > 0 && l->m_next <= (size_t)got) {
        size_t pos = 0;
        const struct dirent *de = NULL;
        while (pos < l->m_next) {
            de = (const struct dirent *)(s->m_buf.m_bytes + pos);
            pos += de->d_reclen;
        }
        if (pos == l->m_next && de != NULL &&
            strcmp(de->d_name, w->m_after) == 0) {
            s->m_batch = l->m_batch;
            s->m_len = (size_t)got;
            s->m_pos = pos;
            l->m_resume = false;
            return;
        }
    }
    s->m_len = s->m_pos = 0;
    if (lseek(s->m_fd, 0, SEEK_SET) == -1)
        l->m_batch = -1;
}

/* Goes back up from the directory in hand, read to its end: its parent is
 * opened again if need be, then what is mounted on the directory comes
 * off, or the directory goes. */
static vup_error_t
leave(struct walk *w)
{
    struct walk_level *dir = &w->m_levels[w->m_depth];
    struct walk_level *parent = &w->m_levels[w->m_depth - 1];
    struct walk_slot *s = &w->m_slots[dir->m_slot];

    if (w->m_depth - 1 > 0 && parent->m_slot == -1) {
        struct stat st;
        int fd = openat(s->m_fd, "..",
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int code = fd == -1 || fstat(fd, &st) == -1 ? errno :
                   st.st_dev != parent->m_dev || st.st_ino != parent->m_ino ?
                   ENOENT : 0;
        if (code != 0) {
            if (fd != -1)
                close(fd);
            walk_path_pop(&w->m_path, parent->m_len);
            return vup_libc_error(code, fd == -1 ? "Cannot open directory %s" :
                                  code == ENOENT ? "Directory %s was moved "
                                  "while it was being removed" :
                                  "Cannot get information of %s",
                                  w->m_path.m_text);
        }
        close(s->m_fd);
        s->m_fd = fd;
        s->m_level = w->m_depth - 1;
        s->m_len = s->m_pos = 0;
        parent->m_slot = dir->m_slot;
        /* Entries walked in a mounted file system are still there: the
         * reading goes on where it was. */
        if (!parent->m_erase) {
            snprintf(w->m_after, sizeof(w->m_after), "%s",
                     w->m_path.m_text + parent->m_name);
            resume_after(w, parent, s);
        }
    } else {
        close(s->m_fd);
        s->m_fd = -1;
    }
    dir->m_slot = -1;
    w->m_depth--;

    if (dir->m_mounted)
        return unmount_entry(w);
    if (parent->m_erase &&
        unlinkat(level_fd(w, w->m_depth), entry_name(w), AT_REMOVEDIR) == -1)
        return vup_libc_error(errno, "Cannot remove directory %s",
                              w->m_path.m_text);
    return vup_no_error();
}

static vup_error_t
walk_run(struct walk *w)
{
    vup_error_t err = vup_no_error();

    w->m_again = true;
    while (!vup_is_error(err)) {
        if (w->m_again) {
            w->m_again = false;
            err = visit(w);
            continue;
        }
        if (w->m_depth == 0)
            break;

        struct walk_level *l = &w->m_levels[w->m_depth];
        const char *name = NULL;
        walk_path_pop(&w->m_path, l->m_len);
        err = next_entry(w, &name);
        if (vup_is_error(err))
            break;
        if (name == NULL) {
            err = leave(w);
            continue;
        }
        if (!walk_path_push(&w->m_path, name)) {
            err = vup_no_memory_error();
            break;
        }
        l->m_name = w->m_path.m_len - strlen(name);
        l->m_unmounts = 0;
        err = visit(w);
    }

    for (size_t i = 0; i < WALK_SLOTS; i++)
        if (w->m_slots[i].m_fd != -1)
            close(w->m_slots[i].m_fd);
    return err;
}

/* Removes the tree at the path `text', which is looked up from the
 * directory that holds it.  With `made', the top entry, once what is
 * mounted on it is off, must be that directory, or nothing is removed. */
static vup_error_t
cleanup_path(const char *text, const struct stat *made)
{
    struct walk w;
    struct stat st;
    vup_error_t err;
    const char *slash = strrchr(text, '/');

    if (!walk_path_init(&w.m_path, text))
        return vup_no_memory_error();

    /* The holding directory is opened by the text before the last slash
     * ("/" for a name right below the root). */
    size_t at = slash == NULL ? 0 : (size_t)(slash - text);
    size_t cut = slash == NULL ? 0 : at == 0 ? 1 : at;
    char saved = w.m_path.m_text[cut];
    w.m_path.m_text[cut] = '\0';
    w.m_top_fd = open(slash == NULL ? "." : w.m_path.m_text,
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    w.m_path.m_text[cut] = saved;
    if (w.m_top_fd == -1 || fstat(w.m_top_fd, &st) == -1) {
        err = vup_libc_error(errno, "Cannot get information of %s", text);
        if (w.m_top_fd != -1)
            close(w.m_top_fd);
        walk_path_fini(&w.m_path);
        return err;
    }

    w.m_levels = w.m_local;
    w.m_nlevels = WALK_LOCAL_LEVELS;
    w.m_depth = 0;
    w.m_made = made;
    for (size_t i = 0; i < WALK_SLOTS; i++)
        w.m_slots[i].m_fd = -1;
    w.m_levels[0] = (struct walk_level){
        .m_dev = st.st_dev,
        .m_ino = st.st_ino,
        .m_len = at,
        .m_name = slash == NULL ? 0 : at + 1,
        .m_slot = -1,
        .m_erase = true,
        .m_batch = -1,
    };

    err = walk_run(&w);

    if (w.m_levels != w.m_local)
        free(w.m_levels);
    close(w.m_top_fd);
    walk_path_fini(&w.m_path);
    return err;
}

vup_error_t
vup_fs_cleanup(const vup_fs_path_t *p)
{
    const char *text = vup_fs_path_cstring(p);
    const char *slash = strrchr(text, '/');
    const char *leaf = slash == NULL ? text : slash + 1;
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
    /* "." and ".." name a directory that holds the walk's own way in: it
     * could only be emptied, never removed. */
    if (strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0)
        return vup_libc_error(EINVAL, "Refusing to remove %s, whose last "
                              "component is '%s'", text, leaf);
    return cleanup_path(text, NULL);
}

vup_error_t
vup_fs_cleanup_workdir(const char *text, dev_t dev, ino_t ino)
{
    struct stat made;

    made.st_dev = dev;
    made.st_ino = ino;
    return cleanup_path(text, &made);
}
