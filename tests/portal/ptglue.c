/* Test glue over the portal module's internals (kernel code; see ptglue.h). */

#include "portal_kern.h"
#include <vkern.h>
#include "ptglue.h"

extern const modinfo_t portal_modinfo;

int
ptg_attach(void)
{
	/* Runs the module's command handler directly, without a module load, with no argument. */
	return portal_modinfo.mi_modcmd(MODULE_CMD_INIT, NULL);
}

int
ptg_detach(void)
{
	return portal_modinfo.mi_modcmd(MODULE_CMD_FINI, NULL);
}

static int
k_ptg_reply(int32_t level, int32_t type, int32_t lendelta, const int32_t *fds,
    int nfds, int nextra, int mode, int *fd)
{
	size_t d1 = (size_t)nfds * sizeof(int32_t);
	size_t d2 = (size_t)nextra * sizeof(int32_t);
	/* The second message sits at CMSG_SPACE(d1), where CMSG_NXTHDR looks for the next header; it
	   is only there when nextra > 0. */
	size_t len = CMSG_SPACE(d1) + (nextra > 0 ? CMSG_SPACE(d2) : 0);
	struct mbuf *m = m_get_control(len);
	struct cmsghdr *c = (struct cmsghdr *)(void *)m->m_data;

	/* lendelta shifts the first header's cmsg_len away from the exact length for nfds descriptors,
	   so a test can hand portal_take_reply a message that claims more or fewer bytes than it
	   carries; the buffer size does not change with it. */
	c->cmsg_len = (uint32_t)((int32_t)CMSG_LEN(d1) + lendelta);
	c->cmsg_level = level;
	c->cmsg_type = type;
	memcpy(CMSG_DATA(c), fds, d1);
	if (nextra > 0) {
		c = (struct cmsghdr *)(void *)(m->m_data + CMSG_SPACE(d1));
		c->cmsg_len = (uint32_t)CMSG_LEN(d2);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		memcpy(CMSG_DATA(c), fds + nfds, d2);
	}
	return portal_take_reply(curlwp, mode, m, fd);
}

static int
lookup(const char *path, int flags, struct vnode **vpp)
{
	struct nameidata nd;
	int error;

	memset(&nd, 0, sizeof(nd));
	NDINIT(&nd, LOOKUP, flags, UIO_SYSSPACE, path);
	error = namei(&nd);
	if (error == 0)
		*vpp = nd.ni_vp;
	return error;
}

static int
k_ptg_open_dupfd(const char *path)
{
	struct vnode *vp;
	int error = lookup(path, LOCKLEAF, &vp);

	if (error)
		return error;
	/* The slot is 0 only around VOP_OPEN and goes back to -1 right after, so the open under test
	   alone sees it in use. */
	curlwp->l_dupfd = 0;
	error = VOP_OPEN(vp, FREAD, kauth_cred_get());
	curlwp->l_dupfd = -1;
	/* vput drops the reference and the lock that the LOCKLEAF look-up left. */
	vput(vp);
	return error;
}

static int
k_ptg_link(const char *dir, const char *existing, int symlink)
{
	struct componentname cn;
	struct vnode *dvp, *vp = NULL;
	struct vattr va;
	int error;

	if (!symlink && (error = lookup(existing, 0, &vp)) != 0)
		return error;
	if ((error = lookup(dir, LOCKLEAF, &dvp)) != 0) {
		if (vp != NULL)
			vrele(vp);
		return error;
	}
	memset(&cn, 0, sizeof(cn));
	cn.cn_nameiop = CREATE;
	cn.cn_flags = ISLASTCN;
	cn.cn_cred = kauth_cred_get();
	/* Every link or symlink made here is named new inside dir. */
	cn.cn_nameptr = "new";
	cn.cn_namelen = 3;
	if (symlink) {
		struct vnode *nvp = NULL;
		vattr_null(&va);
		va.va_type = VLNK;
		va.va_mode = 0777;
		error = VOP_SYMLINK(dvp, &nvp, &cn, &va, (char *)(uintptr_t)existing);
	} else {
		error = VOP_LINK(dvp, vp, &cn);
		/* The existing node was looked up without LOCKLEAF, so it is released with vrele, not
		   vput. */
		vrele(vp);
	}
	return error;
}

/* The calls above answer with the kernel's error numbers; the tests compare
 * with the host's, which differ on some machines. */
int
ptg_reply(int32_t level, int32_t type, int32_t lendelta, const int32_t *fds,
    int nfds, int nextra, int mode, int *fd)
{
	/* Each public wrapper maps the kernel's error number to the host's, so the hosted tests
	   compare with the host's errno constants. */
	return vk_host_errno(k_ptg_reply(level, type, lendelta, fds, nfds, nextra,
	    mode, fd));
}

int
ptg_open_dupfd(const char *path)
{
	return vk_host_errno(k_ptg_open_dupfd(path));
}

int
ptg_link(const char *dir, const char *existing, int symlink)
{
	return vk_host_errno(k_ptg_link(dir, existing, symlink));
}
