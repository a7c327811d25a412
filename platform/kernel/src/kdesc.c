/*
 * The descriptor table of the calling process, control-message buffers,
 * and the facade's calls for descriptors: importing a host object, closing
 * (now or by "another thread" later), counting, and the open that hands
 * the caller the descriptor a file system put in place of the file.
 */
#include "kern.h"
#include "ksock.h"

static file_t **fdt;
static int *fduse;
static int nfd;
static long files_live;

MALLOC_DEFINE(M_MBUF, "mbuf", "control-message buffers");

int
fd_allocfile(file_t **fpp, int *fdp)
{
	int fd;
	for (fd = 0; fd < nfd && fdt[fd] != NULL; fd++)
		continue;
	if (fd == nfd) {
		int n = nfd ? 2 * nfd : 64;
		file_t **t = k_zalloc((size_t)n * sizeof(*t));
		int *u = k_zalloc((size_t)n * sizeof(*u));
		if (nfd) {
			memcpy(t, fdt, (size_t)nfd * sizeof(*t));
			memcpy(u, fduse, (size_t)nfd * sizeof(*u));
			k_release(fdt);
			k_release(fduse);
		}
		fdt = t;
		fduse = u;
		nfd = n;
	}
	file_t *fp = k_zalloc(sizeof(*fp));
	fp->f_count = 1;
	fp->f_hostfd = -1;
	mutex_init(&fp->f_lock, MUTEX_DEFAULT, IPL_NONE);
	fdt[fd] = fp;
	files_live++;
	*fpp = fp;
	*fdp = fd;
	return 0;
}

void
fd_affix(struct proc *p, file_t *fp, unsigned fd)
{
	(void)p;
	if (fd >= (unsigned)nfd || fdt[fd] != fp)
		panic("fd_affix: descriptor %u was not allocated for this file", fd);
}

static void
file_free(file_t *fp)
{
	mutex_destroy(&fp->f_lock);
	k_release(fp);
	files_live--;
}

file_t *
fd_getfile(unsigned fd)
{
	if (fd >= (unsigned)nfd || fdt[fd] == NULL)
		return NULL;
	fduse[fd]++;
	return fdt[fd];
}

void
fd_putfile(unsigned fd)
{
	if (fd >= (unsigned)nfd || fduse[fd] <= 0)
		panic("fd_putfile: descriptor %u not in use", fd);
	fduse[fd]--;
}

int
closef(file_t *fp)
{
	mutex_enter(&fp->f_lock);
	if (fp->f_count == 0)
		panic("closef: file without references");
	u_int left = --fp->f_count;
	mutex_exit(&fp->f_lock);
	if (left > 0)
		return 0;
	int error = 0;
	if (fp->f_type == DTYPE_SOCKET)
		error = soclose(fp->f_data);
	else if (fp->f_hostfd >= 0)
		vkh_fd_close(fp->f_hostfd);
	file_free(fp);
	return error;
}

/* Takes the descriptor out of the table; its reference goes to the caller. */
static file_t *
fd_detach(unsigned fd)
{
	if (fd >= (unsigned)nfd || fdt[fd] == NULL)
		return NULL;
	if (fduse[fd] != 0)
		k_violation("descriptor %u closed while in use", fd);
	file_t *fp = fdt[fd];
	fdt[fd] = NULL;
	fduse[fd] = 0;
	return fp;
}

int
sys_close(struct lwp *l, const struct sys_close_args *uap, register_t *retval)
{
	(void)l;
	if (retval)
		*retval = 0;
	if (uap->fd < 0)
		return EBADF;
	file_t *fp = fd_detach((unsigned)uap->fd);
	if (fp == NULL)
		return EBADF;
	return closef(fp);
}

/* Enters a descriptor of the host (taken over) as a new file. */
int
k_fd_install_host(int hostfd, int *fdp)
{
	int is_socket, family, type, listening, acc;
	int error = vkh_fd_kind(hostfd, &is_socket, &family, &type, &listening, &acc);
	if (error)
		return error;
	file_t *fp;
	int fd;
	fd_allocfile(&fp, &fd);
	fp->f_flag = ((acc & 1) ? FREAD : 0) | ((acc & 2) ? FWRITE : 0);
	if (is_socket) {
		fp->f_type = DTYPE_SOCKET;
		fp->f_data = k_so_wrap(hostfd, family, type, listening);
	} else {
		fp->f_type = DTYPE_HOSTOBJ;
		fp->f_hostfd = hostfd;
	}
	fd_affix(curproc, fp, (unsigned)fd);
	*fdp = fd;
	return 0;
}

/* The host descriptor behind a file, or -1. */
static int
file_hostfd(file_t *fp)
{
	if (fp->f_type == DTYPE_SOCKET)
		return ((struct socket *)fp->f_data)->so_hostfd;
	return fp->f_hostfd;
}

/* ---- control-message buffers ----------------------------------------------- */

struct mbuf *
m_get_control(size_t len)
{
	struct mbuf *m = kern_malloc(sizeof(*m) + len, M_MBUF, M_ZERO);
	m->m_type = MT_CONTROL;
	m->m_data = (char *)(m + 1);
	m->m_len = (int)len;
	m->m_size = len;
	return m;
}

void
m_freem(struct mbuf *m)
{
	while (m != NULL) {
		struct mbuf *n = m->m_next;
		kern_free(m, M_MBUF);
		m = n;
	}
}

/* ---- closes by another thread of the process --------------------------------- */

struct deferred {
	int	fd;
	int64_t	when;
};
static struct deferred later[8];
static int nlater;

long
k_fd_deferred_ms(void)
{
	if (nlater == 0)
		return -1;
	int64_t now = vkh_monotonic_ms(), first = later[0].when;
	for (int i = 1; i < nlater; i++)
		if (later[i].when < first)
			first = later[i].when;
	return first <= now ? 0 : (long)(first - now);
}

int
k_fd_run_deferred(void)
{
	int ran = 0;
	int64_t now = vkh_monotonic_ms();
	for (int i = 0; i < nlater;) {
		if (later[i].when <= now) {
			struct sys_close_args a = { later[i].fd };
			later[i] = later[--nlater];
			(void)sys_close(curlwp, &a, NULL);
			ran++;
		} else
			i++;
	}
	return ran;
}

/* ---- for the facade ------------------------------------------------------------ */

int
k_fd_close(int fd)
{
	struct sys_close_args a = { fd };
	return sys_close(curlwp, &a, NULL);
}

/* Closes fd ms milliseconds from now, as another thread of the process would. */
int
k_fd_close_later(int fd, unsigned ms)
{
	if (fd < 0 || fd >= nfd || fdt[fd] == NULL)
		return EBADF;
	if (nlater == (int)__arraycount(later))
		return EAGAIN;
	later[nlater].fd = fd;
	later[nlater].when = vkh_monotonic_ms() + ms;
	nlater++;
	return 0;
}

int
k_fd_count(void)
{
	int n = 0;
	for (int i = 0; i < nfd; i++)
		if (fdt[i] != NULL)
			n++;
	return n;
}

long
k_file_count(void)
{
	return files_live;
}

/* Where the open hands over a moved descriptor (vk_open_fd), else NULL. */
static int *handover_to;

/*
 * The open system call's side of the descriptor hand-over: VOP_OPEN asked
 * for the descriptor in l_dupfd to be moved (EMOVEFD) or duplicated
 * (EDUPFD) into the place of the file being opened.  With a taker the host
 * descriptor goes to it and the result is 0; the facade's own descriptors
 * hold vnodes only, so without one the open fails with EOPNOTSUPP.
 */
int
k_open_handover(int error)
{
	struct lwp *l = curlwp;
	int fd = l->l_dupfd;
	l->l_dupfd = -1;
	if (fd < 0 || fd >= nfd || fdt[fd] == NULL)
		return EBADF;
	file_t *fp;
	if (error == EMOVEFD)
		fp = fd_detach((unsigned)fd);
	else {
		fp = fdt[fd];
		mutex_enter(&fp->f_lock);
		fp->f_count++;
		mutex_exit(&fp->f_lock);
	}
	int result = EOPNOTSUPP;
	if (handover_to != NULL && fp->f_type == DTYPE_HOSTOBJ && fp->f_count == 1) {
		/* the last reference: the host descriptor itself moves */
		*handover_to = fp->f_hostfd;
		handover_to = NULL;
		fp->f_hostfd = -1;
		result = 0;
	} else if (handover_to != NULL) {
		int h;
		result = vkh_fd_dup(file_hostfd(fp), &h);
		if (result == 0) {
			*handover_to = h;
			handover_to = NULL;
		}
	}
	(void)closef(fp);
	return result;
}

/* The next open hands a moved descriptor to *hostfd (NULL: to nobody). */
void
k_open_set_taker(int *hostfd)
{
	handover_to = hostfd;
}
