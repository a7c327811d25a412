// Replies of the vudex stand-in: queued on the requester's connection and
// sent as far as it takes them without waiting.

#include "vudex.h"
#include "vudex_impl.hpp"

#include <errno.h>
#include <sys/socket.h>

namespace vudex_impl {

// Sends queued replies without blocking: a would-block leaves the rest in out for a later call,
// while a zero send or any other error marks the connection dead.
void
conn_flush(vudex_usermount *pu, conn *c)
{
    while (!c->dead && !c->out.empty()) {
        ssize_t n = send(c->fd, c->out.data(), c->out.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->out.erase(0, (size_t)n);
            // Recounted after each send so the user's memory charge follows the shrinking buffer.
            conn_recount(pu, *c);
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
send_reply(vudex_usermount *pu, vudex_cc *cc)
{
    conn *c = cc->conn.get();
    if (c == nullptr || c->dead)
        return;
    // len counts the header plus the data, and the tag echoes the request's so the client can
    // match replies that arrive out of order.
    cc->reply.len = (uint32_t)(sizeof(cc->reply) + cc->reply_data.size());
    cc->reply.tag = cc->req.tag;
    if (cc->setback & (VUDEX_SETBACK_NOREF_N1 | VUDEX_SETBACK_NOREF_N2))
        cc->reply.flags |= VUDEX_REPLY_SETBACK;
    c->out.append(reinterpret_cast<const char *>(&cc->reply),
                  sizeof(cc->reply));
    c->out += cc->reply_data;
    // Swapping with an empty string releases the data's memory, not just its contents.
    std::string().swap(cc->reply_data);
    c->active_at = now_ms();
    conn_recount(pu, *c);
    conn_flush(pu, c);
}

} // namespace vudex_impl
