// The vudex stand-in: initialisation, mount on a request channel, the main
// loop, continuations and frame I/O.

#include "vudex.h"
#include "vudex_impl.hpp"

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VUDEX_ASAN 1
#endif

using namespace vudex_impl;

namespace {

const size_t stack_size = 1024 * 1024;
const size_t max_free_stacks = 8;

// ---------------------------------------------------------------------
// Continuations

void
start_switch(void **fake, const void *bottom, size_t size)
{
#ifdef VUDEX_ASAN
    __sanitizer_start_switch_fiber(fake, bottom, size);
#else
    (void)fake;
    (void)bottom;
    (void)size;
#endif
}

void
finish_switch(void *fake, const void **bottom, size_t *size)
{
#ifdef VUDEX_ASAN
    __sanitizer_finish_switch_fiber(fake, bottom, size);
#else
    (void)fake;
    (void)bottom;
    (void)size;
#endif
}

vudex_cc *starting_cc;

void serve(vudex_cc *cc);

void
cc_entry()
{
    vudex_cc *cc = starting_cc;
    vudex_usermount *pu = cc->pu;
    finish_switch(nullptr, &pu->main_bottom, &pu->main_size);
    serve(cc);
    cc->finished = true;
    start_switch(nullptr, pu->main_bottom, pu->main_size);
    swapcontext(&cc->uc, &pu->main_uc);
    abort(); // never resumed
}

// Suspends the running continuation; returns when the main loop resumes it.
void
cc_yield(vudex_cc *cc)
{
    vudex_usermount *pu = cc->pu;
    start_switch(&cc->asan_fake, pu->main_bottom, pu->main_size);
    swapcontext(&cc->uc, &pu->main_uc);
    finish_switch(cc->asan_fake, &pu->main_bottom, &pu->main_size);
}

void *
stack_get(vudex_usermount *pu)
{
    if (!pu->free_stacks.empty()) {
        void *s = pu->free_stacks.back().first;
        pu->free_stacks.pop_back();
        return s;
    }
    long page = sysconf(_SC_PAGESIZE);
    void *s = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (s == MAP_FAILED)
        return nullptr;
    // A guard page below the stack turns an overflow into a crash.
    mprotect(s, (size_t)page, PROT_NONE);
    return s;
}

void
stack_put(vudex_usermount *pu, void *s)
{
#ifdef VUDEX_ASAN
    // The frames of the ended request never returned: clear their marks.
    long page = sysconf(_SC_PAGESIZE);
    __asan_unpoison_memory_region(static_cast<char *>(s) + page,
                                  stack_size - (size_t)page);
#endif
    if (pu->free_stacks.size() < max_free_stacks)
        pu->free_stacks.emplace_back(s, stack_size);
    else
        munmap(s, stack_size);
}

void send_reply(vudex_usermount *pu, vudex_cc *cc);

void
cc_destroy(vudex_usermount *pu, vudex_cc *cc)
{
    if (cc->stack != nullptr)
        stack_put(pu, cc->stack);
    delete cc;
}

// Runs a continuation until it suspends or ends (main loop only).
void
cc_resume(vudex_usermount *pu, vudex_cc *cc)
{
    if (!cc->started) {
        cc->started = true;
        if (getcontext(&cc->uc) == -1)
            err(1, "vudex: getcontext");
        cc->uc.uc_stack.ss_sp = cc->stack;
        cc->uc.uc_stack.ss_size = cc->stacksize;
        cc->uc.uc_link = nullptr;
        makecontext(&cc->uc, cc_entry, 0);
        starting_cc = cc;
    }
    pu->current = cc;
    void *fake = nullptr;
    start_switch(&fake, cc->stack, cc->stacksize);
    swapcontext(&pu->main_uc, &cc->uc);
    finish_switch(fake, nullptr, nullptr);
    pu->current = nullptr;
    if (cc->finished) {
        send_reply(pu, cc);
        pu->outstanding--;
        cc_destroy(pu, cc);
    }
}

// ---------------------------------------------------------------------
// Replies

void
conn_flush(conn *c)
{
    while (!c->dead && !c->out.empty()) {
        ssize_t n = send(c->fd, c->out.data(), c->out.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->out.erase(0, (size_t)n);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        c->dead = true;
    }
}

void
send_reply(vudex_usermount *, vudex_cc *cc)
{
    conn *c = cc->conn.get();
    if (c == nullptr || c->dead)
        return;
    cc->reply.len = (uint32_t)(sizeof(cc->reply) + cc->reply_data.size());
    cc->reply.tag = cc->req.tag;
    if (cc->setback & (VUDEX_SETBACK_NOREF_N1 | VUDEX_SETBACK_NOREF_N2))
        cc->reply.flags |= VUDEX_REPLY_SETBACK;
    c->out.append(reinterpret_cast<const char *>(&cc->reply),
                  sizeof(cc->reply));
    c->out += cc->reply_data;
    conn_flush(c);
}

// ---------------------------------------------------------------------
// Requests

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
    pu->nodes.erase(id);
}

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

void wake(vudex_usermount *pu, waiter *w, int result);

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
            fprintf(stderr, "vudex: lookup of \"%s\" made no valid node\n",
                    comp.c_str());
            return EINVAL;
        }
        uint64_t id = pu->next_node++;
        node &nn = pu->nodes[id];
        nn.cookie = ni.cookie;
        nn.type = ni.type;
        nn.owner = cc->conn->id;
        made = id;
        if (cn.pcn_consume > left || (!fullpn && cn.pcn_consume != 0)) {
            fprintf(stderr,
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

// Runs one request inside its continuation.
void
serve(vudex_cc *cc)
{
    vudex_usermount *pu = cc->pu;
    const vudex_proto_req &rq = cc->req;
    memset(&cc->reply, 0, sizeof(cc->reply));
    if (pu->flags & VUDEX_FLAG_OPDUMP)
        fprintf(stderr, "vudex: %s node %llu tag %u\n", op_name(rq.op),
                (unsigned long long)rq.node, rq.tag);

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
        std::string buf(rq.count, '\0');
        size_t resid = rq.count;
        rv = ops.vudex_node_read != nullptr
                 ? ops.vudex_node_read(pu, cookie,
                                       reinterpret_cast<uint8_t *>(&buf[0]),
                                       (off_t)rq.off0, &resid, &cc->cred,
                                       rq.arg0)
                 : default_op();
        if (resid > rq.count) {
            fprintf(stderr, "vudex: read left %zu of %u bytes\n", resid,
                    rq.count);
            rv = EIO;
            break;
        }
        if (rv == 0) {
            buf.resize(rq.count - resid);
            cc->reply.value = (uint32_t)buf.size();
            cc->reply_data = std::move(buf);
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
            fprintf(stderr, "vudex: write left %zu of %zu bytes\n", resid,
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
        pu->nodes.erase(rq.node);
        break;
    case VUDEX_OP_UNMOUNT: {
        if (pu->outstanding > 1) {
            rv = EBUSY;
            break;
        }
        // Like the kernel, drop every node before asking the server.
        std::vector<uint64_t> ids;
        for (const auto &n : pu->nodes)
            if (n.first != VUDEX_ROOT_NODE)
                ids.push_back(n.first);
        for (uint64_t id : ids) {
            if (ops.vudex_node_reclaim != nullptr)
                ops.vudex_node_reclaim(pu, pu->nodes[id].cookie);
            pu->nodes.erase(id);
        }
        rv = ops.vudex_fs_unmount != nullptr
                 ? ops.vudex_fs_unmount(pu, rq.arg0)
                 : 0;
        if (rv == 0)
            pu->unmounted = true;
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
peer_has_group(const conn &c, gid_t g)
{
    if (g == c.peer_gid)
        return true;
    return std::find(c.peer_groups.begin(), c.peer_groups.end(), g) !=
           c.peer_groups.end();
}

// Checks and starts one request from a connection.
void
dispatch(vudex_usermount *pu, const std::shared_ptr<conn> &c,
         const char *msg, size_t len)
{
    vudex_cc *cc = new (std::nothrow) vudex_cc;
    if (cc == nullptr) {
        c->dead = true;
        return;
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
    }
    if (error == 0) {
        cc->cred.uid = pc.uid;
        cc->cred.gid = pc.gid;
        cc->cred.ngroups = (short)pc.ngroups;
        for (uint32_t i = 0; i < pc.ngroups; i++)
            cc->cred.groups[i] = pc.groups[i];
        if (!pu->mounted || pu->unmounted)
            error = ENXIO;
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
        return;
    }
    pu->outstanding++;
    pu->runq.push_back(cc);
}

void
conn_read(vudex_usermount *pu, const std::shared_ptr<conn> &c)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            c->in.append(buf, (size_t)n);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        c->dead = true; // end of stream or error
        break;
    }
    size_t pos = 0;
    while (c->in.size() - pos >= sizeof(uint32_t)) {
        uint32_t len;
        memcpy(&len, c->in.data() + pos, sizeof(len));
        if (len < sizeof(vudex_proto_req) || len > VUDEX_PROTO_MAXMSG) {
            fprintf(stderr, "vudex: bad request length %u, dropping client\n",
                    len);
            c->dead = true;
            break;
        }
        if (c->in.size() - pos < len)
            break;
        dispatch(pu, c, c->in.data() + pos, len);
        pos += len;
    }
    c->in.erase(0, pos);
}

void
conn_accept(vudex_usermount *pu)
{
    for (;;) {
        int fd = accept4(pu->listen_fd, nullptr, nullptr,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd == -1)
            return;
        auto c = std::make_shared<conn>();
        c->id = pu->next_conn++;
        c->fd = fd;
        struct ucred uc;
        socklen_t ul = sizeof(uc);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &ul) == 0) {
            c->peer_uid = uc.uid;
            c->peer_gid = uc.gid;
        }
        gid_t groups[256];
        socklen_t gl = sizeof(groups);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &gl) == 0)
            c->peer_groups.assign(groups, groups + gl / sizeof(gid_t));
        pu->conns.push_back(c);
    }
}

// ---------------------------------------------------------------------
// Frame I/O

int
map_revents(short re)
{
    int ev = 0;
    if (re & (POLLIN | POLLHUP))
        ev |= VUDEX_FBIO_READ;
    if (re & POLLOUT)
        ev |= VUDEX_FBIO_WRITE;
    if (re & (POLLERR | POLLNVAL))
        ev |= VUDEX_FBIO_ERROR;
    return ev;
}

void
wake(vudex_usermount *pu, waiter *w, int result)
{
    w->result = result;
    pu->runq.push_back(w->cc);
}

void
fio_ready(vudex_usermount *pu, int fd, short re)
{
    auto it = pu->fios.find(fd);
    if (it == pu->fios.end())
        return;
    fio &f = it->second;
    bool rd_blocked = false, wr_blocked = false;
    for (auto wi = f.waiters.begin(); wi != f.waiters.end();) {
        waiter *w = *wi;
        bool done_waiting = false;
        if (re & POLLNVAL) {
            if (w->kind == WAIT_EVENT)
                w->what = VUDEX_FBIO_ERROR;
            wake(pu, w, w->kind == WAIT_EVENT ? 0 : EBADF);
            done_waiting = true;
        } else if (w->kind == WAIT_RECV && f.rd && !rd_blocked &&
                   (re & (POLLIN | POLLHUP | POLLERR))) {
            int done = 0;
            int r = pu->rf != nullptr ? pu->rf(pu, w->fb, fd, &done) : EINVAL;
            if (r != 0 || done) {
                wake(pu, w, r);
                done_waiting = true;
            } else
                rd_blocked = true;
        } else if (w->kind == WAIT_SEND && f.wr && !wr_blocked &&
                   (re & (POLLOUT | POLLHUP | POLLERR))) {
            int done = 0;
            int r = pu->wf != nullptr ? pu->wf(pu, w->fb, fd, &done) : EINVAL;
            if (r != 0 || done) {
                wake(pu, w, r);
                done_waiting = true;
            } else
                wr_blocked = true;
        } else if (w->kind == WAIT_EVENT) {
            int seen = map_revents(re) & (w->what | VUDEX_FBIO_ERROR);
            // A hang-up wakes even a waiter that asked only for writing.
            if (seen == 0 && (re & POLLHUP))
                seen = VUDEX_FBIO_ERROR;
            if (seen != 0) {
                w->what = seen;
                wake(pu, w, 0);
                done_waiting = true;
            }
        } else if (w->kind == WAIT_RECV) {
            rd_blocked = true;
        } else if (w->kind == WAIT_SEND) {
            wr_blocked = true;
        }
        wi = done_waiting ? f.waiters.erase(wi) : std::next(wi);
    }
}

short
fio_events(const fio &f)
{
    short ev = 0;
    for (const waiter *w : f.waiters) {
        if (w->kind == WAIT_RECV && f.rd)
            ev |= POLLIN;
        else if (w->kind == WAIT_SEND && f.wr)
            ev |= POLLOUT;
        else if (w->kind == WAIT_EVENT) {
            if (w->what & VUDEX_FBIO_READ)
                ev |= POLLIN;
            if (w->what & VUDEX_FBIO_WRITE)
                ev |= POLLOUT;
            if (w->what & VUDEX_FBIO_ERROR)
                ev |= POLLERR;
        }
    }
    return ev;
}

int
enqueue(vudex_cc *cc, int fd, wait_kind kind, vudex_framebuf *fb, int what,
        int *seen)
{
    vudex_usermount *pu = cc->pu;
    auto it = pu->fios.find(fd);
    if (it == pu->fios.end() || pu->current != cc)
        return EBADF;
    // Nobody is left to wait for: the requester has gone.
    if (cc->conn != nullptr && cc->conn->dead)
        return EINTR;
    waiter w;
    w.cc = cc;
    w.kind = kind;
    w.fb = fb;
    w.what = what;
    it->second.waiters.push_back(&w);
    cc_yield(cc);
    if (seen != nullptr)
        *seen = w.what;
    return w.result;
}

// ---------------------------------------------------------------------
// Signals: the loop hook and the set-up for the wait run with every
// asynchronous signal blocked, and the wait itself unblocks them, so a
// signal that arrives just before the wait still ends it at once.

void
block_signals(sigset_t *old)
{
    sigset_t all;
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&all, s);
    sigprocmask(SIG_BLOCK, &all, old);
}

void
daemon_report(vudex_usermount *pu, int error)
{
    if (pu->daemon_fd == -1)
        return;
    ssize_t r = write(pu->daemon_fd, &error, sizeof(error));
    (void)r;
    close(pu->daemon_fd);
    pu->daemon_fd = -1;
}

} // namespace

// -------------------------------------------------------------------------
// Public interface

extern "C" void
vudex_vattr_null(struct vattr *va)
{
    va->va_type = VNON;
    va->va_mode = (mode_t)VNOVAL;
    va->va_nlink = (nlink_t)VNOVAL;
    va->va_uid = (uid_t)VNOVAL;
    va->va_gid = (gid_t)VNOVAL;
    va->va_fsid = (uint64_t)VNOVAL;
    va->va_fileid = (uint64_t)VNOVAL;
    va->va_size = (uint64_t)VNOVAL;
    va->va_blocksize = VNOVAL;
    va->va_atime.tv_sec = va->va_mtime.tv_sec = va->va_ctime.tv_sec =
        va->va_birthtime.tv_sec = VNOVAL;
    va->va_atime.tv_nsec = va->va_mtime.tv_nsec = va->va_ctime.tv_nsec =
        va->va_birthtime.tv_nsec = VNOVAL;
    va->va_gen = (uint64_t)VNOVAL;
    va->va_flags = (uint64_t)VNOVAL;
    va->va_rdev = (uint64_t)VNOVAL;
    va->va_bytes = (uint64_t)VNOVAL;
    va->va_filerev = (uint64_t)VNOVAL;
    va->va_vaflags = 0;
}

extern "C" int
vudex_cred_getuid(const struct vudex_cred *cred, uid_t *uid)
{
    if (cred == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    *uid = cred->uid;
    return 0;
}

extern "C" int
vudex_cred_getgid(const struct vudex_cred *cred, gid_t *gid)
{
    if (cred == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    *gid = cred->gid;
    return 0;
}

extern "C" int
vudex_cred_getgroups(const struct vudex_cred *cred, gid_t *groups,
                     short *ngroups)
{
    if (cred == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    short n = std::min(*ngroups, cred->ngroups);
    if (n < 0)
        n = 0;
    for (short i = 0; i < n; i++)
        groups[i] = cred->groups[i];
    *ngroups = n;
    return 0;
}

extern "C" int
vudex_cred_isjuggernaut(const struct vudex_cred *cred)
{
    return cred != nullptr && cred->uid == 0;
}

extern "C" void
vudex_newinfo_setcookie(struct vudex_newinfo *ni, vudex_cookie_t cookie)
{
    ni->cookie = cookie;
    ni->cookie_set = true;
}

extern "C" void
vudex_newinfo_setvtype(struct vudex_newinfo *ni, enum vtype type)
{
    ni->type = type;
}

extern "C" void
vudex_newinfo_setsize(struct vudex_newinfo *ni, uint64_t size)
{
    ni->size = size;
}

extern "C" void
vudex_ops_init(struct vudex_ops *ops)
{
    memset(ops, 0, sizeof(*ops));
}

extern "C" int
vudex_fsnop_unmount(struct vudex_usermount *, int)
{
    return 0;
}

extern "C" int
vudex_fsnop_statvfs(struct vudex_usermount *, struct statvfs *sv)
{
    memset(sv, 0, sizeof(*sv));
    sv->f_bsize = 512;
    sv->f_frsize = 512;
    sv->f_namemax = 255;
    return 0;
}

extern "C" int
vudex_fsnop_sync(struct vudex_usermount *, int, const struct vudex_cred *)
{
    return 0;
}

extern "C" const struct mntopt vudexmopts[] = {
    MOPT_RDONLY,
    MOPT_RO,
    MOPT_RW,
    MOPT_NOSUID,
    MOPT_NODEV,
    MOPT_NOEXEC,
    MOPT_SYNC,
    MOPT_ASYNC,
    MOPT_NOATIME,
    {"opdump", 0, (int)VUDEX_FLAG_OPDUMP, 1},
    {"namecache", 1, VUDEX_KFLAG_NOCACHE_NAME, 1},
    {"pagecache", 1, VUDEX_KFLAG_NOCACHE_PAGE, 1},
    MOPT_NULL,
};

extern "C" struct vudex_usermount *
_vudex_init52(int version, struct vudex_ops *ops, const char *mntfromname,
              const char *fstype, void *priv, uint32_t flags)
{
    if (version != VUDEX_VERSION || ops == nullptr || fstype == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    vudex_usermount *pu = new (std::nothrow) vudex_usermount;
    if (pu == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pu->ops = *ops;
    pu->mntfrom = mntfromname != nullptr ? mntfromname : "";
    pu->fstype = fstype;
    pu->priv = priv;
    pu->flags = flags;
    return pu;
}

extern "C" void *
vudex_getspecific(struct vudex_usermount *pu)
{
    return pu->priv;
}

extern "C" uint32_t
vudex_getflags(struct vudex_usermount *pu)
{
    return pu->flags;
}

extern "C" void
vudex_ml_setloopfn(struct vudex_usermount *pu, vudex_ml_loop_fn fn)
{
    pu->loopfn = fn;
}

extern "C" int
vudex_daemon(struct vudex_usermount *pu, int nochdir, int noclose)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) == -1)
        return -1;
    pid_t pid = fork();
    if (pid == -1) {
        int e = errno;
        close(p[0]);
        close(p[1]);
        errno = e;
        return -1;
    }
    if (pid != 0) {
        // Wait for the child's word on the mount.
        close(p[1]);
        int status = -1;
        ssize_t n;
        do
            n = read(p[0], &status, sizeof(status));
        while (n == -1 && errno == EINTR);
        _exit(n == (ssize_t)sizeof(status) && status == 0 ? 0 : 1);
    }
    close(p[0]);
    pu->daemon_fd = p[1];
    if (setsid() == -1)
        return -1;
    if (!nochdir && chdir("/") == -1)
        return -1;
    if (!noclose) {
        int fd = open("/dev/null", O_RDWR);
        if (fd == -1)
            return -1;
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2)
            close(fd);
    }
    return 0;
}

extern "C" int
vudex_mount(struct vudex_usermount *pu, const char *dir, int mntflags,
            vudex_cookie_t rootcookie)
{
    int error = 0;
    struct stat st;
    struct sockaddr_un sun;
    int fd = -1;

    if (pu->mounted) {
        error = EBUSY;
        goto out;
    }
    if (stat(dir, &st) == -1) {
        error = errno;
        goto out;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
        goto out;
    }
    pu->mountpoint = dir;
    pu->chanpath = pu->mountpoint + "/" + VUDEX_CHANNEL_NAME;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    if (pu->chanpath.size() >= sizeof(sun.sun_path)) {
        error = ENAMETOOLONG;
        goto out;
    }
    memcpy(sun.sun_path, pu->chanpath.c_str(), pu->chanpath.size() + 1);

    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        error = errno;
        goto out;
    }
    if (bind(fd, (struct sockaddr *)&sun, sizeof(sun)) == -1) {
        if (errno != EADDRINUSE) {
            error = errno;
            goto out;
        }
        // A channel is there: busy if someone serves it, else stale.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool alive = probe != -1 &&
                     connect(probe, (struct sockaddr *)&sun, sizeof(sun)) == 0;
        if (probe != -1)
            close(probe);
        if (alive) {
            error = EBUSY;
            goto out;
        }
        struct stat cst;
        if (lstat(pu->chanpath.c_str(), &cst) == -1 || !S_ISSOCK(cst.st_mode) ||
            unlink(pu->chanpath.c_str()) == -1 ||
            bind(fd, (struct sockaddr *)&sun, sizeof(sun)) == -1) {
            error = errno != 0 ? errno : EBUSY;
            goto out;
        }
    }
    // Anyone may talk to the file system; what they may claim is checked
    // per request against the peer's credentials.
    if (chmod(pu->chanpath.c_str(), 0666) == -1 || listen(fd, 128) == -1) {
        error = errno;
        unlink(pu->chanpath.c_str());
        goto out;
    }
    pu->listen_fd = fd;
    fd = -1;
    pu->mntflags = mntflags;
    pu->nodes[VUDEX_ROOT_NODE] = vudex_impl::node{rootcookie, VDIR};
    pu->mounted = true;

out:
    if (fd != -1)
        close(fd);
    daemon_report(pu, error);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

extern "C" int
vudex_mainloop(struct vudex_usermount *pu)
{
    if (!pu->mounted) {
        errno = ENXIO;
        return -1;
    }
    std::vector<pollfd> pfds;
    std::vector<std::shared_ptr<conn>> pconns;
    std::vector<int> pfios;

    while (!pu->unmounted) {
        // Ended connections first: what they left waiting is run below.
        for (auto it = pu->conns.begin(); it != pu->conns.end();) {
            conn &c = **it;
            if (!c.dead) {
                ++it;
                continue;
            }
            close(c.fd);
            c.fd = -1;
            conn_gone(pu, &c);
            it = pu->conns.erase(it);
        }

        // Run what is ready: new requests and resumed ones.
        while (!pu->runq.empty() && !pu->unmounted) {
            vudex_cc *cc = pu->runq.front();
            pu->runq.pop_front();
            cc_resume(pu, cc);
        }
        if (pu->unmounted)
            break;
        reap_orphans(pu);

        sigset_t old;
        block_signals(&old);
        if (pu->loopfn != nullptr)
            pu->loopfn(pu);

        pfds.clear();
        pconns.clear();
        pfios.clear();
        pfds.push_back(pollfd{pu->listen_fd, POLLIN, 0});
        // A connection that ended while requests ran is closed on the next
        // pass, without waiting.
        bool again = false;
        for (const auto &cp : pu->conns) {
            if (cp->dead) {
                again = true;
                continue;
            }
            short ev = POLLIN;
            if (!cp->out.empty())
                ev |= POLLOUT;
            pfds.push_back(pollfd{cp->fd, ev, 0});
            pconns.push_back(cp);
        }
        for (const auto &f : pu->fios) {
            short ev = fio_events(f.second);
            if (ev == 0)
                continue;
            pfds.push_back(pollfd{f.first, ev, 0});
            pfios.push_back(f.first);
        }

        const struct timespec now = {0, 0};
        int n = ppoll(pfds.data(), pfds.size(),
                      again || !pu->runq.empty() ? &now : nullptr, &old);
        int saved = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (n == -1) {
            if (saved == EINTR)
                continue;
            errno = saved;
            return -1;
        }

        size_t i = 1 + pconns.size();
        for (int fd : pfios) {
            short re = pfds[i++].revents;
            if (re != 0)
                fio_ready(pu, fd, re);
        }
        for (size_t k = 0; k < pconns.size(); k++) {
            short re = pfds[1 + k].revents;
            if (re & POLLOUT)
                conn_flush(pconns[k].get());
            if (re & (POLLIN | POLLHUP | POLLERR))
                conn_read(pu, pconns[k]);
        }
        if (pfds[0].revents & POLLIN)
            conn_accept(pu);
    }

    // Unmounted: deliver the last replies, then take the channel down.
    for (auto &c : pu->conns) {
        if (!c->dead && !c->out.empty()) {
            int fl = fcntl(c->fd, F_GETFL);
            fcntl(c->fd, F_SETFL, fl & ~O_NONBLOCK);
            while (!c->out.empty()) {
                ssize_t w = send(c->fd, c->out.data(), c->out.size(),
                                 MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                c->out.erase(0, (size_t)w);
            }
        }
        close(c->fd);
        c->fd = -1;
    }
    pu->conns.clear();
    unlink(pu->chanpath.c_str());
    close(pu->listen_fd);
    pu->listen_fd = -1;
    pu->mounted = false;
    // Requests still suspended can never complete now.
    for (vudex_cc *cc : pu->runq)
        cc_destroy(pu, cc);
    pu->runq.clear();
    return 0;
}

extern "C" struct vudex_cc *
vudex_cc_getcc(struct vudex_usermount *pu)
{
    return pu->current;
}

extern "C" void
vudex_setback(struct vudex_cc *cc, int what)
{
    if (cc != nullptr)
        cc->setback |= what;
}

extern "C" int
vudex_framev_init(struct vudex_usermount *pu, vudex_framev_readframe_fn rf,
                  vudex_framev_writeframe_fn wf, vudex_framev_cmpframe_fn cmp,
                  vudex_framev_gotframe_fn got,
                  vudex_framev_fdnotify_fn notify)
{
    if (cmp != nullptr || got != nullptr || notify != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    pu->rf = rf;
    pu->wf = wf;
    pu->framev = true;
    return 0;
}

extern "C" int
vudex_framev_addfd(struct vudex_usermount *pu, int fd, int what)
{
    if (!pu->framev || fd < 0 ||
        (what & ~(VUDEX_FBIO_READ | VUDEX_FBIO_WRITE)) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (pu->fios.count(fd) != 0) {
        errno = EEXIST;
        return -1;
    }
    fio &f = pu->fios[fd];
    f.rd = (what & VUDEX_FBIO_READ) != 0;
    f.wr = (what & VUDEX_FBIO_WRITE) != 0;
    return 0;
}

extern "C" int
vudex_framev_removefd(struct vudex_usermount *pu, int fd, int error)
{
    auto it = pu->fios.find(fd);
    if (it == pu->fios.end()) {
        errno = ENXIO;
        return -1;
    }
    for (waiter *w : it->second.waiters) {
        if (w->kind == WAIT_EVENT)
            w->what = VUDEX_FBIO_ERROR;
        wake(pu, w, w->kind == WAIT_EVENT ? 0 : (error != 0 ? error : ECONNRESET));
    }
    pu->fios.erase(it);
    return 0;
}

extern "C" int
vudex_framev_enablefd(struct vudex_usermount *pu, int fd, int what)
{
    auto it = pu->fios.find(fd);
    if (it == pu->fios.end()) {
        errno = ENXIO;
        return -1;
    }
    if (what & VUDEX_FBIO_READ)
        it->second.rd = true;
    if (what & VUDEX_FBIO_WRITE)
        it->second.wr = true;
    return 0;
}

extern "C" int
vudex_framev_disablefd(struct vudex_usermount *pu, int fd, int what)
{
    auto it = pu->fios.find(fd);
    if (it == pu->fios.end()) {
        errno = ENXIO;
        return -1;
    }
    if (what & VUDEX_FBIO_READ)
        it->second.rd = false;
    if (what & VUDEX_FBIO_WRITE)
        it->second.wr = false;
    return 0;
}

// A frame to receive into, or to send, from its start when fd is ready.
static int
enqueue_direct(struct vudex_cc *cc, int fd, struct vudex_framebuf *fb,
               wait_kind wait)
{
    if (cc == nullptr || fb == nullptr) {
        errno = EINVAL;
        return -1;
    }
    fb->off = 0;
    int r = enqueue(cc, fd, wait, fb, 0, nullptr);
    if (r != 0) {
        errno = r;
        return -1;
    }
    return 0;
}

extern "C" int
vudex_framev_enqueue_directreceive(struct vudex_cc *cc, int fd,
                                   struct vudex_framebuf *fb, int)
{
    return enqueue_direct(cc, fd, fb, WAIT_RECV);
}

extern "C" int
vudex_framev_enqueue_directsend(struct vudex_cc *cc, int fd,
                                struct vudex_framebuf *fb, int)
{
    return enqueue_direct(cc, fd, fb, WAIT_SEND);
}

extern "C" int
vudex_framev_enqueue_waitevent(struct vudex_cc *cc, int fd, int *what)
{
    if (cc == nullptr || what == nullptr ||
        (*what & (VUDEX_FBIO_READ | VUDEX_FBIO_WRITE | VUDEX_FBIO_ERROR)) == 0)
        return EINVAL;
    int seen = 0;
    int r = enqueue(cc, fd, WAIT_EVENT, nullptr, *what, &seen);
    if (r != 0)
        return r;
    *what = seen;
    return 0;
}
