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
    if (!firstFailure) {
        const FailureWhere where = FailureStep::Current();
        firstFailure = FailureRecord{aErrUnknown, text, "", where.device, where.step};
    }
    console.error_message(text);
}

void JsonDisplay::failed(const FailureRecord& failure) {
    std::lock_guard hold(lock);
    if (!firstFailure)
        firstFailure = failure;
}

std::optional<FailureRecord> JsonDisplay::TakeError() {
    std::lock_guard hold(lock);
    std::optional<FailureRecord> failure;
    failure.swap(firstFailure);
    return failure;
}
