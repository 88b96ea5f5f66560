#include "UpdateRig.h"

#include "SimDisguise.h"
#include "Updater.h"
#include "UpdaterEntity.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

using namespace qvtest;

namespace {

const std::string SETTINGS = "LATEST_DOWNLOAD=120.bird\n";

bool _shows(const ProcessResult& run, const std::string& text) {
    return (run.out + run.err).find(text) != std::string::npos;
}

unsigned _count(const std::string& text, const std::string& part) {
    unsigned count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

// Every failure ends with its message and status 1, the device's settings as they were and nothing
// rebooted. Files that do not fit the device go in with -OVERRIDE.
TEST_F(UpdateRig, FailuresLeaveTheSettingsAlone) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> arguments;
        std::vector<std::string> shown;
        bool overridable;
    };
    const std::string ELSEWHERE = temp / "elsewhere.bird";
    auto faults = [this](std::function<void(qvsim::SimUpgradeFaults&)> set) {
        return [this, set] {
            qvsim::SimUpgradeFaults faults;
            set(faults);
            upgrade->SetFaults(faults);
        };
    };
    const Case cases[] = {
        {"a file for another model",
         [this] { MakeBird(120, "USBHub3p").Write(StoreFile(120)); },
         {},
         {"Connected device model and Bird file model do not match [USBSwitch] (0) (the file is for "
          "USBHub3p)\n",
          "Birdfile failed validation (the device is a USBSwitch, the file is for USBHub3p)\n"},
         true},
        {"a file for another device",
         [this] { MakeBird(120, DEVICE_MODEL_NAME, 0x0BADF00D).Write(StoreFile(120)); },
         {},
         {"Birdfile failed validation (the file is for serial number 0BADF00D, the device is " +
          Hex(DEVICE_SERIAL) + ")\n"},
         true},
        {"a sum that never matches",
         faults([](auto& f) {
             f.wrongSums = qvsim::SimUpgradeFaults::ALWAYS;
             f.firmwareOnly = true;
         }),
         {},
         {"  Retry 4\n", "NETWORK: Failed to transfer firmware\n",
          "Failed to transfer firmware block 1 of 2"},
         false},
        {"pieces always acknowledged short",
         faults([](auto& f) { f.shortAcks = qvsim::SimUpgradeFaults::ALWAYS; }),
         {},
         {"not accepted after 10 attempts", "Failed to transfer loader block 1 of 1"},
         false},
        {"a block size of 0",
         [this] {
             auto settings = UpgradeSettings();
             settings.blockSize = 0;
             upgrade->SetSettings(settings);
         },
         {},
         {"NETWORK: The loader announced a block size of 0", "Failed to transfer firmware block 1 of 2"},
         false},
        {"no answer to the firmware PREPARE",
         faults([](auto& f) {
             f.silent[qvsim::SimUpgradeEntity::STEP_PREPARE] = qvsim::SimUpgradeFaults::ALWAYS;
         }),
         {},
         {"Failed to transfer firmware block 1 of 2 [18, aErrTimeout] (the device did not answer in time; "
          "the "
          "device waits in its loader; run the same command again to finish)\n"},
         false},
        {"a device nobody answers for",
         [&] { MakeBird(120).Write(ELSEWHERE); },
         {"-d", "0BADCAFE", "-f", ELSEWHERE},
         {"Failed to connect to module [0BADCAFE] (no device 0BADCAFE was found)\n"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store = temp / (std::string("store-") + c.what);
        MakeBird(120).Write(StoreFile(120));
        WriteSettings(SETTINGS);
        upgrade->SetSettings(UpgradeSettings());
        upgrade->SetFaults({});
        c.arrange();
        size_t reboots = upgrade->Events().reboots;
        std::vector<std::string> arguments = {"-b", "120"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());

        ProcessResult run = Update(arguments);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        for (const std::string& text : c.shown)
            EXPECT_TRUE(_shows(run, text)) << text << "\n" << run.out << run.err;
        EXPECT_EQ(Settings(), SETTINGS);
        EXPECT_EQ(upgrade->Events().reboots, reboots);
        if (!c.overridable)
            continue;
        arguments.push_back("-OVERRIDE");
        run = Update(arguments);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(upgrade->Flash().Segments(), ExpectedFlash(StoreFile(120), DEVICE_SERIAL));
    }
}

// Files that could not be written whole are refused before the device hears a thing.
TEST_F(UpdateRig, ABadFileNeverReachesTheDevice) {
    const std::string path = temp / "bad.bird";
    struct Case {
        const char* what;
        BirdWriter file;
        std::string shown;
    };
    BirdWriter loaderOnly;
    loaderOnly.AddCode(BirdWriter::TYPE_LOADER, 0x20000000, BirdWriter::PatternImage(600, 1))
        .AddInfo(120, "2.11.120", DEVICE_SERIAL, DEVICE_MODEL_NAME);
    const Case cases[] = {
        {"a loader and no firmware", loaderOnly, "it holds no firmware block"},
        {"a firmware block of two bytes",
         BirdWriter(MakeBird(120, DEVICE_MODEL_NAME, DEVICE_SERIAL)).Add(1, 0, {1, 2}),
         "block 5 (firmware) is 2 bytes long, too short to use"},
        {"a generic image with nowhere to put the serial number",
         BirdWriter(MakeBird(120, DEVICE_MODEL_NAME, DEVICE_SERIAL)).AddSerialOffsets(0x00700000, 0),
         "its serial-number place 0x00700000 lies outside its firmware"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.file.Write(path);
        network.device.ClearRecord();
        ProcessResult run = Update({"-f", path});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_TRUE(_shows(run, "The bird file " + path + " cannot be used: " + c.shown))
            << run.out << run.err;
        EXPECT_EQ(network.device.Record().connectionsOpened, 0u) << "the device was never even connected";
        EXPECT_EQ(Settings().find("LATEST_TRANSFER"), std::string::npos) << Settings();
    }
}

// The device drops the connection in the middle of a firmware block: the TCP/IP link makes it again
// underneath and the block's retries put right what was lost, so the update completes.
TEST_F(UpdateRig, AConnectionDroppedMidBlockIsMadeAgainAndTheUpdateCompletes) {
    MakeBird(120).Write(StoreFile(120));
    // Where the first firmware block runs on the wire, from the record of a clean run: between the
    // second and the third PREPARE (the first prepares the loader's block).
    network.device.ClearRecord();
    ASSERT_EQ(Update({"-b", "120"}).status, 0);
    const qvsim::SimRecord clean = network.device.Record();
    std::vector<size_t> prepares;
    for (size_t i = 0; i < clean.received.size(); ++i)
        if (clean.received[i].data[0] == qvsim::SimUpgradeEntity::COMMAND &&
            clean.received[i].data[1] == qvsim::SimUpgradeEntity::STEP_PREPARE)
            prepares.push_back(i);
    ASSERT_EQ(prepares.size(), 3u);
    WriteSettings(SETTINGS);

    network.device.ClearRecord();
    network.device.Faults().DisconnectAfterPackets(static_cast<unsigned>((prepares[1] + prepares[2]) / 2));
    ProcessResult cut = Update({"-b", "120"});
    ASSERT_EQ(cut.status, 0) << cut.out << cut.err;
    EXPECT_EQ(network.device.Record().faultDisconnects, 1u) << "the drop happened";
    EXPECT_EQ(upgrade->Flash().Segments(), ExpectedFlash(StoreFile(120), DEVICE_SERIAL));
    EXPECT_NE(Settings().find("LATEST_TRANSFER=120.bird"), std::string::npos) << Settings();
}

// Interrupted while the firmware goes in, the updater ends by the signal as usual, records nothing, and the
// next run updates the device it left in its loader. The loader leaves the firmware's sums unanswered
// meanwhile, so that the signal finds the updater still in the firmware however fast it goes.
TEST_F(UpdateRig, AnUpdateInterruptedInTheFirmwareIsCompletedByTheNextRun) {
    MakeBird(120).Write(StoreFile(120));
    qvsim::SimUpgradeFaults unansweredSums;
    unansweredSums.silent[qvsim::SimUpgradeEntity::STEP_SUM] = qvsim::SimUpgradeFaults::ALWAYS;
    unansweredSums.firmwareOnly = true;
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        WriteSettings(SETTINGS);
        network.device.ClearRecord();
        upgrade->SetFaults(unansweredSums);
        std::thread interrupter;
        ProcessResult run = Run({"-U", "-d", Hex(DEVICE_SERIAL), "-b", "120"}, [&](pid_t pid) {
            interrupter = std::thread([this, pid, signal] {
                if (network.device.WaitFor(FirmwareBegun, std::chrono::seconds(60)))
                    kill(pid, signal);
            });
        });
        interrupter.join();
        EXPECT_EQ(run.signal, signal) << run.out << run.err;
        EXPECT_TRUE(
            run.err.ends_with("\nInterrupted while installing firmware on " + Hex(DEVICE_SERIAL) +
                              ": the device waits in its loader; run the same command again to finish\n"))
            << run.err;
        EXPECT_EQ(Settings(), SETTINGS);
        EXPECT_EQ(upgrade->CurrentPhase(), qvsim::SimUpgradeEntity::Phase::Loader);

        upgrade->SetFaults({});
        ProcessResult again = Update({"-b", "120"});
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(upgrade->Flash().Segments(), ExpectedFlash(StoreFile(120), DEVICE_SERIAL));
        EXPECT_NE(Settings().find("LATEST_TRANSFER=120.bird"), std::string::npos) << Settings();
    }
}

// Answers a device may garble or leave out that the update rides over: garbage on the line is skipped
// until the packets line up again, and a reboot that is not acknowledged is the device already rebooting.
TEST_F(UpdateRig, GarbageAndAnUnansweredRebootStillEndWithTheWholeBuild) {
    MakeBird(120).Write(StoreFile(120));
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"garbage before a reply",
         [this] {
             network.device.InjectGarbage({0xFF, 0x00, 0x7E, 0x13, 0x37},
                                          qvsim::SimGarbageWhen::BeforeNextReply);
         }},
        {"no answer to the reboot",
         [this] {
             qvsim::SimUpgradeFaults faults;
             faults.silent[qvsim::SimUpgradeEntity::STEP_REBOOT] = 1;
             upgrade->SetFaults(faults);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings(SETTINGS);
        c.arrange();
        ProcessResult run = Update({"-b", "120"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(upgrade->Flash().Segments(), ExpectedFlash(StoreFile(120), DEVICE_SERIAL));
        EXPECT_NE(Settings().find("LATEST_TRANSFER=120.bird"), std::string::npos) << Settings();
        upgrade->SetFaults({});
    }
}

// A device whose system entity names another serial number than the one it was found by.
TEST_F(UpdateRig, RefusesADeviceThatClaimsAnotherSerialNumber) {
    qvsim::SimDisguise::Install(network.device.Module(), 0x0BADF00D, DEVICE_MODEL);
    MakeBird(120).Write(StoreFile(120));
    WriteSettings(SETTINGS);
    ProcessResult run = Update({"-b", "120"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(
        _shows(run, "Birdfile failed validation (the device connected answers as serial number 0BADF00D, "
                    "not " +
                        Hex(DEVICE_SERIAL) + ")\n"))
        << run.err;
    EXPECT_EQ(Settings(), SETTINGS);
    EXPECT_EQ(upgrade->Events().inits, 0u) << "nothing was sent to the device";

    run = Update({"-b", "120", "-OVERRIDE"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(upgrade->Flash().Segments(), ExpectedFlash(StoreFile(120), DEVICE_SERIAL));
}

// A device that goes silent when its loader starts and never comes back: the reconnects give up within
// their bounds, and the update stops there, saying why, without sending any firmware.
TEST_F(UpdateRig, GivesUpOnADeviceThatDoesNotComeBackFromItsLoader) {
    auto settings = UpgradeSettings();
    settings.start = qvsim::SimLoaderStart::Silent;
    upgrade->SetSettings(settings);
    MakeBird(120).Write(StoreFile(120));
    WriteSettings(SETTINGS);
    // The device is gone for good once it drops the connection its loader started on (or the updater
    // gave up before that).
    std::thread unplug([&] {
        network.device.WaitFor(
            [](const qvsim::SimRecord& r) { return r.connectionsOpened > 0 && r.connectionsOpen == 0; },
            std::chrono::minutes(2));
        network.server.Stop();
    });
    ProcessResult run = Update({"-b", "120", "-X", "0x100"});
    unplug.join();
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(_shows(run, "Module [1A2B3C4D] did not come back from its loader after 15 attempts"))
        << run.out << run.err;
    EXPECT_FALSE(_shows(run, "firmware block")) << run.out << run.err;
    EXPECT_EQ(Settings(), SETTINGS);
    EXPECT_EQ(upgrade->Events().loaderStarts, 1u);
    EXPECT_EQ(upgrade->Events().prepares, 1u) << "only the loader's block was prepared";
    // The loader's silence: the device's own serial number, then the default one, each so many times.
    for (const char* attempt : {"NETWORK: Attempting to reconnect. Attempt: ",
                                "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: "})
        EXPECT_EQ(_count(run.err, attempt), UpdaterEntity::RECONNECT_ATTEMPTS) << attempt << "\n" << run.err;
    // The device was searched for once to connect, then once per attempt after its loader started.
    EXPECT_EQ(network.responder->RequestsAnswered(), 1u + Updater::CONNECT_ATTEMPTS);
}
