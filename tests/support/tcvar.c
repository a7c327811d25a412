/*
 * Configuration variables a test case needs; see tcvar.h.
 */
#include "tcvar.h"

const char *
tcvar_needed(const vup_tc_t *tc, const char *name)
{
	if (!vup_tc_has_config_var(tc, name))
		vup_tc_fail("Configuration variable %s is not set; give it "
		    "with -v %s=VALUE", name, name);
	return vup_tc_get_config_var(tc, name);
}
