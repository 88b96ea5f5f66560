#include "SimImxPty.h"

#include <algorithm>

namespace qvsim {

namespace {

// The first byte of each command type the serial download protocol knows.
constexpr uint8_t COMMAND_TYPES[] = {0x01, 0x02, 0x04, 0x05, 0x0A, 0x0B, 0x0C};

void _put_little_endian(std::vector<uint8_t>& wire, uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        wire.push_back(static_cast<uint8_t>(word >> shift));
    }
}

} // namespace

SimImxPty::SimImxPty(SimImxBootRom& bootRom, uint32_t bitsPerSecond)
    : bootRom_(bootRom),
      pty_(bitsPerSecond,
           {[this](const uint8_t* bytes, size_t count) { return Receive(bytes, count); }, {}}) {}

// A command's type is one byte twice over; bytes that cannot begin one (another program probing the
// port for a different boot ROM) are line noise the boot ROM skips.
void SimImxPty::DropNoise() {
    auto begins_command = [this] {
        return std::find(std::begin(COMMAND_TYPES), std::end(COMMAND_TYPES), command_[0]) !=
                   std::end(COMMAND_TYPES) &&
               (command_.size() < 2 || command_[1] == command_[0]);
    };
    while (!command_.empty() && !begins_command())
        command_.erase(command_.begin());
}

SimPacedPty::Intake SimImxPty::Receive(const uint8_t* bytes, size_t count) {
    const size_t received = count;
    std::vector<SimImxAnswer> answers;
    while (count > 0) {
        size_t taken = 0;
        if (size_t expected = bootRom_.DataExpected(); expected > 0) {
            taken = std::min(expected, count);
            bootRom_.Data(bytes, taken, answers);
        } else {
            taken = std::min(SIM_IMX_COMMAND_BYTES - command_.size(), count);
            command_.insert(command_.end(), bytes, bytes + taken);
            DropNoise();
            if (command_.size() == SIM_IMX_COMMAND_BYTES) {
                bootRom_.Command(command_.data(), answers);
                command_.clear();
            }
        }
        bytes += taken;
        count -= taken;
    }
    // Each answer in one piece where the line is unpaced, so the host never sees half of one.
    for (const SimImxAnswer& answer : answers) {
        std::vector<uint8_t> wire;
        _put_little_endian(wire, answer.security);
        wire.insert(wire.end(), answer.payload.begin(), answer.payload.end());
        pty_.Answer(wire.data(), wire.size());
    }
    return {received};
}

} // namespace qvsim
