#ifndef UPDATER_RESULTPRINTERS_H
#define UPDATER_RESULTPRINTERS_H

#include "BirdFileReport.h"
#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "StoredDevice.h"
#include "UpdaterDisplayInterface.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Printers of command results; all of them write informational messages through the display.
namespace updater_detail {

void _display_app_version(UpdaterDisplayInterface& display);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);
// What a readable BIRD file holds and, per use, whether it serves it or why not.
void _display_bird_report(UpdaterDisplayInterface& display, const BirdFileReport& report);
// The server's builds for a device (build text to version text), highest version first.
void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     uint32_t serial);
// The discovered devices as a table, in table order; the header names the link type searched, while each
// row is formatted by its device's own link type.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type);
// What the store holds of a device: its settings, key by key, and its update history as a table, oldest
// attempt first, each failed or interrupted one with what ended it below its row.
void _display_stored_device(UpdaterDisplayInterface& display, const StoredDevice& device);
// Devices answer discovery in no fixed order; tables and documents list them by transport, then serial
// number, then module, so that two runs over the same devices read the same.
std::vector<DeviceInfo> _in_table_order(std::vector<DeviceInfo> devices);

// "USB", "TCPIP", or "Unknown" for any other link type.
const char* _link_type_name(linkType type);
// A network device's address in its dotted form; ipAddress holds the bytes in network order.
std::string _ip_address_text(const DeviceInfo& device);

} // namespace updater_detail

#endif
