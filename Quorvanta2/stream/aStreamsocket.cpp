#include "aStreamsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <shared_mutex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "aCause.h"
#include "aPause.h"

namespace {

constexpr uint16_t SOCKET_CHECK = 0xDEAD;
constexpr uint32_t FLAG_CONNECTED = 0x1;

struct SocketRecord {
    uint16_t port;
    sockaddr_in address;
    std::atomic<int> descriptor{-1};
    std::atomic<uint32_t> flags{0};
    // Connections lost and made again.
    std::atomic<uint32_t> drops{0};
    uint16_t check;
    // Reader and writer share the descriptor, and either may replace it by reconnecting: uses hold this
    // lock shared, so that a read and a write never wait for each other, and a replacement holds it
    // alone. The calls made under it do not block, except a reconnect, which holds it for at most the
    // connect time-out, and a write's wait for room, which holds it shared for at most the retry delay.
    std::shared_mutex lock;
};

SocketRecord* _record(void* ref) {
    auto* record = static_cast<SocketRecord*>(ref);
    return record != nullptr && record->check == SOCKET_CHECK ? record : nullptr;
}

bool _connected(const SocketRecord* record) {
    return (record->flags & FLAG_CONNECTED) != 0;
}

bool _connectionLost(int error) {
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT;
}

// True when there was a connection to close.
bool _close(SocketRecord* record) {
    record->flags &= ~FLAG_CONNECTED;
    int descriptor = record->descriptor.exchange(-1);
    if (descriptor < 0)
        return false;
    close(descriptor);
    return true;
}

// Connects without blocking for longer than aSOCKET_CONNECT_TIMEOUT_MS: an address that swallows the
// connection request would otherwise hold the caller for the system's full retry time.
int _connectWithTimeout(int descriptor, const sockaddr_in& address) {
    if (fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK) < 0)
        return errno;
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    pollfd waiting{descriptor, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&waiting, 1, aSOCKET_CONNECT_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return ETIMEDOUT;
    if (ready < 0)
        return errno;
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
        return errno;
    return error;
}

aErr _applyOptions(int descriptor) {
    int on = 1;
    timeval noTimeout{0, 0};
    linger resetOnClose{1, 0};
    if (setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0 ||
        setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof(noTimeout)) < 0 ||
        setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof(resetOnClose)) < 0 ||
        ioctl(descriptor, FIONBIO, &on) < 0)
        return aErrIO;
    return aErrNone;
}

// Records the failure of a step with the system's error and the peer it was for.
aErr _failed(const SocketRecord* record, aErr code, const char* step, int error) {
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &record->address.sin_addr, address, sizeof address);
    aCause_Set(code, "%s %s:%u: %s", step, address, ntohs(record->address.sin_port), strerror(error));
    return code;
}

// Caller holds the record's lock alone.
aErr _connect(SocketRecord* record) {
    // A connection is made again only once the peer or the network has ended it, so the device has
    // nothing to notice first: the new one is asked for at once.
    if (_close(record))
        record->drops++;
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return _failed(record, aErrIO, "socket for", errno);
    int error = _connectWithTimeout(descriptor, record->address);
    if (error != 0) {
        close(descriptor);
        bool refused = error == EAGAIN || error == ECONNRESET || error == ETIMEDOUT || error == ECONNREFUSED;
        return _failed(record, refused ? aErrConnection : aErrIO, "connect", error);
    }
    record->descriptor = descriptor;
    record->flags |= FLAG_CONNECTED;
    aErr err = _applyOptions(descriptor);
    if (err != aErrNone) {
        _failed(record, err, "options of the connection to", errno);
        _close(record);
    }
    return err;
}

// Makes the connection again unless another user already replaced the descriptor seen ended.
aErr _reconnect(SocketRecord* record, int seen) {
    std::lock_guard<std::shared_mutex> guard(record->lock);
    return record->descriptor == seen && _connected(record) ? _connect(record) : aErr(aErrNone);
}

// A connection found ended (the peer closed it or reset it, whichever the wait saw first) is made again at
// once and read from once more: a device that restarts comes back on the new one, and one that is gone
// refuses it, which fails the read.
aErr _socketReadSome(uint8_t* buffer, size_t capacity, size_t* obtained, void* ref) {
    SocketRecord* record = _record(ref);
    if (record == nullptr)
        return aErrParam;
    std::shared_lock<std::shared_mutex> guard(record->lock);
    if (!_connected(record))
        return aErrConnection;
    const int seen = record->descriptor;
    ssize_t got = recv(seen, buffer, capacity, 0);
    if (got == 0 || (got < 0 && _connectionLost(errno))) {
        guard.unlock();
        aErr err = _reconnect(record, seen);
        if (err != aErrNone)
            return err;
        guard.lock();
        if (!_connected(record))
            return aErrConnection;
        got = recv(record->descriptor, buffer, capacity, 0);
    }
    if (got > 0) {
        *obtained = static_cast<size_t>(got);
        return aErrNone;
    }
    if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        return aErrNotReady;
    return aErrConnection;
}

aErr _socketGet(uint8_t* byte, void* ref) {
    size_t obtained = 0;
    return _socketReadSome(byte, 1, &obtained, ref);
}

// One send attempt: the bytes sent (0 when the socket had no room), or -1 with the write's end result.
ssize_t _sendOnce(SocketRecord* record, const uint8_t* data, size_t length, aErr* failure) {
    std::shared_lock<std::shared_mutex> guard(record->lock);
    const int seen = record->descriptor;
    ssize_t sent = send(seen, data, length, MSG_NOSIGNAL);
    if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        return sent < 0 ? 0 : sent;
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
        guard.unlock();
        *failure = _reconnect(record, seen);
        return *failure == aErrNone ? 0 : -1;
    }
    *failure = aErrIO;
    return -1;
}

// Waits until the socket takes more bytes, at most the retry delay: a peer that reads slowly is written
// to again as soon as it has made room.
void _awaitRoom(SocketRecord* record) {
    std::shared_lock<std::shared_mutex> guard(record->lock);
    pollfd room{record->descriptor, POLLOUT, 0};
    poll(&room, 1, static_cast<int>(aPause_Ms(aSOCKET_RETRY_DELAY_MS)));
}

aErr _socketWrite(const uint8_t* data, size_t length, void* ref) {
    SocketRecord* record = _record(ref);
    if (record == nullptr)
        return aErrParam;
    if (!_connected(record))
        return aErrConnection;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(aSOCKET_WRITE_DEADLINE_MS);
    uint32_t retries = 0;
    while (length > 0) {
        aErr failure = aErrNone;
        ssize_t sent = _sendOnce(record, data, length, &failure);
        if (sent < 0)
            return failure;
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
            retries = 1;
        } else {
            retries++;
        }
        if (length == 0)
            break;
        _awaitRoom(record);
        if (retries >= aSOCKET_MAX_SEND_RETRY || std::chrono::steady_clock::now() >= deadline)
            return aErrBusy;
    }
    return aErrNone;
}

aErr _socketPut(const uint8_t* byte, void* ref) {
    return _socketWrite(byte, 1, ref);
}

// A socket whose peer has gone reads as ready too, so that the read finds the connection ended.
aErr _socketAwait(uint32_t timeoutMs, const aEvent* wake, void* ref) {
    SocketRecord* record = _record(ref);
    if (record == nullptr || !_connected(record))
        return aErrNone;
    return aEvent_PollWith(wake, record->descriptor, POLLIN, timeoutMs) != 0 ? aErrNone : aErrNotReady;
}

uint32_t _socketDrops(void* ref) {
    SocketRecord* record = _record(ref);
    return record != nullptr ? record->drops.load() : 0;
}

aErr _socketDelete(void* ref) {
    SocketRecord* record = _record(ref);
    if (record == nullptr)
        return aErrParam;
    _close(record);
    record->check = 0;
    delete record;
    return aErrNone;
}

} // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
    if (stream == nullptr)
        return aErrResource;
    *stream = nullptr;
    auto* record = new (std::nothrow) SocketRecord;
    if (record == nullptr)
        return aErrResource;
    record->port = port;
    record->address = {};
    record->address.sin_family = AF_INET;
    record->address.sin_port = htons(port);
    record->address.sin_addr.s_addr = address;
    record->check = SOCKET_CHECK;
    aErr err;
    {
        std::lock_guard<std::shared_mutex> guard(record->lock);
        err = _connect(record);
    }
    if (err == aErrNone)
        *stream = aStream_Create(_socketGet, _socketPut, _socketWrite, _socketDelete, record);
    if (*stream == nullptr) {
        _socketDelete(record);
        return aErrResource;
    }
    aStream_SetAwaitProc(*stream, _socketAwait);
    aStream_SetReadSomeProc(*stream, _socketReadSome);
    aStream_SetDropsProc(*stream, _socketDrops);
    return aErrNone;
}
