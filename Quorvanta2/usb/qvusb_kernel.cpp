#include "qvusb_backends.h"

#include "aCause.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr unsigned WRITE_CALLS_MAX = 1000;
// A node that takes no more for now is given this long before the next write call.
constexpr int WRITE_WAIT_MS = 50;

// Waits up to timeoutMs for the node to become ready for the events; false when it did not.
bool _awaitNode(int descriptor, short events, int timeoutMs) {
    pollfd entry{descriptor, events, 0};
    int ready;
    while ((ready = poll(&entry, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

} // namespace

aErr qvusb_kernel_open(qvusbDevice* device, const char* serial) {
    if (device->backEnd != qvusbKERNEL)
        return aErrMode;
    char node[QVUSB_SERIAL_TEXT_SIZE + 16];
    snprintf(node, sizeof node, "/dev/quorvanta.%s", serial);
    // Without blocking, so that a reader waits in poll, bounded, rather than in read for ever.
    const int descriptor = open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        const aErr err = aError_FromSystem(errno);
        aCause_Set(err, "open %s: %s", node, strerror(errno));
        return err;
    }
    snprintf(device->serial, sizeof device->serial, "%s", serial);
    device->descriptor = descriptor;
    device->state = qvusbSTATE_READY;
    return aErrNone;
}

aErr qvusb_kernel_write(qvusbDevice* device, const uint8_t* bytes, size_t length) {
    if (device->backEnd != qvusbKERNEL || device->descriptor < 0)
        return aErrMode;
    size_t sent = 0;
    for (unsigned call = 0; call < WRITE_CALLS_MAX && sent < length; ++call) {
        const ssize_t written = write(device->descriptor, bytes + sent, length - sent);
        if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
            _awaitNode(device->descriptor, POLLOUT, WRITE_WAIT_MS);
            continue;
        }
        if (written < 0) {
            aCause_Set(aErrIO, "write to USB device %s: %s", device->serial, strerror(errno));
            return aErrIO;
        }
        sent += static_cast<size_t>(written);
    }
    if (sent < length)
        aCause_Set(aErrIO, "write to USB device %s: it took %zu of %zu bytes", device->serial, sent, length);
    return sent < length ? aErrIO : aErrNone;
}

aErr qvusb_kernel_read(qvusbDevice* device, uint8_t* buffer, size_t capacity, size_t* obtained) {
    if (device->backEnd != qvusbKERNEL || device->descriptor < 0)
        return aErrMode;
    const ssize_t got = read(device->descriptor, buffer, capacity);
    if (got > 0) {
        *obtained = static_cast<size_t>(got);
        return aErrNone;
    }
    // The end of the node's input means its device has gone.
    if (got == 0) {
        aCause_Set(aErrIO, "read from USB device %s: the device has gone", device->serial);
        return aErrIO;
    }
    if (errno == EAGAIN || errno == EINTR || errno == EFAULT)
        return aErrNotReady;
    aCause_Set(aErrIO, "read from USB device %s: %s", device->serial, strerror(errno));
    return aErrIO;
}

aErr qvusb_kernel_close(qvusbDevice* device) {
    if (device->backEnd != qvusbKERNEL)
        return aErrMode;
    if (device->descriptor < 0)
        return aErrNone;
    // A close that fails has released the descriptor all the same, and its number may soon name another
    // file of the process: it is never closed a second time.
    const int closed = close(device->descriptor);
    device->descriptor = -1;
    device->state = qvusbSTATE_CLOSED;
    return closed == 0 ? aErrNone : aErrCancel;
}

aErr qvusb_kernel_await(qvusbDevice* device, uint32_t timeoutMs, const aEvent* wake) {
    if (device->backEnd != qvusbKERNEL || device->descriptor < 0)
        return aErrMode;
    // A node whose device has gone reports it on the next read, so a hang-up is worth a try too.
    return aEvent_PollWith(wake, device->descriptor, POLLIN, timeoutMs) != 0 ? aErr(aErrNone)
                                                                             : aErr(aErrNotReady);
}
