/*
 * Provides a chunked read and write protocol for per-selector data blobs behind one command byte.
 * The second byte holds flags: the low four bits pick the selector, FIRST starts a transfer, DATA
 * marks a written chunk, and a flags byte of exactly CLOSE ends the transfer with a byte count.
 * Handle keeps a single transfer state under mutex_: the direction, selector, read position and
 * written bytes. Close compares the count with the bytes moved and stores a write only when they
 * match.
 */
#include "SimFactoryEntity.h"

#include "SimUei.h"

#include <algorithm>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t SELECTOR_MASK = 0x0F;
constexpr uint8_t FLAG_DATA = 0x10;
constexpr uint8_t FLAG_CLOSE = 0x20;
constexpr uint8_t FLAG_FIRST = 0x40;
constexpr uint8_t FLAG_ERROR = 0x80;
// The two header bytes are the command and the flags.
constexpr size_t HEADER = 2;
// The most data bytes a single read reply carries.
constexpr size_t PIECE_MAX = 26;

void _refuse(SimReplies& replies, uint8_t selector, uint8_t code) {
    // An error reply carries the selector with the error bit set, followed by the error code.
    replies.Add({SimFactoryEntity::COMMAND, static_cast<uint8_t>(selector | FLAG_ERROR), code});
}

} // namespace

std::shared_ptr<SimFactoryEntity> SimFactoryEntity::Install(SimModule& module) {
    // The handler holds the shared pointer, so the entity lives as long as the module keeps the
    // handler.
    std::shared_ptr<SimFactoryEntity> entity(new SimFactoryEntity());
    module.RegisterCommand(
        COMMAND, [entity](const SimPacket& packet, SimReplies& replies) { entity->Handle(packet, replies); });
    return entity;
}

std::vector<uint8_t> SimFactoryEntity::Data(uint8_t selector) const {
    std::lock_guard lock(mutex_);
    // at throws std::out_of_range for a selector data_ has no slot for.
    return data_.at(selector);
}

void SimFactoryEntity::SetData(uint8_t selector, const std::vector<uint8_t>& data) {
    std::lock_guard lock(mutex_);
    data_.at(selector) = data;
}

void SimFactoryEntity::Handle(const SimPacket& packet, SimReplies& replies) {
    if (packet.length < HEADER) {
        return;
    }
    std::lock_guard lock(mutex_);
    const uint8_t flags = packet.data[1];
    // Only the bare CLOSE flag closes. CLOSE combined with other bits is refused below as a bad
    // parameter.
    if (flags == FLAG_CLOSE) {
        return Close(packet, replies);
    }
    const uint8_t selector = flags & SELECTOR_MASK;
    if (flags & (FLAG_CLOSE | FLAG_ERROR)) {
        return _refuse(replies, selector, SIM_ERR_PARAM);
    }
    const bool writing = (flags & FLAG_DATA) != 0;
    // FIRST starts a new transfer. Later pieces must keep the same direction and selector, or they
    // are refused with SIM_ERR_MODE.
    if (flags & FLAG_FIRST) {
        transfer_ = writing ? Transfer::Writing : Transfer::Reading;
        selector_ = selector;
        position_ = 0;
        written_.clear();
    } else if (transfer_ != (writing ? Transfer::Writing : Transfer::Reading) || selector_ != selector) {
        return _refuse(replies, selector, SIM_ERR_MODE);
    }
    if (writing) {
        // An overrun also ends the transfer, so the next piece needs FIRST again.
        if (written_.size() + packet.length - HEADER > CAPACITY) {
            transfer_ = Transfer::None;
            return _refuse(replies, selector, SIM_ERR_OVERRUN);
        }
        written_.insert(written_.end(), packet.data.begin() + HEADER, packet.data.begin() + packet.length);
        replies.Add({COMMAND, selector});
    } else {
        const auto& data = data_[selector];
        // Reads advance in pieces of up to 26 bytes: a 60-byte blob gives 26, 26 and 8, then empty
        // pieces.
        size_t piece = std::min(PIECE_MAX, data.size() - position_);
        replies.Add(SimJoin({COMMAND, selector}, data.begin() + position_, data.begin() + position_ + piece));
        position_ += piece;
    }
}

void SimFactoryEntity::Close(const SimPacket& packet, SimReplies& replies) {
    // The transfer ends whatever the close's outcome.
    Transfer transfer = std::exchange(transfer_, Transfer::None);
    if (packet.length != HEADER + 2) {
        return _refuse(replies, 0, SIM_ERR_SHORT_COMMAND);
    }
    // The count is big-endian: 0x01, 0x02 gives 258.
    size_t count = size_t(packet.data[2]) << 8 | packet.data[3];
    // Writing an empty string sends nothing before the close; there is nothing to do then.
    if (transfer == Transfer::None) {
        // A close with no open transfer succeeds only with a count of 0.
        return count == 0 ? replies.Add({COMMAND, 0}) : _refuse(replies, 0, SIM_ERR_MODE);
    }
    size_t moved = transfer == Transfer::Writing ? written_.size() : position_;
    if (count != moved) {
        return _refuse(replies, 0, SIM_ERR_SIZE);
    }
    // Written bytes replace the selector's data only once the count matches.
    if (transfer == Transfer::Writing) {
        data_[selector_] = written_;
    }
    replies.Add({COMMAND, 0});
}

} // namespace qvsim
