#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

// One uuencoded data line of the boot ROM's data phases (at most 45 bytes, no line end), each 6-bit
// value carried as value + 32 and 0 as a backquote.
std::string LpcUu_Encode(const uint8_t* bytes, size_t count);

// The bytes of one line; none when the line is shorter than its count says.
std::optional<std::vector<uint8_t>> LpcUu_Decode(const std::string& line);

} // namespace qvsim
