// Providers of the portal server and the activation of one portal request.
//
// Providers take on the requester's identity for good, so they only ever
// run in a child process made for one request; the child reports the
// result and the descriptor over a socket pair and exits.

#include "portal.h"
#include "children.h"

#include <mntutil.h>
#include <velkor-fsize.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct provider {
    const char *pr_match;
    provider_fn *pr_func;
};

const provider providers[] = {
    {"exec", portal_exec},
    {"file", portal_file},
    {"tcp", portal_tcp},
    {"rfilter", portal_rfilter},
    {"wfilter", portal_wfilter},
    {NULL, NULL},
};

// The key after a strip prefix taken by length; never past the key's end.
const char *
strip_by_length(const char *key, const char *prefix)
{
    if (prefix == NULL)
        return key;
    size_t plen = strlen(prefix);
    size_t klen = strlen(key);
    return key + (plen < klen ? plen : klen);
}

// Quotes s for the shell: one single-quoted word.
std::string
shell_quote(const char *s)
{
    std::string out = "'";
    for (; *s != '\0'; s++) {
        if (*s == '\'')
            out += "'\\''";
        else
            out += *s;
    }
    out += "'";
    return out;
}

// Whether the command the words make is one plain program run: a first
// word that names a program (no shell keyword or built-in command, no
// assignment, no %s, nothing quoted), and no word that makes a list, a
// pipeline, a subshell, an expansion or a second line.  The shell may then
// put that program in its own place (exec), so that how the command ended,
// a signal included, is what the provider sees, rather than the shell's
// report of it (128 and the signal's number).  Anything else stays as the
// shell runs it.
bool
plain_command(char **words)
{
    static const char *const shells_own[] = {
        // Keywords.
        "!", "{", "}", "case", "do", "done", "elif", "else", "esac", "fi",
        "for", "if", "in", "then", "until", "while",
        // Built-in commands, which a program of the same name would
        // replace (echo's escapes, exit's status).
        ".", ":", "[", "alias", "bg", "break", "cd", "chdir", "command",
        "continue", "echo", "eval", "exec", "exit", "export", "false", "fc",
        "fg", "getopts", "hash", "jobs", "kill", "local", "printf", "pwd",
        "read", "readonly", "return", "set", "shift", "test", "times",
        "trap", "true", "type", "ulimit", "umask", "unalias", "unset",
        "wait"};
    const char *first = words[0];
    if (first == NULL || *first == '\0')
        return false;
    for (const char *p = first; *p != '\0'; p++)
        if (strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                   "0123456789_./+,:@-",
                   *p) == NULL)
            return false;
    for (const char *own : shells_own)
        if (strcmp(first, own) == 0)
            return false;
    for (char **w = words; *w != NULL; w++)
        if (strpbrk(*w, ";&|()`${}\n\\'\"") != NULL)
            return false;
    return true;
}

} // namespace

ssize_t
send_data_fd(int so, const void *data, size_t len, int fd, int flags)
{
    struct msghdr msg;
    struct iovec iov;
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } ctl;
    memset(&msg, 0, sizeof(msg));
    iov.iov_base = const_cast<void *>(data);
    iov.iov_len = len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd != -1) {
        memset(&ctl, 0, sizeof(ctl));
        msg.msg_control = ctl.buf;
        msg.msg_controllen = sizeof(ctl.buf);
        struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    }
    ssize_t n;
    do
        n = sendmsg(so, &msg, flags);
    while (n == -1 && errno == EINTR);
    return n;
}

ssize_t
recv_data_fd(int so, void *data, size_t len, int *fdp, int flags,
             int *msg_flags)
{
    struct msghdr msg;
    struct iovec iov;
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } ctl;
    memset(&msg, 0, sizeof(msg));
    iov.iov_base = data;
    iov.iov_len = len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl.buf;
    msg.msg_controllen = sizeof(ctl.buf);
    *fdp = -1;
    ssize_t n;
    do
        n = recvmsg(so, &msg, flags | MSG_CMSG_CLOEXEC);
    while (n == -1 && errno == EINTR && !(flags & MSG_DONTWAIT));
    if (n == -1)
        return n;
    if (msg_flags != NULL)
        *msg_flags = msg.msg_flags;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != NULL;
         c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t nfds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < nfds; i++) {
            int f;
            memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (*fdp == -1)
                *fdp = f;
            else
                close(f);
        }
    }
    return n;
}

ssize_t
send_error_fd(int so, int error, int fd, int flags)
{
    return send_data_fd(so, &error, sizeof(error), fd, flags);
}

ssize_t
recv_error_fd(int so, int *error, int *fdp, int flags)
{
    return recv_data_fd(so, error, sizeof(*error), fdp, flags, NULL);
}

// Sends a provider's result, with the descriptor when there is one.
int
send_result(int so, int error, int fd)
{
    return send_error_fd(so, error, error == 0 ? fd : -1, MSG_NOSIGNAL) == -1
               ? -1
               : 0;
}

void
close_fds_but(int keep)
{
    // The log stays: it is opened once, and its name never looked up
    // again.
    const int log = mntutil_logfd();
    // Collect first: closing while reading the directory would disturb it.
    int fds[1024];
    size_t n = 0;
    bool more = true;
    while (more) {
        more = false;
        n = 0;
        DIR *d = opendir("/proc/self/fd");
        if (d == NULL) {
            for (int fd = 3; fd < 1024; fd++)
                if (fd != keep && fd != log)
                    close(fd);
            break;
        }
        int dfd = dirfd(d);
        struct dirent *de;
        while ((de = readdir(d)) != NULL) {
            if (de->d_name[0] < '0' || de->d_name[0] > '9')
                continue;
            int fd = atoi(de->d_name);
            if (fd <= 2 || fd == keep || fd == dfd || fd == log)
                continue;
            if (n == sizeof(fds) / sizeof(fds[0])) {
                more = true;
                break;
            }
            fds[n++] = fd;
        }
        closedir(d);
        for (size_t i = 0; i < n; i++)
            close(fds[i]);
    }
}

// Only a provider child calls this, keeping its reply socket: besides
// closing the rest, it ties the child's life to its requester's wait.
void
close_all_but(int keep)
{
    close_fds_but(keep);
    provider_child_tie(keep);
}

bool
provider_known(const char *name)
{
    for (const provider *pr = providers; pr->pr_match != NULL; pr++)
        if (strcmp(name, pr->pr_match) == 0)
            return true;
    return false;
}

int
activate_argv(const portal_request_cred *pcr, const char *key, char **v,
              int *fdp)
{
    if (v == NULL || v[0] == NULL)
        return ENOENT;
    for (const provider *pr = providers; pr->pr_match != NULL; pr++)
        if (strcmp(v[0], pr->pr_match) == 0)
            return pr->pr_func(pcr, key, v, fdp);
    return ENOENT;
}

int
lose_credentials(const portal_request_cred *pcr)
{
    if (getuid() == 0) {
        int ngroups = pcr->pcr_ngroups;
        if (ngroups < 0)
            ngroups = 0;
        if (ngroups > PORTAL_MAXGROUPS)
            ngroups = PORTAL_MAXGROUPS;
        gid_t groups[PORTAL_MAXGROUPS];
        for (int i = 0; i < ngroups; i++)
            groups[i] = pcr->pcr_groups[i];
        if (setgroups((size_t)ngroups, groups) < 0) {
            int e = errno;
            syslog(LOG_WARNING, "lose_credentials: setgroups() failed (%m)");
            return e;
        }
        if (setgid(pcr->pcr_gid) < 0) {
            int e = errno;
            syslog(LOG_WARNING, "lose_credentials: setgid(%d) failed (%m)",
                   (int)pcr->pcr_gid);
            return e;
        }
        if (setuid(pcr->pcr_uid) < 0) {
            int e = errno;
            syslog(LOG_WARNING, "lose_credentials: setuid(%d) failed (%m)",
                   (int)pcr->pcr_uid);
            return e;
        }
        return 0;
    }

    uid_t uid = getuid(), euid = geteuid();
    if (uid != pcr->pcr_uid && euid != pcr->pcr_uid) {
        syslog(LOG_WARNING,
               "lose_credentials: uid %d != uid %d, or euid %d != uid %d",
               (int)uid, (int)pcr->pcr_uid, (int)euid, (int)pcr->pcr_uid);
        return EPERM;
    }
    gid_t gid = getgid(), egid = getegid();
    if (gid != pcr->pcr_gid && egid != pcr->pcr_gid) {
        syslog(LOG_WARNING,
               "lose_credentials: gid %d != gid %d, or egid %d != gid %d",
               (int)gid, (int)pcr->pcr_gid, (int)egid, (int)pcr->pcr_gid);
        return EPERM;
    }
    return 0;
}

int
portal_exec(const portal_request_cred *, const char *, char **, int *)
{
    return ENOEXEC;
}

int
portal_file(const portal_request_cred *pcr, const char *key, char **v,
            int *fdp)
{
    uid_t origuid = getuid();
    const char *rest = strip_by_length(key, v[1]);
    char pbuf[1024];
    if (strlen(rest) > sizeof(pbuf) - 2)
        return ENAMETOOLONG;
    pbuf[0] = '/';
    strcpy(pbuf + 1, rest);

    int error = lose_credentials(pcr);
    if (error != 0)
        return error;

    int fd = open(pbuf, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Only an open for reading makes do with a read-only descriptor:
        // a writer would be told its open succeeded and then fail to write.
        if (errno != EACCES || (pcr->pcr_flag & VUDEX_FWRITE))
            return errno;
        fd = open(pbuf, O_RDONLY | O_CLOEXEC);
        // A file that cannot be made where the requester may not write
        // is missing to the read-only open; the cause is the refusal.
        if (fd < 0)
            return errno == ENOENT ? EACCES : errno;
    }

    // A server running as root has switched for good above: there is
    // nothing to restore, and this process ends after reporting.
    if (origuid != 0 && seteuid(origuid) < 0) {
        error = errno;
        syslog(LOG_WARNING, "setcred: %m");
        close(fd);
        return error;
    }
    *fdp = fd;
    return 0;
}

int
portal_tcp(const portal_request_cred *pcr, const char *key, char **v,
           int *fdp)
{
    const char *rest = strip_by_length(key, v[1]);
    const char *slash = strchr(rest, '/');
    if (slash == NULL || slash - rest >= 256)
        return EINVAL;
    std::string host(rest, (size_t)(slash - rest));
    const char *port_start = slash + 1;
    const char *port_end = strchr(port_start, '/');
    size_t port_len = port_end != NULL ? (size_t)(port_end - port_start)
                                       : strlen(port_start);
    if (port_len >= 256)
        return EINVAL;
    std::string port(port_start, port_len);
    bool priv = false;
    if (port_end != NULL) {
        if (strcmp(port_end + 1, "priv") != 0)
            return EINVAL;
        priv = true;
    }
    if (priv && pcr->pcr_uid != 0)
        return EPERM;

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = NULL;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0)
        return EINVAL;

    const char *cause = "unknown";
    int error = EHOSTUNREACH;
    int so = -1;
    for (struct addrinfo *ai = res; ai != NULL; ai = ai->ai_next) {
        if (priv) {
            int lport = IPPORT_RESERVED - 1;
            so = rresvport_af(&lport, (sa_family_t)ai->ai_family);
            if (so >= 0)
                fcntl(so, F_SETFD, FD_CLOEXEC);
        } else
            so = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                        ai->ai_protocol);
        if (so < 0) {
            error = errno;
            cause = "socket";
            continue;
        }
        if (connect(so, ai->ai_addr, ai->ai_addrlen) < 0) {
            error = errno;
            cause = "connect";
            close(so);
            so = -1;
            continue;
        }
        error = 0;
        break;
    }
    if (so < 0) {
        errno = error;
        syslog(LOG_WARNING, "%s: %m", cause);
    }
    freeaddrinfo(res);
    if (error == 0)
        *fdp = so;
    return error;
}

int
fill_cmd(char **v, const char *key, char *buf, size_t size)
{
    // The template: the words joined by blanks, one blank at the end.
    std::string tmpl;
    for (char **w = v; *w != NULL; w++) {
        tmpl += *w;
        tmpl += ' ';
    }
    if (tmpl.size() >= size)
        return E2BIG;

    // As a printf format with the key for its one text: "%s" stands for
    // the key, quoted as one word for the shell (an empty key is no word
    // at all), and "%%" for "%".  Any other "%" stays as it is.
    std::string quoted = *key != '\0' ? shell_quote(key) : std::string();
    std::string cmd;
    for (size_t i = 0; i < tmpl.size(); i++) {
        if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
            cmd += quoted;
            i++;
        } else if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
            cmd += '%';
            i++;
        } else
            cmd += tmpl[i];
    }
    if (cmd.size() >= size)
        return E2BIG;
    memcpy(buf, cmd.c_str(), cmd.size() + 1);
    return 0;
}

// The command that words make with key put in, run by the shell on a pipe
// opened with mode; the pipe's end goes to *fdp.
static int
open_filter(char **words, const char *key, const char *mode, int *fdp)
{
    char filled[8192];
    int error = fill_cmd(words, key, filled, sizeof(filled));
    if (error != 0)
        return error;
    const std::string cmd =
        plain_command(words) ? std::string("exec ") + filled : filled;

    // The command meets a file-size limit as its user would: for the
    // time of its start, this process's disposition is the one doorway
    // was started with.
    struct sigaction own;
    const bool swapped = sigaction(SIGXFSZ, NULL, &own) == 0;
    if (swapped)
        velkor_fsize_for_child(fsize_was_ignored);
    errno = 0;
    FILE *fp = popen(cmd.c_str(), mode);
    const int started = errno;
    if (swapped)
        sigaction(SIGXFSZ, &own, NULL);
    errno = started;
    if (fp == NULL)
        return errno != 0 ? errno : ENOMEM;

    if (getuid() == 0 && (seteuid(0) < 0 || setegid(0) < 0)) {
        error = errno;
        syslog(LOG_WARNING, "setcred: %m");
        pclose(fp);
        return error;
    }
    *fdp = fileno(fp);
    provider_filter = fp;
    return 0;
}

int
portal_rfilter(const portal_request_cred *pcr, const char *key, char **v,
               int *fdp)
{
    int error = lose_credentials(pcr);
    if (error != 0)
        return error;

    if (v[1] == NULL || v[2] == NULL) {
        syslog(LOG_ERR,
               "rfilter: got strip-key of %s, and command start of %s\n",
               v[1] != NULL ? v[1] : "(none)",
               v[1] != NULL && v[2] != NULL ? v[2] : "(none)");
        _exit(1);
    }

    // A bare command gets the key as its one argument.
    char percent_s[] = "%s";
    char *withkey[] = {v[0], v[1], v[2], percent_s, NULL};
    char **words = v[3] == NULL ? withkey : v;

    size_t plen = strlen(v[1]);
    if (strncmp(key, v[1], plen) == 0)
        key += plen;

    // A command's output can only be read: an open that may not read has
    // no use for it, and one that would also write would be told it may and
    // then fail at its first write.  Either is refused before the command
    // runs, which could already have done its work.
    if (!(pcr->pcr_flag & VUDEX_FREAD) || (pcr->pcr_flag & VUDEX_FWRITE))
        return EACCES;
    return open_filter(&words[2], key, "re", fdp);
}

int
portal_wfilter(const portal_request_cred *pcr, const char *key, char **v,
               int *fdp)
{
    int error = lose_credentials(pcr);
    if (error != 0)
        return error;

    if (v[1] == NULL || v[2] == NULL) {
        syslog(LOG_ERR,
               "wfilter: got strip-key of %s, and command start of %s",
               v[1] != NULL ? v[1] : "(none)",
               v[1] != NULL && v[2] != NULL ? v[2] : "(none)");
        return EINVAL;
    }
    key = strip_by_length(key, v[1]);

    // An open that may not write could hand the command nothing but an end
    // of input, on which it would empty what it writes: never start it.
    if (!(pcr->pcr_flag & VUDEX_FWRITE))
        return EACCES;
    return open_filter(&v[2], key, "we", fdp);
}

// Whether the child's answer came on reply before requester (when not -1)
// went away altogether.
static bool
answer_awaited(int reply, int requester)
{
    if (requester == -1)
        return true;
    struct pollfd p[2] = {{reply, POLLIN, 0}, {requester, 0, 0}};
    for (;;) {
        if (poll(p, 2, -1) == -1) {
            if (errno == EINTR)
                continue;
            return true;
        }
        if (p[0].revents != 0)
            return true;
        if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL))
            return false;
    }
}

// activate_in_child for a request that came from requester: a requester
// that goes before the answer ends the child, and the result is -1.
static int
run_in_child(const portal_request_cred *pcr, const char *key, char **v,
             int *fdp, int requester)
{
    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        return errno;
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(sv[0]);
        close(sv[1]);
        return e;
    }
    if (pid == 0) {
        close_all_but(sv[1]);
        int fd = -1;
        int error = activate_argv(pcr, key, v, &fd);
        send_result(sv[1], error, error == 0 ? fd : -1);
        _exit(0);
    }
    close(sv[1]);

    int error = EIO;
    int result;
    int fd = -1;
    if (!answer_awaited(sv[0], requester))
        error = -1; // closing sv[0] ends the child
    else if (recv_error_fd(sv[0], &result, &fd, MSG_WAITALL) ==
             (ssize_t)sizeof(result))
        error = result;
    else if (fd != -1) {
        close(fd);
        fd = -1;
    }
    close(sv[0]);
    while (waitpid(pid, NULL, 0) == -1 && errno == EINTR)
        ;
    if (error == 0)
        *fdp = fd;
    else if (fd != -1)
        close(fd);
    return error;
}

int
activate_in_child(const portal_request_cred *pcr, const char *key, char **v,
                  int *fdp)
{
    return run_in_child(pcr, key, v, fdp, -1);
}

// The record is the peer's word for whose rights an open runs with: a
// peer that is the superuser may name anyone, any other peer only its own
// user, group and supplementary groups, as the socket's peer credentials
// give them.
bool
peer_may_claim(int so, const portal_request_cred &pcr)
{
    struct ucred uc;
    socklen_t len = sizeof(uc);
    if (getsockopt(so, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 ||
        len != sizeof(uc)) {
        syslog(LOG_WARNING, "activate: no peer credentials: %m");
        return false;
    }
    if (uc.uid == 0)
        return true;
    bool ok = pcr.pcr_uid == uc.uid && pcr.pcr_gid == uc.gid;
    if (ok && pcr.pcr_ngroups > 0) {
        std::vector<gid_t> peer(64);
        len = (socklen_t)(peer.size() * sizeof(gid_t));
        int r = getsockopt(so, SOL_SOCKET, SO_PEERGROUPS, peer.data(), &len);
        if (r != 0 && errno == ERANGE) {
            peer.resize(len / sizeof(gid_t) + 1);
            len = (socklen_t)(peer.size() * sizeof(gid_t));
            r = getsockopt(so, SOL_SOCKET, SO_PEERGROUPS, peer.data(), &len);
        }
        int n = r == 0 ? (int)(len / sizeof(gid_t)) : 0;
        for (int i = 0; ok && i < pcr.pcr_ngroups; i++) {
            gid_t g = pcr.pcr_groups[i];
            bool found = g == uc.gid;
            for (int j = 0; !found && j < n; j++)
                found = peer[j] == g;
            ok = found;
        }
    }
    if (!ok)
        syslog(LOG_WARNING,
               "activate: peer uid %d gid %d may not claim uid %d gid %d",
               (int)uc.uid, (int)uc.gid, (int)pcr.pcr_uid, (int)pcr.pcr_gid);
    return ok;
}

void
activate(qelem *queue, int so)
{
    // The record, then the key up to its NUL; a stream may deliver it in
    // pieces, so read until it is complete.
    char buf[sizeof(portal_request_cred) + PORTAL_MAXKEY + 2];
    const size_t maxlen = sizeof(portal_request_cred) + PORTAL_MAXKEY + 1;
    size_t got = 0;
    bool complete = false;
    while (got < maxlen) {
        ssize_t n = recv(so, buf + got, maxlen - got, 0);
        if (n == -1 && errno == EINTR)
            continue;
        if (n < 0) {
            syslog(LOG_WARNING, "activate: recvmsg: %m");
            close(so);
            return;
        }
        if (n == 0)
            break;
        got += (size_t)n;
        if (got > sizeof(portal_request_cred) &&
            memchr(buf + sizeof(portal_request_cred), '\0',
                   got - sizeof(portal_request_cred)) != NULL) {
            complete = true;
            break;
        }
    }
    if (got <= sizeof(portal_request_cred)) {
        if (got > 0 || errno == 0)
            errno = EINVAL;
        syslog(LOG_WARNING, "activate: recvmsg: %m");
        close(so);
        return;
    }
    buf[got] = '\0';

    portal_request_cred pcr;
    memcpy(&pcr, buf, sizeof(pcr));
    if (pcr.pcr_ngroups > PORTAL_MAXGROUPS)
        pcr.pcr_ngroups = PORTAL_MAXGROUPS;
    if (pcr.pcr_ngroups < 0)
        pcr.pcr_ngroups = 0;
    const char *key = buf + sizeof(pcr);

    int error;
    int fd = -1;
    char **v = NULL;
    if (!complete && got == maxlen)
        error = ENAMETOOLONG; // the key does not fit
    else if (!peer_may_claim(so, pcr))
        error = EPERM;
    else if ((v = conf_match(queue, key)) == NULL)
        error = ENOENT;
    else {
        error = run_in_child(&pcr, key, v, &fd, so);
        if (error < 0 || (error == 0 && fd == -1)) {
            close(so);
            return;
        }
    }

    if (send_error_fd(so, error, fd, MSG_EOR | MSG_NOSIGNAL) < 0)
        syslog(LOG_WARNING, "send: %m");

    if (fd != -1) {
        sleep(1);
        close(fd);
    }
    close(so);
}
