#include "SimImxBootRom.h"

#include <algorithm>

namespace qvsim {

namespace {

constexpr uint16_t READ_REGISTER = 0x0101;
constexpr uint16_t WRITE_FILE = 0x0404;
constexpr uint16_t ERROR_STATUS = 0x0505;
constexpr uint16_t JUMP_ADDRESS = 0x0B0B;

uint32_t _big_endian(const uint8_t* bytes, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

} // namespace

void SimImxBootRom::Answer(std::vector<SimImxAnswer>& answers, uint32_t word) const {
    if (!faults_.silent) {
        answers.push_back({SIM_IMX_SECURITY_OPEN,
                           {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)}});
    }
}

void SimImxBootRom::Command(const uint8_t* command, std::vector<SimImxAnswer>& answers) {
    std::function<void(uint32_t)> hook;
    uint32_t address = _big_endian(command + 2, 4);
    {
        std::lock_guard lock(mutex_);
        if (jump_) {
            return;
        }
        switch (_big_endian(command, 2)) {
        case ERROR_STATUS:
            Answer(answers, SIM_IMX_STATUS_OK);
            break;
        case READ_REGISTER:
            Answer(answers, address == SIM_IMX_FUSE_CFG0   ? static_cast<uint32_t>(uniqueId_)
                            : address == SIM_IMX_FUSE_CFG1 ? static_cast<uint32_t>(uniqueId_ >> 32)
                                                           : 0);
            break;
        case WRITE_FILE:
            writes_.push_back({address, {}});
            expected_ = _big_endian(command + 7, 4);
            // The status answers the data, so a write of nothing is done at once.
            if (expected_ == 0) {
                Answer(answers, faults_.refuseWrites ? SIM_IMX_WRITE_REFUSED : SIM_IMX_WRITE_COMPLETE);
            }
            break;
        case JUMP_ADDRESS:
            // The loader runs from here on, and the boot ROM says nothing more.
            jump_ = address;
            hook = onJump_;
            jumped_.notify_all();
            break;
        default:
            break;
        }
    }
    if (hook) {
        hook(address);
    }
}

void SimImxBootRom::Data(const uint8_t* bytes, size_t count, std::vector<SimImxAnswer>& answers) {
    std::lock_guard lock(mutex_);
    size_t taken = std::min(count, expected_);
    if (taken == 0) {
        return;
    }
    writes_.back().bytes.insert(writes_.back().bytes.end(), bytes, bytes + taken);
    expected_ -= taken;
    if (expected_ == 0) {
        Answer(answers, faults_.refuseWrites ? SIM_IMX_WRITE_REFUSED : SIM_IMX_WRITE_COMPLETE);
    }
}

size_t SimImxBootRom::DataExpected() const {
    std::lock_guard lock(mutex_);
    return expected_;
}

void SimImxBootRom::SetFaults(const SimImxFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

void SimImxBootRom::OnJump(std::function<void(uint32_t)> hook) {
    std::lock_guard lock(mutex_);
    onJump_ = std::move(hook);
}

std::vector<SimImxWrite> SimImxBootRom::Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::optional<uint32_t> SimImxBootRom::JumpAddress() const {
    std::lock_guard lock(mutex_);
    return jump_;
}

bool SimImxBootRom::WaitForJump(std::chrono::milliseconds time) const {
    std::unique_lock lock(mutex_);
    return jumped_.wait_for(lock, time, [this] { return jump_.has_value(); });
}

} // namespace qvsim
