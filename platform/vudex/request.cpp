// Requests of the vudex stand-in: connections, the check of what a
// request may claim, and the service of each request in its continuation.

#include "vudex.h"
#include "vudex_impl.hpp"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

using namespace vudex_impl;

namespace {

const char *
op_name(uint32_t op)
{
    switch (op) {
    case VUDEX_OP_LOOKUP: return "lookup";
    case VUDEX_OP_GETATTR: return "getattr";
    case VUDEX_OP_SETATTR: return "setattr";
    case VUDEX_OP_OPEN: return "open";
    case VUDEX_OP_READ: return "read";
    case VUDEX_OP_WRITE: return "write";
    case VUDEX_OP_POLL: return "poll";
    case VUDEX_OP_SEEK: return "seek";
    case VUDEX_OP_INACTIVE: return "inactive";
    case VUDEX_OP_RECLAIM: return "reclaim";
    case VUDEX_OP_UNMOUNT: return "unmount";
    default: return "unknown";
    }
}

void
attr_to_wire(const vattr &va, vudex_proto_attr &a)
{
    a.type = (uint32_t)va.va_type;
    a.mode = (uint32_t)va.va_mode;
    a.nlink = (uint64_t)va.va_nlink;
    a.uid = (uint64_t)(int64_t)(int)va.va_uid;
    a.gid = (uint64_t)(int64_t)(int)va.va_gid;
    a.fileid = va.va_fileid;
    a.size = va.va_size;
    a.blocksize = (uint64_t)va.va_blocksize;
    a.bytes = va.va_bytes;
    a.gen = va.va_gen;
    a.rdev = va.va_rdev;
    a.atime_sec = va.va_atime.tv_sec;
    a.atime_nsec = va.va_atime.tv_nsec;
    a.mtime_sec = va.va_mtime.tv_sec;
    a.mtime_nsec = va.va_mtime.tv_nsec;
    a.ctime_sec = va.va_ctime.tv_sec;
    a.ctime_nsec = va.va_ctime.tv_nsec;
    a.btime_sec = va.va_birthtime.tv_sec;
    a.btime_nsec = va.va_birthtime.tv_nsec;
}

void
attr_from_wire(const vudex_proto_attr &a, vattr &va)
{
    vudex_vattr_null(&va);
    if (a.type != (uint32_t)VNOVAL)
        va.va_type = (enum vtype)a.type;
    va.va_mode = (mode_t)a.mode;
    va.va_nlink = (nlink_t)a.nlink;
    va.va_uid = (uid_t)a.uid;
    va.va_gid = (gid_t)a.gid;
    va.va_fileid = a.fileid;
    va.va_size = a.size;
    va.va_blocksize = (int64_t)a.blocksize;
    va.va_bytes = a.bytes;
    va.va_gen = a.gen;
    va.va_rdev = a.rdev;
    va.va_atime.tv_sec = (time_t)a.atime_sec;
    va.va_atime.tv_nsec = (long)a.atime_nsec;
    va.va_mtime.tv_sec = (time_t)a.mtime_sec;
    va.va_mtime.tv_nsec = (long)a.mtime_nsec;
    va.va_ctime.tv_sec = (time_t)a.ctime_sec;
    va.va_ctime.tv_nsec = (long)a.ctime_nsec;
    va.va_birthtime.tv_sec = (time_t)a.btime_sec;
    va.va_birthtime.tv_nsec = (long)a.btime_nsec;
}

int
default_op()
{
    return EOPNOTSUPP;
}

// Drops a node from the table and what is counted for it.
void
node_erase(vudex_usermount *pu, uint64_t id)
{
    auto it = pu->nodes.find(id);
    if (it == pu->nodes.end())
        return;
    if (it->second.owner != 0)
        discharge(pu, it->second.uid, it->second.bytes, 1);
    pu->nodes.erase(it);
}

// Drops a node the server made but the caller will never see.
void
forget_node(vudex_usermount *pu, uint64_t id)
{
    auto it = pu->nodes.find(id);
    if (it == pu->nodes.end())
        return;
    vudex_cookie_t cookie = it->second.cookie;
    if (pu->ops.vudex_node_inactive != nullptr)
        pu->ops.vudex_node_inactive(pu, cookie);
    if (pu->ops.vudex_node_reclaim != nullptr)
        pu->ops.vudex_node_reclaim(pu, cookie);
    node_erase(pu, id);
}

int
do_lookup(vudex_usermount *pu, vudex_cc *cc, uint64_t dirid)
{
    const std::string &path = cc->payload;
    if (path.size() > VUDEX_PROTO_MAXPATH)
        return ENAMETOOLONG;
    if (path.find('\0') != std::string::npos)
        return EINVAL;
    uint32_t nameiop = (uint32_t)cc->req.arg0;
    if (nameiop > VUDEX_NAMEI_RENAME)
        return EINVAL;

    size_t pos = 0;
    while (pos < path.size() && path[pos] == '/')
        pos++;
    uint64_t cur = dirid;
    enum vtype curtype = pu->nodes[cur].type;
    uint64_t made = 0; // a node made by this request, dropped on error

    while (pos < path.size()) {
        if (curtype != VDIR) {
            if (made != 0)
                forget_node(pu, made);
            return ENOTDIR;
        }
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        size_t namelen = end - pos;
        size_t next = end;
        while (next < path.size() && path[next] == '/')
            next++;
        bool last = next >= path.size();
        if (namelen == 1 && path[pos] == '.') {
            pos = next;
            continue;
        }
        if (namelen > 255) {
            if (made != 0)
                forget_node(pu, made);
            return ENAMETOOLONG;
        }

        std::string rest = path.substr(pos);
        std::string comp = path.substr(pos, namelen);
        vudex_cn cn;
        cn.pcn_nameiop = nameiop;
        cn.pcn_flags = 0;
        if (last)
            cn.pcn_flags |= VUDEX_NAMEI_ISLASTCN;
        if (last && end < path.size())
            cn.pcn_flags |= VUDEX_NAMEI_REQUIREDIR;
        bool fullpn = (pu->flags & VUDEX_KFLAG_LOOKUP_FULLPNBUF) != 0;
        cn.pcn_name = fullpn ? rest.c_str() : comp.c_str();
        cn.pcn_namelen = namelen;
        cn.pcn_consume = 0;
        cn.pcn_cred = &cc->cred;

        vudex_newinfo ni;
        vudex_cookie_t dircookie = pu->nodes[cur].cookie;
        int rv = pu->ops.vudex_node_lookup != nullptr
                     ? pu->ops.vudex_node_lookup(pu, dircookie, &ni, &cn)
                     : ENOENT;
        if (rv != 0) {
            if (made != 0)
                forget_node(pu, made);
            return rv;
        }

        // The server's side of the contract.
        size_t left = rest.size() - namelen;
        if (!ni.cookie_set || ni.type == VNON || ni.type >= VBAD) {
            mntutil_eprintf("vudex: lookup of \"%s\" made no valid node\n",
                    comp.c_str());
            return EINVAL;
        }
        uint64_t id = pu->next_node++;
        node &nn = pu->nodes[id];
        nn.cookie = ni.cookie;
        nn.type = ni.type;
        nn.owner = cc->conn->id;
        nn.uid = cc->conn->peer_uid;
        nn.bytes = node_bytes(path.size());
        charge(pu, nn.uid, nn.bytes, 1);
        // A requester that has gone meanwhile never sees the node.
        if (cc->conn->dead) {
            nn.orphan = true;
            pu->orphans = true;
        }
        made = id;
        if (cn.pcn_consume > left || (!fullpn && cn.pcn_consume != 0)) {
            mntutil_eprintf(
                    "vudex: lookup consumed %zu characters, only %zu left\n",
                    cn.pcn_consume, fullpn ? left : (size_t)0);
            forget_node(pu, made);
            return EINVAL;
        }
        size_t consumed_to = pos + namelen + cn.pcn_consume;
        if ((cn.pcn_flags & VUDEX_NAMEI_REQUIREDIR) && ni.type != VDIR) {
            forget_node(pu, made);
            return ENOTDIR;
        }
        cur = id;
        curtype = ni.type;
        pos = consumed_to;
        while (pos < path.size() && path[pos] == '/')
            pos++;
    }
    cc->reply.node = cur;
    cc->reply.vtype = (uint32_t)curtype;
    return 0;
}

bool
peer_has_group(const conn &c, gid_t g)
{
    if (g == c.peer_gid)
        return true;
    return std::find(c.peer_groups.begin(), c.peer_groups.end(), g) !=
           c.peer_groups.end();
}

// Checks and starts one request from a connection; false when it is to
// be taken again later, left where it is.
bool
dispatch(vudex_usermount *pu, const std::shared_ptr<conn> &c,
         const char *msg, size_t len)
{
    vudex_cc *cc = new (std::nothrow) vudex_cc;
    if (cc == nullptr) {
        c->dead = true;
        return true;
    }
    cc->pu = pu;
    cc->conn = c;
    memcpy(&cc->req, msg, sizeof(cc->req));
    memset(&cc->reply, 0, sizeof(cc->reply));
    cc->payload.assign(msg + sizeof(cc->req), len - sizeof(cc->req));

    const vudex_proto_cred &pc = cc->req.cred;
    int error = 0;
    if (pc.ngroups > VUDEX_PROTO_MAXGROUPS)
        error = EINVAL;
    else if (c->peer_uid != 0) {
        // Only root may speak for another user.
        if (pc.uid != c->peer_uid || !peer_has_group(*c, pc.gid))
            error = EPERM;
        for (uint32_t i = 0; error == 0 && i < pc.ngroups; i++)
            if (!peer_has_group(*c, pc.groups[i]))
                error = EPERM;
        // As with a kernel, only the superuser or the user who mounted the
        // file system (the one its server runs as) may unmount it.
        if (error == 0 && cc->req.op == VUDEX_OP_UNMOUNT &&
            c->peer_uid != pu->mounter)
            error = EPERM;
    }
    if (error == 0) {
        cc->cred.uid = pc.uid;
        cc->cred.gid = pc.gid;
        cc->cred.ngroups = (short)pc.ngroups;
        for (uint32_t i = 0; i < pc.ngroups; i++)
            cc->cred.groups[i] = pc.groups[i];
        // Once an unmount has begun nothing new is taken on, so that the
        // requests in progress come to an end however fast clients send
        // (another unmount is answered EBUSY as it runs).
        if (!pu->mounted || pu->unmounted ||
            (pu->unmounting && cc->req.op != VUDEX_OP_UNMOUNT))
            error = ENXIO;
    }
    if (error == 0)
        error = admit(pu, cc, len);
    if (error == admit_later) {
        cc_destroy(pu, cc);
        return false;
    }
    if (error == 0) {
        cc->stack = stack_get(pu);
        if (cc->stack == nullptr)
            error = ENOMEM;
        cc->stacksize = stack_size;
    }
    if (error != 0) {
        cc->reply.error = error;
        send_reply(pu, cc);
        cc_destroy(pu, cc);
        return true;
    }
    pu->outstanding++;
    c->pending++;
    pu->newq[c->peer_uid].push_back(cc);
    return true;
}

} // namespace

namespace vudex_impl {

// Reclaims the nodes of ended connections that no request uses any more.
void
reap_orphans(vudex_usermount *pu)
{
    if (!pu->orphans)
        return;
    pu->orphans = false;
    std::vector<uint64_t> ids;
    for (const auto &n : pu->nodes) {
        if (!n.second.orphan)
            continue;
        if (n.second.busy > 0)
            pu->orphans = true; // once its last request has ended
        else
            ids.push_back(n.first);
    }
    for (uint64_t id : ids)
        forget_node(pu, id);
}

int
unmount_fs(vudex_usermount *pu, int flags)
{
    // Like the kernel, drop every node before asking the server.
    std::vector<uint64_t> ids;
    for (const auto &n : pu->nodes)
        if (n.first != VUDEX_ROOT_NODE)
            ids.push_back(n.first);
    for (uint64_t id : ids) {
        if (pu->ops.vudex_node_reclaim != nullptr)
            pu->ops.vudex_node_reclaim(pu, pu->nodes[id].cookie);
        node_erase(pu, id);
    }
    return pu->ops.vudex_fs_unmount != nullptr
               ? pu->ops.vudex_fs_unmount(pu, flags)
               : 0;
}

// A connection ended: like a kernel closing the descriptors of a process
// that exited, the requests it left waiting are interrupted and every node
// it holds is reclaimed once no request uses it.
void
conn_gone(vudex_usermount *pu, const conn *c)
{
    for (auto &f : pu->fios) {
        auto &ws = f.second.waiters;
        for (auto wi = ws.begin(); wi != ws.end();) {
            waiter *w = *wi;
            if (w->cc->conn.get() != c) {
                ++wi;
                continue;
            }
            if (w->kind == WAIT_EVENT)
                w->what = VUDEX_FBIO_ERROR;
            wake(pu, w, EINTR);
            wi = ws.erase(wi);
        }
    }
    for (auto &n : pu->nodes) {
        if (n.second.owner == c->id) {
            n.second.orphan = true;
            pu->orphans = true;
        }
    }
    reap_orphans(pu);
}

// Runs one request inside its continuation.
void
serve(vudex_cc *cc)
{
    vudex_usermount *pu = cc->pu;
    const vudex_proto_req &rq = cc->req;
    memset(&cc->reply, 0, sizeof(cc->reply));
    if (pu->flags & VUDEX_FLAG_OPDUMP)
        mntutil_eprintf("vudex: %s node %llu tag %u\n", op_name(rq.op),
                (unsigned long long)rq.node, rq.tag);

    // Once an unmount has begun, only it goes on.
    if (pu->unmounting && rq.op != VUDEX_OP_UNMOUNT) {
        cc->reply.error = ENXIO;
        return;
    }
    auto nit = pu->nodes.find(rq.node);
    if (nit == pu->nodes.end() && rq.op != VUDEX_OP_UNMOUNT) {
        cc->reply.error = ESTALE;
        return;
    }
    // Another connection's node is out of reach, as a descriptor that a
    // process does not hold: EBADF, and the server never sees the request.
    if (nit != pu->nodes.end() && nit->second.owner != 0 &&
        nit->second.owner != cc->conn->id) {
        cc->reply.error = EBADF;
        return;
    }
    vudex_cookie_t cookie = nit != pu->nodes.end() ? nit->second.cookie
                                                   : nullptr;
    const vudex_ops &ops = pu->ops;
    int rv = 0;

    // Like a kernel, never reclaim a node that requests still use.
    if (rq.op == VUDEX_OP_RECLAIM && nit->second.busy > 0) {
        cc->reply.error = EBUSY;
        return;
    }
    uint64_t held = rq.op != VUDEX_OP_UNMOUNT ? rq.node : 0;
    if (held != 0)
        nit->second.busy++;

    switch (rq.op) {
    case VUDEX_OP_LOOKUP:
        rv = do_lookup(pu, cc, rq.node);
        break;
    case VUDEX_OP_GETATTR: {
        vattr va;
        vudex_vattr_null(&va);
        rv = ops.vudex_node_getattr != nullptr
                 ? ops.vudex_node_getattr(pu, cookie, &va, &cc->cred)
                 : default_op();
        if (rv == 0) {
            vudex_proto_attr a;
            attr_to_wire(va, a);
            cc->reply_data.assign(reinterpret_cast<const char *>(&a),
                                  sizeof(a));
        }
        break;
    }
    case VUDEX_OP_SETATTR: {
        if (cc->payload.size() != sizeof(vudex_proto_attr)) {
            rv = EINVAL;
            break;
        }
        if (pu->mntflags & MNT_RDONLY) {
            rv = EROFS;
            break;
        }
        vudex_proto_attr a;
        memcpy(&a, cc->payload.data(), sizeof(a));
        vattr va;
        attr_from_wire(a, va);
        rv = ops.vudex_node_setattr != nullptr
                 ? ops.vudex_node_setattr(pu, cookie, &va, &cc->cred)
                 : default_op();
        break;
    }
    case VUDEX_OP_OPEN:
        if ((pu->mntflags & MNT_RDONLY) && (rq.arg0 & VUDEX_FWRITE)) {
            rv = EROFS;
            break;
        }
        rv = ops.vudex_node_open != nullptr
                 ? ops.vudex_node_open(pu, cookie, rq.arg0, &cc->cred)
                 : default_op();
        break;
    case VUDEX_OP_READ: {
        if (rq.count > VUDEX_PROTO_MAXDATA) {
            rv = EINVAL;
            break;
        }
        // Not filled in beforehand: a read that waits holds no memory
        // for its buffer until data comes.
        std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[rq.count]);
        if (buf == nullptr) {
            rv = ENOMEM;
            break;
        }
        size_t resid = rq.count;
        rv = ops.vudex_node_read != nullptr
                 ? ops.vudex_node_read(pu, cookie, buf.get(), (off_t)rq.off0,
                                       &resid, &cc->cred, rq.arg0)
                 : default_op();
        if (resid > rq.count) {
            mntutil_eprintf("vudex: read left %zu of %u bytes\n", resid,
                    rq.count);
            rv = EIO;
            break;
        }
        if (rv == 0) {
            cc->reply.value = (uint32_t)(rq.count - resid);
            cc->reply_data.assign(reinterpret_cast<const char *>(buf.get()),
                                  rq.count - resid);
        }
        break;
    }
    case VUDEX_OP_WRITE: {
        if (pu->mntflags & MNT_RDONLY) {
            rv = EROFS;
            break;
        }
        size_t len = cc->payload.size();
        size_t resid = len;
        rv = ops.vudex_node_write != nullptr
                 ? ops.vudex_node_write(
                       pu, cookie,
                       reinterpret_cast<uint8_t *>(&cc->payload[0]),
                       (off_t)rq.off0, &resid, &cc->cred, rq.arg0)
                 : default_op();
        if (resid > len) {
            mntutil_eprintf("vudex: write left %zu of %zu bytes\n", resid,
                    len);
            rv = EIO;
            break;
        }
        cc->reply.value = (uint32_t)resid;
        break;
    }
    case VUDEX_OP_POLL: {
        int events = rq.arg0;
        rv = ops.vudex_node_poll != nullptr
                 ? ops.vudex_node_poll(pu, cookie, &events)
                 : default_op();
        cc->reply.value = (uint32_t)events;
        break;
    }
    case VUDEX_OP_SEEK:
        rv = ops.vudex_node_seek != nullptr
                 ? ops.vudex_node_seek(pu, cookie, (off_t)rq.off0,
                                       (off_t)rq.off1, &cc->cred)
                 : 0;
        break;
    case VUDEX_OP_INACTIVE:
        rv = ops.vudex_node_inactive != nullptr
                 ? ops.vudex_node_inactive(pu, cookie)
                 : 0;
        break;
    case VUDEX_OP_RECLAIM:
        if (rq.node == VUDEX_ROOT_NODE) {
            rv = EBUSY;
            break;
        }
        rv = ops.vudex_node_reclaim != nullptr
                 ? ops.vudex_node_reclaim(pu, cookie)
                 : 0;
        node_erase(pu, rq.node);
        break;
    case VUDEX_OP_UNMOUNT: {
        if (pu->unmounting) {
            rv = EBUSY; // another unmount is under way
            break;
        }
        // Like a forced unmount: every request that waits (on a peer that
        // may never answer) ends with EINTR, the others end as they run,
        // and nothing new starts.
        pu->unmounting = true;
        fio_end_all(pu, EINTR);
        while (pu->outstanding > 1) {
            pu->runq.push_back(cc);
            cc_yield(cc);
        }
        rv = unmount_fs(pu, rq.arg0);
        if (rv == 0)
            pu->unmounted = true;
        else
            pu->unmounting = false;
        break;
    }
    default:
        rv = EOPNOTSUPP;
        break;
    }
    cc->reply.error = rv;
    if (held != 0) {
        auto it = pu->nodes.find(held);
        if (it != pu->nodes.end())
            it->second.busy--;
    }
}

bool
start_new(vudex_usermount *pu)
{
    // One round: each user with requests waiting has one started, from the
    // user after the one served last, so that what one user sends delays
    // another by one request, however much it sends.
    std::vector<uid_t> round;
    for (auto it = pu->newq.upper_bound(pu->newq_last); it != pu->newq.end();
         ++it)
        round.push_back(it->first);
    for (auto it = pu->newq.begin();
         it != pu->newq.end() && it->first <= pu->newq_last; ++it)
        round.push_back(it->first);
    // But a user whose one request in flight is the one waiting here (a
    // newcomer, one that asks one thing at a time) has its turn first, root
    // before the others: it waits for no round of the users keeping many
    // in flight.  At most half a pass goes to them, so that those still
    // have theirs; a pass is cut at pass_max, so that what arrives
    // meanwhile is read after that many at most.
    std::map<uid_t, size_t> inflight;
    for (const auto &c : pu->conns)
        if (c->pending != 0 && pu->newq.count(c->peer_uid) != 0)
            inflight[c->peer_uid] += c->pending;
    std::vector<uid_t> order;
    if (pu->newq.count(0) != 0 && inflight[0] <= 1)
        order.push_back(0);
    for (uid_t uid : round)
        if (order.size() < pass_max / 2 && uid != 0 && inflight[uid] <= 1)
            order.push_back(uid);
    const size_t first = order.size();
    order.insert(order.end(), round.begin(), round.end());
    size_t started = 0;
    for (size_t k = 0; k < order.size() && started < pass_max; k++) {
        if (pu->unmounted)
            break;
        const uid_t uid = order[k];
        auto it = pu->newq.find(uid);
        if (it == pu->newq.end() ||
            (k >= first &&
             std::find(order.begin(), order.begin() + (long)first, uid) !=
                 order.begin() + (long)first))
            continue;
        vudex_cc *cc = it->second.front();
        it->second.pop_front();
        if (it->second.empty())
            pu->newq.erase(it);
        if (k >= first)
            pu->newq_last = uid;
        started++;
        cc_resume(pu, cc); // what it wakes runs on the next pass
    }
    return !pu->newq.empty();
}

void
conn_dispatch(vudex_usermount *pu, const std::shared_ptr<conn> &c)
{
    size_t pos = 0;
    bool wanting = false; // stopped at a request not yet all there
    while (!c->dead && !conn_full(*c)) {
        if (c->in.size() - pos < sizeof(uint32_t)) {
            wanting = c->in.size() > pos;
            break;
        }
        uint32_t len;
        memcpy(&len, c->in.data() + pos, sizeof(len));
        if (len < sizeof(vudex_proto_req) || len > VUDEX_PROTO_MAXMSG) {
            mntutil_eprintf("vudex: bad request length %u, dropping client\n",
                    len);
            c->dead = true;
            break;
        }
        if (c->in.size() - pos < len) {
            wanting = true;
            break;
        }
        if (!dispatch(pu, c, c->in.data() + pos, len))
            break;
        pos += len;
    }
    c->in.erase(0, pos);
    if (pos > 0)
        c->active_at = now_ms();
    conn_recount(pu, *c);
    // The time the client takes to send the rest of a request is counted
    // from its first byte.
    if (wanting && !c->partial)
        c->partial_since = now_ms();
    c->partial = wanting;
}

// Reads no further than the connection's bound, its user's and the
// server's: what is held unread is less than one request and one buffer.
void
conn_read(vudex_usermount *pu, const std::shared_ptr<conn> &c)
{
    char buf[65536];
    for (;;) {
        conn_dispatch(pu, c);
        bool own;
        if (c->dead || !may_read(pu, *c, &own))
            return;
        ssize_t n = recv(c->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            c->in.append(buf, (size_t)n);
            conn_recount(pu, *c);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        c->dead = true; // end of stream or error
        return;
    }
}

// Takes the connections that wait, a bounded number in one pass so that
// clients that connect without end do not hold up the others.
void
conn_accept(vudex_usermount *pu)
{
    for (int taken = 0; taken < 64; taken++) {
        int fd = accept4(pu->listen_fd, nullptr, nullptr,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd == -1) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                errno == ENOMEM) {
                // Not listened to until a descriptor frees, or a second
                // has passed: the waiting clients stay in the backlog.
                if (!pu->accept_paused)
                    mntutil_eprintf(
                            "vudex: accepting no connections for now: %s\n",
                            strerror(errno));
                pu->accept_paused = true;
                pu->accept_retry = now_ms() + 1000;
            }
            return;
        }
        auto c = std::make_shared<conn>();
        c->id = pu->next_conn++;
        c->fd = fd;
        struct ucred uc;
        socklen_t ul = sizeof(uc);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &ul) == 0) {
            c->peer_uid = uc.uid;
            c->peer_gid = uc.gid;
        }
        c->active_at = now_ms();
        if (const int refused = slot_for(pu, c->peer_uid)) {
            tell_refused(fd, refused);
            close(fd);
            continue;
        }
        gid_t groups[256];
        socklen_t gl = sizeof(groups);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &gl) == 0)
            c->peer_groups.assign(groups, groups + gl / sizeof(gid_t));
        charge(pu, c->peer_uid, conn_record_bytes, 1);
        pu->conns.push_back(c);
    }
}

} // namespace vudex_impl
