#ifndef KORVALEN_LOCKLESSQUEUE_SPSC_H
#define KORVALEN_LOCKLESSQUEUE_SPSC_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Korvalen {

// A ring of N slots for exactly one producing and one consuming thread, without locks. The slot at the
// read index is never in use, so at most N - 1 items wait: the producer never writes the slot the
// consumer may still be reading, and each side publishes its index only after its slot work is done.
template <typename T, size_t N> class LocklessQueue_SPSC {
    static_assert(N >= 2 && N <= UINT16_MAX, "the indices are 16 bits");

public:
    // Producer side: false (the item is dropped) when the queue is full.
    bool push(T item) {
        const uint16_t write = writeIndex.load(std::memory_order_relaxed);
        const uint16_t next = _successor(write);
        if (next == readIndex.load(std::memory_order_acquire)) {
            return false;
        }
        slots[next] = std::move(item);
        writeIndex.store(next, std::memory_order_release);
        return true;
    }

    // Consumer side: false when the queue is empty.
    bool pop(T& out) {
        const uint16_t read = readIndex.load(std::memory_order_relaxed);
        if (read == writeIndex.load(std::memory_order_acquire)) {
            return false;
        }
        const uint16_t next = _successor(read);
        out = std::move(slots[next]);
        readIndex.store(next, std::memory_order_release);
        return true;
    }

private:
    static uint16_t _successor(uint16_t index) {
        return index + 1 == N ? 0 : static_cast<uint16_t>(index + 1);
    }

    std::array<T, N> slots{};
    std::atomic<uint16_t> writeIndex{0};
    std::atomic<uint16_t> readIndex{0};
};

} // namespace Korvalen

#endif
