/*
 * Keeps a process-wide table of packet FIFOs under nonzero ids; each FIFO is held by shared_ptr,
 * so a call that already looked one up can keep using it after Destroy removes it from the table.
 * Each entry stores a copy of the packet together with a rising serial number. windowStart follows
 * the serial of the oldest entry, which lets filtered waits skip packets they have already tested.
 * Takers get their own copy of a packet. Waiters wake on a put, on a take that empties the FIFO,
 * on Destroy (alive cleared) or on Interrupt.
 */
#include "packetfifo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace {

using SerialPacket = std::pair<int64_t, aPacketPtr>;
using Clock = std::chrono::steady_clock;

struct packetFifo {
    std::deque<SerialPacket> entries;
    std::condition_variable signal;
    std::mutex lock;
    std::atomic<bool> alive{true};
    // Serial of the oldest entry, or nextId when the FIFO is empty.
    std::atomic<int64_t> windowStart{0};
    // Serial the next put receives; serials are never reused, so they rise from the front of the
    // deque to the back.
    std::atomic<int64_t> nextId{0};
    // Counts interruptions; a wait ends when it changes.
    uint64_t interruptions = 0;

    // Must run under lock after every change to entries.
    void syncWindow() { windowStart = entries.empty() ? nextId.load() : entries.front().first; }

    void clearAndSyncWindow() {
        entries.clear();
        syncWindow();
    }

    // Whoever waits for the FIFO to empty is woken by the take that empties it.
    std::deque<SerialPacket>::iterator eraseAndSyncWindow(std::deque<SerialPacket>::iterator entry) {
        auto next = entries.erase(entry);
        syncWindow();
        if (entries.empty())
            signal.notify_all();
        return next;
    }
};

using FifoRef = std::shared_ptr<packetFifo>;

// Look-ups copy the shared_ptr under the table mutex and then let the mutex go, so work on one
// FIFO never holds up the whole table.
std::map<aPacketFifoId, FifoRef> gpPacketFifoDictionary;
std::mutex gpPacketFifoDictionaryMutex;
// Starts at 1 because 0 is the failure id.
std::atomic<uint64_t> gpSequentialId{1};

FifoRef sGetFifo(aPacketFifoId id) {
    std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
    auto found = gpPacketFifoDictionary.find(id);
    return found == gpPacketFifoDictionary.end() ? nullptr : found->second;
}

FifoRef sExtractFifo(aPacketFifoId id) {
    std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
    auto found = gpPacketFifoDictionary.find(id);
    if (found == gpPacketFifoDictionary.end())
        return nullptr;
    // Takes the table's reference out, so later look-ups find nothing while current holders keep
    // theirs.
    FifoRef fifo = std::move(found->second);
    gpPacketFifoDictionary.erase(found);
    return fifo;
}

// Hands out a copy of the entry's packet and removes the entry; a failed copy leaves the entry in place.
aPacket* _stealPacketFromFifo(packetFifo& fifo, std::deque<SerialPacket>::iterator entry) {
    aPacket* copy = aPacket_Copy(entry->second.get());
    // The copy is made before the erase, so a failed copy loses nothing.
    if (copy != nullptr)
        fifo.eraseAndSyncWindow(entry);
    return copy;
}

// A wait of no time looks without sleeping: a wait with a deadline already past would still cost a
// system call.
bool _waitUntilNotEmpty(packetFifo& fifo, std::unique_lock<std::mutex>& guard, uint32_t timeoutMs) {
    if (timeoutMs > 0 && fifo.entries.empty()) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const uint64_t interruptions = fifo.interruptions;
        fifo.signal.wait_until(guard, deadline, [&] {
            // Ends when entries arrive, when the FIFO is destroyed, or when Interrupt was called
            // after this wait began.
            return !fifo.entries.empty() || !fifo.alive || fifo.interruptions != interruptions;
        });
    }
    // An interrupted, destroyed or timed-out wait on an empty FIFO returns false.
    return !fifo.entries.empty();
}

aPacket* _takeOldest(packetFifo& fifo, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(fifo.lock);
    if (!_waitUntilNotEmpty(fifo, guard, timeoutMs))
        return nullptr;
    return _stealPacketFromFifo(fifo, fifo.entries.begin());
}

// Offers each entry to the filter once, remembering the last id tested so that wake-ups for new packets
// do not re-run the filter over packets it has already turned down.
aPacket* _waitUntilProcIsSatisfied(packetFifo& fifo, aPacketFilter filter, void* context,
                                   uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> guard(fifo.lock);
    const uint64_t interruptions = fifo.interruptions;
    // Starting just below windowStart makes the first pass test every entry. With serials 5, 6 and
    // 7 and no match, a later arrival of serial 8 gets only 8 tested on the next pass.
    int64_t lastTested = fifo.windowStart - 1;
    for (;;) {
        for (auto entry = fifo.entries.begin(); entry != fifo.entries.end(); ++entry) {
            if (entry->first <= lastTested)
                continue;
            lastTested = entry->first;
            if (filter(entry->second.get(), context))
                return _stealPacketFromFifo(fifo, entry);
        }
        // A timeout of 0 puts the deadline at now, so the FIFO gets one pass and no sleep.
        if (!fifo.alive || fifo.interruptions != interruptions || Clock::now() >= deadline)
            return nullptr;
        fifo.signal.wait_until(guard, deadline);
    }
}

} // namespace

aPacketFifoId aPacketFifo_Create() {
    try {
        auto fifo = std::make_shared<packetFifo>();
        std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
        aPacketFifoId id = gpSequentialId++;
        // Skips 0, which callers treat as failure, in case the counter wraps to it.
        if (id == 0)
            id = gpSequentialId++;
        gpPacketFifoDictionary.emplace(id, std::move(fifo));
        return id;
    } catch (const std::exception&) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(aPacketFifoId* id) {
    if (id == nullptr)
        return aErrParam;
    try {
        FifoRef fifo = sExtractFifo(*id);
        if (!fifo)
            return aErrNotFound;
        {
            std::lock_guard<std::mutex> guard(fifo->lock);
            fifo->clearAndSyncWindow();
            // Cleared entries and a cleared alive flag wake every waiter still holding the FIFO; a
            // filtered wait returns none, and AwaitEmpty returns true.
            fifo->alive = false;
        }
        fifo->signal.notify_all();
        *id = 0;
        return aErrNone;
    } catch (const std::exception&) {
        return aErrUnknown;
    }
}

aErr aPacketFifo_Interrupt(aPacketFifoId id) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return aErrNotFound;
    {
        std::lock_guard<std::mutex> guard(fifo->lock);
        // Only waits that began before this call end; a wait started afterwards records the new
        // count.
        fifo->interruptions++;
    }
    fifo->signal.notify_all();
    return aErrNone;
}

aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo || !aVALIDPACKET(packet))
        return aErrParam;
    {
        std::lock_guard<std::mutex> guard(fifo->lock);
        // A full FIFO refuses the packet and stores nothing.
        if (fifo->entries.size() >= aPACKETFIFO_MAX_ENTRIES)
            return aErrOverrun;
        // The serial is used up even when the copy fails; the gap does no harm, because filtered
        // waits compare serials only by order.
        const int64_t entryId = fifo->nextId++;
        aPacketPtr copy(aPacket_Copy(packet));
        if (!copy)
            return aErrParam;
        try {
            fifo->entries.emplace_back(entryId, std::move(copy));
        } catch (const std::bad_alloc&) {
            return aErrResource;
        }
        fifo->syncWindow();
    }
    // Notifies after the lock is released, so woken waiters can take the lock at once.
    fifo->signal.notify_all();
    return aErrNone;
}

aPacket* aPacketFifo_Get(aPacketFifoId id) {
    return aPacketFifo_Await(id, 0);
}

aPacket* aPacketFifo_Await(aPacketFifoId id, uint32_t timeoutMs) {
    FifoRef fifo = sGetFifo(id);
    return fifo ? _takeOldest(*fifo, timeoutMs) : nullptr;
}

bool aPacketFifo_AwaitAny(aPacketFifoId id, uint32_t timeoutMs) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return false;
    std::unique_lock<std::mutex> guard(fifo->lock);
    // Only reports whether a packet is there; nothing is taken.
    return _waitUntilNotEmpty(*fifo, guard, timeoutMs);
}

aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketFilter filter, void* context) {
    return aPacketFifo_AwaitFirst(id, filter, context, 0);
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFilter filter, void* context, uint32_t timeoutMs) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo || filter == nullptr)
        return nullptr;
    return _waitUntilProcIsSatisfied(*fifo, filter, context, timeoutMs);
}

bool aPacketFifo_AwaitEmpty(aPacketFifoId id, uint32_t timeoutMs) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return false;
    std::unique_lock<std::mutex> guard(fifo->lock);
    // Returns true at once when the FIFO is already empty; Interrupt does not end this wait.
    return fifo->signal.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [&] { return fifo->entries.empty(); });
}

size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFilter filter, void* context) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo || filter == nullptr)
        return 0;
    // The filter runs under the FIFO's lock, so it must not call back into the same FIFO. Matching
    // entries are removed without copies, and the return value is how many were removed.
    std::lock_guard<std::mutex> guard(fifo->lock);
    const size_t before = fifo->entries.size();
    for (auto entry = fifo->entries.begin(); entry != fifo->entries.end();) {
        if (filter(entry->second.get(), context))
            entry = fifo->eraseAndSyncWindow(entry);
        else
            ++entry;
    }
    return before - fifo->entries.size();
}

size_t aPacketFifo_GetLength(aPacketFifoId id) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return 0;
    std::lock_guard<std::mutex> guard(fifo->lock);
    // The count can change as soon as the lock is released.
    return fifo->entries.size();
}
