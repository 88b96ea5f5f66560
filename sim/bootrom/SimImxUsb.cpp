/*
 * Presents a boot ROM as a HID device on the emulated USB bus. The constructor adds a node whose
 * control hook is Control, then starts a worker thread that runs Serve. Control answers descriptor
 * requests itself and queues the data of each output SET_REPORT under mutex_, then wakes arrived_.
 * Serve takes the queued reports in arrival order and feeds each one to SimImx_TakeReport. It
 * sends every input report that comes back as a transfer on the node. The destructor retires the
 * node before it sets stopping_ and joins the thread, and any report still queued at that point is
 * never handed over.
 */
#include "SimImxUsb.h"

#include "SimImxReports.h"
#include "SimUsbBus.h"
#include "SimUsbNode.h"

namespace qvsim {

namespace {

constexpr uint8_t REQUEST_CLASS_INTERFACE_OUT = 0x21;
constexpr uint8_t REQUEST_STANDARD_INTERFACE_IN = 0x81;
constexpr uint8_t REQUEST_GET_DESCRIPTOR = 0x06;
constexpr uint8_t HID_SET_REPORT = 0x09;
constexpr uint8_t HID_SET_IDLE = 0x0A;
constexpr uint8_t REPORT_TYPE_OUTPUT = 2;
constexpr uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr uint8_t DESCRIPTOR_INTERFACE = 4;
constexpr uint8_t DESCRIPTOR_ENDPOINT = 5;
constexpr uint8_t DESCRIPTOR_HID = 0x21;
constexpr uint8_t DESCRIPTOR_REPORT = 0x22;
constexpr uint8_t CLASS_HID = 3;
constexpr uint8_t ATTRIBUTES_INTERRUPT = 3;
constexpr uint8_t INTERFACE = 0;
constexpr uint8_t ENDPOINT_IN = 0x81;
constexpr uint16_t MAX_PACKET_SIZE = 64;

// Descriptors store 16-bit fields little-endian, so this helper gives the low byte and _high gives
// the next one; for example, 64 gives 0x40 and 0x00.
uint8_t _low(size_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}

uint8_t _high(size_t value) {
    return static_cast<uint8_t>(value >> 8 & 0xFF);
}

// The HID class descriptor, which names the report descriptor and its length.
std::vector<uint8_t> _hid_descriptor() {
    const size_t reports = SimImx_ReportDescriptor().size();
    // bcdHID is 0x0110, the country code is 0, and there is one class descriptor of the report
    // type, followed by the report descriptor's length in two bytes.
    return {9, DESCRIPTOR_HID, 0x10, 0x01, 0, 1, DESCRIPTOR_REPORT, _low(reports), _high(reports)};
}

// One configuration, one HID interface, the HID descriptor and the interrupt IN endpoint, polled every
// frame.
std::vector<uint8_t> _configuration() {
    // Bytes 2 and 3 (wTotalLength) start as 0 and are filled in after the parts are appended. 0xC0
    // marks the device as self-powered, and 50 is the maximum power in 2 mA units.
    std::vector<uint8_t> configuration{9, DESCRIPTOR_CONFIGURATION, 0, 0, 1, 1, 0, 0xC0, 50};
    const std::vector<uint8_t> interface { 9, DESCRIPTOR_INTERFACE, INTERFACE, 0, 1, CLASS_HID, 0, 0, 0 };
    const std::vector<uint8_t> endpoint{7,
                                        DESCRIPTOR_ENDPOINT,
                                        ENDPOINT_IN,
                                        ATTRIBUTES_INTERRUPT,
                                        _low(MAX_PACKET_SIZE),
                                        _high(MAX_PACKET_SIZE),
                                        1};
    // The host expects this order: the interface, then its HID class descriptor, then its
    // endpoint.
    for (const std::vector<uint8_t>& part : {interface, _hid_descriptor(), endpoint}) {
        configuration.insert(configuration.end(), part.begin(), part.end());
    }
    // The total covers every appended part: 9 + 9 + 9 + 7 gives 34, stored as 0x22, 0x00.
    configuration[2] = _low(configuration.size());
    configuration[3] = _high(configuration.size());
    return configuration;
}

SimUsbIdentity _identity() {
    SimUsbIdentity identity;
    identity.vendorId = SimImxUsb::VENDOR_ID;
    identity.productId = SimImxUsb::PRODUCT_ID;
    identity.manufacturer = "qvsim";
    identity.product = "i.MX RT1050 boot ROM";
    identity.maxPacketSize = MAX_PACKET_SIZE;
    identity.configuration = _configuration();
    return identity;
}

} // namespace

SimImxUsb::SimImxUsb(SimUsbBus& bus, SimImxBootRom& bootRom) : bootRom_(bootRom) {
    SimUsbNode::Hooks hooks;
    hooks.control = [this](const uint8_t* setup, std::vector<uint8_t>& data) { return Control(setup, data); };
    // node_ is set only inside this callback, which receives the sysPath and the address the bus
    // assigns.
    bus.AddNode([&](const std::string& sysPath, uint8_t address) {
        node_ = SimUsbNode::Make(_identity(), sysPath, SimUsbBus::BUS_NUMBER, address, faults_, hooks);
        return node_;
    });
    // The thread starts after the node has been added, because Serve sends input reports through
    // node_.
    thread_ = std::thread([this] { Serve(); });
}

SimImxUsb::~SimImxUsb() {
    // The node is retired before stopping_ is set.
    node_->Retire();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    arrived_.notify_all();
    thread_.join();
}

// On umockdev's thread, with the node's lock held: the boot ROM's reports wait for the adapter's thread.
bool SimImxUsb::Control(const uint8_t* setup, std::vector<uint8_t>& data) {
    // wValue is little-endian. For GET_DESCRIPTOR its high byte is the descriptor type, and for
    // SET_REPORT it is the report type.
    const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    if (setup[0] == REQUEST_STANDARD_INTERFACE_IN && setup[1] == REQUEST_GET_DESCRIPTOR) {
        if (value >> 8 == DESCRIPTOR_REPORT) {
            data = SimImx_ReportDescriptor();
        } else if (value >> 8 == DESCRIPTOR_HID) {
            data = _hid_descriptor();
        }
        // Any other descriptor type leaves data as it came, and the request succeeds only if data
        // is non-empty.
        return !data.empty();
    }
    if (setup[0] != REQUEST_CLASS_INTERFACE_OUT) {
        return false;
    }
    // SET_IDLE is accepted and has no effect.
    if (setup[1] == HID_SET_IDLE) {
        return true;
    }
    // Only output reports that carry data are queued; returning false rejects the request.
    if (setup[1] != HID_SET_REPORT || value >> 8 != REPORT_TYPE_OUTPUT || data.empty()) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        reports_.push_back(data);
    }
    arrived_.notify_all();
    return true;
}

void SimImxUsb::Serve() {
    for (;;) {
        std::vector<uint8_t> report;
        {
            std::unique_lock lock(mutex_);
            // The predicate is checked under the lock, so no notification is lost between a push
            // and this wait. stopping_ wins even when reports are still queued.
            arrived_.wait(lock, [this] { return stopping_ || !reports_.empty(); });
            if (stopping_) {
                return;
            }
            report = std::move(reports_.front());
            reports_.pop_front();
        }
        std::vector<SimImxAnswer> answers;
        // One report can produce several answers, and each input report goes out as its own
        // transfer.
        SimImx_TakeReport(bootRom_, report.data(), report.size(), answers);
        for (const std::vector<uint8_t>& input : SimImx_InputReports(answers)) {
            node_->SendTransfer(input.data(), input.size());
        }
    }
}

} // namespace qvsim
