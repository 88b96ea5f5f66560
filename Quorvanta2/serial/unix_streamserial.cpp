/*
 * Opens a POSIX serial port in raw, non-blocking mode and plugs it into an aStream through
 * callbacks that share one tagged SerialRecord. aStream_CreateSerial checks its arguments, makes
 * the record and the stream, then opens and configures the port, and only after that adds the
 * await and read-some procs. Reads return at once with whatever is there. Writes wait for room up
 * to an allowance derived from the baud rate, then drain. Deleting the record restores the port's
 * saved settings before closing it.
 */
#include "unix_streamserial.h"

#include "aCause.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

const uint32_t aSERIAL_BAUD_RATES[aSERIAL_BAUD_COUNT] = {2400,  4800,  9600,   19200,
                                                         38400, 57600, 115200, 230400};

namespace {

constexpr uint16_t SERIAL_CHECK = 0xBEEF;
// Parallel to aSERIAL_BAUD_RATES: the same index gives the rate and its termios speed.
constexpr speed_t SPEEDS[aSERIAL_BAUD_COUNT] = {B2400,  B4800,  B9600,   B19200,
                                                B38400, B57600, B115200, B230400};
// Slack on top of the time the line needs to carry a write, before a stalled port is given up on.
constexpr uint32_t WRITE_MARGIN_MS = 1000;

struct SerialRecord {
    uint32_t baudIndex;
    char path[4096];
    int descriptor;
    // saved holds the settings found at open, which _serialDelete restores; applied holds the raw
    // settings put in their place.
    termios saved;
    termios applied;
    uint16_t check;
};

SerialRecord* _record(void* ref) {
    auto* record = static_cast<SerialRecord*>(ref);
    return record != nullptr && record->check == SERIAL_CHECK ? record : nullptr;
}

// Records why the port failed: the step, its path and the system's error.
aErr _failed(const SerialRecord* record, aErr code, const char* step) {
    // Uses errno as it stands, so callers call it before anything else, such as close, can change
    // it.
    aCause_Set(code, "%s %s: %s", step, record->path, strerror(errno));
    return code;
}

// The port stays non-blocking: reads return at once either way, and a write to a peer that stopped
// reading must not hold the writer for ever.
aErr _open(SerialRecord* record, uint8_t parity, uint32_t characterSize, uint32_t stopBits) {
    record->descriptor = open(record->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (record->descriptor < 0) {
        if (errno == ENOENT)
            return _failed(record, aErrNotFound, "open");
        return _failed(record, errno == EACCES ? aErrPermission : aErrIO, "open");
    }
    if (tcgetattr(record->descriptor, &record->saved) < 0) {
        _failed(record, aErrIO, "terminal settings of");
        close(record->descriptor);
        record->descriptor = -1;
        return aErrIO;
    }
    // Checked after the open. The descriptor stays in the record, where _serialDelete restores and
    // closes it.
    if (characterSize > 1 || stopBits > 1)
        return aErrParam;
    termios raw = record->saved;
    // characterSize 0 gives 8 data bits and 1 gives 7. stopBits 1 gives two stop bits and 0 gives
    // one. Any non-zero parity enables parity and ignores parity errors.
    raw.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    raw.c_oflag = 0;
    raw.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (characterSize == 0 ? CS8 : CS7) |
                  (stopBits == 1 ? CSTOPB : 0);
    raw.c_lflag = 0;
    // With VMIN and VTIME at 0, each read returns at once with whatever has arrived, possibly
    // nothing.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    speed_t speed = record->baudIndex < aSERIAL_BAUD_COUNT ? SPEEDS[record->baudIndex] : B0;
    cfsetispeed(&raw, speed);
    cfsetospeed(&raw, speed);
    // tcflush drops anything queued in either direction before the new settings are used.
    if (tcsetattr(record->descriptor, TCSANOW, &raw) < 0 || tcflush(record->descriptor, TCIOFLUSH) < 0)
        return _failed(record, aErrIO, "terminal settings of");
    record->applied = raw;
    return aErrNone;
}

aErr _serialReadSome(uint8_t* buffer, size_t capacity, size_t* obtained, void* ref) {
    SerialRecord* record = _record(ref);
    if (record == nullptr)
        return aErrParam;
    ssize_t got = read(record->descriptor, buffer, capacity);
    if (got > 0) {
        *obtained = static_cast<size_t>(got);
        return aErrNone;
    }
    // Nothing waiting, or a read of 0, is reported as aErrNotReady. *obtained is set only when
    // bytes arrived.
    if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        return aErrNotReady;
    return aErrIO;
}

aErr _serialGet(uint8_t* byte, void* ref) {
    size_t obtained = 0;
    return _serialReadSome(byte, 1, &obtained, ref);
}

uint32_t _writeAllowanceMs(const SerialRecord* record, size_t length) {
    uint64_t baud = aSERIAL_BAUD_RATES[record->baudIndex < aSERIAL_BAUD_COUNT ? record->baudIndex : 0];
    // Ten bits per byte, counting start and stop bits. Example: 1152 bytes at 115200 baud take 100
    // ms, so the allowance is 1100 ms.
    uint64_t lineMs = length * 10 * 1000 / baud;
    return static_cast<uint32_t>(lineMs > UINT32_MAX - WRITE_MARGIN_MS ? UINT32_MAX
                                                                       : lineMs + WRITE_MARGIN_MS);
}

aErr _serialWrite(const uint8_t* data, size_t length, void* ref) {
    SerialRecord* record = _record(ref);
    if (record == nullptr)
        return aErrParam;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(_writeAllowanceMs(record, length));
    while (length > 0) {
        ssize_t written = write(record->descriptor, data, length);
        if (written > 0) {
            data += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        // A full output queue or an interrupted write waits for room until the deadline; any other
        // error ends the write.
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return aErrIO;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return aErrIO;
        pollfd waiting{record->descriptor, POLLOUT, 0};
        poll(&waiting, 1, static_cast<int>(left));
    }
    // tcdrain waits until everything written has left the port.
    return tcdrain(record->descriptor) == 0 ? aErrNone : aErrIO;
}

aErr _serialPut(const uint8_t* byte, void* ref) {
    return _serialWrite(byte, 1, ref);
}

// A port whose other end has hung up reports itself ready for ever with nothing to read; waiting out the
// time keeps the caller from spinning on it.
aErr _serialAwait(uint32_t timeoutMs, const aEvent* wake, void* ref) {
    SerialRecord* record = _record(ref);
    if (record == nullptr)
        return aErrParam;
    const auto start = std::chrono::steady_clock::now();
    const short ready = aEvent_PollWith(wake, record->descriptor, POLLIN, timeoutMs);
    // 0 means either a timeout or the wake event being set; both are reported as aErrNotReady.
    if (ready == 0)
        return aErrNotReady;
    if ((ready & (POLLHUP | POLLERR)) == 0)
        return aErrNone;
    return aStream_AwaitOutTheRest(start, timeoutMs, wake);
}

aErr _serialDelete(void* ref) {
    SerialRecord* record = _record(ref);
    if (record == nullptr)
        return aErrParam;
    // A descriptor of 0 or more means tcgetattr filled saved, so there are settings to restore.
    if (record->descriptor >= 0) {
        tcsetattr(record->descriptor, TCSANOW, &record->saved);
        close(record->descriptor);
    }
    record->check = 0;
    delete record;
    return aErrNone;
}

} // namespace

aErr aStream_CreateSerial(const char* path, uint32_t baudIndex, uint8_t parity, uint32_t characterSize,
                          uint32_t stopBits, aStream** stream) {
    if (stream == nullptr)
        return aErrResource;
    *stream = nullptr;
    // Every argument failure, like every allocation failure, is reported as aErrResource. The
    // length check keeps the strcpy inside the record.
    if (path == nullptr || strlen(path) >= sizeof(SerialRecord::path) || characterSize > 1 || stopBits > 1)
        return aErrResource;
    auto* record = new (std::nothrow) SerialRecord{};
    if (record == nullptr)
        return aErrResource;
    record->baudIndex = baudIndex;
    strcpy(record->path, path);
    record->descriptor = -1;
    record->check = SERIAL_CHECK;
    aStream* created = aStream_Create(_serialGet, _serialPut, _serialWrite, _serialDelete, record);
    if (created == nullptr) {
        // The stream was not made, so the record is freed directly.
        _serialDelete(record);
        return aErrResource;
    }
    aErr err = _open(record, parity, characterSize, stopBits);
    if (err != aErrNone) {
        aStream_Destroy(&created);
        return err;
    }
    aStream_SetAwaitProc(created, _serialAwait);
    aStream_SetReadSomeProc(created, _serialReadSome);
    *stream = created;
    return aErrNone;
}
