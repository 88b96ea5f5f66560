#ifndef QUORVANTA_ACAUSE_H
#define QUORVANTA_ACAUSE_H

#include "aError.h"

// Why the calling thread's last failure happened, in words, beside its code: the system's or libusb's
// error and what was being done ("connect 127.0.0.1:9000: Connection refused"). Set where a failure
// starts, kept per thread like errno, and read by whoever reports the code; calls that answer only a
// code or an id of 0 leave their cause here.

// Records the code and the formatted cause; longer texts are cut at 511 characters.
void aCause_Set(aErr code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The code of the last cause recorded on this thread; aErrNone when none was, or since it was cleared.
aErr aCause_Code();

// The last cause's text; empty when there is none. Valid until the thread records or clears one.
const char* aCause_Text();

// The cause's text when it explains the code, else empty: a cause left by an earlier failure of
// another kind never explains a later one.
const char* aCause_TextFor(aErr code);

// Makes the recorded cause that of code and returns code: the cause stays when it explains code, and
// is otherwise replaced by code without words, so that no stale cause is taken for this failure's.
aErr aCause_Keep(aErr code);

// Forgets the cause, before a call whose failure is to be explained afresh.
void aCause_Clear();

#endif
