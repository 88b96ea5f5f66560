#pragma once

#include "SimImxBootRom.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qvsim {

class SimUsbBus;

// Serves an i.MX boot ROM on an emulated USB bus as its HID device, behind a hidraw node as hidapi's
// hidraw back end uses it, with the reports of SimImxReports.h. A read with no report to give is held for
// READ_HOLD_MS and then fails with EAGAIN, which hidapi reports as a time-out; a report that comes meanwhile
// ends it at once. The device stays on the bus until the bus goes; once the adapter is gone, it fails every
// request with ENODEV. The boot ROM must outlive the adapter. Throws std::runtime_error when the device
// cannot be added.
class SimImxHid {
public:
    static constexpr uint16_t VENDOR_ID = 0x1FC9;
    static constexpr uint16_t PRODUCT_ID = 0x0130;
    static constexpr unsigned READ_HOLD_MS = 10;

    SimImxHid(SimUsbBus& bus, SimImxBootRom& bootRom);
    ~SimImxHid();
    SimImxHid(const SimImxHid&) = delete;
    SimImxHid& operator=(const SimImxHid&) = delete;

    const std::string& DevicePath() const { return devicePath_; }

private:
    class Device;

    std::shared_ptr<Device> device_;
    std::string devicePath_;
};

} // namespace qvsim
