#pragma once

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The host's side of USB through libusb alone, as the tool has it: it knows nothing of the emulation.
namespace qvtest {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t FAMILY_VENDOR_ID = 0x3A7C;
inline constexpr unsigned char LINK_ENDPOINT_OUT = 0x01;
inline constexpr unsigned char LINK_ENDPOINT_IN = 0x81;

// A family device as a host finds it.
struct UsbFound {
    uint8_t address = 0;
    uint16_t productId = 0;
    std::string serial;
    bool operator==(const UsbFound& other) const = default;
};

// An open device with its link interface claimed (when the claim succeeded); released and closed with
// the object.
class UsbLink {
public:
    explicit UsbLink(libusb_device_handle* handle);
    ~UsbLink();
    UsbLink(const UsbLink&) = delete;
    UsbLink& operator=(const UsbLink&) = delete;

    libusb_device_handle* Handle() const { return handle_; }
    // libusb's result of claiming the interface.
    int Claim() const { return claim_; }
    // libusb's results of one bulk transfer; In leaves in `bytes` what arrived.
    int Out(const Bytes& bytes, unsigned timeoutMs = 1000);
    int In(Bytes& bytes, unsigned timeoutMs = 1000);
    // Sends the request and collects the reply until `count` bytes came; what came when a transfer fails.
    Bytes Exchange(const Bytes& request, size_t count);

private:
    libusb_device_handle* handle_;
    int claim_;
};

class UsbHost {
public:
    // Throws std::runtime_error when libusb cannot start.
    UsbHost();
    ~UsbHost();
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    libusb_context* Context() const { return context_; }
    // The family devices attached now (the vendor's, product id below 0x8000), each opened to read its
    // serial string.
    std::vector<UsbFound> Devices();
    // Handles libusb's events, hotplug among them, until the condition holds for the devices; false
    // after the time.
    bool WaitForDevices(const std::function<bool(const std::vector<UsbFound>&)>& condition,
                        std::chrono::milliseconds time);
    // The device with that serial string, opened and claimed; none when it is not attached.
    std::unique_ptr<UsbLink> Open(const std::string& serial);

private:
    // Calls `use` for each family device that opens, with its serial string, until it returns false.
    void EachOpened(const std::function<bool(libusb_device_handle*, const UsbFound&)>& use);

    libusb_context* context_ = nullptr;
    libusb_hotplug_callback_handle hotplug_ = 0;
};

// A bulk IN transfer submitted without waiting, as a link's reader keeps one pending. One still pending
// when the object goes is cancelled and waited for.
class UsbPendingIn {
public:
    UsbPendingIn(libusb_context* context, libusb_device_handle* handle, unsigned timeoutMs);
    ~UsbPendingIn();
    UsbPendingIn(const UsbPendingIn&) = delete;
    UsbPendingIn& operator=(const UsbPendingIn&) = delete;

    // libusb's result of submitting it.
    int Submitted() const { return submitted_; }
    // Handles the context's events until the transfer finished; its status, or -1 after the time.
    int Wait(std::chrono::milliseconds time);
    Bytes Received() const;

private:
    static void Finished(libusb_transfer* transfer);

    libusb_context* context_;
    libusb_transfer* transfer_;
    Bytes buffer_;
    int submitted_;
    int completed_ = 0;
};

} // namespace qvtest
