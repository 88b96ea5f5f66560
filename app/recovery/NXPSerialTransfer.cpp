#include "NXPSerial.h"

#include "Log.h"
#include "aTime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t LINE_SIZE = 128;
constexpr int DATA_LINE_POLLS = 100;
// A checksum answer comes only once the boot ROM has taken the lines in: about two seconds of polls.
constexpr int CHECKSUM_POLLS = 2000;
const char OK_LINE[] = "OK\r\n";
const char RESEND_LINE[] = "RESEND\r\n";

double _percent(size_t position, uint32_t count) {
    return 100.0 * static_cast<double>(position) / static_cast<double>(count);
}

void _strip_line_end(char* line) {
    line[std::strcspn(line, "\r\n")] = '\0';
}

// Where a data phase stands: the bytes moved, those the checksums confirmed, the resends left and the
// lines since the last checksum.
struct _Progress {
    size_t position = 0;
    size_t confirmed = 0;
    int retries = NXPSerialClass::MAX_READ_RETRY;
    int lines = 0;
};

} // namespace

aErr NXPSerialClass::StartTransfer(char command, uint32_t address, uint32_t count, const char* prefix) {
    if (count == 0 || count % 4 != 0)
        return aErrParam;
    char text[LINE_SIZE];
    std::snprintf(text, sizeof text, "%c %u %u\r\n", command, address, count);
    return CheckedCommand(text, prefix, true);
}

aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
    aErr err = StartTransfer('W', address, count, "Write() ");
    if (err != aErrNone)
        return err;
    char text[LINE_SIZE];
    _Progress at;
    while (at.position < count) {
        char line[LINE_SIZE];
        const size_t taken = uuencode(line, data + at.position, count - at.position);
        if ((err = Send(line, echo)) != aErrNone || (err = Send("\r\n", echo)) != aErrNone)
            return err;
        at.position += taken;
        if (++at.lines < LINES_PER_CHECKSUM && at.position < count)
            continue;
        at.lines = 0;

        const uint32_t checksum = sum(data + at.confirmed, at.position - at.confirmed);
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
        std::snprintf(text, sizeof text, "%u\r\n", checksum);
        if ((err = Send(text, echo)) != aErrNone)
            return err;
        const uint64_t start = aTime_GetMSTicks();
        size_t got = 0;
        GetLine(line, sizeof line, got, CHECKSUM_POLLS);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 static_cast<int>(aTime_GetMSTicks() - start + 1));
        if (std::strcmp(line, OK_LINE) == 0) {
            at.confirmed = at.position;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(at.position), static_cast<int>(count), _percent(at.position, count));
        } else if (std::strcmp(line, RESEND_LINE) == 0) {
            if (--at.retries == 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
            at.position = at.confirmed;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
            return aErrIO;
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
    aErr err = StartTransfer('R', address, count, "Read() ");
    if (err != aErrNone)
        return err;
    char line[LINE_SIZE];
    _Progress at;
    size_t got = 0;
    while (at.position < count) {
        if ((err = GetLine(line, sizeof line, got, DATA_LINE_POLLS)) != aErrNone)
            return err;
        _strip_line_end(line);
        const size_t decoded = uudecode(buffer + at.position, count - at.position, line);
        if (decoded == 0) {
            Log::log(DEBUG_NXPSerial, "Read() unexpected line [%s]\n", line);
            return aErrIO;
        }
        at.position += decoded;
        if (++at.lines < LINES_PER_CHECKSUM && at.position < count)
            continue;
        at.lines = 0;

        if ((err = GetLine(line, sizeof line, got, DATA_LINE_POLLS)) != aErrNone)
            return err;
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
        at.position = at.confirmed;
    }
    return aErrNone;
}
