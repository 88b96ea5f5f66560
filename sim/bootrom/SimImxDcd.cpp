/*
 * Runs a device configuration data table against the simulated memory. SimImxDcd_Run checks the
 * table header, then walks the commands using each command's own length field. It hands each
 * command body to _write or _check according to its tag, and stops at the first command that does
 * not succeed. Fields in the table are read big-endian through _big_endian, while memory is
 * reached through SimImxMemory's little-endian ReadValue and WriteValue.
 */
#include "SimImxDcd.h"

namespace qvsim {

namespace {

// The table header and each command header are both four bytes: a tag, a two-byte length and a
// parameter or version byte.
constexpr size_t HEADER_BYTES = 4;
constexpr size_t WORD_BYTES = 4;
constexpr uint8_t VERSION_MAJOR = 0x40;
constexpr uint8_t WIDTH_BITS = 0x07;
constexpr uint8_t FLAG_BITS = SIM_IMX_DCD_MASK | SIM_IMX_DCD_SET;

// Folds the bytes most significant first, so bytes 0x01 0x08 with size 2 give 0x0108 = 264.
// Callers pass a size of 2 or 4, so nothing is shifted out.
uint32_t _big_endian(const uint8_t* bytes, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

bool _valid_width(size_t width) {
    return width == 1 || width == 2 || width == 4;
}

// The address-value pairs of a write command.
bool _write(const uint8_t* body, size_t size, uint8_t parameter, SimImxMemory& memory) {
    // The width is taken from the low three bits and the flags from the next two, so parameter
    // 0x1C gives width 4 with both MASK and SET.
    const size_t width = parameter & WIDTH_BITS;
    const uint8_t flags = parameter & FLAG_BITS;
    // SET without MASK names no operation.
    if (!_valid_width(width) || flags == SIM_IMX_DCD_SET || size % (2 * WORD_BYTES) != 0) {
        return false;
    }
    // The body must be whole eight-byte address-value pairs. An empty body passes and writes
    // nothing.
    for (size_t at = 0; at < size; at += 2 * WORD_BYTES) {
        const uint32_t address = _big_endian(body + at, WORD_BYTES);
        uint32_t value = _big_endian(body + at + WORD_BYTES, WORD_BYTES);
        uint32_t present = 0;
        // Only a flagged write needs the present value, so a plain write never reads memory first.
        if (flags != 0 && !memory.ReadValue(address, width, present)) {
            return false;
        }
        // With MASK alone the value's bits are cleared from what is there, and with both flags
        // they are set. For example, present 0xFF and value 0x0F give 0xF0 and 0xFF respectively.
        value = flags == SIM_IMX_DCD_MASK ? present & ~value : flags == FLAG_BITS ? present | value : value;
        if (!memory.WriteValue(address, width, value)) {
            return false;
        }
    }
    return true;
}

// The address and mask of a check command, and a poll count after them, which changes nothing here.
bool _check(const uint8_t* body, size_t size, uint8_t parameter, const SimImxMemory& memory) {
    const size_t width = parameter & WIDTH_BITS;
    uint32_t value = 0;
    if (!_valid_width(width) || (size != 2 * WORD_BYTES && size != 3 * WORD_BYTES) ||
        !memory.ReadValue(_big_endian(body, WORD_BYTES), width, value)) {
        return false;
    }
    const uint32_t mask = _big_endian(body + WORD_BYTES, WORD_BYTES);
    // For example, value 0x06 with mask 0x0C gives bits 0x04. The plain form then fails, MASK
    // passes, SET fails and both flags together pass.
    const uint32_t bits = value & mask;
    switch (parameter & FLAG_BITS) {
    case 0:
        return bits == 0;
    case SIM_IMX_DCD_MASK:
        return bits != mask;
    case SIM_IMX_DCD_SET:
        return bits == mask;
    // Only MASK and SET together reach this case, since the flags are masked to those two bits.
    default:
        return bits != 0;
    }
}

} // namespace

bool SimImxDcd_Run(const std::vector<uint8_t>& table, SimImxMemory& memory) {
    // Only the version byte's high nibble is compared, so any minor version 4.x passes.
    if (table.size() < HEADER_BYTES || table[0] != SIM_IMX_DCD_HEADER_TAG ||
        (table[3] & 0xF0) != VERSION_MAJOR) {
        return false;
    }
    // The length counts the header itself. Any bytes in the vector past that length are ignored.
    const size_t length = _big_endian(&table[1], 2);
    if (length < HEADER_BYTES || length > table.size()) {
        return false;
    }
    for (size_t at = HEADER_BYTES; at < length;) {
        // A remainder too short for a command header makes the table fail rather than being
        // skipped.
        if (length - at < HEADER_BYTES) {
            return false;
        }
        const uint8_t* command = &table[at];
        const size_t size = _big_endian(command + 1, 2);
        // A command's length counts its own header, so a length below four could never advance the
        // position. A length past the table's end would reach beyond the table.
        if (size < HEADER_BYTES || size > length - at) {
            return false;
        }
        const uint8_t* body = command + HEADER_BYTES;
        const size_t bodySize = size - HEADER_BYTES;
        bool done = false;
        switch (command[0]) {
        case SIM_IMX_DCD_WRITE_TAG:
            done = _write(body, bodySize, command[3], memory);
            break;
        case SIM_IMX_DCD_CHECK_TAG:
            done = _check(body, bodySize, command[3], memory);
            break;
        case SIM_IMX_DCD_NOP_TAG:
            done = true;
            break;
        // An unknown tag leaves done false, which ends the table.
        default:
            break;
        }
        if (!done) {
            return false;
        }
        at += size;
    }
    return true;
}

} // namespace qvsim
