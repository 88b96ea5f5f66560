/*
 * Drives the boot ROM's serial download protocol over a Unix serial device, which it opens raw and
 * non-blocking at 115200 baud. Init opens and sets up the port once, lets it settle and throws
 * away stale bytes. WriteData and ReadData then share that descriptor: writes drop the leading
 * report byte, and reads gather one eight-byte answer within a deadline. GetDataFromBuffer takes
 * that answer's second little-endian word, and LineTimeMs estimates how long bytes spend on the
 * wire.
 */
#include "Serial_SDPLoader_unix.h"

#include "Log.h"
#include "SDPTransportHelpers.h"
#include "aPause.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The security configuration word comes first.
constexpr size_t ANSWER_WORD_AT = 4;
// A start bit, eight data bits and a stop bit.
constexpr uint64_t BITS_PER_CHARACTER = 10;

// Starts from a zeroed termios, so input, output and local modes are all off: there is no echo, no
// line editing and no byte translation. CLOCAL ignores the modem control lines. VMIN and VTIME of
// 0 make read return at once with whatever has arrived, which ReadData pairs with poll. TCSAFLUSH
// applies the settings after queued output is sent and discards unread input.
bool _make_raw(int fd) {
    termios settings{};
    settings.c_cflag = CS8 | CREAD | CLOCAL;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    static_assert(Serial_SDPLoader::BAUD == 115200, "the port's speed constant names the rate");
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    return tcsetattr(fd, TCSAFLUSH, &settings) == 0;
}

} // namespace

Serial_SDPLoader::Serial_SDPLoader(std::string path) : path_(std::move(path)) {}

// Discards bytes still queued in either direction before closing, and touches only a descriptor
// that Init opened.
Serial_SDPLoader::~Serial_SDPLoader() {
    if (fd_ >= 0) {
        tcflush(fd_, TCIOFLUSH);
        close(fd_);
    }
}

// A second call after success returns true without reopening the port.
bool Serial_SDPLoader::Init() {
    if (fd_ >= 0) {
        return true;
    }
    // O_NONBLOCK keeps open from waiting on modem lines and makes every later read and write
    // return at once; O_NOCTTY keeps the port from becoming the controlling terminal.
    int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Cannot open %s: %s\n", path_.c_str(), strerror(errno));
        return false;
    }
    if (!isatty(fd) || !_make_raw(fd)) {
        Log::log(DEBUG_iMXSerial, "%s is not a serial port\n", path_.c_str());
        close(fd);
        return false;
    }
    // Bytes that arrive while the new settings take effect are flushed only after the pause, so
    // they cannot mix with the first answer.
    aPause_Sleep(SETTLE_MS);
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    return true;
}

ssize_t Serial_SDPLoader::WriteData(const std::vector<uint8_t>& buffer) {
    if (fd_ < 0 || buffer.empty()) {
        return -1;
    }
    // The report identifier is for HID only.
    const uint8_t* next = buffer.data() + 1;
    // An empty buffer was refused above, so this cannot wrap; a one-byte buffer sends nothing and
    // returns 0.
    size_t left = buffer.size() - 1;
    while (left > 0) {
        // A partial write advances through the buffer. EINTR retries at once, while EAGAIN or a
        // zero count falls through to wait for room.
        ssize_t written = write(fd_, next, left);
        if (written > 0) {
            next += written;
            left -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Log::log(DEBUG_iMXSerial, "Serial write failed: %s\n", strerror(errno));
            return -1;
        }
        // Full for the moment: wait for room, but not for a port that has stopped.
        pollfd room{fd_, POLLOUT, 0};
        int ready = poll(&room, 1, WRITE_STALL_MS);
        // A timeout, a poll failure other than EINTR, or an error or hang-up on the port ends the
        // write as failed.
        if (ready == 0 || (ready < 0 && errno != EINTR) ||
            (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            Log::log(DEBUG_iMXSerial, "Serial port stalled or gone\n");
            return -1;
        }
    }
    // Reports the bytes sent, which leave out the report byte: a 17-byte buffer returns 16.
    return static_cast<ssize_t>(buffer.size() - 1);
}

ssize_t Serial_SDPLoader::ReadData(std::vector<uint8_t>& buffer, int timeoutMs) {
    if (fd_ < 0) {
        return -1;
    }
    // One deadline covers every poll, so bytes arriving in pieces do not stretch the total wait
    // past timeoutMs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    ssize_t appended = 0;
    for (;;) {
        uint8_t bytes[ANSWER_BYTES];
        // Asks only for what the answer still lacks, so bytes beyond one answer's eight stay in
        // the port for the next read. Bytes are appended, so for GetDataFromBuffer to find the
        // answer at the buffer's start, the caller's buffer must start empty.
        ssize_t got = read(fd_, bytes, ANSWER_BYTES - static_cast<size_t>(appended));
        if (got > 0) {
            buffer.insert(buffer.end(), bytes, bytes + got);
            appended += got;
            if (static_cast<size_t>(appended) >= ANSWER_BYTES) {
                return appended;
            }
            continue;
        }
        // On a real read error, the partial answer is returned if there is one, else -1.
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return appended > 0 ? appended : -1;
        }
        int wait = sdp_detail::_remaining_ms(deadline);
        if (wait == 0) {
            // Running out of time is not an error here: the caller gets however many bytes came,
            // possibly 0, and must check the count.
            return appended;
        }
        // A port whose peer went reads as empty, so a hang-up ends the wait as well.
        pollfd input{fd_, POLLIN, 0};
        int ready = poll(&input, 1, wait);
        if (ready == 0 || (input.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return appended;
        }
    }
}

// Needs the whole answer. The first four bytes are the configuration word, and bytes 4 to 7 form
// the value, least significant byte first.
bool Serial_SDPLoader::GetDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t& value) const {
    if (buffer.size() < ANSWER_BYTES) {
        return false;
    }
    value = sdp_detail::_little_endian_word(buffer, ANSWER_WORD_AT);
    return true;
}

int Serial_SDPLoader::LineTimeMs(size_t count) const {
    // Rounds up, so any nonzero count costs at least 1 ms. 8 bytes give (8*10*1000 + 115199) /
    // 115200 = 1, and 1024 bytes give 89.
    return static_cast<int>((count * BITS_PER_CHARACTER * 1000 + BAUD - 1) / BAUD);
}
