/*
 * Host side of the kernel's descriptors and local sockets: host sockets
 * and descriptors, rights messages and waiting, on the C library.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "vkhost.h"

/* Maps a host address family to the kernel's numbering from vkhost.h; any family other than local,
   IPv4 or IPv6 becomes VKH_SO_OTHER. */
static int
family_of(int f)
{
	switch (f) {
	case AF_UNIX: return VKH_SO_LOCAL;
	case AF_INET: return VKH_SO_INET;
	case AF_INET6: return VKH_SO_INET6;
	default: return VKH_SO_OTHER;
	}
}

int
vkh_fd_kind(int fd, int *is_socket, int *family, int *type, int *listening,
    int *accmode)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return vkh_errno_to_kernel(errno);
	/* The access mode becomes a bit set: read-only 1, write-only 2, and anything else 3 (read and
	   write). */
	int fl = fcntl(fd, F_GETFL);
	if (fl < 0)
		return vkh_errno_to_kernel(errno);
	*accmode = (fl & O_ACCMODE) == O_RDONLY ? 1 :
	    (fl & O_ACCMODE) == O_WRONLY ? 2 : 3;
	*is_socket = S_ISSOCK(st.st_mode);
	*family = VKH_SO_OTHER;
	*type = 0;
	*listening = 0;
	/* Outputs are preset before this check, so a non-socket returns with family VKH_SO_OTHER, type
	   0 and not listening. */
	if (!*is_socket)
		return 0;
	int v;
	socklen_t len = sizeof(v);
	/* Each query that fails leaves its preset value, so the call still succeeds on sockets that
	   reject an option. */
	if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &v, &len) == 0)
		*family = family_of(v);
	len = sizeof(v);
	/* Stream maps to 1, datagram to 2 and seqpacket to 5; any other host type v is returned as 100
	   + v. */
	if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &len) == 0)
		*type = v == SOCK_STREAM ? 1 : v == SOCK_DGRAM ? 2 :
		    v == SOCK_SEQPACKET ? 5 : 100 + v;
	len = sizeof(v);
	if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) == 0)
		*listening = v != 0;
	return 0;
}

int
vkh_sock_listening(int fd, int *listening)
{
	int v;
	socklen_t len = sizeof(v);
	if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) != 0)
		return vkh_errno_to_kernel(errno);
	*listening = v != 0;
	return 0;
}

void
vkh_fd_close(int fd)
{
	(void)close(fd);
}

int
vkh_fd_dup(int fd, int *newfd)
{
	/* Duplicates to the lowest free descriptor and marks it close-on-exec, as the sockets made
	   here are. */
	int n = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (n < 0)
		return vkh_errno_to_kernel(errno);
	*newfd = n;
	return 0;
}

int
vkh_sock_local_stream(int *fd)
{
	int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (s < 0)
		return vkh_errno_to_kernel(errno);
	*fd = s;
	return 0;
}

int
vkh_sock_connect_to(int fd, int lfd)
{
	struct sockaddr_un sun;
	socklen_t len = sizeof(sun);
	memset(&sun, 0, sizeof(sun));
	/* Reads the name lfd is bound to and connects to it, so the caller needs no path. */
	if (getsockname(lfd, (struct sockaddr *)&sun, &len) != 0)
		return vkh_errno_to_kernel(errno);
	/* An unbound local socket reports only the family field, so there is no name to connect to. */
	if (len <= sizeof(sun.sun_family))
		return vkh_errno_to_kernel(ECONNREFUSED);	/* not bound: nothing to reach */
	if (connect(fd, (struct sockaddr *)&sun, len) == 0)
		return 0;
	int e = errno;
	/* A non-blocking connect whose peer queue is full gives EINPROGRESS, which callers see as
	   EAGAIN. */
	return vkh_errno_to_kernel(e == EINPROGRESS ? EAGAIN : e);
}

int
vkh_sock_send(int fd, const void *const *base, const size_t *len, int n,
    size_t *sent)
{
	struct iovec iov[8];
	struct msghdr msg;
	/* At most 8 buffers are gathered into one sendmsg. */
	if (n < 0 || n > 8)
		return vkh_errno_to_kernel(EINVAL);
	for (int i = 0; i < n; i++) {
		iov[i].iov_base = (void *)(uintptr_t)base[i];
		iov[i].iov_len = len[i];
	}
	memset(&msg, 0, sizeof(msg));
	msg.msg_iov = iov;
	msg.msg_iovlen = (size_t)n;
	/* MSG_NOSIGNAL makes a closed peer give EPIPE instead of a signal, and MSG_DONTWAIT makes a
	   full buffer give EAGAIN. */
	ssize_t r = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
	if (r < 0)
		return vkh_errno_to_kernel(errno);
	*sent = (size_t)r;
	return 0;
}

int
vkh_sock_recv(int fd, void *buf, size_t len, size_t *got, void *ctl,
    size_t ctlmax, size_t *ctllen)
{
	union {
		struct cmsghdr h;
		/* Room for the control data of up to 256 descriptors. */
		char b[CMSG_SPACE(256 * sizeof(int))];
	} cbuf;
	struct iovec iov = { buf, len };
	struct msghdr msg;
	memset(&msg, 0, sizeof(msg));
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = cbuf.b;
	msg.msg_controllen = sizeof(cbuf.b);
	*got = 0;
	*ctllen = 0;
	/* Received descriptors arrive close-on-exec. */
	ssize_t r = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
	if (r < 0)
		return vkh_errno_to_kernel(errno);
	*got = (size_t)r;
	/* rewrite the control messages in the kernel's layout */
	unsigned char *out = ctl;
	size_t pos = 0;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != NULL;
	    c = CMSG_NXTHDR(&msg, c)) {
		size_t dlen = c->cmsg_len - CMSG_LEN(0);
		int rights = c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS;
		/* Each record is padded to 4 bytes: one descriptor (dlen 4) needs 16 bytes, three need 24,
		   and 5 data bytes need 20. */
		size_t need = 12 + ((dlen + 3) & ~(size_t)3);
		if (pos + need > ctlmax) {
			/* A skipped rights message would leak its descriptors, so they are closed; later,
			   smaller messages may still fit. */
			if (rights)	/* no room: the descriptors go */
				for (size_t i = 0; i + sizeof(int) <= dlen; i += sizeof(int)) {
					int f;
					memcpy(&f, CMSG_DATA(c) + i, sizeof(f));
					close(f);
				}
			continue;
		}
		/* The stored length, 12 + dlen, excludes the padding, which the memset zeroes. */
		uint32_t l = (uint32_t)(12 + dlen);
		int32_t lev = rights || c->cmsg_level == SOL_SOCKET ? 0xffff :
		    c->cmsg_level;
		int32_t typ = rights ? 1 : c->cmsg_type == SCM_CREDENTIALS ? 4 :
		    c->cmsg_type + 100;
		memset(out + pos, 0, need);
		memcpy(out + pos, &l, 4);
		memcpy(out + pos + 4, &lev, 4);
		memcpy(out + pos + 8, &typ, 4);
		memcpy(out + pos + 12, CMSG_DATA(c), dlen);
		pos += need;
	}
	*ctllen = pos;
	return 0;
}

int
vkh_sock_shutdown(int fd, int how)
{
	int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
	if (shutdown(fd, h) != 0)
		return vkh_errno_to_kernel(errno);
	return 0;
}

int
vkh_wait(int fd, int events, long ms)
{
	/* Bit 1 of events asks for readable and bit 2 for writable; with fd < 0 nothing is polled, so
	   the call only sleeps. */
	struct pollfd p = { fd, (short)(((events & 1) ? POLLIN : 0) |
	    ((events & 2) ? POLLOUT : 0)), 0 };
	int r = poll(fd >= 0 ? &p : NULL, fd >= 0 ? 1 : 0,
	    ms < 0 ? -1 : ms > 0x7fffffff ? 0x7fffffff : (int)ms);
	if (r < 0)
		return vkh_errno_to_kernel(errno);
	return r == 0 ? vkh_errno_to_kernel(EWOULDBLOCK) : 0;
}

int64_t
vkh_monotonic_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	/* For example, 5 s and 250000000 ns give 5250 ms. */
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
