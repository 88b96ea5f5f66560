/*
 * Simulates the LPC17xx boot ROM's serial ISP dialogue over a byte stream. Receive feeds bytes one
 * at a time to Take, which handles the "?" and "Synchronized" handshake, echo, escape and line
 * assembly, and passes each finished line to Line, which routes it by phase to command parsing or
 * to the checksummed UU-encoded exchanges of W and R. Erase and copy set a pending work time;
 * Receive then takes no bytes and reports that time until FinishWork sends the held-back return
 * code. Every public method takes mutex_, and further methods inject resends, refusals and
 * silence, while PowerCycle resets the dialogue.
 */
#include "LpcIsp.h"

#include "LpcUu.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <sstream>

namespace qvsim {

namespace {

using std::chrono::microseconds;

// Sent back when "?" arrives; the host must then send this same word as a line before the crystal
// frequency.
const char SYNCHRONIZED[] = "Synchronized";
constexpr char ESCAPE = 0x1B;
// The only rates B accepts; any other answers LPC_INVALID_BAUD_RATE.
const uint32_t BAUD_RATES[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr int INVALID_STOP_BIT = 18;

// A decimal number and nothing else.
std::optional<uint32_t> _number(const std::string& word) {
    // Digits only, so a sign, a space or a 0x prefix makes the word no number.
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 10));
}

// The block checksum of the protocol: the plain sum of the bytes as an unsigned int, so {1, 2,
// 255} gives 258.
uint32_t _sum(const std::vector<uint8_t>& bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), 0u);
}

// The number of arguments each command takes.
struct Arity {
    char command;
    size_t count;
};
// Only these single letters are commands; G's count includes its mode letter, and N is served by
// Dispatch's default case.
constexpr Arity ARITIES[] = {{'U', 1}, {'A', 1}, {'B', 2}, {'P', 2}, {'E', 2}, {'W', 2}, {'R', 2},
                             {'C', 3}, {'G', 2}, {'M', 3}, {'I', 2}, {'J', 0}, {'K', 0}, {'N', 0}};

} // namespace

LpcIsp::LpcIsp(LpcIdentity identity, LpcFlashTiming timing) : identity_(identity), timing_(timing) {}

void LpcIsp::SetOutput(Output output) {
    std::lock_guard lock(mutex_);
    output_ = std::move(output);
}

void LpcIsp::OnStarted(Started started) {
    std::lock_guard lock(mutex_);
    onStarted_ = std::move(started);
}

// While flash work is pending no byte is taken and the work time is returned, so the caller holds
// the rest back. Otherwise the loop stops right after the byte that started work: when unlocked,
// "E 0 1\r\n" returns 6 taken and 200000 microseconds with the default timing, leaving the LF,
// which later ends no line.
LpcIspIntake LpcIsp::Receive(const uint8_t* bytes, size_t count) {
    std::lock_guard lock(mutex_);
    if (work_ > microseconds::zero())
        return {0, work_};
    for (size_t i = 0; i < count; ++i) {
        if (!silent_)
            Take(bytes[i]);
        if (work_ > microseconds::zero())
            return {i + 1, work_};
    }
    return {count, microseconds::zero()};
}

// Sends the return code that Command held back for the work, unless the boot ROM has gone silent
// meanwhile; without pending work it does nothing.
void LpcIsp::FinishWork() {
    std::lock_guard lock(mutex_);
    if (work_ == microseconds::zero())
        return;
    work_ = microseconds::zero();
    if (!silent_)
        Code(workCode_);
}

// After G, or after a power cycle into valid user code, every byte is ignored; before "?" every
// byte but "?" is dropped.
void LpcIsp::Take(uint8_t byte) {
    if (phase_ == Phase::Running)
        return;
    if (phase_ == Phase::AwaitQuestion) {
        if (byte == '?') {
            phase_ = Phase::AwaitSynchronized;
            Answer(std::string(SYNCHRONIZED) + "\r\n");
        }
        return;
    }
    // Echo comes before escape and line handling, so CR, LF and ESC are echoed too.
    if (echo_)
        Answer(std::string(1, static_cast<char>(byte)));
    if (byte == ESCAPE)
        return Abort();
    if (byte != '\r' && byte != '\n') {
        pending_ += static_cast<char>(byte);
        return;
    }
    // The second of CR LF, a blank line or a line end sent twice ends no line.
    if (pending_.empty())
        return;
    // Swapping leaves pending_ empty for the next line; lines_ keeps every finished line, data and
    // checksum lines included.
    std::string line;
    line.swap(pending_);
    lines_.push_back(line);
    // Once the recorded lines reach the limit, this line is not acted on and silent_ makes Receive
    // drop every later byte.
    if (silentAfterLines_ && lines_.size() >= *silentAfterLines_) {
        silent_ = true;
        return;
    }
    Line(line);
}

// The command being typed is dropped, and a data phase ends with what its confirmed blocks brought.
void LpcIsp::Abort() {
    // RAM keeps the blocks already answered OK, and an unconfirmed block is dropped with the next
    // W or R, which replaces transfer_.
    pending_.clear();
    if (phase_ == Phase::WriteData || phase_ == Phase::WriteChecksum || phase_ == Phase::ReadAnswer)
        phase_ = Phase::Command;
}

void LpcIsp::Line(const std::string& line) {
    switch (phase_) {
    case Phase::AwaitSynchronized:
        // A wrong reply to the prompt goes back to waiting for "?" without an answer.
        phase_ = line == SYNCHRONIZED ? Phase::AwaitCrystal : Phase::AwaitQuestion;
        if (phase_ == Phase::AwaitCrystal)
            Answer("OK\r\n");
        break;
    case Phase::AwaitCrystal:
        // Any decimal frequency is accepted and its value is not kept.
        if (_number(line)) {
            phase_ = Phase::Command;
            Answer("OK\r\n");
        }
        break;
    case Phase::Command:
        Command(line);
        break;
    case Phase::WriteData:
        WriteLine(line);
        break;
    case Phase::WriteChecksum:
        WriteChecksum(line);
        break;
    case Phase::ReadAnswer:
        ReadAnswer(line);
        break;
    case Phase::AwaitQuestion:
    case Phase::Running:
        break;
    }
}

void LpcIsp::Command(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    // Checked before the command is looked up or its arguments parsed, so the armed letter falls
    // silent even with bad arguments, and only once.
    if (hangAt_ && command.size() == 1 && command[0] == *hangAt_) {
        hangAt_.reset();
        silent_ = true;
        return;
    }
    std::vector<std::string> arguments;
    for (std::string word; words >> word;)
        arguments.push_back(word);
    const Arity* arity = nullptr;
    for (const Arity& candidate : ARITIES) {
        if (command.size() == 1 && candidate.command == command[0])
            arity = &candidate;
    }
    if (arity == nullptr)
        return Code(LPC_INVALID_COMMAND);
    // "G" ends in its mode letter, every other argument is a number.
    const bool modeLast = arity->command == 'G';
    std::vector<uint32_t> numbers;
    // For G the last argument is skipped here and handed to Dispatch as last, so numbers has one
    // element fewer than arguments.
    for (size_t i = 0; i < arguments.size() && !(modeLast && i + 1 == arguments.size()); ++i) {
        const auto number = _number(arguments[i]);
        if (!number)
            return Code(LPC_PARAM_ERROR);
        numbers.push_back(*number);
    }
    // Number errors are found before count errors, and both answer LPC_PARAM_ERROR.
    if (arguments.size() != arity->count)
        return Code(LPC_PARAM_ERROR);
    // A refusal answers its code before the command runs, so a refused command changes nothing.
    if (auto refusal = refusals_.find(arity->command); refusal != refusals_.end())
        return Code(refusal->second);
    const int code = Dispatch(arity->command, numbers, arguments.empty() ? "" : arguments.back());
    if (code < 0)
        return;
    // The code of a command that started work waits in workCode_ for FinishWork, so the answer
    // comes only after the flash time.
    if (work_ > microseconds::zero())
        workCode_ = code;
    else
        Code(code);
}

// The return code to answer, or -1 when the command answered for itself.
int LpcIsp::Dispatch(char command, const std::vector<uint32_t>& numbers, const std::string& last) {
    switch (command) {
    case 'U':
        // A wrong code answers LPC_INVALID_CODE but does not relock an unlocked boot ROM.
        unlocked_ = unlocked_ || numbers[0] == UNLOCK_CODE;
        return numbers[0] == UNLOCK_CODE ? LPC_CMD_SUCCESS : LPC_INVALID_CODE;
    case 'A':
        if (numbers[0] > 1)
            return LPC_PARAM_ERROR;
        // The code goes out before echo_ changes; the A line itself was already echoed in Take, so
        // the new setting applies from the next byte.
        Code(LPC_CMD_SUCCESS);
        echo_ = numbers[0] == 1;
        return -1;
    case 'B':
        if (std::find(std::begin(BAUD_RATES), std::end(BAUD_RATES), numbers[0]) == std::end(BAUD_RATES))
            return LPC_INVALID_BAUD_RATE;
        // B only checks its arguments; nothing about the line changes.
        return numbers[1] == 1 || numbers[1] == 2 ? LPC_CMD_SUCCESS : INVALID_STOP_BIT;
    case 'P':
        return memory_.Prepare(numbers[0], numbers[1]);
    case 'E': {
        if (!unlocked_)
            return LPC_CMD_LOCKED;
        const LpcReturnCode code = memory_.Erase(numbers[0], numbers[1]);
        if (code == LPC_CMD_SUCCESS)
            work_ = timing_.Erase(numbers[1] - numbers[0] + 1);
        return code;
    }
    case 'C': {
        if (!unlocked_)
            return LPC_CMD_LOCKED;
        const LpcReturnCode code = memory_.Copy(numbers[0], numbers[1], numbers[2]);
        if (code == LPC_CMD_SUCCESS)
            work_ = timing_.Program(numbers[2]);
        return code;
    }
    case 'M':
        Verdict(memory_.Compare(numbers[0], numbers[1], numbers[2]));
        return -1;
    case 'I':
        Verdict(memory_.BlankCheck(numbers[0], numbers[1]));
        return -1;
    case 'W': {
        const LpcReturnCode code = memory_.CheckRamWrite(numbers[0], numbers[1]);
        if (code == LPC_CMD_SUCCESS) {
            transfer_ = Transfer{numbers[0], numbers[1], 0, {}, 0};
            // A count of 0 stays in command phase, answering only the success code.
            phase_ = numbers[1] == 0 ? Phase::Command : Phase::WriteData;
        }
        return code;
    }
    case 'R': {
        const LpcReturnCode code = memory_.CheckRead(numbers[0], numbers[1]);
        if (code != LPC_CMD_SUCCESS || numbers[1] == 0)
            return code;
        // The success code precedes the first block; ReadAnswer then takes the host's reply to
        // each block.
        Code(LPC_CMD_SUCCESS);
        transfer_ = Transfer{numbers[0], numbers[1], 0, {}, 0};
        SendReadBlock();
        return -1;
    }
    case 'G': {
        if (!unlocked_)
            return LPC_CMD_LOCKED;
        // A Cortex-M3 knows no ARM mode, so Thumb is the only mode there is.
        if (last != "T")
            return LPC_PARAM_ERROR;
        if (const LpcReturnCode code = memory_.CheckStart(numbers[0]); code != LPC_CMD_SUCCESS)
            return code;
        Code(LPC_CMD_SUCCESS);
        // Setting started_ wakes AwaitStarted, and the Running phase ignores every later byte.
        started_ = numbers[0];
        startedChanged_.notify_all();
        phase_ = Phase::Running;
        if (onStarted_)
            onStarted_(numbers[0]);
        return -1;
    }
    case 'J':
        Code(LPC_CMD_SUCCESS);
        Answer(std::to_string(identity_.partId) + "\r\n");
        return -1;
    case 'K':
        Code(LPC_CMD_SUCCESS);
        for (uint32_t part : identity_.bootVersion)
            Answer(std::to_string(part) + "\r\n");
        return -1;
    // Only N reaches here, as every other letter in ARITIES has its own case.
    default:
        Code(LPC_CMD_SUCCESS);
        for (uint32_t word : identity_.serial)
            Answer(std::to_string(word) + "\r\n");
        return -1;
    }
}

void LpcIsp::Verdict(const LpcVerdict& verdict) {
    Code(verdict.code);
    for (uint32_t detail : verdict.details)
        Answer(std::to_string(detail) + "\r\n");
}

void LpcIsp::WriteLine(const std::string& line) {
    // A line that does not decode adds nothing; its block's checksum then asks for it again.
    if (const auto bytes = LpcUu_Decode(line)) {
        // room caps the block at what the transfer still needs, so padding in the last line is
        // dropped: with 100 bytes to write and 45-byte lines, the third line adds only 10.
        const size_t room = transfer_.count - transfer_.done - transfer_.block.size();
        transfer_.block.insert(transfer_.block.end(), bytes->begin(),
                               bytes->begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes->size())));
    }
    ++transfer_.lines;
    // A block ends after LINES_PER_CHECKSUM lines or once its bytes cover the rest of the
    // transfer, whichever comes first.
    if (transfer_.lines == LINES_PER_CHECKSUM || transfer_.done + transfer_.block.size() >= transfer_.count)
        phase_ = Phase::WriteChecksum;
}

void LpcIsp::WriteChecksum(const std::string& line) {
    const auto checksum = _number(line);
    // Each forced resend is used up by one checksum line, even a correct one.
    const bool forcedResend = resends_ > 0;
    if (forcedResend)
        --resends_;
    // On RESEND the block is dropped and done stays put, so the host sends the whole block again.
    if (forcedResend || !checksum || *checksum != _sum(transfer_.block)) {
        Answer("RESEND\r\n");
    } else {
        memory_.WriteRam(transfer_.address + transfer_.done, transfer_.block);
        transfer_.done += static_cast<uint32_t>(transfer_.block.size());
        Answer("OK\r\n");
    }
    transfer_.block.clear();
    transfer_.lines = 0;
    phase_ = transfer_.done >= transfer_.count ? Phase::Command : Phase::WriteData;
}

void LpcIsp::SendReadBlock() {
    const uint32_t blockBytes = static_cast<uint32_t>(LINES_PER_CHECKSUM * BYTES_PER_LINE);
    // Each block holds at most LINES_PER_CHECKSUM lines of data, then its decimal sum on its own
    // line.
    const uint32_t count = std::min(blockBytes, transfer_.count - transfer_.done);
    transfer_.block = memory_.Read(transfer_.address + transfer_.done, count);
    for (size_t at = 0; at < transfer_.block.size(); at += BYTES_PER_LINE) {
        const size_t length = std::min(BYTES_PER_LINE, transfer_.block.size() - at);
        Answer(LpcUu_Encode(transfer_.block.data() + at, length) + "\r\n");
    }
    Answer(std::to_string(_sum(transfer_.block)) + "\r\n");
    phase_ = Phase::ReadAnswer;
}

// OK moves past the block, RESEND sends the same range again because done has not moved, and any
// other line ends the read.
void LpcIsp::ReadAnswer(const std::string& line) {
    if (line == "OK")
        transfer_.done += static_cast<uint32_t>(transfer_.block.size());
    else if (line != "RESEND")
        transfer_.done = transfer_.count;
    if (transfer_.done >= transfer_.count)
        phase_ = Phase::Command;
    else
        SendReadBlock();
}

// Output is dropped while no callback is set.
void LpcIsp::Answer(const std::string& text) {
    if (output_)
        output_(text);
}

void LpcIsp::Code(int code) {
    Answer(std::to_string(code) + "\r\n");
}

void LpcIsp::InjectResends(unsigned count) {
    std::lock_guard lock(mutex_);
    resends_ = count;
}

void LpcIsp::SetSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void LpcIsp::SilenceAfterLines(size_t count) {
    std::lock_guard lock(mutex_);
    silentAfterLines_ = count;
}

void LpcIsp::RefuseCommand(char command, LpcReturnCode code) {
    std::lock_guard lock(mutex_);
    refusals_[command] = code;
}

// Armed once: the next command with this letter makes the boot ROM go silent and clears it.
void LpcIsp::FallSilentAt(char command) {
    std::lock_guard lock(mutex_);
    hangAt_ = command;
}

// Resets the dialogue and every injected behaviour, but lines_, the output callback and the start
// callback are kept; the phase depends on whether memory holds valid user code after the reset.
void LpcIsp::PowerCycle() {
    std::lock_guard lock(mutex_);
    memory_.Reset();
    phase_ = memory_.HoldsValidUserCode() ? Phase::Running : Phase::AwaitQuestion;
    echo_ = true;
    unlocked_ = false;
    silent_ = false;
    silentAfterLines_.reset();
    refusals_.clear();
    hangAt_.reset();
    work_ = microseconds::zero();
    resends_ = 0;
    started_.reset();
    pending_.clear();
    transfer_ = Transfer{};
}

bool LpcIsp::Echo() const {
    std::lock_guard lock(mutex_);
    return echo_;
}

// True once a crystal frequency has been accepted, and also while running user code.
bool LpcIsp::Synchronized() const {
    std::lock_guard lock(mutex_);
    return phase_ != Phase::AwaitQuestion && phase_ != Phase::AwaitSynchronized &&
           phase_ != Phase::AwaitCrystal;
}

// Waits at most bound for a G, returning its address, or nullopt when none has come; PowerCycle
// clears it.
std::optional<uint32_t> LpcIsp::AwaitStarted(std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    startedChanged_.wait_for(lock, bound, [this] { return started_.has_value(); });
    return started_;
}

std::vector<std::string> LpcIsp::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<LpcFlashWrite> LpcIsp::FlashWrites() const {
    std::lock_guard lock(mutex_);
    return memory_.FlashWrites();
}

std::vector<uint8_t> LpcIsp::Memory(uint32_t address, uint32_t count) const {
    std::lock_guard lock(mutex_);
    return memory_.Read(address, count);
}

} // namespace qvsim
