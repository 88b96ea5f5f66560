/*
 * Holds the boot ROM's return-code names, the LPC17xx sector map and the stateless helpers the
 * serial exchanges build on: line wait times, copy-length rounding, sector lookup, byte sums and
 * the uuencoding of data lines. The sector table is built at compile time by _sector, sixteen 4 kB
 * sectors followed by 32 kB ones. uuencode and uudecode are inverses over one line format: a
 * length character, then four characters for each group of three bytes.
 */
#include "NXPSerial.h"

#include "Log.h"

#include <cstdlib>

// Indexed by the boot ROM's return code; the last entry, at MAX_ERROR, stands for any code outside
// 0 to 19.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

namespace {

constexpr uint32_t SMALL_SECTOR_SIZE = 0x1000;
constexpr uint32_t LARGE_SECTOR_SIZE = 0x8000;
constexpr uint32_t SMALL_SECTORS = 16;
constexpr uint32_t LARGE_SECTORS_START = SMALL_SECTORS * SMALL_SECTOR_SIZE;

// Sector 16 starts at 16 * 0x1000 = 0x10000 with size 0x8000; sector 29 starts at 0x10000 + 13 *
// 0x8000 = 0x78000 and ends at 0x80000, the 512 kB end.
constexpr NXPSector _sector(uint32_t number) {
    return number < SMALL_SECTORS
               ? NXPSector{number * SMALL_SECTOR_SIZE, SMALL_SECTOR_SIZE, number}
               : NXPSector{LARGE_SECTORS_START + (number - SMALL_SECTORS) * LARGE_SECTOR_SIZE,
                           LARGE_SECTOR_SIZE, number};
}

// The copy command takes only these lengths.
constexpr uint32_t COPY_LENGTHS[] = {256, 512, 1024, 4096};

constexpr uint32_t UU_OFFSET = 32;
constexpr uint32_t UU_MASK = 0x3F;
// A value of 0 goes out as a backquote rather than a space; _uuvalue masks with 0x3F, so a
// backquote (96 - 32 = 64, masked to 0) and a space both decode to 0.
constexpr char UU_ZERO = '`';

uint32_t _uuvalue(char character) {
    return (static_cast<uint8_t>(character) - UU_OFFSET) & UU_MASK;
}

} // namespace

const NXPSector NXP_LPC17XX_sectors[NXP_LPC17XX_SECTOR_COUNT] = {
    _sector(0),  _sector(1),  _sector(2),          _sector(3),  _sector(4),  _sector(5),  _sector(6),
    _sector(7),  _sector(8),  _sector(9),          _sector(10), _sector(11), _sector(12), _sector(13),
    _sector(14), _sector(15), _sector(16),         _sector(17), _sector(18), _sector(19), _sector(20),
    _sector(21), _sector(22), _sector(23),         _sector(24), _sector(25), _sector(26), _sector(27),
    _sector(28), _sector(29), {0xFFFFFFFF, 0, 30},
};

// 9000 is 9 bits per character times 1000 ms, and 18000 is the two line-end characters. At 115200,
// 45 bytes give (405000 + 18000) / 115200 = 3, plus 1 = 4 ms.
uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t rate) {
    if (rate == 0)
        return 1;
    return static_cast<uint32_t>((static_cast<uint64_t>(bytes) * 9000 + 18000) / rate + 1);
}

// Rounds up to the smallest length the copy command takes: 0 or 200 gives 256, 300 gives 512.
// Above 4096 it logs and returns the count unchanged.
uint32_t NXPSerialClass::CopyLength(uint32_t count) {
    for (uint32_t length : COPY_LENGTHS) {
        if (count <= length)
            return length;
    }
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
    return count;
}

// The end mark is skipped by its size of 0, and any address beyond 0x80000 gets its number, 30.
// Comparing address - start with size avoids the overflow of start + size.
uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    for (const NXPSector& sector : NXP_LPC17XX_sectors) {
        if (sector.size != 0 && address >= sector.start && address - sector.start < sector.size)
            return sector.number;
    }
    return NXP_LPC17XX_sectors[NXP_LPC17XX_SECTOR_COUNT - 1].number;
}

const char* NXPSerialClass::GetErrorText(const char* line) {
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal; only the leading number of a
    // line such as "0\r\n" is read, and text without a number reads as 0.
    const long code = std::strtol(line, nullptr, 0);
    return code < 0 || code > MAX_ERROR ? ERROR_TEXT[MAX_ERROR] : ERROR_TEXT[code];
}

// A plain 32-bit byte sum that wraps modulo 2^32; Write and Read exchange it as their decimal
// checksum lines.
uint32_t NXPSerialClass::sum(const uint8_t* data, size_t count) {
    uint32_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += data[i];
    return total;
}

char NXPSerialClass::uuchar(uint8_t value) {
    return value == 0 ? UU_ZERO : static_cast<char>(value + UU_OFFSET);
}

// Takes at most 45 bytes and writes 1 + 4 * ceil(taken / 3) characters plus a terminator, 61 for a
// full line. Example: 'C', 'a', 't' form 0x436174, split into 16, 54, 5, 52, written "0V%T".
// Returns the bytes taken so the caller can advance.
size_t NXPSerialClass::uuencode(char* out, const uint8_t* data, size_t count) {
    const size_t taken = count < MAX_BYTES_PER_LINE ? count : MAX_BYTES_PER_LINE;
    *out++ = uuchar(static_cast<uint8_t>(taken));
    for (size_t i = 0; i < taken; i += 3) {
        const uint32_t group = static_cast<uint32_t>(data[i]) << 16 |
                               (i + 1 < taken ? static_cast<uint32_t>(data[i + 1]) << 8 : 0) |
                               (i + 2 < taken ? data[i + 2] : 0);
        for (int shift = 18; shift >= 0; shift -= 6)
            *out++ = uuchar(static_cast<uint8_t>(group >> shift & UU_MASK));
    }
    *out = '\0';
    return taken;
}

// The count comes from the first character; a count larger than size, or a first character worth
// 0, returns 0.
size_t NXPSerialClass::uudecode(uint8_t* buffer, size_t size, const char* line) {
    const size_t count = _uuvalue(line[0]);
    if (size < count)
        return 0;
    const char* in = line + 1;
    for (size_t i = 0; i < count; i += 3, in += 4) {
        for (int k = 0; k < 4; ++k) {
            // All four characters of a group are checked before any is decoded, so the loop never
            // reads past the terminator of a line shorter than its count claims.
            if (in[k] == '\0') {
                Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
                return count;
            }
        }
        const uint32_t group =
            _uuvalue(in[0]) << 18 | _uuvalue(in[1]) << 12 | _uuvalue(in[2]) << 6 | _uuvalue(in[3]);
        // A short last group writes only the bytes the count still covers, taking them from bits
        // 16, 8 and 0 in turn.
        for (size_t k = 0; k < 3 && i + k < count; ++k)
            buffer[i + k] = static_cast<uint8_t>(group >> (16 - 8 * k));
    }
    return count;
}
