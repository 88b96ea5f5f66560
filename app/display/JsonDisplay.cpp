/*
 * Forwards every message to the console's error stream under one lock and ignores all progress and
 * spinner calls. Errors, whether shown as messages or reported as failures, feed a first-failure
 * record. TakeError returns that record and empties it.
 */
#include "JsonDisplay.h"

JsonDisplay::JsonDisplay(UpdaterDisplayInterface& console) : console(console) {}

void JsonDisplay::display_progress(bool) {}

void JsonDisplay::update_progress(double, const char*) {}

void JsonDisplay::update_spinner(bool, const char*) {}

void JsonDisplay::info_message(const char* text) {
    std::lock_guard hold(lock);
    console.error_message(text);
}

void JsonDisplay::error_message(const char* text) {
    std::lock_guard hold(lock);
    firstFailure.Shown(text);
    console.error_message(text);
}

void JsonDisplay::failed(const FailureRecord& failure) {
    std::lock_guard hold(lock);
    firstFailure.Failed(failure);
}

std::optional<FailureRecord> JsonDisplay::TakeError() {
    std::lock_guard hold(lock);
    return firstFailure.Take();
}
