// Streams samples from an in-process simulated device over TCP loopback to a Link's callback and reports
// how many arrive per second and how long each took from the device's send to the callback (median and
// 99th percentile), beside the round trip of a bare socket and of a link request to the same device.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchRoundTrip.h"
#include "BenchRow.h"
#include "BenchStatistics.h"
#include "Link.h"
#include "SimDebugEntity.h"
#include "SimDevice.h"
#include "SimStreamEntity.h"
#include "SimTcpServer.h"

using namespace Korvalen::Quorvanta;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t ADDRESS = 2;
const qvsim::SimStreamSource SOURCE{3, 7, 0, 4, {}};
constexpr size_t ROUND_TRIPS = 2000;
constexpr size_t BURST = 20000;
// Time for the worker to finish what is queued before a row is read.
constexpr auto DRAIN = std::chrono::milliseconds(200);

struct Row {
    explicit Row(std::string name) : what(std::move(name)) {}

    std::string what;
    double sentPerSecond = -1;
    double deliveredPerSecond = -1;
    long dropped = -1;
    std::vector<double> micros;
};

void _print(const Row& row) {
    auto number = [](double value, const char* format) {
        char text[32] = "-";
        if (value >= 0) {
            snprintf(text, sizeof text, format, value);
        }
        return std::string(text);
    };
    printf("%-28s %12s %12s %9s %11s %11s\n", row.what.c_str(), number(row.sentPerSecond, "%.0f").c_str(),
           number(row.deliveredPerSecond, "%.0f").c_str(), number(double(row.dropped), "%.0f").c_str(),
           number(BenchStatistics_Percentile(row.micros, 0.5), "%.1f").c_str(),
           number(BenchStatistics_Percentile(row.micros, 0.99), "%.1f").c_str());
}

double _microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool _linkRoundTrips(Link& link, Row& row) {
    for (size_t i = 0; i < ROUND_TRIPS; ++i) {
        uint8_t state = 0;
        const auto start = Clock::now();
        if (link.isLinkStreaming(ADDRESS, &state) != aErrNone) {
            return false;
        }
        row.micros.push_back(_microsSince(start));
    }
    return true;
}

// Latencies the callback measured; only the worker adds to it while a subscription stands.
struct Deliveries {
    std::vector<double> micros;
    std::atomic<size_t> count{0};
    Clock::time_point last;

    StreamCallback Callback() {
        return [this](const aPacket* packet, void*) -> uint8_t {
            uint64_t timestamp = 0;
            Link::getStreamSample(packet, &timestamp, nullptr, nullptr);
            micros.push_back(double(qvsim::SimStreamEntity::Timestamp() - timestamp));
            last = Clock::now();
            ++count;
            return 0;
        };
    }
};

// One row of samples: paced by the device at rate rounds per second, or (rate 0) a burst sent as fast
// as the device can.
bool _streamRow(Link& link, qvsim::SimStreamEntity& streams, double rate, double seconds, Row& row) {
    Deliveries deliveries;
    deliveries.micros.reserve(BURST + size_t(rate * seconds) + 1000);
    if (link.registerStreamCallback(ADDRESS, SOURCE.command, SOURCE.option, SOURCE.index, true,
                                    deliveries.Callback(), nullptr) != aErrNone) {
        return false;
    }
    const uint64_t sentBefore = streams.SamplesSent();
    const auto start = Clock::now();
    if (rate > 0) {
        streams.SetRate(rate);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        streams.SetRate(0);
    } else {
        for (uint32_t value = 1; value <= BURST; ++value) {
            streams.SendSample(SOURCE, value);
        }
    }
    const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(DRAIN);
    // Cancelling joins the worker, so what it recorded is complete.
    if (link.enableStream(ADDRESS, SOURCE.command, SOURCE.option, SOURCE.index, false) != aErrNone) {
        return false;
    }
    const uint64_t sent = streams.SamplesSent() - sentBefore;
    const size_t delivered = deliveries.count;
    const double deliverSeconds = std::chrono::duration<double>(deliveries.last - start).count();
    row.sentPerSecond = double(sent) / sendSeconds;
    row.deliveredPerSecond = delivered > 0 ? double(delivered) / deliverSeconds : 0;
    row.dropped = long(sent) - long(delivered);
    row.micros = std::move(deliveries.micros);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const bool wanted = BenchRow_Wanted(argc, argv);
    const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    qvsim::SimDevice device;
    qvsim::SimDebugEntity::Install(device.Module());
    auto streams = qvsim::SimStreamEntity::Install(device);
    streams->AddSource(SOURCE);
    qvsim::SimTcpServer server(device);

    std::vector<Row> rows;
    rows.emplace_back("bare socket round trip");
    // Round trips of the debug echo on a socket of its own, before any stream runs.
    rows.back().micros = BenchRoundTrip_Echo(htonl(INADDR_LOOPBACK), server.Port(), ROUND_TRIPS);
    if (rows.back().micros.empty()) {
        fprintf(stderr, "the simulated device did not answer on its socket\n");
        return 1;
    }

    linkSpec spec{};
    spec.type = TCPIP;
    spec.ip.ipAddress = aETHER_LOOPBACK_ADDRESS;
    spec.ip.ipPort = server.Port();
    Link link(spec, "bench");
    aEtherConfig config;
    config.sharingEnabled = false;
    config.allowFallback = false;
    link.setConfig(config);
    if (link.connect() != aErrNone) {
        fprintf(stderr, "could not connect to the simulated device\n");
        return 1;
    }
    rows.emplace_back("link request round trip");
    bool ok = _linkRoundTrips(link, rows.back());
    for (double rate : {1000.0, 10000.0, 0.0}) {
        rows.emplace_back(rate > 0 ? "samples paced at " + std::to_string(int(rate)) + "/s"
                                   : "burst of " + std::to_string(BURST) + " samples");
        ok = ok && _streamRow(link, *streams, rate, seconds, rows.back());
    }
    if (!ok) {
        fprintf(stderr, "the link failed during the run\n");
        return 1;
    }

    printf(
        "stream samples from one simulated device over TCP loopback to a callback (%.1f s per paced row)\n",
        seconds);
    printf("%-28s %12s %12s %9s %11s %11s\n", "", "sent/s", "delivered/s", "dropped", "median us", "p99 us");
    for (const Row& row : rows) {
        _print(row);
    }
    // The bare round trip is the floor of a request, and of a sample's one way with room to spare.
    const double bare = BenchStatistics_Median(rows[0].micros);
    BenchRow_Emit(wanted,
                  {{"link request round trip, median", BenchStatistics_Median(rows[1].micros), bare, "us",
                    "bare socket round trip, median"},
                   {"stream sample latency at 10000/s, median", BenchStatistics_Median(rows[3].micros), bare,
                    "us", "bare socket round trip, median"}});
    return 0;
}
