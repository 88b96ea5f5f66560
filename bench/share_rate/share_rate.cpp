// Times a UEI get (the device's model) on a simulated device on the emulated USB bus: over a direct USB
// link, and through the device's sharing server from a client link, with the median and the 99th
// percentile of each. The server answers discovery, so run it inside a private network namespace.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Module.h"
#include "SimDevice.h"
#include "SimEntities.h"
#include "SimUsbBus.h"
#include "SimUsbRig.h"
#include "SystemClass.h"
#include "libusb_context.h"

using namespace Korvalen::Quorvanta;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t DEVICE_SERIAL = 0x5A4E0B01;
constexpr uint8_t ADDRESS = 2;

double _percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

// Round trips of a model get on a module opened by USB with sharing on or off; empty when it fails.
std::vector<double> _gets(bool sharing, size_t count) {
    std::vector<double> micros;
    {
        Module module(ADDRESS, uint8_t{0});
        aEtherConfig config;
        config.sharingEnabled = sharing;
        config.allowFallback = false;
        module.setConfig(config);
        if (module.connect(USB, DEVICE_SERIAL) != aErrNone) {
            return micros;
        }
        SystemClass system;
        system.init(&module, 0);
        for (size_t i = 0; i < count; ++i) {
            uint8_t model = 0;
            const auto start = Clock::now();
            if (system.getModel(&model) != aErrNone) {
                return {};
            }
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    Quorvanta_libusb_exit();
    return micros;
}

} // namespace

int main(int argc, char** argv) {
    if (!qvsim::SimUsb_EnterRig(argv)) {
        return qvsim::SIM_USB_UNAVAILABLE;
    }
    const size_t count = argc > 1 ? size_t(atol(argv[1])) : 2000;
    qvsim::SimDevice device(qvsim::SimIdentity{.serialNumber = DEVICE_SERIAL});
    qvsim::SimEntities entities = qvsim::SimEntities::Install(device.Module());
    qvsim::SimUsbBus bus;
    bus.Plug(device);

    const std::vector<double> direct = _gets(false, count);
    const std::vector<double> shared = _gets(true, count);
    if (direct.empty() || shared.empty()) {
        fprintf(stderr, "the simulated device did not answer (direct %zu, shared %zu)\n", direct.size(),
                shared.size());
        return 1;
    }
    const double ratio = _percentile(shared, 0.5) / _percentile(direct, 0.5);
    printf("UEI get of a simulated device on emulated USB, %zu requests each\n", count);
    printf("%-32s %11s %11s\n", "", "median us", "p99 us");
    printf("%-32s %11.1f %11.1f\n", "direct USB link", _percentile(direct, 0.5), _percentile(direct, 0.99));
    printf("%-32s %11.1f %11.1f\n", "through the sharing server", _percentile(shared, 0.5),
           _percentile(shared, 0.99));
    printf("%-32s %11.2f\n", "shared / direct (goal <= 2)", ratio);
    return 0;
}
