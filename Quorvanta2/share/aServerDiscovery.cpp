/*
 * Lets clients find this sharing server in two ways: a multicast responder thread and a beacon.
 * The responder claims a request and reply port pair, reports the offset it got to its creator
 * over the pipe, then sends the server's discovery record for each exact request. The beacon is
 * opened once with aServer_OpenBeacon; aServer_BeaconHeard starts publishing the record when a
 * search arrives, and aServer_BeaconTick, called from the owner's loop, shortens that loop's wait
 * and silences the beacon once PUBLISH_MS have passed. Neither path answers while server->model is
 * 0, and both beacon calls share the on and since fields of aServerPublishing.
 */
#include "aBeacon.h"
#include "aDebugging.h"
#include "aLinkPipes.h"
#include "aMulticast.h"
#include "aServerInternal.h"
#include "discover_aether.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

namespace {

// How many times the offsets may be scanned; a scan starts again from offset 0 after a reply port
// fails to open.
constexpr int SEARCH_ATTEMPTS = 50;
// The responder's poll timeout, so it wakes at least once a second even when nothing arrives.
constexpr int WAKE_MS = 1000;
constexpr int PUBLISH_INTERVAL_MS = 100;
// A search is heard for about this long; publishing stops after it.
constexpr int64_t PUBLISH_MS = 2000;
// The filter without its terminating null byte, which both the subscription and the match leave
// out.
constexpr size_t FILTER_LENGTH = sizeof DISCOVERY_BEACON_FILTER - 1;

// The first port offset whose request port no other server holds, with the sender for its replies; -1
// when none can be had.
int _holdOffset(aMulticast** receiver, aMulticast** sender) {
    const uint32_t group = inet_addr(aDISCOVERY_AETHER_GROUP);
    // If a request port opens but its reply port does not, the receiver is dropped and the next
    // attempt starts over from offset 0. If every request port is taken, each attempt scans all
    // offsets and finds none.
    for (int attempt = 0; attempt < SEARCH_ATTEMPTS; attempt++) {
        for (int offset = 0; offset < aDISCOVERY_AETHER_PORT_OFFSETS; offset++) {
            *receiver = aMulticast_Create(
                0, group, static_cast<uint16_t>(aDISCOVERY_AETHER_REQUEST_PORT + offset), false);
            if (*receiver == nullptr)
                continue;
            *sender = aMulticast_Create(0, group,
                                        static_cast<uint16_t>(aDISCOVERY_AETHER_REPLY_PORT + offset), true);
            if (*sender != nullptr)
                return offset;
            aMulticast_Destroy(receiver);
            break;
        }
    }
    return -1;
}

// Replies go to the group on the loopback interface with a time-to-live of 1, so they never leave this
// machine, whoever sent the request.
void _answer(aServer* server, aMulticast* receiver, aMulticast* sender) {
    uint8_t request[16];
    const int length = aMulticast_Receive(receiver, request, sizeof request);
    const auto& expected = aDISCOVERY_AETHER_REQUEST_BYTES;
    // A datagram of any other length or content gets no reply.
    if (length != sizeof expected || std::memcmp(request, expected, sizeof expected) != 0)
        return;
    if (server->model == 0) {
        aDebugging_Printf(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
        return;
    }
    // The record is built again for each request.
    const linkSpec record = aServer_DiscoveryRecord(server);
    aMulticast_Send(sender, &record, sizeof record);
}

} // namespace

// Tells its creator the offset it holds (-1: none) right after starting, then answers until told to
// stop; a stop ends its wait at once.
void aServer_MulticastResponder(zsock_t* pipe, void* argument) {
    auto* server = static_cast<aServer*>(argument);
    aMulticast* receiver = nullptr;
    aMulticast* sender = nullptr;
    const int offset = _holdOffset(&receiver, &sender);
    // The signal releases the creator first, then the offset follows as a message the creator must
    // read; with -1 the loop below never runs.
    zsock_signal(pipe, 0);
    zsock_send(pipe, "i", offset);
    zmq_pollitem_t items[] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                              {nullptr, aMulticast_GetDescriptor(receiver), ZMQ_POLLIN, 0}};
    while (offset >= 0) {
        const int ready = zmq_poll(items, 2, WAKE_MS);
        // Stops on any message from the pipe or on a poll error other than an interrupted call,
        // which is simply retried.
        if ((ready < 0 && zmq_errno() != EINTR) || (items[0].revents & ZMQ_POLLIN) != 0)
            break;
        if ((items[1].revents & ZMQ_POLLIN) != 0)
            _answer(server, receiver, sender);
    }
    // Runs on every path, including when no offset was held.
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&receiver);
}

bool aServer_OpenBeacon(aServer* server, const char* interfaceText) {
    uint32_t host = 0;
    server->beacon = aBeacon_Open(interfaceText, aDISCOVERY_BEACON_PORT, false, &host);
    // host is filled with the interface address; 0 means none was found, so the beacon counts as
    // failed.
    if (server->beacon == nullptr || host == 0)
        return false;
    server->beaconHost = host;
    zsock_send(server->beacon, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, FILTER_LENGTH);
    return true;
}

void aServer_BeaconHeard(aServer* server, aServerPublishing* publishing) {
    // Both frames are read and freed before anything is decided, so no half-read message stays on
    // the socket.
    char* sender = zstr_recv(server->beacon);
    zframe_t* content = zframe_recv(server->beacon);
    const bool search = content != nullptr && zframe_size(content) >= FILTER_LENGTH &&
                        std::memcmp(zframe_data(content), DISCOVERY_BEACON_FILTER, FILTER_LENGTH) == 0;
    zframe_destroy(&content);
    zstr_free(&sender);
    // A search heard while publishing does not restart the window, so it runs from the first
    // search.
    if (!search || publishing->on)
        return;
    if (server->model == 0) {
        aDebugging_Printf(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
        return;
    }
    const linkSpec record = aServer_DiscoveryRecord(server);
    zsock_send(server->beacon, "sbi", "PUBLISH", &record, sizeof record, PUBLISH_INTERVAL_MS);
    publishing->on = true;
    publishing->since = sSteadyMs();
}

// Returns how long the caller may wait: the smaller of waitMs and the publishing time left.
// Example: since 10000, now 11500, so left = 10000 + 2000 - 11500 = 500, and with waitMs 1000 it
// returns 500. At left 0 or below it silences the beacon.
int aServer_BeaconTick(aServer* server, aServerPublishing* publishing, int waitMs) {
    if (!publishing->on)
        return waitMs;
    const int64_t left = publishing->since + PUBLISH_MS - sSteadyMs();
    if (left > 0)
        return left < waitMs ? static_cast<int>(left) : waitMs;
    zstr_sendx(server->beacon, "SILENCE", nullptr);
    publishing->on = false;
    aDebugging_Printf(aDEBUG_SERVER, "Beacon silenced\n");
    return waitMs;
}
