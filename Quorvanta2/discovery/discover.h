#ifndef QUORVANTA_DISCOVER_H
#define QUORVANTA_DISCOVER_H

#include "aError.h"
#include "aLinkTarget.h"
#include "discover_interfaces.h"

#include <cstdint>

// Offers every device found on the transport to the callback until it asks to stop; the result is the
// number of devices taken. interfaceAddress (network byte order) matters only for AETHER.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress);
// A new specifier (the caller destroys it) of the device with that serial number, or none.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t interfaceAddress);
// A new specifier of the first device offered with a non-zero serial number, or none.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t interfaceAddress);

#endif
