/*
 * Talks to a boot ROM over a serial line in its text protocol: a command goes out as a line, may
 * come back as an echo, and is answered with a return-code line and sometimes number lines.
 * Connect or Open hold one stream; Sync performs the opening handshake, Resume picks up a ROM
 * synchronised before, and the command methods build on CheckedCommand, which builds on Command,
 * SendCommand, GetEcho and GetLine. Waits run to deadlines derived from the characters on the line
 * at the current baud, the device's work time and a shared latency. A failing command leaves a
 * readable account in failure.
 */
#include "NXPSerial.h"

#include "BoundText.h"
#include "Log.h"
#include "NXPSerialDump.h"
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
using recovery_detail::_seconds;

namespace {

constexpr uint32_t DEFAULT_BAUD_INDEX = 2;
constexpr int NUMBER_LINE_SIZE = 32;
constexpr size_t ANSWER_SIZE = 64;
// A return-code line ("19\r\n") and the line feed an echo leaves before it.
constexpr size_t RETURN_LINE_CHARACTERS = 5;
// Bits a character takes on the line: a start bit, eight data bits and a stop bit.
constexpr uint64_t BITS_PER_CHARACTER = 10;
// Zero bytes are dropped from a response only while fewer than this many characters have been
// kept.
constexpr size_t LEADING_ZERO_POSITIONS = 3;
constexpr unsigned long MAX_LINE_LATENCY_MS = 60000;
// Lines a resumed boot ROM may send before the answer looked for: echoes and return codes.
constexpr int RESUME_LINES = 4;

const char SYNC_TEXT[] = "?";
const char SYNCHRONIZED_TEXT[] = "Synchronized\r\n";
const char OK_TEXT[] = "OK\r\n";
const char LINE_END[] = "\r\n";
// 13, the echo of "Synchronized\r" without its line feed: sizeof counts the terminating null as
// well as the \n.
constexpr size_t SYNCHRONIZED_ECHO_LENGTH = sizeof SYNCHRONIZED_TEXT - 2;

// Picks the first entry, in table order, that is not below the rate asked for; a rate above every
// entry falls back to index 2.
uint32_t _baud_index(uint32_t rate) {
    for (uint32_t index = 0; index < aSERIAL_BAUD_COUNT; ++index) {
        if (aSERIAL_BAUD_RATES[index] >= rate)
            return index;
    }
    return DEFAULT_BAUD_INDEX;
}

// True once the last two bytes kept are CR LF; Response stops reading on this.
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
    // The whole text must be decimal digits within a minute; a leading minus is refused because
    // strtoul accepts it and negates the result.
    return *end == '\0' && text[0] != '-' && ms <= MAX_LINE_LATENCY_MS ? static_cast<uint32_t>(ms) : 0;
}

char _shown(uint8_t byte) {
    return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : ' ';
}

// The return code a line ends in, as text: the digits before its line end, whatever an echo left before
// them; empty when the line ends in none.
std::string _return_code(const char* line, size_t count) {
    // For "A 1\r0\r\n" the trailing CR and LF are trimmed and only the digits "0" after the echo's
    // carriage return are taken; "OK\r\n" yields an empty string.
    size_t end = count;
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n'))
        --end;
    size_t begin = end;
    while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9')
        --begin;
    return std::string(line + begin, end - begin);
}

// A command as the user reads it: without its line end.
std::string _command_text(const char* text) {
    return std::string(text, std::strcspn(text, "\r\n"));
}

} // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

// Any earlier stream is destroyed first; baud records the rate actually chosen from the table,
// which every later wait bound is computed from. The port path is copied only when it differs,
// truncated to fit port.
aErr NXPSerialClass::Connect(const char* portPath, uint32_t rate) {
    Disconnect();
    const uint32_t index = _baud_index(rate);
    baud = aSERIAL_BAUD_RATES[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", portPath,
             static_cast<int>(index), static_cast<int>(baud));
    aStream* opened = nullptr;
    const aErr err = aStream_CreateSerial(portPath, index, 0, 0, 0, &opened);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", portPath, aError_GetErrorText(err));
        return err;
    }
    Open(opened);
    if (std::strcmp(port, portPath) != 0) {
        std::strncpy(port, portPath, sizeof port - 1);
        port[sizeof port - 1] = '\0';
    }
    return aErrNone;
}

// Takes ownership of an already opened stream, which Disconnect later destroys; an invalid one
// leaves the object disconnected and returns aErrParam.
aErr NXPSerialClass::Open(aStream* opened) {
    Disconnect();
    if (!aVALIDSTREAM(opened))
        return aErrParam;
    stream = opened;
    return aErrNone;
}

// stream is reset to null in every case, so later reads and writes report aErrConnection.
aErr NXPSerialClass::Disconnect() {
    if (stream != nullptr)
        aStream_Destroy(&stream);
    stream = nullptr;
    return aErrNone;
}

// aErrNotReady from the stream means no byte yet; AwaitByte relies on that to tell waiting from
// failure.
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

// Set once from the environment at static initialisation; it is static and atomic, so
// SetLineLatency changes it for every instance, including those read on other threads.
std::atomic<uint32_t> NXPSerialClass::lineLatencyMs{_latency_from_environment()};

void NXPSerialClass::SetLineLatency(uint32_t ms) {
    lineLatencyMs = ms;
}

// Line time is rounded up: 21 characters at 115200 baud are 210 bits, (210*1000+115199)/115200 = 2
// ms. To that come workMs times WORK_MARGIN, ANSWER_GRACE_MS and the shared latency; with baud 0
// no line time is counted.
NXPSerialClass::AnswerWait NXPSerialClass::WaitFor(size_t lineCharacters, uint32_t workMs) const {
    const uint64_t lineMs = baud == 0 ? 0 : (lineCharacters * BITS_PER_CHARACTER * 1000 + baud - 1) / baud;
    const uint32_t boundMs =
        static_cast<uint32_t>(lineMs) + workMs * WORK_MARGIN + ANSWER_GRACE_MS + lineLatencyMs.load();
    return {boundMs, std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs)};
}

// Polls one byte; when none is ready it sleeps on the stream until readable or until the deadline.
// The remainder is rounded up, so a sub-millisecond remainder still waits 1 ms rather than 0. Any
// result other than aErrNotReady, success or error, returns at once.
aErr NXPSerialClass::AwaitByte(uint8_t& byte, Deadline until) {
    for (;;) {
        aErr err = ReadByte(byte);
        if (err != aErrNotReady)
            return err;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return aErrNotReady;
        Log::log(DEBUG_NXPSerial_E, ".");
        aStream_AwaitReadable(stream, static_cast<uint32_t>(left.count()));
    }
}

// The quoted command without its line end, then the cause, then any echo problem SendCommand
// recorded; err is passed back so callers can return Fail directly.
aErr NXPSerialClass::Fail(const char* command, aErr err, const std::string& cause) {
    failure = "\"" + _command_text(command) + "\": " + cause + echoProblem;
    return err;
}

// No resynchronising: a wrong byte is counted and the next byte is compared against the same
// position again. It stops once count characters match, on a read error or timeout, or when wrong
// bytes keep arriving past the deadline.
aErr NXPSerialClass::GetEcho(const char* text, size_t count, size_t& matched, size_t& wrong, Deadline until) {
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", _hex(text, count).c_str(),
             static_cast<int>(count));
    Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    matched = 0;
    wrong = 0;
    aErr err = aErrNone;
    while (matched < count) {
        uint8_t byte = 0;
        err = AwaitByte(byte, until);
        if (err != aErrNone) {
            break;
        } else if (byte == static_cast<uint8_t>(text[matched])) {
            ++matched;
            Log::log(DEBUG_NXPSerial_E, " %02X", byte);
        } else {
            Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", byte, static_cast<uint8_t>(text[matched]));
            ++wrong;
            // A line that keeps sending wrong bytes never leaves the reader waiting, so the deadline is
            // checked here as well.
            if (std::chrono::steady_clock::now() >= until) {
                err = aErrNotReady;
                break;
            }
        }
    }
    Log::log(DEBUG_NXPSerial_E, "]\n");
    return err;
}

// Reads until CR LF or until size-1 bytes are kept, then null-terminates, so size must be at least
// 1 and count excludes the null. A line feed as the very first byte is dropped, which swallows the
// one an echo leaves behind.
aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t& count, Deadline until) {
    count = 0;
    aErr err = aErrNone;
    size_t terminatorMatched = 0;
    while (terminatorMatched < 2 && count + 1 < size) {
        uint8_t byte = 0;
        err = AwaitByte(byte, until);
        if (err != aErrNone) {
            break;
        } else if (count == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, ",");
        } else {
            buffer[count++] = static_cast<char>(byte);
            // A CR restarts the match at 1, so "\r\r\n" still ends the line; any other mismatch
            // starts over from 0.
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

// Used both by Response and by Sync's failure text, so the bound reported is the one waited for;
// unlike WaitFor it has no work margin.
uint32_t NXPSerialClass::ResponseWaitMs(size_t expectedLength) const {
    return WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baud) + ANSWER_GRACE_MS + lineLatencyMs.load();
}

// With expected given, reads at most expectedLength characters, keeping mismatching bytes after
// logging them; without, up to size-1. It stops early at CR LF. The buffer is not null-terminated;
// only count tells its length.
aErr NXPSerialClass::Response(char* buffer, size_t size, size_t& count, const char* expected,
                              size_t expectedLength) {
    const size_t limit = expected != nullptr ? expectedLength : size - 1;
    const uint32_t waitMs = ResponseWaitMs(expectedLength);
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             static_cast<int>(expectedLength), static_cast<int>(baud), static_cast<int>(waitMs));
    // The answer is due within the time it takes on the line; it is taken as soon as it is complete.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    count = 0;
    aErr err = aErrNone;
    while (count < limit && !_ends_line(buffer, count)) {
        uint8_t byte = 0;
        if ((err = AwaitByte(byte, deadline)) != aErrNone)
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

// Used in the handshake; the wait starts before the write so it also covers the write's time. The
// echo, when read, leaves out the final character, and its outcome does not change the return.
aErr NXPSerialClass::Send(const char* text, bool readEcho) {
    const size_t length = std::strlen(text);
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", _hex(text, length).c_str(),
             _printable(text, length, true).c_str());
    const AnswerWait wait = WaitFor(length, 0);
    const aErr err = WriteText(text, length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (readEcho && length > 0) {
        size_t matched = 0;
        size_t wrong = 0;
        GetEcho(text, length - 1, matched, wrong, wait.until);
    }
    return err;
}

// Unlike Send, the deadline comes from the caller, so echo and answer share the single bound
// Command computed. echoProblem is cleared for each command, so Fail reports only this command's
// echo.
aErr NXPSerialClass::SendCommand(const char* text, Deadline until) {
    const size_t length = std::strlen(text);
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", _hex(text, length).c_str(),
             _printable(text, length, false).c_str());
    const aErr err = WriteText(text, length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // The final line feed's echo is left; the next line reader drops it. A command whose echo went wrong
    // may still be answered; when it is not, its failure tells of the echo too.
    echoProblem.clear();
    if (echo && length > 0) {
        size_t matched = 0;
        size_t wrong = 0;
        GetEcho(text, length - 1, matched, wrong, until);
        if (matched < length - 1) {
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
                     static_cast<int>(length));
        }
        // Silence is the answer's failure to tell; an echo cut short by bytes that were not it is worth
        // telling too. (A line end left from the answer before comes ahead of a whole echo.)
        if (matched < length - 1 && wrong > 0)
            echoProblem = " (its echo came back garbled: " + std::to_string(wrong) + " wrong bytes, " +
                          std::to_string(matched) + " of " + std::to_string(length - 1) +
                          " characters matched)";
    }
    return err;
}

// Clears failure, sends, then reads one line as the answer. A line cut short by the deadline still
// counts as an answer here; only an empty one fails, as aErrTimeout with the bound in seconds.
aErr NXPSerialClass::Command(const char* text, uint32_t workMs, const char* prefix, char* line, size_t size,
                             size_t& count) {
    failure.clear();
    // The command goes out and comes back as its echo before the return code can follow it.
    const AnswerWait wait = WaitFor(2 * std::strlen(text) + RETURN_LINE_CHARACTERS, workMs);
    // For "P 0 3\r\n", 7 characters, the bound covers 2*7+5 = 19 characters of line time plus the
    // work allowance.
    const aErr err = SendCommand(text, wait.until);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", prefix, text,
                 aError_GetErrorText(err));
        return Fail(text, err, std::string("could not be sent (") + aError_GetErrorText(err) + ")");
    }
    GetLine(line, size, count, wait.until);
    if (count == 0)
        return Fail(text, aErrTimeout, "no answer within " + _seconds(wait.boundMs));
    return aErrNone;
}

// Succeeds only when the return code is exactly "0"; a numeric code is named through GetErrorText,
// and a line without a code, or one GetErrorText cannot name, is quoted as it came. reportFailure
// only controls the log line; failure is set either way, with aErrParam.
aErr NXPSerialClass::CheckedCommand(const char* text, uint32_t workMs, const char* prefix,
                                    bool reportFailure) {
    char line[ANSWER_SIZE];
    size_t count = 0;
    const aErr err = Command(text, workMs, prefix, line, sizeof line, count);
    if (err != aErrNone)
        return err;
    const std::string code = _return_code(line, count);
    if (code == "0")
        return aErrNone;
    const char* name = code.empty() ? nullptr : GetErrorText(code.c_str());
    if (reportFailure)
        Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", prefix, name != nullptr ? name : line);
    return Fail(text, aErrParam,
                name != nullptr ? std::string(name)
                                : "unexpected answer [" + _printable(line, count, true) + "]");
}

// Each number comes on its own line with its own 32-character wait; strtoull with base 0 accepts
// decimal, 0x hex or leading-0 octal, and text after the digits is ignored. On failure, numbers
// already read stay in the array and later entries keep their previous values.
aErr NXPSerialClass::ReadNumbers(const char* text, uint64_t* numbers, size_t count) {
    // The numbers follow only a return code of 0; anything else on their lines is no number at all.
    aErr err = CheckedCommand(text, 0, "", true);
    for (size_t i = 0; err == aErrNone && i < count; ++i) {
        char line[NUMBER_LINE_SIZE];
        size_t got = 0;
        const AnswerWait wait = WaitFor(NUMBER_LINE_SIZE, 0);
        if (GetLine(line, NUMBER_LINE_SIZE, got, wait.until) != aErrNone || got == 0)
            return Fail(text, aErrTimeout, "no number line within " + _seconds(wait.boundMs));
        char* end = nullptr;
        numbers[i] = std::strtoull(line, &end, 0);
        if (end == line)
            return Fail(text, aErrParam, "unexpected answer [" + _printable(line, got, true) + "]");
    }
    return err;
}

// Only the first answer, "Synchronized", decides failure. Then it sends "Synchronized\r\n" back,
// reads the ROM's echo of it and its "OK", and sends the crystal value, reading its echo and a
// final OK whose result is returned. Mismatches along the way are only logged.
aErr NXPSerialClass::Sync() {
    failure.clear();
    char answer[ANSWER_SIZE] = {};
    size_t count = 0;
    Send(SYNC_TEXT, false);
    const size_t synchronizedLength = std::strlen(SYNCHRONIZED_TEXT);
    aErr err = Response(answer, sizeof answer, count, SYNCHRONIZED_TEXT, synchronizedLength);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 SYNCHRONIZED_TEXT, std::string(answer, count).c_str());
        return Fail(SYNC_TEXT, err,
                    "no \"Synchronized\" within " + _seconds(ResponseWaitMs(synchronizedLength)));
    }
    if (count < synchronizedLength || std::memcmp(answer, SYNCHRONIZED_TEXT, synchronizedLength) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n",
                 std::string(answer, count).c_str());

    Send(SYNCHRONIZED_TEXT, false);
    // The ROM's echo runs to its carriage return, 13 characters; the next Response drops the
    // leftover line feed at its start.
    Response(answer, sizeof answer, count, SYNCHRONIZED_TEXT, SYNCHRONIZED_ECHO_LENGTH);
    std::memset(answer, 0, sizeof answer);
    Response(answer, sizeof answer, count, OK_TEXT, std::strlen(OK_TEXT));
    if (count < 2 || std::memcmp(answer, OK_TEXT, 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 std::string(answer, count).c_str(), OK_TEXT);
    }

    char crystal[ANSWER_SIZE];
    // CRYSTAL_DEFAULT is scaled by 1000 and rounded, so a value of 12.0 would go out as
    // "12000\r\n".
    std::snprintf(crystal, sizeof crystal, "%ld\r\n", std::lround(CRYSTAL_DEFAULT * 1000.0f));
    Send(crystal, false);
    // The echo is read without its final line feed, as with Synchronized.
    Response(answer, sizeof answer, count, crystal, std::strlen(crystal) - 1);
    return Response(answer, sizeof answer, count, OK_TEXT, std::strlen(OK_TEXT));
}

// Each of the four words is cut to 32 bits; they are copied even after a failure, when unread
// words are 0.
aErr NXPSerialClass::GetDeviceID() {
    uint64_t words[4] = {};
    const aErr err = ReadNumbers("N\r\n", words, 4);
    for (size_t i = 0; i < 4; ++i)
        deviceId[i] = static_cast<uint32_t>(words[i]);
    return err;
}

// part is logged even on failure, when it may still hold whatever the caller passed in.
aErr NXPSerialClass::GetPartNumber(uint64_t& part) {
    const aErr err = ReadNumbers("J\r\n", &part, 1);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(part));
    return err;
}

// Each number is cut to its low 8 bits; on failure unread ones show as 0.
aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& first, uint8_t& second) {
    uint64_t numbers[2] = {};
    const aErr err = ReadNumbers("K\r\n", numbers, 2);
    first = static_cast<uint8_t>(numbers[0]);
    second = static_cast<uint8_t>(numbers[1]);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", first, second);
    return err;
}

// Does not repeat the handshake: it closes any partial command with CR LF, drains up to four
// lines, then sends "A 1" and takes the ROM as resumed once a line ends in return code 0, setting
// echo on. A silent line or four lines without that return aErrNotReady.
aErr NXPSerialClass::Resume() {
    Log::log(DEBUG_NXPSerial, "Resuming a boot ROM synchronised before\n");
    char line[ANSWER_SIZE];
    size_t count = 0;
    // The line end closes whatever partial command a failed handshake left, which is then answered.
    aErr err = WriteText(LINE_END, std::strlen(LINE_END));
    // Draining stops at the first silent or failed read, the usual end when nothing was pending.
    for (int i = 0; err == aErrNone && i < RESUME_LINES; ++i)
        if (GetLine(line, sizeof line, count, WaitFor(ANSWER_SIZE, 0).until) != aErrNone || count == 0)
            break;
    // The echo's state is unknown, so the command's own echo, if any, is read as a line of its own.
    const char* echoOn = "A 1\r\n";
    if (err == aErrNone)
        err = WriteText(echoOn, std::strlen(echoOn));
    for (int i = 0; err == aErrNone && i < RESUME_LINES; ++i) {
        if (GetLine(line, sizeof line, count, WaitFor(ANSWER_SIZE, 0).until) != aErrNone)
            break;
        // The answer may share its line with the command's echo, as the chip takes the command at its
        // carriage return and echoes the line feed after answering.
        if (_return_code(line, count) == "0") {
            echo = true;
            return aErrNone;
        }
    }
    Log::log(DEBUG_NXPSerial, "No synchronised boot ROM answers\n");
    return err != aErrNone ? err : aErr(aErrNotReady);
}

// echo changes only on a 0 return code, so a failed change leaves SendCommand's echo handling as
// it was. Turning echo off is still read with its echo, since echo stays set until the answer
// arrives.
aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    const aErr err = CheckedCommand(on ? "A 1\r\n" : "A 0\r\n", 0, "", false);
    if (err == aErrNone)
        echo = on;
    return err;
}

// Only asks the ROM to change rate; baud and the host stream keep theirs, so wait bounds are still
// computed at the old rate.
aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char text[ANSWER_SIZE];
    std::snprintf(text, sizeof text, "B %u 1\r\n", rate);
    return CheckedCommand(text, 0, "", false);
}

// Failure is not logged as an error response here, though failure is still set.
aErr NXPSerialClass::Unlock() {
    return CheckedCommand("U 23130\r\n", 0, "", false);
}

// The sector range is inclusive; a reversed range is refused before anything is sent.
aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    if (last < first)
        return aErrParam;
    char text[ANSWER_SIZE];
    std::snprintf(text, sizeof text, "P %u %u\r\n", first, last);
    return CheckedCommand(text, 0, "", true);
}

// The work time grows with the inclusive sector count: sectors 0 to 3 allow 4 times
// ERASE_MS_PER_SECTOR.
aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    if (last < first)
        return aErrParam;
    char text[ANSWER_SIZE];
    std::snprintf(text, sizeof text, "E %u %u\r\n", first, last);
    return CheckedCommand(text, (last - first + 1) * ERASE_MS_PER_SECTOR, "", true);
}

// Only these block sizes and a 256-byte-aligned flash address are sent; anything else is refused
// locally with aErrParam. The work time allows one PROGRAM_MS_PER_256_BYTES per 256 bytes, so 4096
// bytes allow 16.
aErr NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count) {
    const bool lengthAllowed = count == 256 || count == 512 || count == 1024 || count == 4096;
    if (flash % 256 != 0 || !lengthAllowed)
        return aErrParam;
    char text[ANSWER_SIZE];
    std::snprintf(text, sizeof text, "C %u %u %u\r\n", flash, ram, count);
    return CheckedCommand(text, count / 256 * PROGRAM_MS_PER_256_BYTES, "", true);
}

// Waits only for the command's echo and reads no return-code line, so failure is neither cleared
// nor set; whatever the ROM sends afterwards is left for later reads.
aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char text[ANSWER_SIZE];
    std::snprintf(text, sizeof text, "G %u T\r\n", address);
    return SendCommand(text, WaitFor(std::strlen(text), 0).until);
}
