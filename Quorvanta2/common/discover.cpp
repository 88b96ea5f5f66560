/*
 * Creates, copies and frees link specifiers, and sends module enumeration to the USB, TCP/IP or
 * aEther discovery of the requested transport. The find operations build on that enumeration. A
 * find allocates a specifier holding the wanted serial number and passes it as the reference of a
 * callback. The callback copies the first matching device over it, and the specifier is freed when
 * the enumeration returns 0. The IPv4 helpers list the machine's interface addresses through czmq
 * and turn one address into dotted text.
 */
#include "discover.h"

#include "discover_aether.h"
#include "unix_discovery.h"
#include "usb_discovery.h"

#include <arpa/inet.h>
#include <cstring>
#include <czmq.h>
#include <new>

linkSpec* aLinkSpec_Create(linkType type) {
    linkSpec* spec = new (std::nothrow) linkSpec;
    if (spec == nullptr) {
        return nullptr;
    }
    // Every field is zeroed before the type is set, so a new specifier has serial number 0.
    std::memset(spec, 0, sizeof(*spec));
    spec->type = type;
    return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
    if (spec == nullptr) {
        return nullptr;
    }
    linkSpec* copy = new (std::nothrow) linkSpec;
    if (copy != nullptr) {
        std::memcpy(copy, spec, sizeof(*copy));
    }
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
    // A null pointer or an already-cleared variable is reported as aErrParam, not ignored.
    if (spec == nullptr || *spec == nullptr) {
        return aErrParam;
    }
    delete *spec;
    *spec = nullptr;
    return aErrNone;
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress) {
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
        // Any other transport enumerates nothing and returns 0, the same as a missing callback.
        return 0;
    }
}

namespace {

// The search of the find operations: the wanted serial number in, the device found out.
struct _Search {
    linkSpec* found;
    bool anySerialNumber;
};

// Returns 1 to keep the enumeration going past an unwanted device and 0 to stop it once a device
// is taken. An any-serial search accepts any non-zero serial number.
uint8_t _takeWanted(const linkSpec* spec, bool* take, void* reference) {
    _Search* search = static_cast<_Search*>(reference);
    bool wanted =
        search->anySerialNumber ? spec->serialNumber != 0 : spec->serialNumber == search->found->serialNumber;
    if (!wanted) {
        return 1;
    }
    // Overwrites the search's specifier, serial number included, with the device found.
    std::memcpy(search->found, spec, sizeof(*spec));
    *take = true;
    return 0;
}

linkSpec* _find(linkType type, uint32_t serialNumber, bool anySerialNumber, uint32_t interfaceAddress) {
    _Search search{aLinkSpec_Create(type), anySerialNumber};
    if (search.found == nullptr) {
        return nullptr;
    }
    search.found->serialNumber = serialNumber;
    // A zero result from the enumeration frees the specifier and clears search.found, so the find
    // returns null.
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
    // Serial number 0 only fills the field; anySerialNumber makes the callback ignore it.
    return _find(type, 0, true, interfaceAddress);
}

int aDiscovery_GetIPv4Interfaces(uint32_t* addresses, int capacity) {
    if (addresses == nullptr || capacity <= 0) {
        return 0;
    }
    ziflist_t* interfaces = ziflist_new();
    if (interfaces == nullptr) {
        return 0;
    }
    int count = 0;
    // Stops at capacity even when more interfaces remain: with a capacity of 2 and three usable
    // interfaces, only the first two are stored.
    for (const char* name = ziflist_first(interfaces); name != nullptr && count < capacity;
         name = ziflist_next(interfaces)) {
        in_addr address{};
        if (inet_pton(AF_INET, ziflist_address(interfaces), &address) == 1) {
            // Stored as inet_pton gives it, in network byte order. An interface whose address text
            // does not parse is skipped without using a slot.
            addresses[count++] = address.s_addr;
        }
    }
    ziflist_destroy(&interfaces);
    return count;
}

int aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int size) {
    if (text == nullptr || size <= 0) {
        return 0;
    }
    // The buffer is cleared before the size check, so a buffer that is too small comes back as an
    // empty string with result 0.
    std::memset(text, 0, static_cast<size_t>(size));
    if (size < INET_ADDRSTRLEN) {
        return 0;
    }
    in_addr source{address};
    if (inet_ntop(AF_INET, &source, text, static_cast<socklen_t>(size)) == nullptr) {
        return 0;
    }
    // Returns the length of the text, for example 9 for 127.0.0.1.
    return static_cast<int>(std::strlen(text));
}
