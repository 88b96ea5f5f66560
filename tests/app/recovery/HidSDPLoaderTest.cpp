// The loader over USB HID through hidapi, against the simulated boot ROM as a hidraw device on the
// emulated bus.

#include "HID_SDPLoader.h"
#include "SDPLoaderCases.h"
#include "SimImxHid.h"
#include "SimUsbBus.h"

#include <gtest/gtest.h>

namespace {

// The simulated boot ROM reports this as its fingerprint, and the shared cases compare what the
// loader read against it.
constexpr uint64_t UNIQUE_ID = 0xCAFEF00D12345678;

// Members are built in declaration order, so the bus and boot ROM exist before the simulated HID
// device that joins them, and the loader only reaches the device once Init runs in SetUp.
struct HidSDPLoaderTest : ::testing::Test {
    qvsim::SimImxBootRom bootRom{UNIQUE_ID};
    qvsim::SimUsbBus bus;
    qvsim::SimImxHid hid{bus, bootRom};
    SDPLoader loader;

    void SetUp() override {
        ASSERT_TRUE(loader.SetLoader(
            std::make_unique<HID_SDPLoader>(qvsim::SimImxHid::VENDOR_ID, qvsim::SimImxHid::PRODUCT_ID)));
        ASSERT_EQ(SDPLoader::SDP_OK, loader.Init());
    }
};

TEST_F(HidSDPLoaderTest, WritesTheLoaderToRamAndJumpsToIt) {
    sdp_cases::WritesTheLoaderAndJumps(loader, bootRom, UNIQUE_ID);
}

TEST_F(HidSDPLoaderTest, AnAnswerIsReportThreeAndReportFour) {
    HID_SDPLoader transport(qvsim::SimImxHid::VENDOR_ID, qvsim::SimImxHid::PRODUCT_ID);
    ASSERT_TRUE(transport.Init());
    // A status command is a full command buffer of MAX_COMMAND_BYTES, with COMMAND_REPORT in the
    // first byte and 0x05 in the next two.
    SDPLoader::Bytes status(SDPLoader::MAX_COMMAND_BYTES, 0);
    status[0] = SDPLoader::COMMAND_REPORT;
    status[1] = status[2] = 0x05;
    ASSERT_EQ(static_cast<ssize_t>(status.size()), transport.WriteData(status));

    SDPLoader::Bytes answer;
    // One read returns ANSWER_BYTES; its first ten bytes are report 3 followed by four bytes, then
    // report 4 followed by the four status bytes.
    ASSERT_EQ(static_cast<ssize_t>(HID_SDPLoader::ANSWER_BYTES), transport.ReadData(answer, 1000));
    EXPECT_EQ((SDPLoader::Bytes{3, 0x56, 0x78, 0x78, 0x56, 4, 0xF0, 0xF0, 0xF0, 0xF0}),
              SDPLoader::Bytes(answer.begin(), answer.begin() + 10));
    uint32_t word = 0;
    // GetDataFromBuffer takes the status word out of that same answer, and it must equal
    // STATUS_OK.
    EXPECT_TRUE(transport.GetDataFromBuffer(answer, word));
    EXPECT_EQ(SDPLoader::STATUS_OK, word);
    // Nothing more was said: the next read runs out empty.
    SDPLoader::Bytes none;
    EXPECT_EQ(0, transport.ReadData(none, 50));
}

TEST_F(HidSDPLoaderTest, ARefusedWriteIsNotConfirmed) {
    sdp_cases::ARefusedWriteIsNotConfirmed(loader, bootRom);
}

TEST_F(HidSDPLoaderTest, ASilentBootRomFailsWithinItsProbes) {
    sdp_cases::ASilentBootRomFailsWithinItsProbes(loader, bootRom);
}

// With no simulated device on the bus, Init cannot find the vendor and product ids and reports a
// transport failure instead of a protocol error.
TEST(HidSDPLoaderBusTest, NoBootRomOnTheBusFailsTheTransport) {
    qvsim::SimUsbBus bus;
    SDPLoader loader;
    ASSERT_TRUE(loader.SetLoader(
        std::make_unique<HID_SDPLoader>(qvsim::SimImxHid::VENDOR_ID, qvsim::SimImxHid::PRODUCT_ID)));
    EXPECT_EQ(SDPLoader::SDP_TRANSPORT_FAILED, loader.Init());
}

} // namespace
