/*
 * Answers the host's info queries for one command: the build number, whether a UEI (command,
 * option, index) allows a get or set, how many indexes a command has, and per-index subclass
 * counts and entity groups. The tables are filled through DeclareUei and the Set calls and read by
 * Handle. Install registers Handle with the module through a lambda that holds a shared_ptr, so
 * the entity lives as long as that registration. One mutex guards every table, and Handle holds it
 * while it builds each reply.
 */
#include "SimInfoEntity.h"

#include "SimUei.h"

#include <algorithm>

namespace qvsim {

namespace {

constexpr uint8_t QUERY_UEI = 1;
constexpr uint8_t QUERY_CLASS_QUANTITY = 4;
constexpr uint8_t QUERY_SUBCLASS_QUANTITY = 5;
constexpr uint8_t QUERY_ENTITY_GROUP = 6;
constexpr uint8_t QUERY_BUILD = 0xFF;

// Gives the mapped value, or 0 when the key is absent, so an unknown command or index answers a
// count or group of 0.
template <typename Map, typename Key> uint8_t _lookup(const Map& map, const Key& key) {
    auto found = map.find(key);
    return found == map.end() ? 0 : found->second;
}

} // namespace

std::shared_ptr<SimInfoEntity> SimInfoEntity::Install(SimModule& module) {
    std::shared_ptr<SimInfoEntity> entity(new SimInfoEntity(module));
    module.RegisterCommand(
        COMMAND, [entity](const SimPacket& packet, SimReplies& replies) { entity->Handle(packet, replies); });
    return entity;
}

void SimInfoEntity::DeclareUei(uint8_t command, uint8_t option, uint8_t index, bool get, bool set) {
    std::lock_guard lock(mutex_);
    // Declaring the same UEI again replaces its flags rather than adding to them.
    ueis_[{command, option, index}] = (get ? GET : 0) | (set ? SET : 0);
    uint8_t& count = classQuantity_[command];
    // Declaring an index raises the command's class quantity to cover it: index 2 on a command of
    // quantity 1 makes it 3. A later SetClassQuantity can lower it again.
    count = std::max<uint8_t>(count, index + 1);
}

void SimInfoEntity::SetClassQuantity(uint8_t command, uint8_t count) {
    std::lock_guard lock(mutex_);
    classQuantity_[command] = count;
}

void SimInfoEntity::SetSubclassQuantity(uint8_t command, uint8_t index, uint8_t count) {
    std::lock_guard lock(mutex_);
    subclassQuantity_[{command, index}] = count;
}

void SimInfoEntity::SetEntityGroup(uint8_t command, uint8_t index, uint8_t group) {
    std::lock_guard lock(mutex_);
    entityGroup_[{command, index}] = group;
}

uint8_t SimInfoEntity::UeiAnswer(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const {
    // The index is checked before the UEI table, so an index at or past the class quantity reports
    // an invalid entity even when it was declared: with quantity 3, index 3 is refused.
    if (_lookup(classQuantity_, command) <= index) {
        return SIM_ERR_INVALID_ENTITY;
    }
    auto found = ueis_.find({command, option, index});
    // The host's flags are a mask and every requested bit must be declared, so asking GET|SET of a
    // get-only UEI gives an invalid option.
    if (found == ueis_.end() || (found->second & flags) != flags) {
        return SIM_ERR_INVALID_OPTION;
    }
    return SIM_ERR_NONE;
}

void SimInfoEntity::Handle(const SimPacket& packet, SimReplies& replies) {
    // A packet without a query byte is dropped. Each query below also needs its exact length, or
    // it gets no reply at all.
    if (packet.length < 2) {
        return;
    }
    const uint8_t* data = packet.data.data();
    std::lock_guard lock(mutex_);
    switch (data[1]) {
    case QUERY_BUILD:
        if (packet.length == 2) {
            // Four bytes of the identity's build from SimUei_Big follow the command and query
            // bytes.
            auto build = SimUei_Big(module_.Identity().build, 4);
            replies.Add(SimJoin({COMMAND, QUERY_BUILD}, build.begin(), build.end()));
        }
        break;
    case QUERY_UEI:
        if (packet.length == 6) {
            // Echoes command, option and index, then the error code from UeiAnswer. The host's
            // flag byte is not echoed.
            replies.Add({COMMAND, QUERY_UEI, data[2], data[3], data[4],
                         UeiAnswer(data[2], data[3], data[4], data[5])});
        }
        break;
    case QUERY_CLASS_QUANTITY:
        if (packet.length == 3) {
            replies.Add({COMMAND, QUERY_CLASS_QUANTITY, data[2], _lookup(classQuantity_, data[2])});
        }
        break;
    case QUERY_SUBCLASS_QUANTITY:
    case QUERY_ENTITY_GROUP:
        if (packet.length == 4) {
            // Both queries are keyed by (command, index) and share one reply shape; they differ
            // only in the table read.
            const auto& map = data[1] == QUERY_SUBCLASS_QUANTITY ? subclassQuantity_ : entityGroup_;
            replies.Add({COMMAND, data[1], data[2], data[3], _lookup(map, std::make_pair(data[2], data[3]))});
        }
        break;
    }
}

} // namespace qvsim
