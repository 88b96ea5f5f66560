/*
 * Keeps separate stall and failure counters for each bulk direction, all behind one mutex. Each
 * transfer consults them once, and a stall is checked before a failure.
 */
#include "SimUsbFaults.h"

#include <cerrno>

namespace qvsim {

namespace {

// Uses up one hit of a count. It returns false at 0; otherwise it returns true and decrements,
// except ALWAYS, which keeps hitting until Clear.
bool _consume(unsigned& count) {
    if (count == 0) {
        return false;
    }
    if (count != SimUsbFaults::ALWAYS) {
        --count;
    }
    return true;
}

} // namespace

void SimUsbFaults::StallNext(SimUsbDirection direction, unsigned count) {
    std::lock_guard lock(mutex_);
    Of(direction).stalls = count;
}

void SimUsbFaults::FailNext(SimUsbDirection direction, unsigned count) {
    std::lock_guard lock(mutex_);
    Of(direction).failures = count;
}

void SimUsbFaults::Clear() {
    std::lock_guard lock(mutex_);
    out_ = {};
    in_ = {};
}

int SimUsbFaults::TakeTransferFault(SimUsbDirection direction) {
    std::lock_guard lock(mutex_);
    Counts& counts = Of(direction);
    if (_consume(counts.stalls)) {
        return -EPIPE;
    }
    return _consume(counts.failures) ? -EPROTO : 0;
}

} // namespace qvsim
