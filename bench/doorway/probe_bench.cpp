// How long a small user waits for doorway while many users ask much of it:
// a probe (root) times ROUNDS rounds of getattr, open, read and release of
// a file, with doorway idle, with USERS users (default 20) sending without
// pause on one connection each, and with the same users on ten connections
// each (ten times the load).  The figures are the median round of each, and
// the ratios of the loaded medians to the idle one and to each other.
// Served one request of each user in turn, the probe waits about as long
// with ten times the load: the last ratio stays small (the target is at
// most 3: what grows is the connections polled and read, not the requests
// served before the probe's).  Last, the same users each keep INFLIGHT
// (default 7) getattrs in flight on one connection, the cheapest load
// that keeps every user's turn taken; root and a newcomer (a user holding
// nothing) probe, each against its own idle figure.
//
//   probe_bench DOORWAY [USERS [ROUNDS [INFLIGHT]]]
//
// Needs root (the users are user ids 62100 and up, the newcomer 62099:
// ids no test runs as); its scratch directory goes below $TMPDIR (default
// /tmp).  The load: pipelined opens of a 4000-byte path that an expression
// key must be matched against (and that matches no entry) and getattrs,
// eight at a time on each connection.

#include <vudex_client.hpp>

#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

const uid_t first_user = 62100;
const int max_users = 800; // below the ids of other tests
const uid_t newcomer = 62099;

double
now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

bool
write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == NULL)
        return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0;
}

// The load of one user on conns connections, until killed.
[[noreturn]] void
load(const std::string &mnt, uid_t id, int conns)
{
    if (setgroups(0, NULL) != 0 || setgid(id) != 0 || setuid(id) != 0)
        _exit(1);
    std::string key;
    while (key.size() < 4000)
        key += "ab3x9z/";
    const vudex::cred self(id, id);
    try {
        std::vector<std::unique_ptr<vudex::client>> cs;
        std::vector<uint64_t> nodes;
        for (int k = 0; k < conns; k++) {
            cs.emplace_back(new vudex::client(mnt, 0));
            uint64_t node = 0;
            cs.back()->lookup(key, node, VUDEX_NAMEI_LOOKUP, self);
            nodes.push_back(node);
        }
        std::vector<std::vector<uint32_t>> tags(cs.size());
        for (unsigned long n = 0;; n++) {
            for (size_t k = 0; k < cs.size(); k++) {
                if (tags[k].size() == 8) {
                    cs[k]->wait(tags[k].front());
                    tags[k].erase(tags[k].begin());
                }
                tags[k].push_back(
                    n % 2 == 0
                        ? cs[k]->start(VUDEX_OP_OPEN, nodes[k], self,
                                       vudex::FREAD)
                        : cs[k]->start(VUDEX_OP_GETATTR, vudex::root_node,
                                       self));
            }
        }
    } catch (...) {
        _exit(2);
    }
}

// One user keeping inflight getattrs in flight, until killed.
[[noreturn]] void
getattrs(const std::string &mnt, uid_t id, int inflight)
{
    if (setgroups(0, NULL) != 0 || setgid(id) != 0 || setuid(id) != 0)
        _exit(1);
    const vudex::cred self(id, id);
    try {
        vudex::client c(mnt, 0);
        std::vector<uint32_t> tags;
        for (;;) {
            if ((int)tags.size() == inflight) {
                c.wait(tags.front());
                tags.erase(tags.begin());
            }
            tags.push_back(
                c.start(VUDEX_OP_GETATTR, vudex::root_node, self));
        }
    } catch (...) {
        _exit(2);
    }
}

// The median of rounds probe rounds, in milliseconds.
double
probe(const std::string &mnt, const std::string &file, int rounds)
{
    vudex::client c(mnt, 0);
    const vudex::cred self(geteuid(), getegid());
    std::vector<double> t;
    for (int i = 0; i < rounds; i++) {
        const double t0 = now();
        vudex_proto_attr a;
        uint64_t node = 0;
        std::string data;
        if (c.getattr(vudex::root_node, a, self) != 0 ||
            c.lookup("file" + file, node, VUDEX_NAMEI_LOOKUP, self) != 0 ||
            c.open(node, vudex::FREAD, self) != 0 ||
            c.read(node, 100, data, 0, self) != 0 ||
            c.release(node, nullptr, self) != 0)
            return -1;
        t.push_back((now() - t0) * 1000);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The probe run as user id (root when 0) in a child; -1 when it failed.
double
probe_as(uid_t id, const std::string &mnt, const std::string &file,
         int rounds)
{
    if (id == 0)
        return probe(mnt, file, rounds);
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        double ms = -1;
        if (setgroups(0, NULL) == 0 && setgid(id) == 0 && setuid(id) == 0) {
            try {
                ms = probe(mnt, file, rounds);
            } catch (...) {
            }
        }
        _exit(write(p[1], &ms, sizeof(ms)) == sizeof(ms) ? 0 : 1);
    }
    close(p[1]);
    double ms = -1;
    if (pid == -1 || read(p[0], &ms, sizeof(ms)) != sizeof(ms))
        ms = -1;
    close(p[0]);
    if (pid != -1)
        waitpid(pid, NULL, 0);
    return ms;
}

// Starts users loads; conns connections each of the mixed load, or, with
// conns 0, inflight getattrs each.
std::vector<pid_t>
start_load(const std::string &mnt, int users, int conns, int inflight = 0)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < users; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (conns == 0)
                getattrs(mnt, first_user + (uid_t)i, inflight);
            load(mnt, first_user + (uid_t)i, conns);
        }
        pids.push_back(pid);
    }
    sleep(1); // the load under way
    return pids;
}

void
stop_load(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
    }
}

} // namespace

int
main(int argc, char *argv[])
{
    if (argc < 2 || argc > 5 || strcmp(argv[1], "-h") == 0) {
        fprintf(stderr,
                "usage: probe_bench DOORWAY [USERS [ROUNDS [INFLIGHT]]]\n");
        return argc >= 2 && strcmp(argv[1], "-h") == 0 ? 0 : 1;
    }
    const int users = argc > 2 ? atoi(argv[2]) : 20;
    const int rounds = argc > 3 ? atoi(argv[3]) : 200;
    const int inflight = argc > 4 ? atoi(argv[4]) : 7;
    if (users < 1 || users > max_users || rounds < 1 || inflight < 1 ||
        inflight > 8) {
        fprintf(stderr, "probe_bench: USERS is 1 to %d, ROUNDS a count, "
                        "INFLIGHT 1 to 8\n",
                max_users);
        return 1;
    }
    if (geteuid() != 0) {
        printf("probe_bench: skipped: the users' ids need root\n");
        return 0;
    }
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != NULL && *tmp != '\0' ? tmp : "/tmp") +
                      "/probe_bench.XXXXXX";
    if (mkdtemp(&dir[0]) == NULL || chmod(dir.c_str(), 0755) != 0) {
        perror("probe_bench: scratch directory");
        return 1;
    }
    const std::string mnt = dir + "/mnt", conf = dir + "/portal.conf",
                      file = dir + "/pub";
    mkdir(mnt.c_str(), 0755);
    if (!write_text(file, "public\n") ||
        !write_text(conf, "file/ file file/\n"
                          "([a-z0-9]+/)+[0-9]{1,5}$ tcp x\n")) {
        perror("probe_bench: files");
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
        const double idle = probe(mnt, file, rounds);
        const double idle_new = probe_as(newcomer, mnt, file, rounds);
        std::vector<pid_t> pids = start_load(mnt, users, 1);
        const double light = probe(mnt, file, rounds);
        stop_load(pids);
        pids = start_load(mnt, users, 10);
        const double heavy = probe(mnt, file, rounds);
        stop_load(pids);
        pids = start_load(mnt, users, 0, inflight);
        const double gets = probe(mnt, file, rounds);
        const double gets_new = probe_as(newcomer, mnt, file, rounds);
        stop_load(pids);
        if (idle > 0 && light > 0 && heavy > 0 && idle_new > 0 &&
            gets > 0 && gets_new > 0) {
            printf("probe, median of %d rounds: idle %.3f ms; %d users, one "
                   "connection each: %.3f ms (%.1f times idle); ten each: "
                   "%.3f ms (%.1f times idle, %.2f times one each)\n",
                   rounds, idle, users, light, light / idle, heavy,
                   heavy / idle, heavy / light);
            printf("%d users keeping %d getattrs in flight each: root %.3f "
                   "ms (%.1f times idle), a newcomer %.3f ms (%.1f times its "
                   "idle %.3f ms)\n",
                   users, inflight, gets, gets / idle, gets_new,
                   gets_new / idle_new, idle_new);
            rc = 0;
        } else
            fprintf(stderr, "probe_bench: a probe failed\n");
        vudex::client c(mnt, 0);
        c.unmount();
    } else
        fprintf(stderr, "probe_bench: doorway did not mount\n");
    int st;
    waitpid(dw, &st, 0);
    unlink(conf.c_str());
    unlink(file.c_str());
    unlink((dir + "/syslog").c_str());
    rmdir(mnt.c_str());
    rmdir(dir.c_str());
    return rc;
}
