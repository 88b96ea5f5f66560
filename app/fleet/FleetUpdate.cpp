#include "FleetUpdate.h"

#include "FleetConsole.h"
#include "Interruption.h"
#include "SideBySide.h"
#include "Updater.h"

#include <map>

namespace {

using Clock = std::chrono::system_clock;

// The devices of each worker, by index: every direct device alone, the modules behind a router
// together, and a router that is itself in the run after its modules, which it serves.
std::vector<std::vector<size_t>> _workers(const std::vector<FleetDevice>& devices) {
    std::map<uint32_t, size_t> routerWorker;
    std::vector<std::vector<size_t>> workers;
    for (size_t i = 0; i < devices.size(); ++i) {
        const uint32_t router = devices[i].router;
        if (router == 0)
            continue;
        auto [at, made] = routerWorker.try_emplace(router, workers.size());
        if (made)
            workers.emplace_back();
        workers[at->second].push_back(i);
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].router != 0)
            continue;
        auto router = routerWorker.find(devices[i].serial);
        if (router != routerWorker.end())
            workers[router->second].push_back(i);
        else
            workers.push_back({i});
    }
    return workers;
}

// A device's build for the update: the one named, the one just downloaded, or the one it would choose.
// A reinstall is asked for by naming the build or the file; otherwise a device that already runs the
// build is left alone.
FleetOutcome _update_device(const FleetDevice& device, const FleetPlan& plan, FleetConsole& console) {
    FleetOutcome outcome;
    outcome.device = device;
    outcome.started = Clock::now();
    FleetDeviceDisplay display(console, device.serial);
    Updater updater(plan.serverUrl, plan.storeDirectory, display);
    updater.Set_UEIBytes_Load(plan.useUEIBytes);
    updater.Set_History_Note(plan.note);
    const bool named = plan.build != 0 || !plan.birdFile.empty();
    uint32_t build = plan.build;
    bool ok = true;
    if (plan.download) {
        FailureStep step("download", device.serial);
        build = updater.Download_Firmware(device.serial, plan.build != 0 ? std::to_string(plan.build) : "",
                                          plan.override, false);
        ok = build != 0;
        outcome.file = updater.Last_Firmware_File().path;
    }
    if (ok && plan.install) {
        FailureStep step("validate", device.serial);
        if (build == 0 && plan.birdFile.empty())
            build = updater.Choose_Build(device.serial);
        if (!named && build != 0 && build == device.runningBuild) {
            outcome.result = FleetResult::SKIPPED;
            outcome.note = "it already runs build " + std::to_string(build);
            outcome.build = build;
            outcome.finished = Clock::now();
            return outcome;
        }
        ok = updater.Update_Firmware(device.serial, build, plan.birdFile, device.address, device.router,
                                     plan.override);
        outcome.file = updater.Last_Firmware_File().path;
        if (updater.Last_Firmware_File().build != 0)
            build = updater.Last_Firmware_File().build;
    }
    outcome.build = build;
    outcome.result = !ok            ? FleetResult::FAILED
                     : plan.install ? FleetResult::UPDATED
                                    : FleetResult::DOWNLOADED;
    if (!ok)
        outcome.failure = display.FirstFailureShown()
                              ? *display.FirstFailureShown()
                              : FailureRecord{aErrUnknown, "The update failed", "", device.serial, "update"};
    outcome.finished = Clock::now();
    return outcome;
}

} // namespace

std::vector<FleetOutcome> UpdateFleet(const std::vector<FleetDevice>& devices, const FleetPlan& plan,
                                      FleetConsole& console) {
    std::vector<FleetOutcome> outcomes(devices.size());
    const std::vector<std::vector<size_t>> workers = _workers(devices);
    console.Begin(devices);
    RunSideBySide(workers.size(), DEVICES_UPDATED_AT_ONCE, [&](size_t worker) {
        // The run's own notice says what an interrupt leaves of every device.
        InterruptNoticesHeld held;
        for (size_t index : workers[worker]) {
            outcomes[index] = _update_device(devices[index], plan, console);
            console.Finished(outcomes[index]);
        }
    });
    console.End();
    return outcomes;
}
