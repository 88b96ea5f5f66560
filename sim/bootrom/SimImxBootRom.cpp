/*
 * Simulates the serial download protocol's command handling on top of SimImxMemory. Command parses
 * 16 bytes and either answers at once or opens a transfer. The transfer's bytes then arrive
 * through Data until the announced count is met, and Finish answers. Every answer passes through
 * Say, so the silent fault drops answers while status and memory still change. All state sits
 * under one mutex, and only the jump hook runs after the lock is released.
 */
#include "SimImxBootRom.h"

#include "SimImxDcd.h"
#include "SimImxIvt.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace qvsim {

namespace {

constexpr size_t DCD_HEADER_BYTES = 4;

uint32_t _big_endian(const uint8_t* bytes, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// Writes the low `size` bytes of value, most significant first; Bytes uses it for the two-byte
// type and the four-byte fields.
void _put_big_endian(uint8_t* bytes, uint32_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    }
}

// Status words travel little-endian, unlike the command fields: 0x900DD009 goes out as 09 D0 0D
// 90.
std::vector<uint8_t> _word(uint32_t word) {
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
            static_cast<uint8_t>(word >> 24)};
}

// The access width of a register command's format in bytes; 0 for a format the boot ROM does not know.
size_t _width(uint8_t format) {
    switch (format) {
    case SIM_IMX_FORMAT_8:
        return 1;
    case SIM_IMX_FORMAT_16:
        return 2;
    case SIM_IMX_FORMAT_32:
        return 4;
    default:
        return 0;
    }
}

} // namespace

// Layout: type at 0–1, address at 2–5, format at 6, count at 7–10 and data at 11–14, with byte 15
// left zero.
std::array<uint8_t, SIM_IMX_COMMAND_BYTES> SimImxCommand::Bytes() const {
    std::array<uint8_t, SIM_IMX_COMMAND_BYTES> bytes{};
    _put_big_endian(&bytes[0], type, 2);
    _put_big_endian(&bytes[2], address, 4);
    bytes[6] = format;
    _put_big_endian(&bytes[7], count, 4);
    _put_big_endian(&bytes[11], data, 4);
    return bytes;
}

SimImxCommand SimImxCommand::Parse(const uint8_t* bytes) {
    return {static_cast<uint16_t>(_big_endian(bytes, 2)), _big_endian(bytes + 2, 4), bytes[6],
            _big_endian(bytes + 7, 4), _big_endian(bytes + 11, 4)};
}

// Callers set status_ before saying anything, so silence drops only the answer and state changes
// exactly as when answering.
void SimImxBootRom::Say(std::vector<SimImxAnswer>& answers, std::vector<uint8_t> payload) const {
    if (!faults_.silent) {
        answers.push_back({SIM_IMX_SECURITY_OPEN, std::move(payload)});
    }
}

void SimImxBootRom::Fail(std::vector<SimImxAnswer>& answers) {
    status_ = SIM_IMX_STATUS_FAILED;
    Say(answers, _word(SIM_IMX_STATUS_FAILED));
}

void SimImxBootRom::Conclude(std::vector<SimImxAnswer>& answers, bool done, uint32_t completion) {
    if (!done) {
        return Fail(answers);
    }
    status_ = SIM_IMX_STATUS_OK;
    Say(answers, _word(completion));
}

void SimImxBootRom::Command(const uint8_t* bytes, std::vector<SimImxAnswer>& answers) {
    // Parsing reads only the caller's bytes, so it happens before the lock is taken.
    const SimImxCommand command = SimImxCommand::Parse(bytes);
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard lock(mutex_);
        if (jump_) {
            // After the jump every command is dropped unanswered.
            return;
        }
        // Any transfer still waiting is abandoned, so the bytes it lacked are read as commands
        // from now on. A file write keeps its log entry with the bytes that did arrive.
        transfer_.reset();
        switch (command.type) {
        case SIM_IMX_ERROR_STATUS:
            // ERROR_STATUS reports status_ without changing it.
            Say(answers, _word(status_));
            break;
        case SIM_IMX_READ_REGISTER:
            ReadRegister(command, answers);
            break;
        case SIM_IMX_WRITE_REGISTER:
            Conclude(answers, WriteRegister(command), SIM_IMX_REGISTER_WRITTEN);
            break;
        case SIM_IMX_WRITE_FILE:
        case SIM_IMX_DCD_WRITE:
            Announce(command, answers);
            break;
        case SIM_IMX_SKIP_DCD_HEADER:
            skipDcd_ = true;
            Conclude(answers, true, SIM_IMX_DCD_SKIPPED);
            break;
        case SIM_IMX_JUMP_ADDRESS:
            if (!PrepareStart(command.address)) {
                Fail(answers);
                break;
            }
            // The security configuration is the last the boot ROM says: the image runs from here on.
            Say(answers, {});
            jump_ = command.address;
            hook = onJump_;
            jumped_.notify_all();
            break;
        // An unknown type answers nothing and leaves the status as it was, though it has still
        // ended any transfer.
        default:
            break;
        }
    }
    // The hook was copied under the lock and runs after its release, so it may call back into the
    // boot ROM without deadlock.
    if (hook) {
        hook(command.address);
    }
}

void SimImxBootRom::ReadRegister(const SimImxCommand& command, std::vector<SimImxAnswer>& answers) {
    // Only the format's width is checked; the count read need not match it, so a 32-bit read of 16
    // bytes answers all 16.
    if (_width(command.format) == 0 || !memory_.Readable(command.address, command.count)) {
        return Fail(answers);
    }
    status_ = SIM_IMX_STATUS_OK;
    Say(answers, memory_.Read(command.address, command.count));
}

bool SimImxBootRom::WriteRegister(const SimImxCommand& command) {
    const size_t width = _width(command.format);
    return width != 0 && memory_.WriteValue(command.address, width, command.data);
}

void SimImxBootRom::Announce(const SimImxCommand& command, std::vector<SimImxAnswer>& answers) {
    const bool file = command.type == SIM_IMX_WRITE_FILE;
    // A refused transfer is still opened, so its data is taken and discarded and the host's stream
    // stays in step. A refused file still gets its log entry.
    const bool refused = (file && faults_.refuseWrites) || !memory_.Writable(command.address, command.count);
    transfer_ = Transfer{command.type, command.address, command.count, refused, {}};
    if (file) {
        writes_.push_back({command.address, {}});
    }
    // The status answers the data, so a transfer of nothing ends at once.
    if (command.count == 0) {
        Finish(answers);
    }
}

void SimImxBootRom::Data(const uint8_t* bytes, size_t count, std::vector<SimImxAnswer>& answers) {
    std::lock_guard lock(mutex_);
    if (!transfer_) {
        return;
    }
    Transfer& transfer = *transfer_;
    // Bytes past the transfer's end are not taken.
    const size_t taken = std::min(count, transfer.expected);
    if (transfer.type == SIM_IMX_WRITE_FILE) {
        std::vector<uint8_t>& written = writes_.back().bytes;
        // Into memory as it comes, as the chip stores it.
        if (!transfer.refused) {
            // Each chunk lands right after the earlier ones, with the log entry's size so far as
            // the offset: a second 512-byte chunk of a write to 0x20000000 goes to 0x20000200.
            memory_.Write(transfer.address + static_cast<uint32_t>(written.size()), bytes, taken);
        }
        // The log takes the bytes even for a refused write, so Writes shows what the host sent.
        written.insert(written.end(), bytes, bytes + taken);
    } else if (!transfer.refused) {
        transfer.table.insert(transfer.table.end(), bytes, bytes + taken);
    }
    transfer.expected -= taken;
    if (transfer.expected == 0) {
        Finish(answers);
    }
}

void SimImxBootRom::Finish(std::vector<SimImxAnswer>& answers) {
    // The transfer is moved out and reset first, so it is closed whatever the answer.
    const Transfer transfer = std::move(*transfer_);
    transfer_.reset();
    if (transfer.type == SIM_IMX_WRITE_FILE) {
        return Conclude(answers, !transfer.refused, SIM_IMX_WRITE_COMPLETE);
    }
    // The table lands where the command put it and is carried out from there.
    bool done = !transfer.refused;
    if (done) {
        // The table is copied to its address before it runs, so memory afterwards holds it there.
        memory_.Write(transfer.address, transfer.table.data(), transfer.table.size());
        done = SimImxDcd_Run(transfer.table, memory_);
    }
    Conclude(answers, done, SIM_IMX_REGISTER_WRITTEN);
}

bool SimImxBootRom::RunDcdAt(uint32_t address) {
    if (!memory_.Readable(address, DCD_HEADER_BYTES)) {
        return false;
    }
    const std::vector<uint8_t> header = memory_.Read(address, DCD_HEADER_BYTES);
    // Header bytes 1 and 2 hold the table length big-endian, counted from the header's start,
    // since that many bytes are read from the address: 0x0010 reads 16 bytes, header included.
    const uint32_t length = _big_endian(&header[1], 2);
    return memory_.Readable(address, length) && SimImxDcd_Run(memory_.Read(address, length), memory_);
}

// An image starts from RAM, through a well-formed vector table whose entry point lies in RAM, once
// the table of device configuration data it names (unless the host said to skip it) was carried out.
bool SimImxBootRom::PrepareStart(uint32_t address) {
    // The vector table has to lie in memory the host can write.
    if (!memory_.Writable(address, SIM_IMX_IVT_BYTES)) {
        return false;
    }
    const std::optional<SimImxIvt> ivt = SimImxIvt::Parse(memory_.Read(address, SIM_IMX_IVT_BYTES));
    // The entry point's lowest bit only selects the processor's instruction set.
    if (!ivt || !memory_.Writable(ivt->entry & ~1u, 2)) {
        return false;
    }
    // A dcd of 0 means no table. skipDcd_ is never cleared, so one SKIP_DCD_HEADER covers every
    // later jump.
    return ivt->dcd == 0 || skipDcd_ || RunDcdAt(ivt->dcd);
}

size_t SimImxBootRom::DataExpected() const {
    std::lock_guard lock(mutex_);
    // This is 0 both when no transfer is open and after the jump.
    return transfer_ ? transfer_->expected : 0;
}

void SimImxBootRom::SetFaults(const SimImxFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

void SimImxBootRom::OnJump(std::function<void(uint32_t)> hook) {
    std::lock_guard lock(mutex_);
    onJump_ = std::move(hook);
}

std::vector<SimImxWrite> SimImxBootRom::Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::optional<uint32_t> SimImxBootRom::JumpAddress() const {
    std::lock_guard lock(mutex_);
    return jump_;
}

bool SimImxBootRom::WaitForJump(std::chrono::milliseconds time) const {
    std::unique_lock lock(mutex_);
    // The predicate returns true at once when the jump came before the call, and it guards against
    // spurious wakeups.
    return jumped_.wait_for(lock, time, [this] { return jump_.has_value(); });
}

std::vector<uint8_t> SimImxBootRom::Memory(uint32_t address, uint32_t count) const {
    std::lock_guard lock(mutex_);
    if (!memory_.Readable(address, count)) {
        char range[64];
        // 64 bytes hold the longest message: up to ten decimal digits, the text and eight hex
        // digits.
        std::snprintf(range, sizeof range, "%u bytes at 0x%08X", count, address);
        throw std::out_of_range(std::string("the chip has no memory of ") + range);
    }
    return memory_.Read(address, count);
}

} // namespace qvsim
