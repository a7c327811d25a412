/* Built-in configuration variables. */
#include <stdlib.h>
#include <string.h>

#include "vup-c.h"

struct var {
    const char *name;
    const char *env;
    const char *dflt;
    char *value;    /* own copy of the value in use; NULL until loaded */
};

static struct var vars[] = {
    { "vup_arch", "VUP_ARCH", VUP_DEFAULT_ARCH, NULL },
    { "vup_confdir", "VUP_CONFDIR", VUP_DEFAULT_CONFDIR, NULL },
    { "vup_libexecdir", "VUP_LIBEXECDIR", VUP_DEFAULT_LIBEXECDIR, NULL },
    { "vup_machine", "VUP_MACHINE", VUP_DEFAULT_MACHINE, NULL },
    { "vup_pkgdatadir", "VUP_PKGDATADIR", VUP_DEFAULT_PKGDATADIR, NULL },
    { "vup_shell", "VUP_SHELL", VUP_DEFAULT_SHELL, NULL },
    { "vup_workdir", "VUP_WORKDIR", VUP_DEFAULT_WORKDIR, NULL },
    { NULL, NULL, NULL, NULL },
};

static bool loaded = false;

/* The values are copied: a later change of the environment must neither be
 * seen nor leave the cache pointing at released memory. */
static void
load_config_var(struct var *v)
{
    PRE(v->value == NULL);

    const char *val = getenv(v->env);
    if (val == NULL || val[0] == '\0')
        val = v->dflt;
    v->value = strdup(val);
    if (v->value == NULL) {
        /* Out of memory this early leaves nothing sensible to do. */
        abort();
    }

    POST(v->value != NULL);
}

static void
load_config(void)
{
    for (struct var *v = vars; v->name != NULL; v++)
        load_config_var(v);
    loaded = true;
}

const char *
vup_config_get(const char *name)
{
    if (!loaded)
        load_config();

    for (const struct var *v = vars; v->name != NULL; v++) {
        if (strcmp(v->name, name) == 0)
            return v->value;
    }
    UNREACHABLE;
}

void
__vup_config_reinit(void)
{
    for (struct var *v = vars; v->name != NULL; v++) {
        free(v->value);
        v->value = NULL;
    }
    loaded = false;
}
