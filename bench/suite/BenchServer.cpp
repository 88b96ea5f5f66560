/*
 * BenchServer keeps one temporary directory with the update server's root under "server" and the
 * updater's stores beside it. The constructor creates that root and starts the server, so Offer
 * and RunUpdater always find a running server. Offer writes a build into the server's per-serial
 * directory and can copy it into the default store too. RunUpdater points the updater at this
 * server's URL and at one named store.
 */
#include "BenchServer.h"

#include "aPause.h"

#include <cstdio>
#include <filesystem>

namespace {

// Long enough for the slowest row on a busy machine; a run cut off here cannot be measured.
constexpr int RUN_BOUND_MS = 10 * 60 * 1000;

} // namespace

// Eight zero-padded uppercase hex digits, e.g. 0x1A2B3C4D gives "1A2B3C4D"; nine chars hold the
// digits and the terminator.
std::string BenchServer_Hex(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

BenchServer::BenchServer() {
    // The root has to exist before the server is started on it.
    std::filesystem::create_directories(temp_ / "server");
    UpdateServer::Options options;
    options.root = temp_ / "server";
    server_ = std::make_unique<UpdateServer>(options);
    server_->Start();
}

void BenchServer::Offer(uint32_t serial, uint32_t build, const BirdWriter& file, bool inStore) {
    const std::string device = temp_ / ("server/" + BenchServer_Hex(serial));
    std::filesystem::create_directories(device);
    const std::string name = std::to_string(build) + ".bird";
    file.Write(device + "/" + name);
    // Each Offer rewrites "current", so the device's last offered build is the one the server
    // names.
    WriteWholeFile(device + "/current", std::to_string(build) + "\n");
    if (inStore) {
        const std::string stored = temp_ / ("store/updater/" + BenchServer_Hex(serial));
        std::filesystem::create_directories(stored);
        // Overwriting lets a build offered again replace the copy already in the store.
        std::filesystem::copy_file(device + "/" + name, stored + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

void BenchServer::ClearStore(const std::string& name) const {
    std::filesystem::remove_all(temp_ / name);
}

LaunchResult BenchServer::RunUpdater(const BenchLauncher& launcher, std::vector<std::string> arguments,
                                     const std::string& store) const {
    arguments.insert(arguments.begin(), UPDATER_PATH);
    // The command line ends up as UPDATER_PATH, the caller's arguments, then -u URL -i STORE.
    arguments.insert(arguments.end(), {"-u", Url(), "-i", temp_ / store});
    return launcher.Run(arguments, {aPAUSE_PERCENT_ENV "=100"}, RUN_BOUND_MS);
}
