/*
 * Keeps a packet log for each link as a byte ring of records, each made of a type byte, a length
 * byte and that many bytes. read == write means the ring is empty, so a put always leaves at least
 * one byte free and drops the oldest records to make room. Records come from sent and received
 * packets while logging is enabled, and from aLink_PacketDebug_Write at any time.
 * aLink_PacketDebug_Read takes them out, and aLink_PacketDebug_Await lets a logger sleep until one
 * arrives. The ring, its lock and its signal are made on the first enable and freed together by
 * aPacketDebug_Release.
 */
#include "aPacketDebug.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "aLinkManagerInternal.h"

namespace {

uint32_t _used(const aPacketLog* log) {
    // Adding size keeps the result positive when write has wrapped past read. Example: size 8,
    // read 6, write 2 gives (2 - 6 + 8) % 8 = 4 bytes in use.
    return (log->write - log->read + log->size) % log->size;
}

uint8_t _byteAt(const aPacketLog* log, uint32_t offset) {
    return log->buffer[(log->read + offset) % log->size];
}

void _dropOldest(aPacketLog* log) {
    // Skips the two header bytes plus the record's length byte at offset 1.
    log->read = (log->read + 2 + _byteAt(log, 1)) % log->size;
}

void _store(aPacketLog* log, uint8_t byte) {
    log->buffer[log->write] = byte;
    log->write = (log->write + 1) % log->size;
}

// The link's ring for one operation; the operation takes the log lock itself.
template <typename Operation> aErr _withLog(uint32_t linkId, Operation operation) {
    // An unknown link gives aErrParam, and a link with no ring yet gives aErrNotReady.
    return sWithLink(linkId, aErr(aErrParam), [&operation](aLinkRecord* link) {
        aPacketLog* log = link->packetLog;
        if (log == nullptr)
            return aErr(aErrNotReady);
        return operation(link, log);
    });
}

// Adds a record under the log lock. The first record in an empty ring raises the ring's signal, which
// stays up until a logger finds the ring empty again, so one wake serves a burst of records.
aErr _record(aLinkRecord* link, aPacketLog* log, uint8_t type, size_t length, const uint8_t* bytes) {
    aMutexGuard guard(link->packetLogLock);
    // Emptiness is checked before the put, so only the first record of a burst sets the signal.
    const bool wasEmpty = _used(log) == 0;
    const aErr err = aPacketLog_Put(log, type, length, bytes);
    if (err == aErrNone && wasEmpty)
        aEvent_Set(link->packetLogReady.get());
    return err;
}

// The lock and the signal are made before the ring is published, so a thread that sees the ring finds
// them too.
aErr _make(aLinkRecord* link) {
    if (link->packetLogLock == nullptr) {
        char name[64];
        snprintf(name, sizeof(name), "LOG_SEMA_%p", static_cast<void*>(link));
        link->packetLogLock = aMutex_Create(name);
        if (link->packetLogLock == nullptr)
            return aErrResource;
    }
    if (!link->packetLogReady) {
        aEvent* ready = aEvent_Create();
        if (ready == nullptr)
            return aErrResource;
        // The event is held through a shared_ptr so that a waiter holding a copy keeps it alive
        // even after the link releases it.
        link->packetLogReady.reset(ready, [](aEvent* event) { aEvent_Destroy(&event); });
    }
    // A stored size of 0 means the default size.
    uint32_t size = link->packetLogSize > 0 ? uint32_t(link->packetLogSize) : aPACKETLOG_DEFAULT_SIZE;
    aPacketLog* log = aPacketLog_Create(size);
    if (log == nullptr)
        return aErrResource;
    // The ring is published last, after the lock and the signal exist.
    link->packetLog = log;
    return aErrNone;
}

aErr _enable(aLinkRecord* link) {
    std::lock_guard<std::mutex> making(link->packetLogMaking);
    if (link->packetLog == nullptr) {
        const aErr err = _make(link);
        if (err != aErrNone)
            return err;
    }
    // Enabling a ring that already exists keeps the records it holds.
    link->packetLog.load()->enabled = 1;
    return aErrNone;
}

} // namespace

aPacketLog* aPacketLog_Create(uint32_t size) {
    if (size == 0)
        return nullptr;
    auto* log = new (std::nothrow) aPacketLog{};
    if (log == nullptr)
        return nullptr;
    log->buffer = static_cast<uint8_t*>(malloc(size));
    if (log->buffer == nullptr) {
        delete log;
        return nullptr;
    }
    log->size = size;
    return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t type, size_t length, const uint8_t* bytes) {
    if (log == nullptr || (bytes == nullptr && length > 0))
        return aErrParam;
    // The record needs length + 2 bytes, which must be strictly less than size because one byte
    // always stays free. Example: with size 16, the longest record has 13 bytes.
    if (length > UINT8_MAX || length + 2 >= log->size)
        return aErrOverrun;
    // Example: size 16, 10 bytes used, length 5. The free space is 6, which is not more than 7, so
    // the oldest records go until more than 7 bytes are free.
    while (length + 2 >= log->size - _used(log))
        _dropOldest(log);
    _store(log, type);
    _store(log, static_cast<uint8_t>(length));
    for (size_t i = 0; i < length; i++)
        _store(log, bytes[i]);
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* type, size_t* length, uint8_t* buffer) {
    if (log == nullptr || type == nullptr || length == nullptr)
        return aErrParam;
    if (log->read == log->write)
        return aErrNotFound;
    const size_t capacity = *length;
    const uint8_t recordLength = _byteAt(log, 1);
    *type = _byteAt(log, 0);
    *length = recordLength;
    // A buffer that is too small still learns the type and length, and the record stays in place
    // so the call can be repeated with enough room.
    if (capacity < recordLength || (buffer == nullptr && recordLength > 0))
        return aErrOverrun;
    for (uint32_t i = 0; i < recordLength; i++)
        buffer[i] = _byteAt(log, 2 + i);
    _dropOldest(log);
    return aErrNone;
}

aErr aPacketLog_Destroy(aPacketLog** log) {
    if (log == nullptr || *log == nullptr)
        return aErrNone;
    (*log)->enabled = 0;
    free((*log)->buffer);
    delete *log;
    *log = nullptr;
    return aErrNone;
}

aErr aLink_PacketDebug_SetLogSize(uint32_t linkId, int32_t size) {
    // A negative size is stored as 0, which means the default. The size can only change before the
    // ring is made, and aErrBusy is returned after that.
    if (size > aPACKETLOG_MAX_SIZE)
        return aErrParam;
    return sWithLink(linkId, aErr(aErrParam), [size](aLinkRecord* link) {
        std::lock_guard<std::mutex> making(link->packetLogMaking);
        if (link->packetLog != nullptr)
            return aErr(aErrBusy);
        link->packetLogSize = size < 0 ? 0 : size;
        return aErr(aErrNone);
    });
}

aErr aLink_PacketDebug_Enable(uint32_t linkId) {
    return sWithLink(linkId, aErr(aErrParam), _enable);
}

aErr aLink_PacketDebug_Disable(uint32_t linkId) {
    return _withLog(linkId, [](aLinkRecord*, aPacketLog* log) {
        // Only logging of packets stops. The ring keeps its records, and Read and Write still
        // work.
        log->enabled = 0;
        return aErr{aErrNone};
    });
}

aErr aLink_PacketDebug_Read(uint32_t linkId, uint8_t* type, size_t* length, uint8_t* buffer) {
    return _withLog(linkId, [&](aLinkRecord* link, aPacketLog* log) {
        aMutexGuard guard(link->packetLogLock);
        return aPacketLog_Get(log, type, length, buffer);
    });
}

aErr aLink_PacketDebug_Write(uint32_t linkId, uint8_t type, size_t length, const uint8_t* bytes) {
    return _withLog(
        linkId, [&](aLinkRecord* link, aPacketLog* log) { return _record(link, log, type, length, bytes); });
}

// The signal is taken down under the log lock only when the ring is empty, and a record that comes
// afterwards raises it again: no record is missed between the look and the wait.
aErr aLink_PacketDebug_Await(uint32_t linkId, const aEvent* stop, uint32_t timeoutMs) {
    bool holding = false;
    std::shared_ptr<aEvent> ready;
    _withLog(linkId, [&](aLinkRecord* link, aPacketLog* log) {
        aMutexGuard guard(link->packetLogLock);
        // If records are already there, the call returns without waiting.
        holding = _used(log) > 0;
        if (!holding) {
            aEvent_Clear(link->packetLogReady.get());
            ready = link->packetLogReady;
        }
        return aErr(aErrNone);
    });
    return holding ? aErr(aErrNone) : aEvent_AwaitEither(ready.get(), stop, timeoutMs);
}

void aPacketDebug_LogPacket(aLinkRecord* link, uint8_t type, const aPacket* packet) {
    aPacketLog* log = link->packetLog;
    // Only packets are held back while logging is disabled. aLink_PacketDebug_Write records
    // regardless.
    if (log == nullptr || !log->enabled)
        return;
    uint8_t wire[aLINK_WIRE_MAX];
    const size_t length = sPacketWireBytes(packet, wire);
    _record(link, log, type, length, wire);
}

void aPacketDebug_Release(aLinkRecord* link) {
    // The ring is detached before it is freed, so a later load of packetLog finds none.
    aPacketLog* log = link->packetLog.exchange(nullptr);
    aPacketLog_Destroy(&log);
    if (link->packetLogLock != nullptr)
        aMutex_Destroy(&link->packetLogLock);
    link->packetLogReady.reset();
    // After a release, the next enable uses the default size unless a size is set again.
    link->packetLogSize = 0;
}
