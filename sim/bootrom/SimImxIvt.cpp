/*
 * Writes and reads the 32-byte image vector table. Bytes lays the fields out after a four-byte
 * header with reserved zero words between them, and Parse reads them back from the same offsets
 * (4, 12, 16, 20, 24). So Parse(ivt.Bytes()) gives back the same fields.
 */
#include "SimImxIvt.h"

namespace qvsim {

namespace {

constexpr uint8_t VERSION = 0x41;
constexpr uint8_t VERSION_MAJOR = 0x40;

void _put_little_endian(std::vector<uint8_t>& bytes, uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<uint8_t>(word >> shift));
    }
}

uint32_t _little_endian(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
           static_cast<uint32_t>(bytes[at + 3]) << 24;
}

} // namespace

std::vector<uint8_t> SimImxIvt::Bytes() const {
    // The length is big-endian, so its high byte is 0 and its low byte is 32.
    std::vector<uint8_t> bytes{SIM_IMX_IVT_TAG, 0, SIM_IMX_IVT_BYTES, VERSION};
    for (uint32_t word : {entry, 0u, dcd, bootData, self, csf, 0u}) {
        _put_little_endian(bytes, word);
    }
    return bytes;
}

std::optional<SimImxIvt> SimImxIvt::Parse(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < SIM_IMX_IVT_BYTES || bytes[0] != SIM_IMX_IVT_TAG || bytes[1] != 0 ||
        bytes[2] != SIM_IMX_IVT_BYTES || (bytes[3] & 0xF0) != VERSION_MAJOR) {
        return std::nullopt;
    }
    return SimImxIvt{_little_endian(bytes, 4), _little_endian(bytes, 12), _little_endian(bytes, 16),
                     _little_endian(bytes, 20), _little_endian(bytes, 24)};
}

} // namespace qvsim
