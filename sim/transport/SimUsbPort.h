#pragma once

#include "SimDevice.h"
#include "SimUsbDescriptors.h"
#include "SimUsbFaults.h"
#include "SimUsbNode.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvsim {

// What a port needs of the bus it sits on: its place in the sysfs tree, a free device number, and the
// bus's notice of the port's node coming and going.
class SimUsbPortHost {
public:
    static constexpr uint8_t BUS_NUMBER = 1;

    virtual std::string SysPath(unsigned port) const = 0;
    virtual uint8_t NextAddress() = 0;
    // Makes the node's device appear on the bus (umockdev sends the "add" event), or go with a "remove".
    virtual void Add(const SimUsbNode& node) = 0;
    virtual void Remove(const SimUsbNode& node) = 0;

protected:
    ~SimUsbPortHost() = default;
};

// How a device is plugged in.
struct SimUsbPlug {
    SimUsbIdentity identity;
    // The product id while the device's loader runs.
    uint16_t loaderProductId = 0;
    // Asked whenever the device comes back after the model restarted it: true when its loader runs.
    std::function<bool()> runsLoader;

    // A family device as its identity describes it; its loader sets SIM_USB_LOADER_PRODUCT_BIT.
    static SimUsbPlug Of(const SimIdentity& identity);
};

// What the port has been through.
struct SimUsbRecord {
    unsigned enumerations = 0;
    uint8_t address = 0;        // the device number, 0 while unplugged
    uint16_t productId = 0;     // of the present or the last enumeration
    size_t openDescriptors = 0; // on the present enumeration
    unsigned haltsCleared = 0;
    std::vector<size_t> outTransfers; // the length of every bulk OUT transfer, in order
};

// One device on the emulated bus, at a fixed port. Each time it is plugged in it enumerates afresh,
// with a new device number and a new usbfs node; the host's bytes reach the device model through a
// connection of that enumeration, fed from the port's own thread, so a delayed reply holds up no
// other device. When the model ends the connection (a device restarting, its loader starting) the
// port lets the host read what was already sent, unplugs and plugs the device in again, with the
// loader's product id when `runsLoader` says so. Unplugging ends the host's transfers in flight
// with -ENODEV and sends a "remove" event. The device must outlive the port.
class SimUsbPort : public SimWire {
public:
    SimUsbPort(SimUsbPortHost& bus, SimDevice& device, const SimUsbPlug& plug, unsigned number);
    ~SimUsbPort() override;
    SimUsbPort(const SimUsbPort&) = delete;
    SimUsbPort& operator=(const SimUsbPort&) = delete;

    // Enumerates the device (nothing when it is plugged in already): with the product id given, or
    // the one the device's state calls for.
    void Plug(std::optional<uint16_t> productId = {});
    void Unplug();
    SimUsbFaults& Faults() { return faults_; }

    SimUsbRecord Record() const;
    // Waits until the condition holds for the record; false after the time.
    bool WaitFor(const std::function<bool(const SimUsbRecord&)>& condition,
                 std::chrono::milliseconds time) const;

    // Unplugs for good and joins the thread.
    void Stop();

    bool Write(const uint8_t* bytes, size_t count) override;
    void Drop() override;

private:
    void Serve();
    void Restart();
    SimUsbNode::Hooks Hooks();
    // With mutex_ held.
    SimUsbRecord Snapshot() const;
    std::shared_ptr<SimConnection> CloseConnection();

    SimUsbPortHost& bus_;
    SimDevice& device_;
    const SimUsbPlug plug_;
    const unsigned number_;
    SimUsbFaults faults_;

    // Held while the device is plugged in or out, and while bytes are fed to its connection.
    std::mutex plugMutex_;
    std::list<std::shared_ptr<SimUsbNode>> nodes_; // every enumeration's, for descriptors still open

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Set while holding both mutexes; read under either.
    std::shared_ptr<SimConnection> connection_;
    SimUsbNode* node_ = nullptr;
    std::vector<uint8_t> out_;
    std::map<const SimUsbNode*, SimUsbNodeState> states_;
    bool unplugging_ = false;
    bool restart_ = false;
    bool stopping_ = false;
    SimUsbRecord record_;
    std::thread thread_;
};

} // namespace qvsim
