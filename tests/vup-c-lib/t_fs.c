/* Paths, file status, access checks and tree removal of the C binding. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common.h"

static void
make_file(const char *path, mode_t mode)
{
    /* The file is opened with 0644 and then given mode by chmod, because open's mode is reduced by
       the umask while chmod sets the bits exactly. Modes such as 0 or 0750 therefore arrive as
       asked. An existing file is truncated. */
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1)
        vup_tc_fail("Cannot create %s: %s", path, strerror(errno));
    close(fd);
    if (chmod(path, mode) == -1)
        vup_tc_fail("Cannot chmod %s: %s", path, strerror(errno));
}

static void
make_dir(const char *path)
{
    /* Any failure fails the case, EEXIST included, so each fixture path may be made only once. */
    if (mkdir(path, 0755) == -1)
        vup_tc_fail("Cannot create %s: %s", path, strerror(errno));
}

static bool
exists(const char *path)
{
    struct stat st;
    /* lstat is used so that a symbolic link counts as existing whether or not its target does, and
       links are never followed. */
    return lstat(path, &st) == 0;
}

VUP_TC(normalise);
VUP_TC_HEAD(normalise, tc)
{
    vup_tc_set_md_var(tc, "descr", "Path texts are normalised; root and "
                      "absolute paths are recognised");
}
VUP_TC_BODY(normalise, tc)
{
    const struct {
        const char *in, *out;
        bool root, absolute;
    } cases[] = {
        { "/", "/", true, true },
        { "///", "/", true, true },
        { "////", "/", true, true },
        { "///a", "/a", false, true },
        { "///a///", "/a", false, true },
        { "//a//", "/a", false, true },
        { "a////", "a", false, false },
        { "a//b//c///", "a/b/c", false, false },
        { "../foo", "../foo", false, false },
        { "./a/../b", "./a/../b", false, false },
        { "100%", "100%", false, false },
    };

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        vup_fs_path_t p;
        /* Passing the text through "%s" keeps the '%' of "100%" from being read as a conversion.
           The table expects repeated and trailing slashes collapsed, with "." and ".." left as
           they are. */
        CHECK_OK(vup_fs_path_init_fmt(&p, "%s", cases[i].in));
        CHECK_STREQ(vup_fs_path_cstring(&p), cases[i].out);
        if (vup_fs_path_is_root(&p) != cases[i].root ||
            vup_fs_path_is_absolute(&p) != cases[i].absolute)
            vup_tc_fail("Wrong root or absolute answer for '%s'",
                        cases[i].in);
        vup_fs_path_fini(&p);
    }

    vup_fs_path_t a, b;
    /* "x//" + "/" + "y" gives "x///y", which normalises to "x/y" just as "x/y/" does. Equality
       compares the normalised forms. */
    CHECK_OK(vup_fs_path_init_fmt(&a, "%s/%s", "x//", "y"));
    CHECK_OK(vup_fs_path_init_fmt(&b, "x/y/"));
    VUP_CHECK(vup_equal_fs_path_fs_path(&a, &b));
    vup_fs_path_fini(&b);
    /* b is finalised before the copy because vup_fs_path_copy initialises its target afresh.
       Appending to the copy must leave a unchanged. */
    CHECK_OK(vup_fs_path_copy(&b, &a));
    VUP_CHECK(vup_equal_fs_path_fs_path(&a, &b));
    CHECK_OK(vup_fs_path_append_fmt(&b, "z"));
    VUP_CHECK(!vup_equal_fs_path_fs_path(&a, &b));
    vup_fs_path_fini(&b);
    vup_fs_path_fini(&a);
}

VUP_TC(long_paths);
VUP_TC_HEAD(long_paths, tc)
{
    vup_tc_set_md_var(tc, "descr", "Paths of 400,000 components, made from "
                      "one text and by appending one component at a time, "
                      "are normalised and cut correctly");
    vup_tc_set_md_var(tc, "timeout", "120");
}
VUP_TC_BODY(long_paths, tc)
{
    const size_t n = 400000;
    /* text is n copies of "a//" (3n bytes plus terminator). want is n copies of "a/" with the last
       slash replaced by the terminator at 2n-1. For n = 2 that gives "a//a//" and "a/a". */
    char *text = malloc(3 * n + 1), *want = malloc(2 * n + 1);
    VUP_CHECK(text != NULL && want != NULL);
    for (size_t i = 0; i < n; i++) {
        memcpy(text + 3 * i, "a//", 3);
        memcpy(want + 2 * i, "a/", 2);
    }
    text[3 * n] = '\0';
    want[2 * n - 1] = '\0';

    vup_fs_path_t p, q, bp;
    CHECK_OK(vup_fs_path_init_fmt(&p, "%s", text));
    CHECK_STREQ(vup_fs_path_cstring(&p), want);

    CHECK_OK(vup_fs_path_init_fmt(&q, "a"));
    /* q starts at "a" and receives n-1 appends of "a/" whose trailing slash is dropped. It ends
       with the same n components as p, built one at a time. */
    for (size_t i = 1; i < n; i++)
        CHECK_OK(vup_fs_path_append_fmt(&q, "a/"));
    VUP_CHECK(vup_equal_fs_path_fs_path(&p, &q));

    CHECK_OK(vup_fs_path_branch_path(&q, &bp));
    /* Moving the terminator to 2n-3 removes the last "/a" from want. For n = 2, "a/a" becomes "a",
       the expected branch path. */
    want[2 * n - 3] = '\0';
    CHECK_STREQ(vup_fs_path_cstring(&bp), want);

    vup_fs_path_fini(&bp);
    vup_fs_path_fini(&q);
    vup_fs_path_fini(&p);
    free(text);
    free(want);
}

VUP_TC(parts);
VUP_TC_HEAD(parts, tc)
{
    vup_tc_set_md_var(tc, "descr", "Branch path, leaf name and appending "
                      "of components");
}
VUP_TC_BODY(parts, tc)
{
    const struct {
        const char *in, *branch, *leaf;
    } cases[] = {
        { ".", ".", "." },
        { "foo", ".", "foo" },
        { "foo/bar", "foo", "bar" },
        { "/foo", "/", "foo" },
        { "/foo/bar", "/foo", "bar" },
        { "/", "/", "" },
    };

    /* A path with one component branches to ".". The root is its own branch and has an empty leaf. */
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        vup_fs_path_t p, bp;
        vup_dynstr_t leaf;

        CHECK_OK(vup_fs_path_init_fmt(&p, "%s", cases[i].in));
        CHECK_OK(vup_fs_path_branch_path(&p, &bp));
        CHECK_OK(vup_fs_path_leaf_name(&p, &leaf));
        CHECK_STREQ(vup_fs_path_cstring(&bp), cases[i].branch);
        CHECK_STREQ(vup_dynstr_cstring(&leaf), cases[i].leaf);
        vup_dynstr_fini(&leaf);
        vup_fs_path_fini(&bp);
        vup_fs_path_fini(&p);
    }

    const struct {
        const char *base, *comp, *out;
    } appends[] = {
        { "foo", "bar", "foo/bar" },
        { "foo", "/bar", "foo/bar" },
        { "foo", "bar//baz/", "foo/bar/baz" },
        { "/", "bar", "/bar" },
        { "/", "/bar", "/bar" },
        { "foo", "/", "foo" },
        { "/", "/", "/" },
    };

    /* A leading slash on the appended text does not make it absolute; it is joined under the base.
       Appending "/" adds nothing. */
    for (size_t i = 0; i < sizeof(appends) / sizeof(appends[0]); i++) {
        vup_fs_path_t p;

        CHECK_OK(vup_fs_path_init_fmt(&p, "%s", appends[i].base));
        CHECK_OK(vup_fs_path_append_fmt(&p, "%s", appends[i].comp));
        CHECK_STREQ(vup_fs_path_cstring(&p), appends[i].out);
        vup_fs_path_fini(&p);
    }

    vup_fs_path_t p, q;
    CHECK_OK(vup_fs_path_init_fmt(&p, "a"));
    CHECK_OK(vup_fs_path_init_fmt(&q, "/b/c"));
    /* vup_fs_path_append_path follows the same rule: the absolute "/b/c" is joined under "a". */
    CHECK_OK(vup_fs_path_append_path(&p, &q));
    CHECK_STREQ(vup_fs_path_cstring(&p), "a/b/c");
    vup_fs_path_fini(&q);
    vup_fs_path_fini(&p);
}

VUP_TC(absolute);
VUP_TC_HEAD(absolute, tc)
{
    vup_tc_set_md_var(tc, "descr", "A relative path made absolute names "
                      "the same file");
}
VUP_TC_BODY(absolute, tc)
{
    vup_fs_path_t rel, abs, cwd;
    vup_fs_stat_t st1, st2;
    char want[4096];

    make_dir("sub");
    make_file("sub/file", 0644);

    CHECK_OK(vup_fs_getcwd(&cwd));
    CHECK_OK(vup_fs_path_init_fmt(&rel, "sub//file"));
    /* The expected text is getcwd's answer plus the normalised "sub/file". Equal device and inode
       show that the relative and absolute paths reach the same file. */
    CHECK_OK(vup_fs_path_to_absolute(&rel, &abs));
    VUP_CHECK(vup_fs_path_is_absolute(&abs));
    snprintf(want, sizeof(want), "%s/sub/file", vup_fs_path_cstring(&cwd));
    CHECK_STREQ(vup_fs_path_cstring(&abs), want);

    CHECK_OK(vup_fs_stat_init(&st1, &rel));
    CHECK_OK(vup_fs_stat_init(&st2, &abs));
    VUP_CHECK(vup_fs_stat_get_device(&st1) == vup_fs_stat_get_device(&st2));
    VUP_CHECK(vup_fs_stat_get_inode(&st1) == vup_fs_stat_get_inode(&st2));

    vup_fs_stat_fini(&st2);
    vup_fs_stat_fini(&st1);
    vup_fs_path_fini(&abs);
    vup_fs_path_fini(&rel);
    vup_fs_path_fini(&cwd);
}

VUP_TC(stat);
VUP_TC_HEAD(stat, tc)
{
    vup_tc_set_md_var(tc, "descr", "File status: types, permission bits, "
                      "copies and the lstat error");
}
VUP_TC_BODY(stat, tc)
{
    const struct {
        const char *name;
        const int *type;
    } cases[] = {
        { "dir", &vup_fs_stat_dir_type },
        { "file", &vup_fs_stat_reg_type },
        { "link", &vup_fs_stat_lnk_type },
        { "fifo", &vup_fs_stat_fifo_type },
        { "/dev/null", &vup_fs_stat_chr_type },
    };

    make_dir("dir");
    make_file("file", 0750);
    /* "link" points at a directory but must report the link type, so vup_fs_stat_init does not
       follow links. */
    if (symlink("dir", "link") == -1 || mkfifo("fifo", 0644) == -1)
        vup_tc_fail("Cannot make the fixture: %s", strerror(errno));

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        vup_fs_path_t p;
        vup_fs_stat_t st;

        CHECK_OK(vup_fs_path_init_fmt(&p, "%s", cases[i].name));
        CHECK_OK(vup_fs_stat_init(&st, &p));
        /* Types are compared with the library's exported constants, whose values this test does
           not assume. /dev/null supplies the character device. */
        if (vup_fs_stat_get_type(&st) != *cases[i].type)
            vup_tc_fail("%s has type %d", cases[i].name,
                        vup_fs_stat_get_type(&st));
        vup_fs_stat_fini(&st);
        vup_fs_path_fini(&p);
    }

    vup_fs_path_t p;
    vup_fs_stat_t st, st2;
    CHECK_OK(vup_fs_path_init_fmt(&p, "file"));
    CHECK_OK(vup_fs_stat_init(&st, &p));
    /* The original is finalised before the bits are read, so the checks prove the copy stands on
       its own. Mode 0750 means owner rwx, group r-x and nothing for others. */
    vup_fs_stat_copy(&st2, &st);
    vup_fs_stat_fini(&st);
    VUP_CHECK(vup_fs_stat_is_owner_readable(&st2));
    VUP_CHECK(vup_fs_stat_is_owner_writable(&st2));
    VUP_CHECK(vup_fs_stat_is_owner_executable(&st2));
    VUP_CHECK(vup_fs_stat_is_group_readable(&st2));
    VUP_CHECK(!vup_fs_stat_is_group_writable(&st2));
    VUP_CHECK(vup_fs_stat_is_group_executable(&st2));
    VUP_CHECK(!vup_fs_stat_is_other_readable(&st2));
    VUP_CHECK(!vup_fs_stat_is_other_writable(&st2));
    VUP_CHECK(!vup_fs_stat_is_other_executable(&st2));
    vup_fs_stat_fini(&st2);
    vup_fs_path_fini(&p);

    /* The failed stat, once rendered and freed, must leave the object balance unchanged. */
    ssize_t before = vup_object_balance();
    CHECK_OK(vup_fs_path_init_fmt(&p, "missing"));
    vup_error_t err = vup_fs_stat_init(&st, &p);
    VUP_CHECK(vup_is_error(err));
    VUP_CHECK_EQUAL(vup_libc_error_code(err), ENOENT);
    char buf[1024], want[1024];
    snprintf(want, sizeof(want), "Cannot get information of missing; "
             "lstat(2) failed: %s", strerror(ENOENT));
    CHECK_STREQ(render_and_free(err, buf, sizeof(buf)), want);
    vup_fs_path_fini(&p);
    VUP_CHECK_EQUAL(vup_object_balance(), before);
}

VUP_TC(exists);
VUP_TC_HEAD(exists, tc)
{
    vup_tc_set_md_var(tc, "descr", "Existence: a missing file is no error, "
                      "a file below a regular file is");
}
VUP_TC_BODY(exists, tc)
{
    vup_fs_path_t p;
    bool b = false;

    /* Mode 0 shows that existence needs no permission on the file itself. */
    make_file("file", 0);

    CHECK_OK(vup_fs_path_init_fmt(&p, "file"));
    CHECK_OK(vup_fs_exists(&p, &b));
    VUP_CHECK(b);
    vup_fs_path_fini(&p);

    CHECK_OK(vup_fs_path_init_fmt(&p, "missing"));
    /* b is preset to true, so reading false afterwards proves the call wrote the answer. */
    b = true;
    CHECK_OK(vup_fs_exists(&p, &b));
    VUP_CHECK(!b);
    vup_fs_path_fini(&p);

    CHECK_OK(vup_fs_path_init_fmt(&p, "file/below"));
    /* Going below a regular file fails with ENOTDIR. Unlike a missing entry (ENOENT), this is
       reported as a libc error. */
    vup_error_t err = vup_fs_exists(&p, &b);
    VUP_CHECK(vup_is_error(err));
    VUP_CHECK(vup_error_is(err, "libc"));
    VUP_CHECK_EQUAL(vup_libc_error_code(err), ENOTDIR);
    vup_error_free(err);
    vup_fs_path_fini(&p);
}

static bool
may_access(const char *path, int mode)
{
    vup_fs_path_t p;
    vup_error_t err;

    /* Returns whether vup_fs_eaccess grants mode on path. A refusal must render as the EACCES
       access-check message, otherwise the case fails inside CHECK_STREQ, and the error is freed in
       both cases. */
    CHECK_OK(vup_fs_path_init_fmt(&p, "%s", path));
    err = vup_fs_eaccess(&p, mode);
    vup_fs_path_fini(&p);
    if (!vup_is_error(err))
        return true;

    char buf[1024], want[1024];
    snprintf(want, sizeof(want), "Access check failed: %s",
             strerror(EACCES));
    CHECK_STREQ(render_and_free(err, buf, sizeof(buf)), want);
    return false;
}

VUP_TC(eaccess_root);
VUP_TC_HEAD(eaccess_root, tc)
{
    vup_tc_set_md_var(tc, "descr", "Access checks for root: everything "
                      "but executing a file without execute bits");
    vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(eaccess_root, tc)
{
    make_file("f644", 0644);
    make_file("f000", 0);
    make_file("f001", 01);

    /* Root reads and writes regardless of the bits, but executing needs at least one execute bit.
       0644 is refused, while 01, which only others may execute, is granted. */
    VUP_CHECK(!may_access("f644", vup_fs_access_x));
    VUP_CHECK(may_access("f000", vup_fs_access_r));
    VUP_CHECK(may_access("f000", vup_fs_access_w));
    VUP_CHECK(may_access("f001", vup_fs_access_x));
    VUP_CHECK(may_access("f000", vup_fs_access_f));
}

VUP_TC(eaccess_user);
VUP_TC_HEAD(eaccess_user, tc)
{
    vup_tc_set_md_var(tc, "descr", "Access checks for an unprivileged "
                      "user: owner, group and other bits");
    vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(eaccess_user, tc)
{
    const uid_t user = 4242;
    const gid_t member = 4343, stranger = 4444;
    const struct {
        const char *name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        int ask;
        bool granted;
    } cases[] = {
        { "own_r", user, stranger, 0400, vup_fs_access_r, true },
        { "own_no_r", user, stranger, 0044, vup_fs_access_r, false },
        { "own_rx", user, stranger, 0600, vup_fs_access_r | vup_fs_access_x,
          true },
        { "own_x", user, stranger, 0600, vup_fs_access_x, false },
        { "grp_r", 0, member, 0040, vup_fs_access_r, true },
        { "grp_w", 0, member, 0020, vup_fs_access_w, true },
        { "grp_no_other", 0, member, 0004, vup_fs_access_r, false },
        { "other_r", 0, stranger, 0004, vup_fs_access_r, true },
        { "other_no_grp", 0, stranger, 0040, vup_fs_access_r, false },
        { "exists", 0, stranger, 0, vup_fs_access_f, true },
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);

    /* The fixture is made as root; the checks run as the user. */
    for (size_t i = 0; i < n; i++) {
        /* Each file is made and given away while still root. Ownership then decides which class of
           bits applies once the identity changes. */
        make_file(cases[i].name, cases[i].mode);
        if (chown(cases[i].name, cases[i].uid, cases[i].gid) == -1)
            vup_tc_fail("Cannot chown: %s", strerror(errno));
    }
    /* Mode 0755 on the work directory lets the unprivileged user reach the files in it. */
    if (chmod(".", 0755) == -1)
        vup_tc_fail("Cannot chmod: %s", strerror(errno));
    /* setgroups and setegid need privilege, so they come before seteuid gives it up. The real uid
       stays 0, which is what lets seteuid(0) take root back later. */
    if (setgroups(1, &member) == -1 || setegid(stranger) == -1 ||
        seteuid(user) == -1)
        vup_tc_skip("Cannot take on another identity: %s", strerror(errno));

    bool got[sizeof(cases) / sizeof(cases[0])];
    for (size_t i = 0; i < n; i++) {
        vup_fs_path_t p;
        CHECK_OK(vup_fs_path_init_fmt(&p, "%s", cases[i].name));
        vup_error_t err = vup_fs_eaccess(&p, cases[i].ask);
        vup_fs_path_fini(&p);
        /* Answers are only recorded in this loop; judging them waits until root is back. */
        got[i] = !vup_is_error(err);
        if (vup_is_error(err))
            vup_error_free(err);
    }

    /* Back to root before any verdict: the result file is root's. */
    if (seteuid(0) == -1)
        abort();

    for (size_t i = 0; i < n; i++) {
        if (got[i] != cases[i].granted)
            vup_tc_fail("Access to %s was %s", cases[i].name,
                        cases[i].granted ? "refused" : "granted");
    }
}

VUP_TC(mkdtemp);
VUP_TC_HEAD(mkdtemp, tc)
{
    vup_tc_set_md_var(tc, "descr", "Unique directories from a template");
}
VUP_TC_BODY(mkdtemp, tc)
{
    vup_fs_path_t p;
    struct stat st;

    CHECK_OK(vup_fs_path_init_fmt(&p, "vup.XXXXXX"));
    CHECK_OK(vup_fs_mkdtemp(&p));
    /* The X's are replaced in place in p, so the path text changes. The directory gets mode 0700. */
    VUP_CHECK(strcmp(vup_fs_path_cstring(&p), "vup.XXXXXX") != 0);
    VUP_CHECK(lstat(vup_fs_path_cstring(&p), &st) == 0);
    VUP_CHECK(S_ISDIR(st.st_mode));
    VUP_CHECK_EQUAL(st.st_mode & 07777, 0700);
    vup_fs_path_fini(&p);

    /* The parent directory is missing, so creation fails with ENOENT. The message quotes the
       template as it was given. */
    CHECK_OK(vup_fs_path_init_fmt(&p, "missing/vup.XXXXXX"));
    vup_error_t err = vup_fs_mkdtemp(&p);
    VUP_CHECK(vup_is_error(err));
    char buf[1024], want[1024];
    snprintf(want, sizeof(want), "Cannot create temporary directory with "
             "template 'missing/vup.XXXXXX': %s", strerror(ENOENT));
    CHECK_STREQ(render_and_free(err, buf, sizeof(buf)), want);
    vup_fs_path_fini(&p);
}

VUP_TC(cleanup);
VUP_TC_HEAD(cleanup, tc)
{
    vup_tc_set_md_var(tc, "descr", "Removing a tree: every kind of entry, "
                      "long paths and full directories, symbolic links "
                      "not followed");
}
VUP_TC_BODY(cleanup, tc)
{
    vup_fs_path_t p;

    /* keep lies outside the tree and is reachable from it only through the symbolic links. Its
       survival shows that links are not followed. */
    make_dir("keep");
    make_file("keep/precious", 0644);
    make_dir("tree");
    make_dir("tree/empty");
    make_dir("tree/a");
    make_dir("tree/a/b");
    /* tree/a/b becomes 0500 further down, so the removal meets a directory it cannot write holding
       a file without any permission bits. */
    make_file("tree/a/b/mode0", 0);
    make_file("tree/a/file", 0644);
    if (symlink("../keep", "tree/a/link") == -1 ||
        symlink("../keep/precious", "tree/flink") == -1 ||
        mkfifo("tree/fifo", 0600) == -1)
        vup_tc_fail("Cannot make the fixture: %s", strerror(errno));
    /* Paths longer than the walk's own buffer, and more entries in one
     * directory than one read of it returns. */
    char deep[1024] = "tree/a";
    /* Each pass appends "/" and 100 copies of one letter ('d', then 'e', 'f', 'g'). deep grows
       from "tree/a" to 6 + 4 × 101 = 410 characters, well inside its 1024 bytes. */
    for (int i = 0; i < 4; i++) {
        size_t len = strlen(deep);
        deep[len] = '/';
        memset(deep + len + 1, 'd' + i, 100);
        deep[len + 101] = '\0';
        make_dir(deep);
    }
    for (int i = 0; i < 150; i++) {
        char file[1200];
        snprintf(file, sizeof(file), "%s/an-entry-with-a-rather-long-name-%03d",
                 deep, i);
        make_file(file, 0644);
    }
    /* The chmod comes after the directory is filled, because a 0500 directory can no longer take
       new entries. */
    if (chmod("tree/a/b", 0500) == -1)
        vup_tc_fail("Cannot chmod: %s", strerror(errno));

    CHECK_OK(vup_fs_path_init_fmt(&p, "tree"));
    CHECK_OK(vup_fs_cleanup(&p));
    vup_fs_path_fini(&p);

    VUP_CHECK(!exists("tree"));
    VUP_CHECK(exists("keep/precious"));

    CHECK_OK(vup_fs_path_init_fmt(&p, "tree"));
    /* Removing a tree that is already gone is an error (ENOENT), not a quiet success. */
    vup_error_t err = vup_fs_cleanup(&p);
    VUP_CHECK(vup_is_error(err));
    VUP_CHECK_EQUAL(vup_libc_error_code(err), ENOENT);
    vup_error_free(err);
    vup_fs_path_fini(&p);
}

/* Makes every mount below this process's own: a mount name space of its
 * own whose mounts do not reach the machine's. */
static void
private_mounts(void)
{
    /* Where the process cannot have a mount namespace of its own, the case is skipped rather than
       failed. */
    if (unshare(CLONE_NEWNS) == -1)
        vup_tc_skip("No mount name space of its own here: %s",
                    strerror(errno));
    /* Recursive MS_PRIVATE stops the test's mounts and unmounts from spreading to the namespace it
       came from. */
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == -1)
        vup_tc_skip("Cannot make the mounts private: %s", strerror(errno));
}

/* Whether anything is mounted at or below the directory `dir' (absolute). */
static bool
mounted_below(const char *dir)
{
    FILE *f = fopen("/proc/self/mountinfo", "r");
    char line[4096], mp[4096];
    size_t len = strlen(dir);
    bool found = false;

    VUP_CHECK(f != NULL);
    /* The fifth field of a mountinfo line is the mount point, read into mp with a width that fits
       its 4096 bytes. Requiring '\0' or '/' right after the prefix keeps "/x/tree2" from matching
       "/x/tree". */
    while (!found && fgets(line, sizeof(line), f) != NULL)
        found = sscanf(line, "%*s %*s %*s %*s %4095s", mp) == 1 &&
                strncmp(mp, dir, len) == 0 &&
                (mp[len] == '\0' || mp[len] == '/');
    fclose(f);
    return found;
}

VUP_TC(cleanup_mount);
VUP_TC_HEAD(cleanup_mount, tc)
{
    vup_tc_set_md_var(tc, "descr", "Removing a tree unmounts what is "
                      "mounted inside it (a directory bound from the same "
                      "file system, a file bound over a file, a file "
                      "system with another mount inside it) and leaves "
                      "their files alone");
    vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(cleanup_mount, tc)
{
    vup_fs_path_t p;
    char tree[PATH_MAX];

    private_mounts();
    make_dir("outside");
    make_file("outside/keep", 0644);
    make_file("outside/bound", 0644);
    make_dir("tree");
    make_dir("tree/sub");
    make_dir("tree/sub/mnt");
    make_file("tree/sub/file", 0644);
    make_file("tree/file", 0644);
    make_dir("tree/tmp");
    make_dir("fs");
    /* A 1 MB tmpfs gives a separate file system. Failure to mount skips the case. */
    if (mount("tmpfs", "fs", "tmpfs", 0, "size=1m") == -1)
        vup_tc_skip("Cannot mount here: %s", strerror(errno));
    make_dir("fs/inner");
    make_file("fs/file", 0644);
    /* The file system at fs is seen below the tree too, where another
     * one is mounted inside it. */
    if (mount("outside", "tree/sub/mnt", NULL, MS_BIND, NULL) == -1 ||
        mount("outside/bound", "tree/file", NULL, MS_BIND, NULL) == -1 ||
        mount("fs", "tree/tmp", NULL, MS_BIND, NULL) == -1 ||
        mount("outside", "tree/tmp/inner", NULL, MS_BIND, NULL) == -1)
        vup_tc_skip("Cannot mount here: %s", strerror(errno));
    /* The bind is checked to be in effect before the removal starts. */
    VUP_CHECK(exists("tree/sub/mnt/keep"));
    /* Reserving 5 bytes lets strcat append "/tree": the cwd text is at most PATH_MAX - 6
       characters long, so the result still fits in PATH_MAX. */
    VUP_CHECK(getcwd(tree, sizeof(tree) - 5) != NULL);
    strcat(tree, "/tree");

    /* Relative path: the unmount must use the absolute one. */
    CHECK_OK(vup_fs_path_init_fmt(&p, "tree"));
    vup_error_t err = vup_fs_cleanup(&p);
    vup_fs_path_fini(&p);
    if (vup_is_error(err)) {
        char buf[1024];
        vup_tc_fail("%s", render_and_free(err, buf, sizeof(buf)));
    }

    /* mountinfo lists absolute mount points, so the check uses the absolute tree. */
    VUP_CHECK(!mounted_below(tree));
    VUP_CHECK(!exists("tree"));
    /* The sources of the binds, and the tmpfs with its files, must all survive the removal. */
    VUP_CHECK(exists("outside/keep"));
    VUP_CHECK(exists("outside/bound"));
    VUP_CHECK(exists("fs/file"));
    VUP_CHECK(exists("fs/inner"));
}

/* Makes a chain of `depth' directories "d" in the directory open on `fd',
 * through descriptors (its paths outgrow any path buffer).  With `side',
 * every 500th directory also holds a file and a chain of `side' directories
 * "s": the removal comes back to it with entries still to remove. */
static int
new_dir_at(int fd, const char *name)
{
    int dir;

    /* The new directory is opened by name relative to fd. A chain then grows one descriptor at a
       time without ever building a path. */
    if (mkdirat(fd, name, 0755) == -1 ||
        (dir = openat(fd, name, O_RDONLY | O_DIRECTORY)) == -1)
        vup_tc_fail("Cannot make a chain of directories: %s",
                    strerror(errno));
    return dir;
}

static void
make_chain(int fd, int depth, int side)
{
    /* fd is duplicated so the loop can close the current level's descriptor without closing the
       caller's. About two descriptors are open at any step, whatever the depth. */
    fd = dup(fd);
    VUP_CHECK(fd != -1);
    for (int i = 0; i < depth; i++) {
        /* A side branch hangs at levels 0, 500, 1000 and so on, which is 20 branches for depth
           10000. Side chains are made with side 0 and have no branches of their own. */
        if (side > 0 && i % 500 == 0) {
            int dir = new_dir_at(fd, "s");
            make_chain(dir, side, 0);
            close(dir);
            int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
            VUP_CHECK(file != -1);
            close(file);
        }
        int next = new_dir_at(fd, "d");
        close(fd);
        fd = next;
    }
    close(fd);
}

/* The depth reaches chain_body through this static because a body receives only its test case. */
static int chain_depth;

static void
chain_body(const vup_tc_t *tc)
{
    (void)tc;
    /* The chain is built in the nested case's current directory, and removing it is left to the
       driver. */
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    VUP_CHECK(fd != -1);
    make_chain(fd, chain_depth, 30);
    close(fd);
}

static void
empty_body(const vup_tc_t *tc)
{
    (void)tc;
}

/* Runs `body' as a test case with its work directory in `dir', under the
 * driver's run, and fails unless it passed. */
static void
run_in(const char *dir, vup_tc_body_fn body, vup_tc_cleanup_fn cleanup)
{
    vup_tc_t t;
    vup_tcr_t tcr;
    vup_fs_path_t p;

    /* The nested case is run with p as its work directory. A state other than passed fails the
       outer case with the driver's reason. */
    CHECK_OK(vup_tc_init(&t, "nested", NULL, body, cleanup, NULL));
    CHECK_OK(vup_fs_path_init_fmt(&p, "%s", dir));
    CHECK_OK(vup_tc_run(&t, &tcr, &p));
    if (vup_tcr_get_state(&tcr) != vup_tcr_passed_state)
        vup_tc_fail("The test case in %s did not pass: %s", dir,
                    vup_dynstr_cstring(vup_tcr_get_reason(&tcr)));
    vup_tcr_fini(&tcr);
    vup_fs_path_fini(&p);
    vup_tc_fini(&t);
}

/* vup_fs_cleanup of `path'; fails with the rendered error. */
static void
cleanup_ok(const char *path)
{
    vup_fs_path_t p;

    /* Removes path with vup_fs_cleanup and, on error, fails the case with the rendered message. */
    CHECK_OK(vup_fs_path_init_fmt(&p, "%s", path));
    vup_error_t err = vup_fs_cleanup(&p);
    vup_fs_path_fini(&p);
    if (vup_is_error(err)) {
        char buf[1024];
        vup_tc_fail("Removing %s: %s", path,
                    render_and_free(err, buf, sizeof(buf)));
    }
}

VUP_TC(cleanup_overlay);
VUP_TC_HEAD(cleanup_overlay, tc)
{
    vup_tc_set_md_var(tc, "descr", "A tree in an overlay whose layers lie "
                      "on other file systems is removed (its files report "
                      "their layers' devices, but are no mounts); without "
                      "/proc, an unmount says that /proc is needed");
    vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(cleanup_overlay, tc)
{
    /* cwd is 64 bytes short of PATH_MAX so the expected message and the overlay options built from
       it fit their buffers. */
    char cwd[PATH_MAX - 64], opts[3 * PATH_MAX];

    private_mounts();
    VUP_CHECK(getcwd(cwd, sizeof(cwd)) != NULL);

    /* Without /proc an entry cannot be unmounted through its directory's
     * descriptor. */
    make_dir("tree");
    make_dir("tree/m");
    /* A tmpfs mounted over /proc hides the real one, but only inside this private namespace. */
    if (mount("tmpfs", "tree/m", "tmpfs", 0, "size=1m") == -1 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") == -1)
        vup_tc_skip("Cannot mount here: %s", strerror(errno));
    vup_fs_path_t p;
    char buf[1024];
    CHECK_OK(vup_fs_path_init_fmt(&p, "tree"));
    vup_error_t err = vup_fs_cleanup(&p);
    vup_fs_path_fini(&p);
    /* /proc comes back before anything else (the sanitizers' exit
     * checks) needs it. */
    VUP_CHECK(umount("/proc") == 0);
    /* The message names the absolute path of tree/m even though "tree" was given relative. tree/m
       still exists because the removal stopped at the unmount. */
    VUP_CHECK(vup_is_error(err));
    char want[PATH_MAX + 128];
    snprintf(want, sizeof(want), "Cannot unmount %s/tree/m: /proc is not "
             "mounted, and unmounting needs its /proc/self/fd: %s", cwd,
             strerror(ENOENT));
    CHECK_STREQ(render_and_free(err, buf, sizeof(buf)), want);
    VUP_CHECK(exists("tree/m"));

    make_dir("lower");
    make_dir("upper");
    make_dir("merged");
    /* Lower and upper layers sit on their own tmpfs instances, so files seen through the overlay
       report the devices of those layers. */
    if (mount("tmpfs", "lower", "tmpfs", 0, "size=1m") == -1 ||
        mount("tmpfs", "upper", "tmpfs", 0, "size=1m") == -1)
        vup_tc_skip("Cannot mount here: %s", strerror(errno));
    make_dir("lower/T");
    make_dir("lower/T/sub");
    make_file("lower/T/sub/nf", 0644);
    make_file("lower/T/lf", 0644);
    make_dir("upper/u");
    make_dir("upper/w");
    /* Where trusted.* attributes cannot be set (in a user name space, as
     * the emulated flavour's), the overlay must keep its marks in user.*
     * attributes: without them, removing a merged directory that hides
     * lower entries fails with EIO. */
    bool user_marks = setxattr("upper/u", "trusted.velkor", "1", 1, 0) == -1;
    /* When the probe attribute was set, it is removed again so the upper directory does not keep
       it. */
    VUP_CHECK(user_marks || removexattr("upper/u", "trusted.velkor") == 0);
    /* All three directories are absolute. upperdir and workdir both lie on the upper tmpfs, since
       an overlay needs them on the same file system. */
    snprintf(opts, sizeof(opts), "lowerdir=%s/lower,upperdir=%s/upper/u,"
             "workdir=%s/upper/w%s", cwd, cwd, cwd, user_marks ? ",userxattr" : "");
    if (mount("overlay", "merged", "overlay", 0, opts) == -1)
        vup_tc_skip("Cannot mount an overlay here: %s", strerror(errno));
    /* uf is written through the overlay, so it lands in the upper layer, while nf and lf come from
       the lower one. merged/T thus mixes both layers. */
    make_file("merged/T/sub/uf", 0644);

    cleanup_ok("merged/T");
    VUP_CHECK(!exists("merged/T"));
    /* Removing merged/T must leave the lower layer untouched. */
    VUP_CHECK(exists("lower/T/sub/nf"));
}

VUP_TC(cleanup_deep);
VUP_TC_HEAD(cleanup_deep, tc)
{
    vup_tc_set_md_var(tc, "descr", "A tree of any depth is removed, by "
                      "vup_fs_cleanup and by the driver after a test case "
                      "that made it in its work directory, also with few "
                      "descriptors to spare");
    vup_tc_set_md_var(tc, "timeout", "300");
}
VUP_TC_BODY(cleanup_deep, tc)
{
    const struct {
        bool driver;
        int depth;
        rlim_t files;   /* 0: as it is */
    } cases[] = {
        { false, 10000, 0 },
        { false, 3000, 1024 },
        { false, 3000, 64 },
        { true, 10000, 0 },
        { true, 3000, 1024 },
    };
    struct rlimit saved;

    VUP_CHECK(getrlimit(RLIMIT_NOFILE, &saved) == 0);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        char dir[32], tree[40];
        snprintf(dir, sizeof(dir), "deep%zu", i);
        snprintf(tree, sizeof(tree), "%s/tree", dir);
        make_dir(dir);
        /* Without the driver, the chain is built before the descriptor limit is lowered. With the
           driver, chain_body builds it in the nested case, under the lowered limit. */
        if (!cases[i].driver) {
            make_dir(tree);
            int fd = open(tree, O_RDONLY | O_DIRECTORY);
            VUP_CHECK(fd != -1);
            make_chain(fd, cases[i].depth, 30);
            close(fd);
        }

        struct rlimit lim = saved;
        /* A case's limit is applied only when it is below the current soft limit, so the limit is
           never raised. */
        if (cases[i].files != 0 && cases[i].files < saved.rlim_cur)
            lim.rlim_cur = cases[i].files;
        VUP_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
        if (cases[i].driver) {
            chain_depth = cases[i].depth;
            run_in(dir, chain_body, NULL);
        } else {
            cleanup_ok(tree);
        }
        /* The saved limit is restored before the check and before the next case builds its tree. */
        VUP_CHECK(setrlimit(RLIMIT_NOFILE, &saved) == 0);

        /* rmdir succeeds only on an empty directory. Success shows that the whole tree, or the
           driver's work directory inside dir, was removed. */
        if (rmdir(dir) == -1)
            vup_tc_fail("Case %zu (depth %d) left something in %s: %s", i,
                        cases[i].depth, dir, strerror(errno));
    }
}

VUP_TC(cleanup_dots);
VUP_TC_HEAD(cleanup_dots, tc)
{
    vup_tc_set_md_var(tc, "descr", "A path whose last component is . or "
                      ".. is refused before anything is removed");
}
VUP_TC_BODY(cleanup_dots, tc)
{
    const char *const operands[] = { ".", "..", "../..", "./.", "in/.",
                                     "../../b/..", "missing/.." };

    make_dir("a");
    make_dir("a/b");
    make_dir("a/b/c");
    make_dir("a/b/c/in");
    make_file("a/keep", 0644);
    make_file("a/b/c/in/file", 0644);
    /* Every operand is relative to a/b/c. "missing/.." names a directory that does not exist and
       must still be refused. */
    VUP_CHECK(chdir("a/b/c") == 0);

    for (size_t i = 0; i < sizeof(operands) / sizeof(operands[0]); i++) {
        vup_fs_path_t p;
        char buf[1024], want[256];
        /* The expected leaf is the text after the last slash, for example "." for "in/." and ".."
           for "../../b/..". */
        const char *leaf = strrchr(operands[i], '/');
        leaf = leaf == NULL ? operands[i] : leaf + 1;

        CHECK_OK(vup_fs_path_init_fmt(&p, "%s", operands[i]));
        vup_error_t err = vup_fs_cleanup(&p);
        vup_fs_path_fini(&p);
        if (!vup_is_error(err))
            vup_tc_fail("Removing %s did not fail", operands[i]);
        VUP_CHECK_EQUAL(vup_libc_error_code(err), EINVAL);
        snprintf(want, sizeof(want), "Refusing to remove %s, whose last "
                 "component is '%s': %s", operands[i], leaf,
                 strerror(EINVAL));
        CHECK_STREQ(render_and_free(err, buf, sizeof(buf)), want);
        /* in/file and a/keep are what the "." and ".." operands would reach, so both must still
           exist after each refusal. */
        if (!exists("in/file") || !exists("../../keep"))
            vup_tc_fail("Removing %s removed something", operands[i]);
    }
}

static void
swap_workdir_cleanup(const vup_tc_t *tc)
{
    char moved[PATH_MAX];
    /* HOME names the nested case's work directory, as mount_body and random_body also assume. The
       directory is moved to "<home>.moved" and a symbolic link takes its place. exit stops the
       nested case from passing if that fails. */
    const char *home = getenv("HOME");

    (void)tc;
    snprintf(moved, sizeof(moved), "%s.moved", home);
    if (rename(home, moved) == -1 || symlink(moved, home) == -1)
        exit(EXIT_FAILURE);
}

VUP_TC(cleanup_left_reported);
VUP_TC_HEAD(cleanup_left_reported, tc)
{
    vup_tc_set_md_var(tc, "descr", "A work directory that the driver "
                      "cannot remove is named on standard error; the result "
                      "stays");
}
VUP_TC_BODY(cleanup_left_reported, tc)
{
    /* Standard error is saved and pointed at a file so the driver's warning can be read back. It
       is restored before the file is read. */
    int saved = dup(2);
    int fd = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);

    make_dir("runs");
    VUP_CHECK(saved != -1 && fd != -1 && dup2(fd, 2) == 2);
    close(fd);
    /* run_in still requires the nested case to pass, which is how "the result stays" is checked. */
    run_in("runs", empty_body, swap_workdir_cleanup);
    VUP_CHECK(dup2(saved, 2) == 2);
    close(saved);

    FILE *f = fopen("stderr", "r");
    char text[2048] = "";
    VUP_CHECK(f != NULL);
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = '\0';
    if (strstr(text, "WARNING: Cannot remove work directory ") == NULL ||
        strstr(text, "is no longer the directory that was made") == NULL)
        vup_tc_fail("Standard error does not name the work directory left "
                    "behind: '%s'", text);
}

/* Mounts below the tree; a source "tmpfs" is a fresh one, any other is
 * bound, and a target is relative to the tree ("" is the tree itself). */
struct mount_op {
    const char *source;
    const char *target;
};

/* D20 is twenty "d" components, used below KEPT_DEEP inside ext to reach deep mount targets. */
#define D20 "d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d"
#define KEPT_DEEP "p/p/p/p/p/x/"

/* Each case has up to four mount operations. Unused entries are zeroed, and their NULL source ends
   the list in mount_tree. A target "sub/sub" is the sub directory of the ext already bound on sub. */
static const struct mount_case {
    const char *name;
    bool driver;
    struct mount_op mounts[4];
} mount_cases[] = {
    { "bound on the top", false, { { "ext", "" } } },
    { "stacked on the top", false, { { "ext", "" }, { "tmpfs", "" } } },
    { "stacked inside", false, { { "ext", "sub" }, { "ext2", "sub" } } },
    { "files stacked inside", false,
      { { "ext/keep", "file" }, { "ext2/keep", "file" } } },
    { "a mount under a stacked one", false,
      { { "ext", "sub" }, { "ext2", "sub/sub" }, { "tmpfs", "sub" } } },
    { "deep in a kept file system", false,
      { { "ext", "sub" }, { "tmpfs", "sub/" KEPT_DEEP "a/" D20 },
        { "tmpfs", "sub/" KEPT_DEEP "b/" D20 },
        { "tmpfs", "sub/" KEPT_DEEP "c/" D20 } } },
    { "stacked on the work directory", true,
      { { "ext", "" }, { "tmpfs", "" } } },
    { "stacked inside the work directory", true,
      { { "ext", "sub" }, { "ext2", "sub" } } },
    { "a mount under a stacked one in the work directory", true,
      { { "ext", "sub" }, { "ext2", "sub/sub" }, { "tmpfs", "sub" } } },
};

/* The current case and the absolute directory of its sources are static because mount_body
   receives only its test case. */
static const struct mount_case *mount_case;
static char mount_sources[PATH_MAX];

/* Makes the entries of a tree in the directory `tree' and mounts what the
 * case asks there. */
static void
mount_tree(const char *tree)
{
    char dir[PATH_MAX], source[PATH_MAX * 2], target[PATH_MAX * 2];

    /* sub and file are made first because mount targets name them. The target "" gives "tree/",
       the tree itself. */
    snprintf(dir, sizeof(dir), "%s/sub", tree);
    make_dir(dir);
    snprintf(dir, sizeof(dir), "%s/file", tree);
    make_file(dir, 0644);
    for (const struct mount_op *m = mount_case->mounts;
         m < mount_case->mounts + 4 && m->source != NULL; m++) {
        bool tmpfs = strcmp(m->source, "tmpfs") == 0;
        snprintf(source, sizeof(source), "%s/%s", mount_sources, m->source);
        snprintf(target, sizeof(target), "%s/%s", tree, m->target);
        /* A "tmpfs" source mounts a fresh 1 MB tmpfs. Any other source is bound from
           mount_sources. */
        if (mount(tmpfs ? "tmpfs" : source, target, tmpfs ? "tmpfs" : NULL,
                  tmpfs ? 0 : MS_BIND, tmpfs ? "size=1m" : NULL) == -1)
            vup_tc_fail("Cannot mount %s on %s: %s", m->source, m->target,
                        strerror(errno));
    }
}

static void
mount_body(const vup_tc_t *tc)
{
    (void)tc;
    mount_tree(getenv("HOME"));
}

VUP_TC(cleanup_mounts);
VUP_TC_HEAD(cleanup_mounts, tc)
{
    vup_tc_set_md_var(tc, "descr", "File systems mounted on the tree "
                      "removed or on an entry of it, stacked, and deep in "
                      "a file system mounted in it are unmounted, by "
                      "vup_fs_cleanup and by the driver after a test case, "
                      "and none of their files is removed");
    vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(cleanup_mounts, tc)
{
    /* Walking a file system that stays, the removal leaves and opens
     * again x while it unmounts what is below a, b and c. */
    const char *const kept[] = { "ext/keep", "ext/sub/keep", "ext2/keep",
                                 "ext/" KEPT_DEEP "a/" D20 "/keep",
                                 "ext/" KEPT_DEEP "b/" D20 "/keep",
                                 "ext/" KEPT_DEEP "c/" D20 "/keep" };
    /* cwd is 32 bytes short of PATH_MAX so "/m<i>" can be appended to it. */
    char cwd[PATH_MAX - 32];

    private_mounts();
    VUP_CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
    for (size_t i = 0; i < sizeof(mount_cases) / sizeof(mount_cases[0]);
         i++) {
        mount_case = &mount_cases[i];
        snprintf(mount_sources, sizeof(mount_sources), "%s/m%zu", cwd, i);
        /* Each case starts again from cwd, since the previous one changed into its own m<i>
           directory, and then works in a fresh m<i>. */
        VUP_CHECK(chdir(cwd) == 0);
        make_dir(mount_sources);
        VUP_CHECK(chdir(mount_sources) == 0);
        make_dir("ext");
        make_dir("ext/sub");
        make_dir("ext2");
        make_dir("tree");
        for (size_t k = 0; k < sizeof(kept) / sizeof(kept[0]); k++) {
            char dir[PATH_MAX];
            snprintf(dir, sizeof(dir), "%s", kept[k]);
            /* Every parent of a kept file is made by cutting the text at each slash in turn, and
               existing ones are ignored. For "ext/sub/keep" that makes "ext" and "ext/sub" before
               the file. */
            for (char *slash = strchr(dir, '/'); slash != NULL;
                 slash = strchr(slash + 1, '/')) {
                *slash = '\0';
                (void)mkdir(dir, 0755);
                *slash = '/';
            }
            make_file(kept[k], 0644);
        }
        if (mount_case->driver) {
            run_in("tree", mount_body, NULL);
            /* The driver made its work directory inside tree, so rmdir succeeds only if the
               driver's removal left tree empty. */
            if (rmdir("tree") == -1)
                vup_tc_fail("%s: the work directory was left: %s",
                            mount_case->name, strerror(errno));
        } else {
            mount_tree("tree");
            cleanup_ok("tree");
            VUP_CHECK(!exists("tree"));
        }
        /* ext and ext2 are only sources, so nothing may remain mounted anywhere under m<i>. */
        if (mounted_below(mount_sources))
            vup_tc_fail("%s: a file system is still mounted",
                        mount_case->name);
        for (size_t k = 0; k < sizeof(kept) / sizeof(kept[0]); k++)
            if (!exists(kept[k]))
                vup_tc_fail("%s: %s was removed", mount_case->name,
                            kept[k]);
    }
}

/* Random trees for the removal, from a seed: directories with a few
 * entries of every kind, chains deep enough that the removal gives up and
 * opens again directories on the way, links that point out of the tree,
 * and (for root) a directory of its own bound, sometimes twice, on some of
 * the tree's directories. */
static uint64_t random_state;

static unsigned
random_below(unsigned n)
{
    /* One linear congruential step. The result is the state's bits from 33 upward, reduced modulo
       n, and n must not be 0. */
    random_state = random_state * 6364136223846793005u + 1442695040888963407u;
    return (unsigned)((random_state >> 33) % n);
}

struct random_tree {
    const char *outside;    /* what the links point at */
    /* budget is shared by the whole recursion, so it caps a round's tree in total, not per
       directory. */
    int budget;             /* entries still to make */
    char mounts[4][512];    /* directories to bind ext on, from the top */
    int nmounts;
};

/* (No directory is chosen below one chosen: a bind over it would hide
 * the other.) */
static void
random_tree(struct random_tree *rt, int fd, char *path, size_t len, int depth,
            bool chosen)
{
    /* Each directory gets 0 to 6 entries while the budget lasts. Kinds 0–4 recurse into a
       directory while depth < 60 and otherwise fall through to the last branch, making a regular
       file. Kind 5 is a chain of up to 39 levels, 6 a link out of the tree, 7 a FIFO, and 8–9
       regular files. */
    for (unsigned n = random_below(7), i = 0; i < n && rt->budget > 0; i++) {
        char name[16];
        snprintf(name, sizeof(name), "n%u", i);
        rt->budget--;
        unsigned kind = random_below(10);
        if (kind <= 4 && depth < 60) {
            int dir = new_dir_at(fd, name);
            int plen = snprintf(path + len, 512 - len, "/%s", name);
            /* A subtree is filled only while its path text stays under 400 bytes, so every chosen
               path fits the 512-byte mount slots. Longer directories are made but left empty. */
            if (plen > 0 && len + (size_t)plen < 400) {
                /* A directory is chosen with a 1-in-40 chance, for at most 4 per round. The copy
                   includes the terminator. */
                bool choose = !chosen && rt->nmounts < 4 &&
                              random_below(40) == 0;
                if (choose)
                    memcpy(rt->mounts[rt->nmounts++], path,
                           len + (size_t)plen + 1);
                random_tree(rt, dir, path, len + (size_t)plen, depth + 1,
                            chosen || choose);
            }
            /* The parent's text is restored before the next sibling appends its own name. */
            path[len] = '\0';
            close(dir);
        } else if (kind == 5) {
            int dir = new_dir_at(fd, name);
            make_chain(dir, (int)random_below(40), 0);
            close(dir);
        } else if (kind == 6) {
            VUP_CHECK(symlinkat(rt->outside, fd, name) == 0);
        } else if (kind == 7) {
            VUP_CHECK(mkfifoat(fd, name, 0600) == 0);
        } else {
            int file = openat(fd, name, O_WRONLY | O_CREAT, 0600);
            VUP_CHECK(file != -1);
            close(file);
        }
    }
}

/* How many entries the tree open on `fd' holds, all levels. */
static unsigned long
count_entries(int fd)
{
    unsigned long n = 0;
    /* fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate keeps
       the caller's fd open. */
    DIR *d = fdopendir(dup(fd));
    struct dirent *de;

    VUP_CHECK(d != NULL);
    while ((de = readdir(d)) != NULL) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        n++;
        /* O_NOFOLLOW keeps links from being entered. Entries that are not directories fail to open
           and count only once. */
        int sub = openat(dirfd(d), de->d_name,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub != -1) {
            n += count_entries(sub);
            close(sub);
        }
    }
    closedir(d);
    return n;
}

/* The round's state is shared by random_tree_at and random_body, which runs inside the driver. */
static struct random_tree random_round;

/* Makes the round's tree in the directory open on `fd' and binds `ext'
 * (absolute) where the round chose. */
static void
random_tree_at(int fd, const char *top, const char *ext)
{
    char path[512] = "", target[1024];

    random_tree(&random_round, fd, path, 0, 0, false);
    /* Each chosen directory gets ext bound once or twice; a second bind stacks on the first.
       Stored paths start with "/", so top is joined directly. */
    for (int i = 0; ext != NULL && i < random_round.nmounts; i++)
        for (unsigned k = random_below(2) + 1; k > 0; k--) {
            snprintf(target, sizeof(target), "%s%s", top,
                     random_round.mounts[i]);
            if (mount(ext, target, NULL, MS_BIND, NULL) == -1)
                vup_tc_fail("Cannot bind on %s: %s", target,
                            strerror(errno));
        }
}

/* NULL means no binds, when the round cannot mount. */
static const char *random_ext;

static void
random_body(const vup_tc_t *tc)
{
    struct rlimit lim;

    /* Few descriptors are for the driver's removal, not for the making. */
    (void)tc;
    VUP_CHECK(getrlimit(RLIMIT_NOFILE, &lim) == 0);
    /* The soft limit is raised to the hard limit so building the tree is not held back by the
       round's lowered limit. */
    lim.rlim_cur = lim.rlim_max;
    VUP_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    VUP_CHECK(fd != -1);
    random_tree_at(fd, getenv("HOME"), random_ext);
    close(fd);
}

/* A whole number from the configuration variable `name', or `def'. */
static unsigned long
config_number(const vup_tc_t *tc, const char *name, const char *def)
{
    const char *text = vup_tc_get_config_var_wd(tc, name, def);
    char *end;

    /* errno is cleared so an overflow (ERANGE) can be told apart. Empty text, trailing characters
       and a leading '-' are refused, since strtoul would turn "-1" into a huge value. */
    errno = 0;
    unsigned long n = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
        vup_tc_fail("Invalid value of %s: '%s'", name, text);
    return n;
}

VUP_TC(cleanup_random);
VUP_TC_HEAD(cleanup_random, tc)
{
    vup_tc_set_md_var(tc, "descr", "Random trees (configuration variables "
                      "seed and rounds) are removed whole, by vup_fs_cleanup "
                      "and by the driver, with few descriptors or many, and "
                      "nothing outside them is touched: not where their "
                      "links point, and (for root) not what is bound in "
                      "them");
    /* A long run by hand is given the time it asks for. */
    vup_tc_set_md_var(tc, "timeout", "%lu", 300 + strtoul(
        vup_tc_get_config_var_wd(tc, "rounds", "20"), NULL, 10));
}
VUP_TC_BODY(cleanup_random, tc)
{
    unsigned long seed = config_number(tc, "seed", "1");
    unsigned long rounds = config_number(tc, "rounds", "20");
    /* Binds are used only for root, in a private namespace. The short-circuit keeps unshare from
       being tried by other users. */
    bool mounts = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                  mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0;
    char cwd[PATH_MAX - 64], outside[PATH_MAX], ext[PATH_MAX];
    struct rlimit saved;

    VUP_CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
    VUP_CHECK(getrlimit(RLIMIT_NOFILE, &saved) == 0);
    snprintf(outside, sizeof(outside), "%s/outside", cwd);
    snprintf(ext, sizeof(ext), "%s/ext", cwd);
    make_dir(outside);
    make_file("outside/file", 0644);
    make_dir(ext);
    random_state = seed;
    random_round = (struct random_tree){ .outside = outside, .budget = 300 };
    int fd = open(ext, O_RDONLY | O_DIRECTORY);
    VUP_CHECK(fd != -1);
    /* ext gets a tree of its own with a budget of 300. Its entry count becomes the baseline that
       every round must preserve, and the mounts chosen during this build are not used. */
    random_tree(&random_round, fd, (char[512]){ "" }, 0, 0, false);
    unsigned long ext_entries = count_entries(fd);
    close(fd);

    for (unsigned long round = 0; round < rounds; round++) {
        /* Each round's state depends only on seed and round, so a failing round can be repeated
           from the two numbers in the message. */
        random_state = seed * 1000003u + round;
        random_round = (struct random_tree){ .outside = outside,
                                             .budget = 800 };
        /* The draws come in a fixed order: first driver or not, then whether the limit drops to
           40. */
        bool driver = random_below(2) == 0;
        struct rlimit lim = saved;
        if (random_below(2) == 0 && saved.rlim_cur > 40)
            lim.rlim_cur = 40;
        random_ext = mounts ? ext : NULL;

        make_dir("tree");
        if (!driver) {
            fd = open("tree", O_RDONLY | O_DIRECTORY);
            VUP_CHECK(fd != -1);
            random_tree_at(fd, "tree", random_ext);
            close(fd);
        }
        VUP_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
        if (driver)
            run_in("tree", random_body, NULL);
        else
            cleanup_ok("tree");
        VUP_CHECK(setrlimit(RLIMIT_NOFILE, &saved) == 0);

        /* Without the driver, the tree itself must be gone. With it, tree must have been emptied
           by the driver so that rmdir succeeds. */
        if (!driver ? exists("tree") : rmdir("tree") == -1)
            vup_tc_fail("Seed %lu round %lu: the tree was left", seed, round);
        if (mounts && mounted_below(cwd))
            vup_tc_fail("Seed %lu round %lu: a file system is still mounted",
                        seed, round);
        fd = open(ext, O_RDONLY | O_DIRECTORY);
        VUP_CHECK(fd != -1);
        unsigned long now = count_entries(fd);
        close(fd);
        /* An unchanged count in ext and a surviving outside/file show that neither the links nor
           the binds were followed into by the removal. */
        if (now != ext_entries || !exists("outside/file"))
            vup_tc_fail("Seed %lu round %lu: something outside the tree was "
                        "removed", seed, round);
    }
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, normalise);
    VUP_TP_ADD_TC(tp, long_paths);
    VUP_TP_ADD_TC(tp, parts);
    VUP_TP_ADD_TC(tp, absolute);
    VUP_TP_ADD_TC(tp, stat);
    VUP_TP_ADD_TC(tp, exists);
    VUP_TP_ADD_TC(tp, eaccess_root);
    VUP_TP_ADD_TC(tp, eaccess_user);
    VUP_TP_ADD_TC(tp, mkdtemp);
    VUP_TP_ADD_TC(tp, cleanup);
    VUP_TP_ADD_TC(tp, cleanup_mount);
    VUP_TP_ADD_TC(tp, cleanup_overlay);
    VUP_TP_ADD_TC(tp, cleanup_deep);
    VUP_TP_ADD_TC(tp, cleanup_mounts);
    VUP_TP_ADD_TC(tp, cleanup_random);
    VUP_TP_ADD_TC(tp, cleanup_dots);
    VUP_TP_ADD_TC(tp, cleanup_left_reported);
    return vup_no_error();
}
