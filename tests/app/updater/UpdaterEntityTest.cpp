/*
 * Drives UpdaterEntity's upgrade commands against a simulated device and checks the packets that
 * device recorded. The fixture serves a device with a SimUpgradeEntity, connects a Module to it
 * and initializes the entity on that module. Tests then call LoaderInit, TransferPrepare, and then
 * LoaderTransfer or FirmwareTransfer, in that order, since a device refuses PREPARE before INIT.
 * Received picks the recorded packets by their step byte. Fault and setting switches on the
 * simulated entity make it answer short, wrongly or not at all. Pauses are cut for the fixture's
 * lifetime and restored in TearDown.
 */
#include "UpdaterEntity.h"
#include "Log.h"
#include "RecordingDisplay.h"
#include "ServedDevice.h"
#include "SimUpgradeEntity.h"
#include "aPause.h"
#include "aUEI.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <numeric>
#include <thread>

using namespace std::chrono_literals;
using Korvalen::Quorvanta::Module;
using qvsim::SimLoaderStart;
using qvsim::SimUpgradeEntity;
using qvsim::SimUpgradeFaults;

namespace {

// Command byte of every upgrade packet; Received filters the device's record by it, and expected
// packets start with it.
constexpr uint8_t UP = UpdaterEntity::cmdUPGRADE;

// Byte i is seed + 13·i kept to its low 8 bits, so seed 3 gives 3, 16, 29, … and at i = 20 wraps
// from 263 to 7.
Bytes _pattern(size_t length, uint8_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 13);
    return bytes;
}

// A BIRD code block: the big-endian load address, then the image.
Bytes _block(uint32_t address, const Bytes& image) {
    // The four bytes of a uint32_t address come before the image, so an 8-byte image gives a
    // 12-byte block.
    Bytes block(sizeof address + image.size());
    aUEI_StoreInt(block.data(), address);
    std::copy(image.begin(), image.end(), block.begin() + sizeof address);
    return block;
}

// Diagnostic log lines of the firmware packages, caught in a temporary file.
class CapturedLog {
public:
    // While this object lives, every log line of the two packages activated here goes to the
    // temporary file.
    CapturedLog() : file(std::tmpfile()) {
        Log::SetOutput(file);
        Log::ActivatePackage(DEBUG_Network_FIRM | DEBUG_Network);
    }
    ~CapturedLog() {
        // Output is taken off the file before it is closed, so no later log line is written to a
        // closed stream.
        Log::DeactivatePackage(DEBUG_Network_FIRM | DEBUG_Network);
        Log::SetOutput(nullptr);
        std::fclose(file);
    }
    std::string Text() {
        // Flushes buffered log output and reads from the start, so the text holds everything
        // logged so far.
        std::fflush(file);
        std::rewind(file);
        std::string text;
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
            text += static_cast<char>(c);
        return text;
    }

private:
    FILE* file;
};

// A served device with an upgrade entity, a module connected to it, and the host's entity on that module.
// Protocol pauses are cut to the least, so what is checked is how many rounds and attempts are made.
struct UpgradeExchange : ::testing::Test {
    // Once started, the loader keeps running, and the device offers the byte-string data form,
    // unless a test changes these with SetSettings.
    static qvsim::SimUpgradeSettings Settings() {
        qvsim::SimUpgradeSettings settings;
        settings.start = SimLoaderStart::Keep;
        settings.ueiData = true;
        return settings;
    }

    void SetUp() override {
        // Cuts every protocol pause to 1 percent; the earlier value was captured in pausePercent
        // when the fixture was built.
        ASSERT_EQ(aPause_SetPercent(1), aErrNone);
        ASSERT_EQ(module.setConfig(DirectConfig()), aErrNone);
        ASSERT_EQ(module.connectFromSpec(served.Spec()), aErrNone);
        // The third argument turns the sum check on (the loader test re-inits with false to see it
        // vanish); the fourth is the switch the reboot test flips.
        entity.init(&module, 0, true, false);
    }

    void TearDown() override { aPause_SetPercent(pausePercent); }

    // The upgrade packets the device received for one step.
    std::vector<Bytes> Received(uint8_t step) const {
        // Byte 0 of a packet is the command and byte 1 the step, so only upgrade packets whose
        // second byte equals step are kept, in the order received.
        std::vector<Bytes> packets;
        for (const Bytes& packet : served.Received(UP))
            if (packet[1] == step)
                packets.push_back(packet);
        return packets;
    }

    std::vector<size_t> DataPieceSizes() const {
        std::vector<size_t> sizes;
        // Each DATA packet carries two header bytes, command and step, before its piece, so 2 is
        // taken off to get the piece's length.
        for (const Bytes& packet : Received(UpdaterEntity::val_UPGRADE_DATA))
            sizes.push_back(packet.size() - 2);
        return sizes;
    }

    // Sends a small loader and starts it, so the device takes firmware blocks.
    void StartLoader() {
        // A 30-byte loader image at 0x20000000 goes through INIT, PREPARE, transfer and START, the
        // order the device needs.
        Bytes loader = _block(0x20000000, _pattern(30, 1));
        uint16_t blockSize = 0;
        ASSERT_EQ(entity.LoaderInit(), aErrNone);
        ASSERT_EQ(entity.TransferPrepare(loader.data(), loader.size(), 0, blockSize), aErrNone);
        ASSERT_EQ(entity.LoaderTransfer(loader.data(), loader.size()), aErrNone);
        ASSERT_EQ(entity.LoaderStart(), aErrNone);
        // Clears the device's record so later checks see only firmware traffic, not the loader's
        // packets.
        served.device.ClearRecord();
    }

    // A PREPARE error is returned as is without any transfer; otherwise the block size the device
    // announced in PREPARE is passed on to FirmwareTransfer.
    aErr SendFirmware(const Bytes& block, uint8_t flags = 0) {
        uint16_t blockSize = 0;
        aErr err = entity.TransferPrepare(block.data(), block.size(), flags, blockSize);
        return err != aErrNone ? err
                               : entity.FirmwareTransfer(block.data(), block.size(), blockSize, display);
    }

    // Read at construction, before SetUp cuts the pauses, so TearDown restores the value the test
    // started from.
    const uint32_t pausePercent = aPause_Percent();
    ServedDevice served;
    // Installed as a member initializer, so the upgrade entity exists on the served device before
    // SetUp connects the module.
    std::shared_ptr<SimUpgradeEntity> device =
        SimUpgradeEntity::Install(served.device.Module(), *served.entities.info, Settings());
    Module module{2, uint8_t{0}};
    UpdaterEntity entity;
    RecordingDisplay display;
};

} // namespace

TEST_F(UpgradeExchange, PrepareSendsFlagsAndAddressAndTakesTheBlockSize) {
    const Bytes block = _block(0x00010000, _pattern(8, 3));
    uint16_t blockSize = 7;
    // Before INIT the device refuses, and blockSize keeps its old value 7.
    EXPECT_EQ(entity.TransferPrepare(block.data(), block.size(), 2, blockSize), aErrInvalidOption)
        << "a device refuses a PREPARE before INIT";
    EXPECT_EQ(blockSize, 7);

    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    EXPECT_EQ(entity.TransferPrepare(block.data(), block.size(), 2, blockSize), aErrNone);
    EXPECT_EQ(blockSize, 512);
    // Expected: command, step, flags 2, then the address 0x00010000 in big-endian order as 0, 1,
    // 0, 0.
    EXPECT_EQ(Received(UpdaterEntity::val_UPGRADE_PREPARE).back(), (Bytes{UP, 3, 2, 0, 1, 0, 0}));
}

TEST_F(UpgradeExchange, LoaderGoesInPiecesOf26WithTheSumChecked) {
    const Bytes image = _pattern(60, 5);
    const Bytes block = _block(0x20000000, image);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    ASSERT_EQ(entity.TransferPrepare(block.data(), block.size(), 0, blockSize), aErrNone);
    EXPECT_EQ(entity.LoaderTransfer(block.data(), block.size()), aErrNone);
    // The block is 64 bytes, but only the 60-byte image goes out in data pieces: 26 + 26 + 8 = 60.
    EXPECT_EQ(DataPieceSizes(), (std::vector<size_t>{26, 26, 8}));
    EXPECT_EQ(Received(UpdaterEntity::val_UPGRADE_SUM).size(), 1u);
    EXPECT_TRUE(Received(UpdaterEntity::val_UPGRADE_WRITE).empty()) << "loader blocks are not written";
    // The image landed at the load address, so the address prefix was taken off before the data.
    EXPECT_EQ(device->LoaderMemory().Read(0x20000000, 60), image);

    // Re-initialized with validation off. The record is not cleared, so a SUM count still at 1
    // means no new SUM was sent.
    entity.init(&module, 0, false, false);
    ASSERT_EQ(entity.TransferPrepare(block.data(), block.size(), 0, blockSize), aErrNone);
    EXPECT_EQ(entity.LoaderTransfer(block.data(), block.size()), aErrNone);
    EXPECT_EQ(Received(UpdaterEntity::val_UPGRADE_SUM).size(), 1u) << "no sum check without validation";
}

TEST_F(UpgradeExchange, APieceAcknowledgedShortIsSentAgainButNotForever) {
    const Bytes block = _block(0x20000000, _pattern(60, 5));
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    ASSERT_EQ(entity.TransferPrepare(block.data(), block.size(), 0, blockSize), aErrNone);
    SimUpgradeFaults faults;
    faults.shortAcks = 1;
    // One acknowledgement comes back short, so that 26-byte piece is sent again, giving four
    // pieces.
    device->SetFaults(faults);
    EXPECT_EQ(entity.LoaderTransfer(block.data(), block.size()), aErrNone);
    EXPECT_EQ(DataPieceSizes(), (std::vector<size_t>{26, 26, 26, 8}));

    // Clears the record so the pieces counted next belong to the second transfer only.
    served.device.ClearRecord();
    ASSERT_EQ(entity.TransferPrepare(block.data(), block.size(), 0, blockSize), aErrNone);
    faults.shortAcks = SimUpgradeFaults::ALWAYS;
    device->SetFaults(faults);
    EXPECT_EQ(entity.LoaderTransfer(block.data(), block.size()), aErrPacket);
    // With every acknowledgement short, the first piece is sent DATA_PIECE_ATTEMPTS times, and the
    // transfer gives up with aErrPacket before any SUM.
    EXPECT_EQ(DataPieceSizes(), std::vector<size_t>(UpdaterEntity::DATA_PIECE_ATTEMPTS, 26));
    EXPECT_TRUE(Received(UpdaterEntity::val_UPGRADE_SUM).empty());
}

TEST_F(UpgradeExchange, FirmwareIsWrittenInTheAnnouncedBlockSize) {
    StartLoader();
    const Bytes image = _pattern(1000, 7);
    EXPECT_EQ(SendFirmware(_block(0x8000, image)), aErrNone);
    std::vector<Bytes> writes = Received(UpdaterEntity::val_UPGRADE_WRITE);
    // The 1000-byte image goes in a WRITE of the announced 512 bytes, then the rest. The sizes are
    // big-endian: 0x0200 = 512 and 0x01E8 = 488.
    EXPECT_EQ(writes, (std::vector<Bytes>{{UP, 5, 2, 0}, {UP, 5, 1, 232}}));
    // Progress counts the 4 address bytes with the first block, (4 + 512) / 1004, and then reaches
    // 1.0.
    EXPECT_EQ(display.progress, (std::vector<double>{516.0 / 1004, 1.0}));
    EXPECT_EQ(display.bars, (std::vector<bool>{true, false}));
    EXPECT_EQ(device->Flash().Segments(), (std::map<uint32_t, Bytes>{{0x8000, image}}));
}

TEST_F(UpgradeExchange, RefusedOrUnusableFirmwareTransfersFail) {
    StartLoader();
    const Bytes block = _block(0x8000, _pattern(100, 2));
    SimUpgradeFaults faults;
    // The device answers the first SUM with a wrong value, and the transfer fails before any
    // WRITE.
    faults.wrongSums = 1;
    device->SetFaults(faults);
    EXPECT_EQ(SendFirmware(block), aErrInvalidOption) << "wrong sum";
    EXPECT_TRUE(Received(UpdaterEntity::val_UPGRADE_WRITE).empty()) << "nothing written after a wrong sum";

    faults = {};
    // The device gives no answer to one WRITE packet, which is also reported as aErrInvalidOption.
    faults.silent[UpdaterEntity::val_UPGRADE_WRITE] = 1;
    device->SetFaults(faults);
    EXPECT_EQ(SendFirmware(block), aErrInvalidOption) << "no answer to WRITE";

    auto settings = Settings();
    // A device announcing a block size of 0 fails the transfer with aErrSize before any DATA. The
    // record is cleared first, so the empty check covers this transfer only.
    settings.blockSize = 0;
    device->SetSettings(settings);
    served.device.ClearRecord();
    EXPECT_EQ(SendFirmware(block), aErrSize) << "a block size of 0";
    EXPECT_TRUE(Received(UpdaterEntity::val_UPGRADE_DATA).empty());
}

TEST_F(UpgradeExchange, ByteStringFormWhenTheDeviceHasIt) {
    StartLoader();
    // Both checks succeed for a device with ueiData set. The firmware then goes only in packets
    // whose step is the UEI step with the 0x80 bit set, and never as plain DATA.
    EXPECT_EQ(entity.CheckUEIDataSupport(), aErrNone);
    EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
    const Bytes image = _pattern(1000, 9);
    EXPECT_EQ(SendFirmware(_block(0x8000, image)), aErrNone);
    EXPECT_TRUE(Received(UpdaterEntity::val_UPGRADE_DATA).empty());
    EXPECT_EQ(Received(0x80 | UpdaterEntity::val_UPGRADE_DATA_UEI).size(), 22u + 21u);
    EXPECT_EQ(device->Flash().Read(0x8000, 1000), image);

    auto settings = Settings();
    settings.ueiData = false;
    device->SetSettings(settings);
    // A fresh entity meets the device without the byte-string form; even with the UEI declared on
    // the info entity, the check fails.
    UpdaterEntity plain;
    plain.init(&module, 0, true, false);
    served.entities.info->DeclareUei(UP, UpdaterEntity::val_UPGRADE_DATA_UEI, 0, false, false);
    EXPECT_NE(plain.CheckUEIDataSupport(), aErrNone);
}

TEST_F(UpgradeExchange, FirmwareGoesThroughWithOrWithoutPooledPackets) {
    StartLoader();
    // The two feature words differ only in the top bit; the pooled-packet check and the transfer
    // succeed with it set and with it clear.
    for (uint32_t features : {0x80000001u, 0x00000001u}) {
        auto system = served.entities.system->Settings();
        system.protocolFeatures = features;
        served.entities.system->SetSettings(system);
        EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrNone) << features;
        EXPECT_EQ(SendFirmware(_block(0x8000, _pattern(600, 1))), aErrNone) << features;
    }
}

TEST_F(UpgradeExchange, AShortInitReplyIsAPacketError) {
    // Replaces the device's upgrade handler with one that answers a 5-byte packet, which
    // LoaderInit rejects as aErrPacket.
    served.device.RegisterCommand(UP, [](const qvsim::SimPacket&, qvsim::SimReplies& replies) {
        replies.Add({UP, 0, 1, 2, 3});
    });
    EXPECT_EQ(entity.LoaderInit(), aErrPacket);
}

TEST_F(UpgradeExchange, LoaderStartThatRestartsTheDevice) {
    struct Case {
        SimLoaderStart start;
        bool answerAfterReconnect;
        aErr result;
        const char* line;
    };
    // Restart succeeds with no help from the thread. Silent succeeds only when the thread answers
    // after the host's reconnect probe, and times out otherwise. The log line tells which path was
    // taken.
    const Case cases[] = {
        {SimLoaderStart::Restart, false, aErrNone, "NETWORK: Loader validated start\n"},
        {SimLoaderStart::Silent, true, aErrNone, "NETWORK: Loader validated start (Reconnect)\n"},
        {SimLoaderStart::Silent, false, aErrTimeout,
         "NETWORK: Invalid or reply when starting loader (Reconnect). [18, aErrTimeout]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto settings = Settings();
        settings.start = c.start;
        device->SetSettings(settings);
        Bytes loader = _block(0x20000000, _pattern(30, 1));
        uint16_t blockSize = 0;
        ASSERT_EQ(entity.LoaderInit(), aErrNone);
        ASSERT_EQ(entity.TransferPrepare(loader.data(), loader.size(), 0, blockSize), aErrNone);
        ASSERT_EQ(entity.LoaderTransfer(loader.data(), loader.size()), aErrNone);
        // A loader that answers once the host has reconnected: the host's own link probes the device
        // then (a stream that merely reconnects under the old link does not), and drops what arrives
        // while it settles, so the answer is sent until the host has taken it.
        size_t probed = served.device.Record().probesAnswered;
        // Set once LoaderStart has returned; the answering thread keeps emitting until then.
        std::atomic<bool> started{false};
        std::thread answer([&] {
            // Waits up to 10 s for a probe answered after this point, then sends the loader's
            // reply every 20 ms until LoaderStart returns. In cases without an answer it returns
            // at once.
            if (!c.answerAfterReconnect ||
                !served.device.WaitFor([&](const qvsim::SimRecord& r) { return r.probesAnswered > probed; },
                                       10s))
                return;
            while (!started) {
                served.device.Emit(qvsim::SimPacket::Make(2, {UP, 2}));
                std::this_thread::sleep_for(20ms);
            }
        });
        CapturedLog log;
        EXPECT_EQ(entity.LoaderStart(), c.result);
        started = true;
        answer.join();
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
        EXPECT_EQ(device->CurrentPhase(), SimUpgradeEntity::Phase::Loader);
        // Disconnects and reconnects so each case starts on a fresh link.
        module.disconnect();
        ASSERT_EQ(module.reconnect(), aErrNone);
    }
}

// Neither TCP/IP nor a serial port shows the link dropping (their streams reconnect or wait), so what is
// tested here is the device that keeps its link: one round without waiting, else a bounded wait.
TEST_F(UpgradeExchange, RebootWaitsForTheLinkToDropWithinABound) {
    auto settings = Settings();
    // The simulated device keeps its link across a reboot, so the host never sees it drop.
    settings.rebootDrops = false;
    device->SetSettings(settings);
    for (bool noRebootWait : {true, false}) {
        SCOPED_TRACE(noRebootWait);
        entity.init(&module, 0, true, noRebootWait);
        display.spinner.clear();
        CapturedLog log;
        // With noRebootWait the reboot takes one round and succeeds. Without it, the host waits
        // REBOOT_WAIT_ROUNDS rounds, reports aErrTimeout and logs that the link stayed.
        EXPECT_EQ(entity.LoaderReboot(display), noRebootWait ? aErrNone : aErrTimeout);
        // One spinner turn per round of waiting, then the stop.
        std::vector<bool> turns(noRebootWait ? 1 : UpdaterEntity::REBOOT_WAIT_ROUNDS, true);
        turns.push_back(false);
        EXPECT_EQ(display.spinner, turns);
        EXPECT_EQ(log.Text().find("NETWORK: The device kept its link") != std::string::npos, !noRebootWait);
    }
    // One reboot for each pass of the loop.
    EXPECT_EQ(device->Events().reboots, 2u);
}
