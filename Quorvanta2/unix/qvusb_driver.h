#ifndef QUORVANTA_QVUSB_DRIVER_H
#define QUORVANTA_QVUSB_DRIVER_H

#include "aError.h"
#include "aEvent.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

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
// and the run of I/O errors, which both update, are atomic.
struct qvusbDevice {
    uint32_t backEnd;
    char serial[QVUSB_SERIAL_TEXT_SIZE];
    int descriptor;
    libusb_device_handle* handle;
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

// True for a device of the family; a descriptor that cannot be read counts as no match.
bool is_quorvanta_device(libusb_device* device);

// True when the kernel driver's node for the serial number exists.
bool qvusb_is_kernel_driver_installed(uint32_t serialNumber);

// A new record for the back end, in state created; for libusb the shared context is made sure to exist.
// None when memory runs out.
qvusbDevice* qvusb_create_usb(uint32_t backEnd);

// Opens the device whose serial-number string is serial (eight upper-case hexadecimal digits).
// libusb: aErrNotFound when no family device has it; aErrConfiguration when it has no link interface;
// aErrBusy when another holds the interface, aErrPermission when the system refuses it. Kernel node:
// aErrBusy or aErrIO.
aErr qvusb_open_quorvanta_device(qvusbDevice* device, const char* serial);

// Writes all the bytes, or gives aErrWrite (libusb) or aErrIO.
aErr qvusb_write_to_device(qvusbDevice* device, const uint8_t* bytes, size_t length);

// Hands out what the device sent, up to capacity bytes (at least 1 on aErrNone); aErrNotReady when
// nothing came within the read wait.
aErr qvusb_read_from_device(qvusbDevice* device, uint8_t* buffer, size_t capacity, size_t* obtained);

// Waits up to timeoutMs until a get is worth trying, or until wake is set (aErrNotReady). The kernel node
// is polled; a libusb device answers at once from its receive buffer, since its get waits in the bulk
// transfer itself.
aErr qvusb_await_readable(qvusbDevice* device, uint32_t timeoutMs, const aEvent* wake);

aErr qvusb_close_quorvanta_device(qvusbDevice* device);

// Closes what is still open, frees the record and clears the caller's variable; aErrParam without a record.
aErr qvusb_destroy(qvusbDevice** device);

// The serial-number string of an opened device, terminated; false when it cannot be read.
bool qvusb_read_serial_text(libusb_device_handle* handle, char* text, size_t size);

// Fills in the link interface, its bulk endpoints and their packet sizes; a libusb error code when the
// device has no such interface with both endpoints.
int find_usb_endpoints(qvusbDevice* device);

#endif
