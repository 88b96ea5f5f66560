/*
 * Helpers that stage each member's build on the update server and in the store, run the updater
 * against chosen members, and check the outcome. Offer must come before the run: it writes the
 * image, copies it to the store, makes it the server's current build and registers the
 * personalised flash with the fleet, so the member reports the build only after rebooting into
 * exactly that flash. Installed and Untouched then read the member's flash, reported build, store
 * settings, received packets and upgrade events.
 */
#include "FleetRig.h"

#include <algorithm>
#include <filesystem>
#include <regex>

namespace qvtest {

namespace {

// A build is 1000 + 100 × round + the member's place in Members(); round 2, place 5 gives 1205, so
// builds differ across the sixteen members and across rounds.
constexpr uint32_t FIRST_ROUND_BUILD = 1000;
constexpr uint32_t ROUND_STEP = 100;

std::string _latest_transfer(const std::string& settings) {
    std::smatch match;
    // The line needs a trailing newline to match, and the first matching line wins; "(absent)"
    // then shows in the failure text.
    if (std::regex_search(settings, match, std::regex("(^|\n)LATEST_TRANSFER=([^\n]*)\n")))
        return match[2];
    return "(absent)";
}

} // namespace

FleetRig::Builds FleetRig::OfferRound(unsigned round, const std::vector<uint32_t>& serials) {
    Builds builds;
    const std::vector<FleetMember>& members = fleet.Members();
    for (size_t place = 0; place < members.size(); ++place) {
        const FleetMember& member = members[place];
        // Members not named get no entry, so builds.at() throws for them; the build depends on the
        // member's place in the fleet, not in serials.
        if (std::find(serials.begin(), serials.end(), member.serial) == serials.end())
            continue;
        builds[member.serial] = FIRST_ROUND_BUILD + ROUND_STEP * round + uint32_t(place);
        Offer(member, builds[member.serial]);
    }
    return builds;
}

void FleetRig::Offer(const FleetMember& member, uint32_t build) {
    MakeBird(build, member.model).Write(ServerFile(build, member.serial));
    std::filesystem::copy_file(ServerFile(build, member.serial), StoreFile(build, member.serial),
                               std::filesystem::copy_options::overwrite_existing);
    SetCurrentBuild(build, member.serial);
    fleet.KnowImage(member, build, ExpectedFlash(ServerFile(build, member.serial), member.serial));
}

ProcessResult FleetRig::UpdateFleet(const std::vector<std::string>& arguments,
                                    const std::vector<uint32_t>& serials) {
    // An empty serials list means every member of the fleet.
    std::vector<std::string> all = {"-U"};
    for (const std::string& argument : fleet.DeviceArguments(serials.empty() ? fleet.Serials() : serials))
        all.push_back(argument);
    all.insert(all.end(), arguments.begin(), arguments.end());
    pauses = SHORT_WINDOWS;
    return Run(all);
}

ProcessResult FleetRig::UpdateAlone(const FleetMember& member, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"-U"};
    for (const std::string& argument : fleet.DeviceArguments({member.serial}))
        all.push_back(argument);
    all.insert(all.end(), arguments.begin(), arguments.end());
    // Only a member on the emulated bus needs the longer windows for re-enumeration.
    pauses = member.way == FleetWay::USB ? SHORT_WINDOWS : SHORT_PAUSES;
    return Run(all);
}

::testing::AssertionResult FleetRig::Installed(const FleetMember& member, uint32_t build) {
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // The first failure opens the message with serial and model; later ones append, so all three
    // checks report together.
    auto fail = [&](const std::string& what) {
        if (result)
            result = ::testing::AssertionFailure() << Hex(member.serial) << " (" << member.model << ")";
        result << "; " << what;
    };
    if (member.upgrade->Flash().Segments() != ExpectedFlash(ServerFile(build, member.serial), member.serial))
        fail("its flash does not hold build " + std::to_string(build) + " for it");
    const uint32_t running = fleet.RunningBuild(member);
    if (running != build)
        fail("it runs build " + std::to_string(running) + ", not " + std::to_string(build));
    const std::string recorded = _latest_transfer(Settings(member.serial));
    if (recorded != std::to_string(build) + ".bird")
        fail("its settings record " + recorded + " as the latest transfer");
    return result;
}

::testing::AssertionResult FleetRig::Untouched(const FleetMember& member) const {
    // For a routed member the device is the router, so only packets to this module's address whose
    // first byte is the upgrade command count.
    const uint8_t address = member.module->Address();
    size_t packets = 0;
    for (const qvsim::SimPacket& packet : member.device->Record().received)
        if (packet.address == address && packet.length > 0 &&
            packet.data[0] == qvsim::SimUpgradeEntity::COMMAND)
            ++packets;
    const qvsim::SimUpgradeEvents events = member.upgrade->Events();
    if (packets == 0 && events.inits == 0 && events.prepares == 0 && events.reboots == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << Hex(member.serial) << "'s upgrade entity got " << packets << " packets (" << events.inits
           << " inits, " << events.prepares << " prepares, " << events.reboots << " reboots)";
}

} // namespace qvtest
