/*
 * Wraps a family USB device, opened by serial number, in a generic aStream. aStream_CreateUSB
 * allocates a record holding the device and a check value, opens the device through the kernel
 * driver or libusb, and passes the record to aStream_Create as the reference every callback
 * receives. Each callback first checks that reference through _record and answers aErrParam when
 * it is refused, so byte and block reads, writes and waits all reach the same qvusb device.
 * _usbDelete closes and destroys the device and frees the record, so the record lives exactly as
 * long as the stream.
 */
#include "unix_streamusb.h"

#include "aCause.h"
#include "qvusb_driver.h"

#include <cstdio>
#include <new>

namespace {

constexpr uint16_t USB_STREAM_CHECK = 0xDEAD;

struct USBStreamRecord {
    uint32_t serialNumber;
    qvusbDevice* device;
    uint16_t check;
};

// Gives null for a null reference or one whose check field is not USB_STREAM_CHECK; every callback
// turns that null into aErrParam.
USBStreamRecord* _record(void* ref) {
    auto* record = static_cast<USBStreamRecord*>(ref);
    return record != nullptr && record->check == USB_STREAM_CHECK ? record : nullptr;
}

aErr _usbReadSome(uint8_t* buffer, size_t capacity, size_t* obtained, void* ref) {
    USBStreamRecord* record = _record(ref);
    return record != nullptr ? qvusb_read_from_device(record->device, buffer, capacity, obtained)
                             : aErr(aErrParam);
}

// The one-byte read goes through the block read and drops the obtained count, so the result is
// only the error code of qvusb_read_from_device.
aErr _usbGet(uint8_t* byte, void* ref) {
    size_t obtained = 0;
    return _usbReadSome(byte, 1, &obtained, ref);
}

aErr _usbWrite(const uint8_t* data, size_t length, void* ref) {
    USBStreamRecord* record = _record(ref);
    return record != nullptr ? qvusb_write_to_device(record->device, data, length) : aErr(aErrParam);
}

aErr _usbPut(const uint8_t* byte, void* ref) {
    return _usbWrite(byte, 1, ref);
}

aErr _usbAwait(uint32_t timeoutMs, const aEvent* wake, void* ref) {
    USBStreamRecord* record = _record(ref);
    return record != nullptr ? qvusb_await_readable(record->device, timeoutMs, wake) : aErr(aErrParam);
}

// The stream goes whatever its close reports, and its record with it: a device that failed to close
// cannot be closed again, and its failure is passed on. A libusb device already closed is no failure.
aErr _usbDelete(void* ref) {
    USBStreamRecord* record = _record(ref);
    if (record == nullptr)
        return aErrParam;
    const aErr err = qvusb_close_quorvanta_device(record->device);
    qvusb_destroy(&record->device);
    // Cleared before the delete so the record no longer passes _record.
    record->check = 0;
    delete record;
    return err == aErrMode ? aErr(aErrNone) : err;
}

} // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
    if (stream != nullptr)
        *stream = nullptr;
    // Serial number 0 skips the driver query; the backend chosen here is used when the device is
    // created below.
    const bool kernel = serialNumber != 0 && qvusb_is_kernel_driver_installed(serialNumber);
    if (stream == nullptr)
        return aErrParam;
    if (serialNumber == 0) {
        aCause_Set(aErrParam, "no USB device has the serial number 0");
        return aErrParam;
    }
    auto* record = new (std::nothrow) USBStreamRecord{serialNumber, nullptr, USB_STREAM_CHECK};
    if (record == nullptr)
        return aErrMemory;
    char serial[16];
    // Eight zero-padded uppercase hex digits: 0x1A2B becomes "00001A2B", the only length
    // aDiscoveryUSB_ParseSerial accepts.
    snprintf(serial, sizeof serial, "%08X", serialNumber);
    record->device = qvusb_create_usb(kernel ? qvusbKERNEL : qvusbLIBUSB);
    if (record->device == nullptr) {
        delete record;
        return aErrResource;
    }
    // Until aStream_Create succeeds no stream owns the device or the record, so each failure path
    // from here destroys the one and frees the other.
    if (aErr err = qvusb_open_quorvanta_device(record->device, serial); err != aErrNone) {
        qvusb_destroy(&record->device);
        delete record;
        return err;
    }
    aStream* created = aStream_Create(_usbGet, _usbPut, _usbWrite, _usbDelete, record);
    if (created == nullptr) {
        qvusb_destroy(&record->device);
        delete record;
        return aErrMemory;
    }
    aStream_SetAwaitProc(created, _usbAwait);
    aStream_SetReadSomeProc(created, _usbReadSome);
    *stream = created;
    return aErrNone;
}
