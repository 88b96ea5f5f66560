#ifndef QUORVANTA_QVUSB_DEVICE_H
#define QUORVANTA_QVUSB_DEVICE_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "qvusb_device.h is private to the device library"
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

// The family's USB vendor id. A device of this vendor with bit 15 of its product id clear is one of ours.
constexpr uint16_t QUORVANTA_USB_VENDOR_ID = 0x3A7C;
constexpr uint16_t QUORVANTA_USB_PRODUCT_ID_LIMIT = 0x8000;

// The link interface: a vendor-specific alternate setting with these class, subclass and protocol.
constexpr uint8_t QVUSB_LINK_CLASS = 0xFF;
constexpr uint8_t QVUSB_LINK_SUBCLASS = 0x88;
constexpr uint8_t QVUSB_LINK_PROTOCOL = 0x10;

// Where the maker's kernel driver exposes a device, by its serial number.
#define QVUSB_KERNEL_NODE_FORMAT "/dev/quorvanta.%08X"

constexpr size_t QVUSB_SERIAL_TEXT_SIZE = 256;
constexpr size_t QVUSB_RECEIVE_BUFFER_SIZE = 1024;

enum qvusbBackEnd : uint32_t {
    qvusbKERNEL = 0,
    qvusbLIBUSB = 1,
};

enum qvusbState : uint32_t {
    qvusbSTATE_NONE = 0,
    qvusbSTATE_CREATED = 1,
    qvusbSTATE_CLOSED = 2,
    qvusbSTATE_OPENED = 3,
    qvusbSTATE_READY = 4,
    qvusbSTATE_FAILED = 5,
};

// One open device. The link's reader thread reads through it while its writer thread writes, so the state
// and the run of I/O errors, which both update, are atomic. A libusb handle keeps the reference it was
// opened under to the context it belongs to until it is closed.
struct qvusbDevice {
    uint32_t backEnd;
    char serial[QVUSB_SERIAL_TEXT_SIZE];
    int descriptor;
    libusb_device_handle* handle;
    libusb_context* context;
    std::atomic<uint32_t> state;
    uint8_t interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    uint8_t receiveBuffer[QVUSB_RECEIVE_BUFFER_SIZE];
    uint32_t available;
    uint8_t* readPosition;
    std::atomic<uint8_t> errorRun;
    uint16_t inMaxPacketSize;
    uint16_t outMaxPacketSize;
};

#endif
