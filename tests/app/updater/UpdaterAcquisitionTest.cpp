/*
 * Tests how Updater gets BIRD files: downloading by serial and build or by chip fingerprint,
 * keeping a spinner turning while a transfer stalls, and load_bird choosing between a path it is
 * given, the local store and a download. The fixture joins an Updater to a ServedCatalogue server,
 * a temporary store and a RecordingDisplay that collects infos, errors and spinner states.
 * Downloaded builds land in the store as <serial>/<build>.bird, which the cases check on disk
 * along with the requests the server saw.
 */
#include "BirdFile.h"
#include "BirdWriter.h"
#include "HTTPRequest.h"
#include "RecordingDisplay.h"
#include "ServedCatalogue.h"
#include "ServerTestSupport.h"
#include "TempDirectory.h"
#include "Updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Requests = std::vector<std::string>;

// The device's serial written the way it appears in queries and in the name of its store
// directory.
const std::string DEVICE = ServedCatalogue::DEVICE_TEXT;

class UpdaterAcquisition : public ::testing::Test {
protected:
    std::string DeviceDirectory() { return store / DEVICE; }

    ServedCatalogue catalogue;
    TempDirectory store;
    RecordingDisplay display;
    // Declared after the members it uses, so that catalogue, store and display are built before
    // the Updater that reads them.
    Updater updater{catalogue.Url(), store.Path(), display};
};

TEST_F(UpdaterAcquisition, BuildTextMustStartWithDigits) {
    // Download_Firmware returns the build it fetched, or 0 on failure; a build text without
    // leading digits and a zero serial are both refused before any request is sent.
    EXPECT_EQ(updater.Download_Firmware(ServedCatalogue::DEVICE, "abc", true, false), 0u);
    EXPECT_EQ(display.errors, std::vector<std::string>{"Build number 'abc' must be an number"});
    EXPECT_EQ(updater.Download_Firmware(0, "", true, false), 0u);
    EXPECT_EQ(display.errors.back(), "Serial Number must be non-zero");
    EXPECT_TRUE(catalogue.Server().Requests().empty());

    // Only the leading digits count.
    EXPECT_EQ(updater.Download_Firmware(ServedCatalogue::DEVICE, "4567abc", false, true), 4567u);
    EXPECT_EQ(catalogue.Server().Requests().back(),
              "GET /cgi/u?bld=4567&fw=quorvanta&no_cal=true&op=bird&sn=" + DEVICE + "&");
}

TEST_F(UpdaterAcquisition, DownloadByChipIdentifier) {
    // A fingerprint download asks the server first with op=fix, then fetches the build named in
    // its answer and stores it under the device's directory.
    EXPECT_EQ(updater.Download_Firmware(Fingerprint{1, 2, 3, 4}, "", false), 4567u);
    Requests requests = catalogue.Server().Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), "GET /cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&");
    EXPECT_EQ(requests.back(), BirdRequest(DEVICE, 4567));
    EXPECT_TRUE(std::filesystem::exists(DeviceDirectory() + "/4567.bird"));

    EXPECT_EQ(updater.Download_Firmware(Fingerprint{9, 9, 9, 9}, "", false), 0u);
    // The error quotes the server's answer cut short with "...".
    EXPECT_EQ(display.errors.back(),
              "Failed to retrieve recovery information from Korvalen update server (bad "
              "answer: \"error: unknown fingerprint 00000009 0000...\")");
}

// While the transfer stalls the caller keeps the spinner turning, and stops it when the transfer ends.
TEST_F(UpdaterAcquisition, SpinnerTurnsWhileTheDownloadRuns) {
    // The limits are global and are put back straight after the call, before any ASSERT can end
    // the case and leave the short limits in place for later cases.
    HTTPRequest::Limits limits = HTTPRequest::GetLimits();
    HTTPRequest::SetLimits(QuickLimits(5000, 1));
    catalogue.Server().SetFault("bird", UpdateServer::Fault::HANG);
    EXPECT_EQ(updater.Download_Firmware(ServedCatalogue::DEVICE, "", false, false), 0u);
    HTTPRequest::SetLimits(limits);

    // Every recorded spinner state but the last is "running", and the last one stops it once the
    // transfer has ended.
    ASSERT_GE(display.spinner.size(), 4u);
    EXPECT_TRUE(std::all_of(display.spinner.begin(), display.spinner.end() - 1,
                            [](bool running) { return running; }));
    EXPECT_FALSE(display.spinner.back());
    ASSERT_EQ(display.errors.size(), 2u);
    EXPECT_EQ(display.errors[0], "Download failed (timed out: Operation too slow. Less than 1 bytes/sec "
                                 "transferred the last 1 seconds)");
    EXPECT_EQ(display.errors[1], "Failed to retrieve a valid BIRD file");
}

TEST_F(UpdaterAcquisition, LoadBirdFromAPathIgnoresTheStore) {
    std::string path = store / "given.bird";
    BirdWriter::WriteBytes(path, ServedCatalogue::BuildBytes(77, "7.7.7"));
    // A given path wins over the serial and build: build 77 loads although 4567 was asked for, and
    // no store directory is made and no request is sent.
    BirdFile file = updater.load_bird("Install", path, ServedCatalogue::DEVICE, 4567, true);
    EXPECT_EQ(file.GetBuild(), 77u);
    EXPECT_EQ(display.infos, std::vector<std::string>{"Install from Birdfile: " + path});
    EXPECT_FALSE(std::filesystem::exists(DeviceDirectory()));
    EXPECT_TRUE(catalogue.Server().Requests().empty());
}

TEST_F(UpdaterAcquisition, LoadBirdDownloadsAMissingBuildOnlyWhenAllowed) {
    try {
        // When downloading is not allowed, a build missing from the store throws "Error reading
        // birdfile" without contacting the server.
        updater.load_bird("Install", "", ServedCatalogue::DEVICE, 4590, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Error reading birdfile");
    }
    EXPECT_TRUE(catalogue.Server().Requests().empty());

    BirdFile file = updater.load_bird("Install", "", ServedCatalogue::DEVICE, 4590, true);
    EXPECT_EQ(file.GetVersion(), "1.9.0");
    EXPECT_EQ(catalogue.Server().Requests().back(), BirdRequest(DEVICE, 4590));
    EXPECT_NE(std::find(display.infos.begin(), display.infos.end(), "Downloading firmware build 4590"),
              display.infos.end());

    // Now stored: no second download.
    size_t requests = catalogue.Server().Requests().size();
    // The build is now in the store, so the request count stays the same.
    EXPECT_EQ(updater.load_bird("Install", "", ServedCatalogue::DEVICE, 4590, true).GetBuild(), 4590u);
    EXPECT_EQ(catalogue.Server().Requests().size(), requests);
}

// What an update reads from the store: a FIFO in place of a stored build is passed over at once, never
// waited on, and the build downloaded into its place; a FIFO named as the file to install is refused.
TEST_F(UpdaterAcquisition, LoadBirdNeverWaitsOnAFifo) {
    std::filesystem::create_directories(DeviceDirectory());
    const std::string stored = DeviceDirectory() + "/4590.bird";
    // A FIFO in place of the stored build is replaced by a regular file holding the downloaded
    // build.
    ASSERT_EQ(mkfifo(stored.c_str(), 0600), 0);
    EXPECT_EQ(updater.load_bird("Install", "", ServedCatalogue::DEVICE, 4590, true).GetVersion(), "1.9.0");
    EXPECT_TRUE(std::filesystem::is_regular_file(stored));

    const std::string given = store / "given.bird";
    ASSERT_EQ(mkfifo(given.c_str(), 0600), 0);
    EXPECT_THROW(updater.load_bird("Install", given, ServedCatalogue::DEVICE, 0, false), std::runtime_error);
}

TEST_F(UpdaterAcquisition, StoreThatCannotBeOpened) {
    // The store path names an ordinary file, so the store cannot be made there; Get_BuildListLocal
    // returns an empty list and reports the cause as one error.
    WriteWholeFile(store / "file", "");
    Updater broken(catalogue.Url(), store / "file", display);
    EXPECT_TRUE(broken.Get_BuildListLocal(ServedCatalogue::DEVICE).empty());
    EXPECT_EQ(display.errors,
              std::vector<std::string>{
                  "Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: UpdaterStore: " +
                  (store / "file") + " exists and is a file"});
}

} // namespace
