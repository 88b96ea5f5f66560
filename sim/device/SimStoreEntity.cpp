/*
 * Simulates storage slots keyed by (store, slot), which the host reads and writes through numbered
 * handles. Operations 1 and 2 report a slot's capacity and size. Operations 3 and 4 open a handle,
 * and only 4 makes it a write handle. Operation 6 reads in pieces of up to 25 bytes, 7 buffers
 * written bytes in the handle, and 8 closes it, committing the buffer to the slot for an unspoiled
 * write handle. Refusals echo the operation with 0x80 set. Handle takes the one mutex before
 * either helper runs, and the test calls take it too.
 */
#include "SimStoreEntity.h"

#include "SimUei.h"

#include <algorithm>
#include <numeric>

namespace qvsim {

namespace {

constexpr uint8_t OP_CAPACITY = 1;
constexpr uint8_t OP_SIZE = 2;
constexpr uint8_t OP_OPEN_WRITE = 4;
constexpr uint8_t OP_READ = 6;
constexpr uint8_t OP_WRITE = 7;
constexpr uint8_t OP_CLOSE = 8;
constexpr uint8_t OP_ERROR = 0x80;
constexpr size_t PIECE_MAX = 25;

// The reply head echoes command, operation, store and slot; the tail bytes follow it.
std::vector<uint8_t> _slot_reply(const uint8_t* data, std::initializer_list<uint8_t> tail) {
    return SimJoin({SimStoreEntity::COMMAND, data[1], data[2], data[3]}, tail.begin(), tail.end());
}

} // namespace

std::shared_ptr<SimStoreEntity> SimStoreEntity::Install(SimModule& module) {
    std::shared_ptr<SimStoreEntity> entity(new SimStoreEntity());
    module.RegisterCommand(
        COMMAND, [entity](const SimPacket& packet, SimReplies& replies) { entity->Handle(packet, replies); });
    return entity;
}

void SimStoreEntity::AddSlot(uint8_t store, uint8_t slot, uint16_t capacity,
                             const std::vector<uint8_t>& contents) {
    std::lock_guard lock(mutex_);
    // Replaces any slot with the same key, contents included.
    slots_[{store, slot}] = Slot{capacity, contents};
}

std::optional<std::vector<uint8_t>> SimStoreEntity::Contents(uint8_t store, uint8_t slot) const {
    std::lock_guard lock(mutex_);
    auto found = slots_.find({store, slot});
    if (found == slots_.end()) {
        return std::nullopt;
    }
    return found->second.contents;
}

size_t SimStoreEntity::OpenHandles() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

void SimStoreEntity::Handle(const SimPacket& packet, SimReplies& replies) {
    // Shorter packets are dropped. Slot operations also need exactly 4 bytes, and operation 5 or
    // any above 8 gets no reply.
    if (packet.length < 3) {
        return;
    }
    std::lock_guard lock(mutex_);
    uint8_t operation = packet.data[1];
    if (operation >= OP_CAPACITY && operation <= OP_OPEN_WRITE) {
        if (packet.length == 4) {
            HandleSlotRequest(packet.data.data(), replies);
        }
    } else if (operation >= OP_READ && operation <= OP_CLOSE) {
        HandleHandleRequest(packet, replies);
    }
}

void SimStoreEntity::HandleSlotRequest(const uint8_t* data, SimReplies& replies) {
    auto refuse = [&](uint8_t code) {
        replies.Add({COMMAND, static_cast<uint8_t>(data[1] | OP_ERROR), data[2], data[3], code});
    };
    auto found = slots_.find({data[2], data[3]});
    if (found == slots_.end()) {
        return refuse(SIM_ERR_INDEX_RANGE);
    }
    const Slot& slot = found->second;
    switch (data[1]) {
    case OP_CAPACITY:
    case OP_SIZE: {
        // The size is the contents length truncated to 16 bits. Either value goes out high byte
        // first: 300 is sent as 1, 44.
        auto value = data[1] == OP_CAPACITY ? slot.capacity : static_cast<uint16_t>(slot.contents.size());
        return replies.Add(
            _slot_reply(data, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}));
    }
    default: {
        // HANDLES caps the handles open across all slots together.
        if (handles_.size() >= HANDLES) {
            return refuse(SIM_ERR_RESOURCE);
        }
        uint8_t handle = 0;
        // The lowest free number is used: with handles 0 and 2 open, the next one gets 1.
        while (handles_.count(handle) != 0) {
            ++handle;
        }
        // A write handle starts with an empty buffer, so closing it without writes empties the
        // slot. Several handles may be open on one slot.
        handles_[handle] = {data[2], data[3], data[1] == OP_OPEN_WRITE, false, 0, {}};
        return replies.Add(_slot_reply(data, {handle}));
    }
    }
}

void SimStoreEntity::HandleHandleRequest(const SimPacket& packet, SimReplies& replies) {
    const uint8_t operation = packet.data[1];
    const uint8_t number = packet.data[2];
    auto refuse = [&](uint8_t code) {
        replies.Add({COMMAND, static_cast<uint8_t>(operation | OP_ERROR), number, code});
    };
    auto found = handles_.find(number);
    // An unknown handle, a read on a write handle and a write on a read handle all get the mode
    // error. Close accepts either kind.
    if (found == handles_.end() || (operation == OP_READ && found->second.writing) ||
        (operation == OP_WRITE && !found->second.writing)) {
        return refuse(SIM_ERR_MODE);
    }
    OpenSlot& handle = found->second;
    // The slot is looked up by key on every request, so a slot replaced by AddSlot is what the
    // open handle sees.
    Slot& slot = slots_[{handle.store, handle.slot}];
    switch (operation) {
    case OP_READ: {
        // The piece is what remains past the position, capped at 25. A 60-byte slot reads as 25,
        // 25 and 10, then as empty replies.
        size_t piece =
            std::min(PIECE_MAX, slot.contents.size() - std::min(handle.position, slot.contents.size()));
        std::vector<uint8_t> reply{COMMAND, OP_READ, number};
        auto from = slot.contents.begin() + handle.position;
        reply.insert(reply.end(), from, from + piece);
        handle.position += piece;
        return replies.Add(reply);
    }
    case OP_WRITE: {
        // The bytes after the command, operation and handle bytes.
        std::vector<uint8_t> bytes(packet.data.begin() + 3, packet.data.begin() + packet.length);
        if (bytes.empty()) {
            return refuse(SIM_ERR_SHORT_COMMAND);
        }
        // The capacity limits the bytes written through this handle, not the slot's old contents.
        // An overrun spoils the handle so its close leaves the slot untouched.
        if (handle.written.size() + bytes.size() > slot.capacity) {
            handle.spoiled = true;
            return refuse(SIM_ERR_OVERRUN);
        }
        handle.written.insert(handle.written.end(), bytes.begin(), bytes.end());
        // The sum wraps modulo 256: bytes 200 and 100 give 44.
        uint8_t sum = std::accumulate(bytes.begin(), bytes.end(), uint8_t{0});
        return replies.Add({COMMAND, OP_WRITE, number, sum});
    }
    default:
        // Read handles and spoiled writes close without touching the slot, and every close reports
        // no error.
        if (handle.writing && !handle.spoiled) {
            slot.contents = handle.written;
        }
        handles_.erase(found);
        return replies.Add({COMMAND, OP_CLOSE, number, SIM_ERR_NONE});
    }
}

} // namespace qvsim
