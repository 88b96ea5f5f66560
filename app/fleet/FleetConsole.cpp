/*
 * Gathers each device's messages, steps, byte progress and result under one mutex, and sends them
 * out in up to three ways. JSON event lines go to the events file when one is given, whole
 * prefixed lines go through the display interface, and on a terminal there is one live line per
 * device, redrawn in place. The rows map is keyed by serial, so the live lines keep serial order.
 * Begin makes the rows before work starts, worker threads update them through Step, Progress and
 * Finished, and End draws their final state.
 */
#include "FleetConsole.h"

#include "JsonPrinters.h"
#include "PrintableText.h"
#include "SerialText.h"

#include <algorithm>
#include <sys/ioctl.h>

namespace {

// Redrawing the live lines ten times a second looks smooth and keeps the terminal's output small.
constexpr std::chrono::milliseconds REDRAW_PERIOD{100};
// A reader of the events hears of a transfer at least this often while it goes on.
constexpr std::chrono::milliseconds EVENT_PERIOD{200};
// The bar holds this many cells plus the '>' tip between its brackets.
constexpr int BAR_WIDTH = 24;
// Used when the terminal's size cannot be read, or no terminal is given.
constexpr size_t DEFAULT_WIDTH = 79;
// ANSI: up n lines, clear the line, clear to the end of the screen.
const char* const CURSOR_UP = "\x1b[%zuA";
const char* const CLEAR_LINE = "\r\x1b[2K";
const char* const CLEAR_BELOW = "\x1b[J";

// A live line that wrapped would throw the count of lines to go back up out: each is cut to the width.
size_t _terminal_width(FILE* terminal) {
    // Zeroed, so a failed ioctl or a zero column count falls back to the default.
    winsize size{};
    // One column is left unused: 80 columns give lines cut to 79.
    if (terminal != nullptr && ioctl(fileno(terminal), TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        return size.ws_col - 1;
    return DEFAULT_WIDTH;
}

// For example, done 50 of total 200 gives fraction 0.25, 6 '=' cells, the tip, 18 spaces and
// "25%". Done above total is clamped to 100%, and a zero total (size unknown) gives no bar.
std::string _bar(uint64_t done, uint64_t total) {
    if (total == 0)
        return "";
    const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    const int filled = static_cast<int>(fraction * BAR_WIDTH);
    return "[" + std::string(static_cast<size_t>(filled), '=') + ">" +
           std::string(static_cast<size_t>(BAR_WIDTH - filled), ' ') + "] " +
           std::to_string(static_cast<int>(fraction * 100)) + "%";
}

} // namespace

// The width is read once here, so a later resize of the terminal is not followed.
FleetConsole::FleetConsole(const Outputs& outputs)
    : outputs(outputs), width(_terminal_width(outputs.terminal)), begun(std::chrono::steady_clock::now()) {}

// Seconds since construction, the "time" of every event.
double FleetConsole::_elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

void FleetConsole::_event(const std::string& line) {
    if (outputs.events != nullptr)
        fprintf(outputs.events, "%s\n", line.c_str());
}

std::string FleetConsole::_row_text(uint32_t serial, const Row& row) const {
    char head[64];
    // The serial is followed by the model, padded or cut to 14 characters. A finished row then
    // shows its result, made printable; any other row shows its step, padded to 10, and the bar.
    snprintf(head, sizeof head, "%s  %-14.14s  ", SerialText(serial).c_str(), row.model.c_str());
    if (!row.result.empty())
        return head + updater_detail::_printable_text(row.result.c_str(), false);
    char step[16];
    snprintf(step, sizeof step, "%-10.10s ", row.step.c_str());
    return head + std::string(step) + _bar(row.done, row.total);
}

void FleetConsole::_draw(bool forced) {
    if (outputs.terminal == nullptr)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Only forced draws (Begin, Finished, End, errors) pass within 100 ms of the last draw.
    if (!forced && drawn && now - drawnAt < REDRAW_PERIOD)
        return;
    // Once drawn, the cursor goes back up over the whole block, and CLEAR_LINE wipes what a longer
    // earlier text left on each line.
    if (drawn)
        fprintf(outputs.terminal, CURSOR_UP, rows.size());
    for (const auto& [serial, row] : rows)
        fprintf(outputs.terminal, "%s%s\n", CLEAR_LINE, _row_text(serial, row).substr(0, width).c_str());
    drawn = true;
    drawnAt = now;
}

void FleetConsole::Begin(const std::vector<FleetDevice>& devices) {
    std::lock_guard<std::mutex> guard(lock);
    for (const FleetDevice& device : devices)
        rows[device.serial].model = device.model;
    // The begin event lists every device's serial, in the order given.
    Json event = {{"schema", EVENT_SCHEMA}, {"event", "begin"}, {"devices", Json::array()}};
    for (const FleetDevice& device : devices)
        event["devices"].push_back(SerialText(device.serial));
    _event(event.dump());
    _draw(true);
}

void FleetConsole::Message(uint32_t serial, bool error, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    if (outputs.events != nullptr) {
        const Json event = {{"schema", EVENT_SCHEMA},
                            {"event", "message"},
                            {"device", SerialText(serial)},
                            {"level", error ? "error" : "info"},
                            {"text", text},
                            {"time", _elapsed()}};
        // Invalid UTF-8 in device text is replaced rather than making dump throw.
        _event(event.dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
    const std::string line = "[" + SerialText(serial) + "] " + text;
    const int level = error ? UpdaterDisplayInterface::ERROR : UpdaterDisplayInterface::INFO;
    if (outputs.terminal == nullptr) {
        outputs.lines->message(level, "%s", line.c_str());
        return;
    }
    // On a terminal the live lines stand for the progress messages; errors go above them, for good.
    if (!error)
        return;
    // The block is wiped and marked undrawn, so the forced redraw below prints it fresh under the
    // error and does not move up over it.
    if (drawn)
        fprintf(outputs.terminal, CURSOR_UP, rows.size());
    fprintf(outputs.terminal, "%s", CLEAR_BELOW);
    drawn = false;
    outputs.lines->message(level, "%s", line.c_str());
    _draw(true);
}

void FleetConsole::Step(uint32_t serial, const std::string& step) {
    std::lock_guard<std::mutex> guard(lock);
    Row& row = rows[serial];
    row.step = step;
    // Zeroing done and total drops the previous step's bar.
    row.done = row.total = 0;
    // Resetting lastEvent delays the step's first progress event by EVENT_PERIOD, unless that
    // event is a completed one.
    row.lastEvent = std::chrono::steady_clock::now();
    const Json event = {{"schema", EVENT_SCHEMA},
                        {"event", "step"},
                        {"device", SerialText(serial)},
                        {"step", step},
                        {"time", _elapsed()}};
    _event(event.dump());
    _draw(false);
}

void FleetConsole::Progress(uint32_t serial, uint64_t done, uint64_t total) {
    std::lock_guard<std::mutex> guard(lock);
    Row& row = rows[serial];
    row.done = done;
    row.total = total;
    const auto now = std::chrono::steady_clock::now();
    // Events are throttled per device. With updates at 50, 120 and 210 ms after the last event,
    // only the one at 210 goes out, unless an earlier one has done equal to total (0 of 0
    // included).
    if (outputs.events != nullptr && (done == total || now - row.lastEvent >= EVENT_PERIOD)) {
        row.lastEvent = now;
        const Json event = {{"schema", EVENT_SCHEMA}, {"event", "progress"}, {"device", SerialText(serial)},
                            {"step", row.step},       {"done", done},        {"total", total},
                            {"time", _elapsed()}};
        _event(event.dump());
    }
    _draw(false);
}

void FleetConsole::Finished(const FleetOutcome& outcome) {
    std::lock_guard<std::mutex> guard(lock);
    Row& row = rows[outcome.device.serial];
    // For example "failed build 1234: " and the failure's text. A failure's text wins over a note.
    row.result = FleetResultName(outcome.result);
    if (outcome.build != 0)
        row.result += " build " + std::to_string(outcome.build);
    if (outcome.failure)
        row.result += ": " + outcome.failure->Text();
    else if (!outcome.note.empty())
        row.result += ": " + outcome.note;
    Json event = {{"schema", EVENT_SCHEMA},
                  {"event", "done"},
                  {"device", SerialText(outcome.device.serial)},
                  {"result", FleetResultName(outcome.result)},
                  {"build", outcome.build},
                  {"time", _elapsed()}};
    if (outcome.failure)
        event["error"] = updater_detail::_json_failure(*outcome.failure);
    _event(event.dump(-1, ' ', false, Json::error_handler_t::replace));
    _draw(true);
}

void FleetConsole::End() {
    std::lock_guard<std::mutex> guard(lock);
    // Forced, so a row whose last change fell within the redraw period still shows its final
    // state.
    _draw(true);
    _event(Json({{"schema", EVENT_SCHEMA}, {"event", "end"}, {"time", _elapsed()}}).dump());
}

// The display registers itself as the thread's step listener, and the destructor puts back the
// listener it replaced.
FleetDeviceDisplay::FleetDeviceDisplay(FleetConsole& console, uint32_t serial)
    : console(console), serial(serial), outerListener(FailureStep::Listen(this)) {}

FleetDeviceDisplay::~FleetDeviceDisplay() {
    FailureStep::Listen(outerListener);
}

void FleetDeviceDisplay::StepEntered(const FailureWhere& where) {
    // Only a change of step name reaches the console; a null step is ignored.
    if (where.step == nullptr || step == where.step)
        return;
    step = where.step;
    console.Step(serial, step);
}

// The bar and spinner calls are dropped: the console's live line shows transfer_progress instead.
void FleetDeviceDisplay::display_progress(bool) {}

void FleetDeviceDisplay::update_progress(double, const char*) {}

void FleetDeviceDisplay::update_spinner(bool, const char*) {}

void FleetDeviceDisplay::info_message(const char* text) {
    console.Message(serial, false, text);
}

void FleetDeviceDisplay::error_message(const char* text) {
    // Recorded before it is shown, so FirstFailureShown already holds it when the message goes
    // out.
    firstFailure.Shown(text);
    console.Message(serial, true, text);
}

void FleetDeviceDisplay::failed(const FailureRecord& failure) {
    firstFailure.Failed(failure);
}

void FleetDeviceDisplay::transfer_progress(uint64_t done, uint64_t total) {
    console.Progress(serial, done, total);
}
