#pragma once

#include "BenchLauncher.h"
#include "BenchRow.h"

#include <vector>

// How much the suite measures: runs per case (the median is taken), and the brief form CI runs, with
// small sizes and the slowest cases left out.
struct BenchSettings {
    unsigned runs = 5;
    bool brief = false;
};

// Floors that several groups of rows are measured against, measured first.
struct BenchFloors {
    double roundTripMicros = -1; // bare TCP ping-pong with a simulated device, median
    double wakeMicros = -1;      // a condition variable's wake-up, median
};

// The groups of rows, each in its own file. A row that cannot be measured is still returned, with
// measured below 0, and the reason on standard error.
std::vector<BenchRow> BenchRoundTrips_Rows(const BenchSettings& settings, BenchFloors& floors);
std::vector<BenchRow> BenchLinkStop_Rows(const BenchSettings& settings, BenchFloors& floors);
std::vector<BenchRow> BenchUpdate_Rows(const BenchSettings& settings, const BenchFloors& floors,
                                       const BenchLauncher& launcher);
std::vector<BenchRow> BenchDownload_Rows(const BenchSettings& settings, const BenchLauncher& launcher);
std::vector<BenchRow> BenchDiscovery_Rows(const BenchSettings& settings, const BenchFloors& floors,
                                          const BenchLauncher& launcher);
// The rows of the benches that also run alone, and of this program's own USB part (--usb), run as
// programs that print their rows.
std::vector<BenchRow> BenchOthers_Rows(const BenchSettings& settings, const BenchLauncher& launcher);
// The rows on the emulated USB bus; only in a process under umockdev's preload.
std::vector<BenchRow> BenchUsb_Rows(const BenchSettings& settings, const BenchLauncher& launcher);
