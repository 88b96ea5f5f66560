#ifndef QUORVANTA_ALINKPIPES_H
#define QUORVANTA_ALINKPIPES_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "aLinkPipes.h is private to the device library"
#endif

#include <cstddef>
#include <cstdint>

#include "aLinkManagerInternal.h"

// How long the reader waits for input before it looks at the link's flags again; a stop ends the wait
// at once.
constexpr uint32_t aLINK_READER_WAIT_MS = 50;
// How long the writer waits for a queued packet before it looks at the link's flags again; a stop
// interrupts the wait.
constexpr uint32_t aLINK_WRITER_WAIT_MS = 100;
// Address probes per synchronisation round, and the least time between two rounds.
constexpr int aLINK_SYNC_PROBES = 6;
constexpr int64_t aLINK_SYNC_ROUND_INTERVAL_MS = 100;

// The reader and writer thread procedures; their argument is the aLinkRecord.
void sInPipeProcess(void* ref);
void sOutPipeProcess(void* ref);

// Starts a synchronisation round: state 4 and a round of address probes on the outbound FIFO.
aErr sStartSync(aLinkRecord* link);

// Sends the packets in order: at once on the caller's thread, after whatever is still queued, while the
// link runs; otherwise through the writer's queue. On a pooled link they leave in as few writes as they
// fit into. What goes neither out nor into the queue is counted as dropped (see aLink_PutPacket).
aErr sSendPackets(aLinkRecord* link, const aPacket* const* packets, size_t count);

// Queues a packet to one of the link-control addresses.
aErr sQueueControlPacket(aLinkRecord* link, uint8_t address, uint8_t length, const uint8_t* data);

// Milliseconds of a steady clock, for intervals that must not jump with the wall clock.
int64_t sSteadyMs();

#endif
