#pragma once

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
constexpr uint32_t SIM_IMX_SECURITY_OPEN = 0x56787856;
constexpr uint32_t SIM_IMX_STATUS_OK = 0xF0F0F0F0;
constexpr uint32_t SIM_IMX_WRITE_COMPLETE = 0x88888888;
constexpr uint32_t SIM_IMX_WRITE_REFUSED = 0x33333333;
constexpr uint32_t SIM_IMX_FUSE_CFG0 = 0x401F4410;
constexpr uint32_t SIM_IMX_FUSE_CFG1 = 0x401F4420;

// One answer: the security configuration, then the status or the data read.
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
    bool refuseWrites = false; // ends every file write with SIM_IMX_WRITE_REFUSED
};

// An i.MX RT1050 boot ROM as the serial download protocol shows it, knowing nothing of transports:
// commands and file data go in, answers come out. It records every file written and the jump; after
// the jump it takes nothing more. Thread-safe.
class SimImxBootRom {
public:
    explicit SimImxBootRom(uint64_t uniqueId = 0x0123456789ABCDEF) : uniqueId_(uniqueId) {}

    // A 16-byte command; what it answers at once goes to `answers`.
    void Command(const uint8_t* command, std::vector<SimImxAnswer>& answers);
    // File bytes for the write in progress; the write's status once the last arrived.
    void Data(const uint8_t* bytes, size_t count, std::vector<SimImxAnswer>& answers);
    // The file bytes the write in progress still waits for; 0 when the next bytes are a command.
    size_t DataExpected() const;

    void SetFaults(const SimImxFaults& faults);
    // Called, outside the boot ROM's lock, with the address it jumps to.
    void OnJump(std::function<void(uint32_t)> hook);

    std::vector<SimImxWrite> Writes() const;
    std::optional<uint32_t> JumpAddress() const;
    // Waits for the jump; false after the time.
    bool WaitForJump(std::chrono::milliseconds time) const;

private:
    void Answer(std::vector<SimImxAnswer>& answers, uint32_t word) const;

    const uint64_t uniqueId_;
    mutable std::mutex mutex_;
    mutable std::condition_variable jumped_;
    SimImxFaults faults_;
    std::function<void(uint32_t)> onJump_;
    std::vector<SimImxWrite> writes_;
    size_t expected_ = 0;
    std::optional<uint32_t> jump_;
};

} // namespace qvsim
