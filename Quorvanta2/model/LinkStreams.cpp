#include "Link.h"

#include "LinkImpl.h"
#include "UeiExchange.h"
#include "aLink.h"

#include <chrono>
#include <system_error>

namespace Korvalen {
namespace Quorvanta {

namespace {

// The device's stream entity: option 1 set subscribes, option 2 set cancels, option 1 get tells the
// streaming state.
constexpr uint8_t STREAM_COMMAND = 93;
constexpr uint8_t STREAM_OPTION_SUBSCRIBE = 1;
constexpr uint8_t STREAM_OPTION_CANCEL = 2;
constexpr uint8_t STREAM_OPTION_STATE = 1;
// An idle worker's longest wait before it looks at its queue again; a queued packet or a stop ends the
// wait at once.
constexpr auto WORKER_IDLE_WAIT = std::chrono::seconds(1);
// Every combination of index, option, command and subindex bytes that a subscription may leave open.
constexpr unsigned WILDCARD_COMBINATIONS = 15;

using StreamTable = std::map<uint64_t, StreamEntry>;

// The key with the bytes the mask selects set to STREAM_ANY: bit 0 index, 1 option, 2 command,
// 3 subindex.
uint64_t _wildcard(uint64_t key, unsigned mask) {
    const uint64_t any = STREAM_ANY;
    if (mask & 1) {
        key |= any;
    }
    if (mask & 2) {
        key |= any << 8;
    }
    if (mask & 4) {
        key |= any << 16;
    }
    if (mask & 8) {
        key |= any << 32;
    }
    return key;
}

bool _matches(uint64_t key, uint8_t address, uint8_t command, uint8_t option, uint8_t index,
              uint8_t subindex) {
    const uint8_t wanted[] = {address, command, option, index, subindex};
    for (uint8_t element = STREAM_KEY_MODULE_ADDRESS; element <= STREAM_KEY_SUBINDEX; ++element) {
        uint8_t want = wanted[element];
        if (want != STREAM_ANY && want != Link::getStreamKeyElement(key, STREAM_KEY(element))) {
            return false;
        }
    }
    return true;
}

std::vector<uint64_t> _matchingKeys(const StreamTable& table, uint8_t address, uint8_t command,
                                    uint8_t option, uint8_t index, uint8_t subindex) {
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : table) {
        if (_matches(key, address, command, option, index, subindex)) {
            keys.push_back(key);
        }
    }
    return keys;
}

// Removes a subscription with every stream it cached.
void _eraseSubscription(StreamTable& table, uint8_t address, uint8_t command, uint8_t option, uint8_t index) {
    for (uint64_t key : _matchingKeys(table, address, command, option, index, STREAM_ANY)) {
        table.erase(key);
    }
}

bool _isConcrete(uint64_t key) {
    for (uint8_t element = STREAM_KEY_MODULE_ADDRESS; element <= STREAM_KEY_SUBINDEX; ++element) {
        if (Link::getStreamKeyElement(key, STREAM_KEY(element)) == STREAM_ANY) {
            return false;
        }
    }
    return true;
}

// Hands the packet to the entry's callback through the queue; a full queue drops it. Runs on the
// reader thread, so it never waits for the worker. True when a callback was queued.
bool _queueCallback(StreamCallbackQueue& queue, const StreamEntry& entry, const aPacket* packet) {
    if (!entry.callback) {
        return false;
    }
    asyncPacket item{entry.callback, entry.reference, aPacketPtr(aPacket_Copy(packet))};
    return item.packet && queue.push(std::move(item));
}

// Queues the callbacks of the subscriptions the packet matches and caches a sample, under the table's
// lock; a sample that only wildcards matched gets its own entry. True when a callback was queued.
bool _deliver(StreamState& state, const aPacket* packet, uint64_t key, bool sample, uint32_t value) {
    std::lock_guard lock(state.tableLock);
    bool queued = false;
    auto exact = state.table.find(key);
    if (exact != state.table.end()) {
        queued = _queueCallback(state.queue, exact->second, packet);
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool subscribed = false;
    for (unsigned mask = 1; mask <= WILDCARD_COMBINATIONS; ++mask) {
        auto found = state.table.find(_wildcard(key, mask));
        if (found != state.table.end()) {
            queued = _queueCallback(state.queue, found->second, packet) || queued;
            subscribed = true;
        }
    }
    if (exact == state.table.end() && subscribed && sample) {
        StreamEntry entry;
        entry.key = key;
        entry.fresh = true;
        entry.value = value;
        state.table.emplace(key, std::move(entry));
    }
    return queued;
}

void _runCallbacks(StreamState& state) {
    std::unique_lock lock(state.wakeLock);
    while (!state.stopping) {
        asyncPacket item;
        if (!state.queue.pop(item)) {
            state.wake.wait_for(lock, WORKER_IDLE_WAIT);
            continue;
        }
        lock.unlock();
        item.callback(item.packet.get(), item.reference);
        item = {};
        lock.lock();
    }
}

void _release(StreamState& state) {
    {
        std::lock_guard lock(state.tableLock);
        state.table.clear();
    }
    state.stopWorker();
}

} // namespace

aErr StreamState::startWorker() {
    if (worker.joinable()) {
        return aErrNone;
    }
    try {
        worker = std::thread(_runCallbacks, std::ref(*this));
    } catch (const std::system_error&) {
        return aErrResource;
    }
    return aErrNone;
}

void StreamState::wakeWorker() {
    // Taking the lock puts this wake after the worker's look at the queue or before it, never between
    // the look and the wait.
    { std::lock_guard lock(wakeLock); }
    wake.notify_one();
}

void StreamState::stopWorker() {
    // A callback that cancels the last subscription cannot wait for its own thread; the worker idles
    // until the next stop from another thread.
    if (!worker.joinable() || worker.get_id() == std::this_thread::get_id()) {
        return;
    }
    {
        std::lock_guard lock(wakeLock);
        stopping = true;
    }
    wake.notify_one();
    worker.join();
    stopping = false;
    // Nobody produces or consumes now: what the worker left belongs to subscriptions that ended.
    asyncPacket left;
    while (queue.pop(left)) {
    }
}

aErr Link::Impl::installStreamFilter(bool install) {
    if (linkId == 0) {
        return aErrConnection;
    }
    if (!install) {
        dropStreams();
        return aErrNone;
    }
    if (streams.hookId != 0) {
        return aErrNone;
    }
    aErr result = aLink_AddPacketHook(linkId, Link::linkStreamFilter, &streams, &streams.hookId);
    if (result != aErrNone) {
        return result;
    }
    result = streams.startWorker();
    if (result != aErrNone) {
        dropStreams();
    }
    return result;
}

void Link::Impl::dropStreams() {
    // The engine holds its hooks' lock around every call of a hook, so once this one is out no call into
    // this state is running.
    if (linkId != 0 && streams.hookId != 0) {
        aLink_RemovePacketHook(linkId, streams.hookId);
    }
    streams.hookId = 0;
    _release(streams);
}

bool Link::linkStreamFilter(const aPacket* packet, void* reference) {
    StreamState* state = static_cast<StreamState*>(reference);
    STREAM_PACKET form = STREAM_PACKET_NONE;
    if (state == nullptr || !getStreamPacketType(packet, &form)) {
        return false;
    }
    const uint8_t subindex = isSubindexType(form) ? packet->data[4] : 0;
    const uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1] & aUEI_OPTION_MASK,
                                         packet->data[2] & aUEI_INDEX_MASK, subindex);
    uint32_t value = 0;
    const bool sample = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    if (_deliver(*state, packet, key, sample, value)) {
        state->wakeWorker();
    }
    return true;
}

aErr Link::registerStreamCallback(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* reference) {
    if (address % 2 != 0) {
        return aErrParam;
    }
    const uint64_t key = createStreamKey(address, command, option, index, STREAM_ANY);
    StreamState& state = impl->streams;
    bool subscribed = false;
    {
        std::lock_guard lock(state.tableLock);
        if (enable) {
            StreamEntry& entry = state.table[key];
            entry.key = key;
            entry.callback = std::move(callback);
            entry.reference = reference;
        } else {
            _eraseSubscription(state.table, address, command, option, index);
        }
        subscribed = !state.table.empty();
    }
    aErr result = impl->installStreamFilter(subscribed);
    if (result == aErrNone) {
        uei request{};
        request.address = address;
        request.command = STREAM_COMMAND;
        request.option = (enable ? STREAM_OPTION_SUBSCRIBE : STREAM_OPTION_CANCEL) | aUEI_OPTION_SET;
        request.index = aUEI_INDEX_REQUEST;
        request.valueType = aUEI_TYPE_INT;
        request.value.intVal = uint32_t(key);
        uei answer{};
        result =
            ueiExchange(*this, request, nullptr, request.option | aUEI_OPTION_ACK, aUEI_TYPE_NONE, &answer);
    }
    if (result != aErrNone) {
        bool empty = false;
        {
            std::lock_guard lock(state.tableLock);
            _eraseSubscription(state.table, address, command, option, index);
            empty = state.table.empty();
        }
        // A refused first subscription leaves the link as it was before it.
        if (empty) {
            impl->installStreamFilter(false);
        }
    }
    return result;
}

aErr Link::enableStream(uint8_t address, uint8_t command, uint8_t option, uint8_t index, bool enable) {
    return registerStreamCallback(address, command, option, index, enable, nullptr, nullptr);
}

aErr Link::isLinkStreaming(uint8_t address, uint8_t* state) {
    if (state == nullptr) {
        return aErrParam;
    }
    uei request{};
    request.address = address;
    request.command = STREAM_COMMAND;
    request.option = STREAM_OPTION_STATE | aUEI_OPTION_GET;
    request.index = aUEI_INDEX_REQUEST;
    uei answer{};
    aErr result = ueiExchange(*this, request, nullptr, STREAM_OPTION_STATE, aUEI_TYPE_NONE, &answer);
    if (result != aErrNone) {
        return result;
    }
    if (answer.valueType != aUEI_TYPE_BYTE) {
        return aErrSize;
    }
    *state = answer.value.byteVal;
    return aErrNone;
}

aErr Link::getStreamValue(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    std::lock_guard lock(impl->streams.tableLock);
    auto found = impl->streams.table.find(createStreamKey(address, command, option, index, subindex));
    if (found == impl->streams.table.end()) {
        return aErrNotFound;
    }
    *value = found->second.value;
    const bool fresh = found->second.fresh;
    found->second.fresh = false;
    return fresh ? aErrNone : aErrStreamStale;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t address, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    std::unique_lock guard(impl->streams.tableLock, std::defer_lock);
    if (lock) {
        guard.lock();
    }
    return _matchingKeys(impl->streams.table, address, command, option, index, subindex);
}

aErr Link::getStreamStatus(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* rows, size_t capacity, size_t* count) {
    if (!isConnected()) {
        return aErrConnection;
    }
    if (rows == nullptr || count == nullptr || capacity == 0) {
        return aErrParam;
    }
    std::lock_guard lock(impl->streams.tableLock);
    *count = 0;
    for (uint64_t key : _matchingKeys(impl->streams.table, address, command, option, index, subindex)) {
        if (!_isConcrete(key)) {
            continue;
        }
        if (*count == capacity) {
            return aErrSize;
        }
        rows[(*count)++] = {key, impl->streams.table.at(key).value};
    }
    return aErrNone;
}

} // namespace Quorvanta
} // namespace Korvalen
