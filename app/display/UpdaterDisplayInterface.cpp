/*
 * Formats messages and failures for a display and routes them by level to its error or info
 * output, counting each error shown; a muted display returns before doing any of this.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr size_t MESSAGE_BUFFER_SIZE = 2048;

} // namespace

void UpdaterDisplayInterface::mute_messages(bool mute) {
    muted = mute;
}

void UpdaterDisplayInterface::message(int level, const char* format, ...) {
    if (muted)
        return;
    char text[MESSAGE_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // An error is handed to FailureWitness and counted before its text goes out; any other level
    // is only printed.
    if (level == ERROR) {
        FailureWitness::Shown(text);
        ++errorsShown;
        error_message(text);
    } else
        info_message(text);
}

void UpdaterDisplayInterface::failure(aErr code, const std::string& message, const std::string& cause) {
    if (muted)
        return;
    const FailureWhere where = FailureStep::Current();
    const FailureRecord record{code, message, cause, where.device, where.step};
    // Whole first, so that a display keeping the first failure keeps this one rather than its text.
    failed(record);
    FailureWitness::Failed(record);
    ++errorsShown;
    error_message(record.Text().c_str());
}
