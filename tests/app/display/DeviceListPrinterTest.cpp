/*
 * Tests the device-table printer and the record it prints. A new DeviceInfo starts all zero, and
 * the table's title and header follow the requested link type. Rows are sorted by transport,
 * serial and module address, each row's layout follows the device's own link type, and control
 * characters in device names are escaped. A helper builds devices with fixed field values, so each
 * test changes only what it checks.
 */
#include "RecordingDisplay.h"
#include "ResultPrinters.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <tuple>
#include <vector>

namespace {

using updater_detail::_display_device_list;

// The network header adds the bracketed IP address column between the version and the device name.
const std::string USB_HEADER =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const std::string NETWORK_HEADER =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

// Only a TCPIP device is given an address; the other fixed values are the ones the expected rows
// below show.
DeviceInfo _device(linkType type, uint32_t serial, uint32_t model, uint32_t error) {
    DeviceInfo device;
    device.type = type;
    device.serialNumber = serial;
    device.moduleAddress = 6;
    device.routerAddress = 0x1E;
    device.model = model;
    device.versionMajor = 2;
    device.versionMinor = 10;
    device.versionPatch = 100000;
    device.buildNumber = 99511694;
    device.deviceName = "bench hub";
    device.error = error;
    if (type == TCPIP)
        device.ip.ipAddress = inet_addr("10.0.0.5");
    return device;
}

// All 128 bytes of the linkSpec base must be zero, and the comparison also fails if linkSpec is
// not 128 bytes long. The numeric fields, added up, must give zero.
TEST(DeviceListPrinterTest, NewRecordIsEmpty) {
    DeviceInfo device;
    const auto* bytes = reinterpret_cast<const unsigned char*>(static_cast<const linkSpec*>(&device));
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof(linkSpec)),
              std::vector<unsigned char>(128, 0));
    EXPECT_EQ(device.i2cAddress + device.buildNumber + device.versionMajor + device.versionMinor +
                  device.versionPatch + device.error,
              0u);
    EXPECT_TRUE(device.modelName.empty());
    EXPECT_TRUE(device.deviceName.empty());
}

// On USB, a device with error 5 shows only its serial and the error text, and rows sort by serial,
// 0000ABCD before 1A2B3C4D. On TCPIP, a device with error 18 still gets its full row. A table of
// INVALID type is titled "(Unknown)" and uses the network header, yet a USB row in it has no
// address. A model number without a name, here 99, prints as "Unknown".
TEST(DeviceListPrinterTest, RowsFollowEachDevicesOwnLinkType) {
    struct Case {
        const char* name;
        linkType table;
        std::vector<DeviceInfo> devices;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"USB table: a good device, and one that could not be read, by serial number",
         USB,
         {_device(USB, 0x1A2B3C4D, 4, 0), _device(USB, 0x0000ABCD, 4, 5)},
         {"Discovered Devices: (USB)", USB_HEADER,
          "    0000ABCD  [Error (5): Is someone else connected to this device?]",
          "    1A2B3C4D  06       1E      USBHub2x4      2.10.100000 (  99511694)         bench hub"}},
        {"TCP/IP table: the full row with the address, whatever the error",
         TCPIP,
         {_device(TCPIP, 0x40F5849A, 17, 0), _device(TCPIP, 0x0BADCAFE, 99, 18)},
         {"Discovered Devices: (TCPIP)", NETWORK_HEADER,
          "    0BADCAFE  06       1E      Unknown        2.10.100000 (  99511694)        [10.0.0.5]         "
          "bench hub",
          "    40F5849A  06       1E      I2CRouter      2.10.100000 (  99511694)        [10.0.0.5]         "
          "bench hub"}},
        {"a table of unknown type has the address column; a USB row in it has none",
         INVALID,
         {_device(USB, 0x1A2B3C4D, 13, 0)},
         {"Discovered Devices: (Unknown)", NETWORK_HEADER,
          "    1A2B3C4D  06       1E      USBSwitch      2.10.100000 (  99511694)         bench hub"}},
        {"no devices", TCPIP, {}, {"Discovered Devices: (TCPIP)", "    No devices found."}},
    };
    // A device error is shown on an info line, so no message may reach the error level.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDisplay display;
        _display_device_list(display, c.devices, c.table);
        EXPECT_EQ(display.infos, c.expected);
        EXPECT_TRUE(display.errors.empty());
    }
}

// A name is whatever the device was given: escape sequences and line breaks in it are shown, not obeyed.
TEST(DeviceListPrinterTest, ANamesControlCharactersAreShownEscapedOnItsRow) {
    // Escape, carriage return, line feed, tab and delete are written as \xNN, while the two UTF-8
    // bytes of "é" pass unchanged. Index 2 is the row after the title and the header.
    DeviceInfo device = _device(USB, 0x1A2B3C4D, 4, 0);
    device.deviceName = "rack\x1b[2J\r\n7\tA\x7f \xc3\xa9";
    RecordingDisplay display;
    _display_device_list(display, {device}, USB);
    ASSERT_EQ(display.infos.size(), 3u);
    EXPECT_EQ(display.infos[2],
              "    1A2B3C4D  06       1E      USBHub2x4      2.10.100000 (  99511694)         "
              "rack\\x1B[2J\\x0D\\x0A7\\x09A\\x7F \xc3\xa9");
}

// Discovery's answers come in any order; the table's order is fixed: transport, serial, module.
TEST(DeviceListPrinterTest, TheTableOrderIsTransportThenSerialThenModule) {
    // Two TCPIP devices share serial 0x20 and differ only in module address, 8 and 6, so the last
    // sort key is exercised; USB rows come before TCPIP rows.
    std::vector<DeviceInfo> devices = {_device(TCPIP, 0x20, 0, 0), _device(USB, 0x30, 0, 0),
                                       _device(USB, 0x10, 0, 0), _device(TCPIP, 0x10, 0, 0)};
    devices[0].moduleAddress = 8;
    devices.push_back(_device(TCPIP, 0x20, 0, 0));
    std::vector<std::tuple<linkType, uint32_t, uint8_t>> order;
    for (const DeviceInfo& device : updater_detail::_in_table_order(devices))
        order.emplace_back(device.type, device.serialNumber, device.moduleAddress);
    EXPECT_EQ(order,
              (std::vector<std::tuple<linkType, uint32_t, uint8_t>>{
                  {USB, 0x10, 6}, {USB, 0x30, 6}, {TCPIP, 0x10, 6}, {TCPIP, 0x20, 6}, {TCPIP, 0x20, 8}}));
}

TEST(DeviceListPrinterTest, LongestAddressAndNumbersKeepTheirColumns) {
    DeviceInfo device = _device(TCPIP, 0xFFFFFFFF, 0, 0);
    device.ip.ipAddress = inet_addr("255.255.255.255");
    device.moduleAddress = 0xFE;
    device.versionMajor = 255;
    device.versionPatch = 7;
    device.buildNumber = 4294967295u;
    device.deviceName.clear();
    RecordingDisplay display;
    _display_device_list(display, {device}, TCPIP);
    ASSERT_EQ(display.infos.size(), 3u);
    EXPECT_EQ(display.infos[2], "    FFFFFFFF  FE       1E      Unknown      255.10.7 (4294967295)        "
                                "[255.255.255.255]  ");
}

} // namespace
