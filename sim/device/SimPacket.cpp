/*
 * Builds, serialises and compares packets, and rebuilds them from a host byte stream with
 * SimFramer. The framer is a state machine in filled_: 0 waits for a byte that may start a packet,
 * 1 expects the length, and after that it counts data bytes until length + 2 have arrived.
 */
#include "SimPacket.h"

#include <algorithm>
#include <stdexcept>

namespace qvsim {

namespace {

bool _starts_packet(uint8_t byte) {
    // 4 starts a packet, while 0 and 3 do not. 173 and 175 are odd, so they are let in by name.
    return (byte != 0 && byte % 2 == 0) || byte == ADDRESS_PROBE || byte == FORCE_ROUTE;
}

} // namespace

SimPacket SimPacket::Make(uint8_t address, const std::vector<uint8_t>& bytes) {
    if (bytes.size() > PACKET_DATA_MAX) {
        throw std::invalid_argument("packet data longer than 28 bytes");
    }
    SimPacket packet;
    packet.address = address;
    // The size check above keeps this cast from truncating.
    packet.length = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), packet.data.begin());
    return packet;
}

SimPacket SimPacket::Make(uint8_t address, std::initializer_list<uint8_t> bytes) {
    return Make(address, std::vector<uint8_t>(bytes));
}

std::vector<uint8_t> SimPacket::Wire() const {
    return SimJoin({address, length}, data.begin(), data.begin() + length);
}

bool SimPacket::operator==(const SimPacket& other) const {
    // Only the first length data bytes are compared, so stale bytes past the length never make
    // packets differ.
    return address == other.address && Data() == other.Data();
}

std::optional<SimPacket> SimFramer::Add(uint8_t byte) {
    if (filled_ == 0) {
        if (!_starts_packet(byte)) {
            ++skipped_;
            return std::nullopt;
        }
        // Clears the data left over from the previous packet.
        packet_ = SimPacket{};
        packet_.address = byte;
        filled_ = 1;
        return std::nullopt;
    }
    if (filled_ == 1) {
        if (byte > PACKET_DATA_MAX) {
            // The address byte was noise; the refused byte may itself start the next packet.
            ++skipped_;
            filled_ = 0;
            // This recursion is at most one level deep, because filled_ is now 0 and that branch
            // never recurses.
            return Add(byte);
        }
        packet_.length = byte;
        filled_ = 2;
    } else {
        packet_.data[filled_ - 2] = byte;
        ++filled_;
    }
    // A zero-length packet completes on its length byte: an address followed by 0 returns a packet
    // with no data.
    if (filled_ == static_cast<size_t>(packet_.length) + 2) {
        filled_ = 0;
        return packet_;
    }
    return std::nullopt;
}

} // namespace qvsim
