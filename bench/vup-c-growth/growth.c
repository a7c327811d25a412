/*
 * How the C binding's costs grow with the size of what it is given:
 *   vupc_growth [N]
 * Times (processor time of this process, best of three) each operation
 * at N and at 4 N (default N 50000) and prints the growth of the time per
 * item from the small size to the large one: about 1 when the time grows
 * with the size, about 4 when it grows with its square.  The target is at
 * most 2; it is reported, not enforced (the exit status is not 0 only when
 * an operation fails).
 *   path-text    one path text of N components, normalised
 *   path-append  a path built by N appends of one component
 *   tp-add       a test program of N test cases, each added and then looked
 *                up by its identifier in an order of its own
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vup-c.h>

static void
check(vup_error_t err)
{
    if (vup_is_error(err)) {
        char buf[1024];
        vup_error_format(err, buf, sizeof(buf));
        fprintf(stderr, "vupc_growth: %s\n", buf);
        exit(EXIT_FAILURE);
    }
}

static void
path_text(size_t n)
{
    char *text = malloc(2 * n + 1);
    vup_fs_path_t p;

    if (text == NULL)
        exit(EXIT_FAILURE);
    for (size_t i = 0; i < n; i++)
        memcpy(text + 2 * i, "a/", 2);
    text[2 * n] = '\0';
    check(vup_fs_path_init_fmt(&p, "%s", text));
    vup_fs_path_fini(&p);
    free(text);
}

static void
path_append(size_t n)
{
    vup_fs_path_t p;

    check(vup_fs_path_init_fmt(&p, "a"));
    for (size_t i = 1; i < n; i++)
        check(vup_fs_path_append_fmt(&p, "a"));
    vup_fs_path_fini(&p);
}

static void
empty_body(const vup_tc_t *tc)
{
    (void)tc;
}

static void
tp_add(size_t n)
{
    vup_map_t config;
    vup_tp_t tp;
    vup_tc_t *tcs = calloc(n, sizeof(*tcs));
    char (*names)[24] = calloc(n, sizeof(*names));

    if (tcs == NULL || names == NULL)
        exit(EXIT_FAILURE);
    check(vup_map_init(&config));
    check(vup_tp_init(&tp, &config));
    for (size_t i = 0; i < n; i++) {
        snprintf(names[i], sizeof(names[i]), "t%zu", i);
        check(vup_tc_init(&tcs[i], names[i], NULL, empty_body, NULL,
                          &config));
        check(vup_tp_add_tc(&tp, &tcs[i]));
    }
    for (size_t k = 0; k < n; k++)
        if (vup_tp_get_tc(&tp, names[(k * 7919) % n]) == NULL)
            exit(EXIT_FAILURE);
    vup_tp_fini(&tp);
    vup_map_fini(&config);
    free(tcs);
    free(names);
}

static double
cpu_seconds(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double
best_of_three(void (*op)(size_t), size_t n)
{
    double best = 0;

    for (int r = 0; r < 3; r++) {
        double start = cpu_seconds();
        op(n);
        double t = cpu_seconds() - start;
        if (r == 0 || t < best)
            best = t;
    }
    return best > 1e-6 ? best : 1e-6;
}

int
main(int argc, char **argv)
{
    static const struct {
        const char *name;
        void (*op)(size_t);
    } ops[] = {
        { "path-text", path_text },
        { "path-append", path_append },
        { "tp-add", tp_add },
    };
    char *end;
    size_t n = 50000;

    vup_init_objects();
    if (argc > 2 || (argc == 2 && ((n = strtoul(argv[1], &end, 10)) == 0 ||
                                   *end != '\0' || n > 10000000))) {
        fprintf(stderr, "usage: vupc_growth [N], N from 1 to 10000000\n");
        return 2;
    }
    for (size_t i = 0; i < sizeof(ops) / sizeof(ops[0]); i++) {
        double small = best_of_three(ops[i].op, n);
        double large = best_of_three(ops[i].op, 4 * n);
        double growth = (large / (4.0 * n)) / (small / n);
        printf("%-12s %8zu: %8.3f s  %8zu: %8.3f s  growth %.2f "
               "(target at most 2)%s\n", ops[i].name, n, small, 4 * n,
               large, growth, growth > 2 ? "  MISSED" : "");
    }
    return 0;
}
