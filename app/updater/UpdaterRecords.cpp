#include "Updater.h"

#include "BirdFileCheck.h"
#include "FileDigest.h"
#include "KeyValueStore.h"
#include "Module.h"
#include "PrintableText.h"
#include "ResultPrinters.h"
#include "SerialText.h"
#include "StoredDevice.h"
#include "UpdateAttempt.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"
#include "aDefs.h"

#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using Korvalen::Quorvanta::Module;

namespace {

using Level = UpdaterDisplayInterface::Level;

// How far a process's start, known to the clock tick from a boot time known to the second, may seem to
// follow the start of the attempt it made.
constexpr time_t START_SLACK_SECONDS = 2;

// "USB" or "TCPIP ADDRESS:PORT", and " via router SERIAL" for a module behind a router.
std::string _transport_text(const DeviceInfo& device) {
    std::string text = updater_detail::_link_type_name(device.type);
    if (device.type == TCPIP)
        text += " " + updater_detail::_ip_address_text(device) + ":" + std::to_string(device.ip.ipPort);
    if (device.i2cAddress != 0)
        text += " via router " + SerialText(device.routerSerialNumber);
    return text;
}

// Why the settings of a device could not be written, empty when they were.
std::string _record_device(UpdaterStore& store, const DeviceInfo& device) {
    try {
        UpdaterStoreItem item = store.AddDevice(device.serialNumber);
        KeyValueStore& settings = item.settings;
        settings.Add(Updater::KEY_DISCOVERED_MODEL, aDefs_GetModelName(device.model));
        settings.Add(Updater::KEY_DISCOVERED_VERSION, std::to_string(device.versionMajor) + "." +
                                                          std::to_string(device.versionMinor) + "." +
                                                          std::to_string(device.versionPatch));
        settings.Add(Updater::KEY_DISCOVERED_BUILD, std::to_string(device.buildNumber));
        // A name is whatever the device was given: it must stay on its line.
        settings.Add(Updater::KEY_DISCOVERED_NAME, updater_detail::_printable_text(device.deviceName, false));
        settings.Add(Updater::KEY_DISCOVERED_TRANSPORT, _transport_text(device));
        settings.Add(Updater::KEY_LAST_DISCOVERY_DATE, KeyValueStore::CurrentTimeText());
        settings.Save();
        if (!settings.IsModified())
            return "";
        return settings.GetPath() + ": " +
               (settings.SaveError() != 0 ? std::strerror(settings.SaveError()) : "it could not be written");
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// The start of a process in seconds since the epoch; 0 when there is no such process.
time_t _process_start(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return 0;
    // The name, in parentheses, may hold anything; the fields after it are plain. The start is the 22nd
    // field, the 20th after the name's.
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos)
        return 0;
    const char* field = text.c_str() + nameEnd + 1;
    for (int skip = 0; skip < 19 && field != nullptr; ++skip)
        field = std::strchr(field + 1, ' ');
    std::ifstream system("/proc/stat");
    std::string line;
    long long boot = 0;
    while (std::getline(system, line))
        if (line.rfind("btime ", 0) == 0)
            boot = std::stoll(line.substr(6));
    if (field == nullptr || boot == 0)
        return 0;
    return static_cast<time_t>(boot + std::strtoll(field, nullptr, 10) / sysconf(_SC_CLK_TCK));
}

// Whether the process that started the attempt runs still: one with its id that began before the
// attempt did (a later one merely has the id again).
bool _still_running(const HistoryRecord& attempt) {
    const long pid = attempt.value("pid", 0L);
    struct tm started {};
    const std::string startedText = attempt.value("started", "");
    if (pid <= 0 || strptime(startedText.c_str(), "%Y-%m-%dT%H:%M:%S", &started) == nullptr)
        return false;
    const time_t processStart = _process_start(pid);
    return processStart != 0 && processStart <= timegm(&started) + START_SLACK_SECONDS;
}

// What the attempt installs, or tried to: its build, the file and the SHA-256 of the file as it is on disk
// (a generic image is personalised in memory only). A file given by its path tells its build itself, and
// the device it was made for, when the attempt does not know it yet (device 0), in fileSerial.
HistoryRecord _firmware_facts(const Updater::FirmwareFile& file, uint32_t device, uint32_t& fileSerial) {
    HistoryRecord facts = HistoryRecord::object();
    if (file.path.empty())
        return facts;
    uint32_t build = file.build;
    if (build == 0 || device == 0) {
        const BirdFileReport report = CheckBirdFile(file.path);
        if (build == 0)
            build = report.build;
        if (report.unreadable.empty() && !report.generic)
            fileSerial = report.serial;
    }
    if (build != 0)
        facts["buildAfter"] = build;
    facts["file"] = file.path;
    std::string cause;
    const std::string sha256 = FileSha256(file.path, cause);
    if (!sha256.empty())
        facts["sha256"] = sha256;
    return facts;
}

} // namespace

void Updater::Set_History_Note(const std::string& note) {
    historyNote = note;
}

void Updater::Record_Discovery(const std::vector<DeviceInfo>& devices) {
    std::string failure;
    try {
        UpdaterStore store(storeDirectory);
        // In the table's order, so that the warning names the same device every time.
        for (const DeviceInfo& device : updater_detail::_in_table_order(devices)) {
            if (device.error != 0)
                continue;
            const std::string why = _record_device(store, device);
            if (failure.empty())
                failure = why;
        }
    } catch (const std::runtime_error& error) {
        failure = error.what();
    }
    if (!failure.empty())
        display.message(Level::ERROR, "Warning: what discovery found could not be recorded in the store (%s)",
                        failure.c_str());
}

std::optional<StoredDevice> Updater::Stored_Device(uint32_t serial) {
    StoredDevice device;
    device.serial = serial;
    device.directory = BuildPath({storeDirectory.c_str(), SerialText(serial).c_str()});
    struct stat status {};
    if (stat(device.directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        display.message(Level::ERROR,
                        "The store %s holds no device %08X: it was never discovered (-D), downloaded for "
                        "(-G) or updated (-U) with this store",
                        storeDirectory.c_str(), serial);
        return std::nullopt;
    }
    // Only read: a missing settings file is not made here.
    const std::string settingsPath = BuildPath({device.directory.c_str(), KeyValueStore::DEFAULT_FILENAME});
    if (access(settingsPath.c_str(), F_OK) == 0)
        device.settings = KeyValueStore(settingsPath).Entries();
    const UpdateHistory history(BuildPath({device.directory.c_str(), UpdateHistory::FILE_NAME}));
    std::vector<HistoryRecord> records;
    std::vector<size_t> skipped;
    std::string cause;
    if (!history.Read(records, skipped, cause))
        display.message(Level::ERROR, "Could not read the update history (%s)", cause.c_str());
    for (size_t line : skipped)
        display.message(Level::ERROR,
                        "Warning: skipped line %zu of %s: it is no whole record (cut short by a crash?)",
                        line, history.Path().c_str());
    device.history = HistoryAttempts(records, _still_running);
    return device;
}

bool Updater::_recorded(const char* kind, uint32_t serial, const std::string& recoveryPort,
                        const std::function<bool()>& run) {
    UpdateAttempt recorded(storeDirectory, kind, serial, historyNote);
    if (!recoveryPort.empty())
        recorded.Learnt({{"transport", "RECOVER"}, {"port", recoveryPort}});
    attempt = &recorded;
    const bool ok = run();
    attempt = nullptr;
    uint32_t fileSerial = 0;
    const HistoryRecord firmware = recorded.Knows("file")
                                       ? HistoryRecord::object()
                                       : _firmware_facts(lastFirmwareFile, recorded.Device(), fileSerial);
    // A recovery without -d knows its device from the file made for it.
    recorded.LearntDevice(fileSerial);
    const std::string failure = recorded.Finish(ok, firmware);
    if (!failure.empty())
        display.message(Level::ERROR, "Warning: the update history of %08X could not be written (%s)",
                        recorded.Device(), failure.c_str());
    return ok;
}

void Updater::_note_connection(Module& module, linkType transport, uint32_t router) {
    if (attempt == nullptr)
        return;
    uint32_t fileSerial = 0;
    HistoryRecord facts = _firmware_facts(lastFirmwareFile, attempt->Device(), fileSerial);
    facts["transport"] = updater_detail::_link_type_name(transport);
    if (router != 0)
        facts["router"] = SerialText(router);
    const uint32_t before = _get_build_number(module);
    if (before != 0)
        facts["buildBefore"] = before;
    attempt->Learnt(facts);
}
