#pragma once

#include "LpcReturnCode.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qvsim {

// One copy from RAM into flash, as it reached the flash.
struct LpcFlashWrite {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

// A return code and the numbers the boot ROM sends after it.
struct LpcVerdict {
    LpcReturnCode code;
    std::vector<uint32_t> details;
};

// The LPC17xx's 512 kB flash and its 32 kB local RAM, with the rules the boot ROM enforces: sectors
// must be prepared before each erase or copy, which protects them again; copies go from word-aligned
// RAM to 256-byte-aligned flash in lengths of 256, 512, 1024 or 4096; flash is programmed as real
// flash is, clearing bits only. The first 512 bytes of RAM belong to the boot ROM.
class LpcMemory {
public:
    static constexpr uint32_t FLASH_SIZE = 0x80000;
    static constexpr uint32_t SECTOR_COUNT = 30;
    static constexpr uint32_t RAM_START = 0x10000000;
    static constexpr uint32_t RAM_SIZE = 0x8000;
    static constexpr uint32_t RAM_USER_START = RAM_START + 0x200;
    static constexpr uint8_t ERASED = 0xFF;

    LpcMemory();

    static uint32_t SectorStart(uint32_t sector);
    static uint32_t SectorOf(uint32_t address);

    LpcReturnCode Prepare(uint32_t first, uint32_t last);
    LpcReturnCode Erase(uint32_t first, uint32_t last);
    LpcReturnCode CheckRamWrite(uint32_t address, uint32_t count) const;
    void WriteRam(uint32_t address, const std::vector<uint8_t>& bytes);
    LpcReturnCode CheckRead(uint32_t address, uint32_t count) const;
    std::vector<uint8_t> Read(uint32_t address, uint32_t count) const;
    LpcReturnCode Copy(uint32_t flash, uint32_t ram, uint32_t count);
    // Compares count bytes at two word addresses, each range in flash or RAM, word by word: a difference
    // comes as COMPARE_ERROR with the offset of the first word that differs.
    LpcVerdict Compare(uint32_t first, uint32_t second, uint32_t count) const;
    // A sector that holds anything but the erased value comes as SECTOR_NOT_BLANK with the offset, from
    // the first sector's start, of the first word that is not erased, and that word.
    LpcVerdict BlankCheck(uint32_t first, uint32_t last) const;
    // Code may start at a word in flash or RAM.
    LpcReturnCode CheckStart(uint32_t address) const;

    const std::vector<LpcFlashWrite>& FlashWrites() const { return writes_; }

    // What a reset leaves: the flash as it is, RAM cleared, every sector protected again.
    void Reset();
    // The boot ROM's test before it starts user code: the first eight words of flash (the vector
    // table) sum to zero.
    bool HoldsValidUserCode() const;

private:
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::array<bool, SECTOR_COUNT> prepared_{};
    std::vector<LpcFlashWrite> writes_;
};

} // namespace qvsim
