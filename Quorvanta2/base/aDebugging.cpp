/*
 * Filters diagnostics by a global switch and a category mask. Each passing message is either
 * formatted into a fixed buffer and handed to the installed sink, or printed straight to standard
 * output and flushed.
 */
#include "aDebugging.h"

#include <cstdarg>
#include <cstdio>

bool aQuorvantaDebuggingEnable = false;
uint32_t aQuorvantaDebuggingLevel = 0;

namespace {

// A message longer than this is cut; the diagnostics are single lines.
constexpr size_t MESSAGE_SIZE = 1024;

aDebuggingSink sink = nullptr;
void* sinkContext = nullptr;

} // namespace

bool aDebugging_IsOn(uint32_t category) {
    return aQuorvantaDebuggingEnable && (aQuorvantaDebuggingLevel & category) != 0;
}

void aDebugging_SetSink(aDebuggingSink newSink, void* context) {
    sink = newSink;
    sinkContext = context;
}

void aDebugging_Printf(uint32_t category, const char* format, ...) {
    if (!aDebugging_IsOn(category))
        return;
    va_list args;
    va_start(args, format);
    if (sink != nullptr) {
        char text[MESSAGE_SIZE];
        vsnprintf(text, sizeof text, format, args);
        sink(category, text, sinkContext);
    } else {
        vprintf(format, args);
        // Flushed for each message so it appears at once even when standard output is buffered.
        fflush(stdout);
    }
    va_end(args);
}
