/*
 * Moves data between the host and the boot ROM's RAM with the W and R commands. StartTransfer
 * sends the command line and checks its return code. Data then travels as uuencoded lines, and
 * after every LINES_PER_CHECKSUM lines, or at the end, a decimal sum of the bytes since the last
 * confirmed point is exchanged. OK advances the confirmed mark, while RESEND rewinds the position
 * to it. The resend budget in _Progress spans the whole transfer.
 */
#include "NXPSerial.h"

#include "BoundText.h"
#include "Log.h"
#include "NXPSerialDump.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using recovery_detail::_seconds;

namespace {

// Room for a full uuencoded line of 61 characters plus its line end; Read also sizes each line's
// wait on this many characters.
constexpr size_t LINE_SIZE = 128;
// A checksum's answer: "RESEND\r\n" at most.
constexpr size_t CHECKSUM_ANSWER_CHARACTERS = 8;
const char OK_LINE[] = "OK\r\n";
const char RESEND_LINE[] = "RESEND\r\n";

double _percent(size_t position, uint32_t count) {
    return 100.0 * static_cast<double>(position) / static_cast<double>(count);
}

// Cuts at the first CR or LF so that uudecode sees only the encoded characters.
void _strip_line_end(char* line) {
    line[std::strcspn(line, "\r\n")] = '\0';
}

// For example 'W', 0x10001000, 512 gives "W 268439552 512\r\n", with both numbers in decimal.
std::string _transfer_command(char command, uint32_t address, uint32_t count) {
    char text[LINE_SIZE];
    std::snprintf(text, sizeof text, "%c %u %u\r\n", command, address, count);
    return text;
}

// Where a data phase stands: the bytes moved, those the checksums confirmed, the resends left and the
// lines since the last checksum.
struct _Progress {
    // position can move back to confirmed on RESEND, and confirmed advances only on OK.
    size_t position = 0;
    size_t confirmed = 0;
    // Not restored after an OK: the third RESEND of a transfer ends it, whichever blocks they came
    // in.
    int retries = NXPSerialClass::MAX_READ_RETRY;
    int lines = 0;
};

} // namespace

aErr NXPSerialClass::StartTransfer(const std::string& command, uint32_t count, const char* prefix) {
    if (count == 0 || count % 4 != 0)
        return aErrParam;
    // No flash work is allowed for, since W and R only move data to and from RAM.
    return CheckedCommand(command.c_str(), 0, prefix, true);
}

aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
    const std::string command = _transfer_command('W', address, count);
    aErr err = StartTransfer(command, count, "Write() ");
    if (err != aErrNone)
        return err;
    char text[LINE_SIZE];
    _Progress at;
    // What went out since the boot ROM last answered: the line may still be carrying all of it when the
    // checksum's answer is looked for.
    size_t unanswered = 0;
    while (at.position < count) {
        char line[LINE_SIZE];
        const size_t taken = uuencode(line, data + at.position, count - at.position);
        // With echo on, Send also reads back what the boot ROM echoes of each line.
        if ((err = Send(line, echo)) != aErrNone || (err = Send("\r\n", echo)) != aErrNone)
            return Fail(command.c_str(), err,
                        std::string("a data line could not be sent (") + aError_GetErrorText(err) + ")");
        // The 2 counts the "\r\n" sent after the line.
        unanswered += std::strlen(line) + 2;
        at.position += taken;
        // A checksum follows 20 lines (900 bytes) or the last line. For 1000 bytes that is 20
        // lines, a checksum, then 45, 45 and 10 bytes and a final checksum.
        if (++at.lines < LINES_PER_CHECKSUM && at.position < count)
            continue;
        at.lines = 0;

        // Only the bytes since the last confirmed point are summed, so a rewound block is summed
        // again over the same bytes.
        const uint32_t checksum = sum(data + at.confirmed, at.position - at.confirmed);
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
        std::snprintf(text, sizeof text, "%u\r\n", checksum);
        unanswered += std::strlen(text) + CHECKSUM_ANSWER_CHARACTERS;
        // The deadline is fixed before the checksum goes out, since the checksum's own characters
        // are already counted in unanswered.
        const AnswerWait wait = WaitFor(unanswered, 0);
        if ((err = Send(text, echo)) != aErrNone)
            return Fail(command.c_str(), err,
                        std::string("a checksum could not be sent (") + aError_GetErrorText(err) + ")");
        const auto start = std::chrono::steady_clock::now();
        size_t got = 0;
        // The comparisons below include "\r\n", so the line is compared as GetLine returns it; got
        // == 0 tells that nothing came at all.
        GetLine(line, sizeof line, got, wait.until);
        // Everything sent so far has now been answered, so the next block's wait starts from zero.
        unanswered = 0;
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count() +
                                  1));
        if (std::strcmp(line, OK_LINE) == 0) {
            at.confirmed = at.position;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(at.position), static_cast<int>(count), _percent(at.position, count));
        } else if (std::strcmp(line, RESEND_LINE) == 0) {
            if (--at.retries == 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return Fail(command.c_str(), aErrTimeout,
                            "checksums answered RESEND " + std::to_string(MAX_READ_RETRY) + " times");
            }
            // The next pass re-encodes from the confirmed point, and the line counter, already
            // reset, starts a new block of 20.
            at.position = at.confirmed;
        } else if (got == 0) {
            Log::log(DEBUG_NXPSerial, "Write() no answer to the checksum\n");
            return Fail(command.c_str(), aErrTimeout,
                        "no answer to a checksum within " + _seconds(wait.boundMs));
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
            return Fail(command.c_str(), aErrIO,
                        "unexpected answer to a checksum [" + std::string(line) + "]");
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
    const std::string command = _transfer_command('R', address, count);
    aErr err = StartTransfer(command, count, "Read() ");
    if (err != aErrNone)
        return err;
    char line[LINE_SIZE];
    _Progress at;
    size_t got = 0;
    while (at.position < count) {
        // Each line's wait is sized for a full LINE_SIZE of characters at the current rate.
        if ((err = GetLine(line, sizeof line, got, WaitFor(LINE_SIZE, 0).until)) != aErrNone)
            return Fail(command.c_str(), aErrTimeout, "a data line did not come");
        _strip_line_end(line);
        const size_t decoded = uudecode(buffer + at.position, count - at.position, line);
        // 0 means the line's count exceeds the room left or its first character encodes 0; the
        // error is returned without calling Fail, so Failure() is not updated.
        if (decoded == 0) {
            Log::log(DEBUG_NXPSerial, "Read() unexpected line [%s]\n", line);
            return aErrIO;
        }
        at.position += decoded;
        if (++at.lines < LINES_PER_CHECKSUM && at.position < count)
            continue;
        at.lines = 0;

        if ((err = GetLine(line, sizeof line, got, WaitFor(LINE_SIZE, 0).until)) != aErrNone)
            return Fail(command.c_str(), aErrTimeout, "a checksum line did not come");
        // The boot ROM's checksum line is decimal, and base 0 also accepts a 0x form; it is
        // compared with the sum of the bytes received since the last confirmed point.
        if (std::strtoul(line, nullptr, 0) == sum(buffer + at.confirmed, at.position - at.confirmed)) {
            if ((err = Send(OK_LINE, echo)) != aErrNone)
                return err;
            at.confirmed = at.position;
            Log::log(DEBUG_NXPSerial_SR, "valid receipt of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(at.position), static_cast<int>(count), _percent(at.position, count));
            continue;
        }
        if (--at.retries == 0) {
            Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
            return aErrTimeout;
        }
        if ((err = Send(RESEND_LINE, echo)) != aErrNone)
            return err;
        // The resent lines overwrite the same part of the buffer.
        at.position = at.confirmed;
    }
    return aErrNone;
}
