#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim {

// What of an i.MX RT1050 the serial download protocol reaches: the FlexRAM banks as the chip maps them
// at reset (128 KiB each of ITCM and DTCM, 256 KiB of OCRAM), cleared, and the fuse controller's
// registers, read-only, whose unique-identifier words hold the chip's identifier (CFG0 its low half,
// CFG1 its high half). An access must lie wholly within one of them. Not thread-safe.
class SimImxMemory {
public:
    static constexpr uint32_t ITCM_START = 0x00000000;
    static constexpr uint32_t ITCM_SIZE = 0x20000;
    static constexpr uint32_t DTCM_START = 0x20000000;
    static constexpr uint32_t DTCM_SIZE = 0x20000;
    static constexpr uint32_t OCRAM_START = 0x20200000;
    static constexpr uint32_t OCRAM_SIZE = 0x40000;
    static constexpr uint32_t OCOTP_START = 0x401F4000;
    static constexpr uint32_t OCOTP_SIZE = 0x1000;
    static constexpr uint32_t CFG0_OFFSET = 0x410;
    static constexpr uint32_t CFG1_OFFSET = 0x420;

    explicit SimImxMemory(uint64_t uniqueId);

    bool Readable(uint32_t address, size_t count) const;
    // In RAM.
    bool Writable(uint32_t address, size_t count) const;
    // Readable ranges only.
    std::vector<uint8_t> Read(uint32_t address, size_t count) const;
    // Writable ranges only.
    void Write(uint32_t address, const uint8_t* bytes, size_t count);

    // A little-endian value of 1, 2 or 4 bytes; false, with nothing done, where the range cannot be reached.
    bool ReadValue(uint32_t address, size_t width, uint32_t& value) const;
    bool WriteValue(uint32_t address, size_t width, uint32_t value);

private:
    struct Region {
        uint32_t start;
        bool writable;
        std::vector<uint8_t> bytes;
    };

    std::vector<Region> regions_;
};

} // namespace qvsim
