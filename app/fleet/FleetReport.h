#ifndef UPDATER_FLEETREPORT_H
#define UPDATER_FLEETREPORT_H

#include "FleetDevice.h"
#include "JsonPrinters.h"
#include "UpdaterDisplayInterface.h"

#include <chrono>
#include <vector>

// The end of a run over several devices: a table with a row per device and a line of totals, or the same
// as the document's "update" member.

void ShowFleetSummary(UpdaterDisplayInterface& display, const std::vector<FleetOutcome>& outcomes,
                      std::chrono::system_clock::time_point started);

// {"ok", "error": the first failed device's, "devices": [per device: what a single-device update reports,
// with its result, model, transport, router and the build it ran before], "summary": {"devices", "updated",
// "downloaded", "skipped", "failed", "started", "finished", "seconds"}}.
Json FleetJson(const std::vector<FleetOutcome>& outcomes, std::chrono::system_clock::time_point started);

// Every device ended updated, downloaded or skipped.
bool FleetSucceeded(const std::vector<FleetOutcome>& outcomes);

#endif
