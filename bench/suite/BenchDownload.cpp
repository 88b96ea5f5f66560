// updater -G of builds of several sizes from the local update server, beside curl fetching the same
// URL: the time of each, and the peak memory of each beside the size of the server's answer.
#include "BenchServer.h"
#include "BenchStatistics.h"
#include "BenchSuite.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr uint32_t DEVICE_SERIAL = 0x6D0A1001;
// Peak memory comes back in KiB; dividing by this gives MiB, so 8192 KiB reads as 8 MiB.
constexpr double KIB_PER_MIB = 1024;
const char* const CURL = "/usr/bin/curl";

// The URL of the download the updater asked for last, as curl takes it.
std::string _downloadUrl(const BenchServer& server) {
    const std::string url = server.Url();
    const std::string origin = url.substr(0, url.find('/', url.find("//") + 2));
    const std::vector<std::string> requests = server.Requests();
    // Searches the newest requests first, so the last download the updater asked for wins.
    for (auto request = requests.rbegin(); request != requests.rend(); ++request) {
        if (request->find("op=bird") != std::string::npos) {
            // Joins the origin to what follows the first space of the recorded request.
            return origin + request->substr(request->find(' ') + 1);
        }
    }
    // Empty when no request carried op=bird; the caller treats that as a failed run.
    return {};
}

struct Figures {
    std::vector<double> seconds;
    std::vector<double> peakMiB;
};

} // namespace

std::vector<BenchRow> BenchDownload_Rows(const BenchSettings& settings, const BenchLauncher& launcher) {
    // A brief run measures one 1 MiB build, a full run 4 and 32 MiB.
    const std::vector<size_t> sizes = settings.brief ? std::vector<size_t>{1} : std::vector<size_t>{4, 32};
    std::vector<BenchRow> rows;
    BenchServer server;
    TempDirectory scratch;
    for (size_t mib : sizes) {
        // The build number equals the size in MiB, so each size is offered as a build of its own.
        const uint32_t build = uint32_t(mib);
        server.Offer(DEVICE_SERIAL, build,
                     BirdWriter()
                         .AddCode(BirdWriter::TYPE_FIRMWARE, 0, BirdWriter::PatternImage(mib << 20, build))
                         .AddInfo(build, "2.11." + std::to_string(build), DEVICE_SERIAL, "USBSwitch"),
                     false);
        Figures updater, curl;
        double answerMiB = -1;
        for (unsigned run = 0; run < settings.runs; ++run) {
            server.ClearStore("download");
            const LaunchResult got =
                server.RunUpdater(launcher, {"-G", "-d", BenchServer_Hex(DEVICE_SERIAL)}, "download");
            const std::string url = _downloadUrl(server);
            // Breaking keeps the runs measured so far; the medians below are taken over whatever
            // was gathered.
            if (got.status != 0 || url.empty()) {
                fprintf(stderr, "-G failed with status %d:\n%s%s\n", got.status, got.out.c_str(),
                        got.err.c_str());
                break;
            }
            updater.seconds.push_back(got.seconds);
            updater.peakMiB.push_back(double(got.peakMemoryKiB) / KIB_PER_MIB);
            const std::string answer = scratch / "answer";
            // curl writes the body to a scratch file, is given no extra environment and is bounded
            // at 600000 ms.
            const LaunchResult fetched = launcher.Run({CURL, "-sS", "-o", answer, url}, {}, 600000);
            std::error_code error;
            // The error_code forms report failures instead of throwing, so the file is removed
            // whichever way sizing went.
            const auto bytes = std::filesystem::file_size(answer, error);
            std::filesystem::remove(answer, error);
            if (fetched.status != 0 || bytes == 0) {
                fprintf(stderr, "curl %s failed with status %d: %s\n", url.c_str(), fetched.status,
                        fetched.err.c_str());
                break;
            }
            curl.seconds.push_back(fetched.seconds);
            curl.peakMiB.push_back(double(fetched.peakMemoryKiB) / KIB_PER_MIB);
            // Set from the last run that succeeded; stays -1 when none did.
            answerMiB = double(bytes) / (1 << 20);
        }
        const std::string what = "-G " + std::to_string(mib) + " MiB";
        // Each size gives three rows: the updater's time beside curl's, and the peak memory of
        // each beside the size of the answer.
        rows.push_back({what + ", time", BenchStatistics_Median(updater.seconds),
                        BenchStatistics_Median(curl.seconds), "s", "curl of the same URL"});
        rows.push_back({what + ", peak memory", BenchStatistics_Median(updater.peakMiB), answerMiB, "MiB",
                        "size of the answer"});
        rows.push_back({"curl of it, peak memory", BenchStatistics_Median(curl.peakMiB), answerMiB, "MiB",
                        "size of the answer"});
    }
    return rows;
}
