// deploy: the command line.

#include "deploy.hpp"

#include <velkor-bsd.h>
#include <velkor-stdfds.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bsd/stdlib.h>
#include <bsd/unistd.h>

uint32_t mode = 0755;
int32_t uid = -1, gid = -1;
const char *owner, *group;
int haveopt_o, haveopt_g, haveopt_m, haveopt_f;
const char *fflags;
unsigned long fileflags;
const char *suffix = ".old";
int numberedbackup;
int dobackup, dodir, dopreserve, dorename, dostrip, dounpriv;
int dolink;
const char *stripArgs;
const char *afterinstallcmd;
const char *destdir;
const char *metafile;
FILE *metafp;
const char *tags;
const char *digest;
int digesttype = HASH_NONE;
char pathbuf[name_buffer_size];

unsigned long immutable_mask()
{
    return UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;
}

unsigned long nodump_flag()
{
    return UF_NODUMP;
}

void name_too_long(const std::string &name)
{
    errx(1, "%s: %s", name.c_str(), strerror(ENAMETOOLONG));
}

const std::string &fit(const std::string &name)
{
    if (name.size() >= name_buffer_size)
        name_too_long(name);
    return name;
}

void usage()
{
    const char *p = getprogname();
    fprintf(stderr,
            "usage: %s [-Ubcprs] [-M log] [-D dest] [-T tags] [-B suffix]\n"
            "           [-a aftercmd] [-f flags] [-m mode] [-N dbdir] [-o owner] [-g group] \n"
            "           [-l linkflags] [-h hash] [-S stripflags] file1 file2\n"
            "       %s [-Ubcprs] [-M log] [-D dest] [-T tags] [-B suffix]\n"
            "           [-a aftercmd] [-f flags] [-m mode] [-N dbdir] [-o owner] [-g group]\n"
            "           [-l linkflags] [-h hash] [-S stripflags] file1 ... fileN directory\n"
            "       %s -d [-Up] [-M log] [-D dest] [-T tags] [-a aftercmd] [-m mode]\n"
            "           [-N dbdir] [-o owner] [-g group] directory ...\n",
            p, p, p);
    exit(1);
}

bool parseid(const char *text, int32_t *id)
{
    char *end;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    // An id that does not fit 32 bits would silently become another one;
    // the highest stands for "no change" and is no id.
    if (errno != 0 || *end != '\0' || value >= UINT32_MAX)
        return false;
    *id = int32_t(uint32_t(value));
    return true;
}

namespace {

// The backup suffix is a printf template for one int: it may hold at most
// one integer conversion (with flags, width and precision) besides "%%".
// It holds no "/": a backup is a name beside the target, never one reached
// through the target as a directory or a link.
bool valid_suffix(const char *text)
{
    if (strchr(text, '/') != nullptr)
        return false;
    int conversions = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        while (*p != '\0' && strchr("-+ #0'", *p) != nullptr)
            p++;
        while (*p >= '0' && *p <= '9')
            p++;
        if (*p == '.') {
            p++;
            while (*p >= '0' && *p <= '9')
                p++;
        }
        if (*p == '\0' || strchr("diouxX", *p) == nullptr)
            return false;
        if (++conversions > 1)
            return false;
    }
    return true;
}

char *copy_text(const char *text)
{
    char *p = strdup(text);
    if (p == nullptr)
        errx(1, "%s", strerror(ENOMEM));
    return p;
}

// The options, into the option state.  Returns the index of the first
// operand.
int parse_options(int argc, char *argv[])
{
    int ch;
    // Options end at the first operand (a file named "-x" after it is a
    // file), and getopt's messages name the program as every other does.
    char *const invoked = argv[0];
    argv[0] = const_cast<char *>(getprogname());
    while ((ch = getopt(argc, argv, "+a:cbB:dD:f:g:h:l:m:M:N:o:prsS:T:U")) != -1) {
        switch (ch) {
        case 'a':
            afterinstallcmd = copy_text(optarg);
            break;
        case 'B': {
            suffix = optarg;
            // The backup would be the target's own name: none is kept.
            if (*suffix == '\0')
                errx(1, "-B: an empty backup suffix names the target itself");
            if (!valid_suffix(suffix))
                errx(1, "%s: invalid backup suffix", suffix);
            char text0[name_buffer_size], text1[name_buffer_size];
            snprintf(text0, sizeof(text0), suffix, 0);
            snprintf(text1, sizeof(text1), suffix, 1);
            numberedbackup = strcmp(text0, text1) != 0;
            dobackup = 1;
            break;
        }
        case 'b':
            dobackup = 1;
            break;
        case 'c':
            break;
        case 'd':
            dodir = 1;
            break;
        case 'D':
            destdir = optarg;
            break;
        case 'f':
            haveopt_f = 1;
            fflags = optarg;
            break;
        case 'g':
            haveopt_g = 1;
            group = optarg;
            break;
        case 'h':
            digest = optarg;
            break;
        case 'l':
            for (const char *p = optarg; *p != '\0'; p++) {
                switch (*p) {
                case 'a':
                    dolink &= ~LINK_RELATIVE;
                    dolink |= LINK_ABSOLUTE;
                    break;
                case 'r':
                    dolink &= ~LINK_ABSOLUTE;
                    dolink |= LINK_RELATIVE;
                    break;
                case 'h':
                    dolink &= ~(LINK_SYMBOLIC | LINK_MIXED);
                    dolink |= LINK_HARD;
                    break;
                case 's':
                    dolink &= ~(LINK_HARD | LINK_MIXED);
                    dolink |= LINK_SYMBOLIC;
                    break;
                case 'm':
                    dolink &= ~(LINK_HARD | LINK_SYMBOLIC);
                    dolink |= LINK_MIXED;
                    break;
                default:
                    errx(1, "%c: invalid link type", *p);
                }
            }
            break;
        case 'm': {
            haveopt_m = 1;
            void *set = setmode(optarg);
            if (set == nullptr)
                err(1, "Cannot set file mode `%s'", optarg);
            mode = getmode(set, 0);
            free(set);
            break;
        }
        case 'M':
            metafile = optarg;
            break;
        case 'N': {
            const char *failed_file;
            if (!setup_getid(optarg, &failed_file)) {
                // With the cause, where one is known (a missing file, a
                // link at a file's name, a name too long), and the file
                // it concerns.
                if (errno != 0 && failed_file != nullptr)
                    errx(1, "Unable to use user and group databases in `%s': %s: %s",
                         optarg, failed_file, strerror(errno));
                if (errno != 0)
                    err(1, "Unable to use user and group databases in `%s'", optarg);
                errx(1, "Unable to use user and group databases in `%s'", optarg);
            }
            break;
        }
        case 'o':
            haveopt_o = 1;
            owner = optarg;
            break;
        case 'p':
            dopreserve = 1;
            break;
        case 'r':
            dorename = 1;
            break;
        case 'S':
            stripArgs = copy_text(optarg);
            dostrip = 1;
            break;
        case 's':
            dostrip = 1;
            break;
        case 'T':
            tags = optarg;
            break;
        case 'U':
            dounpriv = 1;
            break;
        default:
            usage();
        }
    }
    argv[0] = invoked;
    return optind;
}

void choose_digest()
{
    if (digest == nullptr || strcmp(digest, "none") == 0)
        digesttype = HASH_NONE;
    else if (strcmp(digest, "md5") == 0)
        digesttype = HASH_MD5;
    else if (strcmp(digest, "rmd160") == 0)
        digesttype = HASH_RMD160;
    else if (strcmp(digest, "sha1") == 0)
        digesttype = HASH_SHA1;
    else {
        warnx("unknown digest `%s'", digest);
        usage();
    }
}

// Owner, group and flag texts resolved; the install flags they give.
unsigned resolve_ids()
{
    unsigned iflags = 0;
    if (!dounpriv) {
        if (group != nullptr) {
            gid_t g;
            if (gid_from_group(group, &g) == 0 && g != gid_t(-1))
                gid = int32_t(g);
            else if (!parseid(group, &gid))
                errx(1, "unknown group %s", group);
            iflags |= INSTALL_HAVE_GID;
        }
        if (owner != nullptr) {
            uid_t u;
            if (uid_from_user(owner, &u) == 0 && u != uid_t(-1))
                uid = int32_t(u);
            else if (!parseid(owner, &uid))
                errx(1, "unknown user %s", owner);
            iflags |= INSTALL_HAVE_UID;
        }
        if (fflags != nullptr) {
            char *p = const_cast<char *>(fflags);
            if (string_to_flags(&p, &fileflags, nullptr) != 0)
                errx(1, "%s: invalid flag", fflags);
            char *canonical = flags_to_string(fileflags, "-");
            if (canonical == nullptr)
                errx(1, "%s", strerror(ENOMEM));
            fflags = canonical;
            iflags |= INSTALL_SET_FLAGS;
        }
    }
    return iflags;
}

// Opens the log for appending: never through a link at its name, and
// never waiting on a fifo or a device put in its place.  A log that cannot
// be opened gives a warning, and the run goes on without it.
void open_log()
{
    if (metafile != nullptr) {
        bool not_regular = false;
        const place log(metafile);
        // Read and write where it may be read: its lock is then a shared
        // one (see metadata_log).
        struct stat sb;
        int fd = log.open_regular(O_RDWR | O_APPEND | O_CREAT, 0666, &not_regular, &sb);
        if (fd == -1 && errno == EACCES)
            fd = log.open_regular(O_WRONLY | O_APPEND | O_CREAT, 0666, &not_regular, &sb);
        // A second name that another user gave a file of root's (where the
        // system lets them) would have root append to that file.
        const char *shared = nullptr;
        if (fd != -1 && (shared = log.shared_name(sb)) != nullptr) {
            close(fd);
            fd = -1;
        }
        if (fd != -1)
            metafp = fdopen(fd, "a");
        if (shared != nullptr)
            warnx("open %s: a file with another name %s is not used", metafile, shared);
        else if (not_regular)
            warnx("open %s: not a regular file", metafile);
        else if (metafp == nullptr) {
            // Say what the name is rather than the system's "too many
            // levels" where the log's name is a link.
            const int serrno = errno;
            struct stat lsb;
            if (fd == -1 && serrno == ELOOP && log.stat(&lsb) == 0 &&
                S_ISLNK(lsb.st_mode))
                warnx("open %s: a symbolic link is not used", metafile);
            else {
                errno = serrno;
                warn("open %s", metafile);
            }
        }
        if (fd != -1 && metafp == nullptr)
            close(fd);
    } else {
        digesttype = HASH_NONE;
    }
}

// Installs the sources (argv[0] to argv[argc - 2]) under the target, or
// into it when it is a directory.
void install_operands(int argc, char *argv[], unsigned iflags)
{
    const char *to_name = argv[argc - 1];
    struct stat to_sb;
    // What the target names, through links that no other user can change.
    // A link at its last name that may not be followed is no directory:
    // like any other target name, it is replaced, never written through.
    bool have_target, link_kept;
    {
        const distrusted_links_stop stop;
        const place target(to_name, place::followed);
        have_target = target.stat(&to_sb) == 0;
        link_kept = target.stopped();
    }
    if (have_target && S_ISDIR(to_sb.st_mode)) {
        for (int i = 0; i < argc - 1; i++)
            install(argv[i], to_name, iflags | INSTALL_INTO_DIR);
        return;
    }

    if (argc != 2)
        errx(1, "the last argument (%s) must name an existing directory",
             argv[argc - 1]);
    // An empty name would otherwise be split into the current directory
    // and a last component of ".".
    if (*to_name == '\0')
        errx(1, "the target is an empty name");

    if (have_target) {
        if (!dolink) {
            struct stat from_sb;
            if (place(argv[0], place::followed).stat(&from_sb) == -1)
                err(1, "%s: stat", argv[0]);
            if (!S_ISREG(to_sb.st_mode) && !link_kept)
                errx(1, "%s: not a regular file", to_name);
            if (to_sb.st_dev == from_sb.st_dev && to_sb.st_ino == from_sb.st_ino)
                errx(1, "%s and %s are the same file", argv[0], to_name);
        } else {
            check_link_operands(argv[0], to_name);
        }
        // install() clears the target's flags and backs it up or removes
        // it, through the directory that holds it.
    }

    install(argv[0], to_name, iflags);
}

int deploy_main(int argc, char *argv[])
{
    setprogname(argv[0]);
    catch_signals();

    const int first = parse_options(argc, argv);
    argc -= first;
    argv += first;
    if ((dodir && (dostrip || dolink)) || (dostrip && dolink) ||
        (haveopt_f && dolink) || (argc < 2 && !dodir))
        usage();
    choose_digest();
    const unsigned iflags = resolve_ids();
    open_log();

    if (dodir) {
        for (int i = 0; i < argc; i++)
            install_dir(argv[i], iflags);
        return 0;
    }
    install_operands(argc, argv, iflags);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    velkor_stdfds_or_exit("deploy", 1);
    try {
        return deploy_main(argc, argv);
    } catch (const std::bad_alloc &) {
        errx(1, "%s", strerror(ENOMEM));
    }
}
