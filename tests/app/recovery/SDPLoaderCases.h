#pragma once

// What the loader achieves against the simulated boot ROM, whichever transport carries it.

#include "IMX1050.h"
#include "SDPLoader.h"
#include "SimImxBootRom.h"
#include "SimImxIvt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace sdp_cases {

using namespace std::chrono_literals;

constexpr auto EVENT_WAIT = 10s;

// Reads the fingerprint, writes a loader of several data chunks and one shorter than a chunk, and
// starts it: the boot ROM holds both byte for byte and jumped to the start address, where the first
// holds the vector table the boot ROM starts an image by.
inline void WritesTheLoaderAndJumps(SDPLoader& loader, qvsim::SimImxBootRom& bootRom, uint64_t uniqueId) {
    uint32_t jumpedTo = 0;
    bootRom.OnJump([&](uint32_t address) { jumpedTo = address; });
    SDPLoader::Bytes first(2 * SDPLoader::MAX_WRITE_BYTES + 452);
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<uint8_t>(i ^ 0x5A);
    }
    const uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    const SDPLoader::Bytes table = qvsim::SimImxIvt{.entry = (start + 0x100) | 1, .self = start}.Bytes();
    std::copy(table.begin(), table.end(), first.begin() + (start - 0x20000000));
    SDPLoader::Bytes second(16, 0xC3);
    uint64_t fingerprint = 0;

    ASSERT_EQ(SDPLoader::SDP_OK, loader.GetFingerprint(fingerprint));
    ASSERT_EQ(SDPLoader::SDP_OK, loader.WriteLoader(first, 0x20000000));
    ASSERT_EQ(SDPLoader::SDP_OK, loader.WriteLoader(second, 0x20002000));
    loader.StartLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);

    ASSERT_TRUE(bootRom.WaitForJump(EVENT_WAIT));
    EXPECT_EQ(uniqueId, fingerprint);
    EXPECT_EQ(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS, *bootRom.JumpAddress());
    EXPECT_EQ(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS, jumpedTo);
    auto writes = bootRom.Writes();
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ(0x20000000u, writes[0].address);
    EXPECT_EQ(first, writes[0].bytes);
    EXPECT_EQ(0x20002000u, writes[1].address);
    EXPECT_EQ(second, writes[1].bytes);
}

inline void ARefusedWriteIsNotConfirmed(SDPLoader& loader, qvsim::SimImxBootRom& bootRom) {
    bootRom.SetFaults({.silent = false, .refuseWrites = true});
    EXPECT_EQ(SDPLoader::SDP_NOT_CONFIRMED, loader.WriteLoader(SDPLoader::Bytes(3000, 1), 0x20000000));
    EXPECT_EQ(3000u, bootRom.Writes().at(0).bytes.size());
}

inline void ASilentBootRomFailsWithinItsProbes(SDPLoader& loader, qvsim::SimImxBootRom& bootRom) {
    bootRom.SetFaults({.silent = true, .refuseWrites = false});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SDPLoader::SDP_NOT_ANSWERING, loader.WriteLoader(SDPLoader::Bytes(10, 1), 0x20000000));
    // Five probes of 100 ms; a loader that waited for ever would not come back at all.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_TRUE(bootRom.Writes().empty());
}

} // namespace sdp_cases
