// Reading doorway's configuration: ENTRIES entries (default 100000) against
// half as many, best of RUNS (default 3) each, in one run.  Reading is
// linear in the entries when the ratio is near 2; the target is at most 2.5
// (one search of the entries read so far for each new one makes it 4).
// The files go to a scratch directory below $TMPDIR (default /tmp).

#include "portal.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

double
now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Distinct prefix keys, as a large site's list of hosts might give them.
bool
write_config(const std::string &path, long entries)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == NULL)
        return false;
    for (long i = 0; i < entries; i++)
        fprintf(f, "tcp/host%ld/ tcp tcp/host%ld/\n", i, i);
    return fclose(f) == 0;
}

double
best_read(const std::string &path, int runs)
{
    double best = -1;
    for (int r = 0; r < runs; r++) {
        qelem queue = {&queue, &queue};
        double t0 = now();
        if (conf_read(&queue, path.c_str()) != 0) {
            perror(path.c_str());
            exit(1);
        }
        double t = now() - t0;
        if (best < 0 || t < best)
            best = t;
        while (queue.next != &queue) {
            qelem *e = queue.next;
            rem_que(e);
            pfree(static_cast<conf_entry *>(e));
        }
    }
    return best;
}

} // namespace

int
main(int argc, char *argv[])
{
    long entries = argc > 1 ? strtol(argv[1], NULL, 10) : 100000;
    int runs = argc > 2 ? atoi(argv[2]) : 3;
    if (argc > 3 || entries < 2 || runs < 1) {
        fprintf(stderr, "usage: conf_bench [ENTRIES [RUNS]]\n");
        return 2;
    }
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != NULL && *tmp != '\0' ? tmp : "/tmp") +
                      "/conf-bench.XXXXXX";
    if (mkdtemp(&dir[0]) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    std::string half = dir + "/half.conf", whole = dir + "/whole.conf";
    bool made = write_config(half, entries / 2) && write_config(whole, entries);
    double t_half = made ? best_read(half, runs) : 0;
    double t_whole = made ? best_read(whole, runs) : 0;
    unlink(half.c_str());
    unlink(whole.c_str());
    rmdir(dir.c_str());
    if (!made) {
        fprintf(stderr, "conf_bench: cannot write the files in %s\n",
                dir.c_str());
        return 1;
    }
    printf("%ld entries: %.4f s\n%ld entries: %.4f s\n", entries / 2, t_half,
           entries, t_whole);
    printf("ratio %.2f (target: at most 2.5)\n",
           t_half > 0 ? t_whole / t_half : 0.0);
    return 0;
}
