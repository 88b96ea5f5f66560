#ifndef UPDATER_FLEETSELECTION_H
#define UPDATER_FLEETSELECTION_H

#include "FleetDevice.h"

#include <cstdint>
#include <string>
#include <vector>

class Updater;

// The devices a run is asked to work on: those named, or every one found, narrowed as -D narrows.
struct FleetChoice {
    std::vector<uint32_t> serials; // named with -d; empty with --all
    bool all = false;
    std::string model;            // --model: only devices of this model name (any case)
    linkType transport = INVALID; // -t: only this transport (for a router's modules: the router's)
    uint32_t router = 0;          // -r: its modules are found too; with --all, only they are
};

// The devices of the choice as discovery finds them, each once (a device seen in two places is taken
// where it is found first: behind the router named, then over USB, then over TCP/IP), by serial number.
// missing gets the serial numbers named that nothing found.
std::vector<FleetDevice> SelectFleet(Updater& updater, const FleetChoice& choice,
                                     std::vector<uint32_t>& missing);

#endif
