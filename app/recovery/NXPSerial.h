#ifndef UPDATER_NXPSERIAL_H
#define UPDATER_NXPSERIAL_H

#include "aError.h"
#include "aStream.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The time bytes plus a line end take at rate (9-bit characters), in milliseconds, plus one; 1 at rate 0.
uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t rate);

// One flash sector of the LPC17xx: where it starts, how long it is, its number.
struct NXPSector {
    uint32_t start;
    uint32_t size;
    uint32_t number;
};

constexpr size_t NXP_LPC17XX_SECTOR_COUNT = 31;
// Sectors 0 to 29 of the 512 kB part, then an end mark (start 0xFFFFFFFF, size 0, number 30).
extern const NXPSector NXP_LPC17XX_sectors[NXP_LPC17XX_SECTOR_COUNT];

// Talks to an LPC17xx boot ROM's in-system-programming loader over a serial port. Every exchange waits on
// the port for its answer until a deadline sized to what was asked: the characters on the line at the
// current rate, the flash work the command sets the chip (with a margin for chips slower than the data
// sheet), and a grace for the host's and the adapter's latency.
class NXPSerialClass {
public:
    static constexpr int MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;
    static constexpr size_t MAX_BYTES_PER_LINE = 45;
    static constexpr int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
    static const char* const ERROR_TEXT[MAX_ERROR + 1];
    // The LPC17xx data sheet's typical flash times; a chip may take up to WORK_MARGIN times as long.
    static constexpr uint32_t ERASE_MS_PER_SECTOR = 100;
    static constexpr uint32_t PROGRAM_MS_PER_256_BYTES = 1;
    static constexpr uint32_t WORK_MARGIN = 3;
    // On top of the line and the chip's work: a USB serial adapter holds received bytes back for up to
    // its latency timer (16 ms by default), and the host may be slow to run.
    static constexpr uint32_t ANSWER_GRACE_MS = 200;

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    aErr Connect(const char* port, uint32_t rate);
    // Talks over a stream that is open already, which the class then owns; Connect comes here with the
    // serial port it opened.
    aErr Open(aStream* opened);
    aErr Disconnect();
    aErr Sync();
    // A boot ROM that an earlier connection synchronised keeps to commands until it is reset, and a
    // handshake finds it silent. Ends the partial line the handshake left and switches the echo on; 0
    // when the boot ROM answers, so that commands can follow as after Sync.
    aErr Resume();
    aErr GetDeviceID();
    aErr GetBootLoaderVersion(uint8_t& first, uint8_t& second);
    aErr GetPartNumber(uint64_t& part);
    aErr SetEcho(bool on);
    aErr SetBaudRate(uint32_t rate);
    aErr Unlock();
    aErr Prepare(uint32_t first, uint32_t last);
    aErr Erase(uint32_t first, uint32_t last);
    aErr Write(uint32_t address, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
    aErr CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count);
    aErr ExecuteFrom(uint32_t address);

    static uint32_t CopyLength(uint32_t count);
    static uint32_t SectorFromAddress(uint32_t address);
    static const char* GetErrorText(const char* line);
    static uint32_t sum(const uint8_t* data, size_t count);
    static char uuchar(uint8_t value);
    static size_t uuencode(char* out, const uint8_t* data, size_t count);
    static size_t uudecode(uint8_t* buffer, size_t size, const char* line);

    // Extra time every wait allows for the far end's latency on top of the protocol's own bound; 0 (the
    // default) keeps the protocol's bounds. For a far end that shares a busy machine, as a simulator does.
    // It starts from the environment variable LINE_LATENCY_ENV (milliseconds), read once.
    static void SetLineLatency(uint32_t ms);
    static constexpr const char* LINE_LATENCY_ENV = "QV_SERIAL_LATENCY_MS";

    // Why the last command that failed did: the command and the boot ROM's return code by name, or how
    // long it waited for an answer that never came. Empty while nothing failed.
    const std::string& Failure() const { return failure; }

    bool Echo() const { return echo; }
    uint32_t Baud() const { return baud; }
    const char* Port() const { return port; }

    uint32_t deviceId[4] = {0, 0, 0, 0};

private:
    using Deadline = std::chrono::steady_clock::time_point;
    // How long an answer may take after lineCharacters crossed the line and workMs of the chip's typical
    // work, and when that is up.
    struct AnswerWait {
        uint32_t boundMs;
        Deadline until;
    };
    AnswerWait WaitFor(size_t lineCharacters, uint32_t workMs) const;

    aErr Send(const char* text, bool readEcho);
    aErr SendCommand(const char* text, Deadline until);
    // Reads the echo of count characters of text until it is whole or the deadline; matched counts the
    // characters that came back, wrong the bytes that came in their place.
    aErr GetEcho(const char* text, size_t count, size_t& matched, size_t& wrong, Deadline until);
    aErr GetLine(char* buffer, size_t size, size_t& count, Deadline until);
    aErr Response(char* buffer, size_t size, size_t& count, const char* expected, size_t expectedLength);
    // How long Response waits for an answer of expectedLength characters.
    uint32_t ResponseWaitMs(size_t expectedLength) const;
    // Sends a command and reads its return-code line, allowing workMs of flash work for the answer; log
    // lines of a failed send begin with prefix. aErrTimeout when no line came.
    aErr Command(const char* text, uint32_t workMs, const char* prefix, char* line, size_t size,
                 size_t& count);
    // As Command, and aErrParam unless the return code is 0; reportFailure logs the code's name.
    aErr CheckedCommand(const char* text, uint32_t workMs, const char* prefix, bool reportFailure);
    // A command answered by a return-code line and count number lines.
    aErr ReadNumbers(const char* text, uint64_t* numbers, size_t count);
    // Refuses counts of 0 or not a multiple of 4, else sends the command and checks its return code.
    aErr StartTransfer(const std::string& command, uint32_t count, const char* prefix);
    aErr ReadByte(uint8_t& byte);
    aErr WriteText(const char* text, size_t length);
    // The next byte, waiting on the port for it until the deadline; aErrNotReady once that passed.
    aErr AwaitByte(uint8_t& byte, Deadline until);
    // Records why the exchange of command failed and returns err.
    aErr Fail(const char* command, aErr err, const std::string& cause);

    static std::atomic<uint32_t> lineLatencyMs;

    aStream* stream = nullptr;
    bool echo = true;
    uint32_t baud = 0;
    char port[2048] = {};
    std::string failure;
    // What went wrong with the last command's echo, as the end of its failure; empty when nothing did.
    std::string echoProblem;
};

#endif
