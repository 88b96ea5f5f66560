/*
 * Turns the program's result records into JSON values for a --json run, each printer building one
 * object or array from one kind of record. Serial numbers go through _json_serial, so each appears
 * both as eight-digit hex text and as a number. Device lists reuse the text table's order and
 * link-type names. Times are UTC text with milliseconds.
 */
#include "JsonPrinters.h"

#include "ResultPrinters.h"
#include "SerialText.h"
#include "UpdateServerRequest.h"
#include "aDefs.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace {

// Nine bytes hold eight hex digits plus the terminator, and %08X pads with zeros, so 0x2A gives
// "0000002A".
std::string _hex(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof(text), "%08X", value);
    return text;
}

// A build is a number; a name in the list that is none (a stray file in the store) stays its text.
Json _build(const std::string& text) {
    // from_chars with no base parses decimal only and accepts no sign or leading space. "99528558"
    // becomes a number, while "99528558.bird" stops early and "5000000000" overflows; both of
    // those keep their text.
    uint32_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc() && end == text.data() + text.size())
        return number;
    return text;
}

Json _device(const DeviceInfo& device) {
    Json entry;
    updater_detail::_json_serial(entry, "serial", device.serialNumber);
    entry["transport"] = updater_detail::_link_type_name(device.type);
    entry["error"] = device.error;
    // Like its table row, a device that could not be read shows its error alone, unless it is a network
    // device, which shows whatever could be read of it.
    if (device.type != TCPIP && device.error != 0)
        return entry;
    entry["moduleAddress"] = device.moduleAddress;
    entry["routerAddress"] = device.routerAddress;
    entry["model"] = aDefs_GetModelName(device.model);
    entry["modelNumber"] = device.model;
    entry["version"] = std::to_string(device.versionMajor) + "." + std::to_string(device.versionMinor) + "." +
                       std::to_string(device.versionPatch);
    entry["versionMajor"] = device.versionMajor;
    entry["versionMinor"] = device.versionMinor;
    entry["versionPatch"] = device.versionPatch;
    entry["build"] = device.buildNumber;
    if (device.type == TCPIP) {
        entry["address"] = updater_detail::_ip_address_text(device);
        entry["port"] = device.ip.ipPort;
    }
    entry["name"] = device.deviceName;
    return entry;
}

} // namespace

namespace updater_detail {

// Each call writes two keys: name holds the hex text and name plus "Number" holds the integer, so
// "serial" yields "serial" and "serialNumber".
void _json_serial(Json& object, const std::string& name, uint32_t serial) {
    object[name] = _hex(serial);
    object[name + "Number"] = serial;
}

Json _json_device_list(const std::vector<DeviceInfo>& devices, linkType type) {
    Json list = {{"transport", _link_type_name(type)}, {"devices", Json::array()}};
    for (const DeviceInfo& device : _in_table_order(devices))
        list["devices"].push_back(_device(device));
    return list;
}

Json _json_failure(const FailureRecord& failure) {
    // The code is given as the text aError_GetErrorText returns for it, not as its number.
    Json error = {
        {"code", aError_GetErrorText(failure.code)}, {"message", failure.message}, {"cause", failure.cause}};
    // A device of zero and an empty step both mean none, so those keys are left out.
    if (failure.device != 0)
        error["device"] = SerialText(failure.device);
    if (!failure.step.empty())
        error["step"] = failure.step;
    return error;
}

Json _json_bird_report(const BirdFileReport& report) {
    Json entry = {{"file", report.path}, {"generic", report.generic}};
    // Generic reports carry no serial keys at all.
    if (!report.generic)
        _json_serial(entry, "serial", report.serial);
    entry["model"] = report.model;
    entry["build"] = report.build;
    entry["version"] = report.version;
    entry["blocks"] = Json::object();
    for (const auto& [kind, count] : report.blocks)
        entry["blocks"][kind] = count;
    entry["uses"] = Json::array();
    for (const auto& [use, problem] : report.uses) {
        // A use is usable exactly when its problem text is empty, and only unusable uses carry
        // "problem".
        Json item = {{"use", use}, {"usable", problem.empty()}};
        if (!problem.empty())
            item["problem"] = problem;
        entry["uses"].push_back(item);
    }
    return entry;
}

Json _json_builds(const std::map<std::string, std::string>& builds, uint32_t serial) {
    Json list;
    _json_serial(list, "serial", serial);
    list["builds"] = Json::array();
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        list["builds"].push_back({{"build", _build(build)}, {"version", version}});
    return list;
}

Json _json_stored_device(const StoredDevice& device) {
    Json entry;
    _json_serial(entry, "serial", device.serial);
    entry["directory"] = device.directory;
    entry["settings"] = Json::object();
    for (const auto& [key, value] : device.settings)
        entry["settings"][key] = value;
    entry["history"] = device.history;
    return entry;
}

Json _json_fingerprint(const Fingerprint& fingerprint) {
    Json words = Json::array();
    Json hex = Json::array();
    for (uint32_t word : fingerprint) {
        words.push_back(word);
        hex.push_back(_hex(word));
    }
    return {{"words", words}, {"hex", hex}};
}

std::string _json_time(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor rather than truncation keeps the remainder non-negative even before the epoch, so
    // milliseconds stay within 0 to 999.
    time_point<system_clock, seconds> whole = floor<seconds>(when);
    time_t wholeSeconds = system_clock::to_time_t(whole);
    int milliseconds = static_cast<int>(duration_cast<std::chrono::milliseconds>(when - whole).count());
    struct tm utc;
    gmtime_r(&wholeSeconds, &utc);
    char text[32];
    // The date-and-time part is 19 characters. That leaves room in the 32-byte buffer for the
    // 5-character ".mmmZ" suffix and the terminator.
    size_t length = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    // For example, 250 ms past the second appends ".250Z".
    std::snprintf(text + length, sizeof(text) - length, ".%03dZ", milliseconds);
    return text;
}

Json _json_times(std::chrono::system_clock::time_point started,
                 std::chrono::system_clock::time_point finished) {
    // Elapsed time as fractional seconds; for example, 1500 ms gives 1.5.
    std::chrono::duration<double> seconds = finished - started;
    return {
        {"started", _json_time(started)}, {"finished", _json_time(finished)}, {"seconds", seconds.count()}};
}

} // namespace updater_detail
