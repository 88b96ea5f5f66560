// The loader over a serial port, against the simulated boot ROM on a pty.

#include "SDPLoaderCases.h"
#include "ScaledPauses.h"
#include "Serial_SDPLoader_unix.h"
#include "SimImxPty.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t UNIQUE_ID = 0xCAFEF00D12345678;

struct SerialSDPLoaderTest : ::testing::Test {
    // Pauses are scaled to the shortest setting, so the probe retries in these tests do not wait
    // at full length.
    qvtest::ScaledPauses pauses{qvtest::PAUSES_SHORTEST};
    qvsim::SimImxBootRom bootRom{UNIQUE_ID};
    // The pty forwards what the loader writes to the simulated boot ROM and returns its replies,
    // so these cases use the real serial framing.
    qvsim::SimImxPty port{bootRom};
    SDPLoader loader;

    void SetUp() override {
        // A failed ASSERT here ends only SetUp, and gtest then skips the test body.
        ASSERT_TRUE(loader.SetLoader(std::make_unique<Serial_SDPLoader>(port.SlavePath())));
        ASSERT_EQ(SDPLoader::SDP_OK, loader.Init());
    }
};

TEST_F(SerialSDPLoaderTest, WritesTheLoaderToRamAndJumpsToIt) {
    sdp_cases::WritesTheLoaderAndJumps(loader, bootRom, UNIQUE_ID);
}

TEST_F(SerialSDPLoaderTest, ARefusedWriteIsNotConfirmed) {
    sdp_cases::ARefusedWriteIsNotConfirmed(loader, bootRom);
}

TEST_F(SerialSDPLoaderTest, ASilentBootRomFailsWithinItsProbes) {
    sdp_cases::ASilentBootRomFailsWithinItsProbes(loader, bootRom);
}

TEST_F(SerialSDPLoaderTest, APortThatHangsUpFailsTheWriteInsteadOfRetrying) {
    // A separate transport on the same slave path, so the write failure after the hang-up is seen
    // directly, without the loader's probes in between.
    Serial_SDPLoader serial(port.SlavePath());
    ASSERT_TRUE(serial.Init());
    port.HangUp();
    EXPECT_EQ(-1, serial.WriteData(SDPLoader::Bytes(SDPLoader::MAX_COMMAND_BYTES, 1)));
    // The loader's own transport is cut off by the same hang-up, and its write ends as
    // SDP_NOT_ANSWERING.
    EXPECT_EQ(SDPLoader::SDP_NOT_ANSWERING, loader.WriteLoader(SDPLoader::Bytes(10, 1), 0x20000000));
}

} // namespace
