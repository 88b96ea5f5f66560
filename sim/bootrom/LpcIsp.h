#pragma once

#include "LpcFlashTiming.h"
#include "LpcMemory.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

// What the chip tells about itself.
struct LpcIdentity {
    uint32_t partId = 0x26113F37;
    std::array<uint32_t, 2> bootVersion = {4, 1};
    std::array<uint32_t, 4> serial = {0x1A2B3C4D, 0x01020304, 0xA5A55A5A, 0xFFFFFFFF};
};

// What the boot ROM made of the bytes handed to it: how many it took, and how long the flash work that
// the last of them started takes. Until that work is done the boot ROM takes nothing more, as the chip
// reads no input while it erases or programs; the bytes it did not take wait in the line.
struct LpcIspIntake {
    size_t taken = 0;
    std::chrono::microseconds work{0};
};

// The LPC17xx boot ROM's in-system-programming loader, knowing no transport: it consumes the bytes the
// host sends and hands what it answers to the output. It waits for the auto-baud "?", then takes
// "Synchronized" and the crystal frequency, then text commands. Lines end in CR, LF or both; a line end
// with nothing before it is no line; ESC drops the line being typed and ends a data phase. Echo is on
// after the handshake, as on the chip, and echoes every byte as it is taken. An erase or a copy to flash
// answers only once its work is done, which the transport times (see Receive). Fault switches make it
// answer checksums with RESEND or fall silent. Thread-safe: a server feeds it while a test switches
// faults and looks at what reached flash.
class LpcIsp {
public:
    using Output = std::function<void(const std::string&)>;
    using Started = std::function<void(uint32_t address)>;

    static constexpr uint32_t UNLOCK_CODE = 23130;
    static constexpr size_t LINES_PER_CHECKSUM = 20;
    static constexpr size_t BYTES_PER_LINE = 45;

    explicit LpcIsp(LpcIdentity identity = {}, LpcFlashTiming timing = {});

    void SetOutput(Output output);
    // Told the address when "G" starts code, from within Receive and under the boot ROM's lock, so it
    // must not call back into the boot ROM.
    void OnStarted(Started started);
    // Takes the bytes up to the end of a line that started flash work, and stops there: the caller keeps
    // the rest and calls FinishWork once the intake's work time has passed. With flash that takes no
    // time every byte is taken and answered at once.
    LpcIspIntake Receive(const uint8_t* bytes, size_t count);
    // The flash work has taken its time: answers its return code and takes input again. Nothing when no
    // work is under way.
    void FinishWork();

    // The next count checksums of RAM writes are answered RESEND whatever they are.
    void InjectResends(unsigned count);
    // A silent boot ROM takes everything in and answers nothing, not even an echo.
    void SetSilent(bool silent);
    // Falls silent once this many lines have arrived in all, as a line cut off mid-way.
    void SilenceAfterLines(size_t count);
    // Every later command of this letter is answered with the code instead of being carried out.
    void RefuseCommand(char command, LpcReturnCode code);
    // The next command of this letter is taken and echoed but never answered, and nothing after it is:
    // a chip that hung in that command.
    void FallSilentAt(char command);
    // Power off and on: the flash stays, everything else starts afresh and the faults are gone. A chip
    // whose flash holds valid user code starts it and answers nothing; otherwise the boot ROM waits for
    // the host's "?".
    void PowerCycle();

    bool Echo() const;
    bool Synchronized() const;
    // The address that "G" started, once it did within the bound.
    std::optional<uint32_t> AwaitStarted(std::chrono::milliseconds bound) const;
    // Every line received, without its line end, in order: commands, data lines and checksums.
    std::vector<std::string> Lines() const;
    std::vector<LpcFlashWrite> FlashWrites() const;
    std::vector<uint8_t> Memory(uint32_t address, uint32_t count) const;

private:
    enum class Phase {
        AwaitQuestion,
        AwaitSynchronized,
        AwaitCrystal,
        Command,
        WriteData,
        WriteChecksum,
        ReadAnswer,
        Running
    };

    struct Transfer {
        uint32_t address = 0;
        uint32_t count = 0;
        uint32_t done = 0;
        std::vector<uint8_t> block;
        size_t lines = 0;
    };

    void Take(uint8_t byte);
    void Abort();
    void Line(const std::string& line);
    void Command(const std::string& line);
    int Dispatch(char command, const std::vector<uint32_t>& numbers, const std::string& last);
    void Verdict(const LpcVerdict& verdict);
    void WriteLine(const std::string& line);
    void WriteChecksum(const std::string& line);
    void SendReadBlock();
    void ReadAnswer(const std::string& line);
    void Answer(const std::string& text);
    void Code(int code);

    mutable std::mutex mutex_;
    mutable std::condition_variable startedChanged_;
    LpcIdentity identity_;
    LpcFlashTiming timing_;
    Output output_;
    Started onStarted_;
    LpcMemory memory_;
    Phase phase_ = Phase::AwaitQuestion;
    bool echo_ = true;
    bool unlocked_ = false;
    bool silent_ = false;
    std::optional<size_t> silentAfterLines_;
    std::map<char, LpcReturnCode> refusals_;
    std::optional<char> hangAt_;
    unsigned resends_ = 0;
    std::optional<uint32_t> started_;
    // The flash work under way and the return code it answers once done.
    std::chrono::microseconds work_{0};
    int workCode_ = LPC_CMD_SUCCESS;
    std::string pending_;
    std::vector<std::string> lines_;
    Transfer transfer_;
};

} // namespace qvsim
