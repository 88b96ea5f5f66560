// The sixteen devices of the fleet rig (eight on the namespace's network, four on the emulated USB bus,
// four behind a router) updated by one updater command, beside the slowest of them updated alone by a
// command of its own; devices of one way are alike, so one of each way is timed alone. Every update gets
// a fresh build, and the protocol's own pauses. The suite runs these rows in a child of its own
// (bench_suite --fleet) under umockdev's preload, for the devices on the bus.
#include "BenchServer.h"
#include "BenchStatistics.h"
#include "BenchSuite.h"
#include "FleetDevices.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

using qvtest::FleetWay;

constexpr uint32_t FIRST_BUILD = 5000;

struct Way {
    FleetWay way;
    const char* name;
};

const Way WAYS[] = {
    {FleetWay::TCPIP, "TCP/IP"}, {FleetWay::USB, "USB"}, {FleetWay::ROUTED, "behind the router"}};

class Fleet {
public:
    // Seconds of one updater run over the devices, each offered a fresh build; below 0 when the run failed
    // or a device was not updated exactly once.
    double Update(const BenchLauncher& launcher, const std::vector<uint32_t>& serials) {
        std::map<uint32_t, unsigned> reboots;
        for (uint32_t serial : serials) {
            const qvtest::FleetMember& member = devices_.Member(serial);
            const uint32_t build = nextBuild_++;
            server_.Offer(serial, build, qvtest::MakeBird(build, member.model), true);
            reboots[serial] = member.upgrade->Events().reboots;
        }
        std::vector<std::string> arguments = {"-U"};
        for (const std::string& argument : devices_.DeviceArguments(serials))
            arguments.push_back(argument);
        const LaunchResult result = server_.RunUpdater(launcher, arguments);
        bool updated = result.status == 0;
        for (uint32_t serial : serials)
            updated = updated && devices_.Member(serial).upgrade->Events().reboots == reboots[serial] + 1;
        if (!updated) {
            fprintf(stderr, "fleet: -U of %zu device(s) failed with status %d:\n%s%s\n", serials.size(),
                    result.status, result.out.c_str(), result.err.c_str());
            return -1;
        }
        return result.seconds;
    }

    const qvtest::FleetDevices& Devices() const { return devices_; }

private:
    qvtest::FleetDevices devices_;
    BenchServer server_;
    uint32_t nextBuild_ = FIRST_BUILD;
};

// The median, or below 0 when a run could not be measured.
double _median(const std::vector<double>& seconds) {
    return std::any_of(seconds.begin(), seconds.end(), [](double s) { return s < 0; })
               ? -1
               : BenchStatistics_Median(seconds);
}

} // namespace

std::vector<BenchRow> BenchFleet_Rows(const BenchSettings& settings, const BenchLauncher& launcher) {
    Fleet fleet;
    std::map<FleetWay, std::vector<double>> alone;
    std::vector<double> together;
    for (unsigned run = 0; run < settings.runs; ++run) {
        for (const Way& way : WAYS)
            alone[way.way].push_back(fleet.Update(launcher, {fleet.Devices().First(way.way).serial}));
        together.push_back(fleet.Update(launcher, fleet.Devices().Serials()));
    }
    // A way that could not be timed makes the rows unmeasured.
    const Way* slowest = nullptr;
    double slowestSeconds = -1;
    for (const Way& way : WAYS) {
        const double seconds = _median(alone[way.way]);
        if (seconds < 0) {
            slowest = &way;
            slowestSeconds = -1;
            break;
        }
        if (slowest == nullptr || seconds > slowestSeconds) {
            slowest = &way;
            slowestSeconds = seconds;
        }
    }
    // Modules behind one router go one at a time, so their share of the fleet's time is theirs in a row.
    const double routed = _median(alone[FleetWay::ROUTED]);
    return {
        {std::string("-U one device alone, slowest (") + slowest->name + ")", slowestSeconds, -1, "s",
         "one of each way timed alone"},
        {"-U one module behind the router alone", routed, -1, "s", "its share is one per module"},
        {"-U 16 devices by one command", _median(together), slowestSeconds, "s", "the slowest device alone"}};
}
