#ifndef QUORVANTA_DISCOVER_INTERFACES_H
#define QUORVANTA_DISCOVER_INTERFACES_H

#include <cstdint>

// Up to capacity IPv4 addresses (network byte order) of this host's interfaces, in czmq's order;
// the result is their count.
int aDiscovery_GetIPv4Interfaces(uint32_t* addresses, int capacity);
// The dotted form of an address (network byte order) into a zeroed buffer; its length, or 0 when size
// is below 16 or the conversion fails.
int aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int size);

#endif
