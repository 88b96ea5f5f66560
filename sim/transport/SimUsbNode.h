#pragma once

#include "SimUsbDescriptors.h"
#include "SimUsbFaults.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// umockdev's types, so that users of the rig need no GLib headers.
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct _GSource GSource;

namespace qvsim {

// What a node tells its port whenever it changes.
struct SimUsbNodeState {
    size_t openDescriptors = 0;
    size_t unreadBytes = 0; // device bytes that no IN transfer has taken yet
    unsigned haltsCleared = 0;
};

// One enumeration of a device: its usbfs node /dev/bus/usb/BBB/DDD as libusb uses it. umockdev
// hands the node's requests over on its worker thread; the node answers them from the descriptors
// and carries the transfers of the endpoints its configuration names, bulk or interrupt, each only as
// its own type: OUT bytes go to the `out` hook, the device's bytes (Send, SendTransfer) fill the IN
// transfers in the order the host submitted them. Requests on the default endpoint other than for
// the device's descriptors go to the `control` hook. A finished transfer waits to be reaped in
// a queue of the open descriptor (umockdev client) that submitted it, so one descriptor never reaps
// another's. Once removed, the transfers in flight end with -ENODEV and every other request fails
// with ENODEV, as after an unplug. Thread-safe. umockdev's calls reach the node only while it lives;
// once retired it calls no hook any more.
class SimUsbNode : public std::enable_shared_from_this<SimUsbNode> {
public:
    struct Hooks {
        std::function<void(std::vector<uint8_t>)> out;
        // Called, when given, with the node's lock held; must not call back into the node.
        std::function<void(const SimUsbNode&, const SimUsbNodeState&)> changed;
        // A request on the default endpoint the node does not answer itself: its 8-byte setup packet
        // and its data stage, which the hook fills for a request to the host (the host takes at most
        // what it asked for). False stalls the request, as does a node without the hook. Called with
        // the node's lock held; must not call back into the node.
        std::function<bool(const uint8_t* setup, std::vector<uint8_t>& data)> control = nullptr;
    };

    static std::shared_ptr<SimUsbNode> Make(const SimUsbIdentity& identity, std::string sysPath, uint8_t bus,
                                            uint8_t address, SimUsbFaults& faults, Hooks hooks);
    ~SimUsbNode();
    SimUsbNode(const SimUsbNode&) = delete;
    SimUsbNode& operator=(const SimUsbNode&) = delete;

    UMockdevIoctlBase* Handler() const { return handler_; }
    const std::string& SysPath() const { return sysPath_; }
    const std::string& DevicePath() const { return devicePath_; }
    uint8_t Address() const { return address_; }
    // The sysfs entry umockdev builds the device from.
    std::string Record() const;

    // Bytes from the device to the host.
    void Send(const uint8_t* bytes, size_t count);
    // Bytes from the device to the host that end the IN transfer they go in, as a short packet does: the
    // transfer takes no more than these, however large its buffer. A device sends one way or the other.
    void SendTransfer(const uint8_t* bytes, size_t count);
    void Remove();
    // From now on no hook is called; what the hooks reach may go.
    void Retire();

private:
    struct Unref {
        void operator()(void* object) const;
    };
    using UrbRef = std::unique_ptr<UMockdevIoctlData, Unref>;
    struct PendingIn {
        UMockdevIoctlClient* client;
        UrbRef urb;
    };
    // An open descriptor: umockdev's client, held so that its address stays its own, and the URBs it
    // has yet to reap.
    struct Client {
        std::unique_ptr<UMockdevIoctlClient, Unref> ref;
        std::deque<UrbRef> reapable;
    };

    SimUsbNode(const SimUsbIdentity& identity, std::string sysPath, uint8_t bus, uint8_t address,
               SimUsbFaults& faults, Hooks hooks);

    // Each with a std::weak_ptr to the node.
    static int OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* reference);
    static void OnConnected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* reference);
    static int ScanForClosed(void* reference);
    static int ReleaseHeldReap(void* held);

    void ForgetClosed();
    void Request(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* argument);
    void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* argument);
    void SubmitBulk(UMockdevIoctlClient* client, UrbRef urb);
    void Reap(UMockdevIoctlClient* client);
    void HoldReap(UMockdevIoctlClient* client);
    void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* argument);
    int Claim(UMockdevIoctlClient* client, unsigned interface);
    int Release(UMockdevIoctlClient* client, unsigned interface);
    int ClearHalt(unsigned endpoint);
    void AnswerControl(UrbRef& urb) const;
    // The URB type that the configuration's endpoint takes, or none for an endpoint it does not name.
    std::optional<unsigned char> EndpointType(unsigned char endpoint) const;
    // The status a new transfer in that direction ends with before it moves any data: 0 or a fault.
    int TransferFault(SimUsbDirection direction);
    void Complete(UMockdevIoctlClient* client, UrbRef urb);
    void Queue(const uint8_t* bytes, size_t count, bool transfer);
    void Pump();
    void Changed();

    const SimUsbIdentity identity_;
    const std::string sysPath_;
    const std::string devicePath_;
    const uint8_t bus_;
    const uint8_t address_;
    SimUsbFaults& faults_;
    const Hooks hooks_;
    UMockdevIoctlBase* handler_;

    std::mutex mutex_;
    bool removed_ = false;
    bool retired_ = false;
    GSource* closedScan_ = nullptr;
    std::map<UMockdevIoctlClient*, Client> clients_;
    std::deque<PendingIn> pendingIn_;
    std::deque<uint8_t> unread_;
    // The lengths of the device's unread transfers, when it sends transfers.
    std::deque<size_t> transfers_;
    UMockdevIoctlClient* claimedBy_ = nullptr;
    bool haltedOut_ = false;
    bool haltedIn_ = false;
    unsigned haltsCleared_ = 0;
};

} // namespace qvsim
