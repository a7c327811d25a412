// Client of the vudex stand-in's request channel.

#include "vudex_client.hpp"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

namespace vudex {

namespace {

// Connects to the stream socket VUDEX_CHANNEL_NAME inside mountpoint and returns its descriptor,
// or -1 with errno as the failing step left it.
int
connect_channel(const std::string &mountpoint)
{
    std::string path = mountpoint + "/" + VUDEX_CHANNEL_NAME;
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    // sun_path must hold the name and its terminating NUL, so a name exactly as long as sun_path
    // is refused as well.
    if (path.size() >= sizeof(sun.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    // errno is saved across close so the caller sees the connect error; the constructor adds a
    // hint for ENOENT and ECONNREFUSED.
    if (connect(fd, (struct sockaddr *)&sun, sizeof(sun)) == -1) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Sends all of buf, going on after short sends and EINTR; MSG_NOSIGNAL turns a closed peer into an
// EPIPE exception instead of a SIGPIPE.
void
write_all(int fd, const std::string &buf)
{
    size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = send(fd, buf.data() + done, buf.size() - done,
                         MSG_NOSIGNAL);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::system_error(errno, std::generic_category(),
                                    "vudex client: send");
        done += (size_t)n;
    }
}

// The server refused the connection, and said why.
[[noreturn]] void
refused(int error)
{
    throw std::system_error(error, std::generic_category(),
                            "vudex client: the server refused the connection");
}

// After a failed send: the server may have refused the connection before
// it went, and said why.
void
check_refused(int fd)
{
    vudex_proto_reply rp;
    // A refusal is a bare reply header with tag 0 and a non-zero error; MSG_DONTWAIT keeps this
    // look from blocking when the server sent nothing.
    if (recv(fd, &rp, sizeof(rp), MSG_DONTWAIT) == (ssize_t)sizeof(rp) &&
        rp.tag == 0 && rp.len == sizeof(rp) && rp.error != 0)
        refused(rp.error);
}

// Reads exactly len bytes or throws; end of stream becomes ECONNRESET.
void
read_all(int fd, void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = recv(fd, static_cast<char *>(buf) + done, len - done, 0);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == 0)
            throw std::system_error(ECONNRESET, std::generic_category(),
                                    "vudex client: channel closed");
        // EAGAIN here comes from the SO_RCVTIMEO the constructor sets, so it is reported as no
        // reply in time.
        if (n == -1)
            throw std::system_error(errno, std::generic_category(),
                                    errno == EAGAIN
                                        ? "vudex client: no reply in time"
                                        : "vudex client: recv");
        done += (size_t)n;
    }
}

} // namespace

client::client(const std::string &mountpoint, int timeout_ms)
    : m_fd(-1), m_next_tag(1), m_self(geteuid(), getegid())
{
    m_fd = connect_channel(mountpoint);
    if (m_fd == -1) {
        int e = errno;
        std::string what = "vudex client: connect " + mountpoint;
        if (e == ENOENT || e == ECONNREFUSED)
            what += " (no server is mounted there: nobody listens on " +
                    mountpoint + "/" + VUDEX_CHANNEL_NAME + ")";
        throw std::system_error(e, std::generic_category(), what);
    }
    // Only receives are bounded: 2500 ms, say, gives 2 s and 500000 us.
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

client::~client()
{
    if (m_fd != -1)
        close(m_fd);
}

bool
client::wait_mounted(const std::string &mountpoint, int timeout_ms)
{
    // Tries to connect every 10 ms until waited reaches timeout_ms; with 25 ms the tries come at
    // 0, 10, 20 and 30 ms, four in all, before it returns false.
    for (int waited = 0;; waited += 10) {
        int fd = connect_channel(mountpoint);
        if (fd != -1) {
            close(fd);
            return true;
        }
        if (waited >= timeout_ms)
            return false;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

uint32_t
client::start(uint32_t op, uint64_t node, const cred &c, int32_t arg0,
              int32_t arg1, uint32_t count, int64_t off0, int64_t off1,
              const std::string &payload)
{
    // Both limits are checked before anything is sent, so a rejected request leaves no partial
    // message on the stream.
    if (c.groups.size() > VUDEX_PROTO_MAXGROUPS)
        throw std::system_error(EINVAL, std::generic_category(),
                                "vudex client: too many groups");
    if (payload.size() > VUDEX_PROTO_MAXDATA + VUDEX_PROTO_MAXPATH)
        throw std::system_error(E2BIG, std::generic_category(),
                                "vudex client: request too large");
    vudex_proto_req rq;
    memset(&rq, 0, sizeof(rq));
    // len counts the header and the payload, which follows the header in the same message.
    rq.len = (uint32_t)(sizeof(rq) + payload.size());
    rq.tag = m_next_tag++;
    // Tags skip 0 on wrapping, because a reply with tag 0 is how the server refuses a connection.
    if (m_next_tag == 0)
        m_next_tag = 1;
    rq.op = op;
    rq.node = node;
    rq.cred.uid = c.uid;
    rq.cred.gid = c.gid;
    rq.cred.ngroups = (uint32_t)c.groups.size();
    for (size_t i = 0; i < c.groups.size(); i++)
        rq.cred.groups[i] = c.groups[i];
    rq.arg0 = arg0;
    rq.arg1 = arg1;
    rq.count = count;
    rq.off0 = off0;
    rq.off1 = off1;
    std::string msg(reinterpret_cast<const char *>(&rq), sizeof(rq));
    msg += payload;
    try {
        write_all(m_fd, msg);
    } catch (const std::system_error &) {
        // A send can fail because the server refused and closed; if its reason is already queued,
        // that reason is thrown instead of the send error.
        check_refused(m_fd);
        throw;
    }
    return rq.tag;
}

reply
client::receive_one(uint32_t &tag)
{
    vudex_proto_reply rp;
    read_all(m_fd, &rp, sizeof(rp));
    // The length is checked before it sizes r.data, so a bad header cannot make the client
    // allocate beyond VUDEX_PROTO_MAXMSG.
    if (rp.len < sizeof(rp) || rp.len > VUDEX_PROTO_MAXMSG)
        throw std::system_error(EPROTO, std::generic_category(),
                                "vudex client: bad reply length");
    if (rp.tag == 0 && rp.len == sizeof(rp) && rp.error != 0)
        refused(rp.error);
    reply r;
    r.error = rp.error;
    r.flags = rp.flags;
    r.node = rp.node;
    r.vtype = rp.vtype;
    r.value = rp.value;
    r.data.resize(rp.len - sizeof(rp));
    if (!r.data.empty())
        read_all(m_fd, &r.data[0], r.data.size());
    tag = rp.tag;
    return r;
}

// Replies may arrive in any order: those for other tags are kept in m_early until a wait for their
// own tag takes them, and each is handed out once.
reply
client::wait(uint32_t tag)
{
    auto it = m_early.find(tag);
    if (it != m_early.end()) {
        reply r = std::move(it->second);
        m_early.erase(it);
        return r;
    }
    for (;;) {
        uint32_t got;
        reply r = receive_one(got);
        if (got == tag)
            return r;
        m_early[got] = std::move(r);
    }
}

int
client::lookup(const std::string &path, uint64_t &node, int nameiop,
               const cred &c, uint32_t *vtype)
{
    // The whole path goes in one request from root_node; node and vtype are set only on success.
    reply r = wait(start(VUDEX_OP_LOOKUP, root_node, c, nameiop, 0, 0, 0, 0,
                         path));
    if (r.error == 0) {
        node = r.node;
        if (vtype != nullptr)
            *vtype = r.vtype;
    }
    return r.error;
}

int
client::getattr(uint64_t node, vudex_proto_attr &attr, const cred &c)
{
    reply r = wait(start(VUDEX_OP_GETATTR, node, c));
    if (r.error == 0) {
        // A successful reply must carry exactly one vudex_proto_attr.
        if (r.data.size() != sizeof(attr))
            throw std::system_error(EPROTO, std::generic_category(),
                                    "vudex client: bad getattr reply");
        memcpy(&attr, r.data.data(), sizeof(attr));
    }
    return r.error;
}

int
client::setattr(uint64_t node, const vudex_proto_attr &attr, const cred &c)
{
    std::string a(reinterpret_cast<const char *>(&attr), sizeof(attr));
    return wait(start(VUDEX_OP_SETATTR, node, c, 0, 0, 0, 0, 0, a)).error;
}

int
client::open(uint64_t node, int mode, const cred &c)
{
    return wait(start(VUDEX_OP_OPEN, node, c, mode)).error;
}

int
client::read(uint64_t node, size_t count, std::string &data, int ioflag,
             const cred &c)
{
    reply r = wait(start(VUDEX_OP_READ, node, c, ioflag, 0, (uint32_t)count));
    data = std::move(r.data);
    return r.error;
}

int
client::write(uint64_t node, const std::string &data, size_t *written,
              int ioflag, const cred &c)
{
    // r.value is what stayed unwritten: 10 bytes sent with value 3 means 7 written; a failure, or
    // a value above the size, reports 0.
    reply r = wait(start(VUDEX_OP_WRITE, node, c, ioflag, 0, 0, 0, 0, data));
    if (written != nullptr)
        *written = r.error == 0 && r.value <= data.size()
                       ? data.size() - r.value
                       : 0;
    return r.error;
}

int
client::poll(uint64_t node, int &events)
{
    return poll(node, events, m_self);
}

int
client::poll(uint64_t node, int &events, const cred &c)
{
    reply r = wait(start(VUDEX_OP_POLL, node, c, events));
    // events is replaced by what the server reported, even when r.error is set.
    events = (int)r.value;
    return r.error;
}

int
client::seek(uint64_t node, int64_t oldoff, int64_t newoff, const cred &c)
{
    return wait(start(VUDEX_OP_SEEK, node, c, 0, 0, 0, oldoff, newoff)).error;
}

int
client::release(uint64_t node, bool *setback)
{
    return release(node, setback, m_self);
}

int
client::release(uint64_t node, bool *setback, const cred &c)
{
    // INACTIVE and then RECLAIM are both always sent; the INACTIVE error wins over the RECLAIM
    // one, and setback comes from the INACTIVE reply.
    reply r = wait(start(VUDEX_OP_INACTIVE, node, c));
    if (setback != nullptr)
        *setback = (r.flags & VUDEX_REPLY_SETBACK) != 0;
    int e = wait(start(VUDEX_OP_RECLAIM, node, c)).error;
    return r.error != 0 ? r.error : e;
}

int
client::unmount(int flags)
{
    // With the caller's own ids, as a kernel knows who asks to unmount.
    return wait(start(VUDEX_OP_UNMOUNT, root_node, m_self, flags)).error;
}

vudex_proto_attr
client::no_attr()
{
    vudex_proto_attr a;
    // Every byte 0xff, so each signed field reads as -1, the value of VNOVAL.
    memset(&a, 0xff, sizeof(a));
    return a;
}

} // namespace vudex
