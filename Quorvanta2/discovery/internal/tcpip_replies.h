#ifndef QUORVANTA_TCPIP_REPLIES_H
#define QUORVANTA_TCPIP_REPLIES_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <sys/types.h>

// Replies to TCP/IP discovery come to one fixed port, and the kernel hands each unicast datagram to one
// socket bound there: two searches of one process with a listener each would take each other's replies
// (and one of two devices updated side by side would not be found again). One listener serves every
// search of the process under way, and every search hears every reply.

// The largest datagram kept whole; a longer one keeps its real length, to be refused by its reader.
constexpr size_t aTCPIP_REPLY_BYTES = 64;

struct aTcpipReply {
    uint8_t bytes[aTCPIP_REPLY_BYTES];
    ssize_t length;
    uint32_t sender; // network byte order
};

struct aTcpipSearch {
    std::deque<aTcpipReply> waiting;
};

// Joins the search to the listener on the reply port, which is bound when it is the first; false when the
// port cannot be bound (the cause is in the diagnostic log). Every search gives the same port.
bool aTcpipReplies_Join(aTcpipSearch* search, uint16_t port);
// The next reply the search has not seen, waiting until the deadline; false when none came by then.
bool aTcpipReplies_Next(aTcpipSearch* search, aTcpipReply* reply,
                        std::chrono::steady_clock::time_point deadline);
// The last search to leave closes the listener.
void aTcpipReplies_Leave(aTcpipSearch* search);

#endif
