/*
 * Builds a simulated fleet for updater tests: a router with four modules behind it, eight TCP/IP
 * devices and four USB devices. Add gives each of these sixteen members an upgrade entity and an
 * entry in members_. The router gets an upgrade entity too, but it is no member, so Member, First,
 * Serials and DeviceArguments never hand it out. Tests register through KnowImage the flash each
 * build leaves. When a member reboots, Rebooted compares its flash with those images and sets the
 * running build that RunningBuild reports. Vanish takes a TCP/IP or USB member off its transport.
 */
#include "FleetDevices.h"

#include "aDefs.h"

#include <stdexcept>

namespace qvtest {

namespace {

// Module address shared by the router and every directly reached device; modules behind the router
// start at FIRST_CHILD_ADDRESS and step by two, giving 10, 12, 14 and 16.
constexpr uint8_t DIRECT_ADDRESS = 2;
constexpr uint8_t FIRST_CHILD_ADDRESS = 10;
// Serials count up from these bases, so the TCP/IP members run from F1EE7A01 to F1EE7A08; the
// router's own serial stands apart at F1EE7D00.
constexpr uint32_t FIRST_TCPIP_SERIAL = 0xF1EE7A01;
constexpr uint32_t FIRST_USB_SERIAL = 0xF1EE7B01;
constexpr uint32_t FIRST_ROUTED_SERIAL = 0xF1EE7C01;
constexpr uint32_t ROUTER_SERIAL = 0xF1EE7D00;
// Sixteen members in all; the router is not counted.
constexpr size_t TCPIP_COUNT = 8;
constexpr size_t USB_COUNT = 4;
constexpr size_t ROUTED_COUNT = 4;
// Two models of each way, so that a file sent to the wrong device is refused for its model, or shows in
// the flash of a device of the same model.
constexpr uint8_t TCPIP_MODELS[] = {13, 5};   // USBSwitch, USBHub3p
constexpr uint8_t USB_MODELS[] = {13, 14};    // USBSwitch, USBHub3c
constexpr uint8_t ROUTED_MODELS[] = {18, 19}; // IOModule, RelayModule
constexpr uint8_t ROUTER_MODEL = 16;          // EtherRouter
// Firmware 2.11.BUILD: major, minor, then the build in the low 24 bits.
constexpr uint32_t VERSION_2_11 = 0x2B000000;
// SetRunningBuild keeps only these low bits of a build in the version, while identity.build keeps
// the whole value.
constexpr uint32_t VERSION_BUILD_MASK = 0x00FFFFFF;

// Version and build both start at FIRST_BUILD, so a fresh device runs 2.11 with that build.
DeviceSetup _setup(uint32_t serial, uint8_t address, uint8_t model, const std::string& name) {
    return {serial, address, model, VERSION_2_11 | FleetDevices::FIRST_BUILD, FleetDevices::FIRST_BUILD,
            name};
}

// For example, i = 2 gives serial F1EE7C03 at address 14 with model 18, named "fleet module 3".
std::vector<DeviceSetup> _children() {
    std::vector<DeviceSetup> children;
    for (size_t i = 0; i < ROUTED_COUNT; ++i)
        children.push_back(_setup(FIRST_ROUTED_SERIAL + uint32_t(i), uint8_t(FIRST_CHILD_ADDRESS + 2 * i),
                                  ROUTED_MODELS[i % 2], "fleet module " + std::to_string(i + 1)));
    return children;
}

} // namespace

// Routed members report I2C; TCPIP, and any value outside the three cases, falls through to the
// last return.
std::string FleetWay_Transport(FleetWay way) {
    switch (way) {
    case FleetWay::USB:
        return "USB";
    case FleetWay::ROUTED:
        return "I2C";
    case FleetWay::TCPIP:
        break;
    }
    return "TCPIP";
}

// A device with only its simulated identity and entities; the constructor plugs it into bus_ to
// make it reachable.
FleetDevices::UsbDevice::UsbDevice(const DeviceSetup& setup)
    : device(NetworkDevice::Identity(setup)),
      entities(qvsim::SimEntities::Install(device.Module(), NetworkDevice::Settings(setup))) {}

// The router's upgrade entity is installed here rather than through Add, so it gets no reboot
// callback and no member entry.
FleetDevices::FleetDevices() : router_(_setup(ROUTER_SERIAL, DIRECT_ADDRESS, ROUTER_MODEL, "fleet router")) {
    routerUpgrade_ =
        qvsim::SimUpgradeEntity::Install(router_.device.Module(), *router_.entities.info, UpgradeSettings());
    for (size_t i = 0; i < TCPIP_COUNT; ++i) {
        network_.push_back(std::make_unique<NetworkDevice>(_setup(FIRST_TCPIP_SERIAL + uint32_t(i),
                                                                  DIRECT_ADDRESS, TCPIP_MODELS[i % 2],
                                                                  "fleet tcpip " + std::to_string(i + 1))));
        // Devices are held by unique_ptr, so the device and module pointers Add stores stay valid
        // as network_ grows.
        NetworkDevice& added = *network_.back();
        Add(FleetWay::TCPIP, added.device, added.device.Module(), added.entities, UpgradeSettings());
    }
    for (size_t i = 0; i < USB_COUNT; ++i) {
        usb_.push_back(
            std::make_unique<UsbDevice>(_setup(FIRST_USB_SERIAL + uint32_t(i), DIRECT_ADDRESS,
                                               USB_MODELS[i % 2], "fleet usb " + std::to_string(i + 1))));
        UsbDevice& added = *usb_.back();
        Add(FleetWay::USB, added.device, added.device.Module(), added.entities, UpgradeSettings());
        // It comes back as its loader while the loader runs.
        qvsim::SimUsbPlug plug = qvsim::SimUsbPlug::Of(added.device.Identity());
        // Captures the upgrade entity that Add has just appended, so Add must run before the plug
        // is built.
        plug.runsLoader = [entity = members_.back().upgrade] {
            return entity->CurrentPhase() == qvsim::SimUpgradeEntity::Phase::Loader;
        };
        // Vanish looks up this port by serial.
        ports_[members_.back().serial] = &bus_.Plug(added.device, plug);
    }
    children_ = router_.AddChildren(_children());
    // Each child's member holds router_.device as its device, because it is reached through the
    // router, together with its own module.
    for (qvsim::SimRouter::Child& child : children_)
        Add(FleetWay::ROUTED, router_.device, *child.module, child.entities, RoutedUpgradeSettings());
}

void FleetDevices::Add(FleetWay way, qvsim::SimDevice& device, qvsim::SimModule& module,
                       qvsim::SimEntities& entities, const qvsim::SimUpgradeSettings& settings) {
    const qvsim::SimIdentity identity = module.Identity();
    auto upgrade = qvsim::SimUpgradeEntity::Install(module, *entities.info, settings);
    // Each time this entity reboots, the callback runs Rebooted with the module's serial.
    upgrade->OnReboot(
        [this, serial = identity.serialNumber](const qvsim::SimFlash& flash) { Rebooted(serial, flash); });
    members_.push_back(
        {identity.serialNumber, way, aDefs_GetModelName(identity.model), &device, &module, upgrade});
}

const FleetMember& FleetDevices::Member(uint32_t serial) const {
    for (const FleetMember& member : members_)
        if (member.serial == serial)
            return member;
    // An unknown serial throws rather than yielding a fallback member.
    throw std::out_of_range("no device " + Hex(serial) + " in the fleet");
}

const FleetMember& FleetDevices::First(FleetWay way) const {
    // Returns the earliest added member of that way; for TCPIP that is F1EE7A01.
    for (const FleetMember& member : members_)
        if (member.way == way)
            return member;
    throw std::out_of_range("no device of that way in the fleet");
}

uint32_t FleetDevices::RunningBuild(const FleetMember& member) const {
    return member.module->Identity().build;
}

void FleetDevices::SetRunningBuild(const FleetMember& member, uint32_t build) const {
    qvsim::SimIdentity identity = member.module->Identity();
    identity.build = build;
    // Example: build 0x01000005 sets version 0x2B000005, while the build stays 0x01000005.
    identity.firmwareVersion = VERSION_2_11 | (build & VERSION_BUILD_MASK);
    member.module->SetIdentity(identity);
}

void FleetDevices::KnowImage(const FleetMember& member, uint32_t build, const Flash& flash) {
    // Guarded because Rebooted reads images_ on a device's thread; a second image for the same
    // build replaces the first.
    std::lock_guard lock(imagesMutex_);
    images_[member.serial][build] = flash;
}

// On the device's thread, with its upgrade entity busy: only the module's identity is touched.
void FleetDevices::Rebooted(uint32_t serial, const qvsim::SimFlash& flash) const {
    std::lock_guard lock(imagesMutex_);
    auto known = images_.find(serial);
    // A device with no registered images keeps the identity it has.
    if (known == images_.end())
        return;
    for (const auto& [build, image] : known->second)
        if (image == flash.Segments())
            SetRunningBuild(Member(serial), build);
}

void FleetDevices::Vanish(const FleetMember& member) {
    switch (member.way) {
    case FleetWay::USB:
        // at throws for a serial that has no USB port.
        ports_.at(member.serial)->Unplug();
        return;
    case FleetWay::TCPIP:
        // Stops both the responder and the server of the network device whose address matches the
        // member's device.
        for (const std::unique_ptr<NetworkDevice>& device : network_)
            if (&device->device == member.device) {
                device->responder->Stop();
                device->server.Stop();
            }
        return;
    case FleetWay::ROUTED:
        throw std::invalid_argument("a module behind a router goes only with its router");
    }
}

std::vector<uint32_t> FleetDevices::Serials() const {
    std::vector<uint32_t> serials;
    for (const FleetMember& member : members_)
        serials.push_back(member.serial);
    return serials;
}

std::vector<std::string> FleetDevices::DeviceArguments(const std::vector<uint32_t>& serials) const {
    std::string list;
    bool routed = false;
    for (uint32_t serial : serials) {
        // Serials are joined as their Hex texts with commas; an empty input leaves an empty list
        // after -d.
        list += (list.empty() ? "" : ",") + Hex(serial);
        routed = routed || Member(serial).way == FleetWay::ROUTED;
    }
    std::vector<std::string> arguments = {"-d", list};
    // -r with the router's serial is added once if any listed member is routed.
    if (routed)
        arguments.insert(arguments.end(), {"-r", Hex(RouterSerial())});
    return arguments;
}

} // namespace qvtest
