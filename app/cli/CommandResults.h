#ifndef UPDATER_COMMANDRESULTS_H
#define UPDATER_COMMANDRESULTS_H

#include "BirdFileReport.h"
#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "FleetDevice.h"
#include "JsonDisplay.h"
#include "JsonPrinters.h"
#include "StoredDevice.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Where a run's results go. By default the console's tables and lines. With --json, one JSON document
// that Finish writes to the console's output: an object with an entry per command that ran ("fingerprint",
// "download", then one of "discovery", "update", "builds", "localBuilds", "token", "check", "info", or
// "store" when the store could not be had), each with "ok" and, on failure, "error"; everything else the run
// says goes to standard error meanwhile.
class CommandResults {
public:
    using Clock = std::chrono::system_clock;

    CommandResults(UpdaterDisplayInterface& console, bool json);

    // What the run reports its messages through.
    UpdaterDisplayInterface& Display();

    // A command refused or failed before it had a result; its message has been shown.
    void Failed(const char* command);
    void Fingerprint(const std::optional<::Fingerprint>& fingerprint);
    // router 0: the devices found directly.
    void Devices(const std::vector<DeviceInfo>& devices, linkType type, uint32_t router);
    // command: "builds" for the server's list, "localBuilds" for the store's; none when it failed.
    void Builds(const char* command, const std::optional<Updater::BuildList>& builds, uint32_t serial);
    // The outcomes, timed from started; they print nothing in a table run, where the operation has said
    // all there is.
    void Download(bool ok, uint32_t serial, const Updater::FirmwareFile& file, Clock::time_point started);
    void Update(bool ok, uint32_t serial, const Updater::FirmwareFile& file, Clock::time_point started);
    void Token(const std::optional<std::string>& token, uint32_t serial, Clock::time_point started);
    // A run over several devices (command "update", or "download" for -G alone): the summary table, or
    // the document's member with every device's outcome.
    void Fleet(const char* command, const std::vector<FleetOutcome>& outcomes, Clock::time_point started);
    // A readable file's report; an unreadable one has had its message shown.
    void BirdCheck(const BirdFileReport& report);
    // What the store holds of a device: its settings and its update history.
    void Info(const StoredDevice& device);

    // Ends the run: a run that failed without showing why says so, then a JSON run writes its document.
    void Finish(int status);

private:
    // The command's entry, with "ok", and the first error shown since the last entry when not ok.
    Json& _entry(const char* command, bool ok);
    void _outcome(const char* command, bool ok, uint32_t serial, const Updater::FirmwareFile& file,
                  Clock::time_point started);

    UpdaterDisplayInterface& console;
    std::optional<JsonDisplay> jsonDisplay;
    Json document = Json::object();
};

#endif
