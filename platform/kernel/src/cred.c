/*
 * Credentials and the one process: the kernel's credential, the current
 * one (set by tests), process 0 with its resource limits and pending
 * signals.
 */
#include "kern.h"

/* Reference-counted credential; kauth_cred_free hands it to cred_put once refs drops to zero. */
struct kauth_cred {
	int	refs;
	uid_t	uid, euid, svuid;
	gid_t	gid, egid;
	u_int	ngroups;
	gid_t	groups[NGROUPS];
};

/* The kernel's credential, with every id 0; its count starts at 1 << 30 and kauth_cred_free skips
   it, so it is never handed back. */
static struct kauth_cred cred0 = { 1 << 30, 0, 0, 0, 0, 0, 0, { 0 } };
static struct kauth_cred *cur_cred = &cred0;
/* Counts credentials taken by cred_get and not yet given back by cred_put; a parked spare does not
   count. */
static long creds_live;
struct proc proc0;
struct lwp lwp0;
static kmutex_t proc_lock_store;
kmutex_t *proc_lock = &proc_lock_store;

/* Sets up the single process and thread with the current credential, no resource limits and the
   process lock; both share the credential pointer that k_cred_set later replaces in both. */
void
k_cred_init(void)
{
	proc0.p_pid = 1;
	proc0.p_cred = cur_cred;
	for (int i = 0; i < RLIM_NLIMITS; i++)
		proc0.p_rlimit[i].rlim_cur = proc0.p_rlimit[i].rlim_max = RLIM_INFINITY;
	k_strlcpy(proc0.p_comm, "vkern", sizeof(proc0.p_comm));
	lwp0.l_proc = &proc0;
	lwp0.l_cred = cur_cred;
	lwp0.l_lid = 1;
	lwp0.l_dupfd = -1;
	mutex_init(proc_lock, MUTEX_DEFAULT, IPL_NONE);
}

kauth_cred_t
k_cred_kernel(void)
{
	return &cred0;
}

struct lwp *
k_curlwp(void)
{
	return &lwp0;
}

/* Signal n sets bit n - 1, so signal 9 sets 0x100; numbers outside 1..64 are dropped. */
void
psignal(struct proc *p, int sig)
{
	if (sig > 0 && sig <= 64)
		p->p_sigpending |= (uint64_t)1 << (sig - 1);
}

/* NOCRED, FSCRED and NULL are read as the kernel credential, so the getters report id 0 and no
   groups for them. */
static struct kauth_cred *
cred_of(kauth_cred_t c)
{
	if (c == NOCRED || c == FSCRED || c == NULL)
		return &cred0;
	return c;
}

kauth_cred_t kauth_cred_get(void) { return lwp0.l_cred; }
uid_t kauth_cred_getuid(kauth_cred_t c) { return cred_of(c)->uid; }
uid_t kauth_cred_geteuid(kauth_cred_t c) { return cred_of(c)->euid; }
gid_t kauth_cred_getgid(kauth_cred_t c) { return cred_of(c)->gid; }
gid_t kauth_cred_getegid(kauth_cred_t c) { return cred_of(c)->egid; }
u_int kauth_cred_ngroups(kauth_cred_t c) { return cred_of(c)->ngroups; }

gid_t
kauth_cred_group(kauth_cred_t c, u_int i)
{
	struct kauth_cred *k = cred_of(c);
	/* An index at or past ngroups gives (gid_t)-1 instead of reading unused slots. */
	return i < k->ngroups ? k->groups[i] : (gid_t)-1;
}

int
kauth_cred_groupmember(kauth_cred_t c, gid_t gid, int *member)
{
	/* The effective group counts as membership before the list is searched; the search stops at
	   the first match, and the call always reports success. */
	struct kauth_cred *k = cred_of(c);
	*member = k->egid == gid;
	for (u_int i = 0; i < k->ngroups && !*member; i++)
		if (k->groups[i] == gid)
			*member = 1;
	return 0;
}

/*
 * Copies made for one call are freed again at once, so a few freed
 * credentials are kept for the next ones instead of going back to the
 * host's allocator.  Sanitizer builds free every one, so that a use after
 * the free is still caught.
 */
#if defined(__SANITIZE_ADDRESS__)
#define CRED_SPARES	0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRED_SPARES	0
#endif
#endif
#ifndef CRED_SPARES
#define CRED_SPARES	8
#endif

#if CRED_SPARES > 0
/* A stack: cred_get takes the most recently parked credential. */
static struct kauth_cred *cred_spare[CRED_SPARES];
static int cred_nspare;
#endif

/* Storage for a credential, not cleared. */
static struct kauth_cred *
cred_get(void)
{
	struct kauth_cred *k;
#if CRED_SPARES > 0
	/* A reused spare still holds its last owner's fields, so kauth_cred_alloc clears it and
	   kauth_cred_dup overwrites all of it. */
	if (cred_nspare > 0)
		k = cred_spare[--cred_nspare];
	else
#endif
		k = k_zalloc(sizeof(*k));
	creds_live++;
	return k;
}

static void
cred_put(struct kauth_cred *k)
{
	creds_live--;
#if CRED_SPARES > 0
	/* With all eight slots full, a further freed credential goes to k_release. */
	if (cred_nspare < CRED_SPARES) {
		cred_spare[cred_nspare++] = k;
		return;
	}
#endif
	k_release(k);
}

kauth_cred_t
kauth_cred_alloc(void)
{
	struct kauth_cred *k = cred_get();
	memset(k, 0, sizeof(*k));
	k->refs = 1;
	return k;
}

kauth_cred_t
kauth_cred_dup(kauth_cred_t c)
{
	struct kauth_cred *k = cred_get();
	*k = *cred_of(c);
	/* The copy carries the source's count, so it is reset to one holder. */
	k->refs = 1;
	return k;
}

void
kauth_cred_free(kauth_cred_t c)
{
	if (c == NOCRED || c == FSCRED || c == NULL || c == &cred0)
		return;
	/* A parked credential keeps refs at zero, so freeing it twice is caught here until cred_get
	   hands it out again. */
	if (c->refs <= 0)
		panic("kauth_cred_free: credential already freed");
	if (--c->refs == 0)
		cred_put(c);
}

/* These write the structure directly, without cred_of, so they need a real credential. */
void kauth_cred_seteuid(kauth_cred_t c, uid_t u) { c->euid = u; }
void kauth_cred_setegid(kauth_cred_t c, gid_t g) { c->egid = g; }
void kauth_cred_setuid(kauth_cred_t c, uid_t u) { c->uid = u; }
void kauth_cred_setgid(kauth_cred_t c, gid_t g) { c->gid = g; }

int
kauth_cred_setgroups(kauth_cred_t c, const gid_t *g, size_t n, uid_t gmuid, int seg)
{
	(void)gmuid; (void)seg;
	/* Too many groups leaves the credential unchanged; gmuid and seg play no part. */
	if (n > NGROUPS)
		return EINVAL;
	c->ngroups = (u_int)n;
	for (size_t i = 0; i < n; i++)
		c->groups[i] = g[i];
	return 0;
}

int
kauth_cred_getgroups(kauth_cred_t c, gid_t *g, size_t n, int seg)
{
	(void)seg;
	struct kauth_cred *k = cred_of(c);
	/* Copies at most n groups and does not report how many there were. */
	for (size_t i = 0; i < n && i < k->ngroups; i++)
		g[i] = k->groups[i];
	return 0;
}

int
kauth_authorize_generic(kauth_cred_t c, int action, void *arg)
{
	(void)arg;
	if (action != KAUTH_GENERIC_ISSUSER)
		return EPERM;
	return cred_of(c)->euid == 0 ? 0 : EPERM;
}

void
k_cred_set(uint32_t uid, uint32_t gid, const uint32_t *groups, int ngroups)
{
	/* One static credential serves every non-root setting, so each call overwrites the last, also
	   for any pointer to it still held. */
	static struct kauth_cred user;
	memset(&user, 0, sizeof(user));
	user.refs = 1 << 30;
	user.uid = user.euid = user.svuid = uid;
	user.gid = user.egid = gid;
	if (ngroups > NGROUPS)
		panic("k_cred_set: %d groups", ngroups);
	for (int i = 0; i < ngroups; i++)
		user.groups[i] = groups[i];
	user.ngroups = ngroups > 0 ? (u_int)ngroups : 0;
	/* Root with no groups selects cred0 itself; uid 0 with one group uses the static credential. */
	cur_cred = (uid == 0 && gid == 0 && ngroups <= 0) ? &cred0 : &user;
	lwp0.l_cred = proc0.p_cred = cur_cred;
}

void
k_fsize_limit(uint64_t bytes)
{
	/* Zero restores RLIM_INFINITY. */
	proc0.p_rlimit[RLIMIT_FSIZE].rlim_cur = bytes ? bytes : RLIM_INFINITY;
}

uint64_t
k_signals_take(void)
{
	uint64_t s = proc0.p_sigpending;
	proc0.p_sigpending = 0;
	return s;
}

/* Credentials alive now: every copy made is freed again. */
long
k_cred_live(void)
{
	return creds_live;
}
