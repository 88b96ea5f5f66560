#ifndef UPDATER_JSONPRINTERS_H
#define UPDATER_JSONPRINTERS_H

#include "BirdFileReport.h"
#include "DeviceInfo.h"
#include "FailureRecord.h"
#include "Fingerprint.h"
#include "StoredDevice.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Members keep the order they were set in, so that a document reads like the table it stands for.
using Json = nlohmann::ordered_json;

// The command results of the tables as JSON values, with the same data as the tables: numbers as
// numbers, serial numbers both as numbers and as the "%08X" text people and the store know them by.
namespace updater_detail {

// Sets name to the serial number's "%08X" text and name + "Number" to the number.
void _json_serial(Json& object, const std::string& name, uint32_t serial);
// {"transport", "devices": [...]}: the link type searched, and per device what its table row shows.
Json _json_device_list(const std::vector<DeviceInfo>& devices, linkType type);
// {"serial", "serialNumber", "builds": [{"build", "version"}...]}, highest version first like the table.
Json _json_builds(const std::map<std::string, std::string>& builds, uint32_t serial);
// {"file", "generic", "serial", "serialNumber", "model", "build", "version", "blocks": {kind: count},
// "uses": [{"use", "usable", and "problem" when not}]} of a readable file.
Json _json_bird_report(const BirdFileReport& report);
// {"code": the aErr name, "message", "cause", and when known "device" ("%08X") and "step"}.
Json _json_failure(const FailureRecord& failure);
// {"serial", "serialNumber", "directory", "settings": {key: value}, "history": [attempts, oldest first]}.
Json _json_stored_device(const StoredDevice& device);
// {"words": [four numbers], "hex": [their "%08X" texts]}.
Json _json_fingerprint(const Fingerprint& fingerprint);
// The time as an ISO 8601 UTC text to the millisecond, YYYY-MM-DDThh:mm:ss.sssZ.
std::string _json_time(std::chrono::system_clock::time_point when);
// {"started", "finished": ISO 8601 UTC texts to the millisecond, "seconds": the time between them}.
Json _json_times(std::chrono::system_clock::time_point started,
                 std::chrono::system_clock::time_point finished);

} // namespace updater_detail

#endif
