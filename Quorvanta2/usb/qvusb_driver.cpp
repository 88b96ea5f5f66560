/*
 * A dispatch layer over the two back ends. Each qvusb_ operation checks its arguments, then passes
 * the record to the libusb functions when its back end is qvusbLIBUSB, and to the kernel-node
 * functions for any other value. qvusb_create_usb makes the record that the other calls take, and
 * qvusb_destroy ends it.
 */
#include "qvusb_driver.h"

#include "aFile.h"
#include "qvusb_backends.h"

#include <cstdio>
#include <libusb.h>
#include <new>

bool qvusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char node[64];
    snprintf(node, sizeof node, QVUSB_KERNEL_NODE_FORMAT, serialNumber);
    return aFile_Exists(node);
}

qvusbDevice* qvusb_create_usb(uint32_t backEnd) {
    auto* device = new (std::nothrow) qvusbDevice{};
    if (device == nullptr)
        return nullptr;
    device->backEnd = backEnd;
    // No node is open yet: -1 is what the kernel functions and qvusb_destroy test to see that
    // there is none to close.
    device->descriptor = -1;
    device->state = qvusbSTATE_CREATED;
    // The libusb reader hands bytes out from readPosition, so it starts at the front of the empty
    // buffer.
    device->readPosition = device->receiveBuffer;
    return device;
}

aErr qvusb_open_quorvanta_device(qvusbDevice* device, const char* serial) {
    if (device == nullptr || serial == nullptr)
        return aErrParam;
    return device->backEnd == qvusbLIBUSB ? qvusb_libusb_open(device, serial)
                                          : qvusb_kernel_open(device, serial);
}

aErr qvusb_write_to_device(qvusbDevice* device, const uint8_t* bytes, size_t length) {
    if (device == nullptr || (bytes == nullptr && length > 0))
        return aErrParam;
    return device->backEnd == qvusbLIBUSB ? qvusb_libusb_write(device, bytes, length)
                                          : qvusb_kernel_write(device, bytes, length);
}

aErr qvusb_read_from_device(qvusbDevice* device, uint8_t* buffer, size_t capacity, size_t* obtained) {
    if (device == nullptr || buffer == nullptr || capacity == 0 || obtained == nullptr)
        return aErrParam;
    *obtained = 0;
    return device->backEnd == qvusbLIBUSB ? qvusb_libusb_read(device, buffer, capacity, obtained)
                                          : qvusb_kernel_read(device, buffer, capacity, obtained);
}

aErr qvusb_await_readable(qvusbDevice* device, uint32_t timeoutMs, const aEvent* wake) {
    if (device == nullptr)
        return aErrParam;
    // A libusb get waits in its bulk transfer itself: when it came back empty, there is nothing more
    // to wait for here.
    if (device->backEnd == qvusbLIBUSB)
        return device->available > 0 ? aErr(aErrNone) : aErr(aErrNotReady);
    return qvusb_kernel_await(device, timeoutMs, wake);
}

aErr qvusb_close_quorvanta_device(qvusbDevice* device) {
    if (device == nullptr)
        return aErrParam;
    return device->backEnd == qvusbLIBUSB ? qvusb_libusb_close(device) : qvusb_kernel_close(device);
}

aErr qvusb_destroy(qvusbDevice** device) {
    if (device == nullptr || *device == nullptr)
        return aErrParam;
    // What is still open is found from the handle and the descriptor, not from backEnd. The close
    // results are not passed on, and the record is freed whatever they were.
    if ((*device)->handle != nullptr)
        qvusb_libusb_close(*device);
    if ((*device)->descriptor >= 0)
        qvusb_kernel_close(*device);
    delete *device;
    *device = nullptr;
    return aErrNone;
}
