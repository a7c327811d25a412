/*
 * A C test program with 1000 trivial test cases ("tc0000" to "tc0999"),
 * each of which passes at once: what it measures is the driver's own cost
 * per test case.
 */

#define _POSIX_C_SOURCE 200809L

#include <stdio.h>

#include <vup-c.h>

#define NTCS 1000

static char idents[NTCS][8];
static vup_tc_pack_t packs[NTCS];
static vup_tc_t tcs[NTCS];

static void
trivial_head(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Does nothing");
}

static void
trivial_body(const vup_tc_t *tc)
{
    (void)tc;
}

VUP_TP_ADD_TCS(tp)
{
    size_t i;

    for (i = 0; i < NTCS; i++) {
        vup_error_t err;

        snprintf(idents[i], sizeof(idents[i]), "tc%04zu", i);
        packs[i] = (vup_tc_pack_t){
            .m_ident = idents[i],
            .m_head = trivial_head,
            .m_body = trivial_body,
            .m_cleanup = NULL,
        };
        err = vup_tc_init_pack(&tcs[i], &packs[i], vup_tp_get_config(tp));
        if (vup_is_error(err))
            return err;
        err = vup_tp_add_tc(tp, &tcs[i]);
        if (vup_is_error(err))
            return err;
    }

    return vup_no_error();
}
