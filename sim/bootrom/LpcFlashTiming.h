#pragma once

#include <chrono>
#include <cstdint>

namespace qvsim {

// How long the LPC17xx's flash takes over its work: an erase takes a time per sector whatever its size,
// a copy from RAM a time per 256 bytes programmed. The defaults are the data sheet's typical figures.
struct LpcFlashTiming {
    std::chrono::microseconds erasePerSector{100'000};
    std::chrono::microseconds programPer256Bytes{1'000};

    // Flash that takes no time at all, for cases that do not care how long it takes.
    static constexpr LpcFlashTiming Instant() {
        return {std::chrono::microseconds(0), std::chrono::microseconds(0)};
    }

    // This flash slowed down by factor: 2 takes twice as long, 0.5 half as long.
    constexpr LpcFlashTiming Scaled(double factor) const {
        return {_scaled(erasePerSector, factor), _scaled(programPer256Bytes, factor)};
    }

    constexpr std::chrono::microseconds Erase(uint32_t sectors) const { return erasePerSector * sectors; }
    // Flash is programmed in rows of 256 bytes, so a part of one takes a row's time.
    constexpr std::chrono::microseconds Program(uint32_t bytes) const {
        return programPer256Bytes * ((bytes + 255) / 256);
    }

private:
    static constexpr std::chrono::microseconds _scaled(std::chrono::microseconds time, double factor) {
        return std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double, std::micro>(time) *
                                                             factor);
    }
};

} // namespace qvsim
