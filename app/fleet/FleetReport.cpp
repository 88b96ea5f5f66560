/*
 * Turns the outcomes of a run into its closing report. One form is a text table through the
 * display, with one row per device and a line of totals. The other is a JSON object with one entry
 * per device and summary counts. The same helpers format transport and build numbers for both
 * forms, and each count scans all outcomes once per result kind.
 */
#include "FleetReport.h"

#include "SerialText.h"

#include <cstdio>
#include <string>

using namespace updater_detail;

namespace {

const char* const TABLE_HEADER =
    "Serial    Model           Transport  From     To       Result      Time      Cause";

// A device behind a router is reported as I2C, whatever transport reached the router.
std::string _transport(const FleetDevice& device) {
    if (device.router != 0)
        return "I2C";
    switch (device.transport) {
    case USB:
        return "USB";
    case TCPIP:
        return "TCPIP";
    default:
        return "?";
    }
}

// 0 means unknown or not chosen, shown as "-".
std::string _build(uint32_t build) {
    return build == 0 ? "-" : std::to_string(build);
}

// Each device's own time, from its started to its finished.
double _seconds(const FleetOutcome& outcome) {
    return std::chrono::duration<double>(outcome.finished - outcome.started).count();
}

std::string _why(const FleetOutcome& outcome) {
    // A failure's text wins over a skip note, as on the console.
    return outcome.failure ? outcome.failure->Text() : outcome.note;
}

size_t _count(const std::vector<FleetOutcome>& outcomes, FleetResult result) {
    size_t count = 0;
    for (const FleetOutcome& outcome : outcomes)
        count += outcome.result == result ? 1 : 0;
    return count;
}

} // namespace

bool FleetSucceeded(const std::vector<FleetOutcome>& outcomes) {
    // An empty list of outcomes counts as success.
    return _count(outcomes, FleetResult::FAILED) == 0;
}

void ShowFleetSummary(UpdaterDisplayInterface& display, const std::vector<FleetOutcome>& outcomes,
                      std::chrono::system_clock::time_point started) {
    // The blank line sets the table apart from what came before.
    display.info_message("");
    display.info_message(TABLE_HEADER);
    for (const FleetOutcome& outcome : outcomes) {
        char row[160];
        // The widths line up under TABLE_HEADER, with the model cut to 14 characters. The 160-byte
        // buffer cuts off any longer row.
        snprintf(row, sizeof row, "%s  %-14.14s  %-9s  %-7s  %-7s  %-10s  %6.1f s",
                 SerialText(outcome.device.serial).c_str(), outcome.device.model.c_str(),
                 _transport(outcome.device).c_str(), _build(outcome.device.runningBuild).c_str(),
                 _build(outcome.build).c_str(), FleetResultName(outcome.result), _seconds(outcome));
        const std::string why = _why(outcome);
        // The cause follows two spaces, and only when there is one.
        display.info_message((row + (why.empty() ? "" : "  " + why)).c_str());
    }
    // Wall time of the whole run from the caller's start until now, not a sum of device times.
    const double seconds = std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();
    display.message(UpdaterDisplayInterface::INFO,
                    "Updated %zu, downloaded %zu, skipped %zu, failed %zu of %zu devices in %.1f s",
                    _count(outcomes, FleetResult::UPDATED), _count(outcomes, FleetResult::DOWNLOADED),
                    _count(outcomes, FleetResult::SKIPPED), _count(outcomes, FleetResult::FAILED),
                    outcomes.size(), seconds);
}

Json FleetJson(const std::vector<FleetOutcome>& outcomes, std::chrono::system_clock::time_point started) {
    Json devices = Json::array();
    for (const FleetOutcome& outcome : outcomes) {
        Json device = {{"ok", outcome.Ok()}};
        if (outcome.failure)
            device["error"] = _json_failure(*outcome.failure);
        _json_serial(device, "serial", outcome.device.serial);
        device["result"] = FleetResultName(outcome.result);
        device["model"] = outcome.device.model;
        device["transport"] = _transport(outcome.device);
        if (outcome.device.router != 0)
            _json_serial(device, "router", outcome.device.router);
        // fromBuild is always written, 0 included, while build appears only when one was chosen.
        device["fromBuild"] = outcome.device.runningBuild;
        if (outcome.build != 0)
            device["build"] = outcome.build;
        if (!outcome.file.empty())
            device["file"] = outcome.file;
        if (!outcome.note.empty())
            device["note"] = outcome.note;
        device.update(_json_times(outcome.started, outcome.finished));
        devices.push_back(device);
    }
    Json summary = {{"devices", outcomes.size()},
                    {"updated", _count(outcomes, FleetResult::UPDATED)},
                    {"downloaded", _count(outcomes, FleetResult::DOWNLOADED)},
                    {"skipped", _count(outcomes, FleetResult::SKIPPED)},
                    {"failed", _count(outcomes, FleetResult::FAILED)}};
    summary.update(_json_times(started, std::chrono::system_clock::now()));
    Json fleet = {{"ok", FleetSucceeded(outcomes)}};
    // The top-level error is the first failed device's, in outcome order.
    for (const FleetOutcome& outcome : outcomes)
        if (outcome.failure) {
            fleet["error"] = _json_failure(*outcome.failure);
            break;
        }
    fleet["devices"] = devices;
    fleet["summary"] = summary;
    return fleet;
}
