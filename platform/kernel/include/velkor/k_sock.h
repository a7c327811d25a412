/*
 * Descriptors of the calling process and local stream sockets.
 *
 * The descriptor table holds files of type vnode, socket, and objects of
 * the host that arrived from outside (descriptors passed as access rights).
 * Sockets are backed by sockets of the host, so a server on the other end
 * of a connection is a separate host process; a descriptor received in a
 * rights message is a real host descriptor.
 */
#ifndef VELKOR_K_SOCK_H
#define VELKOR_K_SOCK_H

/* ---- pseudo errors of the open system call's descriptor hand-over ------ */
#define EDUPFD		-5	/* duplicate the descriptor in l_dupfd */
#define EMOVEFD		-6	/* move the descriptor in l_dupfd into place */
#ifndef ESOCKTNOSUPPORT
#define ESOCKTNOSUPPORT	94
#endif

/* An error number that a peer sent as data, in the kernel's numbering: the
 * peer is a host process and numbers errors as the host does, which may
 * differ (translated by name; one the kernel does not name is EIO). */
int	 so_peer_errno(int);

/* ---- files and the descriptor table --------------------------------------- */
#define DTYPE_SOCKET	2	/* f_data: a socket */
#define DTYPE_HOSTOBJ	100	/* an object of the host (f_hostfd), no f_data */

struct file {
	int		 f_type;	/* DTYPE_* */
	int		 f_flag;	/* FREAD, FWRITE */
	u_int		 f_count;	/* references; under f_lock */
	kmutex_t	 f_lock;
	void		*f_data;
	int		 f_hostfd;	/* DTYPE_HOSTOBJ: the host descriptor */
};
typedef struct file file_t;

/* Looks a descriptor of the calling process up and marks it in use;
 * NULL when it is not open.  fd_putfile ends the use. */
file_t	*fd_getfile(unsigned);
void	 fd_putfile(unsigned);
/* Drops one reference; the last one closes the object. */
int	 closef(file_t *);
/* Enters a new file with one reference in the lowest free slot. */
int	 fd_allocfile(file_t **, int *);
void	 fd_affix(struct proc *, file_t *, unsigned);
/* The close system call. */
struct sys_close_args {
	int	fd;
};
int	 sys_close(struct lwp *, const struct sys_close_args *, register_t *);

/* ---- control messages ------------------------------------------------------- */
struct mbuf {
	struct mbuf	*m_next;
	int		 m_len;
	int		 m_type;
	char		*m_data;
	size_t		 m_size;
};
#define MT_CONTROL	14
/* A buffer of len bytes (zeroed) of type MT_CONTROL. */
struct mbuf *m_get_control(size_t len);
void	 m_freem(struct mbuf *);

struct cmsghdr {
	uint32_t	cmsg_len;	/* header and data */
	int32_t		cmsg_level;
	int32_t		cmsg_type;
};
#define CMSG_ALIGN(n)		(((n) + 3u) & ~(size_t)3u)
#define CMSG_DATA(c)		((u_char *)(c) + CMSG_ALIGN(sizeof(struct cmsghdr)))
#define CMSG_LEN(n)		(CMSG_ALIGN(sizeof(struct cmsghdr)) + (n))
#define CMSG_SPACE(n)		(CMSG_ALIGN(sizeof(struct cmsghdr)) + CMSG_ALIGN(n))
#define SOL_SOCKET	0xffff
#define SCM_RIGHTS	0x01

/* ---- sockets ------------------------------------------------------------------ */
#define AF_UNSPEC	0
#define AF_LOCAL	1
#define AF_INET		2
#define AF_INET6	24
#define SOCK_STREAM	1
#define SOCK_DGRAM	2
#define SOCK_SEQPACKET	5

#define SO_ACCEPTCONN	0x0002

#define SHUT_RD		0
#define SHUT_WR		1
#define SHUT_RDWR	2

#define MSG_WAITALL	0x0040

#define SS_ISCONNECTED		0x0002
#define SS_ISCONNECTING		0x0004
#define SS_CANTSENDMORE		0x0010
#define SS_CANTRCVMORE		0x0020

#define SB_NOINTR	0x0040	/* sleeps on the buffer ignore signals */

#define PRU_CONNECT2	17

struct sockbuf {
	int		 sb_flags;	/* SB_* */
	int		 sb_timeo;	/* time-out in ticks, 0 none */
	u_long		 sb_hiwat;	/* reserved space */
};
struct domain {
	int		 dom_family;
	const char	*dom_name;
};
struct protosw {
	int		 pr_type;
	const struct domain *pr_domain;
	int		 pr_protocol;
};
struct solock;
struct socket {
	short		 so_type;
	short		 so_options;	/* SO_* */
	short		 so_state;	/* SS_* */
	int		 so_error;
	kmutex_t	*so_lock;	/* may be shared with other sockets */
	const struct protosw *so_proto;
	struct socket	*so_head;	/* listening socket of a queued connection */
	short		 so_qlen;	/* connections queued on a listening socket */
	struct sockbuf	 so_snd, so_rcv;
	/* the stand-in's */
	int		 so_hostfd;	/* -1 for a queued connection */
	struct socket	*so_peer;	/* the queued connection being joined */
	struct solock	*so_lockobj;
	bool		 so_outside;	/* made by the host, not by socreate */
	TAILQ_ENTRY(socket) so_all;
};

void	 solock(struct socket *);
void	 sounlock(struct socket *);
/* A new socket; with lockso it shares that socket's lock. */
int	 socreate(int, struct socket **, int, int, struct lwp *, struct socket *);
int	 soreserve(struct socket *, u_long, u_long);
/* A new connection queued on the listening socket head (locked); NULL when
 * none can be made. */
struct socket *sonewconn(struct socket *, bool);
/* Joins a socket with a queued connection (PRU_CONNECT2). */
int	 unp_connect2(struct socket *, struct socket *, int);
int	 sosend(struct socket *, struct mbuf *, struct uio *, struct mbuf *,
	    struct mbuf *, int, struct lwp *);
int	 soreceive(struct socket *, struct mbuf **, struct uio *, struct mbuf **,
	    struct mbuf **, int *);
int	 soshutdown(struct socket *, int);
int	 soclose(struct socket *);
/* Sleeps on the locked socket (the lock is let go meanwhile) for at most
 * timo ticks (0: no limit): 0 woken, EWOULDBLOCK timed out, EINTR a signal
 * when catch is set. */
int	 sowait(struct socket *, bool, int);

#endif
