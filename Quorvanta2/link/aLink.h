#ifndef QUORVANTA_ALINK_H
#define QUORVANTA_ALINK_H

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"
#include "aStream.h"
#include "packetfifo.h"

struct aLinkRecord;

// Link creation: the id of a started link, or 0 when it could not be made (nothing is left behind), with
// the failure's code and cause left in aCause (aCause.h). A TCP/IP or serial link to a device that
// already has one is shared: the same id, one more user.
// A USB link to the device with the serial number, synchronised; an existing one is shared.
uint32_t aLink_CreateUSB(uint32_t serialNumber);
uint32_t aLink_CreateTCPIP(uint32_t address, uint16_t port);
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* path, uint32_t baudRate);
// A link over the caller's stream, which the link then owns; never shared.
uint32_t aLink_Create(aStream* stream);

// Drops one user; the last one tears the link down. Clears the caller's id.
aErr aLink_Destroy(uint32_t* linkId);

// The link's state (aLinkState); 5 for an unknown id.
int32_t aLink_GetStatus(uint32_t linkId);
// Waits up to timeoutMs for the link to reach the state, waking as soon as it does; the state it is in
// at the end (5 for an unknown id).
int32_t aLink_AwaitStatus(uint32_t linkId, int32_t state, uint32_t timeoutMs);
// Waits up to timeoutMs for the link to leave the state, waking as soon as it does; the state it is in at
// the end (5 for an unknown id).
int32_t aLink_AwaitStatusChange(uint32_t linkId, int32_t state, uint32_t timeoutMs);
// How many times the link's connection was lost and made again underneath it (0 for an unknown id).
uint32_t aLink_GetDrops(uint32_t linkId);
// Packets the link lost, as opposed to the connections aLink_GetDrops counts, over its whole life (resets
// included): incoming ones the inbound queue was too full to hold, outgoing ones that could be neither
// sent nor queued, or that were queued and never sent before a reset or the end of the link. Either count
// may be left out (null). aErrParam for an unknown id.
aErr aLink_GetDroppedPackets(uint32_t linkId, uint32_t* incoming, uint32_t* outgoing);
// Why the link's stream last failed (a read, a write, or a connection made again underneath and refused),
// whichever thread met it, into text (cut to size, always ended); empty when it never failed. aErrParam
// for an unknown id.
aErr aLink_GetStreamCause(uint32_t linkId, char* text, size_t size);
// Waits up to timeoutMs for the link to leave the running state or to lose its connection once more
// after it had counted drops; true when either happened (also for an unknown id).
bool aLink_AwaitDrop(uint32_t linkId, uint32_t drops, uint32_t timeoutMs);

// Sends the packet, or queues a copy of it while the link is not running; the caller keeps its packet.
// A packet that goes neither out nor into the queue is counted as dropped (aLink_GetDroppedPackets) and
// the result says why: aErrConnection when the stream's write failed or the link's connection has
// failed (a read error, or no stream after a failed reset), which a reset or a new connection mends;
// aErrOverrun when the queue is full, which passes once the writer has sent what it holds.
aErr aLink_PutPacket(uint32_t linkId, const aPacket* packet);
// Sends the packets in order, together: on a pooled link in as few writes as they fit into. The first
// that fails ends the call; it and those behind it are dropped, so that none goes out after a gap.
aErr aLink_PutPackets(uint32_t linkId, const aPacket* const* packets, size_t count);

// Received packets, oldest first; returned packets are the caller's to destroy.
aPacket* aLink_GetPacket(uint32_t linkId);
aPacket* aLink_AwaitPacket(uint32_t linkId, uint32_t timeoutMs);
aPacket* aLink_GetFirst(uint32_t linkId, aPacketFilter filter, void* context);
// Waits only while the link is running and synchronised; otherwise none at once.
aPacket* aLink_AwaitFirst(uint32_t linkId, aPacketFilter filter, void* context, uint32_t timeoutMs);
size_t aLink_DrainPackets(uint32_t linkId, aPacketFilter filter, void* context);

// A filter the reader offers every received packet first; true consumes it. None removes it. There is one
// such filter per link; users who share a link add hooks of their own instead.
aErr aLink_InstallUserPacketFilter(uint32_t linkId, aPacketFilter filter, void* context);
// Hooks of the link's users: each sees every received packet (true consumes it, so that it is not
// queued) and is removed only by the id it was given. Once removal returns, the hook is not running and
// is never called again. A hook runs on the link's reader and must not add or remove hooks of its link.
// Both give aErrParam for an unknown link; removing an id the link does not have gives aErrNotFound.
aErr aLink_AddPacketHook(uint32_t linkId, aPacketFilter hook, void* context, uint32_t* hookId);
aErr aLink_RemovePacketHook(uint32_t linkId, uint32_t hookId);

// Pooled links send what is queued in batches of up to 4096 bytes per stream write.
aErr aLink_EnablePooledPackets(uint32_t linkId, bool pooled);

// Replaces the link's stream and FIFOs for every user, keeping its id, its users and what they added
// (filters, hooks, the packet log, pooling). A user who asks while another's reset runs waits for it and
// is given the link it made. aErrParam for an unknown link or one that cannot be made again.
aErr aLink_Reset(uint32_t linkId);

// Brings the link back in step with the device by address probes. Start, stop, reset and sync of one
// link run one at a time, whichever users ask.
aErr aLink_Sync(uint32_t linkId);

aErr aLink_ForceRoute(uint32_t linkId, uint8_t route);

// (Re)initialises a stopped link over the stream (or none); the id, or 0 for an unknown or running link.
uint32_t aLink_Init(uint32_t linkId, aStream* stream);
// aErrTimeout when the link's threads did not come up running in time.
aErr aLink_Start(uint32_t linkId);
aErr aLink_Stop(aLinkRecord* link);

// The attached device's module address, and a device's model number; both take the first packet that
// arrives, so they are meant for a fresh link.
aErr _aLink_GetModuleAddress(uint32_t linkId, uint8_t* address);
aErr _aLink_GetModel(uint32_t linkId, uint8_t module, uint8_t* model);

#endif
