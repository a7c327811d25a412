/* The driver of C test programs: command line, checks, selection,
 * listing and running. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "velkor-compat.h"
#include "velkor-fsize.h"
#include "velkor-stdfds.h"
#include "vup-c.h"
#include "vup-c-private.h"

/* Set from vup_prog_name in vup_tp_main, or to "vup-test-program" when no name can be found; the
   help text, the error tag and the check that the program sits in the source directory all use it. */
static const char *progname = NULL;

/* ------------------------------------------------------------------------
 * "user" and "usage" errors
 * ------------------------------------------------------------------------ */

struct message_data {
    /* Fixed size: vsnprintf cuts a longer message to 2047 characters plus the NUL. */
    char m_what[2048];
};

/* Given to vup_error_new as the formatter; snprintf cuts the stored text to buflen, so a caller's
   short buffer gets a truncated message. */
static void
format_message(const struct vup_error *err, char *buf, size_t buflen)
{
    const struct message_data *data = err->m_payload;
    snprintf(buf, buflen, "%s", data->m_what);
}

static vup_error_t
make_message_error(const char *type, const char *fmt, va_list ap)
    VUP_PRINTF(2, 0);

static vup_error_t
make_message_error(const char *type, const char *fmt, va_list ap)
{
    struct message_data data;

    /* Zeroing first gives every byte of the struct a defined value, since the whole struct is
       handed over by size. */
    memset(&data, 0, sizeof(data));
    vsnprintf(data.m_what, sizeof(data.m_what), fmt, ap);
    return vup_error_new(type, &data, sizeof(data), format_message);
}

static vup_error_t make_user_error(const char *, ...) VUP_PRINTF(1, 2);
static vup_error_t make_usage_error(const char *, ...) VUP_PRINTF(1, 2);

/* A "user" error reports a bad setting, such as a missing directory or an unknown test case;
   print_error_report adds the hint to run with -h only to "usage" errors. */
static vup_error_t
make_user_error(const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = make_message_error("user", fmt, ap);
    va_end(ap);
    return err;
}

static vup_error_t
make_usage_error(const char *fmt, ...)
{
    va_list ap;
    vup_error_t err;

    va_start(ap, fmt);
    err = make_message_error("usage", fmt, ap);
    va_end(ap);
    return err;
}

/* ------------------------------------------------------------------------
 * Output
 * ------------------------------------------------------------------------ */

/* Writes a line of the program's own output to standard output, after
 * what the stream holds: whole or, on a regular file, not at all. */
static vup_error_t
write_stdout_line(const char *text)
{
    vup_error_t err;

    /* errno is cleared so that a fflush failure that sets no errno is reported as EIO. */
    errno = 0;
    if (fflush(stdout) == EOF)
        return vup_libc_error(errno != 0 ? errno : EIO,
                              "Cannot write to standard output");
    err = vup_io_write_record(STDOUT_FILENO, "%s\n", text);
    /* An out-of-memory error keeps its own type so print_error_report prints it unwrapped; any
       other failure keeps its errno code but gets a single fixed message. */
    if (vup_is_error(err) && !vup_error_is(err, "no_memory")) {
        int e = vup_libc_error_code(err);
        vup_error_free(err);
        err = vup_libc_error(e, "Cannot write to standard output");
    }
    return err;
}

static vup_error_t print_tagged(FILE *, const char *, bool, size_t,
                                const char *, ...) VUP_PRINTF(5, 6);

/* Text goes through vup_ui_format_ap, so it is wrapped and indented after the tag; output to
   stdout reports write failures, while fprintf to other streams ignores them. */
static vup_error_t
print_tagged(FILE *f, const char *tag, bool repeat, size_t col,
             const char *fmt, ...)
{
    vup_dynstr_t dest;
    vup_error_t err;
    va_list ap;

    err = vup_dynstr_init(&dest);
    if (vup_is_error(err))
        return err;

    va_start(ap, fmt);
    err = vup_ui_format_ap(&dest, tag, repeat, col, fmt, ap);
    va_end(ap);
    if (!vup_is_error(err)) {
        if (f == stdout)
            err = write_stdout_line(vup_dynstr_cstring(&dest));
        else
            fprintf(f, "%s\n", vup_dynstr_cstring(&dest));
    }

    /* Reached on both success and failure once dest is set up, so the string is always released. */
    vup_dynstr_fini(&dest);
    return err;
}

static vup_error_t
print_help(void)
{
    /* Each row is a tag and its text; the blanks in each tag are there because col 0 makes the
       text start right after the tag, which lines up the descriptions. */
    static const char *const options[][2] = {
        { "    -h              ", "Shows this help message" },
        { "    -l              ", "List test cases and their purpose" },
        { "    -r fd           ", "The file descriptor to which the test "
          "program will send the results of the test cases" },
        { "    -s srcdir       ", "Directory where the test's data files "
          "are located" },
        { "    -v var=value    ", "Sets the configuration variable `var' "
          "to `value'" },
        { "    -w workdir      ", "Directory where the test's temporary "
          "files are located" },
    };
    vup_error_t err;

    err = print_tagged(stdout, "Usage: ", false, 0,
                       "%s [options] [test_case1 [.. test_caseN]]",
                       progname);
    if (vup_is_error(err))
        return err;
    /* The blank line stays in stdout's buffer; the next write_stdout_line flushes it before
       writing its own line, so the order holds. */
    printf("\n");
    err = print_tagged(stdout, "", false, 0, "%s",
                       "This is an independent vup test program.");
    if (vup_is_error(err))
        return err;
    printf("\n");
    err = print_tagged(stdout, "", false, 0, "%s", "Available options:");
    if (vup_is_error(err))
        return err;
    for (size_t i = 0; i < sizeof(options) / sizeof(options[0]); i++) {
        err = print_tagged(stdout, options[i][0], false, 0, "%s",
                           options[i][1]);
        if (vup_is_error(err))
            return err;
    }
    printf("\n");
    return print_tagged(stdout, "", false, 0, "%s",
                        "For more details please see vup-test-program(1) "
                        "and vup(7).");
}

static void
print_error_report(vup_error_t err)
{
    /* Out of memory: the report skips wrapping, which would itself need memory, and goes straight
       out with fprintf. */
    if (vup_error_is(err, "no_memory")) {
        char buf[1024];
        vup_error_format(err, buf, sizeof(buf));
        fprintf(stderr, "%s: %s\n", progname, buf);
        return;
    }

    char buf[4096];
    char tag[1024];
    vup_error_t err2;

    vup_error_format(err, buf, sizeof(buf));
    snprintf(tag, sizeof(tag), "%s: ", progname);

    /* repeat puts the tag at the start of every wrapped line, so each line of a long error names
       the program. */
    err2 = print_tagged(stderr, tag, true, 0, "ERROR: %s", buf);
    if (!vup_is_error(err2) && vup_error_is(err, "usage"))
        err2 = print_tagged(stderr, tag, true, 0,
                            "Type `%s -h' for more details.", progname);
    /* Also reached when the hint alone failed; then the error line is printed a second time,
       unwrapped. */
    if (vup_is_error(err2)) {
        /* No memory left to wrap the text: print it as it is. */
        vup_error_free(err2);
        fprintf(stderr, "%sERROR: %s\n", tag, buf);
    }
}

/* ------------------------------------------------------------------------
 * Parameters
 * ------------------------------------------------------------------------ */

struct params {
    bool list;
    bool help;
    /* Defaults to standard output; -r replaces it with a single digit from 0 to 9. */
    int fd;
    const char *srcdir;
    const char *workdir;
    vup_list_t names;       /* heap copies */
    vup_map_t config;
    /* Record which containers were set up, so release_params finalizes only those, even after
       init_params failed halfway. */
    bool names_ok, config_ok;
};

/* Every element must be a heap string owned by the list; each is freed before the list itself. */
static void
free_string_list(vup_list_t *l)
{
    vup_list_iter_t iter;

    vup_list_for_each(iter, l)
        free(vup_list_iter_data(iter));
    vup_list_fini(l);
}

static vup_error_t
init_params(struct params *p)
{
    vup_error_t err;

    p->list = false;
    p->help = false;
    p->fd = STDOUT_FILENO;
    p->srcdir = ".";
    p->workdir = vup_config_get("vup_workdir");
    /* The flags are cleared before any step that can fail, so release_params can always be called
       after init_params returns. */
    p->names_ok = p->config_ok = false;

    err = vup_list_init(&p->names);
    if (vup_is_error(err))
        return err;
    p->names_ok = true;
    err = vup_map_init(&p->config);
    if (vup_is_error(err))
        return err;
    p->config_ok = true;
    return vup_no_error();
}

static void
release_params(struct params *p)
{
    if (p->names_ok)
        free_string_list(&p->names);
    if (p->config_ok)
        vup_map_fini(&p->config);
}

/* On success the list owns the copy; when the append fails the copy is freed here so nothing
   leaks. */
static vup_error_t
append_copy(vup_list_t *l, const char *text)
{
    char *copy = strdup(text);
    vup_error_t err;

    if (copy == NULL)
        return vup_no_memory_error();
    err = vup_list_append(l, copy);
    if (vup_is_error(err))
        free(copy);
    return err;
}

static vup_error_t
process_params(int argc, char **argv, struct params *p)
{
    vup_error_t err = vup_no_error();
    int ch;

    /* Silences getopt's own messages; the leading ':' in the option string makes a missing
       argument return ':' rather than '?', so each case gets its own message. */
    opterr = 0;
    /* The loop stops at the first error, so later options are not parsed. */
    while (!vup_is_error(err) &&
           (ch = velkor_getopt(argc, argv, ":hlr:s:v:w:")) != -1) {
        switch (ch) {
        case 'h':
            p->help = true;
            break;

        case 'l':
            p->list = true;
            break;

        case 'r':
            /* "-r 3" sets fd 3; "-r 10", "-r x" and an empty value are rejected. */
            if (strlen(optarg) == 1 && optarg[0] >= '0' && optarg[0] <= '9')
                p->fd = optarg[0] - '0';
            else
                err = make_usage_error("Invalid value for -r; must be a "
                                       "single digit.");
            break;

        case 's':
            p->srcdir = optarg;
            break;

        case 'v': {
            /* strchr finds the first '=', so "-v a=b=c" sets variable "a" to "b=c"; the '=' is
               overwritten with NUL, which edits argv in place. */
            char *eq = strchr(optarg, '=');
            if (eq == NULL) {
                err = make_usage_error("-v requires an argument of the form "
                                       "var=value");
            } else {
                *eq = '\0';
                err = vup_map_insert(&p->config, optarg, eq + 1, false);
            }
            break;
        }

        case 'w':
            p->workdir = optarg;
            break;

        case ':':
            err = make_usage_error("Option -%c requires an argument.",
                                   optopt);
            break;

        case '?':
        default:
            err = make_usage_error("Unknown option -%c.", optopt);
            break;
        }
    }
    if (vup_is_error(err))
        return err;

    for (int i = optind; i < argc && !vup_is_error(err); i++)
        err = append_copy(&p->names, argv[i]);
    /* With no test case named on the command line the single name "*" is used. */
    if (!vup_is_error(err) && vup_list_size(&p->names) == 0)
        err = append_copy(&p->names, "*");
    return err;
}

/* ------------------------------------------------------------------------
 * Checks and selection
 * ------------------------------------------------------------------------ */

static vup_error_t
handle_srcdir(struct params *p)
{
    vup_fs_path_t srcdir, prog;
    vup_error_t err;
    bool exists = false;

    /* An empty source directory is refused before any path is built from it. */
    if (p->srcdir[0] == '\0')
        return make_user_error("Cannot find the test program in the source "
                               "directory `%s'", p->srcdir);

    err = vup_fs_path_init_fmt(&srcdir, "%s", p->srcdir);
    if (vup_is_error(err))
        return err;
    if (!vup_fs_path_is_absolute(&srcdir)) {
        vup_fs_path_t abs;
        err = vup_fs_path_to_absolute(&srcdir, &abs);
        vup_fs_path_fini(&srcdir);
        if (vup_is_error(err))
            return err;
        /* The absolute path replaces the relative one, which was finalized just above, so only one
           path is live. */
        srcdir = abs;
    }

    err = vup_fs_path_copy(&prog, &srcdir);
    if (vup_is_error(err))
        goto out;
    /* The program is looked for by the name it was started under, so a program renamed or run
       through a link under another name is not found. */
    err = vup_fs_path_append_fmt(&prog, "%s", progname);
    if (!vup_is_error(err))
        err = vup_fs_exists(&prog, &exists);
    vup_fs_path_fini(&prog);
    if (vup_is_error(err))
        goto out;
    if (!exists) {
        err = make_user_error("Cannot find the test program in the source "
                              "directory `%s'", p->srcdir);
        goto out;
    }

    char *copy = strdup(vup_fs_path_cstring(&srcdir));
    if (copy == NULL)
        err = vup_no_memory_error();
    else
        err = vup_map_insert(&p->config, "srcdir", copy, true);

/* Every path after srcdir was built ends here, so srcdir is finalized exactly once. */
out:
    vup_fs_path_fini(&srcdir);
    return err;
}

/* On success the caller owns *workdir and must finalize it; on failure it is already finalized,
   which is why vup_tp_main sets workdir_ok only after success. */
static vup_error_t
handle_workdir(const struct params *p, vup_fs_path_t *workdir)
{
    vup_error_t err;
    bool exists = false;

    if (p->workdir[0] == '\0')
        return make_user_error("Cannot find the work directory `%s'",
                               p->workdir);

    err = vup_fs_path_init_fmt(workdir, "%s", p->workdir);
    if (vup_is_error(err))
        return err;
    err = vup_fs_exists(workdir, &exists);
    if (!vup_is_error(err) && !exists)
        err = make_user_error("Cannot find the work directory `%s'",
                              p->workdir);
    if (vup_is_error(err))
        vup_fs_path_fini(workdir);
    return err;
}

/* Identifiers are appended in the program's own order; a name that matches none is an error, and a
   test case matched by two names, such as "a*" and "ab", is appended twice. */
static vup_error_t
match_tcs(const vup_tp_t *tp, const char *name, vup_list_t *ids)
{
    vup_list_citer_t iter;
    vup_error_t err = vup_no_error();
    bool glob = vup_expand_is_glob(name);
    bool found = false;

    vup_list_for_each_c(iter, vup_tp_get_tcs(tp)) {
        const vup_tc_t *tc = vup_list_citer_data(iter);
        const char *ident = vup_tc_get_ident(tc);
        bool matches;

        if (glob) {
            err = vup_expand_matches_glob(name, ident, &matches);
            if (vup_is_error(err))
                return err;
        } else {
            matches = strcmp(name, ident) == 0;
        }

        if (matches) {
            err = append_copy(ids, ident);
            if (vup_is_error(err))
                return err;
            found = true;
        }
    }

    if (!found)
        err = make_user_error("Unknown test case `%s'", name);
    return err;
}

static vup_error_t
list_tcs(const vup_tp_t *tp, const vup_list_t *ids)
{
    vup_list_citer_t iter;
    vup_error_t err = vup_no_error();
    size_t col = 0;

    /* Holds because the name list is never empty and match_tcs fails on any name that matches
       nothing. */
    PRE(vup_list_size(ids) > 0);

    vup_list_for_each_c(iter, ids) {
        size_t len = strlen(vup_list_citer_data(iter));
        if (len > col)
            col = len;
    }
    /* The column is the longest identifier plus four: identifiers "a" and "abcde" put every
       description at column 9. */
    col += 4;

    vup_list_citer_t last;
    bool have_last = false;
    vup_list_for_each_c(iter, ids) {
        const char *ident = vup_list_citer_data(iter);
        const vup_tc_t *tc = vup_tp_find_next_tc(tp, ident, &last,
                                                 &have_last);
        /* Every identifier in ids was copied from this program's own test cases, so a lookup must
           find one. */
        PRE(tc != NULL);
        const char *descr = vup_tc_has_md_var(tc, "descr") ?
                            vup_tc_get_md_var(tc, "descr") : "";

        err = print_tagged(stdout, ident, false, col, "%s", descr);
        if (vup_is_error(err))
            break;
    }
    return err;
}

/* ------------------------------------------------------------------------
 * Main
 * ------------------------------------------------------------------------ */

void
vup_std_fds(const char *name)
{
    velkor_stdfds_or_exit(name, EXIT_FAILURE);
}

void
vup_fsize_as_error(const char *name)
{
    /* A write of results past a file-size limit fails with EFBIG and is
     * reported as any failed write; the test cases' children put every
     * signal back to its default. */
    if (velkor_fsize_as_error() == -1) {
        fprintf(stderr, "%s: cannot ignore SIGXFSZ: %s\n", name,
                strerror(errno));
        exit(EXIT_FAILURE);
    }
}

const char *
vup_prog_name(int argc, char *const *argv)
{
    /* Static because the returned name and program_invocation_name point into it after the call
       returns. */
    static char exe[PATH_MAX];
    /* "/usr/bin/t" gives "t"; no argv[0], or one ending in '/', gives an empty name and falls
       through to /proc/self/exe. */
    const char *name = argc > 0 && argv[0] != NULL ? argv[0] : "";
    const char *slash = strrchr(name, '/');

    if (slash != NULL)
        name = slash + 1;
    if (name[0] != '\0')
        return name;

    /* Started without a name, or with a directory for one: the name of
     * the program file stands in. */
    ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (len <= 0)
        return NULL;
    exe[len] = '\0';
    slash = strrchr(exe, '/');
    name = slash != NULL ? slash + 1 : exe;
    if (name[0] == '\0')
        return NULL;
    /* The reports of the library (warnx) name the program too. */
    program_invocation_name = exe;
    program_invocation_short_name = (char *)name;
    return name;
}

int
vup_tp_main(int argc, char **argv, vup_tp_add_tcs_fn add_tcs)
{
    struct params p;
    vup_tp_t tp;
    vup_fs_path_t workdir;
    vup_list_t ids;
    bool tp_ok = false, workdir_ok = false, ids_ok = false;
    vup_error_t err;
    int status = EXIT_FAILURE;

    vup_std_fds(argc > 0 ? argv[0] : "vup-test-program");
    vup_fsize_as_error(argc > 0 ? argv[0] : "vup-test-program");
    vup_init_objects();

    progname = vup_prog_name(argc, argv);
    if (progname == NULL) {
        progname = "vup-test-program";
        /* init_params still runs here so that release_params at out sees valid flags. */
        err = init_params(&p);
        if (!vup_is_error(err))
            err = make_usage_error("Cannot tell the name of this program: "
                                   "it was started without one and "
                                   "/proc/self/exe cannot be read.");
        goto out;
    }

    err = init_params(&p);
    if (vup_is_error(err))
        goto out;
    /* A program started without arguments at all is given its name. */
    char *named_argv[] = { (char *)progname, NULL };
    if (argc == 0) {
        argc = 1;
        argv = named_argv;
    }
    err = process_params(argc, argv, &p);
    if (vup_is_error(err))
        goto out;

    if (p.help) {
        /* Only one argument word is allowed: "prog -h" prints help, "prog -h -l" is refused, but
           "prog -hl" is still one word and prints help. */
        if (argc == 2) {
            err = print_help();
            if (!vup_is_error(err))
                status = EXIT_SUCCESS;
        } else {
            err = make_usage_error("-h must be given alone.");
        }
        goto out;
    }

    err = handle_srcdir(&p);
    if (vup_is_error(err))
        goto out;

    err = handle_workdir(&p, &workdir);
    if (vup_is_error(err))
        goto out;
    workdir_ok = true;

    /* The configuration now holds the absolute "srcdir" added by handle_srcdir. */
    err = vup_tp_init(&tp, &p.config);
    if (vup_is_error(err))
        goto out;
    tp_ok = true;
    err = add_tcs(&tp);
    if (vup_is_error(err))
        goto out;

    err = vup_list_init(&ids);
    if (vup_is_error(err))
        goto out;
    ids_ok = true;
    {
        vup_list_citer_t iter;
        /* Each name adds its matches in turn, so ids follows the order of the names on the command
           line. */
        vup_list_for_each_c(iter, &p.names) {
            err = match_tcs(&tp, vup_list_citer_data(iter), &ids);
            if (vup_is_error(err))
                goto out;
        }
    }

    if (p.list) {
        err = list_tcs(&tp, &ids);
        if (!vup_is_error(err))
            status = EXIT_SUCCESS;
    } else {
        size_t failed;
        /* The results descriptor is set for the test cases before the run starts. */
        vup_tc_set_results_fd(p.fd);
        err = vup_tp_run(&tp, &ids, p.fd, &workdir, &failed);
        if (!vup_is_error(err))
            status = failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
    }

out:
    /* Each resource is released only when its flag shows it was set up, so every goto above can
       land here. */
    if (ids_ok)
        free_string_list(&ids);
    if (tp_ok)
        vup_tp_fini(&tp);
    if (workdir_ok)
        vup_fs_path_fini(&workdir);
    release_params(&p);

    /* What went to standard output must have got there. */
    errno = 0;
    /* This final flush catches failures of text still buffered from printf, and ferror catches
       earlier failed writes; an error already held takes priority over a write error. */
    if (fflush(stdout) == EOF || ferror(stdout)) {
        int e = errno != 0 ? errno : EIO;
        if (!vup_is_error(err))
            err = vup_libc_error(e, "Cannot write to standard output");
    }
    /* Any error is reported and forces EXIT_FAILURE, even after a listing or run that had
       succeeded. */
    if (vup_is_error(err)) {
        print_error_report(err);
        vup_error_free(err);
        status = EXIT_FAILURE;
    }
    return status;
}
