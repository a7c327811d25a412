/*
 * Local stream sockets over host sockets.  One kernel thread runs, so a
 * sleep on a socket waits for the host: for data or room on the host
 * socket, for a connection that the full queue of the listening socket
 * held back, for a signal, or for a close by "another thread" that is due.
 */
#include "kern.h"
#include "ksock.h"

/* The lock shared by a listening socket and the sockets sonewconn makes from it; refs counts the
   sockets using it, and so_free destroys it when the count reaches zero. */
struct solock {
	kmutex_t	m;
	int		refs;
};

static const struct domain localdomain = { AF_LOCAL, "local" };
static const struct domain inetdomain = { AF_INET, "inet" };
static const struct domain inet6domain = { AF_INET6, "inet6" };
static const struct domain otherdomain = { AF_UNSPEC, "other" };
static const struct protosw local_stream = { SOCK_STREAM, &localdomain, 0 };

static TAILQ_HEAD(, socket) allsockets = TAILQ_HEAD_INITIALIZER(allsockets);
static long sockets_live;

/* With lockso the new socket shares that socket's lock object and adds a reference; otherwise it
   gets a fresh lock with one reference. Every socket joins allsockets, which solock walks. */
static struct socket *
so_alloc(struct socket *lockso)
{
	struct socket *so = k_zalloc(sizeof(*so));
	if (lockso != NULL) {
		so->so_lockobj = lockso->so_lockobj;
		so->so_lockobj->refs++;
	} else {
		so->so_lockobj = k_zalloc(sizeof(*so->so_lockobj));
		mutex_init(&so->so_lockobj->m, MUTEX_DEFAULT, IPL_NONE);
		so->so_lockobj->refs = 1;
	}
	so->so_lock = &so->so_lockobj->m;
	so->so_hostfd = -1;
	TAILQ_INSERT_TAIL(&allsockets, so, so_all);
	sockets_live++;
	return so;
}

static void
so_free(struct socket *so)
{
	TAILQ_REMOVE(&allsockets, so, so_all);
	if (--so->so_lockobj->refs == 0) {
		mutex_destroy(&so->so_lockobj->m);
		k_release(so->so_lockobj);
	}
	if (so->so_hostfd >= 0)
		vkh_fd_close(so->so_hostfd);
	k_release(so);
	sockets_live--;
}

long
k_socket_count(void)
{
	return sockets_live;
}

static const struct protosw *
proto_of(int family, int type)
{
	static const struct domain *const doms[] = { &localdomain, &inetdomain,
		&inet6domain, &otherdomain };
	/* Cells are static and refilled on each call, so all sockets whose family and type fall in the
	   same cell share one protosw. An unknown family uses row 3 ("other") and an unknown type uses
	   column 3. */
	static struct protosw table[4][4];
	int d = family == AF_LOCAL ? 0 : family == AF_INET ? 1 :
	    family == AF_INET6 ? 2 : 3;
	int t = type == SOCK_STREAM ? 0 : type == SOCK_DGRAM ? 1 :
	    type == SOCK_SEQPACKET ? 2 : 3;
	struct protosw *p = &table[d][t];
	p->pr_domain = doms[d];
	p->pr_type = type;
	return p;
}

/* Takes the state the host keeps for a socket made outside the kernel. */
static void
so_sync(struct socket *so)
{
	int listening;
	/* Only sockets wrapped from the host and not yet connected are refreshed. If the host query
	   fails, the options stay as they were. */
	if (!so->so_outside || so->so_hostfd < 0 || (so->so_state & SS_ISCONNECTED))
		return;
	if (vkh_sock_listening(so->so_hostfd, &listening) != 0)
		return;
	if (listening)
		so->so_options |= SO_ACCEPTCONN;
	else
		so->so_options &= ~SO_ACCEPTCONN;
}

struct socket *
k_so_wrap(int hostfd, int family, int type, int listening)
{
	struct socket *so = so_alloc(NULL);
	so->so_hostfd = hostfd;
	so->so_outside = true;
	so->so_type = (short)type;
	so->so_proto = proto_of(family, type);
	if (listening)
		so->so_options |= SO_ACCEPTCONN;
	return so;
}

void
solock(struct socket *so)
{
	mutex_enter(so->so_lock);
	/* the sockets under this lock see the host's state */
	struct socket *s;
	/* Each lock takes a walk over every live socket, so its cost grows with the number of sockets. */
	TAILQ_FOREACH(s, &allsockets, so_all)
		if (s->so_lockobj == so->so_lockobj)
			so_sync(s);
}

void
sounlock(struct socket *so)
{
	mutex_exit(so->so_lock);
}

int
socreate(int dom, struct socket **sop, int type, int proto, struct lwp *l,
    struct socket *lockso)
{
	(void)l;
	*sop = NULL;
	if (dom != AF_LOCAL)
		return EAFNOSUPPORT;
	if (type != SOCK_STREAM || proto != 0)
		return EPROTONOSUPPORT;
	int fd;
	int error = vkh_sock_local_stream(&fd);
	if (error)
		return error;
	struct socket *so = so_alloc(lockso);
	so->so_hostfd = fd;
	so->so_type = SOCK_STREAM;
	so->so_proto = &local_stream;
	*sop = so;
	return 0;
}

int
soreserve(struct socket *so, u_long sndcc, u_long rcvcc)
{
	/* Both sizes must be nonzero and at most 262144 bytes; otherwise nothing is stored. */
	if (sndcc == 0 || rcvcc == 0 || sndcc > 262144 || rcvcc > 262144)
		return ENOBUFS;
	so->so_snd.sb_hiwat = sndcc;
	so->so_rcv.sb_hiwat = rcvcc;
	return 0;
}

struct socket *
sonewconn(struct socket *head, bool soready)
{
	(void)soready;
	/* The caller must hold the head's lock. At most 128 connections wait at once. The new socket
	   has no host descriptor; it shares the head's lock, type and protocol, and it stays counted
	   in so_qlen until so_dequeue frees it. */
	if (!mutex_owned(head->so_lock))
		panic("sonewconn: listening socket not locked");
	if (!(head->so_options & SO_ACCEPTCONN) || head->so_hostfd < 0 ||
	    head->so_qlen >= 128)
		return NULL;
	struct socket *so2 = so_alloc(head);
	so2->so_type = head->so_type;
	so2->so_proto = head->so_proto;
	so2->so_head = head;
	head->so_qlen++;
	return so2;
}

/* The queued connection is taken by the host's end (or given up). */
static void
so_dequeue(struct socket *so)
{
	/* so_peer is a placeholder made by sonewconn. Freeing it lowers the head's queue count and
	   drops its reference on the shared lock object. */
	struct socket *so2 = so->so_peer;
	if (so2 == NULL)
		return;
	so->so_peer = NULL;
	so2->so_head->so_qlen--;
	so_free(so2);
}

/* One try of the host connect; the state follows the result. */
static void
so_tryconnect(struct socket *so)
{
	/* Connects this host socket to the host socket that listens behind the placeholder's head. On
	   EAGAIN the placeholder and SS_ISCONNECTING stay, so so_sleep can try again. */
	int error = vkh_sock_connect_to(so->so_hostfd, so->so_peer->so_head->so_hostfd);
	if (error == EAGAIN)
		return;
	so->so_state &= ~SS_ISCONNECTING;
	if (error == 0)
		so->so_state |= SS_ISCONNECTED;
	else
		so->so_error = error;
	so_dequeue(so);
}

int
unp_connect2(struct socket *so, struct socket *so2, int req)
{
	/* so2 must be a placeholder from sonewconn. After one try the socket is connected (0), still
	   connecting (0), or it failed, in which case so_error is cleared and returned. */
	if (req != PRU_CONNECT2 || so2->so_head == NULL)
		return EINVAL;
	if (so->so_type != so2->so_type)
		return EPROTOTYPE;
	if (so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING))
		return EISCONN;
	so->so_peer = so2;
	so->so_state |= SS_ISCONNECTING;
	so_tryconnect(so);
	int error = so->so_error;
	if (error) {
		so->so_error = 0;
		return error;
	}
	return 0;
}

/*
 * The sleep of the one thread: until the host socket fd has the events,
 * a held-back connection is made, a close by another thread ran, a signal
 * came (EINTR when catching) or timo ticks passed (EWOULDBLOCK).
 */
static int
so_sleep(struct socket *so, int events, bool catch, int timo)
{
	/* Converts ticks to milliseconds: timo 50 with hz 100 gives a deadline 500 ms away. A timo of
	   0 or less means no deadline (-1). */
	int64_t deadline = timo > 0 ? vkh_monotonic_ms() + (int64_t)timo * 1000 / hz : -1;
	for (;;) {
		bool connecting = (so->so_state & SS_ISCONNECTING) != 0;
		if (connecting) {
			so_tryconnect(so);
			if (!(so->so_state & SS_ISCONNECTING))
				return 0;
		}
		long ms = deadline < 0 ? -1 : (long)(deadline - vkh_monotonic_ms());
		if (deadline >= 0 && ms <= 0)
			return EWOULDBLOCK;
		long d = k_fd_deferred_ms();
		/* Shortens the wait to the next deferred close so that it runs on time. */
		if (d >= 0 && (ms < 0 || d < ms))
			ms = d;
		/* While connecting, the loop waits on no descriptor for at most 10 ms, then retries the
		   connect at the top. */
		if (connecting && (ms < 0 || ms > 10))
			ms = 10;
		int e = vkh_wait(connecting ? -1 : so->so_hostfd, events, ms);
		/* Any deferred close that ran returns 0, so the caller checks the socket's state again. */
		if (k_fd_run_deferred() > 0)
			return 0;
		if (e == EINTR) {
			if (catch)
				return EINTR;
			continue;
		}
		/* Any other result loops back and works out the time left again. */
		if (e == 0 && !connecting)
			return 0;
	}
}

int
sowait(struct socket *so, bool catch, int timo)
{
	if (!mutex_owned(so->so_lock))
		panic("sowait: socket not locked");
	/* The lock is dropped for the sleep and taken back afterwards; the caller must hold it on
	   entry. */
	mutex_exit(so->so_lock);
	int error = so_sleep(so, 1, catch, timo);
	mutex_enter(so->so_lock);
	return error;
}

int
sosend(struct socket *so, struct mbuf *addr, struct uio *uio, struct mbuf *top,
    struct mbuf *control, int flags, struct lwp *l)
{
	(void)l;
	(void)flags;
	int error = 0;
	/* Addresses, data chains and control data are refused; the chains are freed even then. */
	if (addr != NULL || top != NULL || control != NULL) {
		m_freem(top);
		m_freem(control);
		return EOPNOTSUPP;
	}
	/* Only kernel-space requests are taken, with at most 8 iovecs to match the base and len arrays
	   below. */
	if (!VMSPACE_IS_KERNEL_P(uio->uio_vmspace) || uio->uio_iovcnt > 8)
		return EINVAL;
	solock(so);
	while (uio->uio_resid > 0) {
		if (so->so_state & SS_CANTSENDMORE) {
			error = EPIPE;
			break;
		}
		if (!(so->so_state & SS_ISCONNECTED)) {
			error = ENOTCONN;
			break;
		}
		const void *base[8];
		size_t len[8];
		int n = 0;
		/* Empty iovecs are skipped, so n can be smaller than uio_iovcnt. */
		for (int i = 0; i < uio->uio_iovcnt; i++)
			if (uio->uio_iov[i].iov_len > 0) {
				base[n] = uio->uio_iov[i].iov_base;
				len[n++] = uio->uio_iov[i].iov_len;
			}
		size_t sent = 0;
		error = vkh_sock_send(so->so_hostfd, base, len, n, &sent);
		/* No room on the host socket: sleep without the lock for sb_timeo ticks. SB_NOINTR stops
		   signals from interrupting the sleep. Then retry, which checks the state again first. */
		if (error == EAGAIN) {
			mutex_exit(so->so_lock);
			error = so_sleep(so, 2, !(so->so_snd.sb_flags & SB_NOINTR),
			    so->so_snd.sb_timeo);
			mutex_enter(so->so_lock);
			if (error)
				break;
			continue;
		}
		if (error)
			break;
		/* advance the request past what went */
		while (sent > 0) {
			struct iovec *iov = uio->uio_iov;
			size_t k = MIN(sent, iov->iov_len);
			iov->iov_base = (char *)iov->iov_base + k;
			iov->iov_len -= k;
			uio->uio_resid -= k;
			uio->uio_offset += (off_t)k;
			sent -= k;
			if (iov->iov_len == 0 && uio->uio_iovcnt > 1) {
				uio->uio_iov++;
				uio->uio_iovcnt--;
			}
		}
	}
	sounlock(so);
	return error;
}

/* Puts received host descriptors into the table: the control message then
 * holds descriptors of the calling process. */
static struct mbuf *
externalize(const unsigned char *ctl, size_t len)
{
	struct mbuf *m = m_get_control(len);
	memcpy(m->m_data, ctl, len);
	size_t pos = 0;
	/* The walk stops at a header that is too short or runs past len. Each received host descriptor
	   becomes a descriptor in the table. If that fails, the host descriptor is closed and -1 is
	   stored, so the slot count stays the same. */
	while (pos + sizeof(struct cmsghdr) <= len) {
		struct cmsghdr *c = (struct cmsghdr *)(void *)(m->m_data + pos);
		if (c->cmsg_len < sizeof(*c) || pos + c->cmsg_len > len)
			break;
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
			int32_t *fds = (int32_t *)(void *)CMSG_DATA(c);
			size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int32_t);
			for (size_t i = 0; i < n; i++) {
				int kfd;
				if (k_fd_install_host(fds[i], &kfd) != 0) {
					vkh_fd_close(fds[i]);
					kfd = -1;
				}
				fds[i] = kfd;
			}
		}
		pos += CMSG_ALIGN(c->cmsg_len);
	}
	return m;
}

/* Closes the descriptors of a control message that nobody takes. */
static void
dispose(struct mbuf *m)
{
	for (struct mbuf *n = m; n != NULL; n = n->m_next) {
		size_t pos = 0, len = (size_t)n->m_len;
		while (pos + sizeof(struct cmsghdr) <= len) {
			struct cmsghdr *c = (struct cmsghdr *)(void *)(n->m_data + pos);
			if (c->cmsg_len < sizeof(*c) || pos + c->cmsg_len > len)
				break;
			if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
				int32_t *fds = (int32_t *)(void *)CMSG_DATA(c);
				size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int32_t);
				/* Slots holding -1, which externalize could not install, are skipped. */
				for (size_t i = 0; i < k; i++) {
					struct sys_close_args a = { fds[i] };
					if (fds[i] >= 0)
						(void)sys_close(curlwp, &a, NULL);
				}
			}
			pos += CMSG_ALIGN(c->cmsg_len);
		}
	}
	m_freem(m);
}

int
soreceive(struct socket *so, struct mbuf **paddr, struct uio *uio,
    struct mbuf **mp0, struct mbuf **controlp, int *flagsp)
{
	int flags = flagsp ? *flagsp : 0;
	int error = 0;
	unsigned char tmp[512];
	/* Room for a control message of up to 256 descriptors. */
	unsigned char ctl[CMSG_SPACE(256 * sizeof(int32_t))];
	bool any = false;

	if (paddr)
		*paddr = NULL;
	if (mp0)
		*mp0 = NULL;
	if (controlp)
		*controlp = NULL;
	if (!VMSPACE_IS_KERNEL_P(uio->uio_vmspace))
		return EINVAL;
	solock(so);
	while (uio->uio_resid > 0) {
		if (!(so->so_state & SS_ISCONNECTED) || (so->so_state & SS_CANTRCVMORE))
			break;
		size_t got, ctllen;
		/* At most 512 bytes are taken from the host per pass. */
		size_t want = MIN(uio->uio_resid, sizeof(tmp));
		error = vkh_sock_recv(so->so_hostfd, tmp, want, &got, ctl,
		    sizeof(ctl), &ctllen);
		if (error == EAGAIN) {
			error = 0;
			/* Once some data has arrived, an empty host socket ends a receive without MSG_WAITALL
			   instead of sleeping. */
			if (any && !(flags & MSG_WAITALL))
				break;
			mutex_exit(so->so_lock);
			error = so_sleep(so, 1, !(so->so_rcv.sb_flags & SB_NOINTR),
			    so->so_rcv.sb_timeo);
			mutex_enter(so->so_lock);
			if (error)
				break;
			continue;
		}
		if (error)
			break;
		/* Control messages are appended at the end of the *controlp chain. Without controlp, their
		   descriptors are closed. */
		if (ctllen > 0) {
			struct mbuf *m = externalize(ctl, ctllen);
			if (controlp == NULL)
				dispose(m);
			else {
				struct mbuf **pp = controlp;
				while (*pp != NULL)
					pp = &(*pp)->m_next;
				*pp = m;
			}
		}
		/* No bytes and no control data means the peer closed the stream. */
		if (got == 0 && ctllen == 0)
			break;		/* end of the stream */
		if (got > 0 && (error = uiomove(tmp, got, uio)) != 0)
			break;
		any = true;
		/* A pass that brought control data ends the receive, even with MSG_WAITALL. */
		if (ctllen > 0 || !(flags & MSG_WAITALL))
			break;
	}
	sounlock(so);
	if (flagsp)
		*flagsp = 0;
	return error;
}

int
soshutdown(struct socket *so, int how)
{
	/* SHUT_RD sets only the receive flag, SHUT_WR only the send flag, and SHUT_RDWR both. The
	   flags are set even on a socket without a host descriptor, and ENOTCONN from the host counts
	   as success. */
	if (how < SHUT_RD || how > SHUT_RDWR)
		return EINVAL;
	if (how != SHUT_WR)
		so->so_state |= SS_CANTRCVMORE;
	if (how != SHUT_RD)
		so->so_state |= SS_CANTSENDMORE;
	if (so->so_hostfd < 0)
		return 0;
	int error = vkh_sock_shutdown(so->so_hostfd, how);
	return error == ENOTCONN ? 0 : error;
}

int
soclose(struct socket *so)
{
	/* Any queued placeholder is freed first. so_free then closes the host descriptor and drops the
	   lock reference. */
	so_dequeue(so);
	so_free(so);
	return 0;
}

int
so_peer_errno(int error)
{
	/* Positive host error numbers are translated; zero and negative values pass through unchanged. */
	return error > 0 ? vkh_errno_to_kernel(error) : error;
}
