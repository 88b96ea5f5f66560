/*
 * Copies text byte by byte, writing each control byte that is not kept as a four-character escape.
 */
#include "PrintableText.h"

#include <cstdio>

namespace updater_detail {

std::string _printable_text(std::string_view text, bool keepLineFeeds) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool control = byte < 0x20 || byte == 0x7F;
        if (!control || (keepLineFeeds && (c == '\n' || c == '\t'))) {
            shown += c;
            continue;
        }
        char escaped[5];
        // Room for four characters and the closing zero: byte 0x1B becomes \x1B.
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        shown += escaped;
    }
    return shown;
}

} // namespace updater_detail
