// Internal state of the vudex stand-in and the services its files share.
#ifndef VUDEX_IMPL_HPP
#define VUDEX_IMPL_HPP

#include "vudex.h"
#include "vudex_proto.h"

#include <mntutil.h>

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>
#include <ucontext.h>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct vudex_framebuf {
    std::vector<uint8_t> data;
    size_t off = 0;
};

struct vudex_cred {
    uid_t uid = 0;
    gid_t gid = 0;
    short ngroups = 0;
    gid_t groups[VUDEX_PROTO_MAXGROUPS] = {};
};

struct vudex_newinfo {
    vudex_cookie_t cookie = nullptr;
    bool cookie_set = false;
    enum vtype type = VNON;
};

namespace vudex_impl {

struct conn {
    uint64_t id = 0; // never reused: the owner mark of its nodes
    int fd = -1;
    uid_t peer_uid = (uid_t)-1;
    gid_t peer_gid = (gid_t)-1;
    std::vector<gid_t> peer_groups;
    std::string in;
    std::string out;
    size_t held = 0; // memory of in and out counted to its user: capacity
    size_t pending = 0; // its requests taken and not yet answered
    int64_t active_at = 0; // a request of it was taken or answered then
    bool dead = false;
    // in holds the start of a request whose rest the client still owes,
    // since partial_since (milliseconds on the monotonic clock).
    bool partial = false;
    int64_t partial_since = 0;
};

// What the connections of one user (their peer's user id) hold: memory
// (bytes read and not yet taken by a request, replies queued, requests in
// progress, nodes) and descriptors (connections, nodes, opens in progress).
struct user {
    size_t bytes = 0;
    size_t slots = 0;
    int64_t refused_at = 0; // a connection was refused and logged then
};

// One resource shared among the users: all of it, the most one user may
// hold, the reserve that only users holding little may draw on, and how
// little that is.  What is not reserve is shared evenly among the users
// that hold some of it.
struct share {
    size_t max = 0;
    size_t user = 0;
    size_t reserve = 0;
    size_t small = 0;
};

// The server's bounds, fixed at mount.
struct limits {
    share mem;   // memory for the clients
    share slots; // descriptors for the clients
    int64_t request_timeout_ms = 0; // an incomplete request, at most
    int64_t wait_timeout_ms = 0;    // a request waiting on a descriptor
};

// What one connection may have outstanding: requests in progress and reply
// bytes queued.  At the bound nothing more is read from it until the
// requests end or it takes its replies; other connections go on being
// served.
const size_t conn_max_pending = 8;
const size_t conn_max_queued = VUDEX_PROTO_MAXDATA;
// New requests one pass of the main loop starts at most: a request that
// arrives while many users keep requests waiting is read after that many.
const size_t pass_max = 32;
// The memory a connection holds besides its buffers: its record, its entry
// in the list of connections and in the poll set, counted to its user.
const size_t conn_record_bytes = 512;

inline bool
conn_full(const conn &c)
{
    return c.pending >= conn_max_pending || c.out.size() >= conn_max_queued;
}

enum wait_kind { WAIT_RECV, WAIT_SEND, WAIT_EVENT };

struct waiter {
    vudex_cc *cc = nullptr;
    wait_kind kind = WAIT_RECV;
    vudex_framebuf *fb = nullptr;
    int what = 0;
    int result = 0;
    int64_t deadline = 0; // woken with ETIMEDOUT then, if still waiting
};

struct fio {
    bool rd = false;
    bool wr = false;
    std::list<waiter *> waiters;
};

// A looked-up node belongs to the connection that looked it up, as a
// kernel's vnode is reached only through its opener's descriptor; the root
// (owner 0) is shared by every connection.
struct node {
    vudex_cookie_t cookie = nullptr;
    enum vtype type = VNON;
    int busy = 0;       // requests on the node in progress
    uint64_t owner = 0; // id of the owning connection, 0 for the root
    bool orphan = false; // its connection ended: reclaim once not busy
    uid_t uid = 0;      // the user its memory and descriptor are counted to
    size_t bytes = 0;   // memory counted for it (0 for the root)
};

} // namespace vudex_impl

struct vudex_cc {
    vudex_usermount *pu = nullptr;
    ucontext_t uc;
    void *stack = nullptr;
    size_t stacksize = 0;
    void *asan_fake = nullptr;
    bool started = false;
    bool finished = false;
    int setback = 0;

    std::shared_ptr<vudex_impl::conn> conn;
    vudex_proto_req req;
    std::string payload;
    vudex_cred cred;

    vudex_proto_reply reply;
    std::string reply_data;

    // What is counted to the requester while the request runs.
    size_t charge_bytes = 0;
    size_t charge_slots = 0;
};

struct vudex_usermount {
    vudex_ops ops;
    std::string mntfrom;
    std::string fstype;
    uint32_t flags = 0;
    int mntflags = 0;

    std::string mountpoint;
    int mnt_fd = -1;   // the mount point directory, held while mounted
    dev_t chan_dev = 0; // the channel's file, removed only while still ours
    ino_t chan_ino = 0;
    int listen_fd = -1;
    bool mounted = false;
    bool unmounted = false;
    bool unmounting = false; // an unmount ends what waits, then goes on
    bool end_asked = false;  // the server ends: unmount once requests end
    uid_t mounter = 0; // besides root, the one user who may unmount
    int daemon_fd = -1;

    vudex_ml_loop_fn loopfn = nullptr;
    vudex_framev_readframe_fn rf = nullptr;
    vudex_framev_writeframe_fn wf = nullptr;
    bool framev = false;
    std::map<int, vudex_impl::fio> fios;

    std::map<uint64_t, vudex_impl::node> nodes;
    uint64_t next_node = VUDEX_ROOT_NODE + 1;

    std::list<std::shared_ptr<vudex_impl::conn>> conns;
    uint64_t next_conn = 1;
    vudex_impl::limits lim;
    std::map<uid_t, vudex_impl::user> users;
    size_t bytes_total = 0;
    size_t slots_total = 0;
    size_t bytes_users = 0; // users holding memory
    size_t slots_users = 0; // users holding descriptors
    size_t bytes_peak = 0; // most held since memory was last given back
    bool reclaimed = false; // a wait was ended for memory in this pass
    bool accept_paused = false; // out of descriptors: listen no more
    int64_t accept_retry = 0;   // until then, unless a descriptor frees
    bool orphans = false; // some node waits for its reclaim
    std::deque<vudex_cc *> runq; // requests woken, run first
    // Requests not yet started, per user, started one per user in turn.
    std::map<uid_t, std::deque<vudex_cc *>> newq;
    uid_t newq_last = 0; // the user whose request was started last
    size_t outstanding = 0;
    std::vector<std::pair<void *, size_t>> free_stacks;

    vudex_cc *current = nullptr;
    ucontext_t main_uc;
    const void *main_bottom = nullptr;
    size_t main_size = 0;
};

// The services of the stand-in, one file each; the public interface and the
// main loop are in vudex.cpp.
namespace vudex_impl {

// Continuations (cc.cpp).
const size_t stack_size = 1024 * 1024;
void *stack_get(vudex_usermount *pu);
// Suspends the running continuation; returns when the main loop resumes it.
void cc_yield(vudex_cc *cc);
void cc_destroy(vudex_usermount *pu, vudex_cc *cc);
// Runs a continuation until it suspends or ends (main loop only).
void cc_resume(vudex_usermount *pu, vudex_cc *cc);

// Bounds (limits.cpp).
// Reads the bounds from the environment and the descriptor limit; 0 or an
// error number, with a message.
int limits_init(vudex_usermount *pu);
int64_t now_ms();
void charge(vudex_usermount *pu, uid_t uid, size_t bytes, size_t slots);
void discharge(vudex_usermount *pu, uid_t uid, size_t bytes, size_t slots);
// Whether c's user and the server have room to read more from c; *own
// tells whether c's own user (or c itself) is what has no room.
bool may_read(vudex_usermount *pu, const conn &c, bool *own);
// Counts what c's buffers hold as their capacity, giving back what is
// more than they need.
void conn_recount(vudex_usermount *pu, conn &c);
// 0 when one more descriptor fits uid, else the error it is refused with
// (EMFILE, ENFILE, ENOMEM); drops an idle connection of the user most over
// its share to make room, when uid is within its own.
int slot_for(vudex_usermount *pu, uid_t uid);
// Tells the client of connection fd, about to be closed, that it was
// refused with error: a reply of tag 0, which no request has.
void tell_refused(int fd, int error);
// Counts what a request will hold to its requester: 0, the error it is
// refused with when that does not fit, or admit_later when memory that
// another user over its part gives back is on its way: the request is
// taken again on the next pass.
const int admit_later = -1;
int admit(vudex_usermount *pu, vudex_cc *cc, size_t msglen);
// The users of a resource counted with one holding held (a newcomer when
// 0), and the even part of what is not reserve among users.
size_t users_with(size_t users, size_t held);
size_t fair_part(const share &r, size_t users);
// Memory counted for a node named by a path of len bytes.
size_t node_bytes(size_t len);
// Gives memory back to the system after much was freed.
void trim(vudex_usermount *pu);
// Closes an ended connection and drops what is counted for it.
void conn_close(vudex_usermount *pu, conn &c);

// Replies (reply.cpp).
void conn_flush(vudex_usermount *pu, conn *c);
void send_reply(vudex_usermount *pu, vudex_cc *cc);

// Requests (request.cpp).
// Runs one request inside its continuation.
void serve(vudex_cc *cc);
// Starts one waiting request of each user in turn; whether any is left.
bool start_new(vudex_usermount *pu);
void reap_orphans(vudex_usermount *pu);
// Reclaims every node but the root, as the kernel does before it asks the
// server to unmount, and asks it (flags for its unmount): its result.
int unmount_fs(vudex_usermount *pu, int flags);
void conn_gone(vudex_usermount *pu, const conn *c);
// Starts the complete requests that c sent, as far as its bound allows.
void conn_dispatch(vudex_usermount *pu, const std::shared_ptr<conn> &c);
void conn_read(vudex_usermount *pu, const std::shared_ptr<conn> &c);
void conn_accept(vudex_usermount *pu);

// Frame I/O (framev.cpp).
void wake(vudex_usermount *pu, waiter *w, int result);
void fio_ready(vudex_usermount *pu, int fd, short re);
// Wakes the waits past their deadline; the next deadline, or -1.
int64_t fio_expire(vudex_usermount *pu, int64_t now);
// Ends, as its deadline would, the oldest wait of the user (not asker)
// holding the most memory beyond part among those whose requests wait;
// whether there was one.
bool fio_expire_one(vudex_usermount *pu, uid_t asker, size_t part);
// Ends every wait with error (an unmount).
void fio_end_all(vudex_usermount *pu, int error);
short fio_events(const fio &f);

// Signals (signals.cpp).
void block_signals(sigset_t *old);

} // namespace vudex_impl

#endif
