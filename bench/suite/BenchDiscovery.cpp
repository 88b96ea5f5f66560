// updater -D over TCP/IP with one and with ten simulated devices, beside the quiet time-out every search
// waits out; and -D -r of a router with three modules behind it (and, in the full run, of a device that
// is no router), beside the round trips the device answered. A search for one serial number ends at its
// answer, so -r waits no quiet time-out.
#include "BenchServer.h"
#include "BenchStatistics.h"
#include "BenchSuite.h"
#include "NetworkDevice.h"

#include "unix_discovery.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::DeviceSetup;
using qvtest::NetworkDevice;

constexpr uint32_t FIRST_SERIAL = 0x7D150001;
constexpr uint32_t VERSION = 0x2B000064;
constexpr double QUIET_SECONDS = aDISCOVERY_TCPIP_REPLY_TIMEOUT_SECONDS;
// What the link waits for one reply; a module address nobody answers costs this much.
constexpr double REPLY_WAIT_SECONDS = 1.0;

struct Figures {
    std::vector<double> seconds;
    std::vector<double> roundTrips;
};

// Runs the command on devices made afresh for each run; a run counts when every serial number it is to
// list is in the listing.
Figures _measure(const BenchServer& server, const BenchLauncher& launcher, unsigned runs,
                 const std::vector<std::string>& arguments,
                 const std::function<std::vector<std::unique_ptr<NetworkDevice>>()>& makeDevices,
                 const std::vector<std::string>& listed) {
    Figures figures;
    for (unsigned run = 0; run < runs; ++run) {
        const auto devices = makeDevices();
        const LaunchResult result = server.RunUpdater(launcher, arguments);
        // A run that is to list nothing only has to end by itself, whatever it reports.
        bool found = listed.empty() ? result.status >= 0 : result.status == 0;
        for (const std::string& serial : listed) {
            found = found && result.out.find(serial) != std::string::npos;
        }
        if (!found) {
            fprintf(stderr, "updater");
            for (const std::string& argument : arguments) {
                fprintf(stderr, " %s", argument.c_str());
            }
            fprintf(stderr, " failed with status %d:\n%s%s\n", result.status, result.out.c_str(),
                    result.err.c_str());
            return {};
        }
        figures.seconds.push_back(result.seconds);
        figures.roundTrips.push_back(double(devices.front()->device.Record().requestsAnswered));
    }
    return figures;
}

std::vector<std::unique_ptr<NetworkDevice>> _plainDevices(size_t count) {
    std::vector<std::unique_ptr<NetworkDevice>> devices;
    for (size_t i = 0; i < count; ++i) {
        devices.push_back(std::make_unique<NetworkDevice>(
            DeviceSetup{FIRST_SERIAL + uint32_t(i), 2, 13, VERSION, 100, "bench " + std::to_string(i)}));
    }
    return devices;
}

const std::vector<DeviceSetup> CHILDREN = {{0x7D15C004, 4, 18, VERSION, 100, ""},
                                           {0x7D15C006, 6, 20, VERSION, 100, ""},
                                           {0x7D15C008, 8, 18, VERSION, 100, ""}};

std::vector<std::unique_ptr<NetworkDevice>> _router() {
    auto devices = _plainDevices(1);
    devices.front()->AddChildren(CHILDREN);
    return devices;
}

} // namespace

std::vector<BenchRow> BenchDiscovery_Rows(const BenchSettings& settings, const BenchFloors& floors,
                                          const BenchLauncher& launcher) {
    BenchServer server;
    std::vector<BenchRow> rows;
    for (size_t count : {1, 10}) {
        std::vector<std::string> serials;
        for (size_t i = 0; i < count; ++i) {
            serials.push_back(BenchServer_Hex(FIRST_SERIAL + uint32_t(i)));
        }
        const Figures figures = _measure(
            server, launcher, settings.runs, {"-D", "-t", "TCPIP"}, [count] { return _plainDevices(count); },
            serials);
        rows.push_back({"-D -t TCPIP, " + std::to_string(count) + (count == 1 ? " device" : " devices"),
                        BenchStatistics_Median(figures.seconds), QUIET_SECONDS, "s",
                        "discovery's quiet time-out"});
    }

    const std::string router = BenchServer_Hex(FIRST_SERIAL);
    std::vector<std::string> children;
    for (const DeviceSetup& child : CHILDREN) {
        children.push_back(BenchServer_Hex(child.serialNumber));
    }
    const Figures scan =
        _measure(server, launcher, settings.runs, {"-D", "-t", "TCPIP", "-r", router}, _router, children);
    const double trips = BenchStatistics_Median(scan.roundTrips);
    char floorWhat[96];
    snprintf(floorWhat, sizeof floorWhat, "%.0f round trips x bare ping-pong", trips);
    rows.push_back({"-D -t TCPIP -r, router with 3 modules", BenchStatistics_Median(scan.seconds),
                    trips * floors.roundTripMicros / 1e6, "s", floorWhat});

    if (!settings.brief) {
        // Slow while every address waits out its reply time, so measured once.
        const Figures none = _measure(server, launcher, 1, {"-D", "-t", "TCPIP", "-r", router},
                                      [] { return _plainDevices(1); }, {});
        rows.push_back({"-D -t TCPIP -r, no router (1 run)", BenchStatistics_Median(none.seconds),
                        REPLY_WAIT_SECONDS, "s", "one reply time-out"});
    }
    return rows;
}
