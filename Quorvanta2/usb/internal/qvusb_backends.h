#ifndef QUORVANTA_QVUSB_BACKENDS_H
#define QUORVANTA_QVUSB_BACKENDS_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "qvusb_backends.h is private to the device library"
#endif

#include "aError.h"
#include "aEvent.h"
#include "qvusb_device.h"

#include <cstddef>
#include <cstdint>

// The two back ends behind the qvusb_ operations, which dispatch on the record's back end.
aErr qvusb_libusb_open(qvusbDevice* device, const char* serial);
aErr qvusb_libusb_write(qvusbDevice* device, const uint8_t* bytes, size_t length);
aErr qvusb_libusb_read(qvusbDevice* device, uint8_t* buffer, size_t capacity, size_t* obtained);
aErr qvusb_libusb_close(qvusbDevice* device);

aErr qvusb_kernel_open(qvusbDevice* device, const char* serial);
aErr qvusb_kernel_write(qvusbDevice* device, const uint8_t* bytes, size_t length);
aErr qvusb_kernel_read(qvusbDevice* device, uint8_t* buffer, size_t capacity, size_t* obtained);
aErr qvusb_kernel_close(qvusbDevice* device);
aErr qvusb_kernel_await(qvusbDevice* device, uint32_t timeoutMs, const aEvent* wake);

// What the libusb back end and USB enumeration both need of libusb.
// True for a device of the family; a descriptor that cannot be read counts as no match.
bool is_quorvanta_device(libusb_device* device);

// The serial-number string of an opened device, terminated; false when it cannot be read.
bool qvusb_read_serial_text(libusb_device_handle* handle, char* text, size_t size);

// The code for a device that libusb_open refused with result (aErrPermission for a refused access,
// aErrBusy for a busy device, else aErrNotFound), recorded as the cause with the device's node.
aErr qvusb_open_refused(libusb_device* device, int result);

// Fills in the link interface, its bulk endpoints and their packet sizes; a libusb error code when the
// device has no such interface with both endpoints.
int find_usb_endpoints(qvusbDevice* device);

#endif
