#ifndef UPDATER_FLEETCONSOLE_H
#define UPDATER_FLEETCONSOLE_H

#include "FleetDevice.h"
#include "UpdaterDisplayInterface.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Where the devices of a run report side by side. Each message is one whole line, prefixed with its
// device's serial number; on a terminal each device has one live line instead (model, step, bar) and
// only errors are printed above them. When asked, progress goes out as JSON lines too, and messages
// with it, for programs that show progress their own way.
class FleetConsole {
public:
    // The schema of the progress events, for their readers to check.
    static constexpr int EVENT_SCHEMA = 1;

    struct Outputs {
        UpdaterDisplayInterface* lines = nullptr; // whole lines
        FILE* terminal = nullptr;                 // live lines are drawn here when given
        FILE* events = nullptr;                   // JSON progress events go here when given
    };

    explicit FleetConsole(const Outputs& outputs);

    void Begin(const std::vector<FleetDevice>& devices);
    void Message(uint32_t serial, bool error, const std::string& text);
    void Step(uint32_t serial, const std::string& step);
    void Progress(uint32_t serial, uint64_t done, uint64_t total);
    void Finished(const FleetOutcome& outcome);
    // Leaves the live lines as they stand, with each device's result.
    void End();

private:
    struct Row {
        std::string model;
        std::string step = "waiting";
        uint64_t done = 0;
        uint64_t total = 0;
        std::string result; // once finished
        std::chrono::steady_clock::time_point lastEvent;
    };

    std::string _row_text(uint32_t serial, const Row& row) const;
    // Draws the live lines again; quietly skipped when drawn within the redraw period, unless forced.
    void _draw(bool forced);
    void _event(const std::string& line);
    double _elapsed() const;

    Outputs outputs;
    size_t width;
    std::mutex lock;
    std::map<uint32_t, Row> rows;
    bool drawn = false;
    std::chrono::steady_clock::time_point begun;
    std::chrono::steady_clock::time_point drawnAt;
};

// One device's display in a run of several: its messages and progress go to the run's console, and
// the first failure it shows is kept for its outcome.
// It is made, used and ended on the thread that works on the device, whose steps it hears.
class FleetDeviceDisplay final : public UpdaterDisplayInterface, private FailureStepListener {
public:
    FleetDeviceDisplay(FleetConsole& console, uint32_t serial);
    ~FleetDeviceDisplay();
    FleetDeviceDisplay(const FleetDeviceDisplay&) = delete;
    FleetDeviceDisplay& operator=(const FleetDeviceDisplay&) = delete;

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool running, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;
    void failed(const FailureRecord& failure) override;
    void transfer_progress(uint64_t done, uint64_t total) override;

    const std::optional<FailureRecord>& FirstFailureShown() const { return firstFailure.Get(); }

private:
    // Tells the console when the device's thread has moved on to another step.
    void StepEntered(const FailureWhere& where) override;

    FleetConsole& console;
    uint32_t serial;
    FailureStepListener* outerListener;
    std::string step;
    FirstFailure firstFailure;
};

#endif
