#ifndef TESTS_E2E_FLEETDEVICES_H
#define TESTS_E2E_FLEETDEVICES_H

#include "NetworkDevice.h"
#include "SimUpgradeEntity.h"
#include "SimUsbBus.h"
#include "UpdateRig.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

// How the updater reaches a device of the fleet: on the namespace's network, on the emulated USB bus, or
// through the router's link as a module behind it.
enum class FleetWay { TCPIP, USB, ROUTED };

// The word for the way in the updater's summary and document: a routed module is reached on its
// router's I2C bus.
std::string FleetWay_Transport(FleetWay way);

// One device of the fleet.
struct FleetMember {
    uint32_t serial;
    FleetWay way;
    std::string model; // as the -D table names it
    // The simulated device whose connections carry the member's packets: the router for a routed module.
    qvsim::SimDevice* device;
    qvsim::SimModule* module;
    std::shared_ptr<qvsim::SimUpgradeEntity> upgrade;
};

// Sixteen simulated devices with upgrade entities, each with its own serial number and model: eight on the
// namespace's network, four on an emulated USB bus (only there), and four modules behind a router of their
// own, which is on the network too and is none of the sixteen. A device that reboots holding a build's
// image, personalised for it, reports that build from then on, as a device running new firmware does.
// Needs a private network namespace and umockdev's preload (the bus throws qvsim::SimUsbUnavailable).
class FleetDevices {
public:
    static constexpr size_t COUNT = 16;
    // The build every device reports before its first update.
    static constexpr uint32_t FIRST_BUILD = 100;

    FleetDevices();
    FleetDevices(const FleetDevices&) = delete;
    FleetDevices& operator=(const FleetDevices&) = delete;

    const std::vector<FleetMember>& Members() const { return members_; }
    const FleetMember& Member(uint32_t serial) const;
    // The first member reached that way.
    const FleetMember& First(FleetWay way) const;
    uint32_t RouterSerial() const { return router_.device.Identity().serialNumber; }
    // The router's own upgrade entity: no fleet command names the router, so it stays untouched.
    const qvsim::SimUpgradeEntity& RouterUpgrade() const { return *routerUpgrade_; }

    // The build the member reports, and makes it report another.
    uint32_t RunningBuild(const FleetMember& member) const;
    void SetRunningBuild(const FleetMember& member, uint32_t build) const;
    // Makes the member report `build` after any reboot that leaves `flash` in it.
    void KnowImage(const FleetMember& member, uint32_t build, const Flash& flash);

    // The member's device goes away for good: its TCP/IP server and discovery answers stop, or it is
    // unplugged from the bus. A routed module cannot go alone.
    void Vanish(const FleetMember& member);

    // The updater's arguments naming devices: "-d S1,...,Sn", with "-r ROUTER" when a module is among them.
    std::vector<std::string> DeviceArguments(const std::vector<uint32_t>& serials) const;
    std::vector<uint32_t> Serials() const;

private:
    struct UsbDevice {
        explicit UsbDevice(const DeviceSetup& setup);
        qvsim::SimDevice device;
        qvsim::SimEntities entities;
    };

    void Add(FleetWay way, qvsim::SimDevice& device, qvsim::SimModule& module, qvsim::SimEntities& entities,
             const qvsim::SimUpgradeSettings& settings);
    void Rebooted(uint32_t serial, const qvsim::SimFlash& flash) const;

    std::vector<std::unique_ptr<NetworkDevice>> network_;
    NetworkDevice router_;
    std::shared_ptr<qvsim::SimUpgradeEntity> routerUpgrade_;
    std::vector<qvsim::SimRouter::Child> children_;
    std::vector<std::unique_ptr<UsbDevice>> usb_;
    // The devices outlive the bus.
    qvsim::SimUsbBus bus_;
    std::map<uint32_t, qvsim::SimUsbPort*> ports_;
    std::vector<FleetMember> members_;

    mutable std::mutex imagesMutex_;
    std::map<uint32_t, std::map<uint32_t, Flash>> images_; // by serial, then build
};

} // namespace qvtest

#endif
