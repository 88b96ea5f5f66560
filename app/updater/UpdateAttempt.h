#ifndef UPDATER_UPDATEATTEMPT_H
#define UPDATER_UPDATEATTEMPT_H

#include "FailureRecord.h"
#include "UpdateHistory.h"

#include <chrono>
#include <cstdint>
#include <string>

// One attempt to update or recover a device as its history keeps it: a "started" record as it begins,
// a "progress" record with each thing it learns, and a "finished" record with everything, its result,
// the first failure shown while it ran and how long it took. A device not known yet (a recovery may
// learn it only from its file) has its records written once it is, and one the store holds no entry of
// once the entry is there; an attempt that never learns its device has no history to go into.
class UpdateAttempt {
public:
    // kind: "update" or "recover"; serial 0 when the device is not known yet.
    UpdateAttempt(const std::string& storeDirectory, const char* kind, uint32_t serial,
                  const std::string& note);
    UpdateAttempt(const UpdateAttempt&) = delete;
    UpdateAttempt& operator=(const UpdateAttempt&) = delete;

    // The device, 0 while it is not known.
    uint32_t Device() const { return serial; }
    // Whether a fact of that name is known.
    bool Knows(const char* fact) const { return facts.contains(fact); }
    // The device once known: the attempt's start is recorded then.
    void LearntDevice(uint32_t device);
    // Merges the facts into what the attempt knows, and records them.
    void Learnt(const HistoryRecord& more);
    // Records the end with the last facts learnt. Why a record could not be written, the first time one
    // could not; empty when all of them were, or when the device never became known.
    std::string Finish(bool ok, const HistoryRecord& more);

private:
    void _write(const char* event, const HistoryRecord& told);
    bool _append(const std::string& directory, const char* event, const HistoryRecord& told,
                 std::string& cause) const;

    FailureWitness witness;
    std::string storeDirectory;
    uint32_t serial;
    std::chrono::system_clock::time_point started;
    std::chrono::steady_clock::time_point begun;
    // Everything known so far, the attempt's id, kind and start first.
    HistoryRecord facts;
    bool startWritten = false;
    std::string writeFailure;
};

#endif
