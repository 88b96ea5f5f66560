/*
 * Models reachable memory as a list of regions, each a start address, a writable flag and a byte
 * vector. Every access goes through _find, which returns the first region that wholly holds the
 * range. Readable and Writable test a range, while Read and Write dereference _find's result
 * without a test and so rely on it being found. ReadValue and WriteValue pair the test with the
 * access and assemble values little-endian.
 */
#include "SimImxMemory.h"

#include <algorithm>

namespace qvsim {

namespace {

// Stores the word's four bytes low byte first, at an offset the caller keeps inside the vector.
void _put_little_endian(std::vector<uint8_t>& bytes, size_t at, uint32_t word) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

// The region wholly holding the range, or none; const or not as the regions are.
template <typename Regions>
auto _find(Regions& regions, uint32_t address, size_t count) -> decltype(&regions[0]) {
    // In 64 bits, so that a range running past the top of the address space is not taken for one that
    // wraps into a region.
    const uint64_t end = uint64_t{address} + count;
    // For example, address 0x401F4FFE with count 4 gives end 0x401F5002, past the fuse region's
    // end at 0x401F5000, so no region is found. A count of 0 is found at any address from a
    // region's start to its end.
    for (auto& region : regions) {
        if (address >= region.start && end <= uint64_t{region.start} + region.bytes.size()) {
            return &region;
        }
    }
    return nullptr;
}

} // namespace

SimImxMemory::SimImxMemory(uint64_t uniqueId) {
    // ITCM, DTCM and OCRAM are writable and start zeroed. The fuse region is the only read-only
    // one.
    regions_.push_back({ITCM_START, true, std::vector<uint8_t>(ITCM_SIZE)});
    regions_.push_back({DTCM_START, true, std::vector<uint8_t>(DTCM_SIZE)});
    regions_.push_back({OCRAM_START, true, std::vector<uint8_t>(OCRAM_SIZE)});
    std::vector<uint8_t> fuses(OCOTP_SIZE);
    // The identifier's low 32 bits go to CFG0 and its high 32 bits to CFG1, each little-endian.
    // For example, 0x0000000100000002 puts 02 00 00 00 at CFG0 and 01 00 00 00 at CFG1.
    _put_little_endian(fuses, CFG0_OFFSET, static_cast<uint32_t>(uniqueId));
    _put_little_endian(fuses, CFG1_OFFSET, static_cast<uint32_t>(uniqueId >> 32));
    regions_.push_back({OCOTP_START, false, std::move(fuses)});
}

bool SimImxMemory::Readable(uint32_t address, size_t count) const {
    return _find(regions_, address, count) != nullptr;
}

bool SimImxMemory::Writable(uint32_t address, size_t count) const {
    const Region* region = _find(regions_, address, count);
    return region != nullptr && region->writable;
}

std::vector<uint8_t> SimImxMemory::Read(uint32_t address, size_t count) const {
    const Region& region = *_find(regions_, address, count);
    // The offset into the region is the address less the region's start, so 0x20200010 is byte
    // 0x10 of OCRAM.
    const auto from = region.bytes.begin() + (address - region.start);
    return {from, from + static_cast<std::ptrdiff_t>(count)};
}

void SimImxMemory::Write(uint32_t address, const uint8_t* bytes, size_t count) {
    Region& region = *_find(regions_, address, count);
    std::copy_n(bytes, count, region.bytes.begin() + (address - region.start));
}

bool SimImxMemory::ReadValue(uint32_t address, size_t width, uint32_t& value) const {
    if (!Readable(address, width)) {
        return false;
    }
    const std::vector<uint8_t> bytes = Read(address, width);
    value = 0;
    // Folds the bytes from the last down, so the first byte is least significant: bytes 34 12 at
    // width 2 give 0x1234.
    for (size_t i = width; i-- > 0;) {
        value = value << 8 | bytes[i];
    }
    return true;
}

bool SimImxMemory::WriteValue(uint32_t address, size_t width, uint32_t value) {
    if (!Writable(address, width)) {
        return false;
    }
    uint8_t bytes[4];
    // Only the low width bytes of the value are stored. For example, 0x12345678 at width 2 writes
    // 78 56 and drops the rest.
    for (size_t i = 0; i < width; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    Write(address, bytes, width);
    return true;
}

} // namespace qvsim
