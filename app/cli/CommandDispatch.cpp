/*
 * Runs one invocation of the updater's command line. RunCommandLine scans the arguments, shows
 * version and usage when the scan fails or no command is given, resolves the store directory, and
 * builds a single Updater that every command of the run shares. _run_commands either hands several
 * devices to the fleet path, which selects them and downloads or updates them together, or runs
 * the single-device sequence: fingerprint, then download, then at most one further command chosen
 * in a fixed priority. Each command reports through CommandResults, which also receives the run's
 * final status. Scoped InterruptNotice and FailureStep objects are held for the length of each
 * long step.
 */
#include "CommandDispatch.h"

#include "BirdFileCheck.h"
#include "CommandResults.h"
#include "FleetConsole.h"
#include "FleetReport.h"
#include "FleetSelection.h"
#include "FleetUpdate.h"
#include "Interruption.h"
#include "ParameterScan.h"
#include "Parameters.h"
#include "ResultPrinters.h"
#include "SerialText.h"
#include "StoreDirectory.h"
#include "StoredDevice.h"
#include "Updater.h"
#include "UsageTexts.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using Level = UpdaterDisplayInterface::Level;
using updater_detail::_display_app_version;
using updater_detail::_display_notice;
using updater_detail::_display_usage;
using updater_detail::_get_int_arg;
using updater_detail::_get_params;

// -N and -U -t RECOVER reach the chip through the port given with -s (or "USB").
bool _has_port(UpdaterDisplayInterface& display, const Parameters& parameters) {
    if (!parameters.serialPort.empty())
        return true;
    display.message(Level::ERROR, "Must specify the serial port used for connecting");
    return false;
}

// The chip is asked with the default serial number over the port from -s; the caller checks that a
// port was given. An unanswered chip is recorded as an empty fingerprint and fails the command.
int _fingerprint(CommandResults& results, Updater& updater, const Parameters& parameters) {
    Fingerprint fingerprint = {};
    InterruptNotice notice("reading the chip identifier on " + parameters.serialPort);
    bool answered =
        updater.Get_Fingerprint(fingerprint, parameters.serialPort, Updater::DEFAULT_SERIAL_NUMBER,
                                parameters.birdFile, parameters.baudRate, true);
    if (!answered)
        results.Display().message(Level::ERROR, "Got no response from chip");
    results.Fingerprint(answered ? std::optional(fingerprint) : std::nullopt);
    return answered ? EXIT_SUCCESS : EXIT_FAILURE;
}

// -B, -L and -J need a device; without one the short usage follows the message.
bool _has_device(CommandResults& results, const Parameters& parameters, const char* command,
                 const char* entry) {
    if (parameters.serialNumber != 0)
        return true;
    results.Display().message(Level::ERROR, "Error must supply a serial number for the %s command", command);
    _display_usage(false, false);
    results.Failed(entry);
    return false;
}

// Fetches into the store the build named by -b, or the latest when -b is empty. A returned build
// number of 0 is the failure signal.
int _get_build(CommandResults& results, Updater& updater, Parameters& parameters) {
    UpdaterDisplayInterface& display = results.Display();
    display.message(Level::INFO, "Retrieving firmware for device with serial number %08X",
                    parameters.serialNumber);
    if (parameters.build.empty()) {
        display.message(Level::INFO, "No build specified");
        display.message(Level::INFO, "Using Latest build");
    } else {
        display.message(Level::INFO, "Retrieving firmware build %s", parameters.build.c_str());
    }
    CommandResults::Clock::time_point started = CommandResults::Clock::now();
    FailureStep step("download", parameters.serialNumber);
    InterruptNotice notice("downloading firmware for " + SerialText(parameters.serialNumber),
                           "the store is as it was");
    uint32_t build =
        updater.Download_Firmware(parameters.serialNumber, parameters.build, parameters.override, false);
    // Recorded before the failure test, so a failed download still shows in the results with its
    // start time.
    results.Download(build != 0, parameters.serialNumber, updater.Last_Firmware_File(), started);
    if (build == 0)
        return EXIT_FAILURE;
    // A later command of the same run works on exactly the build that was fetched.
    parameters.build = std::to_string(build);
    return EXIT_SUCCESS;
}

// -D: the modules behind a router, or the devices on one transport (USB when none was given).
int _discover(CommandResults& results, Updater& updater, const Parameters& parameters) {
    UpdaterDisplayInterface& display = results.Display();
    // A transport given as RECOVER is treated as no transport at all. A router search passes
    // INVALID on unchanged, while the direct search below turns it into USB.
    linkType type = parameters.transportGiven && parameters.transport != TRANSPORT_RECOVER
                        ? static_cast<linkType>(parameters.transport)
                        : INVALID;
    InterruptNotice notice("discovering devices");
    FailureStep step("discover", 0);
    uint32_t router = parameters.routerSerialNumber;
    // A nonzero router serial number sends the search through that router and skips the local
    // transport search entirely.
    if (router != 0) {
        display.message(Level::INFO, "Searching for Quorvanta Network devices connected to %08X", router);
        const std::vector<DeviceInfo> devices = updater.Discover_QVNetwork_Devices(router, type);
        updater.Record_Discovery(devices);
        results.Devices(devices, type, router);
        return EXIT_SUCCESS;
    }
    display.message(Level::INFO, "Searching for Quorvanta devices");
    if (type == INVALID)
        type = USB;
    const std::vector<DeviceInfo> devices = updater.Discover_Devices(type);
    updater.Record_Discovery(devices);
    results.Devices(devices, type, 0);
    return EXIT_SUCCESS;
}

// -I -d SERIAL: what the store holds of the device; -I alone shows nothing.
int _show_info(CommandResults& results, Updater& updater, const Parameters& parameters) {
    if (parameters.serialNumber == 0)
        return EXIT_SUCCESS;
    const std::optional<StoredDevice> device = updater.Stored_Device(parameters.serialNumber);
    // A serial number the store does not know fails the run under the entry "info".
    if (!device) {
        results.Failed("info");
        return EXIT_FAILURE;
    }
    results.Info(*device);
    return EXIT_SUCCESS;
}

int _list_builds(CommandResults& results, Updater& updater, const Parameters& parameters) {
    if (!_has_device(results, parameters, "List Builds", "builds"))
        return EXIT_FAILURE;
    InterruptNotice notice("asking the update server for the builds of " +
                           SerialText(parameters.serialNumber));
    std::optional<Updater::BuildList> builds = updater.Get_BuildList(parameters.serialNumber);
    // The results get the optional whether empty or not; only the exit status depends on whether
    // the server returned a list.
    results.Builds("builds", builds, parameters.serialNumber);
    return builds ? EXIT_SUCCESS : EXIT_FAILURE;
}

int _list_local_builds(CommandResults& results, Updater& updater, const Parameters& parameters) {
    if (!_has_device(results, parameters, "List Local Builds", "localBuilds"))
        return EXIT_FAILURE;
    // No failure case here: once a device is named this command always exits with success,
    // whatever the local list holds.
    results.Builds("localBuilds", updater.Get_BuildListLocal(parameters.serialNumber),
                   parameters.serialNumber);
    return EXIT_SUCCESS;
}

int _get_jwt(CommandResults& results, Updater& updater, const Parameters& parameters) {
    if (!_has_device(results, parameters, "Get JWT", "token"))
        return EXIT_FAILURE;
    CommandResults::Clock::time_point started = CommandResults::Clock::now();
    InterruptNotice notice("asking the update server for a token for " + SerialText(parameters.serialNumber));
    std::optional<std::string> token = updater.Get_JWT(parameters.serialNumber);
    results.Token(token, parameters.serialNumber, started);
    return token ? EXIT_SUCCESS : EXIT_FAILURE;
}

// -U installs exactly the build named by -b or fetched by -G; without one the updater chooses.
bool _install(UpdaterDisplayInterface& display, Updater& updater, const Parameters& parameters) {
    // Set before the branch, so recovery and a normal update both see these options.
    updater.Set_UEIBytes_Load(parameters.useUEIBytes);
    updater.Set_History_Note(parameters.historyNote);
    uint32_t build = _get_int_arg(parameters.build.c_str());
    // Recovery does not need the serial-number check below: it needs only a port, and passes the
    // serial number on even when it is 0.
    if (parameters.transport == TRANSPORT_RECOVER) {
        FailureStep step("recover", parameters.serialNumber);
        InterruptNotice notice("recovering the firmware through the boot ROM on " + parameters.serialPort,
                               "the chip stays in its boot ROM; run the same command again to finish");
        // The port is checked first, so without -s recovery is never started.
        return _has_port(display, parameters) &&
               updater.Recover_Firmware(parameters.serialPort, build, parameters.baudRate,
                                        parameters.serialNumber, parameters.birdFile);
    }
    if (parameters.serialNumber == 0) {
        display.message(Level::ERROR, "Must specify the specific device to be updated");
        return false;
    }
    InterruptNotice notice("updating the firmware of " + SerialText(parameters.serialNumber),
                           "the device was not changed");
    return updater.Update_Firmware(parameters.serialNumber, build, parameters.birdFile, 0,
                                   parameters.routerSerialNumber, parameters.override);
}

int _update(CommandResults& results, Updater& updater, const Parameters& parameters) {
    CommandResults::Clock::time_point started = CommandResults::Clock::now();
    bool updated = _install(results.Display(), updater, parameters);
    // Recorded whatever the outcome, together with the file the updater last used.
    results.Update(updated, parameters.serialNumber, updater.Last_Firmware_File(), started);
    return updated ? EXIT_SUCCESS : EXIT_FAILURE;
}

// -C: what the file given holds, and whether it can be used.
int _check_bird(CommandResults& results, const Parameters& parameters) {
    UpdaterDisplayInterface& display = results.Display();
    if (parameters.birdFile.empty()) {
        display.message(Level::ERROR, "Error must supply a BIRD file (-f) for the Check BIRD file command");
        results.Failed("check");
        return EXIT_FAILURE;
    }
    const BirdFileReport report = CheckBirdFile(parameters.birdFile);
    // An unreadable file reports its own error code; a readable but unusable one reports aErrParam
    // with the text of the first entry in report.uses.
    if (!report.unreadable.empty())
        display.failure(report.unreadableCode, "Failed to load bird file",
                        report.path + ": " + report.unreadable);
    else if (!report.Usable())
        display.failure(aErrParam, "The BIRD file cannot be used",
                        "for update: " + report.uses.front().second);
    results.BirdCheck(report);
    return report.Usable() ? EXIT_SUCCESS : EXIT_FAILURE;
}

// The outcome of a device named that nothing found.
FleetOutcome _not_found(uint32_t serial) {
    FleetOutcome outcome;
    outcome.device.serial = serial;
    // Start and finish are the same instant, so a not-found outcome shows zero duration.
    outcome.started = outcome.finished = CommandResults::Clock::now();
    outcome.failure =
        FailureRecord{aErrNotFound, "Failed to find module [" + SerialText(serial) + "]",
                      "neither USB, TCP/IP nor the router named reported it", serial, "discover"};
    return outcome;
}

// Where the devices report: whole lines through the run's display, live lines when standard output is a
// terminal that carries nothing else, and JSON events on standard error when asked for.
FleetConsole::Outputs _fleet_outputs(CommandResults& results, const Parameters& parameters) {
    FleetConsole::Outputs outputs;
    outputs.lines = &results.Display();
    // The live terminal display is set only when neither JSON option is on and standard output is
    // a terminal; isatty gives 1 only for a terminal.
    if (!parameters.jsonOutput && !parameters.progressJson && isatty(STDOUT_FILENO) == 1)
        outputs.terminal = stdout;
    if (parameters.progressJson)
        outputs.events = stderr;
    return outputs;
}

// -U and -G over several devices: each as its single-device form would work on it, side by side.
int _run_fleet(CommandResults& results, Updater& updater, const Parameters& parameters) {
    UpdaterDisplayInterface& display = results.Display();
    const CommandsClass& commands = parameters.commands;
    // With both -U and -G the results are named "update"; the plan below still carries both steps.
    const char* member = commands.IsSet(UPDATE) ? "update" : "download";
    if (parameters.transport == TRANSPORT_RECOVER) {
        display.message(Level::ERROR, "Recovery works on one device at a time: recovery loaders share one "
                                      "serial number, and an LPC17xx its serial port");
        results.Failed(member);
        return EXIT_FAILURE;
    }
    if (parameters.serialNumbers.empty() && !parameters.allDevices) {
        display.message(Level::ERROR,
                        "Name the devices with -d SERIAL,SERIAL,... or choose every device found "
                        "with --all");
        results.Failed(member);
        return EXIT_FAILURE;
    }
    const CommandResults::Clock::time_point started = CommandResults::Clock::now();
    FleetChoice choice;
    choice.serials = parameters.serialNumbers;
    choice.all = parameters.allDevices;
    choice.model = parameters.modelName;
    // Unlike in _discover, RECOVER cannot reach this line, because it was refused above.
    choice.transport = parameters.transportGiven ? static_cast<linkType>(parameters.transport) : INVALID;
    choice.router = parameters.routerSerialNumber;
    std::vector<uint32_t> missing;
    std::vector<FleetDevice> devices;
    {
        InterruptNotice notice("discovering devices");
        FailureStep step("discover", 0);
        display.message(Level::INFO, "Searching for Quorvanta devices");
        // SelectFleet puts in missing the named serial numbers it could not find; they do not stop
        // the run here.
        devices = SelectFleet(updater, choice, missing);
    }
    // The run stops here only when nothing was found and nothing named is missing. Named devices
    // that are all missing still go on and reach the report as not-found outcomes.
    if (devices.empty() && missing.empty()) {
        display.message(Level::ERROR, "No devices found.");
        results.Failed(member);
        return EXIT_FAILURE;
    }
    FleetPlan plan;
    plan.serverUrl = parameters.serverUrl;
    plan.storeDirectory = parameters.storeDirectory;
    // The build text is read as in the single-device update, so -b means the same thing in both
    // forms.
    plan.build = _get_int_arg(parameters.build.c_str());
    plan.birdFile = parameters.birdFile;
    plan.override = parameters.override;
    plan.download = commands.IsSet(GET_BUILD);
    plan.install = commands.IsSet(UPDATE);
    plan.useUEIBytes = parameters.useUEIBytes;
    plan.note = parameters.historyNote;
    FleetConsole console(_fleet_outputs(results, parameters));
    std::vector<FleetOutcome> outcomes;
    {
        InterruptNotice notice("updating " + std::to_string(devices.size()) + " devices",
                               "a device interrupted in the middle of its update waits in its loader; run "
                               "the same command again to finish");
        outcomes = UpdateFleet(devices, plan, console);
    }
    // Not-found outcomes come after the updated ones and are judged by FleetSucceeded along with
    // them.
    for (uint32_t serial : missing)
        outcomes.push_back(_not_found(serial));
    results.Fleet(member, outcomes, started);
    return FleetSucceeded(outcomes) ? EXIT_SUCCESS : EXIT_FAILURE;
}

// The one command of the run that follows the fingerprint and the download, if any.
int _run_command(CommandResults& results, Updater& updater, const Parameters& parameters) {
    // Only the first command set in this order runs: with both -C and -D, only the BIRD check
    // happens. FINGERPRINT and GET_BUILD are handled by the caller, and with nothing set here the
    // result is success.
    const CommandsClass& commands = parameters.commands;
    if (commands.IsSet(CHECK_BIRD))
        return _check_bird(results, parameters);
    if (commands.IsSet(DISCOVER))
        return _discover(results, updater, parameters);
    if (commands.IsSet(UPDATE))
        return _update(results, updater, parameters);
    if (commands.IsSet(LIST_BUILDS))
        return _list_builds(results, updater, parameters);
    if (commands.IsSet(LIST_LOCAL_BUILDS))
        return _list_local_builds(results, updater, parameters);
    if (commands.IsSet(GET_JWT))
        return _get_jwt(results, updater, parameters);
    if (commands.IsSet(SHOW_INFO))
        return _show_info(results, updater, parameters);
    return EXIT_SUCCESS;
}

// A command that failed fails the run, whatever the commands after it did.
int _run_commands(CommandResults& results, Updater& updater, Parameters& parameters) {
    UpdaterDisplayInterface& display = results.Display();
    const CommandsClass& commands = parameters.commands;
    // Fleet mode replaces the whole single-device sequence, fingerprint included.
    if (parameters.Fleet()) {
        if (commands.IsSet(UPDATE) || commands.IsSet(GET_BUILD))
            return _run_fleet(results, updater, parameters);
        display.message(Level::ERROR, "Several devices (-d SERIAL,SERIAL,..., --all, --model, --progress) "
                                      "serve -U and -G only");
        return EXIT_FAILURE;
    }
    bool failed = false;
    if (commands.IsSet(FINGERPRINT)) {
        if (!_has_port(display, parameters)) {
            results.Failed("fingerprint");
            return EXIT_FAILURE;
        }
        // A fingerprint the chip does not answer does not stop the run; it only forces the final
        // status to failure. A missing port, by contrast, ends the run at once.
        failed = _fingerprint(results, updater, parameters) != EXIT_SUCCESS;
    }
    if (commands.IsSet(GET_BUILD)) {
        if (parameters.serialNumber == 0) {
            display.message(Level::ERROR, "-G must specify a specific device via -d");
            display.message(Level::ERROR, "--help for usage information");
            results.Failed("download");
            return EXIT_FAILURE;
        }
        // _get_build rewrites parameters.build with the fetched build number, which the later
        // update installs; this is why the parameters are not const here.
        const bool downloaded = _get_build(results, updater, parameters) == EXIT_SUCCESS;
        failed = failed || !downloaded;
        // The update would install whatever else the store holds instead of the build asked for.
        if (!downloaded && commands.IsSet(UPDATE)) {
            FailureStep step("download", parameters.serialNumber);
            display.failure(aErrCancel, "Update not attempted", "the download it needs failed");
            results.Failed("update");
            return EXIT_FAILURE;
        }
    }
    const int status = _run_command(results, updater, parameters);
    // Example: the fingerprint fails and -D succeeds; status is EXIT_SUCCESS, but failed is true,
    // so the run exits with failure.
    return failed ? EXIT_FAILURE : status;
}

} // namespace

int RunCommandLine(UpdaterDisplayInterface& console, int argc, char* const* argv) {
    Parameters parameters;
    int scanned = _get_params(console, argc, argv, parameters);
    // Built after the scan, because the choice of JSON output comes from the scanned arguments.
    CommandResults results(console, parameters.jsonOutput);
    UpdaterDisplayInterface& display = results.Display();
    // A nonzero scan result shows the usage and fails the run without calling Finish.
    if (scanned != 0) {
        _display_app_version(display);
        _display_notice(display);
        _display_usage(false, false);
        return EXIT_FAILURE;
    }
    _display_app_version(display);
    // Help, or no command at all, shows the usage and counts as success.
    if (parameters.commands.IsSet(HELP) || !parameters.commands.IsSet(ANY_COMMAND)) {
        _display_notice(display);
        _display_usage(parameters.logMaskGiven, parameters.helpRequested);
        return EXIT_SUCCESS;
    }
    // An unresolved store fails the run before any Updater is built, since the Updater works on
    // that directory.
    if (!ResolveStoreDirectory(display, parameters.storeDirectory)) {
        results.Failed("store");
        results.Finish(EXIT_FAILURE);
        return EXIT_FAILURE;
    }
    Updater updater(parameters.serverUrl, parameters.storeDirectory, display);
    int status = _run_commands(results, updater, parameters);
    results.Finish(status);
    return status;
}
