#ifndef UPDATER_JSONDISPLAY_H
#define UPDATER_JSONDISPLAY_H

#include "UpdaterDisplayInterface.h"

#include <mutex>
#include <optional>
#include <string>

// The display of a run whose standard output carries one JSON document and nothing else: every message
// goes to the console's error stream, bars and spinners are not drawn, and the errors are kept so that
// the document can say why a command failed. Devices read side by side report from their own threads, so
// messages reach the console one at a time.
class JsonDisplay final : public UpdaterDisplayInterface {
public:
    explicit JsonDisplay(UpdaterDisplayInterface& console);

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool running, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;
    void failed(const FailureRecord& failure) override;

    // The first failure since the last call (none when there was none); the ones after it are mostly its
    // consequences. An error shown as a message alone is a failure of code aErrUnknown with no cause.
    std::optional<FailureRecord> TakeError();

private:
    std::mutex lock;
    UpdaterDisplayInterface& console;
    FirstFailure firstFailure;
};

#endif
