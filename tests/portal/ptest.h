/*
 * Helpers of the portal tests: the module through the kernel facade, and
 * a scripted portal server, a host process that answers each connection
 * in a chosen way and records what it received.
 */
#ifndef PTEST_H
#define PTEST_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <vkern.h>
#include <vup-c.h>
#include <vkcheck.h>

#include "portal_args.h"

#define PT_REQUIRE_OK(expr) VKT_REQUIRE_OK(expr)
#define PT_REQUIRE_ERR(expr, err) VKT_REQUIRE_ERR(expr, err)

/* Loads the module (once per test case). */
void pt_load(void);

/*
 * A scripted server on a new socket in the work directory.  The script
 * lists one reply form per connection, separated by blanks:
 *   ok           0 and a read-write descriptor of the file "data"
 *   ro           0 and a read-only descriptor of it
 *   fds:N        0 and N read-write descriptors
 *   err:N        error N, no descriptor
 *   errfd:N      error N with a descriptor
 *   zero         0 without a descriptor
 *   close        closes without a word
 *   short:K      K bytes of an error number, then closes
 *   hang         never answers
 * Each request received goes to the file "req.<n>" (n from 0).  After the
 * script the server keeps its socket open without accepting.  The listening
 * socket's descriptor is imported into the kernel (*kfd); the test process
 * keeps no host copy of its own.
 */
struct pt_server {
	pid_t	pid;
	int	kfd;
	char	path[64];
};
void pt_server_start(struct pt_server *, const char *script, int backlog);
void pt_server_stop(struct pt_server *);

/* Mounts the portal file system at mnt with kernel descriptor kfd. */
int pt_mount(const char *mnt, int kfd);
/* The same with mount flags (VK_MNT_RDONLY, ...). */
int pt_mount_flags(const char *mnt, int kfd, int flags);

/* The request of connection n as the server received it (malloc'd). */
uint8_t *pt_request(int n, size_t *len);

/* Open descriptors of this host process. */
int pt_host_fds(void);

/* Counts to compare after a test: descriptors, files, sockets. */
struct pt_counts {
	int	host_fds;
	int	kfds;
	long	files;
	long	sockets;
};
void pt_counts(struct pt_counts *);
/* Fails the test case unless the counts equal the earlier ones. */
void pt_same_counts(const struct pt_counts *before, const char *when);

/* Writes a file of the work directory. */
void pt_write(const char *path, const char *text);

#endif
