/*
 * Routes each command's result either to the console's printers or into one JSON document keyed by
 * command name. In a JSON run a JsonDisplay wraps the console and holds the errors shown
 * meanwhile. _entry takes the pending error, attaches it to a failing command and drops it for a
 * succeeding one, so each result must be reported right after the command that produced it. Finish
 * closes the run: it adds a generic error line when the run failed without showing why, then
 * writes the document in one piece.
 */
#include "CommandResults.h"

#include "FleetReport.h"
#include "JsonPrinters.h"
#include "ResultPrinters.h"

#include <cstdlib>

namespace {

// A failure that showed no message of its own (its details went to the diagnostic log) still says so.
const char* const UNEXPLAINED_FAILURE = "failed; the diagnostic log (-X 0xFFFFFFFF) tells more";

} // namespace

using namespace updater_detail;

// With json, messages pass through a JsonDisplay wrapping the same console, which keeps the errors
// shown so _entry can take them. Without it, jsonDisplay stays empty and every method prints
// straight to console.
CommandResults::CommandResults(UpdaterDisplayInterface& console, bool json) : console(console) {
    if (json)
        jsonDisplay.emplace(console);
}

// Messages sent to console directly would bypass jsonDisplay, so _entry could never attach them to
// a command.
UpdaterDisplayInterface& CommandResults::Display() {
    if (jsonDisplay)
        return *jsonDisplay;
    return console;
}

// Only reached in a JSON run, since it dereferences jsonDisplay. The pending error is taken even
// when ok, so an error shown during a succeeding command is not pinned on a later failing one. A
// failure with nothing captured gets aErrUnknown and the fixed text.
Json& CommandResults::_entry(const char* command, bool ok) {
    Json& entry = document[command];
    entry["ok"] = ok;
    std::optional<FailureRecord> failure = jsonDisplay->TakeError();
    if (!ok)
        entry["error"] =
            _json_failure(failure ? *failure : FailureRecord{aErrUnknown, UNEXPLAINED_FAILURE, "", 0, ""});
    return entry;
}

// In a table run the message already shown is all a failure leaves.
void CommandResults::Failed(const char* command) {
    if (jsonDisplay)
        _entry(command, false);
}

void CommandResults::Fingerprint(const std::optional<::Fingerprint>& fingerprint) {
    if (!jsonDisplay) {
        if (fingerprint)
            _display_fingerprint(console, *fingerprint);
        return;
    }
    // A missing fingerprint still makes an entry, with ok false and the error taken.
    Json& entry = _entry("fingerprint", fingerprint.has_value());
    if (fingerprint)
        entry.update(_json_fingerprint(*fingerprint));
}

void CommandResults::Devices(const std::vector<DeviceInfo>& devices, linkType type, uint32_t router) {
    if (!jsonDisplay) {
        _display_device_list(console, devices, type);
        return;
    }
    Json& entry = _entry("discovery", true);
    // Router 0 means direct discovery, so routerSerial is left out.
    if (router != 0)
        _json_serial(entry, "routerSerial", router);
    entry.update(_json_device_list(devices, type));
}

void CommandResults::Builds(const char* command, const std::optional<Updater::BuildList>& builds,
                            uint32_t serial) {
    if (!jsonDisplay) {
        if (builds)
            _display_builds(console, *builds, serial);
        return;
    }
    // On failure the entry holds only the serial that was asked about.
    Json& entry = _entry(command, builds.has_value());
    if (builds)
        entry.update(_json_builds(*builds, serial));
    else
        _json_serial(entry, "serial", serial);
}

// Zero or empty values are omitted: serial 0, build 0 or an empty path add nothing. The times span
// from started to this call.
void CommandResults::_outcome(const char* command, bool ok, uint32_t serial,
                              const Updater::FirmwareFile& file, Clock::time_point started) {
    Json& entry = _entry(command, ok);
    if (serial != 0)
        _json_serial(entry, "serial", serial);
    if (file.build != 0)
        entry["build"] = file.build;
    if (!file.path.empty())
        entry["file"] = file.path;
    entry.update(_json_times(started, Clock::now()));
}

void CommandResults::Download(bool ok, uint32_t serial, const Updater::FirmwareFile& file,
                              Clock::time_point started) {
    // A failed download passes an empty file, so no build or path is reported even if the caller's
    // file was filled.
    if (jsonDisplay)
        _outcome("download", ok, serial, ok ? file : Updater::FirmwareFile{}, started);
}

void CommandResults::Update(bool ok, uint32_t serial, const Updater::FirmwareFile& file,
                            Clock::time_point started) {
    if (jsonDisplay)
        _outcome("update", ok, serial, file, started);
}

void CommandResults::Token(const std::optional<std::string>& token, uint32_t serial,
                           Clock::time_point started) {
    if (!jsonDisplay) {
        if (token)
            _display_jwt(console, *token);
        return;
    }
    // A token has no file, so its entry carries ok, serial and times, and the token text is added
    // after.
    _outcome("token", token.has_value(), serial, {}, started);
    if (token)
        document["token"]["token"] = *token;
}

void CommandResults::Fleet(const char* command, const std::vector<FleetOutcome>& outcomes,
                           Clock::time_point started) {
    if (!jsonDisplay) {
        ShowFleetSummary(console, outcomes, started);
        return;
    }
    // Each device's failure is in its own object; the lines the devices showed meanwhile are not the run's.
    jsonDisplay->TakeError();
    // The member is assigned whole, replacing anything an earlier call under the same command
    // left.
    document[command] = FleetJson(outcomes, started);
}

void CommandResults::BirdCheck(const BirdFileReport& report) {
    if (!jsonDisplay) {
        // An unreadable file prints nothing here; in JSON it still gets an entry, with ok from
        // Usable and only the file path.
        if (report.unreadable.empty())
            _display_bird_report(console, report);
        return;
    }
    Json& entry = _entry("check", report.Usable());
    if (report.unreadable.empty())
        entry.update(_json_bird_report(report));
    else
        entry["file"] = report.path;
}

void CommandResults::Info(const StoredDevice& device) {
    if (!jsonDisplay) {
        _display_stored_device(console, device);
        return;
    }
    _entry("info", true).update(_json_stored_device(device));
}

void CommandResults::Finish(int status) {
    // ErrorsShown is asked of Display(), so in a JSON run the errors captured by jsonDisplay count
    // too.
    if (status != EXIT_SUCCESS && Display().ErrorsShown() == 0)
        Display().message(UpdaterDisplayInterface::ERROR, "The run %s", UNEXPLAINED_FAILURE);
    // Straight to the console's output: a message would be cut at its buffer's length. Paths and device
    // names are bytes, not always UTF-8: what is not becomes U+FFFD, so the document always parses.
    if (jsonDisplay)
        console.info_message(document.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}
