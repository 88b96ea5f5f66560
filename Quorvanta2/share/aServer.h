#ifndef QUORVANTA_ASERVER_H
#define QUORVANTA_ASERVER_H

#include "aError.h"

#include <cstdint>

// The sharing server of a USB link: other programs (and this one) reach the device as clients over
// TCP, through ZeroMQ. The server keeps each client's requests and replies apart from the others', keeps
// a client's multi-packet byte string together, hands stream samples to the clients that asked for
// streams, and answers discovery with the device it serves once the device's model is known: over
// beacons on the interface it serves, or (serving this machine only, or a host without interfaces)
// over multicast on the loopback interface.
typedef struct aServer aServer;

// A new server for the link with that id, or none for an unknown id. The interface (network byte order)
// is the one to serve on, 0 meaning 127.0.0.1; a local-only server serves on 127.0.0.1 whatever it is
// given, so nobody on the network reaches a device its owner did not share.
aServer* aServer_Create(uint32_t linkId, uint32_t interfaceAddress, bool localOnly);
// Starts the server: aErrParam without one, aErrResource when any part cannot be made.
aErr aServer_Start(aServer* server);
// Stops and frees the server and clears the variable; aErrParam without one.
aErr aServer_Destroy(aServer** server);

aErr aServer_GetPort(const aServer* server, uint16_t* port);
// The interface the server listens on (network byte order).
aErr aServer_GetInterface(const aServer* server, uint32_t* interfaceAddress);
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
// Discovery is answered once the model is known.
aErr aServer_SetModel(aServer* server, uint8_t model);
// Forgets every request still waiting for the device.
aErr aServer_FlushFIFO(aServer* server);

#endif
