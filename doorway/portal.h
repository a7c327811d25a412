// doorway: the portal file server.  Shared declarations.
#ifndef DOORWAY_PORTAL_H
#define DOORWAY_PORTAL_H

#include <regex.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <vudex.h>

// Credential record of a portal request: the one the portal kernel module
// sends, in the host's byte order (it only passes between processes of one
// machine).
#include "portal_args.h"

static_assert(sizeof(struct portal_request_cred) == 80, "credential record size");
static_assert(offsetof(struct portal_request_cred, pcr_flag) == 0, "pcr_flag");
static_assert(offsetof(struct portal_request_cred, pcr_uid) == 4, "pcr_uid");
static_assert(offsetof(struct portal_request_cred, pcr_gid) == 8, "pcr_gid");
static_assert(offsetof(struct portal_request_cred, pcr_ngroups) == 12, "pcr_ngroups");
static_assert(offsetof(struct portal_request_cred, pcr_pad) == 14, "pcr_pad");
static_assert(offsetof(struct portal_request_cred, pcr_groups) == 16, "pcr_groups");

#define PORTAL_MAXGROUPS PORTAL_NGROUPS
// Longest key of a portal request, without its terminating NUL.
#define PORTAL_MAXKEY 1024

// ---------------------------------------------------------------------
// Configuration (conf.cpp)

struct qelem {
    qelem *next;
    qelem *prev;
};

struct conf_entry : qelem {
    int line;          // line number in the file, 1-based
    char *text;        // private copy of the line; the tokens point into it
    char *key;         // first token
    regex_t regex;     // valid only with regex_valid
    int regex_valid;
    int argc;          // tokens, key included
    char **argv;       // the tokens, then NULL
};

// The configuration in force.
extern qelem q;

void ins_que(qelem *elem, qelem *pred);
void rem_que(qelem *elem);
void pfree(conf_entry *entry);
void *xmalloc(size_t size);

int conf_read(qelem *queue, const char *path);
char **conf_match(qelem *queue, const char *key);

// The number of automaton positions an extended expression compiles to,
// its repetitions copied out; keys beyond expression_max_size, or beyond
// what a file's expressions may hold together, are kept as prefixes.
size_t expression_size(const char *re);
extern const size_t expression_max_size;
extern const size_t configuration_max_size;

// ---------------------------------------------------------------------
// Providers and activation (activate.cpp)

typedef int provider_fn(const portal_request_cred *pcr, const char *key,
                        char **v, int *fdp);

int activate_argv(const portal_request_cred *pcr, const char *key, char **v,
                  int *fdp);
// Whether name is a provider that activate_argv knows.
bool provider_known(const char *name);
int lose_credentials(const portal_request_cred *pcr);
int fill_cmd(char **v, const char *key, char *buf, size_t size);
void activate(qelem *queue, int so);
// Whether the peer of so may claim the identity of the record.
bool peer_may_claim(int so, const portal_request_cred &pcr);

int portal_exec(const portal_request_cred *, const char *, char **, int *);
int portal_file(const portal_request_cred *, const char *, char **, int *);
int portal_tcp(const portal_request_cred *, const char *, char **, int *);
int portal_rfilter(const portal_request_cred *, const char *, char **, int *);
int portal_wfilter(const portal_request_cred *, const char *, char **, int *);

// An error code with a descriptor, passed over a local socket: error goes
// as one int, fd (unless -1) as SCM_RIGHTS.  Both retry on EINTR, apart
// from a receive with MSG_DONTWAIT, and return what sendmsg or recvmsg
// returned.  The receive adds MSG_CMSG_CLOEXEC, sets *fdp to the first
// descriptor that came (-1 when none) and closes any further ones.
ssize_t send_error_fd(int so, int error, int fd, int flags);
ssize_t recv_error_fd(int so, int *error, int *fdp, int flags);
// The same for len bytes of data, one message; *msg_flags (unless NULL)
// gets the received message's flags (MSG_TRUNC: it was cut).
ssize_t send_data_fd(int so, const void *data, size_t len, int fd, int flags);
ssize_t recv_data_fd(int so, void *data, size_t len, int *fdp, int flags,
                     int *msg_flags);

// Sends a provider's result on so, with fd attached when the result is 0
// and fd is valid; 0 or -1.
int send_result(int so, int error, int fd);

// Closes every descriptor but the standard ones and keep.
void close_fds_but(int keep);
// The same in a provider child, which is then tied to its reply socket
// keep (provider_child_tie).
void close_all_but(int keep);

// Runs the provider that v names in a child process and hands back its
// result and descriptor (the child reports over a socket pair).
int activate_in_child(const portal_request_cred *pcr, const char *key,
                      char **v, int *fdp);

// ---------------------------------------------------------------------
// Name space and data transfer (vnops.cpp)

struct portal_node {
    char *path; // whole path below the mount point: the key
    int fd;     // descriptor made by the open, -1 before
    int readers; // reads in progress; reading is watched while any runs
    unsigned long serial; // the number of the open's provider child (a
                          // filter's waits for its command); 0 before
    int mode; // that open's
    int cut;  // its read filter was ended early: reads fail with EIO
};

extern const char *cfg;
extern volatile sig_atomic_t readcfg;
extern volatile sig_atomic_t sigchild;
extern volatile sig_atomic_t endsig;
extern int32_t fakeid;

#define PORTAL_FRAME_REPLY 1
#define PORTAL_FRAME_DATA 2

void portal_loopfn(struct vudex_usermount *pu);
void sighup(int sig);
void sigcry(int sig);
void sigend(int sig);
// Ends the server as the signal sig would have.
[[noreturn]] void end_by_signal(int sig);

int portal_node_lookup(struct vudex_usermount *, vudex_cookie_t,
                       struct vudex_newinfo *, struct vudex_cn *);
int portal_node_getattr(struct vudex_usermount *, vudex_cookie_t,
                        struct vattr *, const struct vudex_cred *);
int portal_node_setattr(struct vudex_usermount *, vudex_cookie_t,
                        const struct vattr *, const struct vudex_cred *);
int portal_node_open(struct vudex_usermount *, vudex_cookie_t, int,
                     const struct vudex_cred *);
int portal_node_read(struct vudex_usermount *, vudex_cookie_t, uint8_t *,
                     off_t, size_t *, const struct vudex_cred *, int);
int portal_node_write(struct vudex_usermount *, vudex_cookie_t, uint8_t *,
                      off_t, size_t *, const struct vudex_cred *, int);
int portal_node_seek(struct vudex_usermount *, vudex_cookie_t, off_t, off_t,
                     const struct vudex_cred *);
int portal_node_poll(struct vudex_usermount *, vudex_cookie_t, int *);
int portal_node_inactive(struct vudex_usermount *, vudex_cookie_t);
int portal_node_reclaim(struct vudex_usermount *, vudex_cookie_t);

int portal_frame_rf(struct vudex_usermount *, struct vudex_framebuf *, int,
                    int *);
int portal_frame_wf(struct vudex_usermount *, struct vudex_framebuf *, int,
                    int *);
int readdata(struct vudex_framebuf *, int, int *);

#endif
