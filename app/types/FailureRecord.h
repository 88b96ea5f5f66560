#ifndef UPDATER_FAILURERECORD_H
#define UPDATER_FAILURERECORD_H

#include "aError.h"

#include <cstdint>
#include <string>

// A failure as a user and a script read it: the fixed message, why it happened, and where. Shown as
// "MESSAGE (CAUSE)" on the console; kept whole for the JSON document.
struct FailureRecord {
    aErr code = aErrNone; // the library's code for it; aErrNone when the failure had none
    std::string message;  // the fixed text
    std::string cause;    // why, in words; empty when the message says it all
    uint32_t device = 0;  // the device's serial number; 0 when no device was concerned
    std::string step; // discover, lock, connect, validate, loader, firmware, reboot, download, store, recover

    std::string Text() const { return cause.empty() ? message : message + " (" + cause + ")"; }
};

// Where a failure happened: the step, and the device worked on (0: none).
struct FailureWhere {
    const char* step = "";
    uint32_t device = 0;
};

// The step the calling thread is at, and the device it works on, for the failures reported meanwhile.
// Scopes nest; each thread has its own (devices are read side by side).
class FailureStep {
public:
    FailureStep(const char* step, uint32_t device) : outer(current) { current = {step, device}; }
    ~FailureStep() { current = outer; }
    FailureStep(const FailureStep&) = delete;
    FailureStep& operator=(const FailureStep&) = delete;

    // The next step of the same scope, on the same device.
    void Enter(const char* step) { current.step = step; }

    static FailureWhere Current() { return current; }

private:
    FailureWhere outer;
    static inline thread_local FailureWhere current;
};

#endif
