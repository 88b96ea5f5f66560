// Each class of failure a user meets with -U and -G, through the real updater against the simulated
// device, the local update server and the store: the message shows its cause, the run ends with status 1,
// and the JSON document's error names the code, the message, the cause, the device and the step. The
// classes that need the emulated USB bus or a boot ROM are tested beside their rigs (a node the user may
// not open, a device unplugged mid-firmware, a boot ROM that falls silent or refuses).

#include "DeviceLock.h"
#include "JsonErrorText.h"
#include "NetworkDevice.h"
#include "UpdateRig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qvtest;

namespace {

using Json = nlohmann::json;

constexpr uint32_t UNKNOWN_SERIAL = 0x0BADCAFE;

struct FailureClass {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> arguments; // before -u and -i
    std::string url;                    // the server's own when empty
    const char* member;                 // the document's member that failed
    std::string shown;                  // the console's line: MESSAGE (CAUSE), or its beginning
    const char* code;
    const char* step;
    uint32_t device;
};

} // namespace

TEST_F(UpdateRig, EveryFailureClassSaysWhyOnTheConsoleAndInTheDocument) {
    const std::string device = Hex(DEVICE_SERIAL);
    const std::string loose = temp / "loose.bird";
    MakeBird(120).Write(loose);
    const std::string missing = temp / "missing.bird";
    const std::string corrupt = temp / "corrupt.bird";
    const std::string notADirectory = temp / "file";
    WriteWholeFile(corrupt, "bird\x01\x01 no zlib stream");
    WriteWholeFile(notADirectory, "a file");
    NetworkDevice refusing({0x0DEAD000, 10, DEVICE_MODEL, 0, 120, "closed"}, NetworkDevice::REFUSING);
    std::string https = server->Url();
    https.replace(0, std::string("http").size(), "https");
    auto storeBuild = [this](uint32_t build, const std::string& model, uint32_t serial) {
        return [this, build, model, serial] { MakeBird(build, model, serial).Write(StoreFile(build)); };
    };
    auto silentPrepare = [this] {
        MakeBird(120).Write(StoreFile(120));
        qvsim::SimUpgradeFaults faults;
        faults.silent[qvsim::SimUpgradeEntity::STEP_PREPARE] = qvsim::SimUpgradeFaults::ALWAYS;
        upgrade->SetFaults(faults);
    };
    DeviceLock held;
    auto holdTheDevice = [&held] {
        std::string cause;
        ASSERT_EQ(held.Take(DEVICE_SERIAL, cause), aErrNone) << cause;
    };
    const FailureClass classes[] = {
        {"device busy",
         holdTheDevice,
         {"-U", "-d", device, "-f", loose},
         "",
         "update",
         "Device busy: module [" + device + "] is being updated or recovered by another run (process " +
             std::to_string(getpid()) + " holds " + DeviceLock::PathFor(DEVICE_SERIAL) + ")",
         "aErrBusy",
         "lock",
         DEVICE_SERIAL},
        {"no device",
         [] {},
         {"-U", "-d", Hex(UNKNOWN_SERIAL), "-f", loose},
         "",
         "update",
         "Failed to connect to module [0BADCAFE] (no device 0BADCAFE was found)",
         "aErrNotFound",
         "connect",
         UNKNOWN_SERIAL},
        {"connection refused",
         [] {},
         {"-U", "-d", "0DEAD000", "-f", loose},
         "",
         "update",
         std::string("Failed to connect to module [0DEAD000] (connect ") + NETNS_ADDRESS_TEXT + ":" +
             std::to_string(refusing.server.Port()) + ": Connection refused)",
         "aErrConnection",
         "connect",
         0x0DEAD000},
        {"time-out",
         silentPrepare,
         {"-U", "-d", device, "-b", "120"},
         "",
         "update",
         "Failed to transfer firmware block 1 of 2 [18, aErrTimeout] (the device did not answer in time; the "
         "device waits in its loader; run the same command again to finish)",
         "aErrTimeout",
         "firmware",
         DEVICE_SERIAL},
        {"missing file",
         [] {},
         {"-U", "-d", device, "-f", missing},
         "",
         "update",
         "Failed to load bird file (" + missing + ": No such file or directory)",
         "aErrNotFound",
         "validate",
         DEVICE_SERIAL},
        {"corrupt file",
         [] {},
         {"-U", "-d", device, "-f", corrupt},
         "",
         "update",
         "Failed to load bird file (" + corrupt + ": its compressed container cannot be unpacked)",
         "aErrParse",
         "validate",
         DEVICE_SERIAL},
        {"wrong serial",
         storeBuild(120, DEVICE_MODEL_NAME, 0x0BADF00D),
         {"-U", "-d", device, "-b", "120"},
         "",
         "update",
         "Birdfile failed validation (the file is for serial number 0BADF00D, the device is " + device + ")",
         "aErrParam",
         "validate",
         DEVICE_SERIAL},
        {"wrong model",
         storeBuild(120, "USBHub3p", 0),
         {"-U", "-d", device, "-b", "120"},
         "",
         "update",
         "Connected device model and Bird file model do not match [USBSwitch] (0) (the file is for USBHub3p)",
         "aErrParam",
         "validate",
         DEVICE_SERIAL},
        {"server refusal",
         [this] { server->SetFault("*", UpdateServer::Fault::STATUS_500); },
         {"-G", "-d", device},
         "",
         "download",
         "Server request failed for " + server->Url() + " (HTTP status 500)",
         "aErrIO",
         "download",
         DEVICE_SERIAL},
        {"TLS mismatch",
         [] {},
         {"-G", "-d", device},
         https,
         "download",
         "Server request failed for " + https + " (no secure connection, the server may not speak HTTPS",
         "aErrConnection",
         "download",
         DEVICE_SERIAL},
    };
    for (const FailureClass& c : classes) {
        SCOPED_TRACE(c.name);
        server->SetFault("*", UpdateServer::Fault::NONE);
        upgrade->SetFaults({});
        held.Release();
        c.arrange();
        const size_t inits = upgrade->Events().inits;
        std::vector<std::string> arguments = {"--json"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        arguments.insert(arguments.end(), {"-u", c.url.empty() ? server->Url() : c.url, "-i", store});
        ProcessResult run = RunProcess(UPDATER_PATH, arguments, 90000, {pauses});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(("\n" + run.err).find("\n" + c.shown), std::string::npos) << run.err;
        const Json error = Json::parse(run.out)[c.member]["error"];
        EXPECT_TRUE(JsonErrorText(error).starts_with(c.shown)) << error;
        EXPECT_EQ(error.value("code", ""), c.code) << error;
        EXPECT_EQ(error.value("step", ""), c.step) << error;
        EXPECT_EQ(error.value("device", ""), Hex(c.device)) << error;
        if (c.step != std::string("firmware")) {
            EXPECT_EQ(upgrade->Events().inits, inits) << "nothing was sent to the device";
        }
    }
}

// A store that cannot be had and an interrupt, the two that end a run before or outside any device.
TEST_F(HeldUpdate, AStoreThatCannotBeHadAndAnInterruptSayWhyToo) {
    const std::string file = temp / "file";
    WriteWholeFile(file, "a file");
    ProcessResult refused =
        RunProcess(UPDATER_PATH, {"--json", "-U", "-d", Hex(DEVICE_SERIAL), "-u", server->Url(), "-i", file},
                   90000, {pauses});
    EXPECT_EQ(refused.status, 1);
    const Json error = Json::parse(refused.out)["store"]["error"];
    EXPECT_EQ(error,
              Json::parse(R"({"code": "aErrParam", "message": "Could not find updater directory at )" + file +
                          R"(/updater", "cause": ")" + file + R"( is not a directory", "step": "store"})"));

    HoldUpdatesInTheirFirmware();
    std::thread interrupter;
    ProcessResult run = Run({"--json", "-U", "-d", Hex(DEVICE_SERIAL), "-b", "120"}, [&](pid_t pid) {
        interrupter = std::thread([this, pid] {
            if (network.device.WaitFor(FirmwareBegun, std::chrono::seconds(60)))
                kill(pid, SIGINT);
        });
    });
    interrupter.join();
    EXPECT_EQ(run.signal, SIGINT);
    EXPECT_TRUE(run.err.ends_with("\nInterrupted while installing firmware on " + Hex(DEVICE_SERIAL) +
                                  ": the device waits in its loader; run the same command again to finish\n"))
        << run.err;
}

// Two runs on one device: the second is refused at once, naming the first, while the first holds the
// device in the middle of its firmware; once the first is gone, however it ended, the device is free.
TEST_F(HeldUpdate, ASecondRunOnADeviceBeingUpdatedIsRefusedNamingTheFirst) {
    HoldUpdatesInTheirFirmware();
    std::thread secondRun;
    ProcessResult second;
    pid_t firstPid = 0;
    ProcessResult first = Run({"-U", "-d", Hex(DEVICE_SERIAL), "-b", "120"}, [&](pid_t pid) {
        firstPid = pid;
        secondRun = std::thread([&, pid] {
            if (network.device.WaitFor(FirmwareBegun, std::chrono::seconds(60)))
                second = Run({"--json", "-U", "-d", Hex(DEVICE_SERIAL), "-b", "120"});
            kill(pid, SIGKILL);
        });
    });
    secondRun.join();
    EXPECT_EQ(first.signal, SIGKILL);
    EXPECT_EQ(second.status, 1) << second.err;
    const Json error = Json::parse(second.out)["update"]["error"];
    EXPECT_EQ(error.value("code", ""), "aErrBusy") << error;
    EXPECT_EQ(error.value("cause", ""),
              "process " + std::to_string(firstPid) + " holds " + DeviceLock::PathFor(DEVICE_SERIAL))
        << error;

    upgrade->SetFaults({});
    ProcessResult after = Update({"-b", "120"});
    EXPECT_EQ(after.status, 0) << after.err;
}

// A device that vanishes in the middle of its firmware (held there, so that it cannot finish first): the
// link's reader meets the end of the connection and the refused attempt to make it again, and the user
// reads what it met.
TEST_F(HeldUpdate, ADeviceThatVanishesMidFirmwareIsNamedWithWhatTheConnectionMet) {
    HoldUpdatesInTheirFirmware();
    const uint16_t port = network.server.Port();
    std::thread vanish([this] {
        if (network.device.WaitFor(FirmwareBegun, std::chrono::seconds(60)))
            network.server.Stop();
    });
    ProcessResult run = Update({"--json", "-b", "120"});
    vanish.join();
    EXPECT_EQ(run.status, 1) << run.err;
    const Json error = Json::parse(run.out)["update"]["error"];
    EXPECT_EQ(error.value("code", ""), "aErrConnection") << error;
    EXPECT_EQ(error.value("step", ""), "firmware") << error;
    // The attempt to connect again is refused, or reset when it caught the port closing.
    const std::string cause = error.value("cause", "");
    EXPECT_TRUE(cause.starts_with(std::string("connection to the device lost: connect ") +
                                  NETNS_ADDRESS_TEXT + ":" + std::to_string(port) + ": Connection re"))
        << cause;
    EXPECT_TRUE(cause.ends_with("; the device waits in its loader; run the same command again to finish"))
        << cause;
}
