/*
 * Turns raw bytes into text for trace lines, either as spaced hexadecimal pairs or as printable
 * characters with optional escapes for line ends.
 */
#include "NXPSerialDump.h"

#include <cctype>
#include <cstdio>

namespace nxpserial_detail {

std::string _hex(const char* bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        char digits[4];
        // Casting to unsigned char keeps a byte above 0x7F as two digits rather than a
        // sign-extended FFFFFFxx; the four-character buffer holds the digits and the terminator.
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(bytes[i]));
        if (i > 0)
            text += ' ';
        text += digits;
    }
    return text;
}

std::string _printable(const char* bytes, size_t count, bool escapeLineEnds) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // isprint needs a value an unsigned char can hold, so a negative char must not reach it.
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (escapeLineEnds && byte == '\r')
            text += "\\r";
        else if (escapeLineEnds && byte == '\n')
            text += "\\n";
        else
            text += std::isprint(byte) ? static_cast<char>(byte) : ' ';
    }
    return text;
}

} // namespace nxpserial_detail
