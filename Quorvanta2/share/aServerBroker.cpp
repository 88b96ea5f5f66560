#include "aDebugging.h"
#include "aLinkManagerInternal.h"
#include "aLinkPipes.h"
#include "aServerBook.h"
#include "aServerInternal.h"
#include "aServerPeers.h"

#include <algorithm>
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
    aServerPeers* peers = nullptr;
    // The request at the device: its ticket (0: none), until when it may take, and whose it is (empty
    // once its client is forgotten).
    uint32_t ticket = 0;
    int64_t deadline = 0;
    std::string owner;
    uint32_t lastTicket = 0;
    aServerPublishing publishing;
};

// One message of a client as it was read: who sent it, on which connection, and its one frame.
struct Arrival {
    std::string client;
    int descriptor = -1;
    size_t size = 0;
    uint8_t frame[aLINK_WIRE_MAX] = {};
};

enum class Read { None, Dropped, Message };

// A slow client loses what does not fit into its queue, a gone one is forgotten; neither holds the
// broker up.
Sent _sendTo(Broker& broker, const std::string& client, const void* data, size_t size) {
    if (zmq_send(broker.frontend, client.data(), client.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
        return zmq_errno() == EHOSTUNREACH ? Sent::Gone : Sent::Busy;
    return zmq_send(broker.frontend, data, size, ZMQ_DONTWAIT) < 0 ? Sent::Busy : Sent::Done;
}

// What the client has waiting is never sent to the device.
void _forget(Broker& broker, const std::string& client) {
    aDebugging_Printf(aDEBUG_SERVER, "Client gone, forgetting it\n");
    aServerPeers_Forget(broker.peers, client);
    aServerBook_Forget(broker.book, client);
    if (broker.owner == client)
        broker.owner.clear();
}

// Connections of the frontend that opened and closed; the clients that went with them are forgotten.
void _fromMonitor(Broker& broker) {
    int event = 0;
    int descriptor = -1;
    std::vector<std::string> gone;
    while (aZmq_NextEvent(broker.server->monitor, 0, &event, &descriptor)) {
        if (event == ZMQ_EVENT_ACCEPTED)
            aServerPeers_Opened(broker.peers, descriptor);
        else if (event == ZMQ_EVENT_DISCONNECTED)
            aServerPeers_Closed(broker.peers, descriptor, &gone);
    }
    for (const std::string& client : gone)
        _forget(broker, client);
}

// One message of a client, every part of it read: an identity and exactly one frame is a message to
// look at; anything else is dropped whole.
Read _readClient(Broker& broker, Arrival* arrival) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    int parts = 0;
    bool more = true;
    while (more && zmq_msg_recv(&part, broker.frontend, ZMQ_DONTWAIT) >= 0) {
        const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&part));
        const size_t size = zmq_msg_size(&part);
        if (parts == 0) {
            arrival->client.assign(reinterpret_cast<const char*>(data), size);
        } else if (parts == 1) {
            arrival->size = size;
            arrival->descriptor = zmq_msg_get(&part, ZMQ_SRCFD);
            std::memcpy(arrival->frame, data, std::min(size, sizeof arrival->frame));
        }
        parts++;
        more = zmq_msg_more(&part) != 0;
    }
    zmq_msg_close(&part);
    if (parts == 0)
        return Read::None;
    if (parts != 2) {
        aDebugging_Printf(aDEBUG_SERVER, "Bad message: %d frames\n", parts - 1);
        return Read::Dropped;
    }
    return Read::Message;
}

// Whether a client is still there is known only once the connection events that were waiting when its
// message was read have been taken, so a round of messages is filed after those.
void _fromClients(Broker& broker) {
    std::vector<Arrival> arrivals;
    for (int i = 0; i < CLIENT_MESSAGES_PER_ROUND; i++) {
        Arrival arrival;
        const Read read = _readClient(broker, &arrival);
        if (read == Read::None)
            break;
        if (read == Read::Message)
            arrivals.push_back(std::move(arrival));
    }
    _fromMonitor(broker);
    for (const Arrival& arrival : arrivals) {
        if (aServerPeers_Present(broker.peers, arrival.client, arrival.descriptor))
            aServerBook_Take(broker.book, arrival.client, arrival.frame, arrival.size);
        else
            aDebugging_Printf(aDEBUG_SERVER, "Client gone, dropping its request\n");
    }
}

// Hands the next request in turn to the sync-commands actor when the device is free.
void _dispatch(Broker& broker) {
    aServerRequest request;
    if (broker.ticket != 0 || !aServerBook_Next(broker.book, &request))
        return;
    broker.ticket = ++broker.lastTicket != 0 ? broker.lastTicket : ++broker.lastTicket;
    broker.deadline = sSteadyMs() + aSERVER_TICKET_MS;
    broker.owner = std::move(request.client);
    const aServerTicket ticket{broker.ticket, broker.deadline};
    void* sync = zsock_resolve(broker.server->syncBroker);
    zmq_send(sync, &ticket, sizeof ticket, ZMQ_SNDMORE);
    for (size_t i = 0; i < request.packets.size(); i++) {
        uint8_t wire[aLINK_WIRE_MAX];
        const size_t length = sPacketWireBytes(&request.packets[i], wire);
        zmq_send(sync, wire, length, i + 1 < request.packets.size() ? ZMQ_SNDMORE : 0);
    }
}

// A request still unanswered at its deadline is given up: its client hears nothing, as when the device
// does not answer, and the next request goes.
void _expire(Broker& broker) {
    if (broker.ticket == 0 || sSteadyMs() < broker.deadline)
        return;
    aDebugging_Printf(aDEBUG_SERVER, "No answer to request %u within %lld ms, giving it up\n", broker.ticket,
                      static_cast<long long>(aSERVER_TICKET_MS));
    broker.ticket = 0;
    broker.owner.clear();
}

// The answer of the sync-commands actor: the ticket, then the replies (none when the device did not
// answer). Replies to a request whose client was forgotten, or that was given up, go nowhere.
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

// Until the next thing the broker does on its own: the beacon's silence or the request's deadline.
int _waitMs(Broker& broker) {
    const int waitMs = aServer_BeaconTick(broker.server, &broker.publishing, WAKE_MS);
    if (broker.ticket == 0)
        return waitMs;
    const int64_t left = std::max<int64_t>(broker.deadline - sSteadyMs(), 0);
    return left < waitMs ? static_cast<int>(left) : waitMs;
}

} // namespace

void aServer_Broker(zsock_t* pipe, void* argument) {
    auto* server = static_cast<aServer*>(argument);
    Broker broker;
    broker.server = server;
    broker.frontend = zsock_resolve(server->frontend);
    broker.book = aServerBook_Create();
    broker.peers = aServerPeers_Create();
    zpoller_t* poller = zpoller_new(pipe, server->frontend, server->monitor, server->syncBroker,
                                    server->streamBroker, nullptr);
    if (poller != nullptr && server->beacon != nullptr)
        zpoller_add(poller, server->beacon);
    zsock_signal(pipe, 0);
    bool running = poller != nullptr && broker.book != nullptr && broker.peers != nullptr;
    int waitMs = WAKE_MS;
    while (running) {
        void* which = zpoller_wait(poller, waitMs);
        if (which == nullptr && zpoller_terminated(poller))
            break;
        if (which == pipe) {
            running = _fromOwner(broker, pipe);
        } else if (which == server->frontend) {
            _fromClients(broker);
        } else if (which == server->syncBroker) {
            _fromDevice(broker);
        } else if (which == server->streamBroker) {
            _streamBatch(broker);
        } else if (which != nullptr && which == server->beacon) {
            aServer_BeaconHeard(server, &broker.publishing);
        }
        // Clients that went are forgotten before anything of theirs can go to the device.
        _fromMonitor(broker);
        _expire(broker);
        _dispatch(broker);
        waitMs = _waitMs(broker);
    }
    zpoller_destroy(&poller);
    aServerPeers_Destroy(&broker.peers);
    aServerBook_Destroy(&broker.book);
}
