/*
 * Lists this host's IPv4 interface addresses through czmq's interface list and turns an address
 * back into dotted text; both work in network byte order and return 0 on bad arguments.
 */
#include "discover_interfaces.h"

#include <arpa/inet.h>
#include <cstring>
#include <czmq.h>

int aDiscovery_GetIPv4Interfaces(uint32_t* addresses, int capacity) {
    if (addresses == nullptr || capacity <= 0) {
        return 0;
    }
    ziflist_t* interfaces = ziflist_new();
    if (interfaces == nullptr) {
        return 0;
    }
    int count = 0;
    for (const char* name = ziflist_first(interfaces); name != nullptr && count < capacity;
         name = ziflist_next(interfaces)) {
        in_addr address{};
        // An interface whose address does not parse as IPv4 is skipped without using a slot.
        if (inet_pton(AF_INET, ziflist_address(interfaces), &address) == 1) {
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
    // The buffer is zeroed even when it is too small, so that failure still leaves an empty
    // string.
    std::memset(text, 0, static_cast<size_t>(size));
    if (size < INET_ADDRSTRLEN) {
        return 0;
    }
    in_addr source{address};
    if (inet_ntop(AF_INET, &source, text, static_cast<socklen_t>(size)) == nullptr) {
        return 0;
    }
    return static_cast<int>(std::strlen(text));
}
