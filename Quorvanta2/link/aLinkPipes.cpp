#include "aLinkPipes.h"

#include "aCause.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "aDebugging.h"
#include "aPacketDebug.h"
#include "aPause.h"

namespace {

// Pause after a failed stream read before the next one; a stop ends it.
constexpr uint32_t READ_ERROR_PAUSE_MS = 100;
// A pooled batch takes further packets while it holds at most POOL_FILL_LIMIT bytes, so that the
// largest packet still fits into its POOL_BUFFER_SIZE bytes.
constexpr size_t POOL_BUFFER_SIZE = 4096;
constexpr size_t POOL_FILL_LIMIT = POOL_BUFFER_SIZE - aLINK_WIRE_MAX;
// The reader takes up to this many bytes from its stream in one call: a pooled batch whole.
constexpr size_t READ_CHUNK = POOL_BUFFER_SIZE;
// Longest time a stopping writer spends sending what is still queued.
constexpr int64_t STOP_DRAIN_DEADLINE_MS = 2000;

void _debugPacket(const char* where, uint32_t id, const aPacket* packet) {
    aDebugging_Printf(aDEBUG_TRAFFIC, " %s(%u) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n", where, id,
                      packet->address, packet->length, packet->data[0], packet->data[1], packet->data[2]);
}

// Queues a packet for the writer; one that could not be made (none) or that the outbound FIFO does not
// take is lost, and counted.
aErr _queueOutgoing(aLinkRecord* link, const aPacket* packet) {
    const aErr err = packet != nullptr ? aPacketFifo_Put(link->outFifo, packet) : aErr(aErrMemory);
    if (err != aErrNone)
        link->droppedOut++;
    return err;
}

// A heartbeat (length 2, command 0) is answered on the spot with data byte 1 raised by 2; true when the
// packet was one.
bool sHandleHBBackChannel(aLinkRecord* link, const aPacket* packet) {
    if (packet->length != 2 || packet->data[0] != 0)
        return false;
    if (packet->data[1] == 0) {
        link->heartbeatState = 2;
        aDebugging_Printf(aDEBUG_TRAFFIC, " sHandleHBBackChannel() %s\n", "sending HB UP");
    } else if (packet->data[1] == 1) {
        link->heartbeatState = 3;
        aDebugging_Printf(aDEBUG_TRAFFIC, " sHandleHBBackChannel() %s\n", "sending HB DOWN");
    }
    const uint8_t answer[] = {0, static_cast<uint8_t>(packet->data[1] + 2)};
    aPacketPtr reply(aPacket_CreateWithData(packet->address, sizeof(answer), answer));
    _queueOutgoing(link, reply.get());
    link->heartbeatState = 0;
    return true;
}

// Every hook sees the packet, whether another took it or not: each belongs to a user of its own.
bool _offerToFilters(aLinkRecord* link, const aPacket* packet) {
    std::lock_guard<std::mutex> guard(link->userFilterLock);
    bool consumed = link->userFilter != nullptr && link->userFilter(packet, link->userFilterContext);
    for (const aLinkHook& hook : link->hooks)
        consumed = hook.filter(packet, hook.context) || consumed;
    return consumed;
}

aErr sHandlePacket(aLinkRecord* link) {
    aPacket* packet = link->assembly;
    if (!aPacket_IsComplete(packet))
        return aErrNone;
    aPacketDebug_LogPacket(link, aPACKETLOG_RECEIVED, packet);
    const bool consumed = _offerToFilters(link, packet);
    aErr err = aErrNone;
    if (!consumed && !sHandleHBBackChannel(link, packet)) {
        _debugPacket("sHandlePacket", link->id, packet);
        err = aPacketFifo_Put(link->inFifo, packet);
        if (err != aErrNone)
            link->droppedIn++;
        // A full inbound FIFO means its readers fell behind, not that the link failed: it runs on.
        if (err == aErrOverrun)
            err = aErrNone;
    }
    aPacket_Reset(packet);
    return err;
}

// Counts the device's answers to the probes: the link is in step after A, 0, A, 0 with A even and
// non-zero.
void sSyncByte(aLinkRecord* link, uint8_t byte) {
    switch (link->syncState) {
    case kSyncStateStart:
        sStartSync(link);
        break;
    case kSyncStateByte1:
        if (byte != 0 && byte % 2 == 0) {
            link->syncAddress = byte;
            link->syncState = kSyncStateByte2;
        } else {
            sStartSync(link);
        }
        break;
    case kSyncStateByte2:
        link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
        break;
    case kSyncStateByte3:
        link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
        break;
    case kSyncStateByte4:
        if (byte == 0) {
            link->syncState = kSyncStateDone;
            sSetState(link, aLINK_RUNNING);
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    default:
        sStartSync(link);
        break;
    }
}

// Gathers packets into stream writes: on a pooled link as many as fit into one write, otherwise one write
// each. Used under the link's write lock.
struct OutBatch {
    explicit OutBatch(aLinkRecord* owner) : link(owner) {}
    aLinkRecord* link;
    uint8_t bytes[POOL_BUFFER_SIZE];
    size_t total = 0;
    // Packets whose bytes the buffer holds.
    uint32_t packets = 0;
};

// A failed write loses every packet it carried, whatever part of its bytes went out: they are counted.
aErr _flush(OutBatch& batch) {
    if (batch.total == 0)
        return aErrNone;
    aErr err = aStream_Write(batch.link->stream, batch.bytes, batch.total);
    if (err != aErrNone) {
        aDebugging_Printf(aDEBUG_LINK, "sOutPipeProcess error writing: %d\n", err);
        batch.link->droppedOut += batch.packets;
    }
    batch.total = 0;
    batch.packets = 0;
    return err;
}

// On failure the packet is counted as dropped, with those of the write that failed; the batch is empty.
aErr _add(OutBatch& batch, const aPacket* packet) {
    if (batch.total > POOL_FILL_LIMIT) {
        const aErr err = _flush(batch);
        if (err != aErrNone) {
            batch.link->droppedOut++;
            return err;
        }
    }
    _debugPacket("sOutPipeProcess", batch.link->id, packet);
    batch.total += sPacketWireBytes(packet, batch.bytes + batch.total);
    batch.packets++;
    aPacketDebug_LogPacket(batch.link, aPACKETLOG_SENT, packet);
    return batch.link->pooled ? aErr(aErrNone) : _flush(batch);
}

// Adds what was queued when the call began; packets queued meanwhile wait for the next round, so that
// a busy producer cannot hold the write lock for ever.
aErr _addQueued(OutBatch& batch, int64_t deadlineMs) {
    aErr err = aErrNone;
    for (size_t left = aPacketFifo_GetLength(batch.link->outFifo);
         left > 0 && err == aErrNone && sSteadyMs() <= deadlineMs; left--) {
        aPacketPtr packet(aPacketFifo_Get(batch.link->outFifo));
        if (!packet)
            break;
        err = _add(batch, packet.get());
    }
    return err;
}

// Sends what was queued when the link was told to stop, so that the force-route packet of the stop
// reaches the device; a peer that takes nothing more, or more packets arriving meanwhile, cannot hold
// the stop up. Taking the write lock also lets a caller's write still under way end before the stop goes
// on, and so before a reset may replace the stream; later callers find the link stopping and only queue.
void _drainOnStop(aLinkRecord* link) {
    std::lock_guard<std::mutex> guard(link->writeLock);
    OutBatch batch(link);
    if (_addQueued(batch, sSteadyMs() + STOP_DRAIN_DEADLINE_MS) == aErrNone)
        _flush(batch);
}

// A link left without a stream (its reset could not make one) sends nothing until it is reset again: what
// a caller gives it is refused at once rather than queued for a writer that cannot send it. A stream that
// failed a read may make its connection again underneath (TCP/IP does), so what comes meanwhile is queued
// for it.
bool _connectionFailed(const aLinkRecord* link) {
    return link->state == aLINK_NO_STREAM;
}

// Keeps why the stream failed where the link's users can read it: the cause the failing thread was left
// with, or the code's name when the stream gave none.
void _noteStreamFailure(aLinkRecord* link, aErr err) {
    const char* cause = aCause_TextFor(err);
    std::string text = *cause != '\0' ? cause : std::string("the stream failed: ") + aError_GetErrorText(err);
    std::lock_guard<std::mutex> guard(link->streamCauseLock);
    link->streamCause = std::move(text);
}

// Handing each request to the writer thread would cost two thread switches per round trip; the caller
// writes it itself instead, under the same lock as the writer. A write that fails stops the call: the
// packets behind it are dropped rather than sent after a gap, and counted. Whichever way the stream
// failed, the caller's remedy is the same, a new connection, so the result is aErrConnection.
aErr _writeNow(aLinkRecord* link, const aPacket* const* packets, size_t count) {
    OutBatch batch(link);
    aErr err = _addQueued(batch, INT64_MAX);
    size_t taken = 0;
    while (err == aErrNone && taken < count)
        err = _add(batch, packets[taken++]);
    if (err == aErrNone)
        err = _flush(batch);
    link->droppedOut += static_cast<uint32_t>(count - taken);
    if (err == aErrNone)
        return aErrNone;
    _noteStreamFailure(link, err);
    const std::string cause = aCause_TextFor(err);
    if (!cause.empty())
        aCause_Set(aErrConnection, "%s", cause.c_str());
    return aErrConnection;
}

// Queues the packets in order; the first the FIFO refuses ends the call, and it and those behind it are
// counted as dropped.
aErr _queueAll(aLinkRecord* link, const aPacket* const* packets, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const aErr err = _queueOutgoing(link, packets[i]);
        if (err != aErrNone) {
            link->droppedOut += static_cast<uint32_t>(count - i - 1);
            return err;
        }
    }
    return aErrNone;
}

// Every byte goes through the same steps whichever read brought it, so a packet framed from a chunk
// is the one framed byte by byte.
void _takeByte(aLinkRecord* link, uint8_t byte) {
    if (link->state == aLINK_SYNCHRONISING) {
        sSyncByte(link, byte);
    } else if (aPacket_AddByte(link->assembly, byte) == aErrNone) {
        if (sHandlePacket(link) != aErrNone)
            sSetState(link, aLINK_HANDLING_ERROR);
    } else {
        aDebugging_Printf(aDEBUG_LINK, "Out of sync\n");
        sStartSync(link);
    }
}

// A stream that re-made its connection underneath (a device restarting over TCP/IP) still runs; waiters
// for the device to leave learn of it through the link's count.
void _noteDrops(aLinkRecord* link, uint32_t& seen) {
    const uint32_t now = aStream_Drops(link->stream);
    if (now == seen)
        return;
    sSignalChange(link, [link, added = now - seen] { link->drops += added; });
    seen = now;
}

} // namespace

int64_t sSteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

aErr sQueueControlPacket(aLinkRecord* link, uint8_t address, uint8_t length, const uint8_t* data) {
    static const uint8_t none = 0;
    aPacketPtr packet(aPacket_CreateWithData(address, length, length == 0 ? &none : data));
    return _queueOutgoing(link, packet.get());
}

aErr sStartSync(aLinkRecord* link) {
    sSetState(link, aLINK_SYNCHRONISING);
    link->syncState = kSyncStateStart;
    aPacket_Reset(link->assembly);
    const int64_t now = sSteadyMs();
    if (now - link->lastSyncRoundMs < aLINK_SYNC_ROUND_INTERVAL_MS) {
        link->syncState = kSyncStateByte1;
        return aErrNone;
    }
    link->lastSyncRoundMs = now;
    aErr err = aErrNone;
    for (int i = 0; i < aLINK_SYNC_PROBES; i++)
        err = sQueueControlPacket(link, aLINK_PROBE_ADDRESS, 0, nullptr);
    if (err == aErrNone)
        link->syncState = kSyncStateByte1;
    return err;
}

void sInPipeProcess(void* ref) {
    auto* link = static_cast<aLinkRecord*>(ref);
    link->heartbeatState = 0;
    link->syncAddress = 1;
    sSignalChange(link, [link] {
        link->readerStarted = 1;
        link->state = aLINK_RUNNING;
    });
    link->syncState = kSyncStateDone;
    uint8_t bytes[READ_CHUNK];
    uint32_t streamDrops = aStream_Drops(link->stream);
    while (link->running) {
        size_t obtained = 0;
        aErr err = aStream_ReadSome(link->stream, bytes, sizeof bytes, &obtained);
        _noteDrops(link, streamDrops);
        if (err == aErrNotReady) {
            // Silence while synchronising means the probes went unanswered: send another round. A stop
            // ends the wait at once and sends nothing more.
            if (aStream_AwaitReadable(link->stream, aLINK_READER_WAIT_MS, link->stopEvent) != aErrNone &&
                link->running && link->state == aLINK_SYNCHRONISING)
                sStartSync(link);
            continue;
        }
        if (err != aErrNone) {
            _noteStreamFailure(link, err);
            sSetState(link, aLINK_READ_ERROR);
            aDebugging_Printf(aDEBUG_LINK, " sInPipeProcess(%u) IO_ERROR [aStream_Read()==>%d]\n", link->id,
                              err);
            aEvent_Await(link->stopEvent, aPause_Ms(READ_ERROR_PAUSE_MS));
            continue;
        }
        for (size_t i = 0; i < obtained; i++)
            _takeByte(link, bytes[i]);
    }
    aDebugging_Printf(aDEBUG_LINK, " sInPipeProcess(%u) terminating\n", link->id);
}

void sOutPipeProcess(void* ref) {
    auto* link = static_cast<aLinkRecord*>(ref);
    sSignalChange(link, [link] { link->writerStarted = 1; });
    while (link->running) {
        if (!aPacketFifo_AwaitAny(link->outFifo, aLINK_WRITER_WAIT_MS))
            continue;
        std::lock_guard<std::mutex> guard(link->writeLock);
        OutBatch batch(link);
        _addQueued(batch, INT64_MAX);
        _flush(batch);
    }
    _drainOnStop(link);
    aDebugging_Printf(aDEBUG_LINK, " sOutPipeProcess(%u) terminating\n", link->id);
}

// A caller never waits for another's write: while one is under way its packets are queued, and the writer
// sends them once that write is done.
aErr sSendPackets(aLinkRecord* link, const aPacket* const* packets, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (!aVALIDPACKET(packets[i]))
            return aErrParam;
    }
    if (_connectionFailed(link)) {
        link->droppedOut += static_cast<uint32_t>(count);
        return aErrConnection;
    }
    {
        std::unique_lock<std::mutex> guard(link->writeLock, std::try_to_lock);
        if (guard.owns_lock() && link->state == aLINK_RUNNING)
            return _writeNow(link, packets, count);
    }
    return _queueAll(link, packets, count);
}
