// The fleet updated one device at a time, a command for each: the proof of the rig, and what one command
// for the whole fleet is measured against.

#include "FleetRig.h"

using namespace qvtest;

TEST_F(FleetRig, EveryDeviceUpdatedByACommandOfItsOwnHoldsItsOwnBuild) {
    const Builds builds = OfferRound(1);
    for (const FleetMember& member : fleet.Members()) {
        const ProcessResult run = UpdateAlone(member);
        EXPECT_EQ(run.status, 0) << Hex(member.serial) << "\n" << run.out << run.err;
    }
    // Checked once all are done: no later command touched a device updated before.
    for (const FleetMember& member : fleet.Members())
        EXPECT_TRUE(Installed(member, builds.at(member.serial)));
    EXPECT_TRUE(fleet.RouterUpgrade().Flash().Segments().empty()) << "the router itself is left alone";
}
