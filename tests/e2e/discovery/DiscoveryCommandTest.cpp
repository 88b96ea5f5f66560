/*
 * End-to-end tests of the updater's -D discovery command: each test starts simulated devices in
 * the test process, then runs the updater binary against them. _run_updater adds a fresh store
 * directory and an update URL to every command line. It returns standard output as comparable
 * lines. The tests check the printed table, the messages on standard error, the JSON form of the
 * same data and the settings files the run writes into the store. Routed cases set up a router
 * with child modules and check both the listed rows and the logged address scan.
 */
#include "NetworkDevice.h"
#include "RunProcess.h"
#include "TempDirectory.h"
#include "TextLines.h"
#include "aVersion.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using qvtest::DeviceSetup;
using qvtest::NETNS_ADDRESS_TEXT;
using qvtest::NetworkDevice;

// Column titles the device rows line up under; _row_of rebuilds rows to the same widths.
const std::string NETWORK_HEADER =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";
const std::string NO_DEVICES = "    No devices found.";
// Only the JSON test compares this line, because --json sends it to standard error; in table mode
// it is the first stdout line, which _run_updater drops.
const std::string VERSION_LINE = "Updater (Version: 2.11.4 Sep 23 2025)";

// The run's standard output from the line after the version line, with the device rows (those
// after the header) sorted: discovery order follows the order in which replies arrive.
struct Listing {
    ProcessResult run;
    std::vector<std::string> lines;
};

// Each call gets its own TempDirectory as store, so a run never sees settings an earlier run
// recorded; the whole ProcessResult is kept for status and standard error.
Listing _run_updater(const std::vector<std::string>& arguments) {
    TempDirectory store;
    std::vector<std::string> all = arguments;
    all.insert(all.end(), {"-i", store.Path(), "-u", "http://127.0.0.1:9/cgi/u"});
    Listing listing{RunProcess(UPDATER_PATH, all, 60000, {SHORT_WINDOWS}), {}};
    listing.lines = TextLines(listing.run.out);
    // The check for empty input keeps a run that printed nothing from erasing begin() of an empty
    // vector.
    if (!listing.lines.empty())
        listing.lines.erase(listing.lines.begin());
    if (listing.lines.size() > 3)
        std::sort(listing.lines.begin() + 3, listing.lines.end());
    return listing;
}

const uint32_t V2_10_3 = aVersion_Pack(2, 10, 3);
const uint32_t V2_10_4 = aVersion_Pack(2, 10, 4);
// Legacy versions carry patches above 255.
const uint32_t V2_10_258 = (2u << 28) | (10u << 24) | 258u;

TEST(DiscoverCommand, ListsNetworkDevicesWithNamesFromFirmware2_10_4On) {
    // Setup fields are serial, module address, model, firmware version, build and name; address 2
    // becomes the 02 column and build 99511694 is right-aligned in ten places.
    NetworkDevice current({0x1A2B3C4D, 2, 13, V2_10_4, 99511694, "bench switch"});
    NetworkDevice older({0x0BADCAFE, 6, 17, V2_10_3, 1234, "old hub"});
    NetworkDevice legacyPatch({0x40F5849A, 4, 18, V2_10_258, 7, "lab io"});

    Listing listing = _run_updater({"-D", "-t", "TCPIP"});
    EXPECT_EQ(listing.run.status, 0) << listing.run.err;
    EXPECT_EQ(listing.run.err, "");
    std::vector<std::string> expected = {
        "Searching for Quorvanta devices",
        "Discovered Devices: (TCPIP)",
        NETWORK_HEADER,
        "    0BADCAFE  06       00      I2CRouter      2.10.3 (      1234)        [198.18.0.1]       ",
        "    1A2B3C4D  02       00      USBSwitch      2.10.4 (  99511694)        [198.18.0.1]       bench "
        "switch",
        "    40F5849A  04       00      IOModule       2.10.258 (         7)        [198.18.0.1]       lab "
        "io",
    };
    EXPECT_EQ(listing.lines, expected);
}

// A network device that cannot be read still gets its full row: what discovery said of it, and
// whatever could be read before the failure.
TEST(DiscoverCommand, UnreadableNetworkDevicesShowWhatCouldBeRead) {
    NetworkDevice silent({0x5EEDF00D, 8, 20, V2_10_4, 4242, "quiet"});
    // This device still answers discovery but drops every request to its COMMAND entity, so it
    // cannot be read.
    silent.device.Faults().DropRepliesTo(qvsim::SimSystemEntity::COMMAND);
    NetworkDevice refusing({0x0DEAD000, 10, 4, V2_10_4, 99, "closed"}, NetworkDevice::REFUSING);

    Listing listing = _run_updater({"-D", "-t", "TCPIP"});
    EXPECT_EQ(listing.run.status, 0) << listing.run.err;
    // Both rows keep discovery's serial, model and IP address, repeat the module address in the
    // router column, show version 0.0.0 and no name; the silent device keeps its discovered build
    // 4242, while the refusing one shows 0.
    std::vector<std::string> expected = {
        "Searching for Quorvanta devices",
        "Discovered Devices: (TCPIP)",
        NETWORK_HEADER,
        "    0DEAD000  0A       0A      USBHub2x4      0.0.0 (         0)        [198.18.0.1]       ",
        "    5EEDF00D  08       08      PowerModule    0.0.0 (      4242)        [198.18.0.1]       ",
    };
    EXPECT_EQ(listing.lines, expected);
}

// Without a transport the command lists USB devices only and sends nothing onto the network.
TEST(DiscoverCommand, WithoutTransportSearchesUSBOnly) {
    NetworkDevice network({0x1A2B3C4D, 2, 13, V2_10_4, 1, "bench switch"});

    Listing listing = _run_updater({"-D"});
    EXPECT_EQ(listing.run.status, 0) << listing.run.err;
    EXPECT_EQ(listing.lines, (std::vector<std::string>{"Searching for Quorvanta devices",
                                                       "Discovered Devices: (USB)", NO_DEVICES}));
    // Zero answered requests shows the network device was never queried, not just left out of the
    // table.
    EXPECT_EQ(network.responder->RequestsAnswered(), 0u);
}

TEST(DiscoverCommand, ListsTheModulesBehindARouter) {
    NetworkDevice router({0xD272031D, 2, 17, V2_10_4, 5000, "router"});
    // Children sit at module addresses 8 and 4; their rows carry the router's address 02 in the
    // router column.
    router.AddChildren({{0x3C3C3C3C, 8, 20, V2_10_4, 5000, ""}, {0x2181F0EE, 4, 18, V2_10_4, 5000, ""}});
    const std::vector<std::string> rows = {
        "    2181F0EE  04       02      IOModule       2.10.4 (      5000)        [198.18.0.1]       ",
        "    3C3C3C3C  08       02      PowerModule    2.10.4 (      5000)        [198.18.0.1]       ",
    };
    struct Case {
        std::vector<std::string> arguments;
        const char* table;
    };
    std::string log;
    // The first case gives no transport and a bare serial, the second TCP/IP and a 0x-prefixed
    // serial; both must list the same rows, and only the transport named differs.
    for (const Case& c : {Case{{"-D", "-r", "D272031D", "-X", "0x101"}, "Unknown"},
                          Case{{"-D", "-t", "TCPIP", "-r", "0xD272031D"}, "TCPIP"}}) {
        SCOPED_TRACE(c.table);
        Listing listing = _run_updater(c.arguments);
        EXPECT_EQ(listing.run.status, 0) << listing.run.err;
        std::vector<std::string> expected = {"Searching for Quorvanta Network devices connected to D272031D",
                                             std::string("Discovered Devices: (") + c.table + ")",
                                             NETWORK_HEADER};
        expected.insert(expected.end(), rows.begin(), rows.end());
        EXPECT_EQ(listing.lines, expected);
        // Every run must leave the router no longer routing, so the next run starts from the same
        // state.
        EXPECT_FALSE(router.router->Routing());
        // Standard error of both runs is pooled, so the scan checks below pass whichever run wrote
        // the lines.
        log += listing.run.err;
    }
    // The first run had to find the router's transport before scanning its bus.
    EXPECT_NE(log.find("NETWORK: Found device [D272031D] via link type [2]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Found Link Module"), std::string::npos);
    EXPECT_NE(log.find("Searching Address 0x04\nAttempt Connect on address: 0x04\nGot Serial [0x2181F0EE]\n"),
              std::string::npos);
    // Addresses step by two: 0x06 is searched between 0x04 and 0x08 though nothing answers there,
    // and the scan goes up to 0xfc.
    EXPECT_NE(log.find("Searching Address 0x06\nSearching Address 0x08\n"), std::string::npos);
    EXPECT_NE(log.find("Searching Address 0xfc\n"), std::string::npos);
    EXPECT_EQ(log.find("Searching Address 0x02\n"), std::string::npos)
        << "the router's own address is skipped";
}

// An unknown router serial, with or without TCP/IP, and a router that refuses its connection all
// exit with 0 and the three-line empty listing; only the refusal writes to standard error, naming
// the refusing server's port.
TEST(DiscoverCommand, RouterThatCannotBeReachedGivesAnEmptyList) {
    // A device that answers on the network, so the unknown serial is looked for among real
    // replies.
    NetworkDevice other({0x1A2B3C4D, 2, 17, V2_10_4, 1, ""});
    NetworkDevice refusing({0xD272031D, 2, 17, V2_10_4, 1, ""}, NetworkDevice::REFUSING);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {"no such router", {"-D", "-r", "0BADF00D"}, ""},
        {"no such router on TCP/IP", {"-D", "-t", "TCPIP", "-r", "0BADF00D"}, ""},
        {"router refuses the connection",
         {"-D", "-t", "TCPIP", "-r", "D272031D"},
         "Error 25 on connectFromSpec (connect 198.18.0.1:" + std::to_string(refusing.server.Port()) +
             ": Connection refused)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listing listing = _run_updater(c.arguments);
        EXPECT_EQ(listing.run.status, 0);
        EXPECT_EQ(listing.run.err, c.err);
        // ASSERT ends the case before lines[2] could be read from a shorter vector.
        ASSERT_EQ(listing.lines.size(), 3u);
        EXPECT_EQ(listing.lines[2], NO_DEVICES);
    }
}

// A device without a bus leaves the first I2C request unanswered; the scan ends there instead of waiting
// out each of the other addresses.
TEST(DiscoverCommand, DeviceThatIsNoRouterEndsTheScanAtItsFirstSilence) {
    NetworkDevice plain({0x1A2B3C4D, 2, 17, V2_10_4, 1, ""});

    Listing listing = _run_updater({"-D", "-t", "TCPIP", "-r", "1A2B3C4D", "-X", "0x101"});
    EXPECT_EQ(listing.run.status, 0) << listing.run.err;
    ASSERT_EQ(listing.lines.size(), 3u);
    EXPECT_EQ(listing.lines[2], NO_DEVICES);
    // The no-answer message must follow directly on address 0x04, the first address searched; the
    // next check shows that 0x06 is never tried.
    EXPECT_NE(listing.run.err.find("Searching Address 0x04\nNo I2C answer from [1A2B3C4D]: not a router\n"),
              std::string::npos)
        << listing.run.err;
    EXPECT_EQ(listing.run.err.find("Searching Address 0x06"), std::string::npos);
}

// The row a network device's JSON entry stands for, in the table's format.
std::string _row_of(const nlohmann::json& device) {
    std::string address = "[" + device["address"].get<std::string>() + "]";
    char row[256];
    // Worked through: "USBSwitch" padded to 12, one space, then major 2 as %3d gives six spaces
    // before "2.10.4", matching the table rows. A row longer than the 256-byte buffer is cut short
    // by snprintf.
    std::snprintf(row, sizeof(row), "    %s  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                  device["serial"].get<std::string>().c_str(), device["moduleAddress"].get<unsigned>(),
                  device["routerAddress"].get<unsigned>(), device["model"].get<std::string>().c_str(),
                  device["versionMajor"].get<int>(), device["versionMinor"].get<int>(),
                  device["versionPatch"].get<int>(), device["build"].get<unsigned>(), address.c_str(),
                  device["name"].get<std::string>().c_str());
    return row;
}

// The same discoveries as JSON: the document alone on standard output, the table's lines rebuilt from
// it, the messages on standard error.
TEST(DiscoverCommand, JsonHoldsTheTablesData) {
    // The quoted name checks that JSON escaping comes back as the raw name, which the rebuilt row
    // must match.
    NetworkDevice current({0x1A2B3C4D, 2, 13, V2_10_4, 99511694, "bench \"switch\""});
    NetworkDevice legacyPatch({0x40F5849A, 4, 18, V2_10_258, 7, "lab io"});
    NetworkDevice silent({0x5EEDF00D, 8, 20, V2_10_4, 4242, "quiet"});
    silent.device.Faults().DropRepliesTo(qvsim::SimSystemEntity::COMMAND);
    NetworkDevice router({0xD272031D, 6, 17, V2_10_4, 5000, "router"});
    router.AddChildren({{0x3C3C3C3C, 8, 20, V2_10_4, 5000, ""}, {0x2181F0EE, 4, 18, V2_10_4, 5000, ""}});
    struct Case {
        std::vector<std::string> arguments;
        size_t devices;
    };
    // A direct TCP/IP search finds four devices here (three plain ones and the router); routing
    // through D272031D finds its two children.
    for (const Case& c : {Case{{"-D", "-t", "TCPIP"}, 4}, Case{{"-D", "-t", "TCPIP", "-r", "D272031D"}, 2}}) {
        SCOPED_TRACE(c.arguments.back());
        Listing table = _run_updater(c.arguments);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--json");
        Listing json = _run_updater(arguments);
        ASSERT_EQ(json.run.status, 0) << json.run.err;
        // With --json, the version line and the searching line move to standard error, leaving
        // only the document on standard output.
        EXPECT_EQ(TextLines(json.run.err), (std::vector<std::string>{VERSION_LINE, table.lines[0]}));

        nlohmann::json entry = nlohmann::json::parse(json.run.out)["discovery"];
        EXPECT_EQ(entry["ok"], true);
        EXPECT_EQ("Discovered Devices: (" + entry["transport"].get<std::string>() + ")", table.lines[1]);
        ASSERT_EQ(entry["devices"].size(), c.devices) << entry;
        std::vector<std::string> rows;
        for (const nlohmann::json& device : entry["devices"]) {
            EXPECT_EQ(device["transport"], "TCPIP");
            // serial is the hex text and serialNumber the number; for example, "1A2B3C4D" must
            // equal 0x1A2B3C4D.
            EXPECT_EQ(device["serialNumber"], std::stoul(device["serial"].get<std::string>(), nullptr, 16));
            rows.push_back(_row_of(device));
        }
        // Sorted the same way as the table's rows, so the order in which replies arrived does not
        // matter.
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, std::vector<std::string>(table.lines.begin() + 3, table.lines.end()));
        // Only the routed case has five arguments, the two extra ones being -r and its serial.
        if (c.arguments.size() == 5) {
            EXPECT_EQ(entry["routerSerial"], "D272031D");
            EXPECT_EQ(entry["routerSerialNumber"], 0xD272031Du);
        } else {
            EXPECT_FALSE(entry.contains("routerSerial"));
        }
    }
}

// The settings file's line for the key, or "(absent)".
std::string _setting(const std::string& settings, const std::string& key) {
    // The key is matched with its "=" at the start of a line, so a longer key that shares the
    // prefix never matches; the first matching line wins.
    for (const std::string& line : TextLines(settings))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "(absent)";
}

// -D records what it read of each device in that device's settings, only of the devices it read whole; a
// store it cannot write is warned of once, and the devices are listed all the same.
TEST(DiscoverCommand, RecordsWhatItReadInTheSettingsOfEachDevice) {
    NetworkDevice current({0x1A2B3C4D, 2, 13, V2_10_4, 99511694, "bench switch"});
    NetworkDevice silent({0x5EEDF00D, 8, 20, V2_10_4, 4242, "quiet"});
    silent.device.Faults().DropRepliesTo(qvsim::SimSystemEntity::COMMAND);
    NetworkDevice router({0xD272031D, 6, 17, V2_10_4, 5000, "router"});
    router.AddChildren({{0x2181F0EE, 4, 18, V2_10_4, 5000, ""}});
    // Works like _run_updater, but the store is the caller's, so the files a run wrote can be read
    // afterwards and the next run reuses them.
    auto run = [](const std::string& store, std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"-i", store, "-u", "http://127.0.0.1:9/cgi/u"});
        return RunProcess(UPDATER_PATH, arguments, 60000, {SHORT_WINDOWS});
    };
    TempDirectory store;
    // Each device's settings live at updater/<serial>/.settings inside the store.
    const std::string devices = store / "updater/";
    ProcessResult direct = run(store.Path(), {"-D", "-t", "TCPIP"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(direct.err, "");
    const std::string settings = ReadWholeFile(devices + "1A2B3C4D/.settings");
    EXPECT_EQ(_setting(settings, "DISCOVERED_MODEL"), "USBSwitch") << settings;
    EXPECT_EQ(_setting(settings, "DISCOVERED_VERSION"), "2.10.4");
    EXPECT_EQ(_setting(settings, "DISCOVERED_BUILD"), "99511694");
    EXPECT_EQ(_setting(settings, "DISCOVERED_NAME"), "bench switch");
    EXPECT_EQ(_setting(settings, "DISCOVERED_TRANSPORT"),
              std::string("TCPIP ") + NETNS_ADDRESS_TEXT + ":" + std::to_string(current.server.Port()));
    // Only the date's shape is checked: weekday, month, a day padded with a space, the time and a
    // four-digit year.
    EXPECT_TRUE(std::regex_match(_setting(settings, "LAST_DISCOVERY_DATE"),
                                 std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}")))
        << settings;
    // The silent device is discovered but not read whole, so it gets no directory at all.
    EXPECT_FALSE(std::filesystem::exists(devices + "5EEDF00D")) << "a device that could not be read";

    ProcessResult routed = run(store.Path(), {"-D", "-t", "TCPIP", "-r", "D272031D"});
    ASSERT_EQ(routed.status, 0) << routed.err;
    const std::string module = ReadWholeFile(devices + "2181F0EE/.settings");
    EXPECT_EQ(_setting(module, "DISCOVERED_MODEL"), "IOModule") << module;
    // A routed module records the router's TCP/IP endpoint, followed by the router's serial.
    EXPECT_EQ(_setting(module, "DISCOVERED_TRANSPORT"), std::string("TCPIP ") + NETNS_ADDRESS_TEXT + ":" +
                                                            std::to_string(router.server.Port()) +
                                                            " via router D272031D");

    // Files where the devices' directories belong.
    TempDirectory blocked;
    std::filesystem::create_directories(blocked / "updater");
    // Two devices are blocked, yet the expected warning is a single line naming 1A2B3C4D.
    WriteWholeFile(blocked / "updater/1A2B3C4D", "");
    WriteWholeFile(blocked / "updater/D272031D", "");
    ProcessResult warned = run(blocked.Path(), {"-D", "-t", "TCPIP"});
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_EQ(warned.err, "Warning: what discovery found could not be recorded in the store (UpdaterStore: " +
                              blocked.Path() + "/updater/1A2B3C4D exists and is a file)\n");
    // The row is still printed although its settings could not be written.
    EXPECT_NE(warned.out.find("    1A2B3C4D  02       00      USBSwitch"), std::string::npos) << warned.out;
}

} // namespace
