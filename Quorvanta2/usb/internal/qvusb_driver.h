#ifndef QUORVANTA_QVUSB_DRIVER_H
#define QUORVANTA_QVUSB_DRIVER_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "qvusb_driver.h is private to the device library"
#endif

#include "aError.h"
#include "aEvent.h"
#include "qvusb_device.h"

#include <cstddef>
#include <cstdint>

// True when the kernel driver's node for the serial number exists.
bool qvusb_is_kernel_driver_installed(uint32_t serialNumber);

// A new record for the back end, in state created; a libusb record takes its reference to the shared
// context when it opens. None when memory runs out.
qvusbDevice* qvusb_create_usb(uint32_t backEnd);

// Opens the device whose serial-number string is serial (eight upper-case hexadecimal digits).
// libusb: aErrNotFound when no family device has it, but aErrPermission when none has it and one that
// the system refused to open might; aErrConfiguration when it has no link interface; aErrBusy when
// another holds the interface, aErrPermission when the system refuses it. Kernel node: the system's
// error as aError_FromSystem maps it. A failure leaves its cause (aCause.h), naming the device's node.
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

// Closes the device; aErrCancel when the kernel node's close failed, which leaves it closed all the same.
aErr qvusb_close_quorvanta_device(qvusbDevice* device);

// Closes what is still open, frees the record and clears the caller's variable; aErrParam without a record.
aErr qvusb_destroy(qvusbDevice** device);

#endif
