/*
 * End-to-end tests of the updater's server and store commands, each run as a process through the
 * Acquisition fixture. The commands are listing builds (-B), printing a token (-J), getting a
 * build (-G) and listing stored builds (-L). Each test checks the exit status and the exact output
 * and error text. Where it matters, a test also checks the ordered requests the served catalogue
 * received and the files and settings left in the store. Faults set on the catalogue are cleared
 * after each run, so the cases in one test stay apart.
 */
#include "AcquisitionFixture.h"
#include "BirdWriter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

TEST_F(Acquisition, ListBuildsShowsTheServersBuildsHighestVersionFirst) {
    ProcessResult run = Run({"-B", "-d", DEVICE});
    EXPECT_EQ(run.status, 0);
    // Versions are ordered as numbers, so 1.10.0 comes before 1.9.0.
    EXPECT_EQ(run.out,
              VERSION_LINE + BuildTable(DEVICE, {{"4600", "1.10.0"}, {"4590", "1.9.0"}, {"4567", "1.2.3"}}));
    EXPECT_EQ(run.err, "");
    // A ping comes first, then the one request the option needs.
    EXPECT_EQ(catalogue.Server().Requests(), (Requests{PingRequest(), BuildListRequest(DEVICE)}));
}

TEST_F(Acquisition, AServerNamedByHostAndPortIsAskedAtItsUsualPath) {
    // Only host and port are given, yet the requests match those made with the full URL, so the
    // updater supplies the path.
    ProcessResult run = Run({"-B", "-d", DEVICE}, "127.0.0.1:" + std::to_string(catalogue.Server().Port()));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(catalogue.Server().Requests(), (Requests{PingRequest(), BuildListRequest(DEVICE)}));
}

TEST_F(Acquisition, TokenIsPrinted) {
    ProcessResult run = Run({"-J", "-d", "0x" + DEVICE});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, VERSION_LINE + ServedCatalogue::TOKEN + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(catalogue.Server().Requests(), (Requests{PingRequest(), TokenRequest(DEVICE)}));
}

struct QueryFault {
    const char* option;
    const char* op;
    Fault fault;
    int status;
    std::string out;
    std::string err;
};

// A server that cannot be reached or answers badly is a failure with a message saying how, never an
// empty result.
TEST_F(Acquisition, ServerFailuresOfListAndToken) {
    const std::string buildsFailed = "Failed to retrieve builds for " + DEVICE;
    const std::string tokenFailed = "Failed to retrieve jwt for " + DEVICE;
    const std::string pingFailed = "Server request failed for " + catalogue.Url();
    // Each case gives the option, the server operation to fault, the fault, and the expected
    // status, output and error. Faults on "hi" make the opening ping fail.
    const QueryFault cases[] = {
        {"-B", "hi", Fault::STATUS_404, 1, VERSION_LINE, pingFailed + " (HTTP status 404)\n"},
        {"-J", "hi", Fault::EMPTY, 1, VERSION_LINE, pingFailed + " (bad answer: empty)\n"},
        {"-B", "builds", Fault::STATUS_404, 1, VERSION_LINE, buildsFailed + " (HTTP status 404)\n"},
        {"-B", "builds", Fault::STATUS_500, 1, VERSION_LINE, buildsFailed + " (HTTP status 500)\n"},
        {"-B", "builds", Fault::NOT_OK, 1, VERSION_LINE,
         buildsFailed + " (bad answer: \"error: refused\")\n"},
        {"-B", "builds", Fault::EMPTY, 1, VERSION_LINE, buildsFailed + " (bad answer: empty)\n"},
        // Lines too short to name a build are passed over; the rest is listed as it came.
        {"-B", "builds", Fault::MALFORMED, 0, VERSION_LINE + BuildTable(DEVICE, {{"no-version-here", ""}}),
         ""},
        {"-J", "ent_jwt", Fault::STATUS_404, 1, VERSION_LINE, tokenFailed + " (HTTP status 404)\n"},
        {"-J", "ent_jwt", Fault::STATUS_500, 1, VERSION_LINE, tokenFailed + " (HTTP status 500)\n"},
        {"-J", "ent_jwt", Fault::NOT_OK, 1, VERSION_LINE,
         tokenFailed + " (bad answer: \"error: refused\")\n"},
        {"-J", "ent_jwt", Fault::EMPTY, 1, VERSION_LINE, tokenFailed + " (bad answer: empty)\n"},
        {"-J", "ent_jwt", Fault::MALFORMED, 1, VERSION_LINE,
         tokenFailed + " (bad answer: no token of three parts)\n"},
    };
    for (const QueryFault& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " with " + c.op + " fault " +
                     std::to_string(static_cast<int>(c.fault)));
        // The fault is cleared right after the run so it does not carry into the next case.
        catalogue.Server().SetFault(c.op, c.fault);
        ProcessResult run = Run({c.option, "-d", DEVICE});
        catalogue.Server().SetFault(c.op, Fault::NONE);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST_F(Acquisition, UnknownDeviceHasNoToken) {
    ProcessResult run = Run({"-J", "-d", UNKNOWN_DEVICE});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed to retrieve jwt for " + UNKNOWN_DEVICE +
                           " (bad answer: \"error: no token for " + UNKNOWN_DEVICE + "\")\n");
    EXPECT_EQ(catalogue.Server().Requests(), (Requests{PingRequest(), TokenRequest(UNKNOWN_DEVICE)}));
}

TEST_F(Acquisition, ServerDown) {
    RefusingPort down;
    // All three options fail at the server with the same message.
    const std::string failed = "Server request failed for " + down.Url() + " (connection refused)\n";
    for (const char* option : {"-B", "-J", "-G"}) {
        SCOPED_TRACE(option);
        ProcessResult run = Run({option, "-d", DEVICE}, down.Url());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, failed);
    }
    // The server is asked before the store is touched.
    EXPECT_FALSE(std::filesystem::exists(DeviceDirectory()));
}

// An https:// URL for a server that speaks plain HTTP says so rather than the TLS library's words alone.
TEST_F(Acquisition, HttpsToAPlainServerSaysTheServerMayNotSpeakIt) {
    std::string url = catalogue.Url();
    // Only the scheme changes, so the same plain HTTP server is asked over TLS.
    url.replace(0, std::string("http").size(), "https");
    ProcessResult run = Run({"-B", "-d", DEVICE}, url);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("Server request failed for " + url +
                                    " (no secure connection, the server may not speak HTTPS (try http://): "))
        << run.err;
}

TEST_F(Acquisition, GetStoresTheCurrentBuildAndRecordsIt) {
    ProcessResult run = Run({"-G", "-d", DEVICE});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, VERSION_LINE + "Retrieving firmware for device with serial number " + DEVICE +
                           "\nNo build specified\nUsing Latest build\nRetrieving build 4600\n"
                           "Validating build 4600 with server\nBuild 4600 is valid\n");
    EXPECT_EQ(run.err, "");
    // For -G with no build named: the ping, the device's current-build query, the build list, and
    // then the BIRD file of the latest build, 4600.
    EXPECT_EQ(catalogue.Server().Requests(), (Requests{PingRequest(), QueryBuildRequest(DEVICE),
                                                       BuildListRequest(DEVICE), BirdRequest(DEVICE, 4600)}));

    EXPECT_EQ(ReadWholeFile(StoredFile("4600.bird")), ReadWholeFile(catalogue.BuildFile(4600)));
    EXPECT_EQ(StoredBirdFiles(), std::vector<std::string>{"4600.bird"});
    std::map<std::string, std::string> settings = SettingsEntries(StoredFile(".settings"));
    EXPECT_EQ(settings["LATEST_DOWNLOAD"], "4600.bird");
    // The date has the form weekday, month, day padded to two places, time, then a four-digit
    // year.
    EXPECT_TRUE(
        std::regex_match(settings["LAST_DOWNLOAD_DATE"],
                         std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] \\d\\d:\\d\\d:\\d\\d \\d{4}")))
        << settings["LAST_DOWNLOAD_DATE"];
    EXPECT_TRUE(settings.count("CREATED_TIME") && settings.count("UPDATED_TIME"));
}

// A build far larger than the pieces it comes in is stored byte for byte, and the updater holds less
// than the file alone at any time: the payload goes into the store as it arrives and is never held whole.
// The build is made and served by processes of their own, so that this process, whose memory the count
// of the updater's starts from, stays small.
TEST_F(Acquisition, ALargeBuildIsStoredWithoutBeingHeldWhole) {
    TempDirectory served;
    std::filesystem::create_directories(served / DEVICE);
    const std::string file = served / (DEVICE + "/4700.bird");
    ProcessResult made = RunProcess(MAKE_BIRD_PATH, {"-o", file, "-b", "4700", "-v", "1.11.0", "-s", DEVICE,
                                                     "-p", std::to_string(24 << 20)});
    ASSERT_EQ(made.status, 0) << made.err;
    BackgroundProcess server(UPDATE_SERVER_PATH, {"--root", served.Path()});
    std::optional<std::string> serving = server.ReadLine(std::chrono::milliseconds(PROCESS_TIMEOUT_MS));
    // The server names itself in its first line, and the URL is whatever follows " at ".
    ASSERT_TRUE(serving && serving->find(" at ") != std::string::npos);

    // The 4 skips the " at " separator.
    ProcessResult run = Run({"-G", "-d", DEVICE, "-b", "4700"}, serving->substr(serving->find(" at ") + 4));
    EXPECT_EQ(run.status, 0) << run.err;
    if (MEMORY_MEASURABLE) {
        // Peak memory in KiB times 1024 gives bytes, which must stay below the file's size. Under
        // a sanitizer the check is skipped.
        EXPECT_LT(static_cast<uint64_t>(run.peakMemoryKiB) * 1024, std::filesystem::file_size(file));
    }
    EXPECT_TRUE(ReadWholeFile(StoredFile("4700.bird")) == ReadWholeFile(file));
}

TEST_F(Acquisition, GetNamedBuild) {
    ProcessResult run = Run({"-G", "-d", DEVICE, "-b", "4567"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, VERSION_LINE + "Retrieving firmware for device with serial number " + DEVICE +
                           "\nRetrieving firmware build 4567\nRetrieving build 4567\n"
                           "Validating build 4567 with server\nBuild 4567 is valid\n");
    EXPECT_EQ(catalogue.Server().Requests(), (Requests{PingRequest(), QueryBuildRequest(DEVICE),
                                                       BuildListRequest(DEVICE), BirdRequest(DEVICE, 4567)}));
    EXPECT_EQ(ReadWholeFile(StoredFile("4567.bird")), ReadWholeFile(catalogue.BuildFile(4567)));
    EXPECT_EQ(SettingsEntries(StoredFile(".settings"))["LATEST_DOWNLOAD"], "4567.bird");
}

TEST_F(Acquisition, BuildTheServerDoesNotList) {
    ProcessResult run = Run({"-G", "-d", DEVICE, "-b", "9999"});
    EXPECT_EQ(run.status, 1);
    // With 9999 not listed, the updater never asks for its file and stores nothing.
    EXPECT_EQ(run.err, "No valid build 9999\n");
    EXPECT_EQ(catalogue.Server().Requests(),
              (Requests{PingRequest(), QueryBuildRequest(DEVICE), BuildListRequest(DEVICE)}));
    EXPECT_TRUE(StoredBirdFiles().empty());
}

// With -OVERRIDE the list is not consulted and the build is asked for anyway.
TEST_F(Acquisition, OverrideSkipsValidation) {
    ProcessResult run = Run({"-G", "-OVERRIDE", "-d", DEVICE, "-b", "9999"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Override specified, skipping validation of build 9999\n"), std::string::npos);
    // The server's own refusal text is passed through inside the message.
    EXPECT_EQ(run.err, "Download failed (bad answer: \"error: no build 9999 for " + DEVICE +
                           "\")\nFailed to retrieve a valid BIRD file\n");
    EXPECT_EQ(catalogue.Server().Requests(),
              (Requests{PingRequest(), QueryBuildRequest(DEVICE), BirdRequest(DEVICE, 9999)}));
}

struct DownloadFault {
    const char* name;
    const char* op;
    Fault fault;
    std::string birdAnswer; // replaces the "bird" answer when not empty
    std::string err;
};

// Every failed download ends with status 1, stores no file and leaves the settings without a latest
// download; the device's directory exists from before the server was asked for the current build.
TEST_F(Acquisition, DownloadFailures) {
    // Faults go to the current-build query ("qu"), the list ("builds") or the download ("bird");
    // an unreadable current build counts as build 0. The last case serves valid base64 that
    // decodes to text rather than a BIRD file.
    const DownloadFault cases[] = {
        {"no current build", "qu", Fault::STATUS_404, "",
         "No build information for device (HTTP status 404)\n"},
        {"current build unreadable", "qu", Fault::MALFORMED, "", "No valid build 0\n"},
        {"list refused", "builds", Fault::STATUS_500, "", "No valid build 4600 (HTTP status 500)\n"},
        {"transfer refused", "bird", Fault::STATUS_500, "",
         "Download failed (HTTP status 500)\nFailed to retrieve a valid BIRD file\n"},
        {"transfer empty", "bird", Fault::EMPTY, "",
         "Download failed (bad answer: empty)\nFailed to retrieve a valid BIRD file\n"},
        {"payload not base64", "bird", Fault::MALFORMED, "",
         "The download of build 4600 could not be decoded\n"},
        {"payload not a BIRD file", "bird", Fault::NONE, "ok\n" + Base64Of("this is no firmware") + "\n",
         "The download of build 4600 is not a BIRD file\n"},
    };
    for (const DownloadFault& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with a replacement answer set it on "bird"; the others set the fault on op.
        if (c.birdAnswer.empty())
            catalogue.Server().SetFault(c.op, c.fault);
        else
            catalogue.Server().SetAnswer("bird", 200, c.birdAnswer);
        ProcessResult run = Run({"-G", "-d", DEVICE});
        catalogue.Server().SetFault(c.op, Fault::NONE);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(StoredBirdFiles().empty());
        EXPECT_TRUE(std::filesystem::exists(StoredFile(".settings")));
        EXPECT_EQ(SettingsEntries(StoredFile(".settings")).count("LATEST_DOWNLOAD"), 0u);
    }
}

TEST_F(Acquisition, StoreWriteFailureRecordsNothing) {
    // A directory where the build's file would go makes the write fail with EISDIR.
    std::filesystem::create_directories(StoredFile("4600.bird"));
    ProcessResult run = Run({"-G", "-d", DEVICE});
    EXPECT_EQ(run.status, 1);
    // The message carries a positive number and ends with the path and the system's text for
    // EISDIR.
    EXPECT_TRUE(std::regex_match(run.err, std::regex("Failed to write file with [1-9][0-9]* \\(.*\\)\n")))
        << run.err;
    EXPECT_TRUE(run.err.ends_with(" (" + StoredFile("4600.bird") + ": " + strerror(EISDIR) + ")\n"))
        << run.err;
    // The directory is left as it was, and no latest download is recorded.
    EXPECT_TRUE(std::filesystem::is_directory(StoredFile("4600.bird")));
    EXPECT_EQ(SettingsEntries(StoredFile(".settings")).count("LATEST_DOWNLOAD"), 0u);
}

// The store answers -L without the server; names without ".bird" and files that are no BIRD file are
// listed without a version.
TEST_F(Acquisition, ListLocalBuilds) {
    std::filesystem::create_directories(DeviceDirectory());
    BirdWriter::WriteBytes(StoredFile("4567.bird"), ServedCatalogue::BuildBytes(4567, "1.2.3"));
    BirdWriter::WriteBytes(StoredFile("4600.bird"), ServedCatalogue::BuildBytes(4600, "1.10.0"));
    // A .bird file whose content is not a valid BIRD file, so it is listed without a version.
    WriteWholeFile(StoredFile("broken.bird"), std::string("bird\x01\x01", 6) + "not compressed");
    WriteWholeFile(StoredFile("notes.txt"), "bench unit");

    RefusingPort down;
    // A refusing server shows that -L reads only the store.
    ProcessResult run = Run({"-L", "-d", DEVICE}, down.Url());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(
        run.out,
        VERSION_LINE +
            BuildTable(DEVICE, {{"4600", "1.10.0"}, {"4567", "1.2.3"}, {"broken", ""}, {"notes.txt", ""}}));
    EXPECT_EQ(run.err, "");

    run = Run({"-L", "-d", UNKNOWN_DEVICE}, down.Url());
    EXPECT_EQ(run.status, 0);
    // A device with no directory in the store gets a message, still with status 0.
    EXPECT_EQ(run.out, VERSION_LINE + "No builds found for device [" + UNKNOWN_DEVICE + "]\n");
}

// -G runs before the listing commands, so the listing already sees the download.
TEST_F(Acquisition, GetThenListLocal) {
    // -L is given before -G, yet the table already lists the downloaded 4590.
    ProcessResult run = Run({"-L", "-G", "-d", DEVICE, "-b", "4590"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.ends_with("Build 4590 is valid\n" + BuildTable(DEVICE, {{"4590", "1.9.0"}})))
        << run.out;
}

} // namespace
