#include "aBeacon.h"

#include "aZmq.h"
#include "zBeaconInterface.h"

#include <arpa/inet.h>

// Starts a czmq beacon on the named interface and port and reports the address it settled on. The
// interface is set and locked only while the actor is configured, then restored or unlocked
// however configuration ends. A failed actor or an empty answer gives null.
zactor_t* aBeacon_Open(const char* interfaceText, int port, bool restore, uint32_t* ownAddress) {
    aZmq_Init();
    *ownAddress = 0;
    const bool locked = restore ? zBeaconInterface_backupSetAndLock(interfaceText)
                                : zBeaconInterface_setAndLock(interfaceText);
    if (!locked)
        return nullptr;
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    char* hostname = nullptr;
    if (beacon != nullptr) {
        zsock_send(beacon, "si", "CONFIGURE", port);
        hostname = zstr_recv(beacon);
    }
    if (restore)
        zBeaconInterface_restoreAndUnlock();
    else
        zBeaconInterface_unlock();
    // czmq answers an empty name when the interface cannot be used.
    if (hostname == nullptr || hostname[0] == '\0') {
        zstr_free(&hostname);
        zactor_destroy(&beacon);
        return nullptr;
    }
    in_addr own{};
    // A hostname that is not IPv4 text leaves *ownAddress at 0, and the beacon is still returned.
    if (inet_pton(AF_INET, hostname, &own) == 1)
        *ownAddress = own.s_addr;
    zstr_free(&hostname);
    return beacon;
}
