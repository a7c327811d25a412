// What doorway serves while many users run ordinary opens that each start
// a provider child, and how long root waits meanwhile.  Each user (an id of
// its own) loops over four opens: read a file, read through a read filter
// (tr), write a file and read it back, write through a write filter
// (gzip); every reply's content is checked.  Root probes every 200 ms
// (getattr, lookup, open, read, release of a file).  Measured in one run:
// root's probe median on the idle server and with USERS users, and the
// opens served per second with one user and with USERS users.  The
// reference, in the same run: the same processes (a provider's child, the
// filter's shell and command) forked by the users themselves without
// doorway, one user and USERS users, with root's probe reduced to the
// provider's child that opens the file: how far this machine lets such
// opens scale at all.  Targets: no worse than the reference, the loaded
// probe within as many times the idle one as the reference's, and USERS
// users served at least as many times one user's opens.
//
//   filter_bench DOORWAY [USERS [SECONDS]]
//
// Needs root (the users are ids 62900 and up: ids no test runs as); its
// scratch directory goes below $TMPDIR (default /tmp).  Opens refused with
// EAGAIN (the users' shares of children are full) are counted apart and
// tried again after 10 ms.  Exit status 1 when a reply's content was wrong
// or a probe failed, with which one and the first cause on standard error;
// the ratios are reported, not enforced.

#include <vudex_client.hpp>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

const uid_t first_user = 62900;
const int max_users = 1000;

double
now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

bool
write_text(const std::string &path, const std::string &text, mode_t mode)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == NULL)
        return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0 && chmod(path.c_str(), mode) == 0;
}

// What one user's run did.
struct tally {
    long served = 0;  // opens served, their content right
    long refused = 0; // opens refused with EAGAIN
    long wrong = 0;   // replies with a wrong content or an error
    char why[200] = ""; // the first wrong one: what failed and why
};

enum class step { ok, refused, wrong };

// What the last wrong step of this process failed at, and why.
std::string cause;

step
wrong(const std::string &what, int error)
{
    cause = what + ": " + strerror(error);
    return step::wrong;
}

// A text shown on one line: a newline as \n, other control bytes in octal.
std::string
shown(const std::string &s)
{
    std::string out;
    for (unsigned char ch : s) {
        char buf[8];
        if (ch == '\n')
            out += "\\n";
        else if (ch < ' ' || ch == 0x7f || ch == '\\') {
            snprintf(buf, sizeof(buf), "\\%03o", ch);
            out += buf;
        } else
            out += (char)ch;
    }
    return out;
}

step
wrong(const std::string &what, const std::string &got,
      const std::string &want)
{
    cause = what + ": got \"" + shown(got) + "\", wanted \"" + shown(want) +
            "\"";
    return step::wrong;
}

// Counts a wrong step in t, keeping the cause of the first.
void
count_wrong(tally &t)
{
    if (t.wrong++ == 0)
        snprintf(t.why, sizeof(t.why), "%s", cause.c_str());
}

// Reads node, path, to its end.
step
read_all(vudex::client &c, uint64_t node, const std::string &path,
         const vudex::cred &self, std::string &all)
{
    std::string data;
    for (int i = 0; i < 100; i++) {
        int e = c.read(node, 4096, data, 0, self);
        if (e != 0)
            return wrong("read " + path, e);
        if (data.empty())
            return step::ok;
        all += data;
    }
    return wrong("read " + path, EFBIG);
}

// One open of path: its content read and compared with want, or, with
// text, text written (and, with want, read back through a second open).
step
one_open(vudex::client &c, const vudex::cred &self, const std::string &path,
         int mode, const std::string &text, const std::string &want)
{
    uint64_t node = 0;
    int e = c.lookup(path, node, VUDEX_NAMEI_LOOKUP, self);
    if (e != 0)
        return wrong("lookup " + path, e);
    e = c.open(node, mode, self);
    if (e == EAGAIN) {
        c.release(node, nullptr, self);
        return step::refused;
    }
    if (e != 0) {
        c.release(node, nullptr, self);
        return wrong("open " + path, e);
    }
    step r = step::ok;
    if (!text.empty()) {
        size_t written = 0;
        e = c.write(node, text, &written, 0, self);
        if (e != 0 || written != text.size())
            r = wrong("write " + path, e != 0 ? e : EIO);
    } else {
        std::string all;
        r = read_all(c, node, path, self, all);
        if (r == step::ok && all != want)
            r = wrong("read " + path, all, want);
    }
    e = c.release(node, nullptr, self);
    if (e != 0 && r != step::wrong)
        r = wrong("release " + path, e);
    return r;
}

// The reference: what one open costs the machine without doorway, the
// same processes that its provider child starts, forked by the user
// itself.  A child (the provider's) that opens the file, or runs the
// filter's command through the shell, as doorway's do.  The child tells
// what it failed at on a pipe.
step
direct_open(const std::string &dir, const std::string &path, bool writing,
            const std::string &command, const std::string &text,
            const std::string &want)
{
    const std::string what = !command.empty() ? command : dir + path;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return wrong("pipe", errno);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        auto fail = [&](step) {
            if (write(p[1], cause.data(), cause.size()) < 0)
                _exit(2);
            _exit(1);
        };
        // Through the shell, as a filter's command, or the file itself.
        errno = 0;
        FILE *f = !command.empty()
                      ? popen(command.c_str(), writing ? "w" : "r")
                      : fopen((dir + path).c_str(), writing ? "w" : "r");
        if (f == NULL)
            fail(wrong(!command.empty() ? "popen" : "fopen",
                       errno != 0 ? errno : ENOMEM));
        std::string all;
        char buf[4096];
        size_t n;
        if (writing) {
            if (fwrite(text.data(), 1, text.size(), f) != text.size())
                fail(wrong("write", errno));
        } else
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
                all.append(buf, n);
        if (!command.empty()) {
            int st = pclose(f);
            if (st == -1)
                fail(wrong("pclose", errno));
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                cause = WIFEXITED(st) ? "the command exited with status " +
                                            std::to_string(WEXITSTATUS(st))
                                      : "the command ended by signal " +
                                            std::to_string(WTERMSIG(st));
                fail(step::wrong);
            }
        } else if (fclose(f) != 0)
            fail(wrong("fclose", errno));
        if (!writing && all != want)
            fail(wrong("read", all, want));
        _exit(0);
    }
    int e = errno;
    close(p[1]);
    if (pid == -1) {
        close(p[0]);
        return wrong("fork", e);
    }
    // The child's word, until it ends.
    std::string said;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0 ||
           (n == -1 && errno == EINTR))
        if (n > 0)
            said.append(buf, (size_t)n);
    close(p[0]);
    int st;
    pid_t r;
    while ((r = waitpid(pid, &st, 0)) == -1 && errno == EINTR)
        ;
    if (r != pid)
        return wrong("waitpid", errno);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
        return step::ok;
    cause = what + ": " +
            (!said.empty() ? said
             : WIFEXITED(st) ? "the child exited with status " +
                                   std::to_string(WEXITSTATUS(st))
                             : "the child ended by signal " +
                                   std::to_string(WTERMSIG(st)));
    return step::wrong;
}

// The reference loop of one user: the four opens of user_loop, each its
// processes alone.
tally
direct_loop(const std::string &dir, uid_t id, double until)
{
    tally t;
    const std::string me = std::to_string(id);
    // The first try also when the phase passed before this user ran (a
    // busy machine): each user tries at least once.
    for (unsigned long n = 0; n == 0 || now() < until; n++) {
        step r;
        switch (n % 4) {
        case 0:
            r = direct_open(dir, "/pub", false, "", "", "public\n");
            break;
        case 1:
            r = direct_open(dir, "", false,
                            "echo hello" + me + " | tr a-z A-Z", "",
                            "HELLO" + me + "\n");
            break;
        case 2: {
            const std::string path = "/w/d" + me;
            const std::string text = "round " + me + "\n";
            r = direct_open(dir, path, true, "", text, "");
            if (r == step::ok)
                r = direct_open(dir, path, false, "", "", text);
            break;
        }
        default:
            r = direct_open(dir, "", true,
                            "gzip -c > " + dir + "/gz/d" + me + ".gz",
                            "compressed " + me + "\n", "");
            break;
        }
        if (r == step::ok)
            t.served += n % 4 == 2 ? 2 : 1;
        else
            count_wrong(t);
    }
    return t;
}

// One user's loop until the time until (on the monotonic clock); the
// tally goes out on fd.  Without mnt, the reference loop.
[[noreturn]] void
user_loop(const std::string &mnt, const std::string &dir, uid_t id,
          double until, int fd)
{
    if (setgroups(0, NULL) != 0 || setgid(id) != 0 || setuid(id) != 0)
        _exit(1);
    tally t;
    if (mnt.empty()) {
        t = direct_loop(dir, id, until);
        _exit(write(fd, &t, sizeof(t)) == (ssize_t)sizeof(t) ? 0 : 1);
    }
    try {
        vudex::client c(mnt, 0);
        const vudex::cred self(id, id);
        const std::string me = std::to_string(id);
        for (unsigned long n = 0; n == 0 || now() < until; n++) {
            step r;
            switch (n % 4) {
            case 0:
                r = one_open(c, self, "file" + dir + "/pub", vudex::FREAD, "",
                             "public\n");
                break;
            case 1:
                r = one_open(c, self, "tr/hello" + me, vudex::FREAD, "",
                             "HELLO" + me + "\n");
                break;
            case 2: {
                const std::string path = "file" + dir + "/w/u" + me;
                const std::string text = "round " + me + "\n";
                r = one_open(c, self, path, vudex::FREAD | vudex::FWRITE,
                             text, "");
                if (r == step::ok)
                    r = one_open(c, self, path, vudex::FREAD, "", text);
                break;
            }
            default:
                r = one_open(c, self, "gz/u" + me, vudex::FWRITE,
                             "compressed " + me + "\n", "");
                break;
            }
            if (r == step::ok)
                t.served++;
            else if (r == step::refused) {
                t.refused++;
                usleep(10000);
            } else
                count_wrong(t);
        }
    } catch (const std::exception &e) {
        cause = e.what();
        count_wrong(t);
    }
    _exit(write(fd, &t, sizeof(t)) == (ssize_t)sizeof(t) ? 0 : 1);
}

// Root's probes of one phase: the times of those that succeeded, in
// milliseconds, and how many failed, the first with its cause.
struct probes {
    std::vector<double> ms;
    long failed = 0;
    std::string why;
};

// users users for seconds, root probing every 200 ms meanwhile (when
// probes is given): their summed tally.
tally
run(const std::string &mnt, const std::string &dir, int users,
    double seconds, probes *probes)
{
    int p[2];
    tally sum;
    if (pipe(p) != 0) {
        wrong("pipe", errno);
        count_wrong(sum);
        return sum;
    }
    // The users start together once all of them are forked: forking them
    // while the first ones already run can take longer than the phase.
    // Their end time is shared with them when they are let go.
    int go[2];
    void *shared = mmap(NULL, sizeof(double), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || pipe2(go, O_CLOEXEC) != 0) {
        wrong(shared == MAP_FAILED ? "mmap" : "pipe", errno);
        count_wrong(sum);
        if (shared != MAP_FAILED)
            munmap(shared, sizeof(double));
        close(p[0]);
        close(p[1]);
        return sum;
    }
    volatile double *shared_until = static_cast<double *>(shared);
    std::vector<pid_t> pids;
    for (int i = 0; i < users; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            close(go[1]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            char ch;
            while (read(go[0], &ch, 1) == -1 && errno == EINTR)
                ;
            user_loop(mnt, dir, first_user + (uid_t)i, *shared_until, p[1]);
        }
        if (pid != -1)
            pids.push_back(pid);
        else {
            wrong("fork", errno);
            count_wrong(sum);
        }
    }
    close(p[1]);
    const double until = now() + seconds;
    *shared_until = until;
    close(go[1]); // the users go
    close(go[0]);
    if (probes != nullptr) {
        // Without mnt, the reference probe: the provider's child alone.
        std::unique_ptr<vudex::client> c;
        try {
            if (!mnt.empty())
                c.reset(new vudex::client(mnt, 0));
        } catch (const std::exception &e) {
            probes->failed++;
            probes->why = e.what();
        }
        const vudex::cred self(0, 0);
        for (bool first = true; (mnt.empty() || c) && (first || now() < until);
             first = false) {
            const double t0 = now();
            vudex_proto_attr a;
            int e;
            step r;
            if (mnt.empty())
                r = direct_open(dir, "/pub", false, "", "", "public\n");
            else if ((e = c->getattr(vudex::root_node, a, self)) != 0)
                r = wrong("getattr", e);
            else
                r = one_open(*c, self, "file" + dir + "/pub", vudex::FREAD,
                             "", "public\n");
            // None is refused: root is always served.
            if (r == step::refused)
                r = wrong("open file" + dir + "/pub", EAGAIN);
            if (r != step::ok && probes->failed++ == 0)
                probes->why = cause;
            else if (r == step::ok)
                probes->ms.push_back((now() - t0) * 1000);
            const double next = t0 + 0.2;
            if (now() < next)
                usleep((useconds_t)((next - now()) * 1e6));
        }
    }
    for (size_t i = 0; i < pids.size(); i++) {
        tally t;
        if (read(p[0], &t, sizeof(t)) != (ssize_t)sizeof(t)) {
            cause = "a user's tally was lost";
            count_wrong(sum);
            break;
        }
        sum.served += t.served;
        sum.refused += t.refused;
        if (sum.wrong == 0 && t.wrong != 0)
            memcpy(sum.why, t.why, sizeof(sum.why));
        sum.wrong += t.wrong;
    }
    close(p[0]);
    for (pid_t pid : pids)
        waitpid(pid, NULL, 0);
    munmap(shared, sizeof(double));
    return sum;
}

// The median of the probes, -1 when one failed or there were none.
double
median(const probes &p)
{
    if (p.ms.empty() || p.failed != 0)
        return -1;
    std::vector<double> t = p.ms;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Says on standard error that which probe failed and why; true if it did.
bool
probe_failed(const char *which, const probes &p)
{
    if (p.failed == 0 && !p.ms.empty())
        return false;
    if (p.failed == 0)
        fprintf(stderr, "filter_bench: %s: no probe was made\n", which);
    else
        fprintf(stderr, "filter_bench: %s: %ld of %ld failed, the first: %s\n",
                which, p.failed, p.failed + (long)p.ms.size(), p.why.c_str());
    return true;
}

// Says on standard error how many of what failed, and the first's cause.
bool
opens_failed(const char *what, const tally &t)
{
    if (t.wrong == 0)
        return false;
    fprintf(stderr, "filter_bench: %ld %s, the first: %s\n", t.wrong, what,
            t.why);
    return true;
}

} // namespace

int
main(int argc, char *argv[])
{
    if (argc >= 2 && strcmp(argv[1], "-h") == 0) {
        printf("usage: filter_bench DOORWAY [USERS [SECONDS]]\n"
               "\n"
               "Starts DOORWAY -s in a scratch directory below $TMPDIR and runs\n"
               "USERS users (default 200, ids 62900 and up) that each open a\n"
               "file, read a tr filter, write a file and read it back and write\n"
               "a gzip filter, while root probes every 200 ms (getattr, lookup,\n"
               "open, read, release).  Prints root's probe median, idle and\n"
               "loaded, the opens served per second by one user and by USERS\n"
               "users, and the same processes without doorway as the reference\n"
               "(targets: no worse than the reference's ratios).\n"
               "Each of six phases runs 5 seconds or SECONDS (default 20).\n"
               "Needs root.  Exit status 1 when a reply was wrong or a probe\n"
               "failed, which one and the first cause said on standard error;\n"
               "the ratios are reported, not enforced.\n");
        return 0;
    }
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: filter_bench DOORWAY [USERS [SECONDS]]\n");
        return 1;
    }
    const int users = argc > 2 ? atoi(argv[2]) : 200;
    const int seconds = argc > 3 ? atoi(argv[3]) : 20;
    if (users < 1 || users > max_users || seconds < 1) {
        fprintf(stderr, "filter_bench: USERS is 1 to %d, SECONDS a count\n",
                max_users);
        return 1;
    }
    if (geteuid() != 0) {
        printf("filter_bench: skipped: the users' ids need root\n");
        return 0;
    }
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != NULL && *tmp != '\0' ? tmp : "/tmp") +
                      "/filter_bench.XXXXXX";
    if (mkdtemp(&dir[0]) == NULL || chmod(dir.c_str(), 0755) != 0) {
        perror("filter_bench: scratch directory");
        return 1;
    }
    const std::string mnt = dir + "/mnt", conf = dir + "/portal.conf";
    mkdir(mnt.c_str(), 0755);
    mkdir((dir + "/w").c_str(), 0777);
    mkdir((dir + "/gz").c_str(), 0777);
    if (chmod((dir + "/w").c_str(), 0777) != 0 ||
        chmod((dir + "/gz").c_str(), 0777) != 0 ||
        !write_text(dir + "/pub", "public\n", 0644) ||
        !write_text(conf,
                    "file/ file file/\n"
                    "tr/ rfilter tr/ echo %s | tr a-z A-Z\n"
                    "gz/ wfilter gz/ gzip -c > " + dir + "/gz/%s.gz\n",
                    0644)) {
        perror("filter_bench: files");
        return 1;
    }
    pid_t dw = fork();
    if (dw == 0) {
        setenv("VELKOR_SYSLOG", (dir + "/syslog").c_str(), 1);
        execl(argv[1], argv[1], "-s", conf.c_str(), mnt.c_str(), (char *)NULL);
        _exit(127);
    }
    int rc = 1;
    if (vudex::client::wait_mounted(mnt, 60000)) {
        probes idle_probes, loaded_probes;
        run(mnt, dir, 0, 5, &idle_probes);
        const tally one = run(mnt, dir, 1, seconds, nullptr);
        const tally many = run(mnt, dir, users, seconds, &loaded_probes);
        // The reference, in the same run: the same processes without
        // doorway, one user and as many users.
        probes ref_idle_probes, ref_loaded_probes;
        run("", dir, 0, 5, &ref_idle_probes);
        const tally ref1 = run("", dir, 1, seconds, nullptr);
        const tally refn = run("", dir, users, seconds, &ref_loaded_probes);
        const double ref_idle = median(ref_idle_probes);
        const double ref_loaded = median(ref_loaded_probes);
        const double idle = median(idle_probes);
        const double loaded = median(loaded_probes);
        const double rate1 = (double)one.served / seconds;
        const double rate = (double)many.served / seconds;
        const double ref_rate1 = (double)ref1.served / seconds;
        const double ref_rate = (double)refn.served / seconds;
        printf("root's probe (getattr, lookup, open, read, release), "
               "median: idle %.3f ms; %d users %.3f ms (%.1f times idle; "
               "target at most the reference's %.1f)\n",
               idle, users, loaded, idle > 0 ? loaded / idle : 0.0,
               ref_idle > 0 ? ref_loaded / ref_idle : 0.0);
        printf("opens served (file, tr filter, file written and read back, gzip "
               "filter): one user %.1f/s; %d users %.1f/s (%.1f times "
               "one; target at least the reference's %.1f), %ld refused "
               "with EAGAIN\n",
               rate1, users, rate, rate1 > 0 ? rate / rate1 : 0.0,
               ref_rate1 > 0 ? ref_rate / ref_rate1 : 0.0, many.refused);
        printf("reference, the same processes forked by the users without "
               "doorway: one user "
               "%.1f/s; %d users %.1f/s (%.1f times one: what this machine "
               "allows)\n",
               ref_rate1, users, ref_rate,
               ref_rate1 > 0 ? ref_rate / ref_rate1 : 0.0);
        printf("reference probe (root's child opening the file, without "
               "doorway): idle %.3f ms; %d users %.3f ms (%.1f times idle)\n",
               ref_idle, users, ref_loaded,
               ref_idle > 0 ? ref_loaded / ref_idle : 0.0);
        // Every failure is told, each with its first cause.
        bool failed = opens_failed("replies of one user were wrong", one);
        failed |= opens_failed(("replies of " + std::to_string(users) +
                                " users were wrong").c_str(),
                               many);
        failed |= opens_failed("reference opens of one user failed", ref1);
        failed |= opens_failed(("reference opens of " +
                                std::to_string(users) + " users failed")
                                   .c_str(),
                               refn);
        failed |= probe_failed("root's probe, idle", idle_probes);
        failed |= probe_failed(("root's probe, " + std::to_string(users) +
                                " users")
                                   .c_str(),
                               loaded_probes);
        failed |= probe_failed("reference probe, idle", ref_idle_probes);
        failed |= probe_failed(("reference probe, " + std::to_string(users) +
                                " users")
                                   .c_str(),
                               ref_loaded_probes);
        if (!failed)
            rc = 0;
        vudex::client c(mnt, 0);
        c.unmount();
    } else
        fprintf(stderr, "filter_bench: doorway did not mount\n");
    int st;
    waitpid(dw, &st, 0);
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "filter_bench: cannot remove %s\n", dir.c_str());
    return rc;
}
