/* Environment and built-in configuration of the C binding. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

#include "common.h"

VUP_TC(env);
VUP_TC_HEAD(env, tc)
{
    vup_tc_set_md_var(tc, "descr", "Setting, reading and removing "
                      "environment variables");
}
VUP_TC_BODY(env, tc)
{
    const char *name = "_VUP_C_LIB_TEST_";

    /* Unsetting first clears any value left over from the runner's environment, so the has-check
       below cannot pass by chance. The second unset shows that removing a name that is already
       absent still succeeds. */
    CHECK_OK(vup_env_unset(name));
    VUP_CHECK(!vup_env_has(name));
    CHECK_OK(vup_env_unset(name));

    /* An empty value is a value: the variable counts as present and reads back as "".
       config_defaults relies on this distinction when it expects empty and unset to give the same
       default. */
    CHECK_OK(vup_env_set(name, ""));
    VUP_CHECK(vup_env_has(name));
    CHECK_STREQ(vup_env_get(name), "");

    CHECK_OK(vup_env_set(name, "foo2-bar2"));
    CHECK_STREQ(vup_env_get(name), "foo2-bar2");
    /* Reading through getenv shows that vup_env_set writes into the process environment that libc
       sees. */
    CHECK_STREQ(getenv(name), "foo2-bar2");

    CHECK_OK(vup_env_unset(name));
    VUP_CHECK(!vup_env_has(name));
}

/* The name of the machine the test runs on, found without the build's help:
 * the kernel's name for it, and "mipseb" for 32-bit big-endian MIPS. */
static const char *
running_arch(struct utsname *u)
{
    /* Byte-order probe: a 16-bit 1 keeps its low byte first on little-endian machines. The first
       byte therefore reads 1 there and 0 on big-endian ones. */
    const uint16_t probe = 1;
    const int big_endian = *(const unsigned char *)&probe == 0;

    if (uname(u) == -1)
        vup_tc_fail("uname failed: %s", strerror(errno));
    /* Only 32-bit big-endian MIPS gets the special name. Any other machine, MIPS or not, keeps the
       kernel's machine string unchanged. */
    if (strncmp(u->machine, "mips", 4) == 0 && sizeof(void *) == 4 &&
        big_endian)
        return "mipseb";
    /* The returned text points into the caller's utsname, so it is valid only as long as that
       structure lives. */
    return u->machine;
}

VUP_TC(config_defaults);
VUP_TC_HEAD(config_defaults, tc)
{
    vup_tc_set_md_var(tc, "descr", "Built-in defaults, used when the "
                      "environment variable is unset or empty");
}
VUP_TC_BODY(config_defaults, tc)
{
    struct utsname u;
    /* arch points into u, which stays in scope for the whole body. vup_arch and vup_machine both
       expect it as their default. */
    const char *arch = running_arch(&u);
    const struct {
        const char *name, *env, *dflt;
    } vars[] = {
        { "vup_arch", "VUP_ARCH", arch },
        { "vup_confdir", "VUP_CONFDIR", "/etc/vup" },
        { "vup_libexecdir", "VUP_LIBEXECDIR", "/usr/libexec" },
        { "vup_machine", "VUP_MACHINE", arch },
        { "vup_pkgdatadir", "VUP_PKGDATADIR", "/usr/share/vup" },
        { "vup_shell", "VUP_SHELL", "/bin/sh" },
        { "vup_workdir", "VUP_WORKDIR", "/tmp" },
    };
    const size_t n = sizeof(vars) / sizeof(vars[0]);

    /* Each phase changes the environment and then calls __vup_config_reinit, because
       vup_config_get answers from values cached at the last init. The phases cover unset, empty
       and non-empty variables, in that order. */
    for (size_t i = 0; i < n; i++)
        CHECK_OK(vup_env_unset(vars[i].env));
    __vup_config_reinit();
    for (size_t i = 0; i < n; i++)
        CHECK_STREQ(vup_config_get(vars[i].name), vars[i].dflt);

    for (size_t i = 0; i < n; i++)
        CHECK_OK(vup_env_set(vars[i].env, ""));
    __vup_config_reinit();
    for (size_t i = 0; i < n; i++)
        CHECK_STREQ(vup_config_get(vars[i].name), vars[i].dflt);

    /* Each variable is set to its own name, for example VUP_SHELL to "VUP_SHELL". Every value then
       differs from its default and from all the others, so a crossed-up lookup would show. */
    for (size_t i = 0; i < n; i++)
        CHECK_OK(vup_env_set(vars[i].env, vars[i].env));
    /* Not seen before the cache is dropped. */
    for (size_t i = 0; i < n; i++)
        CHECK_STREQ(vup_config_get(vars[i].name), vars[i].dflt);
    __vup_config_reinit();
    for (size_t i = 0; i < n; i++)
        CHECK_STREQ(vup_config_get(vars[i].name), vars[i].env);
}

VUP_TC(config_copies);
VUP_TC_HEAD(config_copies, tc)
{
    vup_tc_set_md_var(tc, "descr", "Configuration values are copies: a "
                      "later change of the environment's storage does not "
                      "reach them");
}
VUP_TC_BODY(config_copies, tc)
{
    /* The array is static because putenv puts this storage itself into the environment. It must
       outlive the call, and writing into it changes what getenv returns. */
    static char entry[] = "VUP_SHELL=/bin/first";

    if (putenv(entry) != 0)
        vup_tc_fail("putenv failed");
    __vup_config_reinit();
    const char *v = vup_config_get("vup_shell");
    CHECK_STREQ(v, "/bin/first");

    /* The environment's own text changes under the cache. */
    memcpy(entry + strlen("VUP_SHELL="), "/bin/other", 10);
    /* "/bin/other" has the same 10 bytes as "/bin/first", so the copy keeps the terminator in
       place. getenv sees the new text, while both the cached value and v still read "/bin/first". */
    CHECK_STREQ(getenv("VUP_SHELL"), "/bin/other");
    CHECK_STREQ(vup_config_get("vup_shell"), "/bin/first");
    CHECK_STREQ(v, "/bin/first");

    /* Unsetting also removes the static entry from the environment. Only the reinit then drops the
       cached copy and falls back to the default "/bin/sh". */
    CHECK_OK(vup_env_unset("VUP_SHELL"));
    CHECK_STREQ(vup_config_get("vup_shell"), "/bin/first");
    __vup_config_reinit();
    CHECK_STREQ(vup_config_get("vup_shell"), "/bin/sh");
}

VUP_TP_ADD_TCS(tp)
{
    VUP_TP_ADD_TC(tp, env);
    VUP_TP_ADD_TC(tp, config_defaults);
    VUP_TP_ADD_TC(tp, config_copies);
    return vup_no_error();
}
