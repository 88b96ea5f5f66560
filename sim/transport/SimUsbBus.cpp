#include "SimUsbBus.h"

#include "SimUsbRig.h"

#include <umockdev.h>

#include <cstdio>
#include <sys/stat.h>

namespace qvsim {

namespace {

constexpr const char* HOST_CONTROLLER = "/devices/pci0000:00/0000:00:14.0/usb1";
// Device numbers 1 (the root hub) and above 127 are not given to devices.
constexpr uint8_t FIRST_ADDRESS = 2;
constexpr uint8_t LAST_ADDRESS = 127;

std::string _take_error(GError*& error) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

} // namespace

SimUsbBus::SimUsbBus() {
    if (!SimUsb_PreloadActive()) {
        throw SimUsbUnavailable(std::string("USB cannot be emulated: this process does not run under ") +
                                SimUsb_PreloadLibrary());
    }
    testbed_ = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
}

SimUsbBus::~SimUsbBus() {
    // Stopped ports retire their nodes, so umockdev's worker, which ends on its own time after the
    // testbed, reaches nothing that is gone.
    ports_.clear();
    g_object_unref(testbed_);
}

SimUsbPort& SimUsbBus::Plug(SimDevice& device, const SimUsbPlug& plug) {
    unsigned number = 0;
    SimUsbPort* port = nullptr;
    {
        std::lock_guard lock(mutex_);
        number = ++lastPort_;
        port = ports_.emplace_back(std::make_unique<SimUsbPort>(*this, device, plug, number)).get();
    }
    port->Plug();
    return *port;
}

std::unique_ptr<SimPty> SimUsbBus::ServeKernelNode(SimDevice& device) {
    std::string directory = root_ + "/dev";
    ::mkdir(directory.c_str(), 0755);
    char name[32];
    std::snprintf(name, sizeof name, "/quorvanta.%08X", device.Identity().serialNumber);
    return std::make_unique<SimPty>(device, directory + name);
}

std::string SimUsbBus::SysPath(unsigned port) const {
    return std::string(HOST_CONTROLLER) + "/" + std::to_string(BUS_NUMBER) + "-" + std::to_string(port);
}

uint8_t SimUsbBus::NextAddress() {
    std::lock_guard lock(mutex_);
    // Never the number of a device still plugged in, and not one just used, so a host that kept a
    // device from an earlier enumeration does not mistake the new one for it.
    do {
        lastAddress_ = lastAddress_ == LAST_ADDRESS ? FIRST_ADDRESS : static_cast<uint8_t>(lastAddress_ + 1);
    } while (addresses_.count(lastAddress_) != 0);
    addresses_.insert(lastAddress_);
    return lastAddress_;
}

void SimUsbBus::AddDevice(UMockdevIoctlBase* handler,
                          const std::function<SimUsbDeviceRecord(const std::string&, uint8_t)>& describe) {
    unsigned number = 0;
    {
        std::lock_guard lock(mutex_);
        number = ++lastPort_;
    }
    SimUsbDeviceRecord device = describe(SysPath(number), NextAddress());
    std::lock_guard lock(mutex_);
    Attach(device.devicePath, handler, device.record);
}

void SimUsbBus::AddNode(const std::function<std::shared_ptr<SimUsbNode>(const std::string&, uint8_t)>& make) {
    unsigned number = 0;
    {
        std::lock_guard lock(mutex_);
        number = ++lastPort_;
    }
    Add(*make(SysPath(number), NextAddress()));
}

void SimUsbBus::Add(const SimUsbNode& node) {
    std::lock_guard lock(mutex_);
    Attach(node.DevicePath(), node.Handler(), node.Record());
}

void SimUsbBus::Attach(const std::string& devicePath, UMockdevIoctlBase* handler, const std::string& record) {
    GError* error = nullptr;
    // A device number comes round again only after every other (NextAddress): the node that had it last
    // is long gone, but its handler still holds the path until it is detached.
    if (attached_.count(devicePath) != 0 &&
        !umockdev_testbed_detach_ioctl(testbed_, devicePath.c_str(), &error)) {
        throw std::runtime_error("cannot free " + devicePath + ": " + _take_error(error));
    }
    attached_.erase(devicePath);
    // The handler first: the node must answer as soon as the device appears.
    if (!umockdev_testbed_attach_ioctl(testbed_, devicePath.c_str(), handler, &error) ||
        !umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        throw std::runtime_error("cannot add " + devicePath + ": " + _take_error(error));
    }
    attached_.insert(devicePath);
}

void SimUsbBus::Remove(const SimUsbNode& node) {
    std::lock_guard lock(mutex_);
    std::string sysPath = "/sys" + node.SysPath();
    // Removing the device sends no event of its own.
    umockdev_testbed_uevent(testbed_, sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, sysPath.c_str());
    addresses_.erase(node.Address());
}

} // namespace qvsim
