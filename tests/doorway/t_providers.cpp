// doorway: the tcp, file, rfilter and wfilter providers and the data
// transfer on opened nodes, driven through the vudex stand-in's client.

#include <vup-c++.hpp>

#include "fixture.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using dwt::server;
using vudex::client;

namespace {

// Credentials with uid and gid 65534, used as the unprivileged requester; the id and file cases
// check that the server acts with exactly these ids.
const vudex::cred nobody(65534, 65534);

using dwt::open_path;

// Everything up to the end of the stream.
std::string
read_to_end(client &c, uint64_t node)
{
    // all gathers the whole stream, while data is replaced by each read's answer.
    std::string all, data;
    // At most 1000 reads of 4096 bytes (about 4 MB), so a source that never ends fails the case
    // with "no end of stream" instead of hanging it.
    for (int i = 0; i < 1000; i++) {
        int e = c.read(node, 4096, data);
        // Any nonzero errno fails the case at once with its text; an error is never taken as the
        // end of the stream.
        if (e != 0)
            VUP_FAIL("read failed: " + std::string(strerror(e)));
        // An empty answer marks the end of the stream: for "for all\n", the first read returns
        // those 8 bytes, the second returns nothing, and the function returns "for all\n".
        if (data.empty())
            return all;
        all += data;
    }
    VUP_FAIL("no end of stream");
}

std::string
tcp_key(const std::string &host, int port, const std::string &rest = "")
{
    return "tcp/" + host + "/" + std::to_string(port) + rest;
}

} // namespace

class vupu_tc_tcp : public dwt::root_server_tc {
    void head() override
    {
        set_common("tcp: blocking and non-blocking reads and writes, poll, "
                   "end of stream, against a loopback peer");
    }
    // Opens one read-write connection to a loopback listener and takes it through empty reads,
    // pending reads, poll, partial and blocking writes, the end of the stream and release, in that
    // order.
    void body() const override
    {
        dwt::listener l;
        // Keys that begin with "tcp/" go to the tcp provider, which receives them with "tcp/"
        // taken off.
        server s(doorway(), "tcp/ tcp tcp/\n");
        // Plain calls wait for their reply; start followed by wait lets a request stay pending
        // while other requests are sent.
        client c(s.mountpoint(), dwt::reply_wait);
        int e;
        // e is set by open_path, and node is used by every later operation on this connection.
        uint64_t node = open_path(c, tcp_key("127.0.0.1", l.port()),
                                  vudex::FREAD | vudex::FWRITE, &e);
        VUP_CHECK_EQUAL(e, 0);
        // Once the open succeeds, the connection exists in the listener's queue; accepting it
        // gives the peer socket that the case writes to and reads from.
        int peer = l.accept_one();
        VUP_CHECK(peer != -1);

        std::string data;
        // Nothing has been sent yet, so a non-blocking read of 10 bytes must answer EAGAIN instead
        // of waiting.
        VUP_CHECK_EQUAL(c.read(node, 10, data, VUDEX_IO_NDELAY), EAGAIN);

        // A read of 0 bytes answers 0 at once, blocking or not, with
        // nothing waiting and with data waiting (which it leaves).
        for (bool waiting : {false, true}) {
            // On the second pass 1000 'a' bytes are waiting before the zero-length reads, and they
            // must still be there for the read checked at 191.
            if (waiting)
                dwt::send_all(peer, std::string(1000, 'a'));
            for (int ioflag : {0, VUDEX_IO_NDELAY}) {
                // The label names which of the four combinations failed.
                const std::string label = std::string(waiting ? "data" : "idle") +
                                          (ioflag ? ", non-blocking: " : ": ");
                // data is set to "x" first, so the check shows that a zero-length read empties the
                // buffer instead of leaving the old contents.
                data = "x";
                // The error is compared as strerror text together with the data, so a failure
                // shows both in one message.
                int r = c.read(node, 0, data, ioflag);
                VUP_CHECK_EQUAL(label + strerror(r) + " [" + data + "]",
                                label + strerror(0) + " []");
            }
        }

        // A blocking read of 4096 bytes answers with what has come; with
        // nothing there it waits for data, and other requests are served
        // meanwhile.
        VUP_CHECK_EQUAL(c.read(node, 4096, data), 0);
        // All 1000 bytes sent earlier are still there: none of the four zero-length reads took
        // any.
        VUP_CHECK(data == std::string(1000, 'a'));
        // A blocking 4096-byte read is started without waiting for it; with an empty connection it
        // stays pending.
        uint32_t tag = c.start(VUDEX_OP_READ, node, vudex::cred(), 0, 0, 4096);
        vudex_proto_attr a;
        // The server answers getattr while the read is pending, so it is not blocked on that read.
        VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
        // The bytes are sent only after getattr has returned, so the pending read cannot have been
        // answered any earlier.
        dwt::send_all(peer, "bbb");
        // The pending read answers with the 3 bytes that came, not the 4096 it asked for.
        vudex::reply r = c.wait(tag);
        VUP_CHECK_EQUAL(r.error, 0);
        VUP_CHECK_EQUAL(r.data, "bbb");

        // Poll waits for data; a non-blocking read then takes what is there.
        tag = c.start(VUDEX_OP_POLL, node, vudex::cred(), VUDEX_POLLIN);
        // As with the read above, getattr is answered while the poll is pending, and data is sent
        // only after that.
        VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
        dwt::send_all(peer, "xyz");
        r = c.wait(tag);
        VUP_CHECK_EQUAL(r.error, 0);
        // The poll reply's value carries the ready events, which must be exactly POLLIN.
        VUP_CHECK_EQUAL(r.value, (uint32_t)VUDEX_POLLIN);
        // Poll has reported the connection readable, so a non-blocking read takes "xyz" and does
        // not answer EAGAIN.
        VUP_CHECK_EQUAL(c.read(node, 100, data, VUDEX_IO_NDELAY), 0);
        VUP_CHECK_EQUAL(data, "xyz");

        // events is passed in with the events asked for and holds the ready ones on return; a
        // connection with nothing queued is writable at once.
        int events = VUDEX_POLLOUT;
        VUP_CHECK_EQUAL(c.poll(node, events), 0);
        VUP_CHECK_EQUAL(events, VUDEX_POLLOUT);

        size_t written = 0;
        // written receives the number of bytes the connection took.
        VUP_CHECK_EQUAL(c.write(node, "hello", &written), 0);
        VUP_CHECK_EQUAL(written, 5u);
        VUP_CHECK_EQUAL(dwt::recv_n(peer, 5), "hello");

        // A stream has no position, so seeking answers ESPIPE.
        VUP_CHECK_EQUAL(c.seek(node, 0, 10), ESPIPE);

        // Non-blocking writes until the connection is full: each lowers
        // the count by what it took, and the peer gets exactly that.
        std::string chunk(256 * 1024, 'w');
        // total counts the bytes the connection took, so the peer's reads can be checked against
        // it byte for byte.
        size_t total = 0;
        bool full = false;
        // The peer does not read during this loop, so the socket buffers fill up; the bound of 256
        // writes of 256 KiB (64 MiB) ends a connection that never fills, and the check at 238 then
        // fails.
        for (int i = 0; i < 256 && !full; i++) {
            written = 0;
            e = c.write(node, chunk, &written, VUDEX_IO_NDELAY);
            // EAGAIN comes only when nothing fitted; a write that fitted in part answers 0 with a
            // smaller written count.
            if (e == EAGAIN) {
                full = true;
                VUP_CHECK_EQUAL(written, 0u);
            } else {
                VUP_CHECK_EQUAL(e, 0);
                VUP_CHECK(written > 0 && written <= chunk.size());
                total += written;
            }
        }
        VUP_CHECK(full);
        VUP_CHECK(total > 0);
        // The peer must receive exactly total 'w' bytes, no more and no fewer; this also drains
        // the connection before the blocking write below.
        VUP_CHECK_EQUAL(dwt::recv_n(peer, total), std::string(total, 'w'));

        // A blocking write larger than the connection takes waits for the
        // peer; other requests are served meanwhile.
        std::string big(8 * 1024 * 1024 / 8, 'B');
        // 1 MiB of 'B' (8*1024*1024/8 = 1048576 bytes) is sent as a pending write, with the data
        // as start's last argument.
        tag = c.start(VUDEX_OP_WRITE, node, vudex::cred(), 0, 0, 0, 0, 0, big);
        // getattr is answered while the write waits for room in the connection.
        VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
        // Reading the whole 1 MiB on the peer side makes room, which is what lets the pending
        // write finish.
        VUP_CHECK_EQUAL(dwt::recv_n(peer, big.size()), big);
        r = c.wait(tag);
        VUP_CHECK_EQUAL(r.error, 0);
        VUP_CHECK_EQUAL(r.value, 0u);

        // The peer ends the stream after some data: that data, then 0 bytes.
        dwt::send_all(peer, "end");
        // Shutting down for writing half-closes the connection: the peer sends no more, and the
        // server sees the end of the stream after "end".
        shutdown(peer, SHUT_WR);
        VUP_CHECK_EQUAL(c.read(node, 100, data), 0);
        VUP_CHECK_EQUAL(data, "end");
        // After the end of the stream, a read answers 0 with empty data, which is the end marker
        // read_to_end relies on.
        VUP_CHECK_EQUAL(c.read(node, 100, data), 0);
        VUP_CHECK_EQUAL(data, "");

        VUP_CHECK_EQUAL(c.release(node), 0);
        // The release closed our end of the connection.
        VUP_CHECK_EQUAL(dwt::recv_n(peer, 1), "");
        // The peer socket belongs to the case, and the case closes it.
        close(peer);
        // The server must stop with status 0.
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_tcp() : root_server_tc("tcp") {}
};

class vupu_tc_short_reads : public dwt::root_server_tc {
    void head() override
    {
        set_common("A read answers with what a connection or a pipe has, "
                   "waiting only while nothing came: a peer that sends a "
                   "line and stays open, and a read filter that prints a "
                   "line and goes on running, are read at once, as root "
                   "and as a user; vudexctl cat prints the peer's line "
                   "while the peer stays open");
        // The case may take 120 seconds, far more than the reads below should need.
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        // Nothing here may wait for the wait time-out: on a tree that
        // waits for all it asks, the reads wait until the case runs out.
        setenv("VUDEX_WAIT_TIMEOUT_MS", "3600000", 1);
        // The directory must be searchable so that the second pass, as another user, can reach
        // line.sh and the mount.
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        // The script prints one line and then execs sleep 600, so its pipe stays open; a read that
        // returns "first\n" shows the read does not wait for 4096 bytes or for the end.
        dwt::write_file("line.sh", "#!/bin/sh\necho first\nexec sleep 600\n",
                        0755);
        VUP_CHECK_EQUAL(chmod("line.sh", 0755), 0);
        dwt::listener l;
        server s(doorway(), "tcp/ tcp tcp/\nrf/ rfilter rf/ " +
                                dwt::here("line.sh") + "\n");
        // The second pass runs as this uid.
        const uid_t user = dwt::own_uid(64950);
        // Covers four combinations: root and user, each with a tcp peer and with a read filter.
        for (uid_t id : {(uid_t)0, user})
            for (bool tcp : {true, false}) {
                const std::string key =
                    tcp ? tcp_key("127.0.0.1", l.port()) : "rf/x";
                // The tcp peer sends "hello\n" and the script echoes "first\n".
                const std::string want = tcp ? "hello\n" : "first\n";
                // The reader runs as id in a child process; it exits 0 only if the open, one read,
                // the match and the release all succeed.
                pid_t reader = dwt::as_user(id, [&]() {
                    const vudex::cred self(id, id);
                    client u(s.mountpoint(), dwt::reply_wait);
                    int e;
                    uint64_t node =
                        open_path(u, key, vudex::FREAD, &e, self);
                    std::string data;
                    // Only one 4096-byte read is made, so if the read waited for more data or for
                    // the end, the reader would hang until the case's time-out.
                    if (e != 0 || u.read(node, 4096, data, 0, self) != 0 ||
                        data != want || u.release(node, nullptr, self) != 0)
                        return 1;
                    return 0;
                });
                // peer stays -1 on the rfilter pass, where nothing is accepted or closed.
                int peer = -1;
                if (tcp) {
                    // On the tcp pass the reader's open connects; this accept and send feed the
                    // reader's pending read.
                    peer = l.accept_one();
                    VUP_CHECK(peer != -1);
                    dwt::send_all(peer, "hello\n");
                }
                // The key and the uid are part of the compared text, so a failure names its
                // combination.
                VUP_CHECK_EQUAL(key + " as " + std::to_string(id) + ": " +
                                    std::to_string(dwt::wait_exit(reader)),
                                key + " as " + std::to_string(id) + ": 0");
                // The peer is closed only after the reader has exited, so the reader's read cannot
                // have been ended by the end of the stream.
                if (peer != -1)
                    close(peer);
            }

        // vudexctl cat prints the line as it comes.
        int out[2];
        // The pipe carries cat's standard output back to the case.
        VUP_CHECK_EQUAL(pipe(out), 0);
        const std::string ctl = tcvar::needed(*this, "vudexctl");
        const std::string key = tcp_key("127.0.0.1", l.port());
        const pid_t cat = vkh_fork();
        if (cat == 0) {
            // cat's standard output becomes the pipe's write end; both original descriptors are
            // closed so that only fd 1 holds the write end.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(ctl.c_str(), ctl.c_str(), s.mountpoint().c_str(), "cat",
                  key.c_str(), (char *)nullptr);
            // If exec fails, exit status 127 makes wait_exit at 355 fail.
            _exit(127);
        }
        // The parent closes its write end; otherwise the read loop at 351 would never see end of
        // file.
        close(out[1]);
        // cat's open connects to the listener, and the connection is accepted here.
        int peer = l.accept_one();
        VUP_CHECK(peer != -1);
        dwt::send_all(peer, "hello\n");
        std::string printed;
        char ch;
        // Bytes are read one at a time and reading stops at the first newline, so the check at 347
        // passes only if cat printed the line while the peer was still open.
        while (printed.find('\n') == std::string::npos &&
               read(out[0], &ch, 1) == 1)
            printed += ch;
        VUP_CHECK_EQUAL(printed, "hello\n");
        // Once the peer ends, so does cat.
        dwt::send_all(peer, "bye\n");
        close(peer);
        // Reads until end of file, which comes once cat exits after the peer has closed.
        while (read(out[0], &ch, 1) == 1)
            printed += ch;
        close(out[0]);
        VUP_CHECK_EQUAL(printed, "hello\nbye\n");
        // cat must exit with 0 after a normal end of stream.
        VUP_CHECK_EQUAL(dwt::wait_exit(cat), 0);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_short_reads() : root_server_tc("short_reads") {}
};

class vupu_tc_tcp_keys : public dwt::root_server_tc {
    void head() override
    {
        set_common("tcp: malformed keys, reserved ports for root only, "
                   "refused connections, name resolution");
    }
    void body() const override
    {
        dwt::listener l;
        // The inner listener is destroyed at the end of the block, so its port is left with
        // nothing listening and a connect to it is expected to be refused.
        int closed_port;
        {
            dwt::listener gone;
            closed_port = gone.port();
        }
        // The strip prefix "short/toolongprefix" is longer than the key "short/x".
        server s(doorway(), "tcp/ tcp tcp/\nshort/ tcp short/toolongprefix\n");
        client c(s.mountpoint(), dwt::reply_wait);
        struct row {
            std::string key;
            vudex::cred cr;
            int error;
        };
        const std::vector<row> rows = {
            {"tcp/nohostslash", vudex::cred(), EINVAL},
            {tcp_key("127.0.0.1", l.port(), "/x"), vudex::cred(), EINVAL},
            {tcp_key("127.0.0.1", l.port(), "/priv/x"), vudex::cred(), EINVAL},
            {tcp_key("127.0.0.1", l.port(), "/priv"), nobody, EPERM},
            {"tcp/" + std::string(256, 'h') + "/80", vudex::cred(), EINVAL},
            {"tcp/127.0.0.1/" + std::string(256, '8'), vudex::cred(), EINVAL},
            {"tcp/127.0.0.1/no-such-service-here", vudex::cred(), EINVAL},
            {tcp_key("127.0.0.1", closed_port), vudex::cred(), ECONNREFUSED},
            // A prefix longer than the key leaves nothing.
            {"short/x", vudex::cred(), EINVAL},
        };
        // Each row's key must fail to open with that row's error.
        for (const row &r : rows) {
            int e;
            // The node is ignored here; only the error is checked.
            open_path(c, r.key, vudex::FREAD, &e, r.cr);
            // Keys are cut to 40 characters so the 256-character rows keep the message short.
            VUP_CHECK_EQUAL(r.key.substr(0, 40) + ": " + strerror(e),
                            r.key.substr(0, 40) + ": " + strerror(r.error));
        }
        // The refused connect must leave this exact warning line in the log.
        bool logged = false;
        for (const std::string &line : dwt::log_lines())
            if (line == "warning: connect: Connection refused")
                logged = true;
        VUP_CHECK(logged);

        // Root gets a connection from a reserved port.
        int e;
        // The "/priv" suffix asks for a reserved source port; nobody got EPERM for it above, while
        // the default credentials used here succeed.
        uint64_t node = open_path(c, tcp_key("127.0.0.1", l.port(), "/priv"),
                                  vudex::FREAD, &e);
        VUP_CHECK_EQUAL(e, 0);
        int peer = l.accept_one();
        VUP_CHECK(peer != -1);
        struct sockaddr_in sin;
        socklen_t len = sizeof(sin);
        VUP_CHECK_EQUAL(getpeername(peer, (struct sockaddr *)&sin, &len), 0);
        // The peer sees a source port below 1024, which is what "/priv" asks for.
        VUP_CHECK(ntohs(sin.sin_port) < 1024);
        close(peer);
        VUP_CHECK_EQUAL(c.release(node), 0);

        // A name is resolved, and every address tried in turn.
        node = open_path(c, tcp_key("localhost", l.port()), vudex::FREAD, &e);
        // A host name instead of an address must also connect to the loopback listener.
        VUP_CHECK_EQUAL(e, 0);
        peer = l.accept_one();
        VUP_CHECK(peer != -1);
        close(peer);
        VUP_CHECK_EQUAL(c.release(node), 0);

        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_tcp_keys() : root_server_tc("tcp_keys") {}
};

class vupu_tc_interleave : public dwt::root_server_tc {
    void head() override
    {
        set_common("Several requests waiting at once complete in the order "
                   "their data arrives");
    }
    void body() const override
    {
        dwt::listener l;
        server s(doorway(), "tcp/ tcp tcp/\n");
        client c(s.mountpoint(), dwt::reply_wait);
        // Three connections, each with its own pending read.
        const int n = 3;
        uint64_t nodes[n];
        int peers[n];
        for (int i = 0; i < n; i++) {
            int e;
            nodes[i] = open_path(c, tcp_key("127.0.0.1", l.port()),
                                 vudex::FREAD | vudex::FWRITE, &e);
            VUP_CHECK_EQUAL(e, 0);
            peers[i] = l.accept_one();
            VUP_CHECK(peers[i] != -1);
        }
        uint32_t tags[n];
        // All three 4-byte reads are pending before any data is sent.
        for (int i = 0; i < n; i++)
            tags[i] = c.start(VUDEX_OP_READ, nodes[i], vudex::cred(), 0, 0, 4);
        // Serve them back to front.
        for (int i = n - 1; i >= 0; i--) {
            // "abc" plus one digit is exactly the 4 bytes each read asks for, e.g. "abc2" for i =
            // 2.
            std::string msg = "abc" + std::to_string(i);
            dwt::send_all(peers[i], msg);
            // Each wait receives the answer for its own tag, although the replies arrive in the
            // reverse of the order the reads were started.
            vudex::reply r = c.wait(tags[i]);
            VUP_CHECK_EQUAL(r.error, 0);
            VUP_CHECK_EQUAL(r.data, msg);
        }

        // Two reads waiting on one node: each completes as data comes.
        uint32_t first = c.start(VUDEX_OP_READ, nodes[0], vudex::cred(), 0, 0, 4);
        // A second read on the same node is pending behind the first.
        uint32_t second = c.start(VUDEX_OP_READ, nodes[0], vudex::cred(), 0, 0, 4);
        vudex_proto_attr a;
        // getattr is answered while both reads wait.
        VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
        // Four bytes exactly fill the first read, and the second read keeps waiting; that is why
        // the two messages are sent separately.
        dwt::send_all(peers[0], "1111");
        vudex::reply r1 = c.wait(first);
        VUP_CHECK_EQUAL(r1.error, 0);
        VUP_CHECK_EQUAL(r1.data, "1111");
        dwt::send_all(peers[0], "2222");
        // The second read gets "2222" whole, with none of it taken by the first read.
        vudex::reply r2 = c.wait(second);
        VUP_CHECK_EQUAL(r2.error, 0);
        VUP_CHECK_EQUAL(r2.data, "2222");

        for (int i = 0; i < n; i++) {
            VUP_CHECK_EQUAL(c.release(nodes[i]), 0);
            close(peers[i]);
        }
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_interleave() : root_server_tc("interleave") {}
};

class vupu_tc_file : public dwt::root_server_tc {
    void head() override
    {
        set_common("file: opened with the requester's rights (uid 65534) "
                   "by a server running as root; a file it may only read "
                   "opens for reading, and an open for writing fails with "
                   "EACCES");
    }
    void body() const override
    {
        // Makes the directory searchable so that uid 65534 can reach the files in it.
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        VUP_CHECK_EQUAL(mkdir("pub", 0777), 0);
        // mkdir's mode is reduced by the umask, so chmod sets 0777 outright, letting uid 65534
        // create files in pub.
        VUP_CHECK_EQUAL(chmod("pub", 0777), 0);
        dwt::write_file("secret", "root only\n", 0600);
        dwt::write_file("public", "for all\n", 0644);
        dwt::write_file("grouped", "for the group\n", 0640);
        // grouped becomes readable through group 4242 only: it is 0640 and owned by uid 0 and gid
        // 4242.
        VUP_CHECK_EQUAL(chown("grouped", 0, 4242), 0);
        server s(doorway(), "file/ file file/\n");
        client c(s.mountpoint(), dwt::reply_wait);
        // Builds a file key by joining "file" and dwt::here(name).
        auto key = [](const std::string &name) {
            return "file" + dwt::here(name);
        };
        int e;

        // uid 65534 may not read a 0600 file owned by root.
        open_path(c, key("secret"), vudex::FREAD, &e, nobody);
        VUP_CHECK_EQUAL(e, EACCES);
        // uid 65534 is not in group 4242, and grouped gives others no read bit.
        open_path(c, key("grouped"), vudex::FREAD, &e, nobody);
        VUP_CHECK_EQUAL(e, EACCES);

        // Readable only: a read-only descriptor.
        uint64_t node = open_path(c, key("public"), vudex::FREAD, &e, nobody);
        VUP_CHECK_EQUAL(e, 0);
        VUP_CHECK_EQUAL(read_to_end(c, node), "for all\n");
        size_t written;
        // A write on the read-only node answers EBADF.
        VUP_CHECK_EQUAL(c.write(node, "x", &written), EBADF);
        VUP_CHECK_EQUAL(c.release(node), 0);
        // An open for writing is refused there, never handed a descriptor
        // it cannot write with.
        for (int mode : {vudex::FWRITE, vudex::FREAD | vudex::FWRITE}) {
            // Both modes that include writing are refused on a file that uid 65534 may only read.
            open_path(c, key("public"), mode, &e, nobody);
            VUP_CHECK_EQUAL(e, EACCES);
        }
        // The refused opens left the contents unchanged, so nothing was truncated.
        VUP_CHECK_EQUAL(dwt::read_file("public"), "for all\n");

        // Supplementary groups count.
        node = open_path(c, key("grouped"), vudex::FREAD, &e,
                         vudex::cred(65534, 65534, {4242}));
        // Listing 4242 as a supplementary group is enough to open grouped for reading.
        VUP_CHECK_EQUAL(e, 0);
        VUP_CHECK_EQUAL(read_to_end(c, node), "for the group\n");
        VUP_CHECK_EQUAL(c.release(node), 0);

        // A new file belongs to the requester.
        node = open_path(c, key("pub/new"), vudex::FREAD | vudex::FWRITE, &e,
                         nobody);
        // uid 65534 may create the file, because pub is writable by all.
        VUP_CHECK_EQUAL(e, 0);
        VUP_CHECK_EQUAL(c.write(node, "made\n", &written), 0);
        VUP_CHECK_EQUAL(written, 5u);
        // Goes back to the start so that read_to_end returns what was just written.
        VUP_CHECK_EQUAL(c.seek(node, 0, 0), 0);
        VUP_CHECK_EQUAL(read_to_end(c, node), "made\n");
        VUP_CHECK_EQUAL(c.release(node), 0);
        struct stat st;
        VUP_CHECK_EQUAL(stat("pub/new", &st), 0);
        VUP_CHECK_EQUAL(st.st_uid, 65534u);
        VUP_CHECK_EQUAL(st.st_gid, 65534u);
        // Only the permission bits are compared, masked with 07777.
        VUP_CHECK_EQUAL(st.st_mode & 07777, 0644u);

        // The server's own user still reads and writes everything.
        node = open_path(c, key("secret"), vudex::FREAD | vudex::FWRITE, &e);
        // The default credentials are root's, so even the 0600 file opens for reading and writing.
        VUP_CHECK_EQUAL(e, 0);
        VUP_CHECK_EQUAL(read_to_end(c, node), "root only\n");
        VUP_CHECK_EQUAL(c.release(node), 0);

        // A path that does not fit is refused, not cut short.
        open_path(c, "file/" + std::string(1100, 'p'), vudex::FREAD, &e);
        // A key of 1100 characters must fail with ENAMETOOLONG.
        VUP_CHECK_EQUAL(e, ENAMETOOLONG);

        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_file() : root_server_tc("file") {}
};

class vupu_tc_file_limit : public dwt::root_server_tc {
    void head() override
    {
        set_common("Under a file size limit a write through a file "
                   "provider past it fails with EFBIG after the part that "
                   "fits, and doorway goes on serving; a provider child "
                   "whose log write fails answers; a write filter's "
                   "command meets the limit as its user's own program "
                   "would (SIGXFSZ ends it)");
    }
    void body() const override
    {
        // The file size limit, in bytes, that the server is started with.
        const long long limit = 16384;
        const std::string status = dwt::here("wl-status");
        // A log already past the limit, where nothing more fits.
        const std::string log(limit + 1, '#');
        // syslog already holds limit + 1 bytes, so any append to it goes past the limit.
        dwt::write_file("syslog", log, 0644);
        // The last argument is the file size limit. wl runs cat into wl-out and then writes the
        // name of the signal taken from cat's exit status to wl-status. wbroken has no strip key
        // and no command.
        server s(doorway(),
                 "file/ file file/\n"
                 "wl/ wfilter wl/ cat > " + dwt::here("wl-out") +
                     "; kill -l $? > " + status + "\n"
                 "wbroken/ wfilter\n",
                 {}, (uid_t)-1, limit);
        client c(s.mountpoint(), dwt::reply_wait);
        int e;

        // A provider child whose complaint does not fit in the log still
        // answers (a child that died would fail the open with EIO).
        open_path(c, "wbroken/x", vudex::FWRITE, &e);
        // EINVAL shows that the child answered; the errors are compared as strerror text for a
        // readable message.
        VUP_CHECK_EQUAL(strerror(e), strerror(EINVAL));
        // The log is unchanged byte for byte, so nothing was appended to it.
        VUP_CHECK(dwt::read_file("syslog") == log);

        // Writes of 5000 bytes: three fit, the fourth is cut short at the
        // limit, the fifth fails.
        uint64_t node = open_path(c, "file" + dwt::here("big"),
                                  vudex::FREAD | vudex::FWRITE, &e);
        VUP_CHECK_EQUAL(e, 0);
        std::string told;
        long long total = 0;
        // With a 16384-byte limit: 3 × 5000 = 15000 bytes fit, the fourth write takes 16384 −
        // 15000 = 1384 bytes, and the fifth takes 0 and fails with EFBIG.
        for (int i = 0; i < 5; i++) {
            size_t written = 0;
            const int r = c.write(node, std::string(5000, 'a'), &written);
            // Sums the bytes each write took; the check at 624 needs the sum to equal the limit.
            total += (long long)written;
            // Records each write as "count:error " so that one comparison checks all five.
            told += std::to_string(written) + ":" + strerror(r) + " ";
        }
        VUP_CHECK_EQUAL(told, "5000:" + std::string(strerror(0)) + " 5000:" +
                                  strerror(0) + " 5000:" + strerror(0) +
                                  " 1384:" + strerror(0) + " 0:" +
                                  strerror(EFBIG) + " ");
        VUP_CHECK_EQUAL(total, limit);
        VUP_CHECK_EQUAL(c.release(node), 0);
        struct stat st;
        VUP_CHECK_EQUAL(stat("big", &st), 0);
        // The file on disk stops exactly at the limit.
        VUP_CHECK_EQUAL((long long)st.st_size, limit);

        // The filter's command ends by the signal; the server serves on.
        node = open_path(c, "wl/x", vudex::FWRITE, &e);
        VUP_CHECK_EQUAL(e, 0);
        // Eight writes of 4096 bytes come to 32768 bytes, twice the limit; the loop stops at the
        // first write that fails after cat has ended.
        for (int i = 0; i < 8; i++) {
            size_t written = 0;
            if (c.write(node, std::string(4096, 'b'), &written) != 0)
                break;
        }
        VUP_CHECK_EQUAL(c.release(node), 0);
        // wl-status is written only after cat has ended, so the case waits for it to have
        // contents.
        dwt::eventually([&]() { return dwt::read_file(status) != ""; });
        // Named by the shell, which may number signals otherwise (the
        // target's programs may run under emulation).
        VUP_CHECK_EQUAL(dwt::read_file(status), "XFSZ\n");

        // A fresh file is read after the filter's end, to show that the server still serves
        // requests.
        dwt::write_file("small", "small\n", 0644);
        node = open_path(c, "file" + dwt::here("small"), vudex::FREAD, &e);
        VUP_CHECK_EQUAL(e, 0);
        VUP_CHECK_EQUAL(read_to_end(c, node), "small\n");
        VUP_CHECK_EQUAL(c.release(node), 0);
        // Signal 0 only checks that the server's process still exists.
        VUP_CHECK(kill(s.pid(), 0) == 0);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_file_limit() : root_server_tc("file_limit") {}
};

class vupu_tc_filters : public dwt::root_server_tc {
    void head() override
    {
        set_common("rfilter and wfilter run real commands with the key "
                   "quoted, as the requester, with no server descriptor");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        // Prefix of the files the test scripts and tee write.
        std::string out = dwt::here("out");
        // Tells its operands: a write filter's command of one word gets
        // none, a read filter's the key.
        dwt::write_file("args.sh",
                        "#!/bin/sh\necho \"$# $*\" > " + out +
                            "-args\n[ $# -eq 0 ] && cat > /dev/null\nexit 0\n",
                        0755);
        // "ot" matches "other/1", whose key does not begin with the strip prefix "zz/". broken and
        // wbroken name no strip key and no command.
        server s(doorway(),
                 "wone/ wfilter wone/ " + dwt::here("args.sh") + "\n"
                 "rone/ rfilter rone/ " + dwt::here("args.sh") + "\n"
                 "echo/ rfilter echo/ echo\n"
                 "two/ rfilter two/ echo [%s] [%s]\n"
                 "ot rfilter zz/ echo\n"
                 "fds/ rfilter fds/ ls /proc/self/fd\n"
                 "id/ rfilter id/ id -u\n"
                 "w/ wfilter w/ tee " + out + "-%s\n"
                 "broken/ rfilter\n"
                 "wbroken/ wfilter\n");
        client c(s.mountpoint(), dwt::reply_wait);
        int e;

        struct row {
            std::string key;
            vudex::cred cr;
            std::string output;
        };
        const std::vector<row> rows = {
            {"echo/hello", vudex::cred(), "hello\n"},
            {"echo/x;touch PWNED", vudex::cred(), "x;touch PWNED\n"},
            {"echo/a'b$(touch PWNED)`touch PWNED`", vudex::cred(),
             "a'b$(touch PWNED)`touch PWNED`\n"},
            {"two/k", vudex::cred(), "[k] [k]\n"},
            // Without the prefix the key is passed whole.
            {"other/1", vudex::cred(), "other/1\n"},
            {"fds/", vudex::cred(), "0\n1\n2\n3\n"},
            {"id/", nobody, "65534\n"},
        };
        // Each row's key must open as its credentials, and reading to the end must give exactly
        // the command's output.
        for (const row &r : rows) {
            uint64_t node = open_path(c, r.key, vudex::FREAD, &e, r.cr);
            VUP_CHECK_EQUAL(r.key + ": " + strerror(e), r.key + ": " + strerror(0));
            VUP_CHECK_EQUAL(read_to_end(c, node), r.output);
            VUP_CHECK_EQUAL(c.release(node), 0);
        }
        // No file named PWNED was made, so the shell text inside the keys was passed to the
        // commands as data and never run.
        VUP_CHECK(!dwt::exists("PWNED"));

        // wfilter: what is written reaches the command.
        uint64_t node = open_path(c, "w/abc", vudex::FWRITE, &e);
        // The key after "w/" becomes the %s in tee's file name, here out-abc.
        VUP_CHECK_EQUAL(e, 0);
        size_t written;
        VUP_CHECK_EQUAL(c.write(node, "data\n", &written), 0);
        VUP_CHECK_EQUAL(written, 5u);
        VUP_CHECK_EQUAL(c.release(node), 0);
        // The key's ";" stays part of the file name, out-x;touch PWNED, and is not a command
        // separator.
        node = open_path(c, "w/x;touch PWNED", vudex::FWRITE, &e);
        VUP_CHECK_EQUAL(e, 0);
        VUP_CHECK_EQUAL(c.write(node, "odd\n", &written), 0);
        VUP_CHECK_EQUAL(c.release(node), 0);
        // tee ends when it sees the end of its input, however late.
        dwt::eventually([&]() {
            // Waits for both tee processes to write their files.
            return dwt::read_file(out + "-abc") == "data\n" &&
                   dwt::read_file(out + "-x;touch PWNED") == "odd\n";
        });
        VUP_CHECK_EQUAL(dwt::read_file(out + "-abc"), "data\n");
        VUP_CHECK_EQUAL(dwt::read_file(out + "-x;touch PWNED"), "odd\n");
        // Also checked after the write filters ran, since their keys carried the same shell text.
        VUP_CHECK(!dwt::exists("PWNED"));

        // A command of one word: the key is a read filter's operand, not
        // a write filter's.
        node = open_path(c, "wone/k", vudex::FWRITE, &e);
        // args.sh gets no operands here, so it reads its input to the end and exits.
        VUP_CHECK_EQUAL(e, 0);
        VUP_CHECK_EQUAL(c.release(node), 0);
        // echo "$# $*" with no operands writes "0 " and a newline.
        dwt::eventually(
            [&]() { return dwt::read_file(out + "-args") == "0 \n"; });
        // The read filter passes the key as one operand, so the script writes "1 k" to the file
        // and prints nothing on its standard output.
        node = open_path(c, "rone/k", vudex::FREAD, &e);
        VUP_CHECK_EQUAL(e, 0);
        VUP_CHECK_EQUAL(read_to_end(c, node), "");
        VUP_CHECK_EQUAL(c.release(node), 0);
        VUP_CHECK_EQUAL(dwt::read_file(out + "-args"), "1 k\n");

        // A provider child that dies without a word fails the open at once.
        open_path(c, "broken/x", vudex::FREAD, &e);
        // The rfilter entry without a command fails at once with EIO; the wfilter one fails with
        // EINVAL.
        VUP_CHECK_EQUAL(e, EIO);
        open_path(c, "wbroken/x", vudex::FWRITE, &e);
        VUP_CHECK_EQUAL(e, EINVAL);
        // The rfilter child's complaint must appear in the log as this exact error line.
        bool logged = false;
        for (const std::string &line : dwt::log_lines())
            if (line == "err: rfilter: got strip-key of (none), and command "
                        "start of (none)")
                logged = true;
        VUP_CHECK(logged);

        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_filters() : root_server_tc("filters") {}
};

class vupu_tc_filter_modes : public dwt::root_server_tc {
    void head() override
    {
        set_common("an open that may not read through an rfilter or write "
                   "through a wfilter, or would write through an rfilter, "
                   "fails with EACCES and starts nothing; read-write opens of "
                   "a wfilter and the ordinary ones are served, for root and "
                   "for uid 65534");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        // out must be writable by all so that uid 65534's tee and touch can create files in it.
        VUP_CHECK_EQUAL(mkdir("out", 0777), 0);
        VUP_CHECK_EQUAL(chmod("out", 0777), 0);
        std::string out = dwt::here("out");
        // save tees what is written into out/<key>, and mark creates out/<key> empty; both let the
        // table check what a filter did.
        server s(doorway(),
                 "save/ wfilter save/ tee " + out + "/%s\n"
                 "mark/ rfilter mark/ touch " + out + "/%s\n"
                 "echo/ rfilter echo/ echo\n");
        client c(s.mountpoint(), dwt::reply_wait);
        // The read-write mode used by the rw rows.
        const int rw = vudex::FREAD | vudex::FWRITE;

        struct row {
            std::string key;    // the key less the requester's id
            int mode;
            int error;
            std::string write;  // written after a successful open
            int read;           // then read to the end: 0 not, 1 the key
                                // echoed, 2 nothing at all
            std::string file;   // what out/key then holds: "-" no such
                                // file, "?" not this row's concern
        };
        const std::vector<row> rows = {
            // What the filter would do is not done: out/b is not emptied.
            {"save/b", vudex::FREAD, EACCES, "", 0, "kept\n"},
            {"save/new", vudex::FREAD, EACCES, "", 0, "-"},
            {"mark/mw", vudex::FWRITE, EACCES, "", 0, "-"},
            {"mark/mrw", rw, EACCES, "", 0, "-"},
            {"save/rw", rw, 0, "both\n", 0, "both\n"},
            {"echo/rw", rw, EACCES, "", 0, "?"},
            {"save/w", vudex::FWRITE, 0, "put\n", 0, "put\n"},
            {"mark/mr", vudex::FREAD, 0, "", 2, ""},
            {"echo/r", vudex::FREAD, 0, "", 1, "?"},
        };
        // Runs the whole table twice, as root and as uid 65534, with the uid added to each key as
        // "-0" or "-65534".
        for (const vudex::cred &cr : {vudex::cred(), nobody}) {
            const std::string id = "-" + std::to_string(cr.uid);
            // b-<uid> starts with "kept\n" and belongs to the requester, so a save filter that did
            // run could overwrite it; the refused open must leave it as it is.
            dwt::write_file(out + "/b" + id, "kept\n", 0666);
            VUP_CHECK_EQUAL(chown((out + "/b" + id).c_str(), cr.uid, cr.gid),
                            0);
            for (const row &r : rows) {
                const std::string key = r.key + id;
                int e;
                // The row's error is checked with the key in the message.
                uint64_t node = open_path(c, key, r.mode, &e, cr);
                VUP_CHECK_EQUAL(key + ": " + strerror(e),
                                key + ": " + strerror(r.error));
                // A refused open ends the row; nothing is written or read.
                if (e != 0)
                    continue;
                // Only rows with text to write do so, and the write must take all of it.
                if (!r.write.empty()) {
                    size_t written;
                    VUP_CHECK_EQUAL(c.write(node, r.write, &written), 0);
                    VUP_CHECK_EQUAL(written, r.write.size());
                }
                // A read filter released before its end is ended.
                if (r.read != 0)
                    VUP_CHECK_EQUAL(
                        read_to_end(c, node),
                        r.read == 1 ? key.substr(key.find('/') + 1) + "\n"
                                    : "");
                // Every opened node is released, including read filters that were not read to
                // their end.
                VUP_CHECK_EQUAL(c.release(node), 0);
            }
            // The served filters end; then every file is as the table says.
            for (const row &r : rows) {
                // The file name is the key after its first '/', plus the uid; "save/rw" as uid
                // 65534 gives out/rw-65534.
                const std::string file =
                    out + "/" + r.key.substr(r.key.find('/') + 1) + id;
                // The first pass waits only for files that should appear with given contents,
                // since filters end on their own after release.
                if (r.file == "-" || r.file == "?")
                    continue;
                dwt::eventually([&]() {
                    return dwt::exists(file) && dwt::read_file(file) == r.file;
                });
            }
            // The second pass checks every row except "?", including the files that must not
            // exist.
            for (const row &r : rows) {
                const std::string file =
                    out + "/" + r.key.substr(r.key.find('/') + 1) + id;
                if (r.file == "?")
                    continue;
                // A file that must not exist adds " made" to the message if it does.
                if (r.file == "-")
                    VUP_CHECK_EQUAL(file + (dwt::exists(file) ? " made" : ""),
                                    file);
                else
                    VUP_CHECK_EQUAL(file + ": " + dwt::read_file(file),
                                    file + ": " + r.file);
            }
        }
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_filter_modes() : root_server_tc("filter_modes") {}
};

class vupu_tc_filter_search_path : public dwt::root_server_tc {
    void head() override
    {
        set_common("Filter commands are looked up only in the directories "
                   "of PATH named from the root: a relative entry, which "
                   "another user's directory may answer, is passed over");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        // A directory of another user's, named relative in root's PATH
        // (the server's working directory is this one).
        VUP_CHECK_EQUAL(mkdir("bin", 0755), 0);
        // If this script ran, the read would give "theirs\n" instead of "key\n".
        dwt::write_file("bin/basename", "#!/bin/sh\necho theirs\n", 0755);
        // The bin directory is handed to uid 65534.
        VUP_CHECK_EQUAL(chown("bin", nobody.uid, nobody.gid), 0);
        const char *old = getenv("PATH");
        // If PATH is unset, "/usr/bin:/bin" is used as the saved value.
        const std::string saved = old != nullptr ? old : "/usr/bin:/bin";
        // Relative entries first, empty, and last.
        for (const std::string &path : {"bin:" + saved, ":" + saved,
                                         saved + ":bin:."}) {
            // PATH is changed only around the server's start, so the server starts with it, and it
            // is put back at once.
            setenv("PATH", path.c_str(), 1);
            server s(doorway(), "b/ rfilter b/ basename\n");
            setenv("PATH", saved.c_str(), 1);
            client c(s.mountpoint(), dwt::reply_wait);
            int e;
            // After the prefix is stripped, basename gets "a/key" and prints "key".
            uint64_t node = open_path(c, "b/a/key", vudex::FREAD, &e);
            VUP_CHECK_EQUAL(e, 0);
            // Reading is skipped if the open failed, because node is not valid then.
            if (e == 0) {
                VUP_CHECK_EQUAL(read_to_end(c, node), "key\n");
                VUP_CHECK_EQUAL(c.release(node), 0);
            }
            VUP_CHECK_EQUAL(s.stop(), 0);
        }
    }
public:
    vupu_tc_filter_search_path() : root_server_tc("filter_search_path") {}
};

namespace {

// A client as user id with conns connections, each of which opens key
// eight times, the opens of connection i with the ids claim(i): every open
// waits.  Held until killed.
pid_t
waiting_opens(const server &s, const std::string &key, uid_t id, int conns,
              const std::function<vudex::cred(int)> &claim)
{
    // The work below runs in a child process as uid id; it exits 1 if any lookup fails.
    return dwt::held_client(id, "waiting opens",
                            [&](const std::function<void()> &hold) {
        // The clients are kept in held so that their connections stay open until the process is
        // killed.
        std::vector<std::unique_ptr<client>> held;
        for (int i = 0; i < conns; i++) {
            held.emplace_back(new client(s.mountpoint(), dwt::reply_wait));
            std::vector<uint64_t> nodes(8);
            // Looks up key eight times for connection i, using the credentials claim(i).
            for (uint64_t &node : nodes)
                if (held.back()->lookup(key, node, VUDEX_NAMEI_LOOKUP,
                                        claim(i)) != 0)
                    return 1;
            // Each open is started and never waited for, so all of them stay pending on the
            // server.
            for (uint64_t node : nodes)
                held.back()->start(VUDEX_OP_OPEN, node, claim(i),
                                   vudex::FREAD);
        }
        hold();
        return 0;
    });
}

// Kills the client pid and waits until the server has no child left,
// running or ended.
void
children_end_with(const server &s, pid_t pid)
{
    // SIGKILL ends the client, closing its connections to the server.
    kill(pid, SIGKILL);
    dwt::wait_exit(pid);
    auto left = [&]() {
        // Counts the server's provider children, both running ones and ended ones not yet
        // collected.
        return dwt::providers_of(s.pid()) + dwt::provider_zombies_of(s.pid());
    };
    // Returns only once no child is left, which means every child has ended and been collected.
    dwt::eventually([&]() { return left() == 0; });
}

} // namespace

class vupu_tc_children_bound : public dwt::root_server_tc {
    void head() override
    {
        set_common("Provider children: one user's opens that wait run at "
                   "most 8 children, another user is served meanwhile, and "
                   "the children end when their requester goes");
        set_md_var("timeout", "240");
    }
    void body() const override
    {
        // The bound on provider children for one user whose opens wait.
        const int per_user = 8;
        VUP_CHECK_EQUAL(chmod(".", 0755), 0); // nobody reaches the mount
        dwt::listener l(true);
        server s(doorway(), "tcp/ tcp tcp/\ne/ rfilter e/ echo\n");
        // Six connections of nobody's with eight opens each.
        pid_t hostile = waiting_opens(s, tcp_key("127.0.0.1", l.port()),
                                      nobody.uid, 6,
                                      [](int) { return nobody; });

        // The tcp provider keeps the server's identity: nobody's children
        // are root's, the other user's (1) are not once it has answered.
        auto waiting = [&]() { return dwt::providers_of(s.pid(), 0); };
        // Six connections with eight opens each make 48 waiting opens; the case waits until at
        // least eight root-identity children exist.
        dwt::eventually([&]() { return waiting() >= per_user; });
        {
            client c(s.mountpoint(), dwt::reply_wait);
            // A second requester, uid 1, whose open must be served while nobody's opens wait.
            const vudex::cred other(1, 1);
            int e;
            // uid 1's echo filter must open and answer while nobody's 48 opens are waiting.
            uint64_t node = open_path(c, "e/served", vudex::FREAD, &e, other);
            VUP_CHECK_EQUAL(e, 0);
            if (e == 0) {
                std::string data;
                VUP_CHECK_EQUAL(c.read(node, 100, data), 0);
                VUP_CHECK_EQUAL(data, "served\n");
                VUP_CHECK_EQUAL(c.release(node), 0);
            }
        }
        // After uid 1 has been served, exactly eight root-identity children remain, so nobody's
        // waiting opens have not gone past the bound.
        VUP_CHECK_EQUAL(waiting(), per_user);

        // Once the requester has gone, its children end and are collected.
        children_end_with(s, hostile);
        // The server must stop with status 0 after the children are gone.
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_children_bound() : root_server_tc("children_bound") {}
};

class vupu_tc_children_total : public dwt::root_server_tc {
    void head() override
    {
        set_common("Provider children: opens of many users that wait run "
                   "at most 64 children in all, and each user gets its part "
                   "of them");
        set_md_var("timeout", "240");
    }
    void body() const override
    {
        // The bound on provider children over all users.
        const int total = 64;
        // Nine users share what is not reserve (56) evenly: six each.
        const int parts = 9 * 6;
        dwt::listener l(true);
        server s(doorway(), "tcp/ tcp tcp/\n");
        // Root may speak for anyone: nine users with eight opens each.
        pid_t many = waiting_opens(s, tcp_key("127.0.0.1", l.port()), 0, 9,
                                   [](int i) {
                                       // Connection i claims uid and gid 1000 + i, so users 1000
                                       // to 1008 have eight opens each: 72 opens, more than the 64
                                       // allowed.
                                       return vudex::cred(1000 + i, 1000 + i);
                                   });
        auto waiting = [&]() { return dwt::providers_of(s.pid(), 0); };
        // Waits for at least 9 × 6 = 54 children, each user's share.
        dwt::eventually([&]() { return waiting() >= parts; });
        // A request sent after all the opens, answered.
        {
            client c(s.mountpoint(), dwt::reply_wait);
            vudex_proto_attr a;
            // A getattr sent after all 72 opens is answered, so the server is not stuck behind
            // them.
            VUP_CHECK_EQUAL(c.getattr(vudex::root_node, a), 0);
        }
        VUP_CHECK(waiting() >= parts);
        // Never more than 64 children in all.
        VUP_CHECK(waiting() <= total);
        // Killing the client must end and collect every child before the server is stopped.
        children_end_with(s, many);
        VUP_CHECK_EQUAL(s.stop(), 0);
    }
public:
    vupu_tc_children_total() : root_server_tc("children_total") {}
};

// Registers every case of this program, each allocated with new and handed to the test runner.
static void
vupu_init_tcs(std::vector<vup::tests::tc *> &tcs)
{
    tcs.push_back(new vupu_tc_tcp());
    tcs.push_back(new vupu_tc_short_reads());
    tcs.push_back(new vupu_tc_tcp_keys());
    tcs.push_back(new vupu_tc_interleave());
    tcs.push_back(new vupu_tc_file());
    tcs.push_back(new vupu_tc_filters());
    tcs.push_back(new vupu_tc_filter_modes());
    tcs.push_back(new vupu_tc_filter_search_path());
    tcs.push_back(new vupu_tc_children_bound());
    tcs.push_back(new vupu_tc_children_total());
    tcs.push_back(new vupu_tc_file_limit());
}

int
main(int argc, char *argv[])
{
    // Runs the cases registered by vupu_init_tcs and returns the runner's exit status.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
