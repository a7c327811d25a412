/*
 * The machine's devices as the kernel sees them: the root disk, named
 * while a root mount runs.
 */
#include "kern.h"

struct device {
	enum devclass	 dv_class;
	char		 dv_xname[16];
};
device_t root_device;

enum devclass
device_class(device_t d)
{
	return d ? d->dv_class : DV_DULL;
}

/* Makes the named block device the machine's root disk (NULL: none). */
void
k_set_root_device(const char *name)
{
	static struct device root_disk;
	if (name == NULL) {
		root_device = NULL;
		return;
	}
	root_disk.dv_class = DV_DISK;
	k_strlcpy(root_disk.dv_xname, name, sizeof(root_disk.dv_xname));
	root_device = &root_disk;
}
