/*
 * Routes a discovery request to the USB, TCP/IP or aEther enumerator by link type, and builds the
 * single-device finders on top of it. A finder creates a specifier, stores the wanted serial
 * number in it and passes both through the shared _Search to _takeWanted, the enumeration
 * callback. The first matching device is copied over that specifier and stops the enumeration.
 * When nothing was taken, the specifier is destroyed.
 */
#include "discover.h"

#include "discover_aether.h"
#include "unix_discovery.h"
#include "usb_discovery.h"

#include <cstring>

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress) {
    // Without a callback nothing could be taken, so no transport is searched and the count is 0.
    if (callback == nullptr) {
        return 0;
    }
    switch (type) {
    case USB:
        return aDiscoveryUSB_Enumerate(callback, reference);
    case TCPIP:
        return aDiscoveryTCPIP_Enumerate(callback, reference);
    case AETHER:
        return aDiscoveryAether_Enumerate(callback, reference, interfaceAddress);
    default:
        return 0;
    }
}

namespace {

// The search of the find operations: the wanted serial number in, the device found out.
struct _Search {
    linkSpec* found;
    bool anySerialNumber;
};

uint8_t _takeWanted(const linkSpec* spec, bool* take, void* reference) {
    _Search* search = static_cast<_Search*>(reference);
    bool wanted =
        search->anySerialNumber ? spec->serialNumber != 0 : spec->serialNumber == search->found->serialNumber;
    if (!wanted) {
        return 1;
    }
    std::memcpy(search->found, spec, sizeof(*spec));
    *take = true;
    return 0;
}

linkSpec* _find(linkType type, uint32_t serialNumber, bool anySerialNumber, uint32_t interfaceAddress) {
    _Search search{aLinkSpec_Create(type), anySerialNumber};
    if (search.found == nullptr) {
        return nullptr;
    }
    // _takeWanted compares offered devices with this field until a match overwrites the whole
    // specifier; the first-module search never reads it.
    search.found->serialNumber = serialNumber;
    if (aDiscovery_EnumerateModules(type, _takeWanted, &search, interfaceAddress) == 0) {
        aLinkSpec_Destroy(&search.found);
    }
    return search.found;
}

} // namespace

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t interfaceAddress) {
    return _find(type, serialNumber, false, interfaceAddress);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t interfaceAddress) {
    return _find(type, 0, true, interfaceAddress);
}

