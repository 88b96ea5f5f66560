/*
 * Simulates the device side of the upgrade command. Install hooks Handle onto the module, and
 * Handle routes each packet by its step byte; packets carrying UEI get or set flags go to a
 * byte-string path instead. Every step works on state shared under mutex_: the phase, the prepared
 * block's address and received bytes, and separate flash and loader memories. INIT enters
 * ReceivingLoader, where blocks fill loader memory. LOAD enters Loader, where blocks are summed
 * and committed to flash by WRITE, and REBOOT returns to Firmware.
 */
#include "SimUpgradeEntity.h"

#include "SimFirmwareBuild.h"

#include <numeric>

namespace qvsim {

namespace {

constexpr uint8_t STATUS_OK = 0;
constexpr uint8_t STATUS_REFUSED = 1;
constexpr uint8_t UEI_FLAGS = UEI_GET | UEI_SET;
constexpr size_t PREPARE_LENGTH = 7;
constexpr size_t WRITE_LENGTH = 4;
constexpr size_t HEADER_LENGTH = 2;

// Every status reply is command, STEP_STATUS, the status byte, then any value bytes: Prepare
// appends the block size and Sum the checksum.
void _status(SimReplies& replies, uint8_t status, const std::vector<uint8_t>& value = {}) {
    std::vector<uint8_t> data{SimUpgradeEntity::COMMAND, SimUpgradeEntity::STEP_STATUS, status};
    data.insert(data.end(), value.begin(), value.end());
    replies.Add(data);
}

} // namespace

// Built with new because the constructor is private. The registered lambda holds a shared_ptr, so
// the entity lives as long as the module keeps the handler. Option 10 is declared only from these
// settings, while HandleUei checks settings_.ueiData on every request.
std::shared_ptr<SimUpgradeEntity> SimUpgradeEntity::Install(SimModule& module, SimInfoEntity& info,
                                                            const SimUpgradeSettings& settings) {
    std::shared_ptr<SimUpgradeEntity> entity(new SimUpgradeEntity(module, settings));
    module.RegisterCommand(
        COMMAND, [entity](const SimPacket& packet, SimReplies& replies) { entity->Handle(packet, replies); });
    if (settings.ueiData) {
        info.DeclareUei(COMMAND, OPTION_DATA_UEI, 0, false, true);
    }
    return entity;
}

SimUpgradeSettings SimUpgradeEntity::Settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void SimUpgradeEntity::SetSettings(const SimUpgradeSettings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

SimUpgradeFaults SimUpgradeEntity::Faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

void SimUpgradeEntity::SetFaults(const SimUpgradeFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

SimUpgradeEntity::Phase SimUpgradeEntity::CurrentPhase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

SimUpgradeEvents SimUpgradeEntity::Events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

SimFlash SimUpgradeEntity::Flash() const {
    std::lock_guard lock(mutex_);
    return flash_;
}

SimFlash SimUpgradeEntity::LoaderMemory() const {
    std::lock_guard lock(mutex_);
    return loader_;
}

// Reboot calls the listener while Handle still holds the non-recursive mutex_, so a call back into
// a locking member would deadlock.
void SimUpgradeEntity::OnReboot(std::function<void(const SimFlash&)> listener) {
    std::lock_guard lock(mutex_);
    rebootListener_ = std::move(listener);
}

// Runs with mutex_ held and counts down the caller's own counter: a count of 2 gives true, true,
// then false for good. ALWAYS is never decremented. With firmwareOnly, no fault fires outside the
// Loader phase and the count is kept.
bool SimUpgradeEntity::Consume(unsigned& count) const {
    if (count == 0 || (faults_.firmwareOnly && phase_ != Phase::Loader)) {
        return false;
    }
    if (count != SimUpgradeFaults::ALWAYS) {
        --count;
    }
    return true;
}

void SimUpgradeEntity::Handle(const SimPacket& packet, SimReplies& replies) {
    if (packet.length < HEADER_LENGTH) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (packet.data[1] & UEI_FLAGS) {
        return HandleUei(packet, replies);
    }
    // The step runs in full even when its answer is to be lost; only the replies are held back.
    bool silent = Consume(faults_.silent[packet.data[1]]);
    // Replies are gathered apart so that a silenced step can drop them, under the same address the
    // real ones carry.
    SimReplies answer(replies.Address());
    HandleStep(packet, answer);
    if (!silent) {
        for (const auto& reply : answer.Packets()) {
            replies.AddPacket(reply);
        }
    }
    // A disconnect gets through even when replies are silenced, so a silenced LOAD or REBOOT still
    // ends the connection when its settings say so.
    if (answer.Disconnects()) {
        replies.Disconnect();
    }
}

// Unknown steps, STEP_STATUS among them, get no reply. INIT is taken in any phase; it empties
// loader memory but not flash, and leaves received_ for the next PREPARE to clear.
void SimUpgradeEntity::HandleStep(const SimPacket& packet, SimReplies& replies) {
    switch (packet.data[1]) {
    case STEP_INIT: {
        ++events_.inits;
        phase_ = Phase::ReceivingLoader;
        prepared_ = false;
        loader_.Clear();
        std::vector<uint8_t> data{COMMAND, STEP_INIT};
        auto base = SimUei_Big(settings_.loadBase, 4);
        data.insert(data.end(), base.begin(), base.end());
        return replies.Add(data);
    }
    case STEP_DATA:
        return Data(packet, replies);
    case STEP_LOAD:
        return Load(replies);
    case STEP_PREPARE:
        return Prepare(packet, replies);
    case STEP_SUM:
        return Sum(replies);
    case STEP_WRITE:
        return Write(packet, replies);
    case STEP_REBOOT:
        return Reboot(replies);
    default:
        return;
    }
}

// With blockSize 512 and 500 bytes held, a 20-byte piece makes 520 and is refused whole; a
// blockSize of 0 lets no firmware byte in.
size_t SimUpgradeEntity::Capacity() const {
    if (!prepared_) {
        return 0;
    }
    switch (phase_) {
    case Phase::ReceivingLoader:
        return LOADER_BLOCK_CAPACITY;
    case Phase::Loader:
        return settings_.blockSize;
    default:
        return 0;
    }
}

bool SimUpgradeEntity::Accept(const std::vector<uint8_t>& bytes) {
    if (received_.size() + bytes.size() > Capacity()) {
        return false;
    }
    // Loader memory takes the bytes as they come; flash only what a WRITE commits.
    if (phase_ == Phase::ReceivingLoader) {
        // Each piece lands right after the earlier ones: prepared at 0x10000000 with 300 bytes
        // held, the next starts at 0x1000012C.
        loader_.Write(address_ + static_cast<uint32_t>(received_.size()), bytes);
    }
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    return true;
}

// Counted even when refused. It sets the block address and drops any bytes of the previous block
// not yet written.
void SimUpgradeEntity::Prepare(const SimPacket& packet, SimReplies& replies) {
    ++events_.prepares;
    if (packet.length != PREPARE_LENGTH || phase_ == Phase::Firmware) {
        return _status(replies, STATUS_REFUSED);
    }
    prepared_ = true;
    address_ = SimUei_Get32(&packet.data[3]);
    received_.clear();
    _status(replies, STATUS_OK, SimUei_Big(settings_.blockSize, 2));
}

void SimUpgradeEntity::Data(const SimPacket& packet, SimReplies& replies) {
    // A bare header is ignored without count or reply, which also keeps the short acknowledgement
    // below from going under zero.
    if (packet.length <= HEADER_LENGTH) {
        return;
    }
    ++events_.dataPieces;
    std::vector<uint8_t> piece(packet.data.begin() + HEADER_LENGTH, packet.data.begin() + packet.length);
    uint8_t accepted = 0;
    if (Consume(faults_.shortAcks)) {
        accepted = static_cast<uint8_t>(piece.size() - 1);
    } else if (Accept(piece)) {
        accepted = static_cast<uint8_t>(piece.size());
    }
    replies.Add({COMMAND, STEP_DATA, accepted});
}

// Sums only the bytes still held, meaning those since PREPARE minus any already written, wrapping
// at 2^32: bytes 0xFF, 0x01, 0x10 give 0x110.
void SimUpgradeEntity::Sum(SimReplies& replies) {
    ++events_.sums;
    if (!prepared_) {
        return _status(replies, STATUS_REFUSED);
    }
    uint32_t sum = std::accumulate(received_.begin(), received_.end(), uint32_t(0));
    if (Consume(faults_.wrongSums)) {
        ++sum;
    }
    _status(replies, STATUS_OK, SimUei_Big(sum, 4));
}

void SimUpgradeEntity::Write(const SimPacket& packet, SimReplies& replies) {
    ++events_.writes;
    if (packet.length != WRITE_LENGTH || phase_ != Phase::Loader || !prepared_) {
        return _status(replies, STATUS_REFUSED);
    }
    // High byte first: 0x01, 0x00 is 256. A count of 0 is accepted and writes nothing, since
    // SimFlash::Write ignores empty input.
    size_t count = size_t(packet.data[2]) << 8 | packet.data[3];
    if (count > received_.size()) {
        return _status(replies, STATUS_REFUSED);
    }
    flash_.Write(address_, std::vector<uint8_t>(received_.begin(), received_.begin() + count));
    // The committed bytes leave received_, so one block may be written in several WRITEs, with the
    // freed room refilled by DATA.
    address_ += static_cast<uint32_t>(count);
    received_.erase(received_.begin(), received_.begin() + count);
    _status(replies, STATUS_OK);
}

void SimUpgradeEntity::Load(SimReplies& replies) {
    // Without a loader there is nothing to start, and nothing answers.
    if (phase_ != Phase::ReceivingLoader || loader_.Size() == 0) {
        return;
    }
    ++events_.loaderStarts;
    // Clearing prepared_ makes the loader PREPARE its first block. Keep answers and stays
    // connected, Restart answers then disconnects, and Silent only disconnects.
    phase_ = Phase::Loader;
    prepared_ = false;
    if (settings_.start != SimLoaderStart::Silent) {
        replies.Add({COMMAND, STEP_LOAD});
    }
    if (settings_.start != SimLoaderStart::Keep) {
        replies.Disconnect();
    }
}

void SimUpgradeEntity::Reboot(SimReplies& replies) {
    ++events_.reboots;
    phase_ = Phase::Firmware;
    prepared_ = false;
    received_.clear();
    if (rebootListener_) {
        rebootListener_(flash_);
    }
    if (settings_.firmwareKeepsBuild && !flash_.Segments().empty()) {
        const std::vector<uint8_t> word =
            flash_.Read(flash_.Segments().begin()->first + BUILD_WORD_OFFSET, 4);
        SimIdentity identity = module_.Identity();
        // Assembled low byte first: bytes 0x04, 0x03, 0x02, 0x01 give build 0x01020304.
        identity.build = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                         static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
        module_.SetIdentity(identity);
    }
    if (settings_.rebootDrops) {
        replies.Disconnect();
    }
}

// Runs outside the silent fault. Only a Set of option 10 at index 0 with ueiData on is taken; the
// receiver gathers the string over requests, given the room left in the prepared block, and
// nothing answers until it completes.
void SimUpgradeEntity::HandleUei(const SimPacket& packet, SimReplies& replies) {
    auto request = SimUeiRequest::Parse(packet);
    if (!request) {
        return;
    }
    if (request->kind != SimUeiKind::Set || request->option != OPTION_DATA_UEI || !settings_.ueiData) {
        return SimUei_Error(replies, *request, SIM_ERR_INVALID_OPTION);
    }
    if (request->index != 0) {
        return SimUei_Error(replies, *request, SIM_ERR_INDEX_RANGE);
    }
    size_t capacity = Capacity();
    size_t room = capacity > received_.size() ? capacity - received_.size() : 0;
    switch (receiver_.Add(*request, room)) {
    case SimUeiBytesReceiver::Step::More:
        return;
    case SimUeiBytesReceiver::Step::Error:
        return SimUei_Error(replies, *request, receiver_.Code());
    case SimUeiBytesReceiver::Step::Done:
        ++events_.dataPieces;
        Accept(receiver_.Bytes());
        return SimUei_Ack(replies, *request);
    }
}

} // namespace qvsim
