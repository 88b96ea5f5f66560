#include "SimPacedPty.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace qvsim {

namespace {

constexpr size_t READ_CHUNK = 1024;
// A paced line moves in pieces this long, so that bytes trickle over it as they do over a real one.
constexpr std::chrono::milliseconds PIECE_TIME{5};
// One piece on its way to the device and one more waiting keep a paced line busy; taking no more holds
// the rest back in the terminal, so that a host writing ahead is held up as a UART's would be.
constexpr size_t PIECES_AHEAD = 2;

} // namespace

SimPacedPty::SimPacedPty(uint32_t bitsPerSecond, Device device)
    : device_(std::move(device)), toDevice_(bitsPerSecond), toHost_(bitsPerSecond),
      piece_(toDevice_.BytesIn(PIECE_TIME, READ_CHUNK)), slavePath_(SimIo_OpenRawPty(master_, slave_)) {
    thread_ = std::thread([this] { Serve(); });
}

SimPacedPty::~SimPacedPty() {
    HangUp();
}

void SimPacedPty::HangUp() {
    stop_.Signal();
    if (thread_.joinable())
        thread_.join();
    master_.Reset();
    slave_.Reset();
}

void SimPacedPty::Serve() {
    for (;;) {
        const short reading = received_.size() < PIECES_AHEAD ? POLLIN : 0;
        pollfd targets[2] = {{master_.Get(), reading, 0}, {stop_.Fd(), POLLIN, 0}};
        const std::optional<timespec> sleep = Sleep();
        if (::ppoll(targets, 2, sleep ? &*sleep : nullptr, nullptr) < 0 && errno != EINTR)
            return;
        if (targets[1].revents != 0)
            return;
        if ((targets[0].revents & POLLIN) != 0 && !Take())
            return;
        Pass();
    }
}

// Reads a piece of what the host sent and books the line for it; false when the terminal failed.
bool SimPacedPty::Take() {
    std::vector<uint8_t> bytes(piece_);
    const ssize_t got = ::read(master_.Get(), bytes.data(), bytes.size());
    if (got < 0)
        return errno == EAGAIN || errno == EINTR || errno == EIO;
    if (got > 0) {
        bytes.resize(static_cast<size_t>(got));
        received_.push_back({toDevice_.Carry(bytes.size(), Clock::now()), std::move(bytes)});
    }
    return true;
}

void SimPacedPty::Answer(const uint8_t* bytes, size_t count) {
    const Clock::time_point now = Clock::now();
    for (size_t at = 0; at < count; at += piece_) {
        const size_t length = std::min(piece_, count - at);
        answered_.push_back({toHost_.Carry(length, now), {bytes + at, bytes + at + length}});
    }
}

// Hands the device what its line has carried so far, unless it is at work, then the host what the
// device's line has.
void SimPacedPty::Pass() {
    if (workDone_ && *workDone_ <= Clock::now()) {
        workDone_.reset();
        if (device_.resume)
            device_.resume();
    }
    while (!workDone_ && !received_.empty() && received_.front().due <= Clock::now()) {
        Piece& piece = received_.front();
        const Intake intake = device_.receive(piece.bytes.data(), piece.bytes.size());
        // A device that takes nothing and is not at work would be handed the same bytes for ever.
        const size_t taken = intake.taken == 0 && intake.work <= Clock::duration::zero()
                                 ? piece.bytes.size()
                                 : std::min(intake.taken, piece.bytes.size());
        piece.bytes.erase(piece.bytes.begin(), piece.bytes.begin() + static_cast<std::ptrdiff_t>(taken));
        if (piece.bytes.empty())
            received_.pop_front();
        // Timed from when the device took the line, so that the work never ends early.
        if (intake.work > Clock::duration::zero())
            workDone_ = Clock::now() + intake.work;
    }
    while (!answered_.empty() && answered_.front().due <= Clock::now()) {
        const Piece& piece = answered_.front();
        SimIo_WriteAll(master_.Get(), SimFdKind::Terminal, piece.bytes.data(), piece.bytes.size());
        answered_.pop_front();
    }
}

// Until the work is done or the next piece has gone over its line; no bound while nothing is on its way.
// What the host sent waits for the work.
std::optional<timespec> SimPacedPty::Sleep() const {
    std::optional<Clock::time_point> due = workDone_;
    if (!workDone_ && !received_.empty())
        due = received_.front().due;
    if (!answered_.empty() && (!due || answered_.front().due < *due))
        due = answered_.front().due;
    if (!due)
        return std::nullopt;
    const auto left = std::max(Clock::duration::zero(), *due - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
}

} // namespace qvsim
