#include "aServer.h"

#include "aCause.h"

#include "aDebugging.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aServerInternal.h"
#include "aUEI.h"

#include <arpa/inet.h>
#include <functional>
#include <new>
#include <utility>

namespace {

constexpr uint16_t SERVER_CHECK = 0x5E7E;
constexpr int MAX_INTERFACES = 50;
// Stream packets the reader may queue for the broker before it drops them: a burst of samples while the
// broker is busy with a client.
constexpr int STREAM_PIPE_HWM = 65536;
constexpr int SYNC_PIPE_HWM = 1000;
// No packet's wire form is longer; ZeroMQ cuts off a client that sends a longer frame.
constexpr int64_t CLIENT_FRAME_MAX = 64;
// A client whose host went without closing its connection (cut off, switched off) is found by the
// system's keepalive probes, which carry no data: after 10 s of silence, 3 probes 2 s apart. Its
// connection then closes like any other.
constexpr int KEEPALIVE_IDLE_S = 10;
constexpr int KEEPALIVE_INTERVAL_S = 2;
constexpr int KEEPALIVE_PROBES = 3;

bool _valid(const aServer* server) {
    return server != nullptr && server->check == SERVER_CHECK;
}

// Runs on the USB link's reader: stream packets go to the broker, which passes them on to the clients
// that take streams; nothing else is the filter's.
bool _streamFilter(const aPacket* packet, void* context) {
    if (!aUEI_isStreamPacket(packet))
        return false;
    auto* server = static_cast<aServer*>(context);
    uint8_t wire[aLINK_WIRE_MAX];
    if (!aZmq_SendNow(server->streamReader, wire, sPacketWireBytes(packet, wire)))
        aDebugging_Printf(aDEBUG_SERVER, "Stream pipe full, dropping a sample\n");
    return true;
}

bool _dotted(uint32_t address, char* text, int size) {
    return aDiscovery_ConvertIPv4Interface(address, text, size) > 0;
}

// Beacons on the interface when the server serves the network and this host has one; otherwise the
// multicast responder on the loopback interface. False when neither can be had.
bool _startDiscovery(aServer* server) {
    uint32_t interfaces[MAX_INTERFACES];
    const int count = aDiscovery_GetIPv4Interfaces(interfaces, MAX_INTERFACES);
    if (!server->localOnly && count > 0) {
        if (server->interfaceAddress == htonl(INADDR_LOOPBACK))
            server->interfaceAddress = interfaces[0];
        char text[INET_ADDRSTRLEN];
        return _dotted(server->interfaceAddress, text, sizeof text) && aServer_OpenBeacon(server, text);
    }
    server->beaconHost = htonl(INADDR_LOOPBACK);
    server->responder = aZmq_NewActor(aServer_MulticastResponder, server);
    int offset = -1;
    return server->responder != nullptr && zsock_recv(server->responder, "i", &offset) == 0 && offset >= 0;
}

bool _bindFrontend(aServer* server) {
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (server->frontend == nullptr)
        return false;
    // A client that has gone is forgotten when its connection closes, or when a send to it fails.
    server->monitor = aZmq_Monitor(server->frontend, ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED);
    if (server->monitor == nullptr)
        return false;
    zsock_set_router_mandatory(server->frontend, 1);
    zsock_set_maxmsgsize(server->frontend, CLIENT_FRAME_MAX);
    zsock_set_tcp_keepalive(server->frontend, 1);
    zsock_set_tcp_keepalive_idle(server->frontend, KEEPALIVE_IDLE_S);
    zsock_set_tcp_keepalive_intvl(server->frontend, KEEPALIVE_INTERVAL_S);
    zsock_set_tcp_keepalive_cnt(server->frontend, KEEPALIVE_PROBES);
    char text[INET_ADDRSTRLEN];
    if (!_dotted(server->interfaceAddress, text, sizeof text))
        return false;
    const int port = zsock_bind(server->frontend, "tcp://%s:*", text);
    server->port = port > 0 ? static_cast<uint16_t>(port) : 0;
    return port > 0;
}

} // namespace

aServer* aServer_Create(uint32_t linkId, uint32_t interfaceAddress, bool localOnly) {
    aLinkEntryRef entry = sRefEntry(linkId);
    if (!entry) {
        aDebugging_Printf(aDEBUG_SERVER, "Could not find device Item\n");
        return nullptr;
    }
    aServer* server = new (std::nothrow) aServer{};
    if (server == nullptr)
        return nullptr;
    server->check = SERVER_CHECK;
    server->linkId = linkId;
    server->serialNumber = entry->identifier;
    server->localOnly = localOnly;
    server->interfaceAddress = localOnly || interfaceAddress == 0 ? htonl(INADDR_LOOPBACK) : interfaceAddress;
    return server;
}

aErr aServer_Start(aServer* server) {
    if (!_valid(server))
        return aErrParam;
    aZmq_Init();
    // Each step by name, so that a failure tells which; the frontend is bound before discovery answers
    // with its port.
    const std::pair<const char*, std::function<bool()>> steps[] = {
        {"make the stream pipe",
         [server] { return aZmq_Pipe(STREAM_PIPE_HWM, &server->streamBroker, &server->streamReader); }},
        {"make the command pipe",
         [server] { return aZmq_Pipe(SYNC_PIPE_HWM, &server->syncBroker, &server->syncWorker); }},
        {"start the discovery answers", [server] { return _startDiscovery(server); }},
        {"bind a port for clients", [server] { return _bindFrontend(server); }},
        {"start the broker",
         [server] { return (server->broker = aZmq_NewActor(aServer_Broker, server)) != nullptr; }},
        {"start the command worker",
         [server] { return (server->sync = aZmq_NewActor(aServer_SyncCommands, server)) != nullptr; }},
        {"hook the link's streams",
         [server] {
             return aLink_AddPacketHook(server->linkId, _streamFilter, server, &server->streamHook) ==
                    aErrNone;
         }},
    };
    for (const auto& [step, run] : steps) {
        if (run())
            continue;
        aDebugging_Printf(aDEBUG_SERVER, "Sharing server could not %s\n", step);
        aCause_Set(aErrResource, "the sharing server could not %s", step);
        return aErrResource;
    }
    aLink_DrainPackets(server->linkId, sAcceptAll, nullptr);
    return aErrNone;
}

// The stream hook goes first, so that the reader never sends on a pipe being destroyed; the link may
// have gone already, with its hooks.
aErr aServer_Destroy(aServer** server) {
    if (server == nullptr || !_valid(*server))
        return aErrParam;
    aServer* record = *server;
    if (record->streamHook != 0)
        aLink_RemovePacketHook(record->linkId, record->streamHook);
    aZmq_DestroyActor(&record->sync);
    aZmq_DestroyActor(&record->broker);
    aZmq_DestroyActor(&record->responder);
    zactor_destroy(&record->beacon);
    for (zsock_t** socket : {&record->frontend, &record->monitor, &record->streamReader,
                             &record->streamBroker, &record->syncBroker, &record->syncWorker})
        zsock_destroy(socket);
    record->check = 0;
    delete record;
    *server = nullptr;
    return aErrNone;
}

aErr aServer_GetPort(const aServer* server, uint16_t* port) {
    if (!_valid(server) || port == nullptr)
        return aErrParam;
    *port = server->port;
    return aErrNone;
}

aErr aServer_GetInterface(const aServer* server, uint32_t* interfaceAddress) {
    if (!_valid(server) || interfaceAddress == nullptr)
        return aErrParam;
    *interfaceAddress = server->interfaceAddress;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
    if (!_valid(server))
        return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!_valid(server))
        return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
    if (!_valid(server) || server->broker == nullptr)
        return aErrParam;
    return zstr_send(server->broker, "FLUSH") == 0 ? aErrNone : aErrIO;
}

linkSpec aServer_DiscoveryRecord(const aServer* server) {
    linkSpec spec{};
    spec.type = AETHER;
    spec.serialNumber = server->serialNumber;
    spec.model = server->model;
    spec.ip.ipAddress = server->localOnly ? htonl(INADDR_LOOPBACK) : server->beaconHost;
    spec.ip.ipPort = server->port;
    return spec;
}
