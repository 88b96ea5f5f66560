// Connecting ten simulated TCP/IP devices at once, each from a thread of its own, beside connecting one
// the same way: links to different devices open side by side, so ten should take hardly longer than one.
// Each device answers after a pause, as one across a network does, so that the row shows whether the
// connections wait for one another rather than how two cores share the simulated devices' work.
#include "BenchConnection.h"
#include "BenchStatistics.h"
#include "BenchSuite.h"
#include "NetworkDevice.h"

#include "Module.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

using namespace Korvalen::Quorvanta;

namespace {

using Clock = std::chrono::steady_clock;
using Devices = std::vector<std::unique_ptr<qvtest::NetworkDevice>>;

constexpr uint32_t FIRST_SERIAL = 0x5EED0100;
constexpr uint8_t ADDRESS = 2;
constexpr size_t SIDE_BY_SIDE = 10;
constexpr auto ANSWER_DELAY = std::chrono::milliseconds(2);

// Milliseconds from starting to connect the first count devices, each on a thread of its own, until
// the last is connected; below 0 when one could not be. The connections close afterwards, untimed.
double _connectMillis(const Devices& devices, size_t count) {
    std::vector<std::unique_ptr<Module>> modules;
    for (size_t i = 0; i < count; ++i) {
        modules.push_back(std::make_unique<Module>(ADDRESS, uint8_t{0}));
    }
    std::atomic<bool> failed = false;
    std::vector<std::thread> connecting;
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        connecting.emplace_back([&, i] {
            modules[i]->setConfig(BenchConnection_Direct());
            if (modules[i]->connectFromSpec(BenchConnection_Spec(*devices[i])) != aErrNone) {
                failed = true;
            }
        });
    }
    for (std::thread& thread : connecting) {
        thread.join();
    }
    const double millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return failed ? -1 : millis;
}

} // namespace

std::vector<BenchRow> BenchConnect_Rows(const BenchSettings& settings) {
    Devices devices;
    for (size_t i = 0; i < SIDE_BY_SIDE; ++i) {
        devices.push_back(std::make_unique<qvtest::NetworkDevice>(qvtest::DeviceSetup{
            FIRST_SERIAL + uint32_t(i), ADDRESS, 13, 0x2B000064, 100, "bench " + std::to_string(i)}));
        devices.back()->device.Faults().SetReplyDelay(ANSWER_DELAY);
    }
    std::vector<double> one;
    std::vector<double> ten;
    for (unsigned run = 0; run < settings.runs; ++run) {
        one.push_back(_connectMillis(devices, 1));
        ten.push_back(_connectMillis(devices, SIDE_BY_SIDE));
        if (one.back() < 0 || ten.back() < 0) {
            fprintf(stderr, "connecting: a simulated device could not be connected\n");
            return {{"connecting 10 TCP/IP devices side by side", -1, -1, "ms", "connecting one"}};
        }
    }
    return {{"connecting 10 TCP/IP devices side by side", BenchStatistics_Median(ten),
             BenchStatistics_Median(one), "ms", "connecting one; answers after 2 ms (goal 1.5x)"}};
}
