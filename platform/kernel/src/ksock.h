/*
 * Private declarations of the descriptor table and the socket layer.
 */
#ifndef KSOCK_PRIVATE_H
#define KSOCK_PRIVATE_H

/* A socket over a host socket (taken over); family and type as the
 * kernel numbers them. */
struct socket *k_so_wrap(int hostfd, int family, int type, int listening);
int	 k_fd_install_host(int hostfd, int *fdp);
/* Closes by another thread: milliseconds to the next (-1 none), run those due. */
long	 k_fd_deferred_ms(void);
int	 k_fd_run_deferred(void);
int	 k_open_handover(int error);
void	 k_open_set_taker(int *hostfd);
int	 k_fd_close(int fd);
int	 k_fd_close_later(int fd, unsigned ms);
int	 k_fd_count(void);
long	 k_file_count(void);
long	 k_socket_count(void);

#endif
