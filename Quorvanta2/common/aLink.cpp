/*
 * Creates, shares, restarts and tears down device links held in the link manager's table. Each
 * record owns a stream, an inbound and an outbound packet FIFO, an assembly packet and a
 * user-filter mutex. A create call first reuses an existing link to the same device by raising its
 * use count. Otherwise it makes an entry, initialises the record, starts the reader and writer
 * threads and queues a force-route packet. Destroy tears a link down only after its last user
 * leaves. Packet calls reach the record's FIFOs by link id.
 */
#include "aLink.h"

#include <cstdio>

#include "aDebugging.h"
#include "aLinkManagerInternal.h"
#include "aLinkPipes.h"
#include "aPacketDebug.h"
#include "aStreamsocket.h"
#include "aTime.h"
#include "unix_streamserial.h"

namespace {

// Start and synchronisation are watched in steps of kPollStepMs, at most kPollSteps times.
constexpr uint64_t kPollStepMs = 10;
// Together about two seconds of waiting: 200 steps of 10 ms, then one last check.
constexpr int kPollSteps = 200;
// Settling time after a synchronisation before stray probe answers are dropped.
constexpr uint64_t kSyncSettleMs = 100;
// A reset tries this many times to make a new stream, pausing after each failure.
constexpr int kResetTries = 20;
// A reset thus keeps trying for about two seconds: 20 attempts, each failure followed by a 100 ms
// pause.
constexpr uint64_t kResetPauseMs = 100;
// How long the module-address and model queries wait for their answer.
constexpr uint32_t kReplyTimeoutMs = 1000;
// A UEI get of option 8 (the model) of command 3, entity 0.
constexpr uint8_t kModelCommand = 3;
constexpr uint8_t kModelRequest[] = {kModelCommand, 0x48, 0x20};

bool drainAll(const aPacket*, void*) {
    return true;
}

// Polls until the condition holds; false when it did not within the polling budget.
template <typename Condition> bool _pollFor(Condition condition) {
    for (int step = 0; step < kPollSteps; step++) {
        if (condition())
            return true;
        aTime_MSSleep(kPollStepMs);
    }
    // Checked once more after the final sleep, so a condition met during the last pause still
    // counts.
    return condition();
}

// Releases what a link record holds besides its stream; the result is that of destroying the
// outbound FIFO.
aErr _releaseParts(aLinkRecord* link) {
    // Each part is tested before it is released, so a record that Init filled only in part can
    // come through here.
    if (link->inFifo != 0)
        aPacketFifo_Destroy(&link->inFifo);
    aErr err = link->outFifo != 0 ? aPacketFifo_Destroy(&link->outFifo) : aErr(aErrNone);
    if (link->assembly != nullptr)
        aPacket_Destroy(&link->assembly);
    aPacketDebug_Release(link);
    if (link->userFilterLock != nullptr)
        aMutex_Destroy(&link->userFilterLock);
    link->userFilter = nullptr;
    link->userFilterContext = nullptr;
    return err;
}

// Under the filter's lock, so that the reader never runs a filter while it is being replaced.
void _setUserFilter(aLinkRecord* link, aPacketFilter filter, void* context) {
    aMutexGuard guard(link->userFilterLock);
    link->userFilter = filter;
    link->userFilterContext = filter != nullptr ? context : nullptr;
}

aErr _makeSocketStream(uint32_t identifier, uint32_t port, aStream** stream) {
    return aStream_CreateSocket(identifier, static_cast<uint16_t>(port), stream);
}

// Gives a freshly made entry its stream, its first user, running threads and, when asked, a
// synchronised device; on any failure the link is torn down and 0 returned.
uint32_t _openLink(aLinkEntry* entry, aStream* stream, bool sync) {
    uint32_t id = entry->id;
    // A null stream means the stream could not be made; the new entry is destroyed and 0 returned,
    // so callers get either a started link or none.
    if (stream == nullptr || aLink_Init(id, stream) != id) {
        aLink_Destroy(&id);
        return 0;
    }
    // The first user is counted here; each later caller that shares the link adds one more through
    // _share.
    sChangeUseCount(id, 1);
    if (aLink_Start(id) != aErrNone || (sync && aLink_Sync(id) != aErrNone)) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

// One more user of an existing link to that device, or 0 when there is none.
uint32_t _share(linkType type, uint32_t identifier, uint32_t port) {
    aLinkEntry* entry = sLookupEntryForSharing(type, identifier, port);
    if (entry == nullptr)
        return 0;
    sChangeUseCount(entry->id, 1);
    return entry->id;
}

int _baudIndex(uint32_t baudRate) {
    for (uint32_t index = 0; index < aSERIAL_BAUD_COUNT; index++) {
        if (aSERIAL_BAUD_RATES[index] == baudRate)
            return static_cast<int>(index);
    }
    return -1;
}

} // namespace

uint32_t aLink_CreateTCPIP(uint32_t address, uint16_t port) {
    // A link to the same address and port is reused, so both callers get one id and each must
    // destroy it once.
    if (uint32_t shared = _share(TCPIP, address, port))
        return shared;
    aLinkEntry* entry = sCreate(address, port, 0, TCPIP);
    if (entry == nullptr)
        return 0;
    // Kept so that aLink_Reset can connect a fresh socket to the same address and port.
    entry->streamMaker = _makeSocketStream;
    aStream* stream = nullptr;
    // The result is not checked: a failed connect leaves the stream null, which _openLink turns
    // into 0.
    _makeSocketStream(address, port, &stream);
    return _openLink(entry, stream, false);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* path, uint32_t baudRate) {
    if (uint32_t shared = _share(SERIAL, serialNumber, 0))
        return shared;
    // Only rates listed in aSERIAL_BAUD_RATES are accepted, and the stream is given the rate's
    // index in that table rather than the rate itself.
    const int baudIndex = _baudIndex(baudRate);
    if (baudIndex < 0)
        return 0;
    // No stream maker is set here, unlike on the TCP/IP path, and aLink_Reset needs one to rebuild
    // the stream.
    aLinkEntry* entry = sCreate(serialNumber, 0, 0, SERIAL);
    if (entry == nullptr)
        return 0;
    aStream* stream = nullptr;
    aStream_CreateSerial(path, static_cast<uint32_t>(baudIndex), 0, 0, 0, &stream);
    return _openLink(entry, stream, false);
}

uint32_t aLink_Create(aStream* stream) {
    // An invalid stream stays with the caller; any other is taken over, and it is destroyed here
    // if no entry can be made.
    if (!aVALIDSTREAM(stream))
        return 0;
    aLinkEntry* entry = sCreate(aLINK_UNSHARED_IDENTIFIER, 0, 0, INVALID);
    if (entry == nullptr) {
        aStream_Destroy(&stream);
        return 0;
    }
    return _openLink(entry, stream, false);
}

aErr aLink_Destroy(uint32_t* linkId) {
    if (linkId == nullptr)
        return aErrParam;
    // The caller's variable reads 0 afterwards in every case, even when the id was unknown or
    // other users remain.
    const uint32_t id = *linkId;
    *linkId = 0;
    if (sLookupEntryByID(id) == nullptr)
        return aErrParam;
    // Earlier releases only lower the count; the release that leaves no user goes on to tear the
    // link down.
    const int16_t users = sChangeUseCount(id, -1);
    if (users > 0) {
        aDebugging_Printf(aDEBUG_LINK, "aLink_Destroy use_count: %d\n", users);
        return aErrNone;
    }
    aLinkEntry* entry = sExtractEntry(id);
    if (entry == nullptr)
        return aErrParam;
    aLinkRecord* link = entry->link;
    if (link == nullptr) {
        sFreeEntry(&entry);
        return aErrUnknown;
    }
    // Cleared under its lock before the threads stop, so the reader cannot enter the filter once
    // teardown begins.
    _setUserFilter(link, nullptr, nullptr);
    aLink_Stop(link);
    if (entry->server != nullptr && entry->serverDestroy != nullptr)
        entry->serverDestroy(&entry->server);
    if (entry->wrappedId != 0)
        aLink_Destroy(&entry->wrappedId);
    aErr err = _releaseParts(link);
    aStream_Destroy(&link->stream);
    link->check = 0;
    delete link;
    sFreeEntry(&entry);
    return err;
}

int32_t aLink_GetStatus(uint32_t linkId) {
    aLinkRecord* link = sGetLink(linkId);
    return link != nullptr ? link->state.load() : aLINK_NO_STREAM;
}

aErr aLink_PutPacket(uint32_t linkId, const aPacket* packet) {
    aLinkRecord* link = sGetLink(linkId);
    return link != nullptr ? aPacketFifo_Put(link->outFifo, packet) : aErr(aErrParam);
}

aPacket* aLink_GetPacket(uint32_t linkId) {
    aLinkRecord* link = sGetLink(linkId);
    return link != nullptr ? aPacketFifo_Get(link->inFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(uint32_t linkId, uint32_t timeoutMs) {
    aLinkRecord* link = sGetLink(linkId);
    return link != nullptr ? aPacketFifo_Await(link->inFifo, timeoutMs) : nullptr;
}

aPacket* aLink_GetFirst(uint32_t linkId, aPacketFilter filter, void* context) {
    aLinkRecord* link = sGetLink(linkId);
    return link != nullptr ? aPacketFifo_GetFirst(link->inFifo, filter, context) : nullptr;
}

// Measured on the steady clock, so that a wall-clock change neither cuts the wait short nor stretches it.
aPacket* aLink_AwaitFirst(uint32_t linkId, aPacketFilter filter, void* context, uint32_t timeoutMs) {
    aLinkRecord* link = sGetLink(linkId);
    if (link == nullptr)
        return nullptr;
    const int64_t start = sSteadyMs();
    int64_t elapsed = 0;
    // Each FIFO wait gets only the time still left, and a wait that wakes early with nothing loops
    // again until the time runs out or the link stops running. With 500 ms, a wait that wakes
    // empty after 200 ms is followed by one of 300 ms.
    while (link->running && link->state == aLINK_RUNNING && elapsed <= timeoutMs) {
        if (aPacket* found =
                aPacketFifo_AwaitFirst(link->inFifo, filter, context, uint32_t(timeoutMs - elapsed)))
            return found;
        elapsed = sSteadyMs() - start;
        if (elapsed >= timeoutMs)
            break;
    }
    return nullptr;
}

size_t aLink_DrainPackets(uint32_t linkId, aPacketFilter filter, void* context) {
    aLinkRecord* link = sGetLink(linkId);
    return link != nullptr ? aPacketFifo_DrainPackets(link->inFifo, filter, context) : 0;
}

aErr aLink_InstallUserPacketFilter(uint32_t linkId, aPacketFilter filter, void* context) {
    aLinkRecord* link = sGetLink(linkId);
    if (link == nullptr || link->userFilterLock == nullptr)
        return aErrParam;
    _setUserFilter(link, filter, context);
    return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t linkId, bool pooled) {
    aLinkRecord* link = sGetLink(linkId);
    if (link == nullptr)
        return aErrParam;
    link->pooled = pooled ? 1 : 0;
    return aErrNone;
}

aErr aLink_Reset(uint32_t linkId) {
    aLinkEntry* entry = sLookupEntryByID(linkId);
    if (entry == nullptr || entry->link == nullptr)
        return aErrParam;
    aLinkRecord* link = entry->link;
    // Stops the threads and frees every part except the record, so the id and its users stay valid
    // across the reset; an installed user filter is dropped and must be installed again.
    aLink_Stop(link);
    _releaseParts(link);
    aStream_Destroy(&link->stream);
    aStream* stream = nullptr;
    aErr err = aErrParam;
    for (int attempt = 0; entry->streamMaker != nullptr && attempt < kResetTries; attempt++) {
        err = entry->streamMaker(entry->identifier, entry->port, &stream);
        if (err == aErrNone)
            break;
        aTime_MSSleep(kResetPauseMs);
    }
    if (stream == nullptr) {
        aDebugging_Printf(aDEBUG_LINK, " ERROR - could not recreate stream: %d\n", err);
        // Even on failure the record is initialised again, left in aLINK_NO_STREAM with fresh
        // FIFOs instead of freed ones.
        aLink_Init(linkId, nullptr);
        return err;
    }
    aLink_Init(linkId, stream);
    return aLink_Start(linkId);
}

aErr aLink_Sync(uint32_t linkId) {
    aLinkRecord* link = sGetLink(linkId);
    if (link == nullptr)
        return aErrParam;
    // Setting the state requests synchronisation; the call then waits about two seconds for the
    // state to read aLINK_RUNNING again.
    link->state = aLINK_SYNCHRONISING;
    const bool synchronised = _pollFor([link] { return link->state == aLINK_RUNNING; });
    // Both FIFOs are emptied whatever the outcome: pending outbound packets first, then, after a
    // 100 ms pause for late answers, everything received.
    aPacketFifo_DrainPackets(link->outFifo, drainAll, nullptr);
    aTime_MSSleep(kSyncSettleMs);
    aPacketFifo_DrainPackets(link->inFifo, drainAll, nullptr);
    return synchronised ? aErrNone : aErrNotReady;
}

aErr aLink_ForceRoute(uint32_t linkId, uint8_t route) {
    aLinkEntry* entry = sLookupEntryByID(linkId);
    if (entry == nullptr)
        return aErrNotFound;
    if (entry->link == nullptr)
        return aErrParam;
    return sQueueControlPacket(entry->link, aLINK_FORCE_ROUTE_ADDRESS, 1, &route);
}

uint32_t aLink_Init(uint32_t linkId, aStream* stream) {
    aLinkRecord* link = sGetLink(linkId);
    // Refused while the threads run, since it replaces the FIFOs and the assembly packet they use;
    // aLink_Stop has to come first.
    if (link == nullptr || link->running)
        return 0;
    // Old parts are released so that a used record can be initialised again; the stream survives
    // only when the same one is passed back.
    _releaseParts(link);
    if (link->stream != stream)
        aStream_Destroy(&link->stream);
    link->check = aLINK_CHECK;
    link->id = linkId;
    link->running = 0;
    link->stream = stream;
    link->state = stream != nullptr ? aLINK_STOPPED : aLINK_NO_STREAM;
    link->reader = nullptr;
    link->writer = nullptr;
    link->inFifo = aPacketFifo_Create();
    link->outFifo = aPacketFifo_Create();
    link->readerProc = sInPipeProcess;
    link->writerProc = sOutPipeProcess;
    link->readerStarted = 0;
    link->writerStarted = 0;
    link->heartbeatState = 0;
    link->assembly = aPacket_Create();
    link->pooled = 0;
    link->lastSyncRoundMs = sSteadyMs() - aLINK_SYNC_ROUND_INTERVAL_MS;
    char name[255];
    snprintf(name, sizeof(name), "aLink(%p)->userFilterSema", static_cast<void*>(link));
    link->userFilterLock = aMutex_Create(name);
    if (link->inFifo == 0 || link->outFifo == 0 || link->assembly == nullptr ||
        link->userFilterLock == nullptr)
        return 0;
    return linkId;
}

aErr aLink_Start(uint32_t linkId) {
    aLinkRecord* link = sGetLink(linkId);
    if (link == nullptr || link->check != aLINK_CHECK)
        return aErrParam;
    if (link->running)
        return aErrNone;
    link->running = 1;
    link->state = aLINK_STARTING;
    link->heartbeatState = 0;
    link->readerStarted = 0;
    link->writerStarted = 0;
    link->reader = aThread_Create(link->readerProc, link);
    link->writer = link->reader != nullptr ? aThread_Create(link->writerProc, link) : nullptr;
    if (link->writer == nullptr) {
        link->running = 0;
        aThread_Destroy(&link->reader);
        return aErrResource;
    }
    // If both threads have not reported started, with the state at aLINK_RUNNING, within about two
    // seconds, aErrIndexRange is returned with the threads still running, and _openLink then
    // destroys the link.
    if (!_pollFor(
            [link] { return link->readerStarted && link->writerStarted && link->state == aLINK_RUNNING; }))
        return aErrIndexRange;
    // A running link gets a force-route packet with route 1; aLink_Stop queues one with route 0.
    return aLink_ForceRoute(linkId, 1);
}

// The force-route packet goes straight onto the record's FIFO: a link being torn down is already out
// of the table.
aErr aLink_Stop(aLinkRecord* link) {
    if (link == nullptr)
        return aErrParam;
    if (link->state == aLINK_STOPPING || link->state == aLINK_STOPPED)
        return aErrNone;
    link->state = aLINK_STOPPING;
    if (link->reader == nullptr || link->writer == nullptr)
        return aErrNone;
    const uint8_t route = 0;
    aErr err = sQueueControlPacket(link, aLINK_FORCE_ROUTE_ADDRESS, 1, &route);
    link->running = 0;
    bool joined = aThread_Destroy(&link->reader) == 0;
    joined = aThread_Destroy(&link->writer) == 0 && joined;
    link->readerStarted = 0;
    link->writerStarted = 0;
    aPacket_Reset(link->assembly);
    link->state = aLINK_STOPPED;
    link->heartbeatState = 0;
    return joined ? err : aErr(aErrUnknown);
}

aErr _aLink_GetModuleAddress(uint32_t linkId, uint8_t* address) {
    aLinkRecord* link = sGetLink(linkId);
    if (link == nullptr || address == nullptr)
        return aErrParam;
    // A control packet with no data, sent to aLINK_PROBE_ADDRESS, asks for the address. The reply
    // is simply the next inbound packet, so any other packet that arrives first is rejected as
    // aErrIO.
    aErr err = sQueueControlPacket(link, aLINK_PROBE_ADDRESS, 0, nullptr);
    if (err != aErrNone)
        return err;
    aPacketPtr reply(aLink_AwaitPacket(linkId, kReplyTimeoutMs));
    if (!reply)
        return aErrTimeout;
    if (reply->length != 0 || reply->address == 0)
        return aErrIO;
    *address = reply->address;
    aDebugging_Printf(aDEBUG_LINK, "aLink_GetModuleAddress: moduleAddress:%d\n", *address);
    return aErrNone;
}

aErr _aLink_GetModel(uint32_t linkId, uint8_t module, uint8_t* model) {
    if (model == nullptr)
        return aErrParam;
    aPacketPtr request(aPacket_CreateWithData(module, sizeof(kModelRequest), kModelRequest));
    if (!request)
        return aErrMemory;
    aErr err = aLink_PutPacket(linkId, request.get());
    if (err != aErrNone)
        return err;
    aPacketPtr reply(aLink_AwaitPacket(linkId, kReplyTimeoutMs));
    if (!reply)
        return aErrTimeout;
    // The answer must be a 4-byte packet from the same module that echoes the command byte, and
    // its last byte is the model. Like the address query, this takes the next inbound packet
    // without filtering.
    if (reply->length != 4 || reply->address != module || reply->data[0] != kModelCommand)
        return aErrIO;
    *model = reply->data[3];
    aDebugging_Printf(aDEBUG_LINK, "aLink_GetModel: model:%d\n", *model);
    return aErrNone;
}
