#include "aLinkShare.h"

#include "aDebugging.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aPause.h"
#include "aServer.h"
#include "aStreamClient.h"

#include <atomic>
#include <mutex>

namespace {

// Configuring a new server asks the device through the server this many times, pausing between tries.
constexpr unsigned CONFIGURE_TRIES = 5;
constexpr uint32_t CONFIGURE_PAUSE_MS = 10;

// Every client link is a link of its own: its entry's instance is the count of those made before.
std::atomic<uint32_t> _clientCount{0};

// Servers are made one at a time, so that two users who ask to serve one device at once share one server
// rather than both attaching theirs to its link. Other links open side by side.
std::mutex _servingLock;

aErr _makeClientStream(uint32_t address, uint32_t port, aStream** stream) {
    return aStream_CreateClient(address, static_cast<uint16_t>(port), stream);
}

aErr _destroyServer(void** server) {
    auto* record = static_cast<aServer*>(*server);
    aErr err = aServer_Destroy(&record);
    *server = nullptr;
    return err;
}

// The device's module address and model, asked through the client link, so that discovery can answer.
aErr _configureServerDetails(uint32_t clientId, aServer* server) {
    return aPause_Retry(CONFIGURE_TRIES, CONFIGURE_PAUSE_MS, [clientId, server](unsigned) {
        uint8_t address = 0;
        uint8_t model = 0;
        aErr err = _aLink_GetModuleAddress(clientId, &address);
        if (err == aErrNone) {
            aServer_SetModuleAddress(server, address);
            err = _aLink_GetModel(clientId, address, &model);
        }
        if (err == aErrNone)
            aServer_SetModel(server, model);
        else
            aServer_FlushFIFO(server);
        return err;
    });
}

// The served USB link with its server and the client link that wraps it; 0 when any part fails, with
// everything made torn down again.
uint32_t _serve(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress, bool localOnly) {
    uint32_t usbId = aLink_CreateUSB(serialNumber);
    if (usbId == 0)
        return 0;
    aServer* server = aServer_Create(usbId, *interfaceAddress, localOnly);
    if (server == nullptr || !sAttachServer(usbId, server, _destroyServer)) {
        aServer_Destroy(&server);
        aLink_Destroy(&usbId);
        return 0;
    }
    uint16_t served = 0;
    uint32_t address = 0;
    if (aServer_Start(server) != aErrNone || aServer_GetPort(server, &served) != aErrNone ||
        aServer_GetInterface(server, &address) != aErrNone) {
        aLink_Destroy(&usbId);
        return 0;
    }
    uint32_t clientId = aLink_CreateClient(address, served, 0);
    if (clientId == 0 || !sWrapLink(clientId, usbId)) {
        aLink_Destroy(&clientId);
        aLink_Destroy(&usbId);
        return 0;
    }
    if (_configureServerDetails(clientId, server) != aErrNone) {
        aLink_Destroy(&clientId);
        return 0;
    }
    *port = served;
    *interfaceAddress = address;
    return clientId;
}

} // namespace

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t existingId) {
    if (existingId != 0) {
        const uint32_t id = sAddUser(existingId);
        if (id == 0)
            aDebugging_Printf(aDEBUG_CLIENT, "The provided ref is invalid.\n");
        return id;
    }
    const uint32_t id = sCreate(address, port, _clientCount++, AETHER, _makeClientStream);
    if (id == 0)
        return 0;
    aStream* stream = nullptr;
    _makeClientStream(address, port, &stream);
    return sOpenLink(id, stream, false);
}

uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly) {
    if (port == nullptr || interfaceAddress == nullptr)
        return 0;
    std::lock_guard<std::mutex> serving(_servingLock);
    if (uint32_t shared = sShareServedClient(serialNumber, port, interfaceAddress))
        return shared;
    const uint32_t id = _serve(serialNumber, port, interfaceAddress, localOnly);
    if (id == 0)
        aDebugging_Printf(aDEBUG_SERVER, "Failed to create server\n");
    return id;
}
