#ifndef UPDATER_FAILURERECORD_H
#define UPDATER_FAILURERECORD_H

#include "aError.h"

#include <cstdint>
#include <optional>
#include <string>

// A failure as a user and a script read it: the fixed message, why it happened, and where. Shown as
// "MESSAGE (CAUSE)" on the console; kept whole for the JSON document.
struct FailureRecord {
    aErr code = aErrNone; // the library's code for it; aErrNone when the failure had none
    std::string message;  // the fixed text
    std::string cause;    // why, in words; empty when the message says it all
    uint32_t device = 0;  // the device's serial number; 0 when no device was concerned
    // discover, lock, connect, validate, loader, firmware, reboot, confirm, download, store, recover
    std::string step;

    std::string Text() const { return cause.empty() ? message : message + " (" + cause + ")"; }
};

// Where a failure happened: the step, and the device worked on (0: none).
struct FailureWhere {
    const char* step = "";
    uint32_t device = 0;
};

// Hears each step the thread it listens on enters, for a display that shows where a device is.
class FailureStepListener {
public:
    virtual void StepEntered(const FailureWhere& where) = 0;

protected:
    ~FailureStepListener() = default;
};

// The step the calling thread is at, and the device it works on, for the failures reported meanwhile.
// Scopes nest; each thread has its own (devices are read and updated side by side).
class FailureStep {
public:
    FailureStep(const char* step, uint32_t device) : outer(current) {
        current = {step, device};
        _entered();
    }
    ~FailureStep() { current = outer; }
    FailureStep(const FailureStep&) = delete;
    FailureStep& operator=(const FailureStep&) = delete;

    // The next step of the same scope, on the same device.
    void Enter(const char* step) {
        current.step = step;
        _entered();
    }

    static FailureWhere Current() { return current; }
    // Makes listener hear the calling thread's steps from now on (none: nobody); the one before it.
    static FailureStepListener* Listen(FailureStepListener* listener) {
        FailureStepListener* before = heard;
        heard = listener;
        return before;
    }

private:
    static void _entered() {
        if (heard != nullptr)
            heard->StepEntered(current);
    }

    FailureWhere outer;
    static inline thread_local FailureWhere current;
    static inline thread_local FailureStepListener* heard = nullptr;
};

// The first failure of a stretch of work, the one the others mostly follow from: a failure shown whole, or
// an error shown as a message alone (code aErrUnknown, at the calling thread's step and device).
class FirstFailure {
public:
    void Failed(const FailureRecord& failure) {
        if (!first)
            first = failure;
    }
    void Shown(const char* text) {
        if (!first) {
            const FailureWhere where = FailureStep::Current();
            first = FailureRecord{aErrUnknown, text, "", where.device, where.step};
        }
    }
    const std::optional<FailureRecord>& Get() const { return first; }
    // The failure, forgotten here.
    std::optional<FailureRecord> Take() {
        std::optional<FailureRecord> taken;
        taken.swap(first);
        return taken;
    }

private:
    std::optional<FailureRecord> first;
};

// While it lives, keeps the first failure that the calling thread shows through any display: an
// update's history says why the update failed, whoever displayed it. Witnesses nest; each sees the
// failures shown while it lives.
class FailureWitness {
public:
    FailureWitness() : outer(current) { current = this; }
    ~FailureWitness() { current = outer; }
    FailureWitness(const FailureWitness&) = delete;
    FailureWitness& operator=(const FailureWitness&) = delete;

    // For the displays: a failure shown whole, or an error shown as a message alone.
    static void Failed(const FailureRecord& failure) {
        for (FailureWitness* witness = current; witness != nullptr; witness = witness->outer)
            witness->first.Failed(failure);
    }
    static void Shown(const char* text) {
        for (FailureWitness* witness = current; witness != nullptr; witness = witness->outer)
            witness->first.Shown(text);
    }

    const std::optional<FailureRecord>& First() const { return first.Get(); }

private:
    FailureWitness* outer;
    FirstFailure first;
    static inline thread_local FailureWitness* current = nullptr;
};

#endif
