/*
 * Turns byte counts into time on the line at ten bits a character.
 */
#include "SimUartLine.h"

#include <algorithm>

namespace qvsim {

SimUartLine::Clock::time_point SimUartLine::Carry(size_t count, Clock::time_point now) {
    if (!Paced()) {
        return now;
    }
    // Rounded up, so that the line is never faster than its rate.
    const uint64_t bits = uint64_t{count} * BITS_PER_CHARACTER;
    // For example, 3 bytes at 9600 bit/s are 30 bits, or 3125000 ns. Taking max(free_, now) queues
    // bytes behind earlier ones but never starts them before now.
    const uint64_t nanoseconds = (bits * 1'000'000'000u + bitsPerSecond_ - 1) / bitsPerSecond_;
    free_ = std::max(free_, now) + std::chrono::nanoseconds(nanoseconds);
    return free_;
}

size_t SimUartLine::BytesIn(std::chrono::milliseconds span, size_t fallback) const {
    if (!Paced()) {
        return fallback;
    }
    const uint64_t bytes =
        uint64_t{bitsPerSecond_} * static_cast<uint64_t>(span.count()) / (BITS_PER_CHARACTER * 1000u);
    // At 9600 bit/s a 1 ms span gives 0.96, truncated to 0 and raised to 1.
    return std::max<size_t>(1, static_cast<size_t>(bytes));
}

} // namespace qvsim
