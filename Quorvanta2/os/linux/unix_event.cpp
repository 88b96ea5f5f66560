/*
 * Implements a manual-reset event flag on a Linux eventfd counter. Setting adds 1 to the counter,
 * clearing reads it back to 0, and every wait polls the descriptor for readability, so the flag
 * stays up for all waiters until it is cleared. The check tag lets each call refuse a null or
 * destroyed event. _pollBoth serves the plain wait, the wait on two events and the wait beside a
 * caller's own descriptor.
 */
#include "aEvent.h"

#include <cerrno>
#include <climits>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#define aEVENT_CHECK 0xE7E7

struct aEvent {
    int descriptor;
    uint32_t check;
};

namespace {

bool _validEvent(const aEvent* event) {
    return event != nullptr && event->check == aEVENT_CHECK;
}

int _descriptor(const aEvent* event) {
    return _validEvent(event) ? event->descriptor : -1;
}

// Polls the event's descriptor (ignored when there is none) and the other one; true when the event is
// set, with the other's returned events in *events.
bool _pollBoth(const aEvent* event, int descriptor, short* events, uint32_t timeoutMs) {
    // An invalid event gives descriptor -1, which poll ignores, so the call then waits on the
    // other descriptor alone.
    pollfd waiting[] = {{_descriptor(event), POLLIN, 0}, {descriptor, *events, 0}};
    // poll takes an int timeout, so longer waits are clamped to INT_MAX ms.
    const int wait = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    int ready;
    do {
        ready = poll(waiting, 2, wait);
    } while (ready < 0 && errno == EINTR);
    *events = ready > 0 ? waiting[1].revents : 0;
    return ready > 0 && (waiting[0].revents & POLLIN) != 0;
}

} // namespace

aEvent* aEvent_Create() {
    aEvent* event = new (std::nothrow) aEvent;
    if (event == nullptr)
        return nullptr;
    // Non-blocking, so clearing a flag that is down returns EAGAIN instead of hanging.
    event->descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event->descriptor < 0) {
        delete event;
        return nullptr;
    }
    event->check = aEVENT_CHECK;
    return event;
}

aErr aEvent_Destroy(aEvent** event) {
    if (event == nullptr || !_validEvent(*event))
        return aErrParam;
    close((*event)->descriptor);
    (*event)->check = 0;
    delete *event;
    *event = nullptr;
    return aErrNone;
}

aErr aEvent_Set(aEvent* event) {
    if (!_validEvent(event))
        return aErrParam;
    const uint64_t one = 1;
    return write(event->descriptor, &one, sizeof(one)) == sizeof(one) ? aErr(aErrNone) : aErr(aErrIO);
}

aErr aEvent_Clear(aEvent* event) {
    if (!_validEvent(event))
        return aErrParam;
    // The descriptor does not block: a read of a flag that is down finds nothing and leaves it down.
    uint64_t count = 0;
    return read(event->descriptor, &count, sizeof(count)) == sizeof(count) || errno == EAGAIN ? aErr(aErrNone)
                                                                                              : aErr(aErrIO);
}

aErr aEvent_AwaitEither(const aEvent* first, const aEvent* second, uint32_t timeoutMs) {
    short events = POLLIN;
    return _pollBoth(first, _descriptor(second), &events, timeoutMs) || (events & POLLIN) != 0 ? aErrNone
                                                                                               : aErrTimeout;
}

aErr aEvent_Await(const aEvent* event, uint32_t timeoutMs) {
    short none = 0;
    return _pollBoth(event, -1, &none, timeoutMs) ? aErrNone : aErrTimeout;
}

short aEvent_PollWith(const aEvent* event, int descriptor, short events, uint32_t timeoutMs) {
    // Gives 0 both when the event is set and when the wait times out; otherwise it gives the other
    // descriptor's returned events.
    return _pollBoth(event, descriptor, &events, timeoutMs) ? 0 : events;
}
