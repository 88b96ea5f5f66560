/*
 * Prints what the store holds of one device: its settings as key and value lines, then its update
 * history as a fixed-width table. Under each failed or interrupted attempt, a line says what ended
 * it. Each history field is read by name from the attempt record and shown as text.
 */
#include "PrintableText.h"
#include "ResultPrinters.h"

#include <string>

namespace {

constexpr auto INFO = UpdaterDisplayInterface::INFO;
// Header and rows share one format so the columns line up; the last column, Note, has no width.
const char* const ROW_FORMAT = "    %-24s  %-7s  %-11s  %10s  %10s  %-9s  %8s  %s";

std::string _text(const HistoryRecord& attempt, const char* name) {
    const HistoryRecord& value = attempt.contains(name) ? attempt[name] : HistoryRecord();
    if (value.is_string())
        return updater_detail::_printable_text(value.get<std::string>(), false);
    if (value.is_number_integer())
        return std::to_string(value.get<int64_t>());
    // Integers are taken above, so only other numbers reach here, with one decimal: 12.34 prints
    // as 12.3.
    if (value.is_number()) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", value.get<double>());
        return text;
    }
    // Any value that is neither a string nor a number prints as "-".
    return "-";
}

// What ended the attempt, below its row: the failure as the console showed it, or the end of its run.
void _display_end(UpdaterDisplayInterface& display, const HistoryRecord& attempt) {
    const std::string result = attempt.value("result", "");
    if (result == "interrupted") {
        display.message(INFO, "        the run ended before the attempt did (killed, or the host went down)");
        return;
    }
    // Only a failed attempt with an error object gets a line; a success, or a failure stored
    // without its error, shows nothing below its row.
    if (result != "failed" || !attempt.contains("error") || !attempt["error"].is_object())
        return;
    const HistoryRecord& error = attempt["error"];
    std::string text = _text(error, "message");
    const std::string cause = error.value("cause", "");
    // Message "no answer", cause "timeout" and code X print as "no answer (timeout) [X]".
    if (!cause.empty())
        text += " (" + updater_detail::_printable_text(cause, false) + ")";
    display.message(INFO, "        %s [%s]", text.c_str(), _text(error, "code").c_str());
}

} // namespace

namespace updater_detail {

void _display_stored_device(UpdaterDisplayInterface& display, const StoredDevice& device) {
    display.message(INFO, "Device %08X, stored in %s", device.serial, device.directory.c_str());
    display.message(INFO, "Settings:");
    if (device.settings.empty())
        display.message(INFO, "    none");
    for (const auto& [key, value] : device.settings)
        display.message(INFO, "    %-22s %s", key.c_str(), _printable_text(value, false).c_str());
    display.message(INFO, "Update history, oldest first:");
    if (device.history.empty()) {
        display.message(INFO, "    none");
        // With no history, the table's header is skipped as well.
        return;
    }
    display.message(INFO, ROW_FORMAT, "Started (UTC)", "Kind", "Result", "Build from", "Build to",
                    "Transport", "Seconds", "Note");
    for (const HistoryRecord& attempt : device.history) {
        // A missing note leaves its column empty, where other missing fields show "-".
        display.message(INFO, ROW_FORMAT, _text(attempt, "started").c_str(), _text(attempt, "kind").c_str(),
                        _text(attempt, "result").c_str(), _text(attempt, "buildBefore").c_str(),
                        _text(attempt, "buildAfter").c_str(), _text(attempt, "transport").c_str(),
                        _text(attempt, "seconds").c_str(),
                        attempt.contains("note") ? _text(attempt, "note").c_str() : "");
        _display_end(display, attempt);
    }
}

} // namespace updater_detail
