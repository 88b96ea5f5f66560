#include "aLink.h"

#include <algorithm>
#include <cstdio>

#include "aCause.h"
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
// After a synchronisation the answers to the round's remaining probes are dropped as they come in, until
// none has come for SYNC_QUIET_MS, and for at most SYNC_SETTLE_MS in all.
constexpr uint32_t SYNC_QUIET_MS = 20;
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
// A user who shares a link that its first user is still opening waits longer than an opening takes: a
// connection, a start and a synchronisation, each with its own bound.
constexpr uint32_t OPEN_WAIT_MS =
    aSOCKET_CONNECT_TIMEOUT_MS + 2 * RUN_WAIT_MS + PROBE_SEND_MS + SYNC_SETTLE_MS + 1000;
// How long the module-address and model queries wait for their answer.
constexpr uint32_t REPLY_TIMEOUT_MS = 1000;
// A UEI get of option 8 (the model) of command 3, entity 0.
constexpr uint8_t MODEL_COMMAND = 3;
constexpr uint8_t MODEL_REQUEST[] = {MODEL_COMMAND, 0x48, 0x20};

// Under the filters' lock, so that the reader never runs a filter while it is being replaced.
void _setUserFilter(aLinkRecord* link, aPacketFilter filter, void* context) {
    std::lock_guard<std::mutex> guard(link->userFilterLock);
    link->userFilter = filter;
    link->userFilterContext = filter != nullptr ? context : nullptr;
}

// Closes the link's FIFOs, which wakes whoever still waits on them; the result is that of closing the
// outbound one. What is still queued outbound was never sent, and is counted as dropped.
aErr _closeFifos(aLinkRecord* link) {
    aPacketFifoId in = link->inFifo.exchange(0);
    aPacketFifoId out = link->outFifo.exchange(0);
    if (in != 0)
        aPacketFifo_Destroy(&in);
    if (out == 0)
        return aErrNone;
    link->droppedOut += static_cast<uint32_t>(aPacketFifo_DrainPackets(out, sAcceptAll, nullptr));
    return aPacketFifo_Destroy(&out);
}

// Releases what one connection of a link uses besides its stream; what its users added (filters, hooks,
// the packet log) stays. The result is that of closing the outbound FIFO.
aErr _releaseParts(aLinkRecord* link) {
    aErr err = _closeFifos(link);
    if (link->assembly != nullptr)
        aPacket_Destroy(&link->assembly);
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

// The steps below change the link as a whole; their callers hold its control lock.

uint32_t _init(aLinkRecord* link, uint32_t linkId, aStream* stream) {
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
    link->lastSyncRoundMs = sSteadyMs() - aLINK_SYNC_ROUND_INTERVAL_MS;
    if (link->inFifo == 0 || link->outFifo == 0 || link->assembly == nullptr)
        return 0;
    return linkId;
}

aErr _start(aLinkRecord* link) {
    if (link->check != aLINK_CHECK || link->closed)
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
        aCause_Set(aErrResource, "the link's threads could not be made");
        return aErrResource;
    }
    if (!sAwaitChange(link, RUN_WAIT_MS, [link] {
            return link->readerStarted && link->writerStarted && link->state == aLINK_RUNNING;
        })) {
        aCause_Set(aErrTimeout, "link threads did not start within %u ms", RUN_WAIT_MS);
        return aErrTimeout;
    }
    const uint8_t route = 1;
    return sQueueControlPacket(link, aLINK_FORCE_ROUTE_ADDRESS, 1, &route);
}

// The force-route packet goes straight onto the record's FIFO: a link being torn down is already out
// of the table. The stop event, which lives as long as the threads, and the interruption end their waits
// at once.
aErr _stop(aLinkRecord* link) {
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

// Drops the answers to the probes still on their way, as they come in: on a line that has gone quiet
// none is left to arrive later as an ordinary packet.
void _awaitQuietLine(aLinkRecord* link) {
    const int64_t end = sSteadyMs() + SYNC_SETTLE_MS;
    for (int64_t left = SYNC_SETTLE_MS; left > 0; left = end - sSteadyMs()) {
        aPacketPtr stray(aPacketFifo_Await(link->inFifo, std::min<uint32_t>(SYNC_QUIET_MS, uint32_t(left))));
        if (!stray)
            break;
    }
    aPacketFifo_DrainPackets(link->inFifo, sAcceptAll, nullptr);
}

aErr _sync(aLinkRecord* link) {
    sSetState(link, aLINK_SYNCHRONISING);
    const bool synchronised =
        sAwaitChange(link, RUN_WAIT_MS, [link] { return link->state == aLINK_RUNNING; });
    // A round of probes goes out whole, as far as the writer manages in a moment, whenever the device's
    // answers came.
    aPacketFifo_AwaitEmpty(link->outFifo, PROBE_SEND_MS);
    aPacketFifo_DrainPackets(link->outFifo, sAcceptAll, nullptr);
    _awaitQuietLine(link);
    if (synchronised)
        return aErrNone;
    aCause_Set(aErrNotReady, "the device did not answer the synchronisation within %u ms", RUN_WAIT_MS);
    return aErrNotReady;
}

// Makes the link's connection again for every user: the same id, users, filters, hooks, packet log and
// pooling, over a new stream with new FIFOs.
aErr _rebuild(aLinkEntry& entry) {
    aLinkRecord* link = entry.link;
    _stop(link);
    _releaseParts(link);
    aStream_Destroy(&link->stream);
    aPause_Sleep(RESET_SETTLE_MS);
    aStream* stream = nullptr;
    aErr err = aErrParam;
    if (entry.streamMaker != nullptr) {
        err = aPause_Retry(RESET_TRIES, RESET_PAUSE_MS, [&entry, &stream](unsigned) {
            return entry.streamMaker(entry.identifier, entry.port, &stream);
        });
    }
    if (stream == nullptr) {
        aDebugging_Printf(aDEBUG_LINK, " ERROR - could not recreate stream: %d\n", err);
        _init(link, entry.id, nullptr);
        return err;
    }
    if (_init(link, entry.id, stream) != entry.id)
        return aErrResource;
    return _start(link);
}

// One more user of a link another user is opening, or the first user opening a new one over the stream
// that it makes now, outside every lock, so that links to different devices open side by side. A
// stream that cannot be made leaves the cause its transport gave, whose code is the more telling one
// (a socket stream's connection refused rather than its aErrResource), or else its own code.
template <typename MakeStream>
uint32_t _openClaimed(const aLinkClaim& claim, bool sync, MakeStream makeStream) {
    if (claim.id == 0) {
        aCause_Set(aErrResource, "no room for another link");
        return 0;
    }
    if (!claim.created)
        return sAwaitOpen(claim.id);
    aStream* stream = nullptr;
    if (aErr err = makeStream(&stream); stream == nullptr && aCause_Code() == aErrNone)
        aCause_Keep(err != aErrNone ? err : aErr(aErrResource));
    return sOpenLink(claim.id, stream, sync);
}

// Initialises, starts and (when asked) synchronises a link; false, with the failure's code and cause
// left, when a step fails.
bool _opened(aLinkRecord* link, uint32_t id, aStream* stream, bool sync) {
    if (_init(link, id, stream) != id) {
        aCause_Set(aErrResource, "the link's queues could not be made");
        return false;
    }
    aErr err = _start(link);
    if (err == aErrNone && sync)
        err = _sync(link);
    if (err != aErrNone)
        aCause_Keep(err);
    return err == aErrNone;
}

} // namespace

uint32_t sOpenLink(uint32_t id, aStream* stream, bool sync) {
    bool opened = false;
    {
        aLinkEntryRef entry = sRefEntry(id);
        if (!entry || entry->link == nullptr) {
            aStream_Destroy(&stream);
            return 0;
        }
        aLinkRecord* link = entry->link;
        {
            std::lock_guard<std::mutex> control(link->controlLock);
            opened = stream != nullptr && _opened(link, id, stream, sync);
        }
        // Nobody may take up a link that failed to open; those who already did learn it here.
        if (!opened)
            sRetireEntry(id);
        sSignalChange(link, [link, opened] { link->opening = opened ? aLINK_OPEN : aLINK_OPEN_FAILED; });
    }
    if (!opened) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

uint32_t sAwaitOpen(uint32_t id) {
    const int32_t opening = sWithLink(id, int32_t(aLINK_OPEN_FAILED), [](aLinkRecord* link) {
        sAwaitChange(link, OPEN_WAIT_MS, [link] { return link->opening != aLINK_OPENING; });
        return int32_t(link->opening);
    });
    if (opening == aLINK_OPEN)
        return id;
    if (opening == aLINK_OPENING)
        aCause_Set(aErrTimeout, "the link another user is opening to the device did not open within %u ms",
                   OPEN_WAIT_MS);
    else
        aCause_Set(aErrConnection, "the link another user was opening to the device failed");
    aLink_Destroy(&id);
    return 0;
}

void sFreeRecord(aLinkRecord* link) {
    aLink_Stop(link);
    _releaseParts(link);
    aPacketDebug_Release(link);
    aStream_Destroy(&link->stream);
    link->check = 0;
    delete link;
}

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    aCause_Clear();
    const aLinkClaim claim = sClaimEntry(USB, serialNumber, 0, _makeUSBStream, true);
    if (claim.served) {
        aCause_Set(aErrBusy, "device %08X is served by a sharing server; reach it as a client", serialNumber);
        return 0;
    }
    return _openClaimed(claim, true,
                        [serialNumber](aStream** stream) { return _makeUSBStream(serialNumber, 0, stream); });
}

uint32_t aLink_CreateTCPIP(uint32_t address, uint16_t port) {
    aCause_Clear();
    return _openClaimed(
        sClaimEntry(TCPIP, address, port, _makeSocketStream, false), false,
        [address, port](aStream** stream) { return _makeSocketStream(address, port, stream); });
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* path, uint32_t baudRate) {
    aCause_Clear();
    const int baudIndex = _baudIndex(baudRate);
    if (baudIndex < 0) {
        aCause_Set(aErrParam, "a serial link does not run at %u baud", baudRate);
        return 0;
    }
    return _openClaimed(
        sClaimEntry(SERIAL, serialNumber, 0, nullptr, false), false, [path, baudIndex](aStream** stream) {
            return aStream_CreateSerial(path, static_cast<uint32_t>(baudIndex), 0, 0, 0, stream);
        });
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
    aErr err = aErrNone;
    {
        std::lock_guard<std::mutex> control(link->controlLock);
        link->closed = true;
        _setUserFilter(link, nullptr, nullptr);
        _stop(link);
        // Closing the FIFOs first ends a sharing server's wait for the device at once.
        err = _closeFifos(link);
    }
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

aErr aLink_GetDroppedPackets(uint32_t linkId, uint32_t* incoming, uint32_t* outgoing) {
    return sWithLink(linkId, aErr(aErrParam), [incoming, outgoing](aLinkRecord* link) {
        if (incoming != nullptr)
            *incoming = link->droppedIn;
        if (outgoing != nullptr)
            *outgoing = link->droppedOut;
        return aErr(aErrNone);
    });
}

aErr aLink_GetStreamCause(uint32_t linkId, char* text, size_t size) {
    if (text == nullptr || size == 0)
        return aErrParam;
    text[0] = '\0';
    return sWithLink(linkId, aErr(aErrParam), [text, size](aLinkRecord* link) {
        std::lock_guard<std::mutex> guard(link->streamCauseLock);
        snprintf(text, size, "%s", link->streamCause.c_str());
        return aErr(aErrNone);
    });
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
        _setUserFilter(link, filter, context);
        return aErr(aErrNone);
    });
}

aErr aLink_AddPacketHook(uint32_t linkId, aPacketFilter hook, void* context, uint32_t* hookId) {
    if (hook == nullptr || hookId == nullptr)
        return aErrParam;
    return sWithLink(linkId, aErr(aErrParam), [hook, context, hookId](aLinkRecord* link) {
        std::lock_guard<std::mutex> guard(link->userFilterLock);
        *hookId = ++link->lastHookId;
        link->hooks.push_back({*hookId, hook, context});
        return aErr(aErrNone);
    });
}

aErr aLink_RemovePacketHook(uint32_t linkId, uint32_t hookId) {
    return sWithLink(linkId, aErr(aErrParam), [hookId](aLinkRecord* link) {
        std::lock_guard<std::mutex> guard(link->userFilterLock);
        for (auto hook = link->hooks.begin(); hook != link->hooks.end(); ++hook) {
            if (hook->id == hookId) {
                link->hooks.erase(hook);
                return aErr(aErrNone);
            }
        }
        return aErr(aErrNotFound);
    });
}

aErr aLink_EnablePooledPackets(uint32_t linkId, bool pooled) {
    return sWithLink(linkId, aErr(aErrParam), [pooled](aLinkRecord* link) {
        link->pooled = pooled ? 1 : 0;
        return aErr(aErrNone);
    });
}

// Users who reset one link at once make its connection once: whoever waited for another's reset finds
// the link made again and leaves it be.
aErr aLink_Reset(uint32_t linkId) {
    aLinkEntryRef entry = sRefEntry(linkId);
    if (!entry || entry->link == nullptr)
        return aErrParam;
    aLinkRecord* link = entry->link;
    const uint32_t resets = link->resets;
    std::lock_guard<std::mutex> control(link->controlLock);
    if (link->closed)
        return aErrParam;
    if (link->resets != resets && link->state == aLINK_RUNNING)
        return aErrNone;
    const aErr err = _rebuild(*entry);
    link->resets++;
    return err;
}

aErr aLink_Sync(uint32_t linkId) {
    return sWithLink(linkId, aErr(aErrParam), [](aLinkRecord* link) {
        std::lock_guard<std::mutex> control(link->controlLock);
        return _sync(link);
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
    return sWithLink(linkId, uint32_t(0), [linkId, stream](aLinkRecord* link) {
        std::lock_guard<std::mutex> control(link->controlLock);
        return _init(link, linkId, stream);
    });
}

aErr aLink_Start(uint32_t linkId) {
    return sWithLink(linkId, aErr(aErrParam), [](aLinkRecord* link) {
        std::lock_guard<std::mutex> control(link->controlLock);
        return _start(link);
    });
}

aErr aLink_Stop(aLinkRecord* link) {
    if (link == nullptr)
        return aErrParam;
    std::lock_guard<std::mutex> control(link->controlLock);
    return _stop(link);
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
