#ifndef QUORVANTA_ASERVERINTERNAL_H
#define QUORVANTA_ASERVERINTERNAL_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "aServerInternal.h is private to the device library"
#endif

#include "aLinkTarget.h"
#include "aServer.h"
#include "aZmq.h"
#include "discover_interfaces.h"

#include <atomic>
#include <cstdint>

// The record of a server. Every socket belongs to one thread: the frontend, its monitor, the broker's ends
// of the pipes and the beacon to the broker, the sync pipe's other end to the sync-commands actor, the stream
// pipe's other end to the USB link's reader (where the stream filter runs). The threads meet only
// through those pipes and the atomics.
struct aServer {
    uint16_t check;
    uint32_t linkId;
    // The hook that passes the device's stream packets to the clients (0: none yet).
    uint32_t streamHook;
    uint32_t serialNumber;
    std::atomic<uint8_t> model;
    std::atomic<uint8_t> moduleAddress;
    bool localOnly;
    uint32_t interfaceAddress;
    // This host's address as discovery records give it.
    uint32_t beaconHost;
    zsock_t* frontend;
    // The frontend's connections opening and closing, so that the broker learns of clients that went.
    zsock_t* monitor;
    uint16_t port;
    // Stream packets, one per message, from the reader to the broker.
    zsock_t* streamReader;
    zsock_t* streamBroker;
    // Requests from the broker to the sync-commands actor, and their replies back.
    zsock_t* syncBroker;
    zsock_t* syncWorker;
    // Discovery: a beacon the broker hears and publishes on, or the multicast responder.
    zactor_t* beacon;
    zactor_t* responder;
    zactor_t* broker;
    zactor_t* sync;
};

// How long one request may hold the device, from when the broker hands it over. The library's clients
// wait at most 4,000 ms for an answer (the acknowledgement of a long byte string) and the device is given
// 2,000 ms for each packet of it, so after 5,000 ms nobody waits for what might still come; the broker
// gives the request up and the device goes on to the next.
constexpr int64_t aSERVER_TICKET_MS = 5000;

// What the broker hands the sync-commands actor before a request's packets: the request's number and
// the steady-clock time (ms) by which it is answered or given up.
struct aServerTicket {
    uint32_t number;
    int64_t deadlineMs;
};

// The actors; each takes the server as its argument.
void aServer_Broker(zsock_t* pipe, void* server);
void aServer_SyncCommands(zsock_t* pipe, void* server);
void aServer_MulticastResponder(zsock_t* pipe, void* server);

// The 128-byte record discovery answers with: the served device, reached as an aEther client here.
linkSpec aServer_DiscoveryRecord(const aServer* server);

// Opens the beacon on the interface (dotted text) and hears searches through it; false when it cannot.
bool aServer_OpenBeacon(aServer* server, const char* interfaceText);

// Whether the broker publishes the discovery record on its beacon, and since when (steady ms).
struct aServerPublishing {
    bool on = false;
    int64_t since = 0;
};
// The broker heard something on its beacon: a search starts publishing.
void aServer_BeaconHeard(aServer* server, aServerPublishing* publishing);
// Silences a beacon that has published long enough; the time until that is due (at most waitMs).
int aServer_BeaconTick(aServer* server, aServerPublishing* publishing, int waitMs);

#endif
