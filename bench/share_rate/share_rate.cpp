// Times a UEI get (the device's model) on a simulated device on the emulated USB bus: over a direct USB
// link, and through the device's sharing server from a client link, with the median and the 99th
// percentile of each. The server answers discovery, so run it inside a private network namespace.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchRoundTrip.h"
#include "BenchRow.h"
#include "BenchStatistics.h"
#include "SimDevice.h"
#include "SimEntities.h"
#include "SimUsbBus.h"
#include "SimUsbRig.h"

namespace {

constexpr uint32_t DEVICE_SERIAL = 0x5A4E0B01;

} // namespace

int main(int argc, char** argv) {
    // The rig runs this program again with the same arguments, so "--rows" is taken only afterwards.
    if (!qvsim::SimUsb_EnterRig(argv)) {
        return qvsim::SIM_USB_UNAVAILABLE;
    }
    const bool rows = BenchRow_Wanted(argc, argv);
    const size_t count = argc > 1 ? size_t(atol(argv[1])) : 2000;
    qvsim::SimDevice device(qvsim::SimIdentity{.serialNumber = DEVICE_SERIAL});
    qvsim::SimEntities entities = qvsim::SimEntities::Install(device.Module());
    qvsim::SimUsbBus bus;
    bus.Plug(device);

    const std::vector<double> direct = BenchRoundTrip_UsbModelGets(DEVICE_SERIAL, false, count);
    const std::vector<double> shared = BenchRoundTrip_UsbModelGets(DEVICE_SERIAL, true, count);
    if (direct.empty() || shared.empty()) {
        fprintf(stderr, "the simulated device did not answer (direct %zu, shared %zu)\n", direct.size(),
                shared.size());
        return 1;
    }
    const double ratio = BenchStatistics_Percentile(shared, 0.5) / BenchStatistics_Percentile(direct, 0.5);
    printf("UEI get of a simulated device on emulated USB, %zu requests each\n", count);
    printf("%-32s %11s %11s\n", "", "median us", "p99 us");
    printf("%-32s %11.1f %11.1f\n", "direct USB link", BenchStatistics_Percentile(direct, 0.5),
           BenchStatistics_Percentile(direct, 0.99));
    printf("%-32s %11.1f %11.1f\n", "through the sharing server", BenchStatistics_Percentile(shared, 0.5),
           BenchStatistics_Percentile(shared, 0.99));
    printf("%-32s %11.2f\n", "shared / direct (goal <= 2)", ratio);
    BenchRow_Emit(
        rows, {{"USB: UEI get through sharing server, median", BenchStatistics_Percentile(shared, 0.5),
                BenchStatistics_Percentile(direct, 0.5), "us", "UEI get on a direct USB link, median"},
               {"USB: UEI get through sharing server, 99th pct", BenchStatistics_Percentile(shared, 0.99),
                BenchStatistics_Percentile(direct, 0.99), "us", "UEI get on a direct USB link, 99th pct"}});
    return 0;
}
