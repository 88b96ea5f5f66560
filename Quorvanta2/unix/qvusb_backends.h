#ifndef QUORVANTA_QVUSB_BACKENDS_H
#define QUORVANTA_QVUSB_BACKENDS_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "qvusb_backends.h is private to the device library"
#endif

#include "aEvent.h"
#include "qvusb_driver.h"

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

#endif
