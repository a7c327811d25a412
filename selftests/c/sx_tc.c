/*
 * Self-tests of the C test case: initialisation from arguments and from a
 * pack record, the identifier, metadata and configuration variables.
 */

#define _POSIX_C_SOURCE 200809L

#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#include <vup-c.h>

/* Fixtures used by the bodies below. */

static void
VUP_TC_HEAD_NAME(empty)(vup_tc_t *tc)
{
    (void)tc;
}

static void
VUP_TC_BODY_NAME(empty)(const vup_tc_t *tc)
{
    (void)tc;
}

static void
VUP_TC_HEAD_NAME(test_var)(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "test-var", "Test text");
}

/* init */

VUP_TC(init);
VUP_TC_HEAD(init, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tc_init function");
}
VUP_TC_BODY(init, tcin)
{
    vup_tc_t tc;
    (void)tcin;

    VUP_CHECK(!vup_is_error(vup_tc_init(&tc, "test1", VUP_TC_HEAD_NAME(empty),
                                        VUP_TC_BODY_NAME(empty), NULL, NULL)));
    VUP_CHECK(strcmp(vup_tc_get_ident(&tc), "test1") == 0);
    VUP_CHECK(!vup_tc_has_md_var(&tc, "test-var"));
    vup_tc_fini(&tc);

    VUP_CHECK(!vup_is_error(vup_tc_init(&tc, "test2",
                                        VUP_TC_HEAD_NAME(test_var),
                                        VUP_TC_BODY_NAME(empty), NULL, NULL)));
    VUP_CHECK(strcmp(vup_tc_get_ident(&tc), "test2") == 0);
    VUP_CHECK(vup_tc_has_md_var(&tc, "test-var"));
    vup_tc_fini(&tc);
}

/* init_pack */

VUP_TC(init_pack);
VUP_TC_HEAD(init_pack, tc)
{
    (void)vup_tc_set_md_var(tc, "descr",
                            "Tests the vup_tc_init_pack function");
}
VUP_TC_BODY(init_pack, tcin)
{
    vup_tc_t tc;
    static vup_tc_pack_t tcp1 = {
        .m_ident = "test1",
        .m_head = VUP_TC_HEAD_NAME(empty),
        .m_body = VUP_TC_BODY_NAME(empty),
        .m_cleanup = NULL,
    };
    static vup_tc_pack_t tcp2 = {
        .m_ident = "test2",
        .m_head = VUP_TC_HEAD_NAME(test_var),
        .m_body = VUP_TC_BODY_NAME(empty),
        .m_cleanup = NULL,
    };
    (void)tcin;

    VUP_CHECK(!vup_is_error(vup_tc_init_pack(&tc, &tcp1, NULL)));
    VUP_CHECK(strcmp(vup_tc_get_ident(&tc), "test1") == 0);
    VUP_CHECK(!vup_tc_has_md_var(&tc, "test-var"));
    vup_tc_fini(&tc);

    VUP_CHECK(!vup_is_error(vup_tc_init_pack(&tc, &tcp2, NULL)));
    VUP_CHECK(strcmp(vup_tc_get_ident(&tc), "test2") == 0);
    VUP_CHECK(vup_tc_has_md_var(&tc, "test-var"));
    vup_tc_fini(&tc);
}

/* vars */

VUP_TC(vars);
VUP_TC_HEAD(vars, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tc_get_md_var, "
                            "vup_tc_has_md_var and vup_tc_set_md_var "
                            "functions");
}
VUP_TC_BODY(vars, tcin)
{
    vup_tc_t tc;
    (void)tcin;

    VUP_CHECK(!vup_is_error(vup_tc_init(&tc, "test1", VUP_TC_HEAD_NAME(empty),
                                        VUP_TC_BODY_NAME(empty), NULL, NULL)));
    VUP_CHECK(!vup_tc_has_md_var(&tc, "test-var"));
    VUP_CHECK(!vup_is_error(vup_tc_set_md_var(&tc, "test-var", "Test value")));
    VUP_CHECK(vup_tc_has_md_var(&tc, "test-var"));
    VUP_CHECK(strcmp(vup_tc_get_md_var(&tc, "test-var"), "Test value") == 0);
    vup_tc_fini(&tc);
}

/* config */

VUP_TC(config);
VUP_TC_HEAD(config, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tc_get_config_var, "
                            "vup_tc_get_config_var_wd and "
                            "vup_tc_has_config_var functions");
}
VUP_TC_BODY(config, tcin)
{
    vup_tc_t tc;
    vup_map_t config;
    (void)tcin;

    VUP_CHECK(!vup_is_error(vup_map_init(&config)));
    VUP_CHECK(!vup_is_error(vup_map_insert(&config, "test-var",
                                           strdup("test-value"), true)));

    VUP_CHECK(!vup_is_error(vup_tc_init(&tc, "test1", VUP_TC_HEAD_NAME(empty),
                                        VUP_TC_BODY_NAME(empty), NULL, NULL)));
    VUP_CHECK(!vup_tc_has_config_var(&tc, "test-var"));
    VUP_CHECK(!vup_tc_has_md_var(&tc, "test-var"));
    vup_tc_fini(&tc);

    VUP_CHECK(!vup_is_error(vup_tc_init(&tc, "test1", VUP_TC_HEAD_NAME(empty),
                                        VUP_TC_BODY_NAME(empty), NULL,
                                        &config)));
    VUP_CHECK(vup_tc_has_config_var(&tc, "test-var"));
    VUP_CHECK(strcmp(vup_tc_get_config_var(&tc, "test-var"),
                     "test-value") == 0);
    VUP_CHECK(!vup_tc_has_md_var(&tc, "test-var"));
    VUP_CHECK(!vup_tc_has_config_var(&tc, "test-var2"));
    VUP_CHECK(strcmp(vup_tc_get_config_var_wd(&tc, "test-var2", "def-value"),
                     "def-value") == 0);
    vup_tc_fini(&tc);

    vup_map_fini(&config);
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, init);
    VUP_TP_ADD_TC(tp, init_pack);
    VUP_TP_ADD_TC(tp, vars);
    VUP_TP_ADD_TC(tp, config);

    return vup_no_error();
}
