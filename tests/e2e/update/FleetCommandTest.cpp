// -U over several devices in one run, against three simulated devices on the namespace's network: each
// is updated as it would be alone, a failure of one leaves the others alone, and the run ends with one
// summary (a table, or the document's member) and, when asked, a stream of progress events.

#include "JsonErrorText.h"
#include "UpdateRig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace qvtest;

namespace {

using Json = nlohmann::json;

const uint32_t SERIALS[] = {0x11110001, 0x11110002, 0x11110003};

struct FleetMember {
    FleetMember(uint32_t serial, const qvsim::SimUpgradeSettings& settings)
        : network({serial, 2, DEVICE_MODEL, 0x2B000064, 100, "rack " + Hex(serial)}),
          upgrade(
              qvsim::SimUpgradeEntity::Install(network.device.Module(), *network.entities.info, settings)) {}

    NetworkDevice network;
    std::shared_ptr<qvsim::SimUpgradeEntity> upgrade;
};

class SmallFleet : public UpdateRig {
protected:
    SmallFleet() {
        for (uint32_t serial : SERIALS)
            members.push_back(std::make_unique<FleetMember>(serial, UpgradeSettings()));
    }

    // Build 120, generic, in the store of every device as its latest download.
    void StoreBuildForAll(uint32_t build) {
        for (uint32_t serial : SERIALS) {
            MakeBird(build).Write(StoreFile(build, serial));
            WriteSettings("LATEST_DOWNLOAD=" + std::to_string(build) + ".bird\n", serial);
        }
    }

    std::string List() const { return Hex(SERIALS[0]) + "," + Hex(SERIALS[1]) + "," + Hex(SERIALS[2]); }

    std::vector<std::unique_ptr<FleetMember>> members;
};

std::vector<std::string> _lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

// Every device gets its own personalised image; each line a device said carries its serial number, and
// the table has a row per device.
TEST_F(SmallFleet, EveryDeviceNamedIsUpdatedWithItsOwnImageAndSummarised) {
    StoreBuildForAll(120);
    ProcessResult run = Run({"-U", "-d", List()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(Hex(SERIALS[i]));
        EXPECT_EQ(members[i]->upgrade->Flash().Segments(),
                  ExpectedFlash(StoreFile(120, SERIALS[i]), SERIALS[i]));
        EXPECT_NE(Settings(SERIALS[i]).find("LATEST_TRANSFER=120.bird"), std::string::npos);
        EXPECT_NE(run.out.find("[" + Hex(SERIALS[i]) + "] Update time: "), std::string::npos) << run.out;
        EXPECT_NE(
            run.out.find("\n" + Hex(SERIALS[i]) + "  USBSwitch       TCPIP      100      120      updated"),
            std::string::npos)
            << run.out;
    }
    EXPECT_NE(run.out.find("\nUpdated 3, downloaded 0, skipped 0, failed 0 of 3 devices in "),
              std::string::npos);
}

// A device already at the build is skipped without a byte to its upgrade entity; one that fails leaves
// the others updated; the document has each device's outcome and the run fails.
TEST_F(SmallFleet, ADeviceAtItsBuildIsSkippedAndAFailureStaysWithItsDevice) {
    StoreBuildForAll(100);
    MakeBird(120).Write(StoreFile(120, SERIALS[2]));
    WriteSettings("LATEST_DOWNLOAD=120.bird\n", SERIALS[2]);
    MakeBird(120).Write(StoreFile(120, SERIALS[1]));
    WriteSettings("LATEST_DOWNLOAD=120.bird\n", SERIALS[1]);
    qvsim::SimUpgradeFaults silent;
    silent.silent[qvsim::SimUpgradeEntity::STEP_PREPARE] = qvsim::SimUpgradeFaults::ALWAYS;
    members[1]->upgrade->SetFaults(silent);

    ProcessResult run = Run({"--json", "-U", "-d", List()});
    EXPECT_EQ(run.status, 1) << run.err;
    const Json update = Json::parse(run.out)["update"];
    ASSERT_EQ(update["devices"].size(), 3u) << update;
    const Json& skipped = update["devices"][0];
    EXPECT_EQ(skipped["result"], "skipped") << skipped;
    EXPECT_EQ(skipped["note"], "it already runs build 100");
    EXPECT_EQ(members[0]->upgrade->Events().inits, 0u) << "nothing was sent to the skipped device";
    const Json& failed = update["devices"][1];
    EXPECT_EQ(failed["result"], "failed");
    EXPECT_EQ(failed["error"]["code"], "aErrTimeout") << failed;
    EXPECT_EQ(failed["error"]["device"], Hex(SERIALS[1]));
    EXPECT_EQ(update["error"], failed["error"]);
    EXPECT_EQ(update["devices"][2]["result"], "updated");
    EXPECT_EQ(members[2]->upgrade->Flash().Segments(), ExpectedFlash(StoreFile(120, SERIALS[2]), SERIALS[2]));
    EXPECT_EQ(update["summary"]["updated"], 1);
    EXPECT_EQ(update["summary"]["skipped"], 1);
    EXPECT_EQ(update["summary"]["failed"], 1);
    EXPECT_FALSE(update["ok"]);
}

// -G -U: each device's current build is downloaded into its own store directory, then installed; -G alone
// only downloads.
TEST_F(SmallFleet, EachDeviceGetsItsCurrentBuildDownloadedAndInstalled) {
    for (uint32_t serial : SERIALS) {
        MakeBird(120).Write(ServerFile(120, serial));
        SetCurrentBuild(120, serial);
    }
    ProcessResult fetched = Run({"--json", "-G", "-d", List()});
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    const Json download = Json::parse(fetched.out)["download"];
    EXPECT_EQ(download["summary"]["downloaded"], 3) << download;
    for (const auto& member : members)
        EXPECT_EQ(member->upgrade->Events().inits, 0u);

    ProcessResult run = Run({"--json", "-G", "-U", "-d", List()});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json update = Json::parse(run.out)["update"];
    for (size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(Hex(SERIALS[i]));
        EXPECT_EQ(update["devices"][i]["result"], "updated");
        EXPECT_EQ(update["devices"][i]["build"], 120);
        EXPECT_EQ(update["devices"][i]["file"], StoreFile(120, SERIALS[i]));
        EXPECT_EQ(members[i]->upgrade->Flash().Segments(),
                  ExpectedFlash(StoreFile(120, SERIALS[i]), SERIALS[i]));
    }
}

// With --progress=json every line on standard error is an event of the schema: each device's steps, its
// transfer in bytes, and its end.
TEST_F(SmallFleet, ProgressEventsAreJsonLinesOfEveryStepAndTransfer) {
    StoreBuildForAll(120);
    ProcessResult run = Run({"-U", "-d", List(), "--progress=json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::map<std::string, std::vector<std::string>> steps;
    std::map<std::string, uint64_t> transferred;
    std::map<std::string, std::string> results;
    for (const std::string& line : _lines(run.err)) {
        const Json event = Json::parse(line);
        EXPECT_EQ(event["schema"], 1) << line;
        const std::string device = event.value("device", "");
        if (event["event"] == "step")
            steps[device].push_back(event["step"]);
        else if (event["event"] == "progress" && event["step"] == "firmware")
            transferred[device] = event["done"].get<uint64_t>();
        else if (event["event"] == "done")
            results[device] = event["result"];
    }
    for (uint32_t serial : SERIALS) {
        SCOPED_TRACE(Hex(serial));
        EXPECT_EQ(steps[Hex(serial)],
                  (std::vector<std::string>{"validate", "lock", "validate", "connect", "validate", "loader",
                                            "firmware", "reboot", "confirm"}));
        EXPECT_EQ(transferred[Hex(serial)], 3000u + 4 + 700 + 4) << "both firmware blocks whole";
        EXPECT_EQ(results[Hex(serial)], "updated");
    }
}

// On a terminal (a real pty, through script(1)) each device has one line, drawn again in place as it
// goes, instead of its progress messages; the table follows.
TEST_F(SmallFleet, OnATerminalEachDeviceHasOneLiveLine) {
    StoreBuildForAll(120);
    std::string command =
        std::string(UPDATER_PATH) + " -U -d " + List() + " -u " + server->Url() + " -i " + store;
    ProcessResult run = RunProcess("/usr/bin/script", {"-qfec", command, "/dev/null"}, 90000, {pauses});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\x1b[3A"), std::string::npos) << "the three lines are drawn again in place";
    for (uint32_t serial : SERIALS) {
        SCOPED_TRACE(Hex(serial));
        EXPECT_NE(run.out.find("\r\x1b[2K" + Hex(serial) + "  USBSwitch       updated build 120\r\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("[" + Hex(serial) + "] Transferring"), std::string::npos) << run.out;
    }
    EXPECT_NE(run.out.find("Updated 3, downloaded 0, skipped 0, failed 0 of 3 devices"), std::string::npos);
}

// Forms that cannot work on several devices are refused before any device is touched.
TEST_F(SmallFleet, FormsThatTakeOneDeviceOnlyAreRefused) {
    const struct {
        std::vector<std::string> arguments;
        std::string shown;
    } cases[] = {
        {{"-U", "-t", "RECOVER", "-s", "/dev/null", "-d", List()}, "Recovery works on one device at a time"},
        {{"-B", "-d", List()},
         "Several devices (-d SERIAL,SERIAL,..., --all, --model, --progress) serve -U and -G only"},
        {{"-U", "--model", "USBSwitch"},
         "Name the devices with -d SERIAL,SERIAL,... or choose every device found"},
        {{"-U", "--progress=text", "-d", List()}, "Invalid progress format [text]: the one format is json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        ProcessResult run = Run(c.arguments);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
    }
    for (const auto& member : members)
        EXPECT_EQ(member->upgrade->Events().inits, 0u);
}
