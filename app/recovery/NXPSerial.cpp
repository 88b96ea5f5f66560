#include "NXPSerial.h"

#include "Log.h"
#include "NXPSerialDump.h"
#include "aTime.h"
#include "unix_streamserial.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using nxpserial_detail::_hex;
using nxpserial_detail::_printable;

namespace {

constexpr uint32_t DEFAULT_BAUD_INDEX = 2;
// One poll is an empty read followed by a wait of this long for the next byte.
constexpr uint32_t POLL_MS = 1;
constexpr int ECHO_POLLS = 100;
constexpr int RETURN_CODE_POLLS = 100;
constexpr int NUMBER_LINE_SIZE = 32;
constexpr size_t ANSWER_SIZE = 64;
// Slack on top of the time an answer takes on the line, for both ends' latency.
constexpr uint32_t RESPONSE_GRACE_MS = 20;
constexpr size_t LEADING_ZERO_POSITIONS = 3;
constexpr uint8_t ERROR_INDEX_MASK = 0xFF;
constexpr unsigned long MAX_LINE_LATENCY_MS = 60000;
// Lines a resumed boot ROM may send before the answer looked for: echoes and return codes.
constexpr int RESUME_LINES = 4;

const char SYNC_TEXT[] = "?";
const char SYNCHRONIZED_TEXT[] = "Synchronized\r\n";
const char OK_TEXT[] = "OK\r\n";
const char LINE_END[] = "\r\n";
constexpr size_t SYNCHRONIZED_ECHO_LENGTH = sizeof SYNCHRONIZED_TEXT - 2;

uint32_t _baud_index(uint32_t rate) {
    for (uint32_t index = 0; index < aSERIAL_BAUD_COUNT; ++index) {
        if (aSERIAL_BAUD_RATES[index] >= rate)
            return index;
    }
    return DEFAULT_BAUD_INDEX;
}

bool _ends_line(const char* buffer, size_t count) {
    return count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n';
}

// A latency named in the environment (milliseconds, at most a minute), so that a simulated boot ROM
// sharing a busy machine can be given it in a child process too; anything else there means none.
uint32_t _latency_from_environment() {
    const char* text = std::getenv(NXPSerialClass::LINE_LATENCY_ENV);
    if (text == nullptr || *text == '\0')
        return 0;
    char* end = nullptr;
    unsigned long ms = std::strtoul(text, &end, 10);
    return *end == '\0' && text[0] != '-' && ms <= MAX_LINE_LATENCY_MS ? static_cast<uint32_t>(ms) : 0;
}

char _shown(uint8_t byte) {
    return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : ' ';
}

} // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

aErr NXPSerialClass::Connect(const char* portPath, uint32_t rate) {
    Disconnect();
    const uint32_t index = _baud_index(rate);
    baud = aSERIAL_BAUD_RATES[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", portPath,
             static_cast<int>(index), static_cast<int>(baud));
    const aErr err = aStream_CreateSerial(portPath, index, 0, 0, 0, &stream);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", portPath, aError_GetErrorText(err));
        return err;
    }
    if (std::strcmp(port, portPath) != 0) {
        std::strncpy(port, portPath, sizeof port - 1);
        port[sizeof port - 1] = '\0';
    }
    return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
    if (stream != nullptr)
        aStream_Destroy(&stream);
    stream = nullptr;
    return aErrNone;
}

aErr NXPSerialClass::ReadByte(uint8_t& byte) {
    if (stream == nullptr)
        return aErrConnection;
    return aStream_Read(stream, &byte, 1);
}

aErr NXPSerialClass::WriteText(const char* text, size_t length) {
    if (stream == nullptr)
        return aErrConnection;
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
}

std::atomic<uint32_t> NXPSerialClass::lineLatencyMs{_latency_from_environment()};

void NXPSerialClass::SetLineLatency(uint32_t ms) {
    lineLatencyMs = ms;
}

int64_t NXPSerialClass::IdleBudget(int polls) {
    return static_cast<int64_t>(polls) * POLL_MS + lineLatencyMs.load();
}

// Waits for the next byte instead of sleeping, so an answer is taken the moment it arrives; the time
// spent comes off the budget of empty polls. False once the budget is spent.
bool NXPSerialClass::AwaitPoll(int64_t& idleMs) {
    if (idleMs <= 0)
        return false;
    const auto start = std::chrono::steady_clock::now();
    aStream_AwaitReadable(stream, static_cast<uint32_t>(idleMs));
    const auto waited =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    idleMs -= std::max<int64_t>(POLL_MS, waited.count());
    return true;
}

aErr NXPSerialClass::AwaitByte(uint8_t& byte, int64_t& idleMs) {
    for (;;) {
        aErr err = ReadByte(byte);
        if (err != aErrNotReady)
            return err;
        Log::log(DEBUG_NXPSerial_E, ".");
        if (!AwaitPoll(idleMs))
            return aErrNotReady;
    }
}

aErr NXPSerialClass::GetEcho(const char* text, size_t count, size_t& matched) {
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", _hex(text, count).c_str(),
             static_cast<int>(count));
    Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    matched = 0;
    aErr err = aErrNone;
    for (int64_t idle = IdleBudget(ECHO_POLLS); matched < count;) {
        uint8_t byte = 0;
        err = AwaitByte(byte, idle);
        if (err != aErrNone) {
            break;
        } else if (byte == static_cast<uint8_t>(text[matched])) {
            ++matched;
            Log::log(DEBUG_NXPSerial_E, " %02X", byte);
        } else {
            Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", byte, static_cast<uint8_t>(text[matched]));
        }
    }
    Log::log(DEBUG_NXPSerial_E, "]\n");
    return err;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t& count, int polls) {
    count = 0;
    aErr err = aErrNone;
    size_t terminatorMatched = 0;
    for (int64_t idle = IdleBudget(polls); terminatorMatched < 2 && count + 1 < size;) {
        uint8_t byte = 0;
        err = AwaitByte(byte, idle);
        if (err != aErrNone) {
            break;
        } else if (count == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, ",");
            idle -= POLL_MS;
        } else {
            buffer[count++] = static_cast<char>(byte);
            terminatorMatched = byte == static_cast<uint8_t>(LINE_END[terminatorMatched])
                                    ? terminatorMatched + 1
                                : byte == '\r' ? 1
                                               : 0;
        }
    }
    buffer[count] = '\0';
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n", _hex(buffer, count).c_str(),
             _printable(buffer, count, false).c_str(), static_cast<int>(count),
             terminatorMatched == 2 ? "term" : "non-term", aError_GetErrorText(err));
    return err;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t& count, const char* expected,
                              size_t expectedLength) {
    const size_t limit = expected != nullptr ? expectedLength : size - 1;
    const uint32_t waitMs =
        WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baud) + RESPONSE_GRACE_MS + lineLatencyMs.load();
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             static_cast<int>(expectedLength), static_cast<int>(baud), static_cast<int>(waitMs));
    // The answer is due within the time it takes on the line; it is taken as soon as it is complete.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    count = 0;
    aErr err = aErrNone;
    while (count < limit && !_ends_line(buffer, count)) {
        uint8_t byte = 0;
        err = ReadByte(byte);
        if (err == aErrNotReady) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                Log::log(DEBUG_NXPSerial_E, ".");
                break;
            }
            aStream_AwaitReadable(stream, static_cast<uint32_t>(left.count()));
            continue;
        }
        if (err != aErrNone)
            break;
        if (count == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
        } else if (count == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
        } else if (count < LEADING_ZERO_POSITIONS && byte == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
        } else {
            if (expected != nullptr && byte != static_cast<uint8_t>(expected[count])) {
                const uint8_t wanted = static_cast<uint8_t>(expected[count]);
                Log::log(
                    DEBUG_NXPSerial_E,
                    "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                    static_cast<int>(count), byte, _shown(byte), _shown(wanted), wanted);
            }
            buffer[count++] = static_cast<char>(byte);
        }
    }
    Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", _hex(buffer, count).c_str(),
             _printable(buffer, count, true).c_str());
    return err;
}

aErr NXPSerialClass::Send(const char* text, bool readEcho) {
    const size_t length = std::strlen(text);
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", _hex(text, length).c_str(),
             _printable(text, length, true).c_str());
    const aErr err = WriteText(text, length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (readEcho && length > 0) {
        size_t matched = 0;
        GetEcho(text, length - 1, matched);
    }
    return err;
}

aErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    const size_t length = std::strlen(text);
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", _hex(text, length).c_str(),
             _printable(text, length, false).c_str());
    const aErr err = WriteText(text, length);
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep(static_cast<uint64_t>(waitMs));
    }
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // The final line feed's echo is left; the next line reader drops it.
    if (echo && length > 0) {
        size_t matched = 0;
        GetEcho(text, length - 1, matched);
        if (matched < length - 1) {
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
                     static_cast<int>(length));
        }
    }
    return err;
}

size_t NXPSerialClass::GetErrorIndex(size_t count) const {
    return echo && count > 2 ? (count - 3) & ERROR_INDEX_MASK : 0;
}

aErr NXPSerialClass::Command(const char* text, const char* prefix, char* line, size_t size, size_t& count) {
    const aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", prefix, text,
                 aError_GetErrorText(err));
        return err;
    }
    GetLine(line, size, count, RETURN_CODE_POLLS);
    return aErrNone;
}

aErr NXPSerialClass::CheckedCommand(const char* text, const char* prefix, bool reportFailure) {
    char line[ANSWER_SIZE];
    size_t count = 0;
    const aErr err = Command(text, prefix, line, sizeof line, count);
    if (err != aErrNone)
        return err;
    if (count > GetErrorIndex(count) && line[GetErrorIndex(count)] == '0')
        return aErrNone;
    if (reportFailure)
        Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", prefix, GetErrorText(line));
    return aErrParam;
}

aErr NXPSerialClass::ReadNumbers(const char* text, uint64_t* numbers, size_t count) {
    char line[ANSWER_SIZE];
    size_t got = 0;
    aErr err = Command(text, "", line, sizeof line, got);
    for (size_t i = 0; err == aErrNone && i < count; ++i) {
        err = GetLine(line, NUMBER_LINE_SIZE, got, RETURN_CODE_POLLS);
        numbers[i] = std::strtoull(line, nullptr, 0);
    }
    return err;
}

aErr NXPSerialClass::Sync() {
    char answer[ANSWER_SIZE] = {};
    size_t count = 0;
    Send(SYNC_TEXT, false);
    const size_t synchronizedLength = std::strlen(SYNCHRONIZED_TEXT);
    aErr err = Response(answer, sizeof answer, count, SYNCHRONIZED_TEXT, synchronizedLength);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 SYNCHRONIZED_TEXT, std::string(answer, count).c_str());
        return err;
    }
    if (count < synchronizedLength || std::memcmp(answer, SYNCHRONIZED_TEXT, synchronizedLength) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n",
                 std::string(answer, count).c_str());

    Send(SYNCHRONIZED_TEXT, false);
    Response(answer, sizeof answer, count, SYNCHRONIZED_TEXT, SYNCHRONIZED_ECHO_LENGTH);
    std::memset(answer, 0, sizeof answer);
    Response(answer, sizeof answer, count, OK_TEXT, std::strlen(OK_TEXT));
    if (count < 2 || std::memcmp(answer, OK_TEXT, 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 std::string(answer, count).c_str(), OK_TEXT);
    }

    char crystal[ANSWER_SIZE];
    std::snprintf(crystal, sizeof crystal, "%ld\r\n", std::lround(CRYSTAL_DEFAULT * 1000.0f));
    Send(crystal, false);
    Response(answer, sizeof answer, count, crystal, std::strlen(crystal) - 1);
    return Response(answer, sizeof answer, count, OK_TEXT, std::strlen(OK_TEXT));
}

aErr NXPSerialClass::GetDeviceID() {
    uint64_t words[4] = {};
    const aErr err = ReadNumbers("N\r\n", words, 4);
    for (size_t i = 0; i < 4; ++i)
        deviceId[i] = static_cast<uint32_t>(words[i]);
    return err;
}

aErr NXPSerialClass::GetPartNumber(uint64_t& part) {
    const aErr err = ReadNumbers("J\r\n", &part, 1);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(part));
    return err;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& first, uint8_t& second) {
    uint64_t numbers[2] = {};
    const aErr err = ReadNumbers("K\r\n", numbers, 2);
    first = static_cast<uint8_t>(numbers[0]);
    second = static_cast<uint8_t>(numbers[1]);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", first, second);
    return err;
}

aErr NXPSerialClass::Resume() {
    Log::log(DEBUG_NXPSerial, "Resuming a boot ROM synchronised before\n");
    char line[ANSWER_SIZE];
    size_t count = 0;
    // The line end closes whatever partial command a failed handshake left, which is then answered.
    aErr err = WriteText(LINE_END, std::strlen(LINE_END));
    for (int i = 0; err == aErrNone && i < RESUME_LINES; ++i)
        if (GetLine(line, sizeof line, count, RETURN_CODE_POLLS) != aErrNone || count == 0)
            break;
    // The echo's state is unknown, so the command's own echo, if any, is read as a line of its own.
    const char* echoOn = "A 1\r\n";
    if (err == aErrNone)
        err = WriteText(echoOn, std::strlen(echoOn));
    for (int i = 0; err == aErrNone && i < RESUME_LINES; ++i) {
        if (GetLine(line, sizeof line, count, RETURN_CODE_POLLS) != aErrNone)
            break;
        if (std::strcmp(line, "0\r\n") == 0) {
            echo = true;
            return aErrNone;
        }
    }
    Log::log(DEBUG_NXPSerial, "No synchronised boot ROM answers\n");
    return err != aErrNone ? err : aErr(aErrNotReady);
}

aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    const aErr err = CheckedCommand(on ? "A 1\r\n" : "A 0\r\n", "", false);
    if (err == aErrNone)
        echo = on;
    return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char text[ANSWER_SIZE];
    std::snprintf(text, sizeof text, "B %u 1\r\n", rate);
    return CheckedCommand(text, "", false);
}

aErr NXPSerialClass::Unlock() {
    return CheckedCommand("U 23130\r\n", "", false);
}

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    if (last < first)
        return aErrParam;
    char text[ANSWER_SIZE];
    std::snprintf(text, sizeof text, "P %u %u\r\n", first, last);
    return CheckedCommand(text, "", true);
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    if (last < first)
        return aErrParam;
    char text[ANSWER_SIZE];
    std::snprintf(text, sizeof text, "E %u %u\r\n", first, last);
    return CheckedCommand(text, "", true);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count) {
    const bool lengthAllowed = count == 256 || count == 512 || count == 1024 || count == 4096;
    if (flash % 256 != 0 || !lengthAllowed)
        return aErrParam;
    char text[ANSWER_SIZE];
    std::snprintf(text, sizeof text, "C %u %u %u\r\n", flash, ram, count);
    return CheckedCommand(text, "", true);
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char text[ANSWER_SIZE];
    std::snprintf(text, sizeof text, "G %u T\r\n", address);
    return SendCommand(text, 0);
}
