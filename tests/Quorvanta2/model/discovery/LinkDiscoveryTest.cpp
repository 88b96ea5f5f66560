/*
 * Tests how a Module or Link finds and connects to devices over TCP/IP by serial number or by
 * model, using the fixture's two emulated network devices, and when a failed search falls back
 * between USB and aEther. Each Module is first made direct through the fixture's helper and then
 * connected. The tests check the address, link specifier and error codes it reports. The fallback
 * test turns link debugging on and compares what a failed search prints to standard output.
 */
#include "Module.h"
#include "NetworkDevice.h"
#include "ScaledPauses.h"
#include "aDebugging.h"

#include <gtest/gtest.h>

using namespace Korvalen::Quorvanta;
using qvtest::NetworkDevice;

namespace {

// Two devices on the namespace's network, of models 13 and 17.
struct TwoDevices : ::testing::Test {
    // The tests expect a module connected to the second device to report address 6, the second
    // field of its initializer, and a module built for model 17 to pick that device.
    TwoDevices() : first({0x1000000D, 4, 13, 0, 0, ""}), second({0x10000011, 6, 17, 0, 0, ""}) {}

    // A module with sharing off, as the application makes them.
    static void Direct(Module& module) {
        // With sharing and fallback both off, a failed search on one link type ends with
        // aErrNotFound instead of trying another type.
        aEtherConfig config;
        config.sharingEnabled = false;
        config.allowFallback = false;
        ASSERT_EQ(module.setConfig(config), aErrNone);
    }

    // A search for a device that is not there listens out its whole quiet time.
    qvtest::ScaledPauses windows{qvtest::WINDOWS_TENTH};
    NetworkDevice first;
    NetworkDevice second;
};

} // namespace

TEST_F(TwoDevices, FindsTheDeviceBySerialNumber) {
    Module module(2, uint8_t{0});
    Direct(module);
    ASSERT_EQ(module.connect(TCPIP, 0x10000011), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 6) << "auto-networking after the connect";
    linkSpec spec{};
    ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.serialNumber, 0x10000011u);
    EXPECT_EQ(spec.ip.ipPort, second.server.Port());
    EXPECT_TRUE(module.isConnected());

    // A serial number that neither device has gives aErrNotFound instead of a connection.
    Module nobody(2, uint8_t{0});
    Direct(nobody);
    EXPECT_EQ(nobody.connect(TCPIP, 0x12345678), aErrNotFound);
}

TEST_F(TwoDevices, WithoutASerialNumberTakesTheFirstOfTheModel) {
    // The second constructor argument is the model sought. 17 matches only the second device, so
    // discovery with serial 0 reaches address 6.
    Module module(2, uint8_t{17});
    Direct(module);
    ASSERT_EQ(module.discoverAndConnect(TCPIP, 0), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 6);

    // Model 0 accepts either device, and the test does not fix which one answers first.
    Module any(2, uint8_t{0});
    Direct(any);
    ASSERT_EQ(any.discoverAndConnect(TCPIP, 0), aErrNone);
    linkSpec spec{};
    ASSERT_EQ(any.getLinkSpecifier(&spec), aErrNone);
    EXPECT_TRUE(spec.serialNumber == 0x1000000D || spec.serialNumber == 0x10000011);

    // Neither device is of model 21, so the search fails.
    Module none(2, uint8_t{21});
    Direct(none);
    EXPECT_EQ(none.discoverAndConnect(TCPIP, 0), aErrNotFound);
}

TEST(LinkDiscovery, FallsBackBetweenUSBAndAEtherOnlyWhenAllowed) {
    // Each case gives the link type searched, whether fallback is allowed, and the exact debug
    // line expected. USB and aEther fall back to each other, and TCPIP prints nothing even with
    // fallback allowed.
    const struct {
        linkType type;
        bool allowFallback;
        const char* line;
    } cases[] = {
        {USB, true, "Executing Fallback: aEther\n"},
        {AETHER, true, "Executing Fallback: USB\n"},
        {USB, false, ""},
        {TCPIP, true, ""},
    };
    qvtest::ScaledPauses windows{qvtest::WINDOWS_TENTH};
    // Link-level debugging must be on for the fallback line to print. It is switched off again
    // after the loop.
    aQuorvantaDebuggingLevel = aDEBUG_LINK;
    aQuorvantaDebuggingEnable = true;
    for (const auto& c : cases) {
        Link link("test");
        aEtherConfig config;
        config.allowFallback = c.allowFallback;
        ASSERT_EQ(link.setConfig(config), aErrNone);
        ::testing::internal::CaptureStdout();
        aErr result = link.discoverAndConnect(c.type, 0x0BADF00D, 0);
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, aErrNotFound) << c.type;
        // An empty expected line means the failed search prints nothing at all.
        EXPECT_EQ(printed, c.line) << c.type;
    }
    aQuorvantaDebuggingEnable = false;
}
