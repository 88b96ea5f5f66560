#include "aStreamClient.h"

#include "aCause.h"
#include "aDebugging.h"
#include "aZmq.h"
#include "discover_interfaces.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <poll.h>

namespace {

constexpr uint16_t CLIENT_CHECK = 0xC11E;
constexpr int WAKE_MS = 1000;
// Frames from the server wait here for the link's reader; a reader that falls this far behind loses the
// newest.
constexpr int INCOMING_HWM = 65536;
constexpr int OUTGOING_HWM = 1000;
// Longest a write waits for room towards the server.
constexpr int WRITE_TIMEOUT_MS = 100;
// Nothing the server sends is longer than a batch of stream packets.
constexpr int64_t SERVER_FRAME_MAX = 8192;
constexpr size_t HEADER_BYTES = 2;
// Longest the connection to the server may take; nobody listening fails sooner.
constexpr int CONNECT_TIMEOUT_MS = 2000;
constexpr int CONNECTION_EVENTS = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED;

// The link's writer owns toBroker, its reader fromBroker and the frame being read; the client broker
// owns the rest.
struct ClientRecord {
    uint16_t check;
    zsock_t* toBroker;
    zsock_t* fromBroker;
    zframe_t* frame;
    size_t position;
    zsock_t* server;
    zsock_t* outgoing;
    zsock_t* incoming;
    // Events of the connection to the server.
    zsock_t* monitor;
    zactor_t* broker;
    // Set by the broker when the server has gone; the reader then reports it.
    std::atomic<bool> lost;
    // "ADDRESS:PORT" of the server, for the causes of failures.
    char peer[INET_ADDRSTRLEN + 8];
};

ClientRecord* _record(void* ref) {
    auto* record = static_cast<ClientRecord*>(ref);
    return record != nullptr && record->check == CLIENT_CHECK ? record : nullptr;
}

// Moves one message from one socket to another without waiting; what does not fit is dropped.
void _forward(zsock_t* from, zsock_t* to) {
    zmq_msg_t message;
    zmq_msg_init(&message);
    if (zmq_msg_recv(&message, zsock_resolve(from), ZMQ_DONTWAIT) >= 0 &&
        zmq_msg_send(&message, zsock_resolve(to), ZMQ_DONTWAIT) < 0)
        aDebugging_Printf(aDEBUG_CLIENT, "Client broker: dropping a frame\n");
    zmq_msg_close(&message);
}

// The next event of the connection, waiting up to timeoutMs; 0 when none came.
int _connectionEvent(zsock_t* monitor, int timeoutMs) {
    int event = 0;
    int descriptor = -1;
    return aZmq_NextEvent(monitor, timeoutMs, &event, &descriptor) ? event : 0;
}

// The client broker: frames from the server to the link's reader, frames from the link's writer to the
// server; a connection that drops marks the server lost.
void _clientBroker(zsock_t* pipe, void* argument) {
    auto* record = static_cast<ClientRecord*>(argument);
    zpoller_t* poller = zpoller_new(pipe, record->server, record->outgoing, record->monitor, nullptr);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, WAKE_MS);
        if (which == pipe || (which == nullptr && zpoller_terminated(poller)))
            break;
        if (which == record->server)
            _forward(record->server, record->incoming);
        else if (which == record->outgoing)
            _forward(record->outgoing, record->server);
        else if (which == record->monitor && _connectionEvent(record->monitor, 0) == ZMQ_EVENT_DISCONNECTED)
            record->lost = true;
    }
    zpoller_destroy(&poller);
}

aErr _get(uint8_t* byte, void* ref) {
    ClientRecord* record = _record(ref);
    if (record == nullptr)
        return aErrParam;
    if (record->frame == nullptr) {
        record->frame = zframe_recv(record->fromBroker);
        record->position = 0;
        if (record->frame == nullptr && zmq_errno() == EAGAIN && !record->lost)
            return aErrNotReady;
        if (record->frame == nullptr) {
            aCause_Set(aErrIO, "the sharing server at %s closed the connection", record->peer);
            return aErrIO;
        }
    }
    const size_t size = zframe_size(record->frame);
    const bool got = record->position < size;
    if (got)
        *byte = zframe_data(record->frame)[record->position++];
    if (record->position >= size)
        zframe_destroy(&record->frame);
    return got ? aErrNone : aErrNotReady;
}

aErr _put(const uint8_t*, void*) {
    return aErrUnimplemented;
}

// The server takes one packet per frame, so a pooled write of several packets is cut at their bounds.
aErr _write(const uint8_t* data, size_t length, void* ref) {
    ClientRecord* record = _record(ref);
    if (record == nullptr || (data == nullptr && length > 0))
        return aErrParam;
    while (length > 0) {
        size_t packet = length >= HEADER_BYTES ? HEADER_BYTES + data[1] : length;
        packet = packet < length ? packet : length;
        if (zmq_send(zsock_resolve(record->toBroker), data, packet, 0) < 0)
            return aErrIO;
        data += packet;
        length -= packet;
    }
    return aErrNone;
}

// The descriptor of a ZeroMQ socket only tells that its state may have changed: its events say whether
// a frame is there.
aErr _await(uint32_t timeoutMs, const aEvent* wake, void* ref) {
    ClientRecord* record = _record(ref);
    if (record == nullptr)
        return aErrParam;
    if (record->frame != nullptr || record->lost)
        return aErrNone;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if ((zsock_events(record->fromBroker) & ZMQ_POLLIN) != 0)
            return aErrNone;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (waited.count() >= timeoutMs)
            return aErrNotReady;
        const auto left = static_cast<uint32_t>(timeoutMs - waited.count());
        if (aEvent_PollWith(wake, zsock_fd(record->fromBroker), POLLIN, left) == 0 &&
            (zsock_events(record->fromBroker) & ZMQ_POLLIN) == 0)
            return aErrNotReady;
    }
}

void _free(ClientRecord* record) {
    aZmq_DestroyActor(&record->broker);
    zframe_destroy(&record->frame);
    if (record->server != nullptr)
        zmq_socket_monitor(zsock_resolve(record->server), nullptr, 0);
    for (zsock_t** socket : {&record->toBroker, &record->fromBroker, &record->server, &record->outgoing,
                             &record->incoming, &record->monitor})
        zsock_destroy(socket);
    record->check = 0;
    delete record;
}

aErr _delete(void* ref) {
    ClientRecord* record = _record(ref);
    if (record == nullptr)
        return aErrParam;
    _free(record);
    return aErrNone;
}

// Watches the connection from before it is made, so that its first event is not missed.
bool _watch(ClientRecord* record) {
    record->monitor = aZmq_Monitor(record->server, CONNECTION_EVENTS);
    return record->monitor != nullptr;
}

// ZeroMQ connects in the background: the connection counts as made once the server has taken it, and as
// failed when nobody listens there or nothing answers in time.
aErr _connect(ClientRecord* record, uint32_t address, uint16_t port) {
    char text[INET_ADDRSTRLEN] = "?";
    aDiscovery_ConvertIPv4Interface(address, text, sizeof text);
    snprintf(record->peer, sizeof record->peer, "%s:%u", text, port);
    if (!aZmq_Pipe(OUTGOING_HWM, &record->outgoing, &record->toBroker) ||
        !aZmq_Pipe(INCOMING_HWM, &record->incoming, &record->fromBroker) ||
        (record->server = zsock_new(ZMQ_DEALER)) == nullptr || !_watch(record)) {
        aCause_Set(aErrMemory, "the sockets for the sharing server at %s could not be made", record->peer);
        return aErrMemory;
    }
    zsock_set_sndtimeo(record->toBroker, WRITE_TIMEOUT_MS);
    zsock_set_rcvtimeo(record->fromBroker, 0);
    zsock_set_maxmsgsize(record->server, SERVER_FRAME_MAX);
    if (zsock_connect(record->server, "tcp://%s:%u", text, port) != 0) {
        aCause_Set(aErrConnection, "connect to the sharing server at %s: %s", record->peer,
                   zmq_strerror(zmq_errno()));
        return aErrConnection;
    }
    const int event = _connectionEvent(record->monitor, CONNECT_TIMEOUT_MS);
    if (event == ZMQ_EVENT_CONNECT_RETRIED)
        aCause_Set(aErrConnection, "connect to the sharing server at %s: nobody listens there", record->peer);
    else if (event != ZMQ_EVENT_CONNECTED)
        aCause_Set(aErrConnection, "connect to the sharing server at %s: no answer within %d ms",
                   record->peer, CONNECT_TIMEOUT_MS);
    if (event != ZMQ_EVENT_CONNECTED)
        return aErrConnection;
    record->broker = aZmq_NewActor(_clientBroker, record);
    if (record->broker == nullptr)
        aCause_Set(aErrMemory, "the client of the sharing server at %s could not be started", record->peer);
    return record->broker != nullptr ? aErrNone : aErrMemory;
}

} // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
    if (stream == nullptr)
        return aErrParam;
    *stream = nullptr;
    aZmq_Init();
    auto* record = new (std::nothrow) ClientRecord{};
    if (record == nullptr)
        return aErrMemory;
    record->check = CLIENT_CHECK;
    aErr err = _connect(record, address, port);
    if (err == aErrNone) {
        *stream = aStream_Create(_get, _put, _write, _delete, record);
        err = *stream != nullptr ? aStream_SetAwaitProc(*stream, _await) : aErr(aErrResource);
    }
    if (err != aErrNone) {
        aDebugging_Printf(aDEBUG_CLIENT, "aStream_CreateClient failed: %d\n", err);
        if (*stream != nullptr)
            aStream_Destroy(stream);
        else
            _free(record);
    }
    return err;
}
