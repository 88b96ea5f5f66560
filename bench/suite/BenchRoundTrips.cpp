// A UEI get on a link to a simulated device beside a bare TCP ping-pong with the same device.
#include "BenchConnection.h"
#include "BenchRoundTrip.h"
#include "BenchStatistics.h"
#include "BenchSuite.h"
#include "NetworkDevice.h"
#include "SimDebugEntity.h"

#include "Module.h"

#include <cstdio>

using namespace Korvalen::Quorvanta;

namespace {

constexpr uint32_t DEVICE_SERIAL = 0x5EED0001;
constexpr uint8_t ADDRESS = 2;

// Model gets on a module connected as the application connects: directly, sharing off.
std::vector<double> _uei(const qvtest::NetworkDevice& device, size_t count) {
    // The module is at the simulated device's address, 2.
    Module module(ADDRESS, uint8_t{0});
    module.setConfig(BenchConnection_Direct());
    // A failed connect gives no samples, which the caller reports.
    if (module.connectFromSpec(BenchConnection_Spec(device)) != aErrNone) {
        return {};
    }
    return BenchRoundTrip_ModelGets(module, count);
}

} // namespace

std::vector<BenchRow> BenchRoundTrips_Rows(const BenchSettings& settings, BenchFloors& floors) {
    // Brief runs take 500 samples of each kind, full runs 5000.
    const size_t count = settings.brief ? 500 : 5000;
    qvtest::NetworkDevice device({DEVICE_SERIAL, ADDRESS, 13, 0x2B000064, 100, "bench"});
    qvsim::SimDebugEntity::Install(device.device.Module());
    const std::vector<double> bare = BenchRoundTrip_Echo(qvtest::NetnsAddress(), device.server.Port(), count);
    const std::vector<double> uei = _uei(device, count);
    // Only reports; the rows are returned either way.
    if (bare.empty() || uei.empty()) {
        fprintf(stderr, "round trips: the simulated device did not answer (bare %zu, UEI %zu)\n", bare.size(),
                uei.size());
    }
    // The bare median becomes the round-trip floor, which the discovery rows multiply by the round
    // trips a scan took.
    floors.roundTripMicros = BenchStatistics_Percentile(bare, 0.5);
    // Each row sets a UEI percentile beside the bare ping-pong at the same percentile, in
    // microseconds.
    return {{"UEI get round trip, median", BenchStatistics_Percentile(uei, 0.5),
             BenchStatistics_Percentile(bare, 0.5), "us", "bare TCP ping-pong, median"},
            {"UEI get round trip, 99th percentile", BenchStatistics_Percentile(uei, 0.99),
             BenchStatistics_Percentile(bare, 0.99), "us", "bare TCP ping-pong, 99th percentile"}};
}
