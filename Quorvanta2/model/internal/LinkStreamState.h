#ifndef QUORVANTA_LINKSTREAMSTATE_H
#define QUORVANTA_LINKSTREAMSTATE_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "LinkStreamState.h is private to the device library"
#endif

#include "Link.h"
#include "LocklessQueue_SPSC.h"
#include "packetfifo.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace Korvalen {
namespace Quorvanta {

// One subscription or one cached stream of a link.
struct StreamEntry {
    uint64_t key = 0;
    // A value arrived that has not been read yet.
    bool fresh = false;
    StreamCallback callback;
    void* reference = nullptr;
    uint32_t value = 0;
};

// One callback waiting for the worker, with its own copy of the packet.
struct asyncPacket {
    StreamCallback callback;
    void* reference = nullptr;
    aPacketPtr packet;
};

constexpr size_t STREAM_QUEUE_SLOTS = 500;
using StreamCallbackQueue = LocklessQueue_SPSC<asyncPacket, STREAM_QUEUE_SLOTS>;

// A link's subscriptions, its cache of streamed values and the thread that runs user callbacks. The
// table is shared by the application thread and the engine's reader thread under tableLock; the queue
// has the reader as its only producer and the worker as its only consumer. The worker sleeps on wake
// while the queue is empty; the reader wakes it for each packet it queues, and a stop for good.
struct StreamState {
    std::mutex tableLock;
    std::map<uint64_t, StreamEntry> table;
    StreamCallbackQueue queue;
    std::thread worker;
    // Guards stopping, and orders a queued packet's wake after the worker's look at the queue; held only
    // for that look, never while a callback runs.
    std::mutex wakeLock;
    std::condition_variable wake;
    bool stopping = false;
    // This Link's own hook on the engine link (0: none); other Links on the same engine link have theirs.
    uint32_t hookId = 0;

    // Starts the worker unless it runs; aErrResource when no thread can be had.
    aErr startWorker();
    // Wakes the worker for what the reader queued; called after the push, so the worker finds it.
    void wakeWorker();
    // Stops the worker and waits for it, so that no callback runs once this returns; callbacks still
    // queued are dropped. Callbacks must not destroy their Link.
    void stopWorker();
};

} // namespace Quorvanta
} // namespace Korvalen

#endif
