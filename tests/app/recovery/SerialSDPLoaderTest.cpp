// The loader over a serial port, against the simulated boot ROM on a pty.

#include "IMX1050.h"
#include "SDPLoader.h"
#include "ScaledPauses.h"
#include "Serial_SDPLoader_unix.h"
#include "SimImxPty.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

constexpr auto EVENT_WAIT = 10s;

struct SerialSDPLoaderTest : ::testing::Test {
    qvtest::ScaledPauses pauses{qvtest::PAUSES_SHORTEST};
    qvsim::SimImxBootRom bootRom{0xCAFEF00D12345678};
    qvsim::SimImxPty port{bootRom};
    SDPLoader loader;

    void SetUp() override {
        ASSERT_TRUE(loader.SetLoader(std::make_unique<Serial_SDPLoader>(port.SlavePath())));
        ASSERT_EQ(SDPLoader::SDP_OK, loader.Init());
    }
};

TEST_F(SerialSDPLoaderTest, WritesTheLoaderToRamAndJumpsToIt) {
    uint32_t jumpedTo = 0;
    bootRom.OnJump([&](uint32_t address) { jumpedTo = address; });
    SDPLoader::Bytes first(2500);
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<uint8_t>(i ^ 0x5A);
    }
    SDPLoader::Bytes second(16, 0xC3);
    uint64_t fingerprint = 0;

    ASSERT_EQ(SDPLoader::SDP_OK, loader.GetFingerprint(fingerprint));
    ASSERT_EQ(SDPLoader::SDP_OK, loader.WriteLoader(first, 0x20000000));
    ASSERT_EQ(SDPLoader::SDP_OK, loader.WriteLoader(second, 0x20002000));
    loader.StartLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);

    ASSERT_TRUE(bootRom.WaitForJump(EVENT_WAIT));
    EXPECT_EQ(0xCAFEF00D12345678u, fingerprint);
    EXPECT_EQ(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS, *bootRom.JumpAddress());
    EXPECT_EQ(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS, jumpedTo);
    auto writes = bootRom.Writes();
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ(0x20000000u, writes[0].address);
    EXPECT_EQ(first, writes[0].bytes);
    EXPECT_EQ(0x20002000u, writes[1].address);
    EXPECT_EQ(second, writes[1].bytes);
}

TEST_F(SerialSDPLoaderTest, ARefusedWriteIsNotConfirmed) {
    bootRom.SetFaults({.silent = false, .refuseWrites = true});
    EXPECT_EQ(SDPLoader::SDP_NOT_CONFIRMED, loader.WriteLoader(SDPLoader::Bytes(3000, 1), 0x20000000));
    EXPECT_EQ(3000u, bootRom.Writes().at(0).bytes.size());
}

TEST_F(SerialSDPLoaderTest, ASilentBootRomFailsWithinItsProbes) {
    bootRom.SetFaults({.silent = true, .refuseWrites = false});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SDPLoader::SDP_NOT_ANSWERING, loader.WriteLoader(SDPLoader::Bytes(10, 1), 0x20000000));
    // Five probes of 100 ms; a loader that waited for ever would not come back at all.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_TRUE(bootRom.Writes().empty());
}

TEST_F(SerialSDPLoaderTest, APortThatHangsUpFailsTheWriteInsteadOfRetrying) {
    Serial_SDPLoader serial(port.SlavePath());
    ASSERT_TRUE(serial.Init());
    port.HangUp();
    EXPECT_EQ(-1, serial.WriteData(SDPLoader::Bytes(SDPLoader::MAX_COMMAND_BYTES, 1)));
    EXPECT_EQ(SDPLoader::SDP_NOT_ANSWERING, loader.WriteLoader(SDPLoader::Bytes(10, 1), 0x20000000));
}

} // namespace
