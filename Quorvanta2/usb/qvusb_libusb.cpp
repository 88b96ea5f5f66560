/*
 * The libusb back end finds a family device by its serial number on the shared context's bus,
 * claims its link interface and keeps a context reference until the device is closed. Writes go
 * out as bulk OUT chunks, with a bounded number of failed tries. Reads fill a 1024-byte receive
 * buffer from the bulk IN endpoint and hand it out over later calls. The record's state decides
 * whether reads and writes may go ahead. The atomic run of I/O failures, counted by both, decides
 * when a device is failed for good.
 */
#include "aCause.h"
#include "aDebugging.h"
#include "libusb_context.h"
#include "qvusb_backends.h"

#include <cstdio>
#include <cstring>
#include <libusb.h>

namespace {

// A bulk OUT chunk of exactly this size goes out one byte shorter: the device firmware takes a full
// 512-byte packet as the start of a longer transfer and waits for the rest.
constexpr size_t FULL_SPEED_CHUNK = 512;
// A write gives up after this many failed transfers, each of which waits at most WRITE_WAIT_MS;
// chunks that succeed do not count.
constexpr unsigned WRITE_FAILURES_MAX = 10;
constexpr unsigned WRITE_WAIT_MS = 50;
// A read waits this long for the device: short enough that a link's reader, which waits here, starts a
// synchronisation round or sees its link stop without delay.
constexpr unsigned READ_WAIT_MS = 100;
// I/O failures in a row that are absorbed; the next one fails the device for good.
constexpr uint8_t ERRORS_TOLERATED = 4;
constexpr uint8_t ERROR_RUN_MAX = 0xFF;

// Before a device is ready, reads and writes say why it is not.
aErr _notReadyCode(const qvusbDevice* device) {
    // This is reached only when the state is not ready. A closed device reports a lost connection,
    // and one still being opened reports not ready. A failed device, or any other state, reports
    // aErrIO, which the tolerance step then counts as one more I/O failure.
    switch (device->state.load()) {
    case qvusbSTATE_CLOSED:
        return aErrConnection;
    case qvusbSTATE_CREATED:
    case qvusbSTATE_OPENED:
        return aErrNotReady;
    default:
        return aErrIO;
    }
}

// Leaves the transfer's cause for whoever reports the failure: its own thread's, or the link's.
aErr _transferFailed(aErr code, const char* step, const qvusbDevice* device, int result) {
    aCause_Set(code, "%s USB device %s: %s, %s", step, device->serial, libusb_strerror(result),
               libusb_error_name(result));
    return code;
}

// Short runs of I/O failures are absorbed; the run is counted by the reader and the writer alike, and
// saturates so that a failed device never wraps round to being tolerated again.
aErr _handleErrorTolerance(qvusbDevice* device, aErr code) {
    // Only aErrIO lengthens the run. Any other code, including success and aErrWrite, passes
    // through unchanged and sets the run back to zero.
    if (code != aErrIO) {
        device->errorRun = 0;
        return code;
    }
    uint8_t before = device->errorRun.load();
    // A compare-and-swap loop, because the reader and the writer may count at the same moment.
    // When it loses a race, before is reloaded and the step is tried again.
    while (!device->errorRun.compare_exchange_weak(before, before == ERROR_RUN_MAX ? before : before + 1)) {
    }
    // before is the run ahead of this failure. Runs of 0 to 3 are absorbed as aErrNone, so four
    // failures in a row pass. The fifth sees 4, marks the device failed and gives aErrIO, and so
    // does each later one until another code resets the run.
    if (before < ERRORS_TOLERATED)
        return aErrNone;
    device->state = qvusbSTATE_FAILED;
    return aErrIO;
}

aErr _claimCode(int result) {
    switch (result) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE:
        return aErrBusy;
    case LIBUSB_ERROR_ACCESS:
        return aErrPermission;
    default:
        return aErrUnknown;
    }
}

// The usbfs node through which libusb reaches the device, which is what its access rights are set on.
void _nodeName(libusb_device* device, char* node, size_t size) {
    // Bus and address are printed three digits wide, so bus 1, address 7 gives
    // /dev/bus/usb/001/007.
    snprintf(node, size, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
             libusb_get_device_address(device));
}

// Takes the matched handle into the record: endpoints, then the link interface.
aErr _takeDevice(qvusbDevice* device, libusb_device_handle* handle, const char* serial) {
    snprintf(device->serial, sizeof device->serial, "%s", serial);
    device->handle = handle;
    // The device is opened but not yet ready while its interface is being claimed, so reads and
    // writes in this window get aErrNotReady.
    device->state = qvusbSTATE_OPENED;
    char node[32];
    _nodeName(libusb_get_device(handle), node, sizeof node);
    aErr err = aErrNone;
    if (int found = find_usb_endpoints(device); found != LIBUSB_SUCCESS) {
        err = aErrConfiguration;
        aCause_Set(err, "%s has no link interface with both bulk endpoints: %s", node,
                   libusb_strerror(found));
    } else if (int claimed = libusb_claim_interface(handle, device->interfaceNumber);
               claimed != LIBUSB_SUCCESS) {
        err = _claimCode(claimed);
        aCause_Set(err, "claim interface %d of %s: %s, %s", device->interfaceNumber, node,
                   libusb_strerror(claimed), libusb_error_name(claimed));
    }
    // On either failure the handle is closed here and the record is left closed. The context
    // reference is left for the caller to give back.
    if (err != aErrNone) {
        libusb_close(handle);
        device->handle = nullptr;
        device->state = qvusbSTATE_CLOSED;
        return err;
    }
    // A fresh open starts with an empty receive buffer and no failures carried over.
    device->available = 0;
    device->readPosition = device->receiveBuffer;
    device->errorRun = 0;
    device->state = qvusbSTATE_READY;
    return aErrNone;
}

} // namespace

aErr qvusb_open_refused(libusb_device* device, int result) {
    aErr err = aErrNotFound;
    if (result == LIBUSB_ERROR_ACCESS)
        err = aErrPermission;
    else if (result == LIBUSB_ERROR_BUSY)
        err = aErrBusy;
    char node[32];
    _nodeName(device, node, sizeof node);
    aCause_Set(err, "open %s: %s, %s", node, libusb_strerror(result), libusb_error_name(result));
    return err;
}

bool is_quorvanta_device(libusb_device* device) {
    libusb_device_descriptor descriptor;
    if (device == nullptr || libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
        return false;
    // For example, vendor 0x3A7C with product 0x0123 matches, but product 0x8001, which has bit 15
    // set, does not.
    return descriptor.idVendor == QUORVANTA_USB_VENDOR_ID &&
           descriptor.idProduct < QUORVANTA_USB_PRODUCT_ID_LIMIT;
}

bool qvusb_read_serial_text(libusb_device_handle* handle, char* text, size_t size) {
    libusb_device_descriptor descriptor;
    if (size == 0 || libusb_get_device_descriptor(libusb_get_device(handle), &descriptor) != LIBUSB_SUCCESS)
        return false;
    // At most size - 1 bytes are asked for, so text[length] stays inside the buffer: with size
    // 256, the string holds up to 255 characters plus its terminator.
    const int length = libusb_get_string_descriptor_ascii(
        handle, descriptor.iSerialNumber, reinterpret_cast<unsigned char*>(text), static_cast<int>(size - 1));
    if (length < 0)
        return false;
    text[length] = '\0';
    return true;
}

int find_usb_endpoints(qvusbDevice* device) {
    libusb_device* usb = libusb_get_device(device->handle);
    libusb_device_descriptor descriptor;
    if (int err = libusb_get_device_descriptor(usb, &descriptor); err != LIBUSB_SUCCESS)
        return err;
    libusb_config_descriptor* config = nullptr;
    if (int err = libusb_get_config_descriptor(usb, 0, &config); err != LIBUSB_SUCCESS)
        return err;
    bool in = false;
    bool out = false;
    // Every alternate setting of every interface is scanned. A matching setting sets
    // interfaceNumber, and its bulk endpoints fill in the in or out side according to the
    // direction bit of their address, so a later match overwrites an earlier one.
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            if (setting.bInterfaceClass != QVUSB_LINK_CLASS ||
                setting.bInterfaceSubClass != QVUSB_LINK_SUBCLASS ||
                setting.bInterfaceProtocol != QVUSB_LINK_PROTOCOL)
                continue;
            device->interfaceNumber = setting.bInterfaceNumber;
            for (uint8_t e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_BULK) == 0)
                    continue;
                if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    device->inEndpoint = endpoint.bEndpointAddress;
                    device->inMaxPacketSize = endpoint.wMaxPacketSize;
                    in = true;
                } else {
                    device->outEndpoint = endpoint.bEndpointAddress;
                    device->outMaxPacketSize = endpoint.wMaxPacketSize;
                    out = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    aDebugging_Printf(aDEBUG_USB, "In Endpoint Max packet: %d\n", device->inMaxPacketSize);
    aDebugging_Printf(aDEBUG_USB, "Out Endpoint Max packet: %d\n", device->outMaxPacketSize);
    // Only both directions together count as success; _takeDevice turns any other result into
    // aErrConfiguration.
    return in && out ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

aErr qvusb_libusb_open(qvusbDevice* device, const char* serial) {
    if (device->backEnd != qvusbLIBUSB)
        return aErrMode;
    if (device->state == qvusbSTATE_NONE)
        return aErrResource;
    // This takes one reference to the shared context. On success the reference stays in the
    // record's context field; on any failure it is given back below.
    libusb_context* context = Quorvanta_libusb_context();
    if (context == nullptr) {
        aCause_Set(aErrNotFound, "no USB device can be found: libusb could not start");
        return aErrNotFound;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    aErr err = aErrNotFound;
    // A family device the system would not open may be the one asked for: when no other is, that
    // refusal is the reason, a refused access before any other.
    aErr refused = aErrNotFound;
    // The scan stops at the first family device whose serial matches, whether or not taking it
    // succeeds. A negative count skips the loop and leaves err at aErrNotFound.
    for (ssize_t i = 0; i < count && err == aErrNotFound; ++i) {
        libusb_device_handle* handle = nullptr;
        if (!is_quorvanta_device(list[i]))
            continue;
        if (int opened = libusb_open(list[i], &handle); opened != LIBUSB_SUCCESS) {
            if (refused != aErrPermission)
                refused = qvusb_open_refused(list[i], opened);
            continue;
        }
        char text[QVUSB_SERIAL_TEXT_SIZE];
        // Each handle opened only to read its serial is closed again, so only the matched device
        // stays open.
        if (qvusb_read_serial_text(handle, text, sizeof text) && strcmp(text, serial) == 0)
            err = _takeDevice(device, handle, text);
        else
            libusb_close(handle);
    }
    if (list != nullptr)
        libusb_free_device_list(list, 1);
    if (err == aErrNotFound && refused != aErrNotFound)
        err = refused;
    else if (err == aErrNotFound)
        aCause_Set(err, "no Quorvanta USB device has serial number %s", serial);
    if (err == aErrNone)
        device->context = context;
    else
        Quorvanta_libusb_release(context);
    return err;
}

aErr qvusb_libusb_write(qvusbDevice* device, const uint8_t* bytes, size_t length) {
    if (device->backEnd != qvusbLIBUSB)
        return aErrMode;
    if (device->state != qvusbSTATE_READY) {
        aDebugging_Printf(aDEBUG_USB, "libusb WRITE error dev state: %u\n", device->state.load());
        return _handleErrorTolerance(device, _notReadyCode(device));
    }
    size_t sent = 0;
    unsigned failures = 0;
    aErr haltError = aErrNone;
    const size_t chunkMax = device->outMaxPacketSize > 0 ? device->outMaxPacketSize : FULL_SPEED_CHUNK;
    while (sent < length && failures < WRITE_FAILURES_MAX) {
        size_t chunk = std::min(length - sent, chunkMax);
        // With 512-byte packets, 1200 bytes go out as chunks of 511, 511 and 178.
        if (chunk == FULL_SPEED_CHUNK)
            chunk = FULL_SPEED_CHUNK - 1;
        int transferred = 0;
        const int result =
            libusb_bulk_transfer(device->handle, device->outEndpoint, const_cast<uint8_t*>(bytes + sent),
                                 static_cast<int>(chunk), &transferred, WRITE_WAIT_MS);
        aDebugging_Printf(aDEBUG_USB, "libusb lenSent: %d - nSize: %zu\n", transferred, chunk);
        if (result == LIBUSB_SUCCESS) {
            // A transfer that takes fewer bytes than it was offered moves sent on by what it took,
            // and the next chunk starts from there.
            sent += static_cast<size_t>(transferred);
            continue;
        }
        ++failures;
        aDebugging_Printf(aDEBUG_USB, "libusb error: %d\n", result);
        // A stalled endpoint is cleared and the chunk is tried again on the next pass. If the
        // clear fails, the write reports aErrIO even when every byte goes out later.
        if (result == LIBUSB_ERROR_PIPE) {
            if (int cleared = libusb_clear_halt(device->handle, device->outEndpoint);
                cleared != LIBUSB_SUCCESS) {
                aDebugging_Printf(aDEBUG_USB, "libusb WRITE error clearing halt: %d\n", cleared);
                haltError = aErrIO;
            }
        } else if (result == LIBUSB_ERROR_NO_DEVICE) {
            // Gone from the bus: nothing will go out, so the remaining tries would only spin.
            _transferFailed(aErrWrite, "write to", device, result);
            break;
        }
    }
    if (sent < length && failures >= WRITE_FAILURES_MAX)
        aCause_Set(aErrWrite, "write to USB device %s: %zu of %zu bytes went out in %u tries", device->serial,
                   sent, length, failures);
    // Bytes left unsent give aErrWrite, which passes through the tolerance step and resets the
    // run. A complete write gives aErrIO only after a failed halt clear, and that counts toward
    // the run.
    const aErr err = sent < length ? aErr(aErrWrite) : haltError;
    return _handleErrorTolerance(device, err);
}

aErr qvusb_libusb_read(qvusbDevice* device, uint8_t* buffer, size_t capacity, size_t* obtained) {
    if (device->backEnd != qvusbLIBUSB)
        return aErrMode;
    aErr err = aErrNone;
    // A transfer is made only when the buffer is empty; bytes left from the previous transfer are
    // handed out first, even after the state has left ready.
    if (device->available == 0) {
        if (device->state != qvusbSTATE_READY) {
            aDebugging_Printf(aDEBUG_USB, "libusb READ error dev state: %u\n", device->state.load());
            return _handleErrorTolerance(device, _notReadyCode(device));
        }
        int received = 0;
        const int result = libusb_bulk_transfer(device->handle, device->inEndpoint, device->receiveBuffer,
                                                QVUSB_RECEIVE_BUFFER_SIZE, &received, READ_WAIT_MS);
        if (result == LIBUSB_ERROR_PIPE) {
            libusb_clear_halt(device->handle, device->inEndpoint);
            err = aErrNotReady;
        } else if (result == LIBUSB_ERROR_TIMEOUT) {
            // A timeout can still bring a partial transfer. Its bytes are kept, and when none came
            // the read is not ready.
            err = received > 0 ? aErrNone : aErrNotReady;
        } else if (result != LIBUSB_SUCCESS) {
            aDebugging_Printf(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", result);
            err = _transferFailed(aErrIO, "read from", device, result);
        }
        if (err == aErrNone || result == LIBUSB_ERROR_TIMEOUT) {
            device->available = static_cast<uint32_t>(received);
            device->readPosition = device->receiveBuffer;
        }
        // A stall or a timeout resets the error run. An absorbed aErrIO comes back as aErrNone but
        // with an empty buffer.
        err = _handleErrorTolerance(device, err);
    }
    if (err != aErrNone)
        return err;
    // A tolerated failure, or a transfer that brought nothing, leaves no byte to hand out.
    if (device->available == 0)
        return aErrNotReady;
    // For example, 300 buffered bytes with a capacity of 100 are handed out over three calls, with
    // readPosition moving on 100 each time, before the next transfer.
    const size_t count = device->available < capacity ? device->available : capacity;
    memcpy(buffer, device->readPosition, count);
    device->readPosition += count;
    device->available -= static_cast<uint32_t>(count);
    *obtained = count;
    return aErrNone;
}

aErr qvusb_libusb_close(qvusbDevice* device) {
    // A record with no handle gives aErrMode, so a second close gets aErrMode.
    if (device->backEnd != qvusbLIBUSB || device->handle == nullptr)
        return aErrMode;
    // The interface is released and the handle closed before the context reference is given back,
    // because giving back the last reference ends the context.
    libusb_release_interface(device->handle, device->interfaceNumber);
    libusb_close(device->handle);
    device->handle = nullptr;
    Quorvanta_libusb_release(device->context);
    device->context = nullptr;
    device->state = qvusbSTATE_CLOSED;
    device->interfaceNumber = 0;
    device->inEndpoint = 0;
    device->outEndpoint = 0;
    return aErrNone;
}
