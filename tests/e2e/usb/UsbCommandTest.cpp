// The updater as a process against the simulated device on the emulated USB bus: the same device and
// update server as the TCP/IP cases, reached over USB first as the tool does.

#include "JsonErrorText.h"
#include "SimUsbBus.h"
#include "UpdateRig.h"
#include "Updater.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

using namespace qvtest;

namespace {

const std::string HEADER =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const std::string ROW =
    "    1A2B3C4D  02       00      USBSwitch      2.11.100 (       100)         bench switch";

// The device plugged into the bus so that it comes back as its loader while the loader runs. A device
// re-enumerating takes the emulator a moment that grows on a busy machine, so the updater's searches
// for it keep a tenth of their pauses (1.5 s in all) rather than the least.
class UsbUpdate : public UpdateRig {
protected:
    UsbUpdate() { pauses = SHORT_WINDOWS; }

    qvsim::SimUsbPlug Plug() const {
        qvsim::SimUsbPlug plug = qvsim::SimUsbPlug::Of(network.device.Identity());
        plug.runsLoader = [entity = upgrade] {
            return entity->CurrentPhase() == qvsim::SimUpgradeEntity::Phase::Loader;
        };
        return plug;
    }

    // A device of another vendor, for the cases that plug it; like every device it outlives the bus.
    qvsim::SimDevice foreign{NetworkDevice::Identity({0x22222222, 2, 13, 0x2B000064, 100, ""})};
    qvsim::SimUsbBus bus;
    qvsim::SimUsbPort& port = bus.Plug(network.device, Plug());
};

TEST_F(UsbUpdate, PlainDiscoveryListsTheUsbDevices) {
    qvsim::SimUsbPlug other = qvsim::SimUsbPlug::Of(foreign.Identity());
    other.identity.vendorId = 0x1FC9;
    bus.Plug(foreign, other);

    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"-D"}, {"-D", "-t", "USB"}}) {
        ProcessResult run = Run(arguments);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Discovered Devices: (USB)\n" + HEADER + "\n" + ROW + "\n"), std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("22222222"), std::string::npos) << "another vendor's device is left out";
    }
}

TEST_F(UsbUpdate, InstallsOverUsbThroughTheDevicesReenumeration) {
    MakeBird(120).Write(StoreFile(120));
    ProcessResult run = Update({"-b", "120"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(upgrade->Flash().Segments(), ExpectedFlash(StoreFile(120), DEVICE_SERIAL));
    EXPECT_EQ(upgrade->Events().loaderStarts, 1u);
    EXPECT_EQ(upgrade->Events().reboots, 1u);
    // First enumeration, as the loader after LOAD, as the new firmware after REBOOT.
    EXPECT_TRUE(port.WaitFor([](const qvsim::SimUsbRecord& r) { return r.enumerations == 3; },
                             std::chrono::seconds(10)))
        << port.Record().enumerations;
    EXPECT_NE(Settings().find("LATEST_TRANSFER=120.bird\n"), std::string::npos) << Settings();
}

TEST_F(UsbUpdate, InstallsThroughTheKernelDriverNodeWhereItExists) {
    auto node = bus.ServeKernelNode(network.device);
    MakeBird(120).Write(StoreFile(120));
    ProcessResult run = Update({"-b", "120"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(upgrade->Flash().Segments(), ExpectedFlash(StoreFile(120), DEVICE_SERIAL));
    EXPECT_EQ(port.Record().openDescriptors, 0u) << "the device's usbfs node is never opened for the link";
}

// Unplugged in the middle of the firmware, the device is gone: the update ends within its bounds with its
// message and records nothing; plugged in again (it comes back in its loader), the next run installs the
// build whole.
TEST_F(UsbUpdate, ADeviceUnpluggedMidFirmwareIsUpdatedOnceItIsBack) {
    MakeBird(120).Write(StoreFile(120));
    pauses = SHORT_PAUSES;
    std::thread unplug([&] {
        if (network.device.WaitFor(FirmwareBegun, std::chrono::seconds(60)))
            port.Unplug();
    });
    ProcessResult run = Update({"-b", "120"});
    unplug.join();
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_FALSE(run.timedOut);
    EXPECT_NE(
        run.err.find("Failed to transfer firmware block 1 of 2 [25, aErrConnection] (connection to the "
                     "device lost: read from USB device 1A2B3C4D: No such device (it may have been "
                     "disconnected), LIBUSB_ERROR_NO_DEVICE; the device waits in its loader; run the same "
                     "command again to finish)\n"),
        std::string::npos)
        << run.err;
    EXPECT_EQ(Settings().find("LATEST_TRANSFER"), std::string::npos) << Settings();

    port.Plug();
    pauses = SHORT_WINDOWS;
    ProcessResult again = Update({"-b", "120"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(upgrade->Flash().Segments(), ExpectedFlash(StoreFile(120), DEVICE_SERIAL));
}

size_t _count(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

// The update then stops, saying so, rather than sending the firmware to no device.
TEST_F(UsbUpdate, ALoaderThatNeverReturnsIsSoughtWithAFreshUsbContextEveryThirdAttempt) {
    // The loader comes back as a product outside the family, so the updater never finds it again.
    port.Unplug();
    qvsim::SimUsbPlug lost = Plug();
    lost.loaderProductId = 0x8001;
    bus.Plug(network.device, lost);
    pauses = SHORT_PAUSES;
    MakeBird(120).Write(StoreFile(120));
    ProcessResult run = Update({"-b", "120", "-X", "0x10000"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(upgrade->Events().loaderStarts, 1u);
    EXPECT_EQ(upgrade->Events().prepares, 1u) << "only the loader's block was prepared";
    const std::string shown = run.out + run.err;
    EXPECT_NE(shown.find("Module [1A2B3C4D] did not come back from its loader after 15 attempts [3, "
                         "aErrNotFound] (the device may still be starting its loader; run the same command "
                         "again to finish)\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("firmware block"), std::string::npos) << shown;
    EXPECT_EQ(_count(run.err, "Failed enumeration after 3 tries, refreshing libusb context.\n"),
              Updater::CONNECT_ATTEMPTS / 3)
        << run.err;
    EXPECT_EQ(Settings().find("LATEST_TRANSFER"), std::string::npos) << Settings();
}

// Everything under the directory may be read, and changed, by anyone: the tool is about to run as a
// user of no privilege there.
void _open_to_everyone(const std::filesystem::path& directory) {
    namespace fs = std::filesystem;
    fs::permissions(directory, fs::perms::all, fs::perm_options::add);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory))
        if (!entry.is_symlink())
            fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
}

// A device whose node the user may not open, and that the network does not know: the update fails at
// the connection, naming the node and the refusal, with the code for it in the document.
TEST_F(UsbUpdate, ADeviceNodeTheUserMayNotOpenIsNamedWithTheRefusal) {
    if (geteuid() != 0)
        GTEST_SKIP() << "running the tool as another user needs root";
    network.responder.reset();
    MakeBird(120).Write(StoreFile(120));
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", port.Record().address);
    _open_to_everyone(bus.Root());
    _open_to_everyone(temp.Path());
    std::filesystem::permissions(bus.Root() + node,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    ProcessResult run =
        RunProcess("/usr/bin/setpriv",
                   {"--reuid=65534", "--regid=65534", "--clear-groups", UPDATER_PATH, "--json", "-U", "-d",
                    Hex(DEVICE_SERIAL), "-b", "120", "-u", server->Url(), "-i", store},
                   90000, {pauses});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string shown = "Failed to connect to module [1A2B3C4D] (open " + std::string(node) +
                              ": Access denied (insufficient permissions), LIBUSB_ERROR_ACCESS)";
    EXPECT_NE(run.err.find(shown + "\n"), std::string::npos) << run.err;
    const nlohmann::json error = nlohmann::json::parse(run.out)["update"]["error"];
    EXPECT_EQ(error.value("code", ""), "aErrPermission") << error;
    EXPECT_EQ(JsonErrorText(error), shown);
    EXPECT_EQ(upgrade->Events().inits, 0u) << "nothing reached the device";
}

} // namespace
