// How long closing an open TCP link takes, beside the least a stop that ends on an event can take: one
// thread waking another through a condition variable.
#include "BenchStatistics.h"
#include "BenchSuite.h"
#include "NetworkDevice.h"

#include "Link.h"
#include "aLink.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t DEVICE_SERIAL = 0x5EED0002;
constexpr size_t WAKES = 200;
constexpr uint32_t CONNECT_BOUND_MS = 5000;
// Lets a new link's threads settle into their waits before it is closed.
constexpr auto SETTLE = std::chrono::milliseconds(100);

double _micros(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

// From a notify to the waiting thread running again.
std::vector<double> _wakes() {
    std::mutex mutex;
    std::condition_variable changed;
    size_t round = 0;
    Clock::time_point notified;
    std::vector<double> micros;
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        for (size_t seen = 0; seen < WAKES; ++seen) {
            changed.wait(lock, [&] { return round > seen; });
            micros.push_back(_micros(Clock::now() - notified));
        }
    });
    for (size_t i = 0; i < WAKES; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        {
            std::lock_guard lock(mutex);
            ++round;
            notified = Clock::now();
        }
        changed.notify_one();
    }
    waiter.join();
    return micros;
}

// The time aLink_Destroy takes for a connected link; below 0 when the link did not come up.
double _destroyMicros(uint16_t port) {
    uint32_t link = aLink_CreateTCPIP(qvtest::NetnsAddress(), port);
    if (link == 0 || aLink_AwaitStatus(link, Korvalen::Quorvanta::LINK_RUNNING, CONNECT_BOUND_MS) !=
                         Korvalen::Quorvanta::LINK_RUNNING) {
        aLink_Destroy(&link);
        return -1;
    }
    std::this_thread::sleep_for(SETTLE);
    const auto start = Clock::now();
    aLink_Destroy(&link);
    return _micros(Clock::now() - start);
}

} // namespace

std::vector<BenchRow> BenchLinkStop_Rows(const BenchSettings& settings, BenchFloors& floors) {
    floors.wakeMicros = BenchStatistics_Median(_wakes());
    qvtest::NetworkDevice device({DEVICE_SERIAL, 2, 13, 0x2B000064, 100, "bench"});
    std::vector<double> stops;
    for (unsigned run = 0; run < settings.runs; ++run) {
        const double micros = _destroyMicros(device.server.Port());
        if (micros < 0) {
            fprintf(stderr, "link stop: the link to the simulated device did not come up\n");
            stops.clear();
            break;
        }
        stops.push_back(micros);
    }
    const double stop = stops.empty() ? -1 : BenchStatistics_Median(stops) / 1000;
    return {{"link stop: aLink_Destroy of an open TCP link", stop, floors.wakeMicros / 1000, "ms",
             "condition-variable wake-up"}};
}
