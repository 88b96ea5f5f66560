#ifndef QUORVANTA_APAUSE_H
#define QUORVANTA_APAUSE_H

#include "aError.h"

#include <cstdint>
#include <functional>

// Pauses the device protocol itself asks for: a device re-enumerating after its loader starts, the
// rounds of a reboot, a stream being re-made. Every such pause is a named constant of its module, taken
// through this one seam so that tests can shorten them all at once without waiting out real
// multi-second bounds. Waits that end on an event (a reply, a link dropping) are not pauses and keep
// their bounds.
//
// The scale is a percentage from 1 to 100 (never longer than the protocol's pause). It starts from the
// environment variable QV_PAUSE_PERCENT, read once, so that tests can shorten the pauses of a child
// process too; anything else there leaves the pauses whole.
#define aPAUSE_PERCENT_ENV "QV_PAUSE_PERCENT"

// The pause to take for one the protocol gives in milliseconds: scaled, and at least 1 ms when the
// protocol's is not 0.
uint32_t aPause_Ms(uint32_t protocolMs);

// A listening window that always runs to its end (a discovery search collecting replies) scales too,
// but never below aPAUSE_WINDOW_LEAST_MS (or the protocol's own, when that is shorter): a shorter one
// would miss devices that answer a little late on a busy machine.
#define aPAUSE_WINDOW_LEAST_MS 200
uint32_t aPause_WindowMs(uint32_t protocolMs);

// Sleeps aPause_Ms(protocolMs).
void aPause_Sleep(uint32_t protocolMs);

// Sets the scale; values outside 1 to 100 give aErrRange and change nothing.
aErr aPause_SetPercent(uint32_t percent);
uint32_t aPause_Percent();

// Calls attempt with 1, 2, ... up to attempts until it gives aErrNone, pausing pauseMs (through the
// seam) between a failure and the next attempt. The result is that of the last attempt made, or
// aErrParam when attempts is 0.
aErr aPause_Retry(unsigned attempts, uint32_t pauseMs, const std::function<aErr(unsigned attempt)>& attempt);

#endif
