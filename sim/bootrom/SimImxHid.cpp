/*
 * Presents the boot ROM to hidapi as a hidraw device emulated through umockdev. The constructor
 * connects the Device's ioctl, read and write handlers, then adds the device to the bus with a
 * callback that builds its sysfs record and keeps the node path. A write hands its output report
 * to SimImx_TakeReport and queues the input reports made from the answers. A read either takes the
 * front queued report at once, or is held with a timer until a write's reports arrive or the timer
 * fails it. One mutex guards the queue, the held read and the hold serial, which handlers and
 * timer callbacks share.
 */
#include "SimImxHid.h"

#include "SimImxReports.h"
#include "SimUsbBus.h"

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <linux/hidraw.h>
#include <mutex>
#include <sys/ioctl.h>
#include <vector>

namespace qvsim {

namespace {

constexpr uint16_t BUS_USB = 3;
constexpr const char* PRODUCT = "i.MX RT1050 boot ROM";

// Gives two lowercase hex digits per byte with no separator, so {0x06, 0xFF} gives "06ff". The
// digits buffer has room for the terminator that snprintf writes.
std::string _hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// One sysfs entry of umockdev's record: its path, then lines such as "E: KEY=value"; an attribute
// ("A:") ends with an escaped newline, as the kernel's files do.
std::string _entry(const std::string& path, std::initializer_list<std::string> lines) {
    std::string entry = "P: " + path + "\n";
    for (const std::string& line : lines) {
        entry += line + (line.starts_with("A: ") ? "\\n\n" : "\n");
    }
    // The blank line ends this entry in the record.
    return entry + "\n";
}

// The USB device, its HID interface, the HID device and its hidraw node, parents first. A plain file
// as the node, so that poll() always lets hidapi's read through to the handler.
SimUsbDeviceRecord _describe(const std::string& sysPath, uint8_t address) {
    const std::string name = "hidraw" + std::to_string(address);
    // The interface's name repeats the device's last path component with ":1.0" appended. For
    // example, ".../usb1/1-1" gives ".../usb1/1-1/1-1:1.0".
    const std::string interface = sysPath + "/" + sysPath.substr(sysPath.rfind('/') + 1) + ":1.0";
    const std::string hid = interface + "/0003:1FC9:0130.0001";
    const std::string number = std::to_string(address);
    char devnum[8];
    // DEVNUM is zero-padded to three digits (address 5 gives "005"), while the devnum attribute
    // and the node name stay unpadded.
    std::snprintf(devnum, sizeof devnum, "%03u", address);
    std::string record =
        _entry(sysPath, {"E: SUBSYSTEM=usb", "E: DEVTYPE=usb_device", "E: BUSNUM=001",
                         "E: DEVNUM=" + std::string(devnum), "A: idVendor=1fc9", "A: idProduct=0130",
                         "A: bcdDevice=0100", "A: manufacturer=qvsim", "A: product=" + std::string(PRODUCT),
                         "A: busnum=1", "A: devnum=" + number}) +
        _entry(interface, {"E: SUBSYSTEM=usb", "E: DEVTYPE=usb_interface", "A: bInterfaceNumber=00",
                           "A: bInterfaceClass=03"}) +
        _entry(hid, {"E: SUBSYSTEM=hid", "E: DRIVER=hid-generic", "E: HID_ID=0003:00001FC9:00000130",
                     "E: HID_NAME=qvsim " + std::string(PRODUCT),
                     "E: HID_UNIQ=", "H: report_descriptor=" + _hex(SimImx_ReportDescriptor())}) +
        // hidapi reads <hidraw>/device/uevent itself.
        _entry(hid + "/hidraw/" + name,
               {"N: " + name + "=00", "E: SUBSYSTEM=hidraw", "E: DEVNAME=/dev/" + name, "L: device=../../"});
    // The node takes its number from the bus address, so devices at different addresses get
    // different nodes.
    return {"/dev/" + name, record};
}

// Resolves the pointer held in the ioctl argument to a buffer of sizeof(T) and copies the value
// into it, then drops the reference the resolve returned. Returns false when the pointer cannot be
// resolved, and the caller then answers EFAULT.
template <typename T> bool _reply(UMockdevIoctlClient* client, const T& value) {
    UMockdevIoctlData* resolved =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(T), nullptr);
    if (resolved == nullptr) {
        return false;
    }
    std::memcpy(resolved->data, &value, sizeof(T));
    g_object_unref(resolved);
    return true;
}

// A client that is no longer connected is not completed.
void _complete(UMockdevIoctlClient* client, long result, int error) {
    if (umockdev_ioctl_client_get_connected(client)) {
        umockdev_ioctl_client_complete(client, result, error);
    }
}

} // namespace

// Held by a shared pointer, so signal handlers and hold timers can keep weak references to it that
// expire when the adapter goes.
class SimImxHid::Device : public std::enable_shared_from_this<Device> {
public:
    explicit Device(SimImxBootRom& bootRom) : bootRom_(bootRom), handler_(umockdev_ioctl_base_new()) {}
    ~Device();

    UMockdevIoctlBase* Handler() const { return handler_; }
    void Connect();

private:
    using Ref = std::weak_ptr<Device>;
    // What a hold timer carries: the device, held weakly, and the serial of the hold the timer was
    // started for.
    struct HeldRead {
        Ref device;
        unsigned serial;
    };

    template <void (Device::*HANDLE)(UMockdevIoctlClient*)>
    static int On(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* reference);
    static int EndHeldRead(void* held);

    void Ioctl(UMockdevIoctlClient* client);
    void Read(UMockdevIoctlClient* client);
    void Write(UMockdevIoctlClient* client);
    // With the lock held: the next report to a held read, if both are there.
    void Deliver();

    SimImxBootRom& bootRom_;
    UMockdevIoctlBase* handler_;
    std::mutex mutex_;
    std::deque<std::vector<uint8_t>> reports_;
    // The read waiting for a report, with a reference taken on it. At most one read is held at a
    // time.
    UMockdevIoctlClient* heldRead_ = nullptr;
    // Counts holds, so a timer started for an earlier hold that a report already answered cannot
    // end a later hold.
    unsigned holdSerial_ = 0;
};

SimImxHid::Device::~Device() {
    // A read still held is failed with ENODEV and its reference dropped before the handler is
    // released.
    if (heldRead_ != nullptr) {
        _complete(heldRead_, -1, ENODEV);
        g_object_unref(heldRead_);
    }
    g_object_unref(handler_);
}

void SimImxHid::Device::Connect() {
    // Each connection owns its own weak reference, which forget frees when GLib destroys the
    // connection's data.
    auto forget = [](gpointer reference, GClosure*) { delete static_cast<Ref*>(reference); };
    // umockdev's worker outlives the adapter a while, so its calls find the device only while it lives.
    g_signal_connect_data(handler_, "handle-ioctl", G_CALLBACK(On<&Device::Ioctl>), new Ref(weak_from_this()),
                          forget, GConnectFlags(0));
    g_signal_connect_data(handler_, "handle-read", G_CALLBACK(On<&Device::Read>), new Ref(weak_from_this()),
                          forget, GConnectFlags(0));
    g_signal_connect_data(handler_, "handle-write", G_CALLBACK(On<&Device::Write>), new Ref(weak_from_this()),
                          forget, GConnectFlags(0));
}

template <void (SimImxHid::Device::*HANDLE)(UMockdevIoctlClient*)>
int SimImxHid::Device::On(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* reference) {
    // A live device takes the request, and one already gone answers ENODEV. Returning TRUE marks
    // the request as handled.
    if (auto device = static_cast<Ref*>(reference)->lock()) {
        ((*device).*HANDLE)(client);
    } else {
        _complete(client, -1, ENODEV);
    }
    return TRUE;
}

void SimImxHid::Device::Ioctl(UMockdevIoctlClient* client) {
    bool answered = false;
    switch (umockdev_ioctl_client_get_request(client)) {
    case HIDIOCGRDESCSIZE:
        // HIDIOCGRDESCSIZE answers with an int, hence the cast of the descriptor's size.
        answered = _reply(client, static_cast<int>(SimImx_ReportDescriptor().size()));
        break;
    case HIDIOCGRDESC: {
        // The struct is zeroed first, so the bytes of value past the descriptor go out as zeros.
        // The descriptor must fit in value.
        hidraw_report_descriptor descriptor{};
        descriptor.size = static_cast<uint32_t>(SimImx_ReportDescriptor().size());
        std::copy(SimImx_ReportDescriptor().begin(), SimImx_ReportDescriptor().end(), descriptor.value);
        answered = _reply(client, descriptor);
        break;
    }
    case HIDIOCGRAWINFO:
        // The vendor and product fields of hidraw_devinfo are signed 16-bit, hence the casts.
        answered = _reply(client, hidraw_devinfo{BUS_USB, static_cast<int16_t>(VENDOR_ID),
                                                 static_cast<int16_t>(PRODUCT_ID)});
        break;
    default:
        // Any other request answers ENOTTY, as a device does for an ioctl it does not support.
        _complete(client, -1, ENOTTY);
        return;
    }
    _complete(client, answered ? 0 : -1, answered ? 0 : EFAULT);
}

void SimImxHid::Device::Read(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    // A second read while one is held is refused with EBUSY rather than queued.
    if (heldRead_ != nullptr) {
        _complete(client, -1, EBUSY);
        return;
    }
    // The reference keeps the client alive until Deliver, the hold timer or the destructor
    // completes it.
    heldRead_ = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    if (reports_.empty()) {
        // The timer carries a weak device reference and this hold's serial, so it does nothing
        // once the device is gone or the hold has been answered. The unref that follows drops only
        // this function's reference, while the attached context keeps the source.
        GSource* timer = g_timeout_source_new(READ_HOLD_MS);
        g_source_set_callback(timer, EndHeldRead, new HeldRead{weak_from_this(), ++holdSerial_},
                              [](gpointer held) { delete static_cast<HeldRead*>(held); });
        // The worker thread's own context, so the answer comes from where umockdev expects it.
        g_source_attach(timer, g_main_context_get_thread_default());
        g_source_unref(timer);
        return;
    }
    // When reports are already waiting, the read is answered at once and no timer is started.
    Deliver();
}

int SimImxHid::Device::EndHeldRead(void* data) {
    auto* held = static_cast<HeldRead*>(data);
    auto device = held->device.lock();
    if (!device) {
        return G_SOURCE_REMOVE;
    }
    std::lock_guard lock(device->mutex_);
    // Only the hold this timer was started for is ended. Both paths return G_SOURCE_REMOVE, so the
    // timer fires only once.
    if (device->heldRead_ != nullptr && device->holdSerial_ == held->serial) {
        _complete(device->heldRead_, -1, EAGAIN);
        g_object_unref(device->heldRead_);
        device->heldRead_ = nullptr;
    }
    return G_SOURCE_REMOVE;
}

void SimImxHid::Device::Write(UMockdevIoctlClient* client) {
    UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
    const uint8_t* bytes = argument->data;
    size_t count = argument->data_len;
    std::vector<SimImxAnswer> answers;
    // The boot ROM runs before the lock is taken. A report it does not take answers EINVAL and
    // queues nothing.
    if (!SimImx_TakeReport(bootRom_, bytes, count, answers)) {
        _complete(client, -1, EINVAL);
        return;
    }
    std::lock_guard lock(mutex_);
    // All the answers' reports are queued in order before any is delivered.
    for (std::vector<uint8_t>& report : SimImx_InputReports(answers)) {
        reports_.push_back(std::move(report));
    }
    // The write completes with its full count before Deliver may answer a held read with the first
    // new report.
    _complete(client, static_cast<long>(count), 0);
    Deliver();
}

void SimImxHid::Device::Deliver() {
    if (heldRead_ == nullptr || reports_.empty()) {
        return;
    }
    UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(heldRead_);
    std::vector<uint8_t>& report = reports_.front();
    // A read too short for the report takes its beginning, as from hidraw.
    size_t count = std::min<size_t>(report.size(), argument->data_len);
    umockdev_ioctl_data_update(argument, 0, report.data(), count);
    // The report is popped whole, so any part a short read could not take is dropped rather than
    // kept for the next read.
    reports_.pop_front();
    _complete(heldRead_, static_cast<long>(count), 0);
    g_object_unref(heldRead_);
    // Clearing the held read lets the next read be held or served.
    heldRead_ = nullptr;
}

SimImxHid::SimImxHid(SimUsbBus& bus, SimImxBootRom& bootRom) : device_(std::make_shared<Device>(bootRom)) {
    device_->Connect();
    // The bus calls back with the device's sysfs path and address, and the callback records the
    // node path the adapter reports as DevicePath().
    bus.AddDevice(device_->Handler(), [this](const std::string& sysPath, uint8_t address) {
        SimUsbDeviceRecord device = _describe(sysPath, address);
        devicePath_ = device.devicePath;
        return device;
    });
}

SimImxHid::~SimImxHid() = default;

} // namespace qvsim
