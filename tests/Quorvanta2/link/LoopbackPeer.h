/*
 * Stands in for a device at the far end of a TCP link. The constructor binds a listener to a free
 * loopback port, and a test connects to `port`. `accept` takes that connection into `peer`, and
 * `send` and the receive calls then talk over it. Bytes read ahead of what a call asked for are
 * kept in `pending`, and both receive calls use them first, so the two can be mixed in any order.
 * Each read waits at most three seconds for more input, so a silent link gives short or empty
 * results.
 */
#ifndef QV_TESTS_LOOPBACKPEER_H
#define QV_TESTS_LOOPBACKPEER_H

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// A TCP listener on 127.0.0.1 that plays a device byte by byte.
class LoopbackPeer {
public:
    LoopbackPeer() {
        listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listening, 4);
        socklen_t size = sizeof(address);
        // The zeroed address asks for port zero, so the kernel picks a free port. `getsockname`
        // reads that port back so tests can connect to it.
        getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~LoopbackPeer() {
        closePeer();
        close(listening);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    // `accept4` blocks until a client connects, so call this only once something is connecting to
    // `port`.
    void accept() { peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC); }
    void closePeer() {
        if (peer >= 0)
            close(peer);
        peer = -1;
    }
    bool send(const std::string& bytes) const {
        // `MSG_NOSIGNAL` makes a send on a closed connection return an error instead of raising
        // `SIGPIPE`. The result is true only when the whole string went out in one call.
        return ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // The next count bytes, or fewer when they do not come within a few seconds.
    std::string receive(size_t count) {
        std::string got;
        // Asks `take` only for the bytes still missing, so buffered bytes beyond `count` stay in
        // `pending`. The loop polls only when `pending` is empty.
        while (got.size() < count && (!pending.empty() || wait()))
            got += take(count - got.size());
        return got;
    }
    // Bytes up to and including the first occurrence of the pattern; empty when it does not come.
    std::string receiveThrough(const std::string& pattern) {
        while (pending.find(pattern) == std::string::npos && wait())
            pending += takeFromSocket(4096);
        size_t at = pending.find(pattern);
        if (at == std::string::npos)
            return "";
        // For example, with `pending` "ab\r\ncd" and pattern "\r\n", this returns "ab\r\n" and
        // leaves "cd" for the next call.
        std::string through = pending.substr(0, at + pattern.size());
        pending.erase(0, at + pattern.size());
        return through;
    }

    int listening = -1;
    int peer = -1;
    uint16_t port = 0;

private:
    bool wait() const {
        pollfd waiting{peer, POLLIN, 0};
        return poll(&waiting, 1, 3000) > 0;
    }
    std::string take(size_t most) {
        if (!pending.empty()) {
            // `substr` clamps to what `pending` holds. Asking for 10 bytes with 4 pending returns
            // those 4 and erases exactly them.
            std::string head = pending.substr(0, most);
            pending.erase(0, head.size());
            return head;
        }
        return takeFromSocket(most);
    }
    std::string takeFromSocket(size_t most) {
        char buffer[4096];
        // Each read is capped at the 4096-byte buffer. A closed connection or an error gives an
        // empty string.
        ssize_t n = recv(peer, buffer, std::min(sizeof(buffer), most), 0);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

    std::string pending;
};

#endif
