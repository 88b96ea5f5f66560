// --json with -G and -U against a simulated device and the local update server: the outcomes name the
// build and the file, and standard output carries the document alone.

#include "JsonErrorText.h"
#include "UpdateRig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

using namespace qvtest;

namespace {

using Json = nlohmann::json;

// The updater must write this line, verbatim, at the start of standard error.
const std::string VERSION_LINE = "Updater (Version: 2.11.4 Sep 23 2025)\n";

} // namespace

// The server holds 118 and 120 and names 120 as current, so -G has to fetch 120, not 118, and both
// entries must name that build and its file in the store.
TEST_F(UpdateRig, JsonNamesTheBuildFetchedAndInstalled) {
    MakeBird(118).Write(ServerFile(118));
    MakeBird(120).Write(ServerFile(120));
    SetCurrentBuild(120);
    ProcessResult run = Run({"--json", "-G", "-U", "-d", Hex(DEVICE_SERIAL)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // -U installed what -G had just downloaded.
    EXPECT_EQ(upgrade->Flash().Segments(), ExpectedFlash(StoreFile(120), DEVICE_SERIAL));
    // What a table run shows goes to standard error, the version line first and the update's time last.
    EXPECT_TRUE(run.err.starts_with(VERSION_LINE)) << run.err;
    // Under --json the table text moves to standard error; the update time must be its last line.
    EXPECT_TRUE(std::regex_search(run.err, std::regex("\nUpdate time: [0-9]+\\.[0-9]{4} sec\n$"))) << run.err;

    Json document = Json::parse(run.out);
    for (const char* command : {"download", "update"}) {
        SCOPED_TRACE(command);
        const Json& entry = document[command];
        EXPECT_EQ(entry["ok"], true);
        EXPECT_EQ(entry["serial"], Hex(DEVICE_SERIAL));
        EXPECT_EQ(entry["serialNumber"], DEVICE_SERIAL);
        EXPECT_EQ(entry["build"], 120);
        EXPECT_EQ(entry["file"], StoreFile(120));
        EXPECT_GE(entry["seconds"].get<double>(), 0.0);
    }
    // The download must have finished no later than the update started; the two stamps are
    // compared as text.
    EXPECT_LE(document["download"]["finished"].get<std::string>(),
              document["update"]["started"].get<std::string>());
}

TEST_F(UpdateRig, JsonOutcomesOfAFileAndOfFailures) {
    const std::string FILE = temp / "loose.bird";
    MakeBird(77).Write(FILE);
    const std::string CORRUPT = temp / "corrupt.bird";
    // The file has content the loader cannot unpack, so it fails with the container message and
    // not with a missing file.
    WriteWholeFile(CORRUPT, "bird\x01\x01 not a zlib stream");
    const std::string MISSING = temp / "missing.bird";
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool ok;
        std::string error;
        // A case whose build is 0 expects the entry to have no build member.
        uint32_t build; // 0: none named
        std::string file;
    };
    const Case cases[] = {
        {"nothing known", {}, false, "Could not find valid build for this device.", 0, ""},
        {"a build not stored",
         {"-b", "123"},
         false,
         "Failed to load bird file (" + StoreFile(123) + ": No such file or directory)",
         123,
         StoreFile(123)},
        {"a file missing",
         {"-f", MISSING},
         false,
         "Failed to load bird file (" + MISSING + ": No such file or directory)",
         0,
         MISSING},
        {"a file corrupt",
         {"-f", CORRUPT},
         false,
         "Failed to load bird file (" + CORRUPT + ": its compressed container cannot be unpacked)",
         0,
         CORRUPT},
        {"a file has no build", {"-f", FILE}, true, "", 0, FILE},
    };
    // Every case runs -U with --json ahead of its own arguments.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = {"--json"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ProcessResult run = Update(arguments);
        EXPECT_EQ(run.status, c.ok ? 0 : 1) << run.err;
        const Json entry = Json::parse(run.out)["update"];
        EXPECT_EQ(entry["ok"], c.ok) << entry;
        // value() with a default turns an absent build into 0 and an absent file into "", so the
        // cases with nothing named compare equal.
        EXPECT_EQ(entry.value("build", 0u), c.build);
        EXPECT_EQ(entry.value("file", ""), c.file);
        // An absent error becomes an empty object, and the ok case expects empty text from it.
        EXPECT_EQ(JsonErrorText(entry.value("error", Json::object())), c.error);
        if (!c.ok) {
            // A failed run also prints the same error text to standard error as a line of its own.
            EXPECT_NE(run.err.find(c.error + "\n"), std::string::npos) << run.err;
        }
    }
}

// With the download failed, the store's older build is not what was asked for: nothing is installed and
// the run fails.
TEST_F(UpdateRig, AFailedDownloadLeavesTheUpdateUndone) {
    MakeBird(118).Write(StoreFile(118));
    WriteSettings("LATEST_DOWNLOAD=118.bird\n");
    // Every server request answers 500, so -G fails while the store still holds 118 as the latest
    // download.
    server->SetFault("*", UpdateServer::Fault::STATUS_500);
    // One baseline serves both passes: neither the table run nor the JSON run may reboot the
    // device.
    const size_t reboots = upgrade->Events().reboots;
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "table");
        std::vector<std::string> arguments = {"-G", "-U", "-d", Hex(DEVICE_SERIAL)};
        if (json)
            arguments.insert(arguments.begin(), "--json");
        ProcessResult run = Run(arguments);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("Update not attempted (the download it needs failed)\n"), std::string::npos)
            << run.err;
        EXPECT_EQ(upgrade->Events().reboots, reboots);
        // An empty flash shows that the stored 118 was not installed in place of the build that
        // was asked for.
        EXPECT_TRUE(upgrade->Flash().Segments().empty());
        if (json) {
            const Json document = Json::parse(run.out);
            EXPECT_EQ(document["download"]["ok"], false);
            EXPECT_EQ(document["update"]["ok"], false);
            // The update's error names the download as its cause and its step, and gives the
            // device's serial as text.
            EXPECT_EQ(document["update"]["error"],
                      Json::parse(R"({"code": "aErrCancel", "message": "Update not attempted",
                          "cause": "the download it needs failed", "device": "1A2B3C4D", "step": "download"})"));
        }
    }
}

// A device that answers discovery on a port nobody serves: the update fails at the connection, with the
// system's refusal and the address it was for, on the console and in the document's error.
TEST_F(UpdateRig, AConnectionRefusedNamesTheAddressAndTheSystemsError) {
    constexpr uint32_t REFUSING_SERIAL = 0x0DEAD000;
    // This device answers discovery, but its server refuses connections on its port.
    NetworkDevice refusing({REFUSING_SERIAL, 10, DEVICE_MODEL, 0, 120, "closed"}, NetworkDevice::REFUSING);
    const std::string FILE = temp / "refused.bird";
    MakeBird(120).Write(FILE);
    // The expected text names the namespace address and the refusing server's port, with the
    // system's refusal text.
    const std::string shown = std::string("Failed to connect to module [0DEAD000] (connect ") +
                              NETNS_ADDRESS_TEXT + ":" + std::to_string(refusing.server.Port()) +
                              ": Connection refused)";

    // The update is aimed at the refusing serial instead of the rig's device.
    ProcessResult run = Update({"--json", "-f", FILE}, REFUSING_SERIAL);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(shown + "\n"), std::string::npos) << run.err;
    const Json error = Json::parse(run.out)["update"]["error"];
    EXPECT_EQ(error.value("code", ""), "aErrConnection") << error;
    // The error object, rendered as text, must give the same line the console showed.
    EXPECT_EQ(JsonErrorText(error), shown);
    EXPECT_EQ(error.value("step", ""), "connect") << error;
}
