/*
 * Finds family devices in libusb's device list and offers each to a discovery callback as a USB
 * linkSpec. For each candidate, the enumerator checks the family test and the descriptor, then
 * _readSerial opens the device only long enough to read its serial-number string and parse it with
 * aDiscoveryUSB_ParseSerial. Devices that cannot be opened are counted in a process-wide atomic
 * that each search resets first and aDiscoveryUSB_UnopenedCount reads afterwards. The libusb
 * context is taken at the start of a search and released at its end.
 */
#include "usb_discovery.h"

#include "aCause.h"
#include "aDebugging.h"
#include "libusb_context.h"
#include "qvusb_backends.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <libusb.h>

namespace {

constexpr size_t SERIAL_TEXT_LENGTH = 8;
constexpr size_t SERIAL_BUFFER_SIZE = 32;

// Reset at the start of every enumeration, so it reports only the latest search.
std::atomic<uint32_t> _unopened{0};

// Opens the family device and reads its serial number; false, with the reason logged, when it cannot.
bool _readSerial(libusb_device* device, const libusb_device_descriptor& descriptor, uint32_t* serialNumber) {
    libusb_device_handle* handle = nullptr;
    if (int err = libusb_open(device, &handle); err != LIBUSB_SUCCESS) {
        aDebugging_Printf(aDEBUG_DISCOVERY,
                          "aDiscovery: USB device %04X:%04X on bus %u address %u not opened: %s\n",
                          descriptor.idVendor, descriptor.idProduct, libusb_get_bus_number(device),
                          libusb_get_device_address(device), libusb_error_name(err));
        ++_unopened;
        // The reason a search comes back empty-handed: a refused access before any other.
        if (aCause_Code() != aErrPermission)
            qvusb_open_refused(device, err);
        return false;
    }
    char text[SERIAL_BUFFER_SIZE];
    const bool read = qvusb_read_serial_text(handle, text, sizeof text);
    // The handle is closed before parsing, whether or not the read succeeded, so no handle
    // outlives this call.
    libusb_close(handle);
    const bool parsed = read && aDiscoveryUSB_ParseSerial(text, strlen(text), serialNumber);
    if (!parsed)
        aDebugging_Printf(aDEBUG_DISCOVERY, "aDiscovery: USB device %04X:%04X has no serial number of ours\n",
                          descriptor.idVendor, descriptor.idProduct);
    return parsed;
}

} // namespace

bool aDiscoveryUSB_ParseSerial(const char* text, size_t length, uint32_t* serialNumber) {
    if (text == nullptr || length != SERIAL_TEXT_LENGTH)
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        const char digit = text[i];
        if (!isxdigit(static_cast<unsigned char>(digit)))
            return false;
        // Each digit shifts the total one nibble left: "0000001F" gives 0x1, then 0x1F = 31;
        // letters of either case map to 10 to 15, and eight digits fill exactly 32 bits.
        value =
            value << 4 | static_cast<uint32_t>(isdigit(static_cast<unsigned char>(digit))
                                                   ? digit - '0'
                                                   : tolower(static_cast<unsigned char>(digit)) - 'a' + 10);
    }
    *serialNumber = value;
    return true;
}

uint32_t aDiscoveryUSB_UnopenedCount() {
    return _unopened.load();
}

uint8_t aDiscoveryUSB_Enumerate(aDiscoveryCallback callback, void* reference) {
    _unopened = 0;
    libusb_context* context = Quorvanta_libusb_context();
    libusb_device** list = nullptr;
    // With no context the count is 0; a negative libusb error count has the same effect, and the
    // loop never runs.
    const ssize_t count = context != nullptr ? libusb_get_device_list(context, &list) : 0;
    uint8_t taken = 0;
    bool more = true;
    // A callback that returns 0 ends the search after the device it was just offered.
    for (ssize_t i = 0; i < count && more; ++i) {
        libusb_device_descriptor descriptor;
        uint32_t serialNumber = 0;
        if (!is_quorvanta_device(list[i]) ||
            libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS ||
            !_readSerial(list[i], descriptor, &serialNumber))
            continue;
        linkSpec spec{};
        spec.type = USB;
        spec.serialNumber = serialNumber;
        // The model is the low byte of the product id: idProduct 0x0213 gives model 0x13, which is
        // 19.
        spec.model = descriptor.idProduct & 0xFF;
        spec.usb.usbId = serialNumber;
        aDebugging_Printf(aDEBUG_DISCOVERY, "aDiscovery: USB device %08X model %u\n", serialNumber,
                          spec.model);
        bool take = false;
        more = callback(&spec, &take, reference) != 0;
        if (take)
            ++taken;
    }
    // Passing 1 also drops the list's reference on each device.
    if (list != nullptr)
        libusb_free_device_list(list, 1);
    Quorvanta_libusb_release(context);
    return taken;
}
