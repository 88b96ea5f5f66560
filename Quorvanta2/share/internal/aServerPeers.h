#ifndef QUORVANTA_ASERVERPEERS_H
#define QUORVANTA_ASERVERPEERS_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "aServerPeers.h is private to the device library"
#endif

#include "aError.h"

#include <string>
#include <vector>

// Which clients of the sharing server are still connected, so that the broker drops what a client that
// went has waiting instead of sending it to the device. The frontend tells when a connection opens and
// closes on a descriptor, but names no client; each client message tells the descriptor it came on.
// Descriptors are used again, so the connections on each are counted, opened and closed, in the order
// the events come: a connection's opening is told before any of its messages can be read, its closing
// before its descriptor can serve the next one.
//
// A client is placed on the last connection opened on its descriptor once the events waiting when its
// first message was read have been taken. That is its own connection, or a later one when its own closed
// and the descriptor was used again meanwhile; then the client is taken for gone late, when that later
// one closes, but a client still connected is never taken for gone.

typedef struct aServerPeers aServerPeers;

// The number of gone clients remembered, so that messages they left behind on the socket are dropped too.
constexpr size_t aSERVER_GONE_REMEMBERED = 1024;

// A new book of connections, or none when memory runs out.
aServerPeers* aServerPeers_Create();
// Frees it and clears the variable; aErrParam without one.
aErr aServerPeers_Destroy(aServerPeers** peers);

// A connection opened on the descriptor.
void aServerPeers_Opened(aServerPeers* peers, int descriptor);
// The connection on the descriptor closed: the clients that went with it are added to *gone.
void aServerPeers_Closed(aServerPeers* peers, int descriptor, std::vector<std::string>* gone);
// A message of the client came on the descriptor, and the events that were waiting when it was read
// have been taken: true while the client is connected, false once it has gone. A descriptor of which no
// connection was told cannot be followed; its clients count as connected.
bool aServerPeers_Present(aServerPeers* peers, const std::string& client, int descriptor);
// The client went by other means (a send to it failed).
void aServerPeers_Forget(aServerPeers* peers, const std::string& client);

#endif
