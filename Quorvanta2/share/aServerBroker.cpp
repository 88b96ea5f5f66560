#include "aDebugging.h"
#include "aLinkManagerInternal.h"
#include "aServerBook.h"
#include "aServerInternal.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int WAKE_MS = 1000;
// Client messages taken in one round before the broker looks at its other sockets again.
constexpr int CLIENT_MESSAGES_PER_ROUND = 256;
// A batch of stream packets in wire form stays within one buffer of the device's.
constexpr size_t BATCH_MAX = 4096;

enum class Sent { Done, Busy, Gone };

struct Broker {
    aServer* server = nullptr;
    void* frontend = nullptr;
    aServerBook* book = nullptr;
    // The request at the device: its ticket (0: none) and whose it is (empty once its client is
    // forgotten).
    uint32_t ticket = 0;
    std::string owner;
    uint32_t lastTicket = 0;
    aServerPublishing publishing;
};

// A slow client loses what does not fit into its queue, a gone one is forgotten; neither holds the
// broker up.
Sent _sendTo(Broker& broker, const std::string& client, const void* data, size_t size) {
    if (zmq_send(broker.frontend, client.data(), client.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
        return zmq_errno() == EHOSTUNREACH ? Sent::Gone : Sent::Busy;
    return zmq_send(broker.frontend, data, size, ZMQ_DONTWAIT) < 0 ? Sent::Busy : Sent::Done;
}

void _forget(Broker& broker, const std::string& client) {
    aDebugging_Printf(aDEBUG_SERVER, "Client gone, forgetting it\n");
    aServerBook_Forget(broker.book, client);
    if (broker.owner == client)
        broker.owner.clear();
}

// One message of a client, every part of it read: an identity and exactly one frame is a message to
// look at; anything else is dropped whole. False when none was waiting.
bool _fromClient(Broker& broker) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    std::string client;
    uint8_t frame[aLINK_WIRE_MAX];
    size_t size = 0;
    int parts = 0;
    bool more = true;
    while (more && zmq_msg_recv(&part, broker.frontend, ZMQ_DONTWAIT) >= 0) {
        const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&part));
        if (parts == 0) {
            client.assign(reinterpret_cast<const char*>(data), zmq_msg_size(&part));
        } else if (parts == 1) {
            size = zmq_msg_size(&part);
            std::memcpy(frame, data, size < sizeof frame ? size : sizeof frame);
        }
        parts++;
        more = zmq_msg_more(&part) != 0;
    }
    zmq_msg_close(&part);
    if (parts == 0)
        return false;
    if (parts != 2) {
        aDebugging_Printf(aDEBUG_SERVER, "Bad message: %d frames\n", parts - 1);
        return true;
    }
    aServerBook_Take(broker.book, client, frame, size);
    return true;
}

// Hands the next request in turn to the sync-commands actor when the device is free.
void _dispatch(Broker& broker) {
    aServerRequest request;
    if (broker.ticket != 0 || !aServerBook_Next(broker.book, &request))
        return;
    broker.ticket = ++broker.lastTicket != 0 ? broker.lastTicket : ++broker.lastTicket;
    broker.owner = std::move(request.client);
    void* sync = zsock_resolve(broker.server->syncBroker);
    zmq_send(sync, &broker.ticket, sizeof broker.ticket, ZMQ_SNDMORE);
    for (size_t i = 0; i < request.packets.size(); i++) {
        uint8_t wire[aLINK_WIRE_MAX];
        const size_t length = sPacketWireBytes(&request.packets[i], wire);
        zmq_send(sync, wire, length, i + 1 < request.packets.size() ? ZMQ_SNDMORE : 0);
    }
}

// The answer of the sync-commands actor: the ticket, then the replies (none when the device did not
// answer). Replies to a request whose client was forgotten meanwhile go nowhere.
void _fromDevice(Broker& broker) {
    zmsg_t* answer = zmsg_recv(broker.server->syncBroker);
    if (answer == nullptr)
        return;
    zframe_t* ticket = zmsg_first(answer);
    uint32_t number = 0;
    if (ticket != nullptr && zframe_size(ticket) == sizeof number)
        std::memcpy(&number, zframe_data(ticket), sizeof number);
    if (number == 0 || number != broker.ticket) {
        aDebugging_Printf(aDEBUG_SERVER, "no id to pop\n");
    } else {
        for (zframe_t* reply = zmsg_next(answer); reply != nullptr && !broker.owner.empty();
             reply = zmsg_next(answer)) {
            if (_sendTo(broker, broker.owner, zframe_data(reply), zframe_size(reply)) == Sent::Gone)
                _forget(broker, broker.owner);
        }
        broker.ticket = 0;
        broker.owner.clear();
    }
    zmsg_destroy(&answer);
}

// Whatever stream packets have queued up go out together, to every client that takes streams.
void _streamBatch(Broker& broker) {
    uint8_t batch[BATCH_MAX];
    size_t length = 0;
    void* pipe = zsock_resolve(broker.server->streamBroker);
    while (length + aLINK_WIRE_MAX <= sizeof batch) {
        const int got = zmq_recv(pipe, batch + length, aLINK_WIRE_MAX, ZMQ_DONTWAIT);
        if (got < 0)
            break;
        length += static_cast<size_t>(got) < aLINK_WIRE_MAX ? static_cast<size_t>(got) : aLINK_WIRE_MAX;
    }
    if (length == 0)
        return;
    std::vector<std::string> gone;
    for (const std::string& client : *aServerBook_StreamClients(broker.book)) {
        if (_sendTo(broker, client, batch, length) == Sent::Gone)
            gone.push_back(client);
    }
    for (const std::string& client : gone)
        _forget(broker, client);
}

// True while the broker is to go on.
bool _fromOwner(Broker& broker, zsock_t* pipe) {
    char* command = zstr_recv(pipe);
    const bool flush = command != nullptr && std::strcmp(command, "FLUSH") == 0;
    zstr_free(&command);
    if (flush) {
        aServerBook_Flush(broker.book);
        broker.owner.clear();
    }
    return flush;
}

} // namespace

void aServer_Broker(zsock_t* pipe, void* argument) {
    auto* server = static_cast<aServer*>(argument);
    Broker broker;
    broker.server = server;
    broker.frontend = zsock_resolve(server->frontend);
    broker.book = aServerBook_Create();
    zpoller_t* poller =
        zpoller_new(pipe, server->frontend, server->syncBroker, server->streamBroker, nullptr);
    if (poller != nullptr && server->beacon != nullptr)
        zpoller_add(poller, server->beacon);
    zsock_signal(pipe, 0);
    bool running = poller != nullptr && broker.book != nullptr;
    int waitMs = WAKE_MS;
    while (running) {
        void* which = zpoller_wait(poller, waitMs);
        if (which == nullptr && zpoller_terminated(poller))
            break;
        if (which == pipe) {
            running = _fromOwner(broker, pipe);
        } else if (which == server->frontend) {
            for (int i = 0; i < CLIENT_MESSAGES_PER_ROUND && _fromClient(broker); i++) {
            }
        } else if (which == server->syncBroker) {
            _fromDevice(broker);
        } else if (which == server->streamBroker) {
            _streamBatch(broker);
        } else if (which != nullptr && which == server->beacon) {
            aServer_BeaconHeard(server, &broker.publishing);
        }
        _dispatch(broker);
        waitMs = aServer_BeaconTick(server, &broker.publishing, WAKE_MS);
    }
    zpoller_destroy(&poller);
    aServerBook_Destroy(&broker.book);
}
