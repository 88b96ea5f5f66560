#ifndef UPDATER_FLEETDEVICE_H
#define UPDATER_FLEETDEVICE_H

#include "FailureRecord.h"
#include "aLinkTarget.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// One device of a run that works on several: how it is reached and what discovery read of it.
struct FleetDevice {
    uint32_t serial = 0;
    std::string model;            // the model's name, as the device table shows it
    linkType transport = INVALID; // how it, or the router it sits behind, is reached
    uint32_t router = 0;          // the router it sits behind; 0 when it is reached directly
    uint8_t address = 0;          // its I2C address behind the router
    uint32_t runningBuild = 0;    // the build it runs; 0 when unknown
};

enum class FleetResult { UPDATED, DOWNLOADED, SKIPPED, FAILED };

inline const char* FleetResultName(FleetResult result) {
    switch (result) {
    case FleetResult::UPDATED:
        return "updated";
    case FleetResult::DOWNLOADED:
        return "downloaded";
    case FleetResult::SKIPPED:
        return "skipped";
    case FleetResult::FAILED:
        break;
    }
    return "failed";
}

// How one device's part of the run ended.
struct FleetOutcome {
    FleetDevice device;
    FleetResult result = FleetResult::FAILED;
    uint32_t build = 0; // the build installed, downloaded or meant; 0 when none was chosen
    std::string file;   // the BIRD file it came from
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point finished;
    std::optional<FailureRecord> failure; // why it failed
    std::string note;                     // why it was skipped

    bool Ok() const { return result != FleetResult::FAILED; }
};

#endif
