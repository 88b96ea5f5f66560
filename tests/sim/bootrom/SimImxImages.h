#pragma once

// What hosts load into the simulated i.MX boot ROM: bootable images and device configuration data.

#include "SimImxDcd.h"
#include "SimImxIvt.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace imx_images {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t IVT_OFFSET = 0x400;
constexpr uint32_t BOOT_DATA_OFFSET = IVT_OFFSET + qvsim::SIM_IMX_IVT_BYTES;
constexpr uint32_t ENTRY_OFFSET = 0x800;

inline Bytes Word(uint32_t word) {
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
            static_cast<uint8_t>(word >> 24)};
}

inline void Put(Bytes& bytes, size_t at, const Bytes& part) {
    std::copy(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// An image of `size` bytes of a pattern to load at `load`: its vector table at IVT_OFFSET, naming the
// device configuration data at `dcd` (0: none), its boot data right after it (the whole image from
// `load`, no plug-in), its entry point at ENTRY_OFFSET in the processor's compact instruction set.
inline Bytes Image(uint32_t load, size_t size, uint32_t dcd = 0) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) {
        image[i] = static_cast<uint8_t>(i * 7 + 3 + i / 251);
    }
    const qvsim::SimImxIvt ivt{.entry = (load + ENTRY_OFFSET) | 1,
                               .dcd = dcd,
                               .bootData = load + BOOT_DATA_OFFSET,
                               .self = load + IVT_OFFSET,
                               .csf = 0};
    Put(image, IVT_OFFSET, ivt.Bytes());
    Put(image, BOOT_DATA_OFFSET, Word(load));
    Put(image, BOOT_DATA_OFFSET + 4, Word(static_cast<uint32_t>(size)));
    Put(image, BOOT_DATA_OFFSET + 8, Word(0));
    return image;
}

inline void PutBigEndian(Bytes& bytes, uint32_t value, size_t size) {
    for (size_t i = size; i-- > 0;) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// A command of a device configuration data table: its tag, its length, the parameter, the words.
inline Bytes DcdCommand(uint8_t tag, uint8_t parameter, const std::vector<uint32_t>& words) {
    Bytes command{tag};
    PutBigEndian(command, static_cast<uint32_t>(4 + 4 * words.size()), 2);
    command.push_back(parameter);
    for (uint32_t word : words) {
        PutBigEndian(command, word, 4);
    }
    return command;
}

// The table of the commands, version 4.0.
inline Bytes DcdTable(const std::vector<Bytes>& commands) {
    Bytes body;
    for (const Bytes& command : commands) {
        body.insert(body.end(), command.begin(), command.end());
    }
    Bytes table{qvsim::SIM_IMX_DCD_HEADER_TAG};
    PutBigEndian(table, static_cast<uint32_t>(4 + body.size()), 2);
    table.push_back(0x40);
    table.insert(table.end(), body.begin(), body.end());
    return table;
}

} // namespace imx_images
