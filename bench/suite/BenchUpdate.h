#pragma once

#include "BenchLauncher.h"
#include "BenchRow.h"
#include "BenchSuite.h"
#include "NetworkDevice.h"
#include "SimUpgradeEntity.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// How the installs of the -U rows reach their device: over TCP as the device stands on the namespace's
// network, or plugged in elsewhere first.
struct BenchUpdateWay {
    std::string prefix;
    double roundTripMicros = -1; // the bare round trip on that way, the floor of one request
    std::vector<size_t> sizesKiB;
    // Called with each run's fresh device before the updater starts; what it gives lives until the run
    // has ended. None: the device is reached over TCP.
    std::function<std::shared_ptr<void>(qvtest::NetworkDevice&,
                                        const std::shared_ptr<qvsim::SimUpgradeEntity>&)>
        attach;
};

struct BenchUpdateResult {
    std::vector<BenchRow> rows;
    double quietSeconds = -1; // from the last line to the end of the process, median; below 0: a run failed
};

// -U of each size in the packet form and as UEI byte strings on a pooled link, each beside the round trips
// the device answered times the way's bare round trip.
BenchUpdateResult BenchUpdate_Installs(const BenchSettings& settings, const BenchUpdateWay& way,
                                       const BenchLauncher& launcher);
