/* Object life cycle and the process-wide balance of live objects. */
#include <err.h>
#include <stdlib.h>

#include "vup-c.h"

const uint32_t vup_object_magic_alive = 0xcafebabe;
const uint32_t vup_object_magic_dead = 0xdeadbeef;

/* balance counts object inits minus finis across the whole process and must be zero at exit. */
static bool initialized = false;
static ssize_t balance = 0;
static bool exit_checks_enabled = true;

static void
check_balance_at_exit(void)
{
    PRE(initialized);

    if (!exit_checks_enabled)
        return;
    if (balance != 0) {
        warnx("FATAL ERROR: Invalid balance: %zd objects were not released",
              balance);
        abort();
    }
}

void
vup_init_objects(void)
{
    initialized = true;
    /* Each call registers the exit check again, so it runs once per call. */
    if (atexit(check_balance_at_exit) != 0)
        err(EXIT_FAILURE, "FATAL ERROR: Cannot initialize object system");
}

void
vup_object_init(vup_object_t *o)
{
    PRE(initialized);

    o->m_magic = vup_object_magic_alive;
    /* m_finis must still be zero at fini, so finishing an object twice fails a precondition. */
    o->m_finis = 0;
    balance++;
}

void
vup_object_copy(vup_object_t *o)
{
    /* A copy counts as a new live object and needs its own fini to keep the balance at zero. */
    vup_object_init(o);
}

void
vup_object_fini(vup_object_t *o)
{
    PRE(initialized);
    /* fini demands the alive mark and writes the dead one, so a second fini or a fini on an
       uninitialised object is caught. */
    PRE(o->m_magic == vup_object_magic_alive);
    PRE(o->m_finis == 0);
    PRE(balance > 0);

    o->m_magic = vup_object_magic_dead;
    o->m_finis++;
    balance--;
}

void
vup_disable_exit_checks(void)
{
    exit_checks_enabled = false;
}

ssize_t
vup_object_balance(void)
{
    return balance;
}
