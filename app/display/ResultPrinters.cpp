/*
 * Turns command results into lines of text, each handed to the display as its own INFO message, so
 * a muted display drops them all. The version line joins a fixed name with a text put together at
 * compile time from QV_TOOL_VERSION.
 */
#include "ResultPrinters.h"

namespace {

const char* const APP_NAME = "Updater";
const char* const APP_VERSION = "Version: " QV_TOOL_VERSION " Sep 23 2025";

} // namespace

namespace updater_detail {

void _display_app_version(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::INFO, "%s (%s)", APP_NAME, APP_VERSION);
}

// The four words on one line, each as eight uppercase hex digits.
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    display.message(UpdaterDisplayInterface::INFO, "[ %08X %08X %08X %08X ]", fingerprint[0], fingerprint[1],
                    fingerprint[2], fingerprint[3]);
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
    display.message(UpdaterDisplayInterface::INFO, "%s", token.c_str());
}

void _display_bird_report(UpdaterDisplayInterface& display, const BirdFileReport& report) {
    constexpr auto INFO = UpdaterDisplayInterface::INFO;
    display.message(INFO, "BIRD file: %s", report.path.c_str());
    if (report.generic)
        display.message(INFO, "    Kind:     generic, the serial number written in for each device");
    else
        display.message(INFO, "    Kind:     for the device with serial number %08X", report.serial);
    display.message(INFO, "    Model:    %s", report.model.empty() ? "(none named)" : report.model.c_str());
    display.message(INFO, "    Build:    %u", report.build);
    display.message(INFO, "    Version:  %s", report.version.c_str());
    std::string blocks;
    // Joins one "count kind" pair per entry, with ", " between them, in the order report.blocks
    // yields them: counts 3 and 1 give "3 A, 1 B". No entries print "none".
    for (const auto& [kind, count] : report.blocks)
        blocks += (blocks.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
    display.message(INFO, "    Blocks:   %s", blocks.empty() ? "none" : blocks.c_str());
    // An empty problem means the use is served, so the line ends at "usable"; otherwise the
    // problem follows "not usable, ".
    for (const auto& [use, problem] : report.uses)
        display.message(INFO, "    For %s: %s%s", use.c_str(), problem.empty() ? "usable" : "not usable, ",
                        problem.c_str());
}

} // namespace updater_detail
