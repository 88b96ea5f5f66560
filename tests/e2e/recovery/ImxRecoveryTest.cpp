// The updater as a process recovering an i.MX RT1050 device: the simulated boot ROM takes the recovery
// loader over USB HID or a serial port and jumps to it, the loader comes up on the emulated USB bus
// under the default serial number, tells the chip's identifier and takes the firmware.

#include "BirdWriter.h"
#include "NXPSerial.h"
#include "SimEntities.h"
#include "SimImxBootRom.h"
#include "SimImxHid.h"
#include "SimImxIvt.h"
#include "SimImxPty.h"
#include "SimUpgradeEntity.h"
#include "SimUsbBus.h"
#include "UpdateRig.h"
#include "Updater.h"

#include <gtest/gtest.h>

#include <algorithm>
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
// Where the boot ROM starts a loader whose file names no start.
constexpr uint32_t DEFAULT_START = 0x20000400;
constexpr uint32_t ENTRY_AFTER_TABLE = 0x100;
constexpr uint32_t REAL_BAUD = 115200;

// The recovery loader as it comes up on USB once the boot ROM jumped to it: a device under the default
// serial number whose loader takes firmware blocks from the start.
struct RecoveryLoader {
    RecoveryLoader() {
        ComeUpAs(Updater::DEFAULT_SERIAL_NUMBER);
        qvsim::SimSystemSettings system;
        system.uniqueIdentifier = UNIQUE_IDENTIFIER;
        entities = qvsim::SimEntities::Install(device.Module(), system);
        qvsim::SimUpgradeSettings settings;
        settings.blockSize = 1024;
        settings.loaderRuns = true;
        upgrade = qvsim::SimUpgradeEntity::Install(device.Module(), *entities.info, settings);
    }

    // A loader that was given the device's own serial number shows that one instead of the default.
    void ComeUpAs(uint32_t serial) {
        qvsim::SimIdentity identity;
        identity.serialNumber = serial;
        identity.model = DEVICE_MODEL;
        device.SetIdentity(identity);
    }

    qvsim::SimDevice device;
    qvsim::SimEntities entities;
    std::shared_ptr<qvsim::SimUpgradeEntity> upgrade;
};

// A pattern of code with the image vector table at `table` by which the boot ROM starts it; the boot ROM
// refuses to jump where it finds none.
std::vector<uint8_t> _loader_code(uint32_t load, size_t size, unsigned seed, uint32_t table) {
    std::vector<uint8_t> code = BirdWriter::PatternImage(size, seed);
    const qvsim::SimImxIvt ivt{.entry = (load + table + ENTRY_AFTER_TABLE) | 1, .self = load + table};
    const std::vector<uint8_t> bytes = ivt.Bytes();
    std::copy(bytes.begin(), bytes.end(), code.begin() + table);
    return code;
}

// The loader in two blocks: the first holds the table at the default start address, the second one of
// its own at its first byte, where a file that names its start sends the boot ROM.
std::vector<qvsim::SimImxWrite> _loader_blocks() {
    return {{LOADER_ADDRESS, _loader_code(LOADER_ADDRESS, 2500, 41, DEFAULT_START - LOADER_ADDRESS)},
            {SECOND_LOADER_ADDRESS, _loader_code(SECOND_LOADER_ADDRESS, 700, 42, 0)}};
}

BirdWriter& _add_loader(BirdWriter& writer, bool namesItsStart) {
    for (const qvsim::SimImxWrite& block : _loader_blocks())
        writer.AddCode(BirdWriter::TYPE_LOADER, block.address, block.bytes);
    if (namesItsStart)
        writer.AddLoaderStart(SECOND_LOADER_ADDRESS);
    return writer;
}

BirdWriter _loader_image(bool namesItsStart) {
    BirdWriter writer;
    _add_loader(writer, namesItsStart)
        .AddInfo(LOADER_BUILD, "1.0.3", Updater::DEFAULT_SERIAL_NUMBER, DEVICE_MODEL_NAME);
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

    void ExpectRecovered(const ProcessResult& run, uint32_t jump) const {
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        std::vector<qvsim::SimImxWrite> writes = bootRom.Writes();
        std::vector<qvsim::SimImxWrite> expected = _loader_blocks();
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
    ExpectRecovered(Run({"-U", "-t", "RECOVER", "-s", "USB"}), SECOND_LOADER_ADDRESS);
}

// The serial port goes at a real UART's pace, so the loader's blocks are still on the line when the
// tool has written them; the boot ROM's answer is waited for until they have crossed it.
TEST_F(ImxRecovery, OverASerialPortAtARealPaceTheLoaderStartsAtTheDefaultAddress) {
    ServeLoader(false);
    qvsim::SimImxPty pty(bootRom, REAL_BAUD);
    ExpectRecovered(Run({"-U", "-t", "RECOVER", "-s", pty.SlavePath()}), DEFAULT_START);
}

TEST_F(ImxRecovery, FingerprintCommandReadsTheIdentifierThroughTheLoader) {
    ServeLoader(false);
    qvsim::SimImxHid hid(bus, bootRom);
    ProcessResult run = Run({"-N", "-s", "USB"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[ A0A0A0A0 B1B1B1B1 C2C2C2C2 D3D3D3D3 ]\n"), std::string::npos) << run.out;
}

// With the device's serial number and a file, both stages look for the loader under either number.
TEST_F(ImxRecovery, ALoaderThatComesUpUnderTheDevicesOwnSerialNumberIsFound) {
    const std::string file = temp / "recovery.bird";
    BirdWriter writer;
    _add_loader(writer, false)
        .AddCode(BirdWriter::TYPE_FIRMWARE, FIRMWARE_ADDRESS, BirdWriter::PatternImage(3000, 7))
        .AddInfo(RECOVERED_BUILD, "2.11.12", RECOVERED_SERIAL, DEVICE_MODEL_NAME)
        .Write(file);
    loader.ComeUpAs(RECOVERED_SERIAL);
    qvsim::SimImxHid hid(bus, bootRom);
    ProcessResult run = Run({"-U", "-t", "RECOVER", "-s", "USB", "-d", Hex(RECOVERED_SERIAL), "-f", file});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(loader.upgrade->Flash().Segments(), ExpectedFlash(file, RECOVERED_SERIAL));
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

// A file that names a start where its loader holds no vector table: the boot ROM refuses the jump, and
// the recovery ends at once instead of waiting for a loader that cannot come.
TEST_F(ImxRecovery, AJumpTheBootRomRefusesEndsTheRecoveryNamingIt) {
    BirdWriter writer;
    _add_loader(writer, false)
        .AddLoaderStart(SECOND_LOADER_ADDRESS + 0x40)
        .AddInfo(LOADER_BUILD, "1.0.3", Updater::DEFAULT_SERIAL_NUMBER, DEVICE_MODEL_NAME)
        .Write(ServerFile(LOADER_BUILD, Updater::DEFAULT_SERIAL_NUMBER));
    qvsim::SimImxHid hid(bus, bootRom);
    ProcessResult run = Run({"-N", "-s", "USB"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("No boot ROM on USB could be used (as an i.MX RT1050, JUMP_ADDRESS to 0x20003040: "
                           "answered 0x33333333, the loader was not started)\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(bootRom.JumpAddress());
}

TEST_F(ImxRecovery, ABootRomThatRefusesOrIgnoresTheLoaderEndsTheRecovery) {
    ServeLoader(false);
    qvsim::SimImxHid hid(bus, bootRom);
    const struct {
        qvsim::SimImxFaults faults;
        std::string cause;
    } cases[] = {
        {{false, true}, "WRITE_FILE of 2500 bytes to 0x20000000: answered 0x33333333 instead of 0x88888888"},
        {{true, false}, "ERROR_STATUS: no answer within 0.1 s, 5 times"},
    };
    for (const auto& [faults, cause] : cases) {
        bootRom.SetFaults(faults);
        ProcessResult run = Run({"-U", "-t", "RECOVER", "-s", "USB", "-X", "0x10000"});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("Error loading liveloader.\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("No boot ROM on USB could be used (as an i.MX RT1050, " + cause +
                               ")\nCould not get Device Identifier"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(bootRom.JumpAddress());
    }
}

} // namespace
