#include "LpcBootRomPty.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace qvsim {

namespace {

using Clock = SimUartLine::Clock;

constexpr size_t READ_CHUNK = 512;
// A paced line moves in pieces this long, so that bytes trickle over it as they do over a real one.
constexpr std::chrono::milliseconds PIECE_TIME{5};
// One piece on its way to the boot ROM and one more waiting keep a paced line busy; taking no more holds
// the rest back in the terminal, so that a host writing ahead is held up as a UART's would be.
constexpr size_t PIECES_AHEAD = 2;

} // namespace

LpcBootRomPty::LpcBootRomPty(LpcIsp& isp, uint32_t bitsPerSecond)
    : isp_(isp), toRom_(bitsPerSecond), toHost_(bitsPerSecond),
      piece_(toRom_.BytesIn(PIECE_TIME, READ_CHUNK)), slavePath_(SimIo_OpenRawPty(master_, slave_)) {
    isp_.SetOutput([this](const std::string& text) { Answer(text); });
    thread_ = std::thread([this] { Serve(); });
}

LpcBootRomPty::~LpcBootRomPty() {
    stop_.Signal();
    thread_.join();
    isp_.SetOutput(nullptr);
}

void LpcBootRomPty::Serve() {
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
bool LpcBootRomPty::Take() {
    std::vector<uint8_t> bytes(piece_);
    const ssize_t got = ::read(master_.Get(), bytes.data(), bytes.size());
    if (got < 0)
        return errno == EAGAIN || errno == EINTR;
    if (got > 0) {
        bytes.resize(static_cast<size_t>(got));
        received_.push_back({toRom_.Carry(bytes.size(), Clock::now()), std::move(bytes)});
    }
    return true;
}

// The boot ROM answers from within Receive, on this thread.
void LpcBootRomPty::Answer(const std::string& text) {
    const Clock::time_point now = Clock::now();
    for (size_t at = 0; at < text.size(); at += piece_) {
        const auto from = text.begin() + static_cast<std::ptrdiff_t>(at);
        const auto to = from + static_cast<std::ptrdiff_t>(std::min(piece_, text.size() - at));
        answered_.push_back({toHost_.Carry(static_cast<size_t>(to - from), now), {from, to}});
    }
}

// Hands the boot ROM what its line has carried so far, unless it is at work, then the host what the
// boot ROM's line has.
void LpcBootRomPty::Pass() {
    if (workDone_ && *workDone_ <= Clock::now()) {
        workDone_.reset();
        isp_.FinishWork();
    }
    while (!workDone_ && !received_.empty() && received_.front().due <= Clock::now()) {
        Piece& piece = received_.front();
        const LpcIspIntake intake = isp_.Receive(piece.bytes.data(), piece.bytes.size());
        piece.bytes.erase(piece.bytes.begin(),
                          piece.bytes.begin() + static_cast<std::ptrdiff_t>(intake.taken));
        if (piece.bytes.empty())
            received_.pop_front();
        // Timed from when the boot ROM took the line, so that the work never ends early.
        if (intake.work > Clock::duration::zero())
            workDone_ = Clock::now() + intake.work;
    }
    while (!answered_.empty() && answered_.front().due <= Clock::now()) {
        const Piece& piece = answered_.front();
        SimIo_WriteAll(master_.Get(), SimFdKind::Terminal, piece.bytes.data(), piece.bytes.size());
        answered_.pop_front();
    }
}

// Until the flash work is done or the next piece has gone over its line; no bound while nothing is on its
// way. What the host sent waits for the work.
std::optional<timespec> LpcBootRomPty::Sleep() const {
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
