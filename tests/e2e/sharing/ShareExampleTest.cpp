/*
 * Starts the sharing program as a background server for one device, checks the lines it prints,
 * then runs it again as a reader that must reach that device through the server.
 */
#include "RunProcess.h"
#include "SimUsbRig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

const std::string PROGRAM = SHARE_DEVICE_PATH;
constexpr auto LINE_BOUND = std::chrono::seconds(30);

} // namespace

TEST(ShareExample, ASecondProcessReadsTheServedDeviceThroughAEther) {
    BackgroundProcess server(PROGRAM, {"serve", "--serial", "5A4E0E01"});
    auto serving = server.ReadLine(LINE_BOUND);
    // With no first line, the server's exit status after SIGTERM decides: emulation unavailable
    // skips the test, anything else fails it.
    if (!serving && server.Stop(SIGTERM, LINE_BOUND) == qvsim::SIM_USB_UNAVAILABLE) {
        GTEST_SKIP() << "USB cannot be emulated here";
    }
    ASSERT_TRUE(serving);
    EXPECT_EQ(serving->rfind("serving 5A4E0E01 on 127.0.0.1:", 0), 0u) << *serving;
    EXPECT_EQ(server.ReadLine(LINE_BOUND), "device 5A4E0E01 model 13 through its own server");

    // Runs while the server still serves, so its line names the sharing server.
    ProcessResult reader = RunProcess(PROGRAM, {"read", "--serial", "5A4E0E01"});
    EXPECT_EQ(reader.status, 0) << reader.err;
    EXPECT_EQ(reader.out, "device 5A4E0E01 model 13 through the sharing server\n");
    EXPECT_EQ(server.Stop(SIGTERM, LINE_BOUND), 0);
}
