#include "libusb_context.h"

#include <libusb.h>
#include <map>
#include <mutex>

namespace {

// The shared context, and every context in use with its number of references; the shared one counts
// one more for itself for as long as it is the shared one.
libusb_context* _libusbContext = nullptr;
std::mutex _libusbContextLock;

// Never destroyed: a device of an object with static storage may close while the process ends.
std::map<libusb_context*, unsigned>& _references() {
    static auto* references = new std::map<libusb_context*, unsigned>();
    return *references;
}

// Drops one reference, under the lock; the context to end when that was its last.
libusb_context* _drop(libusb_context* context) {
    auto held = _references().find(context);
    if (held == _references().end() || --held->second > 0)
        return nullptr;
    _references().erase(held);
    return context;
}

// Outside the lock: ending a context can take a while (libusb may stop its event monitor with it), and
// opens elsewhere need not wait for that.
void _end(libusb_context* context) {
    if (context != nullptr)
        libusb_exit(context);
}

} // namespace

libusb_context* Quorvanta_libusb_context() {
    std::lock_guard<std::mutex> guard(_libusbContextLock);
    if (_libusbContext == nullptr) {
        libusb_context* made = nullptr;
        if (libusb_init(&made) != LIBUSB_SUCCESS)
            return nullptr;
        _libusbContext = made;
        _references()[made] = 1;
    }
    ++_references()[_libusbContext];
    return _libusbContext;
}

libusb_context* Quorvanta_libusb_init() {
    return Quorvanta_libusb_context();
}

void Quorvanta_libusb_release(libusb_context* context) {
    libusb_context* ended = nullptr;
    {
        std::lock_guard<std::mutex> guard(_libusbContextLock);
        ended = _drop(context);
    }
    _end(ended);
}

void Quorvanta_libusb_exit() {
    libusb_context* ended = nullptr;
    {
        std::lock_guard<std::mutex> guard(_libusbContextLock);
        if (_libusbContext != nullptr)
            ended = _drop(_libusbContext);
        _libusbContext = nullptr;
    }
    _end(ended);
}
