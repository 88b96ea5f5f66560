#ifndef QUORVANTA_AEVENT_H
#define QUORVANTA_AEVENT_H

#include "aError.h"

#include <cstdint>

// A flag that stays set until it is cleared, and that a thread can wait for together with the
// descriptor of a transport: a thread blocked on input learns at once that it should stop waiting.
typedef struct aEvent aEvent;

// A new event that is not set; null when the system refuses.
aEvent* aEvent_Create();

// Destroys the event and clears the caller's variable.
aErr aEvent_Destroy(aEvent** event);

aErr aEvent_Set(aEvent* event);

// Takes the flag down again; waits that begin afterwards wait until the next set.
aErr aEvent_Clear(aEvent* event);

// Waits up to timeoutMs for the event: aErrNone when it is set, aErrTimeout when the time ran out. A
// null event waits out the time.
aErr aEvent_Await(const aEvent* event, uint32_t timeoutMs);

// Waits up to timeoutMs for either event: aErrNone when one is set, aErrTimeout when the time ran out.
// A null event is never set.
aErr aEvent_AwaitEither(const aEvent* first, const aEvent* second, uint32_t timeoutMs);

// Polls the descriptor for the events (poll(2) bits) for up to timeoutMs, and the event beside it: the
// descriptor's returned events, or 0 when the time ran out or the event is set. A null event is never set.
short aEvent_PollWith(const aEvent* event, int descriptor, short events, uint32_t timeoutMs);

#endif
