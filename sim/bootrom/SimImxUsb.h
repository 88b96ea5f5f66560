#pragma once

#include "SimImxBootRom.h"
#include "SimUsbFaults.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qvsim {

class SimUsbBus;
class SimUsbNode;

// Serves an i.MX boot ROM on an emulated USB bus at the usbfs level, as a program that drives the HID
// class through libusb finds it: a device whose one interface is of the HID class, with the report
// descriptor of SimImxReports.h and an interrupt IN endpoint. Output reports come as SET_REPORT requests
// on the default endpoint; input reports go on the interrupt endpoint, one report to a transfer. The
// boot ROM takes the reports on the adapter's own thread, in the order they came, so its jump hook never
// runs on umockdev's. The device stays on the bus until the bus goes; once the adapter is gone, it fails
// every request with ENODEV. The boot ROM must outlive the adapter. Throws std::runtime_error when the
// device cannot be added.
class SimImxUsb {
public:
    static constexpr uint16_t VENDOR_ID = 0x1FC9;
    static constexpr uint16_t PRODUCT_ID = 0x0130;

    SimImxUsb(SimUsbBus& bus, SimImxBootRom& bootRom);
    ~SimImxUsb();
    SimImxUsb(const SimImxUsb&) = delete;
    SimImxUsb& operator=(const SimImxUsb&) = delete;

private:
    bool Control(const uint8_t* setup, std::vector<uint8_t>& data);
    void Serve();

    SimImxBootRom& bootRom_;
    SimUsbFaults faults_;
    std::shared_ptr<SimUsbNode> node_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::vector<uint8_t>> reports_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace qvsim
