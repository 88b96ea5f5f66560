#pragma once

#include "SimModule.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// The family's USB vendor id; a product id below 0x8000 makes a family device.
constexpr uint16_t SIM_USB_VENDOR_ID = 0x3A7C;
// Set in the product id of a device whose loader runs; it stays a family device.
constexpr uint16_t SIM_USB_LOADER_PRODUCT_BIT = 0x4000;

constexpr uint8_t SIM_USB_INTERFACE = 0;
constexpr uint8_t SIM_USB_ENDPOINT_OUT = 0x01;
constexpr uint8_t SIM_USB_ENDPOINT_IN = 0x81;

// How a device shows itself on USB: the identifiers and strings its descriptors carry.
struct SimUsbIdentity {
    uint16_t vendorId = SIM_USB_VENDOR_ID;
    uint16_t productId = 0;
    std::string serial; // the serial string descriptor
    std::string manufacturer = "Korvalen";
    std::string product = "Quorvanta device";
    uint16_t maxPacketSize = 512; // of both bulk endpoints
    // The whole configuration descriptor of a device that is not a family device; empty for the
    // family's own.
    std::vector<uint8_t> configuration;

    // A family device: the model as product id, the serial number as "%08X".
    static SimUsbIdentity Of(const SimIdentity& identity);
};

// The device descriptor.
std::vector<uint8_t> SimUsb_DeviceDescriptor(const SimUsbIdentity& identity);
// The whole configuration: the identity's own, or one vendor interface (class 0xFF, subclass 0x88,
// protocol 0x10) with a bulk OUT and a bulk IN endpoint.
std::vector<uint8_t> SimUsb_ConfigurationDescriptor(const SimUsbIdentity& identity);
// String descriptor INDEX (0: the language list, 1 manufacturer, 2 product, 3 serial); empty when
// the device has none of that index.
std::vector<uint8_t> SimUsb_StringDescriptor(const SimUsbIdentity& identity, uint8_t index);

// The usbfs node of a device: /dev/bus/usb/BBB/DDD.
std::string SimUsb_NodePath(uint8_t bus, uint8_t address);

// The sysfs entry of a device at SYSPATH as umockdev builds it: what libusb reads to enumerate
// (bus and device numbers, the raw descriptors, the active configuration) and the properties udev
// reports in its events.
std::string SimUsb_SysfsRecord(const SimUsbIdentity& identity, const std::string& sysPath, uint8_t bus,
                               uint8_t address);

} // namespace qvsim
