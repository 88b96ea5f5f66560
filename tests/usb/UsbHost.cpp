/*
 * Wraps libusb as a host sees devices. UsbHost owns the context and enumerates the family devices,
 * opening each one briefly to read its serial string. UsbLink owns one opened handle with
 * interface 0 claimed and runs blocking bulk transfers. UsbPendingIn keeps one asynchronous bulk
 * IN transfer, which completes only while the context's events are being handled. Both
 * UsbHost::WaitForDevices and UsbPendingIn::Wait make progress through
 * libusb_handle_events_timeout_completed on that shared context.
 */
#include "UsbHost.h"

#include <stdexcept>

namespace qvtest {

namespace {

constexpr int LINK_INTERFACE = 0;
constexpr int SERIAL_CAPACITY = 256;
// An event that slipped past while the devices were being read shows at the latest after this long.
constexpr std::chrono::milliseconds EVENT_ROUND{200};
constexpr std::chrono::milliseconds CANCEL_WAIT{2000};

timeval _timeval(std::chrono::milliseconds time) {
    // Splits milliseconds into seconds and microseconds; for example, 1250 ms gives {1, 250000}.
    return {static_cast<time_t>(time.count() / 1000), static_cast<suseconds_t>(time.count() % 1000 * 1000)};
}

} // namespace

UsbLink::UsbLink(libusb_device_handle* handle)
    : handle_(handle), claim_(libusb_claim_interface(handle, LINK_INTERFACE)) {}

UsbLink::~UsbLink() {
    if (claim_ == 0) {
        libusb_release_interface(handle_, LINK_INTERFACE);
    }
    // The link owns the handle, so it is closed whether or not the claim succeeded.
    libusb_close(handle_);
}

int UsbLink::Out(const Bytes& bytes, unsigned timeoutMs) {
    // libusb_bulk_transfer takes a non-const buffer, hence the copy; the count actually sent is
    // not reported.
    Bytes copy = bytes;
    int sent = 0;
    return libusb_bulk_transfer(handle_, LINK_ENDPOINT_OUT, copy.data(), static_cast<int>(copy.size()), &sent,
                                timeoutMs);
}

int UsbLink::In(Bytes& bytes, unsigned timeoutMs) {
    // One transfer reads at most 1024 bytes. The buffer is then cut to what arrived, which also
    // applies after a timeout or an error.
    bytes.assign(1024, 0);
    int received = 0;
    int result = libusb_bulk_transfer(handle_, LINK_ENDPOINT_IN, bytes.data(), static_cast<int>(bytes.size()),
                                      &received, timeoutMs);
    bytes.resize(static_cast<size_t>(received));
    return result;
}

Bytes UsbLink::Exchange(const Bytes& request, size_t count) {
    Bytes reply;
    if (Out(request) != 0) {
        return reply;
    }
    // Parts are appended whole, so the reply can pass count. For example, a count of 10 met by two
    // 8-byte parts gives 16 bytes.
    while (reply.size() < count) {
        Bytes part;
        if (In(part) != 0) {
            break;
        }
        reply.insert(reply.end(), part.begin(), part.end());
    }
    return reply;
}

UsbHost::UsbHost() {
    if (libusb_init(&context_) != 0) {
        throw std::runtime_error("libusb_init failed");
    }
    // Registered so that arrivals and departures wake the event handling that waits for them.
    libusb_hotplug_register_callback(
        context_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
        LIBUSB_HOTPLUG_NO_FLAGS, FAMILY_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        [](libusb_context*, libusb_device*, libusb_hotplug_event, void*) { return 0; }, nullptr, &hotplug_);
}

UsbHost::~UsbHost() {
    libusb_hotplug_deregister_callback(context_, hotplug_);
    libusb_exit(context_);
}

void UsbHost::EachOpened(const std::function<bool(libusb_device_handle*, const UsbFound&)>& use) {
    libusb_device** list = nullptr;
    // A negative count, which is an error, skips the loop.
    ssize_t count = libusb_get_device_list(context_, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        libusb_device_handle* handle = nullptr;
        // A device is skipped when its descriptor cannot be read, it has another vendor, its
        // product id has the high bit set, or it will not open; in none of these cases is there a
        // handle to close.
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
            descriptor.idVendor != FAMILY_VENDOR_ID || (descriptor.idProduct & 0x8000) != 0 ||
            libusb_open(list[i], &handle) != 0) {
            continue;
        }
        unsigned char serial[SERIAL_CAPACITY] = {};
        int length =
            libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial, sizeof serial);
        // A failed string read returns a negative length, which std::max turns into an empty
        // serial.
        UsbFound found{
            libusb_get_device_address(list[i]), descriptor.idProduct,
            std::string(reinterpret_cast<char*>(serial), static_cast<size_t>(std::max(length, 0)))};
        // Each handle passes to `use`, which must either close it or keep it.
        if (!use(handle, found)) {
            break;
        }
    }
    libusb_free_device_list(list, 1);
}

std::vector<UsbFound> UsbHost::Devices() {
    std::vector<UsbFound> devices;
    EachOpened([&](libusb_device_handle* handle, const UsbFound& found) {
        devices.push_back(found);
        libusb_close(handle);
        return true;
    });
    return devices;
}

bool UsbHost::WaitForDevices(const std::function<bool(const std::vector<UsbFound>&)>& condition,
                             std::chrono::milliseconds time) {
    auto deadline = std::chrono::steady_clock::now() + time;
    // Every round enumerates again and then handles events for at most EVENT_ROUND, so a change
    // that wakes nothing is still seen within about 200 ms.
    while (!condition(Devices())) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        timeval round = _timeval(std::min(left, EVENT_ROUND));
        libusb_handle_events_timeout_completed(context_, &round, nullptr);
    }
    return true;
}

std::unique_ptr<UsbLink> UsbHost::Open(const std::string& serial) {
    std::unique_ptr<UsbLink> link;
    EachOpened([&](libusb_device_handle* handle, const UsbFound& found) {
        if (found.serial != serial) {
            libusb_close(handle);
            return true;
        }
        // The link takes the handle and claims the interface; returning false stops the
        // enumeration, so no later device is opened.
        link = std::make_unique<UsbLink>(handle);
        return false;
    });
    return link;
}

UsbPendingIn::UsbPendingIn(libusb_context* context, libusb_device_handle* handle, unsigned timeoutMs)
    : context_(context), transfer_(libusb_alloc_transfer(0)), buffer_(1024) {
    libusb_fill_bulk_transfer(transfer_, handle, LINK_ENDPOINT_IN, buffer_.data(),
                              static_cast<int>(buffer_.size()), Finished, this, timeoutMs);
    // A nonzero result means the transfer never started, so the destructor has nothing to cancel.
    submitted_ = libusb_submit_transfer(transfer_);
}

UsbPendingIn::~UsbPendingIn() {
    if (submitted_ == 0 && completed_ == 0) {
        // The wait after cancelling keeps Finished from writing into this object once it has been
        // freed.
        libusb_cancel_transfer(transfer_);
        Wait(CANCEL_WAIT);
    }
    libusb_free_transfer(transfer_);
}

void UsbPendingIn::Finished(libusb_transfer* transfer) {
    // Runs inside event handling; setting this flag also ends the wait in Wait's call.
    static_cast<UsbPendingIn*>(transfer->user_data)->completed_ = 1;
}

int UsbPendingIn::Wait(std::chrono::milliseconds time) {
    auto deadline = std::chrono::steady_clock::now() + time;
    while (completed_ == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return -1;
        }
        timeval bound = _timeval(left);
        // Handing over &completed_ lets libusb return as soon as the callback has set it.
        libusb_handle_events_timeout_completed(context_, &bound, &completed_);
    }
    return transfer_->status;
}

Bytes UsbPendingIn::Received() const {
    // actual_length is meaningful only once the transfer has finished.
    return Bytes(buffer_.begin(), buffer_.begin() + transfer_->actual_length);
}

} // namespace qvtest
