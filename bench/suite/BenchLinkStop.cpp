// How long closing an open TCP link takes, bare and as a Link whose stream worker and packet logger run,
// beside the least a stop that ends on an event can take: one thread waking another through a condition
// variable.
#include "BenchConnection.h"
#include "BenchStatistics.h"
#include "BenchSuite.h"
#include "NetworkDevice.h"
#include "SimStreamEntity.h"
#include "TempDirectory.h"

#include "Link.h"
#include "aLink.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t DEVICE_SERIAL = 0x5EED0002;
constexpr uint8_t ADDRESS = 2;
// A stream of the device's system entity: command 3, option 7, index 0.
constexpr uint8_t STREAM_COMMAND = 3;
constexpr uint8_t STREAM_OPTION = 7;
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

// The time Link::disconnect takes for a Link with a stream callback and its packet log on, so that its
// worker and its logger have to stop too; below 0 when the Link did not come up.
double _disconnectMicros(const qvtest::NetworkDevice& device, const std::string& logPath) {
    Korvalen::Quorvanta::Link link(BenchConnection_Spec(device), "bench");
    link.setConfig(BenchConnection_Direct());
    if (link.connect() != aErrNone ||
        link.registerStreamCallback(
            ADDRESS, STREAM_COMMAND, STREAM_OPTION, 0, true,
            [](const aPacket*, void*) -> uint8_t { return 0; }, nullptr) != aErrNone ||
        link.enablePacketLog(logPath.c_str()) != aErrNone) {
        return -1;
    }
    std::this_thread::sleep_for(SETTLE);
    const auto start = Clock::now();
    link.disconnect();
    return _micros(Clock::now() - start);
}

// The median of the runs' figures in milliseconds; below 0 when a run had none.
double _medianMillis(unsigned runs, const std::function<double()>& measure, const char* what) {
    std::vector<double> micros;
    for (unsigned run = 0; run < runs; ++run) {
        micros.push_back(measure());
        if (micros.back() < 0) {
            fprintf(stderr, "%s: the link to the simulated device did not come up\n", what);
            return -1;
        }
    }
    return BenchStatistics_Median(micros) / 1000;
}

} // namespace

std::vector<BenchRow> BenchLinkStop_Rows(const BenchSettings& settings, BenchFloors& floors) {
    floors.wakeMicros = BenchStatistics_Median(_wakes());
    qvtest::NetworkDevice device({DEVICE_SERIAL, ADDRESS, 13, 0x2B000064, 100, "bench"});
    const auto streams = qvsim::SimStreamEntity::Install(device.device);
    const TempDirectory temp;
    const double stop = _medianMillis(
        settings.runs, [&] { return _destroyMicros(device.server.Port()); }, "link stop");
    const double disconnect = _medianMillis(
        settings.runs, [&] { return _disconnectMicros(device, temp / "packets.log"); }, "Link disconnect");
    return {{"link stop: aLink_Destroy of an open TCP link", stop, floors.wakeMicros / 1000, "ms",
             "condition-variable wake-up"},
            {"link stop: Link with stream callback + packet log", disconnect, floors.wakeMicros / 1000, "ms",
             "condition-variable wake-up (goal under 0.5 ms)"}};
}
