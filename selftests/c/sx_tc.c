/*
 * Self-tests of the C test case, vup_tc_t.
 *
 * A test case is set up either from separate arguments (vup_tc_init) or
 * from a static pack record (vup_tc_init_pack), and either way its head runs
 * at once, during the initialisation.  The test cases below build local
 * test cases of their own, none of them registered with the driver, and
 * look at what the initialisation left in them:
 *
 *  - init and init_pack: the identifier, and whether the head ran, with a
 *    head that does nothing and with one that sets a metadata variable;
 *  - vars: metadata variables, which a test case without any gets through
 *    vup_tc_set_md_var, then has and reads back;
 *  - config: configuration variables, which come from the map given at
 *    initialisation, are never metadata variables, and fall back to a
 *    default when they are not set.
 *
 * Every local test case is finalised before it is initialised again, and
 * the configuration map outlives the test case that was given it.  The pack
 * records of init_pack are static, as those of the binding's own test-case
 * macros are.
 *
 * A failed check ends its test case with a reason that quotes the check's
 * source line and expression, so each check stands on a line of its own,
 * however long.  The checks of a test case run in order, and the first one
 * that fails ends it: the rest of the body does not run.
 */

#define _POSIX_C_SOURCE 200809L

#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#include <vup-c.h>

/*
 * Fixtures.  The local test cases take their heads and bodies from here;
 * the names come from the binding's name macros, like those of the test
 * cases of this program.
 */

/* A head and a body that do nothing: the test case has no metadata but
 * its identifier and the defaults. */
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

/* A head that leaves a trace, the metadata variable "test-var", so that a
 * test case shows whether its head ran. */
static void
VUP_TC_HEAD_NAME(test_var)(vup_tc_t *tc)
{
    (void)vup_tc_set_md_var(tc, "test-var", "Test text");
}

VUP_TC(init);
VUP_TC_HEAD(init, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tc_init function");
}
VUP_TC_BODY(init, tcin)
{
    vup_tc_t tc;

    VUP_CHECK(!vup_is_error(vup_tc_init(&tc, "test1", VUP_TC_HEAD_NAME(empty), VUP_TC_BODY_NAME(empty), NULL, NULL)));
    VUP_CHECK(strcmp(vup_tc_get_ident(&tc), "test1") == 0);
    VUP_CHECK(!vup_tc_has_md_var(&tc, "test-var"));
    vup_tc_fini(&tc);

    /* This head sets "test-var" while the test case is initialised. */
    VUP_CHECK(!vup_is_error(vup_tc_init(&tc, "test2", VUP_TC_HEAD_NAME(test_var), VUP_TC_BODY_NAME(empty), NULL, NULL)));
    VUP_CHECK(strcmp(vup_tc_get_ident(&tc), "test2") == 0);
    VUP_CHECK(vup_tc_has_md_var(&tc, "test-var"));
    vup_tc_fini(&tc);
}

VUP_TC(init_pack);
VUP_TC_HEAD(init_pack, tc)
{
    (void)vup_tc_set_md_var(tc, "descr", "Tests the vup_tc_init_pack function");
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

    VUP_CHECK(!vup_is_error(vup_tc_init_pack(&tc, &tcp1, NULL)));
    VUP_CHECK(strcmp(vup_tc_get_ident(&tc), "test1") == 0);
    VUP_CHECK(!vup_tc_has_md_var(&tc, "test-var"));
    vup_tc_fini(&tc);

    VUP_CHECK(!vup_is_error(vup_tc_init_pack(&tc, &tcp2, NULL)));
    VUP_CHECK(strcmp(vup_tc_get_ident(&tc), "test2") == 0);
    VUP_CHECK(vup_tc_has_md_var(&tc, "test-var"));
    vup_tc_fini(&tc);
}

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

    VUP_CHECK(!vup_is_error(vup_tc_init(&tc, "test1", VUP_TC_HEAD_NAME(empty), VUP_TC_BODY_NAME(empty), NULL, NULL)));
    VUP_CHECK(!vup_tc_has_md_var(&tc, "test-var"));
    VUP_CHECK(!vup_is_error(vup_tc_set_md_var(&tc, "test-var", "Test value")));
    VUP_CHECK(vup_tc_has_md_var(&tc, "test-var"));
    VUP_CHECK(strcmp(vup_tc_get_md_var(&tc, "test-var"), "Test value") == 0);
    vup_tc_fini(&tc);
}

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

    VUP_CHECK(!vup_is_error(vup_map_init(&config)));
    VUP_CHECK(!vup_is_error(vup_map_insert(&config, "test-var", strdup("test-value"), true)));

    /* Without a configuration, there are no configuration variables. */
    VUP_CHECK(!vup_is_error(vup_tc_init(&tc, "test1", VUP_TC_HEAD_NAME(empty), VUP_TC_BODY_NAME(empty), NULL, NULL)));
    VUP_CHECK(!vup_tc_has_config_var(&tc, "test-var"));
    VUP_CHECK(!vup_tc_has_md_var(&tc, "test-var"));
    vup_tc_fini(&tc);

    /* Initialised with the map, the test case sees its keys. */
    VUP_CHECK(!vup_is_error(vup_tc_init(&tc, "test1", VUP_TC_HEAD_NAME(empty), VUP_TC_BODY_NAME(empty), NULL, &config)));
    VUP_CHECK(vup_tc_has_config_var(&tc, "test-var"));
    /* With the map's value, and not as a metadata variable. */
    VUP_CHECK(strcmp(vup_tc_get_config_var(&tc, "test-var"), "test-value") == 0);
    VUP_CHECK(!vup_tc_has_md_var(&tc, "test-var"));
    VUP_CHECK(!vup_tc_has_config_var(&tc, "test-var2"));
    /* A variable that is not set gives the default. */
    VUP_CHECK(strcmp(vup_tc_get_config_var_wd(&tc, "test-var2", "def-value"), "def-value") == 0);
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
