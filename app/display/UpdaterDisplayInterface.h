#ifndef UPDATER_UPDATERDISPLAYINTERFACE_H
#define UPDATER_UPDATERDISPLAYINTERFACE_H

#include "FailureRecord.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Everything the orchestration shows the user goes through this interface, so firmware code never
// writes to the console itself.
class UpdaterDisplayInterface {
public:
    enum Level : int { INFO = 0, ERROR = 1 };

    bool muted = false;

    virtual void display_progress(bool show) = 0;
    virtual void update_progress(double fraction, const char* label) = 0;
    virtual void update_spinner(bool running, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;

    void mute_messages(bool mute);
    // Formats into a 2048-byte buffer (longer texts are cut) and hands the text to error_message for
    // level ERROR, to info_message for any other level. Muted displays drop messages; bars still draw.
    void message(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A failure: the whole record, with the calling thread's step and device, to failed, then "MESSAGE
    // (CAUSE)" to error_message. Muted displays drop it as they drop messages.
    void failure(aErr code, const std::string& message, const std::string& cause);

    // Hears each failure whole; the console has shown its text already. Nothing by default.
    virtual void failed(const FailureRecord&) {}
    // The bytes of the current transfer to the device (its loader, or its firmware) sent so far, beside
    // the bar of the block under way, for displays that report the whole. Nothing by default.
    virtual void transfer_progress(uint64_t, uint64_t) {}

    // How many errors and failures this display has shown.
    size_t ErrorsShown() const { return errorsShown.load(); }

private:
    // Devices read side by side report from their own threads.
    std::atomic<size_t> errorsShown{0};

protected:
    // Displays are owned by value (main keeps one); nobody deletes one through this interface.
    ~UpdaterDisplayInterface() = default;
};

#endif
