/*
 * Builds the fixtures the end-to-end update tests share: BIRD files of a given build, the flash
 * contents a correct install must leave, and a local update server with the updater's store in one
 * temporary directory. ServerRig makes the server root and an empty fingerprint file, then starts
 * the server. Its path helpers create directories as they name them, so callers can write to the
 * returned paths at once. UpdateRig adds a simulated device carrying an upgrade entity, and its
 * Update prefixes the device arguments to Run, which appends the server and store.
 */
#include "UpdateRig.h"

#include "BirdFile.h"
#include "SimFirmwareBuild.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace qvtest {

namespace {

constexpr uint32_t LOADER_ADDRESS = 0x20000000;
constexpr int UPDATE_TIMEOUT_MS = 90000;

} // namespace

// Eight upper-case hex digits, zero-padded: 0x1A2B3C4D gives "1A2B3C4D" and 0x100 gives
// "00000100"; nine bytes leave room for the terminator.
std::string Hex(uint32_t serial) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

BirdWriter MakeBird(uint32_t build, const std::string& model, uint32_t serial) {
    // The build is stamped into the first firmware block, and the other images are seeded with
    // build+1000 and build+2000, so the three images differ from one another and from those of
    // other builds.
    Bytes firmware = BirdWriter::PatternImage(3000, build);
    qvsim::StampBuild(firmware, build);
    BirdWriter writer;
    writer.AddCode(BirdWriter::TYPE_LOADER, LOADER_ADDRESS, BirdWriter::PatternImage(600, build + 1000))
        .AddCode(BirdWriter::TYPE_FIRMWARE, FIRMWARE_ADDRESS, firmware)
        .AddCode(BirdWriter::TYPE_FIRMWARE, SECOND_BLOCK_ADDRESS, BirdWriter::PatternImage(700, build + 2000))
        .AddInfo(build, "2.11." + std::to_string(build), serial, model);
    // A serial of 0 marks a generic file: it gets the places where the updater writes the device's
    // serial number, and a file for one device has none.
    if (serial == 0)
        writer.AddSerialOffsets(SERIAL_ADDRESS, DESCRIPTOR_ADDRESS);
    return writer;
}

Flash ExpectedFlash(const std::string& path, uint32_t serial) {
    BirdFile file(path);
    // Personalised the way the updater does it, only for a generic file; only firmware blocks are
    // kept, so the loader image never appears in the expected flash.
    if (file.hasSerialNumberBlock)
        file.ReplaceSerialNumber(serial);
    Flash flash;
    for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_FIRMWARE))
        flash[block.address] = Bytes(block.Image(), block.Image() + block.ImageLength());
    return flash;
}

bool FirmwareBegun(const qvsim::SimRecord& record) {
    // The first PREPARE is for the loader's block, so a second one means the first firmware block
    // has started.
    return std::count_if(record.received.begin(), record.received.end(), [](const qvsim::SimPacket& packet) {
               return packet.data[0] == qvsim::SimUpgradeEntity::COMMAND &&
                      packet.data[1] == qvsim::SimUpgradeEntity::STEP_PREPARE;
           }) >= 2;
}

ServerRig::ServerRig() : store(temp / "store"), fingerprints(temp / "fingerprints") {
    std::filesystem::create_directories(Root());
    // The server starts knowing no fingerprint until a case maps one.
    WriteWholeFile(fingerprints, "");
    UpdateServer::Options options;
    options.root = Root().string();
    options.fingerprintFile = fingerprints;
    server = std::make_unique<UpdateServer>(options);
    server->Start();
}

UpdateRig::UpdateRig()
    : network({DEVICE_SERIAL, 2, DEVICE_MODEL, 0x2B000064, 100, "bench switch"}),
      upgrade(qvsim::SimUpgradeEntity::Install(network.device.Module(), *network.entities.info,
                                               UpgradeSettings())) {}

qvsim::SimUpgradeSettings UpgradeSettings() {
    qvsim::SimUpgradeSettings settings;
    settings.blockSize = 1024;
    settings.start = qvsim::SimLoaderStart::Restart;
    return settings;
}

qvsim::SimUpgradeSettings RoutedUpgradeSettings() {
    qvsim::SimUpgradeSettings settings = UpgradeSettings();
    // Keeps the link up across the loader start and the reboot, as a module behind a router does.
    settings.start = qvsim::SimLoaderStart::Keep;
    settings.rebootDrops = false;
    return settings;
}

std::filesystem::path ServerRig::Root() const {
    return std::filesystem::path(temp.Path()) / "server";
}

std::string ServerRig::ServerFile(uint32_t build, uint32_t serial) const {
    std::filesystem::create_directories(Root() / Hex(serial));
    return (Root() / Hex(serial) / (std::to_string(build) + ".bird")).string();
}

std::string ServerRig::DeviceDirectory(uint32_t serial) const {
    return store + "/updater/" + Hex(serial);
}

std::string ServerRig::StoreFile(uint32_t build, uint32_t serial) const {
    std::filesystem::create_directories(DeviceDirectory(serial));
    return DeviceDirectory(serial) + "/" + std::to_string(build) + ".bird";
}

void ServerRig::SetCurrentBuild(uint32_t build, uint32_t serial) const {
    WriteWholeFile((Root() / Hex(serial) / "current").string(), std::to_string(build) + "\n");
}

void ServerRig::MapFingerprint(const Fingerprint& fingerprint, uint32_t serial, uint32_t build) const {
    WriteWholeFile(fingerprints, Hex(fingerprint[0]) + " " + Hex(fingerprint[1]) + " " + Hex(fingerprint[2]) +
                                     " " + Hex(fingerprint[3]) + " " + Hex(serial) + " " +
                                     std::to_string(build) + "\n");
}

std::string ServerRig::SettingsPath(uint32_t serial) const {
    return DeviceDirectory(serial) + "/.settings";
}

void ServerRig::WriteSettings(const std::string& text, uint32_t serial) const {
    std::filesystem::create_directories(DeviceDirectory(serial));
    WriteWholeFile(SettingsPath(serial), text);
}

std::string ServerRig::Settings(uint32_t serial) const {
    return ReadWholeFile(SettingsPath(serial));
}

ProcessResult UpdateRig::Update(const std::vector<std::string>& arguments, uint32_t serial) {
    // The device arguments come first and the caller's after, ahead of the -u and -i that Run
    // appends.
    std::vector<std::string> all = {"-U", "-d", Hex(serial)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return Run(all);
}

void HeldUpdate::HoldUpdatesInTheirFirmware() {
    MakeBird(120).Write(StoreFile(120));
    qvsim::SimUpgradeFaults unansweredSums;
    // Only the firmware's sums go unanswered, so the loader block still completes and the run
    // stalls in the first firmware block.
    unansweredSums.silent[qvsim::SimUpgradeEntity::STEP_SUM] = qvsim::SimUpgradeFaults::ALWAYS;
    unansweredSums.firmwareOnly = true;
    upgrade->SetFaults(unansweredSums);
}

ProcessResult ServerRig::Run(const std::vector<std::string>& arguments,
                             const std::function<void(pid_t)>& started) {
    std::vector<std::string> all = arguments;
    all.insert(all.end(), {"-u", server->Url(), "-i", store});
    std::vector<std::string> entries = environment;
    // The pause setting rides in the environment after the case's own entries; every run is
    // stopped after 90 seconds.
    entries.push_back(pauses);
    return RunProcess(UPDATER_PATH, all, UPDATE_TIMEOUT_MS, entries, started);
}

} // namespace qvtest
