/* Helpers of the idswapfs test programs (see ist.h). */
#include "ist.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include "tcvar.h"

/* The size is parsed with atoi, so a value that is not a number gives 0; when the variable is
   unset nothing is changed. */
void
ist_vnode_cache(const vup_tc_t *tc)
{
	/* a small cache: vnodes that nobody holds are recycled soon */
	if (vup_tc_has_config_var(tc, "vnodes"))
		(void)vk_set_desiredvnodes(atoi(tcvar_needed(tc, "vnodes")));
}

void
ist_start(const vup_tc_t *tc)
{
	/* The kernel comes up first, and the vnode cache is sized before the module is loaded and
	   before anything is mounted. */
	IST_OK(vk_init());
	ist_vnode_cache(tc);
	IST_OK(vk_modload(tcvar_needed(tc, "kmod")));
	IST_OK(vk_mount_memfs(LOW, 0));
	IST_OK(vk_mkdir(TARGET, 0777));
	/* The chmod makes the target's mode 0777 whatever vk_mkdir left of the mode it was given. */
	IST_OK(vk_chmod(TARGET, 0777));
}

int
ist_mount_raw(const char *mnt, const char *target, int flags, int32_t nuids,
    int32_t ngids, uint32_t uidaddr, uint32_t gidaddr)
{
	struct idswap_mount_args a;
	/* Zeroing first leaves at 0 every field of the record not set below. */
	memset(&a, 0, sizeof(a));
	a.ima_nuidpairs = nuids;
	a.ima_ngidpairs = ngids;
	a.ima_uidpairs = uidaddr;
	a.ima_gidpairs = gidaddr;
	return vk_mount_layer("idswap", mnt, target, flags, &a, sizeof(a));
}

static uint32_t
put_table(const struct idswap_id_pair *t, int32_t n)
{
	/* A count of 0 or less puts nothing in user memory and gives address 0. */
	uint32_t a = 0;
	if (n > 0)
		IST_OK(vk_user_put(t, (size_t)n * sizeof(*t), &a));
	return a;
}

int
ist_mount(const char *mnt, const char *target, int flags,
    const struct idswap_id_pair *uids, int32_t nuids,
    const struct idswap_id_pair *gids, int32_t ngids)
{
	return ist_mount_raw(mnt, target, flags, nuids, ngids, put_table(uids, nuids),
	    put_table(gids, ngids));
}

void
ist_as(uint32_t uid, uint32_t gid, int ngroups, ...)
{
	uint32_t groups[16];
	va_list ap;
	va_start(ap, ngroups);
	/* At most 16 groups are read from the arguments; a negative ngroups reads none. */
	for (int i = 0; i < ngroups && i < 16; i++)
		groups[i] = va_arg(ap, uint32_t);
	va_end(ap);
	vk_cred_set(uid, gid, groups, ngroups);
}

void
ist_root(void)
{
	vk_cred_set(0, 0, NULL, 0);
}

static int
mounted(const char *mnt)
{
	struct vk_statvfs sv;
	/* statvfs also succeeds on a path that is no mount point, reporting the file system that holds
	   it, so the mount's own name must match mnt. */
	return vk_statvfs(mnt, &sv) == 0 && strcmp(sv.mntonname, mnt) == 0;
}

void
ist_finish(void)
{
	ist_root();
	if (mounted(UP))
		IST_OK(vk_unmount(UP, 0));
	/* Credentials and layer nodes are counted only once the layer is unmounted, and memfs nodes
	   only once the lower file system is, so nodes a live mount holds are not counted as left. */
	if (vk_cred_live() != 0)
		vup_tc_fail("%ld credential copies left", vk_cred_live());
	if (vk_layer_nodes() != 0)
		vup_tc_fail("%ld layer nodes left", vk_layer_nodes());
	IST_OK(vk_unmount(LOW, 0));
	if (vk_memfs_nodes() != 0)
		vup_tc_fail("%ld memfs nodes left", vk_memfs_nodes());
	/* The module is unloaded last, before the kernel-wide balance check and its violation report. */
	IST_OK(vk_modunload("idswapfs"));
	IST_OK(vk_check_balance());
	if (vk_violations() != 0)
		vup_tc_fail("balance: %s", vk_report());
}

int
ist_put(const char *path, uint32_t mode, const char *text)
{
	int fd, error;
	size_t done;
	if ((error = vk_open(path, VK_O_WRONLY | VK_O_CREAT | VK_O_TRUNC, mode, &fd)) != 0)
		return error;
	error = vk_write(fd, text, strlen(text), &done);
	/* The file is closed even when the write failed; the write's error is returned before the
	   close's. */
	int e2 = vk_close(fd);
	return error ? error : e2;
}

int
ist_get(const char *path, char *buf, size_t len)
{
	int fd, error;
	size_t done = 0;
	if ((error = vk_open(path, VK_O_RDONLY, 0, &fd)) != 0)
		return error;
	/* At most len - 1 bytes are read so the terminator fits; done starts at 0 so buf is a string
	   when the read reports nothing. */
	error = vk_read(fd, buf, len - 1, &done);
	buf[done] = '\0';
	int e2 = vk_close(fd);
	return error ? error : e2;
}

void
ist_check_owner(const char *path, uint32_t uid, uint32_t gid, int line)
{
	struct vk_stat st;
	int error = vk_stat(path, &st);
	if (error)
		vup_tc_fail("Line %d: stat %s gave %d", line, path, error);
	if (st.uid != uid || st.gid != gid)
		vup_tc_fail("Line %d: %s owned by %u:%u, expected %u:%u", line, path,
		    st.uid, st.gid, uid, gid);
}
