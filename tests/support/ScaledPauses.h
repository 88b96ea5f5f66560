#ifndef QV_TESTS_SCALEDPAUSES_H
#define QV_TESTS_SCALEDPAUSES_H

#include "aPause.h"

#include <cstdint>

namespace qvtest {

// Protocol pauses cut to the least: each still happens, for at least 1 ms, so a test counts them.
constexpr uint32_t PAUSES_SHORTEST = 1;
// Discovery windows cut to a tenth (200 ms of quiet, 1 s at the most per search): still ample time for
// a simulated device to answer on a busy machine.
constexpr uint32_t WINDOWS_TENTH = 10;

// Scales the device library's pauses for the life of the object and puts the scale back afterwards.
class ScaledPauses {
public:
    explicit ScaledPauses(uint32_t percent) : previous_(aPause_Percent()) { aPause_SetPercent(percent); }
    ~ScaledPauses() { aPause_SetPercent(previous_); }
    ScaledPauses(const ScaledPauses&) = delete;
    ScaledPauses& operator=(const ScaledPauses&) = delete;

private:
    uint32_t previous_;
};

} // namespace qvtest

#endif
