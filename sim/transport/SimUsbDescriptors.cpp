/*
 * Builds the USB descriptors of a simulated device from its identity, and the umockdev text record
 * that presents it in sysfs. The device descriptor names three string indices and one
 * configuration. The configuration is the identity's own bytes when it has any, or else a built
 * one: a single vendor-specific interface with two bulk endpoints. SimUsb_SysfsRecord joins the
 * device and configuration descriptors and writes them in hex beside the udev properties and sysfs
 * attributes that name the node.
 */
#include "SimUsbDescriptors.h"

#include <cstdio>

namespace qvsim {

namespace {

constexpr uint8_t DESCRIPTOR_DEVICE = 1;
constexpr uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr uint8_t DESCRIPTOR_STRING = 3;
constexpr uint8_t DESCRIPTOR_INTERFACE = 4;
constexpr uint8_t DESCRIPTOR_ENDPOINT = 5;
constexpr uint8_t STRING_MANUFACTURER = 1;
constexpr uint8_t STRING_PRODUCT = 2;
constexpr uint8_t STRING_SERIAL = 3;
constexpr uint8_t CONFIGURATION_VALUE = 1;
constexpr uint8_t ATTRIBUTES_BULK = 2;
constexpr uint16_t LANGUAGE_EN_US = 0x0409;
constexpr uint16_t DEVICE_RELEASE = 0x0100;

// Descriptors store 16-bit fields low byte first, so 0x0409 becomes 0x09 then 0x04.
uint8_t _low(uint16_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}

uint8_t _high(uint16_t value) {
    return static_cast<uint8_t>(value >> 8);
}

// Seven bytes: length, type, endpoint address, bulk attributes, max packet size low byte first,
// and an interval of 0.
std::vector<uint8_t> _endpoint(uint8_t address, uint16_t maxPacketSize) {
    return {7, DESCRIPTOR_ENDPOINT, address, ATTRIBUTES_BULK, _low(maxPacketSize), _high(maxPacketSize), 0};
}

// Two lowercase hex digits per byte; the three-character buffer holds them and the terminator.
std::string _hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

std::string _hex4(uint16_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

} // namespace

SimUsbIdentity SimUsbIdentity::Of(const SimIdentity& identity) {
    SimUsbIdentity usb;
    usb.productId = identity.model;
    char serial[9];
    // Eight uppercase hex digits, so 0x1A2B becomes "00001A2B"; the ninth character is the
    // terminator.
    std::snprintf(serial, sizeof serial, "%08X", identity.serialNumber);
    usb.serial = serial;
    return usb;
}

std::vector<uint8_t> SimUsb_DeviceDescriptor(const SimUsbIdentity& identity) {
    // 18 bytes. bcdUSB 0x0200 is stored low byte first, endpoint zero takes packets of up to 64
    // bytes, and the last byte counts one configuration.
    return {18,
            DESCRIPTOR_DEVICE,
            0x00,
            0x02, // USB 2.0
            0,
            0,
            0, // class, subclass and protocol are the interface's
            64,
            _low(identity.vendorId),
            _high(identity.vendorId),
            _low(identity.productId),
            _high(identity.productId),
            _low(DEVICE_RELEASE),
            _high(DEVICE_RELEASE),
            STRING_MANUFACTURER,
            STRING_PRODUCT,
            STRING_SERIAL,
            1};
}

std::vector<uint8_t> SimUsb_ConfigurationDescriptor(const SimUsbIdentity& identity) {
    if (!identity.configuration.empty()) {
        return identity.configuration;
    }
    // A total length of 32 is 9 for the configuration, 9 for the interface and 2×7 for the
    // endpoints. 0x80 is the attribute bit that is always set, and 50 is in units of 2 mA.
    std::vector<uint8_t> configuration{9, DESCRIPTOR_CONFIGURATION, 32, 0, 1, CONFIGURATION_VALUE, 0, 0x80,
                                       50};
    // Has two endpoints, and class 0xFF marks it as vendor-specific.
    std::vector<uint8_t> interface { 9, DESCRIPTOR_INTERFACE, SIM_USB_INTERFACE, 0, 2, 0xFF, 0x88, 0x10, 0 };
    configuration.insert(configuration.end(), interface.begin(), interface.end());
    for (uint8_t address : {SIM_USB_ENDPOINT_OUT, SIM_USB_ENDPOINT_IN}) {
        auto endpoint = _endpoint(address, identity.maxPacketSize);
        configuration.insert(configuration.end(), endpoint.begin(), endpoint.end());
    }
    return configuration;
}

std::vector<uint8_t> SimUsb_StringDescriptor(const SimUsbIdentity& identity, uint8_t index) {
    if (index == 0) {
        // Index 0 lists the supported languages, here only US English.
        return {4, DESCRIPTOR_STRING, _low(LANGUAGE_EN_US), _high(LANGUAGE_EN_US)};
    }
    const std::string* text = index == STRING_MANUFACTURER ? &identity.manufacturer
                              : index == STRING_PRODUCT    ? &identity.product
                              : index == STRING_SERIAL     ? &identity.serial
                                                           : nullptr;
    // Any other index gives an empty descriptor.
    if (text == nullptr) {
        return {};
    }
    // Each char becomes its byte followed by a zero byte, so "ABC" gives a length of 2 + 2×3 = 8.
    std::vector<uint8_t> descriptor{static_cast<uint8_t>(2 + 2 * text->size()), DESCRIPTOR_STRING};
    for (char c : *text) {
        descriptor.push_back(static_cast<uint8_t>(c));
        descriptor.push_back(0);
    }
    return descriptor;
}

std::string SimUsb_NodePath(uint8_t bus, uint8_t address) {
    char path[32];
    // %03u pads both numbers, so bus 1 and address 5 give /dev/bus/usb/001/005.
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", bus, address);
    return path;
}

std::string SimUsb_SysfsRecord(const SimUsbIdentity& identity, const std::string& sysPath, uint8_t bus,
                               uint8_t address) {
    std::string node = SimUsb_NodePath(bus, address);
    auto descriptors = SimUsb_DeviceDescriptor(identity);
    auto configuration = SimUsb_ConfigurationDescriptor(identity);
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());

    // N: holds the node without its /dev/ prefix, for example bus/usb/001/005.
    std::string record = "P: " + sysPath + "\nN: " + node.substr(std::string("/dev/").size()) + "\n";
    auto property = [&](const char* key, const std::string& value) {
        record += std::string("E: ") + key + "=" + value + "\n";
    };
    auto attribute = [&](const char* key, const std::string& value) {
        // Each attribute value ends with an escaped newline, followed by the record's own line
        // break.
        record += std::string("A: ") + key + "=" + value + "\\n\n";
    };
    property("SUBSYSTEM", "usb");
    property("DEVTYPE", "usb_device");
    property("DRIVER", "usb");
    // Both numbers are cut from the fixed-width path: in …/001/005, the seventh character from the
    // end starts 001, and the last three are 005.
    property("BUSNUM", node.substr(node.size() - 7, 3));
    property("DEVNUM", node.substr(node.size() - 3));
    property("DEVNAME", node);
    property("PRODUCT",
             _hex4(identity.vendorId) + "/" + _hex4(identity.productId) + "/" + _hex4(DEVICE_RELEASE));
    attribute("busnum", std::to_string(bus));
    attribute("devnum", std::to_string(address));
    // 480 is high speed in Mbit/s, in line with the USB 2.0 version in the device descriptor.
    attribute("speed", "480");
    attribute("bConfigurationValue", std::to_string(CONFIGURATION_VALUE));
    attribute("idVendor", _hex4(identity.vendorId));
    attribute("idProduct", _hex4(identity.productId));
    attribute("serial", identity.serial);
    attribute("manufacturer", identity.manufacturer);
    attribute("product", identity.product);
    // The descriptors attribute holds the device descriptor followed by the configuration, in hex.
    record += "H: descriptors=" + _hex(descriptors) + "\n";
    return record;
}

} // namespace qvsim
