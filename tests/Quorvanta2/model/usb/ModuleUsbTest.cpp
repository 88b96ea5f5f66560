// Modules reach devices over USB through the real libusb, on the emulated bus.

#include "Module.h"
#include "ServedDevice.h"
#include "SimUsbBus.h"
#include "SystemClass.h"
#include "libusb_context.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace qvsim;
using Korvalen::Quorvanta::Module;
using Korvalen::Quorvanta::SystemClass;

namespace {

constexpr uint32_t SERIAL = 0x1A2B3C4D;
constexpr uint8_t MODEL = 13;

// A device with the standard entities on the emulated bus, and a fresh USB context for each case.
struct UsbModule : ::testing::Test {
    SimDevice device{SimIdentity{.serialNumber = SERIAL, .model = MODEL}};
    SimEntities entities = SimEntities::Install(device.Module());
    SimUsbBus bus;
    SimUsbPort& port = bus.Plug(device);
    Module module{2, uint8_t{0}};
    SystemClass system;

    UsbModule() {
        Quorvanta_libusb_exit();
        EXPECT_EQ(module.setConfig(DirectConfig()), aErrNone);
        system.init(&module, 0);
    }
    ~UsbModule() override {
        module.disconnect();
        Quorvanta_libusb_exit();
    }

    // The serial number the device reports through the module; 0 when it cannot be read.
    uint32_t ReadSerial() {
        uint32_t serial = 0;
        return system.getSerialNumber(&serial) == aErrNone ? serial : 0;
    }
};

TEST_F(UsbModule, ConnectsBySerialNumberAndBySearchAndReadsTheDevice) {
    ASSERT_EQ(module.connect(USB, SERIAL), aErrNone);
    EXPECT_EQ(ReadSerial(), SERIAL);

    // A second user of the same device shares the link rather than claiming the interface again.
    Module second{2, uint8_t{0}};
    second.setConfig(DirectConfig());
    ASSERT_EQ(second.connect(USB, SERIAL), aErrNone);
    EXPECT_EQ(port.Record().openDescriptors, 1u);
    second.disconnect();
    EXPECT_TRUE(module.isConnected());

    module.disconnect();
    ASSERT_EQ(module.discoverAndConnect(USB, SERIAL), aErrNone);
    EXPECT_EQ(ReadSerial(), SERIAL);
}

// A refresh of the USB context, as the updater makes while a device is slow to come back, must not pull
// the context from under a link that is open on it, its reader waiting in a transfer: the link keeps
// working, searches go through a fresh context meanwhile, and the link closes cleanly later.
TEST_F(UsbModule, ALinkOpenAcrossARefreshOfTheUsbContextKeepsWorkingAndClosesCleanly) {
    ASSERT_EQ(module.connect(USB, SERIAL), aErrNone);
    ASSERT_EQ(ReadSerial(), SERIAL);

    Quorvanta_libusb_exit();
    EXPECT_EQ(ReadSerial(), SERIAL);
    Module searching{2, uint8_t{0}};
    searching.setConfig(DirectConfig());
    ASSERT_EQ(searching.discoverAndConnect(USB, SERIAL), aErrNone);
    searching.disconnect();
    Quorvanta_libusb_exit();
    EXPECT_EQ(ReadSerial(), SERIAL);

    module.disconnect();
    EXPECT_TRUE(
        port.WaitFor([](const SimUsbRecord& r) { return r.openDescriptors == 0; }, std::chrono::seconds(10)));
    ASSERT_EQ(module.connect(USB, SERIAL), aErrNone);
    EXPECT_EQ(ReadSerial(), SERIAL);
}

TEST_F(UsbModule, ADeviceThatIsNotAttachedIsNotFound) {
    EXPECT_EQ(module.discoverAndConnect(USB, 0x0BADF00D), aErrNotFound);
    EXPECT_NE(module.connect(USB, 0x0BADF00D), aErrNone);
    EXPECT_FALSE(module.isConnected());
}

TEST_F(UsbModule, AnUnpluggedDeviceEndsTheLink) {
    ASSERT_EQ(module.connect(USB, SERIAL), aErrNone);
    port.Unplug();
    uint32_t serial = 0;
    EXPECT_NE(system.getSerialNumber(&serial), aErrNone);
    // The link's reader meets the missing device at once, and whoever waits for the drop wakes.
    EXPECT_TRUE(module.awaitDisconnect(module.dropCount(), 5000));
    EXPECT_FALSE(module.isConnected());
}

} // namespace
