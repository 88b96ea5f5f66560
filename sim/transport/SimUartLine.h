#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qvsim {

// One direction of a UART line at a fixed rate, ten bits a character (start, eight data, stop). Bytes
// handed over while the line still carries earlier ones queue up behind them; an idle line lends no time
// to what comes later. A rate of 0 carries everything at once.
class SimUartLine {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t BITS_PER_CHARACTER = 10;

    explicit SimUartLine(uint32_t bitsPerSecond) : bitsPerSecond_(bitsPerSecond) {}

    bool Paced() const { return bitsPerSecond_ != 0; }
    // When count bytes handed over at `now` have gone over the line; books the line until then.
    Clock::time_point Carry(size_t count, Clock::time_point now);
    // How many bytes the line carries in `span`, at least one; `fallback` on an unpaced line.
    size_t BytesIn(std::chrono::milliseconds span, size_t fallback) const;

private:
    uint32_t bitsPerSecond_;
    Clock::time_point free_{};
};

} // namespace qvsim
