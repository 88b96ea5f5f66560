#include "aLink.h"

#include <cstdio>

#include "aDebugging.h"
#include "aLinkManagerInternal.h"
#include "aLinkPipes.h"
#include "aPacketDebug.h"
#include "aPause.h"
#include "aStreamsocket.h"
#include "unix_streamserial.h"
#include "unix_streamusb.h"

namespace {

// Start and synchronisation wait this long for the link to run.
constexpr uint32_t RUN_WAIT_MS = 2000;
// Settling time after a synchronisation before stray probe answers are dropped.
constexpr uint32_t SYNC_SETTLE_MS = 100;
// How long a synchronisation lets the writer finish sending the probes already queued before the
// rest are dropped.
constexpr uint32_t PROBE_SEND_MS = 100;
// A reset tries this many times to make a new stream, pausing after each failure.
constexpr unsigned RESET_TRIES = 20;
constexpr uint32_t RESET_PAUSE_MS = 100;
// Between closing the old stream and making the new one, so that the device has seen the old connection
// end before the new one begins.
constexpr uint32_t RESET_SETTLE_MS = 10;
// How long the module-address and model queries wait for their answer.
constexpr uint32_t REPLY_TIMEOUT_MS = 1000;
// A UEI get of option 8 (the model) of command 3, entity 0.
constexpr uint8_t MODEL_COMMAND = 3;
constexpr uint8_t MODEL_REQUEST[] = {MODEL_COMMAND, 0x48, 0x20};

// Under the filter's lock, so that the reader never runs a filter while it is being replaced.
void _setUserFilter(aLinkRecord* link, aPacketFilter filter, void* context) {
    aMutexGuard guard(link->userFilterLock);
    link->userFilter = filter;
    link->userFilterContext = filter != nullptr ? context : nullptr;
}

// Closes the link's FIFOs, which wakes whoever still waits on them; the result is that of closing the
// outbound one.
aErr _closeFifos(aLinkRecord* link) {
    aPacketFifoId in = link->inFifo.exchange(0);
    aPacketFifoId out = link->outFifo.exchange(0);
    if (in != 0)
        aPacketFifo_Destroy(&in);
    return out != 0 ? aPacketFifo_Destroy(&out) : aErr(aErrNone);
}

// Releases what a link record holds besides its stream; the result is that of closing the outbound FIFO.
aErr _releaseParts(aLinkRecord* link) {
    aErr err = _closeFifos(link);
    if (link->assembly != nullptr)
        aPacket_Destroy(&link->assembly);
    aPacketDebug_Release(link);
    if (link->userFilterLock != nullptr)
        aMutex_Destroy(&link->userFilterLock);
    link->userFilter = nullptr;
    link->userFilterContext = nullptr;
    return err;
}

aErr _makeUSBStream(uint32_t identifier, uint32_t, aStream** stream) {
    return aStream_CreateUSB(identifier, stream);
}

aErr _makeSocketStream(uint32_t identifier, uint32_t port, aStream** stream) {
    return aStream_CreateSocket(identifier, static_cast<uint16_t>(port), stream);
}

int _baudIndex(uint32_t baudRate) {
    for (uint32_t index = 0; index < aSERIAL_BAUD_COUNT; index++) {
        if (aSERIAL_BAUD_RATES[index] == baudRate)
            return static_cast<int>(index);
    }
    return -1;
}

} // namespace

uint32_t sOpenLink(uint32_t id, aStream* stream, bool sync) {
    if (stream == nullptr || aLink_Init(id, stream) != id || aLink_Start(id) != aErrNone ||
        (sync && aLink_Sync(id) != aErrNone)) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

void sFreeRecord(aLinkRecord* link) {
    aLink_Stop(link);
    _releaseParts(link);
    aStream_Destroy(&link->stream);
    link->check = 0;
    delete link;
}

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    bool served = false;
    if (uint32_t shared = sShareEntry(USB, serialNumber, 0, &served))
        return shared;
    if (served) {
        aDebugging_Printf(aDEBUG_LINK,
                          "aLink_CreateUSB: %08X is served by a sharing server; reach it as a client\n",
                          serialNumber);
        return 0;
    }
    const uint32_t id = sCreate(serialNumber, 0, 0, USB, _makeUSBStream);
    if (id == 0)
        return 0;
    aStream* stream = nullptr;
    _makeUSBStream(serialNumber, 0, &stream);
    return sOpenLink(id, stream, true);
}

uint32_t aLink_CreateTCPIP(uint32_t address, uint16_t port) {
    if (uint32_t shared = sShareEntry(TCPIP, address, port))
        return shared;
    const uint32_t id = sCreate(address, port, 0, TCPIP, _makeSocketStream);
    if (id == 0)
        return 0;
    aStream* stream = nullptr;
    _makeSocketStream(address, port, &stream);
    return sOpenLink(id, stream, false);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* path, uint32_t baudRate) {
    if (uint32_t shared = sShareEntry(SERIAL, serialNumber, 0))
        return shared;
    const int baudIndex = _baudIndex(baudRate);
    if (baudIndex < 0)
        return 0;
    const uint32_t id = sCreate(serialNumber, 0, 0, SERIAL, nullptr);
    if (id == 0)
        return 0;
    aStream* stream = nullptr;
    aStream_CreateSerial(path, static_cast<uint32_t>(baudIndex), 0, 0, 0, &stream);
    return sOpenLink(id, stream, false);
}

uint32_t aLink_Create(aStream* stream) {
    if (!aVALIDSTREAM(stream))
        return 0;
    const uint32_t id = sCreate(aLINK_UNSHARED_IDENTIFIER, 0, 0, INVALID, nullptr);
    if (id == 0) {
        aStream_Destroy(&stream);
        return 0;
    }
    return sOpenLink(id, stream, false);
}

// The last user stops the link and closes its FIFOs here, so that the device sees the stop and every
// waiter wakes before this returns; the record itself goes with the last reference to the entry.
aErr aLink_Destroy(uint32_t* linkId) {
    if (linkId == nullptr)
        return aErrParam;
    const uint32_t id = *linkId;
    *linkId = 0;
    int16_t users = 0;
    aLinkEntryRef entry = sDropUser(id, &users);
    if (!entry)
        return aErrParam;
    if (users > 0) {
        aDebugging_Printf(aDEBUG_LINK, "aLink_Destroy use_count: %d\n", users);
        return aErrNone;
    }
    aLinkRecord* link = entry->link;
    if (link == nullptr)
        return aErrUnknown;
    _setUserFilter(link, nullptr, nullptr);
    aLink_Stop(link);
    // Closing the FIFOs first ends a sharing server's wait for the device at once.
    const aErr err = _closeFifos(link);
    if (entry->server != nullptr && entry->serverDestroy != nullptr)
        entry->serverDestroy(&entry->server);
    if (entry->wrappedId != 0)
        aLink_Destroy(&entry->wrappedId);
    return err;
}

int32_t aLink_GetStatus(uint32_t linkId) {
    return sWithLink(linkId, int32_t(aLINK_NO_STREAM), [](aLinkRecord* link) { return link->state.load(); });
}

int32_t aLink_AwaitStatus(uint32_t linkId, int32_t state, uint32_t timeoutMs) {
    return sWithLink(linkId, int32_t(aLINK_NO_STREAM), [state, timeoutMs](aLinkRecord* link) {
        sAwaitChange(link, timeoutMs, [link, state] { return link->state == state; });
        return link->state.load();
    });
}

int32_t aLink_AwaitStatusChange(uint32_t linkId, int32_t state, uint32_t timeoutMs) {
    return sWithLink(linkId, int32_t(aLINK_NO_STREAM), [state, timeoutMs](aLinkRecord* link) {
        sAwaitChange(link, timeoutMs, [link, state] { return link->state != state; });
        return link->state.load();
    });
}

uint32_t aLink_GetDrops(uint32_t linkId) {
    return sWithLink(linkId, uint32_t(0), [](aLinkRecord* link) { return link->drops.load(); });
}

bool aLink_AwaitDrop(uint32_t linkId, uint32_t drops, uint32_t timeoutMs) {
    return sWithLink(linkId, true, [drops, timeoutMs](aLinkRecord* link) {
        return sAwaitChange(link, timeoutMs,
                            [link, drops] { return link->state != aLINK_RUNNING || link->drops != drops; });
    });
}

aErr aLink_PutPacket(uint32_t linkId, const aPacket* packet) {
    return aLink_PutPackets(linkId, &packet, 1);
}

aErr aLink_PutPackets(uint32_t linkId, const aPacket* const* packets, size_t count) {
    if (packets == nullptr && count > 0)
        return aErrParam;
    return sWithLink(linkId, aErr(aErrParam),
                     [packets, count](aLinkRecord* link) { return sSendPackets(link, packets, count); });
}

aPacket* aLink_GetPacket(uint32_t linkId) {
    return aLink_AwaitPacket(linkId, 0);
}

aPacket* aLink_AwaitPacket(uint32_t linkId, uint32_t timeoutMs) {
    return sWithLink(linkId, static_cast<aPacket*>(nullptr),
                     [timeoutMs](aLinkRecord* link) { return aPacketFifo_Await(link->inFifo, timeoutMs); });
}

aPacket* aLink_GetFirst(uint32_t linkId, aPacketFilter filter, void* context) {
    return sWithLink(linkId, static_cast<aPacket*>(nullptr), [filter, context](aLinkRecord* link) {
        return aPacketFifo_GetFirst(link->inFifo, filter, context);
    });
}

// Measured on the steady clock, so that a wall-clock change neither cuts the wait short nor stretches it.
aPacket* aLink_AwaitFirst(uint32_t linkId, aPacketFilter filter, void* context, uint32_t timeoutMs) {
    return sWithLink(linkId, static_cast<aPacket*>(nullptr), [=](aLinkRecord* link) -> aPacket* {
        const int64_t start = sSteadyMs();
        int64_t elapsed = 0;
        while (link->running && link->state == aLINK_RUNNING && elapsed <= timeoutMs) {
            if (aPacket* found =
                    aPacketFifo_AwaitFirst(link->inFifo, filter, context, uint32_t(timeoutMs - elapsed)))
                return found;
            elapsed = sSteadyMs() - start;
            if (elapsed >= timeoutMs)
                break;
        }
        return nullptr;
    });
}

size_t aLink_DrainPackets(uint32_t linkId, aPacketFilter filter, void* context) {
    return sWithLink(linkId, size_t(0), [filter, context](aLinkRecord* link) {
        return aPacketFifo_DrainPackets(link->inFifo, filter, context);
    });
}

aErr aLink_InstallUserPacketFilter(uint32_t linkId, aPacketFilter filter, void* context) {
    return sWithLink(linkId, aErr(aErrParam), [filter, context](aLinkRecord* link) {
        if (link->userFilterLock == nullptr)
            return aErr(aErrParam);
        _setUserFilter(link, filter, context);
        return aErr(aErrNone);
    });
}

aErr aLink_EnablePooledPackets(uint32_t linkId, bool pooled) {
    return sWithLink(linkId, aErr(aErrParam), [pooled](aLinkRecord* link) {
        link->pooled = pooled ? 1 : 0;
        return aErr(aErrNone);
    });
}

aErr aLink_Reset(uint32_t linkId) {
    aLinkEntryRef entry = sRefEntry(linkId);
    if (!entry || entry->link == nullptr)
        return aErrParam;
    aLinkRecord* link = entry->link;
    aLink_Stop(link);
    _releaseParts(link);
    aStream_Destroy(&link->stream);
    aPause_Sleep(RESET_SETTLE_MS);
    aStream* stream = nullptr;
    aErr err = aErrParam;
    if (entry->streamMaker != nullptr) {
        err = aPause_Retry(RESET_TRIES, RESET_PAUSE_MS, [&entry, &stream](unsigned) {
            return entry->streamMaker(entry->identifier, entry->port, &stream);
        });
    }
    if (stream == nullptr) {
        aDebugging_Printf(aDEBUG_LINK, " ERROR - could not recreate stream: %d\n", err);
        aLink_Init(linkId, nullptr);
        return err;
    }
    aLink_Init(linkId, stream);
    return aLink_Start(linkId);
}

aErr aLink_Sync(uint32_t linkId) {
    return sWithLink(linkId, aErr(aErrParam), [](aLinkRecord* link) {
        sSetState(link, aLINK_SYNCHRONISING);
        const bool synchronised =
            sAwaitChange(link, RUN_WAIT_MS, [link] { return link->state == aLINK_RUNNING; });
        // A round of probes goes out whole, as far as the writer manages in a moment, whenever the
        // device's answers came.
        aPacketFifo_AwaitEmpty(link->outFifo, PROBE_SEND_MS);
        aPacketFifo_DrainPackets(link->outFifo, sAcceptAll, nullptr);
        aPause_Sleep(SYNC_SETTLE_MS);
        aPacketFifo_DrainPackets(link->inFifo, sAcceptAll, nullptr);
        return synchronised ? aErr(aErrNone) : aErr(aErrNotReady);
    });
}

aErr aLink_ForceRoute(uint32_t linkId, uint8_t route) {
    aLinkEntryRef entry = sRefEntry(linkId);
    if (!entry)
        return aErrNotFound;
    if (entry->link == nullptr)
        return aErrParam;
    return sQueueControlPacket(entry->link, aLINK_FORCE_ROUTE_ADDRESS, 1, &route);
}

uint32_t aLink_Init(uint32_t linkId, aStream* stream) {
    return sWithLink(linkId, uint32_t(0), [linkId, stream](aLinkRecord* link) -> uint32_t {
        if (link->running)
            return 0;
        _releaseParts(link);
        if (link->stream != stream)
            aStream_Destroy(&link->stream);
        link->check = aLINK_CHECK;
        link->id = linkId;
        link->running = 0;
        link->stream = stream;
        sSetState(link, stream != nullptr ? aLINK_STOPPED : aLINK_NO_STREAM);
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
    });
}

aErr aLink_Start(uint32_t linkId) {
    return sWithLink(linkId, aErr(aErrParam), [linkId](aLinkRecord* link) -> aErr {
        if (link->check != aLINK_CHECK)
            return aErrParam;
        if (link->running)
            return aErrNone;
        link->running = 1;
        sSignalChange(link, [link] {
            link->state = aLINK_STARTING;
            link->readerStarted = 0;
            link->writerStarted = 0;
        });
        link->heartbeatState = 0;
        link->stopEvent = aEvent_Create();
        link->reader = link->stopEvent != nullptr ? aThread_Create(link->readerProc, link) : nullptr;
        link->writer = link->reader != nullptr ? aThread_Create(link->writerProc, link) : nullptr;
        if (link->writer == nullptr) {
            link->running = 0;
            aEvent_Set(link->stopEvent);
            aThread_Destroy(&link->reader);
            aEvent_Destroy(&link->stopEvent);
            return aErrResource;
        }
        if (!sAwaitChange(link, RUN_WAIT_MS, [link] {
                return link->readerStarted && link->writerStarted && link->state == aLINK_RUNNING;
            }))
            return aErrIndexRange;
        return aLink_ForceRoute(linkId, 1);
    });
}

// The force-route packet goes straight onto the record's FIFO: a link being torn down is already out
// of the table. The stop event, which lives as long as the threads, and the interruption end their waits
// at once.
aErr aLink_Stop(aLinkRecord* link) {
    if (link == nullptr)
        return aErrParam;
    if (link->state == aLINK_STOPPING || link->state == aLINK_STOPPED)
        return aErrNone;
    sSetState(link, aLINK_STOPPING);
    if (link->reader == nullptr || link->writer == nullptr)
        return aErrNone;
    const uint8_t route = 0;
    aErr err = sQueueControlPacket(link, aLINK_FORCE_ROUTE_ADDRESS, 1, &route);
    link->running = 0;
    aEvent_Set(link->stopEvent);
    aPacketFifo_Interrupt(link->outFifo);
    bool joined = aThread_Destroy(&link->reader) == 0;
    joined = aThread_Destroy(&link->writer) == 0 && joined;
    aEvent_Destroy(&link->stopEvent);
    aPacket_Reset(link->assembly);
    link->heartbeatState = 0;
    sSignalChange(link, [link] {
        link->readerStarted = 0;
        link->writerStarted = 0;
        link->state = aLINK_STOPPED;
    });
    return joined ? err : aErr(aErrUnknown);
}

aErr _aLink_GetModuleAddress(uint32_t linkId, uint8_t* address) {
    if (address == nullptr)
        return aErrParam;
    aErr err = sWithLink(linkId, aErr(aErrParam), [](aLinkRecord* link) {
        return sQueueControlPacket(link, aLINK_PROBE_ADDRESS, 0, nullptr);
    });
    if (err != aErrNone)
        return err;
    aPacketPtr reply(aLink_AwaitPacket(linkId, REPLY_TIMEOUT_MS));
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
    aPacketPtr request(aPacket_CreateWithData(module, sizeof(MODEL_REQUEST), MODEL_REQUEST));
    if (!request)
        return aErrMemory;
    aErr err = aLink_PutPacket(linkId, request.get());
    if (err != aErrNone)
        return err;
    aPacketPtr reply(aLink_AwaitPacket(linkId, REPLY_TIMEOUT_MS));
    if (!reply)
        return aErrTimeout;
    if (reply->length != 4 || reply->address != module || reply->data[0] != MODEL_COMMAND)
        return aErrIO;
    *model = reply->data[3];
    aDebugging_Printf(aDEBUG_LINK, "aLink_GetModel: model:%d\n", *model);
    return aErrNone;
}
