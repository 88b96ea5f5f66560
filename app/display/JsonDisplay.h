#ifndef UPDATER_JSONDISPLAY_H
#define UPDATER_JSONDISPLAY_H

#include "UpdaterDisplayInterface.h"

#include <mutex>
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

    // The first error shown since the last call (empty when there was none); the ones after it are
    // mostly its consequences.
    std::string TakeError();

private:
    std::mutex lock;
    UpdaterDisplayInterface& console;
    std::string firstError;
};

#endif
