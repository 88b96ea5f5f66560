#pragma once

#include <cstdint>
#include <vector>

namespace qvsim {

// Firmware keeps its own build number: images made for the simulated devices hold it as a little-endian
// word at this offset of their lowest firmware block, and a simulated device that runs such an image
// reports that build, as a device running new firmware does.
constexpr uint32_t BUILD_WORD_OFFSET = 0x10;

// Writes the build into an image meant for the lowest firmware block (one too short is left alone).
inline void StampBuild(std::vector<uint8_t>& image, uint32_t build) {
    if (image.size() < BUILD_WORD_OFFSET + 4)
        return;
    for (uint32_t i = 0; i < 4; ++i)
        image[BUILD_WORD_OFFSET + i] = static_cast<uint8_t>(build >> (8 * i));
}

} // namespace qvsim
