/*
 * Finds the devices a run will work on. A named router's modules are discovered first, then
 * directly reached devices. Duplicates are dropped, the list is narrowed to the named serials and
 * the model, sorted by serial, and the named serials never seen are reported.
 */
#include "FleetSelection.h"

#include "DeviceInfo.h"
#include "Updater.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace {

// Case-insensitive, and the lengths must match: "ab" does not equal "abc".
bool _same_name(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

FleetDevice _fleet_device(const DeviceInfo& info, uint32_t router) {
    FleetDevice device;
    device.serial = info.serialNumber;
    device.model = info.modelName;
    device.transport = static_cast<linkType>(info.type);
    device.router = router;
    device.address = static_cast<uint8_t>(info.i2cAddress);
    device.runningBuild = info.buildNumber;
    return device;
}

} // namespace

std::vector<FleetDevice> SelectFleet(Updater& updater, const FleetChoice& choice,
                                     std::vector<uint32_t>& missing) {
    std::vector<FleetDevice> found;
    // Serials still unfound. Modules found behind the router are struck off, so direct discovery
    // looks only for the rest.
    std::set<uint32_t> wanted(choice.serials.begin(), choice.serials.end());
    if (choice.router != 0)
        for (const DeviceInfo& info : updater.Discover_QVNetwork_Devices(choice.router, choice.transport)) {
            found.push_back(_fleet_device(info, choice.router));
            wanted.erase(info.serialNumber);
        }
    // --all -r keeps to the router's modules, as -D -r lists only them. Devices named are searched for
    // until the last of them answers, not for the network's whole quiet time.
    if (choice.all ? choice.router == 0 : !wanted.empty())
        for (const DeviceInfo& info :
             updater.Discover_Devices(choice.transport, choice.all ? std::set<uint32_t>{} : wanted))
            found.push_back(_fleet_device(info, 0));

    const std::set<uint32_t> named(choice.serials.begin(), choice.serials.end());
    std::set<uint32_t> seen;
    std::vector<FleetDevice> fleet;
    for (const FleetDevice& device : found) {
        // Serial 0 is dropped. The first sighting wins, so a router module beats the same serial
        // found directly.
        if (device.serial == 0 || !seen.insert(device.serial).second)
            continue;
        // seen is filled before the filters, so a named device rejected by the model filter is not
        // reported missing.
        if (!choice.all && named.count(device.serial) == 0)
            continue;
        if (!choice.model.empty() && !_same_name(device.model, choice.model))
            continue;
        fleet.push_back(device);
    }
    std::sort(fleet.begin(), fleet.end(),
              [](const FleetDevice& a, const FleetDevice& b) { return a.serial < b.serial; });
    // Missing serials keep the order named; a serial named twice is listed twice.
    for (uint32_t serial : choice.serials)
        if (seen.count(serial) == 0)
            missing.push_back(serial);
    return fleet;
}
