/*
 * Keeps one code and one formatted text per thread in a thread_local record; aCause_Set writes
 * both, aCause_Keep and aCause_Clear empty the text, and the readers hand out the record's own
 * buffer.
 */
#include "aCause.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr size_t CAUSE_SIZE = 512;

struct Cause {
    aErr code = aErrNone;
    char text[CAUSE_SIZE] = {};
};

thread_local Cause _cause;

} // namespace

void aCause_Set(aErr code, const char* format, ...) {
    _cause.code = code;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(_cause.text, sizeof _cause.text, format, arguments);
    va_end(arguments);
}

aErr aCause_Code() {
    return _cause.code;
}

const char* aCause_Text() {
    return _cause.text;
}

// Gives empty for aErrNone even when a text was recorded with that code.
const char* aCause_TextFor(aErr code) {
    return code != aErrNone && code == _cause.code ? _cause.text : "";
}

aErr aCause_Keep(aErr code) {
    if (_cause.code != code) {
        _cause.code = code;
        _cause.text[0] = '\0';
    }
    return code;
}

void aCause_Clear() {
    _cause.code = aErrNone;
    _cause.text[0] = '\0';
}
