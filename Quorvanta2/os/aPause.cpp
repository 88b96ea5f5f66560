/*
 * Scales every protocol pause by one process-wide percentage, read from the environment on first
 * use and changeable later. aPause_Ms does the scaling; the window, sleep and retry helpers all go
 * through it, so one setting shortens them all.
 */
#include "aPause.h"

#include "aTime.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t FULL_PERCENT = 100;

bool _validPercent(uint32_t percent) {
    return percent >= 1 && percent <= FULL_PERCENT;
}

uint32_t _percentFromEnvironment() {
    const char* text = std::getenv(aPAUSE_PERCENT_ENV);
    // Texts over three characters are refused before parsing. A trailing character leaves *end off
    // the terminator and is refused too.
    if (text == nullptr || *text == '\0' || std::strlen(text) > 3)
        return FULL_PERCENT;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || !_validPercent(static_cast<uint32_t>(value)))
        return FULL_PERCENT;
    return static_cast<uint32_t>(value);
}

std::atomic<uint32_t>& _percent() {
    // Initialised once, on the first call. It is atomic so that a scale set on one thread is seen
    // by the others.
    static std::atomic<uint32_t> percent{_percentFromEnvironment()};
    return percent;
}

} // namespace

uint32_t aPause_Ms(uint32_t protocolMs) {
    if (protocolMs == 0)
        return 0;
    // Widened to 64 bits so the product cannot overflow. Example: at 1 percent, 50 ms scales to 0
    // and becomes 1.
    const uint64_t scaled = static_cast<uint64_t>(protocolMs) * _percent().load() / FULL_PERCENT;
    return scaled == 0 ? 1 : static_cast<uint32_t>(scaled);
}

uint32_t aPause_WindowMs(uint32_t protocolMs) {
    return std::max(aPause_Ms(protocolMs), std::min<uint32_t>(protocolMs, aPAUSE_WINDOW_LEAST_MS));
}

void aPause_Sleep(uint32_t protocolMs) {
    aTime_MSSleep(aPause_Ms(protocolMs));
}

aErr aPause_SetPercent(uint32_t percent) {
    if (!_validPercent(percent))
        return aErrRange;
    _percent().store(percent);
    return aErrNone;
}

uint32_t aPause_Percent() {
    return _percent().load();
}

aErr aPause_Retry(unsigned attempts, uint32_t pauseMs, const std::function<aErr(unsigned attempt)>& attempt) {
    // Zero attempts return this without calling attempt.
    aErr err = aErrParam;
    for (unsigned n = 1; n <= attempts; ++n) {
        if (n > 1)
            aPause_Sleep(pauseMs);
        err = attempt(n);
        if (err == aErrNone)
            break;
    }
    return err;
}
