/*
 * Converts between bytes and one uuencoded line: a length character, then four 6-bit characters
 * for each group of three bytes.
 */
#include "LpcUu.h"

namespace qvsim {

namespace {

char _character(uint32_t value) {
    return value == 0 ? '`' : static_cast<char>(value + ' ');
}

uint32_t _value(char character) {
    // The cast through uint8_t keeps high characters from going negative, and the mask turns the
    // backquote (64) into 0.
    return static_cast<uint32_t>(static_cast<uint8_t>(character) - ' ') & 0x3F;
}

} // namespace

std::string LpcUu_Encode(const uint8_t* bytes, size_t count) {
    std::string line(1, _character(static_cast<uint32_t>(count)));
    for (size_t i = 0; i < count; i += 3) {
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = group << 8 | (i + k < count ? bytes[i + k] : 0);
        for (int shift = 18; shift >= 0; shift -= 6)
            line += _character(group >> shift & 0x3F);
    }
    return line;
}

std::optional<std::vector<uint8_t>> LpcUu_Decode(const std::string& line) {
    if (line.empty())
        return std::nullopt;
    const size_t count = _value(line[0]);
    // A count of 4 needs 1 + 2 × 4 = 9 characters; any beyond that are ignored.
    if (line.size() < 1 + (count + 2) / 3 * 4)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; bytes.size() < count; i += 4) {
        uint32_t group = 0;
        for (size_t k = 1; k <= 4; ++k)
            group = group << 6 | _value(line[i + k]);
        for (int shift = 16; shift >= 0 && bytes.size() < count; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(group >> shift));
    }
    return bytes;
}

} // namespace qvsim
