// The rows on the emulated USB bus: a UEI get on a direct USB link beside a bare bulk ping-pong with the
// same device, and the -U rows over USB. The suite runs them in a child of its own (bench_suite --usb)
// under umockdev's preload, which the other rows stay out of.
#include "BenchRoundTrip.h"
#include "BenchServer.h"
#include "BenchStatistics.h"
#include "BenchUpdate.h"
#include "SimDebugEntity.h"
#include "SimUsbBus.h"
#include "UsbHost.h"

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t DEVICE_SERIAL = 0x5EED0003;
constexpr uint8_t ADDRESS = 2;
constexpr unsigned REPLY_WAIT_MS = 1000;

// The debug echo as bulk transfers through libusb alone, with no link engine on this side: the IN
// transfer waits before the request goes, as a link's reader keeps one waiting.
std::vector<double> _bulkEchoes(size_t count) {
    qvtest::UsbHost host;
    auto link = host.Open(BenchServer_Hex(DEVICE_SERIAL));
    if (!link || link->Claim() != 0) {
        return {};
    }
    const qvtest::Bytes request = {ADDRESS, 2, qvsim::SimDebugEntity::COMMAND, 0x5A};
    std::vector<double> micros;
    for (size_t i = 0; i < count; ++i) {
        const auto start = Clock::now();
        qvtest::UsbPendingIn reply(host.Context(), link->Handle(), REPLY_WAIT_MS);
        if (reply.Submitted() != 0 || link->Out(request) != 0 ||
            reply.Wait(std::chrono::milliseconds(REPLY_WAIT_MS)) != LIBUSB_TRANSFER_COMPLETED ||
            reply.Received().size() != request.size()) {
            return {};
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return micros;
}

// Plugs an install's device into a bus of its own, so that it comes back as its loader while the loader
// runs.
std::shared_ptr<void> _plug(qvtest::NetworkDevice& device,
                            const std::shared_ptr<qvsim::SimUpgradeEntity>& upgrade) {
    auto bus = std::make_shared<qvsim::SimUsbBus>();
    qvsim::SimUsbPlug plug = qvsim::SimUsbPlug::Of(device.device.Identity());
    plug.runsLoader = [upgrade] { return upgrade->CurrentPhase() == qvsim::SimUpgradeEntity::Phase::Loader; };
    bus->Plug(device.device, plug);
    return bus;
}

} // namespace

std::vector<BenchRow> BenchUsb_Rows(const BenchSettings& settings, const BenchLauncher& launcher) {
    const size_t count = settings.brief ? 300 : 2000;
    std::vector<double> bare, uei;
    {
        qvsim::SimDevice device(qvsim::SimIdentity{.serialNumber = DEVICE_SERIAL});
        qvsim::SimEntities::Install(device.Module());
        qvsim::SimDebugEntity::Install(device.Module());
        qvsim::SimUsbBus bus;
        bus.Plug(device);
        bare = _bulkEchoes(count);
        uei = BenchRoundTrip_UsbModelGets(DEVICE_SERIAL, false, count);
    }
    if (bare.empty() || uei.empty()) {
        fprintf(stderr, "USB round trips: the simulated device did not answer (bare %zu, UEI %zu)\n",
                bare.size(), uei.size());
    }
    std::vector<BenchRow> rows = {
        {"USB: UEI get round trip, median", BenchStatistics_Percentile(uei, 0.5),
         BenchStatistics_Percentile(bare, 0.5), "us", "bare bulk ping-pong, median"},
        {"USB: UEI get round trip, 99th percentile", BenchStatistics_Percentile(uei, 0.99),
         BenchStatistics_Percentile(bare, 0.99), "us", "bare bulk ping-pong, 99th percentile"}};
    // Every request crosses the emulator, a hundred times slower than TCP, so the installs stay small.
    const std::vector<size_t> sizes = settings.brief ? std::vector<size_t>{64} : std::vector<size_t>{64, 256};
    const BenchUpdateResult installs = BenchUpdate_Installs(
        settings, {"USB: ", BenchStatistics_Percentile(bare, 0.5), sizes, _plug}, launcher);
    rows.insert(rows.end(), installs.rows.begin(), installs.rows.end());
    return rows;
}
