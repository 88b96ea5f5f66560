#ifndef UPDATER_SDPTRANSPORTHELPERS_H
#define UPDATER_SDPTRANSPORTHELPERS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sdp_detail {

// The boot ROM's words are little-endian, whatever the transport.
inline uint32_t _little_endian_word(const std::vector<uint8_t>& buffer, size_t at) {
    return static_cast<uint32_t>(buffer[at]) | static_cast<uint32_t>(buffer[at + 1]) << 8 |
           static_cast<uint32_t>(buffer[at + 2]) << 16 | static_cast<uint32_t>(buffer[at + 3]) << 24;
}

// What is left of a read's bound, in whole milliseconds; 0 once it passed.
inline int _remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace sdp_detail

#endif
