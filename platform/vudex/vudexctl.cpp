// vudexctl: sends the requests a kernel would send to a file server mounted
// through the vudex stand-in.  `vudexctl -h` lists the commands and options.
// Exit status 0 on success, else 1 with the server's error on standard error.

#include "vudex_client.hpp"

#include <mntutil.h>
#include <velkor-fsize.h>
#include <velkor-stdfds.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <initializer_list>
#include <string>

namespace {

// A complaint on standard error: the program's name, the text and, with
// error not 0, its cause, written as one whole line, so that the lines of
// many clients sharing one file never run into each other.
__attribute__((format(gnu_printf, 2, 3))) void
complain(int error, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    if (vasprintf(&text, fmt, ap) == -1)
        text = nullptr;
    va_end(ap);
    const char *t = text != nullptr ? text : fmt;
    if (error != 0)
        mntutil_eprintf("%s: %s: %s", program_invocation_short_name, t,
                        strerror(error));
    else
        mntutil_eprintf("%s: %s", program_invocation_short_name, t);
    free(text);
}

const char usage_line[] =
    "usage: vudexctl [-h] [-n] [-u uid] [-g gid] [-G gid,...] mount_point "
    "command [args]\n";

// A misused command line: what is wrong (when getopt has not said it
// already), then the usage.
[[noreturn]] void
usage(const std::string &cause = "")
{
    if (!cause.empty())
        complain(0, "%s", cause.c_str());
    fputs(usage_line, stderr);
    exit(1);
}

// A command takes from min to max operands, named as the help names them:
// too few names those missing, too many the first extra one.
void
check_operands(const std::string &cmd, char **ops, int n,
               std::initializer_list<const char *> names, int min)
{
    const int max = static_cast<int>(names.size());
    if (n < min) {
        std::string missing;
        for (int i = n; i < min; i++)
            missing += std::string(i == n ? "" : " and ") + names.begin()[i];
        usage(cmd + ": missing " + missing);
    }
    if (n > max)
        usage(cmd + ": extra operand \"" + ops[max] + "\"");
}

[[noreturn]] void
help()
{
    fputs(usage_line, stdout);
    printf("\n"
           "Sends the requests a kernel would send to a file server mounted\n"
           "through the vudex stand-in on mount_point.\n"
           "\n"
           "Commands:\n"
           "  getattr [path]     print the attributes of path (the root when\n"
           "                     omitted)\n"
           "  lookup path [op]   look path up; op is lookup (the default),\n"
           "                     create, delete or rename\n"
           "  setattr path mode  ask for a mode change (mode in octal)\n"
           "  cat path           open path for reading and copy it to\n"
           "                     standard output\n"
           "  put path           open path for writing and copy standard\n"
           "                     input to it; a regular file is emptied\n"
           "                     once the input reads, so it holds exactly\n"
           "                     what was put (a pipe or socket is left\n"
           "                     alone)\n"
           "  unmount            unmount; the server's main loop returns\n"
           "\n"
           "Options:\n"
           "  -h                 print this help and exit\n"
           "  -n                 non-blocking reads and writes\n"
           "  -u uid             user id of the requests (default: the\n"
           "                     caller's)\n"
           "  -g gid             group id of the requests (default: the\n"
           "                     caller's)\n"
           "  -G gid,...         supplementary groups of the requests (at\n"
           "                     most %d)\n"
           "\n"
           "Ids other than the caller's are refused with EPERM (\"Operation\n"
           "not permitted\") unless the caller is root; a server that does not\n"
           "run as root serves only its own ids.\n"
           "\n"
           "Exit status: 0 when the request succeeded and everything printed\n"
           "was written, else 1 with the cause on standard error.\n",
           VUDEX_PROTO_MAXGROUPS);
    exit(0);
}

// The number s in the given base, at most max; what names it in the error.
uint32_t
number(const char *what, const char *s, int base = 10,
       unsigned long max = 0xffffffffUL)
{
    // Digits only: strtoul would also take blanks, a sign and wrap "-1".
    bool digits = *s != '\0';
    for (const char *p = s; *p != '\0'; p++)
        if (*p < '0' || *p > (base == 8 ? '7' : '9'))
            digits = false;
    char *end;
    errno = 0;
    unsigned long v = digits ? strtoul(s, &end, base) : 0;
    if (!digits || errno != 0 || *end != '\0' || v > max) {
        complain(0, "%s: bad number: %s", what, s);
        exit(1);
    }
    return (uint32_t)v;
}

// What was printed (a file read with cat, attributes, the help) and could
// not be written is an error, not a success: said once, status 1.
[[noreturn]] void
stdout_failed()
{
    complain(errno, "Cannot write to standard output");
    _exit(1);
}

// Run at exit.
void
check_stdout()
{
    if (fflush(stdout) != 0 || ferror(stdout))
        stdout_failed();
}

int
check(const char *what, int error)
{
    if (error != 0) {
        complain(error, "%s", what);
    }
    return error;
}

void
print_attr(const vudex_proto_attr &a)
{
    printf("type=%u mode=%o nlink=%lld uid=%lld gid=%lld fileid=%lld "
           "size=%lld blocksize=%lld\n",
           a.type, a.mode, (long long)a.nlink, (long long)a.uid,
           (long long)a.gid, (long long)a.fileid, (long long)a.size,
           (long long)a.blocksize);
}

int
run(int argc, char **argv)
{
    vudex::cred c(getuid(), getgid());
    int ioflag = 0;
    int ch;
    argv[0] = program_invocation_short_name; // getopt's messages name it
    while ((ch = getopt(argc, argv, "+hu:g:G:n")) != -1) {
        switch (ch) {
        case 'h':
            help();
        case 'u':
            c.uid = number("-u", optarg);
            break;
        case 'g':
            c.gid = number("-g", optarg);
            break;
        case 'G': {
            c.groups.clear();
            std::string s(optarg);
            size_t pos = 0;
            while (pos <= s.size()) {
                size_t comma = s.find(',', pos);
                if (comma == std::string::npos)
                    comma = s.size();
                std::string g = s.substr(pos, comma - pos);
                if (!g.empty())
                    c.groups.push_back(number("-G", g.c_str()));
                pos = comma + 1;
            }
            if (c.groups.size() > VUDEX_PROTO_MAXGROUPS) {
                complain(0, "-G: at most %d groups", VUDEX_PROTO_MAXGROUPS);
                exit(1);
            }
            break;
        }
        case 'n':
            ioflag = VUDEX_IO_NDELAY;
            break;
        default:
            usage();
        }
    }
    argc -= optind;
    argv += optind;
    if (argc == 0)
        usage("missing the mount point and the command");
    if (argc == 1)
        usage("missing the command");
    std::string mnt = argv[0];
    std::string cmd = argv[1];

    // The command and its operands are checked before anything is sent.
    const int operands = argc - 2;
    int op = VUDEX_NAMEI_LOOKUP;
    uint32_t mode = 0;
    if (cmd == "unmount") {
        check_operands(cmd, argv + 2, operands, {}, 0);
    } else if (cmd == "getattr") {
        check_operands(cmd, argv + 2, operands, {"path"}, 0);
    } else if (cmd == "lookup") {
        check_operands(cmd, argv + 2, operands, {"path", "op"}, 1);
        if (operands == 2) {
            std::string o = argv[3];
            if (o == "lookup")
                op = VUDEX_NAMEI_LOOKUP;
            else if (o == "create")
                op = VUDEX_NAMEI_CREATE;
            else if (o == "delete")
                op = VUDEX_NAMEI_DELETE;
            else if (o == "rename")
                op = VUDEX_NAMEI_RENAME;
            else {
                complain(0, "lookup: unknown operation: %s", argv[3]);
                exit(1);
            }
        }
    } else if (cmd == "setattr") {
        check_operands(cmd, argv + 2, operands, {"path", "mode"}, 2);
        mode = number("setattr: mode", argv[3], 8, 07777);
    } else if (cmd == "cat" || cmd == "put") {
        check_operands(cmd, argv + 2, operands, {"path"}, 1);
    } else {
        complain(0, "unknown command: %s", cmd.c_str());
        exit(1);
    }

    vudex::client cl(mnt);

    if (cmd == "unmount") {
        return check("unmount", cl.unmount()) ? 1 : 0;
    }
    if (cmd == "getattr") {
        uint64_t node = vudex::root_node;
        if (argc > 2 && check(argv[2], cl.lookup(argv[2], node, 0, c)))
            return 1;
        vudex_proto_attr a;
        int e = check(argc > 2 ? argv[2] : mnt.c_str(), cl.getattr(node, a, c));
        if (e == 0)
            print_attr(a);
        if (node != vudex::root_node)
            cl.release(node);
        return e ? 1 : 0;
    }
    std::string path = argv[2];
    if (cmd == "lookup") {
        uint64_t node;
        uint32_t vt = 0;
        if (check(path.c_str(), cl.lookup(path, node, op, c, &vt)))
            return 1;
        printf("node=%llu type=%u\n", (unsigned long long)node, vt);
        if (node != vudex::root_node)
            cl.release(node);
        return 0;
    }
    uint64_t node;
    if (check(path.c_str(), cl.lookup(path, node, 0, c)))
        return 1;
    int status = 0;
    if (cmd == "setattr") {
        vudex_proto_attr a = vudex::client::no_attr();
        a.mode = mode;
        status = check(path.c_str(), cl.setattr(node, a, c)) ? 1 : 0;
    } else if (cmd == "cat") {
        if (check(path.c_str(), cl.open(node, vudex::FREAD, c)))
            status = 1;
        while (status == 0) {
            std::string data;
            if (check(path.c_str(), cl.read(node, 65536, data, ioflag, c))) {
                status = 1;
                break;
            }
            if (data.empty())
                break;
            // Printed as it comes: a peer that sends a line and waits for
            // an answer sees it read.
            if (fwrite(data.data(), 1, data.size(), stdout) != data.size() ||
                fflush(stdout) != 0)
                stdout_failed();
        }
        fflush(stdout);
    } else if (cmd == "put") {
        if (check(path.c_str(), cl.open(node, vudex::FREAD | vudex::FWRITE, c)))
            status = 1;
        char buf[65536];
        size_t n;
        errno = 0;
        // The server opens a file without cutting it: it is emptied here,
        // once the input has read (a put whose input fails leaves the file
        // as it was); the server leaves a pipe or socket alone.
        bool emptied = false;
        while (status == 0) {
            n = fread(buf, 1, sizeof(buf), stdin);
            if (n == 0 && ferror(stdin))
                break;
            if (!emptied) {
                emptied = true;
                vudex_proto_attr a = vudex::client::no_attr();
                a.size = 0;
                if (check(path.c_str(), cl.setattr(node, a, c))) {
                    status = 1;
                    break;
                }
            }
            if (n == 0)
                break;
            std::string data(buf, n);
            while (!data.empty()) {
                size_t written = 0;
                if (check(path.c_str(),
                          cl.write(node, data, &written, ioflag, c))) {
                    status = 1;
                    break;
                }
                if (written == 0) {
                    complain(0, "%s: nothing written", path.c_str());
                    status = 1;
                    break;
                }
                data.erase(0, written);
            }
        }
        // A failed read (a directory reads as EISDIR) is no end of input.
        if (status == 0 && ferror(stdin)) {
            complain(errno != 0 ? errno : EIO, "Cannot read standard input");
            status = 1;
        }
    }
    cl.release(node);
    return status;
}

} // namespace

int
main(int argc, char **argv)
{
    velkor_stdfds_or_exit("vudexctl", 1);
    // Output past a file-size limit is a failed write (EFBIG), said as such.
    if (velkor_fsize_as_error() == -1) {
        complain(errno, "cannot ignore SIGXFSZ");
        exit(1);
    }
    atexit(check_stdout);
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        complain(0, "%s", e.what());
        exit(1);
    }
}
