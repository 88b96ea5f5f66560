#ifndef UPDATER_FLEETUPDATE_H
#define UPDATER_FLEETUPDATE_H

#include "FleetDevice.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FleetConsole;

// What every device of the run gets.
struct FleetPlan {
    std::string serverUrl;
    std::string storeDirectory;
    uint32_t build = 0;   // named with -b: installed on every device; 0: each device's own choice
    std::string birdFile; // named with -f: installed on every device (personalised when generic)
    bool override = false;
    bool download = false; // -G: the build is downloaded first
    bool install = true;   // -U
    bool useUEIBytes = true;
    std::string note; // -l: the note of every device's history record
};

// Devices worked on at once. A device's update mostly waits (for its loader to start, for it to come
// back, for its answers), so many overlap well even on two cores; the bound keeps the threads, links and
// descriptors of a whole lab within what one process should hold.
constexpr size_t DEVICES_UPDATED_AT_ONCE = 16;

// Updates (or downloads for) every device, each in a worker of its own, as a single-device run would; a
// failure of one never stops another. Modules behind one router share its bus and go one at a time, the
// router itself last. The outcomes come back in the devices' order.
std::vector<FleetOutcome> UpdateFleet(const std::vector<FleetDevice>& devices, const FleetPlan& plan,
                                      FleetConsole& console);

#endif
