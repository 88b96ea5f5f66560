#pragma once

#include "BenchLauncher.h"
#include "BenchRow.h"

#include <string>
#include <vector>

// How much the suite measures: runs per case (the median is taken), the brief form CI runs, with small
// sizes and the slowest cases left out, and the groups of rows wanted (none named: all).
struct BenchSettings {
    unsigned runs = 5;
    bool brief = false;
    std::vector<std::string> only;
};

// The groups of rows a run may be limited to (--only). The floors' groups, round-trips and link-stop,
// always run: the others are measured against them.
extern const std::vector<std::string> BENCH_CHOSEN_GROUPS;
// Whether the group of rows is to be measured.
bool BenchSettings_Wants(const BenchSettings& settings, const std::string& group);

// Floors that several groups of rows are measured against, measured first.
struct BenchFloors {
    double roundTripMicros = -1; // bare TCP ping-pong with a simulated device, median
    double wakeMicros = -1;      // a condition variable's wake-up, median
};

// The groups of rows, each in its own file. A row that cannot be measured is still returned, with
// measured below 0, and the reason on standard error.
std::vector<BenchRow> BenchRoundTrips_Rows(const BenchSettings& settings, BenchFloors& floors);
std::vector<BenchRow> BenchLinkStop_Rows(const BenchSettings& settings, BenchFloors& floors);
std::vector<BenchRow> BenchConnect_Rows(const BenchSettings& settings);
std::vector<BenchRow> BenchUpdate_Rows(const BenchSettings& settings, const BenchFloors& floors,
                                       const BenchLauncher& launcher);
std::vector<BenchRow> BenchDownload_Rows(const BenchSettings& settings, const BenchLauncher& launcher);
std::vector<BenchRow> BenchDiscovery_Rows(const BenchSettings& settings, const BenchFloors& floors,
                                          const BenchLauncher& launcher);
// The rows of the benches that also run alone, and of this program's own parts on the emulated USB bus
// (--usb, --fleet), run as programs that print their rows; each is a group named like its program
// ("stream-rate") or its part ("usb", "fleet").
std::vector<BenchRow> BenchOthers_Rows(const BenchSettings& settings, const BenchLauncher& launcher);
// The rows on the emulated USB bus; only in a process under umockdev's preload.
std::vector<BenchRow> BenchUsb_Rows(const BenchSettings& settings, const BenchLauncher& launcher);
// The sixteen devices of the fleet rig updated by one command beside the slowest alone; only in a process
// under umockdev's preload.
std::vector<BenchRow> BenchFleet_Rows(const BenchSettings& settings, const BenchLauncher& launcher);
