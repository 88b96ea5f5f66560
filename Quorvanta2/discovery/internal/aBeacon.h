#ifndef QUORVANTA_ABEACON_H
#define QUORVANTA_ABEACON_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "aBeacon.h is private to the device library"
#endif

#include <czmq.h>

#include <cstdint>

// A beacon actor on the interface (dotted text), configured for the UDP port. czmq reads its
// process-wide interface setting while configuring, so the setting is made and the actor configured
// under the beacon-interface lock; the lock is let go before the beacon is used, so that nothing done
// with the beacon afterwards (a caller's callback among it) runs under the lock. With restore the
// setting in force before comes back, otherwise the interface stays set. None when no beacon can be had;
// otherwise the beacon's own address (network byte order) in *ownAddress, 0 when it is no IPv4 address.
zactor_t* aBeacon_Open(const char* interfaceText, int port, bool restore, uint32_t* ownAddress);

#endif
