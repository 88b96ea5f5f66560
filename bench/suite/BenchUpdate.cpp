// updater -U of firmware of several sizes, in the packet form and as UEI byte strings on a pooled link,
// beside the round trips the device answered times a bare round trip; and the time the process takes to
// end after its last line.
#include "BenchUpdate.h"

#include "BenchServer.h"
#include "BenchStatistics.h"
#include "SimFirmwareBuild.h"
#include "SimUpgradeOptions.h"

#include <cstdio>

namespace {

constexpr uint32_t DEVICE_SERIAL = 0x1A2B3C4D;
constexpr uint8_t MODEL = 13;
const char* const MODEL_NAME = "USBSwitch";
// Code blocks carry these as their load addresses; the loader is a fixed 600-byte image.
constexpr uint32_t LOADER_ADDRESS = 0x20000000;
constexpr uint32_t FIRMWARE_ADDRESS = 0x00010000;
constexpr size_t LOADER_BYTES = 600;

struct Form {
    const char* name;
    const char* upgrade; // as qv-sim-device's --upgrade takes it
};

// Each size is installed once per entry here, so every size gives two rows.
const Form FORMS[] = {{"packet form", "block=1024"}, {"UEI + pooled", "block=1024,uei,pooled"}};

// The build number seeds the firmware image and is stamped into it; the loader is seeded with
// build + 1 so its bytes differ from the firmware's. For build 256 the info names version
// "2.11.256".
BirdWriter _firmware(uint32_t build, size_t bytes) {
    std::vector<uint8_t> image = BirdWriter::PatternImage(bytes, build);
    qvsim::StampBuild(image, build);
    BirdWriter file;
    file.AddCode(BirdWriter::TYPE_LOADER, LOADER_ADDRESS, BirdWriter::PatternImage(LOADER_BYTES, build + 1))
        .AddCode(BirdWriter::TYPE_FIRMWARE, FIRMWARE_ADDRESS, image)
        .AddInfo(build, "2.11." + std::to_string(build), DEVICE_SERIAL, MODEL_NAME);
    return file;
}

// Integer division: 1024 gives "1 MiB", 256 gives "256 KiB", 1536 gives "1 MiB".
std::string _size(size_t kib) {
    return kib >= 1024 ? std::to_string(kib / 1024) + " MiB" : std::to_string(kib) + " KiB";
}

struct Run {
    // Below 0 marks a failed install; roundTrips then stays 0.
    double seconds = -1;
    double quietSeconds = -1;
    size_t roundTrips = 0;
};

// One install on a fresh device that takes the form; seconds below 0 when it failed.
Run _install(const BenchServer& server, const BenchLauncher& launcher, const BenchUpdateWay& way,
             const Form& form) {
    // A new device for every run, so its answered-request count and the upgrade's reboots belong
    // to this run alone.
    qvtest::NetworkDevice device({DEVICE_SERIAL, 2, MODEL, 0x2B000064, 100, "bench switch"});
    auto upgrade =
        qvsim::SimUpgradeOptions::Parse(form.upgrade).Install(device.device.Module(), device.entities);
    // Held until this function returns, which keeps whatever attach gave alive through the whole
    // updater run.
    const std::shared_ptr<void> attached = way.attach ? way.attach(device, upgrade) : nullptr;
    const LaunchResult result = server.RunUpdater(launcher, {"-U", "-d", BenchServer_Hex(DEVICE_SERIAL)});
    Run run;
    // A zero status is not enough: the upgrade must also have rebooted the device exactly once.
    if (result.status != 0 || upgrade->Events().reboots != 1) {
        fprintf(stderr, "%s-U (%s) failed with status %d:\n%s%s\n", way.prefix.c_str(), form.name,
                result.status, result.out.c_str(), result.err.c_str());
        return run;
    }
    run.seconds = result.seconds;
    run.quietSeconds = result.quietSeconds;
    // The device's count of answered requests, which the row multiplies by the bare round trip to
    // get its floor.
    run.roundTrips = device.device.Record().requestsAnswered;
    return run;
}

} // namespace

BenchUpdateResult BenchUpdate_Installs(const BenchSettings& settings, const BenchUpdateWay& way,
                                       const BenchLauncher& launcher) {
    // One server for every size and form; each Offer replaces the previous build as current.
    BenchServer server;
    BenchUpdateResult result;
    std::vector<double> quiet;
    bool allDone = true;
    for (size_t kib : way.sizesKiB) {
        // The build number is the size in KiB, so every size is a distinct build.
        const uint32_t build = uint32_t(kib);
        // inStore true, so the default store already holds the file before the first install.
        server.Offer(DEVICE_SERIAL, build, _firmware(build, kib * 1024), true);
        for (const Form& form : FORMS) {
            std::vector<double> seconds;
            std::vector<double> roundTrips;
            for (unsigned i = 0; i < settings.runs; ++i) {
                const Run run = _install(server, launcher, way, form);
                // The first failure ends this form's runs and drops its times, and it marks the
                // quiet median as failed.
                if (run.seconds < 0) {
                    seconds.clear();
                    allDone = false;
                    break;
                }
                seconds.push_back(run.seconds);
                roundTrips.push_back(double(run.roundTrips));
                // Quiet times are pooled over every size and form into the one median returned.
                quiet.push_back(run.quietSeconds);
            }
            const double trips = BenchStatistics_Median(roundTrips);
            char floorWhat[96];
            snprintf(floorWhat, sizeof floorWhat, "%.0f round trips x bare ping-pong", trips);
            // Floor in seconds, e.g. 300 round trips at 50 µs each give 300 × 50 / 1e6 = 0.015 s.
            result.rows.push_back({way.prefix + "-U " + _size(kib) + ", " + form.name,
                                   BenchStatistics_Median(seconds), trips * way.roundTripMicros / 1e6, "s",
                                   floorWhat});
        }
    }
    // One failed install anywhere makes quietSeconds -1.
    result.quietSeconds = allDone ? BenchStatistics_Median(quiet) : -1;
    return result;
}

std::vector<BenchRow> BenchUpdate_Rows(const BenchSettings& settings, const BenchFloors& floors,
                                       const BenchLauncher& launcher) {
    // The brief form drops the 1 MiB install.
    const std::vector<size_t> sizes =
        settings.brief ? std::vector<size_t>{64, 256} : std::vector<size_t>{64, 256, 1024};
    // No prefix, the TCP round-trip floor and no attach: these installs reach the device over TCP.
    BenchUpdateResult installs =
        BenchUpdate_Installs(settings, {"", floors.roundTripMicros, sizes, {}}, launcher);
    // Seconds become milliseconds, and the wake floor goes from microseconds to milliseconds; a
    // failed run keeps -1.
    installs.rows.push_back({"link stop: last line of -U to process exit",
                             installs.quietSeconds < 0 ? -1 : installs.quietSeconds * 1000,
                             floors.wakeMicros / 1000, "ms", "condition-variable wake-up"});
    return installs.rows;
}
