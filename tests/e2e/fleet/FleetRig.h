#ifndef TESTS_E2E_FLEETRIG_H
#define TESTS_E2E_FLEETRIG_H

#include "FleetDevices.h"
#include "UpdateRig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

// The fleet's devices beside the local update server and the store, and the updater run against them:
// one command for many devices, or one command per device.
class FleetRig : public ServerRig {
protected:
    // Builds by serial number.
    using Builds = std::map<uint32_t, uint32_t>;

    // Offers each of the devices its build of the round, fresh in every round and different for every
    // device, so that a file sent to the wrong device, or an old one, shows in the flash; the other devices
    // are left as they are.
    Builds OfferRound(unsigned round, const std::vector<uint32_t>& serials);
    Builds OfferRound(unsigned round) { return OfferRound(round, fleet.Serials()); }
    // A generic image of the build for the member's model, on the server as its current build and in the
    // store; the member reports the build once it rebooted into it.
    void Offer(const FleetMember& member, uint32_t build);

    // updater -U -d S1,...,Sn [-r ROUTER], then the arguments: all sixteen when no serials are given. A
    // command that reaches a device on the emulated bus keeps a tenth of the updater's pauses: a device
    // re-enumerating takes the emulator a moment that grows on a busy machine.
    ProcessResult UpdateFleet(const std::vector<std::string>& arguments = {},
                              const std::vector<uint32_t>& serials = {});
    // updater -U -d SERIAL [-r ROUTER], then the arguments; the least pauses, but for a device on the bus.
    ProcessResult UpdateAlone(const FleetMember& member, const std::vector<std::string>& arguments = {});

    // The member's flash holds the build byte for byte, personalised with its serial number, the member
    // reports the build, and the store's settings of the member record it as the latest transfer.
    ::testing::AssertionResult Installed(const FleetMember& member, uint32_t build);
    // Not one packet reached the member's upgrade entity.
    ::testing::AssertionResult Untouched(const FleetMember& member) const;

    FleetDevices fleet;
};

} // namespace qvtest

#endif
