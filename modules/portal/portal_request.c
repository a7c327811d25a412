/*
 * The exchange with a portal server: one local stream connection per
 * open, the credential record and the key out, an error number and a
 * descriptor (as access rights) back.
 *
 * Beyond the bare protocol this client holds to a few rules of its own:
 * only a socket-level rights message with whole descriptors counts as a
 * reply descriptor, no descriptor that arrives is ever left open when the
 * open fails, the record carries no leftover memory and at most 16 groups,
 * the waits end on a signal, a reply of 0 without a descriptor fails, and
 * a server's error number that is not a positive one (the kernel's own
 * pseudo errors among them) becomes EINVAL: only the open's own hand-over
 * may give the open system call a negative number.
 */
#include "portal_kern.h"

/* Bytes reserved in each direction beyond the request itself. */
#define PORTAL_SLACK	512

void
portal_fill_cred(struct portal_request_cred *pcr, int mode, kauth_cred_t cred)
{
	gid_t groups[PORTAL_NGROUPS];
	u_int n;

	memset(pcr, 0, sizeof(*pcr));
	pcr->pcr_flag = mode;
	pcr->pcr_uid = kauth_cred_geteuid(cred);
	pcr->pcr_gid = kauth_cred_getegid(cred);
	n = kauth_cred_ngroups(cred);
	if (n > PORTAL_NGROUPS)
		n = PORTAL_NGROUPS;
	pcr->pcr_ngroups = (int16_t)n;
	if (n > 0) {
		kauth_cred_getgroups(cred, groups, n, UIO_SYSSPACE);
		for (u_int i = 0; i < n; i++)
			pcr->pcr_groups[i] = groups[i];
	}
}

/*
 * Closes every descriptor that the control messages in m carry from byte
 * skip of the first buffer on (rights messages, whole descriptors within
 * the message and the buffer).  The buffers stay.
 */
static void
portal_close_rights(struct lwp *l, struct mbuf *m, size_t skip)
{
	for (struct mbuf *n = m; n != NULL; n = n->m_next, skip = 0) {
		size_t pos = skip, len = n->m_len > 0 ? (size_t)n->m_len : 0;

		while (pos + sizeof(struct cmsghdr) <= len) {
			struct cmsghdr *cmsg = (struct cmsghdr *)(void *)(n->m_data + pos);
			size_t clen = cmsg->cmsg_len;

			if (clen > len - pos)
				clen = len - pos;
			if (cmsg->cmsg_level == SOL_SOCKET &&
			    cmsg->cmsg_type == SCM_RIGHTS && clen >= CMSG_LEN(0)) {
				int32_t *ip = (int32_t *)(void *)CMSG_DATA(cmsg);
				size_t k = (clen - CMSG_LEN(0)) / sizeof(int32_t);

				for (size_t i = 0; i < k; i++)
					portal_closefd(l, ip[i]);
			}
			if (cmsg->cmsg_len < sizeof(struct cmsghdr))
				break;
			pos += CMSG_ALIGN(cmsg->cmsg_len);
		}
	}
}

/* Closes every descriptor the control messages carry and frees them. */
static void
portal_discard(struct lwp *l, struct mbuf *m)
{
	portal_close_rights(l, m, 0);
	m_freem(m);
}

int
portal_take_reply(struct lwp *l, int mode, struct mbuf *cm, int *fdp)
{
	struct cmsghdr *cmsg;
	int32_t *ip;
	size_t clen;
	int nfds, fd, error;
	file_t *fp;

	/* The descriptor is the answer, whatever error number came with it. */
	*fdp = -1;
	cmsg = (struct cmsghdr *)(void *)cm->m_data;
	clen = cm->m_len >= (int)sizeof(*cmsg) ? cmsg->cmsg_len : 0;

	/* Only a socket-level rights message of whole descriptors counts. */
	if (cm->m_len < (int)sizeof(*cmsg) || cmsg->cmsg_level != SOL_SOCKET ||
	    cmsg->cmsg_type != SCM_RIGHTS || clen < CMSG_LEN(0) ||
	    clen > (size_t)cm->m_len ||
	    (clen - CMSG_LEN(0)) % sizeof(int32_t) != 0) {
		portal_discard(l, cm);
		return ECONNREFUSED;
	}
	nfds = (int)((clen - CMSG_LEN(0)) / sizeof(int32_t));
	if (nfds == 0) {
		portal_discard(l, cm);
		return ECONNREFUSED;
	}
	ip = (int32_t *)(void *)CMSG_DATA(cmsg);
	fd = ip[0];

	/* Further descriptors in the message are closed. */
	if (nfds > 1) {
		printf("portal_open: %d extra fds\n", nfds - 1);
		for (int i = 1; i < nfds; i++)
			portal_closefd(l, ip[i]);
	}
	/* Any further control message goes with its descriptors. */
	portal_close_rights(l, cm, CMSG_ALIGN(clen));
	m_freem(cm);

	if (fd < 0 || (fp = fd_getfile((unsigned)fd)) == NULL)
		return EBADF;
	error = 0;
	if ((mode & (FREAD | FWRITE)) & ~fp->f_flag)
		error = EACCES;
	fd_putfile((unsigned)fd);
	if (error) {
		portal_closefd(l, fd);
		return error;
	}
	*fdp = fd;
	return 0;
}

/*
 * No pseudo error of the socket layer leaves the exchange: a restart asked
 * for by a signal ends it like the waits do, anything else is an I/O error.
 */
static int
portal_plain_error(int error)
{
	if (error >= 0)
		return error;
	return error == ERESTART ? EINTR : EIO;
}

/* Joins so directly with the listening socket so2 (both locked). */
static int
portal_connect(struct socket *so, struct socket *so2)
{
	struct socket *so3;

	if (so->so_type != so2->so_type)
		return EPROTOTYPE;
	if ((so2->so_options & SO_ACCEPTCONN) == 0)
		return ECONNREFUSED;
	if ((so3 = sonewconn(so2, false)) == NULL)
		return ECONNREFUSED;
	return unp_connect2(so, so3, PRU_CONNECT2);
}

int
portal_request(struct lwp *l, file_t *fp, const char *key, size_t keylen,
    int mode, kauth_cred_t cred, int *fdp)
{
	struct socket *so2 = fp->f_data, *so = NULL;
	struct portal_request_cred pcr;
	struct mbuf *cm = NULL;
	struct iovec aiov[2];
	struct uio auio;
	int32_t srverr = 0;
	size_t got;
	int error;

	*fdp = -1;
	error = socreate(AF_LOCAL, &so, SOCK_STREAM, 0, l, so2);
	if (error)
		return error;
	solock(so);

	error = soreserve(so, sizeof(pcr) + keylen + PORTAL_SLACK,
	    sizeof(pcr) + keylen + PORTAL_SLACK);
	if (error)
		goto unlock;

	error = portal_connect(so, so2);
	if (error)
		goto unlock;

	/*
	 * Wait for the connection.  The server is gone when the mount holds
	 * the only reference to its socket; a signal ends the wait.
	 */
	while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0) {
		if (fp->f_count == 1) {
			error = ECONNREFUSED;
			goto unlock;
		}
		error = sowait(so, true, 5 * hz);
		if (error == EINTR || error == ERESTART)
			goto unlock;
		error = 0;
	}
	if (so->so_error) {
		error = so->so_error;
		goto unlock;
	}

	/* No time-outs; the buffers stay interruptible by signals. */
	so->so_rcv.sb_timeo = 0;
	so->so_snd.sb_timeo = 0;
	sounlock(so);

	portal_fill_cred(&pcr, mode, cred);
	aiov[0].iov_base = &pcr;
	aiov[0].iov_len = sizeof(pcr);
	aiov[1].iov_base = (void *)(uintptr_t)key;
	aiov[1].iov_len = keylen;
	auio.uio_iov = aiov;
	auio.uio_iovcnt = 2;
	auio.uio_rw = UIO_WRITE;
	auio.uio_offset = 0;
	auio.uio_resid = aiov[0].iov_len + aiov[1].iov_len;
	UIO_SETUP_SYSSPACE(&auio);
	error = sosend(so, NULL, &auio, NULL, NULL, 0, l);
	if (error)
		goto done;

	/* The reply: 4 bytes of error number, perhaps with a descriptor. */
	aiov[0].iov_base = &srverr;
	aiov[0].iov_len = sizeof(srverr);
	auio.uio_iov = aiov;
	auio.uio_iovcnt = 1;
	auio.uio_rw = UIO_READ;
	auio.uio_offset = 0;
	auio.uio_resid = sizeof(srverr);
	UIO_SETUP_SYSSPACE(&auio);
	do {
		struct mbuf *m = NULL;
		int flags = MSG_WAITALL;

		error = soreceive(so, NULL, &auio, NULL, &m, &flags);
		if (m != NULL) {
			if (cm == NULL)
				cm = m;
			else
				portal_discard(l, m);
		}
		if (error)
			break;
		got = sizeof(srverr) - auio.uio_resid;
		if (cm == NULL) {
			if (got == 0)
				error = ECONNRESET;	/* closed without a word */
			else if (got < sizeof(srverr))
				error = EINVAL;		/* closed early */
		}
	} while (cm == NULL && auio.uio_resid == sizeof(srverr) && !error);
	if (error)
		goto done;

	if (cm != NULL) {
		error = portal_take_reply(l, mode, cm, fdp);
		cm = NULL;
	} else if (srverr > 0)
		error = so_peer_errno(srverr);
	else if (srverr < 0)
		error = EINVAL;	/* no error number, and no pseudo error */
	else
		error = ECONNREFUSED;	/* success claimed, nothing handed over */

done:
	if (cm != NULL)
		portal_discard(l, cm);
	(void)soshutdown(so, SHUT_RDWR);
	(void)soclose(so);
	return portal_plain_error(error);

unlock:
	sounlock(so);
	(void)soshutdown(so, SHUT_RDWR);
	(void)soclose(so);
	return portal_plain_error(error);
}
