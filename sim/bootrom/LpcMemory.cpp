/*
 * Models the chip's flash and RAM. Flash starts erased and RAM zeroed. A prepared flag per sector
 * gates each erase and copy, and a successful erase or copy clears the flag again. Each copy is
 * logged as the bytes it left in flash. Each Check method tests alignment, then mapping, then
 * count, and returns the first rule broken. WriteRam and Read check nothing themselves, so callers
 * run CheckRamWrite or CheckRead first. Reset clears RAM and the flags but keeps flash and the
 * copy log.
 */
#include "LpcMemory.h"

#include <algorithm>

namespace qvsim {

namespace {

// Sectors 0 to 15 are 4 kB each and cover the first 64 kB; sectors 16 to 29 are 32 kB each, so 16
// × 0x1000 + 14 × 0x8000 = 0x80000, the whole flash.
constexpr uint32_t SMALL_SECTORS = 16;
constexpr uint32_t SMALL_SECTOR_SIZE = 0x1000;
constexpr uint32_t LARGE_SECTOR_SIZE = 0x8000;
constexpr uint32_t COPY_ALIGNMENT = 256;
constexpr uint32_t COPY_LENGTHS[] = {256, 512, 1024, 4096};
constexpr uint32_t VECTOR_TABLE_WORDS = 8;

uint32_t _little_endian_word(const uint8_t* bytes) {
    return bytes[0] | static_cast<uint32_t>(bytes[1]) << 8 | static_cast<uint32_t>(bytes[2]) << 16 |
           static_cast<uint32_t>(bytes[3]) << 24;
}

// True when [address, address + count) lies inside [start, start + size). It compares offsets
// instead of adding address + count, so no sum can wrap. Example: RAM_START + 0x7FFC with count 4
// passes (4 <= 0x8000 - 0x7FFC), while count 8 fails. An empty range exactly at the end passes.
bool _within(uint32_t address, uint32_t count, uint32_t start, uint32_t size) {
    return address >= start && address - start <= size && count <= size - (address - start);
}

bool _mapped(uint32_t address, uint32_t count) {
    return _within(address, count, 0, LpcMemory::FLASH_SIZE) ||
           _within(address, count, LpcMemory::RAM_START, LpcMemory::RAM_SIZE);
}

// The sector's end, one past its last byte.
uint32_t _sector_end(uint32_t sector) {
    // The last sector has no successor, so it ends at the flash size: sector 29 runs from 0x78000
    // to 0x80000.
    return sector + 1 < LpcMemory::SECTOR_COUNT ? LpcMemory::SectorStart(sector + 1) : LpcMemory::FLASH_SIZE;
}

} // namespace

LpcMemory::LpcMemory() : flash_(FLASH_SIZE, ERASED), ram_(RAM_SIZE, 0) {}

uint32_t LpcMemory::SectorStart(uint32_t sector) {
    // Example: sector 20 starts at 0x10000 + 4 × 0x8000 = 0x30000.
    return sector < SMALL_SECTORS
               ? sector * SMALL_SECTOR_SIZE
               : SMALL_SECTORS * SMALL_SECTOR_SIZE + (sector - SMALL_SECTORS) * LARGE_SECTOR_SIZE;
}

// Nothing is clamped: an address past the flash yields 30 or more, so Copy calls this only after
// its flash range passed _within.
uint32_t LpcMemory::SectorOf(uint32_t address) {
    const uint32_t smallEnd = SMALL_SECTORS * SMALL_SECTOR_SIZE;
    return address < smallEnd ? address / SMALL_SECTOR_SIZE
                              : SMALL_SECTORS + (address - smallEnd) / LARGE_SECTOR_SIZE;
}

// Preparing a sector that is already prepared changes nothing.
LpcReturnCode LpcMemory::Prepare(uint32_t first, uint32_t last) {
    if (first > last || last >= SECTOR_COUNT)
        return LPC_INVALID_SECTOR;
    std::fill(prepared_.begin() + first, prepared_.begin() + last + 1, true);
    return LPC_CMD_SUCCESS;
}

LpcReturnCode LpcMemory::Erase(uint32_t first, uint32_t last) {
    if (first > last || last >= SECTOR_COUNT)
        return LPC_INVALID_SECTOR;
    // Nothing is erased unless every sector in the range was prepared, and success protects them
    // all again, so a second erase needs its own Prepare.
    if (!std::all_of(prepared_.begin() + first, prepared_.begin() + last + 1,
                     [](bool ready) { return ready; }))
        return LPC_SECTOR_NOT_PREPARED;
    std::fill(flash_.begin() + SectorStart(first), flash_.begin() + _sector_end(last), ERASED);
    std::fill(prepared_.begin() + first, prepared_.begin() + last + 1, false);
    return LPC_CMD_SUCCESS;
}

LpcReturnCode LpcMemory::CheckRamWrite(uint32_t address, uint32_t count) const {
    if (address % 4 != 0)
        return LPC_ADDR_ERROR;
    // The first 512 bytes of RAM are refused here, though CheckRead still allows reading them.
    if (address < RAM_USER_START || !_within(address, count, RAM_START, RAM_SIZE))
        return LPC_ADDR_NOT_MAPPED;
    return count % 4 != 0 ? LPC_COUNT_ERROR : LPC_CMD_SUCCESS;
}

void LpcMemory::WriteRam(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), ram_.begin() + (address - RAM_START));
}

LpcReturnCode LpcMemory::CheckRead(uint32_t address, uint32_t count) const {
    if (address % 4 != 0)
        return LPC_ADDR_ERROR;
    if (!_mapped(address, count))
        return LPC_ADDR_NOT_MAPPED;
    return count % 4 != 0 ? LPC_COUNT_ERROR : LPC_CMD_SUCCESS;
}

std::vector<uint8_t> LpcMemory::Read(uint32_t address, uint32_t count) const {
    // A range that is not wholly in flash is taken as RAM, so it must first have passed CheckRead,
    // CheckRamWrite or _mapped.
    const bool inFlash = _within(address, count, 0, FLASH_SIZE);
    const auto from = inFlash ? flash_.begin() + address : ram_.begin() + (address - RAM_START);
    return {from, from + count};
}

LpcReturnCode LpcMemory::Copy(uint32_t flash, uint32_t ram, uint32_t count) {
    // The checks run in this order, so a copy that is both misaligned and wrongly sized answers
    // DST_ADDR_ERROR, not COUNT_ERROR.
    if (flash % COPY_ALIGNMENT != 0)
        return LPC_DST_ADDR_ERROR;
    if (ram % 4 != 0)
        return LPC_SRC_ADDR_ERROR;
    if (std::find(std::begin(COPY_LENGTHS), std::end(COPY_LENGTHS), count) == std::end(COPY_LENGTHS))
        return LPC_COUNT_ERROR;
    if (!_within(flash, count, 0, FLASH_SIZE))
        return LPC_DST_ADDR_NOT_MAPPED;
    if (!_within(ram, count, RAM_START, RAM_SIZE))
        return LPC_SRC_ADDR_NOT_MAPPED;
    // These are the sectors the copy touches: 1024 bytes at 0xF00 run to 0x12FF and span sectors 0
    // and 1, so both must be prepared.
    const uint32_t first = SectorOf(flash);
    const uint32_t last = SectorOf(flash + count - 1);
    if (!std::all_of(prepared_.begin() + first, prepared_.begin() + last + 1,
                     [](bool ready) { return ready; }))
        return LPC_SECTOR_NOT_PREPARED;
    for (uint32_t i = 0; i < count; ++i)
        flash_[flash + i] &= ram_[ram - RAM_START + i];
    // The log holds what flash holds after the AND, not the RAM bytes.
    writes_.push_back({flash, {flash_.begin() + flash, flash_.begin() + flash + count}});
    std::fill(prepared_.begin() + first, prepared_.begin() + last + 1, false);
    return LPC_CMD_SUCCESS;
}

LpcVerdict LpcMemory::Compare(uint32_t first, uint32_t second, uint32_t count) const {
    if (first % 4 != 0 || second % 4 != 0)
        return {LPC_ADDR_ERROR, {}};
    if (!_mapped(first, count) || !_mapped(second, count))
        return {LPC_ADDR_NOT_MAPPED, {}};
    if (count % 4 != 0)
        return {LPC_COUNT_ERROR, {}};
    const std::vector<uint8_t> one = Read(first, count);
    const std::vector<uint8_t> other = Read(second, count);
    // The reported offset counts from the start of both ranges, so a difference in the third word
    // gives {8}. A count of 0 compares nothing and succeeds.
    for (uint32_t word = 0; word < count; word += 4) {
        if (!std::equal(one.begin() + word, one.begin() + word + 4, other.begin() + word))
            return {LPC_COMPARE_ERROR, {word}};
    }
    return {LPC_CMD_SUCCESS, {}};
}

LpcVerdict LpcMemory::BlankCheck(uint32_t first, uint32_t last) const {
    if (first > last || last >= SECTOR_COUNT)
        return {LPC_INVALID_SECTOR, {}};
    const uint32_t start = SectorStart(first);
    // Example: a check starting at sector 16 that meets a stray word at 0x10008 answers {8, that
    // word}.
    for (uint32_t word = start; word < _sector_end(last); word += 4) {
        const uint32_t value = _little_endian_word(&flash_[word]);
        if (value != 0xFFFFFFFF)
            return {LPC_SECTOR_NOT_BLANK, {word - start, value}};
    }
    return {LPC_CMD_SUCCESS, {}};
}

LpcReturnCode LpcMemory::CheckStart(uint32_t address) const {
    if (address % 4 != 0)
        return LPC_ADDR_ERROR;
    // Only the first word has to be mapped.
    return _mapped(address, 4) ? LPC_CMD_SUCCESS : LPC_ADDR_NOT_MAPPED;
}

void LpcMemory::Reset() {
    std::fill(ram_.begin(), ram_.end(), 0);
    prepared_.fill(false);
}

bool LpcMemory::HoldsValidUserCode() const {
    // The sum wraps modulo 2^32. Erased flash sums to 8 × 0xFFFFFFFF = 0xFFFFFFF8, so a chip with
    // nothing programmed never counts as holding user code.
    uint32_t sum = 0;
    for (uint32_t word = 0; word < VECTOR_TABLE_WORDS; ++word)
        sum += _little_endian_word(&flash_[word * 4]);
    return sum == 0;
}

} // namespace qvsim
