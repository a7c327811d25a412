/*
 * Loadable modules: a module file is opened by the host (dlopen), its
 * record (MODULE()) found through the exported pointer, and its command
 * run.  While a module's command runs, what it attaches (malloc types,
 * pools, sysctl nodes, file systems) is recorded as the module's.
 */
#include "kern.h"

struct kmodule {
	char		 name[64];
	void		*handle;
	const modinfo_t	*info;
	struct kmodule	*next;
};
static struct kmodule *modules;
struct kmodule *k_current_module;

struct kmodule *
k_module_byname(const char *name)
{
	for (struct kmodule *m = modules; m; m = m->next)
		if (strcmp(m->name, name) == 0)
			return m;
	return NULL;
}

/* True when no module is loaded. */
bool
k_modules_none(void)
{
	return modules == NULL;
}

const char *
k_module_name(const struct kmodule *m)
{
	return m->name;
}

/* What a module left attached: each is a leak, reported and removed. */
int
k_module_leftovers(struct kmodule *m)
{
	int bad = k_vfs_check_owner(m);
	bad += k_check_module_types(m);
	bad += k_check_module_pools(m);
	bad += k_sysctl_check_owner(m);
	return bad;
}

/* Opens the module file and runs its "initialise" command. */
int
k_module_load(const char *path, struct kmodule **mp)
{
	void *h;
	char err[512];
	int error = vkh_dlopen(path, &h, err, sizeof(err));
	if (error) {
		kprintf("modload: %s\n", err);
		return error;
	}
	const modinfo_t * const *mip = vkh_dlsym(h, "velkor_module_info");
	if (mip == NULL || *mip == NULL || (*mip)->mi_modcmd == NULL ||
	    (*mip)->mi_version != MODINFO_VERSION) {
		kprintf("modload: %s: no module information\n", path);
		vkh_dlclose(h);
		return EFTYPE;
	}
	const modinfo_t *mi = *mip;
	if (k_module_byname(mi->mi_name) != NULL) {
		vkh_dlclose(h);
		return EEXIST;
	}
	struct kmodule *m = k_zalloc(sizeof(*m));
	k_strlcpy(m->name, mi->mi_name, sizeof(m->name));
	m->handle = h;
	m->info = mi;
	k_current_module = m;
	error = mi->mi_modcmd(MODULE_CMD_INIT, NULL);
	k_current_module = NULL;
	if (error) {
		/* whatever the failed initialisation attached is a leak */
		k_module_leftovers(m);
		vkh_dlclose(h);
		k_release(m);
		return error;
	}
	m->next = modules;
	modules = m;
	*mp = m;
	return 0;
}

/* Runs a command of the module as the module. */
int
k_module_command(struct kmodule *m, int cmd, void *arg)
{
	k_current_module = m;
	int error = m->info->mi_modcmd((modcmd_t)cmd, arg);
	k_current_module = NULL;
	return error;
}

/* Forgets a module whose "finish" command succeeded, and closes its file. */
void
k_module_forget(struct kmodule *m)
{
	for (struct kmodule **pp = &modules; *pp; pp = &(*pp)->next)
		if (*pp == m) {
			*pp = m->next;
			break;
		}
	vkh_dlclose(m->handle);
	k_release(m);
}
