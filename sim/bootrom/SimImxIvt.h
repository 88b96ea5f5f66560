#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvsim {

constexpr uint8_t SIM_IMX_IVT_TAG = 0xD1;
constexpr size_t SIM_IMX_IVT_BYTES = 32;

// An image vector table: how an image tells the boot ROM where to start it (the entry point) and
// where its device configuration data, boot data, the table itself and its signature lie (0: none).
struct SimImxIvt {
    uint32_t entry = 0;
    uint32_t dcd = 0;
    uint32_t bootData = 0;
    uint32_t self = 0;
    uint32_t csf = 0;

    // The 32 bytes: the tag, the length big-endian, version 4.1, then the words little-endian with a
    // reserved 0 after the entry and at the end.
    std::vector<uint8_t> Bytes() const;
    // The table the bytes begin with, when they begin with a well-formed one (its tag, its length,
    // a version 4.x).
    static std::optional<SimImxIvt> Parse(const std::vector<uint8_t>& bytes);
};

} // namespace qvsim
