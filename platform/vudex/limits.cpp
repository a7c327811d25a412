// Bounds of the vudex stand-in: what the clients may make the server hold,
// memory and descriptors, counted per user (the peer's user id of a
// connection) and for all users together.
//
// One user may hold a quarter of either, and users that hold more than a
// sixteenth together leave the last quarter to those that hold less, so
// that other users are served while some are at their bounds.  A request
// that would take a user or the server past its memory bound is refused
// with ENOMEM, one that needs a descriptor with EMFILE (the user's bound)
// or ENFILE (the server's); a connection is read only while its user and
// the server have room, and a connection that does not fit is closed at
// once.  At the server's bound the channel is not listened to until a
// descriptor frees.

#include "vudex.h"
#include "vudex_impl.hpp"

#include <dirent.h>
#include <stdint.h>
#include <errno.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

using namespace vudex_impl;

namespace {

const size_t MiB = 1024 * 1024;
const size_t default_mem_max = 128 * MiB;
const int64_t default_request_timeout_ms = 30000;
const int64_t default_wait_timeout_ms = 60000;
// A continuation: its structure and the part of its stack a request uses.
const size_t cc_bytes = 32 * 1024;
// A node: its records in the framework and in the server, besides its name
// (held twice: the request's copy and the server's).
const size_t node_overhead = 256;
// Memory held back from the system before it is given back.
const size_t trim_after = 8 * MiB;

// The number in the environment variable name, or dflt when it is unset;
// false (with a message) when it is not a number in [1, max].
bool
env_number(const char *name, unsigned long long dflt, unsigned long long max,
           unsigned long long *v)
{
    const char *s = getenv(name);
    if (s == nullptr) {
        *v = dflt;
        return true;
    }
    bool digits = *s != '\0';
    for (const char *p = s; *p != '\0'; p++)
        if (*p < '0' || *p > '9')
            digits = false;
    char *end;
    errno = 0;
    unsigned long long n = digits ? strtoull(s, &end, 10) : 0;
    if (!digits || errno != 0 || *end != '\0' || n == 0 || n > max) {
        mntutil_eprintf("vudex: %s: bad value \"%s\" (1 to %llu)\n", name, s,
                max);
        return false;
    }
    *v = n;
    return true;
}

// Descriptors the process holds now.
size_t
open_descriptors()
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return 16; // a guess on the large side
    size_t n = 0;
    struct dirent *de;
    while ((de = readdir(d)) != nullptr)
        if (de->d_name[0] != '.')
            n++;
    closedir(d);
    return n > 0 ? n - 1 : 0; // less the directory's own
}

user &
user_of(vudex_usermount *pu, uid_t uid)
{
    return pu->users[uid];
}

} // namespace

namespace vudex_impl {

size_t
users_with(size_t users, size_t held)
{
    return std::max(users + (held == 0 ? 1 : 0), (size_t)1);
}

size_t
fair_part(const share &r, size_t users)
{
    return (r.max - r.reserve) / std::max(users, (size_t)1);
}

} // namespace vudex_impl

namespace {

// Whether want more of resource r fits a user holding held of it, when
// all users hold total and users of them hold some (the asker among them
// or not).  A user may hold its even part of what is not reserve, at
// least a small amount and at most its own bound; a user that would hold
// no more than the small amount may draw on the reserve as well.  The
// small amount shrinks as users come, so that small users together never
// hold it all: what one more user needs can then be taken from those over
// its part.  Root is held to no part.  *own tells whether the user's own
// part is what is used up.
bool
fits_share(const share &r, size_t held, size_t total, size_t users,
           size_t want, bool *own, bool root)
{
    const size_t n = users_with(users, held);
    const size_t pool = r.max - r.reserve;
    const size_t part = std::min(r.user, std::max(r.small, fair_part(r, n)));
    const size_t small = std::min(r.small, r.max / n);
    *own = !root && held + want > part;
    if (*own)
        return false;
    if (total + want <= pool)
        return true;
    return (root || held + want <= small) && total + want <= r.max;
}

// 0 when bytes of memory and slots descriptors more fit for user u, else
// the error: ENOMEM, EMFILE (u's own part) or ENFILE (the server's).
int
fits(const vudex_usermount *pu, const user &u, size_t bytes, size_t slots,
     bool root, bool *own = nullptr)
{
    const limits &l = pu->lim;
    bool mine = false;
    int error = 0;
    if (bytes > 0 && !fits_share(l.mem, u.bytes, pu->bytes_total,
                                 pu->bytes_users, bytes, &mine, root))
        error = ENOMEM;
    else if (slots > 0 && !fits_share(l.slots, u.slots, pu->slots_total,
                                      pu->slots_users, slots, &mine, root))
        error = mine ? EMFILE : ENFILE;
    if (own != nullptr)
        *own = mine;
    return error;
}

} // namespace

namespace vudex_impl {

int64_t
now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int
limits_init(vudex_usermount *pu)
{
    unsigned long long mem, timeout, wait;
    if (!env_number("VUDEX_MEMORY_MAX", default_mem_max,
                    std::min(1ULL << 40, (unsigned long long)(SIZE_MAX / 4)),
                    &mem) ||
        !env_number("VUDEX_REQUEST_TIMEOUT_MS", default_request_timeout_ms,
                    86400000ULL, &timeout) ||
        !env_number("VUDEX_WAIT_TIMEOUT_MS", default_wait_timeout_ms,
                    86400000ULL, &wait))
        return EINVAL;
    limits &l = pu->lim;
    l.mem.max = (size_t)mem;
    l.mem.user = l.mem.max / 4;
    l.mem.reserve = l.mem.max / 8;
    l.mem.small = std::max(l.mem.reserve / 16, std::min(l.mem.reserve,
                                                        (size_t)65536));
    l.request_timeout_ms = (int64_t)timeout;
    l.wait_timeout_ms = (int64_t)wait;

    // Descriptors: the limit less what the server holds already and a
    // spare for its own needs (open exchanges, the log, the configuration).
    struct rlimit rl;
    size_t max = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        max = (size_t)rl.rlim_cur;
    max = std::min(max, (size_t)1 << 20);
    size_t spare = std::max((size_t)8, max / 16);
    size_t held = open_descriptors() + spare;
    // A user's share at least lets it open one node: its connection,
    // the node and the two ends of the exchange with the provider.
    l.slots.max = max > held + 16 ? max - held : 16;
    l.slots.user = std::max((size_t)4, l.slots.max / 4);
    l.slots.reserve = std::max((size_t)4, l.slots.max / 8);
    l.slots.small = std::max((size_t)4, l.slots.reserve / 8);
    return 0;
}

void
charge(vudex_usermount *pu, uid_t uid, size_t bytes, size_t slots)
{
    user &u = user_of(pu, uid);
    if (u.bytes == 0 && bytes > 0)
        pu->bytes_users++;
    if (u.slots == 0 && slots > 0)
        pu->slots_users++;
    u.bytes += bytes;
    u.slots += slots;
    pu->bytes_total += bytes;
    pu->slots_total += slots;
    pu->bytes_peak = std::max(pu->bytes_peak, pu->bytes_total);
}

void
discharge(vudex_usermount *pu, uid_t uid, size_t bytes, size_t slots)
{
    if (bytes == 0 && slots == 0)
        return;
    auto it = pu->users.find(uid);
    if (it == pu->users.end())
        return;
    user &u = it->second;
    bytes = std::min(bytes, u.bytes);
    slots = std::min(slots, u.slots);
    u.bytes -= bytes;
    u.slots -= slots;
    if (u.bytes == 0 && bytes > 0)
        pu->bytes_users--;
    if (u.slots == 0 && slots > 0)
        pu->slots_users--;
    pu->bytes_total -= bytes;
    pu->slots_total -= slots;
    if (slots > 0)
        pu->accept_paused = false; // a descriptor may be free again
    if (u.bytes == 0 && u.slots == 0 && u.refused_at == 0)
        pu->users.erase(it);
}

namespace {
int slots_for(vudex_usermount *pu, uid_t uid, size_t bytes, size_t slots,
              bool *own);

// The connection to drop for a user within its share who is refused
// memory (bytes) or a descriptor: of the user (not root) who holds the
// most of it, more than part (the asker's, the asker counted), the
// connection without requests in progress that was idle the longest, one
// holding no input or output first (else an incomplete request or replies
// never taken); none when there is no such one.
std::shared_ptr<conn>
victim_conn(vudex_usermount *pu, uid_t asker, bool bytes, size_t part)
{
    uid_t top = asker;
    size_t most = 0;
    for (const auto &u : pu->users) {
        const size_t held = bytes ? u.second.bytes : u.second.slots;
        if (u.first != asker && u.first != 0 && held > most) {
            most = held;
            top = u.first;
        }
    }
    if (top == asker || most <= part)
        return nullptr;
    std::shared_ptr<conn> victim;
    bool victim_idle = false;
    for (const auto &c : pu->conns) {
        if (c->peer_uid != top || c->dead || c->pending != 0)
            continue;
        const bool idle = c->in.empty() && c->out.empty();
        if (victim == nullptr || (idle && !victim_idle) ||
            (idle == victim_idle && c->active_at < victim->active_at)) {
            victim = c;
            victim_idle = idle;
        }
    }
    return victim;
}

// The part of a resource that the asker, counted among its users, may
// keep others to.
size_t
asker_part(vudex_usermount *pu, uid_t asker, bool bytes)
{
    static const user none;
    auto it = pu->users.find(asker);
    const user &u = it != pu->users.end() ? it->second : none;
    return bytes ? fair_part(pu->lim.mem, users_with(pu->bytes_users, u.bytes))
                 : fair_part(pu->lim.slots,
                             users_with(pu->slots_users, u.slots));
}

// Logs the drop of v; it is closed on the next pass of the main loop.
void
drop_idle(conn &v, const char *what)
{
    mntutil_eprintf(
            "vudex: dropping %s connection of user %lu, who holds "
            "more %s than its share\n",
            v.in.empty() && v.out.empty() ? "an idle" : "a stalled",
            (unsigned long)v.peer_uid, what);
    v.dead = true;
    // Told why, unless a reply is on its way (the end of one would be
    // taken for the start of this).
    if (v.out.empty() && v.fd != -1)
        tell_refused(v.fd, strcmp(what, "memory") == 0 ? ENOMEM : ENFILE);
}

// All memory is held, and asker is within its part: the oldest wait on a
// peer of the user holding the most beyond the asker's part (the asker
// counted), of those whose requests wait, ends now, as at its deadline,
// and gives its memory back; with none waiting, a connection of that user
// without requests in progress goes.  Whether memory is on its way back
// (from this or another asker's reclaim in this pass of the main loop).
bool
reclaim_memory(vudex_usermount *pu, uid_t asker)
{
    if (pu->reclaimed)
        return true;
    const size_t part = asker_part(pu, asker, true);
    if (fio_expire_one(pu, asker, part))
        pu->reclaimed = true;
    else if (auto v = victim_conn(pu, asker, true, part)) {
        drop_idle(*v, "memory");
        pu->reclaimed = true;
    }
    return pu->reclaimed;
}

} // namespace

bool
may_read(vudex_usermount *pu, const conn &c, bool *own)
{
    *own = true;
    if (conn_full(c))
        return false;
    static const user none;
    auto it = pu->users.find(c.peer_uid);
    const user &u = it != pu->users.end() ? it->second : none;
    if (fits(pu, u, 1, 0, c.peer_uid == 0, own) == 0)
        return true;
    if (!*own)
        reclaim_memory(pu, c.peer_uid);
    return false;
}

size_t
node_bytes(size_t len)
{
    return 2 * len + node_overhead;
}


int
admit(vudex_usermount *pu, vudex_cc *cc, size_t msglen)
{
    const vudex_proto_req &rq = cc->req;
    size_t heavy = 0; // what the request may make the server hold
    size_t slots = 0;
    switch (rq.op) {
    case VUDEX_OP_READ:
        // The reply's buffer, the server's frame (which may grow to twice
        // what it holds) and the copy for the reply.
        heavy = 4 * (size_t)std::min(rq.count, (uint32_t)VUDEX_PROTO_MAXDATA);
        break;
    case VUDEX_OP_WRITE:
        heavy = 2 * msglen; // the data and the server's frame of it
        break;
    case VUDEX_OP_LOOKUP:
        heavy = node_bytes(cc->payload.size());
        slots = 1; // the node, which may come to hold a descriptor
        break;
    case VUDEX_OP_OPEN:
        slots = 2; // the exchange with the provider
        break;
    default:
        break;
    }
    bool own = false;
    const uid_t uid = cc->conn->peer_uid;
    int error = slots_for(pu, uid, cc_bytes + heavy, slots, &own);
    // Within its part, a user waits for memory that another user over
    // its part gives back.
    if (error == ENOMEM && !own && reclaim_memory(pu, uid))
        return admit_later;
    if (error != 0)
        return error;
    cc->charge_bytes = cc_bytes + heavy;
    cc->charge_slots = slots;
    charge(pu, uid, cc->charge_bytes, cc->charge_slots);
    return 0;
}

namespace {

// 0 when slots descriptors more fit uid, else the error; a user within
// its share whom the server cannot give them takes the place of idle
// connections of users over theirs, as the oldest idle ones would go at a
// kernel short of files.
int
slots_for(vudex_usermount *pu, uid_t uid, size_t bytes, size_t slots,
          bool *own)
{
    int error;
    std::shared_ptr<conn> v;
    *own = false;
    while (((error = fits(pu, user_of(pu, uid), bytes, slots, uid == 0,
                          own)) == ENFILE ||
            (error == ENOMEM && !*own)) &&
           (v = victim_conn(pu, uid, error == ENOMEM,
                            asker_part(pu, uid, error == ENOMEM))) !=
               nullptr) {
        drop_idle(*v, error == ENOMEM ? "memory" : "descriptors");
        conn_close(pu, *v);
    }
    return error;
}

} // namespace

void
tell_refused(int fd, int error)
{
    vudex_proto_reply rp;
    memset(&rp, 0, sizeof(rp));
    rp.len = sizeof(rp);
    rp.error = error;
    // One that cannot take it learns of the end alone.
    ssize_t sent = send(fd, &rp, sizeof(rp), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
}

int
slot_for(vudex_usermount *pu, uid_t uid)
{
    bool own = false;
    int error = slots_for(pu, uid, conn_record_bytes, 1, &own);
    // A user within its part is not turned away for memory that another
    // user over its part is giving back: its connection's record is
    // counted beyond the bound meanwhile.
    if (error == 0 || (error == ENOMEM && !own && reclaim_memory(pu, uid)))
        return 0;
    user &w = user_of(pu, uid);
    const int64_t now = now_ms();
    if (w.refused_at == 0 || now - w.refused_at >= 10000) {
        mntutil_eprintf(
                "vudex: user %lu holds %zu connections and nodes%s: refusing "
                "its new connections\n",
                (unsigned long)uid, w.slots,
                error == EMFILE   ? ", as many as one user may"
                : error == ENOMEM ? ", and the memory it may hold is used up"
                                  : ", and the server is short of descriptors");
        w.refused_at = now;
    }
    return error;
}

void
conn_recount(vudex_usermount *pu, conn &c)
{
    // An empty buffer is given back; one that holds much more than it
    // needs is shrunk.
    for (std::string *b : {&c.in, &c.out}) {
        if (b->empty())
            std::string().swap(*b);
        else if (b->capacity() > 2 * b->size() + 65536)
            b->shrink_to_fit();
    }
    const size_t now = c.in.capacity() + c.out.capacity();
    if (now > c.held)
        charge(pu, c.peer_uid, now - c.held, 0);
    else
        discharge(pu, c.peer_uid, c.held - now, 0);
    c.held = now;
}

void
trim(vudex_usermount *pu)
{
    if (pu->bytes_peak - pu->bytes_total < trim_after)
        return;
    malloc_trim(0);
    pu->bytes_peak = pu->bytes_total;
}

void
conn_close(vudex_usermount *pu, conn &c)
{
    if (c.fd == -1)
        return;
    close(c.fd);
    c.fd = -1;
    c.dead = true;
    discharge(pu, c.peer_uid, c.held + conn_record_bytes, 1);
    c.held = 0;
    std::string().swap(c.in);
    std::string().swap(c.out);
    conn_gone(pu, &c);
}

} // namespace vudex_impl
