#pragma once

#include "SimImxMemory.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace qvsim {

constexpr size_t SIM_IMX_COMMAND_BYTES = 16;

constexpr uint16_t SIM_IMX_READ_REGISTER = 0x0101;
constexpr uint16_t SIM_IMX_WRITE_REGISTER = 0x0202;
constexpr uint16_t SIM_IMX_WRITE_FILE = 0x0404;
constexpr uint16_t SIM_IMX_ERROR_STATUS = 0x0505;
constexpr uint16_t SIM_IMX_DCD_WRITE = 0x0A0A;
constexpr uint16_t SIM_IMX_JUMP_ADDRESS = 0x0B0B;
constexpr uint16_t SIM_IMX_SKIP_DCD_HEADER = 0x0C0C;

// The access formats of the register commands: 8, 16 or 32 bits.
constexpr uint8_t SIM_IMX_FORMAT_8 = 0x08;
constexpr uint8_t SIM_IMX_FORMAT_16 = 0x10;
constexpr uint8_t SIM_IMX_FORMAT_32 = 0x20;

// The security configuration that opens every answer: this chip's is open (not closed, 0x12343412).
constexpr uint32_t SIM_IMX_SECURITY_OPEN = 0x56787856;
// What ERROR_STATUS reports while the last command succeeded, and after one that failed; the failure
// status is also what a command that fails answers in place of its own.
constexpr uint32_t SIM_IMX_STATUS_OK = 0xF0F0F0F0;
constexpr uint32_t SIM_IMX_STATUS_FAILED = 0x33333333;
// The completions: of WRITE_FILE; of WRITE_REGISTER and DCD_WRITE; of SKIP_DCD_HEADER.
constexpr uint32_t SIM_IMX_WRITE_COMPLETE = 0x88888888;
constexpr uint32_t SIM_IMX_REGISTER_WRITTEN = 0x128A8A12;
constexpr uint32_t SIM_IMX_DCD_SKIPPED = 0x900DD009;
// A file write the boot ROM refused ends with the failure status.
constexpr uint32_t SIM_IMX_WRITE_REFUSED = SIM_IMX_STATUS_FAILED;

constexpr uint32_t SIM_IMX_FUSE_CFG0 = SimImxMemory::OCOTP_START + SimImxMemory::CFG0_OFFSET;
constexpr uint32_t SIM_IMX_FUSE_CFG1 = SimImxMemory::OCOTP_START + SimImxMemory::CFG1_OFFSET;

// One command as the host sends it: 16 bytes, the fields big-endian, the last byte reserved.
struct SimImxCommand {
    uint16_t type = 0;
    uint32_t address = 0;
    uint8_t format = 0;
    uint32_t count = 0;
    uint32_t data = 0;

    std::array<uint8_t, SIM_IMX_COMMAND_BYTES> Bytes() const;
    static SimImxCommand Parse(const uint8_t* bytes);
};

// One answer: the security configuration, then what the command answers (a status word little-endian,
// or the bytes read), which may be nothing.
struct SimImxAnswer {
    uint32_t security = SIM_IMX_SECURITY_OPEN;
    std::vector<uint8_t> payload;
};

struct SimImxWrite {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

struct SimImxFaults {
    bool silent = false;       // takes everything, answers nothing
    bool refuseWrites = false; // ends every file write with SIM_IMX_WRITE_REFUSED, leaving memory as it was
};

// An i.MX RT1050 boot ROM as the serial download protocol shows it, knowing nothing of transports:
// commands and their data go in, answers come out, and what they write lands in the chip's memory.
// READ_REGISTER answers `count` bytes of memory, WRITE_REGISTER stores a value of the format's width,
// WRITE_FILE takes `count` bytes of a file, DCD_WRITE `count` bytes of a device configuration data
// table, which it places at the address and carries out; SKIP_DCD_HEADER makes the jump pass over the
// table its image names. JUMP_ADDRESS starts the image whose vector table lies at the address, in RAM,
// after carrying out its table: it answers the security configuration alone and leaves. A command
// that cannot be carried out (memory out of reach or read-only, a format other than 8, 16 or 32 bits,
// a malformed table, no vector table where the jump leads) answers the failure status, and data it
// announced is taken all the same, so the host's stream stays in step. ERROR_STATUS reports whether
// the last other command failed. A command ends a transfer that still waited for data. After the
// jump the boot ROM takes nothing more. It records every file written and the jump. Thread-safe.
class SimImxBootRom {
public:
    explicit SimImxBootRom(uint64_t uniqueId = 0x0123456789ABCDEF) : memory_(uniqueId) {}

    // A 16-byte command; what it answers at once goes to `answers`.
    void Command(const uint8_t* command, std::vector<SimImxAnswer>& answers);
    // Data bytes for the transfer in progress; its answer once the last arrived. Bytes beyond what the
    // transfer waits for are not taken.
    void Data(const uint8_t* bytes, size_t count, std::vector<SimImxAnswer>& answers);
    // The data bytes the transfer in progress still waits for; 0 when the next bytes are a command.
    size_t DataExpected() const;

    void SetFaults(const SimImxFaults& faults);
    // Called, outside the boot ROM's lock, with the address it jumps to.
    void OnJump(std::function<void(uint32_t)> hook);

    std::vector<SimImxWrite> Writes() const;
    std::optional<uint32_t> JumpAddress() const;
    // Waits for the jump; false after the time.
    bool WaitForJump(std::chrono::milliseconds time) const;
    // What the chip's memory holds there now. Throws std::out_of_range where no readable memory is.
    std::vector<uint8_t> Memory(uint32_t address, uint32_t count) const;

private:
    // Data a command announced and the boot ROM still takes.
    struct Transfer {
        uint16_t type;
        uint32_t address;
        size_t expected;
        bool refused;
        std::vector<uint8_t> table;
    };

    void Say(std::vector<SimImxAnswer>& answers, std::vector<uint8_t> payload) const;
    // Sets the status and answers it.
    void Fail(std::vector<SimImxAnswer>& answers);
    // Sets the status and answers `completion`, or the failure status.
    void Conclude(std::vector<SimImxAnswer>& answers, bool done, uint32_t completion);
    void Announce(const SimImxCommand& command, std::vector<SimImxAnswer>& answers);
    void Finish(std::vector<SimImxAnswer>& answers);
    void ReadRegister(const SimImxCommand& command, std::vector<SimImxAnswer>& answers);
    bool WriteRegister(const SimImxCommand& command);
    bool RunDcdAt(uint32_t address);
    // Carries out what starting the image at the address takes first; false when it cannot start.
    bool PrepareStart(uint32_t address);

    mutable std::mutex mutex_;
    mutable std::condition_variable jumped_;
    SimImxMemory memory_;
    SimImxFaults faults_;
    std::function<void(uint32_t)> onJump_;
    std::vector<SimImxWrite> writes_;
    std::optional<Transfer> transfer_;
    uint32_t status_ = SIM_IMX_STATUS_OK;
    bool skipDcd_ = false;
    std::optional<uint32_t> jump_;
};

} // namespace qvsim
