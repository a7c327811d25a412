/*
 * Request channel of the vudex stand-in: the messages that take the place
 * of the kernel's requests.  Both ends run on one machine, so every field
 * is in the host's byte order; all layouts use fixed-width types and are
 * padded explicitly so that they are the same on every ABI.
 *
 * Every message starts with a header; `len` counts the whole message.
 * Requests carry a tag chosen by the client; the reply carries it back, so
 * any number of requests may be outstanding on one connection and replies
 * arrive in the order the requests complete.  Tags start at 1: a reply of
 * tag 0 with an error tells that the server refused the connection (short
 * of descriptors or memory) and closes it.
 */
#ifndef VUDEX_PROTO_H
#define VUDEX_PROTO_H

#include <stdint.h>

#define VUDEX_PROTO_MAXGROUPS 16
#define VUDEX_PROTO_MAXDATA   (1024 * 1024)
#define VUDEX_PROTO_MAXPATH   4096
#define VUDEX_PROTO_MAXMSG    (VUDEX_PROTO_MAXDATA + 4096)

#define VUDEX_ROOT_NODE 1

enum {
    VUDEX_OP_LOOKUP = 1,
    VUDEX_OP_GETATTR = 2,
    VUDEX_OP_SETATTR = 3,
    VUDEX_OP_OPEN = 4,
    VUDEX_OP_READ = 5,
    VUDEX_OP_WRITE = 6,
    VUDEX_OP_POLL = 7,
    VUDEX_OP_SEEK = 8,
    VUDEX_OP_INACTIVE = 9,
    VUDEX_OP_RECLAIM = 10,
    VUDEX_OP_UNMOUNT = 11
};

struct vudex_proto_cred {
    uint32_t uid;
    uint32_t gid;
    uint32_t ngroups;
    uint32_t groups[VUDEX_PROTO_MAXGROUPS];
};

struct vudex_proto_req {
    uint32_t len;
    uint32_t tag;
    uint32_t op;
    uint32_t pad;
    uint64_t node;
    struct vudex_proto_cred cred;
    /* lookup: nameiop, flags; open: mode; read/write: ioflag; poll: events;
       unmount: flags */
    int32_t arg0;
    int32_t arg1;
    /* read: count */
    uint32_t count;
    /* read/write/seek: offset; seek: new offset in off1 */
    int64_t off0;
    int64_t off1;
    /* followed by the path (lookup, no NUL), the data (write) or a
       struct vudex_proto_attr (setattr) */
};

/* Attributes on the wire; (uint64_t)-1 marks "no value". */
struct vudex_proto_attr {
    uint32_t type;
    uint32_t mode;
    uint64_t nlink;
    uint64_t uid;
    uint64_t gid;
    uint64_t fileid;
    uint64_t size;
    uint64_t blocksize;
    uint64_t bytes;
    uint64_t gen;
    uint64_t rdev;
    int64_t atime_sec, atime_nsec;
    int64_t mtime_sec, mtime_nsec;
    int64_t ctime_sec, ctime_nsec;
    int64_t btime_sec, btime_nsec;
};

#define VUDEX_REPLY_SETBACK 0x1 /* the server asked for the node's reclaim */

struct vudex_proto_reply {
    uint32_t len;
    uint32_t tag;
    int32_t error;
    uint32_t flags;
    /* lookup: new node and its type; write: bytes left; read: bytes
       delivered (data follows); poll: events; getattr: attributes follow */
    uint64_t node;
    uint32_t vtype;
    uint32_t value;
};

#ifdef __cplusplus
static_assert(sizeof(struct vudex_proto_cred) == 76, "cred layout");
static_assert(sizeof(struct vudex_proto_req) == 128, "request layout");
static_assert(sizeof(struct vudex_proto_reply) == 32, "reply layout");
static_assert(sizeof(struct vudex_proto_attr) == 144, "attr layout");
#endif

#endif
