#include "libusb_context.h"

#include <libusb.h>
#include <mutex>

namespace {

libusb_context* _libusbContext = nullptr;
std::mutex _libusbContextLock;

} // namespace

libusb_context* Quorvanta_libusb_context() {
    std::lock_guard<std::mutex> guard(_libusbContextLock);
    if (_libusbContext == nullptr && libusb_init(&_libusbContext) != LIBUSB_SUCCESS)
        _libusbContext = nullptr;
    return _libusbContext;
}

libusb_context* Quorvanta_libusb_init() {
    return Quorvanta_libusb_context();
}

void Quorvanta_libusb_exit() {
    std::lock_guard<std::mutex> guard(_libusbContextLock);
    if (_libusbContext != nullptr)
        libusb_exit(_libusbContext);
    _libusbContext = nullptr;
}
