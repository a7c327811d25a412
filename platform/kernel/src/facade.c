/*
 * The facade for tests (vkern.h): system-call shaped entry points over the
 * kernel, each following the kernel's calling protocols.  This file starts
 * the kernel, keeps the balance checks that end every call, and has the
 * calls that read or change a setting of one service.  Mounts and modules
 * are in facade_mount.c, descriptor calls in facade_file.c, path calls in
 * facade_path.c.
 */
#include "facade_int.h"

/* ---- start-up --------------------------------------------------------------- */

static int started;

int
vk_init(void)
{
	if (!started) {
		started = 1;
		k_startup();
	}
	return 0;
}

/* The kernel starts once, when the library is loaded, before any call. */
__attribute__((constructor)) static void
start_kernel(void)
{
	(void)vk_init();
}

/* ---- console and reports --------------------------------------------------- */

const char *vk_console(void) { return vkh_console_text(); }
void vk_console_clear(void) { vkh_console_clear(); }
void vk_console_echo(int on) { vkh_console_set_echo(on); }
void vk_set_panic_hook(void (*hook)(const char *)) { vkh_set_panic_hook(hook); }
const char *vk_report(void) { return vkh_report_text(); }
int vk_violations(void) { return k_violation_count(); }

/* ---- balance checks ---------------------------------------------------------- */

/* What must hold between two calls from outside. */
static int
check_ops(void)
{
	int bad = 0;
	if (k_buf_held() != 0) {
		k_violation("%d buffers still held", k_buf_held());
		bad++;
	}
	if (pnbuf_cache->pc_pool.pr_nout != 0) {
		k_violation("%ld name buffers not given back", pnbuf_cache->pc_pool.pr_nout);
		pnbuf_cache->pc_pool.pr_nout = 0;
		bad++;
	}
	if (k_locked_vnodes != 0) {
		k_violation("%d vnode locks still held", k_locked_vnodes);
		bad++;
	}
	if (k_held_mutexes != 0) {
		k_violation("%d mutexes still held", k_held_mutexes);
		bad++;
	}
	return bad;
}

int
vk_check_balance(void)
{
	return check_ops() ? VK_EBALANCE : 0;
}

static int seen_violations;

/* The kernel's error numbers, which the host's may differ from. */
const int vkh_kernel_errnos[] = { VKH_ERRNO_NAMES(VKH_ERRNO_VALUE) };
_Static_assert(VK_EBALANCE >= VKH_ERRNO_OWN && VK_EFTYPE >= VKH_ERRNO_OWN,
    "the facade's own error numbers pass the translation as they are");

/* The result of a call from outside: a violation seen during it wins.
 * Callers get the host's error numbers. */
int
f_done(int error)
{
	check_ops();
	int now = k_violation_count();
	int bad = now != seen_violations;
	seen_violations = now;
	return (bad && (error == 0 || error == EJUSTRETURN)) ? VK_EBALANCE :
	    vk_host_errno(error);
}

int
vk_host_errno(int kernel_error)
{
	/* the host names no such error: the facade's own number */
	if (kernel_error == EFTYPE)
		return VK_EFTYPE;
	return vkh_errno_to_host(kernel_error);
}

/* ---- settings of the services -------------------------------------------------- */

void vk_clock_set(int64_t sec, long nsec) { k_clock_set(sec, nsec); }
void vk_clock_seed(uint64_t seed) { k_clock_seed(seed); }

int
vk_cred_set(uint32_t uid, uint32_t gid, const uint32_t *groups, int ngroups)
{
	/* a group left out could be the one a file denies: none is dropped */
	if (ngroups < 0 || ngroups > VK_NGROUPS || (ngroups > 0 && groups == NULL))
		return EINVAL;
	k_cred_set(uid, gid, groups, ngroups);
	return 0;
}

void vk_fsize_limit(uint64_t bytes) { k_fsize_limit(bytes); }
uint64_t vk_signals_take(void) { return k_signals_take(); }
int
vk_set_desiredvnodes(int n)
{
	return k_set_desiredvnodes(n <= VK_MAXVNODES ? n : 0);
}
int vk_numvnodes(void) { return numvnodes; }
void vk_contract_checks(int on) { k_contract_checks = on; }
int vk_buf_held(void) { return k_buf_held(); }
int vk_buf_dirty(void) { return k_buf_dirty_count(); }
long vk_pages_dirty(void) { return (long)k_pages_dirty_bytes(); }

int
vk_lost_writes(int (*fn)(uint64_t, const void *, size_t, void *), void *ctx, long *unkept)
{
	return k_buf_lost_take(fn, ctx, unkept);
}
void vk_memory_limit(long long bytes) { vkh_memory_limit(bytes); }
int vk_sysctl_exists(const char *dotted) { return dotted != NULL && k_sysctl_find(dotted); }

int
vk_user_put(const void *data, size_t len, uint32_t *uaddr)
{
	return k_user_put(data, len, uaddr);
}

int
vk_user_get(uint32_t uaddr, void *data, size_t len)
{
	return k_user_get(uaddr, data, len);
}

void vk_user_reset(void) { k_user_reset(); }
long vk_cred_live(void) { return k_cred_live(); }

/* ---- devices ------------------------------------------------------------------- */

int
vk_dev_attach(const char *name, const char *image, int flags)
{
	if (name == NULL || image == NULL)
		return EINVAL;
	/* the image's errors come from the host, numbered by the kernel */
	return vk_host_errno(k_dev_attach(name, image, flags));
}

int vk_dev_detach(const char *name) { return vk_host_errno(k_dev_detach(name)); }
int
vk_dev_label(const char *name, const struct vk_label *l)
{
	return vk_host_errno(k_dev_set_label(name, l));
}

int
vk_dev_fail(const char *name, int which, unsigned long n, int sticky)
{
	return vk_host_errno(k_dev_set_fail(name, which, n, sticky));
}

int
vk_dev_fail_range(const char *name, int which, uint64_t off, uint64_t len)
{
	return vk_host_errno(k_dev_set_fail_range(name, which, off, len));
}

int
vk_dev_stats(const char *name, struct vk_dev_stats *st)
{
	return vk_host_errno(k_dev_get_stats(name, st));
}
