// --json against the served catalogue: the listings hold the tables' data, the outcomes of -G and -J
// what the store and the server hold, and standard output carries the document alone.

#include "AcquisitionFixture.h"
#include "BirdWriter.h"
#include "JsonErrorText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;

// The vector is taken by value, so the caller's list keeps its form; "--json" goes in front of
// every other argument.
std::vector<std::string> _with_json(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--json");
    return arguments;
}

// With no newline, find gives npos and substr keeps the whole text; an empty text gives an empty
// line.
std::string _first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// A listing's table, built back from its JSON entry: the builds in the entry's order.
std::string _table_of(const Json& entry) {
    // Rows follow the order of the entry's array, so matching the printed table also checks that
    // the JSON keeps the table's order.
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Json& build : entry["builds"])
        rows.emplace_back(build["build"].is_number() ? std::to_string(build["build"].get<uint32_t>())
                                                     : build["build"].get<std::string>(),
                          build["version"]);
    // The version line comes first because a plain run prints it on standard output just before
    // the table.
    return VERSION_LINE + BuildTable(entry["serial"], rows);
}

// serialNumber must be the serial read as hexadecimal: for example "1A2B3C4D" gives 439041101.
void _expect_serial(const Json& entry, const std::string& serial) {
    EXPECT_EQ(entry["serial"], serial);
    EXPECT_EQ(entry["serialNumber"], std::strtoul(serial.c_str(), nullptr, 16));
}

TEST_F(Acquisition, JsonListingsHoldTheTablesData) {
    std::filesystem::create_directories(DeviceDirectory());
    BirdWriter::WriteBytes(StoredFile("4567.bird"), ServedCatalogue::BuildBytes(4567, "1.2.3"));
    BirdWriter::WriteBytes(StoredFile("4600.bird"), ServedCatalogue::BuildBytes(4600, "1.10.0"));
    // This file is no build; whatever the table run makes of it, the JSON listing must give back
    // the same table.
    WriteWholeFile(StoredFile("notes.txt"), "bench unit");
    // Each option is paired with the top-level key its document uses.
    for (auto [option, command] : {std::pair{"-B", "builds"}, {"-L", "localBuilds"}}) {
        SCOPED_TRACE(option);
        ProcessResult table = Run({option, "-d", DEVICE});
        ProcessResult json = Run(_with_json({option, "-d", DEVICE}));
        EXPECT_EQ(json.status, 0);
        // Under --json the version line moves to standard error, so standard output holds only the
        // document.
        EXPECT_EQ(json.err, VERSION_LINE);
        Json document = Json::parse(json.out);
        // Only the entry of the one command run, so no other key may appear.
        ASSERT_EQ(document.size(), 1u) << document;
        const Json& entry = document[command];
        EXPECT_EQ(entry["ok"], true);
        _expect_serial(entry, DEVICE);
        EXPECT_EQ(_table_of(entry), table.out);
    }
    // Served builds come newest first and as JSON numbers, not text.
    Json builds = Json::parse(Run(_with_json({"-B", "-d", DEVICE})).out)["builds"]["builds"];
    EXPECT_EQ(builds,
              Json::parse(R"([{"build": 4600, "version": "1.10.0"}, {"build": 4590, "version": "1.9.0"},
                                      {"build": 4567, "version": "1.2.3"}])"));
    // A device with nothing stored lists an empty array, not null or a missing key.
    Json local = Json::parse(Run(_with_json({"-L", "-d", UNKNOWN_DEVICE})).out)["localBuilds"];
    EXPECT_EQ(local["builds"], Json::array());
}

// Everything the table run printed besides its results goes to standard error; the document holds the
// build fetched, where it was stored, when, and the token.
TEST_F(Acquisition, JsonOutcomesOfGetAndToken) {
    ProcessResult table = Run({"-G", "-J", "-d", DEVICE});
    ASSERT_EQ(table.status, 0) << table.err;
    ProcessResult json = Run(_with_json({"-G", "-J", "-d", DEVICE}));
    EXPECT_EQ(json.status, 0);
    // The --json run's standard error plus the token line must equal the plain run's standard
    // output: the token is the only thing the plain run prints as a result, and it comes last.
    EXPECT_EQ(json.err + ServedCatalogue::TOKEN + "\n", table.out);
    Json document = Json::parse(json.out);

    const Json& download = document["download"];
    EXPECT_EQ(download["ok"], true);
    _expect_serial(download, DEVICE);
    EXPECT_EQ(download["build"], 4600);
    EXPECT_EQ(download["file"], StoredFile("4600.bird"));
    EXPECT_FALSE(download.contains("error"));
    const Json& token = document["token"];
    EXPECT_EQ(token["ok"], true);
    _expect_serial(token, DEVICE);
    EXPECT_EQ(token["token"], ServedCatalogue::TOKEN);
    for (const Json* entry : {&download, &token}) {
        std::string started = (*entry)["started"];
        std::string finished = (*entry)["finished"];
        // The fixed-width UTC form with milliseconds makes plain string comparison order the
        // times, which the checks below rely on.
        EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
            << started;
        EXPECT_LE(started, finished);
        EXPECT_GE((*entry)["seconds"].get<double>(), 0.0);
    }
    // -G ends before -J begins, so the download entry finishes no later than the token entry
    // starts.
    EXPECT_LE(download["finished"].get<std::string>(), token["started"].get<std::string>());
}

// A failure keeps its status and its messages on standard error, and its entry names the first of them.
TEST_F(Acquisition, JsonFailuresNameTheirError) {
    // A port that refuses connections, used to make the requests that need the server fail with
    // aErrConnection.
    RefusingPort down;
    struct Case {
        std::vector<std::string> arguments;
        std::string url;
        const char* command;
        const char* code;
    };
    const Case cases[] = {
        {{"-J", "-d", UNKNOWN_DEVICE}, "", "token", "aErrParse"},
        {{"-G", "-d", DEVICE, "-b", "9999"}, "", "download", "aErrIO"},
        {{"-G", "-d", DEVICE}, down.Url(), "download", "aErrConnection"},
        {{"-B", "-d", DEVICE}, down.Url(), "builds", "aErrConnection"},
    };
    for (const Case& c : cases) {
        // The URL is empty for cases that use the served catalogue.
        SCOPED_TRACE(c.command + (" " + c.url));
        ProcessResult table = Run(c.arguments, c.url);
        ProcessResult json = Run(_with_json(c.arguments), c.url);
        EXPECT_EQ(table.status, 1);
        EXPECT_EQ(json.status, 1);
        // The plain run's standard error must appear whole inside the --json run's standard error.
        EXPECT_NE(json.err.find(table.err), std::string::npos) << json.err;
        Json document = Json::parse(json.out);
        ASSERT_EQ(document.size(), 1u) << document;
        EXPECT_EQ(document[c.command]["ok"], false);
        // The entry's error, turned into text, is the first line the plain run wrote to standard
        // error.
        EXPECT_EQ(JsonErrorText(document[c.command]["error"]), _first_line(table.err));
        EXPECT_EQ(document[c.command]["error"]["code"], c.code);
        // A failed download names no stored file.
        EXPECT_FALSE(document[c.command].contains("file"));
    }
}

} // namespace
