// The updater as a process recovering an i.MX RT1050 device: the simulated boot ROM takes the recovery
// loader over USB HID or a serial port and jumps to it, the loader comes up on the emulated USB bus
// under the default serial number, tells the chip's identifier and takes the firmware.

#include "BirdWriter.h"
#include "NXPSerial.h"
#include "SimEntities.h"
#include "SimImxBootRom.h"
#include "SimImxHid.h"
#include "SimImxPty.h"
#include "SimUpgradeEntity.h"
#include "SimUsbBus.h"
#include "UpdateRig.h"
#include "Updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qvtest;

namespace {

constexpr uint32_t RECOVERED_SERIAL = 0x3E4F5061;
constexpr uint32_t RECOVERED_BUILD = 12;
constexpr uint32_t LOADER_BUILD = 3;
// What the loader reads from the chip's fuses, subindex 0 first; the fingerprint shows it last first.
constexpr std::array<uint32_t, 4> UNIQUE_IDENTIFIER = {0xD3D3D3D3, 0xC2C2C2C2, 0xB1B1B1B1, 0xA0A0A0A0};
constexpr Fingerprint CHIP_FINGERPRINT = {0xA0A0A0A0, 0xB1B1B1B1, 0xC2C2C2C2, 0xD3D3D3D3};
constexpr uint32_t LOADER_ADDRESS = 0x20000000;
constexpr uint32_t SECOND_LOADER_ADDRESS = 0x20003000;

// The recovery loader as it comes up on USB once the boot ROM jumped to it: a device under the default
// serial number whose loader takes firmware blocks from the start.
struct RecoveryLoader {
    RecoveryLoader() {
        qvsim::SimIdentity identity;
        identity.serialNumber = Updater::DEFAULT_SERIAL_NUMBER;
        identity.model = DEVICE_MODEL;
        device.SetIdentity(identity);
        qvsim::SimSystemSettings system;
        system.uniqueIdentifier = UNIQUE_IDENTIFIER;
        entities = qvsim::SimEntities::Install(device.Module(), system);
        qvsim::SimUpgradeSettings settings;
        settings.blockSize = 1024;
        settings.loaderRuns = true;
        upgrade = qvsim::SimUpgradeEntity::Install(device.Module(), *entities.info, settings);
    }

    qvsim::SimDevice device;
    qvsim::SimEntities entities;
    std::shared_ptr<qvsim::SimUpgradeEntity> upgrade;
};

BirdWriter _loader_image(bool namesItsStart) {
    BirdWriter writer;
    writer.AddCode(BirdWriter::TYPE_LOADER, LOADER_ADDRESS, BirdWriter::PatternImage(2500, 41))
        .AddCode(BirdWriter::TYPE_LOADER, SECOND_LOADER_ADDRESS, BirdWriter::PatternImage(700, 42))
        .AddInfo(LOADER_BUILD, "1.0.3", Updater::DEFAULT_SERIAL_NUMBER, DEVICE_MODEL_NAME);
    if (namesItsStart)
        writer.AddLoaderStart(0x20002000);
    return writer;
}

// Devices of the emulated bus outlive it; the loader is plugged in from a thread of its own, as the
// boot ROM's jump comes on the thread that serves the boot ROM.
class ImxRecovery : public ServerRig {
protected:
    ImxRecovery() {
        // The re-enumerating loader takes the emulator a moment, so the searches keep a tenth of their
        // pauses; the LPC probe on a serial port answers from this process.
        pauses = SHORT_WINDOWS;
        environment.push_back(std::string(NXPSerialClass::LINE_LATENCY_ENV) + "=500");
        bootRom.OnJump([this](uint32_t) { plugger = std::thread([this] { bus.Plug(loader.device); }); });
        MapFingerprint(CHIP_FINGERPRINT, RECOVERED_SERIAL, RECOVERED_BUILD);
        MakeBird(RECOVERED_BUILD, DEVICE_MODEL_NAME, RECOVERED_SERIAL)
            .Write(ServerFile(RECOVERED_BUILD, RECOVERED_SERIAL));
    }

    ~ImxRecovery() override {
        if (plugger.joinable())
            plugger.join();
    }

    void ServeLoader(bool namesItsStart) const {
        _loader_image(namesItsStart).Write(ServerFile(LOADER_BUILD, Updater::DEFAULT_SERIAL_NUMBER));
    }

    // The loader blocks as the boot ROM must have received them.
    static std::vector<qvsim::SimImxWrite> LoaderWrites() {
        return {{LOADER_ADDRESS, BirdWriter::PatternImage(2500, 41)},
                {SECOND_LOADER_ADDRESS, BirdWriter::PatternImage(700, 42)}};
    }

    void ExpectRecovered(const ProcessResult& run, uint32_t jump) const {
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        std::vector<qvsim::SimImxWrite> writes = bootRom.Writes();
        std::vector<qvsim::SimImxWrite> expected = LoaderWrites();
        ASSERT_EQ(writes.size(), expected.size());
        for (size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].address, expected[i].address);
            EXPECT_EQ(writes[i].bytes, expected[i].bytes);
        }
        EXPECT_EQ(bootRom.JumpAddress(), jump);
        EXPECT_EQ(loader.upgrade->Flash().Segments(),
                  ExpectedFlash(StoreFile(RECOVERED_BUILD, RECOVERED_SERIAL), RECOVERED_SERIAL));
        EXPECT_EQ(loader.upgrade->Events().reboots, 1u);
    }

    qvsim::SimImxBootRom bootRom;
    RecoveryLoader loader;
    qvsim::SimUsbBus bus;
    std::thread plugger;
};

TEST_F(ImxRecovery, OverHidTheLoaderStartsWhereItsFileSaysAndInstallsTheFirmware) {
    ServeLoader(true);
    qvsim::SimImxHid hid(bus, bootRom);
    ExpectRecovered(Run({"-U", "-t", "RECOVER", "-s", "USB"}), 0x20002000);
}

TEST_F(ImxRecovery, OverASerialPortTheLoaderStartsAtTheDefaultAddress) {
    ServeLoader(false);
    qvsim::SimImxPty pty(bootRom);
    ExpectRecovered(Run({"-U", "-t", "RECOVER", "-s", pty.SlavePath()}), 0x20000400);
}

TEST_F(ImxRecovery, FingerprintCommandReadsTheIdentifierThroughTheLoader) {
    ServeLoader(false);
    qvsim::SimImxHid hid(bus, bootRom);
    ProcessResult run = Run({"-N", "-s", "USB"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[ A0A0A0A0 B1B1B1B1 C2C2C2C2 D3D3D3D3 ]\n"), std::string::npos) << run.out;
}

TEST_F(ImxRecovery, AFileForTheDefaultSerialNumberIsRefusedBeforeTheBootRomIsTouched) {
    const std::string file = temp / "loader.bird";
    _loader_image(false).Write(file);
    qvsim::SimImxHid hid(bus, bootRom);
    ProcessResult run = Run({"-N", "-s", "USB", "-f", file});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(
        run.err.find("Add serial number or remove the bird filename to use a default recovery image.\n"),
        std::string::npos)
        << run.err;
    EXPECT_TRUE(bootRom.Writes().empty());
}

TEST_F(ImxRecovery, ABootRomThatRefusesOrIgnoresTheLoaderEndsTheRecovery) {
    ServeLoader(false);
    qvsim::SimImxHid hid(bus, bootRom);
    for (const qvsim::SimImxFaults& faults :
         {qvsim::SimImxFaults{false, true}, qvsim::SimImxFaults{true, false}}) {
        bootRom.SetFaults(faults);
        ProcessResult run = Run({"-U", "-t", "RECOVER", "-s", "USB", "-X", "0x10000"});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("Error loading liveloader.\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Could not get Device Identifier"), std::string::npos) << run.err;
        EXPECT_FALSE(bootRom.JumpAddress());
    }
}

} // namespace
