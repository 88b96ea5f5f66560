#include "SimImxPty.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace qvsim {

namespace {

using Clock = SimUartLine::Clock;

constexpr size_t READ_CHUNK = 1024;
// A paced line moves in pieces this long, so that bytes trickle over it as they do over a real one.
constexpr std::chrono::milliseconds PIECE_TIME{5};
// One piece on its way to the boot ROM and one more waiting keep a paced line busy; taking no more holds
// the rest back in the terminal, so that a host writing ahead is held up as a UART's would be.
constexpr size_t PIECES_AHEAD = 2;
// The first byte of each command type the serial download protocol knows.
constexpr uint8_t COMMAND_TYPES[] = {0x01, 0x02, 0x04, 0x05, 0x0A, 0x0B, 0x0C};

void _put_little_endian(std::vector<uint8_t>& wire, uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        wire.push_back(static_cast<uint8_t>(word >> shift));
    }
}

} // namespace

SimImxPty::SimImxPty(SimImxBootRom& bootRom, uint32_t bitsPerSecond)
    : bootRom_(bootRom), toRom_(bitsPerSecond), toHost_(bitsPerSecond),
      piece_(toRom_.BytesIn(PIECE_TIME, READ_CHUNK)), slavePath_(SimIo_OpenRawPty(master_, slave_)) {
    thread_ = std::thread([this] { Serve(); });
}

SimImxPty::~SimImxPty() {
    HangUp();
}

void SimImxPty::HangUp() {
    stop_.Signal();
    if (thread_.joinable()) {
        thread_.join();
    }
    master_.Reset();
    slave_.Reset();
}

void SimImxPty::Serve() {
    for (;;) {
        const short reading = received_.size() < PIECES_AHEAD ? POLLIN : 0;
        pollfd targets[2] = {{master_.Get(), reading, 0}, {stop_.Fd(), POLLIN, 0}};
        const std::optional<timespec> sleep = Sleep();
        if (::ppoll(targets, 2, sleep ? &*sleep : nullptr, nullptr) < 0 && errno != EINTR) {
            return;
        }
        if (targets[1].revents != 0) {
            return;
        }
        if ((targets[0].revents & POLLIN) != 0 && !Take()) {
            return;
        }
        Pass();
    }
}

// Reads a piece of what the host sent and books the line for it; false when the terminal failed.
bool SimImxPty::Take() {
    std::vector<uint8_t> bytes(piece_);
    const ssize_t got = ::read(master_.Get(), bytes.data(), bytes.size());
    if (got < 0) {
        return errno == EAGAIN || errno == EINTR || errno == EIO;
    }
    if (got > 0) {
        bytes.resize(static_cast<size_t>(got));
        received_.push_back({toRom_.Carry(bytes.size(), Clock::now()), std::move(bytes)});
    }
    return true;
}

// Hands the boot ROM what its line has carried so far, then the host what the boot ROM's line has.
void SimImxPty::Pass() {
    while (!received_.empty() && received_.front().due <= Clock::now()) {
        const Piece piece = std::move(received_.front());
        received_.pop_front();
        Receive(piece.bytes.data(), piece.bytes.size());
    }
    while (!answered_.empty() && answered_.front().due <= Clock::now()) {
        const Piece& piece = answered_.front();
        SimIo_WriteAll(master_.Get(), SimFdKind::Terminal, piece.bytes.data(), piece.bytes.size());
        answered_.pop_front();
    }
}

// Until the next piece has gone over its line; no bound while nothing is on its way.
std::optional<timespec> SimImxPty::Sleep() const {
    std::optional<Clock::time_point> due;
    for (const std::deque<Piece>* pieces : {&received_, &answered_}) {
        if (!pieces->empty() && (!due || pieces->front().due < *due)) {
            due = pieces->front().due;
        }
    }
    if (!due) {
        return std::nullopt;
    }
    const auto left = std::max(Clock::duration::zero(), *due - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
}

// A command's type is one byte twice over; bytes that cannot begin one (another program probing the
// port for a different boot ROM) are line noise the boot ROM skips.
void SimImxPty::DropNoise() {
    auto begins_command = [this] {
        return std::find(std::begin(COMMAND_TYPES), std::end(COMMAND_TYPES), command_[0]) !=
                   std::end(COMMAND_TYPES) &&
               (command_.size() < 2 || command_[1] == command_[0]);
    };
    while (!command_.empty() && !begins_command())
        command_.erase(command_.begin());
}

void SimImxPty::Receive(const uint8_t* bytes, size_t count) {
    std::vector<SimImxAnswer> answers;
    while (count > 0) {
        size_t taken = 0;
        if (size_t expected = bootRom_.DataExpected(); expected > 0) {
            taken = std::min(expected, count);
            bootRom_.Data(bytes, taken, answers);
        } else {
            taken = std::min(SIM_IMX_COMMAND_BYTES - command_.size(), count);
            command_.insert(command_.end(), bytes, bytes + taken);
            DropNoise();
            if (command_.size() == SIM_IMX_COMMAND_BYTES) {
                bootRom_.Command(command_.data(), answers);
                command_.clear();
            }
        }
        bytes += taken;
        count -= taken;
    }
    // Each answer in one piece where the line is unpaced, so the host never sees half of one.
    const Clock::time_point now = Clock::now();
    for (const SimImxAnswer& answer : answers) {
        std::vector<uint8_t> wire;
        _put_little_endian(wire, answer.security);
        wire.insert(wire.end(), answer.payload.begin(), answer.payload.end());
        for (size_t at = 0; at < wire.size(); at += piece_) {
            const auto from = wire.begin() + static_cast<std::ptrdiff_t>(at);
            const auto to = from + static_cast<std::ptrdiff_t>(std::min(piece_, wire.size() - at));
            answered_.push_back({toHost_.Carry(static_cast<size_t>(to - from), now), {from, to}});
        }
    }
}

} // namespace qvsim
