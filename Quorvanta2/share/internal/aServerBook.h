#ifndef QUORVANTA_ASERVERBOOK_H
#define QUORVANTA_ASERVERBOOK_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "aServerBook.h is private to the device library"
#endif

#include "aError.h"
#include "aPacket.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// The sharing server broker's book of its clients, apart from any socket: the byte strings it holds
// until they are whole, the requests each client has waiting, whose turn it is, and who takes stream
// samples. Clients are named by the identity their connection has on the server's socket.
//
// Requests go to the device one at a time, the clients taking turns, each client's in the order they
// came; a client that sends faster than the device answers delays the others by one request at most.
// Everything a client can make the book hold is bounded: requests waiting per client, packets per byte
// string, clients known at once; what would pass a bound is dropped.

// The packets that go to the device together, and the client their reply goes to.
struct aServerRequest {
    std::string client;
    std::vector<aPacket> packets;
};

constexpr size_t aSERVER_WAITING_PER_CLIENT = 64;
constexpr size_t aSERVER_CLIENTS_MAX = 1024;
// UEI packets from any client that a byte string waits for its next piece before it is discarded.
constexpr uint32_t aSERVER_POOL_TTL = 2000;
constexpr size_t aSERVER_POOL_PACKETS_MAX = 4096;

typedef struct aServerBook aServerBook;

// A new, empty book, or none when memory runs out.
aServerBook* aServerBook_Create();
// Frees the book and clears the variable; aErrParam without one.
aErr aServerBook_Destroy(aServerBook** book);

// Takes one frame of a client. aErrNone when it was kept (a request, or a piece of a byte string);
// otherwise the frame was dropped: aErrPacket refused, aErrPermission blocked, aErrOverrun over a bound,
// aErrRange out of sequence in a byte string.
aErr aServerBook_Take(aServerBook* book, const std::string& client, const uint8_t* frame, size_t size);
// The next request in turn into *request: false when none waits.
bool aServerBook_Next(aServerBook* book, aServerRequest* request);
// Forgets what the client has waiting, its byte string and its stream samples: it has gone.
void aServerBook_Forget(aServerBook* book, const std::string& client);
// Forgets every waiting request.
void aServerBook_Flush(aServerBook* book);
// The clients that take stream samples, in the order they asked.
const std::list<std::string>* aServerBook_StreamClients(const aServerBook* book);

#endif
