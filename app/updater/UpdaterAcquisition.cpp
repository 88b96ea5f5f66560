/*
 * Gets firmware from the update server into the store and reads it back. Download_Firmware checks
 * the build text and serial number, pings the server, asks it for the device's build and firmware,
 * checks the build against the server's list unless overridden, and then streams the payload on a
 * worker thread into a replacement file. That file takes its "<build>.bird" name only once the
 * payload has decoded into a whole BIRD file, and only then are the latest download and its date
 * saved in the device's settings. The fingerprint overload first asks the server which device and
 * build a chip belongs to. load_bird reads a given path or a stored build, downloading it first
 * when allowed, and sets lastFirmwareFile before reading so that _bird_load_failed can name the
 * file.
 */
#include "Updater.h"

#include "AtomicFile.h"
#include "BirdFile.h"
#include "BirdFileCheck.h"
#include "BirdImageCheck.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "PayloadWriter.h"
#include "SerialText.h"
#include "ServerFailure.h"
#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Level = UpdaterDisplayInterface::Level;

const char* const DOWNLOAD_LABEL = "Downloading";
// While the download thread runs, the spinner is advanced at this period.
constexpr std::chrono::milliseconds SPINNER_PERIOD(100);

// The leading decimal digits of text; none when there are none or they do not fit 32 bits.
std::optional<uint32_t> _leading_number(const std::string& text) {
    uint32_t value = 0;
    // from_chars takes only the leading digits: "1234abc" gives 1234, while "abc", "+5" or " 5"
    // give invalid_argument and "5000000000" gives result_out_of_range, both of which return none.
    // The end pointer is not used.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc())
        return std::nullopt;
    return value;
}

bool _server_answers(UpdaterDisplayInterface& display, const std::string& url) {
    // The ping comes first, so a server that does not answer is reported with the thread's last
    // failure before anything else is tried.
    if (UpdateServerRequest::ping(url))
        return true;
    ShowServerFailure(display, "Server request failed for " + url);
    return false;
}

// What the download thread needs; it feeds only the payload writer and writes only failure and result,
// and the caller reads them only after joining the thread.
struct DownloadJob {
    // Set exactly once, at the end of the thread, whether GetBuild returned or threw, so the
    // caller's wait always ends.
    std::promise<bool> result;
    uint32_t serialNumber;
    std::string firmware;
    std::string buildText;
    // Null in the job's initializer; _download_into_store points it at its own writer before the
    // thread starts.
    PayloadWriter* payload;
    std::string url;
    bool noCalibration;
    std::string failure;
    aErr failureCode = aErrNone;
};

void _download_thread(DownloadJob* job) {
    bool downloaded = false;
    try {
        PayloadWriter& payload = *job->payload;
        downloaded = UpdateServerRequest::GetBuild(
            job->serialNumber, job->firmware, job->buildText,
            [&payload](const char* text, size_t length) { payload.Take(text, length); }, job->url,
            job->noCalibration);
        // Read on the download thread itself because the last failure is kept per calling thread;
        // the caller's thread would not see it.
        job->failure = UpdateServerRequest::LastFailure();
        job->failureCode = UpdateServerRequest::LastFailureCode();
    } catch (const std::exception& error) {
        Log::log(DEBUG_Updater, "Download_Firmware: %s\n", error.what());
        job->failure = error.what();
        // An exception carries no server code, so the general I/O code stands in.
        job->failureCode = aErrIO;
    }
    job->result.set_value(downloaded);
}

// The transfer size is unknown in advance, so a spinner shows that the download is still alive.
bool _download_with_spinner(UpdaterDisplayInterface& display, DownloadJob& job) {
    // The future is taken before the thread can call set_value.
    std::future<bool> result = job.result.get_future();
    std::thread worker(_download_thread, &job);
    display.update_spinner(true, DOWNLOAD_LABEL);
    while (result.wait_for(SPINNER_PERIOD) != std::future_status::ready)
        display.update_spinner(true, DOWNLOAD_LABEL);
    display.update_spinner(false, DOWNLOAD_LABEL);
    // Joined before the result is read, so the job's failure fields are complete when the caller
    // looks at them.
    worker.join();
    return result.get();
}

// A server may end an answer early without saying so (no length announced, the connection closed at a
// line's end), so only a payload that makes a whole BIRD file counts as a build.
bool _is_whole_bird(UpdaterDisplayInterface& display, uint32_t build, const BirdStreamScan& scan) {
    if (!scan.IsBird()) {
        display.message(Level::ERROR, "The download of build %u is not a BIRD file", build);
        return false;
    }
    std::string problem = BirdStructureProblem(scan.WellFormed(), scan.Blocks());
    if (!problem.empty()) {
        display.message(Level::ERROR, "The download of build %u is not a whole BIRD file: %s", build,
                        problem.c_str());
        return false;
    }
    return true;
}

// Downloads the build straight into a file beside "<build>.bird" in the device's directory, which takes
// that name only once the download has been found whole.
bool _download_into_store(UpdaterDisplayInterface& display, UpdaterStoreItem& device, uint32_t build,
                          const std::string& fileName, DownloadJob& job) {
    ReplacementFile file(device.PathOf(fileName));
    PayloadWriter payload(file);
    // The writer lives in this frame; it outlives the thread because _download_with_spinner joins
    // before returning.
    job.payload = &payload;
    bool downloaded = _download_with_spinner(display, job);
    if (!downloaded)
        ShowServerFailure(display, "Download failed", job.failure, job.failureCode);
    // A transfer the server reported as successful but that delivered no payload is rejected too,
    // only without the server failure line.
    if (!downloaded || !payload.Received()) {
        display.message(Level::ERROR, "Failed to retrieve a valid BIRD file");
        return false;
    }
    // Checked in order: decoding first, then whether the decoded stream is a BIRD file at all,
    // then whether it is whole.
    if (!payload.Decoded()) {
        display.message(Level::ERROR, "The download of build %u could not be decoded", build);
        return false;
    }
    if (!_is_whole_bird(display, build, payload.Scan()))
        return false;
    // Only here does the file take its final name; every earlier return leaves the name untouched.
    if (!file.Commit()) {
        int systemError = file.SystemError();
        display.message(Level::ERROR, "Failed to write file with %d (%s%s%s)", file.Result(),
                        device.PathOf(fileName).c_str(), systemError != 0 ? ": " : "",
                        systemError != 0 ? strerror(systemError) : "");
        return false;
    }
    return true;
}

std::string _stored_version(const std::string& path) {
    // The header is verified before the file is parsed; an empty version that was read is returned
    // as is, without the "could not" log.
    if (BirdFile::VerifyFile(path)) {
        try {
            std::string version = BirdFile(path).GetVersion();
            if (!version.empty())
                Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: %s\n", path.c_str(),
                         version.c_str());
            return version;
        } catch (const std::runtime_error&) {
            // A good header over a broken body: listed without a version, like any other unreadable file.
        }
    }
    Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
    return "";
}

} // namespace

uint32_t Updater::_number_or_zero(const std::string& text) {
    // "12a" gives 12; "x" or an out-of-range number gives 0 and a log line.
    std::optional<uint32_t> value = _leading_number(text);
    if (!value)
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
    return value.value_or(0);
}

uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& build, bool override,
                                    bool noCalibration) {
    uint32_t buildNumber = 0;
    // Empty text means the server's current build. Text with no leading digits is rejected, but
    // "42xyz" is taken as 42. The build text is checked before the serial number.
    if (!build.empty()) {
        std::optional<uint32_t> number = _leading_number(build);
        if (!number) {
            display.message(Level::ERROR, "Build number '%s' must be an number", build.c_str());
            return 0;
        }
        buildNumber = *number;
    }
    if (serial == 0) {
        display.message(Level::ERROR, "Serial Number must be non-zero");
        return 0;
    }
    if (!_server_answers(display, serverUrl))
        return 0;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Download_Firmware");
    if (!store)
        return 0;
    // A device that is not in the store yet is only logged; AddDevice creates its directory and
    // throws std::runtime_error when it cannot.
    if (!store->FindDevice(serial))
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    UpdaterStoreItem device;
    try {
        device = store->AddDevice(serial);
    } catch (const std::runtime_error&) {
        display.message(Level::ERROR, "Could not create directory for storing BIRD file");
        return 0;
    }

    std::string serverBuild;
    std::string firmware;
    // Asked even when a build was given, because the firmware name it returns is needed for the
    // download itself.
    if (!UpdateServerRequest::QueryBuild(serial, serverBuild, firmware, serverUrl)) {
        ShowServerFailure(display, "No build information for device");
        return 0;
    }
    // With no build given and a server build of "1234", buildNumber becomes 1234; a server text
    // with no leading digits gives 0.
    if (buildNumber == 0)
        buildNumber = _number_or_zero(serverBuild);
    display.message(Level::INFO, "Retrieving build %u", buildNumber);
    if (override) {
        display.message(Level::INFO, "Override specified, skipping validation of build %u", buildNumber);
    } else {
        display.message(Level::INFO, "Validating build %u with server", buildNumber);
        if (!_valid_build(serial, buildNumber, serverUrl)) {
            // A note only when the list could not be had; a list without the build needs none.
            ShowServerFailure(display, "No valid build " + std::to_string(buildNumber));
            return 0;
        }
        display.message(Level::INFO, "Build %u is valid", buildNumber);
    }

    // Build 1234 is stored as "1234.bird".
    std::string fileName = std::to_string(buildNumber) + BIRD_FILE_EXTENSION;
    // Aggregate order: promise, serial number, firmware, build text, payload, URL, noCalibration,
    // failure, with failureCode left at its default. The build goes to the server as the number
    // rewritten as text, so "42xyz" is sent as "42".
    DownloadJob job{{}, serial, firmware, std::to_string(buildNumber), nullptr, serverUrl, noCalibration, {}};
    if (!_download_into_store(display, device, buildNumber, fileName, job))
        return 0;
    // Recorded only once the whole file is in place.
    device.settings.Add(KEY_LATEST_DOWNLOAD, fileName);
    device.settings.Add(KEY_LAST_DOWNLOAD_DATE, KeyValueStore::CurrentTimeText());
    device.settings.Save();
    // Set only after a committed download; a failed download leaves the previous value.
    lastFirmwareFile = {buildNumber, device.PathOf(fileName)};
    return buildNumber;
}

uint32_t Updater::Download_Firmware(const Fingerprint& fingerprint, const std::string& build, bool override) {
    // Unlike the serial-number overload, text with no leading digits becomes 0 here and so falls
    // back to the server's build, for example "abc" giving serverBuild.
    uint32_t buildNumber = build.empty() ? 0 : _number_or_zero(build);
    uint32_t serial = 0;
    uint32_t serverBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint, serial, serverBuild, serverUrl)) {
        ShowServerFailure(display, "Failed to retrieve recovery information from Korvalen update server");
        return 0;
    }
    if (buildNumber == 0)
        buildNumber = serverBuild;
    // The build goes back as decimal text; the server-named serial then passes through the full
    // download path, calibration included.
    return Download_Firmware(serial, std::to_string(buildNumber), override, false);
}

std::optional<Updater::BuildList> Updater::Get_BuildList(uint32_t serial) {
    if (!_server_answers(display, serverUrl))
        return std::nullopt;
    BuildList builds;
    // Reached only after the ping, so a failure here concerns the list request itself.
    if (!UpdateServerRequest::GetBuildList(serial, builds, serverUrl)) {
        ShowServerFailure(display, "Failed to retrieve builds for " + SerialText(serial));
        return std::nullopt;
    }
    return builds;
}

std::optional<std::string> Updater::Get_JWT(uint32_t serial) {
    if (!_server_answers(display, serverUrl))
        return std::nullopt;
    std::string token;
    if (!UpdateServerRequest::GetDeviceJWT(serial, token, serverUrl)) {
        ShowServerFailure(display, "Failed to retrieve jwt for " + SerialText(serial));
        return std::nullopt;
    }
    return token;
}

Updater::BuildList Updater::Get_BuildListLocal(uint32_t serial) {
    BuildList builds;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Get_BuildListLocal");
    if (!store)
        return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem& item : items) {
        // "1234.bird" gives the key "1234"; a name without the extension is kept whole, because
        // find returns npos.
        std::string key = item.name.substr(0, item.name.find(BIRD_FILE_EXTENSION));
        // A file that fails verification or parsing is listed with an empty version.
        builds.emplace(key, _stored_version(BuildPath({item.base.c_str(), item.name.c_str()})));
    }
    return builds;
}

bool Updater::_valid_build(uint32_t serial, uint32_t build, const std::string& url) {
    BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url))
        return false;
    // Matched by leading number, so "1234-rc" and "01234" both match build 1234.
    for (const auto& [buildText, version] : builds)
        if (_number_or_zero(buildText) == build)
            return true;
    return false;
}

void Updater::_bird_load_failed() {
    const std::string& path = lastFirmwareFile.path;
    // When the file gives no cause, the general I/O code and "it could not be read" are shown
    // instead.
    const BirdLoadProblem problem = BirdFileUnreadable(path);
    display.failure(problem.cause.empty() ? aErr(aErrIO) : problem.code, "Failed to load bird file",
                    path + ": " + (problem.cause.empty() ? "it could not be read" : problem.cause));
}

BirdFile Updater::load_bird(const std::string& action, const std::string& birdFile, uint32_t serial,
                            uint32_t build, bool downloadMissing) {
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "load_bird");
    // Without a store an empty BirdFile is returned, even for a file given by path.
    if (!store)
        return BirdFile();
    if (!birdFile.empty()) {
        // Build 0 marks a file given by path.
        lastFirmwareFile = {0, birdFile};
        display.message(Level::INFO, "%s from Birdfile: %s", action.c_str(), birdFile.c_str());
        return BirdFile(birdFile);
    }
    // A std::runtime_error from AddDevice is not caught here and leaves load_bird.
    UpdaterStoreItem device = store->AddDevice(serial);
    display.message(Level::INFO, "%s firmware with build: %u", action.c_str(), build);
    std::string fileName = std::to_string(build) + BIRD_FILE_EXTENSION;
    // Named before it is read, so that a failure can tell which file it was.
    lastFirmwareFile = {build, device.PathOf(fileName)};
    try {
        return device.ReadBirdFile(fileName);
    } catch (const std::runtime_error&) {
        // Without downloading, the read error is rethrown under a general message.
        if (!downloadMissing)
            throw std::runtime_error("Error reading birdfile");
    }
    display.message(Level::INFO, "Downloading firmware build %u", build);
    // The download's result is not checked. When it failed, the second read throws, and
    // lastFirmwareFile still names the file from the first attempt. Because override is false, the
    // build is validated with the server first.
    Download_Firmware(serial, std::to_string(build), false, false);
    return device.ReadBirdFile(fileName);
}
