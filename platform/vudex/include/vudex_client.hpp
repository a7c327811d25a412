// Client of the vudex stand-in's request channel: sends the requests that a
// kernel would send to a mounted vudex file server.
//
// Every request carries a tag; start() sends one and returns its tag, and
// wait() returns the reply to a tag, keeping replies to other tags for
// later, so that several requests can be outstanding at once.  The
// synchronous helpers return 0 or the server's error number; failures of
// the channel itself throw std::system_error.
#ifndef VUDEX_CLIENT_HPP
#define VUDEX_CLIENT_HPP

#include "vudex.h"
#include "vudex_proto.h"

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace vudex {

struct cred {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;

    cred() = default;
    cred(uint32_t u, uint32_t g, std::vector<uint32_t> gs = {})
        : uid(u), gid(g), groups(std::move(gs)) {}
};

struct reply {
    int error = 0;
    uint32_t flags = 0;
    uint64_t node = 0;
    uint32_t vtype = 0;
    uint32_t value = 0;
    std::string data;
};

// Open modes as the kernel hands them over.
const int FREAD = VUDEX_FREAD;
const int FWRITE = VUDEX_FWRITE;
const int FNONBLOCK = VUDEX_FNONBLOCK;

const uint64_t root_node = VUDEX_ROOT_NODE;

class client {
public:
    // Connects to the file system mounted on mountpoint; timeout_ms bounds
    // the wait for any one reply.
    explicit client(const std::string &mountpoint, int timeout_ms = 30000);
    ~client();
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    // True when a server answers on mountpoint within timeout_ms.
    static bool wait_mounted(const std::string &mountpoint, int timeout_ms);

    // Sends one request; returns its tag.
    uint32_t start(uint32_t op, uint64_t node, const cred &c = cred(),
                   int32_t arg0 = 0, int32_t arg1 = 0, uint32_t count = 0,
                   int64_t off0 = 0, int64_t off1 = 0,
                   const std::string &payload = std::string());
    // Waits for the reply to tag.
    reply wait(uint32_t tag);

    // Looks up a whole path below the mount point ("" is the root).
    int lookup(const std::string &path, uint64_t &node,
               int nameiop = VUDEX_NAMEI_LOOKUP, const cred &c = cred(),
               uint32_t *vtype = nullptr);
    int getattr(uint64_t node, vudex_proto_attr &attr, const cred &c = cred());
    int setattr(uint64_t node, const vudex_proto_attr &attr,
                const cred &c = cred());
    int open(uint64_t node, int mode, const cred &c = cred());
    // Reads at most count bytes into data.
    int read(uint64_t node, size_t count, std::string &data, int ioflag = 0,
             const cred &c = cred());
    // Writes data; *written gets the count taken.
    int write(uint64_t node, const std::string &data, size_t *written,
              int ioflag = 0, const cred &c = cred());
    // Poll, release and unmount go with the caller's own ids (the effective ones
    // at connect time, which the server checks the claim against) unless
    // others are given.
    int poll(uint64_t node, int &events);
    int poll(uint64_t node, int &events, const cred &c);
    int seek(uint64_t node, int64_t oldoff, int64_t newoff,
             const cred &c = cred());
    // Inactive, then reclaim.  *setback tells whether the server asked for
    // the node's reclaim.
    int release(uint64_t node, bool *setback = nullptr);
    int release(uint64_t node, bool *setback, const cred &c);
    int unmount(int flags = 0);

    // An attribute record with every field marked as having no value.
    static vudex_proto_attr no_attr();

private:
    int m_fd;
    uint32_t m_next_tag;
    std::map<uint32_t, reply> m_early;
    cred m_self; // the caller's own ids
    reply receive_one(uint32_t &tag);
};

} // namespace vudex

#endif
