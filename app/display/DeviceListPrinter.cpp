/*
 * Formats discovered devices as a text table and supplies helpers the JSON printers reuse:
 * link-type names, dotted address text and the table's row order. _display_device_list prints a
 * title and picks a header by link type. It then sorts the rows and prints each one in a layout
 * chosen by the device's transport and error.
 */
#include "PrintableText.h"
#include "ResultPrinters.h"
#include "aDefs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

namespace {

// The header columns line up with the row formats in _display_device, so a width changed in one
// needs the same change in the other.
const char* const USB_HEADER =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
// Any table but a USB one may hold network devices, so it has the address column.
const char* const NETWORK_HEADER =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

// The order of checks matters here. A network device always gets a full row with its address, even
// when error is set. Any other device with an error gets only its serial and error code.
void _display_device(UpdaterDisplayInterface& display, const DeviceInfo& device) {
    const char* model = aDefs_GetModelName(device.model);
    // A name is whatever the device was given: it stays on its row.
    const std::string name = updater_detail::_printable_text(device.deviceName, false);
    // Converted to int to match the %d conversion used for it in both row formats.
    int patch = static_cast<int>(device.versionPatch);
    if (device.type == TCPIP) {
        // A network device shows what could be read of it, whatever failed.
        char address[20];
        std::snprintf(address, sizeof(address), "[%s]", updater_detail::_ip_address_text(device).c_str());
        display.message(UpdaterDisplayInterface::INFO,
                        "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                        device.serialNumber, device.moduleAddress, device.routerAddress, model,
                        device.versionMajor, device.versionMinor, patch, device.buildNumber, address,
                        name.c_str());
    } else if (device.error != 0) {
        display.message(UpdaterDisplayInterface::INFO,
                        "    %08X  [Error (%d): Is someone else connected to this device?]",
                        device.serialNumber, static_cast<int>(device.error));
    } else {
        display.message(UpdaterDisplayInterface::INFO,
                        "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                        device.serialNumber, device.moduleAddress, device.routerAddress, model,
                        device.versionMajor, device.versionMinor, patch, device.buildNumber, name.c_str());
    }
}

} // namespace

namespace updater_detail {

const char* _link_type_name(linkType type) {
    switch (type) {
    case USB:
        return "USB";
    case TCPIP:
        return "TCPIP";
    default:
        return "Unknown";
    }
}

std::string _ip_address_text(const DeviceInfo& device) {
    uint8_t bytes[sizeof(device.ip.ipAddress)];
    std::memcpy(bytes, &device.ip.ipAddress, sizeof(bytes));
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type) {
    display.message(UpdaterDisplayInterface::INFO, "Discovered Devices: (%s)", _link_type_name(type));
    // The title line is printed even when the list is empty.
    if (devices.empty()) {
        display.message(UpdaterDisplayInterface::INFO, "    No devices found.");
        return;
    }
    // USB tables get the shorter header; every other link type, including unknown ones, gets the
    // address column.
    display.message(UpdaterDisplayInterface::INFO, "%s", type == USB ? USB_HEADER : NETWORK_HEADER);
    for (const DeviceInfo& device : _in_table_order(devices))
        _display_device(display, device);
}

// Takes the list by value and returns the sorted copy, leaving the caller's vector untouched. Rows
// are ordered by link type, then serial, then module address. stable_sort keeps rows with equal
// keys in discovery order.
std::vector<DeviceInfo> _in_table_order(std::vector<DeviceInfo> devices) {
    std::stable_sort(devices.begin(), devices.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
        return std::tie(a.type, a.serialNumber, a.moduleAddress) <
               std::tie(b.type, b.serialNumber, b.moduleAddress);
    });
    return devices;
}

} // namespace updater_detail
