#pragma once

#include "SimDevice.h"
#include "SimPty.h"
#include "SimUsbPort.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace qvsim {

// Thrown where USB cannot be emulated: the process does not run under umockdev's preload.
class SimUsbUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A device that a simulator describes itself: its node and umockdev's record of it and its children.
struct SimUsbDeviceRecord {
    std::string devicePath;
    std::string record;
};

// An emulated USB bus: a umockdev testbed (a private /sys and /dev under a temporary directory, which
// the testbed names in UMOCKDEV_DIR) with simulated devices plugged into its ports. libusb finds them
// in any process that runs under umockdev's preload with that UMOCKDEV_DIR: this one (which must run
// under the preload itself, or its hotplug events reach nobody; see SimUsbRig.h) and the children it
// starts. One bus per process at a time. The destructor unplugs every device and removes the tree;
// the devices must outlive the bus.
class SimUsbBus final : public SimUsbPortHost {
public:
    // Throws SimUsbUnavailable.
    SimUsbBus();
    ~SimUsbBus();
    SimUsbBus(const SimUsbBus&) = delete;
    SimUsbBus& operator=(const SimUsbBus&) = delete;

    // Plugs a device into a new port and enumerates it.
    SimUsbPort& Plug(SimDevice& device, const SimUsbPlug& plug);
    SimUsbPort& Plug(SimDevice& device) { return Plug(device, SimUsbPlug::Of(device.Identity())); }

    // Serves a device behind its kernel-driver node "/dev/quorvanta.%08X", a raw terminal that exists
    // only in this bus's tree: a process under the preload opens it by that name, the machine's /dev
    // stays untouched. The adapter must go before the bus.
    std::unique_ptr<SimPty> ServeKernelNode(SimDevice& device);

    // Adds a device that a simulator describes itself, in a new port: `describe` gets the port's sysfs
    // path and a free device number; `handler` answers the requests to the node it names. The device
    // stays until the bus goes. Throws std::runtime_error.
    void
    AddDevice(UMockdevIoctlBase* handler,
              const std::function<SimUsbDeviceRecord(const std::string& sysPath, uint8_t address)>& describe);

    // Adds a usbfs node that a simulator serves itself, in a new port: `make` gets the port's sysfs path
    // and a free device number. The node stays on the bus until the bus goes; whoever made it retires
    // it before what its hooks reach goes. Throws std::runtime_error.
    void AddNode(
        const std::function<std::shared_ptr<SimUsbNode>(const std::string& sysPath, uint8_t address)>& make);

    // The directory that stands for / in the emulated tree.
    const std::string& Root() const { return root_; }

private:
    std::string SysPath(unsigned port) const override;
    uint8_t NextAddress() override;
    void Add(const SimUsbNode& node) override;
    void Remove(const SimUsbNode& node) override;
    void Attach(const std::string& devicePath, UMockdevIoctlBase* handler, const std::string& record);

    UMockdevTestbed* testbed_;
    std::string root_;
    std::mutex mutex_;
    unsigned lastPort_ = 0;
    uint8_t lastAddress_ = 1;
    std::set<uint8_t> addresses_;
    std::set<std::string> attached_; // the nodes with a handler, current or of an earlier enumeration
    std::list<std::unique_ptr<SimUsbPort>> ports_;
};

} // namespace qvsim
